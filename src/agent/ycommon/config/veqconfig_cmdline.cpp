// The configuration store's command line: options after the program name, and the usage text.
#include "config/veqconfig.h"

#include <string.h>
#include <unistd.h>

#include <string>

#include "base/ystring.h"
#include "config/veqconfig_store.h"
#include "log/ylog.h"

using namespace veqconfig;

void (*g_ConfigDaemonizeHook)() = nullptr;

namespace {

bool BeginsWith(const char* text, const char* literal) {
  return strncmp(text, literal, strlen(literal)) == 0;
}

}  // namespace

bool ConfigLoad2(int argc, char** argv, bool* showUsage) {
  std::string configFile = kMainLabel;
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] && (strcmp(argv[i], "-c") == 0 || strcmp(argv[i], "-config") == 0)) {
      if (argv[i + 1] && strlen(argv[i + 1]) < kPathSize)
        configFile = argv[i + 1];
      else if (argv[i + 1])
        YLOG(LOG_NORMAL, "%s: configuration file name longer than %zu characters refused", argv[i],
             kPathSize - 1);
      break;
    }
  }
  bool mainOk = false;
  bool autoOk = false;
  ResetAndLoad(configFile, true, &mainOk, &autoOk);
  if (!mainOk) YLOG(LOG_NORMAL, "Error parsing conf file: %s", configFile.c_str());
  if (!autoOk) YLOG(LOG_FILE, "Error parsing config file: %s", kAutoLabel);
  return ParseCommandLine(argc, argv, showUsage);
}

bool ParseCommandLine(int argc, char** argv, bool* showUsage) {
  for (int i = 1; i < argc && argv[i]; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "-c") == 0 || strcmp(arg, "-config") == 0) {
      if (i + 1 >= argc) return false;  // a name without its value: show the usage
      ++i;
    } else if (const Key* k = FindOption(arg); k && (k->flags & kSecret)) {
      // A secret on the command line stands in every process listing.
      YLOG(LOG_NORMAL, "%s is not accepted on the command line; set it in %s", arg, kAutoLabel);
      if (i + 1 < argc) ++i;
    } else if (BeginsWith(arg, "--help") || BeginsWith(arg, "-help") || BeginsWith(arg, "-?")) {
      return false;
    } else if (BeginsWith(arg, "-d")) {
      WithValues([](Values& v) { v.debug = true; });
    } else if (BeginsWith(arg, "-sslrequired")) {
      WithValues([](Values& v) { v.sslrequired = true; });
    } else if (BeginsWith(arg, "-verifyssl")) {
      WithValues([](Values& v) { v.verifyssl = v.sslrequired = true; });
    } else if (BeginsWith(arg, "-write")) {
      std::string file = WithValues([](Values& v) { return v.configFile; });
      if (ConfigSave())
        YLOG(LOG_NORMAL, "Wrote file %s", file.c_str());
      else
        YLOG(LOG_NORMAL, "Error writing file %s", file.c_str());
      if (showUsage) *showUsage = false;
      return false;
    } else if (BeginsWith(arg, "-yrash")) {
      WithValues([](Values& v) { v.yrash = true; });
      return true;
    } else if (BeginsWith(arg, "--daemon")) {
      if (g_ConfigDaemonizeHook) g_ConfigDaemonizeHook();
      YLOG(LOG_NORMAL, "Daemonized, pid: %d", static_cast<int>(getpid()));
      return true;
    } else {
      if (i + 1 >= argc || !argv[i + 1]) return false;
      SetNameValue(arg, argv[i + 1]);
      ++i;
    }
  }
  return true;
}

std::string UsageText(const char* argv0) {
  if (!argv0) argv0 = "";
  return StringPrintf(
      "Usage: %s -h <hostname> [-p <port>] [-d]\n\n    -h|-host   : hostname of server\n    "
      "-p|-port   : port of server\n\n    -d|-debug  : include debug output in logs\n    "
      "-w|-write  : write a default veq.conf file\n\n  Example:\n    %s -h yhub\n"
      "YELK Agent VEQ client version " VEQ_AGENT_VERSION " \n\n",
      argv0, argv0);
}
