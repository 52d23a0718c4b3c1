#include "core/function_table.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/call.h"
#include "core/error.h"
#include "core/rvalue.h"

namespace {

// Collects the texts the error path raises.
struct RaisedErrors {
  static void Collect(const char* text) { lines.emplace_back(text); }
  static inline std::vector<std::string> lines;
};

// Routines that leave a mark in the result, so a call through the table shows
// which routine the entry holds.
void RoutineA(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { RValue_FromReal(&result, 1.0); }
void RoutineB(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { RValue_FromReal(&result, 2.0); }

// Fake neighbours: a script table and an extension package.
int g_lookups = 0;
int32_t FakeScriptLookup(const char* name) {
  ++g_lookups;
  if (std::strcmp(name, "both") == 0) return 3;
  if (std::strcmp(name, "script_only") == 0) return 0;
  return -1;
}
int32_t FakeExtensionLookup(const char* name) {
  ++g_lookups;
  if (std::strcmp(name, "both") == 0 || std::strcmp(name, "ext") == 0) return 7;
  return -1;
}

class FunctionTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Function_FreeTable();
    RaisedErrors::lines.clear();
    Error_SetObserver(&RaisedErrors::Collect);
    Function_SetScriptLookup(nullptr);
    Function_SetExtensionLookup(nullptr);
    g_lookups = 0;
  }
  void TearDown() override {
    Function_FreeTable();
    Function_SetScriptLookup(nullptr);
    Function_SetExtensionLookup(nullptr);
    Error_SetObserver(nullptr);
  }

  // A name that lives as long as the test (the table keeps the pointer).
  const char* Keep(std::string text) { return names_.emplace_back(std::move(text)).c_str(); }

  int32_t FindId(const char* name) {
    int32_t id = 12345;
    Function_Find(name, &id);
    return id;
  }

  double CallByIndex(int32_t index) {
    RValue result{};
    g_BuiltinFunctions[index].routine(result, nullptr, nullptr, 0, nullptr);
    return result.real;
  }

  const std::vector<std::string>& raised_ = RaisedErrors::lines;
  std::deque<std::string> names_;
};

TEST_F(FunctionTableTest, CapacityGrowsBy500AndEntriesKeepTheirIndex) {
  EXPECT_EQ(g_BuiltinFunctionCapacity, 0);
  for (int i = 0; i < 501; ++i) {
    Function_Add(Keep("fn_" + std::to_string(i)), (i % 2) != 0 ? RoutineB : RoutineA, i % 5 - 1, 0);
    if (i == 0 || i == 499) {
      EXPECT_EQ(g_BuiltinFunctionCapacity, 500) << "after " << i + 1 << " registrations";
    }
  }
  EXPECT_EQ(g_BuiltinFunctionCount, 501);
  EXPECT_EQ(g_BuiltinFunctionCapacity, 1000);
  for (int i = 0; i < 501; ++i) {
    const std::string name = "fn_" + std::to_string(i);
    const char* gotName = nullptr;
    BuiltinRoutine gotRoutine = nullptr;
    int32_t gotCount = 99;
    Function_GetInfo(i, &gotName, &gotRoutine, &gotCount);
    ASSERT_STREQ(gotName, name.c_str());
    ASSERT_EQ(gotRoutine, (i % 2) != 0 ? RoutineB : RoutineA) << i;
    ASSERT_EQ(gotCount, i % 5 - 1) << i;
    // Found through a different buffer holding the same text.
    ASSERT_EQ(FindId(name.c_str()), i);
  }
  EXPECT_TRUE(raised_.empty());
}

TEST_F(FunctionTableTest, FindTriesScriptsThenExtensionsThenBuiltIns) {
  Function_Add("both", RoutineA, 1, 0);
  Function_Add("ext", RoutineA, 1, 0);
  Function_Add("builtin", RoutineA, 1, 0);
  Function_Add("abs", RoutineA, 1, 0);
  Function_SetScriptLookup(FakeScriptLookup);
  Function_SetExtensionLookup(FakeExtensionLookup);

  struct Case {
    const char* name;
    bool found;
    int32_t id;
  };
  const Case cases[] = {
      {"both", true, kFunctionIdScriptBase + 3},   // a script hides a built-in and an extension
      {"script_only", true, kFunctionIdScriptBase + 0},
      {"ext", true, kFunctionIdExtensionBase + 7}, // an extension hides a built-in
      {"builtin", true, 2},
      {"abs", true, 3},
      {"Abs", false, -1},                          // names are case-sensitive
      {"abs ", false, -1},
      {"unknown", false, -1},
      {"", false, -1},
      {nullptr, false, -1},
  };
  for (const Case& c : cases) {
    int32_t id = 12345;
    EXPECT_EQ(Function_Find(c.name, &id), c.found) << (c.name ? c.name : "(null)");
    EXPECT_EQ(id, c.id) << (c.name ? c.name : "(null)");
  }

  // Null and empty names are answered without asking the neighbours.
  g_lookups = 0;
  FindId(nullptr);
  FindId("");
  EXPECT_EQ(g_lookups, 0);

  // Without the neighbours wired, the built-in answers.
  Function_SetScriptLookup(nullptr);
  Function_SetExtensionLookup(nullptr);
  EXPECT_EQ(FindId("both"), 0);
  EXPECT_EQ(FindId("ext"), 1);
}

TEST_F(FunctionTableTest, SecondRegistrationOfANameIsReportedAndTheNameFindsTheNewerEntry) {
  Function_Add("dup", RoutineA, 1, 0);
  Function_Add("other", RoutineA, 0, 1);
  EXPECT_TRUE(raised_.empty());
  // Equal text in another buffer is the same name.
  const std::string again = "dup";
  Function_Add(again.c_str(), RoutineB, 2, 0);

  ASSERT_EQ(raised_.size(), 1u);
  EXPECT_NE(raised_[0].find("Function_Add being called twice for the same function name dup"),
            std::string::npos)
      << raised_[0];
  EXPECT_EQ(g_BuiltinFunctionCount, 3);
  EXPECT_EQ(FindId("dup"), 2);
  // Both entries stay.
  int32_t count = 99;
  Function_GetInfo(0, nullptr, nullptr, &count);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(CallByIndex(0), 1.0);
  EXPECT_EQ(CallByIndex(2), 2.0);
}

TEST_F(FunctionTableTest, GetInfoOutsideTheTableLeavesTheOutputsUntouched) {
  Function_Add("a", RoutineA, 1, 0);
  Function_Add("b", RoutineA, 1, 0);
  for (int32_t index : {2, 3, 500, -1, INT_MIN, INT_MAX}) {
    const char* name = "sentinel";
    BuiltinRoutine routine = RoutineB;
    int32_t count = 42;
    Function_GetInfo(index, &name, &routine, &count);
    EXPECT_STREQ(name, "sentinel") << index;
    EXPECT_EQ(routine, RoutineB) << index;
    EXPECT_EQ(count, 42) << index;
  }
}

TEST_F(FunctionTableTest, ReplaceSwapsOnlyTheRoutineOfAKnownName) {
  Function_Add("first", RoutineA, 3, 0);
  Function_Add("checked", RoutineA, -1, 0);
  Function_Replace("checked", RoutineB);
  EXPECT_EQ(CallByIndex(1), 2.0);
  const char* name = nullptr;
  int32_t count = 0;
  Function_GetInfo(1, &name, nullptr, &count);
  EXPECT_STREQ(name, "checked");
  EXPECT_EQ(count, -1);
  EXPECT_EQ(FindId("checked"), 1);

  for (const char* unknown : {"missing", "", static_cast<const char*>(nullptr)}) {
    Function_Replace(unknown, RoutineB);
  }
  EXPECT_EQ(CallByIndex(0), 1.0);
  EXPECT_EQ(g_BuiltinFunctionCount, 2);
}

// A call block is padded to the registered count, or for any number to the
// floor; only a routine of any number may read fewer without looking (never
// a fixed-count routine, whose block would then be short).
TEST_F(FunctionTableTest, LeadingReadsLowerOnlyTheFloorOfAnyNumberRoutines) {
  Function_Add("fixed", RoutineA, 3, 0);
  Function_Add("any", RoutineA, -1, 0);
  Function_Add("any_untouched", RoutineA, -1, 0);
  EXPECT_EQ(g_BuiltinFunctions[0].paddedCount, 3);
  EXPECT_EQ(g_BuiltinFunctions[1].paddedCount, kBuiltinArgumentFloor);
  Function_SetLeadingReads("fixed", 1);
  Function_SetLeadingReads("any", 1);
  Function_SetLeadingReads("any", kBuiltinArgumentFloor + 4);  // never raised past the floor
  Function_SetLeadingReads("any_untouched", -1);
  Function_SetLeadingReads("missing", 0);
  EXPECT_EQ(g_BuiltinFunctions[0].paddedCount, 3);
  EXPECT_EQ(g_BuiltinFunctions[1].paddedCount, 1);
  EXPECT_EQ(g_BuiltinFunctions[2].paddedCount, kBuiltinArgumentFloor);
  // A replacement routine may read more than the one it replaces.
  Function_Replace("any", RoutineB);
  EXPECT_EQ(g_BuiltinFunctions[1].paddedCount, kBuiltinArgumentFloor);
}

namespace {
bool QuickA(int32_t, RValue*) { return true; }
}  // namespace

// A quiet form leaves its result in the deepest value of the call, so only a
// routine whose calls always have one may have it (the interpreter calls it
// on a block of at least the padded count); a replacement routine, or fewer
// leading reads later, take it away.
TEST_F(FunctionTableTest, QuickRoutinesBelongToRoutinesCalledWithAValueUntilReplaced) {
  Function_Add("fixed", RoutineA, 2, 0);
  Function_Add("none", RoutineA, 0, 0);
  Function_Add("any", RoutineA, -1, 0);
  Function_Add("lead", RoutineA, -1, 0);
  Function_SetLeadingReads("any", 0);
  Function_SetLeadingReads("lead", 1);
  EXPECT_EQ(g_BuiltinFunctions[0].quick, nullptr);
  for (const char* name : {"fixed", "none", "any", "lead", "missing"}) Function_SetQuick(name, QuickA);
  EXPECT_EQ(g_BuiltinFunctions[0].quick, QuickA);
  EXPECT_EQ(g_BuiltinFunctions[1].quick, nullptr);
  EXPECT_EQ(g_BuiltinFunctions[2].quick, nullptr);
  EXPECT_EQ(g_BuiltinFunctions[3].quick, QuickA);
  Function_Replace("fixed", RoutineB);
  EXPECT_EQ(g_BuiltinFunctions[0].quick, nullptr);
  Function_SetLeadingReads("lead", 0);
  EXPECT_EQ(g_BuiltinFunctions[3].quick, nullptr);
}

TEST_F(FunctionTableTest, FreeTableThenANewPassStartsAtIndexZeroWithoutDuplicates) {
  Function_Add("first", RoutineA, 0, 0);
  Function_Add("second", RoutineA, 0, 0);
  g_pCurrentBuiltin = &g_BuiltinFunctions[1];
  Function_FreeTable();
  EXPECT_EQ(g_BuiltinFunctionCount, 0);
  EXPECT_EQ(g_BuiltinFunctionCapacity, 0);
  EXPECT_EQ(g_BuiltinFunctions, nullptr);
  EXPECT_EQ(g_pCurrentBuiltin, nullptr) << "no pointer into the released array";
  EXPECT_FALSE(Function_Find("first", nullptr));

  Function_Add("second", RoutineB, 0, 0);
  Function_Add("first", RoutineA, 0, 0);
  EXPECT_TRUE(raised_.empty());
  EXPECT_EQ(FindId("second"), 0);
  EXPECT_EQ(FindId("first"), 1);
  EXPECT_EQ(g_BuiltinFunctionCapacity, 500);
}

TEST(FunctionNameHash, Fnv1a64MatchesReferenceVectors) {
  struct Case {
    const char* text;
    uint64_t hash;
  };
  const Case cases[] = {
      {"", 0xCBF29CE484222325ull},
      {"a", 0xAF63DC4C8601EC8Cull},
      {"foobar", 0x85944171F73967E8ull},
  };
  for (const Case& c : cases) EXPECT_EQ(Hash_Fnv1a64(c.text), c.hash) << c.text;
  EXPECT_EQ(Hash_Fnv1a64(nullptr), Hash_Fnv1a64(""));
}

}  // namespace
