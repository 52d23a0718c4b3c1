// The particle built-ins as a game reaches them: registered through the
// wiring, argument errors, info structs and particle_add, layer_particle_*
// and effects.
#include <cmath>

#include "core/array.h"
#include "core/function_table.h"
#include "rooms/layer_draw.h"
#include "runner/frame.h"
#include "runner/room_sequence.h"
#include "core/object.h"
#include "core/ref_kind.h"
#include "corelib/misc_builtins.h"
#include "particles/particle_builtins.h"
#include "rooms/layer_builtins.h"
#include "particles_fixture.h"
#include "runner/builtin_groups.h"
#include "runner/module_wiring_particles.h"
#include "support/test_values.h"

namespace {

using namespace testvalues;
using parttest::Raised;
using parttest::TheScript;

// Reaches the particle built-ins by name through the function table and checks results, error
// texts and the objects they create. SetUp rebuilds the table from the module wiring, Call finds a
// row and runs its routine, and Index and Member take apart the references and structs that come
// back. Script errors collect in Raised(), so a test clears that list before the call whose
// messages it counts. Types, systems, assets, hooks and the table itself are process-wide, which
// is why expected counts are either exact after a reset or relative to a value read just before.
class ParticleBuiltinsTest : public parttest::ParticlesTest {
 protected:
  void SetUp() override {
    ParticlesTest::SetUp();
    // Table and registrar list outlive a test, so both are emptied before the wiring adds its
    // registrars. All registrars have to be in place before InitVDKFunctions fills the table.
    Function_FreeTable();
    Builtins_ClearRegistrars();
    ModuleWiring_Particles();
    // The layer table registers the layer_particle_* rows at their places.
    Builtins_AddRegistrar(BuiltinGroup::kPellam, Layer_RegisterBuiltins);
    CaptureConsole startup;
    tagIConsole* saved = g_pStartupConsole;
    // The capturing console is a local, so the old pointer must be back in the global before SetUp
    // returns, or it would dangle.
    g_pStartupConsole = &startup;
    InitVDKFunctions();
    g_pStartupConsole = saved;
    Effect_ResetAll();
  }
  void TearDown() override {
    Effect_ResetAll();
    Function_FreeTable();
    Builtins_ClearRegistrars();
    // Unhooks the layer code from the particle routines, so a later test does not draw or update
    // through them.
    Layer_SetParticleRoutines(nullptr);
    ParticlesTest::TearDown();
  }

