// Rays, the overlap test and debug drawing.
#include "physics_test_fixture.h"

#include <array>
#include <limits>

#include "core/array.h"
#include "core/object.h"
#include "core/rvalue.h"

namespace phystest {
namespace {

// Two 20 x 20 boxes on the line y = 100: near around x 100, far around x 200.
class QueryTest : public PhysicsTest {
 protected:
  void SetUp() override {
    PhysicsTest::SetUp();
    // The order fixes the object indexes the tests pass as targets: 0 is obj_near, 1 obj_far, 2
    // obj_plain.
    ASSERT_TRUE(LoadObjects({Obj("obj_near", -1, {}), Obj("obj_far", -1, {}), Obj("obj_plain", -1, {})}));
    // The world has to exist before the boxes, since Box binds its template through World().
    MakeWorld();
    // Half size 10 puts this box's left edge at x 90 and the far one's at 190, the edges a ray
    // from the left meets.
    nearBox = Box(0, 100, 100, 10, 0.0f);
    farBox = Box(1, 200, 100, 10, 0.0f);
  }
  void TearDown() override {
    RValue_Free(&result);
    PhysicsTest::TearDown();
  }

  // physics_raycast (0, 100) -> (300, 100) over the targets; extra arguments
  // as given (an absent one is left out).
  void Ray(RValue targets, std::vector<double> extra = {}, int32_t argc = -1) {
    // Five required arguments and two optional ones, so extra may hold at most two values.
    std::vector<RValue> args(7);
    for (int k = 0; k < 4; ++k) RValue_FromReal(&args[k], std::vector<double>{0, 100, 300, 100}[k]);
    args[4] = targets;
    for (size_t k = 0; k < extra.size(); ++k) RValue_FromReal(&args[5 + k], extra[k]);
    // A given argc replaces the computed count, so a test can announce fewer arguments than the
    // slots really filled.
    Physics_RayCast(result, nullptr, nullptr, argc >= 0 ? argc : 5 + static_cast<int32_t>(extra.size()),
                    args.data());
  }
  static RValue Target(double t) {
    RValue v{};
    RValue_FromReal(&v, t);
    return v;
  }
  // Any result that is not an array counts as 0 hits, so this can be asked after a miss or an
  // error too.
  int32_t Hits() const {
    return result.kind == kValueArray && result.arr != nullptr ? Array_GetLength(result.arr) : 0;
  }
  // The hit must lie below Hits(), as the entry is used unchecked. A missing member yields -12345,
  // which no expectation here matches, so a misspelt or absent name fails the test.
  double Member(int32_t hit, const char* name) const {
    const RValue* entry = Array_GetItem(result.arr, hit);
    const RValue* member = entry->obj->FindMember(name);
    return member != nullptr ? member->real : -12345.0;
  }

