// Collision tests against a tilemap (see tilemap.h): rectangle, ellipse,
// line, instance at a position and point. A cell is solid when its masked
// tile word names a tile whose current frame shows an image; the tile set's
// collision sheet (frame 0 of its mask sprite) refines the test per pixel
// when the sheet or the instance is precise.
#include <algorithm>
#include <cmath>
#include <utility>

#include "core/builtin_variables.h"
#include "core/error.h"
#include "core/instance.h"
#include "drawing/precise_collision.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "objects/instance_collision.h"
#include "rooms/background.h"
#include "rooms/layer_builtins.h"
#include "rooms/tilemap.h"

namespace {

// Everything a test needs of one tilemap, or why it finds nothing.
struct MapContext {
  LayerTilemapElement* e = nullptr;
  CBackground* b = nullptr;
  CSprite* sheet = nullptr;
  // Mask of frame 0, fetched once in Resolve and handed to each per-pixel test, so the loops over
  // cells don't ask the sprite again.
  const uint8_t* sheetMask = nullptr;
  float ox = 0, oy = 0, tw = 0, th = 0;
  int32_t cols = 0, rows = 0;
  // Whole animation frame, or -1 when the element's frame is negative, NaN or too large for an
  // int32.
  int32_t frame = 0;
  // Bits that survive both the element's own mask and the global one. It covers the whole cell
  // word, so it can hide the mirror, flip and rotate bits as well as index bits.
  uint32_t mask = 0;
  int32_t perRow = 0;  // tile images per sheet row
  bool precise = false;  // the sheet's mask is per pixel
};

// Only kNoTileSet makes Start raise an error; kNothing is a quiet miss.
enum class Found { kUsable, kNothing, kNoTileSet };

// Fills `m` step by step, so its fields are complete only on kUsable. That result also promises a
// positive tile size and perRow, which the later divisions and modulo rely on.
Found Resolve(int32_t id, MapContext* m) {
  CLayer* layer = nullptr;
  LayerElementBase* e = Layer_FindElement(Layer_GetTargetRoom(), id, &layer);
  if (e == nullptr || e->kind != uint32_t(LayerElementKind::kTilemap) || layer == nullptr) return Found::kNothing;
  m->e = static_cast<LayerTilemapElement*>(e);
  if (!Tilemap_EnsureCells(m->e) || m->e->cells.empty()) return Found::kNothing;
  m->b = Background_Get(m->e->tileSet);
  if (m->b == nullptr) return Found::kNoTileSet;
  // A mask sprite set on the element wins over the tile set's own; a negative index means none is
  // set.
  const int32_t sheet = m->e->maskSprite >= 0 ? m->e->maskSprite : m->b->maskSprite;
  m->sheet = Sprite_Get(sheet);
  if (m->sheet == nullptr || m->sheet->m_numFrames <= 0) return Found::kNothing;
  if (m->b->tileWidth <= 0 || m->b->tileHeight <= 0) return Found::kNothing;
  // Summed in 64 bits so that a large separation can't overflow. A negative separation may bring
  // the pitch to zero or below, which ends as kNothing. Example: a 256-pixel sheet with 16-pixel
  // tiles and separation 2 has pitch 18 and 14 images per row.
  const int64_t pitch = int64_t(m->b->tileWidth) + m->b->tileSeparationX;
  m->perRow = pitch > 0 ? int32_t(std::min<int64_t>(m->sheet->m_width / pitch, INT32_MAX)) : 0;
  if (m->perRow <= 0) return Found::kNothing;
  m->sheetMask = m->sheet->GetCollisionMask(0);
  m->precise = m->sheet->m_collisionKind == COLLISION_PRECISE;
  m->ox = m->e->x + layer->xoffset;
  m->oy = m->e->y + layer->yoffset;
  m->tw = float(m->b->tileWidth);
  m->th = float(m->b->tileHeight);
  m->cols = m->e->width;
  m->rows = m->e->height;
  // NaN fails both comparisons and becomes -1; the range check must come before the cast, which is
  // undefined for values an int32 can't hold.
  m->frame = m->e->frame >= 0 && m->e->frame < float(INT32_MAX) ? int32_t(m->e->frame) : -1;
  m->mask = m->e->dataMask & Tilemap_GetGlobalMask();
  return Found::kUsable;
}

bool Start(int32_t id, MapContext* m, const char* who) {
  switch (Resolve(id, m)) {
    case Found::kUsable:
      return true;
    case Found::kNoTileSet:
      Error_Raise("%s() - could not find tileset for this map", who);
      return false;
    default:
      return false;
  }
}

// A cell's solid tile: the room rectangle and the sheet corners; false when
// the cell shows nothing.
bool SolidTile(const MapContext& m, int32_t i, int32_t j, PreciseTile* tile) {
  // Cells are stored row by row: with 20 columns, cell (3, 2) is entry 43. There is no bounds
  // check here, so callers must pass a column and row inside the map.
  const uint32_t word = m.e->cells[size_t(int64_t(j) * m.cols + i)] & m.mask;
  const uint32_t image = Tileset_ImageOf(m.b, word & kTileIndexMask, m.frame);
  if (image == 0) return false;
  // Example with 14 images per row, 16-pixel tiles and separation 2 both ways: image 17 is column
  // 3, row 1, so its corner is (54, 18).
  const float x0 = float(image % uint32_t(m.perRow)) * (m.tw + float(m.b->tileSeparationX));
  const float y0 = float(image / uint32_t(m.perRow)) * (m.th + float(m.b->tileSeparationY));
  // Corners top-left, top-right, bottom-right, bottom-left.
  float c[4][2] = {{x0, y0}, {x0 + m.tw, y0}, {x0 + m.tw, y0 + m.th}, {x0, y0 + m.th}};
  // Only the sheet corners move; the room rectangle stays put. Entry k thus ends up as the sheet
  // point shown at room corner k.
  auto swapCorner = [&c](int a, int b) { std::swap(c[a][0], c[b][0]), std::swap(c[a][1], c[b][1]); };
  // Mirror and flip must come before the rotation, because a quarter turn and a mirror give
  // different results in the other order.
  if ((word & kTileMirror) != 0) swapCorner(0, 1), swapCorner(3, 2);
  if ((word & kTileFlip) != 0) swapCorner(0, 3), swapCorner(1, 2);
  if ((word & kTileRotate) != 0) {
    // Each corner takes the one before it.
    float last[2] = {c[3][0], c[3][1]};
    // Runs from the end so each corner is read before it is overwritten. The room's top-left then
    // shows the sheet's bottom-left, a clockwise quarter turn.
    for (int k = 3; k > 0; --k) c[k][0] = c[k - 1][0], c[k][1] = c[k - 1][1];
    c[0][0] = last[0], c[0][1] = last[1];
  }
  const float left = m.ox + float(i) * m.tw, top = m.oy + float(j) * m.th;
  const float right = left + m.tw, bottom = top + m.th;
  // Same corner order as `source`. Other code here picks edges by index: 0 left, 1 top, 2 or 4
  // right, 5 bottom.
  const float room[8] = {left, top, right, top, right, bottom, left, bottom};
  std::copy_n(room, 8, tile->room);
  for (int k = 0; k < 4; ++k) tile->source[2 * k] = c[k][0], tile->source[2 * k + 1] = c[k][1];
  return true;
}

// Columns (or rows) whose cells a query extent [a, b] reaches: from
// int(max((a - o) / size, 0)) while the index is at most
// min((b - o) / size, count - 1). Clamped before converting, so far or
// non-finite extents stay bounded.
struct Span {
  // The defaults describe an empty span, so a loop from first to last runs zero times.
  int64_t first = 0, last = -1;  // inclusive
};
Span CellSpan(float a, float b, float o, float size, int32_t count) {
  Span s;
  // With origin 0, size 16 and 10 cells, the extent [20, 50] gives 1.25 and 3.125, so cells 1 to
  // 3. An extent ending exactly on 32 still reaches cell 2.
  const double lo = (double(a) - o) / size, hi = std::min((double(b) - o) / size, double(count) - 1);
  // The self-comparisons catch NaN. A negative `hi` means the extent ends before the map, or that
  // the map has no cells on this axis.
  if (!(lo == lo) || !(hi == hi) || hi < 0) return s;
  // May equal count when the extent starts past the map; last is at most count - 1, so the span is
  // then empty.
  s.first = int64_t(std::clamp(std::max(lo, 0.0), 0.0, double(count)));
  s.last = int64_t(std::floor(std::clamp(hi, -1.0, double(count) - 1)));
  return s;
}

// The cell's right and bottom edges are exclusive: for a cell from 16 to 32, a box starting at 32
// is outside, while one ending at 16 is not.
bool OutsideBox(const PreciseTile& t, float xa, float ya, float xb, float yb) {
  return t.room[4] <= xa || t.room[0] > xb || t.room[5] <= ya || t.room[1] > yb;
}

}  // namespace

