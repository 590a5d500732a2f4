// A private VEQ_ROOT in /dev/shm for targets that link the agent's libraries whole: the data
// directory, configuration and log of a run live there (the log takes the parsers' refusals,
// away from the fuzzer's output), and the folder goes when the run ends normally.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "log/ylog.h"

inline std::string& FuzzRoot() {
  static std::string root;
  return root;
}

inline void FuzzPrivateRoot() {
  char dir[] = "/dev/shm/veq_fuzzXXXXXX";
  if (!mkdtemp(dir)) abort();
  FuzzRoot() = dir;
  atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(FuzzRoot(), ignored);
  });
  setenv("VEQ_ROOT", dir, 1);
  LogInitEx(&g_ls, (FuzzRoot() + "/fuzz.log").c_str(), "fuzz", 0, 0);
}
