// The bus and effect structs scripts see, over a running library: defaults and
// settings, the parameter rule, instances per slot, the equaliser's bands, the
// bus members and their messages, the collector freeing library objects, and
// the bridge's guard and error reporter.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/audio_bridge.h"
#include "audio/audio_bus_struct.h"
#include "audio/audio_effect_struct.h"
#include "audio/audio_test_util.h"
#include "audio/bus_api.h"
#include "audio/bus_registry.h"
#include "audio/emitter.h"
#include "audio/filter_effects.h"
#include "base/console.h"
#include "core/array.h"
#include "core/gc.h"
#include "core/method.h"
#include "core/object_runtime.h"
#include "core/runner_state.h"
#include "core/variable_names.h"
#include "support/capture_console.h"
#include "support/test_values.h"

using namespace testvalues;

namespace {

// Builds the script runtime on top of the started audio library: the collector with its roots, the
// variable tables, the object and method hooks, then the bridge's state and the main bus. Tests
// read and write members through the native property tables, so conversions, clamping and messages
// are those of the real getters and setters. Handles kept in the structs are then looked up in the
// bus registry to see what reached the library.
class AudioStructTest : public AudioLibrary {
 protected:
  // Static because the device factory is a plain function without arguments: MakeRatedSink can
  // learn the rate only from here.
  static inline uint32_t rate = 48000;
  static ALCdevice_struct* MakeRatedSink() { return new ALCdevice_testsink(AL_FORMAT_STEREO_FLOAT32, 2, 4, rate); }

  void SetUp() override {
    // A static outlives the test that changed it, so the 44100 left by the filter test has to be
    // undone.
    rate = 48000;
    AudioLibrary::SetUp();
    // The base SetUp installs a factory of its own, so this one must come after it. Both give
    // 48000 at the start; Restart needs this one to get another rate.
    OutputDevice_SetFactory(MakeRatedSink);
    GC_SetMultithreaded(false);
    GC_Reset();
    Variable_InitTables(0, 0, 0);
    // The oldest generation is set just while the global object and the roots are made; going back
    // to 0 afterwards keeps the structs of the test out of it.
    GC_SetAllocGeneration(kGCOldestGeneration);
    global = QZObjectBase::Alloc(0, kValueUnset, kObjKindEngineStruct);
    GC_InitRoots(global);
    GC_SetAllocGeneration(0);
    ObjectRuntime_Forget();
    ObjectRuntime_Install();
    Method_InstallHooks();
    savedRelease = g_pReleaseConsole;
    g_pReleaseConsole = &release;
    Audio_SetNoAudio(false);
    Audio_SetThrowOnError(true);
    Audio_SetLibraryState(kAudioUp);
    // Comes last because the main bus is a collected struct over a library bus: the collector, the
    // object runtime and the library state must be in place first.
    AudioBus_CreateMain();
  }
  void TearDown() override {
    // The bridge is told of the quit before the collector runs, so the structs freed below are
    // released without library errors.
    Audio_SetLibraryState(kAudioQuit);
    // `release` is a member of the fixture, so the global pointer must stop naming it before the
    // fixture is destroyed.
    g_pReleaseConsole = savedRelease;
    GC_Shutdown();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    // The collector's heap is gone by now; a pointer left here would carry a dead struct into the
    // next test.
    g_AudioBusMain = nullptr;
    AudioBusStruct_Forget();
    AudioEffectStruct_ForgetPrototypes();
    Object_SetRuntimeHooks(ObjectRuntimeHooks{});
    GC_SetMultithreaded(true);
    Audio_SetLibraryState(kAudioNotStarted);
    AudioLibrary::TearDown();
  }
  // Restarts the library on a device of another rate.
  void Restart(uint32_t r) {
    QZAL_Quit();
    // Set before QZAL_Init, since the factory reads it when it makes the device. Structs made
    // earlier live on, but their library handles no longer name anything.
    rate = r;
    QZAL_Init();
  }

