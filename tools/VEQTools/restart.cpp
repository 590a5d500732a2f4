#include "restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "base/ystring.h"
#include "files/dirs.h"
#include "files/safefile.h"
#include "log/ylog.h"
#include "process/yrun.h"

namespace {

constexpr size_t kProcFileCap = 65536;
// How long a restarted agent may take to show up in /proc.
constexpr long kStartWaitMs = 5000;
constexpr char kCleanPath[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::string ReadLink(const std::string& path) {
  char buffer[4096];
  ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return "";
  buffer[n] = '\0';
  return buffer;
}

std::string InstalledAgent() {
  return InstalledDir() + "VEQAgent";
}

// The program a process runs is the installed agent, also when the file has since been replaced
// by an upgrade (only root can put a file there).
bool RunsInstalledAgent(const std::string& exe) {
  const std::string installed = InstalledAgent();
  return exe == installed || exe == installed + " (deleted)";
}

// Real and effective uid of a process ("Uid:" of its status), or false.
bool ProcessUids(const std::string& base, unsigned* real, unsigned* effective) {
  std::string status;
  if (!SafeReadFile((base + "/status").c_str(), kProcFileCap, &status, "FindRunningAgent"))
    return false;
  size_t at = status.find("\nUid:");
  return at != std::string::npos &&
         sscanf(status.c_str() + at, "\nUid: %u %u", real, effective) == 2;
}

// Started by the service manager as the agent's own unit (its cgroup is the unit's).
bool InAgentUnit(const std::string& base) {
  std::string cgroup;
  if (!SafeReadFile((base + "/cgroup").c_str(), kProcFileCap, &cgroup, "FindRunningAgent"))
    return false;
  const std::string unit = std::string("/system.slice/") + kAgentUnit;
  for (const std::string& line : SplitString(cgroup, "\n")) {
    // "<hierarchy>:<controllers>:<path>"
    size_t first = line.find(':');
    size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second != std::string::npos && line.substr(second + 1) == unit) return true;
  }
  return false;
}

// Gone, or a zombie that only waits for its parent.
bool Ended(pid_t pid) {
  std::string stat;
  int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buffer[512];
  ssize_t n = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (n <= 0) return true;
  buffer[n] = '\0';
  const char* paren = strrchr(buffer, ')');
  return paren && paren[1] == ' ' && (paren[2] == 'Z' || paren[2] == 'X');
}

void Sleep(long milliseconds) {
  struct timespec ts = {milliseconds / 1000, (milliseconds % 1000) * 1000000};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

}  // namespace

bool FindRunningAgent(AgentProcess* agent, bool report) {
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (struct dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end || pid == getpid()) continue;
    const std::string base = "/proc/" + std::string(entry->d_name);
    const std::string exe = ReadLink(base + "/exe");
    size_t slash = exe.rfind('/');
    std::string name = slash == std::string::npos ? exe : exe.substr(slash + 1);
    if (name.compare(0, 8, "VEQAgent") != 0 || Ended(static_cast<pid_t>(pid))) continue;
    unsigned real = 0, effective = 0;
    bool uids = ProcessUids(base, &real, &effective);
    if (!uids || real != 0 || effective != 0 || !RunsInstalledAgent(exe)) {
      // Not the agent, whatever it is called: it is never stopped, let alone started as root.
      if (report)
        YLOG(LOG_NORMAL,
             "VEQTools: pid %ld runs %s as uid %u, not the installed agent %s as root: left alone",
             pid, exe.c_str(), effective, InstalledAgent().c_str());
      continue;
    }
    if (found) continue;
    agent->pid = static_cast<pid_t>(pid);
    agent->service = InAgentUnit(base);
    found = true;
  }
  closedir(proc);
  return found;
}

bool RestartAgent(const AgentProcess& agent, int stopSeconds, pid_t* newPid) {
  if (kill(agent.pid, SIGTERM) != 0) {
    YLOG(LOG_NORMAL, "VEQTools: cannot stop the agent (pid %d)", static_cast<int>(agent.pid));
    return false;
  }
  for (long waited = 0; !Ended(agent.pid); waited += 100) {
    if (waited >= stopSeconds * 1000L) {
      YLOG(LOG_NORMAL, "VEQTools: the agent (pid %d) did not stop within %d s, killing it",
           static_cast<int>(agent.pid), stopSeconds);
      kill(agent.pid, SIGKILL);
      Sleep(500);
      break;
    }
    Sleep(100);
  }
  // Detached: the agent runs on in a session of its own after this tool exits.
  // The installed program with the agent's own (empty) command line, never what the old process
  // was given: its arguments and environment are not ours to trust.
  std::vector<std::string> environment = {kCleanPath};
  if (const char* root = getenv("VEQ_ROOT")) environment.push_back(std::string("VEQ_ROOT=") + root);
  ProcessRequest request;
  request.argv = {InstalledAgent()};
  request.environment = &environment;
  request.workdir = "/";
  request.detach = true;
  ProcessResult result;
  if (!RunProcess(request, &result) || !result.ran()) {
    YLOG(LOG_NORMAL, "VEQTools: cannot start the agent again: %s", RunFailureText(result).c_str());
    return false;
  }
  // The detached agent is not our child: it is found the way the old one was.
  for (long waited = 0; waited < kStartWaitMs; waited += 100) {
    AgentProcess started;
    if (FindRunningAgent(&started, false) && started.pid != agent.pid) {
      *newPid = started.pid;
      return true;
    }
    Sleep(100);
  }
  YLOG(LOG_NORMAL, "VEQTools: the agent started again but was not seen running within %ld ms",
       kStartWaitMs);
  return false;
}
