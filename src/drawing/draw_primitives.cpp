// The immediate-mode shapes over the vertex batcher (see draw_primitives.h).
#include "drawing/draw_primitives.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/error.h"
#include "drawing/draw_state.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "gfx/clear.h"
#include "gfx/gpu_texture.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"

namespace {

// ---------------------------------------------------------------------------
// Vertex writers
// ---------------------------------------------------------------------------
Vertex16* Alloc16(int32_t kind, int32_t n) {
  // The shapes bring no texture of their own, so they all go to the batcher under the shared white
  // one. Callers must fill all n vertices they ask for.
  return reinterpret_cast<Vertex16*>(VertexBuilder_Alloc(kind, GR_D3D_WhiteTexture, kBuiltinStride16, n));
}
Vertex24* Alloc24(int32_t kind, int32_t n) {
  return reinterpret_cast<Vertex24*>(VertexBuilder_Alloc(kind, GR_D3D_WhiteTexture, kBuiltinStride24, n));
}
// Depth is read while the vertex is written, so a later change of the draw depth does not move
// shapes already queued.
void Put16(Vertex16* v, float x, float y, uint32_t c) { *v = Vertex16{x, y, GR_GetDepth(), c}; }
// This layout puts the texture coordinates and colour ahead of the position, the reverse of the
// 16-byte one, which has no texture coordinates.
void Put24(Vertex24* v, float x, float y, uint32_t c) { *v = Vertex24{0.0f, 0.0f, c, x, y, GR_GetDepth()}; }

// The opacity of the shapes with colour arguments comes from the current draw alpha. Free-form
// vertices with a colour do not pass here; they bring an alpha each.
uint32_t WithAlpha(uint32_t colour) { return Colour_WithAlpha(colour, GR_Draw_Get_AlphaByte()); }
// Floats of magnitude 2^23 and above have no fraction bits, so they count as whole too.
bool Whole(float v) { return std::floor(v) == v; }

// ---------------------------------------------------------------------------
// The free-form primitive buffer
// ---------------------------------------------------------------------------
struct PrimitiveBuffer {
  Vertex24 vertices[kPrimitiveBufferVertices];
  int32_t count = 0;
  int32_t kind = 0;
  int32_t texture = -1;  // texture index, checked again when the primitive is drawn
  // A page entry's rectangle, copied at begin: the entry itself may go away
  // (its sprite deleted) before the vertices arrive.
  bool mapped = false;
  float cropWidth = 0, cropHeight = 0, sourceX = 0, sourceY = 0;
  float pageWidth = 1.0f, pageHeight = 1.0f;  // texels of the entry's page
};
// There is one buffer, so one primitive can be under construction at a time. Only a begin empties
// it; drawing it leaves the vertices and the count in place.
PrimitiveBuffer g_prim;

// Optional second opinion on page entries that belong to no sprite. While null, only the entries
// of sprites are accepted.
bool (*g_tpeValidator)(const TPE*) = nullptr;

void AppendVertex(float x, float y, uint32_t colour, float u, float v) {
  // Appending does not ask for a begin first; past the buffer it is ignored.
  if (g_prim.count <= kPrimitiveBufferVertices - 1)
    g_prim.vertices[g_prim.count] = Vertex24{u, v, colour, x, y, GR_GetDepth()};
  // The count stops at the capacity, which keeps the copy made at the end of the primitive inside
  // the array.
  if (g_prim.count < kPrimitiveBufferVertices) g_prim.count++;
}

// Turns coordinates that run 0 to 1 over a page entry into coordinates over its whole page. With a
// crop 64 wide at x 128 on a page 512 wide, u 0.5 becomes (32 + 128) / 512 = 0.3125. For a plain
// texture they stay as given.
void MapUV(float* u, float* v) {
  if (!g_prim.mapped) return;
  *u = (g_prim.cropWidth * *u + g_prim.sourceX) / g_prim.pageWidth;
  *v = (g_prim.cropHeight * *v + g_prim.sourceY) / g_prim.pageHeight;
}

}  // namespace

