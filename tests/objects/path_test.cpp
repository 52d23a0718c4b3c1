// Paths: curve generation, position lookup, editing, the table and its chunk,
// and instances following a path.
#include "objects/path.h"

#include <cmath>

#include "core/builtin_variables.h"
#include "core/ref_kind.h"
#include "objects/instance_motion.h"
#include "objects_fixture.h"
#include "packer/path_chunk.h"

namespace objtest {
namespace {

// Kind 0 joins the points with straight lines and kind 1 smooths the corners. Load also generates
// the curve, so the result can be queried at once.
CPath Make(int32_t kind, bool closed, int32_t precision, std::vector<PathPoint> points) {
  CPath p;
  p.Load(kind, closed, precision, std::move(points));
  return p;
}

// Drops the speeds so that the generated points can be compared with a plain list of coordinates.
std::vector<std::pair<float, float>> Generated(const CPath& p) {
  std::vector<std::pair<float, float>> out;
  for (const PathGenPoint& g : p.Generated()) out.emplace_back(g.x, g.y);
  return out;
}

using Points = std::vector<std::pair<float, float>>;

// A closed straight path repeats its first point at the end, so three corners give four points and
// a length of 100 + 100 + 141.42. An open smooth path keeps its two end points even at precision
// 0, while a closed one is then left with none. Smoothing a closed path starts at the second
// control point: corner (100, 0) between midpoints (50, 0) and (100, 50) gives (87.5, 12.5).
TEST(PathCurve, GeneratedPointsAndLengths) {
  const std::vector<PathPoint> triangle = {{0, 0, 100}, {100, 0, 100}, {100, 100, 100}};
  struct Case {
    const char* what;
    CPath path;
    Points points;  // empty: only the count below is checked
    size_t count;
    // A negative length means that the length is not checked.
    float length;
  };
  const Case cases[] = {
      {"straight closed triangle", Make(0, true, 4, triangle), {{0, 0}, {100, 0}, {100, 100}, {0, 0}}, 4,
       200.0f + std::sqrt(20000.0f)},
      {"straight open triangle", Make(0, false, 4, triangle), {{0, 0}, {100, 0}, {100, 100}}, 3, 200.0f},
      {"smooth open, two points", Make(1, false, 4, {{0, 0, 100}, {50, 0, 100}}), {{0, 0}, {50, 0}}, 2, 50.0f},
      {"smooth open, precision 0", Make(1, false, 0, triangle), {{0, 0}, {100, 100}}, 2, std::sqrt(20000.0f)},
      // One point per corner: (A + 2B + C) / 4 of the corner and its two midpoints.
      {"smooth closed, precision 1", Make(1, true, 1, triangle), {{87.5f, 12.5f}, {87.5f, 75}, {25, 12.5f}, {87.5f, 12.5f}}, 4, -1},
      {"smooth closed, precision 0", Make(1, true, 0, triangle), {}, 0, 0.0f},
      {"one point", Make(0, false, 4, {{5, 5, 100}}), {{5, 5}}, 1, 0.0f},
      {"no points", Make(0, true, 4, {}), {}, 0, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.path.Generated().size(), c.count);
    if (!c.points.empty()) {
      EXPECT_EQ(Generated(c.path), c.points);
    }
    if (c.length >= 0) {
      EXPECT_NEAR(c.path.GetLength(), c.length, 1e-3);
    }
  }
}

TEST(PathCurve, SmoothingDepthIsBoundedWhateverTheFileSays) {
  // Long legs split at every level: 2^8 - 1 points per corner at most.
  CPath p = Make(1, true, 1000000, {{0, 0, 100}, {10000, 0, 100}, {10000, 10000, 100}});
  // Load keeps the precision as given; the bound applies only when the curve is generated. Depth 8
  // gives 255 points for each of the three corners, plus the repeated first one, 766 in all.
  EXPECT_EQ(p.GetPrecision(), 1000000);
  EXPECT_EQ(p.Generated().size(), 3u * 255u + 1u);
}

TEST(PathCurve, PositionLookup) {
  CPath p = Make(0, true, 4, {{0, 0, 100}, {100, 0, 50}, {100, 100, 100}});
  struct Case {
    float t, x, y, speed;
  };
  // The perimeter is about 341.42, so half is 170.71: the whole first side and 70.71 down the
  // second. The speed runs from 50 to 100 along that side and is about 85.36 there.
  const float half = (200.0f + std::sqrt(20000.0f)) / 2.0f;  // on the second side
  const Case cases[] = {
      {0.0f, 0, 0, 100}, {-3.0f, 0, 0, 100}, {1.0f, 0, 0, 100}, {7.0f, 0, 0, 100},
      {0.5f, 100, half - 100.0f, 50 + 50 * (half - 100.0f) / 100.0f},
      {50.0f / (200.0f + std::sqrt(20000.0f)), 50, 0, 75},
  };
  // Positions outside 0 to 1 are held to the nearer end, and on this closed path both ends are (0,
  // 0). The last case is the middle of the first side, where the speed is halfway between 100 and
  // 50.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    const PathPosition at = p.GetPosition(c.t);
    EXPECT_NEAR(at.x, c.x, 1e-3);
    EXPECT_NEAR(at.y, c.y, 1e-3);
    EXPECT_NEAR(at.speed, c.speed, 1e-3);
  }
  // A path without points still answers, with speed 100. When the points coincide and the length
  // is 0, the lookup answers with the first point and its speed, 20, not a blend.
  const PathPosition none = CPath().GetPosition(0.5f);
  EXPECT_EQ(none.speed, 100.0f);
  const PathPosition still = Make(0, false, 4, {{3, 4, 20}, {3, 4, 90}}).GetPosition(0.5f);
  EXPECT_EQ(still.x, 3.0f);
  EXPECT_EQ(still.speed, 20.0f);
}

TEST(PathCurve, EditingRegeneratesAndIgnoresBadIndices) {
  CPath p;
  EXPECT_EQ(p.AddPoint(0, 0, 100), 0);
  EXPECT_EQ(p.AddPoint(10, 0, 100), 1);
  // The path must be open for the length to be 10; closed, the way back would count too.
  p.SetClosed(false);
  EXPECT_FLOAT_EQ(p.GetLength(), 10.0f);
  p.InsertPoint(1, 0, 10, 100);  // (0,0) (0,10) (10,0)
  EXPECT_NEAR(p.GetLength(), 10.0f + std::sqrt(200.0f), 1e-4);
  // With three points the valid indices are 0 to 2, so these three edits change nothing. Reading
  // point 5 further down gives zeros in the same spirit.
  p.InsertPoint(7, 1, 1, 1);
  p.ChangePoint(-1, 1, 1, 1);
  p.DeletePoint(3);
  EXPECT_EQ(p.GetPointCount(), 3);
  p.DeletePoint(1);
  EXPECT_FLOAT_EQ(p.GetLength(), 10.0f);
  EXPECT_EQ(p.GetPoint(5).x, 0.0f);

  struct Setting {
    int32_t given, precision;
  };
  // Unlike Load, SetPrecision limits the value it stores to 0 to 8.
  for (Setting s : {Setting{12, 8}, Setting{-1, 0}, Setting{5, 5}}) {
    p.SetPrecision(s.given);
    EXPECT_EQ(p.GetPrecision(), s.precision);
  }
  // A kind that is neither 0 nor 1 falls back to straight.
  p.SetKind(2);
  EXPECT_EQ(p.GetKind(), 0);

  // Transforms act around the centre of the control points' box.
  CPath q = Make(0, false, 4, {{0, 0, 100}, {20, 10, 100}});
  // The box runs from (0, 0) to (20, 10), so its centre is (10, 5). Mirror reflects x about 10,
  // turning 0 into 20, and Flip reflects y about 5, turning 0 into 10.
  q.Mirror();
  EXPECT_EQ(q.GetPoint(0).x, 20.0f);
  q.Flip();
  EXPECT_EQ(q.GetPoint(0).y, 10.0f);
  // Point 0 is now (20, 10), which is (10, 5) from the centre. With y growing downwards, a quarter
  // turn makes that (5, -10), so the point lands on (15, -5).
  q.Rotate(90.0f);  // centre (10, 5); (10, 5) + rotate((10, 5)) counter-clockwise on screen
  EXPECT_NEAR(q.GetPoint(0).x, 15.0f, 1e-4);
  EXPECT_NEAR(q.GetPoint(0).y, -5.0f, 1e-4);
  q.Reverse();
  EXPECT_NEAR(q.GetPoint(1).x, 15.0f, 1e-4);
  // Source and target are the same path here, so the append has to stop after the two points it
  // began with.
  q.Append(q);
  EXPECT_EQ(q.GetPointCount(), 4);
  q.ClearPoints();
  EXPECT_EQ(q.GetLength(), 0.0f);
  EXPECT_FALSE(q.IsClosed());
}

// ---------------------------------------------------------------------------
// The table and the chunk
// ---------------------------------------------------------------------------

class PathTableTest : public ObjectsTest {
 protected:
  // The base fixture knows nothing of paths, so the path table has to be emptied here.
  void TearDown() override {
    Path_FreeAll();
    ObjectsTest::TearDown();
  }

