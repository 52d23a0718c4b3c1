// Paths: the path object, the path table and its chunk, drawing, following.
#include "objects/path.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/arg_getters.h"
#include "core/error.h"
#include "core/instance.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "drawing/draw_primitives.h"
#include "objects/instance_motion.h"
#include "objects/named_assets.h"

namespace {

// Single-precision pi: positions along rotated paths depend on this value.
constexpr float kPi = 3.1415927f;
// A section whose control legs are this short (squared, 4 pixels) is not
// split further: the curve would not visibly change.
constexpr float kSmoothSplitLimit = 16.0f;
// One drawn vertex per this many pixels of length.
constexpr float kDrawSpacing = 0.25f;

// Halves the speed along with the coordinates, so on a smooth path the relative speed blends from
// one control point to the next.
PathPoint Mid(const PathPoint& a, const PathPoint& b) {
  return {(a.x + b.x) / 2.0f, (a.y + b.y) / 2.0f, (a.speed + b.speed) / 2.0f};
}

// Left squared to avoid a root: Subdivide compares it with kSmoothSplitLimit, which is squared as
// well.
float SquaredDistance(const PathPoint& a, const PathPoint& b) {
  const float dx = a.x - b.x, dy = a.y - b.y;
  return dx * dx + dy * dy;
}

}  // namespace

// ===========================================================================
// The path object
// ===========================================================================

void CPath::Regenerate() {
  // m_generated and m_length are derived from the kind, the closed flag, the precision and the
  // control points. A method that changes one of these must call this afterwards, or lookup,
  // drawing and following keep using the old curve.
  m_generated.clear();
  if (m_kind == 1) {
    GenerateSmooth();
  } else {
    for (const PathPoint& p : m_points) m_generated.push_back({p.x, p.y, p.speed, 0.0f});
    // A closed straight path repeats its first point at the end, so the closing side counts
    // towards the length.
    if (m_closed && !m_points.empty()) {
      const PathPoint& p = m_points.front();
      m_generated.push_back({p.x, p.y, p.speed, 0.0f});
    }
  }
  // Each point stores the running sum of the segment lengths before it. A closed square with
  // corners (0, 0), (100, 0), (100, 100) and (0, 100) yields five points with distances 0, 100,
  // 200, 300 and 400, and the length is 400. The distances never decrease, which the search in
  // GetPosition relies on.
  float distance = 0.0f;
  for (size_t k = 0; k < m_generated.size(); ++k) {
    if (k > 0) {
      const float dx = m_generated[k].x - m_generated[k - 1].x, dy = m_generated[k].y - m_generated[k - 1].y;
      distance += std::sqrt(dx * dx + dy * dy);
    }
    m_generated[k].distance = distance;
  }
  m_length = m_generated.empty() ? 0.0f : m_generated.back().distance;
}

// Halves a quadratic curve that runs from a to c with b as its control point. Only the middle
// point m is stored, between the output of the left and the right half, so points come out in path
// order. The ends a and c are never stored here; GenerateSmooth has to supply the ends of the
// whole path.
void CPath::Subdivide(int32_t depth, const PathPoint& a, const PathPoint& b, const PathPoint& c) {
  if (depth <= 0) return;
  // This is the curve's point at half way. For a = (0, 0), b = (10, 0), c = (10, 10) it is (7.5,
  // 2.5). The left half then has the control point (5, 0) and the right half (10, 5).
  const PathPoint m{(a.x + 2.0f * b.x + c.x) / 4.0f, (a.y + 2.0f * b.y + c.y) / 4.0f,
                    (a.speed + 2.0f * b.speed + c.speed) / 4.0f};
  // The leg's own length decides whether its half is split again. In the example above both legs
  // are 100 squared, so both halves go on; one level down on the left, the leg from (0, 0) to (5,
  // 0) measures 25 and is split, while the one from (5, 0) to (7.5, 2.5) measures 12.5 and is not.
  if (SquaredDistance(a, b) > kSmoothSplitLimit) Subdivide(depth - 1, a, Mid(a, b), m);
  m_generated.push_back({m.x, m.y, m.speed, 0.0f});
  if (SquaredDistance(b, c) > kSmoothSplitLimit) Subdivide(depth - 1, m, Mid(b, c), c);
}

