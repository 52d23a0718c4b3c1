// The immediate-mode shapes as the batcher receives them: one table of shapes
// with the batches (kind, vertex format, count) each must produce, the
// documented vertex positions and colours of the cases that pin them down,
// the free-form primitive buffer, and the clears' plane choice.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "drawing/draw_primitives.h"
#include "drawing/draw_state.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "support/test_values.h"

namespace {

// Records the batches that shape calls hand to the vertex batcher and checks their kind, stride,
// vertex count, positions and colours. SetUp installs Observe in the batcher; Run flushes
// leftovers, clears the record, draws, flushes again and returns a copy of what Observe stored.
// Observe finds the running fixture's record through the global g_seen, which must therefore be
// set for as long as the observer is installed. Only position and colour are kept of each vertex.
struct V {
  float x, y;
  uint32_t colour;
};
// One observer call. The format is compared with a stride in bytes, 16 or 24 in the tables below.
struct Batch {
  int32_t kind;
  uint32_t format;
  std::vector<V> v;
};
// Observe has no context argument, so the fixture lends it the record through this pointer, which
// owns nothing and is null between tests.
std::vector<Batch>* g_seen = nullptr;

// Vertices are copied out of the raw bytes with memcpy, which needs no alignment, and the record
// does not depend on the batcher's buffer afterwards. Any format other than the 16-byte one is
// read as 24-byte vertices.
void Observe(int32_t kind, uint32_t format, const uint8_t* data, int32_t count) {
  Batch b{kind, format, {}};
  for (int32_t i = 0; i < count; i++) {
    if (format == kBuiltinStride16) {
      Vertex16 v;
      std::memcpy(&v, data + i * 16, 16);
      b.v.push_back(V{v.x, v.y, v.colour});
    } else {
      Vertex24 v;
      std::memcpy(&v, data + i * 24, 24);
      b.v.push_back(V{v.x, v.y, v.colour});
    }
  }
  g_seen->push_back(std::move(b));
}

class DrawPrimitivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = &seen;
    // Vertices left by an earlier test go out before the observer is installed, so they are not
    // recorded here.
    VertexBuilder_Flush();
    VertexBuilder_SetObserver(Observe);
    GR_Texture_FreeAll();  // texture ids name nothing until a test makes one
    GR_Draw_SetStartColour(0xFFFFFFFF);
    GR_Draw_ResetState();
    // The counts expected below assume 24 circle segments, so a precision set by another test must
    // not carry over.
    GR_Draw_InitCircleTable();
    GR_Draw_SetOffsets(false);
  }
  void TearDown() override {
    // Flushes while the observer and its record are still valid. The pointer is cleared last,
    // because Observe dereferences it without a check.
    VertexBuilder_Flush();
    VertexBuilder_SetObserver(nullptr);
    GR_Draw_SetOffsets(false);
    GR_Draw_InitCircleTable();
    // Opaque white, as every other suite expects to find the draw colour.
    GR_Draw_SetStartColour(0xFFFFFFFF);
    GR_Draw_ResetState();
    g_seen = nullptr;
  }
  // Runs the draw and returns the batches it produced.
  std::vector<Batch> Run(const std::function<void()>& draw) {
    // Without this flush, vertices queued before the call would be counted as part of the draw.
    VertexBuilder_Flush();
    seen.clear();
    draw();
    // The last batch can wait in the batcher for more vertices; flushing pushes it to the
    // observer.
    VertexBuilder_Flush();
    return seen;
  }
  std::vector<Batch> seen;
};

// An empty batch list means that the call must draw nothing, as for a line of no length.
struct Shape {
  const char* name;
  std::function<void()> draw;
  // Expected batches: kind, vertex stride, count.
  std::vector<std::array<int32_t, 3>> batches;
};

