// The two vector payload readers (SWF timelines and SVG frame tables), the
// gradient ramps and the SWF bitmaps they make, and the vertex counting the
// mesh cache sizes its meshes by.
//
// Every count is checked against the bytes left before anything is sized by
// it, and every index (triangle, edge, fill, line, item, shape) against what
// it indexes, so a damaged payload is refused whole: the reader returns false
// and the sprite keeps no vector data.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/byte_reader.h"
#include "base/console.h"
#include "core/memory_manager.h"
#include "drawing/sprite.h"
#include "drawing/vector_sprite.h"
#include "drawing/vector_sprite_cache.h"
#include "gfx/image_decode.h"
#include "gfx/texture_table.h"
#include "io/load_save.h"

namespace {

constexpr int kFormatRGBA8 = 6;            // texture format of ramps and bitmaps
constexpr int kRadialSide = 64;            // radial ramps are 64 x 64
constexpr float kRadialRadius = 31.0f;     // distance of ramp end from the centre pixel
constexpr float kTwipsToPixels = 0.05f;    // SWF coordinates are twentieths of a pixel
constexpr uint32_t kJpegTablesFlag = 0x80000000u;

// The smallest record of each kind, so a count can be checked against the
// bytes left before anything is allocated for it.
constexpr uint64_t kMinItem = 8, kMinGroup = 12, kMinSubshape = 36, kMinShape = 20, kMinFrame = 20;
// A display item is 25 words: drawn flag, item, depth and clip depth (4), multipliers (4), offsets
// (4), bounds (4) and a matrix (9). ReadSwfData divides the bytes left by this, so it has to
// change together with the fields read there.
constexpr uint64_t kDisplayItemBytes = 25 * 4;

// Nine floats are consumed although only six are kept: the last three are read just to advance the
// reader. v[2] and v[5] are the translations, and every element not assigned here keeps its
// identity value.
void ReadMatrix(ByteReader& r, Matrix4* m) {
  float v[9];
  for (float& f : v) f = r.F32();
  Matrix_Identity(m);
  m->m[0] = v[0], m->m[4] = v[1], m->m[12] = v[2];
  m->m[1] = v[3], m->m[5] = v[4], m->m[13] = v[5];
}

// The byte count is worked out in 64 bits because a 32-bit product could wrap: 0x20000000 pairs
// times 8 would come out as 0 and pass the check, and the resize would then ask for gigabytes.
bool ReadFloats(ByteReader& r, uint32_t pairs, std::vector<float>* out) {
  if (!r.Has(uint64_t(pairs) * 8)) return false;
  out->resize(size_t(pairs) * 2);
  for (float& f : *out) f = r.F32();
  return r.Ok();
}

// `n` tuples of `arity` 16-bit indices, one word each; every index below `limit`.
bool ReadIndices(ByteReader& r, uint32_t n, int arity, uint32_t limit, std::vector<uint16_t>* out) {
  if (!r.Has(uint64_t(n) * uint64_t(arity) * 4)) return false;
  out->resize(size_t(n) * size_t(arity));
  for (uint16_t& v : *out) {
    // The upper half of each word is dropped before the limit test, so it is the stored 16-bit
    // value that is checked. A limit of 0 refuses any index but still accepts an empty list.
    v = uint16_t(r.U32() & 0xFFFF);
    if (v >= limit) return false;
  }
  return r.Ok();
}

// What the nested readers need to know about the payload around them. An SVG read leaves version
// at 4 and relies on svg to turn on the optional parts, so a new version test usually needs a
// c.svg term beside it.
struct ReadContext {
  CSprite* sprite = nullptr;
  int32_t version = 4;
  bool svg = false;
  std::vector<SwfItem>* items = nullptr;  // SWF: the items read so far
};

// Reads all the counts first and then the arrays in payload order. The group's fills and line
// colours must already be sized, because both style numbers are checked against them here.
bool ReadSubshape(ByteReader& r, const ReadContext& c, const VectorStyleGroup& g, VectorSubshape* s) {
  r.U32();  // value 0
  s->fillStyle = r.S32();
  s->lineStyle = r.S32();
  uint32_t n[13] = {};
  for (int i = 0; i < 6; i++) n[i] = r.U32();
  // Fill fringes come with SWF version 5 and line fringes with version 6; SVG has both. Where the
  // count words are absent, n stays 0 and the array reads below consume nothing, so one code path
  // serves every version.
  const bool fringes = c.svg || c.version >= 5, lineFringes = c.svg || c.version >= 6;
  if (fringes) n[6] = r.U32(), n[7] = r.U32();
  if (lineFringes) n[8] = r.U32(), n[9] = r.U32();
  if (!r.Ok()) return false;
  // -1 means the subshape has no fill or no line; anything lower, or past the end of the group's
  // list, refuses the payload.
  if (s->fillStyle < -1 || s->fillStyle >= int32_t(g.fills.size())) return false;
  if (s->lineStyle < -1 || s->lineStyle >= int32_t(g.lineColours.size())) return false;
  const uint32_t points = n[0], colours = n[1], edges = n[2], tris = n[3], linePoints = n[4], lineTris = n[5];
  const uint32_t fringeEdges = n[6], fringeOffsets = n[7], lineFringeEdges = n[8], lineFringeOffsets = n[9];
  if (!ReadFloats(r, points, &s->points)) return false;
  if (!r.Has(uint64_t(colours) * 4)) return false;
  s->colours.resize(colours);
  for (uint32_t& v : s->colours) v = r.U32();
  // A fringe point exists for every fringe offset, so fringe edges index
  // both the points and the offsets.
  const uint32_t fringeLimit = std::min(points, fringeOffsets);
  // Line fringe edges follow the same rule as fill fringes: with 10 line points and 6 offsets, the
  // highest index allowed is 5.
  const uint32_t lineFringeLimit = std::min(linePoints, lineFringeOffsets);
  // The calls run left to right in the order the arrays are stored, and the first failure stops
  // the chain. Reordering them would read one array's bytes as another's.
  return ReadIndices(r, edges, 2, points, &s->edges) && ReadIndices(r, tris, 3, points, &s->triangles) &&
         ReadFloats(r, linePoints, &s->linePoints) &&
         ReadIndices(r, lineTris, 3, linePoints, &s->lineTriangles) &&
         ReadIndices(r, fringeEdges, 2, fringeLimit, &s->fringeEdges) &&
         ReadFloats(r, fringeOffsets, &s->fringeOffsets) &&
         ReadIndices(r, lineFringeEdges, 2, lineFringeLimit, &s->lineFringeEdges) &&
         ReadFloats(r, lineFringeOffsets, &s->lineFringeOffsets);
}

// Bakes the gradient into a texture held by the fill: a 256 x 1 strip for linear, a square for
// radial. Other gradient kinds get none. The texture is released by ~VectorSpriteData, not by the
// fill itself.
void MakeRamp(VectorFillStyle* f) {
  std::vector<uint32_t> px;
  int w = 0, h = 0;
  if (f->gradientKind == VGRADIENT_LINEAR) {
    w = 256, h = 1;
    px.resize(256);
    for (int t = 0; t < 256; t++) px[size_t(t)] = Gradient_SampleRamp(*f, t);
  } else if (f->gradientKind == VGRADIENT_RADIAL) {
    w = h = kRadialSide;
    px.resize(size_t(w * h));
    for (int row = 0; row < h; row++)
      for (int col = 0; col < w; col++) {
        float x = float(col) - kRadialRadius, y = float(row) - kRadialRadius;
        // The centre is pixel (31, 31). A pixel 15 to its right gives 15 / 31 * 255, so t = 123.
        // Column 63 is 32 away and gives 263, as do the corners with still more;
        // Gradient_SampleRamp clamps these to 255, so the last colour fills the outside.
        int t = int(std::sqrt(x * x + y * y) / kRadialRadius * 255.0f);
        px[size_t(row * w + col)] = Gradient_SampleRamp(*f, t);
      }
  } else {
    return;
  }
  f->rampTexture = GR_Texture_CreateFromPixels(w, h, reinterpret_cast<const uint8_t*>(px.data()), px.size() * 4,
                                               kFormatRGBA8, 0);
}

// Returns null for an unknown kind while *ok still reports only the reader's state, so such a fill
// does not refuse the payload. Its slot stays in the list to keep the numbering, and users of
// g.fills must test for null.
std::unique_ptr<VectorFillStyle> ReadFill(ByteReader& r, const ReadContext& c, bool* ok) {
  int32_t kind = r.S32();
  auto f = std::make_unique<VectorFillStyle>();
  f->kind = kind;
  switch (kind) {
    case VFILL_SOLID:
      f->colour = r.U32();
      break;
    case VFILL_GRADIENT: {
      f->gradientKind = r.S32();
      // -1 marks a fill whose payload carries no such word. MakeRamp runs only for a negative
      // value, so SWF fills before version 8 get a ramp built here, while SVG fills never do.
      f->rampTpe = (c.svg || c.version >= 8) ? r.S32() : -1;
      ReadMatrix(r, &f->matrix);
      uint32_t stops = r.Count(8);
      if (!r.Ok()) break;
      f->stops.resize(stops);
      for (GradientStop& s : f->stops) s.ratio = r.S32(), s.colour = r.U32();
      if (r.Ok() && !c.svg && f->rampTpe < 0) MakeRamp(f.get());
      break;
    }
    case VFILL_BITMAP:
      f->bitmapKind = r.S32();
      f->bitmapId = r.S32();
      ReadMatrix(r, &f->matrix);
      // Only an earlier item can hold the bitmap; SVG bitmaps are never drawn.
      if (!c.svg && c.items) {
        // The item being read is appended only after its shape is complete, so this search covers
        // strictly earlier items. If two bitmaps share an id, the first one wins. Without a match
        // bitmapItem keeps its default.
        for (size_t i = 0; i < c.items->size(); i++)
          if ((*c.items)[i].id == f->bitmapId && (*c.items)[i].kind == SWF_ITEM_BITMAP) {
            f->bitmapItem = int32_t(i);
            break;
          }
      }
      break;
    default:
      f.reset();
      break;
  }
  *ok = r.Ok();
  return f;
}

// Reads the bounds, then each style group in the order fills, line colours, subshapes. The
// subshapes come last because they are checked against the other two. The vertex totals are
// computed once everything has been read.
bool ReadShape(ByteReader& r, const ReadContext& c, VectorShape* shape) {
  shape->left = r.F32(), shape->right = r.F32(), shape->top = r.F32(), shape->bottom = r.F32();
  uint32_t groups = r.Count(kMinGroup);
  if (!r.Ok()) return false;
  shape->groups.resize(groups);
  for (VectorStyleGroup& g : shape->groups) {
    uint32_t fills = r.U32(), lines = r.U32(), subs = r.U32();
    // Each fill takes at least its kind word, so the bytes left divided by 4 bound the count. The
    // line and subshape counts were read at the same time but are tested later, when the bytes
    // before them have been consumed.
    if (!r.Ok() || fills > r.Left() / 4) return false;
    g.fills.resize(fills);
    for (auto& f : g.fills) {
      bool ok = false;
      f = ReadFill(r, c, &ok);
      if (!ok) return false;
    }
    if (lines > r.Left() / 4) return false;
    g.lineColours.resize(lines);
    for (uint32_t& v : g.lineColours) v = r.U32();
    if (!r.Ok() || subs > r.Left() / kMinSubshape) return false;
    g.subshapes.resize(subs);
    for (VectorSubshape& s : g.subshapes)
      if (!ReadSubshape(r, c, g, &s)) return false;
  }
  VectorShape_CountVertices(shape);
  return true;
}

// The masks that close both payloads: count, the sprite size, then byte runs.
struct MaskBlock {
  uint32_t count = 0;
  int32_t width = 0, height = 0;
  std::vector<const uint8_t*> data;
  std::vector<int32_t> sizes;
};

bool ReadMaskHeader(ByteReader& r, MaskBlock* m) {
  m->count = r.Count(4);
  m->width = r.S32();
  m->height = r.S32();
  return r.Ok();
}

// Fills in the runs announced by ReadMaskHeader. The pointers refer into the payload and nothing
// is copied, so the payload must stay alive until LoadRleMasks has been called.
bool ReadMaskRuns(ByteReader& r, MaskBlock* m) {
  m->data.resize(m->count);
  m->sizes.resize(m->count);
  for (uint32_t i = 0; i < m->count; i++) {
    uint32_t length = r.U32();
    if (!r.Ok() || length > 0x7FFFFFF0u) return false;
    m->sizes[i] = int32_t(length);
    // Runs are padded to a multiple of 4 in the payload: a length of 5 consumes 8 bytes, while
    // sizes keeps 5. The cap above lets the length fit an int32_t.
    m->data[i] = r.Bytes((uint64_t(length) + 3) & ~uint64_t(3));
    if (!m->data[i]) return false;
  }
  return true;
}

float CornerDistance(float ox, float oy, float x, float y) { return std::sqrt((x - ox) * (x - ox) + (y - oy) * (y - oy)); }

// The sprite fields both readers set once the payload was read whole.
void SetSpriteFields(CSprite* s, const MaskBlock& masks, float box[4] /* l, r, t, b */, int32_t fallbackW,
                     int32_t fallbackH, int32_t frames, int xorigin, int yorigin) {
  // A sprite marked as loaded from file keeps its own bounding box, origin, preload flag and
  // collision kind; only the size, masks, frame count and transparency are set from the payload.
  const bool fromFile = s->m_loadedFromFile;
  if (!fromFile) {
    s->m_bboxMode = BBOX_AUTOMATIC;
    s->m_preload = true;
    // box is ordered left, right, top, bottom, but the sprite's box takes left, top, right,
    // bottom, hence the swapped middle indices.
    s->m_bbox = {box[0], box[2], box[1], box[3]};
    s->m_xorigin = xorigin;
    s->m_yorigin = yorigin;
  }
  if (masks.count > 0) {
    s->m_width = masks.width;
    s->m_height = masks.height;
    if (!fromFile) s->m_collisionKind = COLLISION_PRECISE;
    s->LoadRleMasks(masks.data.data(), masks.sizes.data(), int(masks.count));
  } else {
    s->m_width = fallbackW;
    s->m_height = fallbackH;
    if (!fromFile) s->m_collisionKind = COLLISION_RECTANGLE;
  }
  s->m_numFrames = frames;
  s->m_transparent = true;
}

void LogDamaged(const CSprite* s, const char* kind) {
  g_pDebugConsole->Output("Vector sprite %s: damaged %s shape data, nothing is drawn\n",
                          s->m_name ? s->m_name : "", kind);
}

}  // namespace

