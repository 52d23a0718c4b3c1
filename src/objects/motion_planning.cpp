// Motion planning: grids with their flood-fill search, linear and potential steering.
#include "objects/motion_planning.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "core/arg_getters.h"
#include "core/error.h"
#include "core/instance.h"
#include "core/method.h"
#include "core/rvalue.h"
#include "core/value_convert.h"
#include "corelib/ds_grid.h"
#include "corelib/ds_tables.h"
#include "drawing/draw_primitives.h"
#include "drawing/draw_state.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "objects/collision_queries.h"
#include "objects/instance_builtins.h"
#include "objects/instance_collision.h"
#include "objects/instance_motion.h"
#include "objects/path.h"

namespace {

constexpr float kPi = 3.1415927f;
// Between searches a cell holds only 0 (free) or this value. Positive numbers are the step labels
// of a running MotionGrid_FindPath, which puts them back to 0 before it returns.
constexpr int32_t kBlocked = -1;
// The built-ins without an object argument pass this target; FreeAt then picks its test by the
// checkall flag.
constexpr int32_t kTargetAll = -3;
// Cells are numbered in 32 bits in the search queue.
constexpr int64_t kMaxGridCells = INT32_MAX;
// Colours of mp_grid_draw (0xBBGGRR).
constexpr uint32_t kBlockedColour = 0x0000FF;
constexpr uint32_t kFreeColour = 0x008000;
// A potential path that makes no progress for this many steps in a row gives up.
constexpr int32_t kPotentialStallLimit = 100;

// A grid's number is its position here. Destroying a grid leaves a null slot rather than erasing
// it, so that the numbers of later grids stay good; mp_grid_create fills the first null slot
// again.
std::vector<std::unique_ptr<CGrid>> g_grids;
// One set of settings shared by every instance that steers by potential steps. The turn step must
// stay above 0, or the loop in PotentialSearch would not end.
PotentialSettings g_settings;

// A self that is not null can still be another kind of object, so the kind is tested before the
// steering code reads instance fields.
bool IsInstance(const CInstance* self) { return self != nullptr && self->kind == kObjKindInstance; }

bool RequireInstance(CInstance* self) {
  if (IsInstance(self)) return true;
  Error_Raise("current self is not an instance");
  return false;
}

// Null for a number out of range and for a destroyed grid, so each built-in tests the result
// before use.
CGrid* GridArg(RValue* args, int32_t i) { return MotionGrid_Get(Arg_GetInt32(args, i)); }

void SetNumber(RValue& result, double d) { RValue_SetReal(&result, d); }

// ---- grid operations ----

// Cell range of a room rectangle, clipped to the grid; empty when lo > hi.
void CellRange(const CGrid& g, int64_t a, int64_t b, int32_t origin, int32_t size, int32_t count, int32_t* lo,
               int32_t* hi) {
  // The coordinates come in as 64-bit values, so taking the origin away cannot overflow even at
  // the ends of the 32-bit range.
  const int64_t from = (std::min(a, b) - origin) / size, to = (std::max(a, b) - origin) / size;
  *lo = static_cast<int32_t>(std::max<int64_t>(from, 0));
  *hi = static_cast<int32_t>(std::min<int64_t>(to, count - 1));
  (void)g;
}

// The two corners may come in any order, and a cell that is only partly covered is set whole. With
// left 0 and cell width 32, x from 40 to 100 gives 40 / 32 = 1 to 100 / 32 = 3, so columns 1, 2
// and 3 are set. A range that starts past the last column is clipped to lo > hi and the loops do
// nothing.
void SetRectangle(CGrid& g, int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t value) {
  int32_t i0, i1, j0, j1;
  CellRange(g, x1, x2, g.left, g.cellWidth, g.h, &i0, &i1);
  CellRange(g, y1, y2, g.top, g.cellHeight, g.v, &j0, &j1);
  for (int32_t i = i0; i <= i1; ++i)
    for (int32_t j = j0; j <= j1; ++j) *g.Cell(i, j) = value;
}

// Clamped truncation of a room coordinate to a cell number.
int32_t CellOf(double coordinate, int32_t origin, int32_t size) {
  const double c = std::trunc((coordinate - origin) / size);
  // Written as a negated comparison so that NaN lands here too; converting NaN or an out-of-range
  // double to int32_t is undefined. The extreme values returned lie far outside any grid.
  if (!(c >= INT32_MIN)) return INT32_MIN;
  if (c > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(c);
}

// Blocks the cells an instance covers: the box gives the candidate range, then either all of that
// range is blocked or each cell is tested against the instance's shape.
void AddInstance(CGrid& g, CInstance* inst, bool precise) {
  // The box may be out of date after a move or a sprite change, and the cell range below is taken
  // from it.
  if ((inst->instFlags & kInstFlagBBoxDirty) != 0) inst->ComputeBoundingBox(true);
  // The margin pulls the box in a little so that an edge lying exactly on a cell border does not
  // claim the next cell. With left 0 and width 32, a right edge at 64 gives 63.9999 / 32, cell 1;
  // in compatibility mode there is no margin and it gives cell 2.
  const float m = Collision_Compat() ? 0.0f : 0.0001f;
  const int32_t i0 = std::max(0, CellOf(inst->bbox_left + m, g.left, g.cellWidth));
  const int32_t i1 = std::min(g.h - 1, CellOf(inst->bbox_right - m, g.left, g.cellWidth));
  const int32_t j0 = std::max(0, CellOf(inst->bbox_top + m, g.top, g.cellHeight));
  const int32_t j1 = std::min(g.v - 1, CellOf(inst->bbox_bottom - m, g.top, g.cellHeight));
  const CSprite* sprite = Sprite_Get(inst->sprite_index);
  // A sprite of the rotated-rectangle kind without a separate mask is tested by shape even when
  // precise is off, because the upright box around a turned rectangle also covers corners the
  // shape does not touch.
  const bool boxOnly =
      !precise && (inst->mask_index >= 0 || sprite == nullptr || sprite->m_collisionKind != COLLISION_ROTATED_RECT);
  for (int32_t i = i0; i <= i1; ++i) {
    for (int32_t j = j0; j <= j1; ++j) {
      int32_t* cell = g.Cell(i, j);
      if (boxOnly) {
        *cell = kBlocked;
        continue;
      }
      // The shape test can only add blocked cells, so one that is blocked already needs no test.
      if (*cell == kBlocked) continue;
      // Multiplied in 64 bits, as cell number times cell size can pass the 32-bit range.
      const float x1 = static_cast<float>(g.left + static_cast<int64_t>(i) * g.cellWidth);
      const float y1 = static_cast<float>(g.top + static_cast<int64_t>(j) * g.cellHeight);
      // The far edges are the cell's last pixel: a cell 32 wide at x 64 is tested from 64 to 95,
      // so neighbouring cells do not share a column or row of pixels.
      if (Instance_CollideRect(inst, x1, y1, x1 + g.cellWidth - 1, y1 + g.cellHeight - 1, true)) *cell = kBlocked;
    }
  }
}

// The search queue: kept between searches so that its storage is reused.
std::vector<int32_t> g_queue;

}  // namespace

// ===========================================================================
// Grid table and search
// ===========================================================================

void MotionGrid_Count(int32_t* live, int32_t* highest, int32_t* slots) {
  *live = 0;
  *highest = -1;
  // Null slots count toward slots but not toward live. With no live grid, highest stays -1.
  for (size_t k = 0; k < g_grids.size(); ++k) {
    if (g_grids[k] == nullptr) continue;
    ++*live;
    *highest = static_cast<int32_t>(k);
  }
  *slots = static_cast<int32_t>(g_grids.size());
}

CGrid* MotionGrid_Get(int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= g_grids.size()) return nullptr;
  return g_grids[static_cast<size_t>(index)].get();
}

