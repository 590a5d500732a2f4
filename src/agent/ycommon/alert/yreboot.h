// Reboot orchestration: the reboot string of a REBOOT command, the decision whether and when
// the machine restarts (asking or telling the user through the alert application), the restart
// itself, and the start-up check whether an earlier reboot is still pending.
#pragma once

#include <stdint.h>

constexpr const char* kRebootCommand = "/sbin/shutdown -r now";
// When set, replaces the restart command (tests point it at a recorder).
constexpr const char* kRebootCommandVariable = "VEQ_REBOOT_COMMAND";
constexpr const char* kServiceStartedMarker = "VEQ_SERVICE_STARTED";
constexpr const char* kRebootPendingMarker = "YREBOOT_PENDING";
constexpr int kRebootNoticeTimeout = 300;
constexpr uint32_t kRebootStatusCancelled = 92;
constexpr uint32_t kRebootStatusNoAlert = 1;

struct RebootRequest {
  char message[2048];
  int option;         // 0 no restart, 1 prompt the user, 2 restart after a notice
  int defaultAnswer;  // 0, 1 or 2
  int timeout;        // seconds the prompt or notice stays up
  bool checkLogin;    // option 1: restart at once when nobody is logged in
  int delay;          // seconds, after a Snooze
};

// Parses `key=option,"message",default,"timeout",checklogin,"delay"`. Fields the parse does not
// reach stay zero. False (logged) for a string without "=" or a string too short for a field.
bool ParseRebootString(const char* text, RebootRequest* request);
// Turns every backslash-comma pair into a comma, in place.
void ProcessRebootMessage(char* text);
// 0: restart now; 1: do not restart. `status` gets the message-done status. `stopFlag` is
// handed to the alert launches as their wait override; installDir, appDataDir and reserved are
// not used.
int ProcessRebootFlags(bool noReboot, const char* installDir, void* stopFlag, int reserved,
                       uint32_t* status, const char* appDataDir, RebootRequest request);
// Runs the restart command through the shell and returns its result.
int RebootThisSucker();
// Whether a reboot requested before is still pending: the machine has not booted since the
// service start recorded in VEQ_SERVICE_STARTED. Mode 1 (service start) also needs the pending
// marker, records the new start time and removes the marker when no reboot is pending.
bool ProcessRebootPending(const char* pendingMarkerPath, int mode);
// The service-start step: ProcessRebootPending's mode 1 for every "YREBOOT_PENDING-<id>" marker
// in `appDataDir` at once (the start time is read once and written once).
bool ServiceStartRebootCheck(const char* appDataDir);
// Seconds since the boot of the system the agent runs in: the `uptime` command's figure, or
// PID 1's age when that is smaller (in a container `uptime` counts from the host's boot, PID 1
// from the container's start). 0 when neither can be read.
long getUpTime();