  // Builds a PATH chunk and reads it; the image is kept for the view.
  bool Load(const std::vector<std::optional<packer::PathDesc>>& paths) {
    packer::DataFile file;
    file.AddChunk("GEN8");
    packer::Chunk_AddPaths(file, paths);
    file.AddChunk("STRG");
    packer::PackResult packed = file.Build();
    EXPECT_TRUE(packed.Ok()) << packed.error;
    image = std::move(packed.image);
    return LoadImage();
  }
  // Reads whatever image holds at the moment, so a test can patch bytes in it and load again
  // without packing.
  bool LoadImage() {
    uint32_t size = 0;
    // image is a non-const vector, so removing the const that FindChunk adds is allowed.
    uint8_t* body = const_cast<uint8_t*>(FindChunk(image, "PATH", &size));
    if (body == nullptr) return false;
    return Path_LoadChunk(ChunkView{Chunk_Tag("PATH"), body, size, image.data(), uint32_t(image.size())});
  }
};

TEST_F(PathTableTest, ChunkFillsTheSlotsAndTheTableOperationsFollowThem) {
  packer::PathDesc square{"pth_square", 0, true, 4, {{0, 0, 100}, {10, 0, 100}, {10, 10, 100}, {0, 10, 100}}};
  packer::PathDesc curve{"pth_curve", 1, false, 30, {{0, 0, 100}, {40, 0, 50}, {40, 40, 100}}};
  ASSERT_TRUE(Load({square, std::nullopt, curve}));
  // Path_Count counts slots, the gap included; Path_CountLive counts only the filled ones.
  EXPECT_EQ(Path_Count(), 3);
  EXPECT_EQ(Path_CountLive(), 2);
  EXPECT_FLOAT_EQ(Path_Get(0)->GetLength(), 40.0f);
  EXPECT_EQ(Path_Get(2)->GetPrecision(), 30);  // stored as given
  EXPECT_STREQ(Path_GetName(1), "<undefined>");
  EXPECT_EQ(Path_Find("pth_curve"), 2);

  EXPECT_EQ(Path_Duplicate(1), -1);
  // A copy goes to the end of the table, not into the gap at 1, and its name is made from its new
  // index.
  const int32_t copy = Path_Duplicate(0);
  EXPECT_EQ(copy, 3);
  EXPECT_STREQ(Path_GetName(copy), "__newpath3");
  EXPECT_FLOAT_EQ(Path_Get(copy)->GetLength(), 40.0f);

  EXPECT_TRUE(Path_Assign(1, 2));  // an empty slot gets a path
  EXPECT_EQ(Path_Get(1)->GetKind(), 1);
  // Both calls fail, but only assigning a path to itself raises an error; a missing source fails
  // quietly. That is why a single message is expected.
  EXPECT_FALSE(Path_Assign(0, 9));
  EXPECT_FALSE(Path_Assign(2, 2));
  ASSERT_EQ(Raised().size(), 1u);
  EXPECT_NE(Raised()[0].find("ERROR: Can not assign a path to itself!"), std::string::npos);

  // Deleting empties the slot without moving the others or freeing the index for reuse: the next
  // Path_Add gives 4, not 0.
  EXPECT_TRUE(Path_Delete(0));
  EXPECT_FALSE(Path_Delete(0));
  EXPECT_EQ(Path_Find("pth_square"), -1);
  EXPECT_EQ(Path_Add(), 4);
  std::vector<int32_t> ids;
  Path_ListIds(ids);
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3, 4}));
}