// ---------------------------------------------------------------------------
// Ramps and counts
// ---------------------------------------------------------------------------

uint32_t Gradient_SampleRamp(const VectorFillStyle& g, int t) {
  if (g.stops.empty()) return 0;
  t = std::clamp(t, 0, 255);
  if (t < g.stops[0].ratio) return g.stops[0].colour;
  // Stops at the first ratio that is not below t, so t lies between stops i - 1 and i. Two equal
  // ratios can only meet here when t equals the first stop's ratio; the division is then skipped
  // and the earlier colour is used.
  size_t i = 1;
  while (i < g.stops.size() && g.stops[i].ratio < t) i++;
  if (i >= g.stops.size()) return g.stops.back().colour;
  const int64_t r0 = g.stops[i - 1].ratio, r1 = g.stops[i].ratio;
  // f is a weight from 0 to 256. With stops at 64 and 192, t = 96 gives 32 * 256 / 128 = 64; a
  // channel going from 100 to 200 becomes (200 * 64 >> 8) + (100 * 192 >> 8) = 50 + 75 = 125.
  const int64_t f = r1 == r0 ? 0 : ((int64_t(t) - r0) * 256) / (r1 - r0);
  const uint32_t oldC = g.stops[i - 1].colour, newC = g.stops[i].colour;
  uint32_t out = 0;
  for (int k = 0; k < 4; k++) {
    int64_t o = (oldC >> (8 * k)) & 0xFF, n = (newC >> (8 * k)) & 0xFF;
    int64_t v = ((n * f) >> 8) + ((o * (256 - f)) >> 8);
    out |= uint32_t(v & 0xFF) << (8 * k);
  }
  return out;
}