// Each section is a curve from the middle of one side to the middle of the next, with the control
// point between them pulling it. Neighbouring sections share a side's middle, so they join without
// a corner, and the curve generally passes near the inner control points rather than through them.
void CPath::GenerateSmooth() {
  const int32_t n = GetPointCount();
  if (n == 0) return;
  // The file may hold any precision; the recursion is bounded all the same.
  const int32_t depth = std::clamp(m_precision, 0, kPathMaxPrecision);
  // The index wraps, which lets the last sections of a closed path reach back to points 0 and 1.
  auto at = [&](int32_t i) -> const PathPoint& { return m_points[static_cast<size_t>(i % n)]; };
  // An open curve starts exactly on its first control point and ends exactly on its last, though
  // no section reaches either of them.
  if (!m_closed) m_generated.push_back({at(0).x, at(0).y, at(0).speed, 0.0f});
  // A closed path has one section per control point, an open one only for its inner points. With n
  // = 4 the open loop runs for i = 0 and 1, bending around points 1 and 2. With one or two points
  // it does not run at all, and just the two end points are stored.
  const int32_t last = m_closed ? n - 1 : n - 3;
  for (int32_t i = 0; i <= last; ++i) Subdivide(depth, Mid(at(i), at(i + 1)), at(i + 1), Mid(at(i + 1), at(i + 2)));
  if (m_closed) {
    // A closed curve of precision 0 has no points to close: it stays empty
    // (length 0), which followers and drawing treat as nothing.
    if (!m_generated.empty()) m_generated.push_back(m_generated.front());
  } else {
    const PathPoint& p = at(n - 1);
    m_generated.push_back({p.x, p.y, p.speed, 0.0f});
  }
}

// The kind is stored as given, unlike in SetKind; Regenerate takes every value but 1 as straight.
void CPath::Load(int32_t kind, bool closed, int32_t precision, std::vector<PathPoint> points) {
  m_kind = kind;
  m_closed = closed;
  m_precision = precision;
  m_points = std::move(points);
  Regenerate();
}

// The generated points are rebuilt rather than copied, so all four inputs must be in place before
// Regenerate runs.
void CPath::Assign(const CPath& source) {
  if (&source == this) return;
  m_kind = source.m_kind;
  m_closed = source.m_closed;
  m_precision = source.m_precision;
  m_points = source.m_points;
  Regenerate();
}

void CPath::Append(const CPath& source) {
  if (source.m_points.empty()) return;
  // A vector must not be given a range of its own elements to insert, since growing it would
  // invalidate that range.
  const std::vector<PathPoint> copy = source.m_points;  // the source may be this path
  m_points.insert(m_points.end(), copy.begin(), copy.end());
  Regenerate();
}

int32_t CPath::AddPoint(float x, float y, float speed) {
  InsertPoint(GetPointCount(), x, y, speed);
  return GetPointCount() - 1;
}

void CPath::InsertPoint(int32_t i, float x, float y, float speed) {
  // An index equal to the count is allowed and appends, which is how AddPoint uses it. ChangePoint
  // and DeletePoint need an existing point and refuse that index.
  if (i < 0 || i > GetPointCount()) return;
  m_points.insert(m_points.begin() + i, PathPoint{x, y, speed});
  Regenerate();
}

void CPath::ChangePoint(int32_t i, float x, float y, float speed) {
  if (i < 0 || i >= GetPointCount()) return;
  m_points[static_cast<size_t>(i)] = {x, y, speed};
  Regenerate();
}

void CPath::DeletePoint(int32_t i) {
  if (i < 0 || i >= GetPointCount()) return;
  m_points.erase(m_points.begin() + i);
  Regenerate();
}

void CPath::ClearPoints() {
  m_points.clear();
  m_generated.clear();
  m_length = 0.0f;
}

void CPath::SetKind(int32_t kind) {
  m_kind = kind == 1 ? 1 : 0;
  Regenerate();
}

void CPath::SetClosed(bool closed) {
  m_closed = closed;
  Regenerate();
}

void CPath::SetPrecision(int32_t precision) {
  m_precision = std::clamp(precision, 0, kPathMaxPrecision);
  Regenerate();
}

