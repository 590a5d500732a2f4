// The time limits of a script's steps: the runner (tools/runybot) enforces each step's own, and
// the agent bounds a whole run by their sum, so that one script can never hold the scheduler.
#pragma once

#include <libxml/tree.h>

// A run step's limit when its "timeout" attribute is missing or out of range, and the range.
constexpr long kYbotStepDefaultSeconds = 600;
constexpr long kYbotStepMaxSeconds = 86400;
// A download step's whole transfer.
constexpr long kYbotDownloadSeconds = 3600;
// What the runner may take beyond its steps (reading the document, writing its log).
constexpr long kYbotRunnerSlackSeconds = 60;
// No run takes longer, whatever its steps say.
constexpr long kYbotRunMaxSeconds = 2 * 86400;

// The limit of one step element: a run step's "timeout" (1 to kYbotStepMaxSeconds, else the
// default), kYbotDownloadSeconds for a download, 0 for anything else (it fails at once).
long YbotStepLimitSeconds(xmlNode* step);
// The longest a run of the script document at `path` may take: its steps' limits and the
// runner's slack, at most kYbotRunMaxSeconds. A document that cannot be read runs no step.
long YbotRunLimitSeconds(const char* path);
