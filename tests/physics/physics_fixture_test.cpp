// Fixture templates: points, shapes, checks of hostile values, and binding to
// instances.
#include "physics_test_fixture.h"

#include <limits>

namespace phystest {
namespace {

// Loads one object, index 0, without physics settings of its own, so a body in these tests comes
// from a template that the test binds itself. The object's name turns up again in the expected
// error texts, so renaming it breaks those comparisons.
class FixtureTest : public PhysicsTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, since loading objects builds on it. A failed ASSERT in
    // SetUp makes GoogleTest skip the test body, so no test runs without its object.
    PhysicsTest::SetUp();
    ASSERT_TRUE(LoadObjects({Obj("obj_thing", -1, {})}));
  }
};

// ---------------------------------------------------------------------------
// Points
// ---------------------------------------------------------------------------

struct PointsCase {
  const char* name;
  std::vector<b2Vec2> points;
  // Runs parallel to points and is read with the same index, so both lists must have the same
  // length.
  std::vector<bool> accepted;  // per point
};

class PolygonPointsTest : public FixtureTest, public ::testing::WithParamInterface<PointsCase> {};

// A point is judged when it is added, but a refused one still goes into the list: AddPoint returns
// false, raises the error and keeps the point. Callers therefore can't take the size of the list
// as a count of good points.
TEST_P(PolygonPointsTest, ConvexScreenClockwisePointsAreAccepted) {
  const PointsCase& c = GetParam();
  CPhysicsFixture* f = CPhysicsFixture::Create();
  f->SetPolygonShape();
  bool refused = false;
  for (size_t i = 0; i < c.points.size(); ++i) {
    EXPECT_EQ(f->AddPoint(c.points[i].x, c.points[i].y), c.accepted[i]) << i;
    refused = refused || !c.accepted[i];
  }
  EXPECT_EQ(f->points.size(), c.points.size());  // a refused point stays
  if (refused) {
    // One error is expected because no case in the table has more than one refused point. A case
    // with two would need another count here.
    ASSERT_EQ(Raised().size(), 1u);
    EXPECT_EQ(Raised()[0], "ERROR: The polygon shape for fixture " + std::to_string(f->id) +
                               " is concave or ordered anti-clockwise");
  } else {
    EXPECT_TRUE(Raised().empty());
  }
}