// The round shapes follow from 24 segments: a filled ellipse is 24 triangles, 72 vertices, and its
// outline 24 + 1 = 25 points. A roundrect has four more segments, giving 3 * 28 = 84 filled and 28
// + 1 = 29 outlined.
TEST_F(DrawPrimitivesTest, EveryShapeAsksForItsDocumentedVerticesAtPrecision24) {
  const Shape shapes[] = {
      {"point", [] { GR_Draw_Point(1, 2); }, {{PR_POINTLIST, 16, 1}}},
      {"point colour", [] { GR_Draw_Point_Colour(1, 2, 255); }, {{PR_POINTLIST, 16, 1}}},
      {"line", [] { GR_Draw_Line(0, 0, 5, 5); }, {{PR_LINELIST, 16, 2}}},
      {"line colour", [] { GR_Draw_Line_Colour(0, 0, 5, 5, 1, 2); }, {{PR_LINELIST, 16, 2}}},
      {"wide line", [] { GR_Draw_Line_Width(0, 0, 5, 0, 2); }, {{PR_TRIANGLELIST, 16, 6}}},
      {"wide line of no length", [] { GR_Draw_Line_Width(3, 3, 3, 3, 2); }, {}},
      {"arrow", [] { GR_Draw_Arrow(0, 0, 10, 0, 4); }, {{PR_LINELIST, 16, 2}, {PR_TRIANGLELIST, 24, 3}}},
      {"arrow of no length", [] { GR_Draw_Arrow(4, 4, 4, 4, 4); }, {}},
      {"filled rectangle", [] { GR_Draw_Rectangle(10, 10, 20, 20, false); }, {{PR_TRIANGLELIST, 24, 6}}},
      {"outlined rectangle", [] { GR_Draw_Rectangle(10, 10, 20, 20, true); },
       {{PR_LINESTRIP, 24, 5}, {PR_POINTLIST, 24, 4}}},
      {"zero rectangle", [] { GR_Draw_Rectangle(3, 3, 3, 3, false); }, {{PR_TRIANGLELIST, 24, 6}}},
      {"filled triangle", [] { GR_Draw_Triangle(0, 0, 4, 0, 0, 4, false); }, {{PR_TRIANGLELIST, 24, 3}}},
      {"outlined triangle", [] { GR_Draw_Triangle(0, 0, 4, 0, 0, 4, true); }, {{PR_LINESTRIP, 24, 4}}},
      {"filled ellipse", [] { GR_Draw_Ellipse(0, 0, 10, 6, false); }, {{PR_TRIANGLELIST, 16, 72}}},
      {"outlined ellipse", [] { GR_Draw_Ellipse(0, 0, 10, 6, true); }, {{PR_LINESTRIP, 16, 25}}},
      {"filled circle", [] { GR_Draw_Circle(5, 5, 3, false); }, {{PR_TRIANGLELIST, 16, 72}}},
      {"outlined circle", [] { GR_Draw_Circle_Colour(5, 5, 3, 1, 2, true); }, {{PR_LINESTRIP, 16, 25}}},
      {"filled roundrect", [] { GR_Draw_Roundrect(0, 0, 100, 50, 10, 10, false); }, {{PR_TRIANGLELIST, 24, 84}}},
      {"outlined roundrect", [] { GR_Draw_Roundrect(0, 0, 100, 50, 10, 10, true); }, {{PR_LINESTRIP, 24, 29}}},
      {"button", [] { GR_Draw_Button(0, 0, 10, 10, true); },
       {{PR_TRIANGLELIST, 24, 12}}},  // two bevels and the face join one batch
      {"empty healthbar", [] { GR_Draw_Healthbar(0, 0, 40, 8, 0, 1, 2, 3, 4, 0, true, true); },
       {{PR_TRIANGLELIST, 24, 6}, {PR_LINESTRIP, 24, 5}, {PR_POINTLIST, 24, 4}}},
      {"healthbar without back", [] { GR_Draw_Healthbar(0, 0, 40, 8, 50, 1, 2, 3, 4, 0, false, false); },
       {{PR_TRIANGLELIST, 24, 6}}},
  };
  for (const Shape& s : shapes) {
    std::vector<Batch> got = Run(s.draw);
    // Has to be fatal: the loop below indexes both lists with the same i.
    ASSERT_EQ(got.size(), s.batches.size()) << s.name;
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].kind, s.batches[i][0]) << s.name << " batch " << i;
      EXPECT_EQ(got[i].format, uint32_t(s.batches[i][1])) << s.name << " batch " << i;
      EXPECT_EQ(int32_t(got[i].v.size()), s.batches[i][2]) << s.name << " batch " << i;
    }
  }
}

TEST_F(DrawPrimitivesTest, FilledRectangleCoversTheSquareAndOffsetsNudgeTheFarEdges) {
  auto b = Run([] { GR_Draw_Rectangle(10, 10, 20, 20, false); });
  // Two triangles that share the diagonal from (10, 10) to (20, 20).
  const float want[6][2] = {{10, 10}, {20, 10}, {20, 20}, {20, 20}, {10, 20}, {10, 10}};
  for (int i = 0; i < 6; i++) {
    EXPECT_FLOAT_EQ(b[0].v[size_t(i)].x, want[i][0]);
    EXPECT_FLOAT_EQ(b[0].v[size_t(i)].y, want[i][1]);
  }
  GR_Draw_SetOffsets(true);
  b = Run([] { GR_Draw_Rectangle(10, 10, 20, 20, false); });
  EXPECT_FLOAT_EQ(b[0].v[0].x, 10.0f);  // the first corner is not moved
  // The far edge moves by one pixel plus a hundredth: 20 + 1 + 0.01.
  EXPECT_FLOAT_EQ(b[0].v[2].x, 21.01f);
  EXPECT_FLOAT_EQ(b[0].v[2].y, 21.01f);
}

