// The sections of the diagnostics plugin's answer. Each appends "key=value" lines to the answer.
// The file sections read the agent's own files, read-only and within size caps; they may still
// take a while on a slow disk, so they run on the worker thread, never on the event loop.
#pragma once

#include <stdint.h>

#include <string>

namespace diagnostics {

// What the plugin has learnt about the link from the host's notifications.
struct LinkSnapshot {
  const char* state;  // "connected", "disconnected" or "stopping"
  int64_t since;      // epoch seconds of the last change of state
  uint32_t connects;
  uint32_t redirects;
};

void AddLine(std::string* out, const char* key, const std::string& value);

void ReportVersion(const std::string& machineId, std::string* out);
void ReportUptime(std::string* out);
void ReportLink(const LinkSnapshot& link, int64_t now, std::string* out);
// `appDataDir` and `installDir` end with "/", as the host hands them over.
void ReportScheduler(const std::string& appDataDir, int64_t now, std::string* out);
void ReportCache(const std::string& installDir, const std::string& appDataDir, std::string* out);

}  // namespace diagnostics
