// Nine-slice drawing: a frame cut into a 3 x 3 grid whose corners keep their
// pixel size while edges and centre stretch (direct path, 54 vertices, no
// allocation) or tile (the mesh cache, rebuilt only when its key changes).
#include "drawing/nine_slice.h"

#include <algorithm>
#include <cmath>

#include "base/console.h"
#include "core/array.h"
#include "core/error.h"
#include "core/gc.h"
#include "core/rvalue.h"
#include "core/value_convert.h"
#include "drawing/graphics_values.h"
#include "drawing/sprite.h"
#include "gfx/matrix.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"

namespace {

// Where a frame's pixels lie: the texture, the source rectangle on it, and the
// stored (cropped) area inside the frame.
struct FrameSource {
  TextureEntry* entry = nullptr;
  // The src values are pixels on the texture and the crop values are pixels of the uncropped
  // frame. Both rectangles cover the same picture, so srcW / cropW converts a frame distance into
  // a texture distance.
  float srcX = 0, srcY = 0, srcW = 0, srcH = 0;
  float cropX = 0, cropY = 0, cropW = 0, cropH = 0;
};

// Fills out from the frame's page entry, or from its own texture when the sprite has no entries.
// False means there is nothing to draw with, and out may then be partly filled. Callers pass a
// frame that has already been wrapped.
bool GetFrameSource(const CSprite* sprite, int frame, FrameSource* out) {
  int texture = -1;
  if (sprite->HasTPEs()) {
    const TPE* t = sprite->FrameTPE(frame);
    if (!t) return false;
    texture = TPE_Texture(t);
    out->srcX = t->x, out->srcY = t->y, out->srcW = t->w, out->srcH = t->h;
    out->cropX = t->xoffset, out->cropY = t->yoffset, out->cropW = t->CropWidth, out->cropH = t->CropHeight;
  } else {
    // The cast turns a negative frame into a huge number, so one comparison rejects both ends.
    if (size_t(frame) >= sprite->m_textures.size()) return false;
    texture = sprite->m_textures[size_t(frame)];
  }
  if (texture < 0 || !GR_Texture_EnsureLoaded(texture, false, false, false, true)) return false;
  out->entry = GR_Texture_Get(texture, false, false, false, true);
  if (!out->entry || !out->entry->texture) return false;
  if (!sprite->HasTPEs()) {
    // Without a page entry the source is the whole texture, its size recovered from the reciprocal
    // (1 / (1/256) = 256), and the crop is the whole frame.
    out->srcW = 1.0f / out->entry->recipWidth, out->srcH = 1.0f / out->entry->recipHeight;
    out->cropW = float(sprite->m_width), out->cropH = float(sprite->m_height);
  }
  // The crop size is a divisor in the texture coordinates and the upper bound of a clamp, so it
  // has to be positive.
  if (out->cropW <= 0.0f) out->cropW = 1.0f;
  if (out->cropH <= 0.0f) out->cropH = 1.0f;
  return true;
}

// One axis of the grid: source lines s[0..3] and target lines t[0..3] for a
// frame `size` wide with borders `nearB`, `farB` drawn `target` wide.
struct Axis {
  // MakeAxis fills s and centreScale only; t is undefined until PlaceTargets has run.
  float s[4], t[4];
  float centreScale;
};

// For size 30 and borders of 10, a target of 50 gives s = 0, 10, 20, 30 and a centre scale of (50
// - 20) / (30 - 20) = 3. A target of 15 cannot hold both borders: s[3] becomes 20 + 5 = 25 and the
// centre vanishes. A target of 6 keeps only source pixels 0 to 6.
Axis MakeAxis(float size, float nearB, float farB, float target) {
  Axis a;
  a.s[0] = 0.0f, a.s[1] = nearB, a.s[2] = size - farB, a.s[3] = size;
  // Zero collapses the centre. It stands when the borders fill the target, and when the frame has
  // no centre, which would otherwise divide by zero.
  a.centreScale = 0.0f;
  if (nearB > target) {
    a.s[1] = target;  // only the first `target` pixels of the near border
    a.s[2] = a.s[3] = size;
  } else if (target < nearB + farB) {
    a.s[3] = size - farB + (target - nearB);  // the far border's inner part
  } else if (size - nearB - farB > 0.0f) {
    a.centreScale = (target - nearB - farB) / (size - nearB - farB);
  }
  return a;
}

// Borders keep their source size and only the middle span is scaled: s = 0, 10, 20, 30 at scale 3
// gives t = 0, 10, 40, 50. Since t[0] copies s[0], a frame cropped at 4 starts at 4 and its empty
// margin stays empty.
void PlaceTargets(Axis* a) {
  a->t[0] = a->s[0];
  a->t[1] = a->s[1];
  a->t[2] = a->t[1] + (a->s[2] - a->s[1]) * a->centreScale;
  a->t[3] = a->t[2] + (a->s[3] - a->s[2]);
}

// Replaces the top byte of the colour with alpha, truncated and held to 0..255: 0.5 gives 127.5,
// stored as 127.
uint32_t NineSliceColour(uint32_t colour, float alpha) {
  float a = alpha * 255.0f;
  uint32_t byte = a >= 255.0f ? 255u : (a > 0.0f ? uint32_t(a) : 0u);  // NaN: 0
  return (colour & 0xFFFFFF) | byte << 24;
}

// Moves a point to its place: rotation about the origin offset, or a shift.
struct Placement {
  bool turn = false;
  Matrix4 m;
  float dx = 0, dy = 0;
  void Apply(float* x, float* y) const {
    if (!turn) {
      *x += dx, *y += dy;
      return;
    }
    // Both inputs are copied because *x is overwritten before *y is computed from the old pair.
    float px = *x, py = *y;
    *x = px * m.m[0] + py * m.m[4] + m.m[12];
    *y = px * m.m[1] + py * m.m[5] + m.m[13];
  }
};

// The turning case chains three steps: move the origin offset to zero, rotate, then move to (x,
// y). Another order would turn the picture about a different point. At angle 0 this reduces to a
// single shift, so no matrix is built.
Placement MakePlacement(float x, float y, float angle, float ox, float oy) {
  Placement p;
  if (angle != 0.0f) {
    p.turn = true;
    Matrix4 toOrigin, rotation, toPlace, tmp;
    Matrix_Identity(&toOrigin);
    toOrigin.m[12] = -ox, toOrigin.m[13] = -oy;
    Matrix_BuildRotationZ(&rotation, angle);
    Matrix_Identity(&toPlace);
    toPlace.m[12] = x, toPlace.m[13] = y;
    Matrix_Multiply(&tmp, &toOrigin, &rotation);
    Matrix_Multiply(&p.m, &tmp, &toPlace);
  } else {
    p.dx = x - ox, p.dy = y - oy;
  }
  return p;
}

}  // namespace

