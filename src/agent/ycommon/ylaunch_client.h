// The process launcher: runs a companion program through "/bin/sh -c", either waiting for it
// (exit code and, on request, its standard output and error) or detached into a session of its
// own. One client serves one thread at a time; create one per launch.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class YLaunchClientImpl;
struct LaunchIdentity;

constexpr const char* kSHELL_PATH = "/bin/sh";
constexpr const char* kSHELL_PARAM = "-c";

// The result of a waited-for launch whose child had not ended when the client's timeout passed:
// its process group was killed.
constexpr int32_t kLaunchTimedOut = -2;
// The result of a waited-for launch whose cancel flag turned true: its process group was killed.
constexpr int32_t kLaunchCancelled = -3;

// Domain, user name and password of a launch under another account. The password arrives as
// a possibly protected value and is kept decrypted; it is never logged and is wiped on
// destruction.
class YCredentials {
 public:
  YCredentials() = default;
  YCredentials(const std::string& domain, const std::string& userName, const std::string& password);
  YCredentials(const YCredentials&) = default;
  YCredentials& operator=(const YCredentials&) = default;
  ~YCredentials();

  const std::string& domain() const { return domain_; }
  const std::string& user_name() const { return user_name_; }
  const std::string& password() const { return password_; }
  void set_domain(const std::string& domain) { domain_ = domain; }
  void set_user_name(const std::string& userName) { user_name_ = userName; }
  // Stores the password after replacing every protected value in it by its plaintext.
  void set_password(const std::string& password);

 private:
  std::string domain_;
  std::string user_name_;
  std::string password_;
};

class YLaunchClient {
 public:
  YLaunchClient();
  virtual ~YLaunchClient();
  YLaunchClient(const YLaunchClient&) = delete;
  YLaunchClient& operator=(const YLaunchClient&) = delete;

  // Back to the defaults; desktop and show-window keep their values.
  void Reset();
  // Empties both captured buffers and sets the exit code to 0.
  void ResetOutput();

  // Each returns 0 when the child ran to a normal exit (read its status with exit_code()) or
  // was detached, -1 when it could not be launched or ended on a signal, kLaunchTimedOut when it
  // outlived the timeout, and errno when the detaching fork failed. Launch and LaunchAllSessions run as the agent's own user;
  // LaunchActive as the user of the active graphical session (the agent's own user when there is
  // none), LaunchUserSessions as the named user and LaunchWithCredentials as the user whose
  // password checks out, each with that user's session environment.
  int32_t Launch(const std::string& command, const std::string& arguments);
  int32_t LaunchActive(const std::string& command, const std::string& arguments);
  int32_t LaunchAllSessions(const std::string& command, const std::string& arguments);
  int32_t LaunchUserSessions(const std::string& command, const std::string& arguments,
                             const std::string& userName);
  int32_t LaunchWithCredentials(const std::string& command, const std::string& arguments,
                                const YCredentials& credentials);

  // Append the captured buffer to `path`; an empty buffer writes nothing and succeeds.
  bool WriteStdoutToFile(const std::string& path) const;
  bool WriteStderrToFile(const std::string& path) const;

  // Logs the "Launch State:" line for a launch of `command` with `arguments`; `extra` is the
  // operation's own fields, each followed by a space.
  void DumpState(const std::string& command, const std::string& arguments,
                 const std::string& extra) const;

  // Stores `text` without one pair of enclosing double quotes.
  static void RemoveQuotesAndStore(const std::string& text, std::string* target);

  const std::string& working_directory() const { return working_directory_; }
  void set_working_directory(const std::string& dir) { working_directory_ = dir; }
  // Milliseconds a waited-for launch may take; 0 or less (-1: "infinite") means no limit.
  int32_t timeout() const { return timeout_; }
  void set_timeout(int32_t timeout) { timeout_ = timeout; }
  // "infinite" gives -1, anything else its leading decimal number.
  void set_timeout(const std::string& text);
  // A flag that, once true, ends a waited-for launch as its timeout would (kLaunchCancelled).
  const std::atomic<bool>* cancel() const { return cancel_; }
  void set_cancel(const std::atomic<bool>* cancel) { cancel_ = cancel; }
  void* wait_override() const { return wait_override_; }
  void set_wait_override(void* value) { wait_override_ = value; }
  const std::string& desktop() const { return desktop_; }
  void set_desktop(const std::string& desktop) { desktop_ = desktop; }
  bool show_window() const { return show_window_; }
  void set_show_window(bool value) { show_window_ = value; }
  bool should_detach() const { return should_detach_; }
  void set_should_detach(bool value) { should_detach_ = value; }
  bool redirect_stdout() const { return redirect_stdout_; }
  void set_redirect_stdout(bool value) { redirect_stdout_ = value; }
  bool redirect_stderr() const { return redirect_stderr_; }
  void set_redirect_stderr(bool value) { redirect_stderr_ = value; }
  const std::string& stdout_buffer() const { return stdout_buffer_; }
  const std::string& stderr_buffer() const { return stderr_buffer_; }
  int32_t exit_code() const { return exit_code_; }
  // The user the last launch ran (or was to run) as: the looked-up user of a launch under
  // another account, else the agent's own. Set before the child starts.
  uid_t launched_uid() const { return launched_uid_; }
  // Set in the launched program's environment ("NAME=value") over the agent's and the session's
  // own: for what must not stand on its command line, which every local user can read.
  void set_extra_environment(std::vector<std::string> entries) {
    extra_environment_ = std::move(entries);
  }

 private:
  friend class YLaunchClientImpl;

  int32_t CheckedLaunch(const char* tag, bool valid, bool neverRedirect, const std::string& extra,
                        const std::string& command, const std::string& arguments,
                        const std::function<bool(LaunchIdentity*)>& identify = nullptr);

  std::string working_directory_;
  int32_t timeout_ = 3600000;
  const std::atomic<bool>* cancel_ = nullptr;
  void* wait_override_ = nullptr;
  std::string desktop_;
  bool show_window_ = false;
  bool should_detach_ = false;
  bool redirect_stdout_ = false;
  bool redirect_stderr_ = false;
  std::string stdout_buffer_;
  std::string stderr_buffer_;
  int32_t exit_code_ = 0;
  uid_t launched_uid_ = 0;
  std::vector<std::string> extra_environment_;
  std::shared_ptr<YLaunchClientImpl> impl_;
};

// `text` as one word for "/bin/sh": unchanged when it holds only characters the shell takes
// literally, else in single quotes with each "'" written as '\''. Callers that pass outside
// text in the argument string quote it with this.
std::string ShellQuote(std::string_view text);
