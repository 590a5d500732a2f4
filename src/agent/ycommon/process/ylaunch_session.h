// Who a launch runs as: the user of the active graphical session (logind), a named user, or the
// user whose password checks out, each with the display environment of that user's session.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct LaunchIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string user;
  // Set in the child's environment over the agent's own ("NAME=value").
  std::vector<std::string> environment;
};

// One session as logind describes it ("loginctl show-session" output).
struct SessionInfo {
  std::string id;
  std::string user;
  std::string type;     // x11, wayland, tty, ...
  std::string display;  // ":0" for X11 sessions
  bool active = false;
  bool remote = false;
  std::string sessionClass;
  std::string scope;  // the session's systemd scope, "session-3.scope"
};

// Parses the "Key=value" lines of "loginctl show-session".
SessionInfo ParseSessionProperties(const std::string& text);
// Session ids from "loginctl list-sessions --no-legend" (first column of each line).
std::vector<std::string> ParseSessionList(const std::string& text);
// The active local graphical session of a user (any user when `user` is empty).
bool FindGraphicalSession(const std::string& user, SessionInfo* session);

// The account `user` with its groups and its session environment (HOME, USER, LOGNAME, and
// DISPLAY, XAUTHORITY or WAYLAND_DISPLAY, XDG_RUNTIME_DIR from `session` or that user's runtime
// directory).
bool LookupLaunchUser(const std::string& user, const SessionInfo* session, LaunchIdentity* id);
// True when `password` is the account's password (shadow entry, crypt).
bool CheckUserPassword(const std::string& user, const std::string& password);
