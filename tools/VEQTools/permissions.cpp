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

#include "fs.h"
#include "handles.h"
#include "safefile.h"
#include "safepath.h"
#include "util.h"
#include "ystring.h"

namespace {

enum class Kind { kFolder, kFile, kFifo };

// What one name must be. Everything belongs to root (owner and group) except the alert's
// answers, which the logged-in user writes.
struct Rule {
  Kind kind;
  mode_t mode;
  bool exact = false;      // the mode exactly, else no permission bits beyond it
  bool anyOwner = false;   // an answer of the alert application
  bool remakable = false;  // the agent makes it anew: anything else at the name is put away
  bool shared = false;     // the user folder: 0755, or 01777 once an alert has run
};

const Rule kProgram = {Kind::kFile, 0755, true};
const Rule kProgramFolder = {Kind::kFolder, 0755, true};
const Rule kPrivateFolder = {Kind::kFolder, 0755};
const Rule kSystemFile = {Kind::kFile, 0644};
const Rule kSecret = {Kind::kFile, 0600};
const Rule kAgentFile = {Kind::kFile, 0644, false, false, true};
const Rule kAgentSecret = {Kind::kFile, 0600, false, false, true};
const Rule kAgentFolder = {Kind::kFolder, 0755, false, false, true};
const Rule kCacheFolder = {Kind::kFolder, 0700, false, false, true};
const Rule kPipe = {Kind::kFifo, 0600, true, false, true};
const Rule kLock = {Kind::kFile, 0600, false, false, true};
const Rule kAnswer = {Kind::kFile, 07777, false, true, true};
// As the agent treats it at start: a link or a file at its name is put away (the agent makes the
// folder anew), another owner becomes root.
const Rule kUserFolder = {Kind::kFolder, 0755, true, false, true, true};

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
  return kind == Kind::kFolder ? S_ISDIR(mode)
         : kind == Kind::kFifo ? S_ISFIFO(mode)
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

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// An open folder of the tree and its path for the report (without a final "/"); no descriptor
// when it is missing, or failed its own check and is not to be entered.
struct Folder {
  Fd fd;
  std::string path;
  bool valid() const { return fd.valid(); }
};

// Walks the agent's tree by descriptors: every name is looked at with fstatat relative to its
// folder, opened without following a link and compared with what was looked at, and repaired
// only through that descriptor (or, when put away, relative to its folder). A folder that is a
// link, belongs to someone else or has other names is never entered, so nothing outside the
// tree is ever looked into or changed.
class Checker {
 public:
  explicit Checker(bool repair) : repair_(repair) {}

  // A folder outside the agent's own tree, reached through root's links only.
  Folder Outside(const std::string& path, bool required = false) {
    Folder f;
    f.path = path.size() > 1 && path.back() == '/' ? path.substr(0, path.size() - 1) : path;
    std::string why;
    f.fd.reset(OpenFolderWalked(f.path, &why));
    if (!f.valid() && (errno != ENOENT || required)) Report(f.path, why + "; cannot be checked");
    return f;
  }

  // The folder `name` in `parent`, checked against `rule`; open when it may be entered.
  Folder Enter(const Folder& parent, const char* name, const Rule& rule, bool required = false) {
    Folder f;
    f.path = parent.path + "/" + name;
    f.fd = Check(parent, name, rule, required);
    return f;
  }

