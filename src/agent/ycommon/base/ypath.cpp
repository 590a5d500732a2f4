#include "base/ypath.h"

std::string sanitizeFilename(const std::string& name) {
  std::string out = name;
  // Explicit ranges: locale-dependent or signed-char classification would let bytes through.
  for (char& c : out) {
    const unsigned char b = static_cast<unsigned char>(c);
    const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9');
    if (!keep) c = 'X';
  }
  return out;
}
