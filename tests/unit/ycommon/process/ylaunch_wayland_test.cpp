#include "process/ylaunch_wayland.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace {

const char kHeader[] = "Num       RefCount Protocol Flags    Type St Inode Path\n";

// A line of /proc/net/unix.
std::string Entry(const std::string& flags, unsigned long inode, const std::string& path) {
  return "0000000000000000: 00000002 00000000 " + flags + " 0001 01 " + std::to_string(inode) +
         (path.empty() ? "" : " " + path) + "\n";
}

std::vector<std::string> Names(const std::vector<WaylandSocket>& sockets) {
  std::vector<std::string> names;
  for (const WaylandSocket& s : sockets) names.push_back(s.name + "@" + std::to_string(s.inode));
  return names;
}

TEST(WaylandSocketTest, OnlyListeningSocketsOfTheRuntimeDirectoryCount) {
  std::string text =
      std::string(kHeader) + Entry("00010000", 11, "/run/user/1000/wayland-1") +
      Entry("00000000", 12, "/run/user/1000/wayland-2") +  // connected, not listening
      Entry("00010000", 13, "/run/user/1000/wayland-1.lock") +
      Entry("00010000", 14, "/run/user/10000/wayland-3") +  // another user's folder
      Entry("00010000", 15, "/run/user/1000/bus") +
      Entry("00010000", 16, "/run/user/1000/sub/wayland-4") + Entry("00010000", 17, "") +
      "garbage line\n" + Entry("00010000", 18, "@/run/user/1000/wayland-5") +  // abstract
      Entry("00010000", 19, "/run/user/1000/wayland-0");
  EXPECT_EQ(Names(ParseWaylandSockets(text, "/run/user/1000")),
            (std::vector<std::string>{"wayland-1@11", "wayland-0@19"}));
  EXPECT_TRUE(ParseWaylandSockets("", "/run/user/1000").empty());
}

TEST(WaylandSocketTest, TheSessionsOwnSocketIsChosen) {
  std::vector<WaylandSocket> two = {{"wayland-0", 1}, {"wayland-1", 2}};
  struct Case {
    std::vector<WaylandSocket> sockets;
    std::vector<bool> inScope;
    std::string want;
  } cases[] = {
      {two, {false, true}, "wayland-1"},
      {two, {true, false}, "wayland-0"},
      {two, {false, false}, ""},  // another session's compositors: none is this session's
      {two, {true, true}, ""},    // two in the session: ambiguous
      {{{"wayland-7", 3}}, {false}, "wayland-7"},  // the user's only one (a user service)
      {{}, {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ChooseWaylandSocket(c.sockets, c.inScope), c.want);
}

// A socket this test listens on, in a runtime folder of its own: found through /proc like a
// compositor's.
TEST(WaylandSocketTest, FindsAListeningSocketOfTheUser) {
  std::string dir = testutil::Root() + "/runtime";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  std::string path = dir + "/wayland-7";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(FindWaylandDisplay(getuid(), "no-such.scope", dir), "") << "bound, not listening";
  ASSERT_EQ(listen(fd, 1), 0);
  EXPECT_EQ(FindWaylandDisplay(getuid(), "no-such.scope", dir), "wayland-7");
  EXPECT_EQ(FindWaylandDisplay(getuid() + 1, "no-such.scope", dir), "") << "another user's";
  close(fd);
  unlink(path.c_str());
  EXPECT_EQ(FindWaylandDisplay(getuid(), "no-such.scope", dir), "");
  rmdir(dir.c_str());
}

}  // namespace
