// The ds_grid built-ins and the checked-mode switch of cell access.
#include "base/console.h"
#include "core/arg_getters.h"
#include "core/error.h"
#include "core/function_table.h"
#include "corelib/ds_grid.h"
#include "corelib/ds_quiet.h"
#include "corelib/ds_tables.h"

// Connects the script names of the ds_grid built-ins to CDS_Grid. A typical routine makes its
// result undefined, finds the grid through GridArg, reads the other arguments and calls one grid
// method. Families share a helper, such as OpRegion or FindDisk, and their F_ routines only choose
// the operation or the answer. ds_grid_get and ds_grid_set come in a warning and a silent form,
// swapped by DsGrid_SelectChecked, and also have quick routines, which return false for a call
// they do not handle.
bool DsGrid_GetQuick(int32_t argc, RValue* args) { return argc == 3 && DsGrid_QuietGet(args); }
// Overwrites the cell by plain assignment, which is allowed only when neither the old nor the new
// value is of a kind in kDsHoldingKinds, as nothing is released and no proxy is told. All tests
// come before the assignment, so a false return has changed nothing.
bool DsGrid_QuietSetPlain(RValue* args) {
  if (!Ds_QuietValue(args[3]) || RValue_KindInSet(args[3].kind, kDsHoldingKinds)) return false;
  CDS_Grid* grid = nullptr;
  RValue* cell = DsGrid_QuietCell(args, &grid);
  if (cell == nullptr || RValue_KindInSet(cell->kind, kDsHoldingKinds)) return false;
  *cell = args[3];
  args[3] = RValue_Undefined();  // the grid and the positions are plain
  return true;
}

// The count is tested first because the plain form reads args[3] at once. What the plain form
// turns down goes on to DsGrid_QuietSet.
bool DsGrid_SetQuick(int32_t argc, RValue* args) {
  return argc == 4 && (DsGrid_QuietSetPlain(args) || DsGrid_QuietSet(args));
}

