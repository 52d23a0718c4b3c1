// Sprite drawing: frame choice, culling and the hand-over of each frame to the
// textured-quad services of the graphics layer (or to the nine-slice renderer).
//
// Vector sprites go to their frame renderer (vector_sprite_draw.cpp);
// skeletal sprites to the skeleton renderer (skeleton_render.cpp), which
// takes the sub-image itself rather than a frame.
#include <cmath>

#include "base/console.h"
#include "core/error.h"
#include "core/instance.h"
#include "drawing/skeleton_render.h"
#include "drawing/sprite.h"
#include "gfx/matrix.h"

namespace {

// Only the textured-quad calls take radians. The skeletal, vector and nine-slice renderers are
// handed the angle in degrees, so convert on the bitmap path alone.
constexpr float kDegToRad = 3.1415927f / 180.0f;
// Raised by the draws that place a part, four free corners or tiles, which have no nine-slice
// path; each returns right after raising it.
const char kNineSliceRefused[] = "This function can't be used to draw sprites that have nine-slice drawing enabled";

// Flooring comes before the wrap, so -0.5 becomes -1 and not 0. The count must be at least 1,
// which is why callers test m_numFrames first.
int FloorFrame(float subimg, int count) {
  return CSprite::WrapFrame(Sprite_FrameNumber(subimg, true), count);
}

// Draws `frame` through its texture-page entry or, for sprites without
// entries, through its own texture; logs the numbered failure of the caller.
template <class EntryDraw, class TextureDraw>
void DrawFrame(const CSprite* s, int frame, const char* entryFailure, const char* textureFailure,
               EntryDraw entryDraw, TextureDraw textureDraw) {
  // A sprite with entries never falls back to its own textures: a null entry is logged and the
  // frame skipped.
  if (s->HasTPEs()) {
    TPE* entry = s->FrameTPE(frame);
    if (!entry) {
      g_pDebugConsole->Output("Error: Texture page for %s is not loaded\n", s->m_name ? s->m_name : "");
      return;
    }
    // The failure text is used as a format string, so it must hold exactly one %s for the name.
    // The callbacks return false to have it logged.
    if (!entryDraw(entry)) g_pDebugConsole->Output(entryFailure, s->m_name ? s->m_name : "");
    return;
  }
  // The cast turns a negative frame into a huge index, so one comparison covers both ends. A frame
  // without a texture goes on as -1, and whether that is logged depends on what the callback
  // returns.
  int texture = size_t(frame) < s->m_textures.size() ? s->m_textures[size_t(frame)] : -1;
  if (!textureDraw(texture)) g_pDebugConsole->Output(textureFailure, s->m_name ? s->m_name : "");
}

bool IsVector(const CSprite* s) { return s->m_type == SPRITE_SWF || s->m_type == SPRITE_SVG; }

// Expects a radius already scaled by the caller. The current depth serves as z, and the world
// matrix is applied, as the position is given before that transform.
bool Culled(const CSprite* s, float x, float y, float radius) {
  if (GR_SpriteCullingOff() || s->m_type == SPRITE_SKELETAL) return false;
  return !Sprite_SphereVisible(x, y, GR_GetDepth(), radius, true);
}

}  // namespace

// Tests a sphere against six planes and hides it only when it lies wholly behind one of them. A
// sphere outside near a corner of the frustum can therefore still count as visible, which costs a
// draw but loses nothing. The plane values are compared with the radius directly, so they must be
// distances, with normals pointing into the view.
bool Sprite_SphereVisible(float x, float y, float z, float radius, bool useWorld) {
  const float (*planes)[4] = GR_GetViewFrustum();
  // Without a frustum nothing can be ruled out, so everything counts as visible.
  if (!planes) return true;
  float px = x, py = y, pz = z, r = radius;
  if (useWorld) {
    if (const Matrix4* w = GR_GetMatrixPtr(MATRIX_WORLD)) {
      const float* m = w->m;
      // The point is multiplied as a row vector, so the translation sits in elements 12 to 14.
      px = x * m[0] + y * m[4] + z * m[8] + m[12];
      py = x * m[1] + y * m[5] + z * m[9] + m[13];
      pz = x * m[2] + y * m[6] + z * m[10] + m[14];
      // One radius has to serve all three axes, so it grows by the largest of the three lengths. A
      // plain scale of 2, 3 and 1 gives the lengths 2, 3 and 1, and a radius of 10 becomes 30.
      float longest = 0.0f;
      for (int j = 0; j < 3; j++) {
        float len = std::sqrt(m[j] * m[j] + m[4 + j] * m[4 + j] + m[8 + j] * m[8 + j]);
        longest = std::max(longest, len);
      }
      r = radius * longest;
    }
  }
  // The comparison is strict: with radius 10, a centre at -12 from a plane is hidden, while one at
  // -10 just touches it and stays visible.
  for (int i = 0; i < 6; i++)
    if (planes[i][0] * px + planes[i][1] * py + planes[i][2] * pz + planes[i][3] < -r) return false;
  return true;
}

