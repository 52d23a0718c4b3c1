// The shader built-ins as scripts call them: choosing and reporting the
// shader, uniform writes of every form reaching the shader's values, their
// argument errors, texture arguments, and a uniform drawn through a native
// test program.
#include "drawing/shader_builtins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/array.h"
#include "core/function_table.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "corelib/buffer.h"
#include "corelib/buffer_table.h"
#include "gfx/clear.h"
#include "gfx/gpu_texture.h"
#include "gfx/matrix.h"
#include "gfx/readback.h"
#include "gfx/render_state.h"
#include "support/test_values.h"
#include "gfx/shader_fixture.h"

using namespace testvalues;
using namespace shaderfixture;

namespace {

// Calls the shader built-ins by name against the shaders a ShaderRig sets up, and compares the
// results with stored uniform values, stage textures and drawn pixels. The rig starts before the
// built-ins are registered and stops last, after arguments, buffers and the function table have
// been released. Uniform writes go to the current shader, while Uniform and the checks read kTint,
// so a test sets kTint before it writes. Arguments passed to Call are collected in keep and freed
// in TearDown, so arrays and strings stay valid for the whole test.
class ShaderBuiltinsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.Start(4, 2);
    Function_FreeTable();
    Shader_RegisterBuiltins();
  }
  void TearDown() override {
    for (RValue& v : keep) RValue_Free(&v);
    Buffer_FreeAll();
    Function_FreeTable();
    rig.Stop();
  }

  RValue Call(const char* name, std::vector<RValue> args = {}) {
    int32_t id = -1;
    EXPECT_TRUE(Function_Find(name, &id)) << name;
    RValue result = Undef();
    // The failed lookup is already recorded; this return keeps -1 from indexing the table.
    if (id < 0) return result;
    // The pointer is restored after the routine so that the built-in seen as current does not
    // outlast its call.
    BuiltinFunction* saved = g_pCurrentBuiltin;
    g_pCurrentBuiltin = &g_BuiltinFunctions[id];
    g_BuiltinFunctions[id].routine(result, nullptr, nullptr, int32_t(args.size()), args.data());
    g_pCurrentBuiltin = saved;
    // The routine was given plain copies, so freeing them is left to TearDown. A value passed
    // through Call must not be freed by the test as well.
    for (RValue& a : args) keep.push_back(a);
    return result;
  }
  double Real(const char* name, std::vector<RValue> args = {}) {
    RValue r = Call(name, std::move(args));
    // The kind is checked before the number is used, so a reference or an undefined result is
    // reported instead of being read as a number.
    EXPECT_EQ(r.kind, kValueNumber) << name;
    return r.real;
  }
  RValue List(std::vector<double> v) {
    RValue r = Arr(Array_Create());
    for (size_t i = 0; i < v.size(); i++) {
      RValue n = Num(v[i]);
      Array_SetElement(&r, &n, nullptr, int32_t(i));
    }
    return r;
  }
  // Looks the handle up in kTint whichever shader is current, so it means something only for
  // writes made while kTint is set.
  int32_t Uniform(const char* name) { return Shader_GetUniformHandle(Shader_Get(kTint), name); }

  ShaderRig rig;
  std::vector<RValue> keep;
};

}  // namespace