void CNineSliceData::Draw(float x, float y, float w, float h, float angle, uint32_t colour, float alpha, int frame,
                          CSprite* sprite, bool stretched) {
  if (!sprite || sprite->m_type != SPRITE_BITMAP || sprite->m_numFrames < 1) return;
  // Wrapped before use, so the frame lookup and the cache key see the same number.
  frame = CSprite::WrapFrame(frame, sprite->m_numFrames);
  bool tiled = false;
  // One mode other than stretch is enough to send the whole frame through the cached mesh.
  for (int32_t m : tileMode) tiled |= m != NINESLICE_STRETCH;
  if (!tiled) {
    DrawDirect(x, y, w, h, angle, colour, alpha, frame, sprite, stretched);
    return;
  }
  // The part of the target rectangle that can be seen: tiles are built for
  // it (and a margin, so a slowly moving draw reuses them), never for the
  // whole of a huge rectangle.
  const double tx = std::fabs(double(w)), ty = std::fabs(double(h));
  const double sx = w < 0.0f ? -1.0 : 1.0, sy = h < 0.0f ? -1.0 : 1.0;
  // The needed area as left, top, right, bottom, measured from the rectangle's own corner before
  // mirroring. It stays the full rectangle when no visible region is known.
  double need[4] = {0.0, 0.0, tx, ty};
  float vis[4];
  if (GR_GetVisibleRegion(vis)) {
    const double W = sprite->m_width, H = sprite->m_height;
    // The sprite origin grows with the target: origin 8 on a 32-wide sprite drawn 64 wide is 16,
    // and negative when mirrored. This must agree with the offset DrawMesh uses, or the window
    // would cover the wrong tiles.
    const double ox = stretched || W == 0 ? 0.0 : tx / W * sprite->m_xorigin * sx;
    const double oy = stretched || H == 0 ? 0.0 : ty / H * sprite->m_yorigin * sy;
    // Room corners back through the placement: local = R(-angle) (room - place) + origin.
    const double a = double(angle) * 3.14159265358979323846 / 180.0;
    const double c = std::cos(a), s = std::sin(a);
    // The bounds start inside out so that the first corner sets them.
    double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
    const double cx[4] = {vis[0], vis[2], vis[2], vis[0]}, cy[4] = {vis[1], vis[1], vis[3], vis[3]};
    for (int k = 0; k < 4; k++) {
      const double dx = cx[k] - x, dy = cy[k] - y;
      // Matrix_BuildRotationZ's turn, undone.
      const double lx = (angle != 0.0f ? dx * c - dy * s : dx) + ox, ly = (angle != 0.0f ? dx * s + dy * c : dy) + oy;
      // The sign is 1 or -1 and so its own inverse; multiplying again takes the mirroring off.
      const double ux = lx * sx, uy = ly * sy;  // unmirrored
      // Under rotation this is the box around the turned view, so it can include tiles that do not
      // show, but it leaves out none that do.
      lo[0] = std::min(lo[0], ux), hi[0] = std::max(hi[0], ux);
      lo[1] = std::min(lo[1], uy), hi[1] = std::max(hi[1], uy);
    }
    need[0] = std::max(0.0, lo[0]), need[1] = std::max(0.0, lo[1]);
    need[2] = std::min(tx, hi[0]), need[3] = std::min(ty, hi[1]);
    // The comparisons are written negated so that a NaN size, which fails every comparison, also
    // returns here.
    if (!(need[2] >= need[0]) || !(need[3] >= need[1])) return;  // nothing of it shows
  }
  // A mesh built without a window holds all its tiles; otherwise its window has to contain the
  // needed area on all four sides.
  const bool covered = !m_windowed || (m_window[0] <= need[0] && m_window[1] <= need[1] &&
                                       m_window[2] >= need[2] && m_window[3] >= need[3]);
  // Only what shapes the mesh is in the key. Position, angle, colour, alpha and the stretched flag
  // are applied in DrawMesh, so changing them costs no rebuild. Borders and tile modes are not
  // compared either; their setters have to mark the mesh dirty.
  if (m_dirty || m_keyWidth != w || m_keyHeight != h || m_keyFrame != frame || m_keySprite != sprite->m_index ||
      !covered) {
    // Half the needed size is added on each side, within the rectangle. A need of 100..300 in a
    // width of 1000 builds 0..400, so a later need of 150..350 is still covered.
    const double mx = (need[2] - need[0]) * 0.5, my = (need[3] - need[1]) * 0.5;
    const float window[4] = {float(std::max(0.0, need[0] - mx)), float(std::max(0.0, need[1] - my)),
                             float(std::min(tx, need[2] + mx)), float(std::min(ty, need[3] + my))};
    BuildMesh(w, h, frame, sprite, window);
  }
  DrawMesh(x, y, angle, colour, alpha, sprite, stretched);
}

