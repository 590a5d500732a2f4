// Finding a reachable endpoint: the candidate lists of the link and web searches, trying each in
// turn, and what the appliance's web headers teach (server version, last host, appliance).
#include "link/TalvorAgentLink.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <utility>
#include <vector>

#include "base/ystring.h"
#include "config/veqconfig.h"
#include "files/dirs.h"
#include "link/TalvorAgentLink_internal.h"
#include "link/TalvorAgentLink_private.h"
#include "log/ylog.h"
#include "transfer/trust.h"
#include "transfer/web.h"

using namespace agentlink;

namespace {

constexpr size_t kMaxCandidates = 10;
constexpr size_t kHeaderLineMax = 8192;

// A candidate too long for the search is left out: cut, it would name another host or port.
void AddCandidate(std::vector<std::string>* list, std::string candidate) {
  if (candidate.size() <= kCandidateMax) {
    list->push_back(std::move(candidate));
    return;
  }
  YLOG(LOG_NORMAL, "Endpoint search: candidate %.40s... longer than %zu characters refused",
       candidate.c_str(), kCandidateMax);
}

std::string WithPort(const char* scheme, const std::string& host, int port) {
  return StringPrintf("%s://%s:%d", scheme, host.c_str(), port);
}

std::string WithoutPort(const char* scheme, const std::string& host) {
  return StringPrintf("%s://%s", scheme, host.c_str());
}

// Connects `curl` (connect-only) to the URL already set and returns its socket, or -1. A connect
// whose socket cannot be had is repeated a few times, then counts as failed.
curl_socket_t ConnectForSocket(CURL* curl, const char* url, CURLcode* code) {
  for (int attempt = 0; attempt <= kNoSocketRetries; ++attempt) {
    *code = curl_easy_perform(curl);
    if (*code != CURLE_OK) return CURL_SOCKET_BAD;
    curl_socket_t sock = CURL_SOCKET_BAD;
    CURLcode info = curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &sock);
    if (info != CURLE_OK) {
      LogMsgEx(&g_ls, LOG_VERBOSE, "ValidateConn", "no last socket ... (%s)",
               curl_easy_strerror(info));
      *code = info;
      return CURL_SOCKET_BAD;
    }
    if (sock != CURL_SOCKET_BAD) return sock;
    LogMsgEx(&g_ls, LOG_VERBOSE, "ValidateConn",
             "no last socket for %s, retrying (%d of %d) ... (%s)", url, attempt + 1,
             kNoSocketRetries, ErrnoText(errno).c_str());
  }
  *code = CURLE_COULDNT_CONNECT;
  return CURL_SOCKET_BAD;
}

// Once TLS was seen at a host (it has a pin) or the agent was enrolled, a search never falls back
// to plain text there: such candidates are left out.
std::vector<std::string> WithoutRefusedPlain(std::vector<std::string> candidates, const char* tag) {
  std::vector<std::string> kept;
  for (std::string& c : candidates) {
    if (!BeginsWithNoCase(c, "https")) {
      FoundUrl f = ParseFoundUrl(c);
      if (!TrustSearchPlainAllowed(f.host)) {
        LogMsgEx(&g_ls, LOG_VERBOSE, tag, "Trust: %s skipped: no plain text to %s", c.c_str(),
                 f.host.c_str());
        continue;
      }
    }
    kept.push_back(std::move(c));
  }
  return kept;
}

// The HEAD request makes a connection of its own: it must meet the web service's pin, and is not
// made at all in plain text to a host that has one, nor in TLS to a host with no pin. False when
// it is not to be made.
bool PinHeadRequest(CURL* curl) {
  char* last = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &last) != CURLE_OK || !last) return false;
  std::string url = last;
  std::string host = ParseFoundUrl(url).host;
  if (!BeginsWithNoCase(url, "https")) {
    if (TrustSearchPlainAllowed(host)) return true;
    LogMsgEx(&g_ls, LOG_VERBOSE, "ValidateWeb", "Trust: no HEAD request in plain text to %s",
             host.c_str());
    return false;
  }
  // The search pinned the host that answered; without a pin no endpoint answered in TLS.
  std::string pin = TrustWebPin(host);
  if (pin.empty()) return false;
  curl_easy_setopt(curl, CURLOPT_PINNEDPUBLICKEY, pin.c_str());
  return true;
}