// The box is taken over the control points, not the generated curve, and its middle is not their
// average: x values 0, 0 and 30 give 15, not 10.
void CPath::GetCentre(float* x, float* y) const {
  if (m_points.empty()) {
    *x = *y = 0.0f;
    return;
  }
  float minX = m_points[0].x, maxX = minX, minY = m_points[0].y, maxY = minY;
  for (const PathPoint& p : m_points) {
    minX = std::min(minX, p.x);
    maxX = std::max(maxX, p.x);
    minY = std::min(minY, p.y);
    maxY = std::max(maxY, p.y);
  }
  *x = (minX + maxX) / 2.0f;
  *y = (minY + maxY) / 2.0f;
}

void CPath::Shift(float dx, float dy) {
  for (PathPoint& p : m_points) {
    p.x += dx;
    p.y += dy;
  }
  Regenerate();
}

// Hands fn each control point as an offset from the centre, to be changed in place, then adds the
// centre back. The centre is measured once before the loop, because moving points would shift it.
// The speeds stay as they are.
template <typename Fn>
void CPath::TransformAroundCentre(Fn fn) {
  float cx, cy;
  GetCentre(&cx, &cy);
  for (PathPoint& p : m_points) {
    float x = p.x - cx, y = p.y - cy;
    fn(x, y);
    p.x = x + cx;
    p.y = y + cy;
  }
  Regenerate();
}

void CPath::Rescale(float sx, float sy) {
  TransformAroundCentre([&](float& x, float& y) {
    x *= sx;
    y *= sy;
  });
}

void CPath::Rotate(float degrees) {
  const float a = degrees * kPi / 180.0f, c = std::cos(a), s = std::sin(a);
  TransformAroundCentre([&](float& x, float& y) {
    // With y growing downwards, this sign pattern turns the point counter-clockwise: at 90 degrees
    // the offset (10, 0) becomes (0, -10), which is straight up.
    const float nx = c * x + s * y, ny = c * y - s * x;
    x = nx;
    y = ny;
  });
}

void CPath::Mirror() {
  TransformAroundCentre([](float& x, float&) { x = -x; });
}

void CPath::Flip() {
  TransformAroundCentre([](float&, float& y) { y = -y; });
}

void CPath::Reverse() {
  if (m_points.size() >= 2) std::reverse(m_points.begin(), m_points.end());
  Regenerate();
}

PathPoint CPath::GetPoint(int32_t i) const {
  if (i < 0 || i >= GetPointCount()) return {};
  return m_points[static_cast<size_t>(i)];
}

// Turns t into a distance along the path, finds the segment holding it and interpolates position
// and speed. Equal steps of t therefore cover equal lengths, however unevenly the points are
// spaced.
PathPosition CPath::GetPosition(float t) const {
  const size_t g = m_generated.size();
  if (g < 1) return {0.0f, 0.0f, 100.0f};
  const PathGenPoint& first = m_generated.front();
  if (g == 1 || m_length == 0.0f) return {first.x, first.y, first.speed};
  if (!(t > 0.0f)) return {first.x, first.y, first.speed};  // NaN reads as the start
  // Ending here keeps d below the full length in the search and returns the last point exactly,
  // free of rounding.
  if (t >= 1.0f) {
    const PathGenPoint& last = m_generated.back();
    return {last.x, last.y, last.speed};
  }
  const float d = m_length * t;
  // The search stops at the last segment at the latest, so i + 1 is a valid index. On the square
  // of length 400, t = 0.625 gives d = 250; i stops at 2, whose segment covers 200 to 300, f is
  // 0.5 and the result is (50, 100).
  size_t i = 0;
  while (i + 2 < g && d >= m_generated[i + 1].distance) ++i;
  const PathGenPoint& a = m_generated[i];
  const PathGenPoint& b = m_generated[i + 1];
  const float span = b.distance - a.distance;
  // Coinciding points have equal distances, and the division below would then be by zero.
  if (span == 0.0f) return {a.x, a.y, a.speed};
  const float f = (d - a.distance) / span;
  return {a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f, a.speed + (b.speed - a.speed) * f};
}

