#include "files/zipextract.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/handles.h"
#include "base/ystring.h"
#include "files/fs.h"
#include "files/safefile.h"
#include "log/ylog.h"

namespace {

constexpr size_t kCopyChunk = 64 * 1024;
constexpr size_t kMaxLoggedName = 256;

struct ZipFileDeleter {
  void operator()(zip_file_t* p) const {
    if (p) zip_fclose(p);
  }
};

// Entry names come from the archive: keep log lines to one line of bounded length.
std::string Printable(const char* name) {
  std::string out;
  for (const char* p = name; *p && out.size() < kMaxLoggedName; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  }
  return out;
}

// Splits an entry name into the segments to create. False for names that would leave the
// output directory (absolute, or with a ".." segment) and for names with no segment at all.
bool SplitEntryName(const char* name, std::vector<std::string>* segments) {
  if (name[0] == '/') return false;
  std::string segment;
  for (const char* p = name;; ++p) {
    if (*p == '/' || *p == '\0') {
      if (segment == "..") return false;
      if (!segment.empty() && segment != ".") segments->push_back(segment);
      segment.clear();
      if (*p == '\0') break;
    } else {
      segment += *p;
    }
  }
  return !segments->empty();
}

// Opens (creating when missing) the folder `name` inside `parent` without following a symbolic
// link, so an existing link in the output tree cannot lead the extraction elsewhere.
Fd OpenSubdir(int parent, const std::string& name, mode_t mode) {
  if (mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST) return Fd();
  return Fd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Streams entry `index` through the file replacer into `leaf` of folder `dir`, so an existing
// file (or link) is replaced whole and a broken entry leaves no partial file.
bool ExtractFile(zip_t* zip, zip_uint64_t index, int dir, const std::string& leaf, mode_t mode,
                 std::string* error) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip, index, 0, &st) != 0) {
    *error = zip_strerror(zip);
    return false;
  }
  std::unique_ptr<zip_file_t, ZipFileDeleter> in(zip_fopen_index(zip, index, 0));
  if (!in) {
    *error = zip_strerror(zip);
    return false;
  }
  FileReplacer out;
  if (!out.OpenAt(dir, leaf.c_str(), mode, "info_zip_UnzipToDir")) {
    *error = ErrnoText(errno);
    return false;
  }
  std::vector<char> buffer(kCopyChunk);
  zip_uint64_t total = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      *error = zip_file_strerror(in.get());
      return false;
    }
    if (n == 0) break;
    if (!out.Write(std::string_view(buffer.data(), static_cast<size_t>(n)))) {
      *error = ErrnoText(errno);
      return false;
    }
    total += static_cast<zip_uint64_t>(n);
  }
  if ((st.valid & ZIP_STAT_SIZE) && total != st.size) {
    *error = "entry data is shorter than its recorded size";
    return false;
  }
  if (st.valid & ZIP_STAT_MTIME) {
    const struct timespec times[2] = {{st.mtime, 0}, {st.mtime, 0}};
    futimens(out.fd(), times);  // a missing timestamp is not worth failing the entry
  }
  // Not synced: an archive is extracted again from itself, and a sync per entry would make an
  // extraction many times slower.
  if (!out.Commit(FileReplacer::Sync::kNone)) {
    *error = ErrnoText(errno);
    return false;
  }
  return true;
}

