// The collision query built-ins over a small room, and the geometry built-ins.
#include "objects/collision_queries.h"

#include <cmath>

#include "collision_fixture.h"
#include "core/array.h"
#include "core/builtin_variables.h"
#include "core/ref_kind.h"
#include "corelib/ds_list.h"
#include "corelib/ds_map.h"
#include "objects/collision_tree.h"
#include "objects_fixture.h"

namespace objtest {
namespace {

// Wraps a number as a script value. The tests use it for coordinates, flags, list handles and
// object indexes alike.
RValue Num(double v) {
  RValue r{};
  RValue_SetReal(&r, v);
  return r;
}
// Makes a handle that carries its kind along with its index, so a test can pass a handle of the
// wrong kind.
RValue Ref(int32_t kind, int32_t index) {
  RValue r{};
  BuiltinVar_SetRef(&r, kind, index);
  return r;
}
// The instance id (or tilemap index) a query returned.
int32_t IdOf(const RValue& r) { return int32_t(r.i64 & 0xFFFFFFFF); }

using Builtin = void (*)(RValue&, CInstance*, CInstance*, int32_t, RValue*);

// Gives each test four objects and an 8 x 8 sprite with its origin at the top left, so an instance
// made at (x, y) covers x to x + 8 and y to y + 8.
class CollisionQueryTest : public ObjectsTest {
 protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    // wall 0; ball 1 collides with walls; sub 2 is a kind of wall; ghost 3 takes part in nothing.
    ASSERT_TRUE(LoadObjects(
        {Obj("wall", -1, {}), Obj("ball", -1, {Ev(4, 0, 0)}), Obj("sub", 0, {}), Obj("ghost", -1, {})}));
    InstanceTree_InitAll();
    sprite = coltest::TableSprite("blk", 8, 8, coltest::Full(8, 8), 0, 0, COLLISION_RECTANGLE);
  }
  void TearDown() override {
    ObjectsTest::TearDown();
    InstanceTree_InitAll();
    Collision_ResetAllIndexed();
    // Sprites go last, after the base class has torn down, because instances refer to them by
    // index.
    Sprite_FreeAll();
  }
  CInstance* Make(int32_t object, float x, float y, uint32_t extraFlags = 0) {
    CInstance* i = Create(object, x, y);
    i->sprite_index = sprite;
    // The sprite is assigned directly to the field, so the old bounding box has to be marked stale
    // and the move announced by hand. Without that, queries could work from a box that doesn't
    // match the sprite.
    i->instFlags |= kInstFlagBBoxDirty | extraFlags;
    i->MarkMoved();
    return i;
  }
  // The argument count comes from the vector, so leaving out trailing values tests a built-in's
  // optional arguments. args is a copy that lives until f returns, and the other instance is null.
  RValue Call(Builtin f, CInstance* self, std::vector<RValue> args) {
    RValue r{};
    f(r, self, nullptr, int32_t(args.size()), args.data());
    return r;
  }
  // The ids in a list, in order.
  static std::vector<int32_t> Ids(int32_t list) {
    std::vector<int32_t> out;
    CDS_List* l = DsList_Get(list);
    for (int32_t k = 0; k < l->Size(); k++) out.push_back(IdOf(*l->GetItem(k)));
    return out;
  }
  int32_t sprite = -1;
};

TEST_F(CollisionQueryTest, EachShapeFindsWhatItCoversInTheRightSpaces) {
  // Stands far from every shape below, so it can't be hit itself; it matters only for the
  // collision space it is in.
  CInstance* caller = Make(1, 200, 200);
  CInstance* near = Make(0, 0, 0);
  // Same place as near and different only in its space flag, so whether it is found shows which
  // spaces a query searches.
  CInstance* ui = Make(0, 0, 0, kInstFlagCollisionSpace1);
  CInstance* far = Make(0, 40, 0);
  struct Case {
    const char* what;
    Builtin f;
    std::vector<RValue> args;  // target, prec, notme, list, ordered follow
    std::vector<int32_t> ids;
  };
  // Turns the leading numbers into script values: the coordinates, the target and, where the
  // built-in takes them, prec and notme. The loop below adds the list.
  auto tail = [](std::vector<double> lead) {
    std::vector<RValue> v;
    for (double d : lead) v.push_back(Num(d));
    return v;
  };
  const int32_t list = DsList_CreateIndex();
  std::vector<Case> cases = {
      {"point: every space", F_CollisionPointList, tail({4, 4, 0, 0, 0}), {near->id, ui->id}},
      {"circle: every space", F_CollisionCircleList, tail({4, 4, 2, 0, 0, 0}), {near->id, ui->id}},
      {"ellipse spans both", F_CollisionEllipseList, tail({0, 0, 44, 4, 0, 0, 0}), {near->id, ui->id, far->id}},
      {"rectangle: caller's space", F_CollisionRectangleList, tail({2, 2, 3, 3, 0, 0, 0}), {near->id}},
      {"line: caller's space", F_CollisionLineList, tail({-5, 4, 45, 4, 0, 0, 0}), {near->id, far->id}},
      {"line misses", F_CollisionLineList, tail({-5, 20, 45, 20, 0, 0, 0}), {}},
      {"position: caller's space", F_InstancePositionList, tail({4, 4, 0}), {near->id}},
  };
  for (Case& c : cases) {
    // The queries append to the list, so results of the previous case must go first.
    DsList_ClearIndex(list);
    std::vector<RValue> args = c.args;
    // The position query takes only x, y and a target before its list, and its ordered argument is
    // left out.
    if (c.f == F_InstancePositionList) {
      args.push_back(Num(list));
    } else {
      args.push_back(Num(list));
      args.push_back(Num(0));
    }
    const RValue r = Call(c.f, caller, args);
    std::vector<int32_t> got = Ids(list);
    // Takes the walk's order out of the comparison. The expected ids are written in creation
    // order, so this counts on later instances having higher ids.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.ids) << c.what;
    EXPECT_EQ(r.real, double(c.ids.size())) << c.what;
  }
}

TEST_F(CollisionQueryTest, SingleResultsHonourNotmeArraysAndSelf) {
  CInstance* wall = Make(0, 0, 0);
  CInstance* ghost = Make(3, 0, 0);
  CInstance* ball = Make(1, 20, 0);
  // notme skips the caller itself.
  EXPECT_EQ(IdOf(Call(F_CollisionRectangle, wall, {Num(1), Num(1), Num(2), Num(2), Num(0), Num(0), Num(1)})), -4);
  // The same rectangle without notme finds the caller, so the -4 above came from notme alone.
  EXPECT_EQ(IdOf(Call(F_CollisionRectangle, wall, {Num(1), Num(1), Num(2), Num(2), Num(0), Num(0), Num(0)})),
            wall->id);
  // An array target answers with its first element that hits.
  RValue both{};
  // Both instances cover (4, 4). Object 3 comes first in the array, so the ghost is the answer and
  // not the wall.
  const double order[2] = {3, 0};
  Array_SetReals(&both, 2, order);
  EXPECT_EQ(IdOf(Call(F_CollisionPoint, ball, {Num(4), Num(4), both, Num(0), Num(0)})), ghost->id);
  // The test made this array, so it frees it once the query is done.
  RValue_Free(&both);
  // instance_place moves the caller there and back; self is never reported.
  EXPECT_EQ(IdOf(Call(F_InstancePlace, ball, {Num(3), Num(0), Num(0)})), wall->id);
  // The test position must not stick: the ball is back at 20.
  EXPECT_EQ(ball->x, 20.0f);
  // At x 3 the ball covers 3 to 11 and overlaps the wall's 0 to 8.
  EXPECT_EQ(Call(F_PlaceMeeting, ball, {Num(3), Num(0), Num(0)}).real, 1.0);
  EXPECT_EQ(Call(F_PlaceMeeting, ball, {Num(20), Num(0), Num(-1)}).real, 0.0);  // -1 is the caller's own id
  EXPECT_EQ(Call(F_PlaceMeeting, ball, {Num(30), Num(0), Num(0)}).real, 0.0);
  // With no target given, any instance in the way counts, here the wall.
  EXPECT_EQ(Call(F_PlaceEmpty, ball, {Num(3), Num(0)}).real, 0.0);
  EXPECT_EQ(Call(F_PlaceEmpty, ball, {Num(3), Num(0), Num(1)}).real, 1.0);  // only other balls
  // place_free counts only solid instances.
  EXPECT_EQ(Call(F_PlaceFree, ball, {Num(3), Num(0)}).real, 1.0);
  wall->instFlags |= kInstFlagSolid;
  // The flag was changed by hand, so the change is announced the same way Make does it.
  wall->MarkMoved();
  EXPECT_EQ(Call(F_PlaceFree, ball, {Num(3), Num(0)}).real, 0.0);
  // At x 9 the ball starts just past the wall's edge at 8.
  EXPECT_EQ(Call(F_PlaceFree, ball, {Num(9), Num(0)}).real, 1.0);
  EXPECT_EQ(ball->x, 20.0f);
  // Walked with nothing in the tree, an object that never collided is found too.
  EXPECT_EQ(Call(F_PositionMeeting, ball, {Num(4), Num(4), Num(3)}).real, 1.0);
  EXPECT_EQ(Call(F_PositionEmpty, ball, {Num(50), Num(50)}).real, 1.0);
  Call(F_PositionDestroy, ball, {Num(4), Num(4)});
  // Reads through the old pointer, which relies on destroying an instance only flagging it at this
  // stage.
  EXPECT_NE(ghost->instFlags & kInstFlagDestroyed, 0u);
  // Target -3 means all instances. The wall covered the point too, so an empty answer shows that
  // both were destroyed.
  EXPECT_EQ(Call(F_PositionMeeting, ball, {Num(4), Num(4), Num(-3)}).real, 0.0);
}

TEST_F(CollisionQueryTest, ListsAppendInFoundOrderOrByDistance) {
  CInstance* a = Make(0, 30, 0);
  CInstance* b = Make(2, 10, 0);  // a sub is also a wall
  CInstance* c = Make(0, 20, 0);
  const int32_t list = DsList_CreateIndex();
  // Unordered: the walk's order (wall's list holds a, b, c as created).
  Call(F_CollisionLineList, nullptr, {Num(0), Num(4), Num(40), Num(4), Num(0), Num(0), Num(0), Num(list), Num(0)});
  std::vector<int32_t> got = Ids(list);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int32_t>{a->id, b->id, c->id}));
  DsList_ClearIndex(list);
  // Every box starts at x 10 or later, so a point at x 0 adds nothing.
  Call(F_CollisionPointList, nullptr, {Num(0), Num(4), Num(0), Num(0), Num(0), Num(list), Num(0)});
  EXPECT_TRUE(Ids(list).empty());
  // Ordered by squared distance from the query point.
  Call(F_CollisionRectangleList, nullptr,
       {Num(0), Num(0), Num(40), Num(4), Num(0), Num(0), Num(0), Num(list), Num(1)});
  // c's box, 20 to 28, touches the centre of the rectangle, b's ends 2 short of it and a's starts
  // 10 past it.
  EXPECT_EQ(Ids(list), (std::vector<int32_t>{c->id, b->id, a->id}));  // from (20, 2)
  // An object and its ancestor in one array: the sub is listed twice.
  DsList_ClearIndex(list);
  RValue both{};
  // Each array element is searched in turn and nothing removes repeats: b matches as a sub, then
  // again as a wall. a and c start beyond x 12.
  const double objects[2] = {2, 0};
  Array_SetReals(&both, 2, objects);
  Call(F_CollisionPointList, nullptr, {Num(12), Num(4), both, Num(0), Num(0), Num(list), Num(0)});
  RValue_Free(&both);
  EXPECT_EQ(Ids(list), (std::vector<int32_t>{b->id, b->id}));
}

