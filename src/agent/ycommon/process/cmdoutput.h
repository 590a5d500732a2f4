// Running a system command and reading what it prints, and the small parsers for the indented
// key/value reports that system tools print (the network report among them).
//
// The commands run through /bin/sh: callers pass fixed command texts, never outside input. A
// command still running after CommandOutputTimeoutMs() (yrun.h) is killed with its process group.
#pragma once

#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

#include "base/ystring.h"

namespace ycommon {

// More output than this is read and dropped, so that a runaway command cannot exhaust memory.
constexpr size_t kMaxCommandOutput = 16 * 1024 * 1024;

// Everything the command wrote to its standard output, up to kMaxCommandOutput (empty when it
// could not be started).
// A command that fails still gives its output; the failure is logged at debug level.
std::string GetResultForSystem(const std::string& command);

// Runs the command and collects its output line by line. With a non-empty `marker`, the first
// line containing it becomes the whole output and reading stops. Trailing line feeds and carriage
// returns are removed. True when the command ran and exited with status 0, and a line was read
// or `marker` is empty. `output` is left unchanged when the command could not be started.
bool cmd2string(std::string& output, const std::string& command, const std::string& marker);

// (key, value) of a line such as "      MAC Address: 00:11:22:33:44:55": the key runs from the
// first non-space character to the separator (which is not looked for at that first character),
// the value from the first non-space character after the separator to the end. Without a
// separator the key is empty and the value is the line without its indentation.
std::pair<std::string, std::string> SplitKeyValue(const std::string& line,
                                                  const std::string& separator);

// Number of spaces before the first non-space character (tabs count as non-space); -1 for an
// empty line or one made only of spaces, which never matches an indentation level.
int LineIndentation(const std::string& line);

using Lines = std::vector<std::string>;

// Groups the lines into blocks, each starting at a line indented by exactly `indent` spaces and
// running up to the next such line. Lines before the first block start are dropped.
std::vector<Lines> SplitBlocksAtIndent(Lines::const_iterator first, Lines::const_iterator last,
                                       int indent);
std::vector<Lines> SplitBlocksAtIndent(const Lines& lines, int indent);

}  // namespace ycommon
