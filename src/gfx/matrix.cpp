// Matrices, the current matrices and view culling.
#include "gfx/matrix.h"

#include <cmath>
#include <cstring>

#include "gfx/d3d_device.h"
#include "gfx/device_state.h"
#include "gfx/vertex_batch.h"

namespace {

// Builds 4x4 matrices and keeps the current view, projection and world matrices with their two
// products. A setter flushes queued vertices, stores its input, then recomputes the products,
// calls the upload hook if one is installed and marks the device state dirty. Frustum planes are
// rebuilt lazily when next asked for after a view or projection change. The view rectangle and
// cull bounds are separate state: they don't follow the setters and change only when their own
// functions are called.
constexpr float kDegToRad = 0.017453292f;

// Slots follow MatrixIndex: 0 to 2 are inputs, while 3 and 4 are derived by Recompute and must not
// be written on their own.
Matrix4 g_matrices[5] = {};
bool g_frustumDirty = true;
float g_frustum[6][4] = {};
ViewRect g_viewRect = {};
CullBounds g_cull = {};
MatrixUploadHook g_uploadHook = nullptr;
RoomSizeHook g_roomSize = nullptr;

float Dot3(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
void Cross(const float* a, const float* b, float* out) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}
// The vector must have a length above zero, because the division is not guarded.
void Normalise3(float* v) {
  float l = std::sqrt(Dot3(v, v));
  v[0] /= l;
  v[1] /= l;
  v[2] /= l;
}

// Slot 3 must be current before slot 4 is built from it. A change of projection alone leaves world
// x view valid, so the caller can pass false and save one product. The hook runs last so that it
// sees all five matrices in agreement.
void Recompute(bool worldView) {
  if (worldView) Matrix_Multiply(&g_matrices[3], &g_matrices[2], &g_matrices[0]);
  Matrix_Multiply(&g_matrices[4], &g_matrices[3], &g_matrices[1]);
  if (g_uploadHook) g_uploadHook(g_matrices);
  DeviceState_MarkDirty(kDirtyMatrices);
}

// Row vector (x, y, z, 1) times m, without the divide by w.
void TransformPoint(const Matrix4& m, float x, float y, float z, float out[3]) {
  // Leaving out the divide is exact only where the resulting w is 1, as with an orthographic
  // projection or its inverse.
  for (int c = 0; c < 3; c++) out[c] = x * m.m[c] + y * m.m[4 + c] + z * m.m[8 + c] + m.m[12 + c];
}

}  // namespace

void Matrix_Identity(Matrix4* out) {
  std::memset(out->m, 0, sizeof out->m);
  out->m[0] = out->m[5] = out->m[10] = out->m[15] = 1.0f;
}

void Matrix_Multiply(Matrix4* out, const Matrix4* a, const Matrix4* b) {
  for (int r = 0; r < 4; r++) {
    for (int c = 0; c < 4; c++) {
      float s = 0.0f;
      for (int k = 0; k < 4; k++) s += a->m[r * 4 + k] * b->m[k * 4 + c];
      out->m[r * 4 + c] = s;
    }
  }
}

Matrix4* Matrix_MultiplySafe(Matrix4* out, const Matrix4* a, const Matrix4* b) {
  // Copying b, and each row of a before that row is overwritten, lets out share storage with an
  // input; Matrix_Multiply would read back its own results.
  Matrix4 bc = *b;
  for (int r = 0; r < 4; r++) {
    float row[4] = {a->m[r * 4], a->m[r * 4 + 1], a->m[r * 4 + 2], a->m[r * 4 + 3]};
    for (int c = 0; c < 4; c++) {
      out->m[r * 4 + c] = row[0] * bc.m[c] + row[1] * bc.m[4 + c] + row[2] * bc.m[8 + c] + row[3] * bc.m[12 + c];
    }
  }
  return out;
}

// Computes the cofactors, already transposed, into a local array, then divides them by the
// determinant. The local array is needed because every term reads the original elements, and it
// also leaves the matrix untouched when the function returns false.
bool Matrix_Invert(Matrix4* mat) {
  const float* m = mat->m;
  float inv[16];
  inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] + m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
  inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] - m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
  inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] + m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
  inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] - m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
  inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] - m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
  inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] + m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
  inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] - m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
  inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] + m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
  inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] + m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
  inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] - m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
  inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] + m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
  inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] - m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
  inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] - m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
  inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] + m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
  inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] - m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
  inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] + m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
  // Expands along the first row, reusing four of the cofactors found above.
  float det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
  if (det == 0.0f) return false;
  float r = 1.0f / det;
  for (int i = 0; i < 16; i++) mat->m[i] = inv[i] * r;
  return true;
}