TEST_F(CollisionQueryTest, BadHandlesAndListsAreReported) {
  Make(0, 0, 0);
  // A preset result shows whether the built-in writes to it. Call would start from a fresh value,
  // so the function is called directly.
  RValue r = Num(7);
  Builtin f = F_CollisionPointList;
  // The temporary vector lives until the end of this statement, so its data stays valid throughout
  // the call.
  f(r, nullptr, nullptr, 7, std::vector<RValue>{Num(4), Num(4), Num(0), Num(0), Num(0), Num(999), Num(0)}.data());
  ASSERT_EQ(Raised().size(), 1u);
  EXPECT_EQ(Raised()[0], "Data structure with index does not exist.");
  EXPECT_EQ(r.real, 7.0);  // no result set
  // Emptied after each case, so every size check counts the errors of one call.
  Raised().clear();
  Call(F_CollisionPoint, nullptr, {Num(4), Num(4), Ref(kRefDsMap, 0), Num(0), Num(0)});
  ASSERT_EQ(Raised().size(), 1u);
  EXPECT_EQ(Raised()[0], "collision_point being called with handle that isn't a tilemap, instance or object " +
                             std::to_string(int(kRefDsMap)) + "\n");
  Raised().clear();
  Call(F_CollisionCircle, nullptr, {Num(4), Num(4), Num(1), Ref(kRefSprite, 0), Num(0), Num(0)});
  ASSERT_EQ(Raised().size(), 1u);
  // rfind with position 0 matches only at the start, so this checks the message's beginning.
  EXPECT_EQ(Raised()[0].rfind("Collision test being called", 0), 0u);
  Raised().clear();
  Call(F_InstancePlace, nullptr, {Num(0), Num(0), Num(0)});
  ASSERT_EQ(Raised().size(), 1u);
  EXPECT_EQ(Raised()[0], "current self is not an instance");
}

