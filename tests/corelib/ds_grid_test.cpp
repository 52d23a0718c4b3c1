/*
 * Exercises the ds_grid built-ins by calling them by name and then reading the results back,
 * either through other built-ins or straight from the grid's cells in g_DsGrids. The tests cover
 * how regions and disks are clipped, how cell kinds mix, overlapping copies, extreme sizes and
 * offsets, and failed allocation. One test runs the quiet routines side by side with the ordinary
 * calls and requires equal grids. Checked mode, the release console and the conversion hook are
 * global state: the fixture puts the mode back after each test, while a test that swaps the
 * console or the hook must restore it itself.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/array.h"
#include "core/function_table.h"
#include "corelib/builtin_call.h"
#include "corelib/ds_grid.h"
#include "corelib/ds_tables.h"
#include "corelib/ds_test_calls.h"
#include "support/address_space_cap.h"
#include "support/capture_console.h"

namespace {

using namespace testvalues;
using dstest::Call;
using dstest::CallS;
using dstest::Owned;

class DsGridTest : public dstest::DsFixture {
 protected:
  // Checked mode is selected again here, not at the end of the tests that turn it off, so a failed
  // ASSERT that leaves a test early cannot carry unchecked mode into the next one.
  void TearDown() override {
    DsGrid_SelectChecked(true);
    DsFixture::TearDown();
  }
  // The cells holding `marker` in a grid.
  std::set<std::pair<int, int>> CellsHolding(const Owned& grid, double marker) {
    // Reads the cells directly from the grid's slot, so the result does not depend on ds_grid_get
    // or on the search built-ins.
    std::set<std::pair<int, int>> cells;
    CDS_Grid* g = g_DsGrids.slots[grid.Index()];
    for (int x = 0; x < g->width; ++x) {
      for (int y = 0; y < g->height; ++y) {
        const RValue* c = g->Cell(x, y);
        // The kind is tested first because `real` holds the value only for a number cell; a cell
        // of another kind with an equal value is not counted.
        if (c->kind == kValueNumber && c->real == marker) cells.insert({x, y});
      }
    }
    return cells;
  }
};

// Both corners are included, so Square(2, 2, 5, 5) has 16 cells. The corners must be given in
// ascending order: with x1 > x2 or y1 > y2 the set is empty.
std::set<std::pair<int, int>> Square(int x1, int y1, int x2, int y2) {
  std::set<std::pair<int, int>> cells;
  for (int x = x1; x <= x2; ++x) {
    for (int y = y1; y <= y2; ++y) cells.insert({x, y});
  }
  return cells;
}

// The region rows show that corners may come in either order and that parts outside the 10 by 10
// grid are dropped: (8,9)-(12,9) leaves (8,9) and (9,9). A disk takes the cells whose distance
// from the centre is at most the radius, so radius 1 around (2,2) gives a plus of five cells;
// (3,3), about 1.41 away, stays out.
TEST_F(DsGridTest, RegionsAndDisksCoverTheDocumentedCells) {
  const struct {
    const char* what;
    std::initializer_list<RValue> args;  // after the grid, before the value
    std::set<std::pair<int, int>> cells;
  } rows[] = {
      {"ds_grid_set_region", {Num(5), Num(5), Num(2), Num(2)}, Square(2, 2, 5, 5)},
      {"ds_grid_set_region", {Num(2), Num(2), Num(5), Num(5)}, Square(2, 2, 5, 5)},
      {"ds_grid_set_region", {Num(-3), Num(-3), Num(1), Num(1)}, Square(0, 0, 1, 1)},
      {"ds_grid_set_region", {Num(20), Num(20), Num(30), Num(30)}, {}},
      {"ds_grid_set_region", {Num(8), Num(9), Num(12), Num(9)}, Square(8, 9, 9, 9)},
      {"ds_grid_set_disk", {Num(2), Num(2), Num(1)}, {{2, 1}, {1, 2}, {2, 2}, {3, 2}, {2, 3}}},
      {"ds_grid_set_disk", {Num(2), Num(2), Num(0)}, {{2, 2}}},
      {"ds_grid_set_disk", {Num(2), Num(2), Num(0.5)}, {{2, 2}}},
      {"ds_grid_set_disk", {Num(0), Num(0), Num(1)}, {{0, 0}, {1, 0}, {0, 1}}},
  };
  for (const auto& row : rows) {
    Owned grid = Call("ds_grid_create", {Num(10), Num(10)});
    // The argument count differs by row, six for a region and five for a disk, so the list is
    // built at run time and the routine is looked up and called directly.
    std::vector<RValue> args{grid.v};
    args.insert(args.end(), row.args.begin(), row.args.end());
    args.push_back(Num(7));
    int32_t id;
    ASSERT_TRUE(Function_Find(row.what, &id));
    RValue result{};
    g_BuiltinFunctions[id].routine(result, nullptr, nullptr, static_cast<int32_t>(args.size()), args.data());
    // Comparing whole sets catches a cell written by mistake as well as one left out.
    EXPECT_EQ(CellsHolding(grid, 7), row.cells) << row.what << " row with " << row.cells.size() << " cells";
    Call("ds_grid_destroy", {grid.v});
  }
}

// Adding joins two strings and sums two numbers, but when the kinds differ the new value replaces
// the cell: "abcd" plus 1 becomes 1, and 2 plus "s" becomes "s". Multiplying leaves a string cell
// alone, and an int32 factor works on a number cell: 3 times 4 gives 12.
TEST_F(DsGridTest, AddAndMultiplyFollowTheKindsOfCellAndValue) {
  Owned grid = Call("ds_grid_create", {Num(4), Num(1)});
  CallS("ds_grid_set", {grid.v, Num(0), Num(0), Str("ab")});
  CallS("ds_grid_add", {grid.v, Num(0), Num(0), Str("cd")});
  EXPECT_EQ(Call("ds_grid_get", {grid.v, Num(0), Num(0)}).Text(), "abcd");
  Call("ds_grid_add", {grid.v, Num(0), Num(0), Num(1)});
  EXPECT_EQ(Call("ds_grid_get", {grid.v, Num(0), Num(0)}).Real(), 1);
  Call("ds_grid_set", {grid.v, Num(1), Num(0), Num(2)});
  CallS("ds_grid_add", {grid.v, Num(1), Num(0), Str("s")});
  EXPECT_EQ(Call("ds_grid_get", {grid.v, Num(1), Num(0)}).Text(), "s");
  Call("ds_grid_multiply", {grid.v, Num(1), Num(0), Num(2)});
  EXPECT_EQ(Call("ds_grid_get", {grid.v, Num(1), Num(0)}).Text(), "s");
  Call("ds_grid_set", {grid.v, Num(2), Num(0), Num(3)});
  Call("ds_grid_multiply", {grid.v, Num(2), Num(0), I32(4)});
  EXPECT_EQ(Call("ds_grid_get", {grid.v, Num(2), Num(0)}).Real(), 12);
  CaptureConsole console;
  tagIConsole* saved = g_pReleaseConsole;
  // The capture object is local, so the global pointer has to be put back before the test returns
  // or later output would go through a dangling pointer.
  g_pReleaseConsole = &console;
  Call("ds_grid_add", {grid.v, Num(9), Num(0), Num(1)});
  g_pReleaseConsole = saved;
  // The expected text names grid 0, so this test relies on its grid being the first in the table.
  EXPECT_TRUE(console.Has("Grid 0, index out of bounds writing [9,0] - size is [4,1]"));
}

// The first copy moves columns 0 to 2 one step right over themselves. From 1, 2, 3, 4 it must give
// 1, 1, 2, 3; a plain ascending copy in place would reread what it had just written and give 1, 1,
// 1, 1.
TEST_F(DsGridTest, CopyWithinOneGridReadsBeforeItWrites) {
  Owned grid = Call("ds_grid_create", {Num(4), Num(1)});
  for (int x = 0; x < 4; ++x) Call("ds_grid_set", {grid.v, Num(x), Num(0), Num(x + 1)});
  Call("ds_grid_set_grid_region", {grid.v, grid.v, Num(0), Num(0), Num(2), Num(0), Num(1), Num(0)});
  const double expected[] = {1, 1, 2, 3};
  for (int x = 0; x < 4; ++x) EXPECT_EQ(Call("ds_grid_get", {grid.v, Num(x), Num(0)}).Real(), expected[x]);
  // Leftwards, and with a negative destination that clips the source's left edge.
  Call("ds_grid_set_grid_region", {grid.v, grid.v, Num(1), Num(0), Num(3), Num(0), Num(-1), Num(0)});
  // Source columns 1 to 3 hold 1, 2, 3 and go to columns -1, 0 and 1. The first falls off the
  // grid, so columns 0 and 1 become 2 and 3 while columns 2 and 3 keep their values.
  const double left[] = {2, 3, 2, 3};
  for (int x = 0; x < 4; ++x) EXPECT_EQ(Call("ds_grid_get", {grid.v, Num(x), Num(0)}).Real(), left[x]);
  // Adding the grid to itself in place doubles each cell, so the last column goes from 3 to 6.
  Call("ds_grid_add_grid_region", {grid.v, grid.v, Num(0), Num(0), Num(3), Num(0), Num(0), Num(0)});
  EXPECT_EQ(Call("ds_grid_get", {grid.v, Num(3), Num(0)}).Real(), 6);
}

// A source column plus an offset near INT32_MAX does not fit in 32 bits: 2 + 2147483647 would wrap
// to a negative number. The offsets are tried on each axis alone and on both together, and no
// combination may bring a cell back into the grid.
TEST_F(DsGridTest, GridRegionOffsetsAtTheIntegerExtremesCopyNothing) {
  Owned grid = Call("ds_grid_create", {Num(3), Num(3)});
  Owned source = Call("ds_grid_create", {Num(3), Num(3)});
  Call("ds_grid_clear", {grid.v, Num(1)});
  Call("ds_grid_clear", {source.v, Num(5)});
  const double far[] = {INT32_MIN, INT32_MAX, -2147483647.0};
  for (const char* op : {"ds_grid_set_grid_region", "ds_grid_add_grid_region", "ds_grid_multiply_grid_region"}) {
    for (double dx : far) {
      for (double dy : {0.0, dx}) {
        Call(op, {grid.v, source.v, Num(0), Num(0), Num(2), Num(2), Num(dx), Num(dy)});
        Call(op, {grid.v, source.v, Num(0), Num(0), Num(2), Num(2), Num(dy), Num(dx)});
      }
    }
  }
  // A cell that was reached would no longer be 1: setting or multiplying would make it 5, adding
  // would make it 6.
  EXPECT_EQ(CellsHolding(grid, 1), Square(0, 0, 2, 2));
}

// With a string among the numbers, the maximum logs one line in checked mode and none in unchecked
// mode.
TEST_F(DsGridTest, MaxWarnsAboutMixedKindsOnlyInCheckedMode) {
  Owned grid = Call("ds_grid_create", {Num(3), Num(1)});
  Call("ds_grid_set", {grid.v, Num(0), Num(0), Num(3)});
  Call("ds_grid_set", {grid.v, Num(1), Num(0), Num(7)});
  Call("ds_grid_set", {grid.v, Num(2), Num(0), Num(2)});
  EXPECT_EQ(Call("ds_grid_get_max", {grid.v, Num(0), Num(0), Num(2), Num(0)}).Real(), 7);
  EXPECT_EQ(Call("ds_grid_get_min", {grid.v, Num(0), Num(0), Num(2), Num(0)}).Real(), 2);
  CallS("ds_grid_set", {grid.v, Num(2), Num(0), Str("s")});
  CaptureConsole console;
  tagIConsole* saved = g_pReleaseConsole;
  g_pReleaseConsole = &console;
  Call("ds_grid_get_max", {grid.v, Num(0), Num(0), Num(2), Num(0)});
  // The count is taken before the mode changes, so the check below can tell the checked call's
  // line from any that the unchecked calls might add.
  const size_t checkedLines = console.lines.size();
  DsGrid_SelectChecked(false);
  Call("ds_grid_get_max", {grid.v, Num(0), Num(0), Num(2), Num(0)});
  Call("ds_grid_get", {grid.v, Num(5), Num(5)});  // silent when unchecked
  g_pReleaseConsole = saved;
  EXPECT_EQ(checkedLines, 1u);
  EXPECT_TRUE(console.Has("ds_grid_get_max called on grid with mix of strings and numerical values"));
  EXPECT_EQ(console.lines.size(), 1u);
}

// The two means treat a cell that is not a number differently: the disk form leaves it out of both
// sum and count, while the region form raises an error.
TEST_F(DsGridTest, MeanReadsArgumentsButDiskMeanSkipsNonNumbers) {
  Owned grid = Call("ds_grid_create", {Num(3), Num(3)});
  Call("ds_grid_set", {grid.v, Num(1), Num(1), Num(1)});
  Call("ds_grid_set", {grid.v, Num(1), Num(0), Num(2)});
  CallS("ds_grid_set", {grid.v, Num(0), Num(1), Str("x")});
  Call("ds_grid_clear", {grid.v, Undef()});
  Call("ds_grid_set", {grid.v, Num(1), Num(1), Num(1)});
  Call("ds_grid_set", {grid.v, Num(1), Num(0), Num(2)});
  CallS("ds_grid_set", {grid.v, Num(0), Num(1), Str("x")});
  // The disk covers (1,1) = 1, (1,0) = 2, the string at (0,1) and two undefined cells. Only the
  // numbers count, so the mean is 3 / 2 = 1.5.
  EXPECT_EQ(Call("ds_grid_get_disk_mean", {grid.v, Num(1), Num(1), Num(1)}).Real(), 1.5);
  auto raised = RaisedDuring([&] { Call("ds_grid_get_mean", {grid.v, Num(0), Num(1), Num(1), Num(1)}); });
  ASSERT_FALSE(raised.empty());
  EXPECT_NE(raised[0].find("expecting a Number"), std::string::npos);
}

// Each cell gets a distinct value that is never 0, so kept cells can be told from the zeros that
// fill new ones. Cell (1,2) holds 10 + 2 + 1 = 13 and survives the change to 2 by 4, while row 3
// is new and reads 0.
TEST_F(DsGridTest, ResizeKeepsTheCommonCellsAndSearchGoesColumnFirst) {
  Owned grid = Call("ds_grid_create", {Num(3), Num(3)});
  for (int x = 0; x < 3; ++x) {
    for (int y = 0; y < 3; ++y) Call("ds_grid_set", {grid.v, Num(x), Num(y), Num(10 * x + y + 1)});
  }
  Call("ds_grid_resize", {grid.v, Num(2), Num(4)});
  EXPECT_EQ(Call("ds_grid_get", {grid.v, Num(1), Num(2)}).Real(), 13);
  EXPECT_EQ(Call("ds_grid_get", {grid.v, Num(1), Num(3)}).Real(), 0);
  Owned g2 = Call("ds_grid_create", {Num(4), Num(3)});
  Call("ds_grid_set", {g2.v, Num(3), Num(0), Num(5)});
  Call("ds_grid_set", {g2.v, Num(1), Num(2), Num(5)});
  // The value 5 lies at (3,0) and (1,2). Going down each column before moving to the next finds
  // (1,2) first; going along rows would have found (3,0). A value that is not there gives -1.
  EXPECT_EQ(Call("ds_grid_value_x", {g2.v, Num(0), Num(0), Num(3), Num(2), Num(5)}).Real(), 1);
  EXPECT_EQ(Call("ds_grid_value_y", {g2.v, Num(0), Num(0), Num(3), Num(2), Num(5)}).Real(), 2);
  EXPECT_EQ(Call("ds_grid_value_x", {g2.v, Num(0), Num(0), Num(3), Num(2), Num(6)}).Real(), -1);
  // Radius 0 still searches the centre cell itself.
  EXPECT_EQ(Call("ds_grid_value_disk_exists", {g2.v, Num(3), Num(0), Num(0), Num(5)}).Real(), 1);
}

// Column 2 lies outside a grid of width 2, so the first sort must change nothing, which the
// serialized text confirms. The second sorts ascending by column 0, turning 3, 1, 2 into 1, 2, 3,
// and column 1 must follow as 10, 20, 30.
TEST_F(DsGridTest, SortMovesWholeRowsAndIgnoresColumnsOutside) {
  Owned grid = Call("ds_grid_create", {Num(2), Num(3)});
  const double keys[] = {3, 1, 2};
  for (int y = 0; y < 3; ++y) {
    Call("ds_grid_set", {grid.v, Num(0), Num(y), Num(keys[y])});
    Call("ds_grid_set", {grid.v, Num(1), Num(y), Num(keys[y] * 10)});
  }
  const std::string before = Call("ds_grid_write", {grid.v}).Text();
  Call("ds_grid_sort", {grid.v, Num(2), Num(1)});
  EXPECT_EQ(Call("ds_grid_write", {grid.v}).Text(), before);
  Call("ds_grid_sort", {grid.v, Num(0), Num(1)});
  for (int y = 0; y < 3; ++y) {
    EXPECT_EQ(Call("ds_grid_get", {grid.v, Num(0), Num(y)}).Real(), y + 1);
    EXPECT_EQ(Call("ds_grid_get", {grid.v, Num(1), Num(y)}).Real(), (y + 1) * 10);
  }
}

// INT32_MIN is the hard case for clipping, because a last column worked out as width - 1 would
// overflow there. Writes must find no cell and sums must come out as 0.
TEST_F(DsGridTest, AGridResizedToTheLowestWidthHasNoRegionOrDisk) {
  Owned grid = Call("ds_grid_create", {Num(3), Num(3)});
  Owned source = Call("ds_grid_create", {Num(3), Num(3)});
  Call("ds_grid_clear", {source.v, Num(5)});
  Call("ds_grid_resize", {grid.v, Num(INT32_MIN), Num(1)});
  Call("ds_grid_set_disk", {grid.v, Num(1), Num(0), Num(2), Num(7)});
  Call("ds_grid_add_region", {grid.v, Num(0), Num(0), Num(2), Num(0), Num(7)});
  Call("ds_grid_set_grid_region", {grid.v, source.v, Num(0), Num(0), Num(2), Num(2), Num(0), Num(0)});
  EXPECT_EQ(Call("ds_grid_get_disk_sum", {grid.v, Num(1), Num(0), Num(2)}).Real(), 0.0);
  EXPECT_EQ(Call("ds_grid_get_sum", {grid.v, Num(0), Num(0), Num(2), Num(0)}).Real(), 0.0);
  // The other grid, copied into it, is untouched.
  Call("ds_grid_set_grid_region", {source.v, grid.v, Num(0), Num(0), Num(2), Num(2), Num(0), Num(0)});
  EXPECT_EQ(CellsHolding(source, 5), Square(0, 0, 2, 2));
}

// The interpreter tries a cell call's quiet routine first: a call it takes
// must end as the routine ends it, and one it declines must leave the grid as
// it was, for the routine. Both modes keep the quiet routines.
TEST_F(DsGridTest, QuietCellCallsEndAsTheRoutinesDo) {
  // Each quiet call gets references of its own, since a call that is taken uses up its arguments.
  auto copy = [](const RValue& v) {
    RValue c = v;
    RValue_CopyRef(&c, &v);
    return c;
  };
  // Strings are compared by text because the two grids may hold equal texts in different string
  // objects; other kinds are compared by their raw 64 bits.
  auto same = [](const RValue* a, const RValue* b) {
    if (a->kind != b->kind) return false;
    if (a->kind == kValueString) return RValue_GetStringOrEmpty(a) == RValue_GetStringOrEmpty(b);
    return a->i64 == b->i64;
  };
  const RValue text = Str("text");
  const RValue array = Arr(Array_Create());
  struct Case {
    const char* name;
    RValue x, y, value;
    bool quiet;
  };
  // The cases run in order on the same two grids, so the 9 written to (0,1) replaces the text put
  // there by the case before. The fractional position (2.9, -0.5) truncates toward zero to (2, 0),
  // which is inside the 3 by 2 grid.
  const Case cases[] = {
      {"a number", Num(1), Num(1), Num(7), true},
      {"fractions truncate", Num(2.9), Num(-0.5), Num(8), true},
      {"a text", Num(0), Num(1), text, true},
      {"a text over a text", Num(0), Num(1), Num(9), true},
      {"an int32 position", I32(1), Num(0), Num(1), false},
      {"past the width", Num(3), Num(0), Num(1), false},
      {"before the first row", Num(0), Num(-1), Num(1), false},
      {"an array value", Num(0), Num(0), array, false},
  };
  for (const bool checked : {true, false}) {
    SCOPED_TRACE(checked ? "checked" : "unchecked");
    DsGrid_SelectChecked(checked);
    const BuiltinQuickRoutine quietSet = builtincall::QuietRoutine("ds_grid_set");
    const BuiltinQuickRoutine quietGet = builtincall::QuietRoutine("ds_grid_get");
    ASSERT_NE(quietSet, nullptr);
    ASSERT_NE(quietGet, nullptr);
    Owned full = Call("ds_grid_create", {Num(3), Num(2)});
    Owned quick = Call("ds_grid_create", {Num(3), Num(2)});
    const CDS_Grid* a = g_DsGrids.slots[full.Index()];
    const CDS_Grid* b = g_DsGrids.slots[quick.Index()];
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // One grid gets the ordinary call and the other the quiet one; after each case the two must
      // match cell by cell.
      Call("ds_grid_set", {full.v, c.x, c.y, c.value});
      RValue args[4] = {copy(quick.v), c.x, c.y, copy(c.value)};
      ASSERT_EQ(quietSet(4, args), c.quiet);
      if (c.quiet) {
        // A taken call leaves its result, undefined for a set, in the last argument's slot, and
        // the test then has no arguments left to free. A declined call leaves them all with the
        // caller, which frees them below.
        EXPECT_EQ(args[3].kind, kValueUndefined);
      } else {
        for (RValue& v : args) RValue_Free(&v);
        Call("ds_grid_set", {quick.v, c.x, c.y, c.value});  // what the interpreter does next
      }
      for (int x = 0; x < 3; ++x) {
        for (int y = 0; y < 2; ++y) EXPECT_TRUE(same(a->Cell(x, y), b->Cell(x, y))) << x << "," << y;
      }
      // The array value's cell is inside, and a read of it is quiet.
      const bool inside = c.quiet || c.value.kind == kValueArray;
      // The ordinary read supplies the expected value, including undefined for positions outside
      // the grid.
      Owned want = Call("ds_grid_get", {full.v, c.x, c.y});
      RValue get[3] = {copy(quick.v), c.x, c.y};
      ASSERT_EQ(quietGet(3, get), inside);
      if (inside) {
        EXPECT_TRUE(same(&get[2], &want.v));
        // The value read replaces the last argument and belongs to the caller.
        RValue_Free(&get[2]);
      } else {
        RValue_Free(&get[0]);
      }
    }
  }
  RValue dead = Call("ds_grid_create", {Num(1), Num(1)}).v;
  Call("ds_grid_destroy", {dead});
  RValue args[3] = {dead, Num(0), Num(0)};
  // A handle whose grid has been destroyed must be declined, not read through.
  EXPECT_FALSE(builtincall::QuietRoutine("ds_grid_get")(3, args));
  // The table of cases only copied these two values, so each is released once, here at the end.
  RValue released = text;
  RValue_Free(&released);
  released = array;
  RValue_Free(&released);
}

// A negative size raises an error and yields index -1, while a width of 0 is allowed and gives a
// grid whose reads are undefined. Access to a grid that does not exist raises in checked mode and
// passes silently in unchecked mode.
TEST_F(DsGridTest, SizesAreCheckedAtCreationAndAccess) {
  auto raised = RaisedDuring([&] {
    Owned bad = Call("ds_grid_create", {Num(-1), Num(5)});
    EXPECT_EQ(bad.Index(), -1);
  });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "ds_grid_create :: invalid ds_grid size (-1, 5)");
  Owned empty = Call("ds_grid_create", {Num(0), Num(5)});
  EXPECT_EQ(Call("ds_grid_get", {empty.v, Num(0), Num(0)}).Kind(), kValueUndefined);
  RValue out;
  DsGrid_ReadCell(&out, empty.Index(), -1, 0);
  EXPECT_EQ(out.kind, kValueUndefined);
  auto missing = RaisedDuring([&] { DsGrid_ReadCell(&out, 55, 0, 0); });
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0], "Data structure with index does not exist.");
  DsGrid_SelectChecked(false);
  EXPECT_TRUE(RaisedDuring([&] { DsGrid_WriteCell(55, 0, 0, &out); }).empty());
}

}  // namespace

namespace {

std::vector<std::pair<int32_t, int32_t>> g_converted;  // (grid, path-finding grid) per conversion

// Stands in for the real conversion and only notes the indices it was given. It captures nothing,
// so the record is kept in a global that the test clears first.
void RecordConversion(RValue*, int32_t grid, int32_t mpGrid, RValue*, CInstance*, CInstance*) {
  g_converted.emplace_back(grid, mpGrid);
}

// Indices past the integer range (and NaN) reach the conversion as the
// processor's INT32_MIN, which names no grid, never as an out-of-range cast.
TEST_F(DsGridTest, ConversionIndicesPastTheIntegerRangeNameNoGrid) {
  g_converted.clear();
  DsGrid_SetToMpGridHook(RecordConversion);
  // 4294967296 is 2^32, whose low 32 bits are all zero; a wrapping conversion would turn it into
  // index 0 and could name a real grid.
  Call("ds_grid_to_mp_grid", {Num(1e300), Num(4294967296.0)});
  Call("ds_grid_to_mp_grid", {Num(std::nan("")), Num(-1e300)});
  Call("ds_grid_to_mp_grid", {Num(2), Num(3)});
  DsGrid_SetToMpGridHook(nullptr);
  // The last pair shows that ordinary indices pass through unchanged.
  const std::vector<std::pair<int32_t, int32_t>> expected{{INT32_MIN, INT32_MIN}, {INT32_MIN, INT32_MIN}, {2, 3}};
  EXPECT_EQ(g_converted, expected);
}

}  // namespace


namespace {

using testsupport::AddressSpaceCap;
using testsupport::AddressSpaceInUse;

}  // namespace

// When memory runs out, a new grid ends up with size 0 by 0 and later calls on it do nothing,
// while a failed resize leaves the old cells and size in place.
TEST_F(DsGridTest, AGridWhoseCellsCannotBeAllocatedIsEmpty) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer heaps need more address space than the cap leaves, and abort "
                  "instead of returning null when they run out";
#endif
  // Declared outside the capped block because the checks after it still use the grid.
  Owned grid;
  Owned kept = Call("ds_grid_create", {Num(2), Num(2)});
  Call("ds_grid_set", {kept.v, Num(1), Num(1), Num(7)});
  {
    // 120 million cells of at least 8 bytes each need 960 MB or more, well past the 256 MB allowed
    // here beyond what is already in use. The block ends before the checks so that they run
    // without the cap.
    AddressSpaceCap cap(AddressSpaceInUse() + (256u << 20));
    grid = Call("ds_grid_create", {Num(12000), Num(10000)});
    Call("ds_grid_resize", {kept.v, Num(10000), Num(12000)});
  }
  EXPECT_EQ(Call("ds_grid_width", {grid.v}).Real(), 0);
  EXPECT_EQ(Call("ds_grid_height", {grid.v}).Real(), 0);
  Call("ds_grid_set", {grid.v, Num(5), Num(5), Num(1)});
  Call("ds_grid_clear", {grid.v, Num(1)});
  EXPECT_EQ(Call("ds_grid_get", {grid.v, Num(5), Num(5)}).Kind(), kValueUndefined);
  // A resize that cannot be had keeps the grid as it was.
  EXPECT_EQ(Call("ds_grid_width", {kept.v}).Real(), 2);
  EXPECT_EQ(Call("ds_grid_height", {kept.v}).Real(), 2);
  EXPECT_EQ(Call("ds_grid_get", {kept.v, Num(1), Num(1)}).Real(), 7);
}