void CNineSliceData::DrawDirect(float x, float y, float w, float h, float angle, uint32_t colour, float alpha,
                                int frame, CSprite* sprite, bool stretched) {
  FrameSource src;
  if (!GetFrameSource(sprite, frame, &src)) return;
  const float W = float(sprite->m_width), H = float(sprite->m_height);
  const float tx = std::fabs(w), ty = std::fabs(h), sx = w < 0.0f ? -1.0f : 1.0f, sy = h < 0.0f ? -1.0f : 1.0f;
  Axis ax = MakeAxis(W, float(left), float(right), tx);
  Axis ay = MakeAxis(H, float(top), float(bottom), ty);
  // Grid lines outside the stored pixels move to the crop's edge, so patches lying wholly in the
  // cropped margin shrink to nothing. This has to happen before PlaceTargets, which derives the
  // target lines from the moved ones.
  for (float& g : ax.s) g = std::clamp(g, src.cropX, src.cropX + src.cropW);
  for (float& g : ay.s) g = std::clamp(g, src.cropY, src.cropY + src.cropH);
  PlaceTargets(&ax);
  PlaceTargets(&ay);
  float u[4], v[4], px[4][4], py[4][4];
  for (int i = 0; i < 4; i++) {
    u[i] = (src.srcX + (ax.s[i] - src.cropX) * src.srcW / src.cropW) * src.entry->recipWidth;
    v[i] = (src.srcY + (ay.s[i] - src.cropY) * src.srcH / src.cropH) * src.entry->recipHeight;
  }
  const float ox = stretched ? 0.0f : tx / W * float(sprite->m_xorigin) * sx;
  const float oy = stretched ? 0.0f : ty / H * float(sprite->m_yorigin) * sy;
  const Placement place = MakePlacement(x, y, angle, ox, oy);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      // Mirroring comes before the placement, so it acts on the frame's own axes and not on the
      // room's.
      px[j][i] = ax.t[i] * sx, py[j][i] = ay.t[j] * sy;
      place.Apply(&px[j][i], &py[j][i]);
    }
  // The loops below write nine patches of six vertices each, so this count has to change with
  // them: the batch reserves exactly this much.
  constexpr int kVertices = 54;  // nine patches of two triangles
  auto* out = reinterpret_cast<Vertex24*>(
      VertexBuilder_Alloc(PR_TRIANGLELIST, src.entry->texture, kBuiltinStride24, kVertices));
  const uint32_t c = NineSliceColour(colour, alpha);
  const float z = GR_GetDepth();
  // Mirroring one axis reverses the winding of the triangles; mirroring both restores it.
  const bool reverse = (sx < 0.0f) != (sy < 0.0f);
  int n = 0;
  auto vert = [&](int i, int j) { out[n++] = Vertex24{u[i], v[j], c, px[j][i], py[j][i], z}; };
  for (int j = 0; j < 3; j++)
    for (int i = 0; i < 3; i++) {
      // Corners are given as grid points (column, row), so neighbouring patches share identical
      // positions and leave no gaps.
      const int tri[6][2] = {{i, j}, {i + 1, j}, {i + 1, j + 1}, {i + 1, j + 1}, {i, j + 1}, {i, j}};
      for (int k = 0; k < 6; k += 3)
        for (int q = 0; q < 3; q++) {
          // Listing a triangle's corners as 2, 1, 0 puts back the winding that mirroring turned
          // round.
          const int* p = tri[k + (reverse ? 2 - q : q)];
          vert(p[0], p[1]);
        }
    }
}