void CPath::Draw(float x, float y, bool absolute) const {
  // Subtracting the start point turns (x, y) into an offset that puts the path's beginning there.
  if (!absolute) {
    const PathPosition start = GetPosition(0.0f);
    x -= start.x;
    y -= start.y;
  }
  // A length of 400 gives 100 vertices. Very short paths round to 0 and draw nothing; the negated
  // test also turns away a NaN length.
  const float count = std::nearbyint(m_length * kDrawSpacing);
  if (!(count >= 1.0f)) return;
  // Vertex counts beyond this are invisible at any scale; it bounds the loop.
  constexpr float kMaxVertices = 1.0e6f;
  // The limit is applied while the count is still a float, since converting a value beyond the
  // int32_t range is undefined.
  int32_t v = static_cast<int32_t>(std::min(count, kMaxVertices));
  if (m_closed) ++v;
  const float step = 1.0f / static_cast<float>(v);
  float t = 0.0f;
  PathPosition previous = GetPosition(0.0f);
  for (int32_t k = 1; k < v; ++k) {
    t += step;
    // t is a sum of rounded steps, so it is clamped in case it drifts past 1.
    const PathPosition p = GetPosition(std::clamp(t, 0.0f, 1.0f));
    GR_Draw_Line(previous.x + x, previous.y + y, p.x + x, p.y + y);
    previous = p;
  }
}

// ===========================================================================
// The path table
// ===========================================================================

namespace {

using PathTable = NamedAssets<CPath>;
// Owns the live paths. Loading a chunk or freeing all replaces the whole table, so a pointer from
// Path_Get must not be kept across either.
PathTable g_paths;

}  // namespace

bool Path_LoadChunk(const ChunkView& chunk) {
  Path_FreeAll();
  ByteReader r = chunk.Reader();
  const uint32_t n = r.Count(4);
  if (!r.Ok()) return false;
  // Filled aside and moved into g_paths only when every entry has been read, so a failure half way
  // leaves no partial table behind.
  PathTable table;
  table.items.resize(n);
  table.names.resize(n);
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t offset = r.U32();
    // A zero offset marks an empty slot. It still takes up its index, so the paths after it keep
    // their numbers.
    if (offset == 0) continue;
    ByteReader e = r.At(offset);
    const char* name = e.Text();
    const int32_t kind = e.S32();
    const bool closed = e.S32() != 0;
    const int32_t precision = e.S32();
    const int32_t count = e.S32();
    // A point takes 12 bytes, three floats. Checking the count against the bytes left comes before
    // the allocation, so a damaged count cannot ask for a huge vector.
    if (!e.Ok() || count < 0 || static_cast<uint64_t>(count) > e.Left() / 12) return false;
    std::vector<PathPoint> points(static_cast<size_t>(count));
    for (PathPoint& p : points) {
      p.x = e.F32();
      p.y = e.F32();
      p.speed = e.F32();
    }
    if (!e.Ok()) return false;
    auto path = std::make_unique<CPath>();
    path->Load(kind, closed, precision, std::move(points));
    table.items[k] = std::move(path);
    table.names[k] = name != nullptr ? name : "";
  }
  if (!r.Ok()) return false;
  g_paths = std::move(table);
  return true;
}

int32_t Path_Add() { return g_paths.Add("__newpath"); }

int32_t Path_Duplicate(int32_t index) {
  const CPath* source = Path_Get(index);
  if (source == nullptr) return -1;
  const int32_t copy = Path_Add();
  // The source is looked up again after the table has grown, so nothing depends on the earlier
  // pointer.
  g_paths.Get(copy)->Assign(*Path_Get(index));
  return copy;
}

bool Path_Assign(int32_t destination, int32_t source) {
  const CPath* from = Path_Get(source);
  // The source is tested first, so the error for equal indices is raised only when that path is
  // live. The destination needs only to lie within the table: an empty slot receives a new path.
  if (from == nullptr || destination < 0 || destination >= Path_Count()) return false;
  if (destination == source) {
    Error_Raise("ERROR: Can not assign a path to itself!");
    return false;
  }
  std::unique_ptr<CPath>& slot = g_paths.items[static_cast<size_t>(destination)];
  if (slot == nullptr) slot = std::make_unique<CPath>();
  slot->Assign(*from);
  return true;
}

// The path returned by Take is not kept, so it is destroyed before this returns and pointers to it
// become invalid.
bool Path_Delete(int32_t index) { return g_paths.Take(index) != nullptr; }

CPath* Path_Get(int32_t index) { return g_paths.Get(index); }

bool Path_Exists(int32_t index) { return Path_Get(index) != nullptr; }