bool Tilemap_CollisionRect(int32_t tilemap, float x1, float y1, float x2, float y2, bool ellipse, bool precise) {
  MapContext m;
  if (!Start(tilemap, &m, "Tilemap_CollisionRect")) return false;
  const float xa = std::min(x1, x2), xb = std::max(x1, x2), ya = std::min(y1, y2), yb = std::max(y1, y2);
  const Span cs = CellSpan(xa, xb, m.ox, m.tw, m.cols), rs = CellSpan(ya, yb, m.oy, m.th, m.rows);
  PreciseTile tile;
  for (int64_t i = cs.first; i <= cs.last; ++i) {
    for (int64_t j = rs.first; j <= rs.last; ++j) {
      if (!SolidTile(m, int32_t(i), int32_t(j), &tile)) continue;
      // Pixels are read only when the caller asks for it and the sheet is precise. Otherwise a
      // rectangle hits on the first solid cell in the span, and an ellipse needs the shape test
      // too.
      if (!precise || !m.precise) {
        if (!ellipse || CSprite::EllipseOverlapsTile(tile.room, xa, ya, xb, yb)) return true;
        continue;
      }
      if (OutsideBox(tile, xa, ya, xb, yb)) continue;
      const bool hit = ellipse ? PreciseCollisionTileEllipse(*m.sheet, m.sheetMask, tile, xa, ya, xb, yb)
                               : PreciseCollisionTileRectangle(*m.sheet, m.sheetMask, tile, xa, ya, xb, yb);
      if (hit) return true;
    }
  }
  return false;
}