  // Runs one built-in directly from its table row. The arguments are taken by value because the
  // routine gets a mutable pointer to them. An unknown name records a failure and returns
  // undefined, so the table is not indexed with -1 and the test can go on.
  static RValue Call(const char* name, std::vector<RValue> args) {
    int32_t id = -1;
    EXPECT_TRUE(Function_Find(name, &id)) << name;
    RValue result{};
    result.kind = kValueUndefined;
    if (id < 0) return result;
    BuiltinFunction* saved = g_pCurrentBuiltin;
    // The global names the running built-in for the length of the call and then gets its old value
    // back.
    g_pCurrentBuiltin = &g_BuiltinFunctions[id];
    g_BuiltinFunctions[id].routine(result, nullptr, nullptr, static_cast<int32_t>(args.size()), args.data());
    g_pCurrentBuiltin = saved;
    return result;
  }
  // A reference keeps its kind in the upper 32 bits of i64 and its index in the lower 32. The cast
  // takes the lower half as signed, so 0xFFFFFFFF there reads as -1, the answer for no object.
  static int32_t Index(const RValue& ref, int32_t kind) {
    EXPECT_EQ(ref.kind & kKindWordMask, kValueRef);
    EXPECT_EQ(static_cast<int32_t>(ref.i64 >> 32), kind);
    return static_cast<int32_t>(ref.i64);
  }
  // Returns a pointer into the struct, not a copy, so it lasts only as long as the struct. It is
  // null for a missing key or a null object, and callers that go on to dereference it rely on the
  // key being there.
  static RValue* Member(const RValue& s, const char* key) {
    EXPECT_EQ(s.kind & kKindWordMask, kValueStruct);
    return s.obj != nullptr ? s.obj->FindMember(key) : nullptr;
  }
};

// The names sample each family, with both spellings of colour, since a family left out of the
// wiring would show up only as a failed lookup.
TEST_F(ParticleBuiltinsTest, WiringRegistersEveryFamilyInItsGroup) {
  for (const char* name : {"part_type_create", "part_type_colour_hsv", "part_type_color_hsv", "part_system_create_layer",
                           "part_particles_create_colour", "part_emitter_interval", "particle_add",
                           "particle_get_info", "effect_create_depth", "effect_clear", "layer_particle_get_system",
                           "layer_particle_alpha"}) {
    int32_t id = -1;
    EXPECT_TRUE(Function_Find(name, &id)) << name;
  }
  // The frame, room sequence and draw seams are filled.
  EXPECT_EQ(Frame_Steps().particlesUpdate, ParticleSystem_UpdateAll);
  // These seams are plain function pointers, so comparing them proves which routine the frame and
  // the room end will run.
  EXPECT_EQ(Run_RoomSequenceHooks().particlesRoomEnd, ParticleSystem_RoomEnd);
  EXPECT_NE(Layer_DrawHooks().drawParticleSystem, nullptr);
}

// Each row has one bad argument among otherwise valid ones and must raise exactly one message.
// Argument numbers in the messages count from 1.
TEST_F(ParticleBuiltinsTest, ArgumentErrors) {
  const int32_t sys = Index(Call("part_system_create", {}), kRefParticleSystemInstance);
  const int32_t em = Index(Call("part_emitter_create", {Ref(kRefParticleSystemInstance, sys)}), kRefParticleEmitter);
  const int32_t type = Index(Call("part_type_create", {}), kRefParticleType);
  // The destroyed type keeps its slot: index 0 is still inside the table, and the message says
  // "max is 1". The first row thus tests a stale reference, not one out of range.
  Call("part_type_destroy", {Ref(kRefParticleType, type)});
  const RValue S = Ref(kRefParticleSystemInstance, sys), E = Ref(kRefParticleEmitter, em);
  struct Case {
    const char* name;
    std::vector<RValue> args;
    const char* message;
  };
  const Case cases[] = {
      {"part_type_shape", {Ref(kRefParticleType, type), Num(1)},
       "part_type_shape argument 1 invalid reference to (particle_type) - requested 0 max is 1"},
      {"part_system_clear", {Ref(kRefParticleSystemInstance, 9)},
       "part_system_clear argument 1 invalid reference to (particle_system_instance) - requested 9"},
      {"part_emitter_clear", {S, Ref(kRefParticleEmitter, 4)},
       "part_emitter_clear argument 2 invalid reference to (particle_emitter) - requested 4 max is 1"},
      {"part_emitter_delay", {S, E, Num(1), Num(2), Num(2)},
       "part_emitter_delay invalid argument 5 expecting a time source unit"},
      {"part_system_create_layer", {Str("NoSuchLayer")},
       "part_system_create_layer invalid argument 1 layer name (NoSuchLayer) does not exist"},
      {"part_system_create_layer", {Num(4242)}, "part_system_create_layer invalid argument 1 layer ID (4242) does not exist"},
      {"part_system_create", {Ref(kRefParticleSystemResource, 3)}, "part_system_create particle system resource 3 does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, so the size check below counts only this call's messages.
    Raised().clear();
    Call(c.name, c.args);
    // An ASSERT, because the next line reads element 0 and would run off an empty list.
    ASSERT_EQ(Raised().size(), 1u);
    EXPECT_NE(Raised()[0].find(c.message), std::string::npos) << Raised()[0];
  }
  // Existence tests answer quietly, whatever they are given.
  Raised().clear();
  // S stays a well-formed reference but now names a dead system, which joins undefined and a null
  // struct as things the existence test must answer with 0 and no error.
  Call("part_system_destroy", {S});
  for (const RValue& v : {Undef(), Obj(nullptr), S})
    EXPECT_EQ(Call("part_system_exists", {v}).real, 0);
  EXPECT_EQ(Call("part_type_exists", {Undef()}).real, 0);
  EXPECT_TRUE(Raised().empty());
}

TEST_F(ParticleBuiltinsTest, StreamNumbersTruncateTowardZero) {
  const RValue S = Call("part_system_create", {});
  const RValue E = Call("part_emitter_create", {S});
  const RValue T = Call("part_type_create", {});
  // 2.9 is cut to 2, so one update streams two particles; rounding would give three.
  Call("part_emitter_stream", {S, E, T, Num(2.9)});
  Call("part_system_update", {S});
  EXPECT_EQ(Call("part_particles_count", {S}).real, 2);
  // -3.5 becomes -3: one particle when the int draw is 0.
  Call("part_particles_clear", {S});
  // The particles are cleared first, so the counts below hold only what the negative stream number
  // lets out.
  Call("part_emitter_stream", {S, E, T, Num(-3.5)});
  TheScript().ints = {0, 0, 2};
  Call("part_system_update", {S});
  EXPECT_EQ(Call("part_particles_count", {S}).real, 1);
  // A draw of 2 is not 0, so this update adds nothing and the count stays at 1.
  TheScript().ints = {2};
  Call("part_system_update", {S});
  EXPECT_EQ(Call("part_particles_count", {S}).real, 1);
  // The stored number settles the direction of the cut: rounding down would have left -4.
  EXPECT_EQ(ParticleSystem_Get(Index(S, kRefParticleSystemInstance))->emitters[0]->number, -3);
}

// How a system is made decides whether it outlives the room: one made from an asset has
// destroyAtRoomEnd off, one put on a layer by name has it on.
TEST_F(ParticleBuiltinsTest, PersistenceOfCreatedSystems) {
  auto asset = std::make_unique<ParticleSystemAsset>();
  const int32_t a = ParticleSystemAsset_Add(std::move(asset));
  CLayer* layer = NamedLayer("Fx", 0);
  const int32_t fromAsset = Index(Call("part_system_create", {Ref(kRefParticleSystemResource, a)}), kRefParticleSystemInstance);
  const int32_t onLayer = Index(Call("part_system_create_layer", {Str("Fx")}), kRefParticleSystemInstance);
  EXPECT_FALSE(ParticleSystem_Get(fromAsset)->destroyAtRoomEnd);
  EXPECT_TRUE(ParticleSystem_Get(onLayer)->destroyAtRoomEnd);
  EXPECT_EQ(ParticleSystem_GetLayer(onLayer), layer->id);
  EXPECT_EQ(ParticleSystem_Get(fromAsset)->assetIndex, a);
}

// An asset with two emitters, each with its own type, made through particle_add.
RValue BuildInfo(const char* firstName) {
  // Builds one emitter struct with its nested type. The caller owns the returned value and frees
  // it after storing it.
  auto emitter = [](const char* name, double shape, double life) {
    RValue e{};
    RValue_NewStruct(&e);
    Struct_InitGeneric(&e);
    e.obj->AddString("name", name);
    e.obj->AddReal("mode", 1);
    e.obj->AddReal("number", 4);
    e.obj->AddReal("shape", 1);
    e.obj->AddReal("xmin", 10);
    e.obj->AddReal("xmax", 20);
    RValue t{};
    RValue_NewStruct(&t);
    Struct_InitGeneric(&t);
    t.obj->AddReal("shape", shape);
    t.obj->AddReal("life_max", life);
    t.obj->AddReal("color1", 0x123456);
    // The struct holds its own reference after AddRValue, so the local one is released right away.
    e.obj->AddRValue("parttype", &t);
    RValue_Free(&t);
    return e;
  };
  RValue info{};
  RValue_NewStruct(&info);
  Struct_InitGeneric(&info);
  // The fraction is there to be cut: the asset's xOrigin is expected to be 3.
  info.obj->AddReal("xorigin", 3.7);
  info.obj->AddBool("oldtonew", false);
  RValue arr{};
  arr.kind = kValueArray;
  arr.arr = Array_Create();
  // AddRValue returns the value stored inside the struct. The elements are added through that
  // slot, since the local arr is freed before they are written.
  RValue* slot = info.obj->AddRValue("emitters", &arr);
  RValue_Free(&arr);
  RValue a = emitter(firstName, 4, 30), b = emitter("second", 7, 40);
  Array_SetElement(slot, &a, nullptr, 0);
  Array_SetElement(slot, &b, nullptr, 1);
  RValue_Free(&a);
  RValue_Free(&b);
  return info;
}

std::string Text(const RValue* v) { return v != nullptr ? RValue_GetStringOrEmpty(v) : "<none>"; }

// Follows the emitter order through two rounds. The input is first, second; the info of the asset
// lists second, first; an asset made from that info lists first, second again in its own info.
TEST_F(ParticleBuiltinsTest, InfoStructRoundTripsThroughParticleAdd) {
  Particle_SetRandomSource(nullptr, nullptr);  // ellipse bursts redraw until a pair fits
  RValue info = BuildInfo("first");
  const RValue added = Call("particle_add", {info});
  ASSERT_TRUE(Raised().empty()) << Raised()[0];
  const int32_t a = Index(added, kRefParticleSystemResource);
  const ParticleSystemAsset* asset = ParticleSystemAsset_Get(a);
  ASSERT_NE(asset, nullptr);
  EXPECT_EQ(asset->xOrigin, 3);
  // The order is stored the other way round from the script flag: oldtonew false becomes drawOrder
  // 1.
  EXPECT_EQ(asset->drawOrder, 1);
  ASSERT_EQ(asset->emitters.size(), 2u);
  // The asset holds template indices and the template holds the type index, so reaching a type
  // takes two lookups.
  const ParticleType* t0 = ParticleType_Get(ParticleTemplate_Get(asset->emitters[0])->type);
  ASSERT_NE(t0, nullptr);
  EXPECT_EQ(t0->lifeMax, 30);
  EXPECT_EQ(t0->lifeMin, 100);  // life_max alone leaves the minimum
  EXPECT_EQ(t0->colourMode, 2);

  // The asset's info lists its emitters last to first.
  const RValue got = Call("particle_get_info", {added});
  RValue* emitters = Member(got, "emitters");
  ASSERT_NE(emitters, nullptr);
  ASSERT_EQ(emitters->arr->length, 2);
  EXPECT_EQ(Text(Member(emitters->arr->items[0], "name")), "second");
  EXPECT_EQ(Text(Member(emitters->arr->items[1], "name")), "first");
  EXPECT_EQ(Member(got, "oldtonew")->real, 0);
  // Made again from its own info: the order flips once more, with new types.
  const int32_t typesBefore = ParticleType_Stats().live;
  // The info is passed back unchanged, which shows that what particle_get_info writes is also
  // valid input for particle_add.
  const RValue again = Call("particle_add", {got});
  const RValue again_info = Call("particle_get_info", {again});
  RValue* e2 = Member(again_info, "emitters");
  EXPECT_EQ(Text(Member(e2->arr->items[0], "name")), "first");
  // Two more live types mean the second asset got its own; sharing them would tie the two assets'
  // looks together.
  EXPECT_EQ(ParticleType_Stats().live, typesBefore + 2);

  // A system made from the asset reports the asset's name and its emitters in slot order.
  const RValue sys = Call("part_system_create", {added});
  const RValue sysInfo = Call("part_system_get_info", {sys});
  EXPECT_EQ(Text(Member(sysInfo, "name")), "");
  // Making the system already reversed the templates, so slot 0 holds "second" and this info needs
  // no further reversal.
  EXPECT_EQ(Text(Member(Member(sysInfo, "emitters")->arr->items[0], "name")), "second");
  // A destroyed type shows as undefined.
  ParticleType_Destroy(ParticleSystem_Get(Index(sys, kRefParticleSystemInstance))->emitters[0]->type);
  const RValue after = Call("part_system_get_info", {sys});
  // The key must stay in the struct with an undefined value. Were it left out, Member would return
  // null here.
  EXPECT_EQ(Member(Member(after, "emitters")->arr->items[0], "parttype")->kind & kKindWordMask, kValueUndefined);
  // The struct results were declared const, so the cast is needed to release them.
  for (RValue* v : {&info, const_cast<RValue*>(&got), const_cast<RValue*>(&again_info), const_cast<RValue*>(&sysInfo),
                    const_cast<RValue*>(&after)})
    RValue_Free(v);
}

// Spoils one key of a valid info and checks that particle_add raises one message with the path to
// that key, and that no new type or usable asset remains.
TEST_F(ParticleBuiltinsTest, ParticleAddUndoesEverythingOnABadKey) {
  struct Case {
    const char* what;
    void (*spoil)(RValue& info);
    const char* message;
  };
  const Case cases[] = {
      {"shape out of range in the second type",
       [](RValue& info) {
         // The bad value sits in the second emitter, so a type made for the valid first one has to
         // be undone as well. Shapes run from 0 to 13, which makes 14 the first bad one.
         RValue* e = &info.obj->FindMember("emitters")->arr->items[1];
         e->obj->FindMember("parttype")->obj->AddReal("shape", 14);
       },
       "particle_add emitters[1].parttype.shape invalid value (14) needs to be a valid particle shape constant"},
      {"64-bit integer number",
       [](RValue& info) { info.obj->FindMember("emitters")->arr->items[0].obj->AddInt64("number", 3); },
       "particle_add emitters[0].number invalid type (int64) needs to be a number"},
      {"emitters not an array", [](RValue& info) { info.obj->AddReal("emitters", 1); },
       "particle_add emitters invalid type (number) needs to be an array"},
      {"mode out of range", [](RValue& info) { info.obj->FindMember("emitters")->arr->items[0].obj->AddReal("mode", 2); },
       "particle_add emitters[0].mode invalid value (2) needs to be a valid particle emitter mode constant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Raised().clear();
    RValue info = BuildInfo("x");
    c.spoil(info);
    const int32_t types = ParticleType_Stats().live;
    const int32_t assets = ParticleSystemAsset_Count();
    Call("particle_add", {info});
    ASSERT_EQ(Raised().size(), 1u);
    EXPECT_EQ(Raised()[0].find(c.message) != std::string::npos, true) << Raised()[0];
    EXPECT_EQ(ParticleType_Stats().live, types);
    // The failed asset leaves an empty slot behind. With 3 assets before the call the count
    // becomes 4, and index 3, the old count, must not exist.
    EXPECT_EQ(ParticleSystemAsset_Count(), assets + 1);
    EXPECT_FALSE(ParticleSystemAsset_Exists(assets));
    RValue_Free(&info);
  }
}

// Covers what the layer_particle_* getters answer when the element is missing or of another type,
// and how an element leads to its system's asset.
TEST_F(ParticleBuiltinsTest, ElementBuiltinDefaultsAndLookups) {
  CLayer* layer = NamedLayer("Mixed", 0);
  auto* sprite = Layer_Take<LayerSpriteElement>();
  sprite->id = Layer_NextElementId();
  sprite->name = "Puff";
  auto* ps = Layer_Take<LayerParticleSystemElement>();
  ps->id = Layer_NextElementId();
  ps->name = "puff";
  ps->x = 12;
  room.AddElementToLayer(layer, ps);
  room.AddElementToLayer(layer, sprite);  // the sprite comes first in the list
  // The lookup ignores case and stops at the first element of that name. That is the sprite, so
  // the answer is -1 although a particle element named "puff" follows.
  EXPECT_EQ(Call("layer_particle_get_id", {Str("Mixed"), Str("PUFF")}).real, -1);
  // For an unknown element the scale answers 1 while the position answers -1, so a script cannot
  // use one value to test for absence in both.
  EXPECT_EQ(Call("layer_particle_get_xscale", {Num(987654)}).real, 1);
  EXPECT_EQ(Call("layer_particle_get_x", {Num(987654)}).real, -1);
  EXPECT_EQ(Call("layer_particle_get_x", {Num(ps->id)}).real, 12);
  EXPECT_EQ(Call("layer_particle_get_x", {Num(sprite->id)}).real, -1);
  Call("layer_particle_alpha", {Num(ps->id), Num(0.25)});
  EXPECT_FLOAT_EQ(ps->alpha, 0.25f);
  // get_system asks the live system for its asset.
  const int32_t a = ParticleSystemAsset_Add(std::make_unique<ParticleSystemAsset>());
  // Passing ps ties the new system to the element, which is how the built-in gets from the element
  // id to asset a.
  const int32_t sys = ParticleSystemAsset_CreateInstance(a, layer->id, false, ps, -1);
  EXPECT_EQ(Index(Call("layer_particle_get_system", {Num(ps->id)}), kRefParticleSystemResource), a);
  ParticleSystem_Destroy(sys);
  // With the system gone the result is still a reference of the resource kind, only with index -1.
  EXPECT_EQ(Index(Call("layer_particle_get_system", {Num(ps->id)}), kRefParticleSystemResource), -1);
  Raised().clear();
  Call("layer_particle_get_x", {});
  ASSERT_EQ(Raised().size(), 1u);
  EXPECT_NE(Raised()[0].find("layer_particle_get_x() - wrong number of arguments"), std::string::npos);
}

// Checks the speed factor on its own, then the particles that effects make with it in the shared
// systems and in a layer's system.
TEST_F(ParticleBuiltinsTest, EffectSpeedFactorAndSystems) {
  struct Case {
    double speed;
    int32_t fps;
    double factor;
  };
  // Static, so that the hook lambdas can read it without capturing anything.
  static Case current{};
  ParticleHooks hooks;
  hooks.gameSpeed = [] { return current.speed; };
  hooks.framesLastSecond = [] { return current.fps; };
  Particle_SetHooks(hooks);
  // The results fit 30 / 60 = 0.5 and 30 / 40 = 0.75 when the frame rate lags. At 120 with 110
  // measured the factor is 30 / 120, not 30 / 110, and at 30 with 10 measured it stays at 1
  // instead of 3.
  for (const Case& c : {Case{60, 60, 0.5}, Case{60, 40, 0.75}, Case{30, 10, 1}, Case{60, 30, 1}, Case{120, 110, 0.25}}) {
    current = c;
    EXPECT_DOUBLE_EQ(Effect_SpeedFactor(), c.factor) << c.speed << " " << c.fps;
  }
  // The loop ended on a speed of 120; the life values below need the factor 0.5.
  current = Case{60, 60, 0.5};
  // Kind 12 makes nothing but the systems and types.
  Call("effect_create_below", {Num(12), Num(0), Num(0), Num(0), Num(0xFF)});
  EXPECT_TRUE(ParticleSystem_Exists(Effect_BelowSystem()));
  EXPECT_TRUE(ParticleSystem_Exists(Effect_AboveSystem()));
  // One call that emits no particle leaves 35 types alive, so the first effect makes the types of
  // all kinds together.
  EXPECT_EQ(ParticleType_Stats().live, 35);
  EXPECT_EQ(ParticleSystem_ParticleCount(Effect_BelowSystem()), 0);
  // A medium explosion at f = 0.5: first type's life doubles to 24..34 steps.
  Call("effect_create_below", {Num(0), Num(5), Num(5), Num(5), Num(0xFF)});
  EXPECT_EQ(ParticleSystem_ParticleCount(Effect_BelowSystem()), 21);
  const ParticleEmitter* em = ParticleSystem_Get(Effect_BelowSystem())->emitters[0];
  const ParticleType* first = ParticleType_Get(em->particles[0].type);
  // A life is divided by the factor: 12 / 0.5 = 24 and 17 / 0.5 = 34.
  EXPECT_EQ(first->lifeMin, 24);
  EXPECT_EQ(first->lifeMax, 34);
  EXPECT_FLOAT_EQ(first->speedMin, 2);
  EXPECT_EQ(em->particles[20].colour, 0u);  // the black second type
  // Layer effects survive effect_clear.
  Call("effect_create_depth", {Num(100), Num(7), Num(1), Num(1), Num(0), Num(0xFFFFFF)});
  CLayer* at100 = Layer_FindLayerAtDepth(&room, 100, true);
  ASSERT_NE(at100, nullptr);
  // The layer at depth 100 has an effect system of its own, apart from the above and below systems
  // that effect_clear empties.
  const int32_t layerSys = Effect_LayerSystem(at100->id);
  EXPECT_EQ(ParticleSystem_ParticleCount(layerSys), 1);
  Call("effect_clear", {});
  EXPECT_EQ(ParticleSystem_ParticleCount(Effect_BelowSystem()), 0);
  EXPECT_EQ(ParticleSystem_ParticleCount(layerSys), 1);
  Raised().clear();
  Call("effect_create_layer", {Str("Nowhere"), Num(7), Num(1), Num(1), Num(0), Num(0)});
  EXPECT_FALSE(Raised().empty());
}

}  // namespace
