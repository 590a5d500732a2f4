#include "web.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <mutex>
#include <string>

#include "fs.h"
#include "handles.h"
#include "veqconfig.h"
#include "version.h"
#include "ylog.h"
#include "ystring.h"
#include "yuid.h"

thread_local char g_CurlLastErrorMsg[CURL_ERROR_SIZE];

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
      LogMsgEx(&g_ls, LOG_VERBOSE, tag, "VerifySSL is set but SSLRequired is not, is this intentional?");
    }
    LogMsgEx(&g_ls, LOG_VERBOSE, tag, "Verifying SSL certificate against trusted authorities listed in %s",
             caFile.c_str());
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
    YLOG(LOG_VERBOSE, "SSL requires is set but connection (%s) is not https, abort connection", url);
    return nullptr;
  }
  g_CurlLastErrorMsg[0] = '\0';
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, g_CurlLastErrorMsg);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url);
  curl_easy_setopt(curl.get(), CURLOPT_IPRESOLVE, (long)CURL_IPRESOLVE_V4);
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, GetUserAgent());
  // Handles are used on several threads; libcurl must not use signals for its time-outs.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  if (ConfigGetValueBool("debug")) curl_easy_setopt(curl.get(), CURLOPT_VERBOSE, 1L);
  if (https) {
    YLOG(LOG_VERBOSE, "Detected SSL when creating curl handle (%s)", url);
    if (!ApplyTlsRules(curl.get(), "createCurlHandle")) return nullptr;
    curl_easy_setopt(curl.get(), CURLOPT_SSLVERSION, (long)CURL_SSLVERSION_TLSv1);
  }
  std::string proxyHost = ConfigGetString("proxy");
  if (!proxyHost.empty()) {
    std::string proxy = StringPrintf("%s:%d", proxyHost.c_str(), ConfigGetValueInt("proxy-port"));
    YLOG(LOG_VERBOSE, "Detected proxy (%s) when creating curl handle (%s)", proxy.c_str(), url);
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPPROXYTUNNEL, 1L);
  }
  return curl.release();
}

const char* GetUserAgent() {
  static std::once_flag once;
  static char agent[kUserAgentMax + 1];
  std::call_once(once, [] {
    CText os(GetOsName());
    CText version(GetOsVersion());
    FormatCut(agent, sizeof(agent), "Mozilla/5.0 (%s/%s) %s MarnYELK-Agent/" VEQ_AGENT_VERSION,
              os ? os.get() : "", version ? version.get() : "", curl_version());
  });
  return agent;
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