bool Tilemap_CollisionLine(int32_t tilemap, float x1, float y1, float x2, float y2, bool precise) {
  MapContext m;
  if (!Start(tilemap, &m, "Tilemap_CollisionLine")) return false;
  // Both coordinates swap together, so it remains the same line; the clipping below needs x1 <=
  // x2.
  if (x1 > x2) std::swap(x1, x2), std::swap(y1, y2);
  const float ya = std::min(y1, y2), yb = std::max(y1, y2);
  const Span cs = CellSpan(x1, x2, m.ox, m.tw, m.cols), rs = CellSpan(ya, yb, m.oy, m.th, m.rows);
  PreciseTile tile;
  for (int64_t i = cs.first; i <= cs.last; ++i) {
    for (int64_t j = rs.first; j <= rs.last; ++j) {
      if (!SolidTile(m, int32_t(i), int32_t(j), &tile)) continue;
      if (!precise || !m.precise) {
        // Being in the span isn't enough here, since the bounding box of a slanted line covers
        // cells that the line misses.
        if (CSprite::LineOverlapsTile(tile.room, x1, y1, x2, y2)) return true;
        continue;
      }
      if (OutsideBox(tile, x1, ya, x2, yb)) continue;
      float sx = x1, sy = y1, ex = x2, ey = y2;
      // A vertical line keeps its full length, as its slope would divide by zero.
      if (x1 != x2) {
        const float left = tile.room[0], right = tile.room[2];
        const float slope = (y2 - y1) / (x2 - x1);
        // Cuts the line to the cell's columns. For (0, 0) to (64, 32) and a cell from x 16 to 32,
        // the slope is 0.5 and the piece runs from (16, 8) to (32, 16).
        sx = std::max(x1, left), ex = std::min(x2, right);
        sy = y1 + (sx - x1) * slope, ey = y1 + (ex - x1) * slope;
        const float top = tile.room[1], bottom = tile.room[5];
        // Drops a piece wholly above or below the cell. The piece ending at y 16 is still tested
        // against a cell whose top is 16, because only the bottom edge is exclusive.
        if ((sy < top && ey < top) || (sy >= bottom && ey >= bottom)) continue;
      }
      if (PreciseCollisionTileLine(*m.sheet, m.sheetMask, tile, sx, sy, ex, ey)) return true;
    }
  }
  return false;
}

