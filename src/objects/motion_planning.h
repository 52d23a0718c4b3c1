// Motion planning: steering an instance towards a goal and writing whole
// routes into paths (path.h).
//
// Grid planning divides a rectangle of the room into cells, marks cells as
// blocked by hand, by rectangles or by instances, and finds a route of cell
// centres with a breadth-first flood fill (optionally with diagonal moves).
// Visited cells are marked in the grid itself (distance + 1) and set back to
// free before each search returns, so outside a search a cell is 0 (free) or
// -1 (blocked).
//
// Linear planning walks straight at the goal and stops at the first obstacle;
// potential planning turns ever wider to either side when blocked. The step
// forms move the instance; the path forms simulate the walk, write it into a
// path and put the instance back.
//
// Callers: the game built-in table, ds_grid_to_mp_grid (through its hook), the
// resource counts. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class CInstance;
struct RValue;

// One planning grid. Cell (i, j) is cells[i * v + j].
struct CGrid {
  int32_t left = 0, top = 0;
  int32_t cellWidth = 1, cellHeight = 1;  // positive
  int32_t h = 0, v = 0;                   // columns and rows, positive
  std::vector<int32_t> cells;             // 0 free, -1 blocked

  int32_t* Cell(int32_t i, int32_t j) {
    return i >= 0 && i < h && j >= 0 && j < v ? &cells[static_cast<size_t>(i) * v + j] : nullptr;
  }
};

// Live grids, the highest live index (-1 when none) and the slot count.
void MotionGrid_Count(int32_t* live, int32_t* highest, int32_t* slots);
CGrid* MotionGrid_Get(int32_t index);
void MotionGrid_FreeAll();

// The search: true with the path rewritten (start, cell centres, goal) when a
// way exists; false leaves the path as it was.
bool MotionGrid_FindPath(CGrid& grid, int32_t path, float xs, float ys, float xg, float yg, bool diagonal);

// ds_grid_to_mp_grid's conversion (installed into the ds_grid built-ins).
void MotionGrid_FromDsGrid(RValue* result, int32_t dsGrid, int32_t grid, RValue* method, CInstance* self,
                           CInstance* other);

// Degrees from (x1, y1) to (x2, y2): 0 right, 90 up.
float Point_Direction(float x1, float y1, float x2, float y2);

// Steps a linear or potential path walks at most: a walk that has not reached
// its goal by then fails (the path holds the points walked), so one call can
// never hold the frame for long whatever the distance and step.
constexpr int32_t kMaxPlanningSteps = 100000;

// Potential planning settings (program-wide).
struct PotentialSettings {
  float maxTurn = 30.0f;   // degrees the direction may change in one step
  float turnStep = 10.0f;  // degrees between the directions tried
  float lookAhead = 3.0f;  // steps ahead a direction must be free
  bool rotateOnSpot = true;
};
PotentialSettings& MotionPlanning_Settings();

#define PLANNING_BUILTIN(name) void name(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
PLANNING_BUILTIN(F_MpGridCreate)
PLANNING_BUILTIN(F_MpGridDestroy)
PLANNING_BUILTIN(F_MpGridClearAll)
PLANNING_BUILTIN(F_MpGridClearCell)
PLANNING_BUILTIN(F_MpGridClearRectangle)
PLANNING_BUILTIN(F_MpGridAddCell)
PLANNING_BUILTIN(F_MpGridGetCell)
PLANNING_BUILTIN(F_MpGridAddRectangle)
PLANNING_BUILTIN(F_MpGridAddInstances)
PLANNING_BUILTIN(F_MpGridPath)
PLANNING_BUILTIN(F_MpGridDraw)
PLANNING_BUILTIN(F_MpGridToDsGrid)
PLANNING_BUILTIN(F_MpLinearStep)
PLANNING_BUILTIN(F_MpLinearPath)
PLANNING_BUILTIN(F_MpLinearStepObject)
PLANNING_BUILTIN(F_MpLinearPathObject)
PLANNING_BUILTIN(F_MpPotentialSettings)
PLANNING_BUILTIN(F_MpPotentialStep)
PLANNING_BUILTIN(F_MpPotentialPath)
PLANNING_BUILTIN(F_MpPotentialStepObject)
PLANNING_BUILTIN(F_MpPotentialPathObject)
#undef PLANNING_BUILTIN
