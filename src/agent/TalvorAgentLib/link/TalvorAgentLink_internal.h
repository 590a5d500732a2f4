// Test-only views of the link: the candidate lists of both endpoint searches as pure functions
// of the settings they read, and the URL parse both searches apply to a found candidate.
#pragma once

#include <string>
#include <vector>

#include "config/veqconfig.h"

struct LinkSearchSettings {
  std::string host;
  int port = kDefaultVeqPort;  // veqport
  std::string vequrl;
  std::string lasthost;
  std::string redirectedHost;
  bool sslRequired = false;
  bool sslRedirected = false;
};

struct WebSearchSettings {
  std::string host;
  int port = 443;  // webport
  std::string weburl;
  std::string vequrl;
  std::string lasthost;
  bool sslRequired = false;
  bool savePending = false;
};

std::vector<std::string> LinkCandidates(const LinkSearchSettings& s);
std::vector<std::string> WebCandidates(const WebSearchSettings& s);

struct FoundUrl {
  bool ok = false;  // scheme and host were found
  std::string scheme;
  std::string host;
  int port = 0;     // 0 when the URL names none
  std::string url;  // rebuilt: "%s://%s:%d", or "%s://%s" without a port
};
FoundUrl ParseFoundUrl(const std::string& url);
