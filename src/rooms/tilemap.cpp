// Tilemap cells, animation and drawing (see tilemap.h).
#include "rooms/tilemap.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include "drawing/draw_state.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "objects/collision_queries.h"
#include "rooms/background.h"

namespace {

// Draws tile grids and answers which cell lies under a point. Tilemap_EnsureCells comes first
// wherever cells are read, because a grid may still be packed; each word is then masked, and
// Tileset_ImageOf turns its index and the frame into an image number, 0 meaning nothing to draw.
// ChooseSource decides once per draw between writing quads straight into the vertex batch
// (WriteTile) and drawing image parts one at a time (DrawTilePart). The global mask is shared by
// tilemap and single-tile drawing, while Tilemap_InstallHooks connects drawing, animation and
// collision to the rest of the engine.
uint32_t g_globalMask = 0x7FFFFFFFu;

// A float turned into a whole number within [lo, hi]; NaN gives lo. Clamping
// comes first, so far positions never overflow the conversion.
int64_t ClampToRange(double v, int64_t lo, int64_t hi) {
  if (!(v == v)) return lo;
  v = std::clamp(v, double(lo), double(hi));
  return int64_t(v);
}

// Where a tile set's tile images lie in the texture, as the batched path
// needs it, or that they must be drawn one by one.
struct TileSource {
  enum Mode { kNone, kBatched, kOneByOne } mode = kNone;
  GPUTexture* texture = nullptr;
  float uStart = 0, uStep = 0, uWidth = 0;
  float vStart = 0, vStep = 0, vHeight = 0;
  float cx = 1, cy = 1;  // page size over bounding size (one-by-one path)
};

bool GridUsable(const CBackground* b) { return b->tileWidth > 0 && b->tileHeight > 0 && b->tileColumns > 0; }

// Tries the tile set's own texture first and its page entry second. kNone, the starting value,
// tells the callers to draw nothing.
TileSource ChooseSource(CBackground* b) {
  TileSource s;
  if (!GridUsable(b)) return s;
  const float tw = float(b->tileWidth), th = float(b->tileHeight);
  const float bx = float(b->tileBorderX), by = float(b->tileBorderY);
  // A texture that fails to load does not end the search: control falls through to the page entry
  // below.
  if (b->texture >= 0 && GR_Texture_EnsureLoaded(b->texture, false, false, false, true)) {
    TextureEntry* t = GR_Texture_Exists(b->texture);
    if (t == nullptr || t->texture == nullptr) return s;
    s.mode = TileSource::kBatched;
    s.texture = t->texture;
    // Measured against the texture's own size (a padded texture is larger
    // than the image).
    s.uStart = bx * t->recipWidth, s.uStep = (2 * bx + tw) * t->recipWidth, s.uWidth = tw * t->recipWidth;
    // Each image has a border on both sides, so the pitch is 2 * border + tile. With 32-pixel
    // tiles, border 2 and a texture 256 high, row 3 starts at (2 + 3 * 36) / 256 = 110 / 256.
    s.vStart = by * t->recipHeight, s.vStep = (2 * by + th) * t->recipHeight, s.vHeight = th * t->recipHeight;
    return s;
  }
  const TPE* pe = b->pageEntry;
  if (pe == nullptr || pe->ow <= 0 || pe->oh <= 0 || pe->CropWidth <= 0 || pe->CropHeight <= 0) return s;
  // Page pixels per image pixel: 1 unless the page was scaled down. Measured
  // against the cropped size, so that trimming alone scales nothing.
  s.cx = float(pe->w) / float(pe->CropWidth);
  s.cy = float(pe->h) / float(pe->CropHeight);
  const int page = TPE_Texture(pe);
  const bool loaded = page >= 0 && GR_Texture_EnsureLoaded(page, false, false, false, true);
  // Trimming moves or shortens the stored image, so a tile's place in the full image no longer
  // matches its place on the page. The batched arithmetic below assumes that match.
  const bool trimmed = pe->xoffset != 0 || pe->yoffset != 0 || pe->CropWidth != pe->ow || pe->CropHeight != pe->oh;
  TextureEntry* t = loaded ? GR_Texture_Exists(page) : nullptr;
  if (t == nullptr || t->texture == nullptr || trimmed) {
    s.mode = TileSource::kOneByOne;
    return s;
  }
  s.mode = TileSource::kBatched;
  s.texture = t->texture;
  const float gu = bx * t->recipWidth * s.cx, gv = by * t->recipHeight * s.cy;
  s.uWidth = tw * t->recipWidth * s.cx;
  s.vHeight = th * t->recipHeight * s.cy;
  // The same layout as above, but shifted by the image's place on the page and scaled by cx and
  // cy, since borders and tiles shrink with the page.
  s.uStart = float(pe->x) * t->recipWidth + gu;
  s.vStart = float(pe->y) * t->recipHeight + gv;
  s.uStep = 2 * gu + s.uWidth;
  s.vStep = 2 * gv + s.vHeight;
  return s;
}

// The six vertices of one tile (two triangles) with its image's corners
// turned by the word's flags. colours: top-left, top-right, bottom-right,
// bottom-left.
void WriteTile(Vertex24* v, const TileSource& s, uint32_t columns, uint32_t image, uint32_t word, float x0, float y0,
               float tw, float th, float z, const uint32_t* colours) {
  // Images are numbered row by row: with 8 columns, image 10 is column 2, row 1. The caller must
  // pass a column count above zero.
  float uL = float(image % columns) * s.uStep + s.uStart, uR = uL + s.uWidth;
  float vT = float(image / columns) * s.vStep + s.vStart, vB = vT + s.vHeight;
  // Mirror and flip swap the edges before the corners are turned, so both act on the unrotated
  // image.
  if ((word & kTileMirror) != 0) std::swap(uL, uR);
  if ((word & kTileFlip) != 0) std::swap(vT, vB);
  // Corner texture coordinates: top-left, top-right, bottom-left, bottom-right.
  float tl[2] = {uL, vT}, tr[2] = {uR, vT}, bl[2] = {uL, vB}, br[2] = {uR, vB};
  if ((word & kTileRotate) != 0) {
    // A quarter turn clockwise: each screen corner shows the image corner
    // counter-clockwise from it.
    tl[0] = uL, tl[1] = vB;
    tr[0] = uL, tr[1] = vT;
    bl[0] = uR, bl[1] = vB;
    br[0] = uR, br[1] = vT;
  }
  const float x1 = x0 + tw, y1 = y0 + th;
  v[0] = {tl[0], tl[1], colours[0], x0, y0, z};
  v[1] = {tr[0], tr[1], colours[1], x1, y0, z};
  v[2] = {bl[0], bl[1], colours[3], x0, y1, z};
  // The two triangles share the top-right to bottom-left edge, so those two corners are written
  // twice.
  v[3] = v[2];
  v[4] = v[1];
  v[5] = {br[0], br[1], colours[2], x1, y1, z};
}

// One tile drawn as a part of the tile set's image (trimmed pages, pages not
// loaded yet). (x, y): the cell's top-left corner.
void DrawTilePart(CBackground* b, const TileSource& s, uint32_t image, uint32_t word, float x, float y,
                  uint32_t colour, float alpha) {
  const uint32_t columns = uint32_t(b->tileColumns);
  const float tw = float(b->tileWidth), th = float(b->tileHeight);
  const float left = float(image % columns) * (2 * float(b->tileBorderX) + tw) * s.cx + float(b->tileBorderX) * s.cx;
  const float top = float(image / columns) * (2 * float(b->tileBorderY) + th) * s.cy + float(b->tileBorderY) * s.cy;
  const float mx = (word & kTileMirror) != 0 ? -1.0f : 1.0f;
  const float my = (word & kTileFlip) != 0 ? -1.0f : 1.0f;
  const bool rotate = (word & kTileRotate) != 0;
  const float hw = tw / 2, hh = th / 2;
  float dx, dy;
  // The start point moves to the corner from which the turned and mirrored image grows back over
  // the cell. For a 16 by 16 tile with no other flags, that is (x + 16, y) when rotated; unrotated
  // but mirrored, it is also (x + 16, y).
  if (rotate) {
    dx = x + hh + hh * my;
    dy = y + hw - hw * mx;
  } else {
    dx = x + hw - hw * mx;
    dy = y + hh - hh * my;
  }
  // The source size is in page pixels (tw * cx), so dividing the scale by cx brings the drawn size
  // back to tw. A negative scale does the mirroring.
  b->DrawPart(left, top, tw * s.cx, th * s.cy, dx, dy, mx / s.cx, my / s.cy, rotate ? -90.0f : 0.0f, colour, colour,
              colour, colour, alpha);
}

}  // namespace

