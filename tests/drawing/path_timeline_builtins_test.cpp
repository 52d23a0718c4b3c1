// The path and time-line built-ins over paths and time lines made at run
// time: defaults for missing resources, the edits the built-ins hand on, and
// the complaints of delete, duplicate, append and assign.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "core/function_table.h"
#include "core/method.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "drawing/resource_builtins.h"
#include "objects/path.h"
#include "objects/timeline.h"
#include "support/test_values.h"

using namespace testvalues;

namespace {

// Frees the arguments after the call, so a test must not free or reuse what it passed. The result
// belongs to the caller.
RValue Call(BuiltinRoutine routine, std::vector<RValue> args) {
  RValue result = Undef();
  routine(result, nullptr, nullptr, int(args.size()), args.data());
  for (RValue& a : args) RValue_Free(&a);
  return result;
}
// The kind is checked as well, so a built-in that answers with a reference or undefined fails here
// even if its bits happen to read as the expected number.
double Real(BuiltinRoutine routine, std::vector<RValue> args) {
  RValue r = Call(routine, std::move(args));
  EXPECT_EQ(r.kind, uint32_t(kValueNumber));
  return r.real;
}
// The characters are copied into the std::string before the value is freed. A result of another
// kind becomes a marker text, which then fails the comparison with a readable message.
std::string Text(BuiltinRoutine routine, std::vector<RValue> args) {
  RValue r = Call(routine, std::move(args));
  std::string s = RValue_GetKind(&r) == kValueString ? RValue_GetStringOrEmpty(&r) : "<not a string>";
  RValue_Free(&r);
  return s;
}
// The low 32 bits of a reference hold the index; the kind above them is dropped.
int32_t RefIndex(const RValue& r) { return int32_t(uint32_t(uint64_t(r.i64))); }

// Paths live in one global table, so it is emptied on both sides of a test. Names such as
// "__newpath" plus the index and the table size in messages depend on that.
class PathBuiltinsTest : public ::testing::Test {
 protected:
  void SetUp() override { Path_FreeAll(); }
  void TearDown() override { Path_FreeAll(); }

