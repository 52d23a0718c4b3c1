// Vector sprite payload writers: the SWF and SVG shape payloads a sprite
// entry of type 1 or 3 carries (SpriteDesc::payload), and a ".yys" file's
// bytes (an SWF payload alone). Shapes come from simple geometry, so tests
// and games need no authoring tool: rectangles and convex polygons with
// their anti-aliasing fringe, solid, gradient and bitmap fills, lines,
// display lists with matrices, colour transforms and clip masks, and bitmaps
// in the raw, palette and encoded kinds.
#pragma once
#include <cstdint>
#include <vector>

namespace packer {

// A 3 x 3 matrix row by row (a b tx / c d ty / 0 0 1); points map to
// (a x + b y + tx, c x + d y + ty).
struct VecMatrix {
  float v[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  static VecMatrix Translate(float x, float y) { return {{1, 0, x, 0, 1, y, 0, 0, 1}}; }
  static VecMatrix Scale(float x, float y) { return {{x, 0, 0, 0, y, 0, 0, 0, 1}}; }
  static VecMatrix ScaleTranslate(float sx, float sy, float x, float y) { return {{sx, 0, x, 0, sy, y, 0, 0, 1}}; }
};

struct VecFill {
  int32_t kind = 1;       // 1 solid, 2 gradient, 3 bitmap, other: an empty style
  uint32_t colour = 0;    // solid: colour word (byte 0 red .. byte 3 alpha)
  int32_t gradientKind = 0;  // 0 linear, 1 radial
  int32_t rampTpe = -1;      // written for SVG and SWF version 8 and later
  std::vector<std::pair<int32_t, uint32_t>> stops;  // ratio, colour
  int32_t bitmapKind = 0, bitmapId = 0;
  VecMatrix matrix;
};

// Raw words of one subshape; the counts are the array sizes unless a test
// overrides them to damage the payload.
struct VecSubshape {
  int32_t fill = -1, line = -1;
  std::vector<float> points;  // x, y pairs
  std::vector<uint32_t> colours;
  std::vector<uint32_t> edges;  // index pairs
  std::vector<uint32_t> triangles;
  std::vector<float> linePoints;
  std::vector<uint32_t> lineTriangles;
  std::vector<uint32_t> fringeEdges;
  std::vector<float> fringeOffsets;
  std::vector<uint32_t> lineFringeEdges;
  std::vector<float> lineFringeOffsets;
};

struct VecGroup {
  std::vector<VecFill> fills;
  std::vector<uint32_t> lineColours;
  std::vector<VecSubshape> subshapes;
};

struct VecShape {
  float left = 0, right = 0, top = 0, bottom = 0;
  std::vector<VecGroup> groups;
};

struct SwfBitmapDesc {
  int32_t kind = 6;  // 0..9 as the reader takes them
  int32_t width = 0, height = 0;
  int32_t tpe = -1;                    // version 8 and later
  std::vector<uint8_t> blocks[3];      // earlier versions: the three data blocks
};

struct SwfItemDesc {
  int32_t kind = 1;  // 1 shape, 2 bitmap, other: no data
  int32_t id = 0;
  VecShape shape;
  SwfBitmapDesc bitmap;
};

struct SwfPlacement {
  bool drawn = true;
  int32_t item = 0, depth = 1, clipDepth = 0;
  int32_t mult[4] = {256, 256, 256, 256};  // per colour byte (red, green, blue, alpha)
  int32_t add[4] = {0, 0, 0, 0};
  float bounds[4] = {};  // twips
  VecMatrix matrix;      // translation in twips
};

struct SwfFrameDesc {
  float bounds[4] = {};  // left, right, top, bottom, twips
  std::vector<SwfPlacement> items;
};

struct SwfPayloadDesc {
  int32_t version = 8;  // 4 is written with the old single first word
  std::vector<uint8_t> jpegTables;
  std::vector<SwfItemDesc> items;
  float bounds[4] = {};  // left, right, top, bottom, twips
  int32_t width = 0, height = 0;
  std::vector<SwfFrameDesc> frames;
  std::vector<std::vector<uint8_t>> masks;  // run-length masks
};

struct SvgPayloadDesc {
  int32_t word = 4;  // the format word of the sprite entry; below 4: one frame, one shape
  std::vector<int32_t> frames;
  std::vector<VecShape> shapes;
  int32_t width = 0, height = 0;
  std::vector<std::vector<uint8_t>> masks;
};

std::vector<uint8_t> Vector_WriteSwfPayload(const SwfPayloadDesc& desc);
std::vector<uint8_t> Vector_WriteSvgPayload(const SvgPayloadDesc& desc);

// ---- geometry ----

// A convex polygon (corners in order) filled with `fill`: a fan of
// triangles, and with `fringe` > 0 one fringe edge per side whose offsets
// point outward along the corner bisectors, `fringe` units long per side.
VecSubshape Vec_ConvexPolygon(const std::vector<float>& corners, int32_t fill, float fringe);
// The rectangle (x0, y0)-(x1, y1) as a convex polygon.
VecSubshape Vec_Rectangle(float x0, float y0, float x1, float y1, int32_t fill, float fringe);
// A solid fill of `colour`.
VecFill Vec_Solid(uint32_t colour);
// The shape of one group holding `subshapes` over `fills`, bounds from points.
VecShape Vec_Shape(std::vector<VecFill> fills, std::vector<VecSubshape> subshapes);

}  // namespace packer