// ---------------------------------------------------------------------------
// Points and lines
// ---------------------------------------------------------------------------
void GR_Draw_Point(float x, float y) {
  Put16(Alloc16(PR_POINTLIST, 1), x + GR_Draw_OffsetX(), y + GR_Draw_OffsetY(), GR_Draw_Get_Colour());
}

void GR_Draw_Point_Colour(float x, float y, uint32_t colour) {
  Put16(Alloc16(PR_POINTLIST, 1), x + GR_Draw_OffsetX(), y + GR_Draw_OffsetY(), WithAlpha(colour));
}

// Takes finished colour words: the callers have already put the draw alpha in, and only the
// offsets are added here.
static void Line(float x1, float y1, float x2, float y2, uint32_t c1, uint32_t c2) {
  const float ox = GR_Draw_OffsetX(), oy = GR_Draw_OffsetY();
  Vertex16* v = Alloc16(PR_LINELIST, 2);
  Put16(v, x1 + ox, y1 + oy, c1);
  Put16(v + 1, x2 + ox, y2 + oy, c2);
}

void GR_Draw_Line(float x1, float y1, float x2, float y2) {
  uint32_t c = GR_Draw_Get_Colour();
  Line(x1, y1, x2, y2, c, c);
}

void GR_Draw_Line_Colour(float x1, float y1, float x2, float y2, uint32_t colour1, uint32_t colour2) {
  Line(x1, y1, x2, y2, WithAlpha(colour1), WithAlpha(colour2));
}

static void WideLine(float x1, float y1, float x2, float y2, float width, uint32_t c1, uint32_t c2) {
  const float ox = GR_Draw_OffsetX(), oy = GR_Draw_OffsetY();
  x1 += ox, y1 += oy, x2 += ox, y2 += oy;
  float len = std::sqrt((x2 - x1) * (x2 - x1) + (y2 - y1) * (y2 - y1));
  // A line without length has no direction to build a band across, and the divisions below would
  // be by zero. Leaving before the allocation also means no vertices are reserved and left
  // unwritten.
  if (len == 0.0f) return;
  float h = width * 0.5f;
  // The direction turned by a quarter and scaled to half the width. From (0,0) to (10,0) with
  // width 4, h is 2, nx is 0 and ny is 2, so the band runs from y -2 to y 2.
  float nx = (y2 - y1) * h / len, ny = (x2 - x1) * h / len;
  // Two triangles making a band of the width centred on the line, no caps;
  // the start end's three vertices take colour1.
  Vertex16* v = Alloc16(PR_TRIANGLELIST, 6);
  Put16(v + 0, x1 - nx, y1 + ny, c1);
  Put16(v + 1, x2 - nx, y2 + ny, c2);
  Put16(v + 2, x2 + nx, y2 - ny, c2);
  Put16(v + 3, x2 + nx, y2 - ny, c2);
  Put16(v + 4, x1 + nx, y1 - ny, c1);
  Put16(v + 5, x1 - nx, y1 + ny, c1);
}

void GR_Draw_Line_Width(float x1, float y1, float x2, float y2, float width) {
  uint32_t c = GR_Draw_Get_Colour();
  WideLine(x1, y1, x2, y2, width, c, c);
}

void GR_Draw_Line_Width_Colour(float x1, float y1, float x2, float y2, float width, uint32_t colour1,
                               uint32_t colour2) {
  WideLine(x1, y1, x2, y2, width, WithAlpha(colour1), WithAlpha(colour2));
}