TEST_F(PathTableTest, DamagedChunksAreRefusedAndLeaveNoTable) {
  packer::PathDesc one{"pth_one", 0, false, 4, {{0, 0, 100}, {5, 0, 100}}};
  ASSERT_TRUE(Load({one}));
  uint32_t size = 0;
  const uint8_t* body = FindChunk(image, "PATH", &size);
  const size_t bodyAt = size_t(body - image.data());
  uint32_t entry;
  // The body starts with the slot count, followed by the entry offsets. These count from the start
  // of the image, so entry can index image directly.
  std::memcpy(&entry, &image[bodyAt + 4], 4);
  struct Case {
    const char* what;
    size_t at;  // absolute
    uint32_t value;
  };
  const Case cases[] = {
      {"slot count past the body", bodyAt, 0x40000000u},
      {"entry offset outside the image", bodyAt + 4, 0xFFFFFFF0u},
      {"point count past the image", entry + 16, 0x7FFFFFFFu},
      {"negative point count", entry + 16, 0x80000000u},
      {"name outside the image", entry, 0xFFFFFF00u},
  };
  const std::vector<uint8_t> good = image;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case from the intact image, so exactly one word is damaged at a time.
    image = good;
    std::memcpy(&image[c.at], &c.value, 4);
    EXPECT_FALSE(LoadImage());
    // The first case runs while the table from the good load is still there, so a refused load
    // must also clear what was loaded before.
    EXPECT_EQ(Path_Count(), 0);
  }
}

