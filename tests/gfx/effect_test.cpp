// Layer effects: descriptions and the FEDS chunk, the fx and layer fx
// built-ins on filter effects, the per-frame step, the temporary surface
// pool, and the filter pass drawn through native test programs.
#include "gfx/effect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/function_table.h"
#include "core/object_runtime.h"
#include "core/runner_state.h"
#include "core/value_convert.h"
#include "gfx/matrix.h"
#include "gfx/clear.h"
#include "gfx/effect_builtins.h"
#include "gfx/render_state.h"
#include "gfx/surface.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "packer/feds_chunk.h"
#include "rooms/layer_draw.h"
#include "rooms/room.h"
#include "support/test_values.h"
#include "gfx/shader_fixture.h"

using namespace testvalues;
using namespace shaderfixture;

namespace {

// A filter over the tint program: a colour (time-modulated), a level and a
// sampler.
const char* const kTintJson = R"({"name":"fx_tint","displayname":"Tint","type":"filter","parameters":[
  {"name":"colour","type":"float","elements":1,"default":-0.5,"convertValueToTimeModulated":2},
  {"name":"level","type":"int","elements":1,"defaults":[3]},
  {"name":"pattern","type":"sampler","elements":1,"default":"spr_missing","options":"repeat|filter"}]})";
// An empty parameter list. The tests use it for the case where fx_get_parameter_names has nothing
// to list and returns -1.
const char* const kInvertJson = R"({"name":"fx_invert","type":"filter","parameters":[]})";
// There is no parameters key at all, and the description must still load. This filter is also the
// one whose shader cannot run in the filter pass tests.
const char* const kWavesJson = R"({"name":"fx_waves","type":"filter"})";

// Packs the entries into a data file image in memory. The checks are EXPECTs because the function
// returns a value, so after a failed build it still returns whatever image the packer left and the
// caller's own checks fail next.
std::vector<uint8_t> BuildEffects(const std::vector<packer::EffectDescriptionEntry>& entries) {
  packer::DataFile file;
  EXPECT_TRUE(packer::AddEffectChunk(file, entries));
  EXPECT_TRUE(file.AddChunk("STRG"));
  packer::PackResult r = file.Build();
  EXPECT_TRUE(r.Ok()) << r.error;
  return r.image;
}

// FindChunk gives an offset into the image, not a pointer. The reader gets both the whole image
// and the chunk body, so the two ranges must come from the same buffer.
bool LoadEffects(const std::vector<uint8_t>& image) {
  uint32_t size = 0;
  size_t body = FindChunk(image, "FEDS", &size);
  return g_EffectsManager.LoadChunk(image.data(), image.size(), image.data() + body, size);
}

