#include "yua_controller.h"

#include <errno.h>
#include <sys/random.h>

#include <memory>

#include "aes.h"
#include "fs.h"
#include "util.h"
#include "ylog.h"
#include "ystring.h"

std::string YUASuffixForName(const std::string& name) { return CreateHash(name); }

namespace {

// 128 random bits in lower-case hexadecimal.
bool FreshSuffix(std::string* suffix) {
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return false;
  suffix->clear();
  for (unsigned char b : bytes) *suffix += StringPrintf("%02x", b);
  return true;
}

}  // namespace

YUAController::YUAController() {
  YLOG(LOG_VERBOSE, "YUAController::Constructor, default constructor, not setting suffix yet");
}

YUAController::YUAController(const char* alertName) {
  if (alertName) SetSuffixFromName(alertName);
}

YUAController::YUAController(const std::string& alertName) { SetSuffixFromName(alertName); }

void YUAController::SetSuffixFromName(const std::string& alertName) {
  suffix = YUASuffixForName(alertName);
  markers.SetSuffix(suffix);
  YLOG(LOG_VERBOSE, "YUAController::Constructor, setting suffix with %s and suffix set as %s",
       alertName.c_str(), suffix.c_str());
}

void YUAController::SetDefaults() {
  wait = false;
  launch_type = 2;
  wait_override = nullptr;
  ResetArguments();
}

void YUAController::ResetArguments() {
  name.clear();
  suffix.clear();
  message.clear();
  multi_message.clear();
  multi_snooze_message.clear();
  title.clear();
  timeout.clear();
  debug = fade = ok = yes_no = snooze = cancel = no_buttons = false;
  default_answer = 0;
}

void YUAController::set_alert_timeout(int seconds) { timeout = StringPrintf("%d", seconds); }

bool YUAController::CreateArguments(std::string* text) {
  if ((ok && yes_no) || (snooze && !ok)) return false;
  if (!ok && !yes_no && !snooze && !cancel && !no_buttons && multi_message.empty() &&
      multi_snooze_message.empty()) {
    ok = true;
  }
  std::string out;
  auto add = [&out](const std::string& option) { out += (out.empty() ? "" : " ") + option; };
  auto encoded = [&add](const char* option, const std::string& value) {
    if (!value.empty()) add(std::string(option) + "=" + EncodeAndTag(value));
  };
  encoded(kYUA_Name, name);
  encoded(kYUA_Message, message);
  encoded(kYUA_MultiMessage, multi_message);
  encoded(kYUA_MultiSnoozeMessage, multi_snooze_message);
  encoded(kYUA_Title, title);
  if (!timeout.empty()) add(std::string(kYUA_Timeout) + "=" + timeout);
  const std::pair<bool, const char*> flags[] = {{debug, kYUA_Debug},   {fade, kYUA_Fade},
                                                {ok, kYUA_Ok},         {yes_no, kYUA_YesNo},
                                                {snooze, kYUA_Snooze}, {cancel, kYUA_Cancel},
                                                {no_buttons, kYUA_NoButtons}};
  for (const auto& [on, flag] : flags) {
    if (on) add(flag);
  }
  const char* defaults[] = {nullptr,         kYUA_Def_Yes,      kYUA_Def_No,
                            kYUA_Def_Snooze, kYUA_Def_Continue, kYUA_Def_Cancel};
  if (default_answer >= 1 && default_answer <= 5) {
    add(std::string(kYUA_Default) + "=" + defaults[default_answer]);
  }
  *text = out;
  return true;
}