TEST_F(DrawPrimitivesTest, CornerColoursFollowTheSortedCornersAndCarryTheAlpha) {
  GR_Draw_Set_Alpha(0.5f);
  // The corners are given far one first. Sorting puts (10, 10) at the top left, and colour 1 stays
  // with the top left instead of following the first argument.
  auto b = Run([] { GR_Draw_Rectangle_Colour(20, 20, 10, 10, 1, 2, 3, 4, false); });
  // TL, TR, BR, BR, BL, TL whatever the order of the given corners.
  const uint32_t want[6] = {1, 2, 3, 3, 4, 1};
  // Alpha 0.5 becomes 127.5 and is truncated to 127, the 0x7F in the top byte.
  for (int i = 0; i < 6; i++) EXPECT_EQ(b[0].v[size_t(i)].colour, 0x7F000000u | want[i]) << i;
  EXPECT_FLOAT_EQ(b[0].v[0].x, 10.0f);
}

TEST_F(DrawPrimitivesTest, WideLineIsABandAroundTheLineColouredByEnd) {
  auto b = Run([] { GR_Draw_Line_Width_Colour(0, 0, 10, 0, 4, 0x11, 0x22); });
  // Width 4 puts the long edges 2 above and 2 below the line. Vertices at x = 0 take the first
  // colour and those at x = 10 the second.
  const float want[6][2] = {{0, 2}, {10, 2}, {10, -2}, {10, -2}, {0, -2}, {0, 2}};
  const uint32_t col[6] = {0x11, 0x22, 0x22, 0x22, 0x11, 0x11};
  for (int i = 0; i < 6; i++) {
    EXPECT_FLOAT_EQ(b[0].v[size_t(i)].x, want[i][0]) << i;
    EXPECT_FLOAT_EQ(b[0].v[size_t(i)].y, want[i][1]) << i;
    EXPECT_EQ(b[0].v[size_t(i)].colour, 0xFF000000u | col[i]) << i;
  }
}

TEST_F(DrawPrimitivesTest, ArrowHeadIsNoLongerThanTheLine) {
  // The requested head of 100 is cut to the line's length of 6, so its base falls back to x = 0,
  // with 6 / 3 = 2 on either side.
  auto b = Run([] { GR_Draw_Arrow(0, 0, 6, 0, 100); });
  // Batch 0 is the shaft and batch 1 the head, which the checks below index.
  ASSERT_EQ(b.size(), 2u);
  // Head as long as the line (6) and a third of that wide on each side.
  EXPECT_FLOAT_EQ(b[1].v[0].x, 0.0f);
  EXPECT_FLOAT_EQ(b[1].v[0].y, 2.0f);
  EXPECT_FLOAT_EQ(b[1].v[1].x, 6.0f);
  EXPECT_FLOAT_EQ(b[1].v[2].y, -2.0f);
  // A head of 6 fits on a line of 20 and is kept, so its base lies at 20 - 6 = 14.
  b = Run([] { GR_Draw_Arrow(0, 0, 20, 0, 6); });
  EXPECT_FLOAT_EQ(b[1].v[0].x, 14.0f);
}

TEST_F(DrawPrimitivesTest, RoundrectCornerIsNeverWiderThanTheBox) {
  // A corner 10 wide does not fit a box 6 wide; the outline must still span exactly 0 to 6.
  auto b = Run([] { GR_Draw_Roundrect(0, 0, 6, 40, 10, 10, true); });
  float minx = 1e9f, maxx = -1e9f;
  for (const V& v : b[0].v) minx = std::min(minx, v.x), maxx = std::max(maxx, v.x);
  EXPECT_NEAR(minx, 0.0f, 1e-4);
  EXPECT_NEAR(maxx, 6.0f, 1e-4);
  // The outline closes on its first point, the rightmost of the bottom-right corner.
  EXPECT_FLOAT_EQ(b[0].v.front().x, b[0].v.back().x);
  EXPECT_FLOAT_EQ(b[0].v.front().y, b[0].v.back().y);
}

TEST_F(DrawPrimitivesTest, PrecisionChangesTheCircleVertexCounts) {
  // Multiples of four are stored unchanged, and 4 and 64 are the ends of the range. For n = 8 the
  // four counts are 24, 9, 36 and 13.
  for (int32_t n : {4, 8, 64}) {
    GR_Draw_Set_Circle_Precision(n);
    EXPECT_EQ(Run([] { GR_Draw_Circle(0, 0, 5, false); })[0].v.size(), size_t(3 * n));
    EXPECT_EQ(Run([] { GR_Draw_Circle(0, 0, 5, true); })[0].v.size(), size_t(n + 1));
    EXPECT_EQ(Run([] { GR_Draw_Roundrect(0, 0, 50, 50, 10, 10, false); })[0].v.size(), size_t(3 * (n + 4)));
    EXPECT_EQ(Run([] { GR_Draw_Roundrect(0, 0, 50, 50, 10, 10, true); })[0].v.size(), size_t(n + 5));
  }
}

