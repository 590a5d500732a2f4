#include "process/ylaunch_wayland.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "log/ylog.h"

namespace {

// /proc/net/unix grows with every socket of the namespace; a busy desktop has a few thousand.
constexpr size_t kProcNetUnixMax = 8 * 1024 * 1024;
constexpr size_t kCgroupMax = 64 * 1024;
constexpr unsigned long kListening = 0x10000;  // __SO_ACCEPTCON in the Flags column

std::string ReadCapped(const std::string& path, size_t cap) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  char buffer[65536];
  while (in && text.size() < cap) {
    in.read(buffer, sizeof buffer);
    text.append(buffer, static_cast<size_t>(in.gcount()));
  }
  if (text.size() > cap) text.resize(cap);
  return text;
}

bool IsSocketName(const std::string& name) {
  const std::string prefix = "wayland-";
  if (name.size() <= prefix.size() || name.size() > 64 || name.compare(0, prefix.size(), prefix))
    return false;
  for (char c : name) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

bool OwnedBy(const std::string& path, uid_t uid) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && st.st_uid == uid;
}

// The pids of `uid` that hold one of the inodes open, as a flag per socket.
std::vector<bool> HeldInScope(const std::vector<WaylandSocket>& sockets, uid_t uid,
                              const std::string& scope) {
  std::vector<bool> inScope(sockets.size(), false);
  DIR* proc = opendir("/proc");
  if (!proc) return inScope;
  while (struct dirent* e = readdir(proc)) {
    if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    std::string pid = std::string("/proc/") + e->d_name;
    if (!OwnedBy(pid, uid)) continue;
    std::string cgroup = ReadCapped(pid + "/cgroup", kCgroupMax);
    if (scope.empty() || cgroup.find("/" + scope + "\n") == std::string::npos) continue;
    DIR* fds = opendir((pid + "/fd").c_str());
    if (!fds) continue;
    while (struct dirent* f = readdir(fds)) {
      char target[64];
      ssize_t n = readlinkat(dirfd(fds), f->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      for (size_t i = 0; i < sockets.size(); ++i) {
        if ("socket:[" + std::to_string(sockets[i].inode) + "]" == target) inScope[i] = true;
      }
    }
    closedir(fds);
  }
  closedir(proc);
  return inScope;
}

}  // namespace

std::vector<WaylandSocket> ParseWaylandSockets(const std::string& procNetUnix,
                                               const std::string& runtimeDir) {
  std::vector<WaylandSocket> found;
  std::istringstream lines(procNetUnix);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state, inode, path;
    if (!(fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> path)) continue;
    if (!(strtoul(flags.c_str(), nullptr, 16) & kListening)) continue;
    if (path.size() <= runtimeDir.size() + 1 || path.compare(0, runtimeDir.size(), runtimeDir) ||
        path[runtimeDir.size()] != '/')
      continue;
    std::string name = path.substr(runtimeDir.size() + 1);
    if (!IsSocketName(name)) continue;
    char* end = nullptr;
    unsigned long number = strtoul(inode.c_str(), &end, 10);
    if (*end != '\0' || number == 0) continue;
    found.push_back({name, number});
  }
  return found;
}

std::string ChooseWaylandSocket(const std::vector<WaylandSocket>& sockets,
                                const std::vector<bool>& inScope) {
  std::string chosen;
  for (size_t i = 0; i < sockets.size() && i < inScope.size(); ++i) {
    if (!inScope[i]) continue;
    if (!chosen.empty() && chosen != sockets[i].name) return "";  // two compositors: ambiguous
    chosen = sockets[i].name;
  }
  if (chosen.empty() && sockets.size() == 1) chosen = sockets[0].name;
  return chosen;
}

std::string FindWaylandDisplay(uid_t uid, const std::string& scope, const std::string& runtimeDir) {
  std::vector<WaylandSocket> sockets =
      ParseWaylandSockets(ReadCapped("/proc/net/unix", kProcNetUnixMax), runtimeDir);
  std::vector<WaylandSocket> owned;
  for (const WaylandSocket& s : sockets) {
    if (OwnedBy(runtimeDir + "/" + s.name, uid)) owned.push_back(s);
  }
  std::string name = ChooseWaylandSocket(owned, HeldInScope(owned, uid, scope));
  if (name.empty()) {
    YLOG(LOG_NORMAL, "FindWaylandDisplay: no Wayland socket of %s in %s (%zu candidates)",
         scope.c_str(), runtimeDir.c_str(), owned.size());
  }
  return name;
}