// A candidate that connected counts only when its peer passes the pin check.
bool PeerTrusted(CURL* curl, const std::string& candidate, TrustService service, const char* tag) {
  return TrustCheckPeer(curl, ParseFoundUrl(candidate).host, BeginsWithNoCase(candidate, "https"),
                        service, tag);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Candidate lists

std::vector<std::string> LinkCandidates(const LinkSearchSettings& s) {
  std::vector<std::string> c;
  const int kDefault = kDefaultVeqPort;
  if (s.sslRedirected) AddCandidate(&c, WithPort("https", s.host, s.port));
  if (!s.redirectedHost.empty()) {
    AddCandidate(&c, WithPort("https", s.redirectedHost, kDefault));
    if (!s.sslRequired) AddCandidate(&c, WithPort("http", s.redirectedHost, kDefault));
  }
  if (!s.vequrl.empty() && !(s.sslRequired && !BeginsWithNoCase(s.vequrl, "https"))) {
    AddCandidate(&c, s.vequrl);
  }
  auto both = [&](const std::string& host, int port) {
    AddCandidate(&c, WithPort("https", host, port));
    if (!s.sslRequired) AddCandidate(&c, WithPort("http", host, port));
  };
  if (s.port != kDefault) both(s.host, s.port);
  both(s.host, kDefault);
  if (!s.lasthost.empty() && s.lasthost != s.host) {
    if (s.port != kDefault) both(s.lasthost, s.port);
    both(s.lasthost, kDefault);
  }
  if (c.size() > kMaxCandidates) c.resize(kMaxCandidates);
  return c;
}

std::vector<std::string> WebCandidates(const WebSearchSettings& s) {
  std::vector<std::string> c;
  if (!s.savePending && !s.weburl.empty() &&
      (!s.sslRequired || BeginsWithNoCase(s.weburl, "https"))) {
    FoundUrl link = ParseFoundUrl(s.vequrl);
    if (link.host != s.host) AddCandidate(&c, s.weburl);
  }
  auto both = [&](const std::string& host, bool withPort) {
    AddCandidate(&c, withPort ? WithPort("https", host, s.port) : WithoutPort("https", host));
    if (!s.sslRequired)
      AddCandidate(&c, withPort ? WithPort("http", host, s.port) : WithoutPort("http", host));
  };
  bool oddPort = s.port != 80 && s.port != 443;
  if (oddPort) both(s.host, true);
  both(s.host, false);
  if (!s.lasthost.empty() && s.lasthost != s.host) {
    if (oddPort) both(s.lasthost, true);
    both(s.lasthost, false);
  }
  if (c.size() > kMaxCandidates) c.resize(kMaxCandidates);
  return c;
}

FoundUrl ParseFoundUrl(const std::string& url) {
  FoundUrl f;
  char scheme[100] = {0}, host[100] = {0};
  int port = 0;
  int fields = sscanf(url.c_str(), "%99[^:]://%99[^:/]:%99d/", scheme, host, &port);
  if (fields < 2) return f;
  f.ok = true;
  f.scheme = scheme;
  f.host = host;
  f.port = fields >= 3 ? port : 0;
  f.url = f.port ? StringPrintf("%s://%s:%d", scheme, host, f.port)
                 : StringPrintf("%s://%s", scheme, host);
  return f;
}

// ---------------------------------------------------------------------------------------------
// Endpoint searches

void LogCurlError(const char* url, int code, const char* errorText) {
  if (!url) url = "";
  if (!errorText) errorText = "";
  if ((code == CURLE_COULDNT_CONNECT && strncasecmp(url, "https", 5) == 0) ||
      code == CURLE_SSL_CONNECT_ERROR) {
    if (ConfigGetValueBool("sslrequired")) {
      YLOG(LOG_NORMAL,
           "SSL is not detected - only SSL connections are valid (sslrequired=true): (%d) %s", code,
           errorText);
    } else {
      YLOG(LOG_NORMAL, "SSL is not detected: (%d) %s", code, errorText);
    }
  } else if (code == CURLE_PEER_FAILED_VERIFICATION) {
    YLOG(LOG_NORMAL, "Failed to connect to %s because of SSL certificate error: (%d) %s", url, code,
         errorText);
  } else {
    YLOG(LOG_NORMAL, "Failed to connect: (%d) %s", code, errorText);
  }
}

void ValidateConn(int onlyIfNeeded) {
  me->saveConfig = false;
  bool sslRedirected = me->configSSLRedirected;
  me->configSSLRedirected = false;

  CurlHandle curl(curl_easy_init());
  if (!curl) {
    YLOG(LOG_NORMAL, "ValidateConn: unable to curl_easy_init");
    return;
  }
  char errorText[CURL_ERROR_SIZE] = {0};
  CurlList headers = YuidHeaderList();
  if (!SetCommonCurlOptions(curl.get(), errorText, "ValidateConn")) return;
  if (headers) curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  TrustPrepare(curl.get());

  std::string vequrl = ConfigGetString("vequrl");
  std::string weburl = ConfigGetString("weburl");
  std::string redirected = me->configRedirectedHost;
  bool skip =
      redirected.empty() && !sslRedirected && onlyIfNeeded && !vequrl.empty() && !weburl.empty();
  if (!skip) {
    LinkSearchSettings s;
    s.host = ConfigGetString("host");
    s.port = ConfigGetInt("veqport", 0);
    s.vequrl = vequrl;
    s.lasthost = ConfigGetString("lasthost");
    s.redirectedHost = redirected;
    s.sslRequired = ConfigGetValueBool("sslrequired");
    s.sslRedirected = sslRedirected;
    std::vector<std::string> candidates = WithoutRefusedPlain(LinkCandidates(s), "ValidateConn");
    me->configRedirectedHost.clear();

    curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECT_ONLY, 1L);
    std::string found;
    for (const std::string& candidate : candidates) {
      if (StopRequestedMeanwhile()) return;
      YLOG(LOG_VERBOSE, "Detect VEQ connection: %s", candidate.c_str());
      curl_easy_setopt(curl.get(), CURLOPT_URL, candidate.c_str());
      errorText[0] = '\0';
      CURLcode code = CURLE_OK;
      curl_socket_t sock = ConnectForSocket(curl.get(), candidate.c_str(), &code);
      if (sock == CURL_SOCKET_BAD) {
        LogCurlError(candidate.c_str(), code, errorText[0] ? errorText : curl_easy_strerror(code));
        continue;
      }
      if (!PeerTrusted(curl.get(), candidate, TrustService::kLink, "ValidateConn")) continue;
      found = candidate;
      break;
    }
    if (!found.empty()) {
      FoundUrl f = ParseFoundUrl(found);
      if (!f.ok) {
        YLOG(LOG_NORMAL, "ValidateConn: unable to parse the URL %s, configuration left as it is",
             found.c_str());
      } else if (f.port != s.port || f.host != s.host || f.url != vequrl) {
        if (vequrl.empty()) {
          YLOG(LOG_NORMAL, "Initializing vequrl to: %s", f.url.c_str());
        } else {
          YLOG(LOG_NORMAL, "vequrl changed from: %s to: %s", vequrl.c_str(), f.url.c_str());
        }
        SetNameValue("-ssl", BeginsWithNoCase(f.url, "https") ? "true" : "false");
        SetNameValue("-vequrl", f.url.c_str());
        std::vector<char> host(f.host.begin(), f.host.end());
        host.push_back('\0');
        SetNameValue("-host", trim(host.data()));
        SetConfigNumber("-veqport", f.port);
        me->saveConfig = true;
        me->validateWeb = true;
        ConfigSave();
        me->saveConfig = false;
        return;
      } else {
        onlyIfNeeded = 1;
      }
    }
  }
  if (sslRedirected || me->saveConfig ||
      (onlyIfNeeded && (!ConfigWebValidated() || ConfigGetString("weburl").empty()))) {
    me->validateWeb = true;
  }
  if (me->saveConfig) {
    ConfigSave();
    me->saveConfig = false;
  }
}