bool Tilemap_InstancePlace(int32_t tilemap, CInstance* self, float x, float y) {
  if (self == nullptr) return false;
  // Must precede the snapshot below, or the destructor would put back an outdated box.
  if ((self->instFlags & kInstFlagBBoxDirty) != 0) self->ComputeBoundingBox(true);
  // The instance is tried at (x, y) and always put back exactly as it was.
  struct Saved {
    CInstance* self;
    float x, y, box[4];
    uint32_t dirty;
    // Runs on every return below, so no exit needs its own clean-up. The position goes back first;
    // the saved box and flag then overwrite whatever Instance_SetPosition did to them.
    ~Saved() {
      Instance_SetPosition(self, x, y);
      self->bbox_left = box[0], self->bbox_top = box[1], self->bbox_right = box[2], self->bbox_bottom = box[3];
      self->instFlags = (self->instFlags & ~kInstFlagBBoxDirty) | dirty;
    }
  } saved{self, self->x, self->y, {self->bbox_left, self->bbox_top, self->bbox_right, self->bbox_bottom},
          self->instFlags & kInstFlagBBoxDirty};
  Instance_SetPosition(self, x, y);
  // The cell spans and the box test below read the box, so it has to match the trial position.
  self->ComputeBoundingBox(false);
  CSprite* sprite = Instance_CollisionSprite(self);
  if (sprite == nullptr || sprite->m_numFrames <= 0) return false;
  MapContext m;
  if (!Start(tilemap, &m, "Tilemap_InstancePlace")) return false;
  const float l = std::min(self->bbox_left, self->bbox_right), r = std::max(self->bbox_left, self->bbox_right);
  const float t = std::min(self->bbox_top, self->bbox_bottom), b = std::max(self->bbox_top, self->bbox_bottom);
  const float mapRight = m.ox + m.tw * float(m.cols), mapBottom = m.oy + m.th * float(m.rows);
  // Cuts the box to the map first. With a map from 0 to 160 and 16-pixel tiles, a box from 150 to
  // 200 visits column 9 only; a box entirely beside the map gives an empty span.
  const Span cs = CellSpan(std::max(l, m.ox), std::min(r, mapRight), m.ox, m.tw, m.cols);
  const Span rs = CellSpan(std::max(t, m.oy), std::min(b, mapBottom), m.oy, m.th, m.rows);
  // Either side being precise is enough here, unlike the rectangle and line tests, which need a
  // precise sheet.
  const bool precise = m.precise || sprite->m_collisionKind == COLLISION_PRECISE;
  PrecisePlacement p;
  p.sprite = sprite;
  p.frame = int32_t(Precise_Trunc(self->image_index));  // NaN and far frames stay defined
  p.left = l, p.top = t, p.right = r, p.bottom = b;
  p.x = self->x, p.y = self->y;
  p.xscale = self->image_xscale, p.yscale = self->image_yscale;
  p.angle = self->image_angle;
  PreciseTile tile;
  for (int64_t i = cs.first; i <= cs.last; ++i) {
    for (int64_t j = rs.first; j <= rs.last; ++j) {
      if (!SolidTile(m, int32_t(i), int32_t(j), &tile)) continue;
      if (precise) {
        if (PreciseCollisionTileInstance(p, tile, m.sheetMask, *m.sheet)) return true;
        continue;
      }
      // Reaching a cell in the span is not yet a hit: the box must also pass the overlap test on
      // both axes.
      if (Collision_WholePixelOverlap(l, r, tile.room[0], tile.room[2], 0.49999f) &&
          Collision_WholePixelOverlap(t, b, tile.room[1], tile.room[5], 0.49999f))
        return true;
    }
  }
  return false;
}

