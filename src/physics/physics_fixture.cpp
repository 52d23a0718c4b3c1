// Fixture templates and the shapes they turn into (see physics_fixture.h).
#include "physics/physics_fixture.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/error.h"

namespace {

// Polygon radius of new polygon, edge and chain shapes: the library's skin.
constexpr float kPolygonSkin = b2_polygonRadius;
// Points closer than this are one point, as the library welds them when it
// builds a polygon; keeping our hull identical to its own keeps every piece
// above 2 vertices.
constexpr float kWeldDistance = 0.5f * b2_linearSlop;
// The convexity test of AddPoint accepts crosses down to this (rounding of
// points on a straight edge).
constexpr float kConvexTolerance = -0.00001f;
// Library pieces hold at most this many vertices.
constexpr int kPieceVertices = b2_maxPolygonVertices;

// Owns every live template. Erasing an entry destroys the object, so pointers handed out by Create
// or Find die with it. Being a function-local static, the map is built on first use, whatever the
// start-up order of other globals.
std::map<int32_t, std::unique_ptr<CPhysicsFixture>>& Registry() {
  static std::map<int32_t, std::unique_ptr<CPhysicsFixture>> registry;
  return registry;
}
// Raised before use, so the first template gets id 1 and id 0 is never handed out by counting up
// from the start.
int32_t g_lastId = 0;

float Cross(const b2Vec2& a, const b2Vec2& b) { return a.x * b.y - a.y * b.x; }

// The area the library will measure for a built polygon.
float BuiltArea(const b2PolygonShape& polygon) {
  return Physics_PolygonArea(std::vector<b2Vec2>(polygon.m_vertices, polygon.m_vertices + polygon.m_count));
}

// Compares squares to spare the root. The test is strict: points exactly b2_linearSlop apart still
// count as one.
bool Apart(const b2Vec2& a, const b2Vec2& b) { return b2DistanceSquared(a, b) > b2_linearSlop * b2_linearSlop; }

}  // namespace

// The test is written as a negated <= because a comparison with NaN is false; the plain form
// "greater than the limit" would let NaN through.
bool Physics_Finite(std::initializer_list<float> values) {
  for (float v : values)
    if (!(std::fabs(v) <= kPhysicsMaxAmount)) return false;
  return true;
}

// Same NaN-proof form as Physics_Finite, but with the limit for positions and lengths instead of
// the one for general amounts.
bool Physics_InRange(std::initializer_list<float> values) {
  for (float v : values)
    if (!(std::fabs(v) <= kPhysicsMaxCoordinate)) return false;
  return true;
}

// Sums a fan of triangles around vertex 0. The result is signed: (0,0), (2,0), (2,1), (0,1) gives
// crosses 2 + 2, so area 2, and the reverse order gives -2. Callers that compare it with a minimum
// therefore also require the positive order.
float Physics_PolygonArea(const std::vector<b2Vec2>& polygon) {
  // Relative to the first vertex, as the library measures it, so that far
  // from the origin the rounding is the library's too.
  if (polygon.size() < 3) return 0.0f;
  float twice = 0.0f;
  const b2Vec2 origin = polygon[0];
  for (size_t i = 1; i + 1 < polygon.size(); ++i) twice += Cross(polygon[i] - origin, polygon[i + 1] - origin);
  return 0.5f * twice;
}

// Returns the corners in positive-cross order, starting at the smallest x (then y), or an empty
// list when fewer than 3 corners remain. The input order matters only for welding, where the first
// of several close points is the one kept.
std::vector<b2Vec2> Physics_ConvexHull(const std::vector<b2Vec2>& input) {
  std::vector<b2Vec2> welded;
  for (const b2Vec2& p : input) {
    bool unique = true;
    for (const b2Vec2& q : welded) unique = unique && b2DistanceSquared(p, q) >= kWeldDistance * kWeldDistance;
    if (unique) welded.push_back(p);
  }
  if (welded.size() < 3) return {};
  // The chain passes below rely on this order; ties on x must be settled by y or points on a
  // vertical side would be visited out of turn.
  std::sort(welded.begin(), welded.end(), [](const b2Vec2& a, const b2Vec2& b) {
    return a.x < b.x || (a.x == b.x && a.y < b.y);
  });
  // Monotone chain; collinear points are dropped so every vertex is a corner.
  std::vector<b2Vec2> hull(welded.size() * 2);
  // Number of hull entries in use. Popping just lowers it, and the next write overwrites the stale
  // entry.
  size_t k = 0;
  for (const b2Vec2& p : welded) {
    while (k >= 2 && Cross(hull[k - 1] - hull[k - 2], p - hull[k - 2]) <= 0.0f) --k;
    hull[k++] = p;
  }
  // Keeps the second pass from popping the rightmost point or anything of the first chain before
  // it has added a point of its own.
  const size_t lower = k + 1;
  // Walks back from the second-to-last point, since the last one already ends the first chain,
  // down to index 0, which closes the ring.
  for (size_t i = welded.size() - 1; i-- > 0;) {
    const b2Vec2& p = welded[i];
    while (k >= lower && Cross(hull[k - 1] - hull[k - 2], p - hull[k - 2]) <= 0.0f) --k;
    hull[k++] = p;
  }
  // The ring ends with a second copy of its first point, which is dropped here. For a unit square
  // k is 5 and 4 corners stay.
  hull.resize(k > 0 ? k - 1 : 0);
  // Points all on one line collapse to their two ends, which is no polygon.
  if (hull.size() < 3) return {};
  return hull;
}

