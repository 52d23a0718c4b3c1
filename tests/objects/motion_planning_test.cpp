// Grid planning, and linear and potential steering, in a small room.
#include "objects/motion_planning.h"

#include <cmath>

#include "core/arg_getters.h"
#include "core/function_table.h"
#include "core/value_convert.h"
#include "corelib/ds_grid.h"
#include "corelib/ds_tables.h"
#include "motion_fixture.h"

namespace objtest {
namespace {

using Points = std::vector<std::pair<float, float>>;

// Lists a path's points in order as plain pairs, leaving out their speeds so that routes compare
// with ==. The path must exist, because the result of Path_Get is used directly.
Points PointsOf(int32_t path) {
  Points out;
  const CPath* p = Path_Get(path);
  for (int32_t k = 0; k < p->GetPointCount(); ++k) out.emplace_back(p->GetPoint(k).x, p->GetPoint(k).y);
  return out;
}

// Calls the grid functions through their script signature, with arguments and results in RValues,
// and unpacks the answers. The teardown frees the grids first and then hands over to the room
// fixture.
class GridTest : public MotionRoomTest {
 protected:
  void TearDown() override {
    MotionGrid_FreeAll();
    MotionRoomTest::TearDown();
  }
  // Takes the cell counts before the origin, unlike the function it wraps, and uses one size for
  // both axes. The result is the grid's id, or -1 when creation is refused.
  int32_t Grid(int h, int v, int size, int left = 0, int top = 0) {
    RValue r = Call(F_MpGridCreate, nullptr, {Num(left), Num(top), Num(h), Num(v), Num(size), Num(size)});
    return RValue_ToInt32(&r);
  }
  // 0 is a free cell. -1 is a blocked one, but also the answer outside the grid or for a destroyed
  // grid.
  double Cell(int32_t g, int i, int j) { return Call(F_MpGridGetCell, nullptr, {Num(g), Num(i), Num(j)}).real; }
  double FindPath(int32_t g, int32_t path, float xs, float ys, float xg, float yg, bool diagonal) {
    return Call(F_MpGridPath, nullptr, {Num(g), Num(path), Num(xs), Num(ys), Num(xg), Num(yg), Num(diagonal)}).real;
  }
};

TEST_F(GridTest, ThreeByThreePaths) {
  struct Case {
    const char* what;
    bool middleBlocked, diagonal;
    Points route;
  };
  // Cell centres lie at 16, 48 and 80. With the middle blocked even diagonal moves go right round,
  // because a step from (16, 48) to (48, 80) would cut the corner of the blocked cell. In the open
  // grid several straight routes are equally short, and the test pins the one that goes down
  // first.
  const Points around = {{16, 16}, {16, 48}, {16, 80}, {48, 80}, {80, 80}};
  const Case cases[] = {
      {"blocked, straight moves", true, false, around},
      {"blocked, diagonal moves", true, true, around},
      {"open, straight moves", false, false, around},
      {"open, diagonal moves", false, true, {{16, 16}, {48, 48}, {80, 80}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t g = Grid(3, 3, 32);
    if (c.middleBlocked) Call(F_MpGridAddCell, nullptr, {Num(g), Num(1), Num(1)});
    const int32_t path = Path_Add();
    EXPECT_EQ(FindPath(g, path, 16, 16, 80, 80, c.diagonal), 1.0);
    EXPECT_EQ(PointsOf(path), c.route);
    EXPECT_FALSE(Path_Get(path)->IsClosed());
    // The search leaves only free and blocked cells behind.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_EQ(Cell(g, i, j), (c.middleBlocked && i == 1 && j == 1) ? -1.0 : 0.0);
    Call(F_MpGridDestroy, nullptr, {Num(g)});
  }
}

TEST_F(GridTest, FailedSearchesLeaveThePathAsItWas) {
  const int32_t g = Grid(3, 3, 32);
  const int32_t path = Path_Add();
  // A point put there beforehand shows whether a failed search touches the path.
  Path_Get(path)->AddPoint(1, 2, 100);
  Call(F_MpGridAddRectangle, nullptr, {Num(g), Num(95), Num(95), Num(64), Num(64)});  // corners swapped: cell (2, 2)
  EXPECT_EQ(Cell(g, 2, 2), -1.0);
  EXPECT_EQ(Cell(g, 1, 1), 0.0);
  struct Case {
    const char* what;
    float xs, ys, xg, yg;
  };
  const Case cases[] = {
      {"goal blocked", 16, 16, 80, 80},
      {"goal outside", 16, 16, 200, 16},
      {"start outside", -40, 16, 16, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FindPath(g, path, c.xs, c.ys, c.xg, c.yg, true), 0.0);
    EXPECT_EQ(PointsOf(path), (Points{{1, 2}}));
  }
  // Walled in: the flood runs out.
  Call(F_MpGridAddRectangle, nullptr, {Num(g), Num(0), Num(32), Num(40), Num(40)});
  // The rectangle has blocked (0, 1) and (1, 1), so with (1, 0) the start cell has no free
  // neighbour left. The goal cell (2, 0) is still free, so this is not the blocked-goal case
  // again.
  Call(F_MpGridAddCell, nullptr, {Num(g), Num(1), Num(0)});
  EXPECT_EQ(FindPath(g, path, 16, 16, 80, 16, true), 0.0);
  EXPECT_EQ(PointsOf(path), (Points{{1, 2}}));

  // A start and goal in one cell give just those two points.
  Call(F_MpGridClearAll, nullptr, {Num(g)});
  // Both points fall in cell (0, 0), and the path keeps their exact positions, not the cell's
  // centre.
  EXPECT_EQ(FindPath(g, path, 3, 4, 20, 30, false), 1.0);
  EXPECT_EQ(PointsOf(path), (Points{{3, 4}, {20, 30}}));

  const int32_t missing = Path_Count() + 3;
  EXPECT_EQ(FindPath(g, missing, 3, 4, 20, 30, false), 0.0);
  // One error in all: the failed searches above returned 0 without raising.
  ASSERT_EQ(Raised().size(), 1u);
  EXPECT_NE(Raised()[0].find("Trying to assign to a non-existing path."), std::string::npos);
}

TEST_F(GridTest, CellsRectanglesAndInstances) {
  const int32_t g = Grid(4, 4, 10, 100, 100);
  // Division truncates toward zero: up to a cell left of the grid still counts as column 0.
  Call(F_MpGridAddRectangle, nullptr, {Num(g), Num(91), Num(100), Num(91), Num(100)});
  // (91 - 100) / 10 is -0.9, which truncates to 0.
  EXPECT_EQ(Cell(g, 0, 0), -1.0);
  Call(F_MpGridAddRectangle, nullptr, {Num(g), Num(-500), Num(135), Num(900), Num(135)});  // row 3 clipped
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Cell(g, i, 3), -1.0);
  // x 100 to 119 gives columns 0 and 1, and y 130 to 139 gives row 3, so column 2 of that row
  // stays blocked.
  Call(F_MpGridClearRectangle, nullptr, {Num(g), Num(100), Num(130), Num(119), Num(139)});
  EXPECT_EQ(Cell(g, 0, 3), 0.0);
  EXPECT_EQ(Cell(g, 1, 3), 0.0);
  EXPECT_EQ(Cell(g, 2, 3), -1.0);
  EXPECT_EQ(Cell(g, 4, 0), -1.0);  // outside
  Call(F_MpGridAddCell, nullptr, {Num(g), Num(4), Num(0)});
  Call(F_MpGridClearAll, nullptr, {Num(g)});

  // An 8x8 box at (112, 112) covers cell (1, 1) only; one on a cell corner four.
  Make(0, 112, 112);
  Make(2, 120, 100);  // a prop: not added for object 0
  // The wall's box runs from 112 to 119, and both ends divide down to cell 1.
  Call(F_MpGridAddInstances, nullptr, {Num(g), Num(0), Num(0)});
  int blocked = 0;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) blocked += Cell(g, i, j) == -1.0;
  EXPECT_EQ(blocked, 1);
  EXPECT_EQ(Cell(g, 1, 1), -1.0);
  // This box runs from 125 to 132, so it spans cells 2 and 3 on both axes. The last argument is
  // now 1, and the full mask fills its box either way.
  Make(0, 125, 125);
  Call(F_MpGridAddInstances, nullptr, {Num(g), Num(0), Num(1)});
  EXPECT_EQ(Cell(g, 2, 2), -1.0);
  EXPECT_EQ(Cell(g, 3, 3), -1.0);
  EXPECT_EQ(Cell(g, 2, 3), -1.0);

  Call(F_MpGridDestroy, nullptr, {Num(g)});
  EXPECT_EQ(Cell(g, 1, 1), -1.0);  // a destroyed grid answers -1
  EXPECT_EQ(Grid(2, 2, 8), g);     // its slot is reused
}

TEST_F(GridTest, CreationRefusesSizesItCannotSearch) {
  struct Case {
    int h, v, size;
  };
  // The last case asks for 65536 * 65536 = 2^32 cells, a product that wraps to 0 in 32 bits, so a
  // check on the wrapped count alone would miss it.
  for (Case c : {Case{0, 3, 8}, Case{3, -1, 8}, Case{3, 3, 0}, Case{65536, 65536, 8}}) {
    Raised().clear();
    EXPECT_EQ(Grid(c.h, c.v, c.size), -1);
    EXPECT_EQ(Raised().size(), 1u);
  }
  int32_t live, highest, slots;
  MotionGrid_Count(&live, &highest, &slots);
  // A refused creation must not leave a live grid behind.
  EXPECT_EQ(live, 0);
}

TEST_F(GridTest, ConversionsWithDataGrids) {
  const int32_t g = Grid(3, 2, 8);
  RValue ds{};
  DsGrid_Create(&ds, 3, 2);
  const int32_t d = RValue_ToInt32(&ds);
  // Without a callback a nonzero number blocks its cell, and so does NaN; the untouched cells hold
  // 0 and stay free.
  RValue v = Num(5);
  DsGrid_WriteCell(d, 2, 1, &v);
  v = Num(std::nan(""));
  DsGrid_WriteCell(d, 0, 1, &v);
  MotionGrid_FromDsGrid(nullptr, d, g, nullptr, nullptr, nullptr);
  EXPECT_EQ(Cell(g, 2, 1), -1.0);
  EXPECT_EQ(Cell(g, 0, 1), -1.0);
  EXPECT_EQ(Cell(g, 1, 1), 0.0);

  // The way back writes the grid's own values, so the 5 in (2, 1) comes out as -1.
  Call(F_MpGridToDsGrid, nullptr, {Num(g), ds});
  RValue out{};
  DsGrid_ReadCell(&out, d, 2, 1);
  EXPECT_EQ(out.real, -1.0);
  DsGrid_ReadCell(&out, d, 1, 0);
  EXPECT_EQ(out.real, 0.0);

  // A 2 x 2 grid against the 3 x 2 data grid makes both directions fail; id 99 then covers a grid
  // that does not exist.
  const int32_t other = Grid(2, 2, 8);
  MotionGrid_FromDsGrid(nullptr, d, other, nullptr, nullptr, nullptr);
  Call(F_MpGridToDsGrid, nullptr, {Num(other), ds});
  MotionGrid_FromDsGrid(nullptr, d, 99, nullptr, nullptr, nullptr);
  ASSERT_EQ(Raised().size(), 3u);
  EXPECT_EQ(Raised()[0], "ds_grid_to_mp_grid :: Error, grid sizes do not match");
  EXPECT_EQ(Raised()[1], "Error, grid sizes do not match (mp_grid_to_ds_grid) ");
  EXPECT_EQ(Raised()[2], "ds_grid_to_mp_grid :: Invalid source or destination grid");
}

// The conversion's callback decides each cell; one that destroys the grid
// being filled ends the conversion there.
int32_t g_doomedGrid = -1;
// Argument 1 is the column, so columns 1, 3 and so on return 1, which blocks the cell.
void BlockOddColumns(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_SetReal(&result, Arg_GetInt32(args, 1) % 2);
}
// Destroys the grid while the conversion is still running and then returns 1 as if to block a
// cell, so the conversion has a value but no grid to write it to.
void DestroyTheGrid(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  RValue g = Num(g_doomedGrid);
  RValue unused{};
  F_MpGridDestroy(unused, nullptr, nullptr, 1, &g);
  RValue_SetReal(&result, 1);
}

TEST_F(GridTest, ConversionCallbacksDecideCellsAndMayDestroyTheGrid) {
  // The static flag keeps the two functions from being added again if the test body runs more than
  // once in the same process.
  static bool registered = false;
  if (!registered) {
    registered = true;
    Function_Add("vdk_block_odd", BlockOddColumns, 3, 0);
    Function_Add("vdk_destroy_grid", DestroyTheGrid, 3, 0);
  }
  const int32_t g = Grid(3, 2, 8);
  RValue ds{};
  DsGrid_Create(&ds, 3, 2);
  const int32_t d = RValue_ToInt32(&ds);
  int32_t id = -1;
  ASSERT_TRUE(Function_Find("vdk_block_odd", &id));
  // The function is passed by its number, which Arg_GetMethod turns into the method that the
  // conversion calls.
  RValue fn = Num(id);
  MotionGrid_FromDsGrid(nullptr, d, g, Arg_GetMethod(&fn, 0, nullptr, nullptr), nullptr, nullptr);
  ASSERT_TRUE(Raised().empty()) << Raised()[0];
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Cell(g, i, j), i % 2 ? -1.0 : 0.0);

