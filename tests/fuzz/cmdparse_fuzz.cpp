// libFuzzer target for the command output parsers, checked by what their results must rebuild:
// - SplitString: the pieces joined with the separator give the text back (less one trailing
//   separator), and no piece holds the separator;
// - SplitKeyValue: indentation, key, separator, spaces and value give the line back;
// - SplitBlocksAtIndent: the blocks joined give the lines from the first block start on, each
//   block starts with the only line in it indented exactly as asked.
#include <fuzzer/FuzzedDataProvider.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "fuzz_check.h"
#include "log/ylog.h"
#include "process/cmdoutput.h"

// The target links only the parsers; log lines go nowhere.
LogStruct g_ls;
void LogMsgEx(LogStruct*, uint32_t, const char*, const char*, ...) {}

namespace {

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

void CheckSplitString(const std::string& text, const std::string& separator) {
  std::vector<std::string> pieces = SplitString(text, separator);
  if (text.empty()) {
    Check(pieces.empty());
    return;
  }
  Check(!pieces.empty());
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    Check(pieces[i].find(separator) == std::string::npos);
    if (i > 0) joined += separator;
    joined += pieces[i];
  }
  // A trailing separator gives no empty last piece; it is the only text not in the pieces.
  Check(joined == text || (joined + separator == text && EndsWith(text, separator)));
}

void CheckKeyValue(const std::string& line, const std::string& separator) {
  auto [key, value] = ycommon::SplitKeyValue(line, separator);
  size_t start = line.find_first_not_of(' ');
  if (start == std::string::npos) {
    Check(key.empty() && value.empty());
    return;
  }
  size_t sep = line.find(separator, start + 1);
  if (sep == std::string::npos) {
    Check(key.empty() && value == line.substr(start));
    return;
  }
  // line = indentation + key + first separator after the key's first character + spaces + value
  Check(sep == start + key.size() && line.compare(start, key.size(), key) == 0);
  size_t after = sep + separator.size();
  while (after < line.size() && line[after] == ' ') ++after;
  Check(line.substr(after) == value);
}

void CheckBlocks(const std::vector<std::string>& lines, int indent) {
  std::vector<ycommon::Lines> blocks = ycommon::SplitBlocksAtIndent(lines, indent);
  size_t first = 0;
  while (first < lines.size() && ycommon::LineIndentation(lines[first]) != indent) ++first;
  std::vector<std::string> joined;
  for (const ycommon::Lines& block : blocks) {
    Check(!block.empty() && ycommon::LineIndentation(block.front()) == indent);
    for (size_t i = 1; i < block.size(); ++i) Check(ycommon::LineIndentation(block[i]) != indent);
    joined.insert(joined.end(), block.begin(), block.end());
  }
  Check(joined == std::vector<std::string>(lines.begin() + first, lines.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  FuzzedDataProvider in(data, size);
  const int indent = in.ConsumeIntegralInRange<int>(0, 8);
  std::string separator = in.ConsumeRandomLengthString(4);
  const std::string text = in.ConsumeRemainingBytesAsString();
  if (separator.empty()) separator = ":";

  CheckSplitString(text, separator);
  CheckSplitString(text, "\n");
  CheckSplitString(text, ", ");
  std::vector<std::string> lines = SplitString(text, "\n");
  for (const std::string& line : lines) {
    CheckKeyValue(line, ":");
    CheckKeyValue(line, separator);
  }
  CheckBlocks(lines, indent);
  return 0;
}
