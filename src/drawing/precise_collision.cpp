// Precise (per-pixel) collision tests: room samples mapped into a sprite's
// source pixels and looked up in its collision mask.
#include "drawing/precise_collision.h"

#include <algorithm>
#include <cmath>

#include "corelib/math_builtins.h"
#include "drawing/sprite.h"

namespace {

// Single-precision pi: the rotation of a mask must match the rotation its
// sprite is drawn with, which uses this value.
constexpr float kPi = 3.1415927f;
// Angles below this size count as unrotated in the point, legacy rectangle and
// ellipse tests (a fixed constant, unlike the math epsilon the others use).
constexpr float kAngleTolerance = 0.0001f;
// Saturation bound of the whole-number conversions: well inside int64 and
// exact in double.
constexpr double kWholeLimit = 9.0e15;

// Room point -> source point of one placement.
struct Mapper {
  float s = 0.0f, c = 1.0f;  // sin and cos of minus the angle
  // The sprite's origin in source pixels. It is added after unrotating and unscaling, so a sample
  // exactly at the placement's position maps to the origin.
  float ox = 0.0f, oy = 0.0f;
  float x = 0.0f, y = 0.0f;
  float xs = 1.0f, ys = 1.0f;
  // A zero scale makes these infinite. The mapped point then becomes infinite or NaN, which the
  // window tests and Lookup turn into a miss.
  float rxs = 1.0f, rys = 1.0f;  // reciprocal scales
  bool rotated = false;

  // The sine and cosine are computed whatever rot says. The flag only picks the branch in MapDiv
  // and MapMul; RotatedDiv ignores it, so tests that use that method alone simply pass true.
  Mapper(const CSprite& sprite, float px, float py, float xscale, float yscale, float angle, bool rot) {
    const float a = -angle * kPi / 180.0f;
    s = std::sin(a), c = std::cos(a);
    ox = float(sprite.m_xorigin), oy = float(sprite.m_yorigin);
    x = px, y = py, xs = xscale, ys = yscale;
    rxs = 1.0f / xscale, rys = 1.0f / yscale;
    rotated = rot;
  }
  // With divisions (point and line tests).
  void MapDiv(float dx, float dy, float* u, float* v) const {
    // Undoes the placement in reverse order: rotation, then scale, then origin. At 90 degrees s is
    // -1 and c is 0, so a sample 10 pixels above the position (dx 0, dy -10) gives u = 10 + ox and
    // v = oy: up in the room reads rightward in the source.
    if (rotated) {
      *u = (dx * c + dy * s) / xs + ox;
      *v = (dy * c - dx * s) / ys + oy;
    } else {
      *u = dx / xs + ox;
      *v = dy / ys + oy;
    }
  }
  // With the reciprocal scales (rectangle, instance and tile tests).
  void MapMul(float dx, float dy, float* u, float* v) const {
    // Multiplying by a rounded reciprocal can differ from MapDiv in the last bit. Near a whole
    // number that is enough to select the neighbouring source pixel, so the two forms are not
    // interchangeable.
    if (rotated) {
      *u = (dx * c + dy * s) * rxs + ox;
      *v = (dy * c - dx * s) * rys + oy;
    } else {
      *u = dx * rxs + ox;
      *v = dy * rys + oy;
    }
  }
  // Rotates even at angle 0, where c is 1 and s is zero, so finite offsets come out as in the
  // unrotated form.
  void RotatedDiv(float dx, float dy, float* u, float* v) const {
    *u = (dx * c + dy * s) / xs + ox;
    *v = (dy * c - dx * s) / ys + oy;
  }
};

bool Finite(float u, float v) { return std::isfinite(u) && std::isfinite(v); }

// The source rectangle a mapped point must fall in before the mask is asked.
struct Window {
  float l, t, r, b;  // right and bottom exclusive
  // Comparisons with NaN are false, so a NaN point is outside without a separate check.
  bool Holds(float u, float v) const { return u >= l && u < r && v >= t && v < b; }
};

// The box edges are inclusive pixel indices, hence the added 1: a box from 2 to 5 accepts 5.9 but
// not 6.0. With nine-slice on, the whole image is used instead of the box.
Window MaskWindow(const CSprite& s) {
  if (Sprite_NineSliceOn(&s)) return {0.0f, 0.0f, float(s.m_width), float(s.m_height)};
  return {s.m_bbox.left, s.m_bbox.top, s.m_bbox.right + 1.0f, s.m_bbox.bottom + 1.0f};
}

// A mask lookup that treats a non-finite mapped point (zero scale) as a miss.
bool Lookup(const CSprite& s, float u, float v, const uint8_t* mask, float xs, float ys, bool floorFirst) {
  // Keeps infinities and NaN out of PointInMask. The mask pointer is handed on untouched, null
  // included, so callers that want a null mask to settle the answer must test it themselves.
  if (!Finite(u, v)) return false;
  return s.PointInMask(u, v, mask, xs, ys, floorFirst);
}

float Epsilon() { return float(g_MathEpsilon); }

// Pixel-centre sample range [lo, hi): columns floor(L) + 0.5 ... below ceil(R).
struct CentreRange {
  int64_t lo, hi;
};
// Rounds outward: 2.3 to 5.1 gives lo 2 and hi 6, so the centres run from 2.5 to 5.5 and the last
// lies outside the span. Callers needing a strict limit filter the samples again. Equal whole
// bounds give an empty range.
CentreRange Centres(float from, float to) { return {Precise_Floor(from), Precise_Ceil(to)}; }

}  // namespace

