// Test-only view of plugin zero's payload grammar.
#pragma once

#include <atomic>

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <string_view>

#include "yreboot.h"

constexpr uint32_t kPluginZeroStatusUnknownCommand = 1;

// Which field a command's argument line fills; kReboot is an identifier whose payload rest is a
// reboot string, parsed on receipt.
enum class PluginZeroArgument { kIdentifier, kPath, kHost, kReboot };

struct PluginZeroPayload {
  char command[64];
  PluginZeroArgument kind;
  // The argument line in the field its command takes; only that one is filled.
  char path[1024];       // delete, deletebatch: expanded into the application data directory
  bool pathValid;        // false when the path did not fit or could not be expanded
  char host[1025];       // RESETAGENT
  char identifier[20];   // every other command; longer identifiers are cut
  std::string rest;      // after the second "\n", at most 2048 characters (REBOOT)
  RebootRequest reboot;  // REBOOT: `rest` parsed
};

enum class PluginZeroParse { kOk, kMissingCommand, kMissingArgument, kBadRebootString };

// Splits the text of one payload (already cut at its length) into the fields its command takes.
PluginZeroParse ParsePluginZeroPayload(std::string_view text, PluginZeroPayload* out);

constexpr uint32_t kPluginZeroStatusFailed = 99;
constexpr uint32_t kPluginZeroStatusNotFound = 999;
constexpr uint32_t kPluginZeroStatusRebootPending = 92;

// Removes a local file or a file on an SMB share, then its emptied parent folders. Status: 0
// done or absent, 1 not attempted (bad path, share not mountable), 99 still there afterwards.
bool FileDelete(const char* path, uint32_t* statusCode);
// Downloads the zip at `url` into a private work directory, reads its manifest.txt (only that
// entry, into memory, capped in size and in the archive's entry count) and removes every file it
// lists, relative paths below the application data directory. True when every listed file was
// removed. The download is bounded: at most kBatchArchiveMax bytes, at most kBatchSeconds (the
// environment variable VEQ_TEST_BATCH_SECONDS shortens it for tests), and `cancel` (may be null)
// ends it within about a second.
constexpr uint64_t kBatchArchiveMax = 16u << 20;
constexpr long kBatchSeconds = 300;
bool DeleteBatch(const char* url, const std::atomic<bool>* cancel = nullptr);
// The status recorded for `msgId` on the first line naming it, else 999.
uint32_t GetExitCode(FILE* file, uint32_t msgId);
// `text` as a message id: decimal digits within 32 bits, nothing else.
bool ParseMessageId(const char* text, uint32_t* msgId);