TEST_F(ShaderBuiltinsTest, SelectionReportingAndTheFailurePath) {
  // With no shader chosen the result is the plain number -1, whereas a chosen shader comes back as
  // a reference.
  EXPECT_EQ(Real("shader_current"), -1);
  Call("shader_set", {Num(-1)});
  EXPECT_EQ(Shader_Current(), nullptr);

  Call("shader_set", {Ref(kRefShader, kTint)});
  // Reported before anything is drawn, as a shader reference.
  RValue cur = Call("shader_current");
  EXPECT_EQ(cur.kind, kValueRef);
  // A reference packs its kind in the high 32 bits and the index in the low 32. Going through
  // unsigned types keeps a sign bit from spreading into the other half.
  EXPECT_EQ(cur.i64, int64_t(uint64_t(uint32_t(kRefShader)) << 32 | kTint));
  EXPECT_EQ(Shader_Current(), Shader_Get(kTint));

  RaisedCapture raised;
  Call("shader_set", {Num(kEmpty)});  // an empty slot leaves the pending shader
  Call("shader_set", {Num(99)});
  EXPECT_EQ(Shader_Current(), Shader_Get(kTint));
  Call("shader_set", {Num(kForeign)});  // a data-file shader: its error, every time it is set
  // Three refused calls must give exactly these two messages, in this order.
  EXPECT_EQ(raised.messages,
            (std::vector<std::string>{"Illegal shader handle", "Vertex shader not compatible with this device"}));
  EXPECT_TRUE(rig.debug.Has("\"fx_waves_shader\" is compiled for another device"));

  Call("shader_reset");
  EXPECT_EQ(Real("shader_current"), -1);
  EXPECT_EQ(Shader_Current(), nullptr);

  RValue name = Call("shader_get_name", {Num(kInvert)});
  ASSERT_EQ(name.kind, kValueString);
  EXPECT_STREQ(RValue_GetStringOrEmpty(&name), "fx_invert_shader");
  RValue_Free(&name);
  EXPECT_EQ(Call("shader_get_name", {Num(kEmpty)}).kind, kValueUndefined);
  // One entry for each of the five slots: the empty slot and the one built for another device
  // count as not compiled.
  const double compiled[] = {1, 1, 0, 0, 0};
  for (int32_t id = 0; id < 5; id++) EXPECT_EQ(Real("shader_is_compiled", {Num(id)}), compiled[id]) << id;
  EXPECT_EQ(Real("shader_get_uniform", {Num(kEmpty), Str("colour")}), -1);
  EXPECT_GE(Real("shader_get_uniform", {Num(kTint), Str("colour")}), 0);
  // A sampler index is the texture stage number, so the second sampler of kTint gives 1; a shader
  // that cannot be used here gives -1.
  EXPECT_EQ(Real("shader_get_sampler_index", {Num(kTint), Str("extra")}), 1);
  EXPECT_EQ(Real("shader_get_sampler_index", {Num(kForeign), Str("extra")}), -1);
  EXPECT_EQ(Real("shaders_are_supported"), 1);
}

TEST_F(ShaderBuiltinsTest, UniformWritesReachTheCurrentShader) {
  Call("shader_set", {Num(kTint)});
  // The uniform holds four floats, so the fifth value, 9, must be dropped. Reading five floats
  // back shows that the next one is still 0.
  Call("shader_set_uniform_f", {Num(Uniform("colour")), Num(0.25), Num(0.5), Num(0.75), Num(1), Num(9)});
  EXPECT_EQ(ShaderRig::Floats(kTint, "colour", 5), (std::vector<float>{0.25f, 0.5f, 0.75f, 1, 0}));
  // Conversion to int cuts towards zero: -7.9 becomes -7, not -8.
  Call("shader_set_uniform_i", {Num(Uniform("level")), Num(-7.9)});
  EXPECT_EQ(ShaderRig::Ints(kTint, "level", 1)[0], -7);
  // Compiled code's entries write as the built-ins do.
  std::vector<RValue> f = {Num(Uniform("colour")), Num(0.5), Num(0.125)};
  Shader_SetUniformFValues(int32_t(f.size()), f.data());
  EXPECT_EQ(ShaderRig::Floats(kTint, "colour", 3), (std::vector<float>{0.5f, 0.125f, 0.75f}));
  std::vector<RValue> i = {Num(Uniform("level")), Num(12.7)};
  Shader_SetUniformIValues(int32_t(i.size()), i.data());
  EXPECT_EQ(ShaderRig::Ints(kTint, "level", 1)[0], 12);

  // Every element of a float array starts a new register of four floats, so element i is found at
  // float 4 * i.
  Call("shader_set_uniform_f_array", {Num(Uniform("list")), List({1, 2, 3})});
  std::vector<float> regs = ShaderRig::Floats(kTint, "list", 13);
  EXPECT_EQ(regs[0], 1);
  EXPECT_EQ(regs[4], 2);  // one register per element
  EXPECT_EQ(regs[8], 3);
  EXPECT_EQ(regs[12], 0);
  Call("shader_set_uniform_i_array", {Num(Uniform("list")), List({5, 6})});
  EXPECT_EQ(ShaderRig::Ints(kTint, "list", 5)[4], 6);

  // From a buffer at an offset, without moving its cursor.
  int32_t b = Buffer_Create(16, 0, 1);
  IBuffer* buf = Buffer_Get(b);
  // The floats 10 to 13 sit at bytes 0, 4, 8 and 12, so reading three from offset 4 gives 11, 12
  // and 13.
  for (int i = 0; i < 4; i++) {
    RValue f = Num(10 + i);
    buf->Poke(4 * i, buffer_f32, &f);
  }
  Call("shader_set_uniform_f_buffer", {Num(Uniform("colour")), Num(b), Num(4), Num(3)});
  EXPECT_EQ(ShaderRig::Floats(kTint, "colour", 3), (std::vector<float>{11, 12, 13}));
  EXPECT_EQ(buf->m_cursor, 0u);

  // Twenty elements make one matrix; the world matrix goes by itself.
  std::vector<double> twenty;
  // Twenty is one whole matrix of 16 plus 4 left-over numbers, which are dropped.
  for (int i = 0; i < 20; i++) twenty.push_back(i);
  Call("shader_set_uniform_matrix_array", {Num(Uniform("mat")), List(twenty)});
  std::vector<float> m = ShaderRig::Floats(kTint, "mat", 16);
  // Input element 4 is row 1, column 0, and after the transpose it sits at index 1. Element 15 is
  // on the diagonal and stays where it is.
  EXPECT_EQ(m[1], 4);  // transposed into registers
  EXPECT_EQ(m[15], 15);
  Matrix4 world;
  Matrix_Identity(&world);
  // Element 12 is the x translation, and the same transpose moves it to index 3.
  world.m[12] = 42;
  GR_SetMatrix(MATRIX_WORLD, world);
  Call("shader_set_uniform_matrix", {Num(Uniform("mat"))});
  EXPECT_EQ(ShaderRig::Floats(kTint, "mat", 4)[3], 42);

  // A handle of no uniform of the current shader writes nothing and says nothing.
  RaisedCapture raised;
  Call("shader_set_uniform_f", {Num(-1), Num(3)});
  Call("shader_set_uniform_f_array", {Num(77), List({1})});
  EXPECT_TRUE(raised.messages.empty());
}