int64_t Precise_Floor(double v) {
  // Only NaN differs from itself. It must be caught here because clamp would let it through to the
  // integer cast, which is undefined for NaN.
  if (!(v == v)) return 0;
  // The clamp comes before the cast, since converting a double beyond the int64 range is undefined
  // too.
  return int64_t(std::clamp(std::floor(v), -kWholeLimit, kWholeLimit));
}
int64_t Precise_Ceil(double v) {
  if (!(v == v)) return 0;
  return int64_t(std::clamp(std::ceil(v), -kWholeLimit, kWholeLimit));
}
// Unlike Precise_Floor this rounds toward zero: -0.5 becomes 0, where the floor is -1.
int64_t Precise_Trunc(double v) {
  if (!(v == v)) return 0;
  return int64_t(std::clamp(std::trunc(v), -kWholeLimit, kWholeLimit));
}

// ---------------------------------------------------------------------------
// Points
// ---------------------------------------------------------------------------

bool PreciseCollisionPoint(const CSprite& s, int32_t frame, int32_t x, int32_t y, float xscale, float yscale,
                           float angle, float px, float py) {
  // There is no early return for a null mask here, unlike in the shape tests below; the null goes
  // on to PointInMask.
  if (s.m_numFrames <= 0) return false;
  // The angle is not reduced to one turn, so 360 degrees takes the rotated branch.
  const Mapper m(s, float(x), float(y), xscale, yscale, angle, std::fabs(angle) >= kAngleTolerance);
  float u, v;
  m.MapDiv(px - float(x), py - float(y), &u, &v);
  return Lookup(s, u, v, s.GetCollisionMask(frame), xscale, yscale, true);
}

bool PreciseCollisionPointLegacy(const CSprite& s, int32_t frame, float x, float y, float xscale, float yscale,
                                 float angle, float px, float py) {
  if (s.m_numFrames <= 0) return false;
  const Mapper m(s, x, y, xscale, yscale, angle, std::fabs(angle) >= kAngleTolerance);
  float u, v;
  // Moving the position back half a pixel puts whole coordinates on pixel centres: with x = 10 and
  // px = 10 the offset is 0.5, the middle of the source pixel at the origin.
  m.MapDiv(px - (x - 0.5f), py - (y - 0.5f), &u, &v);
  return Lookup(s, u, v, s.GetCollisionMask(frame), xscale, yscale, true);
}

// ---------------------------------------------------------------------------
// Rectangles
// ---------------------------------------------------------------------------