namespace {

DsGridToMpGridHook g_toMpGrid = nullptr;

void SetNumber(RValue& r, double d) {
  r.flags = 0;
  RValue_FromReal(&r, d);
}

// Gives null when Ds_ArgGrid answers with a negative index. The callers then simply return, which
// is why most of them set their result beforehand. The index is written out even on failure;
// callers that ask for it need it for the out-of-bounds warning.
CDS_Grid* GridArg(RValue* args, int32_t i, int32_t* indexOut = nullptr) {
  const int32_t index = Ds_ArgGrid(args, i);
  if (indexOut != nullptr) *indexOut = index;
  return index >= 0 ? g_DsGrids.slots[index] : nullptr;
}

// Result is not made undefined first, because DsGrid_Create writes a reference on both of its
// paths.
void F_DsGridCreate(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  DsGrid_Create(&result, Arg_GetInt32(args, 0), Arg_GetInt32(args, 1));
}

void F_DsGridDestroy(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  const int32_t index = Ds_ArgGrid(args, 0);
  if (index < 0) return;
  delete g_DsGrids.slots[index];
  // The slot is emptied right after the delete, or the table would go on handing out a freed grid.
  g_DsGrids.Empty(index);
}

void F_DsGridCopy(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  CDS_Grid* to = GridArg(args, 0);
  // The destination comes first in the arguments. The source is looked up only once the
  // destination is known, and a null from either ends the call without a change.
  CDS_Grid* from = to != nullptr ? GridArg(args, 1) : nullptr;
  if (from != nullptr) to->CopyFrom(from);
}

void F_DsGridResize(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  // The sizes are not checked here. Resize accepts zero and negative ones, drops the cells and
  // keeps the numbers, so after a resize to -2 x 3 ds_grid_width answers -2.
  if (CDS_Grid* g = GridArg(args, 0)) g->Resize(Arg_GetInt32(args, 1), Arg_GetInt32(args, 2));
}

void F_DsGridWidth(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  CDS_Grid* g = GridArg(args, 0);
  // A grid that is not found answers 0, where ds_grid_get would answer undefined.
  SetNumber(result, g != nullptr ? g->width : 0);
}

void F_DsGridHeight(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  CDS_Grid* g = GridArg(args, 0);
  SetNumber(result, g != nullptr ? g->height : 0);
}

void F_DsGridClear(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  if (CDS_Grid* g = GridArg(args, 0)) g->Fill(&args[1]);
}

// ---- single cells

// The cell for a write, or null after the writing warning (when warn).
RValue* WriteCell(CDS_Grid* g, int32_t index, int32_t x, int32_t y, bool warn) {
  // Cell tests the bounds whatever the mode; without warn, a write outside the grid is dropped
  // silently.
  RValue* cell = g->Cell(x, y);
  if (cell == nullptr && warn) {
    Error_Warn("Grid %d, index out of bounds writing [%d,%d] - size is [%d,%d]\n", index, x, y, g->width, g->height);
  }
  return cell;
}

// Result is undefined whether or not the write took place, so a script learns of a miss from the
// warning alone.
void GridSet(RValue& result, RValue* args, bool warn) {
  RValue_MakeUndefined(&result);
  int32_t index;
  CDS_Grid* g = GridArg(args, 0, &index);
  if (g == nullptr) return;
  if (RValue* cell = WriteCell(g, index, Arg_GetInt32(args, 1), Arg_GetInt32(args, 2), warn)) g->Store(cell, &args[3]);
}

// Which of these two forms is registered settles the mode, so a call does not have to test
// g_DsGridChecked.
void F_DsGridSetChecked(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) { GridSet(result, args, true); }
void F_DsGridSetUnchecked(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  GridSet(result, args, false);
}

// A grid that is not found and a position outside both leave undefined, the same answer as a cell
// that holds undefined.
void GridGet(RValue& result, RValue* args, bool warn) {
  RValue_MakeUndefined(&result);
  int32_t index;
  CDS_Grid* g = GridArg(args, 0, &index);
  if (g == nullptr) return;
  const int32_t x = Arg_GetInt32(args, 1), y = Arg_GetInt32(args, 2);
  const RValue* cell = g->Cell(x, y);
  if (cell == nullptr) {
    if (warn) {
      Error_Warn("Grid %d, index out of bounds reading [%d,%d] - size is [%d,%d]\n", index, x, y, g->width, g->height);
    }
    return;
  }
  RValue_CopyConstruct(&result, cell);
}

void F_DsGridGetChecked(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) { GridGet(result, args, true); }
void F_DsGridGetUnchecked(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  GridGet(result, args, false);
}

// Sets the cell routines of the mode; a replaced routine loses its quiet one.
void SetCellRoutines(bool checked) {
  // Both names are switched together, so that reading and writing follow the same mode.
  Function_Replace("ds_grid_set", checked ? F_DsGridSetChecked : F_DsGridSetUnchecked);
  Function_Replace("ds_grid_get", checked ? F_DsGridGetChecked : F_DsGridGetUnchecked);
  // Has to come after the replacements, since they drop the quick routines; set earlier, these
  // would be lost. The same quick routines serve both modes.
  Function_SetQuick("ds_grid_set", DsGrid_SetQuick);
  Function_SetQuick("ds_grid_get", DsGrid_GetQuick);
}

// Answers with the value after the write, read back from the cell and not taken from args[3]. It
// warns about a position outside the grid in either mode, as F_DsGridSetPost does.
void F_DsGridSetPre(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  int32_t index;
  CDS_Grid* g = GridArg(args, 0, &index);
  if (g == nullptr) return;
  RValue* cell = WriteCell(g, index, Arg_GetInt32(args, 1), Arg_GetInt32(args, 2), true);
  if (cell == nullptr) return;
  g->Store(cell, &args[3]);
  RValue_CopyConstruct(&result, cell);
}

// Answers with the value before the write: a cell holding 4 that is given 9 answers 4, where
// F_DsGridSetPre answers 9. The copy must therefore be taken before Store replaces the value.
void F_DsGridSetPost(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  int32_t index;
  CDS_Grid* g = GridArg(args, 0, &index);
  if (g == nullptr) return;
  RValue* cell = WriteCell(g, index, Arg_GetInt32(args, 1), Arg_GetInt32(args, 2), true);
  if (cell == nullptr) return;
  RValue_CopyConstruct(&result, cell);
  g->Store(cell, &args[3]);
}

// The operand is args[3], after the grid and the position. The grid method deals with a position
// outside, and the new cell value is not returned.
void OpAt(RValue& result, RValue* args, int32_t op) {
  RValue_MakeUndefined(&result);
  int32_t index;
  CDS_Grid* g = GridArg(args, 0, &index);
  if (g != nullptr) g->OpAt(index, op, Arg_GetInt32(args, 1), Arg_GetInt32(args, 2), &args[3]);
}
void F_DsGridAdd(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) { OpAt(result, args, kGridOpAdd); }
void F_DsGridMultiply(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  OpAt(result, args, kGridOpMultiply);
}

// ---- regions and disks

struct Region {
  // The corners as the script gave them, in any order and possibly outside the grid; ClipRect
  // sorts and trims them later.
  int32_t x1, y1, x2, y2;
};
// Takes args[1] to args[4], which puts the operand of a region built-in at args[5].
Region RegionArgs(RValue* args) {
  return {Arg_GetInt32(args, 1), Arg_GetInt32(args, 2), Arg_GetInt32(args, 3), Arg_GetInt32(args, 4)};
}
struct Disk {
  // Centre and radius may be fractions, while cells sit at whole-numbered positions: a disk at
  // (0.5, 0) with radius 0.5 holds (0,0) and (1,0).
  double cx, cy, r;
};
// One argument shorter than a region, so the operand of a disk built-in is args[4].
Disk DiskArgs(RValue* args) { return {Arg_GetReal(args, 1), Arg_GetReal(args, 2), Arg_GetReal(args, 3)}; }

// Applies the same operand to all cells of the trimmed region: adding 2 over (0,0) to (1,1) raises
// four number cells by 2.
void OpRegion(RValue& result, RValue* args, int32_t op) {
  RValue_MakeUndefined(&result);
  CDS_Grid* g = GridArg(args, 0);
  if (g == nullptr) return;
  const Region r = RegionArgs(args);
  g->OpRegion(op, r.x1, r.y1, r.x2, r.y2, &args[5]);
}
void F_DsGridSetRegion(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  OpRegion(result, args, kGridOpSet);
}
void F_DsGridAddRegion(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  OpRegion(result, args, kGridOpAdd);
}
void F_DsGridMultiplyRegion(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  OpRegion(result, args, kGridOpMultiply);
}

// The radius is not checked here; a negative or NaN one reaches ForDisk, which then visits no
// cell.
void OpDisk(RValue& result, RValue* args, int32_t op) {
  RValue_MakeUndefined(&result);
  CDS_Grid* g = GridArg(args, 0);
  if (g == nullptr) return;
  const Disk d = DiskArgs(args);
  g->OpDisk(op, d.cx, d.cy, d.r, &args[4]);
}
void F_DsGridSetDisk(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  OpDisk(result, args, kGridOpSet);
}
void F_DsGridAddDisk(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  OpDisk(result, args, kGridOpAdd);
}
void F_DsGridMultiplyDisk(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  OpDisk(result, args, kGridOpMultiply);
}

// The arguments are target grid, source grid, four source corners and the target position. Corners
// 0,0,2,2 with position 5,1 send source cell (0,0) to (5,1) and (2,2) to (7,3), as far as the
// target has room. Both grids may be the same one.
void OpGridRegion(RValue& result, RValue* args, int32_t op) {
  RValue_MakeUndefined(&result);
  CDS_Grid* g = GridArg(args, 0);
  CDS_Grid* source = g != nullptr ? GridArg(args, 1) : nullptr;
  if (source == nullptr) return;
  g->OpGridRegion(op, source, Arg_GetInt32(args, 2), Arg_GetInt32(args, 3), Arg_GetInt32(args, 4),
                  Arg_GetInt32(args, 5), Arg_GetInt32(args, 6), Arg_GetInt32(args, 7));
}
void F_DsGridSetGridRegion(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  OpGridRegion(result, args, kGridOpSet);
}
void F_DsGridAddGridRegion(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  OpGridRegion(result, args, kGridOpAdd);
}
void F_DsGridMultiplyGridRegion(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  OpGridRegion(result, args, kGridOpMultiply);
}

// These are whole messages, printed at most once per call and only while g_DsGridChecked is on.
constexpr char kMaxMixed[] = "Warning:: ds_grid_get_max called on grid with mix of strings and numerical values\n";
constexpr char kMinMixed[] = "Warning:: ds_grid_get_min called on grid with mix of strings and numerical values\n";
constexpr char kDiskMinMixed[] =
    "Warning:: ds_grid_get_disk_min called on grid with mix of strings and numerical values\n";

// A region without cells in the grid answers 0; undefined means that the grid was not found.
void F_DsGridGetSum(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  CDS_Grid* g = GridArg(args, 0);
  if (g == nullptr) return;
  const Region r = RegionArgs(args);
  SetNumber(result, g->RegionSum(r.x1, r.y1, r.x2, r.y2));
}
// The mean covers only the part inside the grid: on a 4 x 4 grid, (2,2) to (9,9) divides by 4
// cells.
void F_DsGridGetMean(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  CDS_Grid* g = GridArg(args, 0);
  if (g == nullptr) return;
  const Region r = RegionArgs(args);
  SetNumber(result, g->RegionMean(r.x1, r.y1, r.x2, r.y2));
}
// Result must already be undefined when RegionExtreme is called, because it is left alone when the
// region holds no cell. The answer is a copy of the cell, so it can be a string as well as a
// number.
void F_DsGridGetMax(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  CDS_Grid* g = GridArg(args, 0);
  if (g == nullptr) return;
  const Region r = RegionArgs(args);
  g->RegionExtreme(r.x1, r.y1, r.x2, r.y2, 1, kMaxMixed, &result);
}
void F_DsGridGetMin(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  CDS_Grid* g = GridArg(args, 0);
  if (g == nullptr) return;
  const Region r = RegionArgs(args);
  // The sign -1 turns the scan used for the maximum into one for the minimum.
  g->RegionExtreme(r.x1, r.y1, r.x2, r.y2, -1, kMinMixed, &result);
}
void F_DsGridGetDiskSum(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  CDS_Grid* g = GridArg(args, 0);
  if (g == nullptr) return;
  const Disk d = DiskArgs(args);
  SetNumber(result, g->DiskSum(d.cx, d.cy, d.r));
}
void F_DsGridGetDiskMean(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  CDS_Grid* g = GridArg(args, 0);
  if (g == nullptr) return;
  const Disk d = DiskArgs(args);
  // Answers 0, not undefined, when the disk holds no number cells.
  SetNumber(result, g->DiskMean(d.cx, d.cy, d.r));
}
void F_DsGridGetDiskMax(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  CDS_Grid* g = GridArg(args, 0);
  if (g == nullptr) return;
  const Disk d = DiskArgs(args);
  g->DiskExtreme(d.cx, d.cy, d.r, 1, kMaxMixed, &result);
}
void F_DsGridGetDiskMin(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  CDS_Grid* g = GridArg(args, 0);
  if (g == nullptr) return;
  const Disk d = DiskArgs(args);
  g->DiskExtreme(d.cx, d.cy, d.r, -1, kDiskMinMixed, &result);
}

// What a search built-in answers: 0 exists, 1 column, 2 row.
void FindRegion(RValue& result, RValue* args, int what) {
  // The three region searches run the same scan and differ in what they report, so asking for
  // existence, column and row scans three times. A value that is not found gives 0, -1 and -1.
  RValue_MakeUndefined(&result);
  CDS_Grid* g = GridArg(args, 0);
  if (g == nullptr) return;
  const Region r = RegionArgs(args);
  int32_t x, y;
  const bool found = g->FindInRegion(r.x1, r.y1, r.x2, r.y2, &args[5], &x, &y);
  SetNumber(result, what == 0 ? (found ? 1 : 0) : what == 1 ? x : y);
}
void FindDisk(RValue& result, RValue* args, int what) {
  RValue_MakeUndefined(&result);
  CDS_Grid* g = GridArg(args, 0);
  if (g == nullptr) return;
  const Disk d = DiskArgs(args);
  int32_t x, y;
  // The positions are set to -1 by FindInDisk before it scans, so they can be read below without
  // testing found.
  const bool found = g->FindInDisk(d.cx, d.cy, d.r, &args[4], &x, &y);
  SetNumber(result, what == 0 ? (found ? 1 : 0) : what == 1 ? x : y);
}
void F_DsGridValueExists(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) { FindRegion(result, args, 0); }
void F_DsGridValueX(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) { FindRegion(result, args, 1); }
void F_DsGridValueY(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) { FindRegion(result, args, 2); }
void F_DsGridValueDiskExists(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  FindDisk(result, args, 0);
}
void F_DsGridValueDiskX(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) { FindDisk(result, args, 1); }
void F_DsGridValueDiskY(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) { FindDisk(result, args, 2); }

void F_DsGridShuffle(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  if (CDS_Grid* g = GridArg(args, 0)) g->Shuffle();
}

void F_DsGridWrite(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  // The string from WriteText lives until the end of this statement, so its c_str pointer has to
  // be used here and not kept.
  if (CDS_Grid* g = GridArg(args, 0)) RValue_CreateString(&result, g->WriteText().c_str());
}

void F_DsGridRead(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  RValue_MakeUndefined(&result);
  CDS_Grid* g = GridArg(args, 0);
  if (g == nullptr) return;
  const char* text = Arg_GetString(args, 1);
  // The third argument is read only when argc shows it is there. The outcome of ReadText is not
  // passed on: accepted and rejected texts both answer undefined.
  g->ReadText(text, argc > 2 && Arg_GetInt32(args, 2) > 0);
}

void F_DsGridSort(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  CDS_Grid* g = GridArg(args, 0);
  if (g == nullptr) return;
  const int32_t column = Arg_GetInt32(args, 1);
  // True sorts upwards and false downwards: a column of 3, 1, 2 becomes 1, 2, 3 or 3, 2, 1, and
  // the whole rows move with it.
  g->SortByColumn(column, Arg_GetBool(args, 2) ? 1 : -1);
}

void F_DsGridToMpGrid(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  RValue_MakeUndefined(&result);
  const double grid = Arg_GetReal(args, 0);
  const double mpGrid = Arg_GetReal(args, 1);
  // The method is passed as null when the script gives two arguments, so a hook has to accept null
  // here.
  RValue* method = argc > 2 ? Arg_GetMethod(args, 2, self, other) : nullptr;
  if (g_toMpGrid != nullptr) {
    // The hook gets result itself and may replace the undefined set above. Neither grid has been
    // looked up, so checking the two indexes is left to the hook.
    g_toMpGrid(&result, Real_ToInt32Trunc(grid), Real_ToInt32Trunc(mpGrid), method, self, other);
  }
}

}  // namespace

