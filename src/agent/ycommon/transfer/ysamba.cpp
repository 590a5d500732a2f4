#include "transfer/ysamba.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/handles.h"
#include "base/writeall.h"
#include "base/ystring.h"
#include "config/aes.h"
#include "files/fs.h"
#include "log/ylog.h"
#include "process/yrun.h"

namespace {

constexpr char kMarker[] = "!ENC!";
// Longer texts are no URL the appliance sends; refuse them before any work.
constexpr size_t kSmbUrlMax = 8192;
constexpr int kMountTimeoutSeconds = 120;

// Options that keep the mounted files to root alone, whatever the server reports.
constexpr char kMountOptions[] = "uid=0,gid=0,file_mode=0600,dir_mode=0700,nosuid,nodev";

// Wipes a text that held a secret when it goes out of scope.
class SecretText {
 public:
  SecretText() = default;
  ~SecretText() { Wipe(); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  std::string& get() { return text_; }
  void Wipe() {
    if (!text_.empty()) OPENSSL_cleanse(&text_[0], text_.size());
    text_.clear();
  }

 private:
  std::string text_;
};

bool HasAny(const char* text, const char* characters) {
  return text && strpbrk(text, characters) != nullptr;
}

// errno survives the log calls between a failure and the caller's check.
class SaveErrno {
 public:
  SaveErrno() : saved_(errno) {}
  ~SaveErrno() { errno = saved_; }
  SaveErrno(const SaveErrno&) = delete;
  SaveErrno& operator=(const SaveErrno&) = delete;
  int value() const { return saved_; }