// Rebuilds the cached triangles for one size, frame and window. Positions are stored mirrored but
// neither shifted nor rotated, with two floats per vertex in step with m_uvs; DrawMesh does the
// placing. A null window builds the whole rectangle.
void CNineSliceData::BuildMesh(float w, float h, int frame, CSprite* sprite, const float* window) {
  m_keyWidth = w, m_keyHeight = h, m_keyFrame = frame, m_keySprite = sprite->m_index;
  m_dirty = false;
  m_positions.clear();
  m_uvs.clear();
  m_positions.shrink_to_fit();  // a smaller mesh keeps no memory of a larger one
  m_uvs.shrink_to_fit();
  m_windowed = window != nullptr;
  if (window) std::copy(window, window + 4, m_window);
  // Infinite bounds drop out of the max and min below, so without a window no tile is left out.
  const double winL = window ? window[0] : -INFINITY, winT = window ? window[1] : -INFINITY;
  const double winR = window ? window[2] : INFINITY, winB = window ? window[3] : INFINITY;
  const float W = float(sprite->m_width), H = float(sprite->m_height);
  const float tx = std::fabs(w), ty = std::fabs(h), sx = w < 0.0f ? -1.0f : 1.0f, sy = h < 0.0f ? -1.0f : 1.0f;
  // Stored for a draw that is not stretched. DrawMesh decides whether to use it, so one mesh
  // serves both kinds of draw.
  m_originX = tx / W * float(sprite->m_xorigin) * sx;
  m_originY = ty / H * float(sprite->m_yorigin) * sy;
  FrameSource src;
  if (!GetFrameSource(sprite, frame, &src)) return;
  // Unlike in DrawDirect, the source lines are not clamped to the crop. A tile's size has to
  // include its cropped margin, or the pattern would repeat too closely; quad trims each piece
  // instead.
  Axis ax = MakeAxis(W, float(left), float(right), tx);
  Axis ay = MakeAxis(H, float(top), float(bottom), ty);
  PlaceTargets(&ax);
  PlaceTargets(&ay);
  const bool reverse = (sx < 0.0f) != (sy < 0.0f);
  auto u = [&](float g) { return (src.srcX + (g - src.cropX) * src.srcW / src.cropW) * src.entry->recipWidth; };
  auto v = [&](float g) { return (src.srcY + (g - src.cropY) * src.srcH / src.cropH) * src.entry->recipHeight; };
  // Appends the part of source rectangle [s0,s1) x [r0,r1) inside the crop,
  // mapped onto target [t0,t1) x [q0,q1), mirrored as asked.
  auto quad = [&](float s0, float s1, float r0, float r1, float t0, float t1, float q0, float q1, bool flipU,
                  bool flipV) {
    const float cx0 = src.cropX, cx1 = src.cropX + src.cropW, cy0 = src.cropY, cy1 = src.cropY + src.cropH;
    float a0 = std::max(s0, cx0), a1 = std::min(s1, cx1), b0 = std::max(r0, cy0), b1 = std::min(r1, cy1);
    // Drops pieces wholly in the cropped margin, and empty source ranges, which would divide by
    // zero on the next line.
    if (a1 <= a0 || b1 <= b0 || s1 <= s0 || r1 <= r0) return;
    const float kx = (t1 - t0) / (s1 - s0), ky = (q1 - q0) / (r1 - r0);
    // Trimming the source moves the target by the same share. Source 0..10 onto 0..30 has kx = 3;
    // with the crop starting at 4, the piece covers 12..30.
    const float T0 = t0 + (a0 - s0) * kx, T1 = T0 + (a1 - a0) * kx;
    const float Q0 = q0 + (b0 - r0) * ky, Q1 = Q0 + (b1 - b0) * ky;
    float U0 = u(a0), U1 = u(a1), V0 = v(b0), V1 = v(b1);
    // A flip swaps the texture coordinates and leaves the positions alone, so the winding does not
    // change.
    if (flipU) std::swap(U0, U1);
    if (flipV) std::swap(V0, V1);
    const float P[4][4] = {{T0, Q0, U0, V0}, {T1, Q0, U1, V0}, {T1, Q1, U1, V1}, {T0, Q1, U0, V1}};
    const int order[6] = {0, 1, 2, 2, 3, 0};
    for (int k = 0; k < 6; k += 3)
      for (int q = 0; q < 3; q++) {
        const float* p = P[order[k + (reverse ? 2 - q : q)]];
        m_positions.push_back(p[0] * sx);
        m_positions.push_back(p[1] * sy);
        m_uvs.push_back(p[2]);
        m_uvs.push_back(p[3]);
      }
  };
  // Maps a patch, by row and column, to its slot in tileMode. Corners have no slot (-1) and take
  // the stretch path, where their source and target sizes are equal unless the target is too small
  // for them.
  static constexpr int kPatchMode[3][3] = {{-1, NINESLICE_TOP, -1},
                                           {NINESLICE_LEFT, NINESLICE_CENTRE, NINESLICE_RIGHT},
                                           {-1, NINESLICE_BOTTOM, -1}};
  for (int j = 0; j < 3; j++)
    for (int i = 0; i < 3; i++) {
      const int slot = kPatchMode[j][i];
      const int mode = slot < 0 ? NINESLICE_STRETCH : tileMode[slot];
      const float s0 = ax.s[i], s1 = ax.s[i + 1], r0 = ay.s[j], r1 = ay.s[j + 1];
      const float t0 = ax.t[i], t1 = ax.t[i + 1], q0 = ay.t[j], q1 = ay.t[j + 1];
      const float sw = s1 - s0, sh = r1 - r0;
      // Empty patches have to go before the tile counts below, which divide by the patch's size.
      if (mode == NINESLICE_HIDE || sw <= 0.0f || sh <= 0.0f) continue;
      if (s1 <= src.cropX || s0 >= src.cropX + src.cropW || r1 <= src.cropY || r0 >= src.cropY + src.cropH) continue;
      if (mode == NINESLICE_STRETCH) {
        quad(s0, s1, r0, r1, t0, t1, q0, q1, false, false);
        continue;
      }
      // Tiles at the source size, the last of a row or column cut at the
      // patch's far edge; an edge tiles only along its length.
      const bool alongX = slot == NINESLICE_TOP || slot == NINESLICE_BOTTOM || slot == NINESLICE_CENTRE;
      const bool alongY = slot == NINESLICE_LEFT || slot == NINESLICE_RIGHT || slot == NINESLICE_CENTRE;
      // Along a tiled direction a tile has its source size; across it, it fills the patch. A top
      // edge with 10 source pixels on a 35-pixel patch gives 4 tiles, the last covering 30..35.
      const float tw = alongX ? sw : (t1 - t0), th = alongY ? sh : (q1 - q0);
      if (tw <= 0.0f || th <= 0.0f) continue;
      // Blank mode places one tile and leaves the rest of the patch empty.
      const double across = mode == NINESLICE_BLANK ? 1.0 : std::ceil((double(t1) - t0) / tw);
      const double down = mode == NINESLICE_BLANK ? 1.0 : std::ceil((double(q1) - q0) / th);
      // Only the tiles that meet the window.
      const double c0 = std::max(0.0, std::floor((winL - t0) / tw)), c1 = std::min(across, std::ceil((winR - t0) / tw));
      // With tiles 10 high from q0 = 0 and a window of 12..28, w0 is 1 and w1 is 3, so only rows 1
      // and 2 are built. Indices still count from the patch's edge, which keeps the pattern in
      // place as the window moves.
      const double w0 = std::max(0.0, std::floor((winT - q0) / th)), w1 = std::min(down, std::ceil((winB - q0) / th));
      // Counting in double keeps a step of 1 exact far beyond 2^24, where a float counter would
      // stop advancing.
      for (double rowAt = w0; rowAt < w1; rowAt += 1.0)
        for (double colAt = c0; colAt < c1; colAt += 1.0) {
          const int64_t row = int64_t(rowAt), col = int64_t(colAt);
          // Each start is computed from the tile's index instead of by repeated adding, so
          // rounding errors do not build up along a row.
          float a0 = float(t0 + colAt * tw), a1 = std::min(float(a0 + tw), t1);
          float b0 = float(q0 + rowAt * th), b1 = std::min(float(b0 + th), q1);
          // Rounding can yield a tile without width or height at the far edge; it is dropped here.
          if (a1 <= a0 || b1 <= b0) continue;
          // Odd columns flip sideways and odd rows upside down, so touching tiles meet at the same
          // source edge.
          const bool flipU = mode == NINESLICE_MIRROR && (col & 1), flipV = mode == NINESLICE_MIRROR && (row & 1);
          // A tile cut at the far edge shows the same share of the source.
          const float cs1 = s0 + (a1 - a0) / tw * sw, cr1 = r0 + (b1 - b0) / th * sh;
          quad(s0, cs1, r0, cr1, a0, a1, b0, b1, flipU, flipV);
        }
    }
}

