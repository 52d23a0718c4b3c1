// The shader built-ins (see shader_builtins.h).
#include "drawing/shader_builtins.h"

#include <cstring>
#include <vector>

#include "core/arg_getters.h"
#include "core/array.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "corelib/buffer.h"
#include "corelib/buffer_table.h"
#include "drawing/draw_primitives.h"
#include "gfx/gpu_texture.h"
#include "gfx/matrix.h"
#include "gfx/shader.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"

namespace {

constexpr int kStages = 8;

// Releases what the result held before writing the number, so a string or array left in it does
// not leak.
void SetReal(RValue& result, double d) {
  RValue_Free(&result);
  RValue_FromReal(&result, d);
}

// A shader argument checked against the table; -1 (after the getter's report)
// when it is outside it.
int32_t ShaderArg(RValue* args) {
  // The getter's answer is checked again here, so callers can rely on getting either -1 or an
  // index below Shader_Count().
  int32_t count = Shader_Count();
  int32_t id = Arg_GetRefIndex(args, 0, kRefShader, count, static_cast<void* const*>(nullptr), false, false);
  return id >= 0 && id < count ? id : -1;
}

// The common first steps of every uniform write.
void BeforeUniformWrite() {
  // The flush comes first, so vertices already batched are drawn with the shader and uniform
  // values they were queued under. The commit follows, so the coming write reaches the newly
  // chosen shader and not the one being replaced.
  VertexBuilder_Flush();
  if (Shader_PendingChanged()) Shader_CommitPending();
}

// The array of argument `index`, or null after "Illegal argument type".
RefCountedArray* ArrayArg(RValue* args, int32_t index) {
  const RValue& v = args[index];
  // The null test matters as well as the kind: a value can be marked as an array yet carry no
  // array pointer, and callers read length directly from what is returned.
  if ((v.kind & kKindWordMask) != kValueArray || v.arr == nullptr) {
    Error_RaiseText("Illegal argument type");
    return nullptr;
  }
  return v.arr;
}

// False (after the report) when the current shader's uniform holds fewer
// values than asked for; checked before anything is allocated.
bool FitsUniform(int32_t handle, int64_t count, const char* error) {
  int64_t capacity = Shader_UniformCapacity(handle);
  if (capacity < 0) return false;  // not a uniform of the current shader: nothing to do
  // A count equal to the capacity passes: with room for 8 values, 8 are written and 9 raise the
  // error.
  if (count > capacity) {
    Error_RaiseText(error);
    return false;
  }
  return true;
}

// Takes a shader handle or -1, which selects no shader. The change is first recorded as pending
// and then committed at once if it differs from what is active. An index outside the table raises
// an error and leaves the current shader alone, and so does an empty table entry, without an
// error.
void F_ShaderSet(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  int32_t id = Arg_GetHandle(args, 0, kRefShader, false);
  if (id == -1) {
    Shader_SetPending(nullptr);
  } else if (id < -1 || id >= Shader_Count()) {
    Error_RaiseText("Illegal shader handle");
    return;
  } else if (ShaderRecord* r = Shader_Get(id)) {
    Shader_SetPending(r);
  }
  if (Shader_PendingChanged()) Shader_CommitPending();
}

void F_ShaderGetName(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  int32_t id = ShaderArg(args);
  if (ShaderRecord* r = Shader_Get(id)) {
    RValue_Free(&result);
    RValue_CreateString(&result, r->name.c_str());
  }
}

// Flushes before dropping the shader, so geometry already batched is drawn with the shader it was
// meant for.
void F_ShaderReset(RValue&, CInstance*, CInstance*, int32_t, RValue*) {
  VertexBuilder_Flush();
  Shader_SetPending(nullptr);
  if (Shader_PendingChanged()) Shader_CommitPending();
}

void F_ShaderCurrent(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  ShaderRecord* p = Shader_Pending();
  // Looks the pending record up again by its index: if the table no longer holds this same record
  // there, the script gets -1 and not a reference to some other shader.
  if (p == nullptr || Shader_Get(p->index) != p) {
    SetReal(result, -1);
    return;
  }
  RValue_Free(&result);
  // A reference packs its type in the high 32 bits and the index in the low 32. The casts through
  // uint32_t keep a sign extension of the index from spilling into the type half.
  result.i64 = int64_t(uint64_t(uint32_t(kRefShader)) << 32 | uint32_t(p->index));
  result.flags = 0;
  result.kind = kValueRef;
}

void F_ShaderGetUniform(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  int32_t id = ShaderArg(args);
  if (id < 0) return;
  ShaderRecord* r = Shader_Get(id);
  // An empty table entry gives -1, while an index outside the table has already returned with the
  // result untouched.
  SetReal(result, r ? Shader_GetUniformHandle(r, Arg_GetString(args, 1)) : -1);
}

void F_ShaderGetSamplerIndex(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  int32_t id = ShaderArg(args);
  if (id < 0) return;
  ShaderRecord* r = Shader_Get(id);
  SetReal(result, r ? Shader_GetSamplerSlot(r, Arg_GetString(args, 1)) : -1);
}

// shader_set_uniform_i / _f: the handle, then 1 to 4 values (more are unused).
template <bool kInt>
void F_SetUniformValues(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // Passes the whole argument list on, handle included, so the shader module itself picks out the
  // handle and the values.
  if (kInt) Shader_SetUniformIValues(argc, args);
  else Shader_SetUniformFValues(argc, args);
}

// Runs its checks in a fixed order: array type, then a count above 0, then the uniform's capacity.
// The vector is allocated after these, so a huge array is refused before memory is taken for it.
void F_SetUniformIArray(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  BeforeUniformWrite();
  int32_t handle = Arg_GetInt32(args, 0);
  RefCountedArray* a = ArrayArg(args, 1);
  if (a == nullptr) return;
  if (a->length <= 0) {
    Error_RaiseText("Illegal array count");
    return;
  }
  if (!FitsUniform(handle, a->length, "shader_set_uniform_i_array: Array too large for shader")) return;
  std::vector<int32_t> values(size_t(a->length));
  for (int32_t i = 0; i < a->length; i++) values[size_t(i)] = Arg_GetInt32(a->items, i);
  Shader_SetUniformIArray(handle, a->length, values.data());
}

void F_SetUniformFArray(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  BeforeUniformWrite();
  int32_t handle = Arg_GetInt32(args, 0);
  RefCountedArray* a = ArrayArg(args, 1);
  if (a == nullptr) return;
  if (a->length <= 0) {
    Error_RaiseText("Illegal array count");
    return;
  }
  if (!FitsUniform(handle, a->length, "shader_set_uniform_f_array: Array too large for shader")) return;
  // Four zeros past the end, for packings that read a whole last register.
  std::vector<float> values(size_t(a->length) + 4, 0.0f);
  for (int32_t i = 0; i < a->length; i++) values[size_t(i)] = Arg_GetFloat(a->items, i);
  // Passes the array's own length, not the vector's: the four padding zeros may be read but are
  // not counted as values.
  Shader_SetUniformFArray(handle, a->length, values.data());
}

// Reads count 32-bit floats from a buffer, starting at a byte offset, and writes them as one
// array. The offset, count and capacity checks come before the allocation.
void F_SetUniformFBuffer(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  BeforeUniformWrite();
  int32_t handle = Arg_GetInt32(args, 0);
  int32_t index = -1;
  IBuffer* buffer = Buffer_FromArg(args, 1, &index);
  if (buffer == nullptr) return;
  int32_t offset = Arg_GetInt32(args, 2);
  int32_t count = Arg_GetInt32(args, 3);
  if (offset < 0) {
    Error_Raise("Illegal Buffer Offset %d", offset);
    return;
  }
  // In 64 bits: offset + 4 x count must not wrap past the check.
  if (count <= 0 || int64_t(offset) + 4 * int64_t(count) > int64_t(buffer->m_size)) {
    Error_Raise("Illegal Buffer Count %d. Trying to read outside of the buffer.", count);
    return;
  }
  if (!FitsUniform(handle, count, "shader_set_uniform_f_array: Array too large for shader")) return;
  std::vector<float> values(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; i++) {
    // The value starts as 0.0, so an element that Peek leaves unwritten goes to the shader as
    // zero.
    RValue v{};
    RValue_FromReal(&v, 0.0);
    buffer->Peek(int64_t(offset) + 4 * int64_t(i), buffer_f32, &v);
    values[size_t(i)] = float(v.real);
    RValue_Free(&v);
  }
  Shader_SetUniformFArray(handle, count, values.data());
}

// Uploads the current world matrix as it stands at the moment of the call; a later change to that
// matrix needs another call.
void F_SetUniformMatrix(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  BeforeUniformWrite();
  int32_t handle = Arg_GetInt32(args, 0);
  Shader_SetUniformMatrices(handle, 1, GR_GetMatrixPtr(MATRIX_WORLD)->m);
}

void F_SetUniformMatrixArray(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  BeforeUniformWrite();
  int32_t handle = Arg_GetInt32(args, 0);
  RefCountedArray* a = ArrayArg(args, 1);
  if (a == nullptr) return;
  if (a->length < 16) {
    Error_RaiseText("Illegal array count");
    return;
  }
  // Whole matrices count and leftovers are dropped: 40 values give 2 matrices, and the last 8 are
  // not read.
  int32_t matrices = a->length / 16;
  if (Shader_UniformCapacity(handle) < 0) return;
  std::vector<float> values(size_t(matrices) * 16);
  for (int32_t i = 0; i < matrices * 16; i++) values[size_t(i)] = Arg_GetFloat(a->items, i);
  Shader_SetUniformMatrices(handle, matrices, values.data());
}

void F_ShaderIsCompiled(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  int32_t id = ShaderArg(args);
  if (id < 0) return;
  ShaderRecord* r = Shader_Get(id);
  // An empty table entry reads 0, like a shader with an error.
  SetReal(result, r != nullptr && !r->hasError ? 1.0 : 0.0);
}

void F_ShadersAreSupported(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { SetReal(result, 1.0); }

// Refuses a reference before any conversion, since texture arguments must be a number or pointer.
// The resolved kind then decides: a usable texture is bound, an unusable index unbinds the stage,
// and kNothing changes nothing.
void F_TextureSetStage(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  if ((args[1].kind & kKindWordMask) == kValueRef) {
    Error_RaiseText("texture_set_stage argument 2 incorrect type (ref) expecting a Number or Pointer");
    return;
  }
  int32_t stage = Arg_GetInt32(args, 0);
  if (stage < 0 || stage >= kStages) {
    Error_Raise("texture_set_stage() - stage %d out of range (0 to 7)", stage);
    return;
  }
  int texture = -1;
  TextureArgKind kind = Shader_ResolveTextureArg(Arg_GetNumberOrPtr(args, 1), &texture);
  // Returns before the flush, so an unknown pointer neither breaks the batch nor disturbs what the
  // stage has bound.
  if (kind == TextureArgKind::kNothing) return;
  // Vertices already batched must be drawn with the old texture before the stage changes.
  VertexBuilder_Flush();
  Shader_BindStageTexture(stage, kind == TextureArgKind::kUsable ? texture : -1);
}

template <bool kWidth>
void F_TexelSize(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  int texture = -1;
  double size = 1.0;
  if (Shader_ResolveTextureArg(Arg_GetNumberOrPtr(args, 0), &texture) == TextureArgKind::kUsable) {
    // Reads the reciprocal size stored in the texture entry; any argument that does not resolve to
    // a usable texture keeps the 1.0 set above.
    if (const TextureEntry* e = GR_Texture_Exists(texture)) size = kWidth ? e->recipWidth : e->recipHeight;
  }
  SetReal(result, size);
}

// Being in the table is not enough: the texture must also load, and the test may trigger that
// load.
bool Usable(int index) {
  return GR_Texture_Exists(index) != nullptr && GR_Texture_EnsureLoaded(index, false, false, false, true);
}

}  // namespace

// Tries the low 32 bits as an index, then sorts out the rest. Writes *texture just for kUsable, so
// callers set their own default first.
TextureArgKind Shader_ResolveTextureArg(int64_t value, int* texture) {
  int low = int(int32_t(uint32_t(uint64_t(value))));
  if (Usable(low)) {
    *texture = low;
    return TextureArgKind::kUsable;
  }
  // Values below the table size can't be pointers, so they are reported as bad indices. This
  // covers negative numbers too, such as -5.
  if (value == -1 || value < int64_t(GR_Texture_Count())) return TextureArgKind::kUnusableIndex;
  // Only a texture-page entry the engine handed out is ever read.
  if (!Graphics_IsKnownTPE(value)) return TextureArgKind::kNothing;
  int page = TPE_Texture(reinterpret_cast<const TPE*>(static_cast<uintptr_t>(value)));
  if (!Usable(page)) return TextureArgKind::kNothing;
  *texture = page;
  return TextureArgKind::kUsable;
}

void Shader_BindStageTexture(int stage, int texture) {
  // Repeats the stage check because other modules can call this without going through
  // texture_set_stage; an out-of-range stage is ignored.
  if (stage < 0 || stage >= kStages) return;
  GR_D3D_SetTexture(stage, texture >= 0 ? GR_Texture_GetGPU(texture) : nullptr);
}

// The third argument is the number of script arguments. The two uniform setters with a varying
// number of values use -1 and work from argc.
void Shader_RegisterBuiltins() {
  Function_Add("shader_set", F_ShaderSet, 1, 1);
  Function_Add("shader_get_name", F_ShaderGetName, 1, 1);
  Function_Add("shader_reset", F_ShaderReset, 1, 1);
  Function_Add("shader_current", F_ShaderCurrent, 0, 1);
  Function_Add("shader_get_uniform", F_ShaderGetUniform, 2, 1);
  Function_Add("shader_get_sampler_index", F_ShaderGetSamplerIndex, 2, 1);
  Function_Add("shader_set_uniform_i", F_SetUniformValues<true>, -1, 1);
  Function_Add("shader_set_uniform_i_array", F_SetUniformIArray, 2, 1);
  Function_Add("shader_set_uniform_f", F_SetUniformValues<false>, -1, 1);
  Function_Add("shader_set_uniform_f_array", F_SetUniformFArray, 2, 1);
  Function_Add("shader_set_uniform_f_buffer", F_SetUniformFBuffer, 4, 1);
  Function_Add("shader_set_uniform_matrix", F_SetUniformMatrix, 1, 1);
  Function_Add("shader_set_uniform_matrix_array", F_SetUniformMatrixArray, 2, 1);
  Function_Add("shader_is_compiled", F_ShaderIsCompiled, 1, 1);
  Function_Add("shaders_are_supported", F_ShadersAreSupported, 0, 1);
  Function_Add("texture_set_stage", F_TextureSetStage, 2, 1);
  Function_Add("texture_get_texel_width", F_TexelSize<true>, 1, 1);
  Function_Add("texture_get_texel_height", F_TexelSize<false>, 1, 1);
}