bool PreciseCollisionRectangle(const PrecisePlacement& p, float left, float top, float right, float bottom) {
  // The placement must carry a sprite; only the two-sprite tests accept null.
  const CSprite& s = *p.sprite;
  const uint8_t* mask = s.GetCollisionMask(p.frame);
  // A missing mask answers at once, without checking that a pixel centre lies in the overlap, so
  // the caller must already have established that the boxes meet.
  if (mask == nullptr) return true;
  if (s.m_numFrames <= 0) return false;
  const Mapper m(s, p.x, p.y, p.xscale, p.yscale, p.angle, std::fabs(p.angle) > Epsilon());
  const Window w = MaskWindow(s);
  // Intersecting the shape with the placement's room box bounds the walk. If they do not meet, the
  // range is normally empty and the result is false.
  const CentreRange cols = Centres(std::max(p.left, left), std::min(p.right, right));
  const CentreRange rows = Centres(std::max(p.top, top), std::min(p.bottom, bottom));
  for (int64_t i = cols.lo; i < cols.hi; i++) {
    const float px = float(i) + 0.5f;
    // Drops the centres that the outward rounding let in: with left = 2.6 the walk starts at
    // column 2, whose centre 2.5 is outside. Only the rectangle is enforced here, not the
    // placement's box.
    if (px < left || px > right) continue;
    for (int64_t j = rows.lo; j < rows.hi; j++) {
      const float py = float(j) + 0.5f;
      if (py < top || py > bottom) continue;
      float u, v;
      m.MapMul(px - p.x, py - p.y, &u, &v);
      if (!w.Holds(u, v)) continue;
      if (Lookup(s, u, v, mask, p.xscale, p.yscale, false)) return true;
    }
  }
  return false;
}