  ASSERT_TRUE(Function_Find("vdk_destroy_grid", &id));
  fn = Num(id);
  // Set before the conversion, because the callback reads the id from this global and not from its
  // arguments.
  g_doomedGrid = g;
  MotionGrid_FromDsGrid(nullptr, d, g, Arg_GetMethod(&fn, 0, nullptr, nullptr), nullptr, nullptr);
  EXPECT_EQ(MotionGrid_Get(g), nullptr);
}

// ---------------------------------------------------------------------------
// Steering
// ---------------------------------------------------------------------------

using SteerTest = MotionRoomTest;

TEST_F(SteerTest, LinearPathStopsAtTheFirstObstacleAndPutsTheInstanceBack) {
  CInstance* w = Make(1, 0, 100);
  w->direction = 45.0f;
  Wall(50, 80, 6, true);  // solid, x 50..57, y 80..127
  const int32_t path = Path_Add();
  EXPECT_EQ(Call(F_MpLinearPath, w, {Num(path), Num(100), Num(100), Num(10), Num(0)}).real, 0.0);
  // The walker is 8 px wide: at x 40 it covers 40 to 47, and the next step to 50 would touch the
  // wall. The points walked so far stay in the path although the call returns 0.
  EXPECT_EQ(PointsOf(path), (Points{{0, 100}, {10, 100}, {20, 100}, {30, 100}, {40, 100}}));
  EXPECT_EQ(w->x, 0.0f);
  // The walk moves the real instance, so its direction has to be restored along with its position.
  EXPECT_EQ(w->direction, 45.0f);

  // Against the walls' object the same walk is blocked; a prop blocks only
  // when every instance counts.
  EXPECT_EQ(Call(F_MpLinearPathObject, w, {Num(path), Num(100), Num(100), Num(10), Num(0)}).real, 0.0);
  // The last argument picks the object that blocks. No prop was made, so the walk passes the walls
  // and takes 100 / 10 = 10 steps, which with the start gives 11 points.
  EXPECT_EQ(Call(F_MpLinearPathObject, w, {Num(path), Num(100), Num(100), Num(10), Num(2)}).real, 1.0);
  EXPECT_EQ(Path_Get(path)->GetPointCount(), 11);
  EXPECT_EQ(PointsOf(path).back(), (std::pair<float, float>{100, 100}));

  EXPECT_EQ(Call(F_MpLinearPath, w, {Num(path), Num(100), Num(100), Num(0), Num(0)}).real, 0.0);
  EXPECT_EQ(Call(F_MpLinearPath, w, {Num(path + 5), Num(100), Num(100), Num(10), Num(0)}).real, 0.0);
  // The step of 0 was refused without an error; the one message comes from the missing path.
  EXPECT_EQ(Raised(), (std::vector<std::string>{"Trying to assign to a non-existing path."}));
}

TEST_F(SteerTest, LinearStepReachesOrStops) {
  CInstance* w = Make(1, 0, 0);
  Make(0, 30, 0, true);
  // A step past the goal reports arrival even though the goal is blocked.
  EXPECT_EQ(Call(F_MpLinearStep, w, {Num(30), Num(0), Num(100), Num(0)}).real, 1.0);
  // Arrival is reported without a move, because the goal is blocked.
  EXPECT_EQ(w->x, 0.0f);
  EXPECT_EQ(Call(F_MpLinearStep, w, {Num(0), Num(20), Num(5), Num(0)}).real, 0.0);
  EXPECT_EQ(w->y, 5.0f);
  // y grows downwards, so the step down sets the direction to 270.
  EXPECT_EQ(w->direction, 270.0f);
  EXPECT_EQ(Call(F_MpLinearStep, w, {Num(0), Num(5), Num(5), Num(0)}).real, 1.0);
  // The step ends at x 15, where the box reaches 22 and stays clear of the wall at 30. The 0 means
  // not there yet, not blocked.
  EXPECT_EQ(Call(F_MpLinearStepObject, w, {Num(20), Num(5), Num(15), Num(0)}).real, 0.0);
  EXPECT_EQ(w->x, 15.0f);

  Call(F_MpLinearStep, nullptr, {Num(0), Num(5), Num(5), Num(0)});
  EXPECT_EQ(Raised(), (std::vector<std::string>{"current self is not an instance"}));
}

TEST_F(SteerTest, PotentialSteeringGoesAroundAWallOrGivesUp) {
  Call(F_MpPotentialSettings, nullptr, {Num(0), Num(0), Num(0), Num(0)});
  // Zeros are raised to 1 for the turn, turn step and look-ahead, so the steering never works with
  // a zero step.
  const PotentialSettings s = MotionPlanning_Settings();
  EXPECT_EQ(s.maxTurn, 1.0f);
  EXPECT_EQ(s.turnStep, 1.0f);
  EXPECT_EQ(s.lookAhead, 1.0f);
  EXPECT_FALSE(s.rotateOnSpot);
  Call(F_MpPotentialSettings, nullptr, {Num(30), Num(10), Num(3), Num(1)});

  CInstance* w = Make(1, 0, 100);
  // The wall stands across the straight line to (150, 100), so the walker has to turn aside to
  // pass it.
  Wall(60, 84, 5, true);  // x 60..67, y 84..123
  const int32_t path = Path_Add();
  EXPECT_EQ(Call(F_MpPotentialPath, w, {Num(path), Num(150), Num(100), Num(4), Num(4), Num(0)}).real, 1.0);
  EXPECT_EQ(PointsOf(path).back(), (std::pair<float, float>{150, 100}));
  EXPECT_EQ(w->x, 0.0f);
  // The route never enters the wall.
  for (auto [x, y] : PointsOf(path)) EXPECT_FALSE(x + 7 >= 60 && x <= 67 && y + 7 >= 84 && y <= 123) << x << "," << y;

  // Stepping walks the same way.
  int steps = 0;
  while (Call(F_MpPotentialStep, w, {Num(150), Num(100), Num(4), Num(0)}).real == 0.0 && steps < 500) ++steps;
  // The cap of 500 steps turns a walker that never arrives into a failure instead of an endless
  // loop.
  EXPECT_LT(steps, 500);
  EXPECT_EQ(w->x, 150.0f);

  // Boxed in: no way out, and the instance is back where it started.
  CInstance* boxed = Make(1, 300, 300);
  // The four walls enclose 296 to 311 on both axes. The 8 px walker at 300 has room to move
  // inside, but no gap leads out.
  Wall(288, 288, 4, false);
  Wall(288, 312, 4, false);
  Wall(288, 296, 2, true);
  Wall(312, 296, 2, true);
  EXPECT_EQ(Call(F_MpPotentialPath, boxed, {Num(path), Num(400), Num(300), Num(2), Num(10), Num(0)}).real, 0.0);
  EXPECT_EQ(boxed->x, 300.0f);
  // Values that would let an unreachable goal run for ever are refused.
  EXPECT_EQ(Call(F_MpPotentialPath, boxed, {Num(path), Num(400), Num(300), Num(INFINITY), Num(10), Num(0)}).real, 0.0);
  EXPECT_EQ(Call(F_MpPotentialPath, boxed, {Num(path), Num(400), Num(300), Num(2), Num(NAN), Num(0)}).real, 0.0);
  EXPECT_EQ(Call(F_MpPotentialPath, boxed, {Num(path), Num(400), Num(300), Num(2), Num(0.5), Num(0)}).real, 0.0);
}

// A goal far beyond what the walk may cover in one call: both path forms give
// up after the named number of steps, keep the points walked, and put the
// instance back.
TEST_F(SteerTest, PathWalksEndAtTheStepLimit) {
  // Sets the steering values itself, so the result does not hang on what an earlier test left
  // behind.
  Call(F_MpPotentialSettings, nullptr, {Num(30), Num(10), Num(3), Num(1)});
  CInstance* w = Make(1, 0, 600);
  const int32_t path = Path_Add();
  const float goal = 1e7f;
  // Braced initializers run in order, so the linear walk comes first and the potential walk is the
  // one whose points remain in the shared path.
  struct Case {
    const char* name;
    double result;
  } cases[] = {
      {"linear", Call(F_MpLinearPath, w, {Num(path), Num(goal), Num(600), Num(1), Num(0)}).real},
      {"potential", Call(F_MpPotentialPath, w, {Num(path), Num(goal), Num(600), Num(1), Num(2), Num(0)}).real},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, 0.0) << c.name;
  // The path holds the last walk: the start and one point per step.
  ASSERT_EQ(Path_Get(path)->GetPointCount(), kMaxPlanningSteps + 1);
  // With a step of 1 along a clear row, x and the path's length both equal the number of steps
  // taken.
  EXPECT_EQ(PointsOf(path).back(), (std::pair<float, float>{float(kMaxPlanningSteps), 600}));
  EXPECT_EQ(Path_Get(path)->GetLength(), float(kMaxPlanningSteps));
  EXPECT_EQ(w->x, 0.0f);
  EXPECT_EQ(w->y, 600.0f);
}

}  // namespace
}  // namespace objtest
