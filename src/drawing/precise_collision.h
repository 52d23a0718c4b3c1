// Precise (per-pixel) collision tests of a placed sprite's collision mask
// against a point, a line, a rectangle, an ellipse, a second placed sprite or
// one tile of a tilemap.
//
// A placement is the sprite as an instance shows it: frame, the instance's
// room bounding box, position, scales and angle (degrees, counter-clockwise on
// screen). Room samples are mapped back into the sprite's source pixels and
// looked up with CSprite::PointInMask. Two families: the pixel-centre tests
// sample the centres of room pixels (the default); the integer-grid ("Legacy")
// tests sample whole room coordinates and serve the collision-compatibility
// mode. The ellipse test has one form for both.
//
// Callers: the instance collision tests (objects/instance_collision.h) run
// these last, after their box and rotated-box stages; the tilemap tests use the
// tile forms. Every test only reads the sprite and stops at its first hit; a
// missing mask counts as fully set, a sprite without frames never collides.
#pragma once

#include <cstdint>

class CSprite;

// One placed sprite.
struct PrecisePlacement {
  const CSprite* sprite = nullptr;
  int32_t frame = 0;                                 // image index truncated toward zero
  float left = 0.0f, top = 0.0f, right = 0.0f, bottom = 0.0f;  // the instance's room box
  float x = 0.0f, y = 0.0f;
  float xscale = 1.0f, yscale = 1.0f;
  float angle = 0.0f;
};

// A tile of a tilemap: its room rectangle and the matching corners of its image
// inside the tile set's sprite, each as four corners (x, y pairs) in the order
// top-left, top-right, bottom-right, bottom-left. The source corners are
// already permuted for the tile's mirror, flip and rotate bits.
struct PreciseTile {
  float room[8] = {};
  float source[8] = {};
};

// ---- pixel-centre family ----
// `x`, `y`: the instance position truncated toward zero by the caller.
bool PreciseCollisionPoint(const CSprite& s, int32_t frame, int32_t x, int32_t y, float xscale, float yscale,
                           float angle, float px, float py);
// Rectangle sorted by the caller (left <= right, top <= bottom).
bool PreciseCollisionRectangle(const PrecisePlacement& p, float left, float top, float right, float bottom);
// Ends put in x order and clipped to the box's columns by the caller.
bool PreciseCollisionLine(const PrecisePlacement& p, float x1, float y1, float x2, float y2);
bool PreciseCollisionInstance(const PrecisePlacement& a, const PrecisePlacement& b);

// ---- integer-grid family (positions and shapes rounded by the caller) ----
bool PreciseCollisionPointLegacy(const CSprite& s, int32_t frame, float x, float y, float xscale, float yscale,
                                 float angle, float px, float py);
bool PreciseCollisionRectangleLegacy(const PrecisePlacement& p, float left, float top, float right, float bottom);
bool PreciseCollisionLineLegacy(const PrecisePlacement& p, float x1, float y1, float x2, float y2);
bool PreciseCollisionInstanceLegacy(const PrecisePlacement& a, const PrecisePlacement& b);

// ---- both modes ----
// The ellipse inscribed in the rectangle (rounded by the caller).
bool PreciseCollisionEllipse(const PrecisePlacement& p, float left, float top, float right, float bottom);

// ---- one tile (pixel-centre) ----
// `tileSet` is the tile set's sprite, `tileMask` its frame-0 mask (null: set).
bool PreciseCollisionTileInstance(const PrecisePlacement& p, const PreciseTile& tile, const uint8_t* tileMask,
                                  const CSprite& tileSet);
bool PreciseCollisionTileRectangle(const CSprite& tileSet, const uint8_t* tileMask, const PreciseTile& tile,
                                   float left, float top, float right, float bottom);
bool PreciseCollisionTileEllipse(const CSprite& tileSet, const uint8_t* tileMask, const PreciseTile& tile,
                                 float left, float top, float right, float bottom);
// Ends ordered by x and clipped to the tile's columns by the caller.
bool PreciseCollisionTileLine(const CSprite& tileSet, const uint8_t* tileMask, const PreciseTile& tile, float x1,
                              float y1, float x2, float y2);

// Whole numbers for sample ranges: real floor / ceil / trunc, saturated so
// that far or non-finite values keep the walks bounded and defined.
int64_t Precise_Floor(double v);
int64_t Precise_Ceil(double v);
int64_t Precise_Trunc(double v);