  // Finds a property by its script name. An unknown name records a failure and falls back to the
  // first row, so that the returned reference stays valid; the table must therefore not be empty.
  static const NativePropertyRow& Row(const NativePropertyRow* rows, int32_t n, const char* name) {
    for (int32_t i = 0; i < n; ++i)
      if (std::string(rows[i].name) == name) return rows[i];
    ADD_FAILURE() << name;
    return rows[0];
  }
  // Goes through the getter in the table of the struct's own effect type, so a name that belongs
  // to another effect is reported by Row.
  RValue Get(AudioEffectStruct* s, const char* name) {
    int32_t n = 0;
    const NativePropertyRow* rows = AudioEffectStruct_Properties(s->type, &n);
    RValue r = Undef();
    Row(rows, n, name).getter(s, &r, kArrayWholeValue);
    return r;
  }
  void Set(AudioEffectStruct* s, const char* name, RValue v) {
    int32_t n = 0;
    const NativePropertyRow* rows = AudioEffectStruct_Properties(s->type, &n);
    Row(rows, n, name).setter(s, &v, kArrayWholeValue);
  }
  // Buses share one table. The index reaches the getter as it is, which lets a test ask for one
  // element of "effects" or, by default, for the whole value.
  RValue BusGet(QZObjectBase* b, const char* name, int64_t index = kArrayWholeValue) {
    int32_t n = 0;
    const NativePropertyRow* rows = AudioBusStruct_Properties(&n);
    RValue r = Undef();
    Row(rows, n, name).getter(b, &r, index);
    return r;
  }
  void BusSet(QZObjectBase* b, const char* name, RValue v, int64_t index = kArrayWholeValue) {
    int32_t n = 0;
    const NativePropertyRow* rows = AudioBusStruct_Properties(&n);
    Row(rows, n, name).setter(b, &v, index);
  }
  static RValue Obj(QZObjectBase* o) {
    RValue v = Undef();
    v.kind = kValueStruct;
    v.obj = o;
    return v;
  }
  // A plain struct with real members, as a script's settings literal.
  QZObjectBase* Settings(std::initializer_list<std::pair<const char*, double>> members) {
    RValue v = Undef();
    QZObjectBase* s = Struct_MakeInto(&v);
    // The `v` bound here is the member's number and hides the RValue above, which just receives
    // the new struct.
    for (auto [name, v] : members) s->AddReal(name, v);
    return s;
  }
  AudioBusStruct* Main() { return static_cast<AudioBusStruct*>(g_AudioBusMain); }
  BusRegistry* Reg() { return BusRegistry_Get(); }

