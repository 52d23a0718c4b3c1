// The convex hull of a sprite frame's opaque pixels (sprite_get_convex_hull):
// x0, y0, x1, y1, ... in hull order, at most maxPoints points when that is
// above 0 (shortest edges merged into their midpoints). Empty for a missing
// or non-bitmap sprite, a frame outside 0..count-1, or no opaque pixel.
#pragma once
#include <cstdint>
#include <vector>

std::vector<float> Sprite_GetConvexHull(int32_t sprite, int32_t maxPoints, int32_t frame);
