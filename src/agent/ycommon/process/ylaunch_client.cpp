#include "process/ylaunch_client.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "base/handles.h"
#include "base/writeall.h"
#include "base/ystring.h"
#include "config/aes.h"
#include "log/ylog.h"
#include "process/ylaunch_runner.h"
#include "process/ylaunch_session.h"

namespace {

// Characters that "/bin/sh" never gives a meaning of its own inside a word.
bool IsShellLiteral(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && strchr("_./-+,:@%", c) != nullptr;
}

bool AppendToFile(const std::string& path, const std::string& data) {
  if (data.empty()) return true;
  Fd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    YLOG(LOG_NORMAL, "AppendToFile: cannot open %s: errno=(%d) %s", path.c_str(), errno,
         ErrnoText(errno).c_str());
    return false;
  }
  if (!WriteAll(fd.get(), data)) {
    YLOG(LOG_NORMAL, "AppendToFile: write to %s failed: errno=(%d) %s", path.c_str(), errno,
         ErrnoText(errno).c_str());
    return false;
  }
  if (close(fd.release()) != 0) {
    YLOG(LOG_NORMAL, "AppendToFile: close of %s failed: errno=(%d) %s", path.c_str(), errno,
         ErrnoText(errno).c_str());
    return false;
  }
  return true;
}

}  // namespace

