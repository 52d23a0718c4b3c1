// CDS_Grid: cells, rectangle and disk operations, copies, sorting and shuffling.
#include "corelib/ds_grid.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/console.h"
#include "core/arg_getters.h"
#include "core/error.h"
#include "core/gc.h"
#include "core/memory_manager.h"
#include "core/value_compare.h"
#include "core/value_convert.h"
#include "corelib/ds_tables.h"
#include "corelib/random.h"

// Keeps a two-dimensional table of values in one block owned by the grid, and runs the cell, area,
// copy, sort and search work on it. Areas are first trimmed, rectangles by ClipRect and disks by
// ForDisk, and the cells left over go to a shared step: CellOp for changes, Extreme for minimum
// and maximum. Values coming from outside pass through Store together with the grid's proxy, while
// shuffling and sorting move values bitwise. Alloc keeps the block and both sizes in step, since
// Cell relies on the sizes alone. The DsGrid_ functions at the end find a grid by index and report
// misuse according to g_DsGridChecked.
bool g_DsGridChecked = true;

namespace {

// The most cells a grid may hold: the cell array must stay addressable with a
// 32-bit count of 16-byte values.
constexpr int64_t kGridMaxCells = INT32_MAX / static_cast<int64_t>(sizeof(RValue));

// Compares the whole kind word, whereas the two helpers below mask it first, so a kind with bits
// outside the mask can pass theirs and fail this one.
bool IsStringKind(const RValue* v) { return v->kind == kValueString; }
bool IsStructKind(const RValue* v) { return (v->kind & kKindWordMask) == kValueStruct; }

double AsReal(const RValue* v) { return (v->kind & kKindWordMask) == kValueNumber ? v->real : RValue_ToReal(v); }

}  // namespace

CDS_Grid::CDS_Grid(int32_t w, int32_t h) { Alloc(w, h); }

CDS_Grid::~CDS_Grid() { Destroy(); }

// The old values are released one by one before their block goes, and the old sizes must still be
// set at that point because they give the count.
void CDS_Grid::Alloc(int32_t w, int32_t h) {
  if (cells != nullptr) {
    const int64_t n = static_cast<int64_t>(width) * height;
    for (int64_t i = 0; i < n; ++i) RValue_Free(&cells[i]);
  }
  // Multiplied in 64 bits so the limit test sees the true product: 65536 x 65536 would wrap to 0
  // in 32 bits. Two negative sizes give a positive product, so the signs are tested separately.
  const int64_t n = static_cast<int64_t>(w) * h;
  if (w <= 0 || h <= 0 || n > kGridMaxCells) {
    MEM_FREE(cells);
    cells = nullptr;
    // A size that cannot be held becomes an empty grid rather than a wild one.
    width = n > kGridMaxCells ? 0 : w;
    height = n > kGridMaxCells ? 0 : h;
    return;
  }
  MEM_FREE(cells);
  cells = static_cast<RValue*>(MEM_ALLOC(sizeof(RValue) * static_cast<size_t>(n), true));
  // A failed allocation (already reported) leaves an empty grid: a size
  // without cells would send every access to the null block.
  width = cells != nullptr ? w : 0;
  height = cells != nullptr ? h : 0;
}

// Leaves width and height as they were, so Cell must not be used afterwards unless Alloc has run
// again.
void CDS_Grid::Destroy() {
  if (cells != nullptr) {
    const int64_t n = static_cast<int64_t>(width) * height;
    for (int64_t i = 0; i < n; ++i) RValue_Free(&cells[i]);
  }
  MEM_FREE(cells);
  cells = nullptr;
  Ds_ReleaseProxy(&proxy);
}

// Passes the address of the proxy pointer, which lets Ds_Store set it for this grid.
void CDS_Grid::Store(RValue* cell, const RValue* value) { Ds_Store(cell, value, &proxy, kDsTypeGrid, this); }

