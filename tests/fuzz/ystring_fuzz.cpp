// libFuzzer target for the text and URL helpers: each helper's result on arbitrary text is
// compared with a plain reference written here from the rules (byte by byte, no shared code),
// and percent-decoding what urlencode gives must return the original text.
#include <fuzzer/FuzzedDataProvider.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/ystring.h"
#include "fuzz_check.h"

namespace {

// Names the failed check's line, so a finding reads without a debugger.
bool Letter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool Digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool Space(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

std::string Escape(unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  return std::string{'%', kHex[c / 16], kHex[c % 16]};
}

std::string RefSanitize(const std::string& url) {
  static const std::string kKept = "!#$&'()*+,-./:=?@_";
  std::string out;
  for (size_t i = 0; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    bool keep = Letter(c) || Digit(c) || kKept.find(static_cast<char>(c)) != std::string::npos ||
                (c == '%' && url.size() - i - 1 >= 2);
    out += keep ? std::string(1, static_cast<char>(c)) : Escape(c);
  }
  return out;
}

std::string RefEncode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    bool keep = Letter(c) || Digit(c) || c == '*' || c == '-' || c == '.';
    out += keep ? std::string(1, static_cast<char>(c)) : Escape(c);
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // urlencode writes upper-case digits only
}

// Decodes what urlencode writes; false for anything it could not have written.
bool Decode(const std::string& encoded, std::string* out) {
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
    i += 2;
  }
  return true;
}

std::string RefMaskPayload(std::string text) {
  size_t line = text.find("\n3;");
  if (line == std::string::npos) return text;
  size_t sep = text.find(';', line + 3);
  if (sep == std::string::npos) return text;
  for (size_t i = sep + 1; i < text.size() && text[i] != '\n' && text[i] != '\r'; ++i)
    text[i] = 'x';
  return text;
}

std::string RefTrim(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && Space(text[begin])) ++begin;
  while (end > begin && Space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// parsevar's answer, or false for "no value" (null).
bool RefParsevar(const std::string& line, const std::string& name, std::string* value) {
  if (line.size() < name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (Lower(line[i]) != Lower(name[i])) return false;
  size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  *value = RefTrim(line.substr(colon + 1));
  return true;
}

std::string RefReplace(const std::string& text, const std::string& pattern,
                       const std::string& replacement) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, pattern.size(), pattern) == 0) {
      out += replacement;
      i += pattern.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Takes ownership of a builder's result.
std::string Take(char* text) {
  Check(text != nullptr);
  std::string out(text);
  free(text);
  return out;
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

  Check(Take(urlsanitize(text.c_str())) == RefSanitize(text));

  std::string encoded = Take(urlencode(text.c_str()));
  Check(encoded == RefEncode(text));
  std::string decoded;
  Check(Decode(encoded, &decoded) && decoded == text);

  // In place: the buffer keeps its length and only the masked bytes change.
  std::string masked = text;
  FormatPayloadForLog(masked.data());
  Check(strlen(masked.c_str()) == text.size() && masked == RefMaskPayload(text));

  std::string value;
  char* parsed = parsevar(text.c_str(), name.c_str());
  bool expected = RefParsevar(text, name, &value);
  Check((parsed != nullptr) == expected);
  if (parsed) Check(Take(parsed) == value);

  std::string trimmed = text;
  Check(std::string(trim(trimmed.data())) == RefTrim(text));
  std::string right = text;
  rtrim(right.data());
  std::string refRight = text;
  while (!refRight.empty() && Space(refRight.back())) refRight.pop_back();
  Check(std::string(right.c_str()) == refRight);

  if (!pattern.empty()) {
    Check(Take(smartreplace(text.c_str(), pattern.c_str(), replacement.c_str())) ==
          RefReplace(text, pattern, replacement));
  }

  Check(IsSmbUrl(text.c_str()) ==
        (text.size() >= 6 && Lower(text[0]) == 's' && Lower(text[1]) == 'm' &&
         Lower(text[2]) == 'b' && text.compare(3, 3, "://") == 0));
  Check(IsHttpOrHttpsUrl(text.c_str()) ==
        (text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0));
  return 0;
}
