#include "AGCollection.h"

#include <stdlib.h>
#include <string.h>

namespace {

void FreeElement(void* element) {
  free(element);
}

}  // namespace

int AGStrCmp(const void* a, const void* b) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  int c = strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

uint32_t AGStrHash(const void* element) {
  // FNV-1a: cheap and well spread for short keys.
  uint32_t hash = 2166136261u;
  if (!element) return 0;
  for (const unsigned char* p = static_cast<const unsigned char*>(element); *p; ++p) {
    hash ^= *p;
    hash *= 16777619u;
  }
  return hash;
}

uint32_t AGPtrHash(const void* element) {
  uintptr_t v = reinterpret_cast<uintptr_t>(element);
  // Heap pointers share their low bits; fold the high half in and drop the alignment bits.
  return static_cast<uint32_t>((v >> 4) ^ (v >> 32));
}

void AGCollectionCallbacksInit(AGCollectionCallbacks* callbacks, int type) {
  if (!callbacks) return;
  *callbacks = AGCollectionCallbacks{};
  switch (type) {
    case AGElementsOwnedStrings:
      callbacks->compareFunc = AGStrCmp;
      callbacks->hashFunc = AGStrHash;
      callbacks->removeFunc = FreeElement;
      break;
    case AGElementsStrings:
      callbacks->compareFunc = AGStrCmp;
      callbacks->hashFunc = AGStrHash;
      break;
    case AGElementsOwnedPointers:
      callbacks->hashFunc = AGPtrHash;
      callbacks->removeFunc = FreeElement;
      break;
    case AGElementsPointers:
      callbacks->hashFunc = AGPtrHash;
      break;
    default:
      break;
  }
}
