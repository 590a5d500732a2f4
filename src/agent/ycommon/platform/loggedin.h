// Whether anybody is logged in to the machine, as the reboot decision needs to know.
#pragma once

// True when the `users` command printed anything, and also when it could not be run, failed or
// did not answer in time: a reboot then prompts instead of restarting a machine someone may be
// working on.
bool IsLoggedIn();