  // Checks `name` in `dir`; for a folder that passed, its descriptor.
  Fd Check(const Folder& dir, const char* name, const Rule& rule, bool required = false) {
    if (!dir.valid()) return Fd();
    const std::string path = dir.path + "/" + name;
    struct stat st;
    if (fstatat(dir.fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int error = errno;
      if (error != ENOENT || required) Deviation(path, ErrnoText(error), rule, kNone);
      return Fd();
    }
    target_ = {dir.fd.get(), name, -1};
    if (!IsKind(st.st_mode, rule.kind)) {
      std::string what = StringPrintf("is a %s", FileKindName(st.st_mode));
      Deviation(path, what, rule, rule.remakable ? kPutAway : kNone, rule.kind == Kind::kFolder);
      return Fd();
    }
    Fd fd(openat(dir.fd.get(), name,
                 O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK |
                     (rule.kind == Kind::kFolder ? O_DIRECTORY : 0)));
    struct stat opened;
    if (!fd.valid()) {
      Report(path, "cannot be opened: " + ErrnoText(errno));
      return Fd();
    }
    if (fstat(fd.get(), &opened) != 0 || !SameFile(st, opened)) {
      Report(path, "changed while it was checked; check again");
      return Fd();
    }
    target_.fd = fd.get();
    return CheckOpened(path, st, rule) ? std::move(fd) : Fd();
  }

  // Every entry of `dir` that belongs to one of `families`.
  void CheckEntries(const Folder& dir, const std::vector<Family>& families) {
    if (!dir.valid()) return;
    int copy = openat(dir.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = copy >= 0 ? fdopendir(copy) : nullptr;
    if (!d) {
      if (copy >= 0) close(copy);
      return;
    }
    std::vector<std::pair<std::string, const Rule*>> found;
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      for (const Family& f : families) {
        size_t p = strlen(f.prefix), s = strlen(f.suffix);
        if (name.size() >= p + s && name.compare(0, p, f.prefix) == 0 &&
            name.compare(name.size() - s, s, f.suffix) == 0) {
          found.emplace_back(name, &f.rule);
          break;
        }
      }
    }
    closedir(d);
    for (const auto& [name, rule] : found) Check(dir, name.c_str(), *rule);
  }

  int Finish() const {
    printf("check-permissions: %d deviation%s, %d repaired\n", deviations_,
           deviations_ == 1 ? "" : "s", repaired_);
    return deviations_ == repaired_ ? 0 : 1;
  }

 private:
  enum Fix { kNone, kPutAway, kGiveToRoot, kSetMode };
  // What a repair acts on: the name in its folder, and the descriptor of what was checked.
  struct Target {
    int dir;
    const char* name;
    int fd;
  };

  // Owner, names and mode of what `target_` holds; true when a folder may be entered.
  bool CheckOpened(const std::string& path, struct stat st, const Rule& rule) {
    if (rule.anyOwner) return false;
    const bool folder = rule.kind == Kind::kFolder;
    if (!folder && st.st_nlink != 1) {
      // Another name for the same file may lie anywhere: it is never changed, only put away.
      Deviation(path, StringPrintf("has %lu names", static_cast<unsigned long>(st.st_nlink)), rule,
                rule.remakable ? kPutAway : kNone);
      return false;
    }
    if (st.st_uid != 0 || st.st_gid != 0) {
      std::string what = StringPrintf("belongs to %u:%u", static_cast<unsigned>(st.st_uid),
                                      static_cast<unsigned>(st.st_gid));
      // Another user's file at a name the agent makes is put away, never adopted; a folder that
      // was someone else's is not entered.
      const bool putAway = rule.remakable && !rule.shared;
      Deviation(path, what, rule, putAway ? kPutAway : kGiveToRoot, folder);
      if (putAway || fstat(target_.fd, &st) != 0 || st.st_uid != 0) return false;
      if (folder) return false;
    }
    mode_t mode = st.st_mode & 07777;
    if (!ModeRight(rule, mode)) {
      mode_ = RightMode(rule, mode);
      Deviation(path, StringPrintf("has mode %04o", static_cast<unsigned>(mode)), rule, kSetMode);
    }
    return folder;
  }

  void Report(const std::string& path, const std::string& what) {
    ++deviations_;
    printf("%s: %s\n", path.c_str(), what.c_str());
  }

  void Deviation(const std::string& path, const std::string& what, const Rule& rule, Fix fix,
                 bool notEntered = false) {
    ++deviations_;
    std::string line = path + ": " + what + "; expected " + Expected(rule);
    if (repair_) {
      std::string note;
      if (fix == kNone) {
        line += " - not repaired: needs an administrator";
      } else if (Apply(fix, &note)) {
        ++repaired_;
        line += " - repaired" + (note.empty() ? "" : " (" + note + ")");
      } else {
        line += " - not repaired: " + ErrnoText(errno);
      }
    }
    if (notEntered && fix != kPutAway) line += "; not entered";
    printf("%s\n", line.c_str());
  }

  bool Apply(Fix fix, std::string* note) {
    switch (fix) {
      case kPutAway: {
        std::string what;
        if (!PutAwayAt(target_.dir, target_.name, &what)) return false;
        size_t aside = what.find(" (moved aside to ");
        if (aside != std::string::npos) *note = what.substr(aside + 2, what.size() - aside - 3);
        return true;
      }
      case kGiveToRoot:
        return fchown(target_.fd, 0, 0) == 0;
      case kSetMode:
        return fchmod(target_.fd, mode_) == 0;
      case kNone:
        break;
    }
    return false;
  }

  bool repair_;
  int deviations_ = 0;
  int repaired_ = 0;
  Target target_ = {-1, "", -1};
  mode_t mode_ = 0;  // for kSetMode
};

void CheckPrograms(Checker& c, const Folder& yelk) {
  Folder bin = c.Enter(yelk, "bin", kProgramFolder, true);
  for (const char* program : {"VEQAgent", "VEQTools", "runybot"}) c.Check(bin, program, kProgram);
  Folder app = c.Enter(bin, "YUserAlert.app", kProgramFolder);
  Folder contents = c.Enter(app, "Contents", kProgramFolder);
  Folder macos = c.Enter(contents, "MacOS", kProgramFolder);
  c.Check(macos, "YUserAlert", kProgram);
  c.CheckEntries(bin, {{"plugin", ".so", kSystemFile}});
}

// What the package puts outside the agent's tree.
void CheckSystemFiles(Checker& c) {
  const std::pair<const char*, std::vector<const char*>> files[] = {
      {"/usr/libexec/veqagent", {"VEQNotify"}},
      {"/lib/systemd/system",
       {"veqagent.service", "veqagent-boot.service", "veqagent-retry.timer"}},
      {"/usr/share/pam-configs", {"veqagent"}},
      {"/etc/default", {"veqagent"}},
  };
  for (const auto& [folder, names] : files) {
    Folder f = c.Outside(RootedPath(folder));
    for (const char* name : names)
      c.Check(f, name, name == std::string("VEQNotify") ? kProgram : kSystemFile);
  }
}

void CheckUserFolder(Checker& c, const Folder& data) {
  Folder user = c.Enter(data, "user", kUserFolder, true);
  for (const char* file : {"EXIT_CODE_LIST", "INVENTORY_FREQUENCY", "runybot.log"}) {
    c.Check(user, file, kAgentFile);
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
  Folder logs = c.Enter(user, "ybotlogs", kAgentFolder);
  c.CheckEntries(logs, {{"", "", kAgentFile}});
}

void CheckData(Checker& c, const Folder& yelk) {
  // The data folder: the user must pass through it to reach the user folder, nothing more.
  Folder data = c.Enter(yelk, "data", kProgramFolder, true);
  c.Check(data, "veq.conf", kSecret);
  c.Check(data, "veq_auto.conf", kSecret);
  // Never put away: without it an enrolled agent would take any appliance at first contact.
  c.Check(data, "trust.pins", kSecret);
  c.Check(data, "yuid.txt", kAgentSecret);
  for (const char* file :
       {"cacert.pem", "YLocalExecutionState.dat", "VEQ_CONNECTED", "VEQ_SERVICE_STARTED"}) {
    c.Check(data, file, kAgentFile);
  }
  c.CheckEntries(data, {{"YREBOOT_PENDING-", "", kAgentFile}});
  for (std::string event : {"_yagent_bootup_event", "_yagent_logon_event"}) {
    c.Check(data, event.c_str(), kPipe);
    c.Check(data, (event + "_status").c_str(), kPipe);
    c.Check(data, (event + ".lock").c_str(), kLock);
  }
  Folder cache = c.Enter(data, "ybots_cache", kCacheFolder);
  c.CheckEntries(cache, {{"", "", kAgentSecret}});
  CheckUserFolder(c, data);
}

}  // namespace

int CheckPermissions(bool repair) {
  // The folders are opened here rather than asked of the agent's helpers, which would make a
  // missing folder instead of reporting it.
  Checker c(repair);
  Folder support = c.Outside(SupportRoot(), true);
  Folder marn = c.Enter(support, "Marn", kPrivateFolder, true);
  Folder yelk = c.Enter(marn, "YELK", kPrivateFolder, true);
  CheckPrograms(c, yelk);
  CheckSystemFiles(c);
  CheckData(c, yelk);
  return c.Finish();
}
