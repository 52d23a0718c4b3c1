// Buses and the bus API: the bus graph summed against sums worked out here,
// the skip rules (bypass, no emitters), slots holding effects alive, bus gain
// limits, destroying a bus with emitters and a fading voice on it, the API's
// result codes and messages as a table, equaliser children, and the format
// change reaching registered effects.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <string>

#include "audio/audio_test_util.h"
#include "audio/bus_api.h"
#include "audio/bus_registry.h"
#include "audio/emitter.h"
#include "audio/filter_effects.h"

namespace {

// Drives buses, effects and emitters through the QZAL_ calls, then checks both what those calls
// report and the records behind them in the registry. Mixing is tested on two paths: hand-filled
// inputs passed straight to the registry's Process, where the sums can be exact, and Render with
// sounds playing on emitters. The fixture's helpers return handles, which the tests use in API
// calls or look up in the registry to reach the record itself. The last test does not use the
// fixture, because it needs the library not to be started.
class BusTest : public AudioLibrary {
 protected:
  BusRegistry* Reg() { return BusRegistry_Get(); }
  int32_t NewBus() {
    // Starting at -1 means a failed creation does not hand back a stray number. The helpers use
    // EXPECT because gtest's ASSERT macros only work in functions returning void, so a test runs
    // on after a failure here.
    int32_t h = -1;
    EXPECT_EQ(QZAL_BusCreate(&h), AudioResult_Ok);
    return h;
  }
  // The values go over as a bare pointer without a count, so the list must be as long as the
  // effect type reads. For a gain effect the factor is the second value.
  int32_t NewEffect(int32_t type, std::vector<double> p) {
    int32_t id = -1;
    EXPECT_EQ(QZAL_EffectCreate(type, p.data(), &id), AudioResult_Ok);
    return id;
  }
  int32_t NewEmitter() {
    int32_t e = -1;
    EXPECT_EQ(QZAL_EmitterCreate(&e), AudioResult_Ok);
    return e;
  }
  // Fills a bus input with a constant (the shape PrepareBuffers left).
  static void Fill(AudioBusRecord* b, float v) {
    // The loop bound comes from the buffer's current size, so PrepareBuffers has to run first.
    // Every channel gets the same value, which lets one expected number cover the whole output.
    for (int i = 0; i < b->input.Channels() * b->input.Frames(); ++i) b->input.Data()[i] = v;
  }
};

// Per bus: its input, whether an emitter is attached, bypass, gain and a gain
// effect in slot 2; the output is worked out as the graph should sum it.
TEST_F(BusTest, GraphSumsEachBusAfterItsChainIntoTheMainBus) {
  // The running case gives (0.5 + 0.25 x 3 x 0.5) x 2 = 1.75. The other two give (0.5 + 0.25) x 2
  // = 1.5, because a skipped bus still passes its input on, without its effect or its own gain.
  struct Case {
    const char* name;
    bool fed;        // an emitter on the bus
    double bypass;
    float expectOut;  // main input 0.5 x main gain 2 + bus contribution x 2
  } cases[] = {
      {"running", true, 0, (0.5f + 0.25f * 3 * 0.5f) * 2},
      {"bypassed: no effects, no gain", true, 1, (0.5f + 0.25f) * 2},
      {"unfed: no effects, no gain", false, 0, (0.5f + 0.25f) * 2},
  };
  // Parameter 1 is the gain and parameter 0 the bypass switch. This gain is set once and holds for
  // all the cases, which is why each expected value ends in a doubling.
  QZAL_BusSetParameter(0, 1, 2.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t h = NewBus();
    AudioBusRecord* bus = Reg()->FindBus(uint32_t(h));
    ASSERT_NE(bus, nullptr);
    // Slots 0 and 1 stay empty, so the chain has to step over gaps to reach the effect in slot 2.
    ASSERT_EQ(QZAL_BusSetEffect(h, 2, NewEffect(kEffectGain, {0, 3})), AudioResult_Ok);
    QZAL_BusSetParameter(h, 1, 0.5);
    QZAL_BusSetParameter(h, 0, c.bypass);
    const int32_t e = NewEmitter();
    // The emitter exists in the unfed case too but is not put on this bus, so attachment is the
    // only thing that differs from the running case.
    if (c.fed) { ASSERT_EQ(QZAL_EmitterSetBus(e, h), AudioResult_Ok); }
    Reg()->PrepareBuffers(1, 2, 8);
    Fill(Reg()->MainBus(), 0.5f);
    Fill(bus, 0.25f);
    // 2 channels x 8 frames makes 16 samples, matching the shape prepared above.
    std::vector<float> out(16, 0.0f);
    Reg()->Process(out.data(), 2, 8);
    for (float v : out) ASSERT_FLOAT_EQ(v, c.expectOut);
    // Without this clean-up, buses from earlier rounds would still be in the graph when the next
    // case is summed.
    QZAL_EmitterFree(e);
    ASSERT_EQ(QZAL_BusDestroy(h), AudioResult_Ok);
  }
}

TEST_F(BusTest, TwoBusesOfPlayingSoundsMixAsTheirScaledSum) {
  // A constant sound on each of two emitters; each bus scales by its own gain.
  static std::vector<int16_t> level(48000, 8192);  // 0.25
  // The size is in bytes: 48000 samples of 2 bytes are 96000 bytes, one second of sound.
  const int32_t sound = AddTestAsset("snd_level", AL_FORMAT_MONO16, level.data(), int32_t(level.size() * 2), 48000);
  const int32_t a = NewBus(), b = NewBus();
  QZAL_BusSetParameter(a, 1, 0.5);
  QZAL_BusSetParameter(b, 1, 3.0);
  const int32_t ea = NewEmitter(), eb = NewEmitter();
  QZAL_EmitterSetBus(ea, a);
  QZAL_EmitterSetBus(eb, b);
  Play(sound, 0, true, ea);
  Play(sound, 0, true, eb);
  QZAL_Tick();
  std::vector<float> first = Render(480);
  std::vector<float> out = Render(480);
  // At the listener, each mono source reaches both channels at gain g; the
  // reference is one source on the main bus alone.
  QZAL_BusSetParameter(a, 1, 1.0);
  // With one bus at gain 1 and the other at 0, the next render holds a single unscaled source. No
  // tick comes between, so the new gains have to apply from the first sample of that render.
  QZAL_BusSetParameter(b, 1, 0.0);
  std::vector<float> one = Render(480);
  // Guards the comparison below: if nothing were playing, both renders would be zero and 0 = 0 x
  // 3.5 would pass.
  ASSERT_GT(std::fabs(one[100]), 0.01f);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], one[i] * (0.5 + 3.0), 1e-6) << i;
}