  QZObjectBase* global = nullptr;
  CaptureConsole release;
  tagIConsole* savedRelease = nullptr;
};

TEST_F(AudioStructTest, EffectStructsStartFromTheirTable) {
  AudioEffectStruct* b = Audio_EffectStructCreate(kEffectBitcrusher, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->className, "BitcrusherEffect");
  EXPECT_STREQ(b->prototype->className, "BitcrusherEffectPrototype");
  EXPECT_EQ(b->kind, kObjKindAudioEffect);
  // The type comes back as a 32-bit integer, while the parameters below come back as reals.
  EXPECT_EQ(Get(b, "type").i32, 0);
  EXPECT_EQ(Get(b, "bypass").real, 0.0);
  EXPECT_EQ(Get(b, "gain").real, 1.0);
  EXPECT_EQ(Get(b, "factor").real, 20.0);
  EXPECT_EQ(Get(b, "resolution").real, 8.0);
  // This is 0.8 in single precision widened to double, so comparing with plain 0.8 would fail.
  EXPECT_EQ(Get(b, "mix").real, 0.800000011920929);
  // Kinds outside the known effects give null instead of a struct, on both sides of the range.
  EXPECT_EQ(Audio_EffectStructCreate(12, nullptr), nullptr);
  EXPECT_EQ(Audio_EffectStructCreate(-1, nullptr), nullptr);
}

TEST_F(AudioStructTest, SettingsAndMembersFollowTheParameterRule) {
  // Settings are limited to the parameter's range and whole-number parameters lose their fraction:
  // a factor of 7.9 becomes 7 and 500 becomes 100, and a resolution of -3 becomes 2. A bypass of
  // 0.7 is cut to 0 here, whereas the member write further down turns the same 0.7 into 1.
  struct Case {
    const char* member;
    double given, stored;
  } cases[] = {{"factor", 7.9, 7}, {"factor", 500, 100}, {"bypass", 0.7, 0}, {"resolution", -3, 2}, {"mix", 2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.member << " " << c.given);
    AudioEffectStruct* b = Audio_EffectStructCreate(kEffectBitcrusher, Settings({{c.member, c.given}}));
    EXPECT_EQ(Get(b, c.member).real, c.stored);
  }
  // Members: "bypass" converts to a boolean (0.7 is true), others to a
  // single-precision real.
  AudioEffectStruct* b = Audio_EffectStructCreate(kEffectBitcrusher, nullptr);
  Set(b, "bypass", Num(0.7));
  EXPECT_EQ(b->parameters[0], 1.0);
  Set(b, "gain", Num(0.1));
  // 0.1 has no exact binary form, so the check would fail if the value were stored without passing
  // through single precision.
  EXPECT_EQ(b->parameters[1], double(0.1f));
}

TEST_F(AudioStructTest, FilterFrequencyFollowsTheDeviceRate) {
  AudioEffectStruct* hp = Audio_EffectStructCreate(kEffectHPF2, nullptr);
  Set(hp, "cutoff", Num(30000));
  // The upper limit is 0.45 of the device rate: 48000 * 0.45 = 21600, and 44100 * 0.45 = 19845
  // after the restart. It is worked out when the member is written, so the same struct follows the
  // new device.
  EXPECT_EQ(Get(hp, "cutoff").real, 21600);
  Restart(44100);
  Set(hp, "cutoff", Num(30000));
  EXPECT_EQ(Get(hp, "cutoff").real, 19845);
  Set(hp, "cutoff", Num(3));
  // The lower limit of 10 does not depend on the rate.
  EXPECT_EQ(Get(hp, "cutoff").real, 10);
  Set(hp, "q", Num(1000));
  EXPECT_EQ(Get(hp, "q").real, 100);
}

TEST_F(AudioStructTest, EachSlotGetsItsOwnInstanceAndChangesReachAll) {
  AudioEffectStruct* g = Audio_EffectStructCreate(kEffectGain, nullptr);
  AudioBusStruct* bus = Audio_BusCreate();
  ASSERT_NE(bus, nullptr);
  BusSet(Main(), "effects", Obj(g), 0);
  BusSet(bus, "effects", Obj(g), 5);
  // One struct in two slots, here on two different buses, has two library instances; the struct
  // keeps their handles in the order the slots were filled.
  ASSERT_EQ(g->instances.size(), 2u);
  Set(g, "gain", Num(0.25));
  // 0.25 is exact in single precision, so the value can be compared for equality after the write
  // has spread to both instances.
  for (int32_t h : g->instances)
    EXPECT_EQ(std::static_pointer_cast<GainEffect>(Reg()->FindEffect(uint32_t(h)))->GetGain(), 0.25);
  EXPECT_EQ(Reg()->MainBus()->GetEffect(0)->GetId(), uint32_t(g->instances[0]));
  RValue back = BusGet(Main(), "effects", 0);
  EXPECT_EQ(back.obj, g);

  // Out of one slot: only that slot's instance goes.
  const int32_t first = g->instances[0], second = g->instances[1];
  BusSet(Main(), "effects", Undef(), 0);
  EXPECT_EQ(g->instances, std::vector<int32_t>{second});
  EXPECT_EQ(Reg()->FindEffect(uint32_t(first)), nullptr);
  EXPECT_EQ(Reg()->MainBus()->GetEffect(0), nullptr);
  EXPECT_EQ(BusGet(Main(), "effects", 0).kind, kValueUndefined);
  // The same struct again: a fresh instance replaces the old one.
  BusSet(bus, "effects", Obj(g), 5);
  // The count stays at one, so the replaced instance was dropped from the struct's list and did
  // not linger beside the new one.
  ASSERT_EQ(g->instances.size(), 1u);
  EXPECT_NE(g->instances[0], second);
}

TEST_F(AudioStructTest, EqualiserBandsAndTheirInstances) {
  // The cast relies on kEffectEQ creating the larger struct that also holds the bands.
  auto* eq = static_cast<EQEffectStruct*>(Audio_EffectStructCreate(kEffectEQ, nullptr));
  ASSERT_NE(eq, nullptr);
  EXPECT_STREQ(eq->className, "EQEffect");
  RValue lo = Get(eq, "loshelf"), e1 = Get(eq, "eq1"), hi = Get(eq, "hishelf");
  // Index 3 holds a linear gain. By 20 * log10(gain), 3.981 is about +12 dB, 0.0631 about -24 dB
  // and 7.943 about +18 dB.
  EXPECT_NEAR(static_cast<AudioEffectStruct*>(lo.obj)->parameters[3], 3.981, 1e-3);
  EXPECT_NEAR(static_cast<AudioEffectStruct*>(e1.obj)->parameters[3], 0.0631, 1e-4);
  EXPECT_NEAR(static_cast<AudioEffectStruct*>(hi.obj)->parameters[3], 7.943, 1e-3);
  // Index 1 holds the cutoff. The two cut filters start at the ends of the permitted range, 10 and
  // 0.45 * 48000 = 21600.
  EXPECT_EQ(static_cast<AudioEffectStruct*>(Get(eq, "locut").obj)->parameters[1], 10);
  EXPECT_EQ(static_cast<AudioEffectStruct*>(Get(eq, "hicut").obj)->parameters[1], 21600);
  // Reading a band twice gives the same object, not a copy, so a change made through the member
  // reaches the equaliser.
  EXPECT_EQ(Get(eq, "eq3").obj, Get(eq, "eq3").obj);

  // Settings naming no band: flat.
  auto* flat = static_cast<EQEffectStruct*>(Audio_EffectStructCreate(kEffectEQ, Settings({{"bypass", 0}})));
  // Indices 1 to 6 leave out the first and last of the eight bands; a linear gain of 1 leaves the
  // level unchanged.
  for (int b = 1; b < 7; ++b) EXPECT_EQ(flat->bands[b]->parameters[3], 1.0) << b;

  // In two slots: two equaliser instances, each with its own bands; a band
  // change reaches the band inside both.
  AudioBusStruct* bus = Audio_BusCreate();
  // Taken after the structs and the bus exist, so the difference below comes from filling the
  // slots alone.
  const size_t base = Reg()->EffectCount();
  BusSet(bus, "effects", Obj(eq), 0);
  BusSet(bus, "effects", Obj(eq), 1);
  // Each slot adds one equaliser and its eight bands: 2 * (1 + 8) = 18 effects.
  EXPECT_EQ(Reg()->EffectCount(), base + 18);
  // The index in `bands` matches the index that GetChild takes on the library side, so 4 names eq3
  // in both places.
  AudioEffectStruct* eq3 = eq->bands[4];
  Set(eq3, "gain", Num(2));
  for (int32_t h : eq->instances) {
    auto lib = std::static_pointer_cast<EQEffect>(Reg()->FindEffect(uint32_t(h)));
    EXPECT_EQ(std::static_pointer_cast<TwoPoleFilter>(lib->GetChild(4))->Gain(), 2.0);
  }
  // Re-slotting again and again never grows the registry.
  for (int i = 0; i < 5; ++i) BusSet(bus, "effects", Obj(eq), 0);
  EXPECT_EQ(Reg()->EffectCount(), base + 18);
  // The band struct must forget the handles of replaced equalisers too; otherwise its list would
  // grow with each pass of the loop.
  EXPECT_EQ(eq3->instances.size(), 2u);
}

TEST_F(AudioStructTest, BusMembersAndTheirMessages) {
  AudioBusStruct* bus = Audio_BusCreate();
  EXPECT_STREQ(bus->className, "AudioBus");
  EXPECT_STREQ(bus->prototype->className, "AudioBusPrototype");
  BusSet(bus, "gain", Num(0.1));
  EXPECT_EQ(BusGet(bus, "gain").real, 0.10000000149011612);
  BusSet(bus, "gain", Num(-1));
  // Index 1 is the gain and index 0 the bypass. A negative gain is raised to 0.
  EXPECT_EQ(bus->parameters[1], 0.0);
  // A bypass written as a member is turned into a boolean: 0.4 counts as false and 0.9 as true, so
  // a fraction above zero is not enough.
  BusSet(bus, "bypass", Num(0.4));
  EXPECT_EQ(bus->parameters[0], 0.0);
  EXPECT_EQ(BusGet(bus, "bypass").real, 0.0);
  BusSet(bus, "bypass", Num(0.9));
  EXPECT_EQ(BusGet(bus, "bypass").real, 1.0);

  AudioEffectStruct* g = Audio_EffectStructCreate(kEffectGain, nullptr);
  // A null message means the write is ignored in silence. Index 8 is one past the last slot and
  // raises, while -1 does not; the marker for the whole array is a value of its own, distinct from
  // -1.
  struct Case {
    const char* what;
    RValue value;
    int64_t index;
    const char* message;
  } cases[] = {
      {"element 8", Obj(g), 8, "Invalid index 8 for array of size 8."},
      {"whole array", Num(0), kArrayWholeValue, "Cannot overwrite Struct.AudioBus.effects - access elements by index."},
      {"a number", Num(5), 1, "Elements in AudioBus.effects must be either of type Struct.AudioEffect or undefined."},
      {"a negative index", Obj(g), -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto raised = RaisedDuring([&] { BusSet(bus, "effects", c.value, c.index); });
    if (c.message) {
      ASSERT_EQ(raised.size(), 1u);
      EXPECT_EQ(raised[0], c.message);
    } else {
      EXPECT_TRUE(raised.empty());
    }
    // A refused write must leave the eight slots as they were, which here means empty.
    for (uint32_t s = 0; s < 8; ++s) EXPECT_EQ(bus->GetEffect(s), nullptr);
  }
  auto raised = RaisedDuring([&] { BusGet(bus, "effects", 9); });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "Invalid index 9 for array of size 8.");
  EXPECT_EQ(BusGet(bus, "effects", -1).kind, kValueUndefined);

  BusSet(bus, "effects", Obj(g), 3);
  RValue a = BusGet(bus, "effects"), b = BusGet(bus, "effects");
  ASSERT_EQ(a.kind, kValueArray);
  ASSERT_EQ(a.arr->length, 8);
  // Each read of the whole member builds a new array, so a script that changes the array does not
  // change the slots. The elements are still the same structs.
  EXPECT_NE(a.arr, b.arr);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(a.arr->items[i].kind, i == 3 ? kValueStruct : kValueUndefined) << i;
    EXPECT_EQ(a.arr->items[i].obj, b.arr->items[i].obj);
  }
  EXPECT_EQ(a.arr->items[3].obj, g);
  // The caller owns both arrays and has to free them.
  RValue_Free(&a);
  RValue_Free(&b);
}

