// The steps of a script document's <steps> element (docs/runybot.md), kept in one table of kinds,
// kYbotStepKinds: each row names the element, reads it (its texts within their caps and its time
// limit) and carries it out. runybot runs a document's steps through the table (RunYbotSteps),
// and the agent bounds a whole run by the sum of the limits the same rows give
// (YbotRunLimitSeconds), so that one script can never hold the scheduler. An element no row
// names is an unknown step: it fails the run at once and adds nothing to its bound.
//
// A new kind is a row of kYbotStepKinds in ybotsteps.cpp, with its parse and run functions
// beside it, and a line in docs/runybot.md's table.
#pragma once

#include <libxml/tree.h>
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

// A run step's limit when its "timeout" attribute is missing or out of range, and the range.
constexpr long kYbotStepDefaultSeconds = 600;
constexpr long kYbotStepMaxSeconds = 86400;
// A download step's whole transfer.
constexpr long kYbotDownloadSeconds = 3600;
// What the runner may take beyond its steps (reading the document, writing its log).
constexpr long kYbotRunnerSlackSeconds = 60;
// No run takes longer, whatever its steps say.
constexpr long kYbotRunMaxSeconds = 2 * 86400;
// Longest `run` command (well below the kernel's limit for one argument) and longest `url` or
// `file` attribute.
constexpr size_t kYbotCommandMax = 64 * 1024;
constexpr size_t kYbotStepValueMax = 4096;

struct YbotStep;

// What a step is run with: the script it belongs to and the log of this run.
struct YbotStepContext {
  int32_t id = 0;
  std::string version;
  std::string event;                            // "BOOTUP", "LOGON", or empty
  std::function<void(const std::string&)> log;  // appends to the run log
};

// One kind of step. `parse` reads the element into `out` (kind and name already set), its time
// limit included; false, with the reason in `error`, for a text over its cap. `run` carries the
// step out, logging what it does, and returns its status (0: success).
struct YbotStepKind {
  const char* name;
  bool (*parse)(xmlNode* element, YbotStep* out, std::string* error);
  int (*run)(const YbotStep& step, const YbotStepContext& context);
};

// A step element as read (not yet carried out). The fields below `limitSeconds` are those of the
// kinds that use them.
struct YbotStep {
  const YbotStepKind* kind = nullptr;  // null: no kind of this name
  std::string name;                    // the element's name
  long limitSeconds = 0;               // what the step may take; 0 for an unknown one
  std::string command;                 // run: the text for /bin/sh -c
  std::string url, file;               // download
};

// The row for an element name, or null.
const YbotStepKind* FindYbotStepKind(const char* name);
// Reads one step element through its kind's row. False, with the reason (naming the element) in
// `error`, for an unknown kind or a text over its cap.
bool ParseYbotStep(xmlNode* step, YbotStep* out, std::string* error);
// The limit of one step element, 0 for one that fails at once (unknown, or over a cap).
long YbotStepLimitSeconds(xmlNode* step);
// The longest a run of the script document at `path` may take: its steps' limits and the
// runner's slack, at most kYbotRunMaxSeconds. A document that cannot be read runs no step.
long YbotRunLimitSeconds(const char* path);
// Runs the step elements of `steps` in order, each logged as "step <n>: " and what its kind logs.
// The first failure ends the run. Returns 0 when every step succeeded, else 1.
int RunYbotSteps(xmlNode* steps, const YbotStepContext& context);