// After this every old grid number is invalid and new grids are numbered from 0 again.
void MotionGrid_FreeAll() {
  g_grids.clear();
  g_grids.shrink_to_fit();
}

// Breadth-first search from the start cell, labelling each cell with its distance plus one, then a
// walk back from the goal along falling labels. The path is rewritten only when a route is found;
// on failure it keeps its old points. The labels live in the grid's own cells, so one grid cannot
// serve two searches at once.
bool MotionGrid_FindPath(CGrid& g, int32_t pathIndex, float xs, float ys, float xg, float yg, bool diagonal) {
  CPath* path = Path_Get(pathIndex);
  if (path == nullptr) return false;
  const int32_t si = CellOf(xs, g.left, g.cellWidth), sj = CellOf(ys, g.top, g.cellHeight);
  const int32_t gi = CellOf(xg, g.left, g.cellWidth), gj = CellOf(yg, g.top, g.cellHeight);
  int32_t* start = g.Cell(si, sj);
  int32_t* goal = g.Cell(gi, gj);
  // Cell gives null outside the grid, so a start or goal off the grid fails here, before any label
  // has been written.
  if (start == nullptr || goal == nullptr || *start == kBlocked || *goal == kBlocked) return false;

  // Only 0 passes, so a labelled cell is not entered twice. In a first-in first-out queue the
  // first label a cell gets is also its lowest.
  auto usable = [&](int32_t i, int32_t j) {
    const int32_t* c = g.Cell(i, j);
    return c != nullptr && *c == 0;
  };
  *start = 1;
  g_queue.clear();
  size_t head = 0;
  // A cell travels through the queue as column * rows + row and is split again by division and
  // remainder. The cell limit in mp_grid_create keeps this number within 32 bits.
  g_queue.push_back(si * g.v + sj);
  bool found = false;
  while (head < g_queue.size()) {
    const int32_t c = g_queue[head++];
    const int32_t i = c / g.v, j = c % g.v;
    const int32_t f = *g.Cell(i, j);
    if (i == gi && j == gj) {
      found = true;
      break;
    }
    // All four neighbours are tested before any is pushed. A push labels its cell, so testing
    // afterwards would make the neighbour look used and shut off the diagonals below.
    const bool l = usable(i - 1, j), r = usable(i + 1, j), u = usable(i, j - 1), d = usable(i, j + 1);
    auto push = [&](int32_t ni, int32_t nj) {
      *g.Cell(ni, nj) = f + 1;
      g_queue.push_back(ni * g.v + nj);
    };
    if (l) push(i - 1, j);
    if (r) push(i + 1, j);
    if (u) push(i, j - 1);
    if (d) push(i, j + 1);
    // A diagonal needs both cells beside it to have been free and not yet labelled, so a route
    // does not cut the corner of a blocked cell. Straight moves are pushed first, and all of them
    // cost the same one step.
    if (diagonal) {
      if (d && l && usable(i - 1, j + 1)) push(i - 1, j + 1);
      if (u && l && usable(i - 1, j - 1)) push(i - 1, j - 1);
      if (d && r && usable(i + 1, j + 1)) push(i + 1, j + 1);
      if (u && r && usable(i + 1, j - 1)) push(i + 1, j - 1);
    }
  }

  if (found) {
    path->ClearPoints();
    path->SetKind(0);
    path->SetClosed(false);
    // The points are gathered from goal to start, with the exact goal position instead of its
    // cell's centre, and turned round at the end.
    path->AddPoint(xg, yg, 100.0f);
    int32_t i = gi, j = gj;
    auto holds = [&](int32_t ci, int32_t cj, int32_t value) {
      const int32_t* c = g.Cell(ci, cj);
      return c != nullptr && *c == value;
    };
    auto open = [&](int32_t ci, int32_t cj) {
      const int32_t* c = g.Cell(ci, cj);
      return c != nullptr && *c != kBlocked;
    };
    // Each turn moves to a neighbour whose label is one lower, until the start's label 1 is met.
    // Straight neighbours are tried before diagonal ones. For a start at (0,0) and goal at (2,0)
    // the labels are 1, 2, 3, so the walk passes (1,0) and adds just that centre between the two
    // end points.
    while (*g.Cell(i, j) != 1) {
      const int32_t want = *g.Cell(i, j) - 1;
      int32_t ni = i, nj = j;
      if (holds(i - 1, j, want)) ni = i - 1;
      else if (holds(i + 1, j, want)) ni = i + 1;
      else if (holds(i, j - 1, want)) nj = j - 1;
      else if (holds(i, j + 1, want)) nj = j + 1;
      else if (diagonal && holds(i - 1, j + 1, want) && open(i, j + 1) && open(i - 1, j)) ni = i - 1, nj = j + 1;
      else if (diagonal && holds(i + 1, j + 1, want) && open(i, j + 1) && open(i + 1, j)) ni = i + 1, nj = j + 1;
      else if (diagonal && holds(i - 1, j - 1, want) && open(i, j - 1) && open(i - 1, j)) ni = i - 1, nj = j - 1;
      else if (diagonal && holds(i + 1, j - 1, want) && open(i, j - 1) && open(i + 1, j)) ni = i + 1, nj = j - 1;
      else break;  // cannot happen: every visited cell was reached from one a step nearer
      i = ni;
      j = nj;
      // The start cell gets no centre point, as the exact start position is added after the loop.
      if (*g.Cell(i, j) != 1) {
        // Centre of the cell in room coordinates: column 3 with width 32 and left 0 gives 3 * 32 +
        // 0 + 16 = 112.
        const float cx = static_cast<float>(i) * static_cast<float>(g.cellWidth) + static_cast<float>(g.left) +
                         static_cast<float>(g.cellWidth) * 0.5f;
        const float cy = static_cast<float>(j) * static_cast<float>(g.cellHeight) + static_cast<float>(g.top) +
                         static_cast<float>(g.cellHeight) * 0.5f;
        path->AddPoint(cx, cy, 100.0f);
      }
    }
    path->AddPoint(xs, ys, 100.0f);
    path->Reverse();
  }
  // Runs whether or not a route was found. A label left behind would count as an obstacle in the
  // next search, because usable accepts only 0.
  for (int32_t& c : g.cells) {
    if (c > 0) c = 0;
  }
  return found;
}

