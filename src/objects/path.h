// Paths: curves that instances follow. A path is a list of control points
// (position and a relative speed, 100 = normal) joined by straight lines or a
// smooth curve, open or closed. This module owns the path table (filled from
// the data file's PATH chunk and by path_add), the path object with its curve
// generation, length and position lookup, drawing, and path following by
// instances (path_start, path_end and the per-step advance the motion pass
// calls through its hook).
//
// Callers: the chunk dispatcher (Path_LoadChunk), the motion pass
// (Path_AdvanceInstance), draw_path (Path_Draw), motion planning (which writes
// its results into paths) and the path built-ins. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/chunk_view.h"

class CInstance;
struct RValue;

// Smoothing depth limit: each level at most doubles the points of a section,
// so 8 levels give at most 255 points per control point.
constexpr int32_t kPathMaxPrecision = 8;

struct PathPoint {
  float x = 0.0f, y = 0.0f;
  float speed = 0.0f;  // percent of the follower's speed; 100 = normal
};

struct PathGenPoint {
  float x, y, speed;
  float distance;  // along the polyline from the first generated point
};

struct PathPosition {
  float x, y, speed;
};

class CPath {
 public:
  CPath() = default;

  // Copies kind, closed, precision and the control points.
  void Assign(const CPath& source);
  // Appends the source's control points (an empty source changes nothing).
  void Append(const CPath& source);
  int32_t AddPoint(float x, float y, float speed);
  // 0 <= i <= count inserts before point i; other indices change nothing.
  void InsertPoint(int32_t i, float x, float y, float speed);
  void ChangePoint(int32_t i, float x, float y, float speed);
  void DeletePoint(int32_t i);
  // Control and generated points gone; kind, closed and precision kept.
  void ClearPoints();
  // 0 or 1; anything else becomes 0 (straight).
  void SetKind(int32_t kind);
  void SetClosed(bool closed);
  // Clamped to 0 .. kPathMaxPrecision.
  void SetPrecision(int32_t precision);
  void Shift(float dx, float dy);
  void Rescale(float sx, float sy);
  // Counter-clockwise on screen.
  void Rotate(float degrees);
  void Mirror();
  void Flip();
  // Two or more points: the order reversed.
  void Reverse();
  // The middle of the control points' bounding box; (0, 0) without points.
  void GetCentre(float* x, float* y) const;

  int32_t GetKind() const { return m_kind; }
  bool IsClosed() const { return m_closed; }
  int32_t GetPrecision() const { return m_precision; }
  int32_t GetPointCount() const { return static_cast<int32_t>(m_points.size()); }
  float GetLength() const { return m_length; }
  // All zeros outside the point range.
  PathPoint GetPoint(int32_t i) const;
  const std::vector<PathGenPoint>& Generated() const { return m_generated; }

  // t in 0..1 along the length; (0, 0, 100) for a path that generates nothing.
  PathPosition GetPosition(float t) const;

  // A line strip along the path in the draw colour; relative drawing puts the
  // path's start at (x, y).
  void Draw(float x, float y, bool absolute) const;

  // From a PATH entry: the stored precision is kept as it is, but smoothing
  // never goes deeper than kPathMaxPrecision.
  void Load(int32_t kind, bool closed, int32_t precision, std::vector<PathPoint> points);

 private:
  void Regenerate();
  void GenerateSmooth();
  void Subdivide(int32_t depth, const PathPoint& a, const PathPoint& b, const PathPoint& c);
  template <typename Fn>
  void TransformAroundCentre(Fn fn);

  std::vector<PathPoint> m_points;
  std::vector<PathGenPoint> m_generated;
  int32_t m_kind = 0;  // 1 smooth, 0 straight
  bool m_closed = true;
  int32_t m_precision = 4;
  float m_length = 0.0f;
};

// ---------------------------------------------------------------------------
// The path table
// ---------------------------------------------------------------------------

// PATH reader: the table becomes exactly the chunk's slots. False when an entry
// leads outside the image (the table is then left empty).
bool Path_LoadChunk(const ChunkView& chunk);
int32_t Path_Add();
// -1 unless the index names a live path.
int32_t Path_Duplicate(int32_t index);
// Raises "ERROR: Can not assign a path to itself!" for equal indices.
bool Path_Assign(int32_t destination, int32_t source);
bool Path_Delete(int32_t index);
CPath* Path_Get(int32_t index);
bool Path_Exists(int32_t index);
// "<undefined>" for no live path.
const char* Path_GetName(int32_t index);
int32_t Path_Count();
int32_t Path_CountLive();
// The lowest live index with exactly that name; -1 when none.
int32_t Path_Find(const char* name);
void Path_ListIds(std::vector<int32_t>& out);
void Path_FreeAll();

// draw_path's hook: false when the path does not exist.
bool Path_Draw(int32_t index, float x, float y, bool absolute);

// ---------------------------------------------------------------------------
// Path following
// ---------------------------------------------------------------------------

void Instance_StartPath(CInstance* instance, int32_t path, float speed, float scale, float orientation,
                        bool relative, int32_t endAction);
// One step along the path; true when an end was reached this step. The motion
// pass's path hook.
bool Instance_AdvancePath(CInstance* instance);

void F_PathStart(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_PathEnd(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
