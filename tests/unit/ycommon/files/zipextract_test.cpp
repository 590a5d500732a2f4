#include "files/zipextract.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "test_util.h"

namespace fs = std::filesystem;

namespace {

int Shell(const std::string& command) {
  return system(command.c_str());
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A tree with nested folders, empty files and folders, names with spaces, and both stored
// (".bin" is kept stored by -n) and deflated entries.
void MakeTree(const std::string& dir) {
  fs::create_directories(dir + "/a/b/c");
  fs::create_directories(dir + "/empty folder");
  fs::create_directories(dir + "/dir with space");
  testutil::WriteFile(dir + "/top.txt", "top\n");
  testutil::WriteFile(dir + "/empty.txt", "");
  testutil::WriteFile(dir + "/a/b/c/empty", "");
  testutil::WriteFile(dir + "/dir with space/file name.txt", "spaces\n");
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  testutil::WriteFile(dir + "/a/b/big.txt", text);
  std::mt19937 rng(3);
  std::string binary(200000, '\0');
  for (char& c : binary) c = static_cast<char>(rng());
  testutil::WriteFile(dir + "/a/random.bin", binary);
  testutil::WriteFile(dir + "/a/run.sh", "#!/bin/sh\necho hi\n");
  chmod((dir + "/a/run.sh").c_str(), 0755);
}

// Archives that Info-ZIP zip will not make; written with Python's zipfile, an independent writer.
void MakeHostileZip(const std::string& zipPath, const std::string& entries) {
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
      "for name, kind in [" +
      entries +
      "]:\n"
      "    info = zipfile.ZipInfo(name)\n"
      "    info.create_system = 3\n"
      "    if kind == 'link':\n"
      "        info.external_attr = 0o120777 << 16\n"
      "        z.writestr(info, '/etc/passwd')\n"
      "    else:\n"
      "        info.external_attr = 0o100644 << 16\n"
      "        z.writestr(info, 'payload ' + name)\n"
      "z.close()\n";
  const std::string scriptPath = testutil::Root() + "/make_zip.py";
  testutil::WriteFile(scriptPath, script);
  ASSERT_EQ(Shell("/usr/bin/python3 '" + scriptPath + "' '" + zipPath + "'"), 0);
}

TEST(UnzipToDir, ExtractsWhatZipArchivedExactly) {
  const std::string root = testutil::Root();
  MakeTree(root + "/src");
  ASSERT_EQ(Shell("cd '" + root + "/src' && zip -qr -n .bin ../tree.zip ."), 0);
  // Existing files are overwritten without a prompt.
  fs::create_directories(root + "/out/a/b");
  testutil::WriteFile(root + "/out/a/b/big.txt", "old content");
  testutil::WriteFile(root + "/out/top.txt", "old top, longer than the new one\n");

  EXPECT_TRUE(info_zip_UnzipToDir((root + "/tree.zip").c_str(), (root + "/out").c_str(), 0));
  // Same contents, and nothing else: a temporary file left behind would show as "Only in".
  EXPECT_EQ(Shell("diff -r '" + root + "/src' '" + root + "/out'"), 0);
  struct stat st;
  ASSERT_EQ(stat((root + "/out/a/run.sh").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
}

TEST(UnzipToDir, EmptyDirectoryMeansBesideTheArchive) {
  const std::string root = testutil::Root();
  fs::create_directories(root + "/x");
  testutil::WriteFile(root + "/note.txt", "note\n");
  ASSERT_EQ(Shell("cd '" + root + "' && zip -q x/a.zip note.txt"), 0);
  const std::string archive = root + "/x/a.zip";
  for (const char* directory : {"", static_cast<const char*>(nullptr)}) {
    fs::remove(root + "/x/note.txt");
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(info_zip_UnzipToDir(archive.c_str(), directory, 0));
    EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                  "] [info_zip_UnzipToDir] Empty output directory, set to " + root +
                  "/x where the zip file is located\n"),
              std::string::npos);
    EXPECT_EQ(testutil::ReadFile(root + "/x/note.txt"), "note\n");
  }
}

TEST(UnzipToDir, UnusableArchivesAreNotValidated) {
  const std::string root = testutil::Root();
  MakeTree(root + "/src");
  ASSERT_EQ(Shell("cd '" + root + "/src' && zip -qr ../tree.zip ."), 0);
  const auto size = fs::file_size(root + "/tree.zip");
  fs::copy_file(root + "/tree.zip", root + "/half.zip");
  fs::resize_file(root + "/half.zip", size / 2);
  fs::copy_file(root + "/tree.zip", root + "/short.zip");
  fs::resize_file(root + "/short.zip", size - 10);
  testutil::WriteFile(root + "/text.zip", "this is not an archive\n");

  for (const std::string name : {"half.zip", "short.zip", "text.zip", "missing.zip"}) {
    const std::string archive = root + "/" + name;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(info_zip_UnzipToDir(archive.c_str(), (root + "/out").c_str(), 0)) << name;
    EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                  "] [info_zip_UnzipToDir] could not validate " + archive + "\n"),
              std::string::npos);
    EXPECT_FALSE(Exists(root + "/out")) << name;
  }
}