// Builds a left-handed view: z points from eye to target, x is up cross z, and y is recomputed so
// that the axes are square even when up is tilted. The eye and target must differ and up must not
// be parallel to the line between them. The axes fill the columns, and the last row moves the eye
// to the origin.
void Matrix_BuildLookAt(Matrix4* out, const float e[3], const float t[3], const float u[3]) {
  float z[3] = {t[0] - e[0], t[1] - e[1], t[2] - e[2]};
  Normalise3(z);
  float up[3] = {u[0], u[1], u[2]};
  Normalise3(up);
  float x[3];
  Cross(up, z, x);
  Normalise3(x);
  float y[3];
  Cross(z, x, y);
  Normalise3(y);
  float r[16] = {x[0], y[0], z[0], 0, x[1], y[1], z[1], 0, x[2], y[2], z[2], 0,
                 -Dot3(x, e), -Dot3(y, e), -Dot3(z, e), 1};
  std::memcpy(out->m, r, sizeof r);
}

void Matrix_BuildOrtho(Matrix4* out, float w, float h, float zn, float zf) {
  // Any of these would cause a division by zero below. Negative sizes pass, and
  // Matrix_BuildScreenView relies on that to flip y.
  if (!(w != 0.0f && h != 0.0f && zn != zf)) {
    Matrix_Identity(out);
    return;
  }
  std::memset(out->m, 0, sizeof out->m);
  out->m[0] = 2.0f / w;
  out->m[5] = 2.0f / h;
  // Depth runs from 0 at zn to 1 at zf. With 1 and 32000, a view z of 1 gives 1/31999 - 1/31999 =
  // 0, and 32000 gives 31999/31999 = 1.
  out->m[10] = 1.0f / (zf - zn);
  out->m[14] = zn / (zn - zf);
  out->m[15] = 1.0f;
}

void Matrix_BuildPerspective(Matrix4* out, float w, float h, float zn, float zf) {
  if (!(w != 0.0f && h != 0.0f && zn != zf)) {
    Matrix_Identity(out);
    return;
  }
  std::memset(out->m, 0, sizeof out->m);
  // Here w and h are the size of the visible area at the near plane, hence the factor zn.
  out->m[0] = 2.0f * zn / w;
  out->m[5] = 2.0f * zn / h;
  out->m[10] = zf / (zf - zn);
  // Copies view z into w, so the later divide shrinks distant points. GR_UpdateViewCullBounds
  // recognises a perspective projection by this element being nonzero.
  out->m[11] = 1.0f;
  out->m[14] = -zn * zf / (zf - zn);
}

void Matrix_BuildPerspectiveFov(Matrix4* out, float fov, float aspect, float zn, float zf) {
  if (!(fov != 0.0f && aspect != 0.0f && zn != zf)) {
    Matrix_Identity(out);
    return;
  }
  // The angle is the full vertical field of view in radians. A quarter turn gives s = 1, and an
  // aspect of 16/9 then makes the x scale 0.5625.
  float s = 1.0f / std::tan(fov / 2.0f);
  std::memset(out->m, 0, sizeof out->m);
  out->m[0] = s / aspect;
  out->m[5] = s;
  out->m[10] = zf / (zf - zn);
  out->m[11] = 1.0f;
  out->m[14] = -zn * zf / (zf - zn);
}

void Matrix_BuildScreenView(Matrix4* view, Matrix4* projection, float x, float y, float w, float h, float angle,
                            int yFlipSign) {
  const float a = -angle * kDegToRad;
  // The eye sits over the rectangle's centre, so turning the up vector rotates the picture about
  // that centre. With depths 1 to 32000, world z from -15999 to 16000 is visible.
  const float eye[3] = {x + w / 2, y + h / 2, -16000.0f}, at[3] = {x + w / 2, y + h / 2, 0.0f};
  const float up[3] = {std::sin(a), std::cos(a), 0.0f};
  Matrix_BuildLookAt(view, eye, at, up);
  Matrix_BuildOrtho(projection, w, -h * float(yFlipSign), 1.0f, 32000.0f);
}

