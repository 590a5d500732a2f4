// libFuzzer target for the text and URL helpers: each helper's result on arbitrary text is
// checked for what it promises (what a URL may then hold, what is kept, what is masked), and
// percent-decoding what urlencode gives must return the original text.
#include <ctype.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "fuzz_check.h"
#include "ystring.h"

namespace {

bool Letter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool Digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool Space(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}
bool SameIgnoringCase(char a, char b) {
  return tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b));
}
bool OnlyBytesOf(const std::string& text, const std::string& allowed) {
  for (unsigned char c : text)
    if (!Letter(c) && !Digit(c) && allowed.find(static_cast<char>(c)) == std::string::npos)
      return false;
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // the helpers write upper-case digits only
}

// Decodes every "%XX"; false for a "%" without two hex digits after it.
bool Decode(const std::string& encoded, std::string* out, std::string* escaped = nullptr) {
  out->clear();
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      out->push_back(encoded[i]);
      continue;
    }
    if (i + 2 >= encoded.size()) return false;
    int high = HexValue(encoded[i + 1]), low = HexValue(encoded[i + 2]);
    if (high < 0 || low < 0) return false;
    out->push_back(static_cast<char>(high * 16 + low));
    if (escaped) escaped->push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

// Takes ownership of a builder's result.
std::string Take(char* text) {
  Check(text != nullptr);
  std::string out(text);
  free(text);
  return out;
}

// A URL keeps its letters, digits and URL punctuation; anything else is escaped, so the result
// holds nothing a request line could not carry, and sanitising it again changes nothing.
void CheckSanitize(const std::string& text) {
  const std::string kUrlPunctuation = "!#$&'()*+,-./:=?@_%";
  std::string out = Take(urlsanitize(text.c_str()));
  Check(OnlyBytesOf(out, kUrlPunctuation));
  Check(Take(urlsanitize(out.c_str())) == out);
  // Without "%" in the text, every "%" of the result is an escape, and decoding gives the text.
  if (text.find('%') == std::string::npos) {
    std::string decoded, escaped;
    Check(Decode(out, &decoded, &escaped) && decoded == text);
    for (unsigned char c : escaped)
      Check(!OnlyBytesOf(std::string(1, static_cast<char>(c)), kUrlPunctuation));
  }
}

// Only letters, digits, "*", "-" and "." stand as they are; every other byte is escaped, and
// nothing more.
void CheckEncode(const std::string& text) {
  std::string out = Take(urlencode(text.c_str()));
  Check(OnlyBytesOf(out, "*-.%"));
  std::string decoded, escaped;
  Check(Decode(out, &decoded, &escaped) && decoded == text);
  for (unsigned char c : escaped) Check(!OnlyBytesOf(std::string(1, static_cast<char>(c)), "*-."));
}

// The value of a "3;<name>;<value>" line (a password in a payload) becomes "x"s; no other byte
// changes and the length stays.
void CheckMaskPayload(const std::string& text) {
  std::string masked = text;
  FormatPayloadForLog(masked.data());
  Check(strlen(masked.c_str()) == text.size());
  size_t first = std::string::npos, last = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (masked[i] == text[i]) continue;
    Check(masked[i] == 'x');
    if (first == std::string::npos) first = i;
    last = i;
  }
  const size_t line = text.find("\n3;");
  const size_t sep = line == std::string::npos ? line : text.find(';', line + 3);
  const size_t end = sep == std::string::npos ? sep : text.find_first_of("\r\n", sep + 1);
  if (sep == std::string::npos) {
    Check(first == std::string::npos);
    return;
  }
  // The whole value is masked, and only it.
  Check(first == std::string::npos || (first > sep && last < end));
  for (size_t i = sep + 1; i < std::min(end, text.size()); ++i) Check(masked[i] == 'x');
}

