#include "AGArray.h"

#include <stdlib.h>
#include <string.h>

#include <limits>

namespace {

constexpr int32_t kFirstCapacity = 8;

}  // namespace

AGArray* AGArrayNew(int type, int32_t capacity) {
  AGArray* array = static_cast<AGArray*>(calloc(1, sizeof(AGArray)));
  if (!array) return nullptr;
  return AGArrayInit(array, type, capacity);
}

AGArray* AGArrayInit(AGArray* array, int type, int32_t capacity) {
  if (!array) return nullptr;
  *array = AGArray{};
  // A failed reservation leaves an empty array that grows on first append.
  if (capacity > 0) (void)AGArrayEnsureCapacity(array, capacity);
  AGCollectionCallbacksInit(&array->callbacks, type);
  return array;
}

bool AGArrayEnsureCapacity(AGArray* array, int32_t minimum) {
  if (!array) return false;
  if (array->capacity >= minimum) return true;
  int32_t capacity = array->capacity > kFirstCapacity ? array->capacity : kFirstCapacity;
  while (capacity < minimum) {
    if (capacity > std::numeric_limits<int32_t>::max() / 2) return false;
    capacity *= 2;
  }
  void** slots = static_cast<void**>(calloc(static_cast<size_t>(capacity), sizeof(void*)));
  if (!slots) return false;
  if (array->count > 0) memcpy(slots, array->elements, sizeof(void*) * array->count);
  free(array->elements);
  array->elements = slots;
  array->capacity = capacity;
  return true;
}

int32_t AGArrayCount(const AGArray* array) {
  return array ? array->count : 0;
}

void* AGArrayElementAt(const AGArray* array, int32_t index) {
  if (!array || index < 0 || index >= array->count) return nullptr;
  return array->elements[index];
}

bool AGArrayAppend(AGArray* array, void* element) {
  if (!array) return false;
  if (array->count >= array->capacity) {
    if (array->count == std::numeric_limits<int32_t>::max()) return false;
    if (!AGArrayEnsureCapacity(array, array->count + 1)) return false;
  }
  if (array->callbacks.insertFunc) element = array->callbacks.insertFunc(element);
  array->elements[array->count++] = element;
  return true;
}

void AGArrayRemoveAt(AGArray* array, int32_t index) {
  if (!array || index < 0 || index >= array->count) return;
  if (array->callbacks.removeFunc) array->callbacks.removeFunc(array->elements[index]);
  int32_t after = array->count - index - 1;
  if (after > 0) {
    memmove(&array->elements[index], &array->elements[index + 1], sizeof(void*) * after);
  }
  array->elements[--array->count] = nullptr;
}

void AGArrayRemoveAll(AGArray* array) {
  if (!array) return;
  for (int32_t i = 0; i < array->count; ++i) {
    if (array->callbacks.removeFunc) array->callbacks.removeFunc(array->elements[i]);
    array->elements[i] = nullptr;
  }
  array->count = 0;
}

void AGArrayFinalize(AGArray* array) {
  if (!array) return;
  AGArrayRemoveAll(array);
  free(array->elements);
  *array = AGArray{};
}

void AGArrayFree(AGArray* array) {
  if (!array) return;
  AGArrayFinalize(array);
  free(array);
}
