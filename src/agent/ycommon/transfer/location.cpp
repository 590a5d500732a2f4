#include "transfer/location.h"

#include <string.h>
#include <strings.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <optional>

#include "base/handles.h"
#include "base/ystring.h"
#include "files/fs.h"
#include "log/ylog.h"
#include "transfer/ysamba.h"

namespace {

std::optional<int> HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// "%XX" escapes to their bytes, as libcurl decodes the credentials of a URL.
std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    std::optional<int> high, low;
    if (text[i] == '%' && i + 2 < text.size()) {
      high = HexValue(text[i + 1]);
      low = HexValue(text[i + 2]);
    }
    if (high && low) {
      out += static_cast<char>(*high * 16 + *low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// "host", "host:port", "[v6]" or "[v6]:port" into host and port.
bool SplitHostPort(const std::string& text, std::string* host, std::string* port) {
  size_t colon = text.rfind(':');
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) return false;
    colon = close + 1 < text.size() && text[close + 1] == ':' ? close + 1 : std::string::npos;
    if (colon == std::string::npos && close + 1 != text.size()) return false;
  }
  *host = text.substr(0, colon);
  *port = colon == std::string::npos ? "" : text.substr(colon + 1);
  return !host->empty();
}

// Credentials, host and port are taken as written; the path and query are percent-encoded
// (urlsanitize) as libcurl wants them.
bool ParseCurlUrl(const char* text, Location* out) {
  const std::string raw = text;
  const size_t begin = raw.find("://") + 3;
  std::string rest = raw.substr(begin);
  std::string login;
  const size_t at = UrlCredentialsEnd(rest);
  if (at != std::string::npos) {
    login = rest.substr(0, at + 1);
    size_t colon = login.find(':');
    out->user = PercentDecode(login.substr(0, std::min(colon, at)));
    if (colon != std::string::npos)
      out->password = PercentDecode(login.substr(colon + 1, at - colon - 1));
    rest.erase(0, at + 1);
  }
  const size_t pathStart = std::min(rest.find_first_of("/?#"), rest.size());
  CText path(urlsanitize(rest.substr(pathStart).c_str()));
  const std::string hostPort = rest.substr(0, pathStart);
  const std::string url = raw.substr(0, begin) + login + hostPort + (path ? path.get() : "");
  if (!login.empty()) OPENSSL_cleanse(&login[0], login.size());
  out->shown = UrlForLog(url.c_str());
  if (!path || url.size() > kLocationMax) {
    YLOG(LOG_NORMAL, "Location: URL longer than %zu characters refused", kLocationMax);
    return false;
  }
  if (!SplitHostPort(hostPort, &out->host, &out->port)) {
    YLOG(LOG_NORMAL, "Location: no host in %s", out->shown.c_str());
    return false;
  }
  out->path = path.get();
  out->address = raw.substr(0, begin) + hostPort + out->path;
  return true;
}

bool ParseSmbLocation(const char* text, Location* out) {
  char user[kSmbCredentialSize], password[kSmbCredentialSize], domain[kSmbCredentialSize];
  char share[kSmbShareSize], full[kSmbShareSize];
  bool ok = ParseSMBUrl(text, user, password, domain, share, full) == 1;
  if (ok) {
    out->user = user;
    out->password = password;
    out->domain = domain;
    out->address = share;
    const std::string unc = share;
    out->host = unc.substr(2, unc.find('\\', 2) - 2);
    ok = SMBPathInShare(share, full, &out->path);
  } else {
    YLOG(LOG_NORMAL, "Location: unable to parse the smb url");
  }
  OPENSSL_cleanse(password, sizeof password);
  out->shown = UrlForLog(text);
  return ok;
}

// One row per scheme a location may name: how its text starts (in any case), how it is parsed,
// the name its transfers are logged under, and whether libcurl reaches it. A new scheme is its
// LocationScheme, a row here and a row of its back end in web_transfer.cpp.
struct SchemeRow {
  LocationScheme scheme;
  const char* prefix;
  bool (*parse)(const char* text, Location* out);
  const char* logName;
  bool curl;
};
const SchemeRow kSchemes[] = {
    {LocationScheme::kSmb, "smb://", ParseSmbLocation, "samba/cifs", false},
    {LocationScheme::kHttp, "http://", ParseCurlUrl, "http", true},
    {LocationScheme::kHttps, "https://", ParseCurlUrl, "http", true},
    {LocationScheme::kFtp, "ftp://", ParseCurlUrl, "ftp", true},
};

const SchemeRow* RowOfText(const char* text) {
  for (const SchemeRow& row : kSchemes)
    if (text && strncasecmp(text, row.prefix, strlen(row.prefix)) == 0) return &row;
  return nullptr;
}

const SchemeRow* RowOf(LocationScheme scheme) {
  for (const SchemeRow& row : kSchemes)
    if (row.scheme == scheme) return &row;
  return nullptr;
}

}  // namespace

Location::~Location() {
  if (!password.empty()) OPENSSL_cleanse(&password[0], password.size());
}

LocationScheme SchemeOf(const char* text) {
  const SchemeRow* row = RowOfText(text);
  return row ? row->scheme : LocationScheme::kLocal;
}

bool IsCurlScheme(LocationScheme scheme) {
  const SchemeRow* row = RowOf(scheme);
  return row && row->curl;
}

const char* SchemeLogName(LocationScheme scheme) {
  const SchemeRow* row = RowOf(scheme);
  return row ? row->logName : "straight copy";
}

bool ParseLocation(const char* text, Location* out) {
  if (!text || !text[0]) {
    YLOG(LOG_NORMAL, "Location: no location given");
    return false;
  }
  const SchemeRow* row = RowOfText(text);
  out->scheme = row ? row->scheme : LocationScheme::kLocal;
  if (row) return row->parse(text, out);
  if (HasUrlScheme(text)) {
    YLOG(LOG_NORMAL, "Location: unknown scheme refused: %s", UrlForLog(text).c_str());
    return false;
  }
  if (strnlen(text, kLocationMax + 1) > kLocationMax) {
    YLOG(LOG_NORMAL, "Location: path longer than %zu characters refused", kLocationMax);
    return false;
  }
  out->address = out->path = out->shown = text;
  return true;
}

size_t UrlCredentialsEnd(const std::string& text) {
  size_t firstAt = text.find('@');
  if (firstAt == std::string::npos) return std::string::npos;
  size_t hostEnd = text.find('/', firstAt);
  size_t at = text.rfind('@', hostEnd == std::string::npos ? std::string::npos : hostEnd - 1);
  size_t userEnd = std::min(text.find(':'), at);
  if (text.find('/') < userEnd) return std::string::npos;
  return at;
}

std::string UrlForLog(const char* url) {
  if (!url) return std::string();
  std::string text(url);
  size_t scheme = text.find("://");
  if (scheme == std::string::npos) return text;
  size_t begin = scheme + 3;
  std::string rest = text.substr(begin);
  size_t at = UrlCredentialsEnd(rest);
  if (at == std::string::npos) return text;
  size_t colon = rest.find(':');
  if (colon == std::string::npos || colon > at) return text;
  return text.substr(0, begin) + rest.substr(0, colon) + ":xxxxxx" + rest.substr(at);
}
