// The script updater: keeps the script cache filled from the appliance's web service. Its thread
// waits until the link is up (the "VEQ_CONNECTED" marker of the data directory), refreshes the
// cache, and then looks at the configuration answer every minute: a changed answer is applied
// at once, an unchanged one is applied again every hour (which also fetches documents that
// were missing). A failed refresh is tried again after a minute.
//
// One updater per daemon pass; started and stopped on the event-loop thread. Refreshes never
// overlap (see RefreshYbotCache).
#pragma once

// Starts the updater thread; false (logged) when it cannot be started.
bool StartYbotUpdater();
// Asks the thread to end and waits for it; a fetch under way is cancelled (and with it every
// fetch of a scheduler pass), so the wait is short whatever the service does.
void StopYbotUpdater();