void GR_Draw_Arrow(float x1, float y1, float x2, float y2, float size) {
  float len = std::sqrt((x2 - x1) * (x2 - x1) + (y2 - y1) * (y2 - y1));
  // Neither the shaft nor the head is drawn for a zero length, which could not be divided by
  // below.
  if (len == 0.0f) return;
  // The head is never longer than the line, so its base does not fall behind the start point.
  float s = std::min(len, size);
  float lx = (x2 - x1) * s / len, ly = (y2 - y1) * s / len;
  // The line adds the draw offsets itself, so it gets the bare coordinates; the head's vertices
  // below add them by hand.
  GR_Draw_Line(x1, y1, x2, y2);
  const float ox = GR_Draw_OffsetX(), oy = GR_Draw_OffsetY();
  const uint32_t c = GR_Draw_Get_Colour();
  // The head is two thirds as wide as it is long. For a line from (0,0) to (30,0) with size 12, lx
  // is 12 and ly is 0, which puts the base corners at (18,4) and (18,-4) and the tip at (30,0),
  // before offsets.
  Vertex24* v = Alloc24(PR_TRIANGLELIST, 3);
  Put24(v + 0, x2 - lx - ly / 3.0f + ox, y2 - ly + lx / 3.0f + oy, c);
  Put24(v + 1, x2 + ox, y2 + oy, c);
  Put24(v + 2, x2 - lx + ly / 3.0f + ox, y2 - ly - lx / 3.0f + oy, c);
}

// ---------------------------------------------------------------------------
// Rectangles
// ---------------------------------------------------------------------------
void GR_Draw_Rectangle(float x1, float y1, float x2, float y2, bool outline) {
  uint32_t c = GR_Draw_Get_Colour();
  // The callee puts the draw alpha into each corner again, so the current colour can be passed as
  // it is.
  GR_Draw_Rectangle_Colour(x1, y1, x2, y2, c, c, c, c, outline);
}

void GR_Draw_Rectangle_Colour(float x1, float y1, float x2, float y2, uint32_t colour1, uint32_t colour2,
                              uint32_t colour3, uint32_t colour4, bool outline) {
  const float ox = GR_Draw_OffsetX(), oy = GR_Draw_OffsetY();
  // The offsets move the second corner only.
  x2 += ox, y2 += oy;
  // The corners may come in any order. The colours belong to the sorted corners (top left, top
  // right, bottom right, bottom left), so swapping x1 and x2 does not mirror a gradient.
  float left = std::min(x1, x2), right = std::max(x1, x2), top = std::min(y1, y2), bottom = std::max(y1, y2);
  // A whole-number far edge is nudged into the next pixel column/row when the
  // offsets are on, so the rasteriser's top-left rule still covers it.
  if (Whole(right)) right += ox * 0.01f;
  // The test sees the edge with its offset already in: a y2 of 10 with an offset of 1 becomes 11
  // and then 11.01, while 10.5 becomes 11.5 and is left there.
  if (Whole(bottom)) bottom += oy * 0.01f;
  const uint32_t tl = WithAlpha(colour1), tr = WithAlpha(colour2), br = WithAlpha(colour3), bl = WithAlpha(colour4);
  if (!outline) {
    Vertex24* v = Alloc24(PR_TRIANGLELIST, 6);
    // Both triangles share the diagonal from top left to bottom right. With four different colours
    // this split decides how they blend across the middle.
    Put24(v + 0, left, top, tl);
    Put24(v + 1, right, top, tr);
    Put24(v + 2, right, bottom, br);
    Put24(v + 3, right, bottom, br);
    Put24(v + 4, left, bottom, bl);
    Put24(v + 5, left, top, tl);
    return;
  }
  // Four corners plus the first again, since a strip does not close itself.
  Vertex24* v = Alloc24(PR_LINESTRIP, 5);
  Put24(v + 0, left, top, tl);
  Put24(v + 1, right, top, tr);
  Put24(v + 2, right, bottom, br);
  Put24(v + 3, left, bottom, bl);
  Put24(v + 4, left, top, tl);
  // The corners once more as points, so they are lit whatever the line
  // rasteriser does with line ends.
  v = Alloc24(PR_POINTLIST, 4);
  Put24(v + 0, left, top, tl);
  Put24(v + 1, right, top, tr);
  Put24(v + 2, right, bottom, br);
  Put24(v + 3, left, bottom, bl);
}

