#include "trust.h"

#include <errno.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <string>

#include "base64.h"
#include "safefile.h"
#include "util.h"
#include "yhostname.h"
#include "ylog.h"
#include "ystring.h"

namespace {

constexpr size_t kPinBase64Length = 44;  // 32 bytes of SHA-256
constexpr const char* kPinPrefix = "sha256//";
constexpr const char* kEnrolled = "enrolled";
constexpr const char* kFirstContact = "first-contact";
constexpr const char* kVouchedBy = "vouched-by:";
constexpr const char* kNoPin = "-";

// Every read-modify-write of the file within this process.
std::mutex s_fileMutex;
std::atomic<bool> s_linkPinned{false};

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

bool IsOnePin(std::string_view pin) {
  size_t prefix = strlen(kPinPrefix);
  if (pin.size() != prefix + kPinBase64Length || pin.substr(0, prefix) != kPinPrefix) return false;
  for (char c : pin.substr(prefix))
    if (!IsBase64Char(c)) return false;
  return pin.back() == '=' && pin[pin.size() - 2] != '=';
}

bool IsService(std::string_view s) {
  return s == "link" || s == "web" || s == "*";
}

bool IsHow(std::string_view how) {
  if (how == kEnrolled || how == kFirstContact) return true;
  std::string_view prefix(kVouchedBy);
  if (how.substr(0, prefix.size()) != prefix) return false;
  std::string by(how.substr(prefix.size()));
  return IsAcceptableHostName(by.c_str());
}

const char* ServiceName(TrustService s) {
  return s == TrustService::kLink ? "link" : "web";
}

// Splits a line into exactly `n` fields separated by single spaces or tabs.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool ParseWhen(std::string_view text, long long* when) {
  if (text.empty() || text.size() > 12) return false;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *when = value;
  return true;
}

const char* ParseLine(std::string_view line, TrustEntry* e) {
  for (char c : line)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return "a control character";
  std::vector<std::string_view> f = Fields(line);
  if (f.size() != 5) return "not five fields (host service pin when how)";
  e->host = std::string(f[0]);
  if (!IsAcceptableHostName(e->host.c_str())) return "not a host name";
  if (!IsService(f[1])) return "service is not link, web or *";
  e->service = std::string(f[1]);
  if (f[2] != kNoPin && !IsValidPin(f[2])) return "not a sha256// pin";
  e->pin = std::string(f[2]);
  if (!ParseWhen(f[3], &e->when)) return "time is not a number of seconds";
  if (!IsHow(f[4])) return "not enrolled, first-contact or vouched-by:<host>";
  e->how = std::string(f[4]);
  return nullptr;
}

bool HasPin(const TrustEntry& e) {
  return e.pin != kNoPin;
}

// The entry that decides for (host, service): the service's own pin first, then one for both.
const TrustEntry* FindPin(const std::vector<TrustEntry>& entries, const std::string& host,
                          const char* service) {
  const TrustEntry* both = nullptr;
  for (const TrustEntry& e : entries) {
    if (e.host != host || !HasPin(e)) continue;
    if (e.service == service) return &e;
    if (e.service == "*") both = &e;
  }
  return both;
}

const TrustEntry* FindVouch(const std::vector<TrustEntry>& entries, const std::string& host) {
  for (const TrustEntry& e : entries)
    if (e.host == host && !HasPin(e)) return &e;
  return nullptr;
}

bool HostIn(const std::vector<TrustEntry>& entries, const std::string& host) {
  for (const TrustEntry& e : entries)
    if (e.host == host) return true;
  return false;
}

bool AnyEnrolled(const std::vector<TrustEntry>& entries) {
  for (const TrustEntry& e : entries)
    if (e.how == kEnrolled) return true;
  return false;
}

