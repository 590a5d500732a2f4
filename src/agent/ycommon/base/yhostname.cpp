#include "base/yhostname.h"

#include <string.h>

bool IsAcceptableHostName(const char* host) {
  if (!host || !*host) return false;
  size_t length = strnlen(host, kHostNameMax + 1);
  if (length > kHostNameMax) return false;
  for (size_t i = 0; i < length; ++i) {
    char c = host[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              strchr(".-_:[]", c) != nullptr;
    if (!ok) return false;
  }
  return host[0] != '-';
}