static void Roundrect(float x1, float y1, float x2, float y2, float rx, float ry, uint32_t c1, uint32_t c2,
                      bool outline) {
  float left = std::min(x1, x2), top = std::min(y1, y2), right = std::max(x1, x2), bottom = std::max(y1, y2);
  // The draw offsets are not in yet at this point, because the core adds them. The whole-number
  // test therefore looks at the caller's own coordinates, unlike in the plain rectangle.
  if (Whole(right)) right += GR_Draw_OffsetX() * 0.01f;
  if (Whole(bottom)) bottom += GR_Draw_OffsetY() * 0.01f;
  GR_Draw_Roundrect_Core(left, top, right, bottom, rx, ry, c1, c2, outline);
}

void GR_Draw_Roundrect(float x1, float y1, float x2, float y2, float rx, float ry, bool outline) {
  uint32_t c = GR_Draw_Get_Colour();
  Roundrect(x1, y1, x2, y2, rx, ry, c, c, outline);
}

void GR_Draw_Roundrect_Colour(float x1, float y1, float x2, float y2, float rx, float ry, uint32_t colour1,
                              uint32_t colour2, bool outline) {
  Roundrect(x1, y1, x2, y2, rx, ry, WithAlpha(colour1), WithAlpha(colour2), outline);
}

// Builds one closed outline of points and either strings it as a line strip or fills it with
// triangles from the centre. Coordinates come without the draw offsets, and colours must already
// carry their alpha.
void GR_Draw_Roundrect_Core(float left, float top, float right, float bottom, float rx, float ry,
                            uint32_t centreColour, uint32_t edgeColour, bool outline) {
  const float ox = GR_Draw_OffsetX(), oy = GR_Draw_OffsetY();
  left += ox, right += ox, top += oy, bottom += oy;
  const float w = std::fabs(right - left), h = std::fabs(bottom - top);
  // rx and ry act as the full width and height of a corner's ellipse, limited to the size of the
  // rectangle.
  const float dx = std::min(w, rx), dy = std::min(h, ry);
  // Distance from the middle to the corner centres. With w 100 and rx 20, u is 50 - 10 = 40 and
  // the arc adds the last 10. When rx reaches the width, u is 0 and the left and right corners
  // meet.
  const float u = w / 2.0f - dx / 2.0f, v = h / 2.0f - dy / 2.0f;
  const float cx = (left + right) / 2.0f, cy = (top + bottom) / 2.0f;
  const int32_t n = GR_Draw_Get_Circle_Precision();
  const float* cs = GR_Draw_CircleCos();
  const float* sn = GR_Draw_CircleSin();
  // Quarter k0..k1 around each corner centre: bottom right, bottom left, top
  // left, top right; the repeated quarter ends make the straight edges.
  struct Point { float x, y; };
  // The quarters give n + 4 points because their ends are shared, and the closing point makes n +
  // 5. A precision of 24 gives 29. The precision must not exceed kCirclePrecisionMax, or the array
  // overflows.
  Point pts[kCirclePrecisionMax + 6];
  int32_t count = 0;
  // The order has to match the quarters of the cosine and sine tables; a corner paired with
  // another quarter would bulge the wrong way.
  const float centres[4][2] = {{cx + u, cy + v}, {cx - u, cy + v}, {cx - u, cy - v}, {cx + u, cy - v}};
  // For n 24 the ranges are 0 to 6, 6 to 12, 12 to 18 and 18 to 24. Entry n itself is read, so the
  // tables need n + 1 values.
  for (int q = 0; q < 4; q++)
    for (int32_t k = q * n / 4; k <= (q + 1) * n / 4; k++)
      pts[count++] = Point{centres[q][0] + dx * cs[k] * 0.5f, centres[q][1] + dy * sn[k] * 0.5f};
  // Closes the loop for the strip and gives the last triangle its second edge point.
  pts[count++] = pts[0];
  if (outline) {
    Vertex24* out = Alloc24(PR_LINESTRIP, count);
    for (int32_t i = 0; i < count; i++) Put24(out + i, pts[i].x, pts[i].y, edgeColour);
    return;
  }
  // One triangle for each step between neighbouring points: 29 points make 28 triangles, or 84
  // vertices.
  Vertex24* out = Alloc24(PR_TRIANGLELIST, 3 * (count - 1));
  for (int32_t i = 0; i + 1 < count; i++) {
    Put24(out++, cx, cy, centreColour);
    Put24(out++, pts[i].x, pts[i].y, edgeColour);
    Put24(out++, pts[i + 1].x, pts[i + 1].y, edgeColour);
  }
}

