#include "permissions.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files/fs.h"
#include "files/dirs.h"
#include "base/ystring.h"

namespace {

enum class Kind { kFolder, kFile, kFifo };

// What one name must be. Everything belongs to root (owner and group) except the alert's
// answers, which the logged-in user writes.
struct Rule {
  Kind kind;
  mode_t mode;
  bool exact = false;       // the mode exactly, else no permission bits beyond it
  bool anyOwner = false;    // an answer of the alert application
  bool remakable = false;   // the agent makes it anew: anything else at the name is removed
  bool shared = false;      // the user folder: 0755, or 01777 once an alert has run
};

const Rule kProgram = {Kind::kFile, 0755, true};
const Rule kProgramFolder = {Kind::kFolder, 0755, true};
const Rule kPrivateFolder = {Kind::kFolder, 0755};
const Rule kSystemFile = {Kind::kFile, 0644};
const Rule kSecret = {Kind::kFile, 0600};
const Rule kAgentFile = {Kind::kFile, 0644, false, false, true};
const Rule kPipe = {Kind::kFifo, 0600, true, false, true};
const Rule kLock = {Kind::kFile, 0600, false, false, true};
const Rule kAnswer = {Kind::kFile, 07777, false, true, true};
const Rule kUserFolder = {Kind::kFolder, 0755, true, false, false, true};

// A family of names in a folder: every entry whose name starts with `prefix` (and ends with
// `suffix`).
struct Family {
  const char* prefix;
  const char* suffix;
  Rule rule;
};

const char* KindText(Kind kind) {
  return kind == Kind::kFolder ? "folder" : kind == Kind::kFifo ? "FIFO" : "file";
}

bool IsKind(mode_t mode, Kind kind) {
  return kind == Kind::kFolder ? S_ISDIR(mode) : kind == Kind::kFifo ? S_ISFIFO(mode)
                                                                     : S_ISREG(mode);
}

std::string Expected(const Rule& r) {
  if (r.shared) return "a folder of root:root, mode 0755 or 01777";
  if (r.anyOwner) return "a file of the user who answered";
  return StringPrintf("a %s of root:root, mode %s%04o", KindText(r.kind), r.exact ? "" : "at most ",
                      static_cast<unsigned>(r.mode));
}

bool ModeRight(const Rule& r, mode_t mode) {
  if (r.shared) return mode == 0755 || mode == kUserDataDirMode;
  return r.exact ? mode == r.mode : (mode & ~r.mode) == 0;
}

mode_t RightMode(const Rule& r, mode_t mode) {
  if (r.shared) return (mode & 0022) ? kUserDataDirMode : 0755;
  return r.exact ? r.mode : (mode & r.mode);
}

class Checker {
 public:
  explicit Checker(bool repair) : repair_(repair) {}

  void Check(std::string path, const Rule& rule, bool required = false) {
    // Without its final "/", so that a link in place of a folder is seen, not followed.
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      int error = errno;
      if (error != ENOENT || required) Deviation(path, ErrnoText(error), rule, nullptr);
      return;
    }
    if (!IsKind(st.st_mode, rule.kind)) {
      std::string what = StringPrintf("is a %s", FileKindName(st.st_mode));
      Deviation(path, what, rule, rule.remakable ? &Checker::Remove : nullptr);
      return;
    }
    if (rule.anyOwner) return;
    if (st.st_uid != 0 || st.st_gid != 0) {
      std::string what = StringPrintf("belongs to %u:%u", static_cast<unsigned>(st.st_uid),
                                      static_cast<unsigned>(st.st_gid));
      // Another user's file at a name the agent makes is removed, never adopted.
      Deviation(path, what, rule, rule.remakable ? &Checker::Remove : &Checker::GiveToRoot);
      if (rule.remakable || lstat(path.c_str(), &st) != 0) return;
    }
    mode_t mode = st.st_mode & 07777;
    if (!ModeRight(rule, mode)) {
      mode_ = RightMode(rule, mode);
      Deviation(path, StringPrintf("has mode %04o", static_cast<unsigned>(mode)), rule,
                &Checker::SetMode);
    }
  }

