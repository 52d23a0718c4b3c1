// The vector mesh cache over a frame counter the tests step by hand: reuse
// across fringe scales, variants, the byte budget and its three-frame grace,
// lowering and raising the limit, pruning, detached meshes, and the
// vector_sprite_cache_* built-ins.
#include <gtest/gtest.h>

#include <memory>

#include "core/rvalue.h"
#include "drawing/graphics_builtins.h"
#include "drawing/vector_sprite.h"
#include "drawing/vector_sprite_cache.h"
#include "gfx/frame.h"
#include "support/capture_console.h"
#include "support/headless_gpu.h"
#include "support/test_values.h"

namespace {

// The cache's clock while a test runs: SetUp installs Frame as the counter and sets this back to
// 0, and a test ages meshes by assigning a later value before its next cache call.
int64_t g_frame = 0;
int64_t Frame() { return g_frame; }

// A one-group shape of `triangles` solid triangles (fringe edges, 2 each).
std::unique_ptr<VectorShape> SolidShape(int triangles, uint32_t pointsOverLimit = 0) {
  auto shape = std::make_unique<VectorShape>();
  VectorStyleGroup g;
  auto fill = std::make_unique<VectorFillStyle>();
  fill->kind = VFILL_SOLID;
  fill->colour = 0xFF0000FFu;
  g.fills.push_back(std::move(fill));
  VectorSubshape s;
  s.fillStyle = 0;
  // Triangle t takes points 3t to 3t + 2 and lists one outer edge, from its first point to its
  // second, as an index pair. With fringe that edge adds two triangles, so one shape triangle
  // becomes 3 + 6 = 9 vertices. The indices are 16-bit, so past 21845 triangles they would wrap.
  for (int t = 0; t < triangles; t++) {
    float x = float(t);
    s.points.insert(s.points.end(), {x, 0, x + 1, 0, x, 1});
    uint16_t b = uint16_t(3 * t);
    s.triangles.insert(s.triangles.end(), {b, uint16_t(b + 1), uint16_t(b + 2)});
    s.fringeEdges.insert(s.fringeEdges.end(), {b, uint16_t(b + 1)});
    // One offset pair per point, in point order, because the edges look offsets up by point index.
    s.fringeOffsets.insert(s.fringeOffsets.end(), {0, -1, 0, -1, -1, 0});
  }
  g.subshapes.push_back(s);
  if (pointsOverLimit) {
    // A subshape the renderer must skip: more points than its tables hold.
    VectorSubshape big;
    big.fillStyle = 0;
    big.points.assign(size_t(pointsOverLimit) * 2, 0.0f);
    big.triangles = {0, 1, 2};
    g.subshapes.push_back(big);
  }
  shape->groups.push_back(std::move(g));
  // Has to follow the last group change: the totals it stores on the shape are taken from the
  // groups as they stand, including any subshape the renderer later skips.
  VectorShape_CountVertices(shape.get());
  return shape;
}

class VectorCacheTest : public ::testing::Test {
 protected:
  // The console is saved before the first assertion because TearDown runs even when SetUp fails,
  // and it would otherwise put back a null pointer.
  void SetUp() override {
    savedDebug = g_pDebugConsole;
    g_pDebugConsole = &debug;
    ASSERT_TRUE(HeadlessGpu_Start(&sink, 8, 8));
    VectorMeshCache_Reset();
    VectorMeshCache_SetFrameCounter(Frame);
    g_frame = 0;
  }
  // The cache is emptied while the device still exists. The console pointer is put back because
  // `debug` is a member and dies with the fixture.
  void TearDown() override {
    VectorMeshCache_Reset();
    VectorMeshCache_SetFrameCounter(nullptr);
    GR_D3D_Shutdown();
    GR_D3D_SetPresentSink(nullptr);
    g_pDebugConsole = savedDebug;
  }
  // Stands in for a real draw: the lookup marks the mesh as used at g_frame, which is what the
  // ageing tests rely on. Null means no mesh could be cached. An alphaMult of 256 leaves alpha
  // unchanged, 128 halves it.
  MeshEntry* Draw(VectorShape* shape, float scale = 1.0f, bool aa = true, int alphaMult = 256) {
    VectorDrawContext ctx;
    ctx.antiAlias = aa;
    ctx.fringeScale = scale;
    VectorColourTransform look;
    look.e[3] = alphaMult;
    return VectorMeshCache_Lookup(shape, ctx, look);
  }
  // Bytes a one-triangle mesh with its fringe is charged.
  static int64_t OneTriangleCharge() { return 3 * (1 + 2) * 16 + kMeshEntryOverhead; }
  GpuHeadlessSink sink{""};
  CaptureConsole debug;
  tagIConsole* savedDebug = nullptr;
};

TEST_F(VectorCacheTest, FringeScalesWithinAQuarterShareAMesh) {
  auto shape = SolidShape(1);
  MeshEntry* first = Draw(shape.get(), 1.0f);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Draw(shape.get(), 1.1f), first);
  // 1.3 is 0.3 away from the stored scale of 1.0, so it gets its own mesh. The 1.1 lookup must not
  // have moved that stored scale, or 1.3 would be only 0.2 away and match.
  MeshEntry* wider = Draw(shape.get(), 1.3f);
  EXPECT_NE(wider, first);
  EXPECT_EQ(VectorMeshCache_MeshCount(), 2);
  EXPECT_EQ(VectorMeshCache_GetUsed(), 2 * OneTriangleCharge());
  // Without anti-aliasing the mesh has no fringe and is a third of the size.
  MeshEntry* plain = Draw(shape.get(), 1.0f, false);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->vertexCount, 3);
  EXPECT_EQ(Draw(shape.get(), 7.0f, false), plain) << "the scale plays no part without anti-aliasing";
}