size_t parseHeaders(void* line, size_t size, size_t count, void* /*context*/) {
  if (size != 0 && count > kHeaderLineMax / size) return size * count;  // not a header line
  size_t n = size * count;
  std::string text(static_cast<const char*>(line), n);
  struct Learned {
    const char* header;
    const char* key;
    const char* option;
  };
  static const Learned kLearned[] = {
      {"X-MarnYELK-Version", "serverversion", "-serverversion"},
      {"X-MarnYELK-Host", "lasthost", "-lasthost"},
      {"X-MarnYELK-Appliance", "appliance", "-appliance"},
  };
  for (const Learned& l : kLearned) {
    CText value(parsevar(text.c_str(), l.header));
    if (!value) continue;
    std::string old = ConfigGetString(l.key);
    if (old == value.get()) continue;
    if (old.empty()) {
      YLOG(LOG_NORMAL, "Initializing %s to: %s", l.key, value.get());
    } else {
      YLOG(LOG_NORMAL, "%s changed from: %s to: %s", l.key, old.c_str(), value.get());
    }
    SetNameValue(l.option, value.get());
    me->saveConfig = true;
  }
  return n;
}

void ValidateWeb(int saveAlways) {
  CurlHandle curl(curl_easy_init());
  if (!curl) {
    YLOG(LOG_NORMAL, "ValidateWeb: unable to curl_easy_init");
    return;
  }
  CurlList headers = YuidHeaderList();
  if (headers) curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  ConfigSetWebValidated(true);

  WebSearchSettings s;
  s.host = ConfigGetString("host");
  s.port = ConfigGetInt("webport", 0);
  s.weburl = ConfigGetString("weburl");
  s.vequrl = ConfigGetString("vequrl");
  s.lasthost = ConfigGetString("lasthost");
  s.sslRequired = ConfigGetValueBool("sslrequired");
  s.savePending = me->saveConfig;
  std::vector<std::string> candidates = WithoutRefusedPlain(WebCandidates(s), "ValidateWeb");

  char errorText[CURL_ERROR_SIZE] = {0};
  if (!SetCommonCurlOptions(curl.get(), errorText, "ValidateWeb")) return;
  SetLoopRequestLimit(curl.get());
  TrustPrepare(curl.get());
  curl_easy_setopt(curl.get(), CURLOPT_POST, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_HEADER, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);

  for (const std::string& candidate : candidates) {
    if (StopRequestedMeanwhile()) return;
    YLOG(LOG_VERBOSE, "Detect WEB connection: %s", candidate.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_URL, candidate.c_str());
    errorText[0] = '\0';
    CURLcode code = CURLE_OK;
    curl_socket_t sock = CURL_SOCKET_BAD;
    code = curl_easy_perform(curl.get());
    if (code == CURLE_OK) code = curl_easy_getinfo(curl.get(), CURLINFO_ACTIVESOCKET, &sock);
    if (code != CURLE_OK || sock == CURL_SOCKET_BAD) {
      if (code == CURLE_OK) code = CURLE_COULDNT_CONNECT;
      LogCurlError(candidate.c_str(), code, errorText[0] ? errorText : curl_easy_strerror(code));
      continue;
    }
    if (!PeerTrusted(curl.get(), candidate, TrustService::kWeb, "ValidateWeb")) continue;
    std::string url = candidate;
    char* effective = nullptr;
    if (curl_easy_getinfo(curl.get(), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
        effective && *effective) {
      std::string eff = effective;
      std::string weburl = ConfigGetString("weburl");
      if (!weburl.empty() && weburl.back() != '/' && !eff.empty() && eff.back() == '/') {
        eff.pop_back();
      }
      if (eff != candidate) {
        YLOG(LOG_VERBOSE, "weburl redirected from: %s to: %s", candidate.c_str(), eff.c_str());
        url = eff;
      }
    }
    FoundUrl f = ParseFoundUrl(url);
    if (!f.ok) {
      YLOG(LOG_NORMAL, "ValidateWeb: unable to parse the URL %s, configuration left as it is",
           url.c_str());
      break;
    }
    if (f.port == 0) {
      f.port = strcasecmp(f.scheme.c_str(), "https") == 0 ? 443 : 80;
      f.url = StringPrintf("%s://%s", f.scheme.c_str(), f.host.c_str());
    }
    std::string weburl = ConfigGetString("weburl");
    if (f.port == ConfigGetInt("webport", 0) && f.host == ConfigGetString("host") &&
        f.url == weburl) {
      break;
    }
    if (weburl.empty()) {
      YLOG(LOG_NORMAL, "Initializing weburl to: %s", f.url.c_str());
    } else {
      YLOG(LOG_NORMAL, "weburl changed from: %s to: %s", weburl.c_str(), f.url.c_str());
    }
    SetNameValue("-weburl", f.url.c_str());
    std::vector<char> host(f.host.begin(), f.host.end());
    host.push_back('\0');
    SetNameValue("-host", trim(host.data()));
    SetConfigNumber("-webport", f.port);
    me->saveConfig = true;
    break;
  }

  // The HEAD request on the URL last given to the handle, held to the web service's pin.
  if (StopRequestedMeanwhile()) return;
  if (!PinHeadRequest(curl.get())) {
    if (saveAlways || me->saveConfig) {
      ConfigSave();
      me->saveConfig = false;
    }
    return;
  }
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, parseHeaders);
  curl_easy_setopt(curl.get(), CURLOPT_POST, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECT_ONLY, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_HEADER, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  CURLcode code = curl_easy_perform(curl.get());
  if (code != CURLE_OK) {
    YLOG(LOG_VERBOSE, "ValidateWeb: HEAD request failed (%d) %s", code,
         errorText[0] ? errorText : curl_easy_strerror(code));
  }
  if (saveAlways || me->saveConfig) {
    ConfigSave();
    me->saveConfig = false;
  }
}