void MotionGrid_FromDsGrid(RValue* result, int32_t dsGrid, int32_t grid, RValue* method, CInstance* self,
                           CInstance* other) {
  (void)result;
  CDS_Grid* source = g_DsGrids.Get(dsGrid);
  CGrid* dest = MotionGrid_Get(grid);
  if (source == nullptr || dest == nullptr) {
    Error_Raise("ds_grid_to_mp_grid :: Invalid source or destination grid");
    return;
  }
  // Columns match h and rows match v; both grids must agree exactly, as there is no scaling or
  // clipping.
  if (source->width != dest->h || source->height != dest->v) {
    Error_Raise("ds_grid_to_mp_grid :: Error, grid sizes do not match");
    return;
  }
  // The callback may destroy the grid and make another in its slot: the walk
  // keeps to the size both grids had when it started.
  const int32_t columns = dest->h, rows = dest->v;
  for (int32_t j = 0; j < rows; ++j) {
    for (int32_t i = 0; i < columns; ++i) {
      // The callback may destroy or replace either grid: look both up again each cell.
      CDS_Grid* s = g_DsGrids.Get(dsGrid);
      CGrid* d = MotionGrid_Get(grid);
      // Stopping here raises no error, and the cells written so far keep their new values.
      if (s == nullptr || d == nullptr || s->width != d->h || s->height != d->v) return;
      const RValue* value = s->Cell(i, j);
      bool block;
      if (method != nullptr) {
        RValue args[3]{};
        // The callback gets its own copy of the cell's value, so changing the source grid during
        // the call does not disturb the argument. The copy and the returned value are released
        // below, before any early return.
        RValue_CopyConstruct(&args[0], value);
        RValue_SetReal(&args[1], i);
        RValue_SetReal(&args[2], j);
        // A callback that returns nothing leaves undefined: the cell is free.
        RValue out{};
        out.kind = kValueUndefined;
        Method_CallWithOther(self, other, &out, method, 3, args);
        block = RValue_ToBool(&out);
        RValue_FreeIfCounted(&out);
        RValue_FreeIfCounted(&args[0]);
        // The pointer taken before the call may point to a grid the callback destroyed, so it is
        // fetched again and the cell checked before the write.
        d = MotionGrid_Get(grid);
        if (d == nullptr || d->Cell(i, j) == nullptr) return;
      } else {
        // Any number but 0 blocks, NaN included.
        block = RValue_GetKind(value) == kValueNumber && !(value->real == 0.0);
      }
      *d->Cell(i, j) = block ? kBlocked : 0;
    }
  }
}