TEST_F(VectorCacheTest, ChangingOnlyTheAlphaMakesANewVariant) {
  auto shape = SolidShape(1);
  MeshEntry* opaque = Draw(shape.get(), 1.0f, true, 256);
  MeshEntry* half = Draw(shape.get(), 1.0f, true, 128);
  EXPECT_NE(opaque, half);
  // Going back to the first alpha finds the first mesh again, so the second variant was added
  // beside it and did not replace it.
  EXPECT_EQ(Draw(shape.get(), 1.0f, true, 256), opaque);
  EXPECT_EQ(VectorMeshCache_MeshCount(), 2);
}

TEST_F(VectorCacheTest, AMeshIsSizedByTheVerticesWritten) {
  auto shape = SolidShape(1, kVectorMaxPoints + 1);
  // The shape's own total counts both subshapes, 3 + 3, although the oversized one is never
  // written.
  EXPECT_EQ(shape->vertexCount, 6);
  MeshEntry* mesh = Draw(shape.get(), 1.0f, false);
  ASSERT_NE(mesh, nullptr);
  EXPECT_EQ(mesh->vertexCount, 3);
  // Charged for 3 written vertices, 48 bytes, plus the overhead; charging by the shape's total
  // would give 96.
  EXPECT_EQ(VectorMeshCache_GetUsed(), 3 * 16 + kMeshEntryOverhead);
  EXPECT_TRUE(debug.Has("SWF/Vector subshape has too many verts!!"));
}

