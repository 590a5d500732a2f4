#include "base/writeall.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

void Ignore(int) {}

// A signal that reaches a write blocked on a full pipe ends it short (the handler has no
// SA_RESTART): the rest must follow, byte for byte.
TEST(WriteAll, ShortWritesAreContinuedAndFailuresKeepErrno) {
  struct sigaction action = {};
  action.sa_handler = Ignore;
  ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const int capacity = fcntl(fds[0], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  std::string got;
  const pthread_t writer = pthread_self();
  std::thread reader([&] {
    int queued = 0;
    while (ioctl(fds[0], FIONREAD, &queued) == 0 && queued < capacity)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the writer waits in write(2)
    pthread_kill(writer, SIGUSR1);
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
      got.append(buffer, static_cast<size_t>(n));
  });
  EXPECT_TRUE(WriteAll(fds[1], data));
  close(fds[1]);
  reader.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);

  // Nobody reads any more: the write fails and says why.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(WriteAll(fds[1], "x"));
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
  EXPECT_TRUE(WriteAll(-1, ""));  // nothing to write touches nothing
}

}  // namespace
