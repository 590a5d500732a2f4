// Extraction of a ZIP archive into a directory.
#pragma once

// Extracts every entry of `archive` below `directory` (the archive's own directory when it is
// null or empty), creating folders as needed and overwriting existing files. An archive that
// cannot be opened or fails the consistency check is refused before anything is written.
// Entries with an absolute name or a ".." segment and symbolic-link entries are never written;
// they make the result false. `flags` is accepted for callers and has no effect.
bool info_zip_UnzipToDir(const char* archive, const char* directory, int flags);
