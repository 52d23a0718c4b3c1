/*
 * Drives the emitter and listener calls of the audio library and checks what they leave in the
 * emitter records, the bus lists, the device context and the sources of playing voices. Most tests
 * run on the shared library fixture; the last one starts the engine itself on a WAV-file device
 * with a fake clock and reads the recording back. The timing rule behind many checks is that gain
 * and pitch act at once, while placement waits for QZAL_Tick. Errors come back as a result code,
 * with the text in QZAL_GetErrorString.
 */
#include "audio/emitter.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "audio/bus_registry.h"
#include "audio/qzal.h"
#include "corelib/misc_builtins.h"
#include "runner/module_wiring_audio.h"
#include "audio/source_ops.h"
#include "audio_test_util.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Emitters = AudioLibrary;

TEST_F(Emitters, FreedSlotIsReusedWithDefaultsAndCountsAsEmpty) {
  // Set before any emitter exists, so the mask of 6 found on the reused emitter at the end must
  // have come from this global value.
  QZAL_ListenerSetGlobalMask(6);
  int32_t ids[3];
  for (int32_t& id : ids) ASSERT_EQ(QZAL_EmitterCreate(&id), AudioResult_Ok);
  EXPECT_EQ(ids[2], 2);
  // Each value set here differs from the default checked after the reuse (falloff 5, 50, 2 against
  // 100, 100000, 1), so a slot handed out again without a reset fails.
  QZAL_EmitterSetFalloff(1, 5, 50, 2);
  QZAL_EmitterSetPitch(1, 3);
  QZAL_EmitterSetGain(1, 0.25, 0);
  QZAL_EmitterSetPosition(1, 1, 2, 3);
  ASSERT_EQ(QZAL_EmitterFree(1), AudioResult_Ok);
  int32_t last = 0, slots = 0, active = 0;
  QZAL_EngineGetNumEmitters(&last, &slots, &active);
  EXPECT_EQ(active, 2);
  EXPECT_EQ(slots, 3);
  // With 1 and 2 both free, the last used index falls past both of them to 0, while the three
  // slots stay allocated.
  QZAL_EmitterFree(2);
  QZAL_EngineGetNumEmitters(&last, &slots, &active);
  EXPECT_EQ(last, 0);  // a freed slot is empty
  // What the debug built-ins read through the runner's wiring.
  MiscDebugHooks hooks;
  ModuleWiring_AudioDebugHooks(hooks);
  const MiscTableFigures figures = hooks.tableFigures[kTableAudioEmitter]();
  EXPECT_EQ(figures.count, 1);
  EXPECT_EQ(figures.maxIndex, 0);
  EXPECT_EQ(figures.allocated, 3);
  // Starts at -1 so that the result proves a write. Slots 1 and 2 are both free here, and the
  // lower one is taken.
  int32_t again = -1;
  QZAL_EmitterCreate(&again);
  EXPECT_EQ(again, 1);
  const AudioEmitter* e = Audio_FindEmitter(1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->falloffReference, 100.0f);
  EXPECT_EQ(e->falloffMax, 100000.0f);
  EXPECT_EQ(e->falloffFactor, 1.0f);
  EXPECT_EQ(e->pitch, 1.0f);
  EXPECT_EQ(e->gain.Get(), 1.0f);
  EXPECT_EQ(e->position[0], 0.0f);
  EXPECT_EQ(e->listenerMask, 6u);
  EXPECT_EQ(e->bus, BusRegistry_Get()->MainBus());
  // Exactly one entry: freeing and creating again must not list the same record on the main bus
  // twice.
  EXPECT_EQ(std::count(BusRegistry_Get()->MainBus()->emitters.begin(), BusRegistry_Get()->MainBus()->emitters.end(), e), 1);
}