// Group index 0 leaves the collision choice to the category and mask bits, and the full mask
// accepts all 16 categories. Density 0 means the fixture adds no mass to a body.
CPhysicsFixture::CPhysicsFixture() {
  def.friction = 0.2f;
  def.restitution = 0.0f;
  def.density = 0.0f;
  def.isSensor = false;
  def.filter.categoryBits = 1;
  def.filter.maskBits = 0xFFFF;
  def.filter.groupIndex = 0;
}

// The registry keeps ownership; the returned pointer is borrowed and holds until Delete or
// DeleteAll. Later insertions do not move the object, as the map stores it behind a unique_ptr.
CPhysicsFixture* CPhysicsFixture::Create() {
  auto fixture = std::make_unique<CPhysicsFixture>();
  fixture->id = ++g_lastId;
  CPhysicsFixture* raw = fixture.get();
  Registry()[raw->id] = std::move(fixture);
  return raw;
}

// Null when the id was never given out or its template has been deleted.
CPhysicsFixture* CPhysicsFixture::Find(int32_t id) {
  auto it = Registry().find(id);
  return it != Registry().end() ? it->second.get() : nullptr;
}

// False when no template has this id, so deleting twice does no harm.
bool CPhysicsFixture::Delete(int32_t id) { return Registry().erase(id) > 0; }

// Numbering restarts too, so an id kept from before this call can later name a different template.
void CPhysicsFixture::DeleteAll() {
  Registry().clear();
  g_lastId = 0;
}

// Resets the geometry only; material, filter and damping survive a change of shape. The setters
// check their arguments before calling this, so a refused call leaves the previous shape in place.
void CPhysicsFixture::ClearShape(int32_t kind) {
  shapeKind = kind;
  points.clear();
  isBox = false;
  radius = halfWidth = halfHeight = 0.0f;
}

// The area is tested as well as the sign, because a tiny positive radius can still give a shape
// below the minimum area.
bool CPhysicsFixture::SetCircleShape(float r) {
  if (!Physics_InRange({r}) || r <= 0.0f || b2_pi * r * r < kPhysicsMinShapeArea) {
    Error_Raise("physics fixture %d: the circle radius must be a positive number", id);
    return false;
  }
  ClearShape(kPhysicsShapeCircle);
  radius = r;
  return true;
}

// Takes half sizes, hence the factor 4: halves of 0.5 and 0.25 make a 1 by 0.5 box with area 0.5.
bool CPhysicsFixture::SetBoxShape(float hw, float hh) {
  if (!Physics_InRange({hw, hh}) || hw <= 0.0f || hh <= 0.0f || 4.0f * hw * hh < kPhysicsMinShapeArea) {
    Error_Raise("physics fixture %d: the box sizes must be positive numbers", id);
    return false;
  }
  ClearShape(kPhysicsShapePolygon);
  isBox = true;
  halfWidth = hw;
  halfHeight = hh;
  return true;
}

bool CPhysicsFixture::SetEdgeShape(float x1, float y1, float x2, float y2) {
  if (!Physics_InRange({x1, y1, x2, y2}) || b2DistanceSquared(b2Vec2(x1, y1), b2Vec2(x2, y2)) <=
                                               b2_linearSlop * b2_linearSlop) {
    Error_Raise("physics fixture %d: the edge needs two distinct finite points", id);
    return false;
  }
  ClearShape(kPhysicsShapeEdge);
  points = {b2Vec2(x1, y1), b2Vec2(x2, y2)};
  return true;
}

// Starts an empty polygon that AddPoint fills; having too few points is reported later, by
// BuildShapes.
void CPhysicsFixture::SetPolygonShape() {
  ClearShape(kPhysicsShapePolygon);
  points.reserve(kPhysicsMaxPolygonPoints);
}

