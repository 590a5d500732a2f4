#include "AGArray.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <limits>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' runtime counts its heap (the interface header does not come with every compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

TEST(AGArrayTest, GrowsByDoublingFromEight) {
  AGArray* a = AGArrayNew(AGElementsOwnedStrings, 10);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->capacity, 16);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(AGArrayAppend(a, strdup("x")));
  void** slots = a->elements;
  for (int i = 10; i < 16; ++i) ASSERT_TRUE(AGArrayAppend(a, strdup("x")));
  EXPECT_EQ(a->elements, slots) << "appends 11 to 16 fit the reserved slots";
  ASSERT_TRUE(AGArrayAppend(a, strdup("seventeen")));
  EXPECT_EQ(a->capacity, 32);
  EXPECT_EQ(AGArrayCount(a), 17);
  EXPECT_STREQ(static_cast<char*>(AGArrayElementAt(a, 16)), "seventeen");
  for (int i = 17; i < 32; ++i) EXPECT_EQ(a->elements[i], nullptr);
  AGArrayFree(a);  // owned strings: LeakSanitizer reports any not freed
}

TEST(AGArrayTest, NoSlotsUntilFirstAppend) {
  AGArray* a = AGArrayNew(AGElementsPointers, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->capacity, 0);
  EXPECT_EQ(a->elements, nullptr);
  int value = 1;
  ASSERT_TRUE(AGArrayAppend(a, &value));
  EXPECT_EQ(a->capacity, 8);
  AGArrayFree(a);  // not owned: freeing &value would abort under ASan
}

TEST(AGArrayTest, RemoveKeepsOrderAndNullsTheFreedSlot) {
  int e[3] = {0, 1, 2};
  AGArray a;
  AGArrayInit(&a, AGElementsPlain, 0);
  for (int& x : e) ASSERT_TRUE(AGArrayAppend(&a, &x));
  AGArrayRemoveAt(&a, 0);
  EXPECT_EQ(AGArrayCount(&a), 2);
  EXPECT_EQ(AGArrayElementAt(&a, 0), &e[1]);
  EXPECT_EQ(AGArrayElementAt(&a, 1), &e[2]);
  EXPECT_EQ(a.elements[2], nullptr);

  // Outside 0 .. count - 1: nothing found, nothing removed.
  for (int index : {2, -1, std::numeric_limits<int32_t>::min()}) {
    EXPECT_EQ(AGArrayElementAt(&a, index), nullptr) << index;
    AGArrayRemoveAt(&a, index);
    EXPECT_EQ(AGArrayCount(&a), 2) << index;
  }
  AGArrayRemoveAt(&a, 1);
  EXPECT_EQ(AGArrayElementAt(&a, 0), &e[1]);
  AGArrayFinalize(&a);
}

int g_removed = 0;
void CountRemoval(void* element) {
  ++g_removed;
  free(element);
}

TEST(AGArrayTest, RemoveAllKeepsSlotsFinalizeEmptiesEverything) {
  AGArray a;
  AGArrayInit(&a, AGElementsOwnedPointers, 0);
  a.callbacks.removeFunc = CountRemoval;
  g_removed = 0;
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(AGArrayAppend(&a, malloc(4)));
  AGArrayRemoveAll(&a);
  EXPECT_EQ(g_removed, 9);
  EXPECT_EQ(AGArrayCount(&a), 0);
  EXPECT_EQ(a.capacity, 16);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(a.elements[i], nullptr);

  ASSERT_TRUE(AGArrayAppend(&a, malloc(4)));
  AGArrayFinalize(&a);
  EXPECT_EQ(g_removed, 10);
  EXPECT_EQ(a.capacity, 0);
  EXPECT_EQ(a.elements, nullptr);
  EXPECT_EQ(a.callbacks.removeFunc, nullptr);
}

// Bytes the heap holds for the program now (the sanitizers keep their own count).
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// Two elements are the same for a collection when its comparison says so, or, without one, when
// they are the same pointer.
bool Same(const AGArray* a, const void* x, const void* y) {
  return a->callbacks.compareFunc ? a->callbacks.compareFunc(x, y) == 0 : x == y;
}

// What an element type means for the elements: whether two copies of a text are one element,
// and whether removing an element releases it (the heap shrinks by its size) or leaves it to
// its owner. Unknown types behave as plain pointers.
TEST(AGArrayTest, ElementTypeDecidesSamenessAndRelease) {
  struct Case {
    int type;
    bool textsCompare, releases;
  } cases[] = {{AGElementsPlain, false, false},
               {AGElementsOwnedStrings, true, true},
               {AGElementsStrings, true, false},
               {AGElementsOwnedPointers, false, true},
               {AGElementsPointers, false, false},
               {5, false, false},
               {-1, false, false}};
  constexpr size_t kBig = 1 << 20;
  for (const Case& c : cases) {
    AGArray* a = AGArrayNew(c.type, 8);
    ASSERT_NE(a, nullptr);
    char one[] = "same text", other[] = "same text";
    EXPECT_EQ(Same(a, one, other), c.textsCompare) << c.type;
    EXPECT_TRUE(Same(a, one, one)) << c.type;
    EXPECT_FALSE(Same(a, one, "another")) << c.type;

    char* element = static_cast<char*>(malloc(kBig));
    ASSERT_NE(element, nullptr);
    memset(element, 'a', kBig - 1);
    element[kBig - 1] = '\0';
    ASSERT_TRUE(AGArrayAppend(a, element));
    const size_t before = HeapInUse();
    AGArrayRemoveAt(a, 0);
    const size_t after = HeapInUse();
    EXPECT_EQ(after + kBig / 2 < before, c.releases) << c.type << ": " << before << " -> " << after;
    if (!c.releases) {
      EXPECT_EQ(element[0], 'a') << "still the owner's";
      free(element);
    }
    AGArrayFree(a);
  }
}

TEST(AGArrayTest, StrCmp) {
  const char* a = "abc";
  char same[] = "abc";
  struct Case {
    const char *x, *y;
    int want;
  } cases[] = {{nullptr, nullptr, 0}, {a, a, 0},          {a, same, 0},  {nullptr, a, -1},
               {a, nullptr, 1},       {"abc", "abd", -1}, {"b", "a", 1}, {"", "a", -1}};
  for (const Case& c : cases) {
    int got = AGStrCmp(c.x, c.y);
    EXPECT_EQ((got > 0) - (got < 0), c.want)
        << (c.x ? c.x : "(null)") << " vs " << (c.y ? c.y : "(null)");
  }
}

TEST(AGArrayTest, NullArrayAndImpossibleCapacity) {
  EXPECT_EQ(AGArrayCount(nullptr), 0);
  EXPECT_EQ(AGArrayElementAt(nullptr, 0), nullptr);
  EXPECT_FALSE(AGArrayAppend(nullptr, nullptr));
  AGArrayRemoveAt(nullptr, 0);
  AGArrayRemoveAll(nullptr);
  AGArrayFree(nullptr);

  AGArray* a = AGArrayNew(AGElementsPointers, 0);
  // Doubling from 8 cannot reach this without overflowing int32_t: refused, array unchanged.
  EXPECT_FALSE(AGArrayEnsureCapacity(a, std::numeric_limits<int32_t>::max()));
  EXPECT_EQ(a->capacity, 0);
  EXPECT_TRUE(AGArrayEnsureCapacity(a, 100));
  EXPECT_EQ(a->capacity, 128);
  AGArrayFree(a);
}

}  // namespace
