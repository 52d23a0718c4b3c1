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
