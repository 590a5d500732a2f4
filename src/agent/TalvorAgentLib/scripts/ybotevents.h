// Boot and logon events: two named pipes in the application data directory through which other
// programs of the installation announce that the machine booted ("BOOTUP") or a user logged on
// ("LOGON"). A thread per pipe runs every script that declares the event, then writes "DONE" and
// a NUL into the matching status pipe, so the notifier can wait for the scripts.
//
// The pipes are the agent's own FIFOs, mode 0600: only root (the notifiers run as root from PAM
// and systemd) writes an event or reads an answer.
//
// The two threads are started once per process (a restarted daemon pass finds them running)
// and spend their idle time blocked in the open of their event pipe.
#pragma once

#include <pthread.h>

extern pthread_t g_BootupUpEventThread;
extern pthread_t g_LogonUpEventThread;

// Starts the boot thread, then the logon thread; later calls (a restarted daemon pass) only let
// event passes run again after HoldEventPasses.
void CreateStartUpEventThread();
// Waits for the running event passes of both kinds and keeps new ones waiting, so that the
// daemon pass can clean up what the passes use (libxml2). Event-loop thread only, paired with
// the next CreateStartUpEventThread.
void HoldEventPasses();
void* BootUpEventThread(void* argument);
void* LogonEventThread(void* argument);
// Makes `path` the agent's own named pipe: owned by the agent's user, mode 0600. Anything else
// at the name (a pipe of another owner or mode, a file, an empty folder, a link) is logged and
// replaced. 1 when the pipe is there as it should be.
int CreateFifo(const char* path);
// Opens the status pipe for writing (waits for its reader; never through a link, never another
// user's pipe) and writes "DONE" and a NUL.
void WriteDoneStatus(const char* path);
