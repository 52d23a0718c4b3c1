// Vector sprites: the shape model that SWF (type 1) and SVG (type 3) sprites
// are read into, their two payload readers, and the renderer that turns a
// frame into triangles. Outlines arrive already tessellated: triangles,
// anti-aliasing fringe edges with their outward offsets and per-vertex
// colours, so drawing only transforms, colours and emits them.
//
// A sprite owns its VectorSpriteData (CSprite::m_vector); shapes own their
// mesh-variant tables (vector_sprite_cache.h). The readers live in
// vector_sprite_read.cpp, the renderer in vector_sprite_draw.cpp. Payloads
// are outside input (".yys" files come from the writable save area): every
// count, length and index is checked, and a damaged payload leaves the sprite
// without vector data. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "gfx/matrix.h"

class CSprite;
class GPUTexture;
struct MeshVariantTable;

// Kinds of fill style.
enum VectorFillKind : int32_t { VFILL_SOLID = 1, VFILL_GRADIENT = 2, VFILL_BITMAP = 3 };
enum VectorGradientKind : int32_t { VGRADIENT_LINEAR = 0, VGRADIENT_RADIAL = 1 };
// Kinds of SWF item.
enum SwfItemKind : int32_t { SWF_ITEM_SHAPE = 1, SWF_ITEM_BITMAP = 2 };

// The scratch tables of the renderer hold this many points of each kind, so
// no subshape may use more.
constexpr uint32_t kVectorMaxPoints = 0x10000;

struct GradientStop {
  int32_t ratio = 0;    // 0..255 along the ramp
  uint32_t colour = 0;  // engine colour word (byte 0 red .. byte 3 alpha)
};

struct VectorFillStyle {
  int32_t kind = VFILL_SOLID;
  uint32_t colour = 0;  // solid
  // gradient
  int32_t gradientKind = VGRADIENT_LINEAR;  // other values have no ramp
  int32_t rampTpe = -1;                     // index into the sprite's entry list, -1 none
  std::vector<GradientStop> stops;
  int32_t rampTexture = -1;  // generated ramp (SWF without an entry), owned; -1 none
  // bitmap
  int32_t bitmapKind = 0;  // 1 and 3 clamp, 0 and 2 repeat
  int32_t bitmapId = 0;
  int32_t bitmapItem = -1;  // SWF item holding the bitmap, -1 none (never drawn)
  Matrix4 matrix{};         // gradient or bitmap matrix
};

// The unit that the renderer's point limits speak of. Points and offsets are
// x, y pairs; index arrays hold pairs (edges) or triples (triangles). Every
// index was checked against its point array when read.
struct VectorSubshape {
  int32_t fillStyle = -1;  // -1 no fill
  int32_t lineStyle = -1;  // -1 no line
  std::vector<float> points;
  std::vector<uint32_t> colours;  // empty: the fill's own colours
  std::vector<uint16_t> edges;    // kept only as read
  std::vector<uint16_t> triangles;
  std::vector<float> linePoints;
  std::vector<uint16_t> lineTriangles;
  std::vector<uint16_t> fringeEdges;
  std::vector<float> fringeOffsets;
  std::vector<uint16_t> lineFringeEdges;
  std::vector<float> lineFringeOffsets;

  uint32_t PointCount() const { return uint32_t(points.size() / 2); }
  uint32_t TriangleCount() const { return uint32_t(triangles.size() / 3); }
  uint32_t LinePointCount() const { return uint32_t(linePoints.size() / 2); }
  uint32_t LineTriangleCount() const { return uint32_t(lineTriangles.size() / 3); }
  uint32_t FringeEdgeCount() const { return uint32_t(fringeEdges.size() / 2); }
  uint32_t FringeOffsetCount() const { return uint32_t(fringeOffsets.size() / 2); }
  uint32_t LineFringeEdgeCount() const { return uint32_t(lineFringeEdges.size() / 2); }
  uint32_t LineFringeOffsetCount() const { return uint32_t(lineFringeOffsets.size() / 2); }
};

struct VectorStyleGroup {
  std::vector<std::unique_ptr<VectorFillStyle>> fills;  // null for a kind other than 1..3
  std::vector<uint32_t> lineColours;
  std::vector<VectorSubshape> subshapes;
};

struct VectorShape {
  VectorShape() = default;
  ~VectorShape();
  VectorShape(const VectorShape&) = delete;
  VectorShape& operator=(const VectorShape&) = delete;

  std::vector<VectorStyleGroup> groups;
  float left = 0, right = 0, top = 0, bottom = 0;
  int32_t vertexCount = 0;    // without anti-aliasing: 3 x triangles
  int32_t vertexCountAA = 0;  // with it: 3 x (triangles + 2 x fringe edges)
  bool textured = false;      // some fill needs a texture: never cached
  MeshVariantTable* variants = nullptr;  // the mesh cache's table, null until cached
};