// Angle in degrees from the first point to the second, counter-clockwise with 0 to the right. Room
// y grows downward, which is why the sign of atan2 is turned: dx 1, dy -1 gives -45 and so 45 (up
// and right), while dx 1, dy 1 gives 45 and so 315. Two equal points give 0.
float Point_Direction(float x1, float y1, float x2, float y2) {
  const float dx = x2 - x1, dy = y2 - y1;
  if (dx == 0.0f) return dy > 0.0f ? 270.0f : (dy < 0.0f ? 90.0f : 0.0f);
  const float a = std::atan2(dy, dx) * 180.0f / kPi;
  return a <= 0.0f ? -a : 360.0f - a;
}

PotentialSettings& MotionPlanning_Settings() { return g_settings; }

// ===========================================================================
// Grid built-ins
// ===========================================================================

void F_MpGridCreate(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const int32_t left = Arg_GetInt32(args, 0), top = Arg_GetInt32(args, 1);
  const int32_t h = Arg_GetInt32(args, 2), v = Arg_GetInt32(args, 3);
  const int32_t cw = Arg_GetInt32(args, 4), ch = Arg_GetInt32(args, 5);
  // Set before the checks so that every failing return hands back -1 as the grid number.
  SetNumber(result, -1);
  if (h <= 0 || v <= 0 || cw <= 0 || ch <= 0) {
    Error_Raise("mp_grid_create :: cell counts and cell sizes must be positive");
    return;
  }
  // The product is taken in 64 bits: 65536 x 65536 is 4294967296, which would not fit in 32 bits
  // and could slip past the test.
  if (static_cast<int64_t>(h) * v > kMaxGridCells) {
    Error_Raise("mp_grid_create :: too many cells (%d x %d)", h, v);
    return;
  }
  auto grid = std::make_unique<CGrid>();
  grid->left = left;
  grid->top = top;
  grid->cellWidth = cw;
  grid->cellHeight = ch;
  grid->h = h;
  grid->v = v;
  // The grid is not in the table yet, so a failed allocation leaves the table as it was.
  try {
    grid->cells.assign(static_cast<size_t>(h) * static_cast<size_t>(v), 0);
  } catch (const std::bad_alloc&) {
    Error_Raise("mp_grid_create :: not enough memory for %d x %d cells", h, v);
    return;
  }
  auto empty = std::find(g_grids.begin(), g_grids.end(), nullptr);
  size_t index;
  if (empty != g_grids.end()) {
    index = static_cast<size_t>(empty - g_grids.begin());
    *empty = std::move(grid);
  } else {
    index = g_grids.size();
    g_grids.push_back(std::move(grid));
  }
  SetNumber(result, static_cast<double>(index));
}