// Sums what the shape needs as unindexed triangles, with and without antialiasing. Each fringe
// edge adds two triangles: 10 triangles with 4 fringe edges need 30 vertices plain and 54
// antialiased. Drawing code that emits more per edge must change this too.
void VectorShape_CountVertices(VectorShape* shape) {
  int64_t t = 0, e = 0;
  shape->textured = false;
  for (const VectorStyleGroup& g : shape->groups)
    for (const VectorSubshape& s : g.subshapes) {
      const VectorFillStyle* fill =
          s.fillStyle >= 0 && size_t(s.fillStyle) < g.fills.size() ? g.fills[size_t(s.fillStyle)].get() : nullptr;
      // A subshape without a fill, or whose fill was of an unknown kind and is null, adds no fill
      // vertices, but its line part is still counted below.
      if (fill && s.TriangleCount() > 0) {
        t += s.TriangleCount();
        e += 2 * int64_t(s.FringeEdgeCount());
        // A gradient needs a texture only when the subshape brings no colours of its own; a bitmap
        // fill always does.
        if ((fill->kind == VFILL_GRADIENT && s.colours.empty()) || fill->kind == VFILL_BITMAP)
          shape->textured = true;
      }
      if (s.lineStyle >= 0 && s.LineTriangleCount() > 0) {
        t += s.LineTriangleCount();
        e += 2 * int64_t(s.LineFringeEdgeCount());
      }
    }
  // Counts come from a payload checked against its size, so they fit.
  shape->vertexCount = int32_t(std::min<int64_t>(3 * t, INT32_MAX));
  shape->vertexCountAA = int32_t(std::min<int64_t>(3 * (t + e), INT32_MAX));
}