TEST_F(AudioStructTest, CollectedStructsFreeTheirLibraryObjects) {
  AudioBusStruct* bus = Audio_BusCreate();
  const int32_t handle = bus->GetBusHandle();
  AudioEffectStruct* g = Audio_EffectStructCreate(kEffectGain, nullptr);
  BusSet(bus, "effects", Obj(g), 2);
  // This delay is held by nothing but the main bus's slot, which is what must keep it alive below.
  BusSet(Main(), "effects", Obj(Audio_EffectStructCreate(kEffectDelay, nullptr)), 0);
  const int32_t instance = g->instances[0];
  ASSERT_NE(Reg()->FindBus(uint32_t(handle)), nullptr);
  EXPECT_EQ(AudioBus_FindByHandle(handle), bus);
  // C++ pointers do not keep a struct alive, so `bus` and `g` dangle after this call. That is why
  // the two handles were copied into integers beforehand.
  GC_Collect();
  EXPECT_EQ(Reg()->FindBus(uint32_t(handle)), nullptr);
  EXPECT_EQ(Reg()->FindEffect(uint32_t(instance)), nullptr);
  EXPECT_EQ(AudioBus_FindByHandle(handle), nullptr);
  // The main bus is a root: it and what its slots hold stay.
  EXPECT_EQ(AudioBus_FindByHandle(0), Main());
  ASSERT_NE(Main()->GetEffect(0), nullptr);
  EXPECT_NE(Reg()->FindEffect(uint32_t(Main()->GetEffect(0)->instances[0])), nullptr);
  EXPECT_TRUE(release.lines.empty());
}