int YUAController::CreateAlert() {
  // What earlier alerts left goes; the new suffix is never logged (every user can read the log).
  markers.DeleteEarlierAlerts();
  if (!FreshSuffix(&suffix)) {
    YLOG(LOG_NORMAL, "YUAController::CreateAlert no random suffix for the markers: %s",
         ErrnoText(errno).c_str());
    return -1;
  }
  markers.SetSuffix(suffix);
  YLOG(LOG_VERBOSE, "YUAController::CreateAlert fresh marker suffix, handed over in %s",
       kYUA_SuffixVariable);
  // Until the launcher says whom the alert runs as, no user's answer counts.
  markers.set_answer_owner(0);
  std::string app = InstalledDir() + kYUA_AppPath;
  if (!FileExists(app.c_str())) {
    YLOG(LOG_VERBOSE, "YUAController::CreateAlert file does not exist:  %s", app.c_str());
    return -1;
  }
  std::string arguments;
  if (!CreateArguments(&arguments)) {
    YLOG(LOG_VERBOSE, "YUAController::CreateAlert failed on CreateArguments");
    return -1;
  }
  YLOG(LOG_VERBOSE, "YUAController::CreateAlert  input dump  Command=\"%s\" Arguments=\"%s\" wait=%d",
       app.c_str(), arguments.c_str(), wait ? 1 : 0);
  // The application writes its answer as the user it runs as.
  if (launch_type >= 2 && launch_type <= 5) MakeUserDataDirShared();
  YLaunchClient launcher;
  launcher.set_extra_environment({std::string(kYUA_SuffixVariable) + "=" + suffix});
  launcher.set_should_detach(!wait);
  launcher.set_wait_override(wait_override);
  // The alert ends at its own time-out, or waits for the user for as long as it takes.
  launcher.set_timeout(-1);
  int32_t result = Launch(&launcher, app, arguments);
  markers.set_answer_owner(launcher.launched_uid());
  if (result != 0 || !wait) return result;
  // An alert that was never shown has no answer: reported as not started, so that no caller
  // takes the silence for a No. Besides the application's own "no display", the shell's 126 and
  // 127 say that it could not be executed at all.
  int code = launcher.exit_code();
  if (code == kYUA_ExitNoDisplay || code == 126 || code == 127) {
    YLOG(LOG_NORMAL, "YUAController::CreateAlert the alert could not be shown (exit status %d)",
         code);
    return -1;
  }
  return 0;
}

int32_t YUAController::Launch(YLaunchClient* launcher, const std::string& app,
                              const std::string& arguments) {
  switch (launch_type) {
    case 2:
      return launcher->LaunchActive(app, arguments);
    case 3:
      return launcher->LaunchAllSessions(app, arguments);
    case 4:
      return launcher->LaunchWithCredentials(app, arguments, credentials);
    case 5:
      return launcher->LaunchUserSessions(app, arguments, user_name);
    default:
      return launcher->Launch(app, arguments);
  }
}

bool YUAController::SetMessage(const std::string& text) { return markers.Write(kMESG_FILE, text); }

bool YUAController::AddMessage(const std::string& text) {
  markers.Write(kAPND_FILE);
  return markers.Write(kMESG_FILE, text);
}

bool YUAController::ShowOKButton() { return markers.Write(kSHOWOK_FILE); }
bool YUAController::StartProgressIndicator() { return markers.Write(kPROGON_FILE); }
bool YUAController::StopProgressIndicator() { return markers.Write(kPROGOFF_FILE); }
bool YUAController::Exit() { return markers.Write(kEXIT_FILE); }

bool YUAController::SetTimer(int seconds) {
  YLOG(LOG_VERBOSE, "YUAController::SetTimer close alert in %d seconds", seconds);
  return markers.Write(kTIMEOUT_FILE, StringPrintf("%d", seconds));
}

bool YUAController::Close(const std::string& text, int seconds) {
  if (seconds == 0) return SetTimer(1);
  markers.Write(kPROGOFF_FILE);
  markers.Write(kAPND_FILE);
  markers.Write(kMESG_FILE, text);
  markers.Write(kSHOWOK_FILE);
  return SetTimer(seconds);
}

int YUAController::ProcessResults() {
  const std::pair<YUA_MarkerType, int> order[] = {{kSNOOZE_FILE, kYUA_AnswerSnooze},
                                                  {kCANCEL_FILE, kYUA_AnswerCancel},
                                                  {kYES_FILE, kYUA_AnswerYes},
                                                  {kCONTINUE_FILE, kYUA_AnswerContinue}};
  for (const auto& [type, answer] : order) {
    if (markers.Exists(type)) {
      markers.Delete(type);
      return answer;
    }
  }
  return kYUA_AnswerNone;
}
