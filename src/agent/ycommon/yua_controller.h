// The alert controller: describes one alert through the alert application's command-line
// options, launches the application from the install directory and reads the user's answer back
// from the marker files (yua_marker_mgr.h).
#pragma once

#include <string>

#include "ylaunch_client.h"
#include "yua_marker_mgr.h"

constexpr const char* kYUA_DefaultName = "unnamed";
constexpr const char* kYUA_Suffix = "-suffix";
// The application finds the suffix of its markers in this variable of its environment, which
// only its own user and root can read; never on its command line, which every user can read.
constexpr const char* kYUA_SuffixVariable = "YUA_SUFFIX";
constexpr const char* kYUA_Name = "-name";
constexpr const char* kYUA_Message = "-message";
constexpr const char* kYUA_MultiMessage = "-multimessage";
constexpr const char* kYUA_MultiSnoozeMessage = "-multisnoozemessage";
constexpr const char* kYUA_Title = "-title";
constexpr const char* kYUA_Timeout = "-timeout";
constexpr const char* kYUA_Debug = "-debug";
constexpr const char* kYUA_Fade = "-fade";
constexpr const char* kYUA_Ok = "-ok";
constexpr const char* kYUA_YesNo = "-yesno";
constexpr const char* kYUA_Snooze = "-snooze";
constexpr const char* kYUA_Cancel = "-cancel";
constexpr const char* kYUA_NoButtons = "-nobuttons";
constexpr const char* kYUA_Default = "-default";
constexpr const char* kYUA_Def_Yes = "yes";
constexpr const char* kYUA_Def_No = "no";
constexpr const char* kYUA_Def_Snooze = "snooze";
constexpr const char* kYUA_Def_Continue = "continue";
constexpr const char* kYUA_Def_Cancel = "cancel";
constexpr const char* kYUA_NAME_REBOOT = "@(name_patchingreboot)";
constexpr const char* kYUA_TITLE_REBOOT = "@(title_patchingreboot)";
constexpr const char* kYUA_MSG_REBOOT = "@(message_patchingreboot)";
constexpr const char* kYUA_NAME_REBOOT2 = "@(name_patchingreboot2)";
constexpr const char* kYUA_TITLE_REBOOT2 = "@(title_patchingreboot2)";
constexpr const char* kYUA_MSG_REBOOT2 = "@(message_patchingreboot2)";

// The application below the install directory.
constexpr const char* kYUA_AppPath = "YUserAlert.app/Contents/MacOS/YUserAlert";

// Exit status of the application when it had no display to show the alert on.
constexpr int kYUA_ExitNoDisplay = 3;

// Answers of ProcessResults.
constexpr int kYUA_AnswerNone = 1;
constexpr int kYUA_AnswerSnooze = 2;
constexpr int kYUA_AnswerYes = 3;
constexpr int kYUA_AnswerCancel = 4;
constexpr int kYUA_AnswerContinue = 5;

// Lower-case hexadecimal MD5 of `name`: the suffix of an alert's marker files.
std::string YUASuffixForName(const std::string& name);

class YUAController {
 public:
  YUAController();
  explicit YUAController(const char* name);
  explicit YUAController(const std::string& name);
  virtual ~YUAController() = default;

  void SetDefaults();
  // Empties the texts, clears the flags and the default answer; the markers keep their suffix.
  void ResetArguments();
  void set_alert_timeout(int seconds);
  // False for a button combination the application cannot show. The suffix is not among them.
  bool CreateArguments(std::string* text);
  // -1 when the alert could not be shown: the application is missing, the arguments are
  // invalid, or a waited launch did not run, ended on a signal or exited saying it had no
  // display. Else 0 (detached: at once; waited: once the application has exited). From then on
  // the markers take answers only from the user the application ran as (and root). Every alert
  // gets a fresh random suffix, handed over in kYUA_SuffixVariable, so that no other user can
  // learn its marker names and take them first.
  int CreateAlert();

  bool SetMessage(const std::string& text);
  bool AddMessage(const std::string& text);
  bool ShowOKButton();
  bool StartProgressIndicator();
  bool StopProgressIndicator();
  bool Exit();
  bool SetTimer(int seconds);
  bool Close(const std::string& text, int seconds);
  int ProcessResults();

  YUAMarkerMgr markers;
  bool wait = false;
  int launch_type = 2;
  std::string user_name;
  YCredentials credentials;
  void* wait_override = nullptr;
  std::string name;
  std::string suffix;
  std::string message;
  std::string multi_message;
  std::string multi_snooze_message;
  std::string title;
  std::string timeout;
  bool debug = false;
  bool fade = false;
  bool ok = false;
  bool yes_no = false;
  bool snooze = false;
  bool cancel = false;
  bool no_buttons = false;
  int default_answer = 0;

 private:
  void SetSuffixFromName(const std::string& alertName);
  int32_t Launch(YLaunchClient* launcher, const std::string& app, const std::string& arguments);
};