void F_MpGridDestroy(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  const int32_t index = Arg_GetInt32(args, 0);
  // Only the slot is emptied; destroying the same number twice, or one that was never given out,
  // does nothing.
  if (MotionGrid_Get(index) != nullptr) g_grids[static_cast<size_t>(index)].reset();
}

void F_MpGridClearAll(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  if (CGrid* g = GridArg(args, 0)) std::fill(g->cells.begin(), g->cells.end(), 0);
}

void F_MpGridClearCell(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  if (CGrid* g = GridArg(args, 0)) {
    if (int32_t* c = g->Cell(Arg_GetInt32(args, 1), Arg_GetInt32(args, 2))) *c = 0;
  }
}

void F_MpGridAddCell(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  if (CGrid* g = GridArg(args, 0)) {
    if (int32_t* c = g->Cell(Arg_GetInt32(args, 1), Arg_GetInt32(args, 2))) *c = kBlocked;
  }
}

void F_MpGridGetCell(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  CGrid* g = GridArg(args, 0);
  const int32_t* c = g != nullptr ? g->Cell(Arg_GetInt32(args, 1), Arg_GetInt32(args, 2)) : nullptr;
  // A missing grid or a cell outside it reads as -1, the same value as a blocked cell.
  SetNumber(result, c != nullptr ? *c : -1);
}

void F_MpGridClearRectangle(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  if (CGrid* g = GridArg(args, 0))
    SetRectangle(*g, Arg_GetInt32(args, 1), Arg_GetInt32(args, 2), Arg_GetInt32(args, 3), Arg_GetInt32(args, 4), 0);
}

void F_MpGridAddRectangle(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  if (CGrid* g = GridArg(args, 0))
    SetRectangle(*g, Arg_GetInt32(args, 1), Arg_GetInt32(args, 2), Arg_GetInt32(args, 3), Arg_GetInt32(args, 4),
                 kBlocked);
}

void F_MpGridAddInstances(RValue&, CInstance* self, CInstance* other, int32_t, RValue* args) {
  const int32_t index = Arg_GetInt32(args, 0);
  const int32_t target = Arg_GetInt32(args, 1);
  const bool precise = Arg_GetBool(args, 2);
  if (MotionGrid_Get(index) == nullptr) return;
  // The instances are gathered first and their cells marked after the iteration has ended. The
  // grid is looked up again for each one, and an instance listed twice does no harm because
  // blocking is repeatable.
  std::vector<CInstance*> found;
  WithIterator it;
  it.Begin(target, self, other, false);
  for (QZObjectBase* o = it.Current(); o != nullptr; it.Next(), o = it.Current()) {
    CInstance* inst = WithIterator_Instance(o);
    if (inst != nullptr && (inst->instFlags & kInstFlagsGone) == 0) found.push_back(inst);
  }
  for (CInstance* inst : found) {
    if (CGrid* g = MotionGrid_Get(index)) AddInstance(*g, inst, precise);
  }
}

void F_MpGridPath(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  SetNumber(result, 0);
  CGrid* g = GridArg(args, 0);
  const int32_t path = Arg_GetInt32(args, 1);
  if (g == nullptr) return;
  // MotionGrid_FindPath only returns false for a missing path; the check here is what raises the
  // error for the script.
  if (!Path_Exists(path)) {
    Error_Raise("Trying to assign to a non-existing path.");
    return;
  }
  const bool found = MotionGrid_FindPath(*g, path, Arg_GetFloat(args, 2), Arg_GetFloat(args, 3),
                                         Arg_GetFloat(args, 4), Arg_GetFloat(args, 5), Arg_GetBool(args, 6));
  SetNumber(result, found ? 1 : 0);
}

void F_MpGridDraw(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  const CGrid* g = GridArg(args, 0);
  if (g == nullptr) return;
  for (int32_t i = 0; i < g->h; ++i) {
    for (int32_t j = 0; j < g->v; ++j) {
      // Column i occupies v consecutive cells starting at i * v.
      const uint32_t colour = (g->cells[static_cast<size_t>(i) * g->v + j] == kBlocked ? kBlockedColour : kFreeColour);
      const float x1 = static_cast<float>(g->left + static_cast<int64_t>(i) * g->cellWidth);
      const float y1 = static_cast<float>(g->top + static_cast<int64_t>(j) * g->cellHeight);
      const float x2 = x1 + static_cast<float>(g->cellWidth), y2 = y1 + static_cast<float>(g->cellHeight);
      GR_Draw_Rectangle_Colour(x1, y1, x2, y2, colour, colour, colour, colour, false);
    }
  }
}