TEST_F(DrawPrimitivesTest, HealthbarShortensTheBoxByDirectionAndBlendsItsColour) {
  // amount 75 from the bottom: the bar covers the lower three quarters.
  auto b = Run([] { GR_Draw_Healthbar(0, 0, 10, 40, 75, 0, 0x0000FF, 0x00FF00, 0x00FF00, 3, false, false); });
  ASSERT_EQ(b.size(), 1u);
  EXPECT_FLOAT_EQ(b[0].v[0].y, 10.0f);
  EXPECT_FLOAT_EQ(b[0].v[2].y, 40.0f);
  EXPECT_EQ(b[0].v[0].colour, 0xFF00FF00u);
  // amount 25 from the left, halfway between min and mid.
  b = Run([] { GR_Draw_Healthbar(0, 0, 40, 8, 25, 0, 0x000000, 0x0000FE, 0, 0, false, false); });
  EXPECT_FLOAT_EQ(b[0].v[1].x, 10.0f);
  EXPECT_EQ(b[0].v[0].colour, 0xFF00007Fu);
}

TEST_F(DrawPrimitivesTest, PrimitiveBufferHoldsAThousandAndOneVertices) {
  GR_Draw_Primitive_Begin(PR_POINTLIST, -1);
  // The last four of the 1005 vertices are dropped, which leaves x = 1000 as the final one.
  for (int i = 0; i < 1005; i++) GR_Draw_Vertex(float(i), 1);
  EXPECT_EQ(GR_Draw_Primitive_Count(), kPrimitiveBufferVertices);
  auto b = Run([] { GR_Draw_Primitive_End(); });
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].v.size(), 1001u);
  EXPECT_FLOAT_EQ(b[0].v.back().x, 1000.0f);
  // A second end without a begin draws the same vertices again.
  EXPECT_EQ(Run([] { GR_Draw_Primitive_End(); })[0].v.size(), 1001u);
}

TEST_F(DrawPrimitivesTest, PrimitiveEndDrawsOnlyWhenOnePrimitiveIsComplete) {
  // A kind needs enough vertices for one primitive: one for points, two for lines, three for
  // triangles. Kind 9 is not a known kind and draws nothing even with six.
  struct Case { int32_t kind, vertices; bool drawn; } cases[] = {
      {PR_TRIANGLELIST, 2, false}, {PR_TRIANGLELIST, 4, true}, {PR_LINELIST, 1, false}, {PR_LINESTRIP, 2, true},
      {PR_TRIANGLESTRIP, 2, false}, {PR_TRIANGLEFAN, 3, true}, {PR_POINTLIST, 1, true}, {9, 6, false},
  };
  for (const Case& c : cases) {
    GR_Draw_Primitive_Begin(c.kind, -1);
    for (int i = 0; i < c.vertices; i++) GR_Draw_Vertex_Colour(float(i), float(i % 2), 0x0000FF, 0.5f);
    auto b = Run([] { GR_Draw_Primitive_End(); });
    EXPECT_EQ(!b.empty(), c.drawn) << c.kind << " x" << c.vertices;
    // For a fan only the fact that it was drawn is checked, not its recorded vertices. Elsewhere
    // the count is as given: a triangle list of 4 passes on all 4, though only 3 form a triangle.
    if (!b.empty() && c.kind != PR_TRIANGLEFAN) {
      EXPECT_EQ(b[0].v.size(), size_t(c.vertices));  // trailing partial primitives included
      EXPECT_EQ(b[0].v[0].colour, 0x7F0000FFu);
    }
  }
}

TEST_F(DrawPrimitivesTest, AnUnusableTextureOrForeignPointerIsRefused) {
  // SetUp freed all textures, so id 5 names none.
  auto raised = testvalues::RaisedDuring([] { GR_Draw_Primitive_Begin(PR_TRIANGLELIST, 5); });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "Illegal texture supplied.");
  // A refused begin leaves the buffer empty.
  EXPECT_EQ(GR_Draw_Primitive_Count(), 0);
  // A pointer value that names no page entry is never read.
  int64_t stray = int64_t(reinterpret_cast<intptr_t>(&raised));
  raised = testvalues::RaisedDuring([&] { GR_Draw_Primitive_Begin(PR_TRIANGLELIST, stray); });
  EXPECT_EQ(raised.size(), 1u);
  // -1 stands for no texture, so it must raise nothing.
  EXPECT_TRUE(testvalues::RaisedDuring([] { GR_Draw_Primitive_Begin(PR_TRIANGLELIST, -1); }).empty());
}

}  // namespace
