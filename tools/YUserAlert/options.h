// The alert's command line as the agent writes it, and what each answer leaves for the agent.
#pragma once

#include <string>

#include "alert/yua_marker_mgr.h"

// What the alert can end with; each maps to at most one answer marker.
enum class Answer { kNone, kYes, kNo, kSnooze, kContinue, kCancel };

struct Options {
  std::string suffix, name, message, multiMessage, multiSnoozeMessage, title;
  Answer defaultAnswer = Answer::kNone;
  int timeout = 0;  // seconds; 0 for none
  bool ok = false, yesNo = false, snooze = false, cancel = false, noButtons = false, debug = false,
       fade = false;
};

// Parses "-key=value" and bare flag arguments; false (with a line on stderr) for an unknown
// option, a bad value or a missing suffix.
bool ParseOptions(int argc, char** argv, Options* o);

// Text options arrive as "!ENC!<Base64>!ENC!"; anything else is taken as it stands.
std::string DecodeText(const std::string& value);

// Turns "@(...)" tokens into English; the restart notice's token followed by a number of
// minutes becomes one sentence. One pair of enclosing double quotes is dropped.
std::string ReadableText(std::string text);

// "yes", "no", ... as the -default option spells them; kNone for anything else.
Answer AnswerFromName(const std::string& name);

// The marker an answer leaves for the agent: No and no answer leave none.
YUA_MarkerType AnswerMarker(Answer answer);

// Seconds from a -timeout value or a SETTIMEOUT line: -1 when it is not a number.
int ParseSeconds(const std::string& text);