void F_MpGridToDsGrid(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetNumber(result, 0);
  // Registered with one argument but reading two: a call through a method
  // value can bring only the first.
  const CGrid* g = GridArg(args, 0);
  CDS_Grid* d = argc < 2 ? nullptr : g_DsGrids.Get(Ds_ArgGrid(args, 1));
  if (g == nullptr || d == nullptr) {
    Error_Raise("Invalid source or destination grid");
    return;
  }
  if (d->width != g->h || d->height != g->v) {
    Error_Raise("Error, grid sizes do not match (mp_grid_to_ds_grid) ");
    return;
  }
  for (int32_t i = 0; i < g->h; ++i) {
    for (int32_t j = 0; j < g->v; ++j) {
      RValue number{};
      // Cells read as 0 or -1 here, since a search clears its labels before it returns.
      RValue_SetReal(&number, g->cells[static_cast<size_t>(i) * g->v + j]);
      d->Store(d->Cell(i, j), &number);
    }
  }
}

// ===========================================================================
// Linear and potential planning
// ===========================================================================

namespace {

// target -3 tests by checkall (all instances, or solid ones only); any other
// target is an object or instance the position must not meet.
bool FreeAt(CInstance* self, float x, float y, int32_t target, bool checkall) {
  // The flag matters only for target -3. The object variants pass false, so a script that hands
  // them -3 gets the test against solid instances.
  if (target == kTargetAll) return checkall ? Instance_PlaceEmpty(self, x, y, kTargetAll) : Instance_PlaceFree(self, x, y);
  return !Instance_PlaceMeeting(self, target, x, y);
}

float Distance(float x1, float y1, float x2, float y2) {
  const float dx = x2 - x1, dy = y2 - y1;
  return std::sqrt(dx * dx + dy * dy);
}

// Moves straight toward the goal by at most one step, and only if the new place is free. The
// result says that the goal lay within one step, not that the instance moved.
bool LinearStep(CInstance* self, float x, float y, float step, int32_t target, bool checkall) {
  if (self->x == x && self->y == y) return true;
  const float d = Distance(self->x, self->y, x, y);
  bool reached;
  float cx, cy;
  if (d <= step) {
    reached = true;
    // Taking the goal's own coordinates avoids overshoot and rounding, so the equality test at the
    // top holds on the next call.
    cx = x;
    cy = y;
  } else {
    reached = false;
    // The offset is scaled to the step length: from (0,0) to (30,40) with step 10 the distance is
    // 50, giving (6,8).
    cx = self->x + (x - self->x) * step / d;
    cy = self->y + (y - self->y) * step / d;
  }
  if (FreeAt(self, cx, cy, target, checkall)) {
    // The direction is worked out before the move because it needs the old position.
    Instance_SetDirection(self, Point_Direction(self->x, self->y, cx, cy));
    Instance_SetPosition(self, cx, cy);
  }
  return reached;
}

// Restores position and direction when a path simulation ends.
struct SavedPlace {
  // The path built-ins walk the real instance, since the collision tests work on it; this puts it
  // back on every way out, including early returns.
  CInstance* self;
  float x, y, direction;
  explicit SavedPlace(CInstance* s) : self(s), x(s->x), y(s->y), direction(s->direction) {}
  ~SavedPlace() {
    Instance_SetPosition(self, x, y);
    Instance_SetDirection(self, direction);
  }
};

// A route being simulated: its points and length are kept here and the path
// receives them in one go when the walk ends, so a long walk costs one pass
// over its points instead of one per step. The length adds up exactly as the
// path's own does.
class Route {
 public:
  // The first point is the instance's position, so a Route has to be made before the walk moves
  // it.
  Route(CPath* path, const CInstance* self) : m_path(path) { Add(self->x, self->y); }
  // Runs on failure as well: a walk that gives up still replaces the path's points with the part
  // covered so far. The path's precision is read back and kept.
  ~Route() { m_path->Load(0, false, m_path->GetPrecision(), std::move(m_points)); }
  void Add(float x, float y) {
    if (!m_points.empty()) {
      const float dx = x - m_points.back().x, dy = y - m_points.back().y;
      m_length += std::sqrt(dx * dx + dy * dy);
    }
    m_points.push_back(PathPoint{x, y, 100.0f});
  }
  float Length() const { return m_length; }

