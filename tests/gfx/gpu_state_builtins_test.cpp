// The GPU-state built-ins as scripts call them: the blend-mode table and its
// read-back, blend equations, the render and sampler state accessors, the
// argument errors, the state stack and its ds_map form, fog, scissor, and the
// registration list.
#include "gfx/gpu_state_builtins.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/function_table.h"
#include "core/object.h"
#include "core/rvalue.h"
#include "core/value_convert.h"
#include "corelib/ds_map.h"
#include "gfx/readback.h"
#include "gfx/render_state.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "support/capture_console.h"
#include "support/test_values.h"

using namespace testvalues;

namespace {

uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

class GpuStateBuiltinsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = g_pDebugConsole;
    g_pDebugConsole = &console;
    Function_FreeTable();
    GpuState_RegisterBuiltins();
    while (RS().Depth() > 0) RS().PopState(false);
    RS().Init();
    RS().Flush();
    GR_SetDepth(0);
    GR_SetSpriteCullingOff(false);
    GR_D3D_SetScissor(0, 0, 0, 0);
    console.lines.clear();
  }
  void TearDown() override {
    for (int32_t map : maps) DestroyDsMap(map, true);
    GpuState_SetDebugHooks({});
    Function_FreeTable();
    g_pDebugConsole = saved;
  }

  static RenderStateManager& RS() { return RenderState(); }

  static RValue Call(const char* name, std::vector<RValue> args = {}) {
    int32_t id = -1;
    EXPECT_TRUE(Function_Find(name, &id)) << name;
    RValue result = Undef();
    if (id < 0) return result;
    BuiltinFunction* saved = g_pCurrentBuiltin;
    g_pCurrentBuiltin = &g_BuiltinFunctions[id];
    g_BuiltinFunctions[id].routine(result, nullptr, nullptr, int32_t(args.size()), args.data());
    g_pCurrentBuiltin = saved;
    return result;
  }
  static double Real(const char* name, std::vector<RValue> args = {}) {
    RValue r = Call(name, std::move(args));
    EXPECT_EQ(r.kind, kValueNumber) << name;
    return r.real;
  }
  static std::vector<double> Reals(const RValue& v) {
    std::vector<double> out;
    if (v.kind != kValueArray || !v.arr) return out;
    for (int i = 0; i < v.arr->length; i++) out.push_back(v.arr->items[i].real);
    return out;
  }
  static RValue List(std::vector<double> v) {
    RValue r = Arr(Array_Create());
    for (size_t i = 0; i < v.size(); i++) {
      RValue n = Num(v[i]);
      Array_SetElement(&r, &n, nullptr, int32_t(i));
    }
    return r;
  }
  // The blend words 6, 7, 34, 35, 36, 37, 33.
  static std::vector<uint32_t> Blend() {
    return {RS().GetState(RS_SRCBLEND),      RS().GetState(RS_DESTBLEND), RS().GetState(RS_SRCBLENDALPHA),
            RS().GetState(RS_DESTBLENDALPHA), RS().GetState(RS_BLENDOP),   RS().GetState(RS_BLENDOPALPHA),
            RS().GetState(RS_SEPARATEALPHABLENDENABLE)};
  }
  int32_t NewMap() {
    maps.push_back(DsMap_Create());
    return maps.back();
  }

  CaptureConsole console;
  tagIConsole* saved = nullptr;
  std::vector<int32_t> maps;
};

}  // namespace

// ---------------------------------------------------------------------------
// Blend modes and equations
// ---------------------------------------------------------------------------