bool PreciseCollisionRectangleLegacy(const PrecisePlacement& p, float left, float top, float right, float bottom) {
  const CSprite& s = *p.sprite;
  const uint8_t* mask = s.GetCollisionMask(p.frame);
  if (mask == nullptr) return true;
  if (s.m_numFrames <= 0) return false;
  const bool rotated = std::fabs(p.angle) >= kAngleTolerance;
  // The scales are compared exactly, so a scale only slightly off 1 goes through the full mapping.
  const bool plain = p.xscale == 1.0f && p.yscale == 1.0f && !rotated;
  const Mapper m(s, p.x, p.y, p.xscale, p.yscale, p.angle, true);
  // Both ends are sampled: 2 to 5 visits 2, 3, 4 and 5. The pixel-centre walk over the same span
  // has three columns, so the loops here use <= and must not borrow its half-open form.
  const int64_t i0 = Precise_Trunc(std::max(p.left, left)), i1 = Precise_Trunc(std::min(p.right, right));
  const int64_t j0 = Precise_Trunc(std::max(p.top, top)), j1 = Precise_Trunc(std::min(p.bottom, bottom));
  const float ox = float(s.m_xorigin), oy = float(s.m_yorigin);
  for (int64_t i = i0; i <= i1; i++) {
    for (int64_t j = j0; j <= j1; j++) {
      // The same half-pixel shift as in the legacy point test; both branches below use it.
      const float dx = float(i) - (p.x - 0.5f), dy = float(j) - (p.y - 0.5f);
      if (plain) {
        if (Lookup(s, dx + ox, dy + oy, mask, p.xscale, p.yscale, false)) return true;
      } else {
        float u, v;
        m.RotatedDiv(dx, dy, &u, &v);
        if (Lookup(s, u, v, mask, p.xscale, p.yscale, true)) return true;
      }
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Lines
// ---------------------------------------------------------------------------

bool PreciseCollisionLine(const PrecisePlacement& p, float x1, float y1, float x2, float y2) {
  const CSprite& s = *p.sprite;
  const uint8_t* mask = s.GetCollisionMask(p.frame);
  if (mask == nullptr) return true;
  if (s.m_numFrames <= 0) return false;
  // A line without length would divide zero by zero in the interpolation below, so it becomes a
  // point test. That test takes a whole position, so 10.7 is used as 10.
  if (x1 == x2 && y1 == y2) {
    return PreciseCollisionPoint(s, p.frame, int32_t(Precise_Trunc(p.x)), int32_t(Precise_Trunc(p.y)), p.xscale,
                                 p.yscale, p.angle, x2, y2);
  }
  const Mapper m(s, p.x, p.y, p.xscale, p.yscale, p.angle, true);
  auto hit = [&](float X, float Y) {
    float u, v;
    m.RotatedDiv(X - p.x, Y - p.y, &u, &v);
    return Lookup(s, u, v, mask, p.xscale, p.yscale, true);
  };
  // Walking the longer axis keeps neighbouring samples at most one room unit apart on both axes.
  // From (0, 0) to (10, 4) each column moves y by 0.4; walking y instead would skip columns.
  if (std::fabs(x2 - x1) >= std::fabs(y2 - y1)) {
    // Both coordinates are swapped together, so the line stays the same while the walk runs
    // upward.
    if (x1 > x2) std::swap(x1, x2), std::swap(y1, y2);
    const float from = std::max(p.left, x1), to = std::min(p.right, x2);
    // The walk starts at the clipped end itself, fraction included: 2.25 to 5 gives 2 steps and
    // samples 2.25, 3.25 and 4.25. If the spans do not meet, the floor is negative and the loop
    // does not run.
    const int64_t steps = Precise_Floor(double(to) - double(from));
    for (int64_t k = 0; k <= steps; k++) {
      // Computed from the counter rather than by repeated addition, so rounding errors do not
      // build up and the loop still ends where a float is too large to change by 1.
      const float X = from + float(k);
      // Interpolates from the line's own end x1, not from the clipped start, so clipping does not
      // shift the line. The divisor is nonzero because this is the longer axis of a line with
      // length.
      if (hit(X, y1 + (X - x1) * (y2 - y1) / (x2 - x1))) return true;
    }
  } else {
    if (y1 > y2) std::swap(x1, x2), std::swap(y1, y2);
    const float from = std::max(p.top, y1), to = std::min(p.bottom, y2);
    const int64_t steps = Precise_Floor(double(to) - double(from));
    for (int64_t k = 0; k <= steps; k++) {
      const float Y = from + float(k);
      if (hit(x1 + (Y - y1) * (x2 - x1) / (y2 - y1), Y)) return true;
    }
  }
  return false;
}

bool PreciseCollisionLineLegacy(const PrecisePlacement& p, float x1, float y1, float x2, float y2) {
  const CSprite& s = *p.sprite;
  const uint8_t* mask = s.GetCollisionMask(p.frame);
  if (mask == nullptr) return true;
  if (s.m_numFrames < 1) return false;
  // Covers single points as well as axis-parallel lines. Taking min and max gives the sorted
  // rectangle that test needs; a vertical line at x = 4 becomes one column. Past this point
  // neither slope can divide by zero.
  if (x1 == x2 || y1 == y2) {
    return PreciseCollisionRectangleLegacy(p, std::min(x1, x2), std::min(y1, y2), std::max(x1, x2),
                                           std::max(y1, y2));
  }
  const Mapper m(s, p.x, p.y, p.xscale, p.yscale, p.angle, true);
  auto hit = [&](float X, float Y) {
    float u, v;
    m.RotatedDiv(X - (p.x - 0.5f), Y - (p.y - 0.5f), &u, &v);
    return Lookup(s, u, v, mask, p.xscale, p.yscale, true);
  };
  // Equal extents go to the column walk, as in PreciseCollisionLine.
  if (std::fabs(x2 - x1) < std::fabs(y2 - y1)) {
    if (y1 > y2) std::swap(x1, x2), std::swap(y1, y2);
    const float slope = (x2 - x1) / (y2 - y1);
    // Rows are whole numbers here, both ends included; only the x worked out for each row keeps a
    // fraction.
    const int64_t j0 = Precise_Trunc(std::max(p.top, y1)), j1 = Precise_Trunc(std::min(p.bottom, y2));
    for (int64_t j = j0; j <= j1; j++) {
      if (hit(x1 + (float(j) - y1) * slope, float(j))) return true;
    }
  } else {
    if (x1 > x2) std::swap(x1, x2), std::swap(y1, y2);
    const float slope = (y2 - y1) / (x2 - x1);
    const int64_t i0 = Precise_Trunc(std::max(p.left, x1)), i1 = Precise_Trunc(std::min(p.right, x2));
    for (int64_t i = i0; i <= i1; i++) {
      if (hit(float(i), y1 + (float(i) - x1) * slope)) return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Ellipse
// ---------------------------------------------------------------------------

bool PreciseCollisionEllipse(const PrecisePlacement& p, float left, float top, float right, float bottom) {
  const CSprite& s = *p.sprite;
  const uint8_t* mask = s.GetCollisionMask(p.frame);
  if (mask == nullptr) return true;
  if (s.m_numFrames <= 0) return false;
  const float cx = (left + right) / 2.0f, cy = (top + bottom) / 2.0f;
  // A zero radius turns the divisions below into infinity or NaN, so an ellipse without width or
  // height hits nothing once the walk is reached.
  const float rx = (right - left) / 2.0f, ry = (bottom - top) / 2.0f;
  const bool plain = p.xscale == 1.0f && p.yscale == 1.0f && std::fabs(p.angle) < kAngleTolerance;
  const Mapper m(s, p.x, p.y, p.xscale, p.yscale, p.angle, true);
  const float ox = float(s.m_xorigin), oy = float(s.m_yorigin);
  const int64_t i0 = Precise_Trunc(std::max(p.left, left)), i1 = Precise_Trunc(std::min(p.right, right));
  const int64_t j0 = Precise_Trunc(std::max(p.top, top)), j1 = Precise_Trunc(std::min(p.bottom, bottom));
  for (int64_t i = i0; i <= i1; i++) {
    const float ex = (float(i) - cx) / rx;
    for (int64_t j = j0; j <= j1; j++) {
      const float ey = (float(j) - cy) / ry;
      // Written as a negated <= so that NaN is skipped too; a plain > would let it pass. The
      // outline counts as inside: for 0 to 10 the centre and radius are 5, and i = 0 gives ex =
      // -1, which passes when ey is 0.
      if (!(ex * ex + ey * ey <= 1.0f)) continue;
      if (plain) {
        // This branch adds no half pixel, unlike the mapped one. With a whole position it yields
        // whole source coordinates.
        if (Lookup(s, ox + float(i) - p.x, oy + float(j) - p.y, mask, 1.0f, 1.0f, false)) return true;
      } else {
        float u, v;
        m.RotatedDiv(float(i) - (p.x - 0.5f), float(j) - (p.y - 0.5f), &u, &v);
        if (Lookup(s, u, v, mask, p.xscale, p.yscale, true)) return true;
      }
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Two placed sprites
// ---------------------------------------------------------------------------

bool PreciseCollisionInstance(const PrecisePlacement& a, const PrecisePlacement& b) {
  if (a.sprite == nullptr || b.sprite == nullptr) return false;
  // Rejected before the mappers are built, since their reciprocals would be infinite.
  if (a.xscale == 0.0f || a.yscale == 0.0f || b.xscale == 0.0f || b.yscale == 0.0f) return false;
  const CSprite& sa = *a.sprite;
  const CSprite& sb = *b.sprite;
  const float eps = Epsilon();
  const Mapper ma(sa, a.x, a.y, a.xscale, a.yscale, a.angle, std::fabs(a.angle) > eps);
  const Mapper mb(sb, b.x, b.y, b.xscale, b.yscale, b.angle, std::fabs(b.angle) > eps);
  const bool neitherRotated = !ma.rotated && !mb.rotated;
  const Window wa = MaskWindow(sa), wb = MaskWindow(sb);
  const uint8_t* maskA = sa.GetCollisionMask(a.frame);
  const uint8_t* maskB = sb.GetCollisionMask(b.frame);
  // Only the overlap of the two room boxes is walked. Centres just outside it, admitted by the
  // rounding, are left to the source windows.
  const CentreRange cols = Centres(std::max(a.left, b.left), std::min(a.right, b.right));
  const CentreRange rows = Centres(std::max(a.top, b.top), std::min(a.bottom, b.bottom));
  for (int64_t i = cols.lo; i < cols.hi; i++) {
    const float px = float(i) + 0.5f;
    for (int64_t j = rows.lo; j < rows.hi; j++) {
      const float py = float(j) + 0.5f;
      float u, v;
      ma.MapMul(px - a.x, py - a.y, &u, &v);
      // The cheap window test runs first, and b is mapped only where a has a set pixel. Both
      // sprites are sampled at the same room point.
      if (!wa.Holds(u, v) || !Lookup(sa, u, v, maskA, a.xscale, a.yscale, false)) continue;
      mb.MapMul(px - b.x, py - b.y, &u, &v);
      if (!wb.Holds(u, v)) continue;
      // Only b's row loses its fraction, and only if neither sprite is rotated, so the two
      // arguments are not treated alike. It happens after the window test, which still sees the
      // exact value.
      if (neitherRotated) v = std::trunc(v);
      if (Lookup(sb, u, v, maskB, b.xscale, b.yscale, false)) return true;
    }
  }
  return false;
}

bool PreciseCollisionInstanceLegacy(const PrecisePlacement& a, const PrecisePlacement& b) {
  if (a.sprite == nullptr || b.sprite == nullptr) return false;
  const CSprite& sa = *a.sprite;
  const CSprite& sb = *b.sprite;
  if (sa.m_numFrames <= 0 || sb.m_numFrames <= 0) return false;
  if (a.xscale == 0.0f || a.yscale == 0.0f || b.xscale == 0.0f || b.yscale == 0.0f) return false;
  const float eps = Epsilon();
  const uint8_t* maskA = sa.GetCollisionMask(a.frame);
  const uint8_t* maskB = sb.GetCollisionMask(b.frame);
  const int64_t i0 = Precise_Trunc(std::max(a.left, b.left)), i1 = Precise_Trunc(std::min(a.right, b.right));
  const int64_t j0 = Precise_Trunc(std::max(a.top, b.top)), j1 = Precise_Trunc(std::min(a.bottom, b.bottom));
  auto nearOne = [eps](float v) { return v >= 1.0f - eps && v <= 1.0f + eps; };
  const bool rotA = std::fabs(a.angle) > eps, rotB = std::fabs(b.angle) > eps;
  // Unscaled, unrotated pairs need no mapping: source and room pixels match one to one once the
  // positions are rounded.
  if (nearOne(a.xscale) && nearOne(a.yscale) && nearOne(b.xscale) && nearOne(b.yscale) && !rotA && !rotB) {
    // In the default rounding mode halves go to the even neighbour: 2.5 becomes 2 and 3.5 becomes
    // 4.
    const float xa = std::nearbyint(a.x), ya = std::nearbyint(a.y);
    const float xb = std::nearbyint(b.x), yb = std::nearbyint(b.y);
    for (int64_t i = i0; i <= i1; i++) {
      for (int64_t j = j0; j <= j1; j++) {
        // With origin 8 and position 100.4, rounded to 100, room column 103 reads source column 8
        // + 103 - 100 = 11.
        if (!Lookup(sa, float(sa.m_xorigin) + float(i) - xa, float(sa.m_yorigin) + float(j) - ya, maskA, 1.0f,
                    1.0f, false))
          continue;
        if (Lookup(sb, float(sb.m_xorigin) + float(i) - xb, float(sb.m_yorigin) + float(j) - yb, maskB, 1.0f, 1.0f,
                   false))
          return true;
      }
    }
    return false;
  }
  // A mirrored placement shows its source column 0 one pixel before its
  // position on the integer grid.
  const float xa = a.xscale < 0.0f ? a.x - 1.0f : a.x, ya = a.yscale < 0.0f ? a.y - 1.0f : a.y;
  // With xscale -1, origin 0 and x = 50, the shift to 49 makes room column 49 map to (49 - 49) /
  // -1 = 0; unshifted it would map to 1.
  const float xb = b.xscale < 0.0f ? b.x - 1.0f : b.x, yb = b.yscale < 0.0f ? b.y - 1.0f : b.y;
  // One rotated sprite puts both on the rotated path, so the other is also held to its image
  // bounds below.
  const bool rotated = rotA || rotB;
  const Mapper ma(sa, xa, ya, a.xscale, a.yscale, a.angle, rotated);
  const Mapper mb(sb, xb, yb, b.xscale, b.yscale, b.angle, rotated);
  // The whole image, not the collision box that MaskWindow would give.
  const Window fa{0.0f, 0.0f, float(sa.m_width), float(sa.m_height)};
  const Window fb{0.0f, 0.0f, float(sb.m_width), float(sb.m_height)};
  for (int64_t i = i0; i <= i1; i++) {
    for (int64_t j = j0; j <= j1; j++) {
      float u, v;
      ma.MapDiv(float(i) - xa, float(j) - ya, &u, &v);
      if (rotated && !fa.Holds(u, v)) continue;
      if (!Lookup(sa, u, v, maskA, a.xscale, a.yscale, false)) continue;
      mb.MapDiv(float(i) - xb, float(j) - yb, &u, &v);
      if (rotated && !fb.Holds(u, v)) continue;
      if (Lookup(sb, u, v, maskB, b.xscale, b.yscale, false)) return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Tiles
// ---------------------------------------------------------------------------

namespace {

// Room point -> tile set source point, and the tile's source window.
struct TileMap {
  float left, top, right, bottom;
  // Borrowed from the tile passed in, so a TileMap must not outlive it.
  const float* q;
  float umin, umax, vmin, vmax;
  explicit TileMap(const PreciseTile& t) : q(t.source) {
    left = t.room[0], top = t.room[1], right = t.room[4], bottom = t.room[5];
    // Three corners are enough: the first and third are diagonal, so for an upright source
    // rectangle they already span both axes.
    umin = std::min({q[0], q[2], q[4]}), umax = std::max({q[0], q[2], q[4]});
    vmin = std::min({q[1], q[3], q[5]}), vmax = std::max({q[1], q[3], q[5]});
  }
  void Map(float px, float py, float* u, float* v) const {
    // Fractions across the tile's room rectangle, applied along the source edges that leave the
    // first corner. For a mirrored tile whose top edge runs from 48 to 32, a sample 0.5 into a
    // 16-pixel tile has fx = 1/32 and reads 47.5. Using both edges for u and v also covers rotated
    // tiles.
    const float fx = (px - left) / (right - left), fy = (py - top) / (bottom - top);
    *u = q[0] + fx * (q[2] - q[0]) + fy * (q[6] - q[0]);
    *v = q[1] + fx * (q[3] - q[1]) + fy * (q[7] - q[1]);
  }
  bool Holds(float u, float v) const { return u >= umin && u < umax && v >= vmin && v < vmax; }
};

// The pixel-centre walk of a shape over one tile; `keep` filters samples.
template <typename Keep>
bool TileWalk(const CSprite& tileSet, const uint8_t* tileMask, const PreciseTile& tile, float left, float top,
              float right, float bottom, Keep keep) {
  const TileMap tm(tile);
  const CentreRange cols = Centres(std::max(left, tm.left), std::min(right, tm.right));
  const CentreRange rows = Centres(std::max(top, tm.top), std::min(bottom, tm.bottom));
  for (int64_t i = cols.lo; i < cols.hi; i++) {
    const float px = float(i) + 0.5f;
    for (int64_t j = rows.lo; j < rows.hi; j++) {
      const float py = float(j) + 0.5f;
      // The filter sees room coordinates, so it runs before the point is mapped into the tile set.
      if (!keep(px, py)) continue;
      float u, v;
      tm.Map(px, py, &u, &v);
      if (!tm.Holds(u, v)) continue;
      if (Lookup(tileSet, u, v, tileMask, 1.0f, 1.0f, false)) return true;
    }
  }
  return false;
}

}  // namespace

bool PreciseCollisionTileInstance(const PrecisePlacement& p, const PreciseTile& tile, const uint8_t* tileMask,
                                  const CSprite& tileSet) {
  const CSprite& s = *p.sprite;
  const TileMap tm(tile);
  const Mapper m(s, p.x, p.y, p.xscale, p.yscale, p.angle, std::fabs(p.angle) > Epsilon());
  Window w = MaskWindow(s);
  // For this kind the box is also cut to the image, so parts of it reaching past the edges are not
  // looked up.
  if (s.m_collisionKind == COLLISION_PRECISE) {
    w.l = std::max(w.l, 0.0f), w.t = std::max(w.t, 0.0f);
    w.r = std::min(w.r, float(s.m_width)), w.b = std::min(w.b, float(s.m_height));
  }
  // No early return for a null mask: the tile's own pixels still have to be checked.
  const uint8_t* mask = s.GetCollisionMask(p.frame);
  const CentreRange cols = Centres(std::max(p.left, tm.left), std::min(p.right, tm.right));
  const CentreRange rows = Centres(std::max(p.top, tm.top), std::min(p.bottom, tm.bottom));
  for (int64_t i = cols.lo; i < cols.hi; i++) {
    const float px = float(i) + 0.5f;
    for (int64_t j = rows.lo; j < rows.hi; j++) {
      const float py = float(j) + 0.5f;
      float u, v;
      m.MapMul(px - p.x, py - p.y, &u, &v);
      if (!w.Holds(u, v) || !Lookup(s, u, v, mask, p.xscale, p.yscale, false)) continue;
      // Reuses u and v, now for the tile set, at the room point where the sprite was just found
      // solid.
      tm.Map(px, py, &u, &v);
      if (!tm.Holds(u, v)) continue;
      if (Lookup(tileSet, u, v, tileMask, 1.0f, 1.0f, false)) return true;
    }
  }
  return false;
}

bool PreciseCollisionTileRectangle(const CSprite& tileSet, const uint8_t* tileMask, const PreciseTile& tile,
                                   float left, float top, float right, float bottom) {
  // Accepts every sample, so a rectangle starting at 2.6 can still hit through the centre 2.5,
  // which PreciseCollisionRectangle would drop.
  return TileWalk(tileSet, tileMask, tile, left, top, right, bottom, [](float, float) { return true; });
}

bool PreciseCollisionTileEllipse(const CSprite& tileSet, const uint8_t* tileMask, const PreciseTile& tile,
                                 float left, float top, float right, float bottom) {
  const float cx = (left + right) / 2.0f, cy = (top + bottom) / 2.0f;
  const float rx = (right - left) / 2.0f, ry = (bottom - top) / 2.0f;
  return TileWalk(tileSet, tileMask, tile, left, top, right, bottom, [&](float px, float py) {
    const float ex = (px - cx) / rx, ey = (py - cy) / ry;
    // A zero radius gives infinity or NaN here, and the comparison is then false.
    return ex * ex + ey * ey <= 1.0f;
  });
}

bool PreciseCollisionTileLine(const CSprite& tileSet, const uint8_t* tileMask, const PreciseTile& tile, float x1,
                              float y1, float x2, float y2) {
  const TileMap tm(tile);
  // Inclusive source bounds; a point on the far edge reads the last pixel.
  auto hit = [&](float px, float py) {
    float u, v;
    tm.Map(px, py, &u, &v);
    // The explicit finite check is needed because NaN makes all four comparisons false, and
    // Precise_Trunc would then turn it into pixel 0.
    if (!Finite(u, v) || u < tm.umin || u > tm.umax || v < tm.vmin || v > tm.vmax) return false;
    int64_t U = Precise_Trunc(u), V = Precise_Trunc(v);
    // For a source span of 32 to 48, u = 48 would name the neighbouring tile's first column, so it
    // is moved to 47.
    if (U == Precise_Trunc(tm.umax)) U = Precise_Trunc(tm.umax - 1.0f);
    if (V == Precise_Trunc(tm.vmax)) V = Precise_Trunc(tm.vmax - 1.0f);
    return tileSet.PointInMask(float(U), float(V), tileMask, 1.0f, 1.0f, false);
  };
  if (x1 == x2 && y1 == y2) return hit(x2, y2);
  if (std::fabs(x2 - x1) >= std::fabs(y2 - y1)) {
    // The ends are not swapped here, so x1 must not exceed x2. The sign of the slope is the same
    // in either order.
    const float step = (y1 - y2) / (x1 - x2);
    const int64_t i0 = Precise_Trunc(std::max(tm.left, x1)), i1 = Precise_Trunc(std::min(tm.right, x2));
    // Evaluated at the truncated column, not at x1: from (2.5, 0) with slope 0.5 the walk starts
    // at column 2 with y = -0.25.
    float y = y1 + (float(i0) - x1) * step;
    for (int64_t i = i0; i <= i1; i++, y += step) {
      if (hit(float(i), y)) return true;
    }
  } else {
    // The caller orders the ends by x, which says nothing about y, so the steep walk sorts them
    // itself.
    if (y1 > y2) std::swap(x1, x2), std::swap(y1, y2);
    const float step = (x2 - x1) / (y2 - y1);
    const float from = std::max(tm.top, y1), to = std::min(tm.bottom, y2);
    const int64_t steps = Precise_Floor(double(to) - double(from));
    // Starts on the line at the clipped row; x then advances by one slope per step, in pace with
    // k.
    float x = x1 + (from - y1) * step;
    for (int64_t k = 0; k <= steps; k++, x += step) {
      if (hit(x, from + float(k))) return true;
    }
  }
  return false;
}
