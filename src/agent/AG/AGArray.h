// AGArray: a growable array of untyped element pointers. The element callbacks chosen when the
// array is made decide whether the array owns (and so releases) its elements.
//
// Slots from `count` to `capacity` - 1 are always null. Capacity grows 8, 16, 32, ... and never
// shrinks. Not thread-safe: each array belongs to the thread that uses it.
#pragma once

#include <stdint.h>

#include "AGCollection.h"

struct AGArray {
  int32_t count;
  int32_t capacity;
  void** elements;
  AGCollectionCallbacks callbacks;
};

// A new heap array (released with AGArrayFree), or null when out of memory.
AGArray* AGArrayNew(int type, int32_t capacity);
// Empties every field, reserves `capacity` slots when above 0, sets the callbacks of `type`.
AGArray* AGArrayInit(AGArray* array, int type, int32_t capacity);
// False when the slots could not grow (out of memory, or beyond the largest int32_t capacity);
// the array is unchanged then.
bool AGArrayEnsureCapacity(AGArray* array, int32_t minimum);
int32_t AGArrayCount(const AGArray* array);
// Null for an index outside 0 .. count - 1.
void* AGArrayElementAt(const AGArray* array, int32_t index);
// False when the array could not grow; the element was not stored (and not released).
bool AGArrayAppend(AGArray* array, void* element);
// Releases the element when the array owns it and closes the gap; an index outside
// 0 .. count - 1 changes nothing.
void AGArrayRemoveAt(AGArray* array, int32_t index);
void AGArrayRemoveAll(AGArray* array);
// Removes every element and releases the slots; every field is emptied, callbacks included.
void AGArrayFinalize(AGArray* array);
void AGArrayFree(AGArray* array);
