// The files folder: files and folders on the local disk: the agent's folders made when missing
// (dirs.h), path tests and deletion (fs.h), files read, appended and replaced whole without
// following a planted link (safefile.h), and the archives the agent writes and unpacks (zippy.h,
// zipextract.h).
//
// File system helpers: path tests, directory creation, deletion of files and emptied folders,
// and the expansion of relative paths into the application data directory.
// Every operation returns true on success; errno is left as the failing call set it.
// A path that does not fit its buffer is refused with ENAMETOOLONG, never cut and acted on.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <sys/types.h>

#include <string>

bool FileExists(const char* path);
// A directory, or a link to one (an administrator may move the agent's folders elsewhere).
bool IsDirectory(const std::string& path);
// "file", "folder", "link", "FIFO" or "special file", for log lines about what was found at a
// name the agent owns.
const char* FileKindName(mode_t mode);
bool FileSize(const char* path, int64_t* size);
bool IsAbsolutePath(const char* path);
bool dir_exists(const char* path);
// The text before the last "/" of `path`; false when the only "/" is the first character or
// there is none. `size` is the size of `destination`.
bool Dirname(char* destination, size_t size, const char* path);
bool ChangeWorkingDir(const char* path);
bool Touch(const char* path);
bool CreateDir(const char* path, int* error);
bool CreateDirAndFullPath(const char* path, int* error);
bool mkdir_p(const char* path);
bool DeleteFileOrEmptyDir(const char* path);
bool DeleteFolderContentsRecursive(const char* path);
bool DeleteFolderRecursive(const char* path);
// Removes the file, then each parent folder upward while it is empty; a folder directly under
// "/" is never removed. False when the file is still there afterwards.
bool DeleteFileAndFolders(const char* path);
// The same, never removing `top` (for example a mount point) or anything above it.
bool DeleteFileAndFoldersBelow(const char* path, const char* top);
void RecursiveDirDelete(const char* path);
// Makes a relative path absolute in place by putting the application data directory in front;
// a URL (any "<scheme>://...") is left as it is.
// Returns false (and leaves the buffer unchanged) when the result does not fit `size`.
bool ExpandFilePath(char* buffer, size_t size);
// "<scheme>://" in front, the scheme a letter followed by letters, digits, "+", "-" and ".": a
// URL, which the transfers take as it is (and refuse when they know no such scheme).
bool HasUrlScheme(const char* text);
bool ExpandFilePathEx(char* buffer, size_t size, bool relativeToData);
