// YUserAlert: shows the agent's alert to the logged-in user and leaves the answer in a marker
// file for the agent.
//
// Options (as the agent passes them): -suffix=S, -name=, -message=, -multimessage=,
// -multisnoozemessage=, -title= (texts as "!ENC!<Base64>!ENC!" or plain), -timeout=SECONDS,
// -default=yes|no|snooze|continue|cancel, and the flags -ok -yesno -snooze -cancel -nobuttons
// -debug -fade. While the dialog is up the agent can replace or extend its message, set a new
// time-out or close it through marker files. The answer (Yes, Snooze, Cancel or Continue) is
// written as a marker with the suffix before the program exits; No, a closed window or a
// time-out without a default answer write nothing (exit status 0). With no display to show it
// on, or a dialog that cannot be started, it exits with 3 and the agent goes on as for an alert
// that could not be started.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "base64.h"
#include "dialog.h"
#include "ylog.h"
#include "yua_controller.h"
#include "yua_marker_mgr.h"

namespace {

constexpr int kExitBadOptions = 2;
constexpr size_t kTextMax = 16384;

struct Options {
  std::string suffix, name, message, multiMessage, multiSnoozeMessage, title, defaultAnswer;
  int timeout = 0;
  bool ok = false, yesNo = false, snooze = false, cancel = false, noButtons = false,
       debug = false;
};

std::string Decode(const std::string& value) {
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
    std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (key == "-suffix") o->suffix = value;
    else if (key == "-name") o->name = Decode(value);
    else if (key == "-message") o->message = Decode(value);
    else if (key == "-multimessage") o->multiMessage = Decode(value);
    else if (key == "-multisnoozemessage") o->multiSnoozeMessage = Decode(value);
    else if (key == "-title") o->title = Decode(value);
    else if (key == "-timeout") o->timeout = atoi(value.c_str());
    else if (key == "-default") o->defaultAnswer = value;
    else if (key == "-ok") o->ok = true;
    else if (key == "-yesno") o->yesNo = true;
    else if (key == "-snooze") o->snooze = true;
    else if (key == "-cancel") o->cancel = true;
    else if (key == "-nobuttons") o->noButtons = true;
    else if (key == "-debug") o->debug = true;
    else if (key == "-fade") continue;
    else {
      fprintf(stderr, "YUserAlert: unknown option %s\n", arg.c_str());
      return false;
    }
  }
  return !o->suffix.empty();
}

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

}  // namespace

// Turns "@(...)" tokens into readable texts; the restart notice's token followed by a number
// of minutes becomes one sentence. One pair of enclosing double quotes is dropped.
std::string ReadableText(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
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

namespace {

// Follows the agent's markers for this alert while the dialog is up.
class MarkerWatcher : public DialogWatcher {
 public:
  MarkerWatcher(YUAMarkerMgr* markers, int timeout, std::string text)
      : markers_(markers), text_(std::move(text)) {
    if (timeout > 0) deadline_ = time(nullptr) + timeout;
  }

  bool Poll(DialogEnd* end, std::string* newText) override {
    if (markers_->Exists(kEXIT_FILE)) {
      markers_->Delete(kEXIT_FILE);
      *end = DialogEnd::kClosedByAgent;
      return true;
    }
    if (markers_->Exists(kTIMEOUT_FILE)) {
      std::vector<std::string> lines;
      if (markers_->Read(kTIMEOUT_FILE, &lines) && !lines.empty()) {
        deadline_ = time(nullptr) + atoi(lines[0].c_str());
      }
      markers_->Delete(kTIMEOUT_FILE);
    }
    if (markers_->Exists(kMESG_FILE)) {
      std::string added;
      markers_->Read(kMESG_FILE, &added);
      bool append = markers_->Exists(kAPND_FILE);
      markers_->Delete(kMESG_FILE);
      markers_->Delete(kAPND_FILE);
      text_ = (append ? text_ + "\n" : std::string()) + ReadableText(added);
      *newText = text_;
    }
    if (deadline_ != 0 && time(nullptr) >= deadline_) {
      *end = DialogEnd::kTimedOut;
      return true;
    }
    return false;
  }

 private:
  YUAMarkerMgr* markers_;
  std::string text_;
  time_t deadline_ = 0;
};

YUA_MarkerType DefaultMarker(const std::string& answer) {
  if (answer == "yes") return kYES_FILE;
  if (answer == "snooze") return kSNOOZE_FILE;
  if (answer == "continue") return kCONTINUE_FILE;
  if (answer == "cancel") return kCANCEL_FILE;
  return kNONE_FILE;
}

YUA_MarkerType AnswerMarker(DialogEnd end, const Options& o) {
  switch (end) {
    case DialogEnd::kAccepted:
      return o.yesNo ? kYES_FILE : kCONTINUE_FILE;
    case DialogEnd::kSnooze:
      return kSNOOZE_FILE;
    case DialogEnd::kCancel:
      return kCANCEL_FILE;
    case DialogEnd::kTimedOut:
      return DefaultMarker(o.defaultAnswer);
    default:
      return kNONE_FILE;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    fprintf(stderr, "usage: YUserAlert -suffix=S [-title=T] [-message=M] [-timeout=N] "
                    "[-ok|-yesno] [-snooze] [-cancel] [-nobuttons] [-default=ANSWER]\n");
    return kExitBadOptions;
  }
  YUAMarkerMgr markers(o.suffix);
  DialogContent dialog;
  dialog.title = ReadableText(o.title.empty() ? o.name : o.title);
  std::string message = !o.message.empty() ? o.message : o.multiMessage;
  dialog.text = ReadableText(message);
  dialog.question = o.yesNo;
  dialog.defaultNo = o.defaultAnswer == "no";
  dialog.snooze = o.snooze;
  dialog.cancel = o.cancel;
  if (o.debug) {
    fprintf(stderr, "YUserAlert: suffix %s, title '%s', text '%s', timeout %d\n",
            markers.suffix().c_str(), dialog.title.c_str(), dialog.text.c_str(), o.timeout);
  }
  const char* display = getenv("DISPLAY");
  const char* wayland = getenv("WAYLAND_DISPLAY");
  if ((!display || !*display) && (!wayland || !*wayland)) {
    fprintf(stderr, "YUserAlert: no display to show the alert on; no answer\n");
    return kYUA_ExitNoDisplay;
  }
  MarkerWatcher watcher(&markers, o.timeout, dialog.text);
  DialogEnd end = RunDialog(dialog, &watcher);
  if (end == DialogEnd::kFailed) {
    fprintf(stderr, "YUserAlert: the dialog could not be shown; no answer\n");
    return kYUA_ExitNoDisplay;
  }
  YUA_MarkerType answer = AnswerMarker(end, o);
  if (answer != kNONE_FILE && !markers.Write(answer)) {
    fprintf(stderr, "YUserAlert: cannot write %s\n", markers.GetFilePath(answer).c_str());
    return 1;
  }
  return 0;
}
