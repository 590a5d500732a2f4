#include "base/base64.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

namespace {

constexpr char table64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12 input bits, so a 3-byte group takes two lookups and two
// 2-byte stores; and the value of each byte in the alphabet (every other byte, "=" included,
// counts as zero bits), pre-shifted to its place in a 24-bit group. Built at compile time, so
// the tables are read-only data shared by every process and touched only when used.
struct Tables {
  char pair[4096][2] = {};
  uint32_t value[4][256] = {};
  constexpr Tables() {
    for (int i = 0; i < 4096; ++i) {
      pair[i][0] = table64[i >> 6];
      pair[i][1] = table64[i & 0x3f];
    }
    for (int i = 0; i < 64; ++i) {
      const unsigned char c = static_cast<unsigned char>(table64[i]);
      for (int k = 0; k < 4; ++k) value[k][c] = static_cast<uint32_t>(i) << (18 - 6 * k);
    }
  }
};
constexpr Tables kTables;

// malloc for a result the caller frees; a large one is backed by huge pages where the system
// allows it, since faulting in hundreds of megabytes page by page costs more than the encoding.
void* AllocateResult(size_t size) {
  constexpr uintptr_t kHuge = 2 * 1024 * 1024;
  void* p = malloc(size);
  if (p && size >= 4 * kHuge) {
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + size) & ~(kHuge - 1);
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // advice only
  }
  return p;
}

}  // namespace

size_t base64_encode(const void* data, size_t length, char** result) {
  if (!result) return 0;
  const unsigned char* in = static_cast<const unsigned char*>(data);
  if (!in && length > 0) return 0;
  if (length == 0) length = in ? strlen(static_cast<const char*>(data)) : 0;
  if (length > (SIZE_MAX - 2) / 4 * 3 - 3) return 0;
  const size_t outLength = (length + 2) / 3 * 4;
  char* out = static_cast<char*>(AllocateResult(outLength + 1));
  if (!out) return 0;

  char* o = out;
  const unsigned char* const whole = in + length / 3 * 3;
  for (const unsigned char* p = in; p != whole; p += 3, o += 4) {
    const uint32_t group = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    memcpy(o, kTables.pair[group >> 12], 2);
    memcpy(o + 2, kTables.pair[group & 0xfff], 2);
  }
  const size_t rest = length % 3;
  if (rest > 0) {
    const uint32_t group = (uint32_t{whole[0]} << 16) | (rest == 2 ? uint32_t{whole[1]} << 8 : 0);
    o[0] = table64[group >> 18];
    o[1] = table64[(group >> 12) & 0x3f];
    o[2] = rest == 2 ? table64[(group >> 6) & 0x3f] : '=';
    o[3] = '=';
    o += 4;
  }
  *o = '\0';
  *result = out;
  return static_cast<size_t>(o - out);
}

size_t base64_decode(const char* text, char** result) {
  if (!text || !result) return 0;
  const char* eq = strchr(text, '=');
  const size_t n = eq ? static_cast<size_t>(eq - text) : strlen(text);
  const size_t p = !eq ? 0 : (eq[1] == '=' ? 2 : 1);
  if (n + p <= 3) return 0;

  // Every group lies inside the first n + p characters, which all exist in `text`.
  const size_t groups = (n + p) / 4;
  const size_t decodedLength = 3 * groups - p;
  unsigned char* out = static_cast<unsigned char*>(AllocateResult(decodedLength + 1));
  if (!out) return 0;

  // Whole groups before the last one need no check of their positions.
  const auto& v = kTables.value;
  const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
  unsigned char* o = out;
  for (size_t g = 0; g + 1 < groups; ++g, t += 4, o += 3) {
    const uint32_t bits = v[0][t[0]] | v[1][t[1]] | v[2][t[2]] | v[3][t[3]];
    o[0] = static_cast<unsigned char>(bits >> 16);
    o[1] = static_cast<unsigned char>(bits >> 8);
    o[2] = static_cast<unsigned char>(bits);
  }
  // The last group may run into the "=" padding, whose positions count as zero bits.
  uint32_t bits = 0;
  for (size_t k = 0; k < 4; ++k) {
    const size_t pos = 4 * (groups - 1) + k;
    if (pos < n) bits |= v[k][t[k]];
  }
  const unsigned char last[3] = {static_cast<unsigned char>(bits >> 16),
                                 static_cast<unsigned char>(bits >> 8),
                                 static_cast<unsigned char>(bits)};
  memcpy(o, last, 3 - p);
  out[decodedLength] = '\0';
  *result = reinterpret_cast<char*>(out);
  return decodedLength;
}