// A line "<name>...: value" gives the value without surrounding blanks; any other gives none.
void CheckParsevar(const std::string& text, const std::string& name) {
  char* parsed = parsevar(text.c_str(), name.c_str());
  bool named = text.size() >= name.size() &&
               std::equal(name.begin(), name.end(), text.begin(), SameIgnoringCase);
  size_t colon = text.find(':');
  Check((parsed != nullptr) == (named && colon != std::string::npos));
  if (!parsed) return;
  std::string value = Take(parsed);
  std::string after = text.substr(colon + 1);
  Check(after.find(value) != std::string::npos);
  Check(value.empty() || (!Space(value.front()) && !Space(value.back())));
  // What was dropped around the value is blanks only.
  size_t at = after.find_first_not_of(" \t\r\n");
  Check(value.empty() ? at == std::string::npos : after.compare(at, value.size(), value) == 0);
}

// trim and rtrim remove blanks at the ends and nothing else.
void CheckTrim(const std::string& text) {
  std::string both = text;
  std::string trimmed = trim(both.data());
  std::string right = text;
  rtrim(right.data());
  right = right.c_str();
  for (const std::string* t : {&trimmed, &right}) Check(t->empty() || !Space(t->back()));
  Check(trimmed.empty() || !Space(trimmed.front()));
  Check(text.compare(0, right.size(), right) == 0);
  Check(text.find_first_not_of(" \t\r\n", right.size()) == std::string::npos);
  size_t lead = text.find_first_not_of(" \t\r\n");
  Check(trimmed.empty() ? right.empty() : text.compare(lead, trimmed.size(), trimmed) == 0);
}

// Every occurrence, left to right and not overlapping, is replaced: none is left where the
// replacement cannot form one, and the length changes by the replacements.
void CheckReplace(const std::string& text, const std::string& pattern,
                  const std::string& replacement) {
  std::string out = Take(smartreplace(text.c_str(), pattern.c_str(), replacement.c_str()));
  if (text.find(pattern) == std::string::npos) {
    Check(out == text);
    return;
  }
  Check(Take(smartreplace(text.c_str(), pattern.c_str(), pattern.c_str())) == text);
  // With a replacement of one byte the text holds nowhere else, the result says where each
  // replacement went: putting the pattern back there gives the text.
  char marker = 0;
  for (int c = 1; c < 256 && !marker; ++c)
    if (text.find(static_cast<char>(c)) == std::string::npos &&
        pattern.find(static_cast<char>(c)) == std::string::npos)
      marker = static_cast<char>(c);
  if (!marker) return;
  std::string marked =
      Take(smartreplace(text.c_str(), pattern.c_str(), std::string(1, marker).c_str()));
  std::string back;
  for (char c : marked) back += c == marker ? pattern : std::string(1, c);
  Check(back == text);
  Check(marked.find(pattern) == std::string::npos);
  size_t count = 0;
  for (char c : marked) count += c == marker;
  Check(out.size() == text.size() + count * replacement.size() - count * pattern.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  FuzzedDataProvider in(data, size);
  // C texts end at their first NUL, so the pieces are taken that way.
  std::string name = in.ConsumeRandomLengthString(64).c_str();
  std::string pattern = in.ConsumeRandomLengthString(16).c_str();
  std::string replacement = in.ConsumeRandomLengthString(16).c_str();
  std::string text = in.ConsumeRemainingBytesAsString().c_str();

  CheckSanitize(text);
  CheckEncode(text);
  CheckMaskPayload(text);
  CheckParsevar(text, name);
  CheckTrim(text);
  if (!pattern.empty()) CheckReplace(text, pattern, replacement);

  // Scheme tests: "smb://" in any case, "http://" and "https://" as written.
  Check(IsSmbUrl(text.c_str()) == (text.size() >= 6 && std::equal(text.begin(), text.begin() + 6,
                                                                  "smb://", SameIgnoringCase)));
  Check(IsHttpOrHttpsUrl(text.c_str()) ==
        (text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0));
  return 0;
}