bool PinMatches(const std::string& pins, const std::string& presented) {
  size_t start = 0;
  while (start <= pins.size()) {
    size_t end = pins.find(';', start);
    if (end == std::string::npos) end = pins.size();
    if (pins.compare(start, end - start, presented) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::string SpkiPin(X509* cert) {
  unsigned char* der = nullptr;
  int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (length <= 0) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  bool ok = EVP_Digest(der, static_cast<size_t>(length), digest, &size, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!ok) return "";
  char* text = nullptr;
  size_t n = base64_encode(digest, size, &text);
  std::string pin = text && n ? std::string(kPinPrefix) + std::string(text, n) : "";
  free(text);
  return pin;
}

// Records the pin of a first contact (or of a vouched host) under the lock; false, logged, when
// it cannot be saved: the connection is then refused, so that no unpinned peer is ever served.
bool Learn(const std::string& host, TrustService service, const std::string& pin,
           const std::string& how, const char* tag) {
  std::vector<TrustEntry> entries;
  if (!TrustLoad(&entries)) return false;
  if (entries.size() >= kTrustEntriesMax) {
    LogMsgEx(&g_ls, LOG_NORMAL, tag, "Trust: %zu pins are kept already, %s not pinned",
             entries.size(), host.c_str());
    return false;
  }
  entries.push_back({host, ServiceName(service), pin, static_cast<long long>(time(nullptr)), how});
  if (!TrustSave(entries)) return false;
  LogMsgEx(&g_ls, LOG_NORMAL, tag, "Trust: %s (%s) pinned at first contact: %s (%s)", host.c_str(),
           ServiceName(service), pin.c_str(), how.c_str());
  return true;
}

}  // namespace

bool IsValidPin(std::string_view pin) {
  if (pin.empty()) return false;
  size_t start = 0;
  while (start <= pin.size()) {
    size_t end = pin.find(';', start);
    if (end == std::string_view::npos) end = pin.size();
    if (!IsOnePin(pin.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

bool TrustParse(std::string_view text, std::vector<TrustEntry>* out, std::string* error) {
  out->clear();
  size_t number = 0, start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    TrustEntry e;
    const char* why = out->size() >= kTrustEntriesMax ? "too many entries" : ParseLine(line, &e);
    if (why) {
      if (error) *error = StringPrintf("line %zu: %s", number, why);
      out->clear();
      return false;
    }
    out->push_back(std::move(e));
  }
  return true;
}

std::string TrustFormat(const std::vector<TrustEntry>& entries) {
  std::string text = "# host service pin learnt-at how (VEQTools trust lists, pins, forgets)\n";
  for (const TrustEntry& e : entries)
    text += StringPrintf("%s %s %s %lld %s\n", e.host.c_str(), e.service.c_str(), e.pin.c_str(),
                         e.when, e.how.c_str());
  return text;
}

std::string TrustFilePath() {
  return AppDataDir() + kTrustFileName;
}

bool TrustLoad(std::vector<TrustEntry>* out) {
  out->clear();
  std::string path = TrustFilePath();
  std::string text;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return true;
  if (!SafeReadFile(path.c_str(), kTrustFileMax, &text, "TrustLoad")) return false;
  std::string error;
  if (!TrustParse(text, out, &error)) {
    YLOG(LOG_NORMAL, "Trust: %s is damaged (%s): no appliance is trusted until it is mended",
         path.c_str(), error.c_str());
    return false;
  }
  return true;
}

bool TrustSave(const std::vector<TrustEntry>& entries) {
  std::string path = TrustFilePath();
  FileReplacer out;
  if (!out.Open(path.c_str(), 0600, "TrustSave") || !out.Write(TrustFormat(entries)) ||
      !out.Commit()) {
    YLOG(LOG_NORMAL, "Trust: unable to write %s", path.c_str());
    return false;
  }
  return true;
}

void TrustPrepare(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_CERTINFO, 1L);
}

// The peer's certificate as libcurl recorded it at the handshake (the first of the chain); it
// stays with the handle after a connect-only perform.
std::string TrustPeerPin(CURL* curl) {
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CERTINFO, &info) != CURLE_OK || !info ||
      info->num_of_certs < 1 || !info->certinfo)
    return "";
  for (curl_slist* field = info->certinfo[0]; field; field = field->next) {
    if (strncmp(field->data, "Cert:", 5) != 0) continue;
    const char* pem = field->data + 5;
    BIO* bio = BIO_new_mem_buf(pem, static_cast<int>(strnlen(pem, 64 * 1024)));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!cert) return "";
    std::string pin = SpkiPin(cert);
    X509_free(cert);
    return pin;
  }
  return "";
}

bool TrustCheckPeer(CURL* curl, const std::string& host, bool https, TrustService service,
                    const char* tag) {
  std::lock_guard<std::mutex> lock(s_fileMutex);
  std::vector<TrustEntry> entries;
  if (!TrustLoad(&entries)) return false;
  const char* name = ServiceName(service);
  if (!https) {
    if (!HostIn(entries, host) && !AnyEnrolled(entries)) return true;
    LogMsgEx(&g_ls, LOG_NORMAL, tag,
             "Trust: plain text to %s (%s) refused: its key is pinned or the agent is enrolled",
             host.c_str(), name);
    return false;
  }
  std::string presented = TrustPeerPin(curl);
  const TrustEntry* pinned = FindPin(entries, host, name);
  if (pinned) {
    if (!presented.empty() && PinMatches(pinned->pin, presented)) return true;
    LogMsgEx(
        &g_ls, LOG_NORMAL, tag,
        "Trust: %s (%s) presented the key %s, but %s is pinned for it (%s): connection refused",
        host.c_str(), name, presented.empty() ? "(none)" : presented.c_str(), pinned->pin.c_str(),
        pinned->how.c_str());
    return false;
  }
  if (presented.empty()) {
    LogMsgEx(&g_ls, LOG_NORMAL, tag, "Trust: %s (%s) presented no key to pin: connection refused",
             host.c_str(), name);
    return false;
  }
  if (const TrustEntry* vouch = FindVouch(entries, host))
    return Learn(host, service, presented, vouch->how, tag);
  if (AnyEnrolled(entries)) {
    LogMsgEx(&g_ls, LOG_NORMAL, tag,
             "Trust: %s (%s) presented the key %s, but no pin is enrolled for it and an enrolled "
             "agent pins nothing at first contact: connection refused",
             host.c_str(), name, presented.c_str());
    return false;
  }
  return Learn(host, service, presented, kFirstContact, tag);
}

bool TrustSearchPlainAllowed(const std::string& host) {
  std::vector<TrustEntry> entries;
  if (!TrustLoad(&entries)) return false;
  return !AnyEnrolled(entries) && !HostIn(entries, host);
}

bool TrustHostKnown(const std::string& host) {
  std::vector<TrustEntry> entries;
  // A damaged file trusts nobody: plain text is refused too.
  return !TrustLoad(&entries) || HostIn(entries, host);
}

std::string TrustWebPin(const std::string& host) {
  std::vector<TrustEntry> entries;
  if (!TrustLoad(&entries)) return "";
  const TrustEntry* e = FindPin(entries, host, "web");
  return e ? e->pin : "";
}

bool TrustVouch(const std::string& newHost, const std::string& byHost) {
  if (newHost.empty() || newHost == byHost || !IsAcceptableHostName(newHost.c_str()) ||
      !IsAcceptableHostName(byHost.c_str()))
    return false;
  std::lock_guard<std::mutex> lock(s_fileMutex);
  std::vector<TrustEntry> entries;
  if (!TrustLoad(&entries)) return false;
  if (HostIn(entries, newHost)) return true;
  if (entries.size() >= kTrustEntriesMax) return false;
  entries.push_back({newHost, "*", kNoPin, static_cast<long long>(time(nullptr)),
                     std::string(kVouchedBy) + byHost});
  if (!TrustSave(entries)) return false;
  YLOG(LOG_NORMAL, "Trust: %s may be pinned at its first contact: the pinned appliance %s named it",
       newHost.c_str(), byHost.c_str());
  return true;
}

void TrustSetLinkPinned(bool pinned) {
  s_linkPinned = pinned;
}

bool TrustLinkPinned() {
  return s_linkPinned;
}