TEST_F(CollisionQueryTest, DistancesMeasureBetweenBoxes) {
  CInstance* a = Make(0, 0, 0);
  Make(3, 11, 12);  // box (11, 12)-(19, 20): gaps 3 and 4
  // The box of a ends at 8 on both axes, leaving gaps of 11 - 8 = 3 and 12 - 8 = 4, and the
  // straight distance is 5.
  EXPECT_FLOAT_EQ(float(Call(F_DistanceToObject, a, {Num(3)}).real), 5.0f);
  EXPECT_FLOAT_EQ(float(Call(F_DistanceToObject, a, {Num(1)}).real), 1000000.0f);  // no instances
  // x 4 lies within the box's span, so only the 3 pixels above it count.
  EXPECT_DOUBLE_EQ(Call(F_DistanceToPoint, a, {Num(4), Num(-3)}).real, 3.0);
  // A grid size of 0 is accepted and counts as snapped.
  EXPECT_DOUBLE_EQ(Call(F_PlaceSnapped, a, {Num(0), Num(0)}).real, 1.0);
  a->x = 7;
  // 7 is not a multiple of 4; the vertical grid is 0 and doesn't matter.
  EXPECT_DOUBLE_EQ(Call(F_PlaceSnapped, a, {Num(4), Num(0)}).real, 0.0);
}

