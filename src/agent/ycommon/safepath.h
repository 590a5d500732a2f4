// Reaching a folder by an absolute path without letting another local user steer where it leads.
// The path is walked from "/" one folder at a time by descriptor (openat with O_NOFOLLOW); a link
// on the way is followed only when it is root's and stands in a folder where nobody else can
// replace it (a root link such as /lib -> usr/lib), so a link planted by a user is never followed.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

// Called for every folder the walk opens, with its path as walked and whether it is the last
// one; false (with `why` set) ends the walk.
using FolderVisit = std::function<bool(const struct stat& st, const std::string& shown, bool last,
                                       std::string* why)>;

// Opens the folder `path` (absolute) for reading by the walk above. Returns its descriptor or
// -1 with errno (ENOENT for a missing folder, ELOOP for a link it refused) and a reason in `why`.
// With `visit`, every folder on the way must also pass it (errno EPERM otherwise).
int OpenFolderWalked(const std::string& path, std::string* why, const FolderVisit& visit = {});

// True when only root can change what the folder `path` holds: it and every folder above it are
// root's, nobody but root can write it, and every folder above it is either closed to writers
// other than root or sticky (where nobody can rename root's folders). A folder that does not exist
// yet is judged by the nearest one above it that does, where root will make it. Otherwise false
// with the reason (the folder and what is wrong with it) in `why`.
bool IsRootOnlyFolder(const std::string& path, std::string* why);