const char* Path_GetName(int32_t index) { return g_paths.Name(index); }

int32_t Path_Count() { return g_paths.Count(); }

int32_t Path_CountLive() { return g_paths.CountLive(); }

int32_t Path_Find(const char* name) { return g_paths.Find(name); }

void Path_ListIds(std::vector<int32_t>& out) { g_paths.ListIds(out); }

void Path_FreeAll() { g_paths = PathTable{}; }

bool Path_Draw(int32_t index, float x, float y, bool absolute) {
  const CPath* path = Path_Get(index);
  if (path == nullptr) return false;
  path->Draw(x, y, absolute);
  return true;
}

// ===========================================================================
// Path following
// ===========================================================================

namespace {

// The record is made on first use, even when path_end is called on an instance that never followed
// a path.
PathTimelineState& Record(CInstance* instance) {
  if (instance->pathTimeline == nullptr) instance->pathTimeline = new PathTimelineState();
  return *instance->pathTimeline;
}

// The path's point at t relative to its start, rotated by the orientation and
// scaled, then placed at the offsets.
void FollowTarget(const PathTimelineState& s, const CPath& path, float t, float* x, float* y) {
  const float a = s.pathOrientation * kPi / 180.0f, c = std::cos(a), sn = std::sin(a);
  const PathPosition p = path.GetPosition(t), start = path.GetPosition(0.0f);
  const float qx = p.x - start.x, qy = p.y - start.y;
  *x = (c * qx + sn * qy) * s.pathScale + s.pathXOffset;
  *y = (c * qy - sn * qx) * s.pathScale + s.pathYOffset;
}

}  // namespace

void Instance_StartPath(CInstance* instance, int32_t path, float speed, float scale, float orientation,
                        bool relative, int32_t endAction) {
  // A negative path index stops following and leaves the other fields as they were. A missing path
  // or one without length does the same.
  PathTimelineState& s = Record(instance);
  s.pathIndex = path;
  if (path < 0) return;
  const CPath* p = Path_Get(path);
  if (p == nullptr || !(p->GetLength() > 0.0f)) {
    s.pathIndex = -1;
    return;
  }
  s.pathSpeed = speed;
  // Moving backwards starts at the far end.
  s.pathPosition = speed >= 0.0f ? 0.0f : 1.0f;
  s.pathPositionPrevious = s.pathPosition;
  s.pathScale = scale;
  if (scale < 0.0f) {
    s.pathIndex = -1;
    return;
  }
  s.pathOrientation = orientation;
  s.pathEndAction = endAction;
  const PathPosition start = p->GetPosition(0.0f);
  // FollowTarget measures from the path's start, so the offsets say where that start lies.
  // Relative following puts it at the instance and does not move it now; absolute following keeps
  // the path's own coordinates and places the instance on the end it starts from.
  if (relative) {
    s.pathXOffset = instance->x;
    s.pathYOffset = instance->y;
  } else {
    const PathPosition at = p->GetPosition(s.pathSpeed < 0.0f ? 1.0f : 0.0f);
    Instance_SetPosition(instance, at.x, at.y);
    s.pathXOffset = start.x;
    s.pathYOffset = start.y;
  }
}