void CSprite::Draw(float subimg, float x, float y, float xscale, float yscale, float angle, uint32_t colour,
                   float alpha) {
  // A negative sub-image draws nothing when the sprite has a sequence; without one it is wrapped
  // into the frame range.
  if (m_numFrames < 1 || (m_hasSequence && subimg < 0.0f)) return;
  const int frame = FloorFrame(subimg, m_numFrames);
  // Negative scales mirror the sprite, so the absolute value keeps the radius positive. The larger
  // axis wins: a cull radius of 20 at scales -3 and 2 gives 60.
  const float radius = std::max(std::fabs(float(m_cullRadius) * xscale), std::fabs(float(m_cullRadius) * yscale));
  if (Culled(this, x, y, radius)) return;
  if (m_type == SPRITE_SKELETAL) {
    Skeleton_DrawSprite(*this, subimg, x, y, xscale, yscale, angle, colour, alpha);
    return;
  }
  if (IsVector(this)) {
    DrawVectorFrame(frame, m_xorigin, m_yorigin, x, y, xscale, yscale, angle, colour, alpha);
    return;
  }
  if (m_type != SPRITE_BITMAP) return;
  // The nine-slice renderer wants a target size instead of a scale: a sprite 64 wide at xscale 1.5
  // is passed as 96. The last argument is true only in DrawStretched, the draw that ignores the
  // origin.
  if (Sprite_NineSliceOn(this)) {
    m_nineSlice->Draw(x, y, float(m_width) * xscale, float(m_height) * yscale, angle, colour, alpha, frame, this,
                      false);
    return;
  }
  const float ox = float(m_xorigin), oy = float(m_yorigin), radians = angle * kDegToRad;
  DrawFrame(
      this, frame, "Error attempting to draw sprite %s\n", "Error attempting to draw sprite %s\n",
      [&](TPE* t) { return GR_TPE_DrawExt(t, ox, oy, x, y, xscale, yscale, radians, colour, alpha); },
      [&](int tex) { return GR_Texture_DrawExt(tex, ox, oy, x, y, xscale, yscale, radians, colour, alpha); });
}

// Follows the same path as Draw with the instance's own values, but has no sequence test, so a
// negative image_index is wrapped here even when the sprite has one.
void CSprite::DrawInstance(CInstance* inst) {
  if (m_numFrames < 1 || !inst) return;
  const int frame = FloorFrame(inst->image_index, m_numFrames);
  const float xs = inst->image_xscale, ys = inst->image_yscale;
  const float radius = std::max(std::fabs(float(m_cullRadius) * xs), std::fabs(float(m_cullRadius) * ys));
  if (Culled(this, inst->x, inst->y, radius)) return;
  if (m_type == SPRITE_SKELETAL) {
    // The image index plus the pending step (taken), with the instance drawn.
    Skeleton_DrawInstance(*this, inst, inst->x, inst->y, xs, ys, inst->image_angle, inst->image_blend,
                          inst->image_alpha);
    return;
  }
  if (IsVector(this)) {
    DrawVectorFrame(frame, m_xorigin, m_yorigin, inst->x, inst->y, xs, ys, inst->image_angle, inst->image_blend,
                    inst->image_alpha);
    return;
  }
  if (m_type != SPRITE_BITMAP) return;
  if (Sprite_NineSliceOn(this)) {
    m_nineSlice->Draw(inst->x, inst->y, float(m_width) * xs, float(m_height) * ys, inst->image_angle,
                      inst->image_blend, inst->image_alpha, frame, this, false);
    return;
  }
  const float ox = float(m_xorigin), oy = float(m_yorigin), radians = inst->image_angle * kDegToRad;
  DrawFrame(
      this, frame, "Error attempting to draw sprite (3) %s\n", "Error attempting to draw sprite (4) %s\n",
      [&](TPE* t) {
        return GR_TPE_DrawExt(t, ox, oy, inst->x, inst->y, xs, ys, radians, inst->image_blend, inst->image_alpha);
      },
      [&](int tex) {
        return GR_Texture_DrawExt(tex, ox, oy, inst->x, inst->y, xs, ys, radians, inst->image_blend,
                                  inst->image_alpha);
      });
}

