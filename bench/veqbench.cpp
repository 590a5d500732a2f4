// Runs one of the agent's data functions over a file, so bench/run.sh can time it against the
// command-line tool that does the same:
//
//   veqbench base64 FILE OUT    base64_encode of the whole file, written to OUT (base64 -w0)
//   veqbench md5 FILE           YMD5 over the file in 1 MiB reads, printed in hex (md5sum)
//   veqbench gzip FILE OUT      GZipFile (gzip -c)
//   veqbench unzip ZIP DIR      info_zip_UnzipToDir (unzip -o -q)
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/md5.h"
#include "files/zipextract.h"
#include "files/zippy.h"

namespace {

int Base64(const char* path, const char* outPath) {
  // The input is mapped, as a caller holding the data in memory would have it.
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0) return 1;
  void* data = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (data == MAP_FAILED) return 1;
  char* text = nullptr;
  const size_t length = base64_encode(data, static_cast<size_t>(st.st_size), &text);
  if (!text) return 1;
  FILE* out = fopen(outPath, "wb");
  const bool ok = out && fwrite(text, 1, length, out) == length && fclose(out) == 0;
  free(text);
  return ok ? 0 : 1;
}

int Md5(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  std::vector<unsigned char> buffer(1 << 20);
  YMD5_CTX context;
  YMD5_Init(&context);
  ssize_t n;
  while ((n = read(fd, buffer.data(), buffer.size())) > 0) {
    YMD5_Update(&context, buffer.data(), static_cast<size_t>(n));
  }
  close(fd);
  unsigned char digest[16];
  char hex[33];
  YMD5_Final(digest, &context);
  MD5_ToHexString(digest, hex);
  printf("%s\n", hex);
  return n == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 2 ? argv[1] : "";
  if (cmd == "base64" && argc == 4) return Base64(argv[2], argv[3]);
  if (cmd == "md5" && argc == 3) return Md5(argv[2]);
  if (cmd == "gzip" && argc == 4) return GZipFile(argv[3], argv[2]) ? 0 : 1;
  if (cmd == "unzip" && argc == 4) return info_zip_UnzipToDir(argv[2], argv[3], 0) ? 0 : 1;
  fprintf(stderr, "usage: veqbench base64 FILE OUT | md5 FILE | gzip FILE OUT | unzip ZIP DIR\n");
  return 2;
}