// ---------------------------------------------------------------------------
// SWF bitmaps
// ---------------------------------------------------------------------------

std::vector<uint8_t> Vector_JoinJpegTables(const uint8_t* tables, uint32_t tablesLength, const uint8_t* image,
                                           uint32_t imageLength) {
  // A tables-only stream is SOI, table segments, EOI; the image after it
  // starts with its own SOI. The tables go between the image's SOI and the
  // rest, which is where a complete stream carries them.
  if (tablesLength < 4 || imageLength < 2 || tables[0] != 0xFF || tables[1] != 0xD8 || image[0] != 0xFF ||
      image[1] != 0xD8)
    return {};
  // The closing EOI is cut off, since it would end the joined stream before the image data. The
  // length check above keeps these reads in range: tables of just SOI and EOI give end = 2 and
  // insert nothing.
  uint32_t end = tablesLength;
  if (tables[end - 2] == 0xFF && tables[end - 1] == 0xD9) end -= 2;
  std::vector<uint8_t> out;
  out.reserve(size_t(end) + imageLength);
  out.insert(out.end(), image, image + 2);
  out.insert(out.end(), tables + 2, tables + end);
  out.insert(out.end(), image + 2, image + imageLength);
  return out;
}

void Vector_DecodeSwfBitmap(CSprite* sprite, SwfItem* item, int32_t kind, int32_t width, int32_t height,
                            const uint8_t* const blocks[3], const uint32_t lengths[3], const uint8_t* jpegTables,
                            uint32_t jpegTablesLength) {
  // The texture stays -1 on every early return, and the width and height are written only after a
  // successful decode, so a refused bitmap does not stop the rest of the sprite from loading.
  item->texture = -1;
  if (kind < 0 || kind > 9) return;
  uint8_t* decoded = nullptr;  // from the image decoders (Image_FreePixels)
  std::vector<uint8_t> own;    // raw kinds
  int w = 0, h = 0;
  // The decoders take a signed length, so a larger unsigned one is clamped rather than turned
  // negative.
  const int32_t len1 = int32_t(std::min<uint32_t>(lengths[0], INT32_MAX));
  switch (kind) {
    case 0:
      if (jpegTablesLength == 0) {
        decoded = Image_DecodeJPEGQuiet(blocks[0], len1, &w, &h);
      } else {
        std::vector<uint8_t> joined = Vector_JoinJpegTables(jpegTables, jpegTablesLength, blocks[0], lengths[0]);
        if (!joined.empty()) decoded = Image_DecodeJPEGQuiet(joined.data(), int32_t(joined.size()), &w, &h);
      }
      break;
    case 1:
    case 2:
      decoded = Image_DecodeJPEGQuiet(blocks[0], len1, &w, &h);
      break;
    case 3:
      decoded = Image_DecodePNGOwned(blocks[0], len1, &w, &h, false);
      break;
    case 4:
      decoded = Image_DecodeGIF(blocks[0], len1, &w, &h, false);
      break;
    default: {
      if (width <= 0 || height <= 0 || width > kImageMaxSide || height > kImageMaxSide) return;
      w = width, h = height;
      const uint64_t pixels = uint64_t(w) * uint64_t(h);
      // The size words are checked against the bytes before the pixel buffer
      // they ask for is made: 16384 x 16384 over a few bytes is 1 GiB for nothing.
      const bool paletted = kind == 5 || kind == 8;
      // Paletted rows are padded to 4 bytes in the source but packed in the output: a width of 5
      // reads 8 bytes per row and writes 5 pixels.
      const uint64_t row = (uint64_t(w) + 3) & ~uint64_t(3);
      if (uint64_t(lengths[0]) < (paletted ? row * uint64_t(h) : pixels * 4)) return;
      own.resize(size_t(pixels) * 4);
      if (paletted) {
        const uint32_t paletteSize = lengths[2] / 4;
        for (int y = 0; y < h; y++)
          for (int x = 0; x < w; x++) {
            uint8_t index = blocks[0][uint64_t(y) * row + uint64_t(x)];
            if (index >= paletteSize) return;
            const uint8_t* p = blocks[2] + size_t(index) * 4;
            uint8_t* o = &own[(size_t(y) * size_t(w) + size_t(x)) * 4];
            // Source pixels and palette entries are blue, green, red, alpha; the texture wants red
            // first, so the first and third bytes trade places.
            o[0] = p[2], o[1] = p[1], o[2] = p[0], o[3] = p[3];
          }
      } else {
        for (uint64_t i = 0; i < pixels; i++) {
          const uint8_t* p = blocks[0] + i * 4;
          uint8_t* o = &own[size_t(i) * 4];
          o[0] = p[2], o[1] = p[1], o[2] = p[0], o[3] = p[3];
        }
      }
      break;
    }
  }
  // The payload is outside input: a damaged JPEG is logged with the sprite's
  // name and drawn as nothing, never raised as a script error.
  if (kind <= 2 && !decoded) {
    g_pDebugConsole->Output("Vector sprite %s: a JPEG bitmap is damaged, drawn without it\n",
                            sprite != nullptr && sprite->m_name != nullptr ? sprite->m_name : "<unnamed>");
  }
  // The raw kinds have filled own by now, since their sides are positive. Empty therefore means an
  // image decoder was used, and decoded is either null or a buffer that every path below must
  // free.
  if (own.empty()) {
    if (!decoded) return;
    if (kind == 2) {
      // The alpha plane must give exactly one byte per pixel: a shorter or
      // longer stream is damaged, and the image is refused.
      const uint64_t want = uint64_t(w) * uint64_t(h);
      // The spare byte exposes a stream that is too long: inflate either writes want + 1 bytes or
      // fails to reach its end, and the test below refuses both. With exactly want bytes of room,
      // an overrun would be harder to tell apart.
      std::vector<uint8_t> alpha(size_t(want) + 1);
      z_stream zs{};
      bool good = inflateInit(&zs) == Z_OK;
      if (good) {
        zs.next_in = const_cast<Bytef*>(blocks[1]);
        zs.avail_in = lengths[1];
        zs.next_out = alpha.data();
        zs.avail_out = uInt(alpha.size());
        int code = inflate(&zs, Z_FINISH);
        good = code == Z_STREAM_END && zs.total_out == want;
        inflateEnd(&zs);
      }
      if (!good) {
        Image_FreePixels(decoded);
        return;
      }
      for (uint64_t i = 0; i < want; i++) decoded[i * 4 + 3] = alpha[size_t(i)];
    }
    own.assign(decoded, decoded + size_t(w) * size_t(h) * 4);
    Image_FreePixels(decoded);
  }
  item->texture = GR_Texture_CreateFromPixels(w, h, own.data(), own.size(), kFormatRGBA8, 0);
  item->width = w;
  item->height = h;
}