TEST(GeometryTest, PointAndRectangleTestsFollowTheirEdgeRules) {
  // Triangle (0, 0), (10, 0), (0, 10): edges through the first vertex count as inside.
  struct P {
    double x, y;
    bool in;
  };
  // (5, 5) lies on the edge opposite the first vertex and counts as outside, as do that edge's two
  // ends. (5, 0) lies on an edge through (0, 0) and counts as inside.
  for (const P& p : {P{5, 5, false}, P{0, 0, true}, P{5, 0, true}, P{10, 0, false}, P{0, 10, false}, P{2, 2, true}}) {
    EXPECT_EQ(Triangle_ContainsPoint(p.x, p.y, 0, 0, 10, 0, 0, 10), p.in) << p.x << "," << p.y;
  }
  // The three vertices lie on one line, so there is no area for a point to be in.
  EXPECT_FALSE(Triangle_ContainsPoint(1, 1, 0, 0, 5, 5, 10, 10));  // degenerate
  // want is 1 when s lies wholly within d, 2 when they only overlap or touch, and 0 when they are
  // apart. A source that holds the destination is also 2.
  struct R {
    const char* what;
    float s[4], d[4];
    int want;
  };
  // In the plus signs neither rectangle has a corner inside the other, so testing corners alone
  // would miss the overlap. A shared edge counts as touching, and a rectangle lies within itself.
  const R rects[] = {
      {"itself", {0, 0, 10, 10}, {0, 0, 10, 10}, 1},
      {"inside, given reversed", {8, 8, 2, 2}, {0, 0, 10, 10}, 1},
      {"plus sign", {0, 4, 10, 6}, {4, 0, 6, 10}, 2},
      {"plus sign, other way", {4, 0, 6, 10}, {0, 4, 10, 6}, 2},
      {"shared edge", {0, 0, 10, 10}, {10, 0, 20, 10}, 2},
      {"apart", {0, 0, 10, 10}, {11, 0, 20, 10}, 0},
      {"holds the destination", {0, 0, 10, 10}, {2, 2, 3, 3}, 2},
  };
  for (const R& r : rects) {
    EXPECT_EQ(Geometry_RectangleInRectangle(r.s[0], r.s[1], r.s[2], r.s[3], r.d[0], r.d[1], r.d[2], r.d[3]), r.want)
        << r.what;
  }
  EXPECT_EQ(Geometry_RectangleInCircle(-10, -10, 10, 10, 0, 0, 2), 2);  // holds the circle
  // The corners are about 1.41 from the centre, within the radius of 2.
  EXPECT_EQ(Geometry_RectangleInCircle(-1, -1, 1, 1, 0, 0, 2), 1);
  EXPECT_EQ(Geometry_RectangleInCircle(5, 5, 6, 6, 0, 0, 2), 0);
  EXPECT_EQ(Geometry_RectangleInTriangle(1, 1, 2, 2, 0, 0, 10, 0, 0, 10), 1);
  // Only the corner (1, 1) is inside, which makes it a partial overlap.
  EXPECT_EQ(Geometry_RectangleInTriangle(-5, -5, 1, 1, 0, 0, 10, 0, 0, 10), 2);
  // The corner (5, 5) is on the edge that counts as outside, so the result is 0, where two
  // rectangles sharing an edge give 2.
  EXPECT_EQ(Geometry_RectangleInTriangle(5, 5, 10, 10, 0, 0, 10, 0, 0, 10), 0);  // touches the far edge only
  EXPECT_EQ(Geometry_RectangleInTriangle(20, 20, 30, 30, 0, 0, 10, 0, 0, 10), 0);
  EXPECT_EQ(Geometry_RectangleInTriangle(-1, 4, 11, 6, 0, 0, 10, 0, 0, 10), 2);  // crosses, no corner in
}

TEST(GeometryTest, PointInRectangleDoesNotReorder) {
  RValue r{};
  std::vector<RValue> args;
  // The point (5, 5), then the corners (10, 0) and (0, 10). The left edge is greater than the
  // right one, so no x can lie between them.
  for (double v : {5.0, 5.0, 10.0, 0.0, 0.0, 10.0}) {
    RValue n{};
    RValue_SetReal(&n, v);
    args.push_back(n);
  }
  F_PointInRectangle(r, nullptr, nullptr, 6, args.data());
  EXPECT_EQ(r.real, 0.0);
  // Arguments 2 and 4 are the two x edges. Swapping them gives (0, 0) to (10, 10), which holds the
  // point.
  RValue_SetReal(&args[2], 0);
  RValue_SetReal(&args[4], 10);
  F_PointInRectangle(r, nullptr, nullptr, 6, args.data());
  EXPECT_EQ(r.real, 1.0);
}

}  // namespace
}  // namespace objtest