TEST_F(BusTest, SlotsHoldEffectsAliveAndIgnoreSlotsPastSeven) {
  const int32_t h = NewBus();
  AudioBusRecord* bus = Reg()->FindBus(uint32_t(h));
  const int32_t id = NewEffect(kEffectGain, {0, 0.5});
  // A weak pointer shows whether the effect still exists without keeping it alive itself.
  std::weak_ptr<AudioEffect> watch = Reg()->FindEffect(uint32_t(id));
  ASSERT_EQ(QZAL_BusSetEffect(h, 4, id), AudioResult_Ok);
  ASSERT_EQ(QZAL_EffectDestroy(id), AudioResult_Ok);
  // Destroying removes the id from the registry at once, even though a slot still holds the
  // object.
  EXPECT_EQ(Reg()->FindEffect(uint32_t(id)), nullptr);
  ASSERT_NE(watch.lock(), nullptr);  // the slot keeps it running
  int32_t held = -2;
  QZAL_BusGetEffect(h, 4, &held);
  EXPECT_EQ(held, id);
  // Goes straight to the record rather than through the API, so the record's own bounds check is
  // what is tested. The loop below would also catch index 8 wrapping round to slot 0.
  bus->SetEffect(8, watch.lock());
  for (uint32_t s = 0; s < 8; ++s) EXPECT_EQ(bus->GetEffect(s) != nullptr, s == 4) << s;
  EXPECT_EQ(QZAL_BusClearEffect(h, 4), AudioResult_Ok);
  // The slot held the last reference, so clearing it frees the effect.
  EXPECT_EQ(watch.lock(), nullptr);
}

