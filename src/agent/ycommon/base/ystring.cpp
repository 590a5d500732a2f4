#include "base/ystring.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string_view>

namespace {

bool IsSpace(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}
bool IsAsciiAlnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

char* Duplicate(std::string_view text) {
  char* out = static_cast<char*>(malloc(text.size() + 1));
  if (!out) return nullptr;
  memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

// Percent-encodes every byte for which `keep` is false.
template <typename Keep>
char* PercentEncode(const char* text, Keep keep) {
  std::string out;
  out.reserve(strlen(text) * 3);
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; text[i]; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (keep(text, i)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return Duplicate(out);
}

}  // namespace

bool IsSmbUrl(const char* text) {
  return text && strncasecmp(text, "smb://", 6) == 0;
}

bool IsHttpOrHttpsUrl(const char* text) {
  return text && (strncmp(text, "http://", 7) == 0 || strncmp(text, "https://", 8) == 0);
}

void FormatPayloadForLog(char* buffer) {
  if (!buffer) return;
  char* line = strstr(buffer, "\n3;");
  if (!line) return;
  char* sep = strchr(line + 3, ';');
  if (!sep) return;
  for (char* p = sep + 1; *p && *p != '\n' && *p != '\r'; ++p) *p = 'x';
}

char* ReplaceNewline(char* text) {
  if (!text) return text;
  size_t n = strlen(text);
  if (n > 0 && text[n - 1] == '\n') text[n - 1] = '\0';
  return text;
}

char* rtrim(char* text) {
  if (!text || !*text) return text;
  size_t n = strlen(text);
  while (n > 0 && IsSpace(text[n - 1])) --n;
  text[n] = '\0';
  return text;
}

char* trim(char* text) {
  if (!text) return text;
  while (IsSpace(*text)) ++text;
  return rtrim(text);
}

char* parsevar(const char* line, const char* name) {
  if (!line || !name) return nullptr;
  if (strncasecmp(line, name, strlen(name)) != 0) return nullptr;
  const char* colon = strchr(line, ':');
  if (!colon) return nullptr;
  std::string value(colon + 1);
  char* trimmed = trim(value.data());
  return Duplicate(trimmed);
}

char* urlsanitize(const char* url) {
  if (!url) return nullptr;
  size_t length = strlen(url);
  return PercentEncode(url, [length](const char* text, size_t i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (IsAsciiAlnum(c) || (c < 0x80 && strchr("!#$&'()*+,-./:=?@_", c))) return true;
    // An existing escape is kept as it stands.
    return c == '%' && i + 2 < length;
  });
}

char* urlencode(const char* text) {
  if (!text) return nullptr;
  return PercentEncode(text, [](const char* t, size_t i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    return IsAsciiAlnum(c) || c == '*' || c == '-' || c == '.';
  });
}

char* smartreplace(const char* text, const char* pattern, const char* replacement) {
  if (!text || !pattern || !*pattern || !replacement) return nullptr;
  std::string out;
  std::string_view rest(text);
  const size_t patternLength = strlen(pattern);
  for (size_t at; (at = rest.find(pattern)) != std::string_view::npos;) {
    out.append(rest.substr(0, at));
    out.append(replacement);
    rest.remove_prefix(at + patternLength);
  }
  out.append(rest);
  return Duplicate(out);
}

bool CopyCut(char* dst, size_t size, const char* src) {
  if (!dst || size == 0) return false;
  if (!src) src = "";
  size_t n = strnlen(src, size);
  bool fits = n < size;
  if (!fits) n = size - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
  return fits;
}

bool FormatCut(char* dst, size_t size, const char* format, ...) {
  if (!dst || size == 0) return false;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(dst, size, format, args);
  va_end(args);
  if (n < 0) {
    dst[0] = '\0';
    return false;
  }
  return static_cast<size_t>(n) < size;
}

std::string StringPrintfV(const char* format, va_list args) {
  char small[512];
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string StringPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = StringPrintfV(format, args);
  va_end(args);
  return out;
}

std::string ErrnoText(int error) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  return strerror_r(error, buffer, sizeof buffer);
}

std::vector<std::string> SplitString(const std::string& text, const std::string& separator) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  if (separator.empty()) {
    pieces.push_back(text);
    return pieces;
  }
  size_t pos = 0;
  while (true) {
    size_t found = text.find(separator, pos);
    if (found == std::string::npos) {
      pieces.push_back(text.substr(pos));
      break;
    }
    pieces.push_back(text.substr(pos, found - pos));
    pos = found + separator.size();
    if (pos >= text.size()) break;
  }
  return pieces;
}
