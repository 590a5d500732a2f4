// File-name helpers.
#pragma once

#include <string>

// A copy of `name` in which every byte outside A-Z, a-z and 0-9 is replaced by "X"; the length
// never changes (a two-byte UTF-8 character becomes "XX").
std::string sanitizeFilename(const std::string& name);
