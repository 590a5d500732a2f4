// libFuzzer target for the Base64 coder. ASan watches both directions for reads and writes
// outside their buffers (the input is copied into an exactly sized allocation first). Checks:
// - encoding any bytes gives the length and text of a reference encoder written here, and
//   decoding that text gives the bytes back;
// - decoding any text gives the length the decoding rules predict and the bytes a reference
//   decoder gives; when the text is valid Base64, encoding the result gives the text again.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/base64.h"
#include "fuzz_check.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string RefEncode(const std::string& bytes) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 63];
    }
  }
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  while (out.size() % 4) out += '=';
  return out;
}

int Value(char c) {
  const char* at = c ? strchr(kAlphabet, c) : nullptr;
  return at ? static_cast<int>(at - kAlphabet) : 0;  // outside the alphabet: zero bits
}

// Decoded bytes by the rules: the characters before the first "=", the padding count, whole
// groups of four only.
bool RefDecode(const std::string& text, std::string* out) {
  size_t eq = text.find('=');
  size_t n = eq == std::string::npos ? text.size() : eq;
  size_t p = eq == std::string::npos ? 0 : (eq + 1 < text.size() && text[eq + 1] == '=' ? 2 : 1);
  if (n + p <= 3) return false;
  size_t groups = (n + p) / 4;
  out->clear();
  for (size_t g = 0; g < groups; ++g) {
    uint32_t bits = 0;
    for (size_t k = 0; k < 4; ++k) bits = bits << 6 | (4 * g + k < n ? Value(text[4 * g + k]) : 0);
    size_t keep = g + 1 == groups ? 3 - p : 3;
    for (size_t k = 0; k < keep; ++k) out->push_back(static_cast<char>(bits >> (16 - 8 * k)));
  }
  return true;
}

bool IsValidBase64(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  size_t eq = text.find('=');
  size_t n = eq == std::string::npos ? text.size() : eq;
  if (text.size() - n > 2) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i < n && !strchr(kAlphabet, text[i])) return false;
    if (i >= n && text[i] != '=') return false;
  }
  // The unused low bits of the last character must be zero, or the text is not canonical.
  int pad = static_cast<int>(text.size() - n);
  int last = Value(text[n - 1]);
  return pad == 0 || (pad == 1 && (last & 3) == 0) || (pad == 2 && (last & 15) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  // Encode: binary input with its exact length, in an allocation of exactly that size.
  if (size > 0) {
    uint8_t* copy = static_cast<uint8_t*>(malloc(size));
    Check(copy != nullptr);
    memcpy(copy, data, size);
    char* encoded = nullptr;
    size_t length = base64_encode(copy, size, &encoded);
    free(copy);
    Check(encoded != nullptr && length == strlen(encoded));
    Check(std::string(encoded, length) == RefEncode(bytes));
    char* back = nullptr;
    size_t decoded = base64_decode(encoded, &back);
    Check(decoded == size && back != nullptr && memcmp(back, data, size) == 0 && back[size] == 0);
    free(back);
    free(encoded);
  }

  // Decode: the input as a text (up to its first NUL), in an exactly sized allocation.
  const std::string text = bytes.c_str();
  {
    // A length of 0 encodes the text up to its NUL.
    char* whole = nullptr;
    size_t n = base64_encode(text.c_str(), 0, &whole);
    Check(whole != nullptr && std::string(whole, n) == RefEncode(text));
    free(whole);
  }
  char* exact = static_cast<char*>(malloc(text.size() + 1));
  Check(exact != nullptr);
  memcpy(exact, text.c_str(), text.size() + 1);
  char* result = nullptr;
  size_t length = base64_decode(exact, &result);
  free(exact);
  std::string expected;
  if (!RefDecode(text, &expected)) {
    Check(length == 0 && result == nullptr);
    return 0;
  }
  Check(result != nullptr && length == expected.size() && result[length] == 0);
  Check(memcmp(result, expected.data(), length) == 0);
  if (IsValidBase64(text)) {
    char* again = nullptr;
    size_t n = base64_encode(result, length, &again);
    Check(again != nullptr && std::string(again, n) == text);
    free(again);
  }
  free(result);
  return 0;
}