  // A path with the points given, made through the built-ins.
  int32_t MakePath(const std::vector<std::array<double, 3>>& points) {
    // Each point is x, y and speed, appended in the order given. The index is returned bare, and
    // tests wrap it in a reference again for each call.
    RValue made = Call(F_PathAdd, {});
    EXPECT_EQ(made.kind, uint32_t(kValueRef));
    const int32_t index = RefIndex(made);
    for (const auto& p : points) Call(F_PathAddPoint, {Ref(kRefPath, index), Num(p[0]), Num(p[1]), Num(p[2])});
    return index;
  }
};

TEST_F(PathBuiltinsTest, QueriesOfAnEmptySlotGiveTheRowDefaultsWithoutAnError) {
  const int32_t kept = MakePath({{0, 0, 100}});
  // Made second and then deleted, which leaves an empty slot inside the table. That is a different
  // case from an index past its end, which is tried further down.
  const int32_t gone = MakePath({{0, 0, 100}});
  Call(F_PathDelete, {Ref(kRefPath, gone)});
  ASSERT_TRUE(Path_Exists(kept));
  // Most queries answer -1 for an empty slot, but the two yes-or-no ones, closed and exists,
  // answer 0.
  const struct {
    BuiltinRoutine routine;
    int extra;  // number arguments after the path
    double expected;
  } rows[] = {
      {F_PathGetLength, 0, -1}, {F_PathGetKind, 0, -1},       {F_PathGetClosed, 0, 0},
      {F_PathGetPrecision, 0, -1}, {F_PathGetNumber, 0, -1},  {F_PathGetPointX, 1, -1},
      {F_PathGetPointY, 1, -1},  {F_PathGetPointSpeed, 1, -1}, {F_PathGetX, 1, -1},
      {F_PathGetY, 1, -1},       {F_PathGetSpeed, 1, -1},     {F_PathExists, 0, 0},
  };
  for (const auto& row : rows) {
    std::vector<RValue> args = {Ref(kRefPath, gone)};
    for (int i = 0; i < row.extra; i++) args.push_back(Num(0));
    // Starts at a number that no row expects, so a query that never delivers a result cannot pass.
    double got = 99;
    const auto raised = RaisedDuring([&] { got = Real(row.routine, args); });
    EXPECT_TRUE(raised.empty()) << raised[0];
    EXPECT_EQ(got, row.expected);
  }
  EXPECT_EQ(Text(F_PathGetName, {Ref(kRefPath, gone)}), "<undefined>");
  EXPECT_EQ(Text(F_PathGetName, {Ref(kRefPath, kept)}), "__newpath" + std::to_string(kept));
  // Undefined is no error for the existence test; an index past the table is
  // for the others.
  EXPECT_TRUE(RaisedDuring([] { EXPECT_EQ(Real(F_PathExists, {Undef()}), 0.0); }).empty());
  // The table has two slots, counting the emptied one, so the message gives 2 as the limit.
  const auto raised = RaisedDuring([] { Real(F_PathGetLength, {Num(57)}); });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_NE(raised[0].find("invalid reference to (path) - requested 57 max is 2"), std::string::npos) << raised[0];
}

TEST_F(PathBuiltinsTest, PointsSettingsAndEditsReachThePath) {
  const int32_t p = MakePath({{10, 10, 100}, {30, 10, 50}});
  EXPECT_EQ(Real(F_PathGetNumber, {Ref(kRefPath, p)}), 2.0);
  EXPECT_EQ(Real(F_PathGetPointSpeed, {Ref(kRefPath, p), Num(1)}), 50.0);
  EXPECT_EQ(Real(F_PathGetPointX, {Ref(kRefPath, p), Num(2)}), 0.0);  // one past the points
  EXPECT_EQ(Real(F_PathGetPointX, {Ref(kRefPath, p), Num(-1)}), 0.0);

  const struct {
    // Precision is clamped to the range 0 to 8: 20 is stored as 8, -3 as 0, and 5 is kept. The
    // last row leaves 5 in place for the check at the end of the test.
    double asked, stored;
  } precision[] = {{20, 8}, {-3, 0}, {5, 5}};
  for (const auto& c : precision) {
    Call(F_PathSetPrecision, {Ref(kRefPath, p), Num(c.asked)});
    EXPECT_EQ(Real(F_PathGetPrecision, {Ref(kRefPath, p)}), c.stored) << c.asked;
  }
  const struct {
    // Only 1 is stored as 1; other numbers become 0. Kind 1 is set again before -1, so a write
    // that was ignored would show. Ending on 0 leaves the path straight for the length checks.
    double asked, stored;
  } kind[] = {{1, 1}, {2, 0}, {1, 1}, {-1, 0}};
  for (const auto& c : kind) {
    Call(F_PathSetKind, {Ref(kRefPath, p), Num(c.asked)});
    EXPECT_EQ(Real(F_PathGetKind, {Ref(kRefPath, p)}), c.stored) << c.asked;
  }

  // Open and straight: the length is the one segment, and positions follow it.
  Call(F_PathSetClosed, {Ref(kRefPath, p), Bool(0)});
  EXPECT_EQ(Real(F_PathGetClosed, {Ref(kRefPath, p)}), 0.0);
  // From (10, 10) to (30, 10) is 20 units, and a quarter of the way along is 10 + 0.25 * 20 = 15.
  EXPECT_FLOAT_EQ(float(Real(F_PathGetLength, {Ref(kRefPath, p)})), 20.0f);
  EXPECT_FLOAT_EQ(float(Real(F_PathGetX, {Ref(kRefPath, p), Num(0.25)})), 15.0f);

  // Turning by 90 degrees about the centre (20, 10) takes the right end
  // above the centre: y decreases on a screen whose y points down.
  Call(F_PathRotate, {Ref(kRefPath, p), Num(90)});
  // The right end lies 10 to the right of the centre. After the turn it lies 10 above it, at (20,
  // 0). The tolerance absorbs the rounding of the sine and cosine.
  EXPECT_NEAR(Real(F_PathGetPointX, {Ref(kRefPath, p), Num(1)}), 20.0, 1e-4);
  EXPECT_NEAR(Real(F_PathGetPointY, {Ref(kRefPath, p), Num(1)}), 0.0, 1e-4);

  // The turn left the points at (20, 20) and (20, 0), so the shift moves them to (25, 15) and (25,
  // -5).
  Call(F_PathShift, {Ref(kRefPath, p), Num(5), Num(-5)});
  Call(F_PathRescale, {Ref(kRefPath, p), Num(1), Num(2)});  // about the centre (25, 5)
  // Point 1 was 10 above the centre at y 5. Doubling that distance gives 5 - 20 = -15.
  EXPECT_NEAR(Real(F_PathGetPointY, {Ref(kRefPath, p), Num(1)}), -15.0, 1e-4);
  Call(F_PathReverse, {Ref(kRefPath, p)});
  // Reversing swaps the two ends, so the same y is now found at point 0.
  EXPECT_NEAR(Real(F_PathGetPointY, {Ref(kRefPath, p), Num(0)}), -15.0, 1e-4);
  // The new point goes in front of the old point 1, making three. Point 0 is then overwritten and
  // point 2 removed, which leaves (1, 2) with speed 3 and (7, 8) with speed 9.
  Call(F_PathInsertPoint, {Ref(kRefPath, p), Num(1), Num(7), Num(8), Num(9)});
  Call(F_PathChangePoint, {Ref(kRefPath, p), Num(0), Num(1), Num(2), Num(3)});
  Call(F_PathChangePoint, {Ref(kRefPath, p), Num(9), Num(1), Num(2), Num(3)});  // past the end: nothing
  Call(F_PathDeletePoint, {Ref(kRefPath, p), Num(2)});
  EXPECT_EQ(Real(F_PathGetNumber, {Ref(kRefPath, p)}), 2.0);
  EXPECT_EQ(Real(F_PathGetPointX, {Ref(kRefPath, p), Num(0)}), 1.0);
  EXPECT_EQ(Real(F_PathGetPointSpeed, {Ref(kRefPath, p), Num(1)}), 9.0);
  Call(F_PathClearPoints, {Ref(kRefPath, p)});
  EXPECT_EQ(Real(F_PathGetNumber, {Ref(kRefPath, p)}), 0.0);
  EXPECT_EQ(Real(F_PathGetPrecision, {Ref(kRefPath, p)}), 5.0);  // settings survive a clear
}

TEST_F(PathBuiltinsTest, TableEditsComplainAboutMissingPathsAndChangeNothing) {
  const int32_t a = MakePath({{0, 0, 100}, {10, 0, 100}});
  const int32_t empty = MakePath({});
  // The index stays inside the table but has no path, so the cases below meet a missing path and
  // not an index out of range.
  Call(F_PathDelete, {Ref(kRefPath, empty)});

  // The lists hold the exact messages in order. Assigning a path to itself raises two, the
  // specific one first and then the general one.
  const struct {
    BuiltinRoutine routine;
    std::vector<double> args;
    std::vector<std::string> raised;
  } cases[] = {
      {F_PathAppend, {double(a), double(empty)}, {"Appending a non-existing path."}},
      {F_PathAppend, {double(empty), double(a)}, {"Appending to non-existing path."}},
      {F_PathDelete, {double(empty)}, {"Trying to delete non-existing path."}},
      {F_PathDuplicate, {double(empty)}, {"Trying to duplicate non-existing path."}},
      {F_PathAssign, {double(a), double(empty)}, {"Error assigning a path."}},
      {F_PathAssign, {double(a), double(a)}, {"ERROR: Can not assign a path to itself!", "Error assigning a path."}},
      // Edits of a missing path say nothing.
      {F_PathAddPoint, {double(empty), 1, 2, 3}, {}},
      {F_PathReverse, {double(empty)}, {}},
  };
  for (const auto& c : cases) {
    std::vector<RValue> args;
    // Arguments are stored as plain numbers and wrapped as path references here, because most
    // cases name only paths.
    for (double v : c.args) args.push_back(Ref(kRefPath, int32_t(v)));
    // Adding a point is the exception: its arguments after the path are coordinates and a speed,
    // so they are turned back into numbers.
    for (size_t i = 1; i < args.size() && c.routine == F_PathAddPoint; i++) args[i] = Num(c.args[i]);
    EXPECT_EQ(RaisedDuring([&] { Call(c.routine, args); }), c.raised);
    // Checked after each case: the valid path keeps its two points, and no failed edit brings the
    // missing one into being.
    EXPECT_EQ(Real(F_PathGetNumber, {Ref(kRefPath, a)}), 2.0);
    EXPECT_FALSE(Path_Exists(empty));
  }
  EXPECT_EQ(Real(F_PathDelete, {Ref(kRefPath, empty)}), 0.0);
  EXPECT_EQ(Real(F_PathDuplicate, {Ref(kRefPath, empty)}), 0.0);

  // Duplicating answers with a plain number, as Real verifies, whereas path_add gives a reference.
  const int32_t copy = int32_t(Real(F_PathDuplicate, {Ref(kRefPath, a)}));
  EXPECT_EQ(Text(F_PathGetName, {Ref(kRefPath, copy)}), "__newpath" + std::to_string(copy));
  // Appending adds a's two points to the copy's own two.
  Call(F_PathAppend, {Ref(kRefPath, copy), Ref(kRefPath, a)});
  EXPECT_EQ(Real(F_PathGetNumber, {Ref(kRefPath, copy)}), 4.0);
  Call(F_PathAssign, {Ref(kRefPath, a), Ref(kRefPath, copy)});
  // Assigning replaces the points instead of adding to them, so a has 4 and not 2 + 4 = 6.
  EXPECT_EQ(Real(F_PathGetNumber, {Ref(kRefPath, a)}), 4.0);
  // An empty slot inside the table gets a new path before the copy.
  Call(F_PathAssign, {Ref(kRefPath, empty), Ref(kRefPath, copy)});
  EXPECT_EQ(Real(F_PathGetNumber, {Ref(kRefPath, empty)}), 4.0);
  // Delete reports success as 1, against the 0 it gave above for a missing path.
  EXPECT_EQ(Real(F_PathDelete, {Ref(kRefPath, copy)}), 1.0);
  EXPECT_FALSE(Path_Exists(copy));
}

// Time lines are kept in a global table of their own, emptied on both sides of a test.
class TimeLineBuiltinsTest : public ::testing::Test {
 protected:
  void SetUp() override { TimeLine_FreeAll(); }
  void TearDown() override { TimeLine_FreeAll(); }
};

TEST_F(TimeLineBuiltinsTest, MomentsAreAddedInStepOrderReplacedAndCleared) {
  RValue made = Call(F_TimelineAdd, {});
  ASSERT_EQ(made.kind, uint32_t(kValueRef));
  const int32_t t = RefIndex(made);
  EXPECT_EQ(Text(F_TimelineGetName, {Ref(kRefTimeline, t)}), "__newtimeline" + std::to_string(t));
  EXPECT_EQ(Real(F_TimelineSize, {Ref(kRefTimeline, t)}), 0.0);
  EXPECT_EQ(Real(F_TimelineMaxMoment, {Ref(kRefTimeline, t)}), 0.0);

  // Step 30 goes in before step 10 to show that moments are kept sorted by step and not by order
  // of insertion. The script may be given as a number or as a reference.
  Call(F_TimelineMomentAddScript, {Ref(kRefTimeline, t), Num(30), Num(100001)});
  Call(F_TimelineMomentAddScript, {Ref(kRefTimeline, t), Num(10), Ref(kRefScript, 100002)});
  Call(F_TimelineMomentAddScript, {Ref(kRefTimeline, t), Num(30), Num(100003)});  // replaces step 30's script
  // Three additions leave two moments, because the third found step 30 taken and replaced its
  // function.
  EXPECT_EQ(Real(F_TimelineSize, {Ref(kRefTimeline, t)}), 2.0);
  EXPECT_EQ(Real(F_TimelineMaxMoment, {Ref(kRefTimeline, t)}), 30.0);
  const CTimeLine* line = TimeLine_Get(t);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->GetMoment(0)->step, 10);
  EXPECT_EQ(line->GetMoment(0)->function, 100002);
  EXPECT_EQ(line->GetMoment(1)->function, 100003);

