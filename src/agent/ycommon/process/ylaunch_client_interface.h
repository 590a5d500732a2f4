// The launcher's flat function interface for plain-function callers. A client is an opaque
// handle from YLaunchClient_Setup; setters ignore a null handle, launches return -1 for it.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void* YLaunchClient_Setup(void);
void YLaunchClient_Teardown(void* client);

// Stored without one pair of enclosing double quotes; a null directory is ignored.
void YLaunchClient_SetWorkingDirectory(void* client, const char* directory);
void YLaunchClient_SetTimeout(void* client, int timeout);
void YLaunchClient_SetDesktop(void* client, const char* desktop);
// Each flag is set exactly when the low byte of `value` is 1.
void YLaunchClient_SetShouldDetach(void* client, int value);
void YLaunchClient_SetShowWindow(void* client, int value);
void YLaunchClient_SetRedirectStdout(void* client, int value);
void YLaunchClient_SetRedirectStderr(void* client, int value);

// Copy the captured text and a terminating NUL and return 1 when it is shorter than
// `capacity`; otherwise copy nothing and return 0.
int YLaunchClient_GetStdoutBuffer(void* client, char* destination, size_t capacity);
int YLaunchClient_GetStderrBuffer(void* client, char* destination, size_t capacity);
// Exit status of the last child that exited normally; -1 for a null client.
int YLaunchClient_GetExitCode(void* client);

// A null `arguments` counts as empty. Results as YLaunchClient::Launch.
int YLaunchClient_Launch(void* client, const char* command, const char* arguments);
int YLaunchClient_LaunchAllSessions(void* client, const char* command, const char* arguments);
int YLaunchClient_LaunchActive(void* client, const char* command, const char* arguments);
int YLaunchClient_LaunchUserSessions(void* client, const char* command, const char* arguments,
                                     const char* userName);
int YLaunchClient_LaunchWithCredentials(void* client, const char* command, const char* arguments,
                                        const char* userName, const char* password,
                                        const char* domain);
// One launch with a temporary client; `flag` = 1 detaches it. `reserved` is not used.
int YLaunchClient_BasicLaunch(const char* command, const char* arguments, void* reserved, int flag);

#ifdef __cplusplus
}

#include <atomic>
// Ends a waited-for launch when `cancel` turns true (see YLaunchClient::set_cancel).
void YLaunchClient_SetCancel(void* client, const std::atomic<bool>* cancel);
#endif
