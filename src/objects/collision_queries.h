// The collision query cores and their script built-ins: what is at a point, in
// a rectangle, circle, ellipse or along a line, what an instance would meet at
// another place (instance_place, place_meeting, place_free, place_empty), the
// position_* family, distances, and the pure geometry tests (point_in_*,
// rectangle_in_*).
//
// Candidates come from the spatial index (collision_tree.h) or from walks of
// the room's and objects' instance lists; every candidate is collected first
// and tested afterwards, so no test runs inside a tree search. Tilemap targets
// go to the tilemap hooks below; without them a tilemap finds nothing.
//
// Callers: the game built-in table (game_builtins_later.cpp), the movement
// built-ins. Main thread only.
#pragma once

#include <cstdint>

class CInstance;
struct RValue;

// ---- seams ----
// Tilemap targets: each answers whether the tilemap (by element id) meets the
// shape; null finds nothing. instanceChangeAllowed: the game options allow
// deprecated instance changes (position_change); null allows them.
struct CollisionQueryHooks {
  bool (*point)(int32_t tilemap, float x, float y) = nullptr;
  bool (*rect)(int32_t tilemap, float x1, float y1, float x2, float y2, bool ellipse, bool precise) = nullptr;
  bool (*line)(int32_t tilemap, float x1, float y1, float x2, float y2, bool precise) = nullptr;
  bool (*instancePlace)(int32_t tilemap, CInstance* instance, float x, float y) = nullptr;
  // The element's position, for ordered lists; false when it has none.
  bool (*position)(int32_t tilemap, float* x, float* y) = nullptr;
  bool (*instanceChangeAllowed)() = nullptr;
};
void Collision_SetQueryHooks(const CollisionQueryHooks& hooks);
const CollisionQueryHooks& Collision_GetQueryHooks();

// ---- cores shared with the movement built-ins ----
// True when nothing of `target` (an integer target) meets the instance placed at (x, y).
bool Instance_PlaceEmpty(CInstance* self, float x, float y, int32_t target);
// True when no solid instance meets the instance placed at (x, y).
bool Instance_PlaceFree(CInstance* self, float x, float y);
// True when instance_place finds an instance of `target` at (x, y).
bool Instance_PlaceMeeting(CInstance* self, int32_t target, float x, float y);

// Pure geometry, double precision: inside when u >= 0, w >= 0 and u + w < 1.
bool Triangle_ContainsPoint(double px, double py, double ax, double ay, double bx, double by, double cx, double cy);
// 0 apart, 1 source wholly inside, 2 overlapping.
int Geometry_RectangleInRectangle(float sx1, float sy1, float sx2, float sy2, float dx1, float dy1, float dx2,
                                  float dy2);
int Geometry_RectangleInCircle(float sx1, float sy1, float sx2, float sy2, float cx, float cy, float r);
int Geometry_RectangleInTriangle(double sx1, double sy1, double sx2, double sy2, double x1, double y1, double x2,
                                 double y2, double x3, double y3);

// ---- built-ins ----
#define COLLISION_BUILTIN(name) void name(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
COLLISION_BUILTIN(F_CollisionPoint)
COLLISION_BUILTIN(F_CollisionPointList)
COLLISION_BUILTIN(F_CollisionRectangle)
COLLISION_BUILTIN(F_CollisionRectangleList)
COLLISION_BUILTIN(F_CollisionCircle)
COLLISION_BUILTIN(F_CollisionCircleList)
COLLISION_BUILTIN(F_CollisionEllipse)
COLLISION_BUILTIN(F_CollisionEllipseList)
COLLISION_BUILTIN(F_CollisionLine)
COLLISION_BUILTIN(F_CollisionLineList)
COLLISION_BUILTIN(F_InstancePosition)
COLLISION_BUILTIN(F_InstancePositionList)
COLLISION_BUILTIN(F_InstancePlace)
COLLISION_BUILTIN(F_InstancePlaceList)
COLLISION_BUILTIN(F_PlaceEmpty)
COLLISION_BUILTIN(F_PlaceFree)
COLLISION_BUILTIN(F_PlaceMeeting)
COLLISION_BUILTIN(F_PositionEmpty)
COLLISION_BUILTIN(F_PositionMeeting)
COLLISION_BUILTIN(F_PositionDestroy)
COLLISION_BUILTIN(F_PositionChange)
COLLISION_BUILTIN(F_DistanceToObject)
COLLISION_BUILTIN(F_DistanceToPoint)
COLLISION_BUILTIN(F_PlaceSnapped)
COLLISION_BUILTIN(F_PointInRectangle)
COLLISION_BUILTIN(F_PointInTriangle)
COLLISION_BUILTIN(F_PointInCircle)
COLLISION_BUILTIN(F_RectangleInRectangle)
COLLISION_BUILTIN(F_RectangleInTriangle)
COLLISION_BUILTIN(F_RectangleInCircle)
#undef COLLISION_BUILTIN