  // Every entry of `dir` that belongs to one of `families`.
  void CheckEntries(const std::string& dir, const std::vector<Family>& families) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::pair<std::string, const Rule*>> found;
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      for (const Family& f : families) {
        size_t p = strlen(f.prefix), s = strlen(f.suffix);
        if (name.size() >= p + s && name.compare(0, p, f.prefix) == 0 &&
            name.compare(name.size() - s, s, f.suffix) == 0) {
          found.emplace_back(dir + name, &f.rule);
          break;
        }
      }
    }
    closedir(d);
    for (const auto& [path, rule] : found) Check(path, *rule);
  }

  int Finish() const {
    printf("check-permissions: %d deviation%s, %d repaired\n", deviations_,
           deviations_ == 1 ? "" : "s", repaired_);
    return deviations_ == repaired_ ? 0 : 1;
  }

 private:
  using Repair = bool (Checker::*)(const std::string& path);

  void Deviation(const std::string& path, const std::string& what, const Rule& rule,
                 Repair fix) {
    ++deviations_;
    std::string line = path + ": " + what + "; expected " + Expected(rule);
    if (repair_) {
      if (!fix) {
        line += " - not repaired: needs an administrator";
      } else if ((this->*fix)(path)) {
        ++repaired_;
        line += " - repaired";
      } else {
        line += " - not repaired: " + ErrnoText(errno);
      }
    }
    printf("%s\n", line.c_str());
  }

  // An empty folder is removed too; a folder with something in it is left to the administrator.
  bool Remove(const std::string& path) {
    if (unlink(path.c_str()) == 0) return true;
    return errno == EISDIR && rmdir(path.c_str()) == 0;
  }

  bool GiveToRoot(const std::string& path) {
    return fchownat(AT_FDCWD, path.c_str(), 0, 0, AT_SYMLINK_NOFOLLOW) == 0;
  }

  bool SetMode(const std::string& path) {
    return fchmodat(AT_FDCWD, path.c_str(), mode_, AT_SYMLINK_NOFOLLOW) == 0;
  }

  bool repair_;
  int deviations_ = 0;
  int repaired_ = 0;
  mode_t mode_ = 0;  // for SetMode
};

}  // namespace

int CheckPermissions(bool repair) {
  // The paths are built here rather than asked of the agent's helpers, which would make a
  // missing folder instead of reporting it.
  const std::string yelk = SupportRoot() + "/Marn/YELK/";
  const std::string bin = yelk + "bin/", data = yelk + "data/", user = data + "user/";
  const std::string app = bin + "YUserAlert.app/";
  Checker c(repair);

  c.Check(SupportRoot() + "/Marn", kPrivateFolder, true);
  c.Check(yelk, kPrivateFolder, true);
  c.Check(bin, kProgramFolder, true);
  for (const char* program : {"VEQAgent", "VEQTools", "runybot"}) c.Check(bin + program, kProgram);
  for (const char* folder : {"", "Contents/", "Contents/MacOS/"}) {
    c.Check(app + folder, kProgramFolder);
  }
  c.Check(app + "Contents/MacOS/YUserAlert", kProgram);
  c.CheckEntries(bin, {{"plugin", ".so", kSystemFile}});
  c.Check(RootedPath("/usr/libexec/veqagent/VEQNotify"), kProgram);
  for (const char* unit : {"veqagent.service", "veqagent-boot.service", "veqagent-retry.timer"}) {
    c.Check(RootedPath("/lib/systemd/system/") + unit, kSystemFile);
  }
  c.Check(RootedPath("/usr/share/pam-configs/veqagent"), kSystemFile);
  c.Check(RootedPath("/etc/default/veqagent"), kSystemFile);

  // The data folder: the user must pass through it to reach the user folder, nothing more.
  c.Check(data, kProgramFolder, true);
  c.Check(data + "veq.conf", kSecret);
  c.Check(data + "veq_auto.conf", kSecret);
  for (const char* file : {"yuid.txt", "cacert.pem", "YLocalExecutionState.dat", "VEQ_CONNECTED",
                           "VEQ_SERVICE_STARTED"}) {
    c.Check(data + file, kAgentFile);
  }
  c.CheckEntries(data, {{"YREBOOT_PENDING-", "", kAgentFile}});
  for (const char* event : {"_yagent_bootup_event", "_yagent_logon_event"}) {
    c.Check(data + event, kPipe);
    c.Check(data + event + "_status", kPipe);
    c.Check(data + event + ".lock", kLock);
  }
  c.Check(data + "ybots_cache/", kPrivateFolder);
  c.CheckEntries(data + "ybots_cache/", {{"", "", kAgentFile}});

  c.Check(user, kUserFolder, true);
  for (const char* file : {"EXIT_CODE_LIST", "INVENTORY_FREQUENCY", "runybot.log"}) {
    c.Check(user + file, kAgentFile);
  }
  c.CheckEntries(user, {{"YAgent", ".log", kAgentFile},
                        {"YUSERALERT_MESG.", "", kAgentFile},
                        {"YUSERALERT_APND.", "", kAgentFile},
                        {"YUSERALERT_SHOWOK.", "", kAgentFile},
                        {"YUSERALERT_PROGON.", "", kAgentFile},
                        {"YUSERALERT_PROGOFF.", "", kAgentFile},
                        {"YUSERALERT_SETTIMEOUT.", "", kAgentFile},
                        {"YUSERALERT_EXIT.", "", kAgentFile},
                        {"YUSERALERT_YES.", "", kAnswer},
                        {"YUSERALERT_SNOOZE.", "", kAnswer},
                        {"YUSERALERT_CANCEL.", "", kAnswer},
                        {"YUSERALERT_CONTINUE.", "", kAnswer},
                        {"YUSERALERT_FINISH.", "", kAnswer}});
  c.Check(user + "ybotlogs/", kPrivateFolder);
  c.CheckEntries(user + "ybotlogs/", {{"", "", kAgentFile}});
  return c.Finish();
}
