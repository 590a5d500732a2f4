#include "files/zippy.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <random>
#include <string>

#include "test_util.h"

namespace {

std::string Gunzip(const std::string& path) {
  std::string out;
  FILE* p = popen(("gunzip -c '" + path + "'").c_str(), "re");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << path;
  return out;
}

std::string RandomText(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  // Half random bytes, half repeated words: both deflate paths get exercised.
  for (size_t i = 0; i < size; ++i)
    s[i] = (i / 4096) % 2 ? static_cast<char>(rng()) : "abc "[i % 4];
  return s;
}

TEST(GZipFile, GunzipGivesTheSourceBack) {
  const std::string root = testutil::Root();
  for (size_t size : {1u, 100u, 256u * 1024u, 256u * 1024u + 1u, 3u * 1024u * 1024u + 17u}) {
    const std::string source = root + "/src.bin";
    const std::string gz = root + "/src.bin.gz";
    const std::string data = RandomText(size, static_cast<unsigned>(size));
    testutil::WriteFile(source, data);
    ASSERT_EQ(GZipFile(gz.c_str(), source.c_str()), 1) << size;
    EXPECT_EQ(Gunzip(gz), data) << size;
  }
}

TEST(GZipFile, EmptySourceFailsWithoutOutputOrMessage) {
  const std::string source = testutil::Root() + "/empty";
  const std::string gz = testutil::Root() + "/empty.gz";
  testutil::WriteFile(source, "");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(GZipFile(gz.c_str(), source.c_str()), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  struct stat st;
  EXPECT_NE(stat(gz.c_str(), &st), 0);
}

TEST(GZipFile, Failures) {
  const std::string root = testutil::Root();
  const std::string source = root + "/src.txt";
  testutil::WriteFile(source, "some text\n");
  EXPECT_EQ(GZipFile(nullptr, source.c_str()), 0);
  EXPECT_EQ(GZipFile("", source.c_str()), 0);
  EXPECT_EQ(GZipFile((root + "/x.gz").c_str(), nullptr), 0);
  EXPECT_EQ(GZipFile((root + "/x.gz").c_str(), (root + "/missing").c_str()), 0);
  EXPECT_EQ(GZipFile((root + "/no/such/dir/x.gz").c_str(), source.c_str()), 0);
  // A device is never replaced by the output.
  EXPECT_EQ(GZipFile("/dev/full", source.c_str()), 0);
}

// A full disk, whether it shows at a compressed write or only when the last bytes are flushed
// by the close, fails the whole file: what was at the path stays, and no partial file is left.
TEST(GZipFile, FullDiskKeepsTheOldFileAndLeavesNothing) {
  const std::string dir = testutil::Root() + "/d";
  mkdir(dir.c_str(), 0700);
  const std::string source = dir + "/src.bin";
  const std::string gz = dir + "/src.bin.gz";
  for (size_t size : {4000u, 3u * 1024u * 1024u}) {
    SCOPED_TRACE(size);
    std::mt19937 rng(9);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(rng());  // incompressible: the output is as large
    testutil::WriteFile(source, data);
    testutil::WriteFile(gz, "old");
    EXPECT_EQ(0, testutil::InChildWithFileSizeLimit(
                     3500, [&] { return GZipFile(gz.c_str(), source.c_str()) == 1; }));
    EXPECT_EQ(testutil::ReadFile(gz), "old");
    EXPECT_EQ(testutil::RunCapture("ls -A '" + dir + "'"), "src.bin\nsrc.bin.gz\n");
  }
}

TEST(MakeGZipFile, WritesAndFails) {
  const std::string gz = testutil::Root() + "/data.gz";
  const std::string data = RandomText(700 * 1024, 5);
  ASSERT_EQ(MakeGZipFile(gz.c_str(), data.data(), data.size()), 1);
  EXPECT_EQ(Gunzip(gz), data);

  EXPECT_EQ(MakeGZipFile(gz.c_str(), nullptr, 4), 0);
  EXPECT_EQ(MakeGZipFile(gz.c_str(), "abcd", 0), 0);
  EXPECT_EQ(MakeGZipFile(nullptr, "abcd", 4), 0);
  EXPECT_EQ(MakeGZipFile("", "abcd", 4), 0);
  EXPECT_EQ(MakeGZipFile("/dev/full", data.data(), data.size()), 0);
}

}  // namespace