// ---------------------------------------------------------------------------
// Destruction
// ---------------------------------------------------------------------------

VectorShape::~VectorShape() { VectorShape_FreeVariants(this); }

// Frees the textures that the items and fills refer to by number, which their own destructors do
// not do here. Mesh variants are released separately by ~VectorShape when the members are
// destroyed after this body.
VectorSpriteData::~VectorSpriteData() {
  auto freeShape = [](VectorShape* shape) {
    if (!shape) return;
    for (VectorStyleGroup& g : shape->groups)
      for (auto& f : g.fills)
        if (f && f->rampTexture >= 0) GR_Texture_Free(f->rampTexture), f->rampTexture = -1;
  };
  for (SwfItem& item : items) {
    freeShape(item.shape.get());
    if (item.texture >= 0) GR_Texture_Free(item.texture), item.texture = -1;
  }
  for (auto& s : shapes) freeShape(s.get());
}

// ---------------------------------------------------------------------------
// The readers
// ---------------------------------------------------------------------------

bool CSprite::ReadSwfData(const uint8_t* payload, uint64_t size, int xorigin, int yorigin) {
  if (!payload) return false;
  // The old data goes before anything is read, so a failed read leaves the sprite with no vector
  // data instead of the previous shapes.
  m_vector.reset();
  auto data = std::make_unique<VectorSpriteData>();
  data->kind = SPRITE_SWF;
  ByteReader r(payload, size);
  ReadContext c;
  c.sprite = this;
  c.items = &data->items;

  uint32_t j = r.U32();
  int32_t version = 4;
  // The top bit says that a version word follows; the other bits are the length of the JPEG
  // tables. 0x80000010 means 16 bytes of tables after a version word, while a plain 0x10 means the
  // same length at version 4.
  if (j & kJpegTablesFlag) {
    j &= ~kJpegTablesFlag;
    version = r.S32();
  }
  c.version = data->formatVersion = version;
  const uint8_t* tables = j ? r.Bytes((uint64_t(j) + 3) & ~uint64_t(3)) : nullptr;
  uint32_t itemCount = r.Count(kMinItem);
  bool ok = r.Ok() && (j == 0 || tables);
  data->items.reserve(ok ? itemCount : 0);
  for (uint32_t i = 0; ok && i < itemCount; i++) {
    SwfItem item;
    item.kind = r.S32();
    item.id = r.S32();
    if (item.kind == SWF_ITEM_SHAPE) {
      item.shape = std::make_unique<VectorShape>();
      ok = ReadShape(r, c, item.shape.get());
    } else if (item.kind == SWF_ITEM_BITMAP) {
      int32_t kind = r.S32();
      int32_t w = r.S32(), h = r.S32();
      if (version >= 8) {
        item.tpe = r.S32();
        item.width = w, item.height = h;
      } else {
        // A braced list is evaluated left to right, so the three lengths are read in payload
        // order. The same reads as function arguments would have no fixed order.
        uint32_t lengths[3] = {r.U32(), r.U32(), r.U32()};
        uint64_t total = uint64_t(lengths[0]) + lengths[1] + lengths[2];
        // The padding applies to the three blocks together, not to each: lengths 5, 2 and 4 sit
        // back to back in 12 bytes, with the second block at offset 5.
        const uint8_t* bytes = r.Ok() ? r.Bytes((total + 3) & ~uint64_t(3)) : nullptr;
        ok = bytes != nullptr;
        if (ok) {
          const uint8_t* blocks[3] = {bytes, bytes + lengths[0], bytes + lengths[0] + lengths[1]};
          Vector_DecodeSwfBitmap(this, &item, kind, w, h, blocks, lengths, tables, j);
        }
      }
    }
    ok = ok && r.Ok();
    // The item is added even when its read failed, so that data owns any ramp textures already
    // made for it and frees them when the function returns.
    data->items.push_back(std::move(item));
  }

  r.U32();  // timeline value 0
  uint32_t frames = r.Count(kMinFrame);
  for (int k = 0; k < 4; k++) data->timelineBounds[k] = r.F32() * kTwipsToPixels;
  MaskBlock masks;
  // The mask count and size come before the frames, but the runs come after them, so reading is
  // split in two with the frame loop in between.
  ok = ok && r.Ok() && ReadMaskHeader(r, &masks);
  if (ok) data->frames.resize(frames);
  for (SwfFrame& f : data->frames) {
    uint32_t n = r.U32();
    // The frame's own bounds take 16 bytes and are set aside before dividing: with 216 bytes left,
    // at most 2 display items fit. The test for fewer than 16 also keeps the unsigned subtraction
    // from wrapping.
    if (!r.Ok() || r.Left() < 16 || n > (r.Left() - 16) / kDisplayItemBytes) {
      ok = false;
      break;
    }
    for (float& b : f.bounds) b = r.F32() * kTwipsToPixels;
    f.items.resize(n);
    for (SwfDisplayItem& d : f.items) {
      d.drawn = r.U32() != 0;
      d.item = r.S32();
      d.depth = r.S32();
      d.clipDepth = r.S32();
      // Multipliers and offsets are stored blue, green, red, alpha.
      d.mult[2] = r.S32(), d.mult[1] = r.S32(), d.mult[0] = r.S32(), d.mult[3] = r.S32();
      d.add[2] = r.S32(), d.add[1] = r.S32(), d.add[0] = r.S32(), d.add[3] = r.S32();
      for (float& b : d.bounds) b = r.F32() * kTwipsToPixels;
      ReadMatrix(r, &d.matrix);
      // Display items refer to items by position in the list, not by id. The loop runs on after a
      // bad index, and the whole payload is refused just below.
      if (d.item < 0 || uint32_t(d.item) >= data->items.size()) ok = false;
    }
    if (!ok || !r.Ok()) {
      ok = false;
      break;
    }
  }
  ok = ok && ReadMaskRuns(r, &masks);
  if (!ok) {
    LogDamaged(this, "SWF");
    return false;
  }

  float* tb = data->timelineBounds;  // l, r, t, b
  // The sprite is changed only from here on, after the payload has been read completely. Without
  // masks, its size is the right and bottom bounds with the fraction dropped.
  SetSpriteFields(this, masks, tb, Sprite_TruncInt(tb[1]), Sprite_TruncInt(tb[3]), int32_t(frames), xorigin,
                  yorigin);
  // Origin and box are taken from the sprite after SetSpriteFields, so a sprite marked as loaded
  // from file gets a cull radius that matches the values it kept. This must stay below that call.
  const float ox = float(m_xorigin), oy = float(m_yorigin);
  float radius = std::max({CornerDistance(ox, oy, m_bbox.left, m_bbox.top),
                           CornerDistance(ox, oy, m_bbox.right, m_bbox.top),
                           CornerDistance(ox, oy, m_bbox.left, m_bbox.bottom),
                           CornerDistance(ox, oy, m_bbox.right, m_bbox.bottom)});
  m_cullRadius = Sprite_TruncInt(radius);
  m_vector = std::move(data);
  return true;
}