// The effects manager, the function table and the current room are process-wide, so SetUp puts
// known contents in all three and TearDown undoes them. Each test starts with the three
// descriptions above and a room with two layers, ids 7 and 8, neither holding an effect yet.
class EffectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.Start(4, 2);
    g_EffectsManager.Reset();
    ASSERT_TRUE(LoadEffects(BuildEffects({{"fx_tint", kTintJson}, {"fx_invert", kInvertJson}, {"fx_waves", kWavesJson}})));
    // The table is emptied and filled with the fx built-ins alone, because Call finds its routines
    // by name in this table.
    Function_FreeTable();
    int32_t n = 0;
    const FxBuiltinRow* rows = FX_BuiltinRows(&n);
    for (int32_t i = 0; i < n; i++) Function_Add(rows[i].name, rows[i].routine, rows[i].argumentCount, 1);
    // The room gets the layers here, and the fixture keeps plain pointers to them that it never
    // deletes.
    layer = new CLayer();
    layer->id = 7;
    layer->name = "Effects";
    room.AddLayer(layer);
    other = new CLayer();
    other->id = 8;
    other->name = "Other";
    room.AddLayer(other);
    // The layer built-ins and the per-frame step work on the current room, so the test's room
    // takes its place until TearDown puts the saved pointer back.
    savedRoom = Room_Table().current;
    Room_Table().current = &room;
  }
  void TearDown() override {
    // The kept values go first, while the room, the effects manager and the rig they may refer to
    // are still up.
    for (RValue& v : keep) RValue_Free(&v);
    Room_Table().current = savedRoom;
    Event_Current().type = Event_Current().subtype = -1;
    g_EffectsManager.Reset();
    Function_FreeTable();
    rig.Stop();
  }

  // Runs a built-in the way a script call would: finds it by name, makes it the current built-in
  // for the length of the call, then restores the previous one. Arguments and result are put in
  // keep rather than freed, so a struct or array returned by one call can be inspected and passed
  // to later calls until TearDown.
  RValue Call(const char* name, std::vector<RValue> args = {}) {
    int32_t id = -1;
    EXPECT_TRUE(Function_Find(name, &id)) << name;
    RValue result = Undef();
    // A missing name has already failed the expectation above. Returning undefined here keeps the
    // -1 from being used as a table index.
    if (id < 0) return result;
    BuiltinFunction* saved = g_pCurrentBuiltin;
    g_pCurrentBuiltin = &g_BuiltinFunctions[id];
    g_BuiltinFunctions[id].routine(result, nullptr, nullptr, int32_t(args.size()), args.data());
    g_pCurrentBuiltin = saved;
    for (RValue& a : args) keep.push_back(a);
    keep.push_back(result);
    return result;
  }
  RValue Effect(const char* name) { return Call("fx_create", {Str(name)}); }
  // The cast is unchecked, so v must hold a filter effect, such as one made from the fx_
  // descriptions above, and not a script effect.
  static FilterHost* Host(const RValue& v) { return static_cast<FilterHost*>(FX_GetStruct(&v)); }

  // Pixels of surface s as RGBA rows.
  static std::vector<uint8_t> Pixels(int32_t s) {
    // The surface has to be 4 by 2, which is 32 bytes at 4 per pixel. Pixel x of the top row
    // starts at byte 4 * x. The resize pads a short or failed read with zeros, so the tests can
    // index the result and fail on its values.
    std::vector<uint8_t> px = GR_Surface_Screenshot_Part(s, 0, 0, 4, 2);
    px.resize(32);
    return px;
  }

  ShaderRig rig;
  CRoom room;
  CLayer* layer = nullptr;
  CLayer* other = nullptr;
  RoomState* savedRoom = nullptr;
  std::vector<RValue> keep;
};

}  // namespace

// ---------------------------------------------------------------------------
// Descriptions
// ---------------------------------------------------------------------------