// With y down, a clockwise turn has a positive cross product. AntiClockwise turns from edge (1,1)
// to (0,-1), giving 1*-1 - 1*0 = -1. Concave shows its fault only when the outline is closed back
// to (0,0): edges (-1,-1.5) and (-1,-0.5) give 0.5 - 1.5 = -1. Collinear gives 0 and passes here,
// though BuildShapes later refuses the same points.
INSTANTIATE_TEST_SUITE_P(
    Table, PolygonPointsTest,
    ::testing::Values(PointsCase{"Clockwise", {{0, 0}, {1, 0}, {1, 1}}, {true, true, true}},
                      PointsCase{"AntiClockwise", {{0, 0}, {1, 1}, {1, 0}}, {true, true, false}},
                      PointsCase{"Square", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {true, true, true, true}},
                      PointsCase{"Concave", {{0, 0}, {2, 0}, {2, 2}, {1, 0.5f}}, {true, true, true, false}},
                      PointsCase{"Collinear", {{0, 0}, {1, 0}, {2, 0}}, {true, true, true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FixtureTest, ThirtyThirdPolygonPointIsRefusedAndNotAdded) {
  CPhysicsFixture* f = CPhysicsFixture::Create();
  f->SetPolygonShape();
  for (int k = 0; k < 32; ++k) {
    // The points go round the unit circle in steps of 11.25 degrees, clockwise on screen, so each
    // one keeps the outline convex and has to be accepted.
    const float a = 2.0f * kPhysicsPi * static_cast<float>(k) / 32.0f;
    ASSERT_TRUE(f->AddPoint(std::cos(a), std::sin(a))) << k;
  }
  EXPECT_FALSE(f->AddPoint(0.0f, 0.0f));
  EXPECT_EQ(f->points.size(), 32u);
  // The centre point would also make the outline concave, which raises an error. That nothing was
  // raised shows the limit of 32 is tested before the winding, and that reaching it is reported by
  // the return value alone.
  EXPECT_TRUE(Raised().empty());
}

TEST_F(FixtureTest, PointWithoutShapeIsAnErrorAndShapeSettersStartEmpty) {
  CPhysicsFixture* f = CPhysicsFixture::Create();
  EXPECT_FALSE(f->AddPoint(1, 1));
  ASSERT_EQ(Raised().size(), 1u);
  EXPECT_EQ(Raised()[0], "physics_fixture_add_point called without shape having been set");
  ASSERT_TRUE(f->SetEdgeShape(0, 0, 1, 0));
  EXPECT_FALSE(f->AddPoint(2, 2));  // edges take no points
  // Switching from the edge to a polygon must leave no points behind, or the first polygon points
  // would be checked and built together with stale ones.
  f->SetPolygonShape();
  EXPECT_TRUE(f->points.empty());
  ASSERT_TRUE(f->SetCircleShape(1.0f));
  EXPECT_FALSE(f->AddPoint(2, 2));
}

TEST_F(FixtureTest, TemplateIdsCountUpAndAreNotReused) {
  CPhysicsFixture* a = CPhysicsFixture::Create();
  CPhysicsFixture* b = CPhysicsFixture::Create();
  EXPECT_EQ(b->id, a->id + 1);
  // The id is copied first because b must not be read once Delete has removed the template.
  const int32_t bId = b->id;
  EXPECT_TRUE(CPhysicsFixture::Delete(bId));
  EXPECT_FALSE(CPhysicsFixture::Delete(bId));
  EXPECT_EQ(CPhysicsFixture::Find(bId), nullptr);
  // b had the highest id when it was deleted, so this is where a counter differs from reusing free
  // ids: the new template gets bId + 1, and a stale id held by a script can't reach it.
  EXPECT_EQ(CPhysicsFixture::Create()->id, bId + 1);
}

// ---------------------------------------------------------------------------
// Values the library cannot take: a run-time error, nothing changed
// ---------------------------------------------------------------------------

struct HostileCase {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing; kNaN and
  // kInf are constants at namespace scope.
  bool (*apply)(CPhysicsFixture* f);
};

class HostileFixtureTest : public FixtureTest, public ::testing::WithParamInterface<HostileCase> {};

// The template starts as a polygon with one point, so a setter that changed the shape before
// checking its arguments would show up as another kind or as a lost point. Had a NaN density been
// stored, the last comparison would fail too, since NaN equals nothing.
TEST_P(HostileFixtureTest, RaisesAndKeepsTheTemplate) {
  CPhysicsFixture* f = CPhysicsFixture::Create();
  f->SetPolygonShape();
  ASSERT_TRUE(f->AddPoint(0, 0));
  const float density = f->def.density;
  EXPECT_FALSE(GetParam().apply(f));
  EXPECT_EQ(Raised().size(), 1u);
  EXPECT_EQ(f->shapeKind, kPhysicsShapePolygon);
  EXPECT_EQ(f->points.size(), 1u);
  EXPECT_EQ(f->def.density, density);
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Not just NaN and infinity are refused: a box of 1e-5, a point at 1e6 and a density of 1e30 are
// finite but still out of range. EdgeOnePoint has finite ends too, but its length is zero.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileFixtureTest,
    ::testing::Values(HostileCase{"CircleNaN", [](CPhysicsFixture* f) { return f->SetCircleShape(kNaN); }},
                      HostileCase{"CircleZero", [](CPhysicsFixture* f) { return f->SetCircleShape(0.0f); }},
                      HostileCase{"CircleNegative", [](CPhysicsFixture* f) { return f->SetCircleShape(-2.0f); }},
                      HostileCase{"CircleInfinite", [](CPhysicsFixture* f) { return f->SetCircleShape(kInf); }},
                      HostileCase{"BoxFlat", [](CPhysicsFixture* f) { return f->SetBoxShape(1.0f, 0.0f); }},
                      HostileCase{"BoxTiny", [](CPhysicsFixture* f) { return f->SetBoxShape(1e-5f, 1e-5f); }},
                      HostileCase{"BoxNaN", [](CPhysicsFixture* f) { return f->SetBoxShape(kNaN, 1.0f); }},
                      HostileCase{"EdgeOnePoint", [](CPhysicsFixture* f) { return f->SetEdgeShape(1, 1, 1, 1); }},
                      HostileCase{"EdgeInfinite", [](CPhysicsFixture* f) { return f->SetEdgeShape(0, 0, kInf, 1); }},
                      HostileCase{"PointNaN", [](CPhysicsFixture* f) { return f->AddPoint(kNaN, 1.0f); }},
                      HostileCase{"PointTooFar", [](CPhysicsFixture* f) { return f->AddPoint(1e6f, 1.0f); }},
                      HostileCase{"CircleHuge", [](CPhysicsFixture* f) { return f->SetCircleShape(1e7f); }},
                      HostileCase{"DensityHuge", [](CPhysicsFixture* f) { return f->SetDensity(1e30f); }},
                      HostileCase{"DensityNaN", [](CPhysicsFixture* f) { return f->SetDensity(kNaN); }},
                      HostileCase{"DensityNegative", [](CPhysicsFixture* f) { return f->SetDensity(-1.0f); }},
                      HostileCase{"FrictionInfinite", [](CPhysicsFixture* f) { return f->SetFriction(kInf); }},
                      HostileCase{"DampingNegative", [](CPhysicsFixture* f) { return f->SetLinearDamping(-1.0f); }},
                      HostileCase{"AngularDampingNaN",
                                  [](CPhysicsFixture* f) { return f->SetAngularDamping(kNaN); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Shapes the templates build
// ---------------------------------------------------------------------------

struct ShapeCase {
  const char* name;
  int32_t kind;
  // Read for chains alone; polygon cases pass false.
  bool loop;
  std::vector<b2Vec2> points;
  // Convex polygons for a polygon, edges for a chain.
  size_t pieces;  // 0: refused with an error
};

class BuildShapesTest : public FixtureTest, public ::testing::WithParamInterface<ShapeCase> {};

// Starts at (radius, 0). Because the points lie on a circle they are all corners of the hull, so n
// is also the hull's vertex count.
std::vector<b2Vec2> RegularPolygon(int n, float radius) {
  std::vector<b2Vec2> out;
  for (int k = 0; k < n; ++k) {
    const float a = 2.0f * kPhysicsPi * static_cast<float>(k) / static_cast<float>(n);  // clockwise on screen (y down)
    out.emplace_back(radius * std::cos(a), radius * std::sin(a));
  }
  return out;
}

TEST_P(BuildShapesTest, PiecesCoverTheShape) {
  const ShapeCase& c = GetParam();
  CPhysicsFixture* f = CPhysicsFixture::Create();
  if (c.kind == kPhysicsShapeChain) f->SetChainShape(c.loop);
  else f->SetPolygonShape();
  Error_SetSuppressed(true);  // concave points raise while being added; kept all the same
  for (const b2Vec2& p : c.points) f->AddPoint(p.x, p.y);
  Error_SetSuppressed(false);
  // Wipes what adding the points left behind, so that the error count below belongs to BuildShapes
  // alone.
  Error_SetPending(false);
  Raised().clear();
  std::vector<std::unique_ptr<b2Shape>> shapes;
  EXPECT_EQ(f->BuildShapes(0.0f, 0.0f, "obj_thing", &shapes), c.pieces > 0);
  ASSERT_EQ(shapes.size(), c.pieces);
  EXPECT_EQ(Raised().size(), c.pieces > 0 ? 0u : 1u);
  // Chains stop here because their pieces are not b2PolygonShape and the cast below would be
  // invalid for them; refused shapes have no pieces to measure.
  if (c.kind != kPhysicsShapePolygon || c.pieces == 0) return;
  // The pieces are convex library polygons of up to 8 vertices whose areas add
  // up to the hull's.
  float area = 0.0f;
  for (const auto& s : shapes) {
    const auto* polygon = static_cast<const b2PolygonShape*>(s.get());
    EXPECT_LE(polygon->m_count, b2_maxPolygonVertices);
    b2MassData mass;
    // With density 1 the mass equals the area.
    polygon->ComputeMass(&mass, 1.0f);
    area += mass.mass;
  }
  // The hull is the reference since concave input is built as its hull: ConcaveBecomesHull drops
  // (1, 0.5) and gives the 2 by 2 square, area 4.
  EXPECT_NEAR(area, Physics_PolygonArea(Physics_ConvexHull(c.points)), 1e-3f);
}

// A polygon of n corners splits into n - 2 triangles, and a piece of 8 vertices covers 6 of them.
// So 8 corners need 6/6 = 1 piece, 12 need 10/6 rounded up = 2, and 32 need 30/6 = 5. An open
// chain of n points has n - 1 edges and a loop has n, which gives 2 and 3 for three points.
INSTANTIATE_TEST_SUITE_P(
    Table, BuildShapesTest,
    ::testing::Values(ShapeCase{"Triangle", kPhysicsShapePolygon, false, {{0, 0}, {1, 0}, {1, 1}}, 1},
                      ShapeCase{"EightGon", kPhysicsShapePolygon, false, RegularPolygon(8, 1.0f), 1},
                      ShapeCase{"TwelveGon", kPhysicsShapePolygon, false, RegularPolygon(12, 1.0f), 2},
                      ShapeCase{"ThirtyTwoGon", kPhysicsShapePolygon, false, RegularPolygon(32, 2.0f), 5},
                      ShapeCase{"ConcaveBecomesHull", kPhysicsShapePolygon, false,
                                {{0, 0}, {2, 0}, {2, 2}, {1, 0.5f}, {0, 2}}, 1},
                      ShapeCase{"TwoPoints", kPhysicsShapePolygon, false, {{0, 0}, {1, 0}}, 0},
                      ShapeCase{"Collinear", kPhysicsShapePolygon, false, {{0, 0}, {1, 0}, {2, 0}}, 0},
                      ShapeCase{"RepeatedPoints", kPhysicsShapePolygon, false, {{0, 0}, {0, 0}, {1, 0}}, 0},
                      ShapeCase{"OpenChain", kPhysicsShapeChain, false, {{0, 0}, {1, 0}, {2, 1}}, 2},
                      ShapeCase{"LoopChain", kPhysicsShapeChain, true, {{0, 0}, {1, 0}, {1, 1}}, 3},
                      ShapeCase{"ChainOfOne", kPhysicsShapeChain, false, {{0, 0}}, 0},
                      ShapeCase{"ChainRepeat", kPhysicsShapeChain, false, {{0, 0}, {0, 0}, {1, 0}}, 0},
                      ShapeCase{"LoopOfTwo", kPhysicsShapeChain, true, {{0, 0}, {1, 0}}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Binding
// ---------------------------------------------------------------------------

TEST_F(FixtureTest, TemplateWithoutShapeBindsNothing) {
  MakeWorld();
  CInstance* i = Create(0, 10, 10);
  // BindFixture returns the new fixture's id, or -1 when it refuses. A refusal on an instance
  // without a body must leave neither a physics object nor an empty body in the world, as the
  // checks below ask.
  EXPECT_EQ(World()->BindFixture(CPhysicsFixture::Create(), i, 0, 0, false), -1);
  ASSERT_EQ(Raised().size(), 1u);
  EXPECT_EQ(Raised()[0], "No fixture shape data present for obj_thing\n");
  EXPECT_EQ(i->physicsObject, nullptr);
  EXPECT_EQ(World()->World()->GetBodyCount(), 0);
}

TEST_F(FixtureTest, SecondTemplateAddsAFixtureWithoutChangingTheBodyType) {
  MakeWorld();
  int32_t first = -1;
  CInstance* i = Bound(0, 50, 50, BoxTemplate(5, 5, 0.0f), &first);
  EXPECT_EQ(first, 0);
  // Density 2 would have made a new body dynamic. The body was already created static by the first
  // template, so it stays static, and the fixture just gets the next id, 1.
  EXPECT_EQ(World()->BindFixture(BoxTemplate(5, 5, 2.0f), i, 0, 0, false), 1);
  EXPECT_EQ(BodyOf(i)->GetType(), b2_staticBody);
  EXPECT_EQ(World()->World()->GetBodyCount(), 1);
}

TEST_F(FixtureTest, BodyTypeFollowsDensityThenKinematicFlag) {
  MakeWorld();
  CPhysicsFixture* kinematic = BoxTemplate(5, 5, 0.0f);
  // Density is 0 here, so the flag is what separates this template from the static one at the end
  // of the test.
  kinematic->SetKinematic();
  EXPECT_EQ(BodyOf(Bound(0, 0, 0, BoxTemplate(5, 5, 0.5f)))->GetType(), b2_dynamicBody);
  EXPECT_EQ(BodyOf(Bound(0, 0, 0, kinematic))->GetType(), b2_kinematicBody);
  EXPECT_EQ(BodyOf(Bound(0, 0, 0, BoxTemplate(5, 5, 0.0f)))->GetType(), b2_staticBody);
}

// With the instance turned by 90 degrees, an offset of 16 pixels to the
// right puts the fixture 16 pixels above the instance (y down).
TEST_F(FixtureTest, OffsetTurnsWithTheInstanceAngle) {
  MakeWorld();
  CInstance* i = Create(0, 100, 100);
  i->image_angle = 90.0f;
  ASSERT_EQ(World()->BindFixture(CircleTemplate(2, 1.0f), i, 16.0f, 0.0f, false), 0);
  b2Body* body = BodyOf(i);
  // 100 pixels at the world's scale are 10 metres. The body sits at the instance itself, and the
  // offset is carried by the circle's local centre, which is why the centre is turned into world
  // coordinates below.
  EXPECT_NEAR(body->GetPosition().x, 10.0f, 1e-5f);
  EXPECT_NEAR(body->GetPosition().y, 10.0f, 1e-5f);
  const auto* circle = static_cast<const b2CircleShape*>(body->GetFixtureList()->GetShape());
  const b2Vec2 centre = body->GetWorldPoint(circle->m_p);
  EXPECT_NEAR(centre.x / kScale, 100.0f, 1e-3f);
  EXPECT_NEAR(centre.y / kScale, 84.0f, 1e-3f);
  // The offset given to BindFixture lives in the shape. Storing it in the physics object as well
  // would count it twice.
  EXPECT_EQ(i->physicsObject->offsetX, 0.0f);
}

TEST_F(FixtureTest, TwelveGonIsOneFixtureForIdsRemovalAndMaterial) {
  MakeWorld();
  CPhysicsFixture* f = CPhysicsFixture::Create();
  f->SetPolygonShape();
  for (const b2Vec2& p : RegularPolygon(12, 1.0f)) ASSERT_TRUE(f->AddPoint(p.x, p.y));
  f->SetDensity(1.0f);
  int32_t id = -1;
  CInstance* i = Bound(0, 100, 100, f, &id);
  ASSERT_EQ(id, 0);
  // Twelve corners exceed the library's limit of 8, so two library fixtures share the one id.
  // Whatever works by id has to reach both of them.
  EXPECT_EQ(i->physicsObject->fixtures.at(0).pieces.size(), 2u);
  EXPECT_EQ(i->physicsObject->nextFixtureId, 1);
  i->physicsObject->SetFriction(0, 0.7f);
  for (b2Fixture* fx = BodyOf(i)->GetFixtureList(); fx != nullptr; fx = fx->GetNext())
    EXPECT_FLOAT_EQ(fx->GetFriction(), 0.7f);
  // Removal by id must take both pieces; one left behind would keep colliding with no id to reach
  // it by.
  EXPECT_TRUE(i->physicsObject->RemoveFixture(0));
  EXPECT_EQ(BodyOf(i)->GetFixtureList(), nullptr);
}

// The library asserts that a body's inertia about its centre stays positive;
// float rounding breaks that for a small shape far from the body origin.
TEST_F(FixtureTest, SmallShapeFarFromTheBodyOriginIsRefused) {
  MakeWorld();
  CInstance* i = Create(0, 10, 10);
  EXPECT_EQ(World()->BindFixture(CircleTemplate(0.1f, 1.0f), i, 1000.0f, 0.0f, false), -1);
  ASSERT_EQ(Raised().size(), 1u);
  EXPECT_NE(Raised()[0].find("too far"), std::string::npos);
  // The same circle is accepted one pixel away, so distance and not size caused the refusal. It
  // gets id 0, which shows that a refused bind uses up no id.
  EXPECT_EQ(World()->BindFixture(CircleTemplate(0.1f, 1.0f), i, 1.0f, 0.0f, false), 0);
  // With a partner near the origin the far shape is fine; removing the near
  // one would leave the far one alone, which is refused too.
  EXPECT_EQ(World()->BindFixture(CircleTemplate(0.1f, 1.0f), i, 1000.0f, 0.0f, false), 1);
  // A refused removal leaves the fixture in place and raises the second error of this test.
  EXPECT_FALSE(i->physicsObject->RemoveFixture(0));
  EXPECT_EQ(Raised().size(), 2u);
  EXPECT_NE(i->physicsObject->FindFixture(0), nullptr);
}

TEST_F(FixtureTest, InstanceAtAPlaceThatIsNoNumberGetsNoBody) {
  MakeWorld();
  CInstance* i = Create(0, 10, 10);
  // Set after creation, so that BindFixture is what meets the infinite position.
  i->x = std::numeric_limits<float>::infinity();
  EXPECT_EQ(World()->BindFixture(BoxTemplate(5, 5, 1.0f), i, 0, 0, false), -1);
  EXPECT_EQ(Raised().size(), 1u);
  EXPECT_EQ(i->physicsObject, nullptr);
  // Leaves the instance with a finite position for the tear-down.
  i->x = 10;
}

}  // namespace
}  // namespace phystest