TEST_F(BusTest, BusGainIsSinglePrecisionAndLimited) {
  // Gains are stored as float, so 0.1 reads back as the nearest float widened to double. Negative
  // and NaN gains become 0, while values too large for a float, infinity included, stop at
  // FLT_MAX.
  struct Case {
    double set, read;
  } cases[] = {{0.1, double(0.1f)}, {-1, 0}, {std::nan(""), 0}, {1e300, double(FLT_MAX)}, {HUGE_VAL, double(FLT_MAX)}};
  for (const Case& c : cases) {
    EXPECT_EQ(QZAL_BusSetParameter(0, 1, c.set), AudioResult_Ok);
    double v = -1;
    EXPECT_EQ(QZAL_BusGetParameter(0, 1, &v), AudioResult_Ok);
    EXPECT_EQ(v, c.read) << c.set;
  }
  // A saturated gain keeps silence silent (an infinite one would make NaN).
  Reg()->PrepareBuffers(1, 2, 4);
  std::vector<float> out(8, 1.0f);
  std::fill(out.begin(), out.end(), 0.0f);
  // The main bus still has the FLT_MAX gain left by the table's last row, so this check depends on
  // that row staying last.
  Reg()->Process(out.data(), 2, 4);
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

TEST_F(BusTest, DestroyingABusMovesItsEmittersAndEverySourceOnIt) {
  static std::vector<int16_t> level(48000 * 4, 8192);
  const int32_t sound = AddTestAsset("snd_long", AL_FORMAT_MONO16, level.data(), int32_t(level.size() * 2), 48000);
  const int32_t h = NewBus();
  AudioBusRecord* bus = Reg()->FindBus(uint32_t(h));
  const int32_t e1 = NewEmitter(), e2 = NewEmitter();
  QZAL_EmitterSetBus(e1, h);
  QZAL_EmitterSetBus(e2, h);
  const int32_t v1 = Play(sound, 0, true, e1);
  // A source on the bus that no emitter lists (the device layer lets any
  // source feed a bus): it must not be left pointing at a freed bus.
  ALsource* loose = PlayTestSound(AL_FORMAT_MONO16, level.data(), 9600, 48000);
  {
    // The source's bus pointer is shared with the mixing side, so it is changed under the
    // context's lock.
    QZALLockGuard g(AudioContext_GetCurrent()->lock);
    loose->bus = bus;
  }
  QZAL_Tick();
  Render(480);
  int32_t before = 0;
  QZAL_BusGetNumEmitters(0, &before);

  // From here on the bus pointer may dangle, so the checks below compare against the main bus and
  // never read through it.
  ASSERT_EQ(QZAL_BusDestroy(h), AudioResult_Ok);
  EXPECT_EQ(Reg()->FindBus(uint32_t(h)), nullptr);
  AudioBusRecord* main = Reg()->MainBus();
  EXPECT_EQ(SourceOf(v1)->bus, main);
  EXPECT_EQ(loose->bus, main);
  int32_t bus1 = -1;
  // The second emitter has no voice playing, so this shows the emitter itself was moved and not
  // just the sources.
  QZAL_EmitterGetBus(e2, &bus1);
  EXPECT_EQ(bus1, 0);
  int32_t count = -1;
  QZAL_BusGetNumEmitters(0, &count);
  EXPECT_EQ(count, before);  // the moved emitters are not entered in its list
  int32_t ids[8], written = -1;
  ASSERT_EQ(QZAL_BusGetEmitterIds(0, ids, 8, &written), AudioResult_Ok);
  // The id query does report the moved emitters, although the count above leaves them out, so the
  // two calls can disagree after a bus is destroyed.
  EXPECT_EQ(std::vector<int32_t>(ids, ids + written), (std::vector<int32_t>{e1, e2}));
  // The capacity bounds what is written.
  ASSERT_EQ(QZAL_BusGetEmitterIds(0, ids, 1, &written), AudioResult_Ok);
  EXPECT_EQ(written, 1);
  Render(480);  // mixing still finds a live bus for every source
}

TEST_F(BusTest, ClearingEmittersSendsThemToTheMainBus) {
  const int32_t h = NewBus();
  const int32_t e1 = NewEmitter(), e2 = NewEmitter();
  QZAL_EmitterSetBus(e1, h);
  QZAL_EmitterSetBus(e2, h);
  int32_t n = -1;
  QZAL_BusGetNumEmitters(h, &n);
  EXPECT_EQ(n, 2);
  // Unlike destroying, this leaves the bus in place with a count of 0.
  ASSERT_EQ(QZAL_BusClearEmitters(h), AudioResult_Ok);
  QZAL_BusGetNumEmitters(h, &n);
  EXPECT_EQ(n, 0);
  int32_t b = -1;
  QZAL_EmitterGetBus(e2, &b);
  EXPECT_EQ(b, 0);
}

TEST_F(BusTest, BusIdsCountUpFromTheMainBus) {
  const int32_t a = NewBus(), b = NewBus();
  EXPECT_GE(a, 1);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(Reg()->FindBus(0), Reg()->MainBus());
  QZAL_BusDestroy(a);
  // If the first two ids were 1 and 2, the new one must be at least 3 and not the freed 1, so an
  // old handle cannot come to mean a newer bus.
  EXPECT_GT(NewBus(), b);  // never reused
}

// One row of the result table. The call is a std::function so that a row can capture the handles
// its test created; it runs only when the loop reaches it, so those locals must still be alive
// then.
struct CodeCase {
  const char* what;
  std::function<AudioResult()> call;
  AudioResult code;
  const char* text;  // the last-error text when the code is not 0
};

TEST_F(BusTest, ApiResultCodesAndMessages) {
  const int32_t h = NewBus();
  const int32_t gain = NewEffect(kEffectGain, {0, 1});
  const int32_t eq = NewEffect(kEffectEQ, {0});
  const int32_t eq2 = NewEffect(kEffectEQ, {0});
  double d = 0;
  int32_t i = 0;
  const char* kNull = "A given parameter was nullptr\n";
  const char* kNoBus = "Handle did not map to an existing audio bus\n";
  const char* kNoEffect = "Handle did not map to an existing audio effect\n";
  // Several rows pin the order of the checks. With both bus and effect unknown, the bus is
  // reported; clearing slot 8 on an unknown bus reports the slot. Slot -1 counts as empty rather
  // than non-existent. Destroying an unknown bus is an error, but destroying an unknown effect is
  // not.
  const CodeCase cases[] = {
      {"create null", [] { return QZAL_BusCreate(nullptr); }, AudioResult_InvalidArgument, kNull},
      {"destroy main", [] { return QZAL_BusDestroy(0); }, AudioResult_InvalidOperation, "Cannot free main audio bus\n"},
      {"destroy unknown", [] { return QZAL_BusDestroy(999999); }, AudioResult_InvalidHandle, kNoBus},
      {"clear main emitters", [] { return QZAL_BusClearEmitters(0); }, AudioResult_InvalidOperation,
       "Cannot clear emitters on the main audio bus\n"},
      {"get param 2", [&] { return QZAL_BusGetParameter(h, 2, &d); }, AudioResult_InvalidOperation,
       "Attempted to get unknown bus parameter\n"},
      {"set param -1", [&] { return QZAL_BusSetParameter(h, -1, 0); }, AudioResult_InvalidOperation,
       "Attempted to set unknown bus parameter\n"},
      {"get param null", [&] { return QZAL_BusGetParameter(h, 0, nullptr); }, AudioResult_InvalidArgument, kNull},
      {"param unknown bus", [&] { return QZAL_BusGetParameter(-5, 0, &d); }, AudioResult_InvalidHandle, kNoBus},
      {"set unknown effect", [&] { return QZAL_BusSetEffect(h, 0, 999999); }, AudioResult_InvalidHandle, kNoEffect},
      {"set effect unknown bus first", [&] { return QZAL_BusSetEffect(999999, 0, 999999); }, AudioResult_InvalidHandle,
       kNoBus},
      {"set slot 9 ignored", [&] { return QZAL_BusSetEffect(h, 9, gain); }, AudioResult_Ok, ""},
      {"clear slot 8", [&] { return QZAL_BusClearEffect(999999, 8); }, AudioResult_InvalidValue,
       "Attempted to clear a non-existent effect slot\n"},
      {"clear empty slot", [&] { return QZAL_BusClearEffect(h, 3); }, AudioResult_InvalidOperation,
       "Attempted to clear an empty bus slot\n"},
      {"clear negative slot", [&] { return QZAL_BusClearEffect(h, -1); }, AudioResult_InvalidOperation,
       "Attempted to clear an empty bus slot\n"},
      {"effect param unknown", [] { return QZAL_EffectSetParameter(999999, 1, 0); }, AudioResult_InvalidHandle,
       kNoEffect},
      {"effect type 12", [&] { return QZAL_EffectCreate(12, &d, &i); }, AudioResult_InvalidValue,
       "Unknown audio effect type 12\n"},
      {"effect create null", [&] { return QZAL_EffectCreate(2, &d, nullptr); }, AudioResult_InvalidArgument, kNull},
      {"destroy unknown effect", [] { return QZAL_EffectDestroy(999999); }, AudioResult_Ok, ""},
      {"child of a gain", [&] { return QZAL_EffectSetChild(gain, 0, gain); }, AudioResult_InvalidOperation,
       "Only an equaliser effect holds child effects\n"},
      {"child slot 8", [&] { return QZAL_EffectSetChild(eq, 8, gain); }, AudioResult_InvalidValue,
       "Attempted to set a non-existent child effect slot\n"},
      {"equaliser as child", [&] { return QZAL_EffectSetChild(eq, 0, eq2); }, AudioResult_InvalidOperation,
       "An equaliser effect cannot be a child effect\n"},
      {"itself as child", [&] { return QZAL_EffectSetChild(eq, 0, eq); }, AudioResult_InvalidOperation,
       "An equaliser effect cannot be a child effect\n"},
      {"unknown child empties", [&] { return QZAL_EffectSetChild(eq, 0, 999999); }, AudioResult_Ok, ""},
      {"emitter to unknown bus", [] { return QZAL_EmitterSetBus(0, 999999); }, AudioResult_InvalidHandle, kNoBus},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.code);
    // The text is read straight after the failing call, before another row can replace it. Rows
    // that succeed are not compared, so their empty text is only a filler.
    if (c.code != AudioResult_Ok) { EXPECT_STREQ(QZAL_GetErrorString(), c.text); }
  }
}

