// Files in the agent's own folders (data, user data, script cache). Each is opened relative to
// its folder with O_NOFOLLOW|O_CLOEXEC, so a link planted in place of one of them is refused,
// never followed; temporary files are created with O_EXCL. Every refusal and failure is logged
// with the file's path and the calling function's name; errno is left as the failing call set it
// (ELOOP for a link, EFBIG for a file over the cap, EINVAL for something that is not a regular
// file).
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <string_view>

// Opens `path` (flags as for open(2); O_NOFOLLOW and O_CLOEXEC are added). A link, or anything
// but a regular file, is refused. Returns the descriptor or -1.
int SafeOpen(const char* path, int flags, mode_t mode, const char* caller);

// Reads a whole regular file of at most `cap` bytes into `out`.
bool SafeReadFile(const char* path, size_t cap, std::string* out, const char* caller);

// Replaces `path` whole: writes a new temporary file beside it, syncs it and renames it over the
// target, so a crash or a full disk leaves the old file or the new one, never a torn one.
bool SafeReplaceFile(const char* path, std::string_view data, mode_t mode, const char* caller);

// The same through the fixed temporary file `tempPath` (for files whose temporary name is known
// to others): a leftover there, or a link (reported), is removed first and the file is created
// anew with O_EXCL, so nothing planted there is ever written through.
bool SafeReplaceFileVia(const char* path, const char* tempPath, std::string_view data,
                        mode_t mode, const char* caller);

// Appends `data` with one write call (creating the file with `mode` when it is missing).
bool SafeAppendFile(const char* path, std::string_view data, mode_t mode, const char* caller);

// Creates a fresh temporary file "<path>.XXXXXX" (O_EXCL, never through a link) and returns its
// descriptor, with its name in `tempPath`; -1 on failure.
int SafeCreateTemp(const char* path, mode_t mode, std::string* tempPath, const char* caller);

// Creates the fixed temporary file `tempPath` for writing (O_EXCL, never through a link): a
// leftover there, or a link (reported), is removed first. Returns the descriptor or -1.
int SafeCreateTempAt(const char* tempPath, mode_t mode, const char* caller);

// Removes `path` when it is a file or a link (the link itself, never what it names).
bool SafeRemove(const char* path, const char* caller);