TEST_F(AudioStructTest, StructsOfAnEarlierRunOrAfterQuitGoSilently) {
  AudioBusStruct* old = Audio_BusCreate();
  AudioEffectStruct* g = Audio_EffectStructCreate(kEffectGain, nullptr);
  BusSet(old, "effects", Obj(g), 0);
  Restart(48000);  // the library's buses and effects went with the old run
  {
    RaisedCapture raised;
    // Both structs still hold handles of the previous run. Raising is switched on in SetUp, so a
    // complaint about an unknown handle would show up as a message.
    GC_Collect();
    EXPECT_TRUE(raised.messages.empty());
  }
  // Made under the restarted library, so that the second collection has a bus with a live handle
  // to deal with.
  Audio_BusCreate();
  Audio_SetLibraryState(kAudioQuit);
  {
    RaisedCapture raised;
    GC_Collect();
    EXPECT_TRUE(raised.messages.empty());
  }
  EXPECT_TRUE(release.lines.empty());
}

TEST_F(AudioStructTest, EmitterListsThroughTheBridgeIncludeEmittersMovedByABusRemoval) {
  AudioBusStruct* a = Audio_BusCreate();
  AudioBusStruct* b = Audio_BusCreate();
  int32_t e[3];
  for (int32_t& id : e) QZAL_EmitterCreate(&id);
  QZAL_EmitterSetBus(e[0], a->GetBusHandle());
  QZAL_EmitterSetBus(e[1], b->GetBusHandle());
  QZAL_EmitterSetBus(e[2], b->GetBusHandle());
  // The ids come back in the order in which the emitters joined the bus.
  EXPECT_EQ(Audio_BusGetEmitterIds(b), (std::vector<int32_t>{e[1], e[2]}));
  // Removing bus a puts e[0] on the main bus without entering it in its list:
  // the ids still come back whole.
  QZAL_BusDestroy(a->GetBusHandle());
  // Clearing a bus sends its emitters to the main bus, where they join e[0].
  Audio_BusClearEmitters(b);
  EXPECT_TRUE(Audio_BusGetEmitterIds(b).empty());
  EXPECT_EQ(Audio_BusGetEmitterIds(Main()), (std::vector<int32_t>{e[0], e[1], e[2]}));
  // The conversion is 20 * log10(0.5) = -6.0206, and its inverse is 10 ^ (-6 / 20) = 0.50119.
  EXPECT_NEAR(Audio_LinToDb(0.5), -6.0206, 1e-4);
  EXPECT_NEAR(Audio_DbToLin(-6), 0.50119, 1e-5);
}

