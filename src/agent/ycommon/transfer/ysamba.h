// SMB share access: parsing SMB URLs, mounting a share on a private temporary directory for the
// length of one operation, copying one file to or from it, and the plain local file copy.
//
// On Linux a share is mounted with `mount -t cifs` (mount.cifs), found through PATH and run
// from an argument vector without a shell. The user name, password and domain travel in a 0600
// credentials file that is removed as soon as the mount command has ended, never in an argument
// list or a log line; the mount options keep every other local user out of the mounted share.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

#include "transfer/location.h"

// Sizes of the buffers that ParseSMBUrl fills.
constexpr size_t kSmbCredentialSize = 1024;  // user, password, domain
constexpr size_t kSmbShareSize = 4098;       // share, full
constexpr size_t kSmbMountPointSize = 1024;

// Splits "smb://[[domain;]user[:password]@]host/share[/path]" ("smb://" in any case). The
// credentials end at the last "@" before the first "/" after the host (a protected "!ENC!"
// value is skipped whole while looking for that "/"); the first ":" of the credentials starts
// the password, which is decrypted when it is a protected value; the first ";" of the user part
// ends the domain; an empty domain becomes ".". share gets "\\host\share", full the same
// followed by the rest of the URL ("/path"). Buffers: user, password and domain
// kSmbCredentialSize bytes, share and full (full may be null) kSmbShareSize. Returns 1, or 0 for
// a text that is no SMB URL, a null buffer, or a part too long for its buffer (never cut).
int ParseSMBUrl(const char* url, char* user, char* password, char* domain, char* share, char* full);

// The path inside the share ("/dir/file", empty for the share itself) from ParseSMBUrl's share
// and full texts. False (logged) when full does not start with share or a segment of the path is
// "..", which would reach outside the mount point.
bool SMBPathInShare(const char* share, const char* full, std::string* path);

// Mounts share ("\\host\share") on a new directory "/tmp/mntPtXXXXXX" and writes its path into
// mountPoint (kSmbMountPointSize bytes). User and password must not be empty; a domain of "." or
// "" is left out. Returns 1 or 0 (logged; the directory is removed again).
int MountSMBShare(const char* share, const char* user, const char* password, const char* domain,
                  char* mountPoint);
// Unmounts and removes the mount point. Returns 1 or 0 (0 for null; a failed unmount leaves the
// directory in place).
int UnMountSMBShare(const char* mountPoint);

// Mounts the share of a parsed location (scheme kSmb), runs action with the mount point
// ("/tmp/mntPtXXXXXX", no slash at the end: the location's path follows it) and unmounts again
// whatever the action did. False when the share could not be mounted: the action has not run,
// MountSMBShare has logged why and the caller adds its own line.
bool WithMountedShare(const Location& share, const std::function<void(const std::string&)>& action);

// Copies the file named by an SMB URL to a local path. Result code: 99 on failure, 1026 when the
// share could not be mounted, 1022 when the local disk is full. Returns 1 or 0.
int DownloadSMBFile(const char* url, const char* destination, uint32_t* code);
// Copies a local file to the location named by an SMB URL, creating missing folders in the share.
// Result code: 99 on failure, 1026 when the share could not be mounted, 1021 when the share is
// full. Returns 1 or 0.
int UploadSMBFile(const char* url, const char* source, uint32_t* code);

// The same for a location parsed already (scheme kSmb), as the transfer layer dispatches them:
// mount, one copy, unmount.
int DownloadSMBFile(const Location& from, const char* destination, uint32_t* code);
int UploadSMBFile(const Location& to, const char* source, uint32_t* code);

// Copies a local file over destination (created 0644, or truncated in place). A file copied
// onto itself is left as it is and counts as copied. A failed read, write or close is a failure;
// errno then tells why (ENOSPC for a full disk). Returns 1 or 0.
int CopyFile(const char* source, const char* destination);
