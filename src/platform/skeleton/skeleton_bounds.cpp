// Bounding polygons of a posed skeleton (point and segment tests for
// collision) and clipping of drawn triangles by a clipping attachment.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "platform/skeleton/skeleton.h"

namespace skel {

// --------------------------------------------------------------- bounds
void SkeletonBounds::Update(const Skeleton& sk, bool updateAabb) {
  // boxes[i] and polygons[i] describe the same attachment; ContainsPoint and IntersectsSegment
  // find the box for a polygon by its index, so both arrays have to grow in step.
  boxes.clear();
  size_t used = 0;  // polygon arrays are reused from the last update
  for (const auto& s : sk.slots) {
    if (!s->bone->active || !s->attachment || s->attachment->type != AttachmentType::BoundingBox) continue;
    auto* box = static_cast<const BoundingBoxAttachment*>(s->attachment);
    boxes.push_back(box);
    if (used == polygons.size()) polygons.emplace_back();
    // The reference is taken after any emplace_back, which could move the array, and is not kept
    // past this pass of the loop.
    std::vector<float>& poly = polygons[used++];
    poly.resize(box->worldVerticesLength);
    box->ComputeWorldVertices(*s, 0, box->worldVerticesLength, poly.data(), 0, 2);
  }
  // Drops polygons left over from an update with more boxes. Without it the queries would test old
  // shapes and index past the end of boxes.
  polygons.resize(used);
  // Skipping the rest keeps the extents of an earlier update, and both queries still test those
  // first. Pass true before querying if the skeleton has moved.
  if (!updateAabb) return;
  float x0 = FLT_MAX, y0 = FLT_MAX, x1 = -FLT_MAX, y1 = -FLT_MAX;
  for (const auto& p : polygons)
    for (size_t i = 0; i + 1 < p.size(); i += 2) {
      x0 = std::min(x0, p[i]);
      y0 = std::min(y0, p[i + 1]);
      x1 = std::max(x1, p[i]);
      y1 = std::max(y1, p[i + 1]);
    }
  // The extents start inverted, so x0 > x1 means no vertex was read. The box then collapses to the
  // origin instead of keeping the FLT_MAX limits.
  if (x0 > x1) x0 = y0 = x1 = y1 = 0;
  minX = x0;
  minY = y0;
  maxX = x1;
  maxY = y1;
}

bool SkeletonBounds::AabbContainsPoint(float x, float y) const {
  return x >= minX && x <= maxX && y >= minY && y <= maxY;
}

bool SkeletonBounds::AabbIntersectsSegment(float x1, float y1, float x2, float y2) const {
  // Both ends on or beyond the same side means no crossing. This also removes segments that stop
  // short of the box, which lets the tests below treat the segment as an endless line.
  if ((x1 <= minX && x2 <= minX) || (y1 <= minY && y2 <= minY) || (x1 >= maxX && x2 >= maxX) ||
      (y1 >= maxY && y2 >= maxY))
    return false;
  // A vertical segment makes the slope infinite, and the result still holds. At x = 5 against a
  // box from 0 to 10, both side tests give infinite y and fail, then dividing by the slope adds 0,
  // so x = 5 lies between the sides and counts as a hit.
  float m = (y2 - y1) / (x2 - x1);
  float y = m * (minX - x1) + y1;
  if (y > minY && y < maxY) return true;
  y = m * (maxX - x1) + y1;
  if (y > minY && y < maxY) return true;
  float x = (minY - y1) / m + x1;
  if (x > minX && x < maxX) return true;
  x = (maxY - y1) / m + x1;
  return x > minX && x < maxX;
}

bool Polygon_ContainsPoint(const std::vector<float>& p, float x, float y) {
  // Even-odd rule over the edges.
  int n = static_cast<int>(p.size()) / 2;
  if (n < 3) return false;
  bool inside = false;
  // j trails i by one and starts at the last vertex, so the closing edge is tested too.
  for (int i = 0, j = n - 1; i < n; j = i++) {
    float xi = p[i * 2], yi = p[i * 2 + 1], xj = p[j * 2], yj = p[j * 2 + 1];
    // One end is compared strictly and the other not, so a vertex exactly at height y is not
    // counted twice where the outline passes through it. Level edges fail both halves, which keeps
    // yj - yi from being zero below.
    if ((yi < y && yj >= y) || (yj < y && yi >= y)) {
      // Toggles for crossings left of the point. In a square from (0,0) to (4,4), point (2,1) has
      // a crossing at x = 0 and another at x = 4; just the first is to the left, so the point is
      // inside.
      if (xi + (y - yi) / (yj - yi) * (xj - xi) < x) inside = !inside;
    }
  }
  return inside;
}

// Looks for a crossing with an edge, so a segment lying wholly inside the polygon gives false. Two
// vertices are enough and act as a single line.
bool Polygon_IntersectsSegment(const std::vector<float>& p, float x1, float y1, float x2, float y2) {
  int n = static_cast<int>(p.size()) / 2;
  if (n < 2) return false;
  float w12 = x1 - x2, h12 = y1 - y2, det1 = x1 * y2 - y1 * x2;
  float x3 = p[(n - 1) * 2], y3 = p[(n - 1) * 2 + 1];
  for (int i = 0; i < n; ++i) {
    float x4 = p[i * 2], y4 = p[i * 2 + 1];
    float det2 = x3 * y4 - y3 * x4, w34 = x3 - x4, h34 = y3 - y4;
    float det3 = w12 * h34 - h12 * w34;
    // Zero means the two lines are parallel; such edges are skipped, even when they lie on top of
    // the segment.
    if (det3 != 0) {
      float x = (det1 * w34 - w12 * det2) / det3;
      // The lines meet somewhere, so the point must also fall within both spans. x alone says
      // nothing for a vertical edge, hence the same check on y.
      if (((x >= x3 && x <= x4) || (x >= x4 && x <= x3)) && ((x >= x1 && x <= x2) || (x >= x2 && x <= x1))) {
        float y = (det1 * h34 - h12 * det2) / det3;
        if (((y >= y3 && y <= y4) || (y >= y4 && y <= y3)) && ((y >= y1 && y <= y2) || (y >= y2 && y <= y1)))
          return true;
      }
    }
    x3 = x4;
    y3 = y4;
  }
  return false;
}

const BoundingBoxAttachment* SkeletonBounds::ContainsPoint(float x, float y) const {
  if (!AabbContainsPoint(x, y)) return nullptr;
  // Polygons stand in slot order, so where boxes overlap the earliest slot wins.
  for (size_t i = 0; i < polygons.size(); ++i)
    if (Polygon_ContainsPoint(polygons[i], x, y)) return boxes[i];
  return nullptr;
}

const BoundingBoxAttachment* SkeletonBounds::IntersectsSegment(float x1, float y1, float x2, float y2) const {
  if (!AabbIntersectsSegment(x1, y1, x2, y2)) return nullptr;
  for (size_t i = 0; i < polygons.size(); ++i)
    if (Polygon_IntersectsSegment(polygons[i], x1, y1, x2, y2)) return boxes[i];
  return nullptr;
}

// ------------------------------------------------------------- clipping
namespace {

// Twice the signed area of triangle abc: positive when c lies to the left of the line from a to b,
// zero when the three are in line.
float Cross(float ax, float ay, float bx, float by, float cx, float cy) {
  return (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
}

// Expects a counter-clockwise triangle. Points on an edge count as inside.
bool PointInTriangle(float px, float py, const float* t) {
  float d1 = Cross(t[0], t[1], t[2], t[3], px, py);
  float d2 = Cross(t[2], t[3], t[4], t[5], px, py);
  float d3 = Cross(t[4], t[5], t[0], t[1], px, py);
  return d1 >= 0 && d2 >= 0 && d3 >= 0;
}

}  // namespace

// Returns six floats per triangle, counter-clockwise, the layout and winding ClipTriangles depends
// on. A square gives one ear plus the last three corners, so 12 floats.
std::vector<float> Polygon_Triangulate(const std::vector<float>& polygon) {
  std::vector<float> out;
  int n = static_cast<int>(polygon.size()) / 2;
  if (n < 3) return out;
  std::vector<int> idx(n);
  double area = 0;
  for (int i = 0; i < n; ++i) {
    idx[i] = i;
    int j = (i + 1) % n;
    area += static_cast<double>(polygon[i * 2]) * polygon[j * 2 + 1] - static_cast<double>(polygon[j * 2]) * polygon[i * 2 + 1];
  }
  if (area < 0) std::reverse(idx.begin(), idx.end());  // counter-clockwise from here
  auto P = [&](int k, int c) { return polygon[idx[k] * 2 + c]; };
  // Ear clipping; a polygon that is not simple may run out of ears, and the
  // remaining fan then still covers what is left.
  int guard = 0;
  while (idx.size() > 3 && guard < n * n) {
    ++guard;
    int m = static_cast<int>(idx.size());
    bool cut = false;
    for (int k = 0; k < m; ++k) {
      int a = (k + m - 1) % m, b = k, c = (k + 1) % m;
      float tri[6] = {P(a, 0), P(a, 1), P(b, 0), P(b, 1), P(c, 0), P(c, 1)};
      if (Cross(tri[0], tri[1], tri[2], tri[3], tri[4], tri[5]) <= 0) continue;  // reflex or flat
      bool blocked = false;
      for (int q = 0; q < m && !blocked; ++q) {
        if (q == a || q == b || q == c) continue;
        if (PointInTriangle(P(q, 0), P(q, 1), tri)) blocked = true;
      }
      if (blocked) continue;
      out.insert(out.end(), tri, tri + 6);
      // Removing the ear's tip joins its two neighbours by a new edge; the search then starts
      // again on the smaller outline.
      idx.erase(idx.begin() + b);
      cut = true;
      break;
    }
    if (!cut) break;
  }
  int m = static_cast<int>(idx.size());
  for (int k = 1; k + 1 < m; ++k) {
    float tri[6] = {P(0, 0), P(0, 1), P(k, 0), P(k, 1), P(k + 1, 0), P(k + 1, 1)};
    // Flat or clockwise pieces are left out, so points all in one line give an empty result and
    // ClipStart reports failure.
    if (Cross(tri[0], tri[1], tri[2], tri[3], tri[4], tri[5]) > 0) out.insert(out.end(), tri, tri + 6);
  }
  return out;
}

// A clip already running is kept and the new one refused. clip_ is set last, so a false return
// never starts a clip.
bool SkeletonClipping::ClipStart(const Slot& slot, const ClippingAttachment* clip) {
  if (clip_ || !clip) return false;
  int n = clip->worldVerticesLength;
  if (n < 6) return false;
  std::vector<float> poly(n);
  clip->ComputeWorldVertices(slot, 0, n, poly.data(), 0, 2);
  clipTris_ = Polygon_Triangulate(poly);
  if (clipTris_.empty()) return false;
  clip_ = clip;
  return true;
}

// Does nothing unless a clip is running and this slot is the one it ends at.
void SkeletonClipping::ClipEnd(const Slot& slot) {
  if (clip_ && clip_->endSlot == slot.data->index) ClipEnd();
}

// Empties the clipped output as well, so the results have to be used before the clip ends.
void SkeletonClipping::ClipEnd() {
  clip_ = nullptr;
  clipTris_.clear();
  clippedVertices.clear();
  clippedUVs.clear();
  clippedTriangles.clear();
}

void SkeletonClipping::ClipTriangles(const float* vertices, int vertexValues, const uint16_t* triangles,
                                     int triangleCount, const float* uvs, int stride) {
  // Each call replaces the output of the last one. vertexValues is twice the vertex count whatever
  // the stride, and stride applies to vertices and uvs alike.
  clippedVertices.clear();
  clippedUVs.clear();
  clippedTriangles.clear();
  int vertexCount = vertexValues / 2;
  // Sutherland–Hodgman of each drawn triangle against each (convex) triangle
  // of the clipping polygon; texture coordinates follow by barycentric weights.
  std::vector<float> poly, next;
  for (int t = 0; t + 2 < triangleCount; t += 3) {
    int i0 = triangles[t], i1 = triangles[t + 1], i2 = triangles[t + 2];
    if (i0 >= vertexCount || i1 >= vertexCount || i2 >= vertexCount) continue;
    float x0 = vertices[i0 * stride], y0 = vertices[i0 * stride + 1];
    float x1 = vertices[i1 * stride], y1 = vertices[i1 * stride + 1];
    float x2 = vertices[i2 * stride], y2 = vertices[i2 * stride + 1];
    float u0 = uvs[i0 * stride], v0 = uvs[i0 * stride + 1];
    float u1 = uvs[i1 * stride], v1 = uvs[i1 * stride + 1];
    float u2 = uvs[i2 * stride], v2 = uvs[i2 * stride + 1];
    // Twice the signed area of the drawn triangle. It divides the barycentric weights below, so
    // triangles without area are dropped here.
    float d = (y1 - y2) * (x0 - x2) + (x2 - x1) * (y0 - y2);
    if (d == 0) continue;
    // The clip triangles do not depend on each other, so one drawn triangle can leave a separate
    // piece in several of them.
    for (size_t c = 0; c + 5 < clipTris_.size(); c += 6) {
      poly = {x0, y0, x1, y1, x2, y2};
      const float* ct = &clipTris_[c];
      for (int e = 0; e < 3 && !poly.empty(); ++e) {
        float ax = ct[e * 2], ay = ct[e * 2 + 1], bx = ct[(e * 2 + 2) % 6], by = ct[(e * 2 + 3) % 6];
        next.clear();
        size_t pn = poly.size() / 2;
        for (size_t k = 0; k < pn; ++k) {
          float px = poly[k * 2], py = poly[k * 2 + 1];
          float qx = poly[((k + 1) % pn) * 2], qy = poly[((k + 1) % pn) * 2 + 1];
          float sp = Cross(ax, ay, bx, by, px, py), sq = Cross(ax, ay, bx, by, qx, qy);
          if (sp >= 0) next.insert(next.end(), {px, py});
          if ((sp >= 0) != (sq >= 0)) {
            // One of the two is negative and the other is not, so the divisor cannot be zero. With
            // sp = 3 and sq = -1 the cut lies at 0.75 of the way.
            float s = sp / (sp - sq);
            next.insert(next.end(), {px + (qx - px) * s, py + (qy - py) * s});
          }
        }
        poly.swap(next);
      }
      size_t pn = poly.size() / 2;
      if (pn < 3) continue;
      size_t base = clippedVertices.size() / 2;
      // Ends the whole call: pieces already written stay, later ones are not drawn.
      if (base + pn > 65535) return;  // indices are 16-bit
      for (size_t k = 0; k < pn; ++k) {
        float px = poly[k * 2], py = poly[k * 2 + 1];
        float a = ((y1 - y2) * (px - x2) + (x2 - x1) * (py - y2)) / d;
        float b = ((y2 - y0) * (px - x2) + (x0 - x2) * (py - y2)) / d;
        // The three weights sum to 1, and at the drawn triangle's first corner they are 1, 0, 0.
        // This c hides the loop counter of the same name inside this block.
        float c = 1 - a - b;
        clippedVertices.insert(clippedVertices.end(), {px, py});
        clippedUVs.insert(clippedUVs.end(), {u0 * a + u1 * b + u2 * c, v0 * a + v1 * b + v2 * c});
      }
      // The piece is convex, so a fan from its first corner covers it: five corners give three
      // triangles.
      for (size_t k = 1; k + 1 < pn; ++k) {
        clippedTriangles.push_back(static_cast<uint16_t>(base));
        clippedTriangles.push_back(static_cast<uint16_t>(base + k));
        clippedTriangles.push_back(static_cast<uint16_t>(base + k + 1));
      }
    }
  }
}

}  // namespace skel