TEST_F(EffectTest, DescriptionsFromJson) {
  const EffectDescription* d = g_EffectsManager.GetDescription("fx_tint");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->kind, kFxKindFilter);
  // A filter's target is its name with "_shader" added. The JSON does not give it.
  EXPECT_EQ(d->target, "fx_tint_shader");
  ASSERT_EQ(d->parameters.size(), 3u);
  EXPECT_EQ(d->parameters[0].defaults, std::vector<double>{-0.5});
  EXPECT_EQ(d->parameters[0].timeModulation, 2.0f);
  EXPECT_EQ(d->parameters[1].defaults, std::vector<double>{3});
  EXPECT_TRUE(d->parameters[2].repeat && d->parameters[2].filter);

  // One parse and what must come out of it. Skipped parameters do not appear in defaults, so its
  // length is also the expected number of kept parameters.
  struct Case {
    const char* json;
    int32_t kind;
    std::vector<std::vector<double>> defaults;  // per kept parameter
    int malformed;
  };
  const Case cases[] = {
      // "default" first for a single value, "defaults" first for arrays.
      {R"({"name":"a","type":"effect","scriptname":"ctor","parameters":[
          {"name":"s","type":"float","elements":1,"default":1,"defaults":[2]},
          {"name":"v","type":"float","elements":3,"default":[9,9,9],"defaults":[4,5]}]})",
       kFxKindEffect, {{1}, {4, 5, 0}}, 0},
      // A scalar fills nothing for an array; ints truncate, bools are 0 or 1.
      {R"({"name":"b","type":"filter","parameters":[
          {"name":"arr","type":"int","elements":1,"arraysize":2,"defaults":7},
          {"name":"i","type":"int","elements":1,"default":2.9},
          {"name":"t","type":"bool","elements":1,"default":true}]})",
       kFxKindFilter, {{0, 0}, {2}, {1}}, 0},
      // Not objects, negative sizes and sizes past the bound are skipped.
      {R"({"name":"c","type":"odd","parameters":[3,"x",{"name":"n","type":"float","elements":-1},
          {"name":"h","type":"float","elements":65536,"arraysize":65536},
          {"name":"ok","type":"float","elements":1}]})",
       kFxKindNone, {{0}}, 4},
  };
  // In the first case v wants three values and has "defaults" [4,5], so it becomes {4, 5, 0}: the
  // missing one is filled with zero. In the last case h asks for 65536 * 65536 = 4294967296
  // values, which is 0 in 32 bits, so a size check on a wrapped product would let it through.
  for (const Case& c : cases) {
    rig.debug.lines.clear();
    EffectDescription out;
    EffectDescription_Parse(c.json, std::strlen(c.json), &out);
    EXPECT_EQ(out.kind, c.kind) << c.json;
    ASSERT_EQ(out.parameters.size(), c.defaults.size()) << c.json;
    for (size_t i = 0; i < c.defaults.size(); i++) EXPECT_EQ(out.parameters[i].defaults, c.defaults[i]) << c.json;
    int malformed = 0;
    // Each skipped parameter must log its own line with the effect's name in it. The third case
    // expects four: the number, the string, the negative size and the huge size.
    for (const std::string& l : rig.debug.lines) malformed += l == "Malformed parameter in filter/effect " + out.name + "\n";
    EXPECT_EQ(malformed, c.malformed) << c.json;
  }
  // A script effect takes its target from scriptname as it stands, with no suffix.
  EffectDescription a;
  const char* effect = R"({"name":"a","type":"effect","scriptname":"ctor"})";
  EffectDescription_Parse(effect, std::strlen(effect), &a);
  EXPECT_EQ(a.target, "ctor");

  RaisedCapture raised;
  EffectDescription broken;
  // The text ends inside the parameter list, after a complete name. The description must still
  // come out empty, so a parse error leaves no half-filled result.
  const char* text = "{\"name\": \"x\", \"parameters\": [";
  EffectDescription_Parse(text, std::strlen(text), &broken);
  EXPECT_EQ(raised.messages, std::vector<std::string>{"JSON parse error"});
  EXPECT_TRUE(broken.name.empty() && broken.parameters.empty());
}

// For a name with no loaded description the manager makes one from the name alone. A leading
// "effect_" or "_effect_" gives a script effect whose target is the name itself. The other names
// here give a filter whose target is the name plus "_shader".
TEST_F(EffectTest, NamesWithoutADescriptionGetDefaults) {
  struct Case {
    const char* name;
    int32_t kind;
    const char* target;
  };
  const Case cases[] = {{"effect_glow", kFxKindEffect, "effect_glow"},
                        {"_effect_glow", kFxKindEffect, "_effect_glow"},
                        {"_filter_blur", kFxKindFilter, "_filter_blur_shader"},
                        {"blur", kFxKindFilter, "blur_shader"}};
  for (const Case& c : cases) {
    // The pointer is used without a null check because an unknown name also gets a description.
    // That the effect can really be made is decided later, by CreateEffect.
    const EffectDescription* d = g_EffectsManager.GetDescription(c.name);
    EXPECT_EQ(d->kind, c.kind) << c.name;
    EXPECT_EQ(d->target, c.target) << c.name;
  }
  // A shader or constructor that does not exist makes no effect.
  EXPECT_EQ(g_EffectsManager.CreateEffect("blur"), nullptr);
  EXPECT_EQ(g_EffectsManager.CreateEffect("effect_glow"), nullptr);
}

// There are no expectations on the results: the test passes when none of the damaged images
// crashes the reader. A small read past the end may go unnoticed unless the build checks memory
// accesses.
TEST_F(EffectTest, DamagedEffectChunksReadNothingOutside) {
  std::vector<uint8_t> image = BuildEffects({{"fx_a", kInvertJson}, {"fx_b", "{\"name\":\"b\"}"}});
  uint32_t size = 0;
  size_t body = FindChunk(image, "FEDS", &size);
  ErrorSuppressScope quiet;  // a cut JSON text raises its parse error
  // Each copy holds exactly cut bytes, so a read beyond the cut leaves the vector's contents
  // instead of landing on the rest of a good image. The first round, with cut equal to body, gives
  // the reader an empty chunk.
  for (size_t cut = body; cut < image.size(); cut += 3) {
    std::vector<uint8_t> copy(image.begin(), image.begin() + long(cut));
    g_EffectsManager.LoadChunk(copy.data(), copy.size(), copy.data() + body,
                               std::min<size_t>(size, copy.size() - body));
  }
  for (size_t at = body; at < body + size; at++) {
    // The three masks change the lowest bit, the highest bit and all eight bits. A count or offset
    // thus becomes slightly wrong in some rounds and very large or negative in others.
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      std::vector<uint8_t> copy = image;
      copy[at] ^= flip;
      g_EffectsManager.LoadChunk(copy.data(), copy.size(), copy.data() + body, size);
    }
  }
}

