// The script cache: the list of active scripts ("ybots.xml" in the cache directory), read from
// disk and, when it is damaged or the updater asks, rebuilt from the appliance's configuration
// answer; and the script documents, looked up in the cache and downloaded on request.
//
// Every fetch downloads into a private temporary name, so fetches on different threads never
// share a file, and every file is put in place by a rename, so no reader ever sees half of one.
// Fetches of the list are serialised: a refresh never runs twice at once.
#pragma once

#include <stdint.h>

#include <string>

// Most entries the active-script list may hold; the caps on the list and on the configuration
// answer follow from it.
constexpr int32_t kYbotCatalogueMax = 200000;
// Bytes one entry of the list or the answer may take (a version of the longest kind with its id
// and tags): the cap on either file, and on fetching the answer, follows the catalogue.
constexpr size_t kYbotListEntryBytes = 512;
constexpr size_t kYbotListBytesMax = static_cast<size_t>(kYbotCatalogueMax) * kYbotListEntryBytes;

// One entry of the active-script list.
struct YBotDesc {
  int32_t id;
  char* version;  // owned; null when the entry had none
};

// The list read from the cache (parsed again only when the file changed). A list that cannot be
// parsed is fetched anew once (and read back without a second fetch). Outputs are set to none
// and 0 first.
void GetActiveYbotsListFromCache(YBotDesc** list, int32_t* count);
// Fetches the configuration answer, applies its values, rewrites the list and returns it.
int GetActiveYbotsListFromServer(YBotDesc** list, int32_t* count);
// Applies company name and splash text of an answer file to the automatic configuration.
void SaveConfigInfo(const char* path);
// Writes the list document from an answer file. Items with an unsafe version are left out.
int ConvertToYbotsDescXml(const char* answerPath, const char* listPath);
void FreeYBotDesc(YBotDesc** list, int32_t count);

// Path of a script document (free()); with cacheOnly clear a missing one is downloaded first.
// Null for invalid arguments or an unsafe version.
char* GetYbot(int32_t id, const char* version, int cacheOnly);
// Downloads a script document; returns the path it was stored under (free()), or null.
char* FetchAndWriteToCache(int32_t id, const char* version);

// Every fetch is refused as it arrives past its cap (the catalogue kYbotListBytesMax, a document
// kYbotDocumentMax) and ends after five minutes. With `cancel` set, a running fetch is aborted
// within about a second and every new one fails, until it is cleared: for a stop of the agent.
void CancelYbotFetches(bool cancel);

// Results of RefreshYbotCache.
enum class YbotRefresh { kFailed, kUnchanged, kRefreshed };
// One run of the script updater: fetches the configuration answer into *answer; unless it
// equals `previous` (and `force` is clear), applies it, rewrites the list and downloads every
// listed document that is missing. Old documents stay.
YbotRefresh RefreshYbotCache(const std::string& previous, bool force, std::string* answer);