// Ignores the instance's scale, angle, blend and alpha: everything is drawn at scale 1, unrotated,
// white and opaque. This is also why the cull radius is used unscaled.
void CSprite::DrawInstanceSimple(CInstance* inst) {
  if (!inst) return;
  if (Culled(this, inst->x, inst->y, float(m_cullRadius))) return;
  if (m_numFrames < 1) return;
  if (m_type == SPRITE_SKELETAL) {
    Skeleton_DrawInstance(*this, inst, inst->x, inst->y, 1.0f, 1.0f, 0.0f, 0xFFFFFF, 1.0f);
    return;
  }
  // Truncated, not floored: -0.5 is frame 0 here.
  const int frame = WrapFrame(Sprite_FrameNumber(inst->image_index, false), m_numFrames);
  if (IsVector(this)) {
    DrawVectorFrame(frame, m_xorigin, m_yorigin, inst->x, inst->y, 1.0f, 1.0f, 0.0f, 0xFFFFFF, 1.0f);
    return;
  }
  if (m_type != SPRITE_BITMAP) return;
  if (Sprite_NineSliceOn(this)) {
    // Works from the raw image index, not from the truncated frame above, so with 4 frames -0.5
    // becomes 3.5 and shows frame 3. An infinite or NaN index is set to 0 first, because fmod
    // would give NaN and converting that to int is undefined.
    float i = inst->image_index, n = float(m_numFrames);
    if (!std::isfinite(i)) i = 0.0f;
    // The inner fmod can be negative, hence the added n. The outer one is needed because a tiny
    // negative value plus n can round to n itself, which would be one past the last frame.
    if (i < 0.0f || i >= n) i = std::fmod(std::fmod(i, n) + n, n);
    m_nineSlice->Draw(inst->x, inst->y, float(m_width), float(m_height), 0.0f, 0xFFFFFF, 1.0f, int(i), this,
                      false);
    return;
  }
  // The plain draw services take no origin, so it is subtracted here: x 100 with an origin of 16
  // draws from 84.
  const float px = inst->x - float(m_xorigin), py = inst->y - float(m_yorigin);
  DrawFrame(
      this, frame, "Error attempting to draw sprite (9) %s\n", "Error attempting to draw sprite (8) %s\n",
      [&](TPE* t) { return GR_TPE_Draw(t, px, py); }, [&](int tex) { return GR_Texture_Draw(tex, px, py); });
}

// Draw with the scale fixed at 1, which lets bitmaps use the plain services that take neither
// scale, angle, colour nor alpha.
void CSprite::DrawSimple(float subimg, float x, float y) {
  if (m_numFrames < 1 || (m_hasSequence && subimg < 0.0f)) return;
  if (Culled(this, x, y, float(m_cullRadius))) return;
  if (m_type == SPRITE_SKELETAL) {
    Skeleton_DrawSprite(*this, subimg, x, y, 1.0f, 1.0f, 0.0f, 0xFFFFFF, 1.0f);
    return;
  }
  const int frame = FloorFrame(subimg, m_numFrames);
  if (IsVector(this)) {
    DrawVectorFrame(frame, m_xorigin, m_yorigin, x, y, 1.0f, 1.0f, 0.0f, 0xFFFFFF, 1.0f);
    return;
  }
  if (m_type != SPRITE_BITMAP) return;
  if (Sprite_NineSliceOn(this)) {
    m_nineSlice->Draw(x, y, float(m_width), float(m_height), 0.0f, 0xFFFFFF, 1.0f, frame, this, false);
    return;
  }
  const float px = x - float(m_xorigin), py = y - float(m_yorigin);
  DrawFrame(
      this, frame, "Error attempting to draw sprite (7) %s\n", "Error attempting to draw sprite (6) %s\n",
      [&](TPE* t) { return GR_TPE_Draw(t, px, py); }, [&](int tex) { return GR_Texture_Draw(tex, px, py); });
}

