// The runner interface table as native code sees it: slot order, value
// helpers, struct helpers, locks, neutral answers of missing services.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "core/array.h"
#include "extensions/extension_support.h"
#include "support/test_values.h"

namespace {

using namespace testvalues;

TEST(ExtensionInterface, SlotsSitAtTheirFixedPositions) {
  // Each slot is 8 bytes wide, so a position is the slot number times 8: slot 45 sits at byte 360.
  // Native code reaches a service by its offset, so adding or removing a slot in the middle shifts
  // every later one; the checks spread over the table catch that.
  EXPECT_EQ(offsetof(QZRunnerInterface, PrintDebug), 0u);
  EXPECT_EQ(offsetof(QZRunnerInterface, TimeMicroseconds), 39u * 8);
  EXPECT_EQ(offsetof(QZRunnerInterface, PostAsyncEvent), 45u * 8);
  EXPECT_EQ(offsetof(QZRunnerInterface, ReservedFlagAddress), 54u * 8);
  EXPECT_EQ(offsetof(QZRunnerInterface, ValueKindName), 71u * 8);
  EXPECT_EQ(offsetof(QZRunnerInterface, SaveAreaRoot), 88u * 8);
  EXPECT_EQ(offsetof(QZRunnerInterface, PackageVersion), 99u * 8);
}

TEST_F(ExtensionWorld, ValueHelpers) {
  QZRunnerInterface t;
  ExtensionInterface_Fill(&t);
  EXPECT_EQ(*t.ReservedFlagAddress, 0);
  RValue n = Num(41.9), s = Str("abc"), u = Undef(), i = I64(0x100000007);
  // A real hashes to its integer part, so 41.9 gives 41.
  EXPECT_EQ(t.ValueHash(&n), 41);
  EXPECT_NE(t.ValueHash(&s), 0);
  EXPECT_EQ(t.ValueHash(&u), 1);
  // Only the low 32 bits of the 64-bit value count: 0x100000007 gives 7.
  EXPECT_EQ(t.ValueHash(&i), 7);
  // A value that is no array has size -1, which keeps it apart from an empty one.
  EXPECT_EQ(t.ArraySize(&n), -1);
  EXPECT_EQ(t.ValueKind(&s), static_cast<int32_t>(kValueString));
  EXPECT_STREQ(t.ValueKindName(&s), "string");
  RValue copy = Undef();
  t.ValueCopy(&copy, &s);
  EXPECT_STREQ(RValue_GetStringOrEmpty(&copy), "abc");
  t.ValueFree(&copy);
  // Freeing also resets the kind, so the value does not keep pointing at a released string.
  EXPECT_EQ(copy.kind, static_cast<uint32_t>(kValueUndefined));
  const double numbers[] = {1, 2, 3};
  RValue arr = Undef();
  t.ValueSetRealArray(&arr, 3, numbers);
  EXPECT_EQ(t.ArraySize(&arr), 3);
  EXPECT_EQ(arr.arr->items[2].real, 3.0);
  RValue_Free(&arr);
  RValue_Free(&s);

  char* dup = t.TextDuplicate("copy me");
  EXPECT_STREQ(dup, "copy me");
  t.MemFree(dup);
  void* lock = t.LockCreate("ExtensionLock");
  EXPECT_TRUE(t.LockEnter(lock));
  t.LockLeave(lock);
  t.LockDestroy(lock);
}

TEST_F(ExtensionWorld, StructHelpersAndMemberNames) {
  QZRunnerInterface t;
  ExtensionInterface_Fill(&t);
  RValue object = Undef();
  t.StructNew(&object);
  t.StructPutReal(&object, "a", 1.5);
  t.StructPutText(&object, "b", "text");
  t.StructPutBool(&object, "c", true);
  t.StructPutInt64(&object, "d", 5);
  t.StructPutInt32(&object, "e", 6);
  RValue* b = t.StructFindMember(&object, "b");
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(RValue_GetStringOrEmpty(b), "text");
  const char* names[2] = {};
  // On input the count is the room in names. The call returns the full number of members, 5, but
  // fills only the two entries there is room for and leaves count at 2.
  int32_t count = 2;
  EXPECT_EQ(t.StructMemberNames(&object, names, &count), 5);
  EXPECT_EQ(count, 2);
  ASSERT_NE(names[0], nullptr);
  ASSERT_NE(names[1], nullptr);
  RValue args[2] = {Num(1), object};
  RaisedCapture raised;
  EXPECT_EQ(t.ArgStruct(args, 1), &args[1]);
  EXPECT_EQ(t.ArgStruct(args, 0), nullptr);
  // Index 0 holds a number, so the call raises one error and returns null. The index counts from 0
  // but the message counts from 1, hence "argument 1".
  ASSERT_EQ(raised.messages.size(), 1u);
  EXPECT_NE(raised.messages[0].find("argument 1 incorrect type (number) expecting a struct (object)"),
            std::string::npos);
}

// Starts at 0, so the -1 passed by the test can only come from PostWithBuffer having run.
int32_t g_lastBufferDeleted = 0;
void PostWithBuffer(int32_t, int32_t buffer, int32_t) { g_lastBufferDeleted = buffer; }

TEST_F(ExtensionWorld, MissingServicesAnswerNeutrallyInstalledOnesAreReached) {
  QZRunnerInterface t;
  ExtensionInterface_Fill(&t);
  EXPECT_EQ(t.DsMapNewWith(1, "key", 1.0, nullptr), -1);
  EXPECT_FALSE(t.DsMapPutReal(0, "k", 1));
  EXPECT_EQ(t.BufferNew(16, 1, 1), -1);
  EXPECT_EQ(t.BufferLookup(0), nullptr);
  EXPECT_FALSE(t.HeaderInfoFlag16());
  // A missing service also leaves a debug line with its name, besides the neutral answer.
  EXPECT_TRUE(debug_.Has("DsMapNewWith is not available"));
  ExtensionServices services;
  services.postAsyncEventWithBuffer = &PostWithBuffer;
  ExtensionInterface_SetServices(services);
  // The table is filled again once the service is installed, and the call below goes through this
  // second filling.
  ExtensionInterface_Fill(&t);
  t.PostAsyncEventWithBuffer(3, -1, 70);
  EXPECT_EQ(g_lastBufferDeleted, -1);
}

}  // namespace
