#include "transfer/web.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "base/handles.h"
#include "base/version.h"
#include "base/ystring.h"
#include "config/veqconfig.h"
#include "config/yuid.h"
#include "files/dirs.h"
#include "files/fs.h"
#include "log/ylog.h"
#include "platform/agentinfo.h"
#include "transfer/location.h"
#include "transfer/trust.h"

thread_local char g_CurlLastErrorMsg[CURL_ERROR_SIZE];

namespace {

constexpr size_t kDebugChunkMax = 16 * 1024;

// Lines of libcurl's verbose output that carry credentials (HTTP headers, FTP commands).
bool IsCredentialLine(const std::string& line) {
  static const char* const kPrefixes[] = {
      "authorization:", "proxy-authorization:", "cookie:", "set-cookie:", "pass ", "acct "};
  for (const char* p : kPrefixes)
    if (strncasecmp(line.c_str(), p, strlen(p)) == 0) return true;
  return false;
}

// libcurl's verbose output goes through the log (its Lock, its masking), one line at a time,
// headers and informational text only; credential lines are left out.
int DebugToLog(CURL*, curl_infotype type, char* data, size_t size, void*) {
  if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) return 0;
  const char* prefix = type == CURLINFO_TEXT ? "* " : (type == CURLINFO_HEADER_IN ? "< " : "> ");
  std::string chunk(data, std::min(size, kDebugChunkMax));
  size_t start = 0;
  while (start < chunk.size()) {
    size_t end = chunk.find('\n', start);
    if (end == std::string::npos) end = chunk.size();
    std::string line = chunk.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (!line.empty()) {
      if (IsCredentialLine(line))
        LogMsgEx(&g_ls, LOG_DETAIL_LINE, "curl", "%s[credential line left out]", prefix);
      else
        LogMsgEx(&g_ls, LOG_DETAIL_LINE, "curl", "%s%s", prefix, line.c_str());
    }
    start = end + 1;
  }
  return 0;
}

// The host of a URL as libcurl reads it; empty when it has none.
std::string UrlHost(const char* url) {
  CURLU* u = curl_url();
  if (!u) return "";
  char* host = nullptr;
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host)
    out = host;
  curl_free(host);
  curl_url_cleanup(u);
  return out;
}

// A request to a host whose key is pinned is held to the web service's pin, and is never made in
// plain text; false (logged) when it is not to be made.
bool ApplyPin(CURL* curl, const char* url, bool https) {
  std::string host = UrlHost(url);
  if (host.empty()) return true;
  if (!https) {
    bool plain = strncasecmp(url, "http://", 7) == 0;
    if (!plain || !TrustHostKnown(host)) return true;
    YLOG(LOG_NORMAL, "Trust: plain http to %s refused, TLS was seen there: %s", host.c_str(),
         UrlForLog(url).c_str());
    return false;
  }
  std::string pin = TrustWebPin(host);
  if (!pin.empty()) curl_easy_setopt(curl, CURLOPT_PINNEDPUBLICKEY, pin.c_str());
  return true;
}

long ConnectSeconds() {
  long cto = ConfigGetInt("cto", 0);
  return cto <= 0 ? kDefaultConnectSeconds : cto;
}

}  // namespace

void SetLoopRequestLimit(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 2 * ConnectSeconds());
}

void SetCurlVerbose(CURL* curl, bool on) {
  curl_easy_setopt(curl, CURLOPT_VERBOSE, on ? 1L : 0L);
  if (on) curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, DebugToLog);
}

bool SetCommonCurlOptions(CURL* curl, char* errorBuffer, const char* tag, std::string* proxyOut) {
  if (!ApplyTlsRules(curl, tag)) return false;
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1));
  if (errorBuffer) {
    errorBuffer[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  }
  // Handles are used on several threads; libcurl must not use signals for its time-outs.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, ConnectSeconds());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, GetUserAgent());
  std::string proxyHost = ConfigGetString("proxy");
  if (!proxyHost.empty()) {
    std::string proxy = StringPrintf("%s:%d", proxyHost.c_str(), ConfigGetInt("proxy-port", 0));
    if (proxyOut) {
      *proxyOut = proxy;
    } else {
      LogMsgEx(&g_ls, LOG_VERBOSE, tag, "Target proxy address set to: %s", proxy.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());  // libcurl keeps its own copy
    curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
  }
  SetCurlVerbose(curl, ConfigGetValueBool("debug") != 0);
  return true;
}

void SetTransferLimits(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                   EnvironmentNumber("VEQ_TEST_LOW_SPEED_SECONDS", 1, 86400, kLowSpeedSeconds));
}