struct SwfItem {
  int32_t kind = 0;
  int32_t id = 0;
  std::unique_ptr<VectorShape> shape;  // kind 1
  // kind 2
  int32_t texture = -1;  // decoded bitmap, owned; -1 none
  int32_t tpe = -1;      // index into the sprite's entry list, -1 none
  int32_t width = 0, height = 0;
};

struct SwfDisplayItem {
  bool drawn = false;
  int32_t item = -1;  // position in the item table
  int32_t depth = 0;
  int32_t clipDepth = 0;  // > 0: a mask over the following items up to this depth
  int32_t mult[4] = {256, 256, 256, 256};  // 8.8 fixed point, per colour byte
  int32_t add[4] = {0, 0, 0, 0};
  float bounds[4] = {};  // left, right, top, bottom in pixels
  Matrix4 matrix{};      // twips
};

struct SwfFrame {
  float bounds[4] = {};  // left, right, top, bottom in pixels
  std::vector<SwfDisplayItem> items;
};

struct VectorSpriteData {
  VectorSpriteData() = default;
  ~VectorSpriteData();  // frees the ramp and bitmap textures
  VectorSpriteData(const VectorSpriteData&) = delete;
  VectorSpriteData& operator=(const VectorSpriteData&) = delete;

  int32_t kind = 0;  // SPRITE_SWF or SPRITE_SVG
  // SWF
  int32_t formatVersion = 4;
  std::vector<SwfItem> items;
  float timelineBounds[4] = {};  // left, right, top, bottom in pixels
  std::vector<SwfFrame> frames;
  // SVG
  std::vector<std::unique_ptr<VectorShape>> shapes;
  std::vector<int32_t> frameShapes;  // per frame: index into `shapes`
};

// ---- reading ----

// A ramp colour for t (clamped to 0..255); 0 without stops.
uint32_t Gradient_SampleRamp(const VectorFillStyle& gradient, int t);
// Fills the shape's vertex counts and its textured flag.
void VectorShape_CountVertices(VectorShape* shape);
// Decodes one SWF bitmap (kinds 0..9) into an RGBA texture recorded in the
// item; the item keeps -1 when the kind is unknown or the data is damaged.
void Vector_DecodeSwfBitmap(CSprite* sprite, SwfItem* item, int32_t kind, int32_t width, int32_t height,
                            const uint8_t* const blocks[3], const uint32_t lengths[3], const uint8_t* jpegTables,
                            uint32_t jpegTablesLength);
// The bytes of one JPEG made from a tables-only stream and an image that
// relies on it (empty when either is not a JPEG stream).
std::vector<uint8_t> Vector_JoinJpegTables(const uint8_t* tables, uint32_t tablesLength, const uint8_t* image,
                                           uint32_t imageLength);

// ---- rendering ----

// One look of a shape: the effective colour multipliers and offsets.
struct VectorColourTransform {
  int32_t e[4] = {256, 256, 256, 256};
  int32_t o[4] = {0, 0, 0, 0};
};
// Effective multipliers from the draw colour word (alpha in the top byte) and
// an item's multipliers: e_k = ((byte k + 1) x m_k) >> 8.
VectorColourTransform Vector_EffectiveTransform(uint32_t colourWord, const int32_t mult[4], const int32_t add[4]);
// A colour through the transform; the fringe colour is this with alpha 0.
uint32_t Vector_TransformColour(uint32_t colour, const VectorColourTransform& t);
// The draw colour word: alpha (x 255, truncated and clamped) over the colour.
uint32_t Vector_ColourWord(uint32_t colour, float alpha);

// What VectorShape_Render and VectorShape_BuildMesh need besides the shape.
struct VectorDrawContext {
  const CSprite* sprite = nullptr;
  Matrix4 gradientBase{};
  bool antiAlias = false;
  float fringeScale = 1.0f;
  bool texturedVertices = false;  // a shader is set: plain colours carry the white texel
  GPUTexture* texture = nullptr;  // the texture plain colours are drawn on
  float whiteU = 0, whiteV = 0;
};
// Draws the shape under `m`; returns the triangles drawn.
int32_t VectorShape_Render(const VectorShape* shape, const Matrix4& m, const VectorDrawContext& ctx,
                           uint32_t colourWord, const int32_t mult[4], const int32_t add[4]);
// Writes the shape's plain-colour vertices in shape space (z = 0) into `out`
// (stride 24 when textured, else 16); returns the vertices written, which a
// skipped subshape makes fewer than the shape's count.
int32_t VectorShape_WriteMesh(const VectorShape* shape, const VectorDrawContext& ctx,
                              const VectorColourTransform& look, std::vector<uint8_t>* out);

// Turns the anti-aliasing fringe scale for a combined matrix: the fringe is
// held at one screen pixel times the level.
float Vector_FringeScale(const Matrix4& m, float level);