  CInstance* nearBox = nullptr;
  CInstance* farBox = nullptr;
  RValue result{};
};

TEST_F(QueryTest, NearestHitOnlyUnlessAllHitsAreAsked) {
  // Target -3 matches both boxes although they are of different objects; without the sixth
  // argument only the nearer one is reported.
  Ray(Target(-3));
  ASSERT_EQ(Hits(), 1);
  EXPECT_EQ(Member(0, "instance"), nearBox->id);
  // The ray is 300 pixels long and enters the box at x 90: 90 / 300 = 0.3.
  EXPECT_NEAR(Member(0, "fraction"), 0.3, 1e-4);
  EXPECT_NEAR(Member(0, "hitpointX"), 90.0, 1e-3);
  EXPECT_NEAR(Member(0, "hitpointY"), 100.0, 1e-9);
  EXPECT_NEAR(Member(0, "normalX"), -1.0, 1e-5);
  // Hits append to an array already in the result, so the slot is emptied before the next ray;
  // otherwise the count below would be 3.
  RValue_Free(&result);
  result = RValue{};
  // Far first in the target list: all hits come in visiting order.
  RValue targets{};
  targets.kind = kValueArray;
  targets.arr = Array_Create();
  RValue element = Target(1);
  Array_SetElement(&targets, &element, nullptr, 0);
  element = Target(0);
  Array_SetElement(&targets, &element, nullptr, 1);
  // The 1 is the sixth argument and asks for all hits.
  Ray(targets, {1});
  ASSERT_EQ(Hits(), 2);
  EXPECT_EQ(Member(0, "instance"), farBox->id);
  EXPECT_EQ(Member(1, "instance"), nearBox->id);
  RValue_Free(&targets);
}

TEST_F(QueryTest, MaximumFractionCutsTheRay) {
  Ray(Target(1), {0, 0.5});  // the far box starts at 0.63 of the way
  // The far box is cut off, so the slot is still as it was value-initialised. The near box,
  // entered at 0.3, stays within the limit of 0.5.
  EXPECT_EQ(result.kind, 0u);
  EXPECT_EQ(result.real, 0.0);
  Ray(Target(0), {0, 0.5});
  EXPECT_EQ(Hits(), 1);
}

TEST_F(QueryTest, MissLeavesTheResultAndHitsAppend) {
  RValue_FromReal(&result, 7.0);
  Ray(Target(2));  // obj_plain has no instance
  EXPECT_EQ(result.real, 7.0);
  // The first hit replaces the number 7 with an array; the second ray then adds its hit to that
  // array at index 1.
  Ray(Target(0));
  Ray(Target(1));
  ASSERT_EQ(Hits(), 2);
  EXPECT_EQ(Member(1, "instance"), farBox->id);
}

TEST_F(QueryTest, RayNeedsFiveArgumentsAndAWorld) {
  Ray(Target(-3), {}, 4);
  ASSERT_EQ(Raised().size(), 1u);
  EXPECT_EQ(Raised()[0], "physics_raycast() :: must have at least 5 parameters");
  EXPECT_EQ(Hits(), 0);
  // The reset takes the world away, so the same call now gets past the argument count and stops at
  // the missing world.
  Physics_Reset();
  Ray(Target(-3));
  // Raised errors pile up over the test, so the second message is at index 1.
  ASSERT_EQ(Raised().size(), 2u);
  EXPECT_EQ(Raised()[1], "physics_raycast() The current room does not have a physics world representation");
}

TEST_F(QueryTest, RayThatIsNoNumberRaises) {
  // The NaN is the maximum fraction. The same ray without it hits both boxes, so the empty result
  // comes from the refusal.
  Ray(Target(-3), {0, std::numeric_limits<double>::quiet_NaN()});
  EXPECT_EQ(Raised().size(), 1u);
  EXPECT_EQ(Hits(), 0);
}

// physics_test_overlap (x, y, angle, target) on self.
double Overlap(CInstance* self, double x, double y, double angle, double target) {
  RValue args[4];
  for (int k = 0; k < 4; ++k) RValue_FromReal(&args[k], std::vector<double>{x, y, angle, target}[k]);
  RValue out{};
  Physics_TestOverlapBuiltin(out, self, self, 4, args);
  return out.real;
}

TEST_F(QueryTest, OverlapTestsSelfsShapesAtThePlace) {
  EXPECT_EQ(Overlap(nearBox, 100, 100, 0, -1), 1.0);  // itself, where it is
  // Placed at 185 the box reaches to 195, past the far box's left edge at 190; at 150 it reaches
  // only to 160.
  EXPECT_EQ(Overlap(nearBox, 185, 100, 0, 1), 1.0);
  EXPECT_EQ(Overlap(nearBox, 150, 100, 0, 1), 0.0);
  EXPECT_EQ(Overlap(nearBox, 150, 100, 45, 1), 0.0);   // a turned box reaches 14 pixels
  // Half the diagonal is 10 * sqrt(2), about 14.14, so the right corner is at 190.14 and just
  // touches. Unturned the box would end at 186, so this hit depends on the angle.
  EXPECT_EQ(Overlap(nearBox, 176, 100, 45, 1), 1.0);
  // Created without a fixture, so it has no body to test; only the error matters and the returned
  // value is ignored.
  CInstance* plain = Create(2, 0, 0);
  Overlap(plain, 100, 100, 0, -3);
  ASSERT_EQ(Raised().size(), 1u);
  EXPECT_EQ(Raised()[0], "The instance does not have an associated physics representation");
}

// The result slot may hold a value from before the call: the answer replaces it
// and what it held is released.
struct DeleteProbe : CInstanceBase {
  // The counter belongs to the caller and must outlive the probe, whose destructor writes to it.
  explicit DeleteProbe(int* counter) : deleted(counter) {}
  ~DeleteProbe() override { ++*deleted; }
  int* deleted;
};

TEST_F(QueryTest, OverlapReleasesWhatTheResultHeld) {
  RValue args[4];
  for (int k = 0; k < 4; ++k) RValue_FromReal(&args[k], std::vector<double>{100, 100, 0, -1}[k]);
  int deleted = 0;
  RValue out{};
  out.ptr = new DeleteProbe(&deleted);
  out.kind = kValuePtr;
  // The flag marks the slot as owner of the pointer, which is what obliges the call to delete the
  // probe.
  out.flags = kRValueFlagOwnedPtr;
  Physics_TestOverlapBuiltin(out, nearBox, nearBox, 4, args);
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(out.kind, uint32_t(kValueNumber));
  EXPECT_EQ(out.real, 1.0);
}

// ---------------------------------------------------------------------------
// Debug drawing
// ---------------------------------------------------------------------------

struct Drawn {
  int lines = 0, triangles = 0, ellipses = 0, points = 0;
  std::vector<uint32_t> colours;  // set, in order
  std::vector<std::array<float, 4>> lineCoords;
};
// The recording lambdas capture nothing, so what they see has to go into globals.
Drawn g_drawn;
// SetUp does not reset this one: a draw that failed to restore the colour would carry over into
// later tests.
uint32_t g_colour = 0x123456;

class DrawTest : public QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    g_drawn = Drawn{};
    PhysicsDrawPrimitives& p = Physics_DrawPrimitives();
    p.line = [](float x1, float y1, float x2, float y2) {
      ++g_drawn.lines;
      g_drawn.lineCoords.push_back({x1, y1, x2, y2});
    };
    p.triangle = [](float, float, float, float, float, float, bool) { ++g_drawn.triangles; };
    p.ellipse = [](float, float, float, float, bool) { ++g_drawn.ellipses; };
    p.point = [](float, float) { ++g_drawn.points; };
    p.getColour = [] { return g_colour; };
    p.setColour = [](uint32_t c) {
      g_drawn.colours.push_back(c);
      g_colour = c;
    };
  }
  void TearDown() override {
    // The primitives are set through a reference to shared state, so they are put back for the
    // tests that follow.
    Physics_ResetDrawPrimitives();
    QueryTest::TearDown();
  }
};