// Advances the position, applies the end action, then moves the instance to the resulting point.
bool Instance_AdvancePath(CInstance* instance) {
  if (instance->pathTimeline == nullptr) return false;
  PathTimelineState& s = *instance->pathTimeline;
  const CPath* path = Path_Get(s.pathIndex);
  if (path == nullptr || !(path->GetLength() > 0.0f)) return false;
  const float length = path->GetLength();
  const float a = s.pathOrientation * kPi / 180.0f;
  const PathPosition here = path->GetPosition(s.pathPosition);
  // The point's speed is a percentage of pathSpeed, and dividing by scale and length turns pixels
  // into a fraction of the path. At speed 4 on a length of 400, with point speed 100 and scale 1,
  // the position grows by 0.01 a step. Scale 2 halves that, so the pixels covered per step stay
  // the same.
  float p = std::clamp(s.pathPosition + here.speed / (s.pathScale * 100.0f) * s.pathSpeed / length, 0.0f, 1.0f);
  if (std::isnan(p)) p = s.pathPosition;  // a zero scale with zero speed: stay put
  s.pathPosition = p;
  bool ended = false;
  if (p <= 0.0f || p >= 1.0f) {
    // Any nonzero speed at an end is reported, while actions 0 to 3 also require movement out
    // through that end. A follower held at 0 by a point speed of 0 while going forwards thus keeps
    // its path.
    ended = s.pathSpeed != 0.0f;
    const bool atStartBackwards = p <= 0.0f && s.pathSpeed < 0.0f;
    const bool atEndForwards = p >= 1.0f && s.pathSpeed > 0.0f;
    switch (s.pathEndAction) {
      case 0:
        // Only the index is dropped. The local path pointer is still good, so this step places the
        // instance on the end point.
        if (atStartBackwards || atEndForwards) s.pathIndex = -1;
        break;
      case 1:
        if (atStartBackwards) p = 1.0f;
        else if (atEndForwards) p = 0.0f;
        break;
      // Continues from where the path ended by shifting the offsets by the rotated and scaled way
      // from start to end. For a path from (0, 0) to (100, 0) at scale 1, the x offset grows by
      // 100 and p returns to 0, which is the same spot on screen.
      case 2: {
        if (!atStartBackwards && !atEndForwards) break;
        const PathPosition end = path->GetPosition(1.0f), start = path->GetPosition(0.0f);
        const float dx = end.x - start.x, dy = end.y - start.y;
        const float c = std::cos(a), sn = std::sin(a);
        const float vx = (c * dx + sn * dy) * s.pathScale, vy = (c * dy - sn * dx) * s.pathScale;
        if (atStartBackwards) {
          s.pathXOffset -= vx;
          s.pathYOffset -= vy;
          p = 1.0f;
        } else {
          s.pathXOffset += vx;
          s.pathYOffset += vy;
          p = 0.0f;
        }
        break;
      }
      // Turns round at the end. p was clamped above, so 2 - p is 1 here: the follower stays on the
      // end for this step and moves back from the next.
      case 3:
        if (atStartBackwards) {
          s.pathSpeed = std::fabs(s.pathSpeed);
          p = -p;
        } else if (atEndForwards) {
          s.pathSpeed = -std::fabs(s.pathSpeed);
          p = 2.0f - p;
        }
        break;
      default:
        p = 1.0f;
        s.pathIndex = -1;
        break;
    }
    s.pathPosition = std::clamp(p, 0.0f, 1.0f);
  }
  float tx, ty;
  FollowTarget(s, *path, s.pathPosition, &tx, &ty);
  // The way still to go must be taken before Instance_SetPosition moves the instance. The speed is
  // then zeroed, so that this displacement does not remain as motion of its own on top of the move
  // made here.
  Instance_SetHSpeed(instance, tx - instance->x);
  Instance_SetVSpeed(instance, ty - instance->y);
  if (instance->speed != 0.0f) {
    instance->speed = 0.0f;
    Instance_UpdateHVSpeed(instance);
  }
  Instance_SetPosition(instance, tx, ty);
  return ended;
}

// ===========================================================================
// Built-ins
// ===========================================================================

namespace {

bool IsInstance(const CInstance* self) { return self != nullptr && self->kind == kObjKindInstance; }

}  // namespace

void F_PathStart(RValue&, CInstance* self, CInstance*, int32_t, RValue* args) {
  const int32_t path = Arg_GetHandle(args, 0, kRefPath, false);
  const float speed = Arg_GetFloat(args, 1);
  const int32_t endAction = Arg_GetInt32(args, 2);
  const bool absolute = Arg_GetBool(args, 3);
  if (!IsInstance(self)) {
    Error_Raise("path_start :: function cannot be called from outside the scope of an instance");
    return;
  }
  // Scripts pass an absolute flag while the follower takes a relative one, hence the negation.
  // Scale and orientation return to 1 and 0 at each start.
  Instance_StartPath(self, path, speed, 1.0f, 0.0f, !absolute, endAction);
}

void F_PathEnd(RValue&, CInstance* self, CInstance*, int32_t, RValue*) {
  if (!IsInstance(self)) {
    Error_Raise("path_end :: function cannot be called from outside the scope of an instance");
    return;
  }
  // The index -1 makes Instance_StartPath return early, so the remaining arguments are not used.
  Instance_StartPath(self, -1, 0.0f, 1.0f, 0.0f, false, 0);
}