TEST_F(Emitters, LookupsRefuseMissingAndFreedIds) {
  int32_t id = -1;
  QZAL_EmitterCreate(&id);
  int32_t freed = -1;
  QZAL_EmitterCreate(&freed);
  QZAL_EmitterFree(freed);
  struct Row {
    int32_t id;
    int32_t exists;
  };
  // A negative id, one past the end, a freed slot and a live emitter. The freed id still has a
  // slot behind it, yet must be treated like the ids that never existed.
  for (const Row& r : {Row{-1, 0}, Row{99, 0}, Row{freed, 0}, Row{id, 1}}) {
    SCOPED_TRACE(r.id);
    int32_t exists = -1;
    // The existence query succeeds for a bad id and answers through its output, whereas the setter
    // and the free below fail with InvalidHandle.
    EXPECT_EQ(QZAL_EmitterExists(r.id, &exists), AudioResult_Ok);
    EXPECT_EQ(exists, r.exists);
    if (r.exists) continue;
    EXPECT_EQ(QZAL_EmitterSetPosition(r.id, 1, 2, 3), AudioResult_InvalidHandle);
    EXPECT_STREQ(QZAL_GetErrorString(), "Index did not map to an existing audio emitter\n");
    EXPECT_EQ(QZAL_EmitterFree(r.id), AudioResult_InvalidHandle);
  }
  // A valid id, so the refusal can only come from the null output pointer.
  EXPECT_EQ(QZAL_EmitterExists(id, nullptr), AudioResult_InvalidArgument);
  EXPECT_EQ(QZAL_EmitterGetGain(id, nullptr), AudioResult_InvalidArgument);
}

TEST_F(Emitters, SetterTable) {
  int32_t id = -1;
  QZAL_EmitterCreate(&id);
  struct Row {
    double pitch;
    float wantPitch;
    double gain;
    float wantGain;
  };
  // Negative and NaN inputs are stored as 0. There is no upper limit: 1e300 is beyond the float
  // range and arrives as infinity.
  const Row rows[] = {
      {2.0, 2.0f, 0.5, 0.5f},
      {0.0, 0.0f, -1.0, 0.0f},
      {-3.0, 0.0f, kNaN, 0.0f},
      {kNaN, 0.0f, 1e300, std::numeric_limits<float>::infinity()},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.pitch << " " << r.gain);
    EXPECT_EQ(QZAL_EmitterSetPitch(id, r.pitch), AudioResult_Ok);
    float pitch = -1;
    QZAL_EmitterGetPitch(id, &pitch);
    EXPECT_EQ(pitch, r.wantPitch);
    // A negative fade time means at once, so the new gain can be read back with no tick in
    // between.
    EXPECT_EQ(QZAL_EmitterSetGain(id, r.gain, -5), AudioResult_Ok);
    float gain = -1;
    QZAL_EmitterGetGain(id, &gain);
    EXPECT_EQ(gain, r.wantGain);
  }
  // Velocity is stored unfiltered, unlike pitch and gain: the NaN comes back as NaN, which needs
  // isnan because NaN compares unequal to itself.
  QZAL_EmitterSetVelocity(id, 1.5, kNaN, -2);
  float v[3] = {};
  QZAL_EmitterGetVelocity(id, v);
  EXPECT_EQ(v[0], 1.5f);
  EXPECT_TRUE(std::isnan(v[1]));
  QZAL_EmitterSetListenerMask(id, 12);
  uint32_t mask = 0;
  QZAL_EmitterGetListenerMask(id, &mask);
  EXPECT_EQ(mask, 12u);
}

TEST_F(Emitters, FalloffModelTable) {
  struct Row {
    int32_t model;
    AudioResult code;
    int32_t wantModel;
    int32_t wantDistanceModel;
  };
  // The order of the rows matters. A refused model must leave the one from the row before in
  // force, so 9 still expects 2 and -1 still expects 8, both in the library state and in the
  // context.
  const Row rows[] = {
      {2, AudioResult_Ok, 2, AL_INVERSE_DISTANCE_CLAMPED},
      {9, AudioResult_InvalidValue, 2, AL_INVERSE_DISTANCE_CLAMPED},
      {0, AudioResult_Ok, 0, 0},
      {8, AudioResult_Ok, 8, AL_EXPONENT_DISTANCE_FADE},
      {-1, AudioResult_InvalidValue, 8, AL_EXPONENT_DISTANCE_FADE},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.model);
    EXPECT_EQ(QZAL_EngineSetFalloffModel(r.model), r.code);
    if (r.code) {
      EXPECT_STREQ(QZAL_GetErrorString(), "Value does not map to an audio falloff model\n");
    }
    EXPECT_EQ(QZAL_State().falloffModel, r.wantModel);
    EXPECT_EQ(AudioContext_GetCurrent()->distanceModel, r.wantDistanceModel);
  }
}