// ---------------------------------------------------------------------------
// The fx and layer fx built-ins
// ---------------------------------------------------------------------------

TEST_F(EffectTest, EffectParametersThroughTheBuiltins) {
  RValue fx = Effect("fx_tint");
  ASSERT_TRUE(FX_IsEffectInstance(&fx));
  // An unknown name still gets a default filter description, but the shader it points to does not
  // exist, so creation fails and the script sees -1.
  EXPECT_EQ(Call("fx_create", {Str("no_such")}).real, -1);
  RValue name = Call("fx_get_name", {fx});
  EXPECT_STREQ(RValue_GetStringOrEmpty(&name), "fx_tint");
  RValue names = Call("fx_get_parameter_names", {fx});
  ASSERT_EQ(names.kind, kValueArray);
  EXPECT_STREQ(RValue_GetStringOrEmpty(&names.arr->items[2]), "pattern");
  // A filter without parameters gives -1, not an empty array, so a caller has to check the kind
  // before indexing.
  EXPECT_EQ(Call("fx_get_parameter_names", {Effect("fx_invert")}).real, -1);

  // Defaults: a single float, an int, and -1 for a sprite that does not exist.
  EXPECT_EQ(Call("fx_get_parameter", {fx, Str("colour")}).real, -0.5);
  EXPECT_EQ(Call("fx_get_parameter", {fx, Str("level")}).kind, kValueInt32);
  EXPECT_EQ(Call("fx_get_parameter", {fx, Str("pattern")}).i32, -1);

  // The default of level came back as an int32. After this call it is read as a real, so the value
  // is stored as the script gave it and is not converted to the declared type.
  Call("fx_set_parameter", {fx, Str("level"), Num(9)});
  EXPECT_EQ(Call("fx_get_parameter", {fx, Str("level")}).real, 9);
  // The colour is declared with one element, yet three values are accepted and come back as an
  // array of three. The declared size does not limit what a script sets.
  Call("fx_set_parameter", {fx, Str("colour"), Num(1), Num(2), Num(3)});
  RValue three = Call("fx_get_parameter", {fx, Str("colour")});
  ASSERT_EQ(three.kind, kValueArray);
  EXPECT_EQ(three.arr->length, 3);
  EXPECT_EQ(three.arr->items[2].real, 3);
  // Undeclared names are neither read nor written, even when the struct has them.
  Host(fx)->AddReal("extra", 5);
  Call("fx_set_parameter", {fx, Str("extra"), Num(6)});
  EXPECT_EQ(Call("fx_get_parameter", {fx, Str("extra")}).real, -1);
  EXPECT_EQ(Host(fx)->FindMember("extra")->real, 5);

  EXPECT_EQ(Call("fx_get_single_layer", {fx}).real, 0);
  Call("fx_set_single_layer", {fx, Bool(1)});
  EXPECT_EQ(Call("fx_get_single_layer", {fx}).real, 1);

  // The struct is filled from the declared parameters: level is there with the 9 set above, while
  // extra, which exists on the effect itself, is left out.
  RValue params = Call("fx_get_parameters", {fx});
  ASSERT_EQ(params.kind, kValueStruct);
  EXPECT_STREQ(params.obj->className, "EffectParameterObject");
  // Every parameter struct shares one engine prototype of its own.
  ASSERT_NE(params.obj->prototype, nullptr);
  EXPECT_STREQ(params.obj->prototype->className, "[[EffectParameterObject]]");
  EXPECT_EQ(params.obj->prototype->kind, kObjKindEngineStruct);
  RValue again = Call("fx_get_parameters", {fx});
  EXPECT_EQ(again.obj->prototype, params.obj->prototype);
  EXPECT_EQ(params.obj->FindMember("level")->real, 9);
  EXPECT_EQ(params.obj->FindMember("extra"), nullptr);
  // A plain struct is accepted as the source, not just one from fx_get_parameters. Its level of 4
  // is taken over, and its extra of 8 is ignored because the name is undeclared, so the effect
  // keeps its 5.
  RValue incoming{};
  JS_NewObject(&incoming);
  incoming.obj->AddReal("level", 4);
  incoming.obj->AddReal("extra", 8);
  Call("fx_set_parameters", {fx, incoming});
  EXPECT_EQ(Call("fx_get_parameter", {fx, Str("level")}).real, 4);
  EXPECT_EQ(Host(fx)->FindMember("extra")->real, 5);

  struct Case {
    const char* name;
    std::vector<RValue> args;
    const char* message;
  };
  std::vector<Case> cases = {
      {"fx_create", {}, "fx_create() - wrong number of arguments"},
      {"fx_get_name", {Num(3)}, "fx_get_name() - parameter should be an FX object"},
      {"fx_get_parameter", {incoming, Str("level")}, "fx_get_parameter() - first parameter should be an FX object"},
      {"fx_set_parameter", {fx, Str("level")}, "fx_set_parameter() - wrong number of arguments"},
      {"fx_set_parameters", {fx, Num(1)}, "fx_set_parameters() - second parameter should be a parameter struct"},
      {"fx_set_single_layer", {Num(0), Bool(1)}, "fx_set_single_layer() - first parameter should be an FX object"},
      {"layer_set_fx", {Str("Effects"), Num(1)}, "layer_set_fx() - second parameter should be an FX object"},
      {"layer_enable_fx", {Str("Effects")}, "layer_enable_fx() - wrong number of arguments"},
  };
  // Each bad call must raise exactly one message and return -1. The capture is made inside the
  // loop so that messages from one case do not count in the next.
  for (Case& c : cases) {
    RaisedCapture raised;
    RValue r = Call(c.name, c.args);
    EXPECT_EQ(raised.messages, std::vector<std::string>{c.message}) << c.name;
    EXPECT_EQ(r.real, -1) << c.name;
  }
}

