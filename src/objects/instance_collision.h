// Instance bounding boxes and the collision tests of one instance against
// another instance, a line segment, a point, a rectangle and an ellipse. Each
// test rejects on the box first, then checks the rotated rectangle when the
// mask kind needs it, then (when asked and possible) the per-pixel mask.
//
// Boxes: outside collision-compatibility mode they are floats with exclusive
// right and bottom edges; in compatibility mode they are whole pixels with
// inclusive right and bottom edges (a one-pixel box has left == right).
//
// Callers: the spatial index (box recomputes), the collision event pass, the
// query built-ins, mouse events. Skeletal collision is not handled here: an
// instance that collides by skeleton is tested by its box alone. Main thread.
#pragma once

#include <cstdint>

class CInstance;
class CSprite;

// Where the compatibility mode comes from (the game options); null: off.
using CollisionCompatSource = bool (*)();
void Collision_SetCompatSource(CollisionCompatSource source);
bool Collision_Compat();

// The sprite an instance collides with: its mask, else its sprite; or null.
CSprite* Instance_CollisionSprite(const CInstance* instance);

// CInstance::ComputeBoundingBox (the instance hook).
void Collision_ComputeBoundingBox(CInstance* instance, bool updateIndex);

// The instance's collision rectangle after scale and rotation: four corners
// (x, y pairs): top-left, top-right, bottom-right, bottom-left unrotated.
struct CollisionQuad {
  float p[8] = {};
  bool Overlaps(const CollisionQuad& other) const;
  bool OverlapsSegment(float x1, float y1, float x2, float y2) const;
  bool OverlapsEllipse(float cx, float cy, float rx, float ry) const;
  bool ContainsPoint(float x, float y) const;
};
void Instance_GetCollisionQuad(CInstance* instance, CollisionQuad* out);

// The whole-pixel overlap rule of two intervals (a boxes' shared part must
// cover a pixel centre, give or take `k`).
bool Collision_WholePixelOverlap(float start1, float end1, float start2, float end2, float k);

bool Instance_CollideInstance(CInstance* self, CInstance* other, bool refreshBoxes);
bool Instance_CollideLine(CInstance* self, float x1, float y1, float x2, float y2, bool precise);
bool Instance_CollidePoint(CInstance* self, float x, float y, bool precise);
bool Instance_CollideRect(CInstance* self, float x1, float y1, float x2, float y2, bool precise);
bool Instance_CollideEllipse(CInstance* self, float x1, float y1, float x2, float y2, bool precise);
