// What the link's source files share among themselves and nobody else uses: the current-client
// lock, the link handle's error text, and small helpers of more than one of them.
//
// The files: TalvorAgentLink.cpp (link state, client release, pass end), _search (both endpoint
// searches), _connect (connect, back-off, reconnect), _io (socket reads and writes, the client's
// event), _dispatch (parsing and handling what the appliance sends), _host (the host entries and
// the exit-code list), _inventory (the inventory frequency).
#pragma once

#include <curl/curl.h>
#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <string>

#include "TalvorAgentLink.h"

namespace agentlink {

// A connect whose socket cannot be had is tried again this many times, then given up.
constexpr int kNoSocketRetries = 3;
constexpr size_t kCandidateMax = 275;

// Guards `me->client` against the host entries on other threads: they check "is this still the
// current client" and pack while holding it, and a client is unhooked under it before it is
// freed. Order: this mutex, then a client's send lock.
extern std::mutex g_ClientMutex;
// libcurl's error text of the link handle (main thread only).
extern char g_LinkError[CURL_ERROR_SIZE];

bool BeginsWithNoCase(const std::string& text, const char* prefix);
// The link handle's error text, or libcurl's text of `code` when the handle left none.
std::string LinkErrorText(CURLcode code);
void SetConfigNumber(const char* name, long value);
// The machine identifier header list, or null when no identifier can be read.
CurlList YuidHeaderList();

// Unhooks a client from the link state and frees it with everything it owns; returns its
// identifier. Callers ensure its event is not pending (it belongs to this client's own callbacks).
std::string ReleaseClient(LinkClient* client);
// Frees the pending reconnect timer, if any.
void DropPendingReconnect();

enum class Next { kContinue, kIncomplete, kEnded };
// Parses every complete message in the read buffer. kIncomplete: a message is cut by the end
// of the data read so far; its bytes stay in the buffer for the next read.
Next ProcessMessages(LinkClient* client);

}  // namespace agentlink