TEST_F(VectorCacheTest, ABudgetForOneMeshSparesMeshesDrawnInTheLastThreeFrames) {
  auto a = SolidShape(1), b = SolidShape(1);
  // Room for exactly one mesh, so caching b requires evicting a. At frame 7 a's age is 2 and it is
  // protected; at frame 8 it is 3 and may go.
  VectorMeshCache_SetLimit(int32_t(OneTriangleCharge()));
  g_frame = 5;
  ASSERT_NE(Draw(a.get()), nullptr);
  EXPECT_EQ(Draw(b.get()), nullptr) << "the first was drawn this frame";
  g_frame = 7;
  EXPECT_EQ(Draw(b.get()), nullptr) << "frame 5 is within the last three frames of 7";
  g_frame = 8;
  ASSERT_NE(Draw(b.get()), nullptr);
  EXPECT_EQ(VectorMeshCache_MeshCount(), 1);
  EXPECT_EQ(VectorMeshCache_GetUsed(), OneTriangleCharge());
}

TEST_F(VectorCacheTest, LimitZeroStopsCachingAndFreesMeshesAsTheyAge) {
  auto oldShape = SolidShape(1), recent = SolidShape(1);
  g_frame = 0;
  Draw(oldShape.get());
  g_frame = 10;
  Draw(recent.get());
  g_frame = 11;
  VectorMeshCache_SetLimit(0);
  EXPECT_EQ(VectorMeshCache_MeshCount(), 1) << "the mesh of frame 0 is freed at once";
  EXPECT_EQ(Draw(recent.get()), nullptr) << "drawn immediately from now on";
  VectorMeshCache_SetLimit(kMeshCacheDefaultLimit);
  EXPECT_NE(Draw(recent.get()), nullptr);
  EXPECT_EQ(VectorMeshCache_MeshCount(), 2) << "the detached mesh is never drawn again: a new one is built";
  VectorMeshCache_SetLimit(0);
  // Two meshes remain, last drawn at frames 10 and 11. Each is freed by the first trim that finds
  // it three frames old, at 13 and 14.
  g_frame = 12;
  VectorMeshCache_Trim();
  EXPECT_EQ(VectorMeshCache_MeshCount(), 2);
  g_frame = 13;
  VectorMeshCache_Trim();
  EXPECT_EQ(VectorMeshCache_MeshCount(), 1) << "drawn at 10: three frames ago";
  g_frame = 14;
  VectorMeshCache_Trim();
  EXPECT_EQ(VectorMeshCache_MeshCount(), 0);
  EXPECT_EQ(VectorMeshCache_GetUsed(), 0);
  EXPECT_EQ(VectorMeshCache_OldestEntryAge(), -1);
}

TEST_F(VectorCacheTest, RaisingTheLimitKeepsMeshesAndResetsTheHighWaterMark) {
  auto shape = SolidShape(2);
  Draw(shape.get());
  EXPECT_GT(VectorMeshCache_GetMaxUsed(), 0);
  VectorMeshCache_SetLimit(kMeshCacheDefaultLimit * 2);
  EXPECT_EQ(VectorMeshCache_MeshCount(), 1);
  // The mark drops to 0 even though the kept mesh is still charged; it is not recomputed from
  // current use.
  EXPECT_EQ(VectorMeshCache_GetMaxUsed(), 0);
  EXPECT_EQ(VectorMeshCache_GetLimit(), kMeshCacheDefaultLimit * 2);
}