TEST_F(BusTest, SlotReadsAndClearsAndParameterValues) {
  const int32_t h = NewBus();
  int32_t id = 0;
  EXPECT_EQ(QZAL_BusGetEffect(h, 9, &id), AudioResult_Ok);
  // Reading a slot out of range succeeds and reports -1, as for an empty slot. The variable starts
  // at 0, so the -1 must have been written by the call.
  EXPECT_EQ(id, -1);
  QZAL_BusSetEffect(h, 3, NewEffect(kEffectGain, {0, 1}));
  EXPECT_EQ(QZAL_BusClearEffect(h, 3), AudioResult_Ok);
  EXPECT_EQ(QZAL_BusClearEffect(h, 3), AudioResult_InvalidOperation);
  // Bypass reads back as 0 or 1 only. Everything except zero turns it on, including 0.5, negative
  // numbers and NaN.
  struct Case {
    double set, bypass;
  } cases[] = {{0.5, 1}, {0, 0}, {std::nan(""), 1}, {-2, 1}};
  for (const Case& c : cases) {
    QZAL_BusSetParameter(h, 0, c.set);
    double v = -1;
    QZAL_BusGetParameter(h, 0, &v);
    EXPECT_EQ(v, c.bypass) << c.set;
  }
  double lin = 0, db = 0;
  // The conversion uses 20 dB per factor of ten: 10^(-6/20) is about 0.501, and 20 x log10(0.5) is
  // about -6.02. A level of 0 gives minus infinity.
  QZAL_DbToLin(-6, &lin);
  EXPECT_NEAR(lin, 0.501, 1e-3);
  QZAL_LinToDb(0.5, &db);
  EXPECT_NEAR(db, -6.02, 1e-2);
  QZAL_LinToDb(0, &db);
  EXPECT_EQ(db, -HUGE_VAL);
  int32_t rate = 0;
  EXPECT_EQ(QZAL_DeviceGetSampleRate(&rate), AudioResult_Ok);
  EXPECT_EQ(rate, 48000);
}

