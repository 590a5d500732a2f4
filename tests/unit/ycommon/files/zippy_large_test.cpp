// ctest-labels: slow
// A source larger than 2 GiB (sparse, so it costs no disk) must survive the round trip: sizes
// and offsets past 32 bits are where whole-file reads used to break.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "files/zippy.h"
#include "test_util.h"

namespace {

TEST(GZipFileLarge, SparseFileOverTwoGiB) {
  const std::string source = testutil::Root() + "/sparse.bin";
  const std::string gz = source + ".gz";
  const off_t size = (off_t{1} << 31) + (off_t{1} << 20) + 123;
  const int fd = open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  // Marks at the start, across the 2 GiB boundary and at the very end.
  const struct {
    off_t offset;
    const char* text;
  } marks[] = {{0, "start"}, {(off_t{1} << 31) - 3, "boundary"}, {size - 3, "end"}};
  for (const auto& m : marks) {
    ASSERT_EQ(pwrite(fd, m.text, strlen(m.text), m.offset), static_cast<ssize_t>(strlen(m.text)));
  }
  ASSERT_EQ(close(fd), 0);

  ASSERT_EQ(GZipFile(gz.c_str(), source.c_str()), 1);
  const std::string command = "gunzip -c '" + gz + "' | cmp -s - '" + source + "'";
  EXPECT_EQ(system(command.c_str()), 0);
}

}  // namespace