// ---------------------------------------------------------------------------
// Triangles, ellipses, circles
// ---------------------------------------------------------------------------
static void Triangle(float x1, float y1, float x2, float y2, float x3, float y3, uint32_t c1, uint32_t c2,
                     uint32_t c3, bool outline) {
  const float ox = GR_Draw_OffsetX(), oy = GR_Draw_OffsetY();
  x1 += ox, x2 += ox, x3 += ox, y1 += oy, y2 += oy, y3 += oy;
  // The outline needs a fourth vertex to return to the first corner, so the size reserved here and
  // the condition on the last write must stay in step.
  Vertex24* v = Alloc24(outline ? PR_LINESTRIP : PR_TRIANGLELIST, outline ? 4 : 3);
  Put24(v + 0, x1, y1, c1);
  Put24(v + 1, x2, y2, c2);
  Put24(v + 2, x3, y3, c3);
  if (outline) Put24(v + 3, x1, y1, c1);
}

void GR_Draw_Triangle(float x1, float y1, float x2, float y2, float x3, float y3, bool outline) {
  uint32_t c = GR_Draw_Get_Colour();
  Triangle(x1, y1, x2, y2, x3, y3, c, c, c, outline);
}

void GR_Draw_Triangle_Colour(float x1, float y1, float x2, float y2, float x3, float y3, uint32_t colour1,
                             uint32_t colour2, uint32_t colour3, bool outline) {
  Triangle(x1, y1, x2, y2, x3, y3, WithAlpha(colour1), WithAlpha(colour2), WithAlpha(colour3), outline);
}

// Shared by circles and ellipses. The coordinates are opposite corners of the bounding box in any
// order, without the draw offsets, and the colours are used as they come.
void GR_Draw_Ellipse_Core(float x1, float y1, float x2, float y2, uint32_t centreColour, uint32_t edgeColour,
                          bool outline) {
  const float ox = GR_Draw_OffsetX(), oy = GR_Draw_OffsetY();
  x1 += ox, x2 += ox, y1 += oy, y2 += oy;
  const float rx = std::fabs(x1 - x2) * 0.5f, ry = std::fabs(y1 - y2) * 0.5f;
  const float cx = (x1 + x2) * 0.5f, cy = (y1 + y2) * 0.5f;
  const int32_t n = GR_Draw_Get_Circle_Precision();
  const float* cs = GR_Draw_CircleCos();
  const float* sn = GR_Draw_CircleSin();
  if (outline) {
    // Entry n of the tables ends the full turn, so the extra vertex closes the ring.
    Vertex16* v = Alloc16(PR_LINESTRIP, n + 1);
    for (int32_t k = 0; k <= n; k++) Put16(v + k, cx + rx * cs[k], cy + ry * sn[k], edgeColour);
    return;
  }
  // A triangle for each of the n steps round the edge, each starting again at the centre; k + 1
  // reaches n on the last one.
  Vertex16* v = Alloc16(PR_TRIANGLELIST, 3 * n);
  for (int32_t k = 0; k < n; k++) {
    Put16(v++, cx, cy, centreColour);
    Put16(v++, cx + rx * cs[k], cy + ry * sn[k], edgeColour);
    Put16(v++, cx + rx * cs[k + 1], cy + ry * sn[k + 1], edgeColour);
  }
}

void GR_Draw_Circle(float x, float y, float r, bool outline) {
  uint32_t c = GR_Draw_Get_Colour();
  // The circle is handed over as its bounding box. The core takes absolute sizes, so a negative
  // radius draws the same circle as a positive one.
  GR_Draw_Ellipse_Core(x - r, y - r, x + r, y + r, c, c, outline);
}

