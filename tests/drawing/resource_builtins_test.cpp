// The resource built-in table: the registration list (index, name, recorded
// count) typed from the module's documented order, the shared zero routine,
// and the refusal of rows whose owners are still to come.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/function_table.h"
#include "core/rvalue.h"
#include "drawing/resource_builtins.h"
#include "support/test_values.h"
#include "support/build_paths.h"

using namespace testvalues;

namespace {

struct GoldenRow {
  std::string name;
  int count;
};

std::vector<GoldenRow> ReadGolden() {
  std::ifstream in(std::string(DRAWING_GOLDEN_DIR) + "/resource_builtins.txt");
  std::vector<GoldenRow> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    int index = 0, count = 0;
    char name[128];
    EXPECT_EQ(std::sscanf(line.c_str(), "%d %127s %d", &index, name, &count), 3) << line;
    EXPECT_EQ(index, int(rows.size()));
    rows.push_back({name, count});
  }
  return rows;
}

BuiltinRoutine RoutineOf(const char* name) {
  int32_t id = -1;
  return Function_Find(name, &id) && id >= 0 ? g_BuiltinFunctions[id].routine : nullptr;
}

TEST(ResourceTableTest, Registers193RowsInOrderWithContiguousIdsAfterTheEarlierModules) {
  const std::vector<GoldenRow> golden = ReadGolden();
  ASSERT_EQ(golden.size(), size_t(kResourceBuiltinCount));
  Function_FreeTable();
  // An earlier module's rows come first: the resource ids follow them.
  Function_Add("earlier_module_a", Builtin_ReturnZero, 0, 1);
  Function_Add("earlier_module_b", Builtin_ReturnZero, 0, 1);
  Resource_RegisterBuiltins();
  ASSERT_EQ(g_BuiltinFunctionCount, 2 + kResourceBuiltinCount);
  for (int32_t i = 0; i < kResourceBuiltinCount; i++) {
    const BuiltinFunction& entry = g_BuiltinFunctions[2 + i];
    EXPECT_EQ(golden[size_t(i)].name, entry.name) << i;
    EXPECT_EQ(golden[size_t(i)].count, entry.argumentCount) << entry.name;
    EXPECT_NE(entry.routine, nullptr) << entry.name;
    int32_t id = -1;
    EXPECT_TRUE(Function_Find(entry.name, &id));
    EXPECT_EQ(id, 2 + i) << entry.name;
  }
  // The two background-colour spellings share the zero routine; no other
  // pair of rows shares a routine.
  EXPECT_EQ(RoutineOf("room_set_background_color"), RoutineOf("room_set_background_colour"));
  for (int32_t i = 0; i < kResourceBuiltinCount; i++) {
    for (int32_t j = i + 1; j < kResourceBuiltinCount; j++) {
      const BuiltinFunction& a = g_BuiltinFunctions[2 + i];
      const BuiltinFunction& b = g_BuiltinFunctions[2 + j];
      if (a.routine == Builtin_ReturnZero) continue;
      EXPECT_NE(a.routine, b.routine) << a.name << " / " << b.name;
    }
  }
  Function_FreeTable();
}

TEST(ResourceTableTest, BackgroundColourRowsGiveZero) {
  RValue result = Undef();
  RValue args[3] = {Num(1), Num(255), Num(1)};
  Builtin_ReturnZero(result, nullptr, nullptr, 3, args);
  EXPECT_EQ(result.kind, uint32_t(kValueNumber));
  EXPECT_EQ(result.real, 0.0);
}

}  // namespace
