// Matrices: the 4x4 float matrix (row-major, points as row vectors, so A x B
// applies A first), its builders, the five current matrices (view,
// projection, world, world-view, world-view-projection) with their setters,
// and the view rectangle and cull bounds that drawing culls against.
// Main thread only.
#pragma once

#include <cstdint>

struct Matrix4 {
  float m[16];
};

enum MatrixIndex : int {
  MATRIX_VIEW = 0,
  MATRIX_PROJECTION = 1,
  MATRIX_WORLD = 2,
  MATRIX_WORLD_VIEW = 3,
  MATRIX_WORLD_VIEW_PROJECTION = 4,
};

void Matrix_Identity(Matrix4* out);
// out = a x b; out must be neither a nor b.
void Matrix_Multiply(Matrix4* out, const Matrix4* a, const Matrix4* b);
// The same product; out may be a.
Matrix4* Matrix_MultiplySafe(Matrix4* out, const Matrix4* a, const Matrix4* b);
// In place; false (matrix unchanged) when the determinant is exactly 0.
bool Matrix_Invert(Matrix4* m);
void Matrix_BuildLookAt(Matrix4* out, const float eye[3], const float target[3], const float up[3]);
void Matrix_BuildOrtho(Matrix4* out, float w, float h, float zn, float zf);
void Matrix_BuildPerspective(Matrix4* out, float w, float h, float zn, float zf);
void Matrix_BuildPerspectiveFov(Matrix4* out, float fov, float aspect, float zn, float zf);
void Matrix_BuildRotationZ(Matrix4* out, float degrees);
// The view and projection that show the rectangle (x, y, w, h), turned by
// `angle` degrees about its centre, as 2D drawing sees it: looking along +z
// from z -16000, depths 1 to 32000, y flipped by the device's sign.
void Matrix_BuildScreenView(Matrix4* view, Matrix4* projection, float x, float y, float w, float h, float angle,
                            int yFlipSign);
// The scale-rotate-translate build of matrix_build (angles in degrees).
void Matrix_Build(Matrix4* out, float x, float y, float z, float xr, float yr, float zr,
                  float xs, float ys, float zs);

// Current matrices. Setters do nothing without a device; they flush the
// vertex batch first, recompute the products and mark the device state.
void GR_SetMatrix(int index, const Matrix4& m);
void GR_SetMatrices(const Matrix4* world, const Matrix4* view, const Matrix4* projection);
void GR_GetMatrix(int index, Matrix4* out);
const Matrix4* GR_GetMatrixPtr(int index);
// Called by the shader layer when a user shader is current: receives the five
// matrices after every change. Null when no user shader is bound.
using MatrixUploadHook = void (*)(const Matrix4* five);
void GR_SetMatrixUploadHook(MatrixUploadHook hook);

struct ViewRect {
  float x, y, width, height, angle;
};
struct CullBounds {
  float left, top, right, bottom;
};
const ViewRect& GR_GetViewRect();
void GR_SetViewRect(const ViewRect& r);
const CullBounds& GR_GetCullBounds();
void GR_SetCullBounds(float x, float y, float w, float h, float angle);
// Room size for perspective culling; the room layer installs it (1 x 1 without).
using RoomSizeHook = void (*)(int* w, int* h);
void GR_SetRoomSizeHook(RoomSizeHook hook);
void GR_UpdateViewCullBounds(const Matrix4& view, const Matrix4& projection, const Matrix4* invView,
                             const Matrix4* invViewProjection);
// Six normalised planes (left, right, top, bottom, near, far) of view x projection.
void GR_ExtractFrustumPlanes(float out[6][4], const Matrix4& m);
const float (*GR_GetViewFrustum())[4];