TEST_F(GpuStateBuiltinsTest, BlendModeTableAndItsReadBack) {
  struct Case {
    double mode;
    std::vector<uint32_t> states;  // 6, 7, 34, 35, 36, 37, 33
    double readBack;
  };
  const Case cases[] = {
      {0, {5, 6, 5, 6, 0, 0, 0}, 0},  {1, {5, 2, 5, 2, 0, 0, 0}, 1},  {2, {5, 4, 5, 4, 0, 0, 0}, 2},
      {3, {1, 4, 1, 4, 0, 0, 0}, 3},  {4, {2, 2, 2, 2, 3, 3, 0}, -1}, {5, {5, 2, 5, 2, 2, 2, 0}, 1},
      {9, {5, 6, 5, 6, 0, 0, 0}, 0},  {-1, {5, 6, 5, 6, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    // Start from a separate-alpha state so every word has to be written.
    Call("gpu_set_blendmode_ext_sepalpha", {Num(9), Num(9), Num(9), Num(9)});
    Call("gpu_set_blendequation", {Num(3)});
    EXPECT_EQ(Real("gpu_set_blendmode", {Num(c.mode)}), -1);
    EXPECT_EQ(Blend(), c.states) << "mode " << c.mode;
    EXPECT_EQ(Real("gpu_get_blendmode"), c.readBack) << "mode " << c.mode;
  }
}

TEST_F(GpuStateBuiltinsTest, SeparateAlphaFactorsAreNoPlainMode) {
  Call("gpu_set_blendmode_ext_sepalpha", {Num(5), Num(2), Num(5), Num(6)});
  EXPECT_EQ(Blend(), (std::vector<uint32_t>{5, 2, 5, 6, 0, 0, 1}));
  EXPECT_EQ(Real("gpu_get_blendmode"), -1);
  EXPECT_EQ(Reals(Call("gpu_get_blendmode_ext_sepalpha")), (std::vector<double>{5, 2, 5, 6}));
  // The same factors for alpha make it a plain mode again, and clear the flag.
  Call("gpu_set_blendmode_ext", {Num(5), Num(2)});
  EXPECT_EQ(Real("gpu_get_blendmode"), 1);
  EXPECT_EQ(RS().GetState(RS_SEPARATEALPHABLENDENABLE), 0u);
  EXPECT_EQ(Reals(Call("gpu_get_blendmode_ext")), (std::vector<double>{5, 2}));
}

TEST_F(GpuStateBuiltinsTest, BlendFactorsFromArrays) {
  // Only the first two elements count.
  Call("gpu_set_blendmode_ext", {List({2, 1, 7})});
  EXPECT_EQ(Reals(Call("gpu_get_blendmode_ext")), (std::vector<double>{2, 1}));
  Call("gpu_set_blendmode_ext_sepalpha", {List({3, 4, 7, 8})});
  EXPECT_EQ(Reals(Call("gpu_get_blendmode_ext_sepalpha")), (std::vector<double>{3, 4, 7, 8}));

  RaisedCapture raised;
  const std::vector<uint32_t> before = Blend();
  EXPECT_EQ(Real("gpu_set_blendmode_ext", {List({2})}), -1);
  Call("gpu_set_blendmode_ext", {Num(2)});
  Call("gpu_set_blendmode_ext_sepalpha", {List({1, 2, 3, 4, 5})});
  Call("gpu_set_blendmode_ext_sepalpha", {List({1, 2, 3})});
  EXPECT_EQ(raised.messages, (std::vector<std::string>{
                                 "gpu_set_blendmode_ext() - invalid array (must be 2 values)",
                                 "gpu_set_blendmode_ext() - invalid array (must be 2 values)",
                                 "gpu_set_blendmode_ext_sepalpha() - invalid array (must be 4 values)",
                                 "gpu_set_blendmode_ext_sepalpha() - invalid array (must be 4 values)",
                             }));
  EXPECT_EQ(Blend(), before);
}

TEST_F(GpuStateBuiltinsTest, BlendEquationsMapBothWays) {
  struct Case {
    double script;
    uint32_t state;
    double readBack;
  };
  const Case cases[] = {{1, 0, 1}, {2, 4, 2}, {3, 1, 3}, {4, 3, 4}, {5, 2, 5}, {7, 0, 1}, {0, 0, 1}};
  for (const Case& c : cases) {
    Call("gpu_set_blendequation_sepalpha", {Num(2), Num(2)});
    EXPECT_EQ(Real("gpu_set_blendequation", {Num(c.script)}), -1);
    EXPECT_EQ(RS().GetState(RS_BLENDOP), c.state) << c.script;
    EXPECT_EQ(RS().GetState(RS_BLENDOPALPHA), c.state) << c.script;
    EXPECT_EQ(RS().GetState(RS_SEPARATEALPHABLENDENABLE), 0u);
    EXPECT_EQ(Real("gpu_get_blendequation"), c.readBack) << c.script;
  }
  Call("gpu_set_blendequation_sepalpha", {Num(3), Num(5)});
  EXPECT_EQ(RS().GetState(RS_BLENDOP), 1u);
  EXPECT_EQ(RS().GetState(RS_BLENDOPALPHA), 2u);
  EXPECT_EQ(RS().GetState(RS_SEPARATEALPHABLENDENABLE), 1u);
  EXPECT_EQ(Reals(Call("gpu_get_blendequation_sepalpha")), (std::vector<double>{3, 5}));
}

// ---------------------------------------------------------------------------
// Render states
// ---------------------------------------------------------------------------

TEST_F(GpuStateBuiltinsTest, RenderStateSettersAndGetters) {
  EXPECT_EQ(Real("gpu_get_stencil_read_mask"), 4294967295.0);
  struct Case {
    const char* setter;
    const char* getter;
    RValue value;
    uint32_t state;
    uint32_t stored;
    double readBack;
  };
  const Case cases[] = {
      {"gpu_set_alphatestenable", "gpu_get_alphatestenable", Num(0.7), RS_ALPHATESTENABLE, 1, 1},
      {"gpu_set_alphatestref", "gpu_get_alphatestref", Num(128), RS_ALPHAREF, 128, 128},
      {"gpu_set_blendenable", "gpu_get_blendenable", Num(7), RS_ALPHABLENDENABLE, 7, 1},
      {"gpu_set_blendenable", "gpu_get_blendenable", Num(0), RS_ALPHABLENDENABLE, 0, 0},
      {"gpu_set_cullmode", "gpu_get_cullmode", Num(2), RS_CULLMODE, 2, 2},
      {"gpu_set_zfunc", "gpu_get_zfunc", Num(7), RS_ZFUNC, 7, 7},
      {"gpu_set_ztestenable", "gpu_get_ztestenable", Num(3), RS_ZTESTENABLE, 3, 1},
      {"gpu_set_zwriteenable", "gpu_get_zwriteenable", Bool(0), RS_ZWRITEENABLE, 0, 0},
      {"gpu_set_stencil_enable", "gpu_get_stencil_enable", Num(1), RS_STENCILENABLE, 1, 1},
      {"gpu_set_stencil_ref", "gpu_get_stencil_ref", Num(9), RS_STENCILREF, 9, 9},
      {"gpu_set_stencil_read_mask", "gpu_get_stencil_read_mask", Num(-2), RS_STENCILMASK, 0xFFFFFFFE, 4294967294.0},
      {"gpu_set_stencil_write_mask", "gpu_get_stencil_write_mask", Num(15), RS_STENCILWRITEMASK, 15, 15},
      {"gpu_set_stencil_func", "gpu_get_stencil_func", Num(8), RS_STENCILFUNC, 8, 8},
      {"gpu_set_stencil_fail", "gpu_get_stencil_fail", Num(1), RS_STENCILFAIL, 1, 1},
      {"gpu_set_stencil_depth_fail", "gpu_get_stencil_depth_fail", Num(6), RS_STENCILZFAIL, 6, 6},
      {"gpu_set_stencil_pass", "gpu_get_stencil_pass", Num(3), RS_STENCILPASS, 3, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Real(c.setter, {c.value}), -1) << c.setter;
    EXPECT_EQ(RS().GetState(c.state), c.stored) << c.setter;
    EXPECT_EQ(Real(c.getter), c.readBack) << c.getter;
  }
  Call("gpu_set_blendmode_ext_sepalpha", {Num(1), Num(2), Num(3), Num(4)});
  EXPECT_EQ(Real("gpu_get_blendmode_src"), 1);
  EXPECT_EQ(Real("gpu_get_blendmode_dest"), 2);
  EXPECT_EQ(Real("gpu_get_blendmode_srcalpha"), 3);
  EXPECT_EQ(Real("gpu_get_blendmode_destalpha"), 4);
}

TEST_F(GpuStateBuiltinsTest, ComparisonAndStencilOperationsAreRangeChecked) {
  RaisedCapture raised;
  for (double bad : {0.0, 9.0, -1.0}) Call("gpu_set_stencil_func", {Num(bad)});
  for (const char* op : {"gpu_set_stencil_fail", "gpu_set_stencil_depth_fail", "gpu_set_stencil_pass"}) {
    Call(op, {Num(0)});
    Call(op, {Num(9)});
  }
  ASSERT_EQ(raised.messages.size(), 9u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(raised.messages[i], "Invalid argument cmp_func - should be one of the cmpfunc_* constants");
  }
  for (int i = 3; i < 9; i++) {
    EXPECT_EQ(raised.messages[i], "Invalid argument stencil_op - should be one of the stencilop_* constants");
  }
  EXPECT_EQ(RS().GetState(RS_STENCILFUNC), 8u);
  EXPECT_EQ(RS().GetState(RS_STENCILFAIL), 1u);
  EXPECT_EQ(RS().RenderDirtyMask(), 0u);
}

TEST_F(GpuStateBuiltinsTest, ColourWriteMask) {
  EXPECT_EQ(Reals(Call("gpu_get_colourwriteenable")), (std::vector<double>{1, 1, 1, 1}));
  Call("gpu_set_colourwriteenable", {Num(1), Num(0), Num(5), Num(0)});
  EXPECT_EQ(RS().GetState(RS_COLORWRITEENABLE), 5u);
  EXPECT_EQ(Reals(Call("gpu_get_colorwriteenable")), (std::vector<double>{1, 0, 1, 0}));
  Call("gpu_set_colorwriteenable", {List({0, 1, 0, 1})});
  EXPECT_EQ(RS().GetState(RS_COLORWRITEENABLE), 10u);
  RaisedCapture raised;
  Call("gpu_set_colourwriteenable", {List({1, 1, 1})});
  Call("gpu_set_colourwriteenable", {Num(1), Num(1)});
  EXPECT_EQ(raised.messages, (std::vector<std::string>{
                                 "gpu_set_colourwriteenable() - invalid array (must be 4 values)",
                                 "gpu_set_colourwriteenable() - should be passed four parameters",
                             }));
  EXPECT_EQ(RS().GetState(RS_COLORWRITEENABLE), 10u);
}

TEST_F(GpuStateBuiltinsTest, FogSwitchedOffKeepsItsColourAndRange) {
  Call("gpu_set_fog", {Num(1), Num(0x0000FF), Num(0), Num(100)});
  EXPECT_EQ(Reals(Call("gpu_get_fog")), (std::vector<double>{1, 4278190335.0, 0, 100}));
  // The top byte of the colour is always forced opaque.
  Call("gpu_set_fog", {List({1, double(0x12345678), 2.5, 20})});
  EXPECT_EQ(RS().GetState(RS_FOGCOLOR), 0xFF345678u);
  EXPECT_EQ(RS().GetState(RS_FOGSTART), Bits(2.5f));
  Call("gpu_set_fog", {Num(0), Num(0xFFFFFF), Num(10), Num(30)});
  EXPECT_EQ(RS().GetState(RS_FOGENABLE), 0u);
  EXPECT_EQ(Reals(Call("gpu_get_fog")), (std::vector<double>{0, double(0xFF345678u), 2.5, 20}));
  RaisedCapture raised;
  Call("gpu_set_fog", {Num(1), Num(2)});
  Call("gpu_set_fog", {Num(1)});
  EXPECT_EQ(raised.messages,
            (std::vector<std::string>{
                "gpu_set_fog() - wrong number of parameters (parameters are (enable, color, start, end))",
                "gpu_set_fog() - invalid array (must be 4 values)",
            }));
}

TEST_F(GpuStateBuiltinsTest, DepthAndSpriteCulling) {
  Call("gpu_set_depth", {Num(-250.5)});
  EXPECT_EQ(Real("gpu_get_depth"), -250.5);
  // Beyond the range drawing clamps its own depths to.
  Call("gpu_set_depth", {Num(20000)});
  EXPECT_EQ(Real("gpu_get_depth"), 20000);
  EXPECT_EQ(Real("gpu_get_sprite_cull"), 1);
  Call("gpu_set_sprite_cull", {Bool(0)});
  EXPECT_TRUE(GR_SpriteCullingOff());
  EXPECT_EQ(Real("gpu_get_sprite_cull"), 0);
  Call("gpu_set_sprite_cull", {Num(1)});
  EXPECT_FALSE(GR_SpriteCullingOff());
}

// ---------------------------------------------------------------------------
// Argument counts
// ---------------------------------------------------------------------------

TEST_F(GpuStateBuiltinsTest, CountErrorsHaveTheirTextsAndChangeNothing) {
  struct Case {
    const char* name;
    std::vector<RValue> args;
    const char* message;
  };
  const Case cases[] = {
      {"gpu_get_alphatestenable", {Num(1)}, "gpu_get_alphatestenable() - shouldn't take any arguments"},
      {"gpu_get_stencil_pass", {Num(1)}, "gpu_get_stencil_pass() - shouldn't take any arguments"},
      {"gpu_set_alphatestref", {},
       "gpu_set_alphatestref() - wrong number of parameters (takes a single alpha value (0-255) parameter)"},
      {"gpu_set_zwriteenable", {Num(0), Num(0)},
       "gpu_set_zwriteenable() - wrong number of parameters (takes a single true/false parameter)"},
      {"gpu_set_stencil_ref", {}, "gpu_set_stencil_ref() - should be given a single parameter"},
      {"gpu_set_cullmode", {}, "gpu_set_cullmode() - should be passed a single parameter"},
      {"gpu_set_blendmode", {}, "gpu_set_blendmode() - should be passed a single parameter"},
      {"gpu_get_blendmode", {Num(0)}, "gpu_get_blendmode() - shouldn't take any arguments"},
      {"gpu_set_blendmode_ext", {Num(5), Num(6), Num(7)}, "gpu_set_blendmode_ext() - should be passed two parameters"},
      {"gpu_set_blendmode_ext_sepalpha", {Num(5), Num(6)},
       "gpu_set_blendmode_ext_sepalpha() - should be passed four parameters"},
      {"gpu_get_blendmode_ext", {Num(0)}, "gpu_get_blendmode_ext() - shouldn't take any arguments"},
      {"gpu_get_blendmode_ext_sepalpha", {Num(0)}, "gpu_get_blendmode_ext_sepalpha() - shouldn't take any arguments"},
      {"gpu_set_blendequation", {}, "gpu_set_blendequation() - should be passed a single parameter"},
      {"gpu_set_blendequation_sepalpha", {Num(2)}, "gpu_set_blendequation() - should be passed two parameters"},
      {"gpu_get_blendequation", {Num(0)}, "gpu_get_blendequation() - shouldn't take any arguments"},
      {"gpu_get_blendequation_sepalpha", {Num(0)}, "gpu_get_blendequation_sepalpha() - shouldn't take any arguments"},
      {"gpu_get_colourwriteenable", {Num(0)}, "gpu_get_colorwriteenable_r() - shouldn't take any arguments"},
      {"gpu_set_depth", {}, "gpu_set_depth() - wrong number of parameters (takes a single numeric parameter)"},
      {"gpu_get_depth", {Num(0)}, "gpu_get_depth() - shouldn't take any arguments"},
      {"gpu_set_sprite_cull", {}, "gpu_set_sprite_cull() - should be given a single parameter"},
      {"gpu_get_sprite_cull", {Num(0)}, "gpu_get_sprite_cull() - shouldn't take any arguments"},
      {"gpu_set_state", {}, "gpu_set_state() - wrong number of arguments - should take ds_map"},
      {"gpu_set_tex_filter", {}, "gpu_set_texfilter() - should be passed a single parameter"},
      {"gpu_set_texrepeat", {}, "gpu_set_texrepeat() - should be passed a single parameter"},
      {"gpu_set_tex_mip_bias", {}, "gpu_set_texmipbias() - should be passed a single parameter"},
      {"gpu_set_tex_max_aniso", {}, "gpu_set_texmaxaniso() - should be passed a single parameter"},
      {"gpu_set_tex_filter_ext", {Num(0)},
       "gpu_set_texfilter_ext() - incorrect number of parameters, should be (stage,linear)"},
      {"gpu_set_tex_min_mip_ext", {Num(0)},
       "gpu_set_texminmip_ext() - incorrect number of parameters, should be (stage,minmip)"},
      {"gpu_set_tex_mip_enable_ext", {Num(0)},
       "gpu_set_texmipenable_ext() - incorrect number of parameters, should be (stage,mipenable)"},
      {"gpu_get_texfilter", {Num(0)}, "gpu_get_texfilter() - shouldn't take any arguments"},
      {"gpu_get_tex_min_mip", {Num(0)}, "gpu_get_texminmip() - shouldn't take any parameters"},
      {"gpu_get_tex_repeat_ext", {}, "gpu_get_texrepeat_ext() - wrong number of arguments - should take stage index"},
      {"gpu_get_tex_mip_filter_ext", {},
       "gpu_get_texmipfilter_ext() - incorrect number of parameters, should take stage index"},
      {"gpu_get_tex_max_mip_ext", {}, "gpu_get_texmaxmip_ext() - should take stage index"},
      {"gpu_get_tex_max_aniso_ext", {}, "gpu_get_texmaxaniso_ext() - should take stage index"},
  };
  for (const Case& c : cases) {
    RaisedCapture raised;
    Call(c.name, c.args);
    ASSERT_EQ(raised.messages.size(), 1u) << c.name;
    EXPECT_EQ(raised.messages[0], c.message) << c.name;
  }
  // None of the refused setters changed a state.
  EXPECT_EQ(RS().AnyDirty(), 0u);
  EXPECT_EQ(GR_GetDepth(), 0.0f);
  EXPECT_FALSE(GR_SpriteCullingOff());
}

// ---------------------------------------------------------------------------
// Sampler states
// ---------------------------------------------------------------------------

TEST_F(GpuStateBuiltinsTest, PlainSamplerSettersWriteEveryStage) {
  Call("gpu_set_texfilter", {Bool(0)});
  Call("gpu_set_tex_repeat", {Bool(1)});
  Call("gpu_set_tex_mip_bias", {Num(-1.5)});
  Call("gpu_set_tex_mip_enable", {Num(1)});
  for (uint32_t s = 0; s < 8; s++) {
    EXPECT_EQ(RS().GetSamplerState(s, SS_MAGFILTER), 0u);
    EXPECT_EQ(RS().GetSamplerState(s, SS_MINFILTER), 0u);
    EXPECT_EQ(RS().GetSamplerState(s, SS_ADDRESSU), 0u);
    EXPECT_EQ(RS().GetSamplerState(s, SS_ADDRESSV), 0u);
    EXPECT_EQ(RS().GetSamplerState(s, SS_MIPBIAS), Bits(-1.5f));
    EXPECT_EQ(RS().GetSamplerState(s, SS_MIPENABLE), 1u);
  }
  EXPECT_EQ(Real("gpu_get_tex_filter"), 0);
  EXPECT_EQ(Real("gpu_get_texrepeat"), 1);
  EXPECT_EQ(Real("gpu_get_tex_mip_bias"), -1.5);
  EXPECT_EQ(Real("gpu_get_tex_mip_enable"), 1);
  EXPECT_EQ(Real("gpu_get_tex_max_mip"), 16);
}

TEST_F(GpuStateBuiltinsTest, ExtSamplerSettersWriteOneStage) {
  Call("gpu_set_texfilter_ext", {Num(3), Bool(0)});
  Call("gpu_set_tex_repeat_ext", {Num(5), Bool(1)});
  Call("gpu_set_tex_min_mip_ext", {Num(7), Num(2.25)});
  Call("gpu_set_tex_mip_filter_ext", {Num(1), Num(2)});
  EXPECT_EQ(Real("gpu_get_tex_filter_ext", {Num(3)}), 0);
  EXPECT_EQ(Real("gpu_get_texfilter_ext", {Num(2)}), 1);
  EXPECT_EQ(RS().GetSamplerState(3, SS_MINFILTER), 0u);
  EXPECT_EQ(Real("gpu_get_tex_repeat_ext", {Num(5)}), 1);
  EXPECT_EQ(RS().GetSamplerState(5, SS_ADDRESSV), 0u);
  EXPECT_EQ(Real("gpu_get_tex_repeat_ext", {Num(4)}), 0);
  EXPECT_EQ(Real("gpu_get_tex_min_mip_ext", {Num(7)}), 2.25);
  EXPECT_EQ(Real("gpu_get_tex_mip_filter_ext", {Num(1)}), 2);
  EXPECT_EQ(Real("gpu_get_tex_mip_filter"), 1);
  // A stage outside 0..7: setters do nothing, getters give their preset.
  Call("gpu_set_tex_mip_filter_ext", {Num(8), Num(0)});
  Call("gpu_set_tex_mip_filter_ext", {Num(-1), Num(0)});
  EXPECT_EQ(RS().GetSamplerState(0, SS_MIPFILTER), 1u);
  EXPECT_EQ(Real("gpu_get_tex_max_mip_ext", {Num(8)}), -1);
  EXPECT_EQ(Real("gpu_get_tex_filter_ext", {Num(8)}), 0);
  EXPECT_EQ(Real("gpu_get_tex_repeat_ext", {Num(-1)}), 0);
  EXPECT_EQ(Real("gpu_get_tex_mip_enable_ext", {Num(100)}), -1);
}

TEST_F(GpuStateBuiltinsTest, AnisotropyOutsideOneToSixteenChangesNothing) {
  Call("gpu_set_tex_max_aniso", {Num(0)});
  EXPECT_TRUE(console.Has("gpu_set_tex_max_aniso() - value must be between 1 and 16"));
  Call("gpu_set_tex_max_aniso_ext", {Num(2), Num(17)});
  EXPECT_EQ(console.lines.size(), 2u);
  for (uint32_t s = 0; s < 8; s++) EXPECT_EQ(RS().GetSamplerState(s, SS_MAXANISO), 16u);
  // A bad stage with a good value is ignored silently.
  Call("gpu_set_tex_max_aniso_ext", {Num(9), Num(4)});
  EXPECT_EQ(console.lines.size(), 2u);
  EXPECT_EQ(RS().AnyDirty(), 0u);
  Call("gpu_set_tex_max_aniso", {Num(1)});
  Call("gpu_set_tex_max_aniso_ext", {Num(6), Num(8)});
  EXPECT_EQ(Real("gpu_get_tex_max_aniso"), 1);
  EXPECT_EQ(Real("gpu_get_tex_max_aniso_ext", {Num(6)}), 8);
  EXPECT_EQ(Real("gpu_get_tex_max_aniso_ext", {Num(7)}), 1);
}

// ---------------------------------------------------------------------------
// The state stack and its map form
// ---------------------------------------------------------------------------

TEST_F(GpuStateBuiltinsTest, PushAndPopRestoreStatesButNotTextures) {
  Call("gpu_push_state");
  EXPECT_EQ(RS().Depth(), 1);
  Call("gpu_set_blendmode", {Num(1)});
  Call("gpu_set_tex_filter_ext", {Num(4), Bool(0)});
  Call("gpu_set_zfunc", {Num(2)});
  Call("gpu_push_state");
  Call("gpu_set_cullmode", {Num(1)});
  Call("gpu_pop_state");
  EXPECT_EQ(RS().GetState(RS_CULLMODE), 0u);
  EXPECT_EQ(Real("gpu_get_blendmode"), 1);
  Call("gpu_pop_state");
  EXPECT_EQ(RS().Depth(), 0);
  EXPECT_EQ(Real("gpu_get_blendmode"), 0);
  EXPECT_EQ(Real("gpu_get_tex_filter_ext", {Num(4)}), 1);
  EXPECT_EQ(Real("gpu_get_zfunc"), 4);
  EXPECT_EQ(RS().AnyDirty(), 0u);
  // Popping below the bottom is reported and restores entry 0 again.
  Call("gpu_set_zfunc", {Num(2)});
  Call("gpu_pop_state");
  EXPECT_TRUE(console.Has("Attempting to drop below bottom of GPU state stack"));
  EXPECT_EQ(Real("gpu_get_zfunc"), 4);
}

TEST_F(GpuStateBuiltinsTest, StateMapHoldsEveryNamedStateAndRestoresIt) {
  Call("gpu_set_fog", {Num(1), Num(0x00FF00), Num(3.5), Num(40)});
  Call("gpu_set_tex_mip_bias_ext", {Num(2), Num(0.25)});
  const int32_t map = int32_t(Real("gpu_get_state"));
  maps.push_back(map);
  CDS_Map* m = DsMap_Get(map);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Size(), 26 + 80);
  RValue v{};
  ASSERT_TRUE(DsMap_FindValue(map, "fogstart", &v));
  EXPECT_EQ(v.real, 3.5);
  ASSERT_TRUE(DsMap_FindValue(map, "stencilreadmask", &v));
  EXPECT_EQ(v.real, 4294967295.0);
  ASSERT_TRUE(DsMap_FindValue(map, "mipbias2", &v));
  EXPECT_EQ(v.real, 0.25);
  ASSERT_TRUE(DsMap_FindValue(map, "maxmip7", &v));
  EXPECT_EQ(v.real, 16);

  // Restoring the map into the same state changes nothing.
  RS().Flush();
  Call("gpu_set_state", {Num(map)});
  EXPECT_EQ(RS().AnyDirty(), 0u);

  // After changes, it brings every named state back.
  Call("gpu_set_blendmode_ext_sepalpha", {Num(1), Num(1), Num(1), Num(1)});
  Call("gpu_set_fog", {Num(0), Num(0), Num(0), Num(0)});
  Call("gpu_set_tex_mip_bias", {Num(-3)});
  Call("gpu_set_tex_max_aniso_ext", {Num(7), Num(2)});
  Call("gpu_set_stencil_read_mask", {Num(5)});
  EXPECT_NE(RS().AnyDirty(), 0u);
  EXPECT_EQ(Real("gpu_set_state", {Num(map)}), -1);
  EXPECT_EQ(RS().AnyDirty(), 0u);
  EXPECT_EQ(RS().GetState(RS_STENCILMASK), 0xFFFFFFFFu);
  EXPECT_EQ(RS().GetSamplerState(2, SS_MIPBIAS), Bits(0.25f));
}

TEST_F(GpuStateBuiltinsTest, StateMapKeysNameStagesByPrefix) {
  const int32_t map = NewMap();
  DsMap_AddReal(map, "mipbias3", 0.5);
  DsMap_AddReal(map, "maxaniso", 8);          // no digits: stage 0
  DsMap_AddReal(map, "addressv12", 0);        // stage 12 does not exist
  DsMap_AddReal(map, "magfilter-1", 0);       // neither does -1
  DsMap_AddReal(map, "minfilter99999999999999", 0);
  DsMap_AddReal(map, "unknownkey", 1);
  DsMap_AddReal(map, "fogstarts", 9);         // no render-state key matches a longer text
  DsMap_AddReal(map, "fogend", 250.5);
  DsMap_AddReal(map, "cullmode", 2);
  RValue numberKey = Num(13), numberValue = Num(1);
  DsMap_AddValue(map, &numberKey, &numberValue);  // not a text key: skipped
  Call("gpu_set_state", {Num(map)});
  for (uint32_t s = 0; s < 8; s++) {
    EXPECT_EQ(RS().GetSamplerState(s, SS_MIPBIAS), s == 3 ? Bits(0.5f) : 0u) << s;
    EXPECT_EQ(RS().GetSamplerState(s, SS_MAXANISO), s == 0 ? 8u : 16u) << s;
    EXPECT_EQ(RS().GetSamplerState(s, SS_ADDRESSV), 1u);
    EXPECT_EQ(RS().GetSamplerState(s, SS_MAGFILTER), 1u);
    EXPECT_EQ(RS().GetSamplerState(s, SS_MINFILTER), 1u);
  }
  EXPECT_EQ(RS().GetState(RS_FOGEND), Bits(250.5f));
  EXPECT_EQ(RS().GetState(RS_FOGSTART), Bits(0.0f));
  EXPECT_EQ(RS().GetState(RS_CULLMODE), 2u);
  EXPECT_EQ(RS().GetState(RS_FOGENABLE), 0u);
}

TEST_F(GpuStateBuiltinsTest, StateMapThatDoesNotExistIsRefused) {
  const int32_t map = NewMap();
  DestroyDsMap(map, true);
  maps.clear();
  RaisedCapture raised;
  EXPECT_EQ(Real("gpu_set_state", {Num(map)}), -1);
  Call("gpu_set_state", {Num(-5)});
  Call("gpu_set_state", {Ref(kRefDsList, 0)});
  EXPECT_EQ(raised.messages, (std::vector<std::string>(3, "gpu_set_state() - ds_map index is invalid")));
}

// ---------------------------------------------------------------------------
// Scissor and flushes
// ---------------------------------------------------------------------------

namespace {
int g_flushedVertices = 0;
void CountFlushed(int32_t, uint32_t, const uint8_t*, int32_t count) { g_flushedVertices += count; }
}  // namespace

TEST_F(GpuStateBuiltinsTest, ScissorFromNumbersOrAWholeStruct) {
  Call("gpu_set_scissor", {Num(1), Num(2), Num(30), Num(40)});
  RValue rect = Call("gpu_get_scissor");
  ASSERT_EQ(rect.kind, kValueStruct);
  auto member = [&](const char* name) { return RValue_ToInt32(rect.obj->FindMember(name)); };
  EXPECT_EQ(member("x"), 1);
  EXPECT_EQ(member("y"), 2);
  EXPECT_EQ(member("w"), 30);
  EXPECT_EQ(member("h"), 40);

  rect.obj->AddReal("x", 5);
  rect.obj->AddReal("h", 7.9);
  Call("gpu_set_scissor", {rect});
  int x, y, w, h;
  GR_D3D_GetScissor(&x, &y, &w, &h);
  EXPECT_EQ((std::vector<int>{x, y, w, h}), (std::vector<int>{5, 2, 30, 7}));

  // A struct without "h" sets nothing but still flushes the queued vertices.
  RValue partial = Undef();
  RValue_NewStruct(&partial);
  Struct_InitGeneric(&partial);
  partial.obj->AddReal("x", 100);
  partial.obj->AddReal("y", 100);
  partial.obj->AddReal("w", 100);
  g_flushedVertices = 0;
  VertexBuilder_SetObserver(CountFlushed);
  VertexBuilder_Alloc(PR_TRIANGLELIST, nullptr, kBuiltinStride16, 3);
  Call("gpu_set_scissor", {partial});
  VertexBuilder_SetObserver(nullptr);
  EXPECT_EQ(g_flushedVertices, 3);
  GR_D3D_GetScissor(&x, &y, &w, &h);
  EXPECT_EQ((std::vector<int>{x, y, w, h}), (std::vector<int>{5, 2, 30, 7}));
}

namespace {
std::vector<std::pair<int32_t, std::string>> g_debugMessages;
bool g_quiet = false;
}  // namespace

TEST_F(GpuStateBuiltinsTest, TextureFlushTellsTheDebuggerUnlessTheGameIsQuiet) {
  g_debugMessages.clear();
  GpuStateDebugHooks hooks;
  hooks.gameIsQuiet = [] { return g_quiet; };
  hooks.addMessage = [](int32_t category, const char* text) { g_debugMessages.emplace_back(category, text); };
  GpuState_SetDebugHooks(hooks);
  g_quiet = false;
  EXPECT_EQ(Real("draw_texture_flush"), 0);
  g_quiet = true;
  EXPECT_EQ(Real("draw_texture_flush"), 0);
  ASSERT_EQ(g_debugMessages.size(), 1u);
  EXPECT_EQ(g_debugMessages[0], (std::pair<int32_t, std::string>{4, "Flushed all textures"}));
  EXPECT_EQ(Real("draw_flush"), 0);
}

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

TEST_F(GpuStateBuiltinsTest, RegistrationListInOrder) {
  const std::vector<std::pair<std::string, int32_t>> expected = {
      {"gpu_get_alphatestenable", 0}, {"gpu_get_alphatestref", 0}, {"gpu_get_blendenable", 0},
      {"gpu_get_blendmode_src", 0}, {"gpu_get_blendmode_dest", 0}, {"gpu_get_blendmode_srcalpha", 0},
      {"gpu_get_blendmode_destalpha", 0}, {"gpu_get_cullmode", 0}, {"gpu_get_zfunc", 0},
      {"gpu_get_ztestenable", 0}, {"gpu_get_zwriteenable", 0}, {"gpu_get_stencil_enable", 0},
      {"gpu_get_stencil_func", 0}, {"gpu_get_stencil_ref", 0}, {"gpu_get_stencil_read_mask", 0},
      {"gpu_get_stencil_write_mask", 0}, {"gpu_get_stencil_fail", 0}, {"gpu_get_stencil_depth_fail", 0},
      {"gpu_get_stencil_pass", 0},
      {"gpu_set_alphatestenable", 1}, {"gpu_set_alphatestref", 1}, {"gpu_set_blendenable", 1},
      {"gpu_set_cullmode", 1}, {"gpu_set_zfunc", 1}, {"gpu_set_ztestenable", 1}, {"gpu_set_zwriteenable", 1},
      {"gpu_set_stencil_enable", 1}, {"gpu_set_stencil_ref", 1}, {"gpu_set_stencil_read_mask", 1},
      {"gpu_set_stencil_write_mask", 1}, {"gpu_set_stencil_func", 1}, {"gpu_set_stencil_fail", 1},
      {"gpu_set_stencil_depth_fail", 1}, {"gpu_set_stencil_pass", 1},
      {"gpu_set_blendmode", 1}, {"gpu_get_blendmode", 0}, {"gpu_set_blendmode_ext", -1},
      {"gpu_set_blendmode_ext_sepalpha", -1}, {"gpu_get_blendmode_ext", 0}, {"gpu_get_blendmode_ext_sepalpha", 0},
      {"gpu_set_blendequation", 1}, {"gpu_set_blendequation_sepalpha", 2}, {"gpu_get_blendequation", 0},
      {"gpu_get_blendequation_sepalpha", 0},
      {"gpu_set_colourwriteenable", -1}, {"gpu_set_colorwriteenable", -1}, {"gpu_get_colourwriteenable", 0},
      {"gpu_get_colorwriteenable", 0}, {"gpu_set_fog", -1}, {"gpu_get_fog", 0},
      {"draw_set_lighting", 1}, {"draw_get_lighting", 0}, {"draw_light_define_direction", 5},
      {"draw_light_define_point", 6}, {"draw_light_enable", 2}, {"draw_light_get", 1},
      {"draw_light_define_ambient", 1}, {"draw_light_get_ambient", 0}, {"gpu_set_depth", 1},
      {"gpu_get_depth", 0}, {"gpu_set_sprite_cull", 1}, {"gpu_get_sprite_cull", 0}, {"gpu_set_scissor", -1},
      {"gpu_get_scissor", 0}, {"gpu_push_state", 0}, {"gpu_pop_state", 0}, {"gpu_get_state", 0},
      {"gpu_set_state", 1}, {"draw_flush", 0}, {"draw_texture_flush", 0},
      {"gpu_set_tex_filter", 1}, {"gpu_set_texfilter", 1}, {"gpu_set_tex_filter_ext", 2},
      {"gpu_set_texfilter_ext", 2}, {"gpu_get_tex_filter", 0}, {"gpu_get_texfilter", 0},
      {"gpu_get_tex_filter_ext", 1}, {"gpu_get_texfilter_ext", 1},
      {"gpu_set_tex_repeat", 1}, {"gpu_set_texrepeat", 1}, {"gpu_set_tex_repeat_ext", 2},
      {"gpu_set_texrepeat_ext", 2}, {"gpu_get_tex_repeat", 0}, {"gpu_get_texrepeat", 0},
      {"gpu_get_tex_repeat_ext", 1}, {"gpu_get_texrepeat_ext", 1},
      {"gpu_set_tex_mip_filter", 1}, {"gpu_set_tex_mip_filter_ext", 2}, {"gpu_get_tex_mip_filter", 0},
      {"gpu_get_tex_mip_filter_ext", 1},
      {"gpu_set_tex_min_mip", 1}, {"gpu_set_tex_min_mip_ext", 2}, {"gpu_get_tex_min_mip", 0},
      {"gpu_get_tex_min_mip_ext", 1},
      {"gpu_set_tex_max_mip", 1}, {"gpu_set_tex_max_mip_ext", 2}, {"gpu_get_tex_max_mip", 0},
      {"gpu_get_tex_max_mip_ext", 1},
      {"gpu_set_tex_mip_bias", 1}, {"gpu_set_tex_mip_bias_ext", 2}, {"gpu_get_tex_mip_bias", 0},
      {"gpu_get_tex_mip_bias_ext", 1},
      {"gpu_set_tex_max_aniso", 1}, {"gpu_set_tex_max_aniso_ext", 2}, {"gpu_get_tex_max_aniso", 0},
      {"gpu_get_tex_max_aniso_ext", 1},
      {"gpu_set_tex_mip_enable", 1}, {"gpu_set_tex_mip_enable_ext", 2}, {"gpu_get_tex_mip_enable", 0},
      {"gpu_get_tex_mip_enable_ext", 1},
  };
  std::vector<std::pair<std::string, int32_t>> got;
  for (int32_t i = 0; i < g_BuiltinFunctionCount; i++) {
    got.emplace_back(g_BuiltinFunctions[i].name, g_BuiltinFunctions[i].argumentCount);
  }
  EXPECT_EQ(got, expected);
  // Both names of a pair run the same routine.
  int32_t a = -1, b = -1;
  ASSERT_TRUE(Function_Find("gpu_set_tex_filter", &a));
  ASSERT_TRUE(Function_Find("gpu_set_texfilter", &b));
  EXPECT_EQ(g_BuiltinFunctions[a].routine, g_BuiltinFunctions[b].routine);
}
