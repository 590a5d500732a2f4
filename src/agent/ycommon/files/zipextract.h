// Extraction of a ZIP archive into a directory, and the reading of one entry into memory.
#pragma once

#include <stddef.h>

#include <string>

// Extracts every entry of `archive` below `directory` (the archive's own directory when it is
// null or empty), creating folders as needed and overwriting existing files. An archive that
// cannot be opened or fails the consistency check is refused before anything is written.
// Entries with an absolute name or a ".." segment and symbolic-link entries are never written;
// they make the result false. `flags` is accepted for callers and has no effect.
bool info_zip_UnzipToDir(const char* archive, const char* directory, int flags);

enum class ZipEntryRead { kOk, kUnusable, kNotFound, kRefused };

// Reads the entry named exactly `name` of `archive` into `out`, writing nothing to disk. An
// archive of more than `maxEntries` entries is refused before any entry is read; an entry is
// refused once more than `maxBytes` come out of it while it is inflated (its recorded size is not
// trusted). kUnusable: the archive cannot be opened, fails the consistency check or the entry's
// data is damaged. Each failure is logged.
ZipEntryRead info_zip_ReadEntry(const char* archive, const char* name, size_t maxBytes,
                                size_t maxEntries, std::string* out);
