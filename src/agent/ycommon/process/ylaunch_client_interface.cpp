#include "process/ylaunch_client_interface.h"

#include <string.h>

#include <new>
#include <string>

#include "log/ylog.h"
#include "process/ylaunch_client.h"

namespace {

YLaunchClient* AsClient(void* client) {
  return static_cast<YLaunchClient*>(client);
}

std::string TextOrEmpty(const char* text) {
  return text ? text : "";
}

bool LowByteIsOne(int value) {
  return (value & 0xFF) == 1;
}

int CopyBuffer(const std::string& buffer, char* destination, size_t capacity) {
  if (!destination || buffer.size() >= capacity) return 0;
  memcpy(destination, buffer.c_str(), buffer.size() + 1);
  return 1;
}

// No exception leaves the flat interface: an allocation failure is a failed launch.
template <typename Fn>
int Guarded(Fn fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    YLOG(LOG_NORMAL, "YLaunchClient: launch abandoned: %s", e.what());
    return -1;
  }
}

}  // namespace

extern "C" {

void* YLaunchClient_Setup(void) {
  try {
    return new YLaunchClient();
  } catch (const std::exception& e) {
    YLOG(LOG_NORMAL, "YLaunchClient_Setup: %s", e.what());
    return nullptr;
  }
}

void YLaunchClient_Teardown(void* client) {
  delete AsClient(client);
}

void YLaunchClient_SetWorkingDirectory(void* client, const char* directory) {
  if (!client || !directory) return;
  std::string stored;
  YLaunchClient::RemoveQuotesAndStore(directory, &stored);
  AsClient(client)->set_working_directory(stored);
}

void YLaunchClient_SetTimeout(void* client, int timeout) {
  if (client) AsClient(client)->set_timeout(static_cast<int32_t>(timeout));
}

void YLaunchClient_SetDesktop(void* client, const char* desktop) {
  if (client && desktop) AsClient(client)->set_desktop(desktop);
}

void YLaunchClient_SetShouldDetach(void* client, int value) {
  if (client) AsClient(client)->set_should_detach(LowByteIsOne(value));
}

void YLaunchClient_SetShowWindow(void* client, int value) {
  if (client) AsClient(client)->set_show_window(LowByteIsOne(value));
}

void YLaunchClient_SetRedirectStdout(void* client, int value) {
  if (client) AsClient(client)->set_redirect_stdout(LowByteIsOne(value));
}

void YLaunchClient_SetRedirectStderr(void* client, int value) {
  if (client) AsClient(client)->set_redirect_stderr(LowByteIsOne(value));
}

int YLaunchClient_GetStdoutBuffer(void* client, char* destination, size_t capacity) {
  return client ? CopyBuffer(AsClient(client)->stdout_buffer(), destination, capacity) : 0;
}

int YLaunchClient_GetStderrBuffer(void* client, char* destination, size_t capacity) {
  return client ? CopyBuffer(AsClient(client)->stderr_buffer(), destination, capacity) : 0;
}

int YLaunchClient_GetExitCode(void* client) {
  return client ? AsClient(client)->exit_code() : -1;
}

int YLaunchClient_Launch(void* client, const char* command, const char* arguments) {
  if (!client || !command) return -1;
  return Guarded([&] { return AsClient(client)->Launch(command, TextOrEmpty(arguments)); });
}

int YLaunchClient_LaunchAllSessions(void* client, const char* command, const char* arguments) {
  if (!client || !command) return -1;
  return Guarded(
      [&] { return AsClient(client)->LaunchAllSessions(command, TextOrEmpty(arguments)); });
}

int YLaunchClient_LaunchActive(void* client, const char* command, const char* arguments) {
  if (!client || !command) return -1;
  return Guarded([&] { return AsClient(client)->LaunchActive(command, TextOrEmpty(arguments)); });
}

int YLaunchClient_LaunchUserSessions(void* client, const char* command, const char* arguments,
                                     const char* userName) {
  if (!client || !command || !userName) return -1;
  return Guarded([&] {
    return AsClient(client)->LaunchUserSessions(command, TextOrEmpty(arguments), userName);
  });
}

int YLaunchClient_LaunchWithCredentials(void* client, const char* command, const char* arguments,
                                        const char* userName, const char* password,
                                        const char* domain) {
  if (!client || !command || !userName || !password) return -1;
  return Guarded([&] {
    YCredentials credentials(TextOrEmpty(domain), userName, password);
    return AsClient(client)->LaunchWithCredentials(command, TextOrEmpty(arguments), credentials);
  });
}

int YLaunchClient_BasicLaunch(const char* command, const char* arguments, void* reserved,
                              int flag) {
  (void)reserved;
  if (!command) return -1;
  return Guarded([&] {
    YLaunchClient client;
    client.set_should_detach(flag == 1);
    client.set_show_window(flag == 1);
    return client.Launch(command, TextOrEmpty(arguments));
  });
}

}  // extern "C"

void YLaunchClient_SetCancel(void* client, const std::atomic<bool>* cancel) {
  if (client) AsClient(client)->set_cancel(cancel);
}
