// The scripts folder, a library of its own (runybot links it without the rest of the agent): script
// documents and their cache (ybotscommon.h, ybotcache.h), their steps (ybotsteps.h), schedules and
// events (ybotschedule.h, ybotevents.h), the scheduler and its execution state (ybotscheduler.h,
// executionstate.h) and the catalogue updater (ybotupdater.h).
//
// Script documents and the places they live: the cache directory and its file names, the two
// addresses of the appliance's script web service, and what the agent reads out of (and edits
// in) a script document: schedule, events, version, the one-time NOW event.
//
// Every document comes from the network, so it is read with a size cap, network access and DTD
// loading off and entities left unexpanded, and written back through a temporary file and a
// rename. Versions come from the appliance and end up in file names and URLs: a version that
// could leave the cache directory is refused (IsSafeYbotVersion).
//
// Reentrant: nothing is kept between calls, so the scheduler, the event threads and the updater
// may call these at once.
#pragma once

#include <libxml/tree.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/handles.h"
#include "base/version.h"

// Event bits of a script document.
constexpr uint16_t kYbotEventBootup = 1;
constexpr uint16_t kYbotEventLogon = 2;
constexpr uint16_t kYbotEventNow = 4;

// The client version sent to the web service.
constexpr const char* kYbotClientVersion = VEQ_AGENT_VERSION;
// Largest script document or answer the agent reads.
constexpr size_t kYbotDocumentMax = 4 * 1024 * 1024;
// Longest version text taken from the appliance.
constexpr size_t kYbotVersionMax = 255;

// The five schedule texts of a script; each owned (malloc) or null.
struct YbotSchedule {
  char* minutes;
  char* hours;
  char* daysOfMonth;
  char* months;
  char* daysOfWeek;
};

// A version is usable in a file name and a URL: not empty, at most kYbotVersionMax characters,
// no "/", no "..", no control characters.
bool IsSafeYbotVersion(const char* version);

// Files of the script cache: root's alone, as is the cache folder (0700).
constexpr mode_t kYbotCacheFileMode = 0600;
// Narrows the cache of an older agent (0755, files 0644) when there is one: at the agent's start.
void KeepYbotCachePrivate();
// Cache directory (application data directory + "ybots_cache/"), created when missing and kept
// private (0700, files 0600).
int GetYbotCacheDir(char* buffer, size_t size);
// "<cache dir><id>-<version>.xml". Returns 0 (buffer empty) for an unsafe version.
int GetYbotLocalPath(int32_t id, const char* version, char* buffer, size_t size);
// A new fallback directory "<user data dir>tmp/<8 random characters>/".
int GetYbotTempDir(char* buffer, size_t size);
// Whether a file can be written at `path`. An existing file is left as it is.
int IsFileWritable(const char* path);

// The web service base into a 256-byte buffer: "weburl", or the host with its probed web port.
int getWebUrl(char* buffer);
// The two web service addresses; query values are URL-escaped.
void BuildYbotDownloadUrl(char* buffer, size_t size, int32_t id, const char* version);
void BuildYbotConfigUrl(char* buffer, size_t size);

// Reads a document: size-capped, no network, no DTD, entities unexpanded, errors silent. Null on
// failure, with libxml2's message (or the read failure) in `error` when given. A document that
// declares entities is read (with a log line), its references left as written.
XmlDocHandle ReadXmlDocument(const char* path, std::string* error);
// The same for a document in memory of at most `max` bytes; `name` names it in messages.
XmlDocHandle ParseXmlDocument(std::string_view data, const char* name, std::string* error,
                              size_t max = kYbotDocumentMax);
// Text content of a node (an element's text children, or a node list such as an attribute's):
// text and CDATA as they are, an entity reference as "&name;", never its replacement.
std::string XmlNodeText(xmlNode* node);
// The value of `element`'s attribute `name` as XmlNodeText reads it; empty when missing.
std::string XmlAttributeText(xmlNode* element, const char* name);
// First element child of `parent` named `name` (any element when name is null), or null.
xmlNode* FirstElementChild(xmlNode* parent, const char* name);

// Elements of a script document, from its root, following ybots/ybot/config/execute/schedule.
xmlNode* FindConfigElement(xmlNode* root);
xmlNode* FindExecuteElement(xmlNode* root);
xmlNode* FindScheduleElement(xmlNode* root);

int GetYbotSchedule(const char* path, YbotSchedule* schedule);
// Schedule and events of a document read in one parse, with the messages GetYbotSchedule and
// GetYbotEvents log. `out` (zeroed, or filled by an earlier call) is freed and refilled (its
// schedule owned, free with ybotScheduleFree); the flags say what GetYbotSchedule and GetYbotEvents
// would have returned.
struct YbotRunConditions {
  YbotSchedule schedule;
  bool hasSchedule;
  uint16_t events;
  bool hasEvents;
};
void GetYbotRunConditions(const char* path, YbotRunConditions* out);
int GetYbotEvents(const char* path, uint16_t* mask);
// The version attribute as new text (free()), or null when the attribute is missing.
int GetYbotVersion(const char* path, char** version);
void ybotScheduleFree(YbotSchedule* schedule);

// Removes the first NOW event of a document and replaces the file. Returns 1 if one was removed.
int RemoveNowEvent(const char* path);
