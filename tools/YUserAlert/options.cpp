#include "options.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include "base64.h"
#include "yua_controller.h"

namespace {

// Texts beyond this are not something a person reads in an alert.
constexpr size_t kTextMax = 16384;
// A countdown longer than a week is no countdown a user waits for.
constexpr long kSecondsMax = 7L * 24 * 3600;

// The English text of one "@(...)" token.
std::string TokenText(const std::string& token) {
  if (token == "title_patchingreboot") return "Restart required";
  if (token == "name_patchingreboot") return "Restart prompt";
  if (token == "message_patchingreboot") {
    return "Updates were installed on this computer and it needs to restart to finish. "
           "Restart now?";
  }
  if (token == "title_patchingreboot2" || token == "name_patchingreboot2") {
    return "Restart scheduled";
  }
  if (token == "message_patchingreboot2") {
    return "Please save your work: this computer will restart shortly.";
  }
  std::string words = token;
  for (char& c : words) {
    if (c == '_') c = ' ';
  }
  return words;
}

bool SetFlag(const std::string& key, Options* o) {
  struct Flag {
    const char* name;
    bool Options::*field;
  } static const flags[] = {{"-ok", &Options::ok},
                            {"-yesno", &Options::yesNo},
                            {"-snooze", &Options::snooze},
                            {"-cancel", &Options::cancel},
                            {"-nobuttons", &Options::noButtons},
                            {"-debug", &Options::debug},
                            {"-fade", &Options::fade}};
  for (const Flag& f : flags) {
    if (key == f.name) {
      o->*f.field = true;
      return true;
    }
  }
  return false;
}

bool SetValue(const std::string& key, const std::string& value, Options* o) {
  struct Text {
    const char* name;
    std::string Options::*field;
  } static const texts[] = {{"-name", &Options::name},
                            {"-message", &Options::message},
                            {"-multimessage", &Options::multiMessage},
                            {"-multisnoozemessage", &Options::multiSnoozeMessage},
                            {"-title", &Options::title}};
  for (const Text& t : texts) {
    if (key == t.name) {
      o->*t.field = DecodeText(value);
      return true;
    }
  }
  if (key == "-suffix") {
    o->suffix = value;
  } else if (key == "-timeout") {
    // A value the alert cannot use still shows the alert, only without a countdown.
    o->timeout = ParseSeconds(value);
    if (o->timeout < 0) {
      fprintf(stderr, "YUserAlert: bad -timeout value '%s', no countdown\n", value.c_str());
      o->timeout = 0;
    }
  } else if (key == "-default") {
    o->defaultAnswer = AnswerFromName(value);
    if (o->defaultAnswer == Answer::kNone) {
      fprintf(stderr, "YUserAlert: bad -default value '%s', no default answer\n", value.c_str());
    }
  } else {
    fprintf(stderr, "YUserAlert: unknown option %s\n", key.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::string DecodeText(const std::string& value) {
  const std::string tag = "!ENC!";
  if (value.size() < 2 * tag.size() || value.compare(0, tag.size(), tag) != 0 ||
      value.compare(value.size() - tag.size(), tag.size(), tag) != 0) {
    return value.substr(0, kTextMax);
  }
  std::string inner = value.substr(tag.size(), value.size() - 2 * tag.size());
  char* decoded = nullptr;
  size_t length = base64_decode(inner.c_str(), &decoded);
  std::string text = decoded ? std::string(decoded, length) : std::string();
  free(decoded);
  return text.substr(0, kTextMax);
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    size_t eq = arg.find('=');
    std::string key = arg.substr(0, eq);
    bool known = eq == std::string::npos ? SetFlag(key, o) : SetValue(key, arg.substr(eq + 1), o);
    if (!known) {
      if (eq == std::string::npos) fprintf(stderr, "YUserAlert: unknown option %s\n", key.c_str());
      return false;
    }
  }
  // The agent hands the suffix over in the environment, where no other user can read it;
  // -suffix is for running the application by hand.
  const char* handed = getenv(kYUA_SuffixVariable);
  if (o->suffix.empty() && handed) o->suffix = handed;
  if (o->suffix.empty())
    fprintf(stderr, "YUserAlert: no -suffix given, nor %s\n", kYUA_SuffixVariable);
  return !o->suffix.empty();
}

std::string ReadableText(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = text.substr(1, text.size() - 2);
  }
  const std::string notice = "@(message_patchingreboot2) ";
  if (text.compare(0, notice.size(), notice) == 0) {
    std::string minutes = text.substr(notice.size());
    if (!minutes.empty() && minutes.find_first_not_of("0123456789") == std::string::npos) {
      return "Please save your work: this computer will restart in " + minutes +
             (minutes == "1" ? " minute." : " minutes.");
    }
  }
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t open = text.find("@(", at);
    size_t close = open == std::string::npos ? open : text.find(')', open);
    if (close == std::string::npos) {
      out += text.substr(at);
      break;
    }
    out += text.substr(at, open - at) + TokenText(text.substr(open + 2, close - open - 2));
    at = close + 1;
  }
  return out;
}

Answer AnswerFromName(const std::string& name) {
  if (name == "yes") return Answer::kYes;
  if (name == "no") return Answer::kNo;
  if (name == "snooze") return Answer::kSnooze;
  if (name == "continue") return Answer::kContinue;
  if (name == "cancel") return Answer::kCancel;
  return Answer::kNone;
}

YUA_MarkerType AnswerMarker(Answer answer) {
  switch (answer) {
    case Answer::kYes:
      return kYES_FILE;
    case Answer::kSnooze:
      return kSNOOZE_FILE;
    case Answer::kContinue:
      return kCONTINUE_FILE;
    case Answer::kCancel:
      return kCANCEL_FILE;
    case Answer::kNo:
    case Answer::kNone:
      break;
  }
  return kNONE_FILE;
}

int ParseSeconds(const std::string& text) {
  size_t start = text.find_first_not_of(" \t");
  size_t end = text.find_last_not_of(" \t\r\n");
  if (start == std::string::npos) return -1;
  std::string digits = text.substr(start, end - start + 1);
  char* stop = nullptr;
  errno = 0;
  long value = strtol(digits.c_str(), &stop, 10);
  if (digits.empty() || *stop != '\0' || value < 0) return -1;
  if (errno == ERANGE || value > kSecondsMax) return static_cast<int>(kSecondsMax);
  return static_cast<int>(value);
}
