// Test-only view of plugin zero's payload grammar.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

constexpr uint32_t kPluginZeroStatusUnknownCommand = 1;

enum class PluginZeroArgument { kIdentifier, kPath, kHost };

struct PluginZeroPayload {
  char command[64];
  PluginZeroArgument kind;
  // The argument line in the field its command takes; only that one is filled.
  char path[1024];      // delete, deletebatch: expanded into the application data directory
  bool pathValid;       // false when the path did not fit or could not be expanded
  char host[1025];      // RESETAGENT
  char identifier[20];  // every other command; longer identifiers are cut
  std::string rest;     // after the second "\n", at most 2048 characters (REBOOT)
};

enum class PluginZeroParse { kOk, kMissingCommand, kMissingArgument };

// Splits the text of one payload (already cut at its length) into its fields.
PluginZeroParse ParsePluginZeroPayload(std::string_view text, PluginZeroPayload* out);