// The reserve is just a starting capacity here: AddPoint puts no upper limit on the points of a
// chain.
void CPhysicsFixture::SetChainShape(bool loop) {
  ClearShape(kPhysicsShapeChain);
  chainLoop = loop;
  points.reserve(kPhysicsMaxPolygonPoints);
}

// Needs a shape kind set first. Chains take any point within range, while polygons are also
// limited in count and tested for convexity from the third point on.
bool CPhysicsFixture::AddPoint(float x, float y) {
  if (shapeKind == kPhysicsShapeNone) {
    Error_Raise("physics_fixture_add_point called without shape having been set");
    return false;
  }
  if (!Physics_InRange({x, y})) {
    Error_Raise("physics fixture %d: a point must be a finite number within range", id);
    return false;
  }
  if (shapeKind == kPhysicsShapeChain) {
    points.emplace_back(x, y);
    return true;
  }
  if (shapeKind != kPhysicsShapePolygon) return false;
  // A box is a polygon by kind but has no point list, so it is refused here, as is a full polygon;
  // both return false without raising an error.
  if (isBox || static_cast<int32_t>(points.size()) >= kPhysicsMaxPolygonPoints) return false;
  points.emplace_back(x, y);
  const size_t n = points.size();
  if (n < 3) return true;
  // Every other point must lie on the inner side of every edge. With y down in
  // the room this accepts points given clockwise on screen.
  for (size_t i = 0; i < n; ++i) {
    const b2Vec2& a = points[i];
    const b2Vec2 e = points[(i + 1) % n] - a;
    for (size_t j = 0; j < n; ++j) {
      if (j == i || j == (i + 1) % n) continue;
      // Positive when point j is on the inner side of the edge. For (0,0), (1,0), (1,1) the first
      // edge gives 1 and passes; in the order (0,0), (1,1), (1,0) it gives -1 and raises the
      // error.
      const float cross = (points[j].y - a.y) * e.x - (points[j].x - a.x) * e.y;
      if (cross <= kConvexTolerance) {
        Error_Raise("ERROR: The polygon shape for fixture %d is concave or ordered anti-clockwise", id);
        return false;
      }
    }
  }
  return true;
}

namespace {

// Shared by the material setters, which store the value only after this returns true, so a refused
// value leaves the old one in force.
bool CheckMaterial(int32_t id, float value, bool nonNegative, const char* what) {
  if (Physics_Finite({value}) && (!nonNegative || value >= 0.0f)) return true;
  Error_Raise("physics fixture %d: the %s must be a %snumber", id, what, nonNegative ? "non-negative " : "finite ");
  return false;
}

}  // namespace

bool CPhysicsFixture::SetDensity(float density) {
  if (!CheckMaterial(id, density, true, "density")) return false;
  def.density = density;
  return true;
}

bool CPhysicsFixture::SetRestitution(float restitution) {
  if (!CheckMaterial(id, restitution, false, "restitution")) return false;
  def.restitution = restitution;
  return true;
}

// Negative friction is not refused but stored as 0, so -0.5 succeeds and reads back as 0.
bool CPhysicsFixture::SetFriction(float friction) {
  if (!CheckMaterial(id, friction, false, "friction")) return false;
  def.friction = friction < 0.0f ? 0.0f : friction;
  return true;
}

// Kept beside def rather than in it, because in Box2D damping belongs to a body, not to a fixture.
bool CPhysicsFixture::SetLinearDamping(float damping) {
  if (!CheckMaterial(id, damping, true, "linear damping")) return false;
  linearDamping = damping;
  return true;
}

bool CPhysicsFixture::SetAngularDamping(float damping) {
  if (!CheckMaterial(id, damping, true, "angular damping")) return false;
  angularDamping = damping;
  return true;
}

