// The geometry of a posed skeleton as the renderer submits it: per slot in
// draw order, a triangle list (one vertex per index) with its page texture,
// colour word, blend mode and premultiplication, clipped by any clipping
// attachment in force. The device side (blend states, the tint uniform, the
// batch) consumes these pieces.
#pragma once

#include <cstdint>
#include <vector>

#include "drawing/skeleton_sprite_data.h"

struct SkeletonDrawPiece {
  int slot = 0;              // slot index
  int texture = -1;          // atlas page texture (-1: the page has none)
  bool premultiplied = false;
  skel::BlendMode blend = skel::BlendMode::Normal;
  float r = 1, g = 1, b = 1, a = 1;  // skeleton × slot × attachment × draw colour
  float darkR = 0, darkG = 0, darkB = 0;  // the slot's dark colour (0 without one)
  std::vector<float> xy;     // per index: screen x, y (rotated by -angle, moved to x, y)
  std::vector<float> uv;     // per index: texture u, v
};

// Colour word of a piece: alpha in the top byte, red in the lowest.
uint32_t SkeletonDrawPiece_ColourWord(const SkeletonDrawPiece& p);

// colour is the engine's draw colour word (red in the low byte).
void Skeleton_BuildGeometry(CSkeletonSpriteData& data, skel::Skeleton& skeleton, float x, float y, uint32_t colour,
                            float alpha, float angle, std::vector<SkeletonDrawPiece>& out);

class CInstance;
class CSkeletonInstance;
class CSprite;

// Draws a posed skeleton through the immediate batch at (x, y) rotated by
// angle: one triangle list per slot with its page texture, the slot blend
// states when skeleton blend modes are on (or the premultiplied pair under
// the override), and the tint-black uniform of the current shader when it has
// one. Blend states changed here are put back afterwards.
void Skeleton_Render(CSkeletonSpriteData& data, skel::Skeleton& skeleton, float x, float y, uint32_t colour,
                     float alpha, float angle);
// The box and every polygon of the bounds as lines, offset by (x, y).
void Skeleton_DrawBounds(const skel::SkeletonBounds& bounds, float x, float y);

// The sprite draw of a skeletal sprite: the current instance's own skeleton
// when one is current and has one (its "Animation Update" event runs), else a
// temporary skeleton showing the first animation in the default skin. A
// sprite whose skeleton did not read draws nothing.
void Skeleton_DrawSprite(CSprite& sprite, float frame, float x, float y, float xscale, float yscale, float angle,
                         uint32_t colour, float alpha);
// An instance's draw of its skeletal sprite (draw_self and the default draw):
// posed from its image index and pending frame step, with the instance
// current for the draw.
void Skeleton_DrawInstance(CSprite& sprite, CInstance* instance, float x, float y, float xscale, float yscale,
                           float angle, uint32_t colour, float alpha);

// draw_skeleton: the instance's own skeleton when it has one on this sprite
// (it keeps the animation and skin set here), else a temporary one. A null or
// empty animation name keeps the shown animation (the first one when none
// shows); a null or empty skin name means the default skin.
void Skeleton_DrawWithAnimation(CSprite& sprite, const char* animation, const char* skin, float frame, float x,
                                float y, float xscale, float yscale, float angle, uint32_t colour, float alpha,
                                CInstance* instance);
// draw_skeleton_time: a temporary skeleton posed time seconds into the
// animation (the first one for no name) at the game speed.
void Skeleton_DrawAtTime(CSprite& sprite, const char* animation, const char* skin, float time, float x, float y,
                         float xscale, float yscale, float angle, uint32_t colour, float alpha);
// draw_skeleton_instance: a temporary copy of source showing the animation
// and skin at the frame; the custom attachments the source shows stay shown.
void Skeleton_DrawInstanceCopy(CSprite& sprite, CSkeletonInstance& source, const char* animation,
                               const char* skin, float frame, float x, float y, float xscale, float yscale,
                               float angle, uint32_t colour, float alpha);
// draw_skeleton_collision: the bounding polygons of a temporary skeleton in
// the default skin, posed at the frame, in the current draw colour.
void Skeleton_DrawCollision(CSprite& sprite, const char* animation, float frame, float x, float y, float xscale,
                            float yscale, float angle);
