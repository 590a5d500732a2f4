#include "process/cmdoutput.h"

#include <signal.h>

#include <functional>
#include <string_view>

#include "log/ylog.h"
#include "process/yrun.h"

namespace ycommon {

namespace {

// Output quoted in a log line is cut to this many bytes.
constexpr size_t kLoggedOutput = 1024;

// fgets with a 512-byte buffer hands a line over in pieces of at most this many characters.
constexpr size_t kPieceMax = 511;

std::string Logged(const std::string& output) {
  return output.substr(0, kLoggedOutput);
}

// The end of the piece of `text` starting at `from` that fgets would return: through the next
// line feed, or kPieceMax characters. npos when the text does not hold it whole yet (`atEnd`:
// the text is complete, and its rest is the last piece).
size_t PieceEnd(const std::string& text, size_t from, bool atEnd) {
  if (from >= text.size()) return std::string::npos;
  size_t limit = from + kPieceMax;
  size_t lineFeed = text.find('\n', from);
  if (lineFeed != std::string::npos && lineFeed < limit) return lineFeed + 1;
  if (text.size() >= limit) return limit;
  return atEnd ? text.size() : std::string::npos;
}

ProcessResult RunShellCommand(const std::string& command,
                              std::function<bool(const std::string&)> enough = nullptr) {
  return ReadCommandOutput({"/bin/sh", "-c", command}, kMaxCommandOutput, ChildStream::kInherit,
                           std::move(enough));
}

}  // namespace

std::string GetResultForSystem(const std::string& command) {
  ProcessResult r = RunShellCommand(command);
  if (!r.ran()) {
    YLOG(LOG_VERBOSE, "[%s] Error: Could not run command: %s", __func__, command.c_str());
    return std::string();
  }
  if (r.outCut) {
    YLOG(LOG_VERBOSE, "[%s] Error: output of command %s cut at %zu bytes", __func__,
         command.c_str(), kMaxCommandOutput);
  }
  int status = ExitStatus(r);
  if (r.waitFailed) {
    YLOG(LOG_VERBOSE, "[%s] Error: pclose failed, command: %s, result: %s", __func__,
         command.c_str(), Logged(r.out).c_str());
  } else if (status != 0) {
    YLOG(LOG_VERBOSE, "[%s] Error: command failed, command: %s, exitStatus(%d), result: %s",
         __func__, command.c_str(), status, Logged(r.out).c_str());
  }
  return r.out;
}

bool cmd2string(std::string& output, const std::string& command, const std::string& marker) {
  // Where the piece holding the marker lies, once found; pieces before `scanned` hold none.
  size_t scanned = 0;
  size_t markerAt = std::string::npos;
  size_t markerEnd = 0;
  auto findMarker = [&](const std::string& text, bool atEnd) {
    for (size_t end; (end = PieceEnd(text, scanned, atEnd)) != std::string::npos; scanned = end) {
      if (std::string_view(text).substr(scanned, end - scanned).find(marker) != std::string::npos) {
        markerAt = scanned;
        markerEnd = end;
        return true;
      }
    }
    return false;
  };
  std::function<bool(const std::string&)> enough;
  if (!marker.empty()) enough = [&](const std::string& text) { return findMarker(text, false); };
  ProcessResult r = RunShellCommand(command, enough);
  if (!r.ran()) {
    YLOG(LOG_VERBOSE, "[%s] Could not popen(%s)", __func__, command.c_str());
    return false;
  }
  // Having stopped reading at the marker, a command still writing ends on a broken pipe: that
  // is our doing, not its failure.
  bool stoppedAtMarker = markerAt != std::string::npos;
  if (!marker.empty() && !stoppedAtMarker) findMarker(r.out, true);
  output = markerAt != std::string::npos ? r.out.substr(markerAt, markerEnd - markerAt) : r.out;
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  if (r.waitFailed || r.timedOut) return false;
  int status = ExitStatus(r);
  if (status != 0 && !(stoppedAtMarker && status == 128 + SIGPIPE)) return false;
  return !r.out.empty() || marker.empty();
}

std::pair<std::string, std::string> SplitKeyValue(const std::string& line,
                                                  const std::string& separator) {
  size_t first = line.find_first_not_of(' ');
  if (first == std::string::npos) return {std::string(), std::string()};
  size_t sep = separator.empty() ? std::string::npos : line.find(separator, first + 1);
  if (sep == std::string::npos) return {std::string(), line.substr(first)};
  std::string key = line.substr(first, sep - first);
  size_t valueStart = line.find_first_not_of(' ', sep + separator.size());
  std::string value = valueStart == std::string::npos ? std::string() : line.substr(valueStart);
  return {key, value};
}

int LineIndentation(const std::string& line) {
  size_t first = line.find_first_not_of(' ');
  return first == std::string::npos ? -1 : static_cast<int>(first);
}

std::vector<Lines> SplitBlocksAtIndent(Lines::const_iterator first, Lines::const_iterator last,
                                       int indent) {
  std::vector<Lines> blocks;
  if (indent < 0) return blocks;
  for (auto it = first; it != last; ++it) {
    if (LineIndentation(*it) == indent) {
      blocks.emplace_back();
    } else if (blocks.empty()) {
      continue;
    }
    blocks.back().push_back(*it);
  }
  return blocks;
}

std::vector<Lines> SplitBlocksAtIndent(const Lines& lines, int indent) {
  return SplitBlocksAtIndent(lines.begin(), lines.end(), indent);
}

}  // namespace ycommon