void CNineSliceData::DrawMesh(float x, float y, float angle, uint32_t colour, float alpha, CSprite* sprite,
                              bool stretched) {
  if (m_positions.empty()) return;
  FrameSource src;
  // The mesh holds finished texture coordinates, so the source is fetched again only for its
  // texture. It uses the frame the mesh was built for.
  if (!GetFrameSource(sprite, m_keyFrame, &src)) return;
  const uint32_t c = NineSliceColour(colour, alpha);
  const float z = GR_GetDepth();
  const Placement place =
      MakePlacement(x, y, angle, stretched ? 0.0f : m_originX, stretched ? 0.0f : m_originY);
  const size_t count = m_positions.size() / 2;
  // Rounded down to a multiple of three so that no triangle is split between two batches: a limit
  // of 1000 gives runs of 999. The loop steps by this number, so it relies on a limit of at least
  // 3.
  const size_t maxRun = size_t(VertexBuilder_GetMaxVertices() / 3 * 3);
  for (size_t start = 0; start < count; start += maxRun) {
    const size_t run = std::min(maxRun, count - start);
    auto* out = reinterpret_cast<Vertex24*>(
        VertexBuilder_Alloc(PR_TRIANGLELIST, src.entry->texture, kBuiltinStride24, int32_t(run)));
    for (size_t k = 0; k < run; k++) {
      // Placed on a copy, so the cached positions stay unplaced for the next draw.
      float px = m_positions[(start + k) * 2], py = m_positions[(start + k) * 2 + 1];
      place.Apply(&px, &py);
      out[k] = Vertex24{m_uvs[(start + k) * 2], m_uvs[(start + k) * 2 + 1], c, px, py, z};
    }
  }
}

