#include "base/loadtesting.h"

#include <stdio.h>
#include <stdlib.h>

bool LoadTestingInstance(int* instance) {
  const char* value = getenv("YLTXINSTANCE");
  int n = 0;
  if (!value || sscanf(value, "%d", &n) != 1) return false;
  if (instance) *instance = n;
  return true;
}
