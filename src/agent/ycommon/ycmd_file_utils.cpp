#include "ycmd_file_utils.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include "handles.h"
#include "ylog.h"

namespace ycommon {

namespace {

// Output quoted in a log line is cut to this many bytes.
constexpr size_t kLoggedOutput = 1024;

struct CloseResult {
  bool closeFailed = false;
  bool killedBySigpipe = false;
  int exitStatus = 0;  // 128 + signal number for a command ended by a signal
};

CloseResult ClosePipe(PipeHandle pipe) {
  CloseResult r;
  int status = pclose(pipe.release());
  if (status == -1) {
    r.closeFailed = true;
  } else if (WIFEXITED(status)) {
    r.exitStatus = WEXITSTATUS(status);
    // The shell reports a child it lost to a signal as 128 + the signal number.
    r.killedBySigpipe = r.exitStatus == 128 + SIGPIPE;
  } else if (WIFSIGNALED(status)) {
    r.exitStatus = 128 + WTERMSIG(status);
    r.killedBySigpipe = WTERMSIG(status) == SIGPIPE;
  }
  return r;
}

std::string Logged(const std::string& output) {
  return output.substr(0, kLoggedOutput);
}

}  // namespace

std::string GetResultForSystem(const std::string& command) {
  PipeHandle pipe(popen(command.c_str(), "re"));
  if (!pipe) {
    YLOG(LOG_VERBOSE, "[%s] Error: Could not run command: %s", __func__, command.c_str());
    return std::string();
  }
  std::string output;
  bool capped = false;
  char chunk[1024];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), pipe.get())) > 0) {
    if (output.size() + n > kMaxCommandOutput) {
      // Keep draining so the command is not stopped by a broken pipe halfway through.
      capped = true;
      continue;
    }
    output.append(chunk, n);
  }
  if (capped) {
    YLOG(LOG_VERBOSE, "[%s] Error: output of command %s cut at %zu bytes", __func__, command.c_str(),
         kMaxCommandOutput);
  }
  CloseResult r = ClosePipe(std::move(pipe));
  if (r.closeFailed) {
    YLOG(LOG_VERBOSE, "[%s] Error: pclose failed, command: %s, result: %s", __func__, command.c_str(),
         Logged(output).c_str());
  } else if (r.exitStatus != 0) {
    YLOG(LOG_VERBOSE, "[%s] Error: command failed, command: %s, exitStatus(%d), result: %s", __func__,
         command.c_str(), r.exitStatus, Logged(output).c_str());
  }
  return output;
}

bool cmd2string(std::string& output, const std::string& command, const std::string& marker) {
  PipeHandle pipe(popen(command.c_str(), "re"));
  if (!pipe) {
    YLOG(LOG_VERBOSE, "[%s] Could not popen(%s)", __func__, command.c_str());
    return false;
  }
  output.clear();
  bool readLine = false;
  bool stoppedAtMarker = false;
  char line[512];  // at most 511 characters per read, as a line may be longer
  while (fgets(line, sizeof(line), pipe.get()) != nullptr) {
    readLine = true;
    if (!marker.empty() && strstr(line, marker.c_str()) != nullptr) {
      output = line;
      stoppedAtMarker = true;
      break;
    }
    if (output.size() + strlen(line) <= kMaxCommandOutput) output += line;
  }
  CloseResult r = ClosePipe(std::move(pipe));
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  if (r.closeFailed) return false;
  // Having stopped reading at the marker, a command still writing ends on a broken pipe: that
  // is our doing, not its failure.
  if (r.exitStatus != 0 && !(stoppedAtMarker && r.killedBySigpipe)) return false;
  return readLine || marker.empty();
}

std::vector<std::string> SplitString(const std::string& text, const std::string& separator) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  if (separator.empty()) {
    pieces.push_back(text);
    return pieces;
  }
  size_t pos = 0;
  while (true) {
    size_t found = text.find(separator, pos);
    if (found == std::string::npos) {
      pieces.push_back(text.substr(pos));
      break;
    }
    pieces.push_back(text.substr(pos, found - pos));
    pos = found + separator.size();
    if (pos >= text.size()) break;
  }
  return pieces;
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