TEST_F(EffectTest, LayerEffectsAndTheirSwitch) {
  RValue fx = Effect("fx_tint");
  Call("layer_set_fx", {Str("effects"), fx});  // names match ignoring case
  // The room keeps a list of the ids of layers with an effect. It has to follow both setting and
  // clearing, which the end of this test checks.
  EXPECT_EQ(room.fxLayers, std::vector<int32_t>{7});
  EXPECT_EQ(Call("layer_get_fx", {Num(7)}).obj, fx.obj);
  // A layer that cannot be found reports its effects as enabled and raises nothing.
  EXPECT_EQ(Call("layer_fx_is_enabled", {Str("nowhere")}).real, 1);

  Call("layer_enable_fx", {Str("Effects"), Bool(0)});
  EXPECT_EQ(Call("layer_fx_is_enabled", {Str("Effects")}).real, 0);
  EXPECT_TRUE(layer->effectEnabled);  // takes effect at the next step
  g_EffectsManager.Step(nullptr);
  EXPECT_FALSE(layer->effectEnabled);
  EXPECT_EQ(Host(fx)->startTime, -1);  // a disabled effect is not stepped
  Call("layer_enable_fx", {Str("Effects"), Bool(1)});
  g_EffectsManager.Step(nullptr);
  // startTime is -1 until the effect is first stepped, so it shows here that stepping began with
  // the re-enabled layer and not before.
  EXPECT_NE(Host(fx)->startTime, -1);

  // Clearing takes the effect off the layer and also takes id 7 out of the room's list.
  Call("layer_clear_fx", {Str("Effects")});
  EXPECT_EQ(Call("layer_get_fx", {Str("Effects")}).real, -1);
  EXPECT_TRUE(room.fxLayers.empty());
}

namespace {
// Counted in a global because the step routine is a plain function pointer and cannot carry state.
// The test sets it to zero before stepping.
int g_steps = 0;
void CountStep(RValue&, CInstance*, CInstance*, int, RValue*) { g_steps++; }
}  // namespace

