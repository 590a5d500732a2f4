// The log folder: the agent's one log and nothing else. It rests on the base folder alone, so that
// every other folder may log.
//
// The rolling log YAgent.log: flag filter, local time, 32-character tags, credential masking,
// console echo, locked append, rollover at 4 MiB and hex dumps.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>

#include "base/lock.h"

constexpr uint32_t LOG_FILE = 0x01;
constexpr uint32_t LOG_CONSOLE = 0x02;
constexpr uint32_t LOG_DEBUG = 0x04;
constexpr uint32_t LOG_DETAIL = 0x10;
constexpr uint32_t LOG_EVENTS = 0x20;
constexpr uint32_t LOG_PAYLOAD = 0x40;

// The flag words the agent's lines are written with.
constexpr uint32_t LOG_NORMAL = LOG_FILE | LOG_CONSOLE;        // 3: every ordinary line
constexpr uint32_t LOG_VERBOSE = LOG_NORMAL | LOG_DEBUG;       // 7: only while debug is on
constexpr uint32_t LOG_VERBOSE_FILE = LOG_FILE | LOG_DEBUG;    // 5: debug, file only
constexpr uint32_t LOG_DETAIL_LINE = LOG_NORMAL | LOG_DETAIL;  // 0x13: the detail category
constexpr uint32_t LOG_EVENTS_LINE = LOG_NORMAL | LOG_EVENTS;  // 0x23: the events category

constexpr int64_t LOG_MAX_SIZE = 4194304;
constexpr int LOG_MAX_FILES = 5;

// Zero-fill before first use. `name` and `path` are written only by LogInitEx, which must not
// race with other threads' messages; `debug`, `debugFlags` and `initialized` are read atomically
// by every message, so change the debug settings at run time through LogSetDebug.
struct LogStruct {
  char name[1024];
  char path[1024];
  volatile uint8_t debug;
  volatile uint32_t debugFlags;
  uint8_t initialized;
  uint8_t lineEndChecked;  // set, under the Lock, once the first append has checked the file's end
  Lock* lock;
};

// The agent's one log record. Initialised by the main thread at start; any thread may log
// through it afterwards.
extern LogStruct g_ls;
// Hex dumps are written only while this is set. Written by the event-loop thread when the link
// connects (from HEX_DMP), read by whichever thread dumps.
extern std::atomic<bool> g_HexDump;

void LogInitEx(LogStruct* log, const char* path, const char* name, uint8_t debug,
               uint32_t debugFlags);
void LogMsgEx(LogStruct* log, uint32_t flags, const char* tag, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Switches debug output at run time. Only atomic stores: safe from a signal handler.
void LogSetDebug(LogStruct* log, uint8_t debug, uint32_t debugFlags);
void LogFileRollover(LogStruct* log, int force);
void LogMsgWrite(LogStruct* log, const char* line);
std::string ScrubSMBPasswords(const std::string& text);
void hex_dump(const char* label, const void* data, size_t length);

// The usual call: the agent's log, the calling function's name as tag.
#define YLOG(flags, ...) LogMsgEx(&g_ls, (flags), __func__, __VA_ARGS__)
