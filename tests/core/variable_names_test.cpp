/*
 * Checks how variable names turn into slot numbers and back, through free functions that share one
 * process-wide set of tables. A built-in name gives its table index, while other names are
 * numbered from 100000 up. The fixture installs a small built-in table, picks bytecode version 17
 * and empties the tables, so a test starts from known numbers. Some tests then switch to version
 * 14, where lookups go to a separate legacy list. The later tests drive whole loads, from a chunk
 * of records or from a compiled module, and read the resulting slots back by name and by number.
 */
#include "core/variable_names.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A stand-in for the built-in variable table: three variables.
const char* const kBuiltIns[] = {"x", "y", "direction"};
constexpr int32_t kBuiltInCount = 3;

// strcmp needs a non-null name, so the functions under test must turn a null name away before they
// call this hook.
int32_t FakeBuiltInFind(const char* name) {
  for (int32_t i = 0; i < kBuiltInCount; ++i) {
    if (std::strcmp(kBuiltIns[i], name) == 0) return i;
  }
  return -1;
}
// Null for an index outside 0 to 2. The tests expect Variable_GetName to answer with a placeholder
// text in that case.
const char* FakeBuiltInName(int32_t index) {
  return index >= 0 && index < kBuiltInCount ? kBuiltIns[index] : nullptr;
}

class VariableNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Variable_SetBuiltInHooks(FakeBuiltInFind, FakeBuiltInName);
    Variable_SetBytecodeVersion(17);
    Variable_InitTables(0, 0, 0);
  }
  // Several tests finish with version 14 or with their own names in the tables. Putting everything
  // back here keeps that state from reaching tests of other fixtures in the same process.
  void TearDown() override {
    Variable_SetBuiltInHooks(nullptr, nullptr);
    Variable_SetBytecodeVersion(17);
    Variable_InitTables(0, 0, 0);
  }
};

// The capacities follow c * 3 / 2 + 1 in whole numbers, applied only when the array is full: 0
// gives 1, 1 gives 2, 2 gives 4 and 4 gives 7.
TEST_F(VariableNamesTest, NewNamesTakeConsecutiveSlotsAndTheArrayGrowsOneTwoFourSeven) {
  struct Step {
    const char* name;
    int32_t slot;
    int32_t capacity;  // after the call
  };
  // The repeated "alpha" and "beta" rows must return their first slot and leave the capacity
  // alone, so seven calls make five names.
  const Step steps[] = {
      {"alpha", 100000, 1}, {"beta", 100001, 2},  {"alpha", 100000, 2}, {"gamma", 100002, 4},
      {"delta", 100003, 4}, {"epsilon", 100004, 7}, {"beta", 100001, 7},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(Variable_SlotForName(-1, s.name), s.slot) << s.name;
    EXPECT_EQ(Variable_NameCapacity(), s.capacity) << s.name;
  }
  EXPECT_EQ(Variable_NameCount(), 5);
  // This pass runs after the last growth, so it also shows that names stored early survive the
  // array being enlarged: "alpha" was stored at capacity 1 and is read back at capacity 7.
  for (const Step& s : steps) {
    EXPECT_STREQ(Variable_GetName(0, s.slot), s.name);
    EXPECT_EQ(Variable_FindSlot(0, s.name), s.slot);
    EXPECT_EQ(Variable_FindMemberSlot(s.name), s.slot);
  }
}

TEST_F(VariableNamesTest, BuiltInNamesGiveTheirIndexAndCreateNothing) {
  const int32_t legacyBefore = Variable_LegacyNameCount();
  EXPECT_EQ(Variable_SlotForName(0, "x"), 0);
  EXPECT_EQ(Variable_SlotForName(1, "direction"), 2);
  EXPECT_EQ(Variable_FindSlot(0, "y"), 1);
  EXPECT_EQ(Variable_BindName("y"), 1);
  EXPECT_EQ(Variable_BindNameLegacy("direction"), 2);
  // Kinds 3, 5 and -1 find no ordinary name, yet a built-in name still gives its index for them,
  // so the built-in table has to be asked before the kind is looked at.
  for (int32_t kind : {0, 1, 2, 3, 4, 5, -1}) EXPECT_EQ(Variable_FindSlotForKind("x", kind), 0) << kind;
  // Member lookups do not look at built-in names.
  EXPECT_EQ(Variable_FindMemberSlot("x"), -1);
  EXPECT_EQ(Variable_NameCount(), 0);
  EXPECT_EQ(Variable_LegacyNameCount(), legacyBefore);
}

