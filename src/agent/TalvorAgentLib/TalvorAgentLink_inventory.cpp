// The inventory frequency the appliance's web side names, kept in "INVENTORY_FREQUENCY" for the
// watchdog.
#include "TalvorAgentLink.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "TalvorAgentLink_private.h"
#include "safefile.h"
#include "util.h"
#include "veqconfig.h"
#include "web.h"
#include "ylog.h"
#include "ystring.h"
#include "yuid.h"

using namespace agentlink;

namespace {

constexpr size_t kUrlMax = 4095;

}  // namespace

void SaveInventoryFrequencyForWatchDog() {
  char id[kYuidSize] = {0};
  if (!GetYuid(id) || id[0] == '\0') {
    YLOG(LOG_NORMAL, "Could not find YUID");
    return;
  }
  std::string weburl = ConfigGetString("weburl");
  if (weburl.empty()) {
    YLOG(LOG_NORMAL, "No weburl in configuration files");
    return;
  }
  // The identifier is opaque text (braces, spaces): escaped like the script service's requests.
  CText escaped(urlencode(id));
  char url[kUrlMax + 1];
  FormatCut(url, sizeof(url), "%s/common/ajax_client_frequency.php?yuid=%s", weburl.c_str(),
            escaped ? escaped.get() : "");
  YLOG(LOG_VERBOSE, "Requesting Inventory Frequency: %s", url);
  CurlHandle curl(createCurlHandle(url));
  if (!curl) {
    YLOG(LOG_NORMAL, "Failed to create curl handle for %s", url);
    return;
  }
  SetLoopRequestLimit(curl.get());
  MemoryStruct mem{nullptr, 0};
  CurlList headers = YuidHeaderList();
  if (headers) curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, writeCallback);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &mem);
  CURLcode code = curl_easy_perform(curl.get());
  long status = 0;
  if (code != CURLE_OK) {
    YLOG(LOG_VERBOSE, "Unable to retrieve inventory frequency from server, curlCode=%d", code);
  } else {
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status == 204) {
      YLOG(LOG_VERBOSE, "HTTP Request %s succeeded, HTTP status=%ld, no data returned", url, status);
    } else if (status == 200 && mem.memory) {
      std::string text(mem.memory, strnlen(mem.memory, mem.size));
      if (text.empty()) {
        YLOG(LOG_NORMAL, "Should never get here, mem.size<=0 and non-null memory ptr?");
      } else {
        YLOG(LOG_VERBOSE, "Inventory frequency retreived from server is %s", text.c_str());
        std::string path = UserDataDir() + "INVENTORY_FREQUENCY";
        if (!SafeReplaceOwnFile(path.c_str(), text, 0644, "SaveInventoryFrequencyForWatchDog")) {
          YLOG(LOG_NORMAL, "Unable to open file for write: %s", path.c_str());
        }
      }
    } else if (status == 200) {
      YLOG(LOG_NORMAL, "HTTP Request %s got 200, but no data", url);
    } else {
      YLOG(LOG_VERBOSE, "HTTP Request %s failed, HTTP Error code=%ld", url, status);
    }
  }
  free(mem.memory);
}