TEST_F(BusTest, DestroyingAnEqualiserTakesItsChildrenAlong) {
  // Counting from a baseline keeps the test independent of effects that already exist.
  const size_t base = Reg()->EffectCount();
  for (int round = 0; round < 3; ++round) {
    const int32_t eq = NewEffect(kEffectEQ, {0});
    // The children's ids are not kept, so destroying the equaliser is the only thing here that can
    // remove them. One equaliser and eight children make the 9 expected below.
    for (int s = 0; s < 8; ++s) QZAL_EffectSetChild(eq, s, NewEffect(kEffectLPF2, {0, 500, 1}));
    EXPECT_EQ(Reg()->EffectCount(), base + 9);
    QZAL_EffectDestroy(eq);
    EXPECT_EQ(Reg()->EffectCount(), base);
  }
}

TEST_F(BusTest, FormatChangePreparesEveryRegisteredEffect) {
  const int32_t id = NewEffect(kEffectDelay, {0, 0.2, 0.5, 0.35});
  // The cast is unchecked and is valid only because the effect was created as a delay just above.
  auto delay = std::static_pointer_cast<DelayEffect>(Reg()->FindEffect(uint32_t(id)));
  // The line holds five seconds plus one frame, 240001 frames at 48000 Hz, whatever the effect's
  // own delay time of 0.2. At 22050 Hz it becomes 110251.
  EXPECT_EQ(delay->line.Frames(), 1 + 5 * 48000);
  EXPECT_EQ(delay->line.Channels(), 2);
  Reg()->SetEffectFormat(22050, 1);
  EXPECT_EQ(delay->line.Frames(), 1 + 5 * 22050);
  EXPECT_EQ(delay->sampleRate, 22050);
}

TEST(BusApiWithoutLibrary, RefusesOrIgnoresCallsBeforeStartUp) {
  // Everything below relies on no registry existing, so the test stops here if an earlier one left
  // the library running.
  ASSERT_EQ(BusRegistry_Get(), nullptr);
  int32_t h = 0;
  double d = 0;
  // Bus 0 is refused even with no library, while any other destroy is quietly accepted. Calls that
  // must return something report that the library is not initialised.
  EXPECT_EQ(QZAL_BusDestroy(0), AudioResult_InvalidOperation);
  EXPECT_EQ(QZAL_BusDestroy(3), AudioResult_Ok);
  EXPECT_EQ(QZAL_BusCreate(&h), AudioResult_NotInitialised);
  EXPECT_STREQ(QZAL_GetErrorString(), "Audio mixer has not been initialised\n");
  EXPECT_EQ(QZAL_EffectCreate(2, &d, &h), AudioResult_NotInitialised);
  EXPECT_EQ(QZAL_EffectDestroy(1), AudioResult_Ok);
  EXPECT_EQ(QZAL_DeviceGetSampleRate(&h), AudioResult_NotInitialised);
  EXPECT_STREQ(QZAL_GetErrorString(), "Audio output device has not been initialised\n");
}

}  // namespace