  // Clearing a step that has no moment leaves both others in place.
  Call(F_TimelineMomentClear, {Ref(kRefTimeline, t), Num(20)});  // no moment there
  EXPECT_EQ(Real(F_TimelineSize, {Ref(kRefTimeline, t)}), 2.0);
  Call(F_TimelineMomentClear, {Ref(kRefTimeline, t), Num(30)});
  // With step 30 gone, the last moment is the one at step 10.
  EXPECT_EQ(Real(F_TimelineMaxMoment, {Ref(kRefTimeline, t)}), 10.0);
  Call(F_TimelineClear, {Ref(kRefTimeline, t)});
  EXPECT_EQ(Real(F_TimelineSize, {Ref(kRefTimeline, t)}), 0.0);

  EXPECT_EQ(Real(F_TimelineDelete, {Ref(kRefTimeline, t)}), 1.0);
  EXPECT_EQ(Real(F_TimelineExists, {Ref(kRefTimeline, t)}), 0.0);
  // A deleted time line answers -1, which sets it apart from an existing one without moments,
  // which answered 0 above.
  EXPECT_EQ(Real(F_TimelineSize, {Ref(kRefTimeline, t)}), -1.0);
  EXPECT_EQ(Real(F_TimelineMaxMoment, {Ref(kRefTimeline, t)}), -1.0);
  EXPECT_EQ(Text(F_TimelineGetName, {Ref(kRefTimeline, t)}), "<undefined>");
  double deleted = 99;
  EXPECT_EQ(RaisedDuring([&] { deleted = Real(F_TimelineDelete, {Ref(kRefTimeline, t)}); }),
            std::vector<std::string>{"Trying to delete non-existing timeline."});
  EXPECT_EQ(deleted, 0.0);
}

