// CDS_Grid: a width x height array of values behind the ds_grid built-ins, with
// rectangle and disk operations (set, add, multiply, min, max, sum, mean,
// search), rectangle copies between grids (safe within one grid: the visiting
// direction reads each source cell before it is overwritten), sorting rows by a
// column, shuffling and resizing. Cell (x, y) is element x + y * width.
// Rectangles and disks are visited column by column (x outer, y inner).
//
// Also the cell accessors of compiled code (DsGrid_ReadCell, DsGrid_WriteCell)
// and the runner-wide checked mode that decides whether cell accesses check
// and warn. Main thread only, no lock.
#pragma once

#include <cstdint>
#include <string>

#include "core/rvalue.h"

class DS_GCProxy;

enum DsGridOp : int32_t {
  kGridOpSet = 1,
  kGridOpAdd = 2,
  kGridOpMultiply = 3,
};

// A rectangle clipped to the grid: columns x1..x2, rows y1..y2; empty when
// x1 > x2 or y1 > y2.
struct DsGridRect {
  int32_t x1, y1, x2, y2;
};

class CDS_Grid {
 public:
  CDS_Grid(int32_t width, int32_t height);
  ~CDS_Grid();
  CDS_Grid(const CDS_Grid&) = delete;
  CDS_Grid& operator=(const CDS_Grid&) = delete;

  // Releases every cell, then makes width x height cells holding the number 0
  // (none when either is 0 or less, or the product does not fit in memory).
  void Alloc(int32_t width, int32_t height);
  void Destroy();
  RValue* Cell(int32_t x, int32_t y) const {
    return x >= 0 && x < width && y >= 0 && y < height ? &cells[x + static_cast<int64_t>(y) * width] : nullptr;
  }
  void Store(RValue* cell, const RValue* value);
  void CellOp(int32_t op, RValue* cell, const RValue* value);
  void OpAt(int32_t gridIndex, int32_t op, int32_t x, int32_t y, const RValue* value);
  void OpRegion(int32_t op, int32_t x1, int32_t y1, int32_t x2, int32_t y2, const RValue* value);
  void OpDisk(int32_t op, double cx, double cy, double r, const RValue* value);
  void OpGridRegion(int32_t op, const CDS_Grid* source, int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t dx,
                    int32_t dy);
  void CopyFrom(const CDS_Grid* source);
  void Fill(const RValue* value);
  void Resize(int32_t width, int32_t height);
  void Shuffle();
  void SortByColumn(int32_t column, int32_t direction);

  // Minimum and maximum: a copy of the chosen cell into *out (left alone when
  // the area is empty). mixWarning names the built-in for the mixed warning.
  void RegionExtreme(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int sign, const char* mixWarning,
                     RValue* out) const;
  void DiskExtreme(double cx, double cy, double r, int sign, const char* mixWarning, RValue* out) const;
  double RegionSum(int32_t x1, int32_t y1, int32_t x2, int32_t y2) const;
  double RegionMean(int32_t x1, int32_t y1, int32_t x2, int32_t y2) const;
  double DiskSum(double cx, double cy, double r) const;
  double DiskMean(double cx, double cy, double r) const;
  // The first match: true with its column and row.
  bool FindInRegion(int32_t x1, int32_t y1, int32_t x2, int32_t y2, const RValue* value, int32_t* x,
                    int32_t* y) const;
  bool FindInDisk(double cx, double cy, double r, const RValue* value, int32_t* x, int32_t* y) const;

  DsGridRect ClipRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2) const;
  // Calls visit(x, y) for every cell of the disk in visiting order.
  template <typename F>
  void ForDisk(double cx, double cy, double r, F&& visit) const;

  // The hexadecimal text form; ReadText is false (nothing changed) for a text
  // whose version is not accepted.
  std::string WriteText() const;
  bool ReadText(const char* text, bool legacy);
  void QueueForScan() const;

  RValue* cells = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  DS_GCProxy* proxy = nullptr;
};

// Checked mode: on at start; vdk_release_mode turns it off through the
// runner's setter, which calls DsGrid_SelectChecked.
extern bool g_DsGridChecked;
// Swaps the routines of ds_grid_get and ds_grid_set between their checking and
// unchecked forms and sets the checked mode.
void DsGrid_SelectChecked(bool checked);

// The grid create routine for native callers (the CSV loader): a grid
// reference, index -1 after raising the size error for negative sizes.
void DsGrid_Create(RValue* result, int32_t width, int32_t height);
// The compiled code's grid accessor: the cell into *out (undefined outside).
void DsGrid_ReadCell(RValue* out, int32_t grid, int32_t x, int32_t y);
void DsGrid_WriteCell(int32_t grid, int32_t x, int32_t y, const RValue* value);

class CInstance;
// The path-finding layer's conversion behind ds_grid_to_mp_grid: (result, ds
// grid index, path-finding grid index, callable or null, self, other). While
// null the built-in does nothing.
using DsGridToMpGridHook = void (*)(RValue* result, int32_t grid, int32_t mpGrid, RValue* method, CInstance* self,
                                    CInstance* other);
void DsGrid_SetToMpGridHook(DsGridToMpGridHook hook);