// Two frames with the effect on two layers would give 4 calls if each layer stepped its own
// effect. The expected 2 shows that the manager steps a shared effect once. With both layers
// hidden the count stays at 2, so a hidden layer does not step its effect.
TEST_F(EffectTest, AnEffectOnTwoLayersStepsOncePerFrame) {
  RValue fx = Effect("fx_invert");
  RValue step{};
  JS_NewBuiltinFunction(&step, CountStep, 0, false);
  Host(fx)->AddRValue("step", &step);
  // AddRValue leaves the effect with its own hold on the function, so the local one is dropped
  // here and the calls below still reach it.
  RValue_Free(&step);
  Call("layer_set_fx", {Num(7), fx});
  Call("layer_set_fx", {Num(8), fx});
  g_steps = 0;
  g_EffectsManager.Step(nullptr);
  g_EffectsManager.Step(nullptr);
  EXPECT_EQ(g_steps, 2);
  other->visible = false;
  layer->visible = false;
  g_EffectsManager.Step(nullptr);
  EXPECT_EQ(g_steps, 2);
}

// The pool hands out a surface that has the wanted size and is not in use, and makes a new one
// otherwise. Step ages the idle ones. Here b is released before the first step and survives it,
// and is gone after the third. The surface a lasts through the same steps because it was acquired
// again.
TEST_F(EffectTest, TemporarySurfacesAreReusedThenFreed) {
  EffectsManager& m = g_EffectsManager;
  int32_t a = m.AcquireTempSurface(4, 2);
  m.ReleaseTempSurface(a);
  EXPECT_EQ(m.AcquireTempSurface(4, 2), a);  // same size: the same surface
  int32_t b = m.AcquireTempSurface(4, 2);   // a is in use: another one
  EXPECT_NE(b, a);
  m.ReleaseTempSurface(a);
  m.ReleaseTempSurface(b);
  m.ReleaseTempSurface(b);  // not in use: only noted
  EXPECT_TRUE(rig.debug.Has("released while not in use"));
  m.Step(nullptr);  // released this frame: kept
  EXPECT_TRUE(GR_Surface_Exists(a));
  EXPECT_EQ(m.AcquireTempSurface(4, 2), a);  // reused by the next frame
  m.Step(nullptr);
  m.Step(nullptr);  // b unused for two frames: freed
  EXPECT_TRUE(GR_Surface_Exists(a));
  EXPECT_FALSE(GR_Surface_Exists(b));
  EXPECT_EQ(m.TempSurfaces().size(), 1u);
  GR_Surface_Free(a, false);  // a surface freed elsewhere drops its entry
  m.ReleaseTempSurface(a);
  m.Step(nullptr);
  EXPECT_TRUE(m.TempSurfaces().empty());
}

// ---------------------------------------------------------------------------
// The filter pass
// ---------------------------------------------------------------------------

namespace {

// Adds a 4 by 2 target surface and an open frame, so that the tests can draw, run the filter pass
// and read pixels back. The expected result of a pass is the same target on top and the same stack
// depth as at the start.
class FilterPassTest : public EffectTest {
 protected:
  void SetUp() override {
    // The base SetUp starts the rig, so it must come before any texture or surface is made.
    EffectTest::SetUp();
    const uint8_t white[4] = {255, 255, 255, 255};
    tex = GR_Texture_CreateFromPixels(1, 1, white, 4, 6, 0);
    target = GR_Surface_Create(4, 2, -1, 6);
    GR_D3D_BeginFrame();
    ASSERT_TRUE(GR_Surface_SetTarget(0, target, -1));
    // Measured after the target is pushed, so it counts the target itself. One more than this
    // means that a capture surface is active.
    baseDepth = GR_Surface_StackCount();
  }
  // A failed test can leave captures on the stack, so everything is popped, the target included,
  // before the frame ends and the base stops the rig.
  void TearDown() override {
    while (GR_Surface_StackCount() > 0) GR_Surface_ResetTarget();
    GR_D3D_EndFrame(false);
    EffectTest::TearDown();
  }
  // Fills columns [x, x + w) of the target.
  void Fill(int x, int w, uint32_t colour, float alpha) {
    // The texture is a single white pixel, scaled to w by 2, so both rows are covered and the
    // colour comes through unchanged. The colour is 0xBBGGRR, with the alpha given apart.
    GR_Texture_DrawExt(tex, 0, 0, float(x), 0, float(w), 2, 0, colour, alpha);
  }
  // Puts a new effect on the layer with id 7. With single set the layer's own drawing is captured
  // and filtered alone. Otherwise the filter works on what the target already holds.
  RValue OnLayer(const char* name, bool single) {
    RValue fx = Effect(name);
    Call("fx_set_single_layer", {fx, Bool(single ? 1 : 0)});
    Call("layer_set_fx", {Num(7), fx});
    return fx;
  }
  int tex = -1;
  int32_t target = -1;
  int baseDepth = 0;
};

}  // namespace

