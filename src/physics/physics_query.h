// Queries and drawing of the physics world: rays against the bodies of chosen
// instances (physics_raycast), the overlap test of an instance's shapes placed
// elsewhere (physics_test_overlap), and debug drawing of the whole world
// through the library's debug drawing or of one instance's outline.
//
// All drawing goes through the engine's primitives in room pixels with the
// current draw colour; the primitives are reached through a small table so
// that tests can record what is drawn.
//
// Callers: the physics built-ins; the world installs its debug renderer.
// Main thread only.
#pragma once

#include <box2d/box2d.h>

#include <cstdint>

class CInstance;
class CPhysicsObject;
class CPhysicsWorld;
struct RValue;

// The library's debug-draw flags for the flags scripts give (shapes 0x1,
// joints 0x2, centres of mass 0x4, boxes 0x8, contact pairs 0x40; the rest
// ignored).
uint32_t Physics_DebugDrawFlags(uint32_t scriptFlags);

// The drawing primitives (the engine's by default).
struct PhysicsDrawPrimitives {
  void (*line)(float x1, float y1, float x2, float y2);
  void (*triangle)(float x1, float y1, float x2, float y2, float x3, float y3, bool outline);
  void (*ellipse)(float x1, float y1, float x2, float y2, bool outline);
  void (*point)(float x, float y);
  uint32_t (*getColour)();
  void (*setColour)(uint32_t colour);
};
PhysicsDrawPrimitives& Physics_DrawPrimitives();
void Physics_ResetDrawPrimitives();

// The world's renderer for the library's debug drawing: metres become pixels
// by the world's scale; each call keeps the current colour and sets it back.
class CPhysicsDebugRender : public b2Draw {
 public:
  explicit CPhysicsDebugRender(CPhysicsWorld* world) : world_(world) {}
  void DrawPolygon(const b2Vec2* vertices, int32 count, const b2Color& colour) override;
  void DrawSolidPolygon(const b2Vec2* vertices, int32 count, const b2Color& colour) override;
  void DrawCircle(const b2Vec2& centre, float radius, const b2Color& colour) override;
  void DrawSolidCircle(const b2Vec2& centre, float radius, const b2Vec2& axis, const b2Color& colour) override;
  void DrawSegment(const b2Vec2& p1, const b2Vec2& p2, const b2Color& colour) override;
  void DrawTransform(const b2Transform& transform) override;
  void DrawPoint(const b2Vec2& p, float size, const b2Color& colour) override;

 private:
  CPhysicsWorld* world_;
};

// The nearest hit of the ray (pixels) against every fixture of the body; false
// when nothing is hit (the outputs are then untouched).
bool Physics_ObjectRayCast(const CPhysicsObject* object, double x1, double y1, double x2, double y2,
                           double maxFraction, float* normalX, float* normalY, float* fraction);
// One instance's fixtures and joints as outlines in the current colour.
void Physics_DrawObjectDebug(const CPhysicsObject* object);

// physics_raycast (x1, y1, x2, y2, targets [, allHits [, maxFraction]]): hit
// structs appended to the result (an array); nothing written without a hit.
void Physics_RayCast(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
// physics_test_overlap (x, y, angle, target) for self: 1 when self's shapes at
// (x, y) pixels turned by angle degrees overlap a body of the target, else 0.
void Physics_TestOverlapBuiltin(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