TEST(UnzipToDir, NeverWritesOutsideTheDirectory) {
  const std::string root = testutil::Root();
  const std::string outside = "veq_unzip_escape_" + std::to_string(getpid()) + ".txt";
  const std::string archive = root + "/hostile.zip";
  MakeHostileZip(archive, "('good.txt', 'file'), ('../" + outside + "', 'file'), ('/tmp/" +
                              outside + "', 'file'), ('ok/../../" + outside +
                              "', 'file'), ('link', 'link'), ('deep/link2', 'link'), "
                              "('./sub/./fine.txt', 'file')");
  fs::create_directories(root + "/out");
  EXPECT_FALSE(info_zip_UnzipToDir(archive.c_str(), (root + "/out").c_str(), 0));
  EXPECT_EQ(testutil::ReadFile(root + "/out/good.txt"), "payload good.txt");
  EXPECT_EQ(testutil::ReadFile(root + "/out/sub/fine.txt"), "payload ./sub/./fine.txt");
  EXPECT_FALSE(Exists(root + "/" + outside));
  EXPECT_FALSE(Exists("/tmp/" + outside));
  EXPECT_FALSE(Exists(root + "/out/link"));
  EXPECT_FALSE(Exists(root + "/out/deep/link2"));
  unlink(("/tmp/" + outside).c_str());
}

// A link already inside the output tree is not followed to a place outside it.
TEST(UnzipToDir, ExistingLinksInTheTreeAreNotFollowed) {
  const std::string root = testutil::Root();
  fs::create_directories(root + "/elsewhere");
  fs::create_directories(root + "/out");
  fs::create_directory_symlink(root + "/elsewhere", root + "/out/sub");
  testutil::WriteFile(root + "/elsewhere/target.txt", "keep me");
  fs::create_symlink(root + "/elsewhere/target.txt", root + "/out/file.txt");
  const std::string archive = root + "/a.zip";
  MakeHostileZip(archive, "('sub/x.txt', 'file'), ('file.txt', 'file')");

  EXPECT_FALSE(info_zip_UnzipToDir(archive.c_str(), (root + "/out").c_str(), 0));
  EXPECT_FALSE(Exists(root + "/elsewhere/x.txt"));
  // The file entry replaces the link itself, not the file it pointed to.
  EXPECT_EQ(testutil::ReadFile(root + "/elsewhere/target.txt"), "keep me");
  EXPECT_FALSE(fs::is_symlink(root + "/out/file.txt"));
  EXPECT_EQ(testutil::ReadFile(root + "/out/file.txt"), "payload file.txt");
}

// One entry is read into memory; the caps hold however large or many the other entries are.
TEST(ReadEntry, ReadsOneEntryWithinItsCaps) {
  const std::string root = testutil::Root();
  fs::create_directories(root + "/src");
  testutil::WriteFile(root + "/src/manifest.txt", "a\nb\n");
  ASSERT_EQ(Shell("cd '" + root +
                  "/src' && head -c 20M /dev/zero > zeros.bin && "
                  "zip -q ../bomb.zip manifest.txt zeros.bin"),
            0);
  testutil::WriteFile(root + "/text.zip", "this is not an archive\n");
  const std::string bomb = root + "/bomb.zip";
  struct Case {
    std::string archive;
    const char* name;
    size_t maxEntries;
    ZipEntryRead result;
    std::string content;
  } cases[] = {
      {bomb, "manifest.txt", 8, ZipEntryRead::kOk, "a\nb\n"},
      {bomb, "zeros.bin", 8, ZipEntryRead::kRefused, ""},
      {bomb, "MANIFEST.TXT", 8, ZipEntryRead::kNotFound, ""},
      {bomb, "manifest.txt", 1, ZipEntryRead::kRefused, ""},
      {root + "/text.zip", "manifest.txt", 8, ZipEntryRead::kUnusable, ""},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(info_zip_ReadEntry(c.archive.c_str(), c.name, 1 << 20, c.maxEntries, &out), c.result)
        << c.name << " " << c.maxEntries;
    EXPECT_EQ(out, c.content) << c.name;
  }
  // Nothing was extracted beside the archive.
  EXPECT_FALSE(Exists(root + "/manifest.txt"));
  EXPECT_FALSE(Exists(root + "/zeros.bin"));
}

// An entry whose headers claim 10 bytes inflates to 1.2 MB: the cap counts what comes out.
TEST(ReadEntry, RecordedSizesAreNotTrusted) {
  const std::string root = testutil::Root();
  const std::string archive = root + "/lying.zip";
  testutil::WriteFile(root + "/lie.py",
                      "import struct, sys, zipfile\n"
                      "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
                      "z.writestr('manifest.txt', b'/x\\n' * 400000)\n"
                      "z.close()\n"
                      "data = bytearray(open(sys.argv[1], 'rb').read())\n"
                      "struct.pack_into('<I', data, 22, 10)\n"
                      "struct.pack_into('<I', data, data.find(b'PK\\x01\\x02') + 24, 10)\n"
                      "open(sys.argv[1], 'wb').write(data)\n");
  ASSERT_EQ(Shell("/usr/bin/python3 '" + root + "/lie.py' '" + archive + "'"), 0);
  std::string out;
  EXPECT_EQ(info_zip_ReadEntry(archive.c_str(), "manifest.txt", 1000, 8, &out),
            ZipEntryRead::kRefused);
  EXPECT_EQ(out, "");
  EXPECT_EQ(info_zip_ReadEntry(archive.c_str(), "manifest.txt", 2 << 20, 8, &out),
            ZipEntryRead::kOk);
  EXPECT_EQ(out.size(), 1200000u);
}

}  // namespace