// Turns the template into library shapes shifted by (dx, dy), without changing the template, so it
// can be built again elsewhere. The caller owns the shapes. On failure an error is raised, false
// is returned and out is empty.
bool CPhysicsFixture::BuildShapes(float dx, float dy, const char* objectName,
                                  std::vector<std::unique_ptr<b2Shape>>* out) const {
  out->clear();
  const b2Vec2 d(dx, dy);
  const char* name = objectName != nullptr ? objectName : "<undefined>";
  if (!Physics_InRange({dx, dy})) {
    Error_Raise("The fixture for %s is placed at a position that is not a finite number within range", name);
    return false;
  }
  switch (shapeKind) {
    case kPhysicsShapeCircle: {
      auto circle = std::make_unique<b2CircleShape>();
      circle->m_radius = radius;
      circle->m_p = d;
      out->push_back(std::move(circle));
      return true;
    }
    case kPhysicsShapeEdge: {
      // SetEdgeShape tested the points before the shift; far from the origin, float rounding can
      // bring them together, so the moved points are tested again.
      if (!Apart(points[0] + d, points[1] + d)) {
        Error_Raise("The edge shape fixture for %s has no length", name);
        return false;
      }
      auto edge = std::make_unique<b2EdgeShape>();
      edge->SetTwoSided(points[0] + d, points[1] + d);
      edge->m_radius = kPolygonSkin;
      out->push_back(std::move(edge));
      return true;
    }
    case kPhysicsShapeChain: {
      // Consecutive points (and, for a loop, the last and the first) must be
      // apart, or the edge between them has no direction.
      const size_t n = points.size();
      // Four points make 3 edges when open and 4 when looped. With no points the subtraction wraps
      // round, but usable is then false and both loops are kept from running.
      const size_t edges = chainLoop ? n : n - 1;
      bool usable = n >= 2 && (!chainLoop || n >= 3);
      // Every edge is checked before the first is built, so a bad chain leaves out empty.
      for (size_t i = 0; usable && i < edges; ++i) usable = Apart(points[i] + d, points[(i + 1) % n] + d);
      if (!usable) {
        Error_Raise("Too few vertices in chain shape fixture for %s (a chain needs 2 or more distinct points)", name);
        return false;
      }
      // Each segment becomes an edge shape of its own, so one chain template yields several
      // shapes.
      for (size_t i = 0; i < edges; ++i) {
        auto edge = std::make_unique<b2EdgeShape>();
        edge->SetTwoSided(points[i] + d, points[(i + 1) % n] + d);
        edge->m_radius = kPolygonSkin;
        out->push_back(std::move(edge));
      }
      return true;
    }
    case kPhysicsShapePolygon: {
      if (isBox) {
        auto box = std::make_unique<b2PolygonShape>();
        box->SetAsBox(halfWidth, halfHeight, d, 0.0f);
        // Measured on the finished vertices, since adding a large offset to small half sizes can
        // round a side away. The negated >= also refuses NaN.
        if (!(BuiltArea(*box) >= kPhysicsMinShapeArea)) {
          Error_Raise("The box shape fixture for %s has no area where it is placed", name);
          return false;
        }
        out->push_back(std::move(box));
        return true;
      }
      if (points.size() < 3) {
        Error_Raise("Too few vertices in polygon shape fixture for %s", name);
        return false;
      }
      // Moved first: far from the origin, rounding may merge points.
      std::vector<b2Vec2> moved;
      for (const b2Vec2& p : points) moved.push_back(p + d);
      // The hull puts the corners in order and drops inner and collinear points, which is what
      // lets the fan below cut it into convex pieces.
      const std::vector<b2Vec2> hull = Physics_ConvexHull(moved);
      if (hull.size() < 3 || !(Physics_PolygonArea(hull) >= kPhysicsMinShapeArea)) {
        Error_Raise("The polygon shape fixture for %s has no area", name);
        return false;
      }
      // A fan of convex pieces around hull vertex 0, each of at most 8 vertices;
      // each must stay a polygon of its own for the library.
      const size_t n = hull.size();
      // Each step moves on by 6, so neighbouring pieces share a hull vertex and leave no gap. With
      // 12 corners the pieces are 0,1..7 (8 vertices) and 0,7..11 (6 vertices). The loop condition
      // guarantees at least two vertices besides vertex 0.
      for (size_t first = 1; first + 1 < n; first += kPieceVertices - 2) {
        const size_t last = std::min(first + kPieceVertices - 2, n - 1);
        std::vector<b2Vec2> piece = {hull[0]};
        for (size_t i = first; i <= last; ++i) piece.push_back(hull[i]);
        // A thin piece may lose vertices to welding or straightening even when the whole hull is
        // sound. A changed count shows that the library would not keep the piece as given.
        if (Physics_ConvexHull(piece).size() != piece.size() || !(Physics_PolygonArea(piece) >= kPhysicsMinShapeArea)) {
          Error_Raise("The polygon shape fixture for %s has no area", name);
          out->clear();
          return false;
        }
        auto polygon = std::make_unique<b2PolygonShape>();
        polygon->Set(piece.data(), static_cast<int32>(piece.size()));
        // Set builds its own vertex list from the piece, so the area is measured once more on the
        // result. Clearing out drops the pieces already made, so the caller never receives part of
        // a polygon.
        if (!(BuiltArea(*polygon) >= kPhysicsMinShapeArea)) {
          Error_Raise("The polygon shape fixture for %s has no area", name);
          out->clear();
          return false;
        }
        out->push_back(std::move(polygon));
      }
      return true;
    }
    // Reached when no shape was set on the template before it was used.
    default:
      Error_Raise("No fixture shape data present for %s\n", name);
      return false;
  }
}