// The cell, rectangle, disk and grid-to-grid operations all end here. An operation number outside
// the three known ones changes nothing.
void CDS_Grid::CellOp(int32_t op, RValue* cell, const RValue* value) {
  switch (op) {
    case kGridOpSet: Store(cell, value); return;
    case kGridOpAdd: {
      if (IsStringKind(cell) && IsStringKind(value)) {
        // Joined without a length limit: cutting a script's text would lose data.
        std::string joined = RValue_GetStringOrEmpty(cell);
        joined += RValue_GetStringOrEmpty(value);
        RValue_SetString(cell, joined.c_str());
        return;
      }
      // Add has three outcomes: two strings join, two operands that are neither string nor struct
      // are summed, and any other pair lets the new value replace the old, so 5 plus "a" leaves
      // "a".
      const bool numeric = !IsStructKind(cell) && !IsStructKind(value) &&
                           (cell->kind & kKindWordMask) != kValueString &&
                           (value->kind & kKindWordMask) != kValueString;
      if (numeric) {
        const double sum = AsReal(cell) + AsReal(value);
        RValue_SetReal(cell, sum);
      } else {
        Store(cell, value);
      }
      return;
    }
    case kGridOpMultiply: {
      // A string on either side leaves the cell as it was; unlike add, multiply does not fall back
      // to replacing.
      if ((cell->kind & kKindWordMask) == kValueString || (value->kind & kKindWordMask) == kValueString) return;
      const double product = AsReal(cell) * AsReal(value);
      RValue_SetReal(cell, product);
      return;
    }
    default: return;
  }
}

void CDS_Grid::OpAt(int32_t gridIndex, int32_t op, int32_t x, int32_t y, const RValue* value) {
  RValue* cell = Cell(x, y);
  if (cell == nullptr) {
    g_pReleaseConsole->Output("Grid %d, index out of bounds writing [%d,%d] - size is [%d,%d]\n", gridIndex, x, y,
                              width, height);
    return;
  }
  CellOp(op, cell, value);
}

// Corners may come in any order. On a 4 x 3 grid, (5,2) to (1,-1) becomes columns 1..3 and rows
// 0..2. A rectangle wholly outside ends with its start past its end (columns 6..9 become 6..3),
// which the callers' loops pass over.
DsGridRect CDS_Grid::ClipRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2) const {
  DsGridRect r{x1 < x2 ? x1 : x2, y1 < y2 ? y1 : y2, x1 < x2 ? x2 : x1, y1 < y2 ? y2 : y1};
  if (r.x1 < 0) r.x1 = 0;
  if (r.y1 < 0) r.y1 = 0;
  // A grid resized to a non-positive size keeps that size and holds no cells;
  // its region is empty, and its last index (width - 1) may not even exist.
  if (width <= 0 || height <= 0) return DsGridRect{0, 0, -1, -1};
  if (r.x2 > width - 1) r.x2 = width - 1;
  if (r.y2 > height - 1) r.y2 = height - 1;
  return r;
}

template <typename F>
void CDS_Grid::ForDisk(double cx, double cy, double r, F&& visit) const {
  // Written as a negated comparison so that a NaN radius is refused along with a negative one.
  if (!(r >= 0) || std::isnan(cx) || std::isnan(cy) || width <= 0 || height <= 0) return;
  // The bounds are clamped as doubles before the conversion, because converting a double outside
  // the int32_t range is undefined. Centre 2.5 with radius 1 tries columns 1 to 4, and the
  // distance test below drops 1 and 4.
  const double left = std::max(0.0, std::floor(cx - r));
  const double right = std::min(static_cast<double>(width - 1), std::ceil(cx + r));
  const double top = std::max(0.0, std::floor(cy - r));
  const double bottom = std::min(static_cast<double>(height - 1), std::ceil(cy + r));
  if (left > right || top > bottom) return;
  const int32_t x1 = static_cast<int32_t>(left), x2 = static_cast<int32_t>(right);
  const int32_t y1 = static_cast<int32_t>(top), y2 = static_cast<int32_t>(bottom);
  for (int32_t x = x1; x <= x2; ++x) {
    for (int32_t y = y1; y <= y2; ++y) {
      const double dx = x - cx, dy = y - cy;
      // The edge belongs to the disk: radius 1 around a whole-numbered centre visits the centre
      // and its four direct neighbours.
      if (dx * dx + dy * dy <= r * r) visit(x, y);
    }
  }
}