void Matrix_BuildRotationZ(Matrix4* out, float degrees) {
  float r = degrees * kDegToRad;
  float c = std::cos(r), s = std::sin(r);
  Matrix_Identity(out);
  // With row vectors, 90 degrees takes (1, 0) to (0, -1), which is counter-clockwise on a screen
  // where y points down.
  out->m[0] = c;
  out->m[1] = -s;
  out->m[4] = s;
  out->m[5] = c;
}

void Matrix_Build(Matrix4* out, float x, float y, float z, float xr, float yr, float zr,
                  float xs, float ys, float zs) {
  // Negating the sines alone reverses each angle, since cosine is the same for both signs. This
  // matches the turning direction of Matrix_BuildRotationZ.
  float sx = std::sin(-xr * kDegToRad), cx = std::cos(xr * kDegToRad);
  float sy = std::sin(-yr * kDegToRad), cy = std::cos(yr * kDegToRad);
  float sz = std::sin(-zr * kDegToRad), cz = std::cos(zr * kDegToRad);
  float* m = out->m;
  // The products below turn a point about y, then x, then z. Each scale factor multiplies a whole
  // column, so it acts along the final axes after the turn: with xs = 2 and zr = 90, (1, 0, 0)
  // lands at (0, -1, 0), not at length 2.
  m[0] = (cz * cy - sx * sz * sy) * xs;
  m[1] = (sz * cy + sx * cz * sy) * ys;
  m[2] = -sy * cx * zs;
  m[3] = 0;
  m[4] = -sz * cx * xs;
  m[5] = cz * cx * ys;
  m[6] = sx * zs;
  m[7] = 0;
  m[8] = (sx * sz * cy + cz * sy) * xs;
  m[9] = (sz * sy - sx * cz * cy) * ys;
  m[10] = cy * cx * zs;
  m[11] = 0;
  m[12] = x;
  m[13] = y;
  m[14] = z;
  m[15] = 1;
}

void GR_SetMatrix(int index, const Matrix4& m) {
  if (!GR_D3D_Device || index < 0 || index > 2) return;
  // Vertices already queued belong to the old matrices, so they must be drawn before the change.
  VertexBuilder_Flush();
  g_matrices[index] = m;
  Recompute(true);
  // The planes come from view x projection, so a new world matrix leaves them valid.
  if (index == 0 || index == 1) g_frustumDirty = true;
}

// A null pointer keeps the current matrix. Changing several together costs one flush and one
// recompute, and the upload hook never sees a half-changed set.
void GR_SetMatrices(const Matrix4* world, const Matrix4* view, const Matrix4* projection) {
  if (!GR_D3D_Device) return;
  VertexBuilder_Flush();
  if (view) {
    g_matrices[0] = *view;
    g_frustumDirty = true;
  }
  if (projection) {
    g_matrices[1] = *projection;
    g_frustumDirty = true;
  }
  if (world) g_matrices[2] = *world;
  Recompute(world || view);
}

void GR_GetMatrix(int index, Matrix4* out) { *out = g_matrices[index]; }
// Points into the live array, so the contents change with later setter calls. The index must be 0
// to 4, as neither getter checks it.
const Matrix4* GR_GetMatrixPtr(int index) { return &g_matrices[index]; }
void GR_SetMatrixUploadHook(MatrixUploadHook hook) { g_uploadHook = hook; }

const ViewRect& GR_GetViewRect() { return g_viewRect; }
void GR_SetViewRect(const ViewRect& r) { g_viewRect = r; }
const CullBounds& GR_GetCullBounds() { return g_cull; }
void GR_SetRoomSizeHook(RoomSizeHook hook) { g_roomSize = hook; }

void GR_SetCullBounds(float x, float y, float w, float h, float a) {
  // An almost unturned view keeps its own edges, widened by just under one unit on each side.
  if (std::fabs(a) < 0.001f) {
    g_cull = {x - 0.999f, y - 0.999f, x + w + 0.999f, y + h + 0.999f};
    return;
  }
  float r = a * kDegToRad;
  float s = std::fabs(std::sin(r)), c = std::fabs(std::cos(r));
  // Size of the upright box that encloses the turned rectangle, placed around the same centre. For
  // 200 x 100 at (0, 0) turned by 90 degrees, w2 is 100 and h2 is 200, giving left 50, top -50,
  // right 150 and bottom 150.
  float w2 = c * w + s * h, h2 = s * w + c * h;
  g_cull = {(w - w2) * 0.5f + x, (h - h2) * 0.5f + y, (w + w2) * 0.5f + x, (h + h2) * 0.5f + y};
}