bool Tilemap_CollisionPoint(int32_t tilemap, float x, float y) {
  MapContext m;
  if (!Start(tilemap, &m, "Tilemap_PointPlace")) return false;
  const float fx = (x - m.ox) / m.tw, fy = (y - m.oy) / m.th;
  // Phrased as a negated range check so that NaN also returns false, and so the casts below get
  // values they can hold.
  if (!(fx >= 0 && fx < float(m.cols) && fy >= 0 && fy < float(m.rows))) return false;
  // For very large maps float(m.cols) can round up past the real count; the cap keeps the index
  // inside the row.
  const int32_t i = std::min(int32_t(fx), m.cols - 1), j = std::min(int32_t(fy), m.rows - 1);
  PreciseTile tile;
  if (!SolidTile(m, i, j, &tile)) return false;
  if (!m.precise) return true;
  // The point's place across the cell, carried onto the turned sheet corners.
  const float ax = fx - float(i), ay = fy - float(j);
  const float* c = tile.source;
  // Walks from corner 0 along the top edge by ax and down the left edge by ay. Take a mirrored
  // 16-pixel tile at (54, 18): corner 0 is (70, 18), so ax 0.25 and ay 0.5 give (66, 26).
  float sx = std::nearbyint(c[0] + (c[2] - c[0]) * ax + (c[6] - c[0]) * ay);
  float sy = std::nearbyint(c[1] + (c[3] - c[1]) * ax + (c[7] - c[1]) * ay);
  // Whatever the turn, the smallest coordinates are the tile's top-left on the sheet.
  const float x0 = std::min({c[0], c[2], c[4], c[6]}), y0 = std::min({c[1], c[3], c[5], c[7]});
  // In that mirrored tile ax 0 lands on x 70, one past its last pixel; the clamp brings it to 69
  // so no neighbouring image is read.
  sx = std::clamp(sx, x0, x0 + m.tw - 1);
  sy = std::clamp(sy, y0, y0 + m.th - 1);
  return m.sheet->PointInMask(sx, sy, m.sheetMask, 1.0f, 1.0f, false);
}

// Needs only the element and its layer, so it also succeeds for a map without cells or tile set.
// On false the outputs are left untouched.
bool Tilemap_Position(int32_t tilemap, float* x, float* y) {
  CLayer* layer = nullptr;
  LayerElementBase* e = Layer_FindElement(Layer_GetTargetRoom(), tilemap, &layer);
  if (e == nullptr || e->kind != uint32_t(LayerElementKind::kTilemap) || layer == nullptr) return false;
  *x = static_cast<LayerTilemapElement*>(e)->x + layer->xoffset;
  *y = static_cast<LayerTilemapElement*>(e)->y + layer->yoffset;
  return true;
}