// Setting null again turns ds_grid_to_mp_grid back into a call without effect.
void DsGrid_SetToMpGridHook(DsGridToMpGridHook hook) { g_toMpGrid = hook; }

// The flag and the routines have to change together: DsGrid_ReadCell, DsGrid_WriteCell and the
// mixed-values warning read the flag, while script calls follow the registered routine.
void DsGrid_SelectChecked(bool checked) {
  g_DsGridChecked = checked;
  SetCellRoutines(checked);
}

// The counts must fit the argument layouts read above: 6 for a region change is the grid, four
// corners and the operand, and 5 for a disk change is the grid, centre, radius and operand.
void DsGrid_RegisterBuiltins() {
  Function_Add("ds_grid_create", F_DsGridCreate, 2, 1);
  Function_Add("ds_grid_destroy", F_DsGridDestroy, 1, 1);
  Function_Add("ds_grid_copy", F_DsGridCopy, 2, 1);
  Function_Add("ds_grid_resize", F_DsGridResize, 3, 1);
  Function_Add("ds_grid_width", F_DsGridWidth, 1, 1);
  Function_Add("ds_grid_height", F_DsGridHeight, 1, 1);
  Function_Add("ds_grid_clear", F_DsGridClear, 2, 1);
  // Picked from the current flag, so a mode chosen before registration is not undone by it.
  Function_Add("ds_grid_set", g_DsGridChecked ? F_DsGridSetChecked : F_DsGridSetUnchecked, 4, 1);
  Function_Add("ds_grid_set_pre", F_DsGridSetPre, 4, 1);
  Function_Add("ds_grid_set_post", F_DsGridSetPost, 4, 1);
  Function_Add("ds_grid_add", F_DsGridAdd, 4, 1);
  Function_Add("ds_grid_multiply", F_DsGridMultiply, 4, 1);
  Function_Add("ds_grid_set_region", F_DsGridSetRegion, 6, 1);
  Function_Add("ds_grid_add_region", F_DsGridAddRegion, 6, 1);
  Function_Add("ds_grid_multiply_region", F_DsGridMultiplyRegion, 6, 1);
  Function_Add("ds_grid_set_disk", F_DsGridSetDisk, 5, 1);
  Function_Add("ds_grid_add_disk", F_DsGridAddDisk, 5, 1);
  Function_Add("ds_grid_multiply_disk", F_DsGridMultiplyDisk, 5, 1);
  Function_Add("ds_grid_set_grid_region", F_DsGridSetGridRegion, 8, 1);
  Function_Add("ds_grid_add_grid_region", F_DsGridAddGridRegion, 8, 1);
  Function_Add("ds_grid_multiply_grid_region", F_DsGridMultiplyGridRegion, 8, 1);
  Function_Add("ds_grid_get", g_DsGridChecked ? F_DsGridGetChecked : F_DsGridGetUnchecked, 3, 1);
  Function_Add("ds_grid_get_sum", F_DsGridGetSum, 5, 1);
  Function_Add("ds_grid_get_max", F_DsGridGetMax, 5, 1);
  Function_Add("ds_grid_get_min", F_DsGridGetMin, 5, 1);
  Function_Add("ds_grid_get_mean", F_DsGridGetMean, 5, 1);
  Function_Add("ds_grid_get_disk_sum", F_DsGridGetDiskSum, 4, 1);
  Function_Add("ds_grid_get_disk_max", F_DsGridGetDiskMax, 4, 1);
  Function_Add("ds_grid_get_disk_min", F_DsGridGetDiskMin, 4, 1);
  Function_Add("ds_grid_get_disk_mean", F_DsGridGetDiskMean, 4, 1);
  Function_Add("ds_grid_value_exists", F_DsGridValueExists, 6, 1);
  Function_Add("ds_grid_value_x", F_DsGridValueX, 6, 1);
  Function_Add("ds_grid_value_y", F_DsGridValueY, 6, 1);
  Function_Add("ds_grid_value_disk_exists", F_DsGridValueDiskExists, 5, 1);
  Function_Add("ds_grid_value_disk_x", F_DsGridValueDiskX, 5, 1);
  Function_Add("ds_grid_value_disk_y", F_DsGridValueDiskY, 5, 1);
  Function_Add("ds_grid_shuffle", F_DsGridShuffle, 1, 1);
  Function_Add("ds_grid_write", F_DsGridWrite, 1, 1);
  Function_Add("ds_grid_read", F_DsGridRead, 2, 1);
  Function_Add("ds_grid_sort", F_DsGridSort, 3, 1);
  // Has -1 in place of a fixed count; the routine itself tests argc for its third argument.
  Function_Add("ds_grid_to_mp_grid", F_DsGridToMpGrid, -1, 1);
  // The quick routines are attached by name, so this comes after the names have been added.
  Function_SetQuick("ds_grid_set", DsGrid_SetQuick);
  Function_SetQuick("ds_grid_get", DsGrid_GetQuick);
}
