#include "files/zippy.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <vector>

#include "base/handles.h"
#include "base/ystring.h"
#include "files/safefile.h"
#include "log/ylog.h"

namespace {

constexpr size_t kChunk = 256 * 1024;

// The gzip writer shared by both entry points; its log lines carry MakeGZipFile's name because
// GZipFile's compressed writes have always been reported under it. The file is written through
// the file replacer: a failed write leaves no partial file, and whatever was at the path before
// stays as it was. The output is private (0600): it is a copy of a file that may not be ours.
class GzWriter {
 public:
  explicit GzWriter(const char* path) : path_(path) {}

  bool Open() {
    if (out_.Open(path_, 0600, "MakeGZipFile")) {
      // zlib closes its own descriptor; the replacer keeps its one for Commit.
      const int fd = fcntl(out_.fd(), F_DUPFD_CLOEXEC, 0);
      file_.reset(fd < 0 ? nullptr : gzdopen(fd, "wb"));
      if (!file_ && fd >= 0) close(fd);
    }
    if (!file_) {
      LogMsgEx(&g_ls, LOG_NORMAL, "MakeGZipFile", "MakeGZipFile: gzopen error '%s'.", path_);
      out_.Abandon();
      return false;
    }
    return true;
  }

  bool Write(const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
      const unsigned part = static_cast<unsigned>(length < kChunk ? length : kChunk);
      if (gzwrite(file_.get(), p, part) != static_cast<int>(part)) {
        LogMsgEx(&g_ls, LOG_NORMAL, "MakeGZipFile", "MakeGZipFile: gzputs error.");
        return false;
      }
      p += part;
      length -= part;
    }
    return true;
  }

  // The last compressed bytes are written by the close, so only its result says the file is
  // complete (a full disk shows here); only then is it put in place.
  bool Close() {
    const int rc = gzclose(file_.release());
    if (rc != Z_OK) {
      LogMsgEx(&g_ls, LOG_NORMAL, "MakeGZipFile", "MakeGZipFile: gzclose error %d on '%s'.", rc,
               path_);
      return false;
    }
    return out_.Commit();
  }

 private:
  const char* path_;
  FileReplacer out_;  // destroyed after file_: zlib has closed its descriptor when the file goes
  GzHandle file_;
};

}  // namespace

int MakeGZipFile(const char* gzPath, const void* data, size_t length) {
  if (!gzPath || !*gzPath || !data || length == 0) {
    YLOG(LOG_NORMAL, "MakeGZipFile: passed null path or contents.");
    return 0;
  }
  GzWriter writer(gzPath);
  if (!writer.Open() || !writer.Write(data, length)) return 0;
  return writer.Close() ? 1 : 0;
}

int GZipFile(const char* gzPath, const char* source) {
  if (!gzPath || !*gzPath || !source) {
    YLOG(LOG_NORMAL, "GZipFile: passed null path");
    return 0;
  }
  Fd in(open(source, O_RDONLY | O_CLOEXEC));
  if (!in.valid()) {
    YLOG(LOG_NORMAL, "GZipFile: unable to open file: %s", source);
    return 0;
  }

  std::vector<char> buffer(kChunk);
  auto readChunk = [&]() -> ssize_t {
    for (;;) {
      const ssize_t n = read(in.get(), buffer.data(), buffer.size());
      if (n >= 0 || errno != EINTR) return n;
    }
  };

  // An empty (or unreadable) source makes no gzip file at all, and says nothing.
  ssize_t n = readChunk();
  if (n <= 0) return 0;

  GzWriter writer(gzPath);
  if (!writer.Open()) return 0;
  while (n > 0) {
    if (!writer.Write(buffer.data(), static_cast<size_t>(n))) return 0;
    n = readChunk();
  }
  if (n < 0) {
    YLOG(LOG_NORMAL, "GZipFile: read error on %s: %s", source, ErrnoText(errno).c_str());
    return 0;
  }
  return writer.Close() ? 1 : 0;
}
