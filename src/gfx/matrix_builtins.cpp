// Matrix built-ins and the matrix stack.
#include "gfx/matrix_builtins.h"

#include "core/array.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/memory_manager.h"
#include "core/rvalue.h"
#include "core/x86_math.h"
#include "core/value_convert.h"
#include "gfx/matrix.h"

namespace {

// Lets scripts read, set, build, combine and invert 4x4 matrices, and keeps a separate stack of
// them in g_stack and g_top. A typical built-in checks its arguments, copies script arrays into
// local Matrix4 values through ReadMatrix, works on those, and hands the outcome to Deliver or
// NewReals. An error is raised and followed by a return before a device matrix, the stack or a
// result array has been changed. Matrix_RegisterBuiltins has to run first, since it makes the
// bottom stack entry an identity. The stack built-ins leave the device matrices alone; a script
// must pass the top to matrix_set to draw with it.
constexpr float kDegToRad = 0.017453292f;
// Entries of the matrix stack; the top index runs 0..50.
constexpr int kMatrixStackEntries = 51;

Matrix4 g_stack[kMatrixStackEntries];
// Index of the current top, not a count: 0 means just the bottom entry is in use.
int g_top = 0;

// An array kind with a null pointer counts as no array, so callers may read arr->length after a
// true result.
bool IsArray(const RValue* v) { return (v->kind & kKindWordMask) == kValueArray && v->arr != nullptr; }

// Takes exactly 16 elements and leaves `m` unwritten on false. Callers that want a separate
// message for a non-array test IsArray first.
bool ReadMatrix(const RValue* v, Matrix4* m) {
  if (!IsArray(v) || v->arr->length != 16) return false;
  for (int i = 0; i < 16; i++) m->m[i] = float(RValue_ToReal(&v->arr->items[i]));
  return true;
}

void NewReals(RValue& result, const float* v, int n) { Array_SetReals(&result, n, v); }

// Fills the script's existing array element by element. The length is not checked here, so callers
// compare it with `n` first.
void WriteReals(RValue* target, const float* v, int n) {
  for (int i = 0; i < n; i++) {
    RValue r{};
    RValue_FromReal(&r, v[i]);
    Array_SetElementInPlace(target, &r, nullptr, i);
  }
}

// Delivers a matrix: into the optional result array (16 elements, else the
// named error) or as a new array.
void Deliver(RValue& result, RValue* args, int argc, int resultArg, const Matrix4& m, const char* name) {
  // resultArg is the index of the optional argument. matrix_build passes 9, so a tenth argument
  // that is an array receives the matrix and `result` is left as it was. A tenth argument of
  // another kind is ignored and a new array is returned.
  if (argc > resultArg) {
    RValue* out = &args[resultArg];
    if (IsArray(out)) {
      if (out->arr->length != 16) {
        Error_Raise("%s::Illegal result matrix, expecting an array with 16 elements", name);
        return;
      }
      WriteReals(out, m.m, 16);
      return;
    }
  }
  NewReals(result, m.m, 16);
}

// Has no count to check against, so the caller must already know that args[i] exists.
float F(RValue* args, int i) { return float(RValue_ToReal(&args[i])); }

void F_MatrixGet(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  if (argc < 1 || argc > 2) {
    Error_Raise("matrix_get::Illegal argument count expected 1 or 2 got %d", argc);
    return;
  }
  // The value is cut to an int before the range test, and 0 to 2 pass. GR_D3D_CopySurfaceRegion
  // also reads entries 3 and 4, which scripts cannot reach here.
  int type = Real_ToInt32Trunc(RValue_ToReal(&args[0]));
  if (type < 0 || type > 2) {
    Error_Raise("Illegal matrix type");
    return;
  }
  Matrix4 m;
  GR_GetMatrix(type, &m);
  Deliver(result, args, argc, 1, m, "matrix_get");
}

void F_MatrixSet(RValue&, CInstance*, CInstance*, int, RValue* args) {
  int type = Real_ToInt32Trunc(RValue_ToReal(&args[0]));
  if (type < 0 || type > 2) {
    Error_Raise("Illegal matrix type");
    return;
  }
  if (!IsArray(&args[1])) {
    Error_Raise("Illegal argument type, expecting matrix");
    return;
  }
  Matrix4 m;
  if (!ReadMatrix(&args[1], &m)) {
    Error_Raise("Illegal matrix");
    return;
  }
  // The matrix is stored first, then the cull bounds are rebuilt from it and the current matrix of
  // the other kind. A type that is neither view nor projection leaves the bounds alone.
  GR_SetMatrix(type, m);
  if (type == MATRIX_PROJECTION) {
    GR_UpdateViewCullBounds(*GR_GetMatrixPtr(MATRIX_VIEW), m, nullptr, nullptr);
  } else if (type == MATRIX_VIEW) {
    // Drawing projections carry a y flip; culling after a view change undoes it.
    Matrix4 flip;
    Matrix_Identity(&flip);
    // Element 5 is row 1, column 1, so the identity becomes a scale of y by -1 with x, z and w
    // unchanged.
    flip.m[5] = -1.0f;
    Matrix4 p;
    Matrix_Multiply(&p, GR_GetMatrixPtr(MATRIX_PROJECTION), &flip);
    GR_UpdateViewCullBounds(m, p, nullptr, nullptr);
  }
}

void F_MatrixBuildIdentity(RValue& result, CInstance*, CInstance*, int, RValue*) {
  Matrix4 m;
  Matrix_Identity(&m);
  NewReals(result, m.m, 16);
}

void F_MatrixBuild(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  if (argc != 9 && argc != 10) {
    Error_Raise("matrix_build::Illegal argument count expected 9 or 10 got %d", argc);
    return;
  }
  Matrix4 m;
  Matrix_Build(&m, F(args, 0), F(args, 1), F(args, 2), F(args, 3), F(args, 4), F(args, 5), F(args, 6), F(args, 7),
               F(args, 8));
  Deliver(result, args, argc, 9, m, "matrix_build");
}

void F_MatrixBuildLookAt(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  if (argc != 9 && argc != 10) {
    Error_Raise("matrix_build_lookat::Illegal argument count expected 9 or 10 got %d", argc);
    return;
  }
  float e[3] = {F(args, 0), F(args, 1), F(args, 2)}, t[3] = {F(args, 3), F(args, 4), F(args, 5)},
        u[3] = {F(args, 6), F(args, 7), F(args, 8)};
  Matrix4 m;
  Matrix_BuildLookAt(&m, e, t, u);
  Deliver(result, args, argc, 9, m, "matrix_build_lookat");
}

void F_MatrixBuildOrtho(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  if (argc != 4 && argc != 5) {
    Error_Raise("matrix_build_projection_ortho::Illegal argument count expected 4 or 5 got %d", argc);
    return;
  }
  Matrix4 m;
  Matrix_BuildOrtho(&m, F(args, 0), F(args, 1), F(args, 2), F(args, 3));
  Deliver(result, args, argc, 4, m, "matrix_build_projection_ortho");
}

void F_MatrixBuildPerspective(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  if (argc != 4 && argc != 5) {
    Error_Raise("matrix_build_projection_perspective::Illegal argument count expected 4 or 5 got %d", argc);
    return;
  }
  // Tested after conversion to float, so a tiny real such as 1e-60, which becomes 0.0f, is refused
  // as well.
  if (F(args, 0) == 0.0f || F(args, 1) == 0.0f) {
    Error_Raise("matrix_build_projection_perspective() - can't have width or height of zero");
    return;
  }
  Matrix4 m;
  Matrix_BuildPerspective(&m, F(args, 0), F(args, 1), F(args, 2), F(args, 3));
  Deliver(result, args, argc, 4, m, "matrix_build_projection_perspective");
}

void F_MatrixBuildPerspectiveFov(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  if (argc != 4 && argc != 5) {
    Error_Raise("matrix_build_projection_perspective_fov::Illegal argument count expected 4 or 5 got %d", argc);
    return;
  }
  if (F(args, 0) == 0.0f || F(args, 1) == 0.0f) {
    Error_Raise("matrix_build_projection_perspective_fov() - can't have fov or aspect of zero");
    return;
  }
  Matrix4 m;
  // Argument 0 comes in degrees and is the one value converted: 60 becomes about 1.0472 radians.
  Matrix_BuildPerspectiveFov(&m, F(args, 0) * kDegToRad, F(args, 1), F(args, 2), F(args, 3));
  Deliver(result, args, argc, 4, m, "matrix_build_projection_perspective_fov");
}

void F_MatrixMultiply(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  if (argc != 2 && argc != 3) {
    Error_Raise("Illegal argument count expected 2 or 3 got %d", argc);
    return;
  }
  if (!IsArray(&args[0]) || !IsArray(&args[1])) {
    Error_Raise("Illegal argument type expected array");
    return;
  }
  // Both inputs are copied into locals and the product goes to a third, so the result array may be
  // the same array as either input.
  Matrix4 a, b, out;
  if (!ReadMatrix(&args[0], &a) || !ReadMatrix(&args[1], &b)) {
    Error_Raise("Illegal matrix expected array with 16 elements");
    return;
  }
  Matrix_Multiply(&out, &a, &b);
  Deliver(result, args, argc, 2, out, "matrix_multiply");
}

void F_MatrixInverse(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  if (argc != 1 && argc != 2) {
    Error_Raise("matrix_inverse: Illegal argument count expected 1 got %d", argc);
    return;
  }
  if (!IsArray(&args[0])) {
    Error_Raise("matrix_inverse: Illegal argument type expected array");
    return;
  }
  Matrix4 m;
  if (!ReadMatrix(&args[0], &m)) {
    Error_Raise("matrix_inverse: Illegal matrix expected array with 16 elements");
    return;
  }
  // Matrix_Invert works on the local copy. When it fails the script gets undefined, and a result
  // array, if given, keeps its contents. What `result` held is released before its kind is
  // overwritten.
  if (!Matrix_Invert(&m)) {
    RValue_Free(&result);
    result.kind = kValueUndefined;
    result.i64 = 0;
    return;
  }
  Deliver(result, args, argc, 1, m, "matrix_inverse");
}

// Multiplies a point, as a row vector, by a matrix. With 4 arguments w is 1 and three numbers come
// back; a fifth argument supplies w and makes it four numbers; a sixth may be a 4-element array
// that receives them.
void F_MatrixTransformVertex(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  if (argc < 4 || argc > 6) return;
  if (!IsArray(&args[0])) {
    Error_Raise("Illegal argument type");
    return;
  }
  Matrix4 m;
  if (!ReadMatrix(&args[0], &m)) {
    Error_Raise("Illegal argument type");
    return;
  }
  float p[4] = {F(args, 1), F(args, 2), F(args, 3), 1.0f};
  int n = 3;
  if (argc >= 5) {
    n = 4;
    // An undefined fifth argument keeps w at 1 but still gives four numbers, so a caller can pass
    // a result array without choosing w.
    if ((args[4].kind & kKindWordMask) != kValueUndefined) p[3] = F(args, 4);
  }
  float o[4];
  // Row-vector order puts the translation in elements 12 to 14. For the point (1, 2, 3) and an
  // identity with m[12] = 10, o[0] is 1*1 + 2*0 + 3*0 + 1*10 = 11.
  for (int c = 0; c < 4; c++) o[c] = p[0] * m.m[c] + p[1] * m.m[4 + c] + p[2] * m.m[8 + c] + p[3] * m.m[12 + c];
  if (argc == 6 && IsArray(&args[5])) {
    if (args[5].arr->length != 4) {
      Error_Raise("matrix_transform_vertex::Illegal result matrix, expecting an array with 4 elements");
      return;
    }
    WriteReals(&args[5], o, 4);
    return;
  }
  NewReals(result, o, n);
}

void F_MatrixStackPush(RValue&, CInstance*, CInstance*, int argc, RValue* args) {
  // Index 50 is the last entry, so a push at that depth is refused before g_top + 1 could pass the
  // end of the array.
  if (g_top >= kMatrixStackEntries - 1) {
    Error_Raise("matrix_stack_push() - stack is full");
    return;
  }
  if (argc == 0) {
    // Without an argument the top is duplicated, so a script can replace the copy with
    // matrix_stack_set and pop back to the earlier matrix.
    g_stack[g_top + 1] = g_stack[g_top];
    g_top++;
    return;
  }
  // The argument is checked before the stack grows, so a refused push leaves
  // the depth as it was.
  if (!IsArray(&args[0])) {
    Error_Raise("matrix_stack_push() - argument must be matrix");
    return;
  }
  Matrix4 m;
  if (!ReadMatrix(&args[0], &m)) {
    Error_Raise("matrix_stack_push() - matrix not valid");
    return;
  }
  // The new matrix is the first operand and the old top the second; swapping them would change how
  // nested transforms combine. The product goes into the next slot, so the old top is intact for a
  // later pop.
  Matrix_Multiply(&g_stack[g_top + 1], &m, &g_stack[g_top]);
  g_top++;
}

// At the bottom there is nothing to remove, so entry 0 is reset to the identity instead, which
// also discards a matrix that matrix_stack_set put there.
void F_MatrixStackPop(RValue&, CInstance*, CInstance*, int, RValue*) {
  if (g_top > 0) {
    g_top--;
  } else {
    Matrix_Identity(&g_stack[0]);
  }
}

void F_MatrixStackSet(RValue&, CInstance*, CInstance*, int argc, RValue* args) {
  if (argc != 1 || !IsArray(&args[0])) {
    Error_Raise("matrix_stack_set() - expects matrix");
    return;
  }
  Matrix4 m;
  if (!ReadMatrix(&args[0], &m)) {
    Error_Raise("matrix_stack_set() - Illegal matrix");
    return;
  }
  // Overwrites the top without combining it with the entry below, unlike a push.
  g_stack[g_top] = m;
}

// Entries above 0 keep their old values. That does no harm because a push writes its slot before
// the slot becomes the top.
void F_MatrixStackClear(RValue&, CInstance*, CInstance*, int, RValue*) {
  g_top = 0;
  Matrix_Identity(&g_stack[0]);
}

void F_MatrixStackTop(RValue& result, CInstance*, CInstance*, int, RValue*) { NewReals(result, g_stack[g_top].m, 16); }

// Reports depth, not contents: the answer is still 1 after matrix_stack_set has replaced the
// bottom matrix.
void F_MatrixStackIsEmpty(RValue& result, CInstance*, CInstance*, int, RValue*) {
  RValue_Free(&result);
  RValue_FromReal(&result, g_top == 0 ? 1.0 : 0.0);
}

}  // namespace