TEST_F(Emitters, ListenerCodesAndWhenValuesReachTheDeviceLayer) {
  QZAL_Quit();
  // Before start-up: no listener (2) comes before the index check; the info
  // of listener 0 needs none.
  EXPECT_EQ(QZAL_ListenerSetPosition(1, 1, 2, 3), AudioResult_NotInitialised);
  EXPECT_STREQ(QZAL_GetErrorString(), "Audio listener has not been initialised\n");
  QZAL_ListenerInfo info{};
  ASSERT_EQ(QZAL_ListenerGetInfo(0, &info), AudioResult_Ok);
  EXPECT_STREQ(info.name, "default");
  EXPECT_EQ(info.mask, 1u);
  EXPECT_EQ(QZAL_ListenerGetInfo(1, &info), AudioResult_InvalidHandle);
  QZAL_Init();
  // The same call as before start-up now gets as far as the index check, so both the code and the
  // text change.
  EXPECT_EQ(QZAL_ListenerSetPosition(1, 1, 2, 3), AudioResult_InvalidHandle);
  EXPECT_STREQ(QZAL_GetErrorString(), "Index did not map to an existing audio listener\n");
  float data[12];
  ASSERT_EQ(QZAL_ListenerGetData(0, data), AudioResult_Ok);
  // The last six numbers are the default look direction (0, 0, 1) and the up vector (0, 1, 0).
  const float initial[12] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(data[i], initial[i]) << i;
  AudioContext* c = AudioContext_GetCurrent();
  QZAL_ListenerSetPosition(0, 4, 5, 6);
  // Looks along +x with +z up. Both components checked after the tick are 0 in the default
  // orientation, so they can't pass by accident.
  QZAL_ListenerSetOrientation(0, 1, 0, 0, 0, 0, 1);
  QZAL_ListenerSetGain(0, -2.0f);
  EXPECT_EQ(c->listenerGain, 0.0f);  // the gain at once
  EXPECT_EQ(c->listenerPosition[0], 0.0f);  // placement at the tick
  QZAL_Tick();
  EXPECT_EQ(c->listenerPosition[0], 4.0f);
  EXPECT_EQ(c->listenerAt[0], 1.0f);
  EXPECT_EQ(c->listenerUp[2], 1.0f);
  int32_t count = 0;
  QZAL_ListenerGetCount(&count);
  EXPECT_EQ(count, 1);
}

TEST_F(Emitters, VoicesFollowTheEmitterAndItsBus) {
  static const float tone[4800] = {0.5f};
  const int32_t sound = AddTestAsset("snd_hum", AL_FORMAT_MONO_FLOAT32, tone, sizeof tone, 48000);
  int32_t e = -1;
  QZAL_EmitterCreate(&e);
  // Model 3 is chosen before the voices start, and their sources are expected to carry it as
  // AL_LINEAR_DISTANCE.
  QZAL_EngineSetFalloffModel(3);
  QZAL_EmitterSetFalloff(e, 7, 70, 0.5);
  QZAL_EmitterSetPosition(e, 10, 20, 30);
  const int32_t a = Play(sound, 0, false, e);
  const int32_t b = Play(sound, 0, false, e);
  // Ids from 400001 up are taken as voices; asserting this first stops the test before a source is
  // looked up and dereferenced for a failed play.
  ASSERT_GE(a, 400001);
  ALsource* sa = SourceOf(a);
  EXPECT_EQ(sa->position[1], 20.0f);
  EXPECT_EQ(sa->referenceDistance, 7.0f);
  EXPECT_EQ(sa->distanceModel, uint32_t(AL_LINEAR_DISTANCE));
  EXPECT_EQ(sa->relative, 0);
  // Positions reach the sources at the tick; gain and pitch at once.
  QZAL_EmitterSetPosition(e, -1, -2, -3);
  QZAL_EmitterSetPitch(e, 2);
  QZAL_EmitterSetGain(e, 0.5, 0);
  EXPECT_EQ(sa->position[0], 10.0f);
  EXPECT_EQ(sa->pitch, 2.0f);
  // The target is compared because the mixer ramps the audible gain towards it over a block.
  EXPECT_EQ(sa->targetGain, 0.5f);
  QZAL_Tick();
  EXPECT_EQ(sa->position[0], -1.0f);
  EXPECT_EQ(SourceOf(b)->position[2], -3.0f);
  // A voice that ended leaves its slot to the next voice on the emitter.
  QZAL_AudioStopAll(true);
  AudioEmitter* rec = Audio_FindEmitter(e);
  // Both earlier voices have ended, so the new one must take entry 0. Without this reuse the list
  // would grow with every sound played on a long-lived emitter.
  const size_t slotsBefore = rec->voices.size();
  const int32_t c = Play(sound, 0, false, e);
  EXPECT_EQ(rec->voices.size(), slotsBefore);
  EXPECT_EQ(rec->voices[0], VoiceRecord(c));
  // Moving the emitter re-points its voices' sources, inactive ones too.
  AudioNoise* idle = new AudioNoise;
  // A record made by hand that never played, tied to source slot 5. Only a walk over the emitter's
  // whole voice list, inactive entries included, can reach that source.
  idle->Init();
  idle->sourceSlot = 5;
  AudioEmitter_AddVoice(rec, idle);
  // This bus is a local variable, so the emitter and its sources must be off it before the test
  // returns. Freeing the emitter below moves them back to the main bus.
  AudioBusRecord other(9999);
  BusRegistry_Get()->AttachEmitter(rec, &other);
  EXPECT_EQ(SourceOf(c)->bus, &other);
  EXPECT_EQ(AudioContext_GetCurrent()->FindSource(QZAL_State().sourceIds[5])->bus, &other);
  EXPECT_EQ(other.emitters, std::vector<AudioEmitter*>{rec});
  EXPECT_TRUE(std::find(BusRegistry_Get()->MainBus()->emitters.begin(), BusRegistry_Get()->MainBus()->emitters.end(), rec) ==
              BusRegistry_Get()->MainBus()->emitters.end());
  // Freeing fades its voices and puts the emitter and every source of its
  // voices back on the main bus.
  QZAL_EmitterFree(e);
  // The record can still be read after the free because the slot keeps it for reuse.
  EXPECT_EQ(rec->bus, BusRegistry_Get()->MainBus());
  EXPECT_EQ(AudioContext_GetCurrent()->FindSource(QZAL_State().sourceIds[5])->bus, BusRegistry_Get()->MainBus());
  // The test owns this record and takes it off the emitter before deleting it; otherwise the voice
  // list would keep a dangling pointer.
  AudioEmitter_RemoveVoice(rec, idle);
  delete idle;
  EXPECT_EQ(SourceOf(c)->state, uint32_t(AL_STOPPED));  // waiting, so stopped at once
  EXPECT_FALSE(VoiceRecord(c)->active);
}

