// Element callbacks shared by the AG collections: how elements are compared, hashed,
// transformed on insertion and released on removal, and the stock sets for each element type.
#pragma once

#include <stdint.h>

typedef int (*AGCompareCallback)(const void* a, const void* b);
typedef uint32_t (*AGHashCallback)(const void* element);
typedef void* (*AGInsertCallback)(void* element);
typedef void (*AGRemoveCallback)(void* element);

// Each slot may be null: no comparison means identity of pointers, no removeFunc means the
// collection does not own its elements.
struct AGCollectionCallbacks {
  AGCompareCallback compareFunc;
  AGHashCallback hashFunc;
  AGInsertCallback insertFunc;
  AGRemoveCallback removeFunc;
};

// Element types; any other value is treated as AGElementsPlain.
enum AGElementType {
  AGElementsPlain = 0,          // pointers compared by identity, not owned
  AGElementsOwnedStrings = 1,   // heap strings, compared by content, freed by the collection
  AGElementsStrings = 2,        // strings compared by content, not owned
  AGElementsOwnedPointers = 3,  // heap blocks freed by the collection
  AGElementsPointers = 4,       // pointers, not owned
};

// Fills `callbacks` for `type` (all four slots; unused ones null).
void AGCollectionCallbacksInit(AGCollectionCallbacks* callbacks, int type);

// 0 for the same pointer (two nulls included), -1 when only `a` is null, 1 when only `b` is,
// otherwise the byte comparison of the two strings.
int AGStrCmp(const void* a, const void* b);
uint32_t AGStrHash(const void* element);
uint32_t AGPtrHash(const void* element);