// ---------------------------------------------------------------------------
// The struct view
// ---------------------------------------------------------------------------
namespace {

// Has to match the number of entries in tileMode and the slots that kPatchMode refers to.
constexpr int32_t kTileModes = 5;
// Shared by all views; the view constructor hands its address to SetupNativePrototype.
QZObjectBase* g_nineSlicePrototype = nullptr;

// Two index values mean that the property was used without an index. The second is +2147483648,
// since the unsigned constant is widened without a sign.
bool WholeValue(int64_t index) { return index == kArrayWholeValue || index == int64_t(0x80000000u); }

// The kind is checked before the cast, because a getter or setter can be handed another object.
// The pointer is borrowed from the view, and null makes the accessors return without touching
// anything.
CNineSliceData* Settings(QZObjectBase* self) {
  if (!self || self->kind != kObjKindNineSliceData) return nullptr;
  return static_cast<NineSliceView*>(self)->settings.get();
}

void NotAnArray() { Error_Raise("trying to index a property which is not an array"); }
void BadModeIndex(int64_t index) {
  Error_Raise("trying to access index %d from an array with %d elements", int32_t(index), kTileModes);
}

// left, top, right, bottom: whole numbers that reshape the mesh.
template <int32_t CNineSliceData::*Field>
void GetBorder(QZObjectBase* self, RValue* result, int64_t index) {
  CNineSliceData* s = Settings(self);
  if (!s) return;
  if (!WholeValue(index)) return NotAnArray();
  RValue_SetReal(result, double(s->*Field));
}
// The member pointer is a template argument, so this one body serves all four borders and each
// instance still fits the plain function pointer in the table.
template <int32_t CNineSliceData::*Field>
void SetBorder(QZObjectBase* self, const RValue* value, int64_t index) {
  CNineSliceData* s = Settings(self);
  if (!s) return;
  if (!WholeValue(index)) return NotAnArray();
  s->*Field = RValue_ToInt32(value);
  // The borders are not part of the cache key, so without this a cached mesh would go on showing
  // the old ones.
  s->MarkDirty();
}

void GetEnabled(QZObjectBase* self, RValue* result, int64_t index) {
  CNineSliceData* s = Settings(self);
  if (!s) return;
  if (!WholeValue(index)) return NotAnArray();
  RValue_SetReal(result, s->enabled ? 1.0 : 0.0);
}
void SetEnabled(QZObjectBase* self, const RValue* value, int64_t index) {
  CNineSliceData* s = Settings(self);
  if (!s) return;
  if (!WholeValue(index)) return NotAnArray();
  // Switching nine-slice on or off does not change the mesh.
  s->enabled = RValue_ToBool(value);
}

void GetTileMode(QZObjectBase* self, RValue* result, int64_t index) {
  CNineSliceData* s = Settings(self);
  if (!s) return;
  if (WholeValue(index)) {
    // The script receives a new array of numbers. Changing its elements leaves the settings alone
    // until the array is assigned back.
    double modes[kTileModes];
    for (int i = 0; i < kTileModes; i++) modes[i] = double(s->tileMode[i]);
    RValue_Free(result);
    Array_CreateReals(result, kTileModes, modes);
    return;
  }
  if (index < 0 || index >= kTileModes) return BadModeIndex(index);
  RValue_SetReal(result, double(s->tileMode[index]));
}

void SetTileMode(QZObjectBase* self, const RValue* value, int64_t index) {
  CNineSliceData* s = Settings(self);
  if (!s) return;
  if (!WholeValue(index)) {
    if (index < 0 || index >= kTileModes) return BadModeIndex(index);
    s->tileMode[index] = RValue_ToInt32(value);  // a single element is stored unchecked
    s->MarkDirty();
    return;
  }
  // A whole-value assignment of anything but an array is ignored without an error.
  if ((value->kind & 0xFFFFFF) != kValueArray || !value->arr) return;
  const RefCountedArray* a = value->arr;
  if (a->length > 0 && !a->items) {
    Error_Raise("Invalid array passed to tilemode property");
    return;
  }
  // A longer array is accepted and its extra elements are ignored. All these checks come before
  // the first write, so a rejected array leaves the modes unchanged.
  if (a->length < kTileModes) {
    Error_Raise("Array passed to tilemode property is too small - should have %d elements", kTileModes);
    return;
  }
  for (int i = 0; i < kTileModes; i++) {
    int32_t mode = RValue_ToInt32(&a->items[i]);
    // The range test relies on stretch being the lowest mode number and hide the highest. A bad
    // entry costs only itself: it becomes stretch and the others are still stored.
    if (mode < NINESLICE_STRETCH || mode > NINESLICE_HIDE) {
      g_pDebugConsole->Output("Invalid mode (%d) passed to tilemode property in nineslice, defaulting to stretch mode\n",
                              mode);
      mode = NINESLICE_STRETCH;
    }
    s->tileMode[i] = mode;
  }
  s->MarkDirty();
}

// Rows of name, getter and setter. The table is static, so the pointer that NineSlice_Properties
// gives out stays valid.
const NativePropertyRow kNineSliceRows[] = {
    {"left", GetBorder<&CNineSliceData::left>, SetBorder<&CNineSliceData::left>},
    {"top", GetBorder<&CNineSliceData::top>, SetBorder<&CNineSliceData::top>},
    {"right", GetBorder<&CNineSliceData::right>, SetBorder<&CNineSliceData::right>},
    {"bottom", GetBorder<&CNineSliceData::bottom>, SetBorder<&CNineSliceData::bottom>},
    {"enabled", GetEnabled, SetEnabled},
    {"tilemode", GetTileMode, SetTileMode},
};

}  // namespace