// Places the sprite by its top-left corner: the origin is passed as 0 throughout. No frustum test
// is made, and skeletal sprites draw nothing.
void CSprite::DrawStretched(float subimg, float x, float y, float w, float h, uint32_t colour, float alpha) {
  // The sprite's own size is checked because it divides below. Zero or negative target sizes are
  // dropped, so this call cannot mirror.
  if (m_numFrames < 1 || w <= 0.0f || h <= 0.0f || m_width <= 0 || m_height <= 0 ||
      (m_hasSequence && subimg < 0.0f))
    return;
  const float xs = w / float(m_width), ys = h / float(m_height);
  if (m_type == SPRITE_SWF) {
    // The SWF renderer takes the truncated sub-image modulo its own count.
    DrawVectorFrame(Sprite_FrameNumber(subimg, false), 0, 0, x, y, xs, ys, 0.0f, colour, alpha);
    return;
  }
  if (m_type == SPRITE_SVG) {
    DrawVectorFrame(FloorFrame(subimg, m_numFrames), 0, 0, x, y, xs, ys, 0.0f, colour, alpha);
    return;
  }
  if (m_type != SPRITE_BITMAP) return;
  const int frame = FloorFrame(subimg, m_numFrames);
  if (Sprite_NineSliceOn(this)) {
    m_nineSlice->Draw(x, y, w, h, 0.0f, colour, alpha, frame, this, true);
    return;
  }
  DrawFrame(
      this, frame, "Error attempting to draw sprite (10) %s\n", "Error attempting to draw sprite (11) %s\n",
      [&](TPE* t) { return GR_TPE_DrawExt(t, 0, 0, x, y, xs, ys, 0.0f, colour, alpha); },
      [&](int tex) { return GR_Texture_DrawExt(tex, 0, 0, x, y, xs, ys, 0.0f, colour, alpha); });
}

// The sprite's origin plays no part and no frustum test is made. The type test comes before the
// nine-slice one, so other kinds of sprite return without an error.
void CSprite::DrawPart(float subimg, float left, float top, float w, float h, float x, float y, float xscale,
                       float yscale, uint32_t colour, float alpha) {
  if (m_numFrames < 1 || (m_hasSequence && subimg < 0.0f)) return;
  if (m_type != SPRITE_BITMAP) return;
  if (Sprite_NineSliceOn(this)) {
    Error_Raise("%s", kNineSliceRefused);
    return;
  }
  const int frame = FloorFrame(subimg, m_numFrames);
  DrawFrame(
      this, frame, "Error attempting to draw sprite (12) %s\n", "Error attempting to draw sprite (13) %s\n",
      [&](TPE* t) { return GR_TPE_DrawPart(t, left, top, w, h, x, y, xscale, yscale, 0.0f, colour, alpha); },
      [&](int tex) { return GR_Texture_DrawPart(tex, left, top, w, h, x, y, xscale, yscale, 0.0f, colour, alpha); });
}

