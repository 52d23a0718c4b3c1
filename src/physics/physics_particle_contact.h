// Distances from a particle's centre to the shapes of fixtures, with the
// outward normal there: what the particle solver (physics_particles.cpp)
// pushes particles out of fixtures and stops their moves with. Inline, so
// the step's passes build them into each of their instruction-set builds.
#pragma once

#include <box2d/box2d.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

inline b2Vec2 ParticleContact_ClosestOnSegment(const b2Vec2& p, const b2Vec2& a, const b2Vec2& b) {
  const b2Vec2 e = b - a;
  const float len2 = b2Dot(e, e);
  if (len2 <= 0.0f) return a;
  const float t = std::clamp(b2Dot(p - a, e) / len2, 0.0f, 1.0f);
  return a + t * e;
}

// The sum |x| + |y| of a polygon's farthest vertex, which sets the slack of
// the nearest-edge choice below.
inline float ParticleContact_VertexExtent(const b2Vec2* vertices, int32_t n) {
  float extent = 0.0f;
  for (int32_t i = 0; i < n; ++i) extent = std::max(extent, std::fabs(vertices[i].x) + std::fabs(vertices[i].y));
  return extent;
}

// Signed distance from a point to the segment a-b with a skin (the point and
// segment in one frame), and the outward normal in that frame.
inline void ParticleContact_SegmentDistance(const b2Vec2& lp, const b2Vec2& a, const b2Vec2& b, float skin, float* d, b2Vec2* ln) {
  const b2Vec2 q = ParticleContact_ClosestOnSegment(lp, a, b);
  b2Vec2 delta = lp - q;
  const float len = delta.Length();
  if (len > b2_epsilon) {
    *ln = (1.0f / len) * delta;
  } else {
    const b2Vec2 e = b - a;
    *ln = b2Vec2(e.y, -e.x);
    ln->Normalize();
  }
  *d = len - skin;
}

// Signed distance from a point in a convex polygon's frame to the polygon
// (negative inside) and the outward normal in that frame; vertexExtent is
// VertexExtent of its vertices.
__attribute__((always_inline)) inline void ParticleContact_PolygonDistance(const b2Vec2* vertices,
                                                                         const b2Vec2* normals, int32_t n,
                                                                         float radius, float vertexExtent, const b2Vec2& lp, float* distance, b2Vec2* normal) {
  int32_t best = 0;
  float bestSep = -std::numeric_limits<float>::max();
  float sep[b2_maxPolygonVertices];
  for (int32_t i = 0; i < n; ++i) {
    const float s = b2Dot(normals[i], lp - vertices[i]);
    sep[i] = s;
    if (s > bestSep) bestSep = s, best = i;
  }
  if (bestSep <= 0.0f) {
    *normal = normals[best];
    *distance = bestSep - radius;
    return;
  }
  // Outside, with its foot on the edge it lies farthest beyond strictly
  // inside that edge (a particle on a floor, nearly always): the whole
  // polygon lies behind that edge's line, so the foot is the nearest point.
  {
    const b2Vec2& a = vertices[best];
    const b2Vec2 e = vertices[best + 1 < n ? best + 1 : 0] - a;
    const float t = b2Dot(lp - a, e);
    if (t > 0.0f && t < b2Dot(e, e)) {
      *normal = normals[best];
      *distance = bestSep - radius;
      return;
    }
  }
  // The nearest edge, the first of equals in edge order. The edge facing the
  // point most squarely goes first; an edge whose line lies farther off than
  // the nearest edge found so far cannot be nearer (a segment is no nearer
  // than its line), which leaves one edge of most polygons to measure. The
  // slack, far above the rounding of both distances, keeps the choice the
  // same as measuring every edge.
  float bestD = std::numeric_limits<float>::max();
  b2Vec2 bestN(0.0f, -1.0f);
  int32_t bestEdge = n;
  const float extent = std::max(1.0f + std::fabs(lp.x) + std::fabs(lp.y), vertexExtent);
  const float slack = 2e-4f * extent;
  for (int32_t k = -1; k < n; ++k) {
    const int32_t i = k < 0 ? best : k;
    if (k == best) continue;
    if (k >= 0 && std::fabs(sep[i]) - radius > bestD + slack) continue;
    float d;
    b2Vec2 ln;
    ParticleContact_SegmentDistance(lp, vertices[i], vertices[i + 1 < n ? i + 1 : 0], radius, &d, &ln);
    if (d < bestD || (d == bestD && i < bestEdge)) bestD = d, bestN = ln, bestEdge = i;
  }
  *distance = bestD;
  *normal = bestN;
}

// Signed distance from a world point to one child of a fixture (negative
// inside) and the outward normal there; false for shapes without an inside or
// outside to speak of.
inline bool ParticleContact_FixtureDistance(const b2Fixture* fixture, int32_t child, const b2Vec2& p, float* distance, b2Vec2* normal) {
  const b2Transform& xf = fixture->GetBody()->GetTransform();
  const b2Shape* shape = fixture->GetShape();
  const b2Vec2 lp = b2MulT(xf, p);
  b2Vec2 ln(0.0f, -1.0f);
  float d = 0.0f;
  switch (shape->GetType()) {
    case b2Shape::e_circle: {
      const auto* c = static_cast<const b2CircleShape*>(shape);
      const b2Vec2 delta = lp - c->m_p;
      const float len = delta.Length();
      if (len > b2_epsilon) ln = (1.0f / len) * delta;
      d = len - c->m_radius;
      break;
    }
    case b2Shape::e_polygon: {
      const auto* poly = static_cast<const b2PolygonShape*>(shape);
      const int32_t n = poly->m_count;
      if (n < 3) return false;
      ParticleContact_PolygonDistance(poly->m_vertices, poly->m_normals, n, poly->m_radius, ParticleContact_VertexExtent(poly->m_vertices, n), lp,
                      &d, &ln);
      break;
    }
    case b2Shape::e_edge: {
      const auto* e = static_cast<const b2EdgeShape*>(shape);
      ParticleContact_SegmentDistance(lp, e->m_vertex1, e->m_vertex2, e->m_radius, &d, &ln);
      break;
    }
    case b2Shape::e_chain: {
      b2EdgeShape e;
      static_cast<const b2ChainShape*>(shape)->GetChildEdge(&e, child);
      ParticleContact_SegmentDistance(lp, e.m_vertex1, e.m_vertex2, e.m_radius, &d, &ln);
      break;
    }
    default:
      return false;
  }
  *distance = d;
  *normal = b2Mul(xf.q, ln);
  return true;
}