// TLS rules shared by every handle of an https URL; false when verification is asked for but
// cannot be done, so that the request is never made unverified by mistake.
bool ApplyTlsRules(CURL* curl, const char* tag) {
  if (ConfigGetValueBool("verifyssl")) {
    std::string caFile = ConfigCACertFile();
    if (!FileExists(caFile.c_str())) {
      LogMsgEx(&g_ls, LOG_NORMAL, tag,
               "VerifySSL is set but CACert file %s does not exist, unable to verify",
               caFile.c_str());
      return false;
    }
    if (!ConfigGetValueBool("sslrequired")) {
      LogMsgEx(&g_ls, LOG_VERBOSE, tag,
               "VerifySSL is set but SSLRequired is not, is this intentional?");
    }
    LogMsgEx(&g_ls, LOG_VERBOSE, tag,
             "Verifying SSL certificate against trusted authorities listed in %s", caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  } else {
    // Appliances commonly run with their own certificates; checking is opt-in (verifyssl).
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  return true;
}

CURL* createCurlHandle(const char* url) {
  if (!url) url = "";
  CurlHandle curl(curl_easy_init());
  if (!curl) {
    YLOG(LOG_NORMAL, "createCurlHandle(%s) unable to curl_easy_init", url);
    return nullptr;
  }
  bool https = strncasecmp(url, "https", 5) == 0;
  if (ConfigGetValueBool("sslrequired") && !https) {
    YLOG(LOG_VERBOSE, "SSL requires is set but connection (%s) is not https, abort connection",
         url);
    return nullptr;
  }
  if (https) YLOG(LOG_VERBOSE, "Detected SSL when creating curl handle (%s)", url);
  std::string proxy;
  if (!SetCommonCurlOptions(curl.get(), g_CurlLastErrorMsg, "createCurlHandle", &proxy))
    return nullptr;
  if (!proxy.empty()) {
    YLOG(LOG_VERBOSE, "Detected proxy (%s) when creating curl handle (%s)", proxy.c_str(), url);
  }
  if (!ApplyPin(curl.get(), url, https)) return nullptr;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url);
  curl_easy_setopt(curl.get(), CURLOPT_IPRESOLVE, (long)CURL_IPRESOLVE_V4);
  return curl.release();
}

namespace {

std::once_flag s_userAgentOnce;
char s_userAgent[kUserAgentMax + 1];

void BuildUserAgent(const char* curlVersion) {
  CText os(GetOsName());
  CText version(GetOsVersion());
  FormatCut(s_userAgent, sizeof(s_userAgent),
            "Mozilla/5.0 (%s/%s) %s MarnYELK-Agent/" VEQ_AGENT_VERSION, os ? os.get() : "",
            version ? version.get() : "", curlVersion);
}

// libcurl's version text asks its LDAP library for a version, which initialises SASL and loads
// every SASL plugin and a database library into the process for good: half a megabyte the agent
// never uses. A child reads the text instead and hands it over through a pipe in one write (at
// most kUserAgentMax bytes, below the pipe's atomic size); "" when it could not (the caller then
// asks libcurl itself).
std::string CurlVersionFromChild() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    const char* text = curl_version();
    ssize_t written = write(fds[1], text, strnlen(text, kUserAgentMax));
    _exit(written > 0 ? 0 : 1);
  }
  close(fds[1]);
  std::string text;
  if (pid > 0) {
    char buffer[kUserAgentMax];
    ssize_t n;
    do {
      n = read(fds[0], buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (n > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      text.assign(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  return text;
}

}  // namespace

void PrepareUserAgent() {
  std::call_once(s_userAgentOnce, [] {
    std::string text = CurlVersionFromChild();
    BuildUserAgent(text.empty() ? curl_version() : text.c_str());
  });
}

const char* GetUserAgent() {
  std::call_once(s_userAgentOnce, [] { BuildUserAgent(curl_version()); });
  return s_userAgent;
}

void* myrealloc(void* memory, size_t size) {
  if (memory) return realloc(memory, size);
  return malloc(size);
}

size_t writeCallback(void* data, size_t size, size_t count, void* sink) {
  MemoryStruct* mem = static_cast<MemoryStruct*>(sink);
  if (!mem || (size > 0 && count > kMemorySinkMax / size)) {
    YLOG(LOG_NORMAL, "writeCallback: answer larger than %zu bytes refused", kMemorySinkMax);
    return 0;
  }
  size_t n = size * count;
  if (n == 0) return 0;
  if (mem->size > kMemorySinkMax - n) {
    YLOG(LOG_NORMAL, "writeCallback: answer larger than %zu bytes refused", kMemorySinkMax);
    return 0;
  }
  // One spare byte, as the sink has always kept; readers still go by size.
  char* grown = static_cast<char*>(myrealloc(mem->memory, mem->size + n + 1));
  if (!grown) {
    YLOG(LOG_NORMAL, "writeCallback: out of memory for %zu bytes", mem->size + n + 1);
    return 0;
  }
  mem->memory = grown;
  memcpy(mem->memory + mem->size, data, n);
  mem->size += n;
  mem->memory[mem->size] = '\0';
  return n;
}