// Resets the depth as well, so calling it again drops whatever scripts have stacked.
void Matrix_RegisterBuiltins() {
  Matrix_Identity(&g_stack[0]);
  g_top = 0;
  Function_Add("matrix_get", F_MatrixGet, -1, 1);
  Function_Add("matrix_set", F_MatrixSet, 2, 1);
  Function_Add("matrix_build_identity", F_MatrixBuildIdentity, 0, 1);
  Function_Add("matrix_build", F_MatrixBuild, -1, 1);
  Function_Add("matrix_build_lookat", F_MatrixBuildLookAt, -1, 1);
  Function_Add("matrix_build_projection_ortho", F_MatrixBuildOrtho, -1, 1);
  Function_Add("matrix_build_projection_perspective", F_MatrixBuildPerspective, -1, 1);
  Function_Add("matrix_build_projection_perspective_fov", F_MatrixBuildPerspectiveFov, -1, 1);
  Function_Add("matrix_multiply", F_MatrixMultiply, -1, 1);
  Function_Add("matrix_inverse", F_MatrixInverse, -1, 1);
  Function_Add("matrix_transform_vertex", F_MatrixTransformVertex, 4, 1);
  Function_Add("matrix_stack_push", F_MatrixStackPush, 0, 1);
  Function_Add("matrix_stack_pop", F_MatrixStackPop, 0, 1);
  Function_Add("matrix_stack_set", F_MatrixStackSet, 1, 1);
  Function_Add("matrix_stack_clear", F_MatrixStackClear, 0, 1);
  Function_Add("matrix_stack_top", F_MatrixStackTop, 0, 1);
  Function_Add("matrix_stack_is_empty", F_MatrixStackIsEmpty, 0, 1);
}