// Rebuilding the voice pool deletes the voice records: no emitter may keep
// one (the address sanitizer build sees any later touch).
TEST_F(Emitters, NewVoiceCountLeavesNoVoiceOnAnEmitter) {
  static const float tone[480] = {0.5f};
  const int32_t sound = AddTestAsset("snd_hum", AL_FORMAT_MONO_FLOAT32, tone, sizeof tone, 48000);
  int32_t e = -1;
  QZAL_EmitterCreate(&e);
  ASSERT_GE(Play(sound, 0, false, e), 400001);
  // Changes the voice count while a voice is still attached to the emitter.
  QZAL_EngineSetNumVoices(8);
  EXPECT_TRUE(Audio_FindEmitter(e)->voices.empty());
  // Setting the gain, ticking and freeing all reach through the emitter to its voices, so a record
  // left in the list would be touched here.
  QZAL_EmitterSetGain(e, 0.5, 0);
  QZAL_Tick();
  EXPECT_EQ(QZAL_EmitterFree(e), AudioResult_Ok);
  // The rebuilt pool must still be able to play.
  EXPECT_GE(Play(sound), 400001);
}

}  // namespace

namespace {

std::atomic<int64_t> g_wavNow{0};
int64_t WavNow() { return g_wavNow.load(); }

// Through the WAV-file device: a tone on an emitter that moves from the
// listener's right to its left over one second (30 blocks of 1600 frames),
// with falloff model 2. The right channel's energy falls block by block and
// the left one's rises; the first and the held last block are checked sample
// by sample (with the default orientation, at (0, 0, 1) and up (0, 1, 0), the
// listener's right is world -x).
TEST(EmitterRecording, ToneMovingRightToLeftShiftsEnergyAcrossChannels) {
  // The process id keeps test processes running side by side from writing the same file.
  const std::string path = testing::TempDir() + "emitter_pan_" + std::to_string(getpid()) + ".wav";
  // The destructor also runs when an ASSERT leaves the test early, so the file, the environment
  // variable and the fake clock don't carry over into later tests.
  struct Cleanup {
    std::string p;
    ~Cleanup() {
      remove(p.c_str());
      unsetenv(kAudioWavEnv);
      Mixer_SetFakeClock(nullptr);
      Mixer_ResetTiming();
    }
  } cleanup{path};
  // Must be set before QZAL_Init, which opens the device; the cast below confirms that the WAV
  // device was chosen.
  setenv(kAudioWavEnv, path.c_str(), 1);
  Mixer_SetFakeClock(WavNow);
  Mixer_ResetTiming();
  const int64_t start = 9000000000;
  g_wavNow = start;
  ASSERT_EQ(QZAL_Init(), AudioResult_Ok);
  auto* wav = dynamic_cast<ALCdevice_wav*>(AudioContext_GetCurrent()->GetDevice());
  ASSERT_NE(wav, nullptr);
  WaitForPacing(wav);
  // 480 Hz: exactly 16 periods a block, so every block carries the same tone.
  static std::vector<int16_t> tone(60000);
  // 60000 frames outlast the 31 blocks of 1600 (49600 frames), so the voice never runs out during
  // the recording.
  for (size_t k = 0; k < tone.size(); ++k)
    tone[k] = int16_t(std::lround(16000.0 * std::sin(2.0 * M_PI * 480.0 * double(k) / 48000.0)));
  const int32_t sound = AddTestAsset("snd_tone", AL_FORMAT_MONO16, tone.data(), int32_t(tone.size() * 2), 48000);
  ASSERT_EQ(QZAL_EngineSetFalloffModel(2), AudioResult_Ok);
  int32_t e = -1;
  QZAL_EmitterCreate(&e);
  // Placed and ticked before the voice starts, so the first block already has its final pan. 100
  // is also the default reference distance, which gives a gain of 1.
  QZAL_EmitterSetPosition(e, -100, 0, 0);
  QZAL_Tick();
  AudioPlayParams p;
  p.kind = 2;
  p.sound = sound;
  p.emitter = e;
  int32_t voice = -1;
  QZAL_AudioPlay(&p, &voice);
  ASSERT_GE(voice, 400001);
  constexpr int kMoving = 30, kBlocks = kMoving + 1;  // the last position is held one more block
  for (int i = 0; i < kBlocks; ++i) {
    // Runs from -100 at step 0 to 100 at step 29, and step 30 repeats 100. The distance never
    // exceeds the reference, so the clamped model holds the gain at 1 and only the pan changes.
    const double x = -100.0 + 200.0 * std::min(i, kMoving - 1) / (kMoving - 1);
    QZAL_EmitterSetPosition(e, x, 0, 0);
    // The tick hands over the position before the clock makes the next block due, and the wait
    // keeps the loop from moving on early. This ties each block to one position.
    QZAL_Tick();
    g_wavNow = BlocksDue(start, i + 1);
    WaitForBlocks(wav, i + 1);
  }
  // The recording is read only after the engine has shut down and the device is finished with the
  // file.
  QZAL_Quit();
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // A 44-byte header, then 4 bytes a frame for two 16-bit channels: 44 + 31 * 1600 * 4 = 198444.
  ASSERT_EQ(bytes.size(), 44u + size_t(kBlocks) * 1600 * 4);
  std::vector<int16_t> pcm((bytes.size() - 44) / 2);
  memcpy(pcm.data(), bytes.data() + 44, pcm.size() * 2);
  // Samples are interleaved, so block 1, frame 2, right channel is at (1600 + 2) * 2 + 1 = 3205.
  auto sample = [&](int block, int frame, int channel) { return pcm[(size_t(block) * 1600 + size_t(frame)) * 2 + size_t(channel)]; };
  std::vector<double> left(kBlocks), right(kBlocks);
  for (int b = 0; b < kBlocks; ++b)
    for (int k = 0; k < 1600; ++k) {
      left[size_t(b)] += double(sample(b, k, 0)) * sample(b, k, 0);
      right[size_t(b)] += double(sample(b, k, 1)) * sample(b, k, 1);
    }
  for (int b = 1; b < kBlocks; ++b) {
    SCOPED_TRACE(b);
    // Equal neighbours are allowed, since the last two blocks are set to the same position.
    EXPECT_LE(right[size_t(b)], right[size_t(b) - 1]);
    EXPECT_GE(left[size_t(b)], left[size_t(b) - 1]);
  }
  // A silent recording would pass the comparisons above; these floors rule it out.
  EXPECT_GT(right[0], 1e6);
  EXPECT_GT(left[kBlocks - 1], 1e6);
  // At the reference distance, straight to a side, the tone is whole on one
  // channel and absent from the other.
  for (int k = 0; k < 1600; ++k) {
    ASSERT_EQ(sample(0, k, 1), tone[size_t(k)]) << k;
    ASSERT_EQ(sample(0, k, 0), 0) << k;
    // The voice has played without a break, so block 30 starts at tone frame 48000. The held block
    // is compared because the one before it may still be ramping to its new gains.
    ASSERT_EQ(sample(kBlocks - 1, k, 0), tone[size_t(kBlocks - 1) * 1600 + size_t(k)]) << k;
    ASSERT_EQ(sample(kBlocks - 1, k, 1), 0) << k;
  }
}

}  // namespace