TEST_F(ShaderBuiltinsTest, ArgumentErrorsWriteNothing) {
  Call("shader_set", {Num(kTint)});
  // This must be the first buffer, because the table below expects b + 1 to be reported as index
  // 1. That holds because TearDown frees the buffers of earlier tests.
  int32_t b = Buffer_Create(16, 0, 1);
  std::vector<double> many(5, 1.0);
  struct Case {
    const char* name;
    std::vector<RValue> args;
    std::string message;
  };
  // The limits come from the sizes in play: colour holds four values, level one, a matrix needs
  // 16, and the buffer is 16 bytes long. Offset 4 with 4 floats would end at byte 20, so it is
  // refused.
  std::vector<Case> cases = {
      {"shader_get_uniform", {Num(9), Str("colour")}, "shader_get_uniform argument 1 invalid reference to (shader) - requested 9 max is 5"},
      {"shader_set_uniform_f_array", {Num(Uniform("colour")), Num(3)}, "Illegal argument type"},
      {"shader_set_uniform_i_array", {Num(Uniform("colour")), List({})}, "Illegal array count"},
      {"shader_set_uniform_f_array", {Num(Uniform("colour")), List(many)},
       "shader_set_uniform_f_array: Array too large for shader"},
      {"shader_set_uniform_i_array", {Num(Uniform("level")), List({1, 2})},
       "shader_set_uniform_i_array: Array too large for shader"},
      {"shader_set_uniform_f_buffer", {Num(Uniform("colour")), Num(b + 1), Num(0), Num(1)}, "Illegal Buffer Index 1"},
      {"shader_set_uniform_f_buffer", {Num(Uniform("colour")), Num(b), Num(-4), Num(1)}, "Illegal Buffer Offset -4"},
      {"shader_set_uniform_f_buffer", {Num(Uniform("colour")), Num(b), Num(0), Num(0)},
       "Illegal Buffer Count 0. Trying to read outside of the buffer."},
      {"shader_set_uniform_f_buffer", {Num(Uniform("colour")), Num(b), Num(4), Num(4)},
       "Illegal Buffer Count 4. Trying to read outside of the buffer."},
      // 4 x count wraps in 32 bits to 0: still far outside the buffer.
      {"shader_set_uniform_f_buffer", {Num(Uniform("colour")), Num(b), Num(8), Num(1073741824)},
       "Illegal Buffer Count 1073741824. Trying to read outside of the buffer."},
      {"shader_set_uniform_matrix_array", {Num(Uniform("mat")), List(std::vector<double>(15, 1.0))}, "Illegal array count"},
      {"texture_set_stage", {Num(0), Ref(kRefShader, 0)},
       "texture_set_stage argument 2 incorrect type (ref) expecting a Number or Pointer"},
      {"texture_set_stage", {Num(8), Num(-1)}, "texture_set_stage() - stage 8 out of range (0 to 7)"},
      {"texture_set_stage", {Num(-1), Num(-1)}, "texture_set_stage() - stage -1 out of range (0 to 7)"},
  };
  for (Case& c : cases) {
    // Taken before the call so that a partial write is noticed even when the right message was
    // raised.
    std::vector<float> before = ShaderRig::Floats(kTint, "colour", 4);
    RaisedCapture raised;
    Call(c.name, c.args);
    EXPECT_EQ(raised.messages, std::vector<std::string>{c.message}) << c.name;
    EXPECT_EQ(ShaderRig::Floats(kTint, "colour", 4), before) << c.name;
  }
}

