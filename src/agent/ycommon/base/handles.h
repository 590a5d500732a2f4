// RAII owners for the C handles the agent uses. Each is a std::unique_ptr with a deleter that
// accepts null, so `reset()` and scope exit always release exactly once.
#pragma once

#include <curl/curl.h>
#include <dirent.h>
#include <dlfcn.h>
#include <event2/event.h>
#include <ifaddrs.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <memory>

namespace handles {

struct CurlDeleter {
  void operator()(CURL* p) const {
    if (p) curl_easy_cleanup(p);
  }
};
struct SlistDeleter {
  void operator()(curl_slist* p) const {
    if (p) curl_slist_free_all(p);
  }
};
struct EventBaseDeleter {
  void operator()(event_base* p) const {
    if (p) event_base_free(p);
  }
};
struct EventDeleter {
  void operator()(event* p) const {
    if (p) event_free(p);
  }
};
struct XmlDocDeleter {
  void operator()(xmlDoc* p) const {
    if (p) xmlFreeDoc(p);
  }
};
struct XmlWriterDeleter {
  void operator()(xmlTextWriter* p) const {
    if (p) xmlFreeTextWriter(p);
  }
};
struct ZipDeleter {
  void operator()(zip_t* p) const {
    if (p) zip_discard(p);
  }
};
struct FileDeleter {
  void operator()(FILE* p) const {
    if (p) fclose(p);
  }
};
// For popen() streams; callers that need the exit status call pclose(release()) themselves.
struct IfAddrsDeleter {
  void operator()(ifaddrs* p) const {
    if (p) freeifaddrs(p);
  }
};
struct DirDeleter {
  void operator()(DIR* p) const {
    if (p) closedir(p);
  }
};
struct DlDeleter {
  void operator()(void* p) const {
    if (p) dlclose(p);
  }
};
struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};

}  // namespace handles

using CurlHandle = std::unique_ptr<CURL, handles::CurlDeleter>;
using CurlList = std::unique_ptr<curl_slist, handles::SlistDeleter>;
using EventBaseHandle = std::unique_ptr<event_base, handles::EventBaseDeleter>;
using EventHandle = std::unique_ptr<event, handles::EventDeleter>;
using XmlDocHandle = std::unique_ptr<xmlDoc, handles::XmlDocDeleter>;
using XmlWriterHandle = std::unique_ptr<xmlTextWriter, handles::XmlWriterDeleter>;
using ZipHandle = std::unique_ptr<zip_t, handles::ZipDeleter>;
using FileHandle = std::unique_ptr<FILE, handles::FileDeleter>;
using IfAddrsHandle = std::unique_ptr<ifaddrs, handles::IfAddrsDeleter>;
using DirHandle = std::unique_ptr<DIR, handles::DirDeleter>;
using DlHandle = std::unique_ptr<void, handles::DlDeleter>;
// Text from the C-style builders (urlencode, GetAppDataPath, ...).
using CText = std::unique_ptr<char, handles::FreeDeleter>;

// gzFile is a pointer to an incomplete struct; gzclose reports the final write's result, so
// callers that write close explicitly and check it, and this only covers early exits.
struct GzDeleter {
  void operator()(gzFile_s* p) const {
    if (p) gzclose(p);
  }
};
using GzHandle = std::unique_ptr<gzFile_s, GzDeleter>;

// A file descriptor closed at scope exit.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};