 private:
  int saved_;
};

// A 0600 file holding the credentials for mount.cifs, removed and wiped on scope exit.
class CredentialsFile {
 public:
  ~CredentialsFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  bool Write(const char* user, const char* password, const char* domain) {
    char tmpl[] = "/tmp/veqcredXXXXXX";
    Fd fd(mkostemp(tmpl, O_CLOEXEC));
    if (!fd.valid()) return false;
    path_ = tmpl;
    if (fchmod(fd.get(), 0600) != 0) return false;
    SecretText content;
    content.get() = std::string("username=") + user + "\npassword=" + password + "\n";
    if (domain && domain[0] && strcmp(domain, ".") != 0)
      content.get() += std::string("domain=") + domain + "\n";
    return WriteAll(fd.get(), content.get()) && close(fd.release()) == 0;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

int ParseSMBUrl(const char* url, char* user, char* password, char* domain, char* share,
                char* full) {
  if (!IsSmbUrl(url) || !user || !password || !domain || !share) return 0;
  if (strnlen(url, kSmbUrlMax + 1) > kSmbUrlMax) {
    YLOG(LOG_NORMAL, "ParseSMBUrl: URL longer than %zu characters refused", kSmbUrlMax);
    return 0;
  }
  const std::string text(url + 6);
  const size_t at = UrlCredentialsEnd(text);
  const bool hasCredentials = at != std::string::npos;

  std::string userPart, domainPart;
  SecretText pass;
  if (hasCredentials) {
    std::string credentials = text.substr(0, at);
    size_t colon = credentials.find(':');
    userPart = credentials.substr(0, colon);
    if (colon != std::string::npos) pass.get() = credentials.substr(colon + 1);
    OPENSSL_cleanse(&credentials[0], credentials.size());
    size_t semicolon = userPart.find(';');
    if (semicolon != std::string::npos) {
      domainPart = userPart.substr(0, semicolon);
      userPart = userPart.substr(semicolon + 1);
    }
  }
  if (pass.get().find(kMarker) != std::string::npos) {
    char* plain = nullptr;
    ScanBase64DecodeAndDecrypt(pass.get().c_str(), &plain);
    if (plain && plain[0]) {
      pass.Wipe();
      pass.get() = plain;
    }
    if (plain) {
      OPENSSL_cleanse(plain, strlen(plain));
      free(plain);
    }
  }
  if (domainPart.empty()) domainPart = ".";

  const std::string rest = hasCredentials ? text.substr(at + 1) : text;
  size_t slash = rest.find('/');
  std::string host = rest.substr(0, slash);
  std::string shareName, tail;
  if (slash != std::string::npos) {
    size_t next = rest.find('/', slash + 1);
    shareName =
        rest.substr(slash + 1, next == std::string::npos ? std::string::npos : next - slash - 1);
    if (next != std::string::npos) tail = rest.substr(next);
  }
  const std::string unc = "\\\\" + host + "\\" + shareName;
  const std::string fullText = unc + tail;

  if (userPart.size() >= kSmbCredentialSize || pass.get().size() >= kSmbCredentialSize ||
      domainPart.size() >= kSmbCredentialSize || fullText.size() >= kSmbShareSize) {
    YLOG(LOG_NORMAL, "ParseSMBUrl: a part of the URL is too long");
    return 0;
  }
  CopyCut(user, kSmbCredentialSize, userPart.c_str());
  CopyCut(password, kSmbCredentialSize, pass.get().c_str());
  CopyCut(domain, kSmbCredentialSize, domainPart.c_str());
  CopyCut(share, kSmbShareSize, unc.c_str());
  if (full) CopyCut(full, kSmbShareSize, fullText.c_str());
  return 1;
}

bool SMBPathInShare(const char* share, const char* full, std::string* path) {
  if (!share || !full || !path) return false;
  size_t n = strlen(share);
  if (strncmp(full, share, n) != 0) {
    YLOG(LOG_NORMAL, "SMBPathInShare: path does not lie in the share %s", share);
    return false;
  }
  std::string p(full + n);
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    if (p.compare(start, end - start, "..") == 0 && end - start == 2) {
      YLOG(LOG_NORMAL, "SMBPathInShare: '..' in the path %s refused", p.c_str());
      return false;
    }
    start = end + 1;
  }
  *path = p;
  return true;
}

int MountSMBShare(const char* share, const char* user, const char* password, const char* domain,
                  char* mountPoint) {
  if (!share || !user || !password || !mountPoint || !share[0] || !user[0] || !password[0]) {
    YLOG(LOG_NORMAL, "invalid argument");
    return 0;
  }
  // The credentials file is line based, and mount.cifs passes user and domain on to the kernel
  // in a comma-separated option list: such characters could add lines or options.
  if (HasAny(user, ",\n\r") || HasAny(domain, ",\n\r") || HasAny(password, "\n\r")) {
    YLOG(LOG_NORMAL,
         "MountSMBShare: user, domain or password holds a character that is not allowed");
    YLOG(LOG_NORMAL, "invalid argument");
    return 0;
  }
  std::string source(share);
  for (char& c : source)
    if (c == '\\') c = '/';
  // "//host/share": both parts must be there, and nothing more.
  size_t hostEnd = source.find('/', 2);
  if (source.compare(0, 2, "//") != 0 || hostEnd == std::string::npos || hostEnd == 2 ||
      hostEnd + 1 >= source.size() || source.find('/', hostEnd + 1) != std::string::npos) {
    YLOG(LOG_NORMAL, "MountSMBShare: share %s is not of the form \\\\host\\share", share);
    YLOG(LOG_NORMAL, "invalid argument");
    return 0;
  }

  char dir[] = "/tmp/mntPtXXXXXX";
  if (!mkdtemp(dir)) {
    YLOG(LOG_NORMAL, "Failed to create mountpoint, mktemp(%s)", ErrnoText(errno).c_str());
    return 0;
  }
  std::string output;
  int status = -1;
  bool ran = false;
  {
    CredentialsFile credentials;
    if (!credentials.Write(user, password, domain)) {
      YLOG(LOG_NORMAL, "MountSMBShare: unable to write the credentials file (%s)",
           ErrnoText(errno).c_str());
      rmdir(dir);
      return 0;
    }
    std::vector<std::string> argv = {
        "mount", "-t", "cifs", "-o", "credentials=" + credentials.path() + "," + kMountOptions,
        source,  dir};
    YLOG(LOG_VERBOSE, "EXEC %s", ArgvForLog(argv).c_str());
    ran = RunCommandArgv(argv, &status, &output, kMountTimeoutSeconds);
  }
  if (ran && status == 0) {
    CopyCut(mountPoint, kSmbMountPointSize, dir);
    return 1;
  }
  char* text = output.empty() ? nullptr : &output[0];
  YLOG(LOG_NORMAL, "Mount command failed - %s",
       text ? trim(text) : (ran ? "no output" : "could not be run"));
  rmdir(dir);
  return 0;
}

int UnMountSMBShare(const char* mountPoint) {
  if (!mountPoint || !mountPoint[0]) return 0;
  std::vector<std::string> argv = {"umount", mountPoint};
  YLOG(LOG_VERBOSE, "EXEC %s", ArgvForLog(argv).c_str());
  std::string output;
  int status = -1;
  if (RunCommandArgv(argv, &status, &output, kMountTimeoutSeconds) && status == 0) {
    rmdir(mountPoint);
    return 1;
  }
  char* text = output.empty() ? nullptr : &output[0];
  YLOG(LOG_NORMAL, "command failed - %s, share may be left mounted on %s", text ? trim(text) : "",
       mountPoint);
  return 0;
}

int DownloadSMBFile(const char* url, const char* destination, uint32_t* code) {
  uint32_t ignored = 0;
  if (!code) code = &ignored;
  if (!url || !destination || !IsSmbUrl(url)) {
    YLOG(LOG_NORMAL, "URL does not start with 'smb://'.");
    return 0;
  }
  *code = 99;
  Location from;
  if (!ParseLocation(url, &from)) return 0;
  return DownloadSMBFile(from, destination, code);
}

int UploadSMBFile(const char* url, const char* source, uint32_t* code) {
  uint32_t ignored = 0;
  if (!code) code = &ignored;
  if (!url || !source || !IsSmbUrl(url)) {
    YLOG(LOG_NORMAL, "UploadSMBFile: URL does not start with 'smb://'.");
    return 0;
  }
  *code = 99;
  Location to;
  if (!ParseLocation(url, &to)) return 0;
  return UploadSMBFile(to, source, code);
}

bool WithMountedShare(const Location& share,
                      const std::function<void(const std::string&)>& action) {
  char mountPoint[kSmbMountPointSize];
  if (!MountSMBShare(share.address.c_str(), share.user.c_str(), share.password.c_str(),
                     share.domain.c_str(), mountPoint))
    return false;
  action(mountPoint);
  UnMountSMBShare(mountPoint);
  return true;
}

int DownloadSMBFile(const Location& from, const char* destination, uint32_t* code) {
  *code = 99;
  int result = 0;
  auto copy = [&](const std::string& mountPoint) {
    const std::string remote = mountPoint + from.path;
    char dir[1024];
    if (!Dirname(dir, sizeof(dir), destination)) {
      YLOG(LOG_VERBOSE, "Could not pull dir name %s from local file %s", remote.c_str(),
           destination);
    } else if (!dir_exists(dir) && !mkdir_p(dir)) {
      YLOG(LOG_VERBOSE, "Could not create parent directory %s", dir);
    } else if (CopyFile(remote.c_str(), destination)) {
      result = 1;
    } else {
      SaveErrno saved;
      if (saved.value() == ENOSPC) *code = 1022;
      YLOG(LOG_NORMAL, "DownloadSMBFile: unable to copy file from: '%s' to: '%s' Error: %s",
           remote.c_str(), destination, ErrnoText(saved.value()).c_str());
    }
  };
  if (!WithMountedShare(from, copy)) {
    YLOG(LOG_NORMAL, "DownloadSMBFile: Failed to mount smb share");
    *code = 1026;
  }
  return result;
}

int UploadSMBFile(const Location& to, const char* source, uint32_t* code) {
  *code = 99;
  int result = 0;
  auto copy = [&](const std::string& mountPoint) {
    const std::string uploadDir = mountPoint + to.path.substr(0, to.path.rfind('/') + 1);
    const std::string remote = mountPoint + to.path;
    if (!dir_exists(uploadDir.c_str()) && !mkdir_p(uploadDir.c_str())) {
      YLOG(LOG_NORMAL, "UploadSMBFile: unable to create the uploaddir %s", uploadDir.c_str());
    } else if (CopyFile(source, remote.c_str())) {
      result = 1;
    } else {
      SaveErrno saved;
      if (saved.value() == ENOSPC) *code = 1021;
      YLOG(LOG_NORMAL, "UploadSMBFile: unable to copy file from: '%s' to: '%s' Error: %s", source,
           remote.c_str(), ErrnoText(saved.value()).c_str());
    }
  };
  if (!WithMountedShare(to, copy)) {
    YLOG(LOG_NORMAL, "UploadSMBFile: Failed to mount smb share");
    *code = 1026;
  }
  return result;
}

int CopyFile(const char* source, const char* destination) {
  if (!source || !destination) {
    errno = EINVAL;
    return 0;
  }
  Fd in(open(source, O_RDONLY | O_CLOEXEC));
  if (!in.valid()) {
    SaveErrno saved;
    YLOG(LOG_NORMAL, "Failed to open source file %s, (%s)", source,
         ErrnoText(saved.value()).c_str());
    return 0;
  }
  // Opened without O_TRUNC: truncating before knowing whether it is the source itself would
  // empty the very file being copied.
  Fd out(open(destination, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!out.valid()) {
    SaveErrno saved;
    YLOG(LOG_NORMAL, "Failed to open destination file dest %s, (%s)", destination,
         ErrnoText(saved.value()).c_str());
    return 0;
  }
  struct stat si, so;
  if (fstat(in.get(), &si) != 0 || fstat(out.get(), &so) != 0) {
    SaveErrno saved;
    YLOG(LOG_NORMAL, "CopyFile: unable to stat %s or %s (%s)", source, destination,
         ErrnoText(saved.value()).c_str());
    return 0;
  }
  if (si.st_dev == so.st_dev && si.st_ino == so.st_ino) {
    YLOG(LOG_VERBOSE, "CopyFile: %s and %s are the same file, nothing to copy", source,
         destination);
    return 1;
  }
  // Devices and pipes (a destination such as /dev/stdout) cannot be truncated and need not be.
  if (S_ISREG(so.st_mode) && ftruncate(out.get(), 0) != 0) {
    SaveErrno saved;
    YLOG(LOG_NORMAL, "CopyFile: unable to truncate %s (%s)", destination,
         ErrnoText(saved.value()).c_str());
    return 0;
  }
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    ssize_t got = read(in.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      SaveErrno saved;
      YLOG(LOG_NORMAL, "CopyFile: read of %s failed (%s)", source,
           ErrnoText(saved.value()).c_str());
      return 0;
    }
    if (got == 0) break;
    if (!WriteAll(out.get(), std::string_view(buffer.data(), static_cast<size_t>(got)))) {
      SaveErrno saved;
      YLOG(LOG_NORMAL, "CopyFile: write to %s failed (%s)", destination,
           ErrnoText(saved.value()).c_str());
      return 0;
    }
  }
  // Network file systems report a failed write-back at close.
  if (close(out.release()) != 0) {
    SaveErrno saved;
    YLOG(LOG_NORMAL, "CopyFile: closing %s failed (%s)", destination,
         ErrnoText(saved.value()).c_str());
    return 0;
  }
  return 1;
}
