// Matrix builders and inverse, and the view cull bounds.
#include "gfx/matrix.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Checks the matrix builders, the inverse and the cull rectangles against numbers worked out by
// hand. Elements run row by row with the translation in 12 to 14, and points are row vectors
// multiplied on the left. The cull tests go through shared state that one call sets and a getter
// reads, so a read has to follow its own update.
void ExpectRows(const Matrix4& m, const float (&want)[16], float tol = 1e-5f) {
  for (int i = 0; i < 16; i++) EXPECT_NEAR(m.m[i], want[i], tol) << "element " << i;
}

}  // namespace

TEST(Matrix, BuildTurnsZRotationLikeRotationZ) {
  Matrix4 m, r;
  Matrix_Build(&m, 0, 0, 0, 0, 0, 90, 1, 1, 1);
  const float want[16] = {0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  ExpectRows(m, want);
  Matrix_BuildRotationZ(&r, 90);
  ExpectRows(r, want);
  // A point (1, 0, 0) as a row vector goes to (0, -1, 0).
  float x = 1 * m.m[0] + m.m[12], y = 1 * m.m[1] + m.m[13];
  EXPECT_NEAR(x, 0, 1e-6);
  EXPECT_NEAR(y, -1, 1e-6);
  // Translation and scale land in their elements.
  Matrix_Build(&m, 5, 6, 7, 0, 0, 0, 2, 3, 4);
  const float ts[16] = {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 5, 6, 7, 1};
  ExpectRows(m, ts);
}

TEST(Matrix, InvalidProjectionsFallBackToIdentity) {
  const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  Matrix4 m;
  // Equal near and far planes would divide by zero in the depth terms, as a zero width or height
  // would in the scale terms.
  Matrix_BuildOrtho(&m, 640, 480, 1, 1);
  ExpectRows(m, identity);
  Matrix_BuildOrtho(&m, 0, 480, 1, 100);
  ExpectRows(m, identity);
  Matrix_BuildPerspective(&m, 640, 0, 1, 100);
  ExpectRows(m, identity);
  // With width 4, height 2 and depth 1 to 3 the scales are 2/4, 2/2 and 1/(3 - 1). The offset
  // -1/(3 - 1) makes depth 1 map to 0 and depth 3 to 1.
  Matrix_BuildOrtho(&m, 4, 2, 1, 3);
  const float ortho[16] = {0.5f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0.5f, 0, 0, 0, -0.5f, 1};
  ExpectRows(m, ortho);
}

TEST(Matrix, SingularInverseLeavesTheMatrixAndInverseUndoesProducts) {
  Matrix4 zero{};
  EXPECT_FALSE(Matrix_Invert(&zero));
  for (float v : zero.m) EXPECT_EQ(v, 0.0f);
  Matrix4 a, inv, product;
  Matrix_Build(&a, 3, -2, 1, 10, 20, 30, 2, 1, 0.5f);
  // Matrix_Invert works in place, so it gets a copy and a stays available for the product.
  inv = a;
  ASSERT_TRUE(Matrix_Invert(&inv));
  Matrix_Multiply(&product, &a, &inv);
  const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  ExpectRows(product, identity, 1e-4f);
  // The safe product may write over its first operand.
  Matrix4 s = a;
  Matrix_MultiplySafe(&s, &s, &inv);
  ExpectRows(s, identity, 1e-4f);
}

TEST(Matrix, CullBoundsWidenOrTurn) {
  struct Case {
    float angle;
    CullBounds want;
  };
  // Unrotated bounds widen by 0.999 on every side, 10 to 9.001 and 50 to 50.999, and an angle of
  // 0.0005 counts as unrotated. At 90 degrees the rectangle turns about its centre (30, 30), so 40
  // x 20 becomes 20 x 40 and spans 20 to 40 by 10 to 50.
  const Case cases[] = {
      {0, {9.001f, 19.001f, 50.999f, 40.999f}},
      {0.0005f, {9.001f, 19.001f, 50.999f, 40.999f}},
      {90, {20, 10, 40, 50}},
  };
  // Rectangle x 10, y 20, 40 x 20.
  for (const Case& c : cases) {
    GR_SetCullBounds(10, 20, 40, 20, c.angle);
    const CullBounds& b = GR_GetCullBounds();
    EXPECT_NEAR(b.left, c.want.left, 1e-3) << c.angle;
    EXPECT_NEAR(b.top, c.want.top, 1e-3) << c.angle;
    EXPECT_NEAR(b.right, c.want.right, 1e-3) << c.angle;
    EXPECT_NEAR(b.bottom, c.want.bottom, 1e-3) << c.angle;
  }
}

TEST(Matrix, ViewCullBoundsFromAnOrthographicView) {
  // The eye looks along z at (50, 25), the middle of a 100 x 50 view, so the visible rectangle
  // should start at 0, 0.
  float eye[3] = {50, 25, -16000}, at[3] = {50, 25, 0}, up[3] = {0, 1, 0};
  Matrix4 view, proj;
  Matrix_BuildLookAt(&view, eye, at, up);
  Matrix_BuildOrtho(&proj, 100, 50, 1, 32000);
  GR_UpdateViewCullBounds(view, proj, nullptr, nullptr);
  const ViewRect& r = GR_GetViewRect();
  EXPECT_NEAR(r.x, 0, 1e-3);
  EXPECT_NEAR(r.y, 0, 1e-3);
  EXPECT_NEAR(r.width, 100, 1e-3);
  EXPECT_NEAR(r.height, 50, 1e-3);
  // A perspective projection culls against the whole room (1 x 1 without one).
  Matrix_BuildPerspective(&proj, 100, 50, 1, 1000);
  GR_UpdateViewCullBounds(view, proj, nullptr, nullptr);
  EXPECT_NEAR(GR_GetCullBounds().right, 1.999f, 1e-4);
}
