// The one assertion every fuzz target uses: a failed property aborts with its place, so
// libFuzzer keeps the input that broke it.
#pragma once

#include <stdio.h>
#include <stdlib.h>

inline void Check(bool condition, const char* file = __builtin_FILE(),
                  int line = __builtin_LINE()) {
  if (condition) return;
  fprintf(stderr, "%s:%d: check failed\n", file, line);
  abort();
}
