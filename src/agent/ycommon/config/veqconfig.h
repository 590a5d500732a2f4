// The config folder: the settings, their files and command line (veqconfig*), the protected values
// among them (aes.h) and the machine's identity (yuid.h).
//
// The configuration store: every setting with its default, the files veq.conf (host and the
// debug and TLS switches) and veq_auto.conf (what the agent learns), the command line, lookups
// by key and atomic rewrites.
//
// The values live in one record guarded by a mutex; a reload reads the files first and then
// resets and applies them to the record in one locked step, so no thread ever sees defaults or a
// half-loaded state. Text getters hand out copies. Every read-modify-write of a file is
// serialised by a second mutex, and files are replaced by renaming a 0600 temporary file over
// them (veq_auto.conf may hold the protected-value pass phrase).
#pragma once

#include <stdint.h>

#include <string>

// The appliance's link port ("veqport" default); the local listener holds the same port.
constexpr int kDefaultVeqPort = 52230;

// Called by ParseCommandLine for "--daemon" (the daemon sets it to Daemonize before
// ConfigLoad2; the store itself cannot depend on the agent library). Written once by the main
// thread before any other thread starts.
extern void (*g_ConfigDaemonizeHook)();

// Start-up: defaults, both files, then the command line. False: the agent is not to start
// (`showUsage` still true: print the usage text).
bool ConfigLoad2(int argc, char** argv, bool* showUsage);
// The options after argv[0]; the same result convention as ConfigLoad2.
bool ParseCommandLine(int argc, char** argv, bool* showUsage);
// The usage text with `argv0` in both places; main prints it with one Alert.
std::string UsageText(const char* argv0);

void ConfigSetDefaults();
// `intoMap` false applies the whole file to the settings as one step (then saves the host into
// veq.conf); true only reads the file into the rewrite map.
bool ConfigLoadFile(bool intoMap, bool mainFile);
bool ConfigSave();
bool ConfigSaveAtomicNew(const char* name, const char* value, bool mainFile);
// Reset and reload from both files as one swap (used by transfers on their own threads). Use it
// instead of ConfigSetDefaults + ConfigLoadFile + ConfigLoadFile, which lets other threads see
// the defaults in between.
void ConfigReload();
// Kept for the callers' symmetry with the reload: the derived paths belong to the record and stay
// valid, so another thread never meets freed paths.
void ConfigUnload();
void ConfigLogAll();
void ConfigScanPlugins(std::string* list);
int SetNameValue(const char* name, const char* value);
bool isConfigTrue(const char* text);
void UpdateExpandedPaths();

// Getters by exact key, also handed to plugins. The text getter returns a pointer that stays
// valid on the calling thread until the next ConfigGetValueStr of the same key on that thread.
const char* ConfigGetValueStr(const char* key);
// For a key that is no number setting, plugins get 1122334455 (they have always checked for it).
int ConfigGetValueInt(const char* key);
// The agent's own number lookups: the setting, or `fallback` for a key that is no number setting.
int ConfigGetInt(const char* key, int fallback);
int ConfigGetValueBool(const char* key);

// C++ conveniences over the same store.
std::string ConfigGetString(const char* key);  // empty for unknown keys and an empty proxy

// Run-time state kept with the settings (reset with the defaults). What the appliance sets
// (redirects, back-off delays) is the link's own and survives a reload.
bool ConfigWebValidated();
void ConfigSetWebValidated(bool on);
std::string ConfigCACertFile();
std::string ConfigMainPath();  // expanded path of veq.conf (or the -c file)
std::string ConfigAutoPath();  // expanded path of veq_auto.conf

// The debug toggle of the daemon's SIGUSR2 (flips the switch and the flag word as one step).
// Takes a mutex: call it from the event loop (a signal event), not from the signal handler.
void ConfigToggleDebug(bool* nowOn, uint32_t* flags);