bool CSprite::ReadSvgData(const uint8_t* payload, uint64_t size, int xorigin, int yorigin, int32_t word) {
  if (!payload) return false;
  m_vector.reset();
  auto data = std::make_unique<VectorSpriteData>();
  data->kind = SPRITE_SVG;
  ByteReader r(payload, size);
  ReadContext c;
  c.sprite = this;
  c.svg = true;
  uint32_t shapes = 1;
  // From word 4 on, a table gives the shape number of each frame, so frames can share shapes.
  // Below that the payload is a single shape, shown by a single frame.
  if (word >= 4) {
    uint32_t frames = r.Count(4);
    data->frameShapes.resize(frames);
    for (int32_t& f : data->frameShapes) f = r.S32();
    shapes = r.Count(kMinShape);
  } else {
    data->frameShapes.assign(1, 0);
  }
  bool ok = r.Ok();
  // The frame table is checked against the announced shape count before any shape is read; the
  // loop below then either reads that many or refuses the payload.
  for (int32_t f : data->frameShapes)
    if (f < 0 || uint32_t(f) >= shapes) ok = false;
  if (ok) data->shapes.reserve(shapes);
  for (uint32_t i = 0; ok && i < shapes; i++) {
    auto shape = std::make_unique<VectorShape>();
    ok = ReadShape(r, c, shape.get());
    data->shapes.push_back(std::move(shape));
  }
  MaskBlock masks;
  ok = ok && ReadMaskHeader(r, &masks) && ReadMaskRuns(r, &masks);
  if (!ok) {
    LogDamaged(this, "SVG");
    return false;
  }

  float box[4] = {0, 0, 0, 0};  // l, r, t, b: the union of the shapes
  int32_t widest = 0, tallest = 0;
  float radius = 0.0f;
  const float ox = float(xorigin), oy = float(yorigin);
  for (size_t i = 0; i < data->shapes.size(); i++) {
    const VectorShape& s = *data->shapes[i];
    if (i == 0) {
      box[0] = s.left, box[1] = s.right, box[2] = s.top, box[3] = s.bottom;
    } else {
      box[0] = std::min(box[0], s.left), box[1] = std::max(box[1], s.right);
      box[2] = std::min(box[2], s.top), box[3] = std::max(box[3], s.bottom);
    }
    // The size is the largest width and height of any one shape, not that of the union: shapes
    // spanning 0 to 10 and 20 to 30 give a width of 10 but a box from 0 to 30.
    widest = std::max(widest, Sprite_TruncInt(s.right - s.left));
    tallest = std::max(tallest, Sprite_TruncInt(s.bottom - s.top));
    float d = std::max({CornerDistance(ox, oy, s.left, s.top), CornerDistance(ox, oy, s.right, s.top),
                        CornerDistance(ox, oy, s.left, s.bottom), CornerDistance(ox, oy, s.right, s.bottom)});
    // Rounded up so that the later truncation cannot shorten the radius: 10.2 becomes 11 and stays
    // 11.
    radius = std::max(radius, std::ceil(d));
  }
  SetSpriteFields(this, masks, box, widest, tallest, int32_t(data->frameShapes.size()), xorigin, yorigin);
  m_cullRadius = Sprite_TruncInt(radius);
  m_vector = std::move(data);
  return true;
}

// Loads an SWF payload from a file, looking among the save files first and then in the bundle. If
// the file cannot be read the sprite is left untouched, but once Clear has run a damaged payload
// leaves it empty.
bool CSprite::LoadVectorFile(const char* path, int xorigin, int yorigin) {
  if (!path) return false;
  uint8_t* bytes = nullptr;
  int32_t size = 0;
  if (LoadSave_SaveFileExists(path))
    bytes = LoadSave_ReadSaveFile(path, &size);
  else if (LoadSave_BundleFileExists(path))
    bytes = LoadSave_ReadBundleFile(path, &size);
  if (!bytes) return false;
  const char* name = m_name;  // Clear forgets the table's binding
  const int32_t index = m_index;
  Clear();
  m_name = name, m_index = index;
  // The shapes are copied out; the file's bytes go at once.
  bool ok = ReadSwfData(bytes, uint64_t(std::max(size, 0)), xorigin, yorigin);
  // Freed only after the reader returns, because the mask runs and bitmap blocks it works on point
  // into these bytes.
  MEM_FREE(bytes);
  if (ok) m_type = SPRITE_SWF;
  return ok;
}