 private:
  CPath* m_path;
  std::vector<PathPoint> m_points;
  float m_length = 0.0f;
};

bool LinearPath(CInstance* self, int32_t pathIndex, float x, float y, float step, int32_t target, bool checkall) {
  CPath* path = Path_Get(pathIndex);
  // The negated comparison rejects NaN along with zero and negative steps. Returning here, before
  // the Route exists, leaves the path untouched.
  if (path == nullptr || !(step > 0.0f) || !std::isfinite(step)) return false;
  // Declared before the Route, so it is destroyed after it: the path receives its points first,
  // then the instance goes back to its place.
  SavedPlace saved(self);
  Route route(path, self);
  for (int32_t steps = 0; steps < kMaxPlanningSteps; ++steps) {
    if (self->x == x && self->y == y) {
      route.Add(x, y);
      return true;
    }
    const float px = self->x, py = self->y;
    if (LinearStep(self, x, y, step, target, checkall)) {
      route.Add(x, y);
      return true;
    }
    // No movement means the way is blocked, or the step is too small to change the float
    // coordinates. Nothing would differ on the next round, so the walk ends.
    if (self->x == px && self->y == py) return false;
    route.Add(self->x, self->y);
  }
  return false;
}

// Brings an angle into one turn. fmod keeps the sign of its input, so -30 stays -30 and needs the
// added 360 to become 330.
float Fold(float degrees) {
  float d = std::fmod(degrees, 360.0f);
  if (d < 0.0f) d += 360.0f;
  return d;
}

// Takes one step in the given direction if the turn is small enough and both test positions are
// free. On false the instance has neither moved nor turned, so the caller can go on to the next
// angle.
bool TryDirection(CInstance* self, float angle, float step, int32_t target, bool checkall) {
  // Shortest turn between the two angles: 350 and 10 differ by 340, which becomes 20.
  float diff = std::fabs(Fold(angle) - Fold(self->direction));
  if (diff > 180.0f) diff = 360.0f - diff;
  if (diff > g_settings.maxTurn) return false;
  const float r = angle * kPi / 180.0f, c = std::cos(r), s = std::sin(r);
  // The place further ahead is tested first, so the instance turns away before it stands right
  // against an obstacle. Only the two end positions are tested, not the line between them.
  const float far = step * g_settings.lookAhead;
  if (!FreeAt(self, self->x + c * far, self->y - s * far, target, checkall)) return false;
  const float nx = self->x + c * step, ny = self->y - s * step;
  if (!FreeAt(self, nx, ny, target, checkall)) return false;
  Instance_SetDirection(self, angle);
  Instance_SetPosition(self, nx, ny);
  return true;
}

// The direction search of a potential step (the goal is further than a step).
void PotentialSearch(CInstance* self, float x, float y, float step, int32_t target, bool checkall) {
  const float g = Point_Direction(self->x, self->y, x, y);
  // Fans out from the goal's direction, one side then the other, and takes the first angle that
  // works. With a goal at 90 and a turn step of 30 the order is 90, 60, 120, 30, 150 and so on, up
  // to 150 degrees away on each side. When both sides are free, the smaller angle wins.
  for (float k = 0.0f; k < 180.0f; k += g_settings.turnStep) {
    if (TryDirection(self, g - k, step, target, checkall)) return;
    if (TryDirection(self, g + k, step, target, checkall)) return;
  }
  // With no usable direction the instance turns in place. TryDirection accepts only angles near
  // the current direction, so turning brings others within reach on later steps.
  if (g_settings.rotateOnSpot) Instance_SetDirection(self, self->direction + g_settings.maxTurn);
}

// True when the goal is reached (or within a step and free).
bool PotentialStepCore(CInstance* self, float x, float y, float step, int32_t target, bool checkall, bool* moved) {
  *moved = false;
  if (self->x == x && self->y == y) return true;
  if (Distance(self->x, self->y, x, y) <= step) {
    if (FreeAt(self, x, y, target, checkall)) {
      // As in LinearStep, the direction must be taken before the position changes.
      Instance_SetDirection(self, Point_Direction(self->x, self->y, x, y));
      Instance_SetPosition(self, x, y);
    }
    return true;
  }
  PotentialSearch(self, x, y, step, target, checkall);
  return false;
}

bool PotentialPath(CInstance* self, int32_t pathIndex, float x, float y, float step, float factor, int32_t target,
                   bool checkall) {
  CPath* path = Path_Get(pathIndex);
  // Non-finite values would let an unreachable goal loop for ever.
  if (path == nullptr || !(factor >= 1.0f) || !(step > 0.0f) || !std::isfinite(step) || !std::isfinite(factor))
    return false;
  SavedPlace saved(self);
  // Upper limit for the route's length, as a multiple of the straight distance: 100 apart with
  // factor 3 gives up once the route is longer than 300.
  const float allowed = factor * Distance(self->x, self->y, x, y);
  Route route(path, self);
  float lastLength = route.Length();
  int32_t stalls = 0;
  // The step cap bounds the walk even when the length grows too slowly to reach the limit.
  for (int32_t steps = 0; steps < kMaxPlanningSteps; ++steps) {
    bool moved;
    if (PotentialStepCore(self, x, y, step, target, checkall, &moved)) {
      route.Add(x, y);
      return true;
    }
    route.Add(self->x, self->y);
    const float length = route.Length();
    if (length > allowed) return false;
    // A step that only turned the instance adds no length and counts as a stall; any step that
    // adds length starts the count again. The walk survives 100 stalls in a row and ends at the
    // 101st, which leaves room to turn on the spot and find a way out.
    if (length != lastLength) {
      lastLength = length;
      stalls = 0;
    } else if (++stalls > kPotentialStallLimit) {
      return false;
    }
  }
  return false;
}

bool CheckPath(int32_t path) {
  if (Path_Exists(path)) return true;
  Error_Raise("Trying to assign to a non-existing path.");
  return false;
}

}  // namespace