void GR_Draw_Circle_Colour(float x, float y, float r, uint32_t colour1, uint32_t colour2, bool outline) {
  GR_Draw_Ellipse_Core(x - r, y - r, x + r, y + r, WithAlpha(colour1), WithAlpha(colour2), outline);
}

void GR_Draw_Ellipse(float x1, float y1, float x2, float y2, bool outline) {
  uint32_t c = GR_Draw_Get_Colour();
  GR_Draw_Ellipse_Core(x1, y1, x2, y2, c, c, outline);
}

void GR_Draw_Ellipse_Colour(float x1, float y1, float x2, float y2, uint32_t colour1, uint32_t colour2,
                            bool outline) {
  GR_Draw_Ellipse_Core(x1, y1, x2, y2, WithAlpha(colour1), WithAlpha(colour2), outline);
}

// ---------------------------------------------------------------------------
// Buttons and health bars
// ---------------------------------------------------------------------------
void GR_Draw_Button(float x1, float y1, float x2, float y2, bool up) {
  constexpr uint32_t kLight = 0xFFFFFF, kShade = 0x808080;
  // The first colour fills the upper left half and the second the lower right one. Swapping them
  // turns the raised look into a pressed one.
  const uint32_t c1 = up ? kLight : kShade, c2 = up ? kShade : kLight;
  GR_Draw_Triangle_Colour(x1, y1, x2, y1, x1, y2, c1, c1, c1, false);
  GR_Draw_Triangle_Colour(x1, y2, x2, y1, x2, y2, c2, c2, c2, false);
  // Drawn last, since it covers the two triangles except for a rim 2 units wide, in the current
  // draw colour. A button from (0,0) to (100,30) gets its face from (2,2) to (98,28).
  GR_Draw_Rectangle(x1 + 2.0f, y1 + 2.0f, x2 - 2.0f, y2 - 2.0f, false);
}

void GR_Draw_Healthbar(float x1, float y1, float x2, float y2, float amount, uint32_t backColour,
                       uint32_t minColour, uint32_t midColour, uint32_t maxColour, int32_t direction, bool showBack,
                       bool showBorder) {
  if (showBack) {
    GR_Draw_Rectangle_Colour(x1, y1, x2, y2, backColour, backColour, backColour, backColour, false);
    // This border goes round the whole bar; the one at the end goes round the filled part only, so
    // with a background both are drawn.
    if (showBorder) GR_Draw_Rectangle_Colour(x1, y1, x2, y2, 0, 0, 0, 0, true);
  }
  // The order of the arguments matters for NaN: std::max returns its first argument when the
  // comparison fails, so NaN becomes 0 and no fill is drawn.
  amount = std::min(100.0f, std::max(0.0f, amount));
  if (!(amount > 0.0f)) return;
  const float f = amount / 100.0f;
  // The direction picks the edge that stays put: 1 the right, 2 the top, 3 the bottom, any other
  // value the left. For x from 0 to 200 and an amount of 25, direction 0 fills 0 to 50 and
  // direction 1 fills 150 to 200.
  switch (direction) {
    case 1: x1 = x2 - (x2 - x1) * f; break;
    case 2: y2 = y1 + (y2 - y1) * f; break;
    case 3: y1 = y2 - (y2 - y1) * f; break;
    default: x2 = x1 + (x2 - x1) * f; break;
  }
  // Two blends that meet at the middle colour. An amount of 75 merges midColour and maxColour with
  // factor 0.5, 25 merges minColour and midColour with 0.5, and exactly 50 uses the lower pair
  // with factor 1.
  const uint32_t c = amount > 50.0f ? Colour_Merge(midColour, maxColour, (amount - 50.0f) / 50.0f)
                                    : Colour_Merge(minColour, midColour, amount / 50.0f);
  GR_Draw_Rectangle_Colour(x1, y1, x2, y2, c, c, c, c, false);
  if (showBorder) GR_Draw_Rectangle_Colour(x1, y1, x2, y2, 0, 0, 0, 0, true);
}

