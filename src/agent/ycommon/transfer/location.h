// Transfer locations: a text that names a file (a local path, an SMB share URL, an HTTP, HTTPS
// or FTP URL) parsed once into the scheme that picks its back end and the parts that back end
// needs, with the credentials held apart from the text that may be logged.
#pragma once

#include <stddef.h>

#include <string>

enum class LocationScheme { kLocal, kSmb, kHttp, kHttps, kFtp };

// Longest location text taken (after percent-encoding, for URLs); longer ones are refused with a
// log line, never cut.
constexpr size_t kLocationMax = 4095;

struct Location {
  Location() = default;
  ~Location();
  Location(const Location&) = delete;
  Location& operator=(const Location&) = delete;

  LocationScheme scheme = LocationScheme::kLocal;
  // The text as it may be logged: a password replaced by "xxxxxx".
  std::string shown;
  // What the back end reaches: the local path; the URL without its credentials (HTTP, HTTPS,
  // FTP); the share in UNC form, "\\host\share" (SMB).
  std::string address;
  std::string host;
  std::string port;  // as written; empty for the scheme's default
  // The URL's path ("/dir/file", with its query), the path inside the share (SMB; "/dir/file",
  // empty for the share itself) or the local path.
  std::string path;
  std::string user;
  std::string password;  // percent-decoded (URLs) or decrypted (SMB); wiped with the value
  std::string domain;    // SMB: the domain, "." when none was given
};

// The scheme of a text by its prefix, compared without regard to case for every scheme: "smb://",
// "http://", "https://", "ftp://". Anything else (null included) is a local path.
LocationScheme SchemeOf(const char* text);
// Whether the scheme is one that libcurl reaches (HTTP, HTTPS, FTP).
bool IsCurlScheme(LocationScheme scheme);
// The name transfer log lines give the scheme's back end: "http" (also for HTTPS), "ftp",
// "samba/cifs" or "straight copy".
const char* SchemeLogName(LocationScheme scheme);

// Parses text into *out. URLs of the curl schemes are percent-encoded first (urlsanitize), as
// libcurl takes them. False, logged, for a null or empty text, a text longer than kLocationMax,
// a URL without a host, or an SMB URL that ParseSMBUrl or SMBPathInShare refuses.
bool ParseLocation(const char* text, Location* out);

// Length of the credentials at the front of a URL's text after "scheme://", or npos when there
// are none. They end at the last "@" before the first "/" that follows the first "@": so "@" in
// the path is never taken for the host's, while "@", ":" and "/" in a password (and Base64 "/"
// in a protected one) are kept. A user part (before the first ":") holding a "/" is no user: such
// an "@" belongs to the path of a URL without credentials. The one rule for every scheme.
size_t UrlCredentialsEnd(const std::string& text);

// The URL as it may be logged: the password of "scheme://[domain;]user:password@host/..." (the
// credentials ending as UrlCredentialsEnd ends them) replaced by "xxxxxx".
std::string UrlForLog(const char* url);