TEST_F(VectorCacheTest, PruningFreesOnlyMeshesOlderThanThePruneAge) {
  VectorMeshCache_SetPruneAge(100);
  // A fraction of 1.0 lets one trim free up to the whole limit, so age alone decides here. The age
  // test is inclusive: 99 keeps a mesh, 100 frees it, and the young one is then 100 - 60 = 40
  // frames old.
  VectorMeshCache_SetPruneFraction(1.0);
  auto old1 = SolidShape(1), old2 = SolidShape(1), young = SolidShape(1);
  g_frame = 0;
  Draw(old1.get()), Draw(old2.get());
  g_frame = 60;
  Draw(young.get());
  g_frame = 99;
  VectorMeshCache_Trim();
  EXPECT_EQ(VectorMeshCache_MeshCount(), 3) << "before the prune age nothing is pruned";
  g_frame = 100;
  EXPECT_EQ(VectorMeshCache_OldestEntryAge(), 100);
  VectorMeshCache_Trim();
  EXPECT_EQ(VectorMeshCache_MeshCount(), 1);
  EXPECT_EQ(VectorMeshCache_OldestEntryAge(), 40);
  // A small fraction frees one mesh's worth per frame at most.
  VectorMeshCache_Reset();
  VectorMeshCache_SetFrameCounter(Frame);
  VectorMeshCache_SetPruneAge(10);
  // The fraction is taken of the limit, so 0.01 of 100 charges is one mesh per trim. All three
  // meshes are past the age of 10, yet the count goes 3, 2, 1 over two trims.
  VectorMeshCache_SetLimit(int32_t(OneTriangleCharge() * 100));
  VectorMeshCache_SetPruneFraction(0.01);  // one mesh's charge
  g_frame = 0;
  Draw(old1.get()), Draw(old2.get()), Draw(young.get());
  g_frame = 20;
  VectorMeshCache_Trim();
  EXPECT_EQ(VectorMeshCache_MeshCount(), 2);
  g_frame = 21;
  VectorMeshCache_Trim();
  EXPECT_EQ(VectorMeshCache_MeshCount(), 1);
}

TEST_F(VectorCacheTest, FreedShapesLeaveTheirMeshesChargedUntilTrimmed) {
  auto shape = SolidShape(1);
  g_frame = 1;
  Draw(shape.get());
  // The mesh outlives its shape: the cache frees it later by age, here at frame 4, three frames
  // after the draw.
  shape.reset();
  EXPECT_EQ(VectorMeshCache_MeshCount(), 1);
  VectorMeshCache_SetLimit(0);
  EXPECT_EQ(VectorMeshCache_MeshCount(), 1) << "drawn too recently to free";
  g_frame = 4;
  VectorMeshCache_Trim();
  EXPECT_EQ(VectorMeshCache_MeshCount(), 0);
}

TEST_F(VectorCacheTest, BuiltinsSetAndReadTheCache) {
  // Passes one argument to getters and setters alike.
  auto call = [](void (*f)(RValue&, CInstance*, CInstance*, int, RValue*), double arg = 0) {
    RValue result{}, a = testvalues::Num(arg);
    f(result, nullptr, nullptr, 1, &a);
    return result;
  };
  RValue v = call(F_VectorSpriteCacheGetLimit);
  EXPECT_EQ(v.kind, kValueInt32);
  // 32 x 1024 x 1024, the default limit. Other tests change the limit, so this depends on the
  // reset in SetUp.
  EXPECT_EQ(v.i32, 33554432);
  v = call(F_VectorSpriteCacheGetOldestEntryAge);
  EXPECT_EQ(v.kind, kValueInt64);
  EXPECT_EQ(v.i64, -1);
  // Out-of-range fractions are clamped to 0..1: 5 reads back as 1 and -2 as 0.
  call(F_VectorSpriteCachePruneFraction, 5);
  EXPECT_DOUBLE_EQ(call(F_VectorSpriteCacheGetPruneFraction).real, 1.0);
  call(F_VectorSpriteCachePruneFraction, -2);
  EXPECT_DOUBLE_EQ(call(F_VectorSpriteCacheGetPruneFraction).real, 0.0);
  call(F_VectorSpriteCachePruneAge, 77);
  EXPECT_EQ(call(F_VectorSpriteCacheGetPruneAge).i32, 77);
  auto shape = SolidShape(1);
  Draw(shape.get());
  EXPECT_EQ(call(F_VectorSpriteCacheGetUsed).i32, OneTriangleCharge());
  EXPECT_EQ(call(F_VectorSpriteCacheGetMaxUsed).i32, OneTriangleCharge());
  call(F_VectorSpriteCacheLimit, 0);
  EXPECT_EQ(call(F_VectorSpriteCacheGetLimit).i32, 0);
}

}  // namespace