// ---------------------------------------------------------------------------
// Free-form primitive
// ---------------------------------------------------------------------------
void Graphics_SetTpeValidator(bool (*known)(const TPE*)) { g_tpeValidator = known; }

// Tells whether a number from a script is the address of a live page entry. Addresses are only
// compared here, not followed, so any number may be asked about. The search goes through the
// entries of every sprite, so its cost grows with their number.
bool Graphics_IsKnownTPE(int64_t value) {
  if (value <= 0) return false;
  const TPE* entry = reinterpret_cast<const TPE*>(static_cast<intptr_t>(value));
  const int32_t n = Sprite_Count();
  for (int32_t i = 0; i < n; i++) {
    CSprite* s = Sprite_Get(i);
    // Numbers below the count can still have no sprite behind them.
    if (!s) continue;
    for (const TPE* t : s->m_tpes)
      if (t == entry) return true;
  }
  return g_tpeValidator && g_tpeValidator(entry);
}

// The texture is -1 for none, a table index below the limit, or the address of a page entry above
// it. The state is reset before any check, so a refused begin does not leave the previous
// primitive's vertices behind.
void GR_Draw_Primitive_Begin(int32_t kind, int64_t texture) {
  g_prim.kind = kind;
  g_prim.count = 0;
  // An address does not fit here; for a page entry the value is replaced further down by the index
  // of its page.
  g_prim.texture = int32_t(texture);
  g_prim.mapped = false;
  if (texture >= 0 && texture < kPrimitiveTextureIndexLimit &&
      GR_Texture_EnsureLoaded(int32_t(texture), false, false, false, true))
    return;
  if (texture == -1) return;
  // An index that failed to load ends up here as well. The limit is tested first, so the search
  // through the sprites runs only for numbers that could be addresses, and nothing is read through
  // one until it is known.
  if (texture <= kPrimitiveTextureIndexLimit || !Graphics_IsKnownTPE(texture)) {
    // A texture still loading is refused the same way; the buffer stays empty.
    Error_Raise("Illegal texture supplied.");
    return;
  }
  const TPE* entry = reinterpret_cast<const TPE*>(static_cast<intptr_t>(texture));
  g_prim.mapped = true;
  g_prim.cropWidth = float(entry->CropWidth), g_prim.cropHeight = float(entry->CropHeight);
  g_prim.sourceX = float(entry->x), g_prim.sourceY = float(entry->y);
  g_prim.texture = TPE_Texture(entry);
  // The entry's rectangle is in texels, so the page size is needed to turn it into 0 to 1
  // coordinates.
  TextureEntry* e = GR_Texture_Get(g_prim.texture, false, false, false, true);
  // Texels of the page: the reciprocal the table keeps is 1 / GPU size.
  g_prim.pageWidth = e && e->recipWidth > 0.0f ? 1.0f / e->recipWidth : 1.0f;
  // A reciprocal of 1/512 gives back 512. Without a usable one the size is 1, which keeps the
  // mapping from dividing by zero.
  g_prim.pageHeight = e && e->recipHeight > 0.0f ? 1.0f / e->recipHeight : 1.0f;
}

// Unlike the shapes, free-form vertices take their position as given, without the draw offsets.
void GR_Draw_Vertex(float x, float y) { AppendVertex(x, y, GR_Draw_Get_Colour(), 0.0f, 0.0f); }

void GR_Draw_Vertex_Colour(float x, float y, uint32_t colour, float alpha) {
  // The alpha argument decides the opacity here; the current draw alpha plays no part.
  AppendVertex(x, y, Colour_WithAlpha(colour, Colour_FloatToByte(alpha)), 0.0f, 0.0f);
}

void GR_Draw_Vertex_Texture(float x, float y, float u, float v) {
  // Mapped at once with the rectangle copied at begin, so the buffer holds final page coordinates
  // and drawing can copy it unchanged.
  MapUV(&u, &v);
  AppendVertex(x, y, GR_Draw_Get_Colour(), u, v);
}

