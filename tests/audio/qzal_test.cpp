/*
 * Runs the library through init, tick and quit, and checks the voice pool, debug reports and
 * locking in between. The QZALLifecycle tests install a factory before QZAL_Init, so the device is
 * a sink that advances when the test calls Render, which makes positions and states exact. The
 * QZALThreads test uses the null device instead, whose own thread mixes while the test changes
 * sources. Each test ends with QZAL_Quit, since the context and registry are global.
 */
#include "audio/qzal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_records.h"
#include "audio/bus_registry.h"
#include "audio/mixer.h"
#include "audio/output_device.h"
#include "audio_test_util.h"
#include "platform/audio_device/audio_device.h"

namespace {

std::vector<std::string> g_log;
void CaptureLog(int, const char* text) { g_log.emplace_back(text); }

ALCdevice_struct* MakeSink() { return new ALCdevice_testsink(AL_FORMAT_STEREO16, 2, 2, 48000); }

class QZALLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    OutputDevice_SetFactory(MakeSink);
    g_log.clear();
    QZAL_LoggingFunctions t = {CaptureLog};
    QZAL_SetLoggingFunction(&t);
  }
  void TearDown() override {
    // A factory left installed would give the later thread test a sink instead of the null device
    // it needs.
    OutputDevice_SetFactory(nullptr);
    QZAL_SetLoggingFunction(nullptr);
  }
};

TEST_F(QZALLifecycle, InitBuildsThePoolAndQuitEmptiesEverythingTwice) {
  // The second run shows that quit leaves nothing behind: the pool's ids start at 1 and end at 128
  // again.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(QZAL_Init(), AudioResult_Ok);
    AudioContext* c = AudioContext_GetCurrent();
    ASSERT_NE(c, nullptr);
    EXPECT_NE(BusRegistry_Get(), nullptr);
    EXPECT_NE(QZAL_State().system, nullptr);
    EXPECT_NE(QZAL_State().tracker, nullptr);
    EXPECT_EQ(c->distanceModel, AL_INVERSE_DISTANCE);
    EXPECT_EQ(c->listenerAt[2], 1.0f);
    int32_t n = 0;
    EXPECT_EQ(QZAL_EngineGetNumSources(&n), AudioResult_Ok);
    EXPECT_EQ(n, 128);
    EXPECT_EQ(QZAL_State().sourceIds.front(), 1u);
    EXPECT_EQ(QZAL_State().sourceIds.back(), 128u);
    EXPECT_EQ(QZAL_Tick(), AudioResult_Ok);
    EXPECT_GT(QZAL_State().tickTime.load(), 0);
    EXPECT_EQ(QZAL_Quit(), AudioResult_Ok);
    EXPECT_EQ(AudioContext_GetCurrent(), nullptr);
    EXPECT_EQ(BusRegistry_Get(), nullptr);
    EXPECT_EQ(QZAL_State().system, nullptr);
    EXPECT_TRUE(QZAL_State().sourceIds.empty());
    EXPECT_EQ(QZAL_EngineGetNumSources(&n), AudioResult_NotInitialised);
    EXPECT_STREQ(QZAL_GetErrorString(), "Audio context has not been initialised\n");
  }
}

TEST_F(QZALLifecycle, SetNumVoicesRebuildsThePoolOnlyOnChange) {
  QZAL_Init();
  // Drops whatever init logged, so an empty log means that asking for the current count of 128 did
  // nothing.
  g_log.clear();
  QZAL_EngineSetNumVoices(128);
  EXPECT_TRUE(g_log.empty());
  QZAL_EngineSetNumVoices(40);
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_EQ(g_log[0], "Setting audio channel count to 40\n");
  int32_t n = 0;
  QZAL_EngineGetNumSources(&n);
  EXPECT_EQ(n, 40);
  // A negative count is held to zero voices.
  QZAL_EngineSetNumVoices(-3);
  QZAL_EngineGetNumSources(&n);
  EXPECT_EQ(n, 0);
  // A count past the machine's means is held to the most voices there are.
  for (int32_t far : {kQZALMaxVoices + 1, 1000000000, INT32_MAX}) {
    QZAL_EngineSetNumVoices(far);
    QZAL_EngineGetNumSources(&n);
    EXPECT_EQ(n, kQZALMaxVoices) << far;
  }
  QZAL_Quit();
}

