// VEQTools: the agent's companion tool, installed beside it.
//
//   VEQTools resetconf -n host=<host>   the agent's appliance host becomes <host>
//   VEQTools delayed-restart [seconds]  restarts the running agent after a short delay
//   VEQTools service-start              run by the service before the agent starts: records the
//                                       start time and drops reboot markers a boot has settled
//   VEQTools check-permissions [--repair]
//                                       reports every owner, mode or kind of the agent's files
//                                       that differs from docs/security.md (and repairs it)
//   VEQTools trust [pin|forget|ca ...]  the appliance's pinned keys (trustcmd.h)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "permissions.h"
#include "restart.h"
#include "trustcmd.h"
#include "util.h"
#include "veqconfig.h"
#include "yhostname.h"
#include "ylog.h"
#include "yrun.h"
#include "yreboot.h"
#include "ystring.h"

namespace {

constexpr int kDefaultRestartDelay = 3;
constexpr int kStopSeconds = 30;
// systemctl waits for the unit to stop (its limit is 60 s) and to start again.
constexpr int kSystemctlTimeoutSeconds = 300;

int Usage() {
  fprintf(stderr,
          "usage: VEQTools resetconf -n host=<host>\n"
          "       VEQTools delayed-restart [seconds]\n"
          "       VEQTools service-start\n"
          "       VEQTools check-permissions [--repair]\n"
          "       VEQTools trust [pin [<host>] <pin> | forget <host> | ca <file>]\n");
  return 2;
}

int ResetConf(int argc, char** argv) {
  if (argc != 4 || strcmp(argv[2], "-n") != 0 || strncmp(argv[3], "host=", 5) != 0) return Usage();
  const char* host = argv[3] + 5;
  if (!IsAcceptableHostName(host)) {
    YLOG(LOG_NORMAL, "VEQTools resetconf: '%s' is not a host name, veq.conf is left as it is", host);
    fprintf(stderr, "VEQTools: '%s' is not a host name\n", host);
    return 1;
  }
  ConfigSetDefaults();
  // The endpoints learned from the old appliance would lead the agent back to it: a new search
  // starts from the new host.
  if (!ConfigSaveAtomicNew("host", host, true) || !ConfigSaveAtomicNew("vequrl", "", false) ||
      !ConfigSaveAtomicNew("weburl", "", false)) {
    YLOG(LOG_NORMAL, "VEQTools resetconf: could not write host=%s", host);
    return 1;
  }
  YLOG(LOG_NORMAL, "VEQTools resetconf: host=%s written to %s", host, ConfigMainPath().c_str());
  return 0;
}

int DelayedRestart(int argc, char** argv) {
  int delay = argc > 2 ? atoi(argv[2]) : kDefaultRestartDelay;
  if (delay < 0 || delay > 3600) delay = kDefaultRestartDelay;
  sleep(static_cast<unsigned>(delay));
  AgentProcess agent;
  if (!FindRunningAgent(&agent)) {
    YLOG(LOG_NORMAL, "VEQTools delayed-restart: no running VEQAgent found");
    return 1;
  }
  if (agent.service) {
    YLOG(LOG_NORMAL, "VEQTools delayed-restart: restarting the service %s", kAgentUnit);
    int status = -1;
    std::string output;
    if (RunCommandArgv({"systemctl", "restart", kAgentUnit}, &status, &output,
                       kSystemctlTimeoutSeconds) &&
        status == 0) {
      return 0;
    }
    YLOG(LOG_NORMAL, "VEQTools delayed-restart: systemctl restart %s failed (status %d): %s",
         kAgentUnit, status, output.c_str());
    return 1;
  }
  pid_t newPid = 0;
  if (!RestartAgent(agent, kStopSeconds, &newPid)) {
    YLOG(LOG_NORMAL, "VEQTools delayed-restart: the agent (pid %d) could not be restarted",
         static_cast<int>(agent.pid));
    return 1;
  }
  YLOG(LOG_NORMAL, "VEQTools delayed-restart: agent pid %d stopped, started again as pid %d",
       static_cast<int>(agent.pid), static_cast<int>(newPid));
  return 0;
}

int ServiceStart() {
  ConfigSetDefaults();
  bool pending = ServiceStartRebootCheck(AppDataDir().c_str());
  YLOG(LOG_NORMAL, "VEQTools service-start: service start recorded, reboot %s",
       pending ? "still pending" : "not pending");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  // Before the log is opened: opening it would make the folders the check is to look at.
  if (strcmp(argv[1], "check-permissions") == 0) {
    if (argc == 2) return CheckPermissions(false);
    if (argc == 3 && strcmp(argv[2], "--repair") == 0) return CheckPermissions(true);
    return Usage();
  }
  LogInitEx(&g_ls, nullptr, "VEQTools", 0, 0);
  if (strcmp(argv[1], "resetconf") == 0) return ResetConf(argc, argv);
  if (strcmp(argv[1], "delayed-restart") == 0) return DelayedRestart(argc, argv);
  if (strcmp(argv[1], "service-start") == 0) return ServiceStart();
  if (strcmp(argv[1], "trust") == 0) return TrustCommand(argc, argv);
  return Usage();
}