void GR_UpdateViewCullBounds(const Matrix4& V, const Matrix4& P, const Matrix4* IV, const Matrix4* IVP) {
  // A perspective view has no single rectangle in the world, so the whole room is used instead.
  if (P.m[11] != 0.0f || std::isnan(P.m[11])) {
    int w = 1, h = 1;
    if (g_roomSize) g_roomSize(&w, &h);
    g_viewRect = {0, 0, float(w), float(h), 0};
    GR_SetCullBounds(0, 0, float(w), float(h), 0);
    return;
  }
  // A supplied inverse is used as given and must belong to the same view; otherwise a copy is
  // inverted here, leaving the caller's matrix alone.
  Matrix4 iv = IV ? *IV : V;
  if (!IV) Matrix_Invert(&iv);
  Matrix4 ivp;
  if (IVP) {
    ivp = *IVP;
  } else {
    Matrix_Multiply(&ivp, &V, &P);
    Matrix_Invert(&ivp);
  }
  float L[3], R[3], T[3], B[3];
  // Takes the middles of the four clip-space edges back to world space. The distances between
  // opposite ones give the view's width and height even when it is turned.
  TransformPoint(ivp, -1, 0, 0, L);
  TransformPoint(ivp, 1, 0, 0, R);
  TransformPoint(ivp, 0, 1, 0, T);
  TransformPoint(ivp, 0, -1, 0, B);
  auto len = [](const float* a, const float* b) {
    float d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    float sq = Dot3(d, d);
    return sq > 0.0f ? std::sqrt(sq) : 0.0f;
  };
  float width = len(R, L), height = len(T, B);
  // The last row of the inverse view is the eye position, taken as the centre of the rectangle.
  float x = iv.m[12] - width / 2, y = iv.m[13] - height / 2;
  float d[3] = {T[0] - B[0], T[1] - B[1], T[2] - B[2]};
  float dl = std::sqrt(Dot3(d, d));
  float angle = 0.0f;
  if (dl > 0.0f) {
    // Rounding can push the ratio slightly past 1, where acos gives NaN, hence the clamp.
    float c = std::fmax(-1.0f, std::fmin(1.0f, d[1] / dl));
    float a = std::acos(c);
    // acos covers only half a turn, so the sign of x picks the other half. If the edge vector is
    // (-100, 0, 0), acos(0) is 90 degrees and the result is 270.
    if (d[0] / dl < 0) a = 6.2831855f - a;
    angle = a / 6.2831855f * 360.0f;
  }
  g_viewRect = {x, y, width, height, angle};
  GR_SetCullBounds(x, y, width, height, angle);
}

// A clip coordinate is the point times one column of M, so each inside test, such as x >= -w,
// becomes a sum or difference of columns. Points inside give a value of zero or more for every
// plane.
void GR_ExtractFrustumPlanes(float out[6][4], const Matrix4& M) {
  auto col = [&](int k, int r) { return M.m[r * 4 + k]; };
  for (int r = 0; r < 4; r++) {
    out[0][r] = col(3, r) + col(0, r);
    out[1][r] = col(3, r) - col(0, r);
    out[2][r] = col(3, r) - col(1, r);
    out[3][r] = col(3, r) + col(1, r);
    // Depth starts at 0 rather than -w, so the near plane is the z column alone.
    out[4][r] = col(2, r);
    out[5][r] = col(3, r) - col(2, r);
  }
  for (int p = 0; p < 6; p++) {
    // Scaling by the normal's length makes a plane's value a true distance, which can be compared
    // with a radius.
    float n = 1.0f / std::sqrt(out[p][0] * out[p][0] + out[p][1] * out[p][1] + out[p][2] * out[p][2]);
    for (int r = 0; r < 4; r++) out[p][r] *= n;
  }
}

// The returned planes are in world space and live in shared storage, which a later call may
// overwrite after the view or projection changes.
const float (*GR_GetViewFrustum())[4] {
  if (g_frustumDirty) {
    Matrix4 vp;
    Matrix_MultiplySafe(&vp, &g_matrices[0], &g_matrices[1]);
    GR_ExtractFrustumPlanes(g_frustum, vp);
    g_frustumDirty = false;
  }
  return g_frustum;
}