uint32_t Tilemap_GetGlobalMask() { return g_globalMask; }
void Tilemap_SetGlobalMask(uint32_t mask) { g_globalMask = mask; }

bool Tilemap_EnsureCells(LayerTilemapElement* e) {
  if (e == nullptr) return false;
  // A grid without area counts as success with no cells, so a true result does not promise that
  // there is a cell to read.
  if (e->width <= 0 || e->height <= 0) {
    e->cells.clear();
    return true;
  }
  // Multiplied in 64 bits: 65536 by 65536 would overflow 32 bits before the limit could be tested.
  const int64_t count = int64_t(e->width) * int64_t(e->height);
  // A matching size means the cells are already decoded, possibly edited since, and must not be
  // overwritten from the packed copy.
  if (int64_t(e->cells.size()) == count) return true;
  if (count > kTilemapMaxCells) return false;
  std::vector<uint32_t> words;
  // Checked when the room was read: a short run leaves the rest empty.
  Tilemap_Unpack(e->packed.data(), e->packed.size(), e->width, e->height, words);
  words.resize(size_t(count), 0);
  e->cells = std::move(words);
  return true;
}

// The new grid is built completely before the element is touched, so the failures handled here
// leave the old size and tiles in place.
bool Tilemap_Resize(LayerTilemapElement* e, int32_t width, int32_t height) {
  if (e == nullptr) return false;
  if (width == e->width && height == e->height) return true;
  width = std::max(width, 1);
  height = std::max(height, 1);
  const int64_t count = int64_t(width) * int64_t(height);
  // The old cells must be decoded while width and height still describe them; the copy below reads
  // them by the old row length.
  if (count > kTilemapMaxCells || !Tilemap_EnsureCells(e)) return false;
  std::vector<uint32_t> grid;
  try {
    grid.assign(size_t(count), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  const int32_t oldW = std::max(e->width, 0), oldH = std::max(e->height, 0);
  // Only the overlap is copied. Going from 10 by 5 to 6 by 8 copies 5 rows of 6 words, with row 2
  // moving from offset 20 to offset 12.
  const int32_t rows = std::min(height, oldH), cols = std::min(width, oldW);
  for (int32_t r = 0; r < rows; ++r)
    std::copy_n(e->cells.begin() + int64_t(r) * oldW, cols, grid.begin() + int64_t(r) * width);
  e->cells = std::move(grid);
  // The packed copy describes the old grid, so it is dropped along with the old size.
  e->packed.clear();
  e->width = width;
  e->height = height;
  return true;
}

uint32_t Tileset_ImageOf(const CBackground* b, uint32_t index, int32_t frame) {
  if (b == nullptr || index == 0 || b->tileFrames == nullptr || b->framesPerTile <= 0 || b->tileCount <= 0)
    return 0;
  if (index >= uint32_t(b->tileCount) || frame < 0 || frame >= b->framesPerTile) return 0;
  // The table holds framesPerTile entries for each tile in turn: with 4 frames per tile, index 5
  // at frame 2 reads entry 22.
  return b->tileFrames[size_t(index) * size_t(b->framesPerTile) + size_t(frame)];
}

TilemapCellAt Tilemap_CellAtPixel(const LayerTilemapElement* e, const CLayer* layer, const CBackground* b, float px,
                                  float py) {
  TilemapCellAt at;
  if (e == nullptr || b == nullptr || b->tileWidth <= 0 || b->tileHeight <= 0 || e->width <= 0 || e->height <= 0)
    return at;
  const float ox = e->x + (layer != nullptr ? layer->xoffset : 0.0f);
  const float oy = e->y + (layer != nullptr ? layer->yoffset : 0.0f);
  const float tw = float(b->tileWidth), th = float(b->tileHeight);
  const float dx = px - ox, dy = py - oy;
  // Written so that a NaN lands outside.
  if (!(dx >= 0 && dx < tw * float(e->width) && dy >= 0 && dy < th * float(e->height))) return at;
  at.inside = true;
  // With the origin at 100 and 16-pixel tiles, px 150 gives 50 / 16 = 3.125, so column 3. Rounding
  // in the reciprocal can reach the width itself, hence the inclusive upper bound; CellIndex in
  // the built-ins pulls that back before reading a cell.
  at.column = int32_t(ClampToRange(std::floor((1.0f / tw) * dx), 0, e->width));
  at.row = int32_t(ClampToRange(std::floor((1.0f / th) * dy), 0, e->height));
  return at;
}

void Tilemap_Animate(LayerTilemapElement* e, double fps) {
  const CBackground* b = Background_Get(e->tileSet);
  if (b == nullptr || b->framesPerTile <= 0 || b->frameLength <= 0 || !(fps > 0)) return;
  const double n = double(b->framesPerTile);
  // frameLength is in microseconds. At 100000 and 60 game frames a second, one step adds 10 / 60,
  // about 0.167 of a tile frame; the fraction is kept in the element between steps.
  double f = std::fmod(double(e->frame) + 1000000.0 / double(b->frameLength) / fps, n);
  // Also catches NaN and a negative stored frame, which fmod would pass on.
  if (!(f >= 0 && f < n)) f = 0;
  e->frame = float(f);
  if (e->frame >= float(n)) e->frame = 0;  // rounded up to the count in single precision
}

void Tilemap_Draw(const VisibleRect& rect, CLayer* layer, LayerTilemapElement* e, float x, float y, float depth) {
  CBackground* b = e != nullptr ? Background_Get(e->tileSet) : nullptr;
  if (b == nullptr || !Tilemap_EnsureCells(e) || e->cells.empty()) return;
  const TileSource s = ChooseSource(b);
  if (s.mode == TileSource::kNone) return;
  const float ox = layer != nullptr ? layer->xoffset + e->x : x;
  const float oy = layer != nullptr ? layer->yoffset + e->y : y;
  const uint32_t mask = e->dataMask & g_globalMask;
  // The fraction is cut off, so 2.9 shows frame 2. Frames of -1 and below, and NaN, become -1,
  // which Tileset_ImageOf answers with 0.
  const int32_t frame = int32_t(ClampToRange(e->frame, -1, INT32_MAX));
  const int32_t tw = b->tileWidth, th = b->tileHeight;
  const uint32_t columns = uint32_t(b->tileColumns);

  if (s.mode == TileSource::kOneByOne) {
    // This path visits the whole grid, without the culling used for batches.
    for (int32_t r = 0; r < e->height; ++r) {
      for (int32_t c = 0; c < e->width; ++c) {
        const uint32_t word = e->cells[size_t(int64_t(r) * e->width + c)] & mask;
        const uint32_t image = Tileset_ImageOf(b, word & kTileIndexMask, frame);
        if (image == 0) continue;
        DrawTilePart(b, s, image, word, ox + float(c) * float(tw), oy + float(r) * float(th), 0xFFFFFFFFu, 1.0f);
      }
    }
    return;
  }

  int64_t c0 = 0, c1 = e->width, r0 = 0, r1 = e->height;
  if (!GR_SpriteCullingOff()) {
    const double ix = double(int64_t(ClampToRange(ox, INT32_MIN, INT32_MAX)));
    const double iy = double(int64_t(ClampToRange(oy, INT32_MIN, INT32_MAX)));
    c0 = ClampToRange((double(rect.left) - ix) / tw, 0, e->width);
    // One extra tile is added before truncation so that a partly visible last column is included;
    // the end is exclusive. With origin 0, 32-pixel tiles and a rectangle from 100 to 420, c0 is 3
    // and c1 is 14, and column 13 covers 416 to 448.
    c1 = ClampToRange((double(rect.right) - ix + tw) / tw, 0, e->width);
    r0 = ClampToRange((double(rect.top) - iy) / th, 0, e->height);
    r1 = ClampToRange((double(rect.bottom) - iy + th) / th, 0, e->height);
  }
  if (c0 >= c1 || r0 >= r1) return;

  uint32_t colours[4];
  // White at full alpha: a whole tilemap ignores the current draw colour, unlike Tileset_DrawTile.
  std::copy_n(GR_Draw_QuadColours(0xFFFFFF, 1.0f), 4, colours);
  const int32_t perReservation = VertexBuilder_GetMaxVertices() / 6;
  // Counts empty cells too, so it is an upper bound on the tiles still to be written and a
  // reservation never needs to exceed it.
  int64_t remaining = (c1 - c0) * (r1 - r0);  // cells not yet visited
  Vertex24* v = nullptr;
  int32_t free = 0;  // tiles left in the current reservation
  for (int64_t r = r0; r < r1; ++r) {
    const uint32_t* row = e->cells.data() + r * e->width;
    const float y0 = oy + float(r) * float(th);
    for (int64_t c = c0; c < c1; ++c, --remaining) {
      const uint32_t word = row[c] & mask;
      const uint32_t image = Tileset_ImageOf(b, word & kTileIndexMask, frame);
      if (image == 0) continue;
      if (free == 0) {
        const int32_t tiles = int32_t(std::min<int64_t>(remaining, perReservation));
        v = reinterpret_cast<Vertex24*>(
            VertexBuilder_Alloc(PR_TRIANGLELIST, s.texture, kBuiltinStride24, tiles * 6));
        // A new reservation is requested only when the last one is used up, so leaving here
        // strands no reserved vertices.
        if (v == nullptr) return;
        free = tiles;
      }
      WriteTile(v, s, columns, image, word, ox + float(c) * float(tw), y0, float(tw), float(th), depth, colours);
      v += 6;
      --free;
    }
  }
  // Empty cells leave part of the last reservation unwritten. If 100 tiles were reserved and 70
  // written, 180 vertices go back.
  if (free > 0) VertexBuilder_Unreserve(free * 6);
}

void Tileset_DrawTile(const VisibleRect* rect, CBackground* b, uint32_t word, int32_t frame, float x, float y,
                      float depth) {
  // framesPerTile is the divisor of the remainder below, so it must be above zero.
  if (rect == nullptr || b == nullptr || b->framesPerTile <= 0) return;
  const TileSource s = ChooseSource(b);
  if (s.mode == TileSource::kNone) return;
  // Any frame, negative ones too, is brought into the tile's own entries.
  frame %= b->framesPerTile;
  // The C++ remainder keeps the sign of the left side: with 4 frames, -1 stays -1 and becomes 3
  // here.
  if (frame < 0) frame += b->framesPerTile;
  // No tilemap is involved, so only the global mask applies, not an element's dataMask.
  word &= g_globalMask;
  const uint32_t image = Tileset_ImageOf(b, word & kTileIndexMask, frame);
  if (image == 0) return;
  const uint32_t colour = GR_Draw_Get_Colour() & 0xFFFFFFu;
  const float alpha = GR_Draw_Get_Alpha();
  if (s.mode == TileSource::kOneByOne) {
    DrawTilePart(b, s, image, word, x, y, colour, alpha);
    return;
  }
  uint32_t colours[4];
  std::copy_n(GR_Draw_QuadColours(colour, alpha), 4, colours);
  auto* v = reinterpret_cast<Vertex24*>(VertexBuilder_Alloc(PR_TRIANGLELIST, s.texture, kBuiltinStride24, 6));
  if (v == nullptr) return;
  WriteTile(v, s, uint32_t(b->tileColumns), image, word, x, y, float(b->tileWidth), float(b->tileHeight), depth,
            colours);
}

void Layer_DrawTilemap(const VisibleRect& rect, CLayer* layer, LayerElementBase* element) {
  // The kind test must come before the cast, since the hook receives any element by its base type.
  if (element == nullptr || element->kind != uint32_t(LayerElementKind::kTilemap)) return;
  Tilemap_Draw(rect, layer, static_cast<LayerTilemapElement*>(element), 0, 0, GR_GetDepth());
}

// Each hook set is read, changed in its tilemap slots and written back whole, so that hooks
// already set for other purposes survive.
void Tilemap_InstallHooks() {
  LayerDrawHooks draw = Layer_DrawHooks();
  draw.drawTilemap = Layer_DrawTilemap;
  Layer_SetDrawHooks(draw);
  Layer_SetTilemapAnimateHook(Tilemap_Animate);
  CollisionQueryHooks queries = Collision_GetQueryHooks();
  queries.point = Tilemap_CollisionPoint;
  queries.rect = Tilemap_CollisionRect;
  queries.line = Tilemap_CollisionLine;
  queries.instancePlace = Tilemap_InstancePlace;
  queries.position = Tilemap_Position;
  Collision_SetQueryHooks(queries);
}