void CSprite::DrawGeneral(float subimg, float left, float top, float w, float h, float x, float y, float xscale,
                          float yscale, float angle, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4,
                          float alpha) {
  if (m_numFrames < 1 || (m_hasSequence && subimg < 0.0f)) return;
  if (m_type != SPRITE_BITMAP) return;
  const float radians = angle * kDegToRad;
  if (!GR_SpriteCullingOff()) {
    // The sphere is built around the drawn part, not from m_cullRadius: its centre is the middle
    // of the rotated rectangle and its radius half the diagonal. For a part of 100 by 40 at 90
    // degrees, the centre is x + 20, y - 50 and the radius about 53.9.
    const float W = w * xscale, H = h * yscale, c = std::cos(radians), s = std::sin(radians);
    const float cx = x + (W * c + H * s) / 2.0f, cy = y + (H * c - W * s) / 2.0f;
    if (!Sprite_SphereVisible(cx, cy, GR_GetDepth(), std::sqrt(W * W + H * H) / 2.0f, true)) return;
  }
  // Reached only after culling, so a nine-slice sprite outside the view returns without raising
  // the error.
  if (Sprite_NineSliceOn(this)) {
    Error_Raise("%s", kNineSliceRefused);
    return;
  }
  const int frame = FloorFrame(subimg, m_numFrames);
  DrawFrame(
      this, frame, "Error attempting to draw sprite (14) %s\n", "Error attempting to draw sprite (15) %s\n",
      [&](TPE* t) {
        return GR_TPE_DrawGeneral(t, left, top, w, h, x, y, xscale, yscale, radians, c1, c2, c3, c4, alpha);
      },
      [&](int tex) {
        return GR_Texture_DrawGeneral(tex, left, top, w, h, x, y, xscale, yscale, radians, c1, c2, c3, c4, alpha);
      });
}

void CSprite::DrawPos(float subimg, float x1, float y1, float x2, float y2, float x3, float y3, float x4, float y4,
                      float alpha) {
  if (m_numFrames < 1 || (m_hasSequence && subimg < 0.0f)) return;
  if (Sprite_NineSliceOn(this)) {
    Error_Raise("%s", kNineSliceRefused);
    return;
  }
  // Entries are required here, so DrawFrame always takes its entry branch and the texture callback
  // below is there only to complete the call.
  if (!HasTPEs() || m_type != SPRITE_BITMAP) return;
  const int frame = FloorFrame(subimg, m_numFrames);
  DrawFrame(
      this, frame, "Error attempting to draw sprite (5) %s\n", "Error attempting to draw sprite (5) %s\n",
      [&](TPE* t) { return GR_TPE_DrawPos(t, x1, y1, x2, y2, x3, y3, x4, y4, 0xFFFFFF, alpha); },
      [&](int) { return true; });
}

void CSprite::DrawTiled(float subimg, float x, float y, float xscale, float yscale, bool htiled, bool vtiled,
                        float areaLeft, float areaTop, float areaWidth, float areaHeight, uint32_t colour,
                        float alpha) {
  if (m_numFrames < 1 || (m_hasSequence && subimg < 0.0f)) return;
  // SWF takes the truncated number and SVG the floored, wrapped frame, so the two cannot share a
  // branch: -0.5 is 0 for the first and floors to -1 for the second.
  if (m_type == SPRITE_SWF) {
    DrawVectorTiled(Sprite_FrameNumber(subimg, false), x, y, xscale, yscale, htiled, vtiled, areaLeft, areaTop,
                    areaWidth, areaHeight, colour, alpha);
    return;
  }
  if (m_type == SPRITE_SVG) {
    DrawVectorTiled(FloorFrame(subimg, m_numFrames), x, y, xscale, yscale, htiled, vtiled, areaLeft, areaTop,
                    areaWidth, areaHeight, colour, alpha);
    return;
  }
  // Stands after the vector branches, so SWF and SVG sprites are tiled without meeting this
  // refusal.
  if (Sprite_NineSliceOn(this)) {
    Error_Raise("%s", kNineSliceRefused);
    return;
  }
  if (m_type != SPRITE_BITMAP) return;
  const int frame = FloorFrame(subimg, m_numFrames);
  const float ox = float(m_xorigin), oy = float(m_yorigin);
  DrawFrame(
      this, frame, "Error attempting to draw sprite (16) %s\n", "Error attempting to draw sprite (17) %s\n",
      [&](TPE* t) {
        return GR_TPE_DrawTiled(t, ox, oy, x, y, xscale, yscale, htiled, vtiled, areaLeft, areaTop, areaWidth,
                                areaHeight, colour, alpha);
      },
      [&](int tex) {
        return GR_Texture_DrawTiled(tex, ox, oy, x, y, xscale, yscale, htiled, vtiled, areaLeft, areaTop,
                                    areaWidth, areaHeight, colour, alpha);
      });
}