bool ExtractEntry(zip_t* zip, zip_uint64_t index, int root) {
  const char* name = zip_get_name(zip, index, ZIP_FL_ENC_RAW);
  if (!name) {
    YLOG(LOG_NORMAL, "info_zip_UnzipToDir: entry %llu has no name: %s",
         static_cast<unsigned long long>(index), zip_strerror(zip));
    return false;
  }
  std::vector<std::string> segments;
  if (!SplitEntryName(name, &segments)) {
    YLOG(LOG_NORMAL, "info_zip_UnzipToDir: refused entry outside the output directory: \"%s\"",
         Printable(name).c_str());
    return false;
  }

  zip_uint8_t opsys = ZIP_OPSYS_DEFAULT;
  zip_uint32_t attributes = 0;
  mode_t unixMode = 0;
  if (zip_file_get_external_attributes(zip, index, 0, &opsys, &attributes) == 0 &&
      opsys == ZIP_OPSYS_UNIX) {
    unixMode = static_cast<mode_t>(attributes >> 16);
  }
  if (S_ISLNK(unixMode)) {
    YLOG(LOG_NORMAL, "info_zip_UnzipToDir: symbolic link entry not created: \"%s\"",
         Printable(name).c_str());
    return false;
  }
  const bool isDir = name[strlen(name) - 1] == '/' || S_ISDIR(unixMode);
  // Permission bits only: no set-id bits from an archive, and the owner keeps write access.
  const mode_t perms = unixMode & 0777;
  const mode_t mode = perms ? (perms | 0200) : (isDir ? 0755 : 0644);

  Fd parent(dup(root));
  const size_t folders = isDir ? segments.size() : segments.size() - 1;
  for (size_t i = 0; i < folders && parent.valid(); ++i) {
    parent = OpenSubdir(parent.get(), segments[i], isDir && i + 1 == folders ? mode | 0700 : 0755);
  }
  if (!parent.valid()) {
    YLOG(LOG_NORMAL, "info_zip_UnzipToDir: could not create the folder for \"%s\": %s",
         Printable(name).c_str(), ErrnoText(errno).c_str());
    return false;
  }
  if (isDir) return true;

  std::string error;
  if (!ExtractFile(zip, index, parent.get(), segments.back(), mode, &error)) {
    YLOG(LOG_NORMAL, "info_zip_UnzipToDir: could not extract \"%s\": %s", Printable(name).c_str(),
         error.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool info_zip_UnzipToDir(const char* archive, const char* directory, int flags) {
  (void)flags;
  if (!archive || !*archive) {
    YLOG(LOG_NORMAL, "[%s] could not validate %s", __func__, archive ? archive : "(null)");
    return false;
  }
  std::string outDir;
  if (!directory || !*directory) {
    const char* slash = strrchr(archive, '/');
    outDir = !slash ? "." : (slash == archive ? "/" : std::string(archive, slash));
    YLOG(LOG_NORMAL, "[%s] Empty output directory, set to %s where the zip file is located",
         __func__, outDir.c_str());
  } else {
    outDir = directory;
  }

  int zipError = 0;
  ZipHandle zip(zip_open(archive, ZIP_CHECKCONS | ZIP_RDONLY, &zipError));
  if (!zip) {
    YLOG(LOG_NORMAL, "[%s] could not validate %s", __func__, archive);
    return false;
  }

  if (!dir_exists(outDir.c_str()) && !mkdir_p(outDir.c_str())) {
    YLOG(LOG_NORMAL, "info_zip_UnzipToDir: could not create %s: %s", outDir.c_str(),
         ErrnoText(errno).c_str());
    return false;
  }
  Fd root(open(outDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) {
    YLOG(LOG_NORMAL, "info_zip_UnzipToDir: could not open %s: %s", outDir.c_str(),
         ErrnoText(errno).c_str());
    return false;
  }

  // Like the command-line tool, go on past a bad entry and report the whole run as failed.
  bool ok = true;
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    if (!ExtractEntry(zip.get(), static_cast<zip_uint64_t>(i), root.get())) ok = false;
  }
  return ok;
}

ZipEntryRead info_zip_ReadEntry(const char* archive, const char* name, size_t maxBytes,
                                size_t maxEntries, std::string* out) {
  out->clear();
  int zipError = 0;
  ZipHandle zip(zip_open(archive, ZIP_CHECKCONS | ZIP_RDONLY, &zipError));
  if (!zip) {
    YLOG(LOG_NORMAL, "[%s] could not validate %s", __func__, archive);
    return ZipEntryRead::kUnusable;
  }
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  if (count < 0 || static_cast<zip_uint64_t>(count) > maxEntries) {
    YLOG(LOG_NORMAL, "[%s] %s refused: %lld entries, at most %zu taken", __func__, archive,
         static_cast<long long>(count), maxEntries);
    return ZipEntryRead::kRefused;
  }
  const zip_int64_t index = zip_name_locate(zip.get(), name, ZIP_FL_ENC_RAW);
  if (index < 0) return ZipEntryRead::kNotFound;
  std::unique_ptr<zip_file_t, ZipFileDeleter> in(
      zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(index), 0));
  if (!in) {
    YLOG(LOG_NORMAL, "[%s] could not open %s in %s: %s", __func__, name, archive,
         zip_strerror(zip.get()));
    return ZipEntryRead::kUnusable;
  }
  // Inflated in chunks and counted as it comes: one byte over the cap ends the read.
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      YLOG(LOG_NORMAL, "[%s] could not read %s in %s: %s", __func__, name, archive,
           zip_file_strerror(in.get()));
      out->clear();
      return ZipEntryRead::kUnusable;
    }
    if (n == 0) return ZipEntryRead::kOk;
    if (static_cast<size_t>(n) > maxBytes - out->size()) {
      YLOG(LOG_NORMAL, "[%s] %s in %s refused: larger than %zu bytes", __func__, name, archive,
           maxBytes);
      out->clear();
      return ZipEntryRead::kRefused;
    }
    out->append(buffer.data(), static_cast<size_t>(n));
  }
}