TEST_F(TimeLineBuiltinsTest, AScriptIndexIsRaisedWhenAddedAndABuiltInMethodKeepsItsOwnId) {
  RValue made = Call(F_TimelineAdd, {});
  const int32_t t = RefIndex(made);
  // The function table is emptied so that the eight entries added next get the numbers 0 to 7, and
  // number 7 surely is a built-in when the method is made from it.
  Function_FreeTable();
  for (int i = 0; i < 8; ++i) Function_Add(("builtin_" + std::to_string(i)).c_str(), Builtin_ReturnZero, 0, 1);
  RValue builtinMethod = Undef();
  Method_FromFunctionIndex(&builtinMethod, 7);  // built-in number 7, not script 7
  // The same 7 is given twice with different meanings. As a bare number it is a script index and
  // is raised by 100000, while inside a method it already identifies a function and is kept.
  Call(F_TimelineMomentAddScript, {Ref(kRefTimeline, t), Num(1), Num(7)});
  Call(F_TimelineMomentAddScript, {Ref(kRefTimeline, t), Num(2), builtinMethod});
  Call(F_TimelineMomentAddScript, {Ref(kRefTimeline, t), Num(3), Num(100007)});
  const CTimeLine* line = TimeLine_Get(t);
  ASSERT_NE(line, nullptr);
  ASSERT_EQ(line->GetMomentCount(), 3);
  // Bare 7 became 100007, the method kept 7, and 100007, already in the script range, was not
  // raised a second time.
  EXPECT_EQ(line->GetMoment(0)->function, 100007);
  EXPECT_EQ(line->GetMoment(1)->function, 7);
  EXPECT_EQ(line->GetMoment(2)->function, 100007);
  // The fixture frees only time lines, so the test empties the function table itself to keep these
  // entries from later tests.
  Function_FreeTable();
}

}  // namespace
