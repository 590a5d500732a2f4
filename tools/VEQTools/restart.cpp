#include "restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "files/safefile.h"
#include "log/ylog.h"
#include "process/yrun.h"

namespace {

constexpr size_t kProcFileCap = 1 << 20;
// How long a restarted agent may take to show up in /proc.
constexpr long kStartWaitMs = 5000;

// The NUL-separated fields of a /proc file such as cmdline or environ.
bool ReadNulList(const std::string& path, std::vector<std::string>* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string data;
  char chunk[4096];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0 && data.size() < kProcFileCap) {
    data.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  out->clear();
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    out->push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return !out->empty();
}

std::string EnvValue(const std::vector<std::string>& env, const char* name) {
  std::string prefix = std::string(name) + "=";
  for (const std::string& e : env) {
    if (e.compare(0, prefix.size(), prefix) == 0) return e.substr(prefix.size());
  }
  return "";
}

std::string ReadLink(const std::string& path) {
  char buffer[4096];
  ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return "";
  buffer[n] = '\0';
  return buffer;
}

// The unit of a process the service manager started ("...veqagent.service" in its cgroup).
std::string ServiceUnit(pid_t pid, const std::vector<std::string>& env) {
  if (EnvValue(env, "INVOCATION_ID").empty()) return "";
  std::string cgroup;
  if (!SafeReadFile(("/proc/" + std::to_string(pid) + "/cgroup").c_str(), 65536, &cgroup, "ServiceUnit")) {
    return "";
  }
  size_t end = cgroup.find(".service");
  if (end == std::string::npos) return "";
  size_t start = cgroup.rfind('/', end);
  return cgroup.substr(start == std::string::npos ? 0 : start + 1, end + 8 - (start + 1));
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

bool FindRunningAgent(AgentProcess* agent) {
  const char* ownRoot = getenv("VEQ_ROOT");
  std::string root = ownRoot ? ownRoot : "";
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (struct dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end || pid == getpid()) continue;
    std::string base = "/proc/" + std::string(entry->d_name);
    std::string exe = ReadLink(base + "/exe");
    size_t slash = exe.rfind('/');
    if (exe.empty() || exe.substr(slash + 1) != "VEQAgent" || Ended(static_cast<pid_t>(pid))) continue;
    AgentProcess candidate;
    candidate.pid = static_cast<pid_t>(pid);
    if (!ReadNulList(base + "/environ", &candidate.environment)) candidate.environment.clear();
    if (EnvValue(candidate.environment, "VEQ_ROOT") != root) continue;
    if (!ReadNulList(base + "/cmdline", &candidate.argv)) continue;
    // Started by path, the program is run again from the same file.
    candidate.argv[0] = exe;
    candidate.workdir = ReadLink(base + "/cwd");
    candidate.unit = ServiceUnit(candidate.pid, candidate.environment);
    *agent = candidate;
    found = true;
    break;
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
  ProcessRequest request;
  request.argv = agent.argv;
  request.environment = &agent.environment;
  request.workdir = agent.workdir;
  request.detach = true;
  ProcessResult result;
  if (!RunProcess(request, &result) || !result.ran()) {
    YLOG(LOG_NORMAL, "VEQTools: cannot start the agent again: %s", RunFailureText(result).c_str());
    return false;
  }
  // The detached agent is not our child: it is found the way the old one was.
  for (long waited = 0; waited < kStartWaitMs; waited += 100) {
    AgentProcess started;
    if (FindRunningAgent(&started) && started.pid != agent.pid) {
      *newPid = started.pid;
      return true;
    }
    Sleep(100);
  }
  YLOG(LOG_NORMAL, "VEQTools: the agent started again but was not seen running within %ld ms",
       kStartWaitMs);
  return false;
}
