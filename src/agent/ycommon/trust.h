// Trust in the appliance: the public keys (SPKI SHA-256, "sha256//<base64>", the form libcurl's
// CURLOPT_PINNEDPUBLICKEY takes) of the appliance's hosts, learnt at the first TLS contact or
// recorded at install, kept in one file of the data folder ("trust.pins", root's own, 0600).
//
// The rules, per appliance host and per service (the link and the web service each have their
// own TLS endpoint and may present different keys):
// - a pinned host's later handshakes must present the pinned key, else the connection ends
//   before a byte of the protocol moves;
// - a host that has any entry is never spoken to in plain text again;
// - once any pin was enrolled (VEQTools trust pin), nothing is pinned at first contact except a
//   host the trusted appliance itself named (a redirect or a reset over a pinned link), and the
//   appliance searches never use plain text.
#pragma once

#include <curl/curl.h>
#include <time.h>

#include <string>
#include <string_view>
#include <vector>

constexpr const char* kTrustFileName = "trust.pins";
// The file is small: a few hosts, each with a line or three.
constexpr size_t kTrustFileMax = 64 * 1024;
constexpr size_t kTrustEntriesMax = 256;

enum class TrustService { kLink, kWeb };

struct TrustEntry {
  std::string host;
  std::string service;  // "link", "web" or "*" (both)
  std::string pin;      // "sha256//<b64>[;sha256//<b64>...]", or "-" (allowed, not learnt yet)
  long long when = 0;   // seconds since the epoch
  std::string how;      // "enrolled", "first-contact" or "vouched-by:<host>"
};

// One pin, or several joined by ";": each "sha256//" and 44 characters of Base64.
bool IsValidPin(std::string_view pin);
// Parses the file's text; false (with the line's number and why in *error) at the first line that
// is not an entry. Comments ("#") and empty lines are skipped.
bool TrustParse(std::string_view text, std::vector<TrustEntry>* out, std::string* error);
std::string TrustFormat(const std::vector<TrustEntry>& entries);

// The file's path in the data folder.
std::string TrustFilePath();
// Reads the file (a missing one is empty); false, logged, when it cannot be read or parsed: the
// callers then trust nobody.
bool TrustLoad(std::vector<TrustEntry>* out);
// Replaces the file whole (0600). False, logged, on failure.
bool TrustSave(const std::vector<TrustEntry>& entries);

// Asks libcurl to record the peer's certificate of the handle's handshakes (before perform).
void TrustPrepare(CURL* curl);
// The SPKI pin of the TLS peer of the handle's last handshake; empty when there is none.
std::string TrustPeerPin(CURL* curl);

// Decides about a connection that completed its handshake (`https`) or its TCP connect (plain)
// to `host`. True when the protocol may go on; a first contact that is allowed is pinned here.
// Every refusal is logged under `tag` with the host and both pins.
bool TrustCheckPeer(CURL* curl, const std::string& host, bool https, TrustService service,
                    const char* tag);
// Whether an appliance search may try plain text on `host`: no entry for it and not enrolled.
bool TrustSearchPlainAllowed(const std::string& host);
// Whether plain text to `host` is refused for any request: the host has an entry.
bool TrustHostKnown(const std::string& host);
// The pin a request to the web service of `host` must meet ("" when none is known yet).
std::string TrustWebPin(const std::string& host);
// Lets `newHost` be pinned at its first contact: the appliance `byHost`, reached over a pinned
// link, named it. A host that has an entry keeps it.
bool TrustVouch(const std::string& newHost, const std::string& byHost);

// Whether the current link passed the pin check (set and read on the event-loop thread).
void TrustSetLinkPinned(bool pinned);
bool TrustLinkPinned();