TEST_F(AudioStructTest, GuardRefusesCallsOutsideARunningLibrary) {
  AudioBusStruct* bus = Audio_BusCreate();
  // This changes the state the bridge checks; the library underneath is still running.
  Audio_SetLibraryState(kAudioQuit);
  EXPECT_EQ(BusGet(bus, "gain").real, 0.0);
  EXPECT_EQ(Audio_BusCreate(), nullptr);
  EXPECT_EQ(Audio_EffectStructCreate(kEffectGain, nullptr), nullptr);
  // One warning for each of the three refused calls: the read of the gain, the bus and the effect.
  ASSERT_EQ(release.lines.size(), 3u);
  EXPECT_TRUE(release.Has("Warning: Prevented call into an uninitialised qzal from Audio_BusGetParameter\n"));
  EXPECT_TRUE(release.Has("Warning: Prevented call into an uninitialised qzal from Audio_BusCreate\n"));
  Audio_SetNoAudio(true);
  EXPECT_EQ(Audio_BusCreate(), nullptr);
  EXPECT_EQ(release.lines.size(), 3u);  // with no audio nothing is printed
  Audio_SetNoAudio(false);
}

TEST_F(AudioStructTest, ReporterRaisesOrWarnsWithTheLibraryTextVerbatim) {
  // Invalid handles and values raise or warn by the flag. An invalid argument warns even with the
  // flag set, no data is not reported at all, and an unknown code raises a fixed text.
  struct Case {
    AudioResult code;
    bool raiseFlag;
    bool raises, warns;
  } cases[] = {
      {AudioResult_InvalidHandle, true, true, false}, {AudioResult_InvalidHandle, false, false, true},
      {AudioResult_InvalidValue, true, true, false},  {AudioResult_InvalidArgument, true, false, true},
      {AudioResult_NoData, true, false, false},        {AudioResult(42), true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " raise " << c.raiseFlag);
    Audio_SetThrowOnError(c.raiseFlag);
    // The stored text itself contains "%s". If the reporter used it as a format string, the
    // directive would be expanded and the comparisons below would fail.
    QZAL_Fail(AudioResult_InvalidHandle, "%s", "a text with %s inside\n");
    // Cleared after QZAL_Fail, so that what is checked below was printed by the reporter.
    release.lines.clear();
    auto raised = RaisedDuring([&] { EXPECT_EQ(Audio_CheckResult(c.code), c.code); });
    EXPECT_EQ(raised.size(), c.raises ? 1u : 0u);
    if (c.raises) {
      EXPECT_EQ(raised[0], c.code == 42 ? "Unknown qzal error - please report this as a bug!\n"
                                        : "a text with %s inside\n");
    }
    // A raise may also be shown on the console by the error path; only the
    // reporter's own warning line tells a warning.
    EXPECT_EQ(release.Has("Error: a text with %s inside\n"), c.warns);
  }
}

}  // namespace
