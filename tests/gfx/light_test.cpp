// Lights as scripts define and read them, and the light and fog values a user
// shader receives when it is made current.
#include "gfx/light.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/function_table.h"
#include "core/rvalue.h"
#include "gfx/device_state.h"
#include "gfx/gpu_state_builtins.h"
#include "gfx/render_state.h"
#include "support/test_values.h"
#include "gfx/shader_fixture.h"

using namespace testvalues;
using namespace shaderfixture;

namespace {

// Runs the lighting built-ins through the function table and checks the places their values reach:
// the script table behind Lights(), the device copy in DeviceState().lights, and the uniforms of a
// user shader. The script table and the function table are process-wide, so the fixture resets
// both before and after a test. Call finds a built-in by name and runs its routine; Get flattens
// the array from draw_light_get so it can be compared in one step. The fixture does not reset fog
// or lighting states, so the shader test switches them off itself.
class LightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Lights() = LightTable{};
    Function_FreeTable();
    GpuState_RegisterBuiltins();
  }
  void TearDown() override {
    Lights() = LightTable{};
    Function_FreeTable();
  }
  static RValue Call(const char* name, std::vector<RValue> args = {}) {
    int32_t id = -1;
    EXPECT_TRUE(Function_Find(name, &id)) << name;
    RValue result = Undef();
    // EXPECT_TRUE does not stop the test, so a missing name has to return here before -1 is used
    // as an index.
    if (id < 0) return result;
    // The current-built-in pointer names this entry while the routine runs and is put back
    // afterwards, so a call made from inside another leaves the outer one's entry in place.
    BuiltinFunction* saved = g_pCurrentBuiltin;
    g_pCurrentBuiltin = &g_BuiltinFunctions[id];
    g_BuiltinFunctions[id].routine(result, nullptr, nullptr, int32_t(args.size()), args.data());
    g_pCurrentBuiltin = saved;
    return result;
  }
  static std::vector<double> Get(int light) {
    RValue v = Call("draw_light_get", {Num(light)});
    std::vector<double> out;
    // Anything but an array yields an empty vector, which then fails the comparison with seven
    // values instead of crashing.
    if (v.kind == kValueArray && v.arr) {
      for (int i = 0; i < v.arr->length; i++) out.push_back(v.arr->items[i].real);
    }
    RValue_Free(&v);
    return out;
  }
};

}  // namespace

TEST_F(LightTest, DefinitionsReadBackAsDefined) {
  EXPECT_EQ(Call("draw_light_get_ambient").real, 4278190080.0);
  // The seven values are enabled, kind (0 direction, 1 point), x, y, z, range, colour. A direction
  // reports 1 in the range place.
  EXPECT_EQ(Get(5), (std::vector<double>{0, 0, 0, 0, 0, 1, 0}));  // never defined

  // The length is divided out: (0, 0, 2) becomes (0, 0, 1). The table keeps it negated and
  // draw_light_get negates it back. The colour 0x336699 gains an opaque top byte on the way in.
  Call("draw_light_define_direction", {Num(0), Num(0), Num(0), Num(2), Num(0x336699)});
  EXPECT_EQ(Lights().direction[0][2], -1.0f);  // stored pointing back at the light
  EXPECT_EQ(Lights().direction[0][3], 1.0f);
  EXPECT_EQ(Get(0), (std::vector<double>{0, 0, 0, 0, 1, 1, double(0xFF336699u)}));
  EXPECT_EQ(DeviceState().lights.vector[0][2], 1.0f);  // the device gets the unit direction

  Call("draw_light_define_point", {Num(3), Num(10), Num(20), Num(30), Num(400), Num(0xFF0000)});
  EXPECT_EQ(Get(3), (std::vector<double>{0, 1, 10, 20, 30, 400, double(0xFFFF0000u)}));  // not enabled
  Call("draw_light_enable", {Num(3), Bool(1)});
  EXPECT_EQ(Get(3)[0], 1);
  EXPECT_TRUE(DeviceState().lights.enabled[3]);

  // No direction, or one that is not a number, lights nothing: no NaN anywhere.
  for (double bad : {0.0, double(NAN)}) {
    // A zero vector has no length to divide by. The comparison below would also catch a NaN, since
    // NaN equals nothing, while a negated zero still equals 0.
    Call("draw_light_define_direction", {Num(1), Num(bad), Num(0), Num(0), Num(0xFFFFFF)});
    std::vector<double> got = Get(1);
    EXPECT_EQ(got, (std::vector<double>{0, 0, 0, 0, 0, 1, double(0xFFFFFFFFu)})) << bad;
    for (float f : DeviceState().lights.vector[1]) EXPECT_FALSE(std::isnan(f));
  }

  // Unlike a light's colour, the ambient keeps the top byte it was given, here 0.
  Call("draw_light_define_ambient", {Num(0x00804020)});
  EXPECT_EQ(Call("draw_light_get_ambient").real, double(0x00804020));
  Call("draw_set_lighting", {Bool(1)});
  EXPECT_EQ(Call("draw_get_lighting").real, 1);
  EXPECT_EQ(RenderState().GetState(RS_LIGHTING), 1u);
}

