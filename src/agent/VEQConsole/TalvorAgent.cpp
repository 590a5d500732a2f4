// The daemon's entry point: configuration and command line, signal set-up, then the agent's
// pass loop until a stop.
#include <stdarg.h>
#include <stdio.h>

#include "TalvorAgentLib.h"
#include "config/veqconfig.h"

void Alert(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Console text for the person at the terminal, cut like every other message of the agent.
void Alert(const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  printf("%s\n", text);
  fflush(stdout);
}

int main(int argc, char** argv) {
  // "--daemon" on the command line detaches while the command line is parsed.
  g_ConfigDaemonizeHook = Daemonize;

  bool showUsage = true;
  if (!ConfigLoad2(argc, argv, &showUsage)) {
    if (showUsage) Alert("%s", UsageText(argv[0]).c_str());
    return 0;
  }

  InstallStartupSignalHandlers();

  // Only an event loop that cannot be created or run ends the agent with a failure.
  return TalvorAgentProcess() ? 0 : 1;
}
