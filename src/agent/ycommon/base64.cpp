#include "base64.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

const char table64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each byte in the alphabet; every other byte (and "=") counts as zero bits.
struct DecodeTable {
  uint8_t value[256];
  DecodeTable() {
    memset(value, 0, sizeof(value));
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(table64[i])] = i;
  }
};
const DecodeTable kDecode;

}  // namespace

size_t base64_encode(const void* data, size_t length, char** result) {
  if (!result) return 0;
  const unsigned char* in = static_cast<const unsigned char*>(data);
  if (!in && length > 0) return 0;
  if (length == 0) length = in ? strlen(static_cast<const char*>(data)) : 0;
  if (length > (SIZE_MAX - 2) / 4 * 3 - 3) return 0;
  const size_t outLength = (length + 2) / 3 * 4;
  char* out = static_cast<char*>(malloc(outLength + 1));
  if (!out) return 0;

  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    out[o++] = table64[in[i] >> 2];
    out[o++] = table64[((in[i] & 0x03) << 4) | (in[i + 1] >> 4)];
    out[o++] = table64[((in[i + 1] & 0x0f) << 2) | (in[i + 2] >> 6)];
    out[o++] = table64[in[i + 2] & 0x3f];
  }
  if (length - i == 1) {
    out[o++] = table64[in[i] >> 2];
    out[o++] = table64[(in[i] & 0x03) << 4];
    out[o++] = '=';
    out[o++] = '=';
  } else if (length - i == 2) {
    out[o++] = table64[in[i] >> 2];
    out[o++] = table64[((in[i] & 0x03) << 4) | (in[i + 1] >> 4)];
    out[o++] = table64[(in[i + 1] & 0x0f) << 2];
    out[o++] = '=';
  }
  out[o] = '\0';
  *result = out;
  return o;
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
  unsigned char* out = static_cast<unsigned char*>(malloc(decodedLength + 1));
  if (!out) return 0;

  size_t o = 0;
  for (size_t g = 0; g < groups; ++g) {
    uint32_t bits = 0;
    for (size_t k = 0; k < 4; ++k) {
      const size_t pos = 4 * g + k;
      const uint32_t v = pos < n ? kDecode.value[static_cast<unsigned char>(text[pos])] : 0;
      bits = (bits << 6) | v;
    }
    const unsigned char bytes[3] = {static_cast<unsigned char>(bits >> 16),
                                    static_cast<unsigned char>(bits >> 8),
                                    static_cast<unsigned char>(bits)};
    const size_t keep = g + 1 == groups ? 3 - p : 3;
    for (size_t k = 0; k < keep; ++k) out[o++] = bytes[k];
  }
  out[o] = '\0';
  *result = reinterpret_cast<char*>(out);
  return o;
}
