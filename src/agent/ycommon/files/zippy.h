// gzip files written with zlib.
#pragma once

#include <stddef.h>

// Writes the gzip-compressed content of the file `source` to `gzPath`, streaming it in chunks.
// Returns 1 on success; 0 on any failure, silently for an empty source (so that an empty file
// is never uploaded compressed). A full disk or a failed close is a failure.
int GZipFile(const char* gzPath, const char* source);

// Writes `length` bytes of `data` gzip-compressed to `gzPath`. Returns 1 or 0.
int MakeGZipFile(const char* gzPath, const void* data, size_t length);