// ---------------------------------------------------------------------------
// Following
// ---------------------------------------------------------------------------

class PathFollowTest : public ObjectsTest {
 protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    // The walker's only event is the end-of-path one (type 7, subtype 8), so the calls recorded by
    // the fixture are exactly the path ends that EndEvents counts.
    ASSERT_TRUE(LoadObjects({Obj("walker", -1, {Ev(7, 8, 0)})}));
    // Motion_StepPass advances paths through this hook. TearDown removes it before the paths are
    // freed, so no later step can follow a path that is gone.
    Motion_SetPathAdvanceHook(Instance_AdvancePath);
    line = Path_Add();
    Path_Get(line)->SetClosed(false);
    Path_Get(line)->AddPoint(0, 0, 100);
    Path_Get(line)->AddPoint(100, 0, 100);
  }
  void TearDown() override {
    Motion_SetPathAdvanceHook(nullptr);
    Path_FreeAll();
    ObjectsTest::TearDown();
  }
  // Packs the arguments as a script call would: the path as a typed reference, the rest as reals.
  // A null instance is passed through, which the refusal test relies on.
  void Start(CInstance* i, int32_t path, double speed, int32_t end, bool absolute) {
    RValue args[4]{};
    BuiltinVar_SetRef(&args[0], kRefPath, path);
    RValue_SetReal(&args[1], speed);
    RValue_SetReal(&args[2], end);
    RValue_SetReal(&args[3], absolute ? 1 : 0);
    RValue r{};
    F_PathStart(r, i, nullptr, 4, args);
  }
  int32_t EndEvents() const { return int32_t(Calls().size()); }
  int32_t line = -1;
};

TEST_F(PathFollowTest, EndActionsAtTheEnd) {
  // speed 30 on a 100-long line: positions 0.3, 0.6, 0.9, then the end.
  struct Case {
    int32_t action;
    float x4, y4;      // after the fourth step
    int32_t index4;    // path_index then
    float speed4;      // path_speed then
    float x5;          // after the fifth
  };
  // An index4 of 0 is the slot of line, the first path added, and -1 means that no path is
  // followed any more.
  const Case cases[] = {
      {0, 100, 0, -1, 30, 100},   // stops at the end; the instance stays
      {1, 0, 0, 0, 30, 30},       // back to the start
      {2, 100, 0, 0, 30, 130},    // the path moves on by its end-minus-start
      {3, 100, 0, 0, -30, 70},    // turns back
      {7, 100, 0, -1, 30, 100},   // any other value stops
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    Calls().clear();
    CInstance* i = Create(0, 500, 500);
    Start(i, line, 30, c.action, true);
    // Starting places the instance on the path at once, before any step.
    EXPECT_EQ(i->x, 0.0f);
    for (int k = 0; k < 3; ++k) Motion_StepPass();
    EXPECT_NEAR(i->x, 90.0f, 1e-3);
    EXPECT_EQ(EndEvents(), 0);
    // This step would reach position 1.2. The overshoot is dropped: the walker stands exactly on
    // the end, or on the start for action 1, and the fifth step counts from there, to 30 and not
    // 50.
    Motion_StepPass();
    EXPECT_NEAR(i->x, c.x4, 1e-3);
    EXPECT_NEAR(i->y, c.y4, 1e-3);
    EXPECT_EQ(i->pathTimeline->pathIndex, c.index4);
    EXPECT_EQ(i->pathTimeline->pathSpeed, c.speed4);
    EXPECT_EQ(EndEvents(), 1);
    Motion_StepPass();
    EXPECT_NEAR(i->x, c.x5, 1e-3);
    // Path following leaves no velocity for the frame's own move to add.
    EXPECT_EQ(i->speed, 0.0f);
    // Destroying takes effect when the pending changes are processed. A walker left over from
    // action 1, 2 or 3 would keep moving with each later step pass and add its own end events to
    // the next case's count.
    Instance_DestroyOne(i);
    Objects_ProcessPendingChanges();
  }
}