std::string ShellQuote(std::string_view text) {
  bool literal = !text.empty();
  for (unsigned char c : text) {
    if (!IsShellLiteral(c)) {
      literal = false;
      break;
    }
  }
  if (literal) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// ---------------------------------------------------------------------------------------------
// YCredentials

YCredentials::YCredentials(const std::string& domain, const std::string& userName,
                           const std::string& password)
    : domain_(domain), user_name_(userName) {
  set_password(password);
}

YCredentials::~YCredentials() {
  // The plaintext password should not linger in freed heap memory.
  volatile char* p = password_.data();
  for (size_t i = 0; i < password_.size(); ++i) p[i] = 0;
}

void YCredentials::set_password(const std::string& password) {
  char* plain = nullptr;
  ScanBase64DecodeAndDecrypt(password.c_str(), &plain);
  if (plain) {
    password_ = plain;
    volatile char* p = plain;
    for (size_t i = 0; p[i] != 0; ++i) p[i] = 0;
    free(plain);
  } else {
    password_ = password;
  }
}

// ---------------------------------------------------------------------------------------------
// YLaunchClient

YLaunchClient::YLaunchClient() : impl_(std::make_shared<YLaunchClientImpl>(this)) {
  Reset();
}

YLaunchClient::~YLaunchClient() {
  Reset();
  impl_.reset();
}

void YLaunchClient::Reset() {
  working_directory_.clear();
  timeout_ = 3600000;
  should_detach_ = false;
  redirect_stdout_ = false;
  redirect_stderr_ = false;
  stdout_buffer_.clear();
  stderr_buffer_.clear();
  exit_code_ = 0;
  wait_override_ = nullptr;
}

void YLaunchClient::ResetOutput() {
  stdout_buffer_.clear();
  stderr_buffer_.clear();
  exit_code_ = 0;
}

void YLaunchClient::set_timeout(const std::string& text) {
  timeout_ = text == "infinite" ? -1 : atoi(text.c_str());
}

void YLaunchClient::RemoveQuotesAndStore(const std::string& text, std::string* target) {
  if (!target) return;
  if (text.size() > 1 && text.front() == '"' && text.back() == '"') {
    *target = text.substr(1, text.size() - 2);
  } else {
    *target = text;
  }
}

bool YLaunchClient::WriteStdoutToFile(const std::string& path) const {
  return AppendToFile(path, stdout_buffer_);
}

bool YLaunchClient::WriteStderrToFile(const std::string& path) const {
  return AppendToFile(path, stderr_buffer_);
}

void YLaunchClient::DumpState(const std::string& command, const std::string& arguments,
                              const std::string& extra) const {
  std::string text;
  if (!command.empty()) text += "Command=\"" + command + "\" ";
  if (!arguments.empty()) text += "Arguments=\"" + arguments + "\" ";
  text += extra;
  text += " WorkingDir=\"" + working_directory_ + "\"";
  text += StringPrintf(" Timeout=%u", static_cast<uint32_t>(timeout_));
  text += StringPrintf(" ShouldDetach=%d ShowWindow=%d Redirect_stdout=%d Redirect_stderr=%d",
                       should_detach_ ? 1 : 0, show_window_ ? 1 : 0, redirect_stdout_ ? 1 : 0,
                       redirect_stderr_ ? 1 : 0);
  text += " Desktop=" + desktop_;
  text += StringPrintf(" Using Wait_Override=%d", wait_override_ ? 1 : 0);
  LogMsgEx(&g_ls, LOG_VERBOSE, "DumpState", "Launch State:  %s", text.c_str());
}

int32_t YLaunchClient::CheckedLaunch(const char* tag, bool valid, bool neverRedirect,
                                     const std::string& extra, const std::string& command,
                                     const std::string& arguments,
                                     const std::function<bool(LaunchIdentity*)>& identify) {
  if (!valid) {
    LogMsgEx(&g_ls, LOG_VERBOSE, tag, "YLaunchClient::%s() IsValid: false", tag);
    return -1;
  }
  if (neverRedirect || wait_override_ || should_detach_) {
    redirect_stdout_ = false;
    redirect_stderr_ = false;
  }
  DumpState(command, arguments, extra);
  ResetOutput();
  launched_uid_ = geteuid();
  if (!identify && extra_environment_.empty()) return impl_->Launch(command, arguments);
  // Without another user's identity, the agent's own carries the extra variables.
  LaunchIdentity identity;
  identity.uid = geteuid();
  identity.gid = getegid();
  if (identify && !identify(&identity)) return -1;
  identity.environment.insert(identity.environment.end(), extra_environment_.begin(),
                              extra_environment_.end());
  launched_uid_ = identity.uid;
  return impl_->Launch(command, arguments, &identity);
}

int32_t YLaunchClient::Launch(const std::string& command, const std::string& arguments) {
  YLOG(LOG_VERBOSE, "YLaunchClient::Launch()");
  return CheckedLaunch("Launch", !command.empty(), false, "", command, arguments);
}

int32_t YLaunchClient::LaunchActive(const std::string& command, const std::string& arguments) {
  YLOG(LOG_VERBOSE, "YLaunchClient::LaunchActive()");
  SessionInfo session;
  if (command.empty() || !FindGraphicalSession("", &session)) {
    if (!command.empty()) {
      YLOG(LOG_NORMAL,
           "YLaunchClient::LaunchActive: no active graphical session, running as the agent's user");
    }
    return CheckedLaunch("LaunchActive", !command.empty(), false, "", command, arguments);
  }
  YLOG(LOG_NORMAL, "YLaunchClient::LaunchActive: session %s of %s on display %s",
       session.id.c_str(), session.user.c_str(), session.display.c_str());
  return CheckedLaunch(
      "LaunchActive", true, false, "", command, arguments,
      [&session](LaunchIdentity* id) { return LookupLaunchUser(session.user, &session, id); });
}

int32_t YLaunchClient::LaunchAllSessions(const std::string& command, const std::string& arguments) {
  YLOG(LOG_VERBOSE, "YLaunchClient::LaunchAllSessions()");
  return CheckedLaunch("LaunchAllSessions", !command.empty(), true, "", command, arguments);
}

int32_t YLaunchClient::LaunchUserSessions(const std::string& command, const std::string& arguments,
                                          const std::string& userName) {
  YLOG(LOG_VERBOSE, "YLaunchClient::LaunchUserSessions()");
  std::string extra = "Username=\"" + userName + "\" ";
  return CheckedLaunch("LaunchUserSessions", !command.empty() && !userName.empty(), true, extra,
                       command, arguments, [&userName](LaunchIdentity* id) {
                         SessionInfo session;
                         bool inSession = FindGraphicalSession(userName, &session);
                         return LookupLaunchUser(userName, inSession ? &session : nullptr, id);
                       });
}

int32_t YLaunchClient::LaunchWithCredentials(const std::string& command,
                                             const std::string& arguments,
                                             const YCredentials& credentials) {
  YLOG(LOG_VERBOSE, "YLaunchClient::LaunchWithCredentials()");
  // The password is shown only as a fixed mask.
  std::string extra = "Username=\"" + credentials.user_name() + "\" Password=XXXX domain=\"" +
                      credentials.domain() + "\" ";
  bool valid =
      !command.empty() && !credentials.user_name().empty() && !credentials.password().empty();
  return CheckedLaunch("LaunchWithCredentials", valid, false, extra, command, arguments,
                       [&credentials](LaunchIdentity* id) {
                         const std::string& user = credentials.user_name();
                         if (!CheckUserPassword(user, credentials.password())) {
                           YLOG(LOG_NORMAL,
                                "YLaunchClient::LaunchWithCredentials: the password of %s does "
                                "not check out",
                                user.c_str());
                           return false;
                         }
                         SessionInfo session;
                         bool inSession = FindGraphicalSession(user, &session);
                         return LookupLaunchUser(user, inSession ? &session : nullptr, id);
                       });
}
