// The agent's lifecycle: the pass loop that builds every subsystem, runs the event loop and
// tears it all down again; the stop and restart sequence; the signal handlers; detaching from
// the terminal; the -yrash start-up hook.
//
// Signals never run agent code in signal context: the OS-level handlers only write the signal
// number into a self-pipe, and the event loop of the current pass reads it and calls the named
// handlers below on the main thread.
#pragma once

#include <event2/util.h>
#include <stdint.h>

#include <atomic>

struct event_base;
struct Lock;

// Set by a stop request and cleared when TalvorAgentProcess returns. Written on the main thread;
// read by any thread that wants to give up early (the link through its LinkHost hook).
extern std::atomic<uint8_t> g_Stopping;
// The event loop of the current pass; null between passes. Main thread only.
extern event_base* g_EventLoop;

// Runs passes until a stop; returns 1.
int TalvorAgentProcess();
// restart 0: stop the agent; non-zero: end only the current pass so that a fresh one starts.
// Main thread only (the link's callbacks and the signal handlers below).
void TalvorAgentStop(uint8_t restart);
// The one-shot stop timer: lets the event loop run for one more second, then ends it.
void TalvorAgentStopCB(evutil_socket_t fd, short events, void* arg);

// Detaches from the terminal. Returns only in the child; exits 1 when fork or setsid fails.
void Daemonize();
// The -yrash start-up hook.
void ShouldWeYrashNow();

// What a signal does, run on the event-loop thread: SIGTERM, SIGINT and SIGUSR2.
void process_signal(int sig);
void ConsoleSignalHandler(int sig);
void DebugSignalHandler(int sig);

// Start-up signal set-up of main: SIGPIPE ignored, SIGUSR2 toggles debug, SIGINT stops unless
// the process was started with SIGINT ignored (then it stays ignored). Each pass adds SIGTERM.
void InstallStartupSignalHandlers();
