// The Wayland socket of a graphical session. logind knows a session's type but not its socket:
// the socket is the listening one in the user's runtime directory that a process of that session
// (its scope) holds open. A compositor run as a user service instead (outside the session's
// scope) is taken when it is the user's only one.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct WaylandSocket {
  std::string name;  // "wayland-1": the value of WAYLAND_DISPLAY
  unsigned long inode = 0;
};

// The listening sockets named <runtimeDir>/wayland-<name> in the text of /proc/net/unix.
std::vector<WaylandSocket> ParseWaylandSockets(const std::string& procNetUnix,
                                               const std::string& runtimeDir);

// The socket whose holders include a process of the session (`inScope`, parallel to `sockets`),
// else the only socket there is; empty when that leaves none or several.
std::string ChooseWaylandSocket(const std::vector<WaylandSocket>& sockets,
                                const std::vector<bool>& inScope);

// WAYLAND_DISPLAY for the session `scope` ("session-3.scope") of the user `uid`; empty (and a
// log line) when no socket of that session was found.
std::string FindWaylandDisplay(uid_t uid, const std::string& scope, const std::string& runtimeDir);
