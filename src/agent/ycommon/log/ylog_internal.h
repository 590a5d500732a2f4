// Pieces of the log facility that tests check directly.
#pragma once

#include <stddef.h>

#include <string>

// `name`, ":" when `name` is not empty, and `tag`, padded with spaces or cut to 32 characters.
std::string LogTagText(const char* name, const char* tag);
// The text hex_dump logs, already cut at 4095 characters.
std::string HexDumpText(const char* label, const void* data, size_t length);
// The name of old log file number `n` beside `path` ("" when the file name has no stem).
std::string LogOldFileName(const char* path, int n);
