#include "process/ylaunch_session.h"

#include <crypt.h>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/ystring.h"
#include "log/ylog.h"
#include "process/ylaunch_wayland.h"
#include "process/yrun.h"

namespace {

constexpr size_t kLoginctlOutputMax = 256 * 1024;

// What loginctl prints for `arguments`; empty when it could not run or failed.
std::string RunLoginctl(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "loginctl");
  ProcessResult r = ReadCommandOutput(arguments, kLoginctlOutputMax, ChildStream::kNull);
  if (!r.ran() || r.timedOut || ExitStatus(r) != 0) return "";
  return r.out;
}

bool IsSafeSessionId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Compares without stopping at the first difference, so timing tells nothing about the hash.
bool SameText(const char* a, const char* b) {
  size_t la = strlen(a), lb = strlen(b);
  unsigned char diff = la == lb ? 0 : 1;
  for (size_t i = 0; i < la && i < lb; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

SessionInfo ParseSessionProperties(const std::string& text) {
  SessionInfo s;
  for (const std::string& line : Lines(text)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "Id")
      s.id = value;
    else if (key == "Name")
      s.user = value;
    else if (key == "Type")
      s.type = value;
    else if (key == "Display")
      s.display = value;
    else if (key == "Active")
      s.active = value == "yes";
    else if (key == "Remote")
      s.remote = value == "yes";
    else if (key == "Class")
      s.sessionClass = value;
    else if (key == "Scope")
      s.scope = value;
  }
  return s;
}

std::vector<std::string> ParseSessionList(const std::string& text) {
  std::vector<std::string> ids;
  for (const std::string& line : Lines(text)) {
    size_t b = line.find_first_not_of(' ');
    if (b == std::string::npos) continue;
    size_t e = line.find(' ', b);
    std::string id = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
    if (IsSafeSessionId(id)) ids.push_back(id);
  }
  return ids;
}

bool FindGraphicalSession(const std::string& user, SessionInfo* session) {
  for (const std::string& id : ParseSessionList(RunLoginctl({"list-sessions", "--no-legend"}))) {
    SessionInfo s = ParseSessionProperties(
        RunLoginctl({"show-session", id, "-p", "Id", "-p", "Name", "-p", "Type", "-p", "Display",
                     "-p", "Active", "-p", "Remote", "-p", "Class", "-p", "Scope"}));
    bool graphical = s.type == "x11" || s.type == "wayland";
    if (!s.active || s.remote || !graphical || s.sessionClass != "user") continue;
    if (!user.empty() && s.user != user) continue;
    *session = s;
    return true;
  }
  return false;
}

bool LookupLaunchUser(const std::string& user, const SessionInfo* session, LaunchIdentity* id) {
  struct passwd pw, *found = nullptr;
  char buffer[16384];
  if (getpwnam_r(user.c_str(), &pw, buffer, sizeof buffer, &found) != 0 || !found) {
    YLOG(LOG_NORMAL, "LookupLaunchUser: no user %s", user.c_str());
    return false;
  }
  id->uid = pw.pw_uid;
  id->gid = pw.pw_gid;
  id->user = pw.pw_name;
  int count = 64;
  id->groups.assign(static_cast<size_t>(count), 0);
  if (getgrouplist(pw.pw_name, pw.pw_gid, id->groups.data(), &count) < 0) {
    id->groups.assign(static_cast<size_t>(count), 0);
    if (getgrouplist(pw.pw_name, pw.pw_gid, id->groups.data(), &count) < 0) count = 0;
  }
  id->groups.resize(static_cast<size_t>(count));
  std::string home = pw.pw_dir ? pw.pw_dir : "/";
  std::string runtime = StringPrintf("/run/user/%u", static_cast<unsigned>(pw.pw_uid));
  id->environment = {"HOME=" + home, "USER=" + id->user, "LOGNAME=" + id->user};
  if (Exists(runtime)) {
    id->environment.push_back("XDG_RUNTIME_DIR=" + runtime);
    if (Exists(runtime + "/bus")) {
      id->environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
    }
  }
  if (session && !session->display.empty()) {
    id->environment.push_back("DISPLAY=" + session->display);
    for (const std::string& cookie : {runtime + "/gdm/Xauthority", home + "/.Xauthority"}) {
      if (Exists(cookie)) {
        id->environment.push_back("XAUTHORITY=" + cookie);
        break;
      }
    }
  } else if (session && session->type == "wayland") {
    std::string socket = FindWaylandDisplay(pw.pw_uid, session->scope, runtime);
    if (!socket.empty()) id->environment.push_back("WAYLAND_DISPLAY=" + socket);
  }
  return true;
}

bool CheckUserPassword(const std::string& user, const std::string& password) {
  struct spwd sp, *found = nullptr;
  char buffer[16384];
  std::string hash;
  if (getspnam_r(user.c_str(), &sp, buffer, sizeof buffer, &found) == 0 && found &&
      found->sp_pwdp) {
    hash = found->sp_pwdp;
  } else {
    struct passwd pw, *pwFound = nullptr;
    char pwBuffer[16384];
    if (getpwnam_r(user.c_str(), &pw, pwBuffer, sizeof pwBuffer, &pwFound) == 0 && pwFound &&
        pwFound->pw_passwd) {
      hash = pwFound->pw_passwd;
    }
  }
  memset(buffer, 0, sizeof buffer);
  // Locked, disabled and password-less accounts never check out.
  if (hash.size() < 2 || hash[0] == '!' || hash[0] == '*' || hash == "x") return false;
  struct crypt_data data;
  memset(&data, 0, sizeof data);
  const char* computed = crypt_r(password.c_str(), hash.c_str(), &data);
  bool ok = computed && computed[0] != '*' && SameText(computed, hash.c_str());
  memset(&data, 0, sizeof data);
  return ok;
}