TEST_F(VariableNamesTest, FindFunctionsAnswerMinusOneAndNeverCreate) {
  const int32_t hp = Variable_SlotForName(0, "hp");
  struct Case {
    const char* name;
    int32_t kind;
    int32_t expected;
  };
  // "hp" exists throughout, so the -1 rows with that name come from the kind alone. The last row
  // has a usable kind and an unknown name.
  const Case cases[] = {
      {"hp", 0, hp}, {"hp", 1, hp}, {"hp", 2, hp}, {"hp", 4, hp},
      {"hp", 3, -1}, {"hp", 5, -1}, {"hp", -1, -1}, {"nope", 0, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(Variable_FindSlotForKind(c.name, c.kind), c.expected) << c.kind;
  EXPECT_EQ(Variable_FindSlot(0, "nope"), -1);
  EXPECT_EQ(Variable_FindMemberSlot("nope"), -1);
  EXPECT_EQ(Variable_NameCount(), 1);
  // The first slot past the end: with one name stored this asks for 100001.
  EXPECT_STREQ(Variable_GetName(0, kVariableSlotBase + Variable_NameCount()), "<unknown variable>");
}

TEST_F(VariableNamesTest, GetNameGivesUnknownTextsForSlotsWithoutAName) {
  Variable_SlotForName(0, "hp");
  struct Case {
    int32_t slot;
    const char* name;
  };
  // The rows sit on both sides of each limit: 2 and 3 at the end of the built-in table, 99999 and
  // 100000 where ordinary names begin, 100000 and 100001 at the end of the stored names. The two
  // extremes must be caught by range checks before they are used as an index.
  const Case cases[] = {
      {-1, "<unknown built-in variable>"},
      {INT_MIN, "<unknown built-in variable>"},
      {0, "x"},
      {2, "direction"},
      {3, "<unknown built-in variable>"},
      {99999, "<unknown built-in variable>"},
      {100000, "hp"},
      {100001, "<unknown variable>"},
      {INT_MAX, "<unknown variable>"},
  };
  for (const Case& c : cases) EXPECT_STREQ(Variable_GetName(0, c.slot), c.name) << c.slot;

  // Unwired built-in table: no index has a name.
  Variable_SetBuiltInHooks(nullptr, nullptr);
  EXPECT_STREQ(Variable_GetName(0, 0), "<unknown built-in variable>");
  // "hp" already holds 100000, so "x", now unknown to the built-in table, is created in the next
  // slot.
  EXPECT_EQ(Variable_SlotForName(0, "x"), 100001) << "x is an ordinary name now";
}

TEST_F(VariableNamesTest, NullNamesCreateNothing) {
  EXPECT_EQ(Variable_SlotForName(0, nullptr), -1);
  EXPECT_EQ(Variable_BindName(nullptr), -1);
  EXPECT_EQ(Variable_FindSlot(0, nullptr), -1);
  EXPECT_EQ(Variable_FindMemberSlot(nullptr), -1);
  EXPECT_EQ(Variable_FindSlotForKind(nullptr, 0), -1);
  const int32_t legacyBefore = Variable_LegacyNameCount();
  EXPECT_EQ(Variable_BindNameLegacy(nullptr), -1);
  // Returns nothing to check, so the two counts below show that the call left the tables alone.
  Variable_AddName(nullptr, 100000);
  EXPECT_EQ(Variable_NameCount(), 0);
  EXPECT_EQ(Variable_LegacyNameCount(), legacyBefore);
  // The empty text is an ordinary name.
  EXPECT_EQ(Variable_SlotForName(0, ""), 100000);
  EXPECT_STREQ(Variable_GetName(0, 100000), "");
}

TEST_F(VariableNamesTest, BindNameGrowsTheArrayWhenTheLoaderSizedItTooSmall) {
  // The second argument sets the name array's capacity. Five names bound into room for two make
  // the array grow in the middle of a load.
  Variable_InitTables(0, 2, 0);
  EXPECT_EQ(Variable_NameCapacity(), 2);
  const char* const names[] = {"a", "b", "c", "d", "e"};
  for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(Variable_BindName(names[i]), 100000 + i);
  // Only a lower bound, so this test doesn't tie the loader to one growth sequence.
  EXPECT_GE(Variable_NameCapacity(), 5);
  for (int32_t i = 0; i < 5; ++i) EXPECT_STREQ(Variable_GetName(0, 100000 + i), names[i]);
  EXPECT_EQ(Variable_BindName("c"), 100002);
  EXPECT_EQ(Variable_NameCount(), 5);
}

TEST_F(VariableNamesTest, InitTablesForgetsTheLastLoad) {
  Variable_SlotForName(0, "old");
  // AddName fills the name-to-slot map but not the array, so the reset is checked for both places
  // a name can live.
  Variable_AddName("fixed", 100040);
  Variable_InitTables(4, 10, 99);
  // The sizes passed to InitTables reserve room and name nothing: the capacity becomes 10 while
  // both counts stay at 0.
  EXPECT_EQ(Variable_NameCount(), 0);
  EXPECT_EQ(Variable_NameCapacity(), 10);
  EXPECT_EQ(Variable_GlobalNameCount(), 0);
  EXPECT_EQ(Variable_FindSlot(0, "old"), -1);
  EXPECT_EQ(Variable_FindSlot(0, "fixed"), -1);
  EXPECT_STREQ(Variable_GetName(0, 100000), "<unknown variable>");
  EXPECT_EQ(Variable_SlotForName(0, "new"), 100000);
}

TEST_F(VariableNamesTest, AddNameMapsTheGivenSlot) {
  Variable_AddName("fixed", 100050);
  EXPECT_EQ(Variable_FindSlot(0, "fixed"), 100050);
  EXPECT_EQ(Variable_SlotForName(0, "fixed"), 100050);
  EXPECT_EQ(Variable_NameCount(), 0) << "the map only";
  // A second call for the same name replaces the slot instead of keeping the first one.
  Variable_AddName("fixed", 100051);
  EXPECT_EQ(Variable_FindMemberSlot("fixed"), 100051);
}

// Lookups are remembered by the text's address: the same buffer holding other
// text, or tables changed under a remembered name, must give the current slot.
TEST_F(VariableNamesTest, LookupsThroughOneBufferFollowItsTextAndTheTables) {
  char buffer[16];
  // strcpy does not check the length, so a text used here must fit in 15 characters and its
  // terminator. The longest one now has 9.
  const auto lookUp = [&buffer](const char* text) {
    std::strcpy(buffer, text);
    return Variable_SlotForName(0, buffer);
  };
  EXPECT_EQ(lookUp("alpha"), 100000);
  EXPECT_EQ(lookUp("alpha"), 100000);
  EXPECT_EQ(lookUp("beta"), 100001);
  EXPECT_EQ(lookUp("x"), 0);
  EXPECT_EQ(lookUp("alpha"), 100000);

  // Neither the address nor the text changes here, only the map, so a remembered slot must be
  // dropped when AddName runs.
  Variable_AddName("alpha", 100050);
  EXPECT_EQ(lookUp("alpha"), 100050) << "remapped by the loader";

  // Looks "x" up just before the hooks go, so that its built-in index is the remembered answer the
  // next lookup must not reuse. The new slot is 100002 because "alpha" and "beta" fill two array
  // places and AddName took none.
  EXPECT_EQ(lookUp("x"), 0);
  Variable_SetBuiltInHooks(nullptr, nullptr);
  EXPECT_EQ(lookUp("x"), 100002) << "no built-in table any more";

  Variable_InitTables(0, 0, 0);
  EXPECT_EQ(lookUp("beta"), 100000) << "a new load numbers afresh";
  EXPECT_EQ(lookUp("cache_old"), 100001);
  Variable_SetBytecodeVersion(14);
  // Checked by reading the name back, since a slot number alone would not show which list it
  // belongs to.
  const int32_t legacy = lookUp("cache_old");
  EXPECT_STREQ(Variable_GetName(0, legacy), "cache_old") << "the older format's list";
}

TEST_F(VariableNamesTest, LegacyBindingAppendsOnceAndFeedsTheOlderFormat) {
  const int32_t base = Variable_LegacyNameCount();
  const int32_t first = Variable_BindNameLegacy("legacy_only_a");
  EXPECT_EQ(first, 100000 + base);
  EXPECT_EQ(Variable_BindNameLegacy("legacy_only_b"), first + 1);
  // Binding a known name again returns its slot and appends nothing, which is why three calls
  // raise the count by two.
  EXPECT_EQ(Variable_BindNameLegacy("legacy_only_a"), first);
  EXPECT_EQ(Variable_LegacyNameCount(), base + 2);
  EXPECT_EQ(Variable_NameCount(), 0) << "the variable-name array is not touched";

  // In the newer format the legacy names are not looked at.
  EXPECT_EQ(Variable_FindSlot(0, "legacy_only_a"), -1);

  Variable_SetBytecodeVersion(14);
  EXPECT_FALSE(Variable_NewFormat());
  EXPECT_STREQ(Variable_GetName(0, first), "legacy_only_a");
  EXPECT_STREQ(Variable_GetName(0, 100000 + base + 2), "<unknown variable>");
  EXPECT_EQ(Variable_FindSlot(0, "legacy_only_b"), first + 1);
  EXPECT_EQ(Variable_FindMemberSlot("legacy_only_b"), first + 1);
  EXPECT_EQ(Variable_FindSlotForKind("legacy_only_b", 1), first + 1);
  EXPECT_EQ(Variable_SlotForName(0, "legacy_only_a"), first);
  // A member created at run time in the older format takes the next legacy slot,
  // not one that already names a legacy variable.
  EXPECT_EQ(Variable_SlotForName(0, "legacy_member"), 100000 + base + 2);
  EXPECT_EQ(Variable_SlotForName(0, "x"), 0);
  EXPECT_EQ(Variable_NameCount(), 0);

  // The newer format begins at 15, and version 0 counts as older.
  for (auto [version, newFormat] : {std::pair{14, false}, {15, true}, {17, true}, {0, false}}) {
    Variable_SetBytecodeVersion(version);
    EXPECT_EQ(Variable_NewFormat(), newFormat) << version;
  }
}

TEST_F(VariableNamesTest, ChunkBindingSizesOneVariablePerRecord) {
  const char* const names[] = {"hp", "x", "mana", "hp"};
  int32_t slots[4] = {};
  // 12-byte header and three 20-byte records.
  Variable_BindChunk(2, 12 + 3 * 20, 5, names, 4, slots);
  EXPECT_EQ(Variable_NameCapacity(), 3);
  EXPECT_EQ(slots[0], 100000);
  EXPECT_EQ(slots[1], 0);
  EXPECT_EQ(slots[2], 100001);
  EXPECT_EQ(slots[3], 100000);

  Variable_SetBytecodeVersion(14);
  const int32_t base = Variable_LegacyNameCount();
  const char* const old[] = {"chunk_old_a", "y", "chunk_old_a"};
  Variable_BindChunk(0, 0, 0, old, 3, slots);
  EXPECT_EQ(slots[0], 100000 + base);
  EXPECT_EQ(slots[1], 1);
  EXPECT_EQ(slots[2], 100000 + base);
  // The two are "hp" and "mana" from the first chunk.
  EXPECT_EQ(Variable_NameCount(), 2) << "the older format leaves the newer tables alone";
}

// A second data file of the older format in one process (a restart on another
// file) numbers its names from its own first record, as a fresh process does:
// saves record slots, so a shifted numbering would read them into the wrong
// variables. A new load of either format starts the legacy list empty too.
TEST_F(VariableNamesTest, EachOlderFormatLoadNumbersItsNamesAfresh) {
  Variable_SetBytecodeVersion(14);
  int32_t slots[2] = {};
  const char* const first[] = {"first_only", "shared"};
  Variable_BindChunk(0, 0, 0, first, 2, slots);
  EXPECT_EQ(slots[0], 100000);
  EXPECT_EQ(slots[1], 100001);

  // "shared" had slot 100001 in the first load and comes first in this one. A list carried over
  // would answer 100001 and 100002 instead of 100000 and 100001.
  const char* const second[] = {"shared", "second_only"};
  Variable_BindChunk(0, 0, 0, second, 2, slots);
  EXPECT_EQ(slots[0], 100000);
  EXPECT_EQ(slots[1], 100001);
  EXPECT_EQ(Variable_LegacyNameCount(), 2);
  EXPECT_EQ(Variable_FindSlot(0, "first_only"), -1) << "the earlier file's names are gone";
  EXPECT_STREQ(Variable_GetName(0, 100000), "shared");

  Variable_InitTables(0, 0, 0);
  EXPECT_EQ(Variable_LegacyNameCount(), 0);
  EXPECT_EQ(Variable_SlotForName(0, "run_time_member"), 100000);
}

TEST_F(VariableNamesTest, CompiledModuleBindsGlobalsFixedPositionsAndBuiltIns) {
  const char* const globals[] = {"g0", "g1", "g0"};
  // The compiler numbers named variables from 100000 and leaves built-ins below;
  // "stray" is a name it left below 100000 that is no built-in variable.
  const char* const refNames[] = {"g0", "stray", "g1", "x", "hp", "late", "far", "hp"};
  // Both input and output: binding overwrites the ids in place, and the checks below read them
  // from here.
  int32_t refIds[] = {100000, -1, 100001, -1, 100002, 100003, 100009, 100002};
  CompiledVariableNames module{};
  module.globalCount = 0;  // take the chunk's counts
  module.variableCount = 0;
  module.chunkGlobalCount = 2;
  module.chunkVariableCount = 4;  // too small for 100009: the array grows
  module.globalNames = globals;
  module.globalNameCount = 3;
  module.refNames = refNames;
  module.refIds = refIds;
  module.refCount = 8;
  Variable_SlotForName(0, "left_from_last_load");
  Variable_BindCompiledModule(module);

  EXPECT_EQ(Variable_FindSlot(0, "left_from_last_load"), -1);
  ASSERT_EQ(Variable_GlobalNameCount(), 3);
  EXPECT_STREQ(Variable_GlobalName(0), "g0");
  EXPECT_STREQ(Variable_GlobalName(2), "g0");
  EXPECT_EQ(Variable_GlobalName(3), nullptr);
  // A global listed twice keeps its slot; its list position would name a built-in.
  EXPECT_EQ(Variable_BindName("g0"), 100000);

  // "stray" comes second in the list but gets 100010, so the given ids must be placed before names
  // without one are appended. The highest given id, 100009, makes the array 10 long, and "stray"
  // makes it 11. "x" becomes built-in index 0.
  const int32_t expected[] = {100000, 100010, 100001, 0, 100002, 100003, 100009, 100002};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(refIds[i], expected[i]) << refNames[i];
  EXPECT_EQ(Variable_NameCount(), 11);
  for (int i = 0; i < 8; ++i) {
    // Built-in names have no entry in the name array, so only slots from 100000 up are read back.
    if (expected[i] < kVariableSlotBase) continue;
    EXPECT_STREQ(Variable_GetName(0, expected[i]), refNames[i]);
    EXPECT_EQ(Variable_FindSlot(0, refNames[i]), expected[i]);
  }
  // Positions nobody named read as unknown.
  for (int32_t slot = 100004; slot < 100009; ++slot) {
    EXPECT_STREQ(Variable_GetName(0, slot), "<unknown variable>") << slot;
  }
  // The legacy list holds the same names at the same positions.
  Variable_SetBytecodeVersion(14);
  for (int i = 0; i < 8; ++i) {
    if (expected[i] >= kVariableSlotBase) {
      EXPECT_STREQ(Variable_GetName(0, expected[i]), refNames[i]);
    }
  }
}

// The module's own count of 9 is used over the chunk's 1. With no names listed, it sets only the
// capacity.
TEST_F(VariableNamesTest, CompiledModuleCountsWinWhenPositive) {
  CompiledVariableNames module{};
  module.globalCount = 3;
  module.variableCount = 9;
  module.chunkGlobalCount = 1;
  module.chunkVariableCount = 1;
  Variable_BindCompiledModule(module);
  EXPECT_EQ(Variable_NameCapacity(), 9);
  EXPECT_EQ(Variable_NameCount(), 0);
}

}  // namespace