TEST_F(DrawTest, ScriptFlagsMapToTheLibrarysFlags) {
  // Bits without a counterpart, 0x10, 0x20 and everything from 0x80 up, must map to 0 and not leak
  // through to the library.
  const std::vector<std::pair<uint32_t, uint32_t>> table = {
      {0x1, b2Draw::e_shapeBit},        {0x2, b2Draw::e_jointBit},
      {0x4, b2Draw::e_centerOfMassBit}, {0x8, b2Draw::e_aabbBit},
      {0x40, b2Draw::e_pairBit},        {0x41, b2Draw::e_shapeBit | b2Draw::e_pairBit},
      {0x10, 0},                        {0x20, 0},
      {0xFFFFFF80u, 0}};
  for (const auto& [script, library] : table) EXPECT_EQ(Physics_DebugDrawFlags(script), library) << script;
}

TEST_F(DrawTest, WorldDrawsShapesInPixelsAndKeepsTheColour) {
  World()->DrawDebug(0x30);
  EXPECT_EQ(g_drawn.lines + g_drawn.triangles + g_drawn.ellipses + g_drawn.points, 0);
  World()->DrawDebug(0x41);
  EXPECT_EQ(g_drawn.triangles, 4);  // two boxes, two triangles each
  ASSERT_FALSE(g_drawn.colours.empty());
  // The last colour set must be the one that was current before the draw.
  EXPECT_EQ(g_drawn.colours.back(), 0x123456u);
  g_drawn = Drawn{};
  World()->DrawDebug(0x8);  // boxes around the shapes, as outlines
  EXPECT_EQ(g_drawn.lines, 8);
  float minX = 1e9f;
  // Both ends of each line are compared, as an outline edge may run in either direction.
  for (const auto& l : g_drawn.lineCoords) minX = std::min(minX, std::min(l[0], l[2]));
  // A tenth of a metre is 1 pixel at 0.1 metres per pixel, so the near box's left edge moves from
  // 90 to 89.
  EXPECT_NEAR(minX, 89.0f, 0.5f);  // the library fattens its boxes by a tenth of a metre
  g_drawn = Drawn{};
  World()->DrawDebug(0x4);  // centres of mass: red and blue axes per body
  EXPECT_EQ(g_drawn.lines, 4);
  // Red is in the lowest byte of a colour and blue in the third, so 255 is the red axis.
  EXPECT_NE(std::find(g_drawn.colours.begin(), g_drawn.colours.end(), 255u), g_drawn.colours.end());
  EXPECT_NE(std::find(g_drawn.colours.begin(), g_drawn.colours.end(), 0xFF0000u), g_drawn.colours.end());
}

TEST_F(DrawTest, InstanceOutlineShowsItsShapesAndJoints) {
  Physics_DrawObjectDebug(nearBox->physicsObject);
  EXPECT_EQ(g_drawn.lines, 4);
  CInstance* ball = Bound(2, 300, 100, CircleTemplate(5, 1.0f));
  Physics_CreateRevoluteJoint(World(), nearBox->physicsObject, ball->physicsObject, 120, 100, 0, 0, false, 0, 0,
                              false, false);
  Physics_CreateDistanceJoint(World(), nearBox->physicsObject, ball->physicsObject, 100, 100, 300, 100, false);
  // Drops the four outline lines of the box, so the counts below belong to the ball alone.
  g_drawn = Drawn{};
  Physics_DrawObjectDebug(ball->physicsObject);
  EXPECT_EQ(g_drawn.ellipses, 1);
  // The cross takes two lines and the link one; the box at the other end of the joints adds none.
  EXPECT_EQ(g_drawn.lines, 3);  // the revolute cross and the distance link
  bool link = false;
  // Looks for a line from x 100 to x 300, the two anchors of the distance joint, in that
  // direction.
  for (const auto& l : g_drawn.lineCoords)
    link = link || (std::fabs(l[0] - 100) < 1e-3f && std::fabs(l[2] - 300) < 1e-3f);
  EXPECT_TRUE(link);
}

}  // namespace
}  // namespace phystest