TEST_F(FilterPassTest, ASingleLayerIsCapturedFilteredAndCompositedPremultiplied) {
  GR_D3D_Clear(0xFFFF0000, 1.0f, 0, 1);  // opaque blue (0xAABBGGRR)
  OnLayer("fx_invert", true);
  FX_LayerDrawBegin(layer);
  EXPECT_EQ(GR_Surface_StackCount(), baseDepth + 1);  // the capture, only
  EXPECT_NE(GR_Surface_GetTarget(), target);
  Fill(0, 2, 0xFFFFFF, 0.5f);  // half-transparent white over the left half
  FX_LayerDrawEnd(layer);
  EXPECT_EQ(GR_Surface_StackCount(), baseDepth);
  EXPECT_EQ(GR_Surface_GetTarget(), target);
  // The pass has to unset its shader, or the drawing that follows would go through the filter.
  EXPECT_EQ(Shader_Current(), nullptr);
  std::vector<uint8_t> px = Pixels(target);
  // Capture: white x 0.5 premultiplied, alpha 0.5; inverted: (0, 0, 0, 0.5);
  // composited with (one, 1 - source alpha) over blue: (0, 0, 128).
  EXPECT_NEAR(px[0], 0, 1);
  EXPECT_NEAR(px[1], 0, 1);
  EXPECT_NEAR(px[2], 128, 2);
  // Alpha blends by the same rule: 0.5 + 1 * (1 - 0.5) = 1, so the target stays opaque.
  EXPECT_EQ(px[3], 255);
  // Where the layer drew nothing the target is as it was.
  EXPECT_EQ(std::vector<uint8_t>(px.begin() + 12, px.begin() + 16), (std::vector<uint8_t>{0, 0, 255, 255}));
}

TEST_F(FilterPassTest, WithoutACaptureEverythingDrawnSoFarIsFiltered) {
  GR_D3D_Clear(0xFF0000FF, 1.0f, 0, 1);  // opaque red
  Fill(2, 2, 0x00FF00, 1.0f);            // green right half
  OnLayer("fx_invert", false);
  FX_LayerDrawBegin(layer);
  EXPECT_EQ(GR_Surface_GetTarget(), target);  // nothing captured
  FX_LayerDrawEnd(layer);
  EXPECT_EQ(GR_Surface_StackCount(), baseDepth);
  std::vector<uint8_t> px = Pixels(target);
  // Red (255, 0, 0) inverts to (0, 255, 255), and the green pixel at byte 8, column 2, to (255, 0,
  // 255). Both were drawn before the layer began, which shows that the filter reads the target and
  // not just the layer.
  EXPECT_EQ(std::vector<uint8_t>(px.begin(), px.begin() + 4), (std::vector<uint8_t>{0, 255, 255, 255}));
  EXPECT_EQ(std::vector<uint8_t>(px.begin() + 8, px.begin() + 12), (std::vector<uint8_t>{255, 0, 255, 255}));
  // The pass leaves render states as they were.
  EXPECT_EQ(RenderState().GetState(RS_ALPHABLENDENABLE), 1u);
}