TEST_F(LightTest, LightNumbersOutsideTheTableAreRefused) {
  const std::string range = "Light index out of range - must be between 0 and 7 (inclusive)";
  struct Case {
    const char* name;
    std::vector<RValue> args;
    std::string message;
  };
  std::vector<Case> cases = {
      {"draw_light_enable", {Num(8), Bool(1)}, range},
      {"draw_light_enable", {Num(-1), Bool(1)}, range},
      {"draw_light_define_direction", {Num(8), Num(1), Num(0), Num(0), Num(0)}, range},
      {"draw_light_define_point", {Num(-1), Num(1), Num(0), Num(0), Num(5), Num(0)}, range},
      {"draw_light_get", {Num(-1)}, "draw_light_get() - light index out of range"},
      {"draw_light_get", {}, "draw_light_get() - wrong number of arguments - should take light index"},
  };
  for (Case& c : cases) {
    // A fresh capture for every case keeps one case's message from being counted in the next.
    RaisedCapture raised;
    RValue r = Call(c.name, c.args);
    EXPECT_EQ(raised.messages, std::vector<std::string>{c.message}) << c.name;
    // Call starts the result as undefined, so a number here shows that the routine set its result
    // even though it refused the arguments.
    EXPECT_EQ(r.kind, kValueNumber);
  }
  // The refused calls used 8 and -1, the slots just beside the table, so the eight real lights
  // must still hold their defaults.
  for (int i = 0; i < 8; i++) EXPECT_EQ(Get(i), (std::vector<double>{0, 0, 0, 0, 0, 1, 0})) << i;
}

TEST_F(LightTest, UserShadersReadTheScriptTable) {
  ShaderRig rig;
  rig.Start(2, 2);
  // The length of (3, 0, 4) is 5, so the shader should see (0.6, 0, 0.8) negated.
  Call("draw_light_define_direction", {Num(0), Num(3), Num(0), Num(4), Num(0xFFFFFF)});
  Call("draw_light_enable", {Num(0), Bool(1)});
  Call("draw_light_define_direction", {Num(1), Num(1), Num(0), Num(0), Num(0xFFFFFF)});  // defined, not enabled
  Call("draw_light_define_point", {Num(2), Num(1), Num(2), Num(3), Num(50), Num(0)});
  Call("draw_light_enable", {Num(2), Bool(1)});
  Call("draw_light_define_ambient", {Num(0x40FF8000)});
  Call("draw_set_lighting", {Bool(1)});
  // Start and end are both 10, so 1 / (end - start) would divide by zero; the shader must receive
  // 1 instead.
  Call("gpu_set_fog", {Num(1), Num(0), Num(10), Num(10)});
  ASSERT_TRUE(Shader_SetByIndex(kTint));

  // Twelve floats cover lights 0 to 2 at four floats a light, so index 7 is light 1's fourth
  // component and light 2 starts at index 8.
  std::vector<float> dir = ShaderRig::Floats(kTint, "vd_Lights_Direction", 12);
  EXPECT_EQ(std::vector<float>(dir.begin(), dir.begin() + 4), (std::vector<float>{-0.6f, 0, -0.8f, 1}));
  EXPECT_EQ(dir[7], 0.0f);  // light 1 is off
  std::vector<float> pos = ShaderRig::Floats(kTint, "vd_Lights_PosRange", 12);
  EXPECT_EQ(std::vector<float>(pos.begin() + 8, pos.end()), (std::vector<float>{1, 2, 3, 50}));
  // The ambient alpha is the colour's own top byte (the device copy forces 1).
  std::vector<float> amb = ShaderRig::Floats(kTint, "vd_AmbientColour", 4);
  // Red is the low byte of 0x40FF8000: 0x00 gives 0, 0x80 gives 128/255, 0xFF gives 1 and the top
  // byte 0x40 gives 64/255.
  EXPECT_EQ(amb, (std::vector<float>{0, 128 / 255.0f, 1, 64 / 255.0f}));
  EXPECT_EQ(ShaderRig::Ints(kTint, "vd_LightingEnabled", 1)[0], 1);
  EXPECT_EQ(ShaderRig::Floats(kTint, "vd_RcpFogRange", 1)[0], 1.0f);  // end equal to start

  // Fog, lighting and the chosen shader outlive this test, so they are put back before the rig
  // goes.
  Shader_Reset();
  Call("gpu_set_fog", {Num(0), Num(0), Num(0), Num(0)});
  Call("draw_set_lighting", {Bool(0)});
  rig.Stop();
}