TEST_F(ShaderBuiltinsTest, TextureArgumentsResolveOnlyKnownTextures) {
  const uint8_t px[8 * 4 * 4] = {};
  int tex = GR_Texture_CreateFromPixels(8, 4, px, sizeof px, 6, 0);
  ASSERT_GE(tex, 0);
  const TextureEntry* e = GR_Texture_Exists(tex);
  EXPECT_EQ(Real("texture_get_texel_width", {Num(tex)}), e->recipWidth);
  EXPECT_EQ(Real("texture_get_texel_height", {Num(tex)}), e->recipHeight);
  // Unknown textures read as 1, so this proves that the lookups above did not simply return that
  // fallback.
  EXPECT_NE(e->recipWidth, 1.0f);
  // -1, a freed index and a pointer to no texture-page entry read 1 and are
  // never dereferenced.
  uint8_t junk[64];
  // Bytes of 0xFF would give wild pointers and sizes if this block were read as a texture entry,
  // so following it would most likely crash or give a value other than 1.
  std::memset(junk, 0xFF, sizeof junk);
  for (RValue v : {Num(-1), Num(tex + 50), Ptr(reinterpret_cast<uintptr_t>(junk))}) {
    EXPECT_EQ(Real("texture_get_texel_width", {v}), 1);
  }

  Call("texture_set_stage", {Num(3), Num(tex)});
  EXPECT_EQ(GR_D3D_StageTexture(3), GR_Texture_GetGPU(tex));
  Call("texture_set_stage", {Num(3), Ptr(reinterpret_cast<uintptr_t>(junk))});  // nothing happens
  EXPECT_EQ(GR_D3D_StageTexture(3), GR_Texture_GetGPU(tex));
  // -1 empties the stage, unlike an unknown pointer, which leaves the earlier texture bound.
  Call("texture_set_stage", {Num(3), Num(-1)});
  EXPECT_EQ(GR_D3D_StageTexture(3), nullptr);
}

TEST_F(ShaderBuiltinsTest, AUniformSetByScriptIsWhatTheShaderDraws) {
  // A white texel drawn with a white tint adds no colour of its own, so the pixels show what the
  // shader does.
  const uint8_t white[4] = {255, 255, 255, 255};
  int tex = GR_Texture_CreateFromPixels(1, 1, white, 4, 6, 0);
  GR_D3D_BeginFrame();
  GR_D3D_Clear(0xFF000000, 1.0f, 0, 7);
  Call("shader_set", {Num(kTint)});
  Call("shader_set_uniform_f", {Num(Uniform("colour")), Num(1), Num(0.5), Num(0), Num(1)});
  ASSERT_TRUE(GR_Texture_DrawExt(tex, 0, 0, 0, 0, 2, 2, 0, 0xFFFFFF, 1));
  // The reset falls between the two draws: the left quad has to keep the script's colour although
  // the frame ends later, and the right one must not pick it up.
  Call("shader_reset");
  ASSERT_TRUE(GR_Texture_DrawExt(tex, 0, 0, 2, 0, 2, 2, 0, 0xFFFFFF, 1));
  GR_D3D_EndFrame(false);
  // Pixels are 4 bytes each, so block[0] belongs to the left quad and block[8], pixel 2, to the
  // right one.
  auto block = GR_D3D_ReadScreenPixels(0, 0, 4, 1, nullptr);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[0], 255);
  // 0.5 * 255 is 127.5, which may round either way, hence the tolerance of 1.
  EXPECT_NEAR(block[1], 128, 1);
  EXPECT_EQ(block[2], 0);
  EXPECT_EQ(block[8], 255);  // after the reset the built-in shader draws white
  EXPECT_EQ(block[9], 255);
}