// A null argument is replaced by fresh default settings, so a new view has settings to point to.
// The kind is set before registration, so the collector is given an object that already has its
// final kind.
NineSliceView::NineSliceView(std::shared_ptr<CNineSliceData> s) : QZObjectBase(0, kValueUnset), settings(std::move(s)) {
  if (!settings) settings = std::make_shared<CNineSliceData>();
  kind = kObjKindNineSliceData;
  GC_RegisterObject(this);
  SetupNativePrototype(&g_nineSlicePrototype, "NineSlice", "NineSlicePrototype", kNineSliceRows,
                       int32_t(sizeof kNineSliceRows / sizeof kNineSliceRows[0]));
}

// Ends in delete this, so a view has to be created with new and must not be touched afterwards.
// The settings go with it only if no one else still shares them.
void NineSliceView::Free(bool) {
  PreFree();
  ThreadFreeMembers(nullptr, false);
  delete this;
}

// Passes the deferred list on to the member release, and unlike Free does not call PreFree.
void NineSliceView::ThreadFree(bool, GCDeferredRelease* deferred) {
  ThreadFreeMembers(deferred, false);
  delete this;
}

void NineSlice_MakeView(RValue* out, std::shared_ptr<CNineSliceData> settings) {
  // Each call makes a new view over the same settings, so a write through one view is seen by
  // every other holder.
  RValue_SetObject(out, new NineSliceView(std::move(settings)));
}

// Returns shared ownership, so the settings outlive the view if it is freed first. Any other kind
// of value gives null.
std::shared_ptr<CNineSliceData> NineSlice_FromValue(const RValue* value) {
  if (!value || (value->kind & 0xFFFFFF) != kValueStruct || !value->obj ||
      value->obj->kind != kObjKindNineSliceData)
    return nullptr;
  return static_cast<NineSliceView*>(value->obj)->settings;
}

// Only drops the pointer and frees nothing; the next view constructed passes a null prototype to
// the setup again.
void NineSlice_ForgetPrototype() { g_nineSlicePrototype = nullptr; }

const NativePropertyRow* NineSlice_Properties(int32_t* count) {
  *count = int32_t(sizeof kNineSliceRows / sizeof kNineSliceRows[0]);
  return kNineSliceRows;
}