void CDS_Grid::OpRegion(int32_t op, int32_t x1, int32_t y1, int32_t x2, int32_t y2, const RValue* value) {
  const DsGridRect r = ClipRect(x1, y1, x2, y2);
  for (int32_t x = r.x1; x <= r.x2; ++x) {
    for (int32_t y = r.y1; y <= r.y2; ++y) CellOp(op, Cell(x, y), value);
  }
}

void CDS_Grid::OpDisk(int32_t op, double cx, double cy, double r, const RValue* value) {
  // Cell cannot give null here, as ForDisk yields positions inside the grid only.
  ForDisk(cx, cy, r, [&](int32_t x, int32_t y) { CellOp(op, Cell(x, y), value); });
}

void CDS_Grid::OpGridRegion(int32_t op, const CDS_Grid* source, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                            int32_t dx, int32_t dy) {
  if (proxy == nullptr && source->proxy != nullptr) Ds_EnsureProxy(&proxy, kDsTypeGrid, this);
  const DsGridRect clipped = source->ClipRect(x1, y1, x2, y2);
  // Worked in 64 bits: a target offset as low as INT32_MIN moves the source
  // start past the 32-bit range, and such a region is simply empty.
  struct {
    int64_t x1, y1, x2, y2;
  } r{clipped.x1, clipped.y1, clipped.x2, clipped.y2};
  const int64_t ox = dx > 0 ? dx : 0;
  const int64_t oy = dy > 0 ? dy : 0;
  // A negative offset cuts off what would land before column 0: with dx = -2, source columns 0..5
  // shrink to 2..5 and column 2 lands on 0.
  if (dx < 0) r.x1 -= int64_t{dx};
  if (dy < 0) r.y1 -= int64_t{dy};
  // Trims to the room right of the target column: width 8 and ox 5 leave three columns, so source
  // columns 0..5 become 0..2. An ox past the last column pushes the end below the start, which
  // counts as empty.
  if (r.x2 - r.x1 > int64_t{width} - 1 - ox) r.x2 = r.x1 + (int64_t{width} - 1 - ox);
  if (r.y2 - r.y1 > int64_t{height} - 1 - oy) r.y2 = r.y1 + (int64_t{height} - 1 - oy);
  if (r.x1 > r.x2 || r.y1 > r.y2) return;
  // Within one grid the visiting direction reads each cell before it is written.
  const bool rightToLeft = ox > r.x1;
  // Moving columns 0..2 onto 1..3 has to begin with column 2, or column 1 would be overwritten
  // before it is read. The row direction matters when source and target start at the same column.
  const bool bottomToTop = oy > r.y1;
  // Both ends now lie within the source, so every position fits 32 bits.
  const int32_t nx = static_cast<int32_t>(r.x2 - r.x1 + 1), ny = static_cast<int32_t>(r.y2 - r.y1 + 1);
  for (int32_t i = 0; i < nx; ++i) {
    const int32_t sx = static_cast<int32_t>(rightToLeft ? r.x2 - i : r.x1 + i);
    for (int32_t j = 0; j < ny; ++j) {
      const int32_t sy = static_cast<int32_t>(bottomToTop ? r.y2 - j : r.y1 + j);
      RValue* from = source->Cell(sx, sy);
      RValue* to = Cell(static_cast<int32_t>(ox + sx - r.x1), static_cast<int32_t>(oy + sy - r.y1));
      if (from == nullptr || to == nullptr) continue;
      // Happens when a region of a grid is laid exactly onto itself; an add then doubles the cell,
      // 3 becoming 6.
      if (from == to) {
        if (op == kGridOpSet) continue;
        const RValue copy = *from;  // the operand must survive the store into its own cell
        RValue held{};
        RValue_CopyConstruct(&held, &copy);
        CellOp(op, to, &held);
        RValue_Free(&held);
        continue;
      }
      CellOp(op, to, from);
    }
  }
}

