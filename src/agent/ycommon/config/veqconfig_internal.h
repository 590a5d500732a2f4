// Pieces of the configuration store that tests check directly.
#pragma once

#include <map>
#include <string>

// The rewrite map as the last ConfigLoadFile(true, ...) left it.
std::map<std::string, std::string> ConfigRewriteMapForTest();
