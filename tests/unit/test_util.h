// Small helpers shared by the unit tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace testutil {

// How long a test waits for another thread before it gives up and lets its assertions fail.
constexpr std::chrono::seconds kWaitDeadline(10);

// Polls `done` until it holds or `limit` has passed; returns its last answer. For what another
// process does on its own time, which a busy machine can delay by many seconds.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The private root of the running test (see test_main.cpp).
inline std::string Root() {
  const char* r = getenv("VEQ_ROOT");
  return r ? r : "";
}

// What can be read of a file; a read error ends it there. Plain reads, because a stream's buffer
// throws when /proc/<pid>/... of a process that just ended fails to read (ESRCH).
inline std::string ReadFile(const std::string& path) {
  std::string data;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return data;
  char chunk[4096];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) data.append(chunk, static_cast<size_t>(n));
  close(fd);
  return data;
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Runs a shell command of the test's own making and returns its standard output.
inline std::string RunCapture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "re");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Runs `body` in a child process whose files may grow to at most `bytes`: a full disk in
// miniature, where a write past the limit fails with EFBIG. Returns 1 or 0 for what `body`
// returned, -1 when the child did not end normally.
inline int InChildWithFileSizeLimit(rlim_t bytes, const std::function<bool()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {bytes, bytes};
    _exit(setrlimit(RLIMIT_FSIZE, &limit) == 0 ? (body() ? 0 : 1) : 2);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 0 ? 1 : WEXITSTATUS(status) == 1 ? 0 : -1;
}

}  // namespace testutil