void CDS_Grid::CopyFrom(const CDS_Grid* source) {
  // Without this test Alloc would release the very cells about to be copied.
  if (source == this) return;
  Alloc(source->width, source->height);
  if (proxy == nullptr && source->proxy != nullptr) Ds_EnsureProxy(&proxy, kDsTypeGrid, this);
  if (cells == nullptr) return;
  const int64_t n = static_cast<int64_t>(width) * height;
  for (int64_t i = 0; i < n; ++i) Store(&cells[i], &source->cells[i]);
}

void CDS_Grid::Fill(const RValue* value) {
  if (cells == nullptr) return;
  const int64_t n = static_cast<int64_t>(width) * height;
  for (int64_t i = 0; i < n; ++i) Store(&cells[i], value);
}

// The old block is detached before Alloc runs, so Alloc cannot release it and it can be put back
// if the new one is not to be had.
void CDS_Grid::Resize(int32_t w, int32_t h) {
  RValue* old = cells;
  const int32_t oldW = width, oldH = height;
  cells = nullptr;
  width = height = 0;
  Alloc(w, h);
  if (old == nullptr) return;
  if (cells == nullptr && w > 0 && h > 0 && static_cast<int64_t>(w) * h <= kGridMaxCells) {
    // The new cells could not be had: the grid keeps its old size and values.
    cells = old;
    width = oldW;
    height = oldH;
    return;
  }
  const int32_t keepW = oldW < width ? oldW : width;
  const int32_t keepH = oldH < height ? oldH : height;
  for (int32_t y = 0; y < keepH; ++y) {
    // Values keep their position, not their element number: (1,2) is element 7 in a grid 3 wide
    // and element 11 in one 5 wide.
    for (int32_t x = 0; x < keepW; ++x) Store(Cell(x, y), &old[x + static_cast<int64_t>(y) * oldW]);
  }
  const int64_t n = static_cast<int64_t>(oldW) * oldH;
  for (int64_t i = 0; i < n; ++i) RValue_Free(&old[i]);
  MEM_FREE(old);
}

// Swaps random pairs, eight draws per cell, so 48 for a 2 x 3 grid. The drawn positions must lie
// inside the grid, as the pointers from Cell are used without a null test.
void CDS_Grid::Shuffle() {
  if (cells == nullptr) return;
  const int64_t rounds = static_cast<int64_t>(width) * height * 8;
  for (int64_t i = 0; i < rounds; ++i) {
    const int32_t ax = Random_Int(width), bx = Random_Int(width);
    const int32_t ay = Random_Int(height), by = Random_Int(height);
    if (ax == bx && ay == by) continue;
    RValue* a = Cell(ax, ay);
    RValue* b = Cell(bx, by);
    // Both values stay in the grid and are still held once each, so a bitwise swap needs no
    // release and no Store.
    const RValue t = *a;
    *a = *b;
    *b = t;
  }
}

namespace {
// Reaches RowLess through the sort's untyped pointer. The grid's cells must stay in place while
// the sort runs, because rows are compared by looking into them.
struct RowOrder {
  const CDS_Grid* grid;
  int32_t column;
  int32_t direction;
};
bool RowLess(const RValue* a, const RValue* b, void* user) {
  const RowOrder* o = static_cast<RowOrder*>(user);
  // The row numbers ride in the payload of the sorted values.
  const RValue* ca = o->grid->Cell(o->column, static_cast<int32_t>(a->i64));
  const RValue* cb = o->grid->Cell(o->column, static_cast<int32_t>(b->i64));
  // The direction flips the sign of the comparison: for 3 and 7, direction 1 puts 3 first and -1
  // puts 7 first.
  return RValue_Compare(ca, cb, g_DsPrecision, false) * o->direction < 0;
}
}  // namespace