TEST_F(PathFollowTest, StartingPlacesAndRefusals) {
  CInstance* i = Create(0, 40, 60);
  Start(i, line, -25, 0, true);  // backwards from the last point
  EXPECT_EQ(i->x, 100.0f);
  // A negative speed starts from position 1, so 25 pixels back from x 100 is 75, and the instance
  // faces left.
  EXPECT_EQ(i->pathTimeline->pathPosition, 1.0f);
  Motion_StepPass();
  EXPECT_NEAR(i->x, 75.0f, 1e-3);
  EXPECT_EQ(i->direction, 180.0f);

  CInstance* r = Create(0, 40, 60);
  Start(r, line, 10, 0, false);  // relative: the path's start lands on the instance
  EXPECT_EQ(r->x, 40.0f);
  Motion_StepPass();
  EXPECT_NEAR(r->x, 50.0f, 1e-3);
  EXPECT_EQ(r->y, 60.0f);

  const int32_t dot = Path_Add();
  Path_Get(dot)->AddPoint(3, 3, 100);
  Path_Get(dot)->SetClosed(false);
  CInstance* z = Create(0, 1, 1);
  Start(z, dot, 5, 0, true);  // zero length
  // A path of zero length is refused quietly: nothing is followed, the instance stays where it was
  // and no error is raised, as the count of two messages below confirms.
  EXPECT_EQ(z->pathTimeline->pathIndex, -1);
  EXPECT_EQ(z->x, 1.0f);

  RValue end{};
  F_PathEnd(end, r, nullptr, 0, nullptr);
  EXPECT_EQ(r->pathTimeline->pathIndex, -1);
  // One step of 10 on the 100-long line had reached 0.1. Ending the path clears only the index,
  // and that alone stops the following.
  EXPECT_EQ(r->pathTimeline->pathPosition, 0.1f);  // the rest of the record stays
  Motion_StepPass();
  EXPECT_EQ(r->x, 50.0f);

  F_PathEnd(end, nullptr, nullptr, 0, nullptr);
  Start(nullptr, line, 1, 0, true);
  ASSERT_EQ(Raised().size(), 2u);
  EXPECT_NE(Raised()[0].find("path_end :: function cannot be called from outside the scope of an instance"),
            std::string::npos);
  EXPECT_NE(Raised()[1].find("path_start :: "), std::string::npos);
}

TEST_F(PathFollowTest, AStandingFirstPointReportsAnEndEveryStep) {
  // The speed at a point scales the path speed, so 0 at the first point keeps the instance there
  // for good. Each step reports an end, yet the path is not dropped even though the end action is
  // 0.
  Path_Get(line)->ChangePoint(0, 0, 0, 0);
  CInstance* i = Create(0, 0, 0);
  Start(i, line, 4, 0, true);
  for (int k = 0; k < 3; ++k) Motion_StepPass();
  EXPECT_EQ(i->x, 0.0f);
  EXPECT_EQ(EndEvents(), 3);
  EXPECT_EQ(i->pathTimeline->pathIndex, line);
}

TEST_F(PathFollowTest, ScaleAndOrientationShapeTheRoute) {
  CInstance* i = Create(0, 10, 10);
  // Here true puts the start of the route on the instance, the opposite sense of the absolute
  // argument of Start. Position 0.1 is 10 pixels along the line, doubled to 20 by the scale and
  // turned upwards by 90 degrees, so y goes from 10 to -10.
  Instance_StartPath(i, line, 20, 2.0f, 90.0f, true, 0);
  Motion_StepPass();  // half speed at scale 2: position 0.1, 20 pixels up the screen
  EXPECT_NEAR(i->x, 10.0f, 1e-3);
  EXPECT_NEAR(i->y, -10.0f, 1e-3);
}

}  // namespace
}  // namespace objtest