TEST_F(QZALLifecycle, DebugInfoReportsWaitingAndPlayingSources) {
  QZAL_Init();
  auto* sink = static_cast<ALCdevice_testsink*>(AudioContext_GetCurrent()->GetDevice());
  static const float one[64] = {0.5f};
  ALsource* a = PlayTestSound(AL_FORMAT_MONO_FLOAT32, one, sizeof one, 48000);
  // Only the first source exists during this render, so it stands at frame 4 of 64, a progress of
  // 0.0625, while the second has yet to be mixed and reports state 1.
  sink->Render(4);
  ALsource* b = PlayTestSound(AL_FORMAT_MONO_FLOAT32, one, sizeof one, 48000);
  {
    // The buffer is looked up and renamed under the context's lock, which guards state shared with
    // the mixer.
    QZALLockGuard g(AudioContext_GetCurrent()->lock);
    AudioContext_GetCurrent()->FindBuffer(b->currentBuffer->id)->name = "snd_chime";
  }
  int32_t n = 0;
  QZAL_EngineGetNumSources(&n);
  // QZAL_EngineGetDebugInfo takes no length, so the array must be sized from the source count read
  // just before.
  std::vector<QZAL_SourceDebugInfo> info(static_cast<size_t>(n));
  ASSERT_EQ(QZAL_EngineGetDebugInfo(info.data()), AudioResult_Ok);
  // The two test sounds are the last entries, in the order they were started; entry 0 is a voice
  // with no buffer, reported as -1.
  const QZAL_SourceDebugInfo& ra = info[size_t(n) - 2];
  const QZAL_SourceDebugInfo& rb = info[size_t(n) - 1];
  EXPECT_EQ(ra.sourceId, int32_t(a->id));
  EXPECT_EQ(ra.state, 2);
  EXPECT_EQ(ra.position, 4);
  EXPECT_FLOAT_EQ(ra.progress, 4.0f / 64.0f);
  EXPECT_STREQ(ra.bufferName, "none");
  EXPECT_EQ(rb.state, 1);
  EXPECT_STREQ(rb.bufferName, "snd_chime");
  EXPECT_EQ(info[0].bufferId, -1);
  EXPECT_EQ(info[0].state, 0);
  EXPECT_EQ(QZAL_EngineGetDebugInfo(nullptr), AudioResult_InvalidArgument);
  QZAL_Quit();
}

TEST_F(QZALLifecycle, DebugSignalNeedsDebugMode) {
  QZAL_Init();
  QZAL_DebugSignal sig{};
  EXPECT_EQ(QZAL_EngineAcquireDebugSignal(&sig), AudioResult_InvalidOperation);
  EXPECT_STREQ(QZAL_GetErrorString(), "Debug mode is not enabled\n");
  EXPECT_EQ(QZAL_EngineReleaseDebugSignal(), AudioResult_InvalidOperation);
  QZAL_EngineSetDebugMode(true);
  auto* sink = static_cast<ALCdevice_testsink*>(AudioContext_GetCurrent()->GetDevice());
  // Rendered with debug mode already on, so there is a block to acquire: its 32 frames and 2
  // channels are what the signal reports.
  sink->Render(32);
  EXPECT_EQ(QZAL_EngineAcquireDebugSignal(&sig), AudioResult_Ok);
  EXPECT_EQ(sig.frames, 32);
  EXPECT_EQ(sig.channels, 2);
  EXPECT_EQ(QZAL_EngineReleaseDebugSignal(), AudioResult_Ok);
  QZAL_Quit();
}

TEST_F(QZALLifecycle, InactiveSystemSkipsTheTick) {
  QZAL_Init();
  QZAL_State().system->active = 0;
  // A tick that runs stamps tickTime, so an unchanged value shows that this one was skipped.
  int64_t before = QZAL_State().tickTime.load();
  QZAL_Tick();
  EXPECT_EQ(QZAL_State().tickTime.load(), before);
  QZAL_Quit();
}

// The null device's thread mixes while the main thread starts, stops, parks
// and regenerates sources and replaces buffer data (the thread sanitizer
// build checks every shared access is under the locks).
TEST(QZALThreads, DeviceThreadMixesWhileMainThreadChangesSources) {
  // No driver has this name, so init falls back to the null device. The variable matters only
  // during init and is cleared right after, to keep it from later tests.
  setenv("SDL_AUDIODRIVER", "no_such_driver", 1);
  QZAL_Init();
  unsetenv("SDL_AUDIODRIVER");
  auto* null = dynamic_cast<ALCdevice_null*>(AudioContext_GetCurrent()->GetDevice());
  ASSERT_NE(null, nullptr);
  static std::vector<int16_t> sound(2000, 1000);
  AudioContext* c = AudioContext_GetCurrent();
  // Counted from the current value because the device thread may have mixed blocks already. The
  // loop then lasts until eight more are done, however many rounds that takes.
  int64_t target = null->blocksMixed.load() + 8;
  int round = 0;
  while (null->blocksMixed.load() < target) {
    // The rate rises by 1 Hz each round, so successive sounds differ in format data as well as in
    // source.
    ALsource* s = PlayTestSound(AL_FORMAT_MONO16, sound.data(), 4000, 44100 + round);
    {
      QZALLockGuard g(c->lock);
      s->looping = uint8_t(round & 1);
      s->targetGain = 0.5f;
      // Stopping every third round and deleting every fifth mixes the cases: round 3 stops a
      // looping source, round 5 deletes one that was not stopped, and round 1 leaves one looping
      // for QZAL_Quit to deal with.
      if (round % 3 == 0) c->StopSource(s);
    }
    // The id is copied because DeleteSources takes a pointer to ids, and s must not be used once
    // its source is deleted.
    uint32_t id = s->id;
    if (round % 5 == 0) DeleteSources(1, &id);
    SetListenerf(AL_GAIN, 0.9f);
    QZAL_Tick();
    ++round;
    std::this_thread::yield();
  }
  QZAL_Quit();
  SUCCEED() << round << " rounds";
}

}  // namespace