// Sorts row numbers instead of rows, then builds the new order in a second block: sorted numbers
// 2, 0, 1 make old row 2 the first row. A column outside the grid changes nothing.
void CDS_Grid::SortByColumn(int32_t column, int32_t direction) {
  if (column < 0 || column >= width || cells == nullptr) return;
  std::vector<RValue> rows(static_cast<size_t>(height));
  for (int32_t y = 0; y < height; ++y) {
    rows[y] = RValue{};
    rows[y].i64 = y;
  }
  RowOrder order{this, column, direction};
  Ds_SortValues(rows.data(), height, RowLess, &order);
  std::vector<RValue> moved(static_cast<size_t>(width) * height);
  for (int32_t y = 0; y < height; ++y) {
    std::memcpy(&moved[static_cast<size_t>(y) * width], &cells[rows[y].i64 * width], sizeof(RValue) * width);
  }
  std::memcpy(cells, moved.data(), sizeof(RValue) * moved.size());
}

namespace {
template <typename Visit>
void Extreme(const CDS_Grid* grid, Visit&& forEach, int sign, const char* mixWarning, RValue* out) {
  const RValue* best = nullptr;
  bool mixed = false;
  forEach([&](const RValue* cell) {
    if (best == nullptr) {
      best = cell;
      return;
    }
    if (g_DsGridChecked && (IsStringKind(best) != IsStringKind(cell))) mixed = true;
    const int c = RValue_Compare(best, cell, g_DsPrecision, false);
    // A negative comparison means best is the smaller, so sign 1 moves on to the larger value and
    // -1 to the smaller. Equal and unordered pairs keep the earlier cell.
    if (c != kCompareUnordered && c * sign < 0) best = cell;
  });
  (void)grid;
  if (mixed) g_pReleaseConsole->Output("%s", mixWarning);
  if (best != nullptr) RValue_CopyConstruct(out, best);
}
}  // namespace

void CDS_Grid::RegionExtreme(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int sign, const char* mixWarning,
                             RValue* out) const {
  const DsGridRect r = ClipRect(x1, y1, x2, y2);
  Extreme(this, [&](auto&& f) {
    for (int32_t x = r.x1; x <= r.x2; ++x) {
      for (int32_t y = r.y1; y <= r.y2; ++y) f(Cell(x, y));
    }
  }, sign, mixWarning, out);
}

void CDS_Grid::DiskExtreme(double cx, double cy, double r, int sign, const char* mixWarning, RValue* out) const {
  Extreme(this, [&](auto&& f) { ForDisk(cx, cy, r, [&](int32_t x, int32_t y) { f(Cell(x, y)); }); }, sign,
          mixWarning, out);
}

double CDS_Grid::RegionSum(int32_t x1, int32_t y1, int32_t x2, int32_t y2) const {
  const DsGridRect r = ClipRect(x1, y1, x2, y2);
  double sum = 0;
  for (int32_t x = r.x1; x <= r.x2; ++x) {
    // Arg_GetReal expects an argument array and an index, so the cell is passed as an array of
    // one.
    for (int32_t y = r.y1; y <= r.y2; ++y) sum += Arg_GetReal(Cell(x, y), 0);
  }
  return sum;
}

double CDS_Grid::RegionMean(int32_t x1, int32_t y1, int32_t x2, int32_t y2) const {
  const DsGridRect r = ClipRect(x1, y1, x2, y2);
  // An empty area answers 0 here, before the count below could become a zero divisor.
  if (r.x1 > r.x2 || r.y1 > r.y2) return 0;
  const double n = static_cast<double>(r.x2 - r.x1 + 1) * (r.y2 - r.y1 + 1);
  return RegionSum(x1, y1, x2, y2) / n;
}

double CDS_Grid::DiskSum(double cx, double cy, double r) const {
  double sum = 0;
  ForDisk(cx, cy, r, [&](int32_t x, int32_t y) {
    const RValue* c = Cell(x, y);
    // Only cells of exactly this kind count, whereas RegionSum converts whatever it finds.
    if (c->kind == kValueNumber) sum += c->real;
  });
  return sum;
}

