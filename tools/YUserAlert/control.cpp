#include "control.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "process/cmdoutput.h"

namespace {

// Control markers hold a few short lines; more than this is not one of the agent's.
constexpr off_t kControlCap = 64 * 1024;

long long MtimeNs(const struct stat& st) {
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// Bytes [from, to) of `fd`, as lines.
std::vector<std::string> ReadLines(int fd, off_t from, off_t to) {
  std::string data;
  if (to > from) {
    data.resize(static_cast<size_t>(to - from));
    ssize_t n = pread(fd, data.data(), data.size(), from);
    data.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  return SplitString(data, "\n");
}

}  // namespace

ControlMarkers::ControlMarkers(const YUAMarkerMgr* markers, bool debug)
    : markers_(markers), debug_(debug) {}

bool ControlMarkers::Take(YUA_MarkerType type, std::vector<std::string>* lines) {
  if (type <= kNONE_FILE || type > kEXIT_FILE) return false;
  Seen& seen = seen_[type];
  std::string path = markers_->GetFilePath(type);
  // Never through a link, and never blocking on a FIFO planted under the marker's name.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) seen = Seen();
    return false;
  }
  struct stat st;
  bool usable = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0;
  if (!usable) {
    if (debug_ && !seen.reportedForeign) {
      fprintf(stderr, "YUserAlert: ignoring %s: not a file of root's\n", path.c_str());
    }
    seen.reportedForeign = true;
    close(fd);
    return false;
  }
  seen.reportedForeign = false;
  bool same = seen.valid && seen.dev == st.st_dev && seen.ino == st.st_ino;
  if (same && seen.size == st.st_size && seen.mtimeNs == MtimeNs(st)) {
    close(fd);
    return false;
  }
  off_t from = same && st.st_size >= seen.readTo ? seen.readTo : 0;
  off_t to = st.st_size < from + kControlCap ? st.st_size : from + kControlCap;
  if (lines) *lines = ReadLines(fd, from, to);
  close(fd);
  // Gone once taken where the folder allows it (the alert runs as root, or the folder is not
  // sticky); otherwise remembered so that it is taken only once.
  if (unlink(path.c_str()) == 0) {
    seen = Seen();
  } else {
    seen.valid = true;
    seen.dev = st.st_dev;
    seen.ino = st.st_ino;
    seen.size = st.st_size;
    seen.mtimeNs = MtimeNs(st);
    seen.readTo = to;
  }
  if (debug_) fprintf(stderr, "YUserAlert: took %s\n", path.c_str());
  return true;
}
