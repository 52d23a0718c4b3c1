// The desync diff report: exact lines for two states saved from the room.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "corelib/random.h"
#include "rollback/state_diff.h"
#include "rollback_fixture.h"

namespace {

using namespace rbtest;
using testvalues::Num;
using testvalues::Obj;
using testvalues::Str;

const std::string kHeader = "============= Diff =============\n";
const std::string kFooter = "=========== End Diff ===========\n";

// Saves the room twice around a change and compares the report's text. The report is read from the
// captured debug lines, so each run has to start with them cleared.
class StateDiffTest : public RollbackTest {
 protected:
  // Frame 4 and no input are fixed, so two saves differ only through the room and the random
  // state.
  std::vector<uint8_t> Save() {
    SavedState state;
    EXPECT_TRUE(State_Save(4, nullptr, 0, &state));
    return state.blob;
  }
  // The report's lines between the byte position and the footer.
  // The length line is left out unless asked for.
  std::vector<std::string> Report(const std::vector<uint8_t>& base, const std::vector<uint8_t>& rollback,
                                  bool keepLength = false) {
    // Clears older output, checks the header and footer, and returns the lines between the byte
    // position and the footer.
    debug.lines.clear();
    const int32_t counted = StateDiff::Run(base.data(), base.size(), rollback.data(), rollback.size());
    EXPECT_GE(debug.lines.size(), 3u);
    // Without this return, a short report would make the range below start behind its own end.
    if (debug.lines.size() < 3) return {};
    EXPECT_EQ(debug.lines.front(), kHeader);
    EXPECT_EQ(debug.lines.back(), kFooter);
    std::vector<std::string> body(debug.lines.begin() + 2, debug.lines.end() - 1);
    // The returned count covers the length line but not the header, byte position or footer, so it
    // is compared before the length line is dropped.
    EXPECT_EQ(counted, static_cast<int32_t>(body.size()));
    // States of different size begin with a length line that is noise for most cases, since its
    // numbers depend on the record layout.
    if (!keepLength && !body.empty() && body[0].rfind("Diff in state len", 0) == 0) body.erase(body.begin());
    return body;
  }
};

struct DiffCase {
  const char* name;
  // Builds the base state on the instance; `second` is called between the two
  // saves to make the rollback state.
  std::function<void(StateDiffTest*, CInstance*)> first, second;
  // Compared whole and in order, so an additional line fails the case too.
  std::vector<std::string> lines;
};

TEST_F(StateDiffTest, ReportsEachDifferenceOnItsLine) {
  // Some results are less obvious. A changed random state gives no line, as the report compares
  // instances only. NaN is reported against itself because it never equals anything. Adding 2^-40,
  // about 9.095e-13, to 1 would vanish in a float, so the line proves that doubles are compared
  // and printed in full.
  const std::vector<DiffCase> cases = {
      {"identical states", [](StateDiffTest*, CInstance*) {}, [](StateDiffTest*, CInstance*) {}, {}},
      {"one instance field", [](StateDiffTest*, CInstance* a) { a->x = 1; },
       [](StateDiffTest*, CInstance* a) { a->x = 2; }, {"Instance 0 (obj_runner) diff in i_x: 1 2\n"}},
      {"the random state only", [](StateDiffTest*, CInstance*) {}, [](StateDiffTest*, CInstance*) { Random_Next(); },
       {}},
      {"a number below single precision",
       [](StateDiffTest*, CInstance* a) { Set(a, "hp", Num(1.0)); },
       [](StateDiffTest*, CInstance* a) { Set(a, "hp", Num(1.0 + std::ldexp(1.0, -40))); },
       {"Instance 0 (obj_runner) diff in varMap.hp: 1 1.0000000000009095\n"}},
      {"NaN on both sides",
       [](StateDiffTest*, CInstance* a) { a->speed = std::numeric_limits<float>::quiet_NaN(); },
       [](StateDiffTest*, CInstance*) {}, {"Instance 0 (obj_runner) diff in i_speed: nan nan\n"}},
      {"a number against a string", [](StateDiffTest*, CInstance* a) { Set(a, "v", Num(3)); },
       [](StateDiffTest*, CInstance* a) { Set(a, "v", Str("3")); },
       {"Instance 0 (obj_runner) diff in kind of rvalues of varMap.v: 0 1\n"}},
      {"a nested array element and a struct member",
       [](StateDiffTest*, CInstance* a) {
         QZObjectBase* s = NewStruct();
         Set(s, "name", Str("red"));
         Set(s, "grid", Numbers({1, 2}));
         Set(a, "team", Obj(s));
       },
       [](StateDiffTest*, CInstance* a) {
         // Changes the struct in place, so both states have the same shape and the report can
         // descend to the differing name and element.
         QZObjectBase* s = Get(a, "team")->obj;
         Set(s, "name", Str("blue"));
         Get(s, "grid")->arr->items[1].real = 5;
       },
       {"Instance 0 (obj_runner) diff in varMap.team.varMap.name: red blue\n",
        "Instance 0 (obj_runner) diff in varMap.team.varMap.grid[1]: 2 5\n"}},
      {"one struct against two",
       [](StateDiffTest*, CInstance* a) {
         // The base writes q as a reference to the struct already seen through p. After the change
         // q is a new struct, so one side has seen it (1) and the other has not (0).
         QZObjectBase* s = NewStruct();
         Set(a, "p", Obj(s));
         Set(a, "q", Obj(s));
       },
       [](StateDiffTest*, CInstance* a) { Set(a, "q", Obj(NewStruct())); },
       {"Instance 0 (obj_runner) diff in graph structure: orig instance seen: 1 rollback instance seens: 0\n"}},
      {"a variable only the rollback has", [](StateDiffTest*, CInstance* a) { Set(a, "p", Num(1)); },
       [](StateDiffTest*, CInstance* a) { Set(a, "q", Num(1)); },
       {"Diff in number of hashmap elements [0]: orig iter state: 0 rollback iter state: 1\n"}},
  };
  for (const DiffCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the former case's instance completely, so that the new one is again instance 0 in
    // the report.
    Instance_Destroy(nullptr, nullptr, -3, false, true);
    Objects_ProcessPendingChanges();
    CInstance* a = Create(kManaged);
    c.first(this, a);
    // The blob is a copy, so the change made next cannot reach it.
    const std::vector<uint8_t> base = Save();
    c.second(this, a);
    const std::vector<uint8_t> rollback = Save();
    EXPECT_EQ(Report(base, rollback), c.lines);
  }
}

// Checks the lines that Report leaves out: the byte position and the state length.
TEST_F(StateDiffTest, ByteAndCountLines) {
  CInstance* a = Create(kManaged);
  a->x = 1;
  const std::vector<uint8_t> base = Save();
  debug.lines.clear();
  // With identical input the comparison runs to the end, so the position equals the blob's size.
  StateDiff::Run(base.data(), base.size(), base.data(), base.size());
  EXPECT_EQ(debug.lines, (std::vector<std::string>{kHeader, "Diff at byte position " + std::to_string(base.size()) +
                                                                "\n",
                                                    kFooter}));

  a->x = 2;  // 1.0f and 2.0f first differ in the third byte of x (byte 76)
  const std::vector<uint8_t> moved = Save();
  debug.lines.clear();
  StateDiff::Run(base.data(), base.size(), moved.data(), moved.size());
  ASSERT_GE(debug.lines.size(), 2u);
  // As little-endian bytes, 1.0f is 00 00 80 3F and 2.0f is 00 00 00 40; they part at offset 2, so
  // 76 + 2 = 78.
  EXPECT_EQ(debug.lines[1], "Diff at byte position 78\n");

  Create(kManaged);
  const std::vector<uint8_t> two = Save();
  // x also differs between these states, 1 against 2, but no line says so: once the instance
  // counts disagree, the records are not compared.
  EXPECT_EQ(Report(base, two, true),
            (std::vector<std::string>{"Diff in state len: base: " + std::to_string(base.size()) +
                                          " rollback: " + std::to_string(two.size()) + "\n",
                                      "Diff in number of instances: 1 != 2\n"}));
}

}  // namespace