void F_MpLinearStep(RValue& result, CInstance* self, CInstance*, int32_t, RValue* args) {
  SetNumber(result, 0);
  // The result is already 0, so a self that is not an instance gives 0 along with the error.
  if (!RequireInstance(self)) return;
  SetNumber(result, LinearStep(self, Arg_GetFloat(args, 0), Arg_GetFloat(args, 1), Arg_GetFloat(args, 2),
                               kTargetAll, Arg_GetBool(args, 3)));
}

void F_MpLinearStepObject(RValue& result, CInstance* self, CInstance*, int32_t, RValue* args) {
  SetNumber(result, 0);
  if (!RequireInstance(self)) return;
  SetNumber(result, LinearStep(self, Arg_GetFloat(args, 0), Arg_GetFloat(args, 1), Arg_GetFloat(args, 2),
                               Arg_GetInt32(args, 3), false));
}

void F_MpLinearPath(RValue& result, CInstance* self, CInstance*, int32_t, RValue* args) {
  SetNumber(result, 0);
  const int32_t path = Arg_GetInt32(args, 0);
  // Tested in this order so that only one error is raised when both the instance and the path are
  // bad.
  if (!RequireInstance(self) || !CheckPath(path)) return;
  SetNumber(result, LinearPath(self, path, Arg_GetFloat(args, 1), Arg_GetFloat(args, 2), Arg_GetFloat(args, 3),
                               kTargetAll, Arg_GetBool(args, 4)));
}

void F_MpLinearPathObject(RValue& result, CInstance* self, CInstance*, int32_t, RValue* args) {
  SetNumber(result, 0);
  const int32_t path = Arg_GetInt32(args, 0);
  if (!RequireInstance(self) || !CheckPath(path)) return;
  SetNumber(result, LinearPath(self, path, Arg_GetFloat(args, 1), Arg_GetFloat(args, 2), Arg_GetFloat(args, 3),
                               Arg_GetInt32(args, 4), false));
}

void F_MpPotentialSettings(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  // NaN becomes 1 as well: a NaN turn step would never end the search.
  auto atLeastOne = [](float v) { return v >= 1.0f ? v : 1.0f; };
  // Largest turn in degrees that one step may make from the current direction.
  g_settings.maxTurn = atLeastOne(Arg_GetFloat(args, 0));
  g_settings.turnStep = atLeastOne(Arg_GetFloat(args, 1));
  // A multiple of the step length; at least 1, so the look-ahead test never falls short of the
  // step itself.
  g_settings.lookAhead = atLeastOne(Arg_GetFloat(args, 2));
  g_settings.rotateOnSpot = Arg_GetBool(args, 3);
}

void F_MpPotentialStep(RValue& result, CInstance* self, CInstance*, int32_t, RValue* args) {
  SetNumber(result, 0);
  if (!RequireInstance(self)) return;
  bool moved;
  // The settings are read on each step, so a change through mp_potential_settings takes effect
  // from the next call.
  SetNumber(result, PotentialStepCore(self, Arg_GetFloat(args, 0), Arg_GetFloat(args, 1), Arg_GetFloat(args, 2),
                                      kTargetAll, Arg_GetBool(args, 3), &moved));
}

void F_MpPotentialStepObject(RValue& result, CInstance* self, CInstance*, int32_t, RValue* args) {
  SetNumber(result, 0);
  if (!RequireInstance(self)) return;
  bool moved;
  SetNumber(result, PotentialStepCore(self, Arg_GetFloat(args, 0), Arg_GetFloat(args, 1), Arg_GetFloat(args, 2),
                                      Arg_GetInt32(args, 3), false, &moved));
}

void F_MpPotentialPath(RValue& result, CInstance* self, CInstance*, int32_t, RValue* args) {
  SetNumber(result, 0);
  const int32_t path = Arg_GetInt32(args, 0);
  if (!RequireInstance(self) || !CheckPath(path)) return;
  // Works through the same step routine as mp_potential_step, so the simulated route follows the
  // current settings.
  SetNumber(result, PotentialPath(self, path, Arg_GetFloat(args, 1), Arg_GetFloat(args, 2), Arg_GetFloat(args, 3),
                                  Arg_GetFloat(args, 4), kTargetAll, Arg_GetBool(args, 5)));
}

void F_MpPotentialPathObject(RValue& result, CInstance* self, CInstance*, int32_t, RValue* args) {
  SetNumber(result, 0);
  const int32_t path = Arg_GetInt32(args, 0);
  if (!RequireInstance(self) || !CheckPath(path)) return;
  SetNumber(result, PotentialPath(self, path, Arg_GetFloat(args, 1), Arg_GetFloat(args, 2), Arg_GetFloat(args, 3),
                                  Arg_GetFloat(args, 4), Arg_GetInt32(args, 5), false));
}
