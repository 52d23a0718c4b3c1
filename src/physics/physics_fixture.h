// Fixture templates: a shape with its material, flags, damping and collision
// group, described once by scripts (or by an object's physics settings) and
// bound to any number of instances. The template registry hands out ids from
// a counter that never goes back, so an id never names a second template.
//
// The library under the world takes polygons of at most 8 vertices and aborts
// on shapes it cannot use, so a template only records points; BuildShapes
// checks them and turns them into library shapes at bind time: a polygon of up
// to 32 points becomes its convex hull cut into pieces of at most 8 vertices,
// a chain becomes two-sided edges. All lengths here are metres.
//
// Callers: the world's binding (physics_world.h), the instance body creation
// (physics_install.h) and the physics built-ins. Main thread only.
#pragma once

#include <box2d/box2d.h>

#include <cstdint>
#include <memory>
#include <vector>

// Shape kinds, in the library's own numbering; kPhysicsShapeNone before any
// shape setter ran.
constexpr int32_t kPhysicsShapeNone = -1;
constexpr int32_t kPhysicsShapeCircle = 0;
constexpr int32_t kPhysicsShapeEdge = 1;
constexpr int32_t kPhysicsShapePolygon = 2;
constexpr int32_t kPhysicsShapeChain = 3;

// Points a polygon or chain template holds at most (a polygon is one fixture
// of several library pieces; the library's own limit is 8).
constexpr int32_t kPhysicsMaxPolygonPoints = 32;
// Shapes smaller than this many square metres are refused: the library asserts
// on areas near its float epsilon when it computes mass or centroid, and this
// keeps a safe margin above that bound.
constexpr float kPhysicsMinShapeArea = 1e-6f;

class CPhysicsFixture {
 public:
  CPhysicsFixture();

  // ---- registry ----
  static CPhysicsFixture* Create();
  static CPhysicsFixture* Find(int32_t id);
  static bool Delete(int32_t id);
  // Every template freed and the id counter back to 0 (game restart, tests).
  static void DeleteAll();

  // ---- shape setters; each starts a new, empty point list ----
  // False (after a run-time error) for a value the library cannot take.
  bool SetCircleShape(float radius);
  bool SetBoxShape(float halfWidth, float halfHeight);
  bool SetEdgeShape(float x1, float y1, float x2, float y2);
  void SetPolygonShape();
  void SetChainShape(bool loop);
  // Appends a polygon or chain point; false when refused (see the source for
  // the polygon's convexity and winding test).
  bool AddPoint(float x, float y);

  // ---- material and flags; false (after a run-time error) for a bad value ----
  bool SetDensity(float density);
  bool SetRestitution(float restitution);
  bool SetFriction(float friction);  // negative values become 0
  bool SetLinearDamping(float damping);
  bool SetAngularDamping(float damping);
  void SetSensor(bool sensor) { def.isSensor = sensor; }
  void SetAwake(bool awake_) { awake = awake_; }
  void SetKinematic() { kinematic = true; }
  void SetCollisionGroup(int32_t group) { def.filter.groupIndex = static_cast<int16_t>(group); }

  // The library shapes of this template, moved by (dx, dy) metres; false, with
  // the run-time error raised, when there is no usable shape. objectName names
  // the instance's object in the messages.
  bool BuildShapes(float dx, float dy, const char* objectName, std::vector<std::unique_ptr<b2Shape>>* out) const;

  int32_t id = 0;
  float linearDamping = 0.0f;
  float angularDamping = 0.0f;
  bool awake = true;
  bool kinematic = false;  // set, never cleared
  bool chainLoop = false;
  int32_t shapeKind = kPhysicsShapeNone;
  float radius = 0.0f;                  // circle
  float halfWidth = 0.0f, halfHeight = 0.0f;  // box (a polygon without points)
  bool isBox = false;
  std::vector<b2Vec2> points;           // polygon, chain and edge points, metres
  b2FixtureDef def;                     // material, sensor and group; shape always null here

 private:
  void ClearShape(int32_t kind);
};

// The convex hull of points (welded as the library welds them), counter-
// clockwise in the library's frame; fewer than 3 points when degenerate.
std::vector<b2Vec2> Physics_ConvexHull(const std::vector<b2Vec2>& points);
// Twice the signed area of a polygon (positive counter-clockwise).
float Physics_PolygonArea(const std::vector<b2Vec2>& polygon);
// Bounds on what reaches the library. Amounts (forces, impulses, torques,
// speeds, masses, material values) beyond a billion only ever overflow its
// solver into NaN, on which it aborts. Positions and lengths in metres stay
// within 100 km, where float still resolves the library's 5 mm slop; further
// out its distance and time-of-impact routines fail their own checks.
constexpr float kPhysicsMaxAmount = 1e9f;
constexpr float kPhysicsMaxCoordinate = 1e5f;
// True when every value is a finite number within kPhysicsMaxAmount.
bool Physics_Finite(std::initializer_list<float> values);
// True when every value is a finite position or length within
// kPhysicsMaxCoordinate metres.
bool Physics_InRange(std::initializer_list<float> values);