void GR_Draw_Vertex_Texture_Colour(float x, float y, float u, float v, uint32_t colour, float alpha) {
  MapUV(&u, &v);
  AppendVertex(x, y, Colour_WithAlpha(colour, Colour_FloatToByte(alpha)), u, v);
}

// Works out how many complete primitives the vertices make, and sends the buffer to the batcher if
// there is at least one. Five vertices make three triangles as a strip or fan but only one as a
// list.
void GR_Draw_Primitive_End() {
  const int32_t n = g_prim.count;
  int32_t primitives;
  switch (g_prim.kind) {
    case PR_POINTLIST: primitives = n; break;
    case PR_LINELIST: primitives = n / 2; break;
    case PR_LINESTRIP: primitives = n - 1; break;
    case PR_TRIANGLELIST: primitives = n / 3; break;
    case PR_TRIANGLESTRIP:
    case PR_TRIANGLEFAN: primitives = n - 2; break;
    // Begin accepts any kind; an unknown one is dropped here without an error.
    default: return;
  }
  // Strips and fans with too few vertices give zero or a negative number, down to -2 for an empty
  // one, so the test is for less than one.
  if (primitives < 1) return;
  // The texture may have gone since the begin, so it is looked up now, and the white one stands in
  // when there is none.
  GPUTexture* t = g_prim.texture >= 0 ? GR_Texture_GetGPU(g_prim.texture) : nullptr;
  if (!t) t = GR_D3D_WhiteTexture;
  uint8_t* out = VertexBuilder_Alloc(g_prim.kind, t, kBuiltinStride24, n);
  // A straight byte copy, so the buffer's vertex type and the stride asked for above must keep the
  // same layout.
  std::memcpy(out, g_prim.vertices, size_t(n) * sizeof(Vertex24));
}

// Counts stored vertices, not attempted ones: it stays at the capacity once the buffer is full.
int32_t GR_Draw_Primitive_Count() { return g_prim.count; }

// ---------------------------------------------------------------------------
// Clears
// ---------------------------------------------------------------------------
void GR_Draw_Clear(uint32_t colourWord) {
  // Shapes still waiting in the batcher were drawn before the clear, so they have to go out first
  // or they would land on top of it. The other clears flush for the same reason.
  VertexBuilder_Flush();
  // The last argument is a set of bits, 1 for colour, 2 for depth and 4 for stencil, so 7 clears
  // all three. The alpha byte of the colour word is used as passed in.
  GR_D3D_Clear(colourWord, 1.0f, 0, 7);
}

void GR_Draw_Clear_Alpha(uint32_t colour, float alpha) {
  VertexBuilder_Flush();
  // Opacity comes from the argument, not from the current draw alpha.
  GR_D3D_Clear(Colour_WithAlpha(colour, Colour_FloatToByte(alpha)), 1.0f, 0, 7);
}

void GR_Draw_Clear_Depth(float depth) {
  VertexBuilder_Flush();
  // Only the depth bit is set, so the colour and stencil values are mere fillers.
  GR_D3D_Clear(0, depth, 0, 2);
}

void GR_Draw_Clear_Stencil(int32_t stencil) {
  VertexBuilder_Flush();
  GR_D3D_Clear(0, 0.0f, uint32_t(stencil), 4);
}

void GR_Draw_Clear_Ext(bool hasColour, uint32_t colourWord, bool hasDepth, float depth, bool hasStencil,
                       int32_t stencil) {
  // Comes before the test for an empty set, so the batch is sent out even when nothing gets
  // cleared.
  VertexBuilder_Flush();
  // Depth and stencil without colour give 2 | 4 = 6. Planes left out get a zero value below.
  int planes = (hasColour ? 1 : 0) | (hasDepth ? 2 : 0) | (hasStencil ? 4 : 0);
  if (planes == 0) return;
  GR_D3D_Clear(hasColour ? colourWord : 0, hasDepth ? depth : 0.0f, hasStencil ? uint32_t(stencil) : 0, planes);
}