TEST_F(FilterPassTest, TimeModulatedParametersCycleWithTheFiltersClock) {
  RValue fx = OnLayer("fx_tint", false);
  struct Case {
    double seconds;
    float sent;
  };
  // Value -0.5 with modulation 2: a period of 4 s, from 0 down to -1.
  const Case cases[] = {{0, 0}, {1, -0.25f}, {3, -0.75f}, {5, -0.25f}};
  // The value sent is value * seconds / modulation with whole turns dropped. At 3 s that is -0.5 *
  // 3 / 2 = -0.75. At 5 s it is -1.25, which wraps to -0.25, the same as at 1 s.
  for (const Case& c : cases) {
    // The filter's clock is in microseconds. It is set by hand and Step is not called, so the
    // result does not depend on real time.
    Host(fx)->elapsed = int64_t(c.seconds * 1000000);
    FX_LayerDrawBegin(layer);
    FX_LayerDrawEnd(layer);
    EXPECT_FLOAT_EQ(ShaderRig::Floats(kTint, "colour", 1)[0], c.sent) << c.seconds;
  }
  // level has no modulation and is sent as an int with its declared default. The pass also runs
  // although the sprite for pattern does not exist.
  EXPECT_EQ(ShaderRig::Ints(kTint, "level", 1)[0], 3);
}

TEST_F(FilterPassTest, AFilterWhoseShaderCannotRunLeavesTheLayerUnfiltered) {
  GR_D3D_Clear(0xFF0000FF, 1.0f, 0, 1);
  // The single-layer setting is used on purpose. It would normally start a capture, and here the
  // target must stay bound so that the layer draws straight to it.
  OnLayer("fx_waves", true);
  RaisedCapture raised;
  // Two frames, because the failure is found in each but must be logged once, not once per frame.
  for (int frame = 0; frame < 2; frame++) {
    FX_LayerDrawBegin(layer);
    EXPECT_EQ(GR_Surface_GetTarget(), target);
    Fill(0, 4, 0x00FF00, 1.0f);
    FX_LayerDrawEnd(layer);
  }
  EXPECT_TRUE(raised.messages.empty());
  int logged = 0;
  for (const std::string& l : rig.debug.lines) logged += l.find("Filter \"fx_waves\" cannot run") != std::string::npos;
  EXPECT_EQ(logged, 1);
  // The green fill reached the target over the red clear, unfiltered. A capture that was begun and
  // then dropped would have lost it.
  EXPECT_EQ(Pixels(target)[1], 255);
}

// The text item throws in the middle of drawing, between the begin and end of the filter pass. The
// surface stack, target, render state depth and view matrix must all be as they were before the
// layer was drawn, or the damage would carry into the following layers and frames.
TEST_F(FilterPassTest, AnErrorInsideAFilteredLayerStillEndsThePass) {
  OnLayer("fx_invert", true);
  auto* text = new LayerTextItemElement();
  layer->PushBack(text);
  LayerDrawHooks hooks = Layer_DrawHooks();
  // The hooks are process-wide, so the old set is kept and put back straight after the throwing
  // call. EXPECT_THROW does not leave the test on failure, so the restore is reached either way.
  LayerDrawHooks saved = hooks;
  hooks.effectBegin = FX_LayerDrawBegin;
  hooks.effectEnd = FX_LayerDrawEnd;
  hooks.effectAbandon = FX_LayerDrawAbandon;
  hooks.drawTextItem = [](const VisibleRect&, CLayer*, LayerElementBase*) { throw std::runtime_error("script"); };
  Layer_SetDrawHooks(hooks);
  // Hiding the second layer leaves the one with the filter and the throwing item as the layer to
  // draw.
  other->visible = false;
  int stateDepth = RenderState().Depth();
  Matrix4 before;
  GR_GetMatrix(MATRIX_VIEW, &before);
  EXPECT_THROW(Layer_DrawLayers(VisibleRect{0, 0, 4, 2}, kLayerMaskRoom), std::runtime_error);
  Layer_SetDrawHooks(saved);
  EXPECT_EQ(GR_Surface_StackCount(), baseDepth);
  EXPECT_EQ(GR_Surface_GetTarget(), target);
  EXPECT_EQ(RenderState().Depth(), stateDepth);
  Matrix4 after;
  GR_GetMatrix(MATRIX_VIEW, &after);
  // The 64 bytes are the matrix's 16 floats. They are compared bit for bit because the matrix must
  // be restored, not computed again with rounding.
  EXPECT_EQ(std::memcmp(before.m, after.m, 64), 0);
  // The capture went back to the pool.
  for (const TempSurfaceEntry& e : g_EffectsManager.TempSurfaces()) EXPECT_FALSE(e.inUse);
}
