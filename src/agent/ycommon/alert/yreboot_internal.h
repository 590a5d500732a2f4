// Pieces of the reboot orchestration that tests check directly.
#pragma once

// Seconds of uptime in one output of the `uptime` command (Linux and macOS forms); 0 when the
// text has no uptime in it.
long ParseUptimeText(const char* text);

// getUpTime reads "uptime" and "1/stat" below `root` instead of /proc (null: /proc again).
void SetUptimeProcRoot(const char* root);