double CDS_Grid::DiskMean(double cx, double cy, double r) const {
  double sum = 0;
  int64_t n = 0;
  ForDisk(cx, cy, r, [&](int32_t x, int32_t y) {
    const RValue* c = Cell(x, y);
    if (c->kind == kValueNumber) {
      sum += c->real;
      ++n;
    }
  });
  // Divides by the number cells found, not by the size of the disk: 2, 4 and a string average to
  // 3.
  return n > 0 ? sum / static_cast<double>(n) : 0;
}

bool CDS_Grid::FindInRegion(int32_t x1, int32_t y1, int32_t x2, int32_t y2, const RValue* value, int32_t* fx,
                            int32_t* fy) const {
  const DsGridRect r = ClipRect(x1, y1, x2, y2);
  for (int32_t x = r.x1; x <= r.x2; ++x) {
    for (int32_t y = r.y1; y <= r.y2; ++y) {
      if (RValue_Compare(Cell(x, y), value, g_DsPrecision, false) == 0) {
        *fx = x;
        *fy = y;
        return true;
      }
    }
  }
  *fx = *fy = -1;
  return false;
}

bool CDS_Grid::FindInDisk(double cx, double cy, double r, const RValue* value, int32_t* fx, int32_t* fy) const {
  bool found = false;
  *fx = *fy = -1;
  ForDisk(cx, cy, r, [&](int32_t x, int32_t y) {
    // ForDisk cannot be stopped early, so the flag keeps later matches from replacing the first.
    if (!found && RValue_Compare(Cell(x, y), value, g_DsPrecision, false) == 0) {
      found = true;
      *fx = x;
      *fy = y;
    }
  });
  return found;
}

void CDS_Grid::QueueForScan() const {
  if (cells == nullptr) return;
  const int64_t n = static_cast<int64_t>(width) * height;
  for (int64_t i = 0; i < n; ++i) RValue_AddToScanList(&cells[i], nullptr);
}

// ============================================================ native callers

void DsGrid_Create(RValue* result, int32_t width, int32_t height) {
  // Zero is accepted and gives a grid without cells; only negative sizes are refused.
  if (width < 0 || height < 0) {
    Error_Raise("ds_grid_create :: invalid ds_grid size (%d, %d)", width, height);
    Ds_MakeRef(result, kRefDsGrid, -1);
    return;
  }
  const int32_t index = g_DsGrids.AllocSlot();
  g_DsGrids.slots[index] = new CDS_Grid(width, height);
  Ds_MakeRef(result, kRefDsGrid, index);
}

// The fields of out are overwritten without a release, so it must own nothing on entry. The
// undefined set here is the answer on both early returns.
void DsGrid_ReadCell(RValue* out, int32_t index, int32_t x, int32_t y) {
  out->kind = kValueUndefined;
  out->flags = 0;
  out->i64 = 0;
  CDS_Grid* grid = g_DsGrids.Get(index);
  if (grid == nullptr) {
    if (g_DsGridChecked) Error_Raise("Data structure with index does not exist.");
    return;
  }
  const RValue* cell = grid->Cell(x, y);
  if (cell == nullptr) {
    if (g_DsGridChecked) {
      Error_Warn("Grid %d, index out of bounds reading [%d,%d] - size is [%d,%d]\n", index, x, y, grid->width,
                 grid->height);
    }
    return;
  }
  RValue_CopyConstruct(out, cell);
}

void DsGrid_WriteCell(int32_t index, int32_t x, int32_t y, const RValue* value) {
  CDS_Grid* grid = g_DsGrids.Get(index);
  if (grid == nullptr) {
    if (g_DsGridChecked) Error_Raise("Data structure with index does not exist.");
    return;
  }
  // The position is tested in both modes; the mode decides only whether a miss is reported.
  RValue* cell = grid->Cell(x, y);
  if (cell == nullptr) {
    if (g_DsGridChecked) {
      Error_Warn("Grid %d, index out of bounds writing [%d,%d] - size is [%d,%d]\n", index, x, y, grid->width,
                 grid->height);
    }
    return;
  }
  grid->Store(cell, value);
}
