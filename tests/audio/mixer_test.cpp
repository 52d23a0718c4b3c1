/*
 * Mixes short blocks into a test sink and compares the samples and the source state with numbers
 * worked out by hand. The fixture builds the bus registry, the sink and a context on a fake clock.
 * Play puts a source straight into the state a play request leaves, and each Render call then
 * mixes one block and moves the sources on. Tests that change a source do so between renders, so
 * the order of Play, field changes and Render decides what a block contains.
 */
#include "audio/mixer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_context.h"
#include "audio/audio_records.h"
#include "audio/bus_registry.h"
#include "audio/output_device.h"
#include "platform/audio_device/audio_device.h"

namespace {

std::atomic<int64_t> g_now{0};
int64_t FakeNow() { return g_now.load(); }

std::vector<std::string> g_log;
void CaptureLog(int, const char* text) { g_log.emplace_back(text); }

// A context on a test sink with the main bus, on a fake clock.
class Mixer : public ::testing::Test {
 protected:
  // Replaces both the sink and the context. A test that calls it again must first destroy the old
  // context, which was made on the sink that goes away here.
  void SetUpSink(int32_t format, int channels, int bytes, uint32_t rate = 48000) {
    sink = std::make_unique<ALCdevice_testsink>(format, channels, bytes, rate);
    BuildSpeakerLayout(sink.get());
    ctx = AudioContext_Create(sink.get());
    AudioContext_MakeCurrent(ctx);
  }
  void SetUp() override {
    OutputDevice_InstallServices();
    Mixer_SetFakeClock(FakeNow);
    Mixer_ResetTiming();
    g_now = 0;
    BusRegistry_Create();
    SetUpSink(AL_FORMAT_STEREO16, 2, 2);
    g_log.clear();
    QZAL_LoggingFunctions t = {CaptureLog};
    QZAL_SetLoggingFunction(&t);
  }
  // The context goes first; the sink it was made on is a member and lives until the fixture itself
  // is destroyed.
  void TearDown() override {
    AudioContext_MakeCurrent(nullptr);
    AudioContext_Destroy(ctx);
    BusRegistry_Destroy();
    Mixer_SetFakeClock(nullptr);
    Mixer_ResetTiming();
    QZAL_SetLoggingFunction(nullptr);
  }
  // A source playing `data` from its start (as a play request leaves it).
  ALsource* Play(int32_t format, const void* data, int32_t bytes, int32_t rate, bool direct = true) {
    uint32_t b = 0, s = 0;
    GenBuffers(1, &b);
    BufferData(b, format, data, bytes, rate);
    EXPECT_EQ(AL_GetError(), AL_NO_ERROR);
    GenSources(1, &s);
    ALsource* src = ctx->FindSource(s);
    // The fields are written directly, under the context's lock, instead of through the play
    // calls.
    QZALLockGuard g(ctx->lock);
    src->currentBuffer = ctx->FindBuffer(b);
    src->type = AL_STATIC;
    src->loopEnd = src->currentBuffer->length;  // as AL_BUFFER sets it
    // A direct source ignores its position. The panning test passes false to have the position
    // count.
    src->direct = direct ? 1 : 0;
    // Waiting with playing pending: the first mix of the source turns this into the playing state.
    src->state = AL_WAITING;
    src->pendingState = AL_PLAYING;
    src->firstMix = 1;
    return src;
  }
  std::vector<int16_t> Render16(uint32_t frames) {
    std::vector<uint8_t> raw = sink->Render(frames);
    std::vector<int16_t> out(raw.size() / 2);
    memcpy(out.data(), raw.data(), raw.size());
    return out;
  }
  std::vector<float> RenderF(uint32_t frames) {
    std::vector<uint8_t> raw = sink->Render(frames);
    std::vector<float> out(raw.size() / 4);
    memcpy(out.data(), raw.data(), raw.size());
    return out;
  }

  std::unique_ptr<ALCdevice_testsink> sink;
  AudioContext* ctx = nullptr;
};

TEST_F(Mixer, StepAndPositionsOf44kSourceOn48kDevice) {
  static int16_t samples[44100] = {};
  ALsource* s = Play(AL_FORMAT_MONO16, samples, sizeof samples, 44100);
  Render16(1600);
  // Positions are fixed point with 14 fraction bits: 44100 / 48000 * 16384 = 15052.8, cut to
  // 15052.
  EXPECT_EQ(SourceStep(s, s->currentBuffer, sink.get()), 15052u);
  uint64_t fixed = 15052ull * 1600;
  // 15052 * 1600 = 24083200, which is frame 1469 with a fraction of 15104.
  EXPECT_EQ(s->positionFrames, fixed >> 14);
  EXPECT_EQ(s->positionFraction, fixed & 0x3FFF);
  Render16(1600);
  // The second block must carry on from the fraction 15104. That gives 1470 more frames and a
  // fraction of 13824; dropping the remainder at a block boundary would make the position drift.
  fixed = 15052ull * 1600 + (15052ull * 1600 & 0x3FFF);
  EXPECT_EQ(s->positionFrames, (15052ull * 1600 >> 14) + (fixed >> 14));
  EXPECT_EQ(s->positionFraction, fixed & 0x3FFF);
}

TEST_F(Mixer, SineResampledWithinOneLsbOfDoubleInterpolation) {
  std::vector<int16_t> sine(4410);
  for (size_t i = 0; i < sine.size(); ++i) sine[i] = int16_t(std::lround(16000 * std::sin(2 * M_PI * 440 * double(i) / 44100)));
  Play(AL_FORMAT_MONO16, sine.data(), int32_t(sine.size() * 2), 44100);
  std::vector<int16_t> out = Render16(1600);
  for (uint32_t i = 0; i < 1600; ++i) {
    // The reference uses the mixer's own truncated step, not the exact ratio, so only the
    // interpolation is compared. Output frame 1 lies at 15052 / 16384 = 0.919 between samples 0
    // and 1.
    uint64_t fixed = uint64_t(i) * 15052;
    uint64_t idx = fixed >> 14;
    double f = double(fixed & 0x3FFF) / 16384.0;
    double v = (sine[idx] * (1 - f) + sine[idx + 1] * f);
    ASSERT_NEAR(out[i * 2], v, 1.0) << i;
    ASSERT_EQ(out[i * 2], out[i * 2 + 1]) << i;
  }
}

TEST_F(Mixer, FullScaleClampsAndNaNBecomesSilence) {
  static const float in[] = {1.0f, -1.0f, 2.0f, -2.0f, std::numeric_limits<float>::quiet_NaN(), 0.5f};
  // Scaling is by 32768, so 1.0 would give 32768 and is clamped to 32767, while -1.0 fits exactly.
  // The sixth value lies beyond the five rendered frames and isn't compared.
  static const int16_t expected[] = {32767, -32768, 32767, -32768, 0, 16384};
  Play(AL_FORMAT_MONO_FLOAT32, in, sizeof in, 48000);
  std::vector<int16_t> out = Render16(5);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i * 2], expected[i]);
  }
}

// Stereo source (left 0.5, right 0.25) on every layout: each output position
// receives the left and right channel gains of its speaker.
TEST_F(Mixer, StereoSourceGainsPerLayout) {
  enum { FL, FR, FC, LFE, BL, BR, BC, SL, SR };
  struct Row {
    int32_t format;
    int channels;
    std::vector<int> order;  // speaker at each output position
  };
  const Row rows[] = {
      {AL_FORMAT_MONO_FLOAT32, 1, {FC}},
      {AL_FORMAT_STEREO_FLOAT32, 2, {FL, FR}},
      {AL_FORMAT_QUAD32, 4, {FL, FR, BL, BR}},
      {AL_FORMAT_51CHN32, 6, {FL, FR, FC, LFE, BL, BR}},
      {AL_FORMAT_61CHN32, 7, {FL, FR, FC, LFE, BC, SL, SR}},
      {AL_FORMAT_71CHN32, 8, {FL, FR, FC, LFE, BL, BR, SL, SR}},
  };
  // All the frames are alike, so the second output frame can be checked whatever the layout.
  static const float frames[] = {0.5f, 0.25f, 0.5f, 0.25f, 0.5f, 0.25f, 0.5f, 0.25f};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.channels);
    // The old context has to go before SetUpSink replaces the sink under it.
    AudioContext_MakeCurrent(nullptr);
    AudioContext_Destroy(ctx);
    SetUpSink(r.format, r.channels, 4);
    Play(AL_FORMAT_STEREO_FLOAT32, frames, sizeof frames, 48000);
    std::vector<float> out = RenderF(2);
    for (int k = 0; k < r.channels; ++k) {
      int sp = r.order[k];
      float left = 0, right = 0;
      // One output channel takes both sides at 0.707: 0.707 * (0.5 + 0.25) = 0.530.
      if (r.channels == 1) left = right = 0.707f;
      else {
        bool l = sp == FL || (r.channels > 2 && sp == BL);
        bool rr = sp == FR || (r.channels > 2 && sp == BR);
        // Positions that match none of these cases expect silence, such as LFE on every layout
        // that has it, and SL and SR with 7 channels. With 8 channels SL expects 0.5 * 0.5 = 0.25
        // and SR 0.5 * 0.25 = 0.125.
        left = l ? 1.0f : 0.0f;
        right = rr ? 1.0f : 0.0f;
        if (r.channels >= 6 && sp == FC) left = right = 0.707f;
        if (r.channels == 7 && sp == BC) left = right = 0.707f;
        if (r.channels == 8 && sp == SL) left = 0.5f;
        if (r.channels == 8 && sp == SR) right = 0.5f;
      }
      EXPECT_FLOAT_EQ(out[size_t(r.channels) + k], 0.5f * left + 0.25f * right) << "position " << k;
    }
  }
}

TEST_F(Mixer, PannedMonoSourceToTheRight) {
  std::vector<float> one(64, 1.0f);
  ALsource* s = Play(AL_FORMAT_MONO_FLOAT32, one.data(), 256, 48000, false);
  // On this bare context the right is +x, whereas the library's own default orientation puts it at
  // -x.
  s->position[0] = 10.0f;  // straight to the listener's right
  std::vector<int16_t> out = Render16(2);
  // Inverse clamped distance at 10 (reference 1, rolloff 1): 1 / 10.
  EXPECT_EQ(out[2], 0);
  EXPECT_NEAR(out[3], 0.1 * 32768, 1.0);
  // At the listener the sound spreads evenly: 1/sqrt(2) on both (after the
  // block that ramps to the new gains).
  s->position[0] = 0.0f;
  // This block is thrown away because it still ramps from the old gains.
  Render16(2);
  out = Render16(2);
  EXPECT_NEAR(out[0], 32768 / std::sqrt(2.0), 1.0);
  EXPECT_EQ(out[0], out[1]);
}

TEST_F(Mixer, SourceStartedBetweenBlocksStartsLateInTheNextBlock) {
  static const float one[4000] = {};
  std::vector<float> ones(4000, 0.5f);
  // Times are in nanoseconds. 800 frames last 16666666.67 ns, which the integer division below
  // cuts to 16666666, just short of 800 frames; the added 1 brings the start back to frame 800.
  Mixer_SetLastMixTime(1000000000);
  ALsource* s = Play(AL_FORMAT_MONO_FLOAT32, ones.data(), int32_t(ones.size() * 4), 48000);
  (void)one;
  // Requested half a block after the last mix: 800 frames late.
  s->startTime = 1000000000 + 800 * 1000000000ll / 48000 + 1;
  std::vector<int16_t> out = Render16(1600);
  EXPECT_EQ(out[799 * 2], 0);
  EXPECT_EQ(out[800 * 2], 16384);
  EXPECT_EQ(s->positionFrames, 800u);  // advanced only by the frames it mixed
}

TEST_F(Mixer, LoopWrapsWithoutGapAndInterpolatesIntoLoopStart) {
  static const float ramp[] = {0.0f, 0.125f, 0.25f, 0.375f, 0.5f, 0.625f, 0.75f, 0.875f};
  ALsource* s = Play(AL_FORMAT_MONO_FLOAT32, ramp, sizeof ramp, 48000);
  s->looping = 1;
  s->pitch = 0.5f;  // two output frames per buffer frame
  std::vector<float> out;
  // At half speed the 8-frame loop fills 16 output frames, so the wrap falls between the second
  // and third block. Output frame 15 is at position 7.5 and frame 16 is back at 0.
  for (int block = 0; block < 3; ++block) {
    std::vector<int16_t> b = Render16(8);
    for (int i = 0; i < 8; ++i) out.push_back(b[i * 2] / 32768.0f);
  }
  // The frame halfway between the last frame and the loop start.
  EXPECT_FLOAT_EQ(out[15], (0.875f + 0.0f) / 2);
  EXPECT_FLOAT_EQ(out[16], 0.0f);
  EXPECT_FLOAT_EQ(out[17], 0.0625f);
  EXPECT_EQ(s->state, uint32_t(AL_PLAYING));
}

TEST_F(Mixer, StepLongerThanTheLoopStaysInsideTheBuffer) {
  std::vector<int16_t> data(1000, 1000);
  ALsource* s = Play(AL_FORMAT_MONO16, data.data(), 2000, 48000);
  s->looping = 1;
  {
    // Done after Play, which sets the loop end to the buffer length. The loop now covers the
    // frames 10, 11 and 12.
    QZALLockGuard g(ctx->lock);
    s->loopStart = 10;
    s->loopEnd = 13;
  }
  s->pitch = 256.0f;  // 256 frames per output frame; 1600 x step overflows 32 bits
  Render16(1600);
  uint64_t total = 256ull * 1600;
  // Frames past the first loop end wrap in steps of 3: (409600 - 13) % 3 = 0, so the position is
  // 10. The fixed-point advance is 256 * 16384 * 1600 = 6710886400, which needs 64 bits.
  uint64_t expected = (total - 13) % 3 + 10;
  EXPECT_EQ(s->positionFrames, expected);
  Render16(1600);  // the address sanitizer checks every read stays inside
  EXPECT_GE(s->positionFrames, 10u);
  EXPECT_LT(s->positionFrames, 13u);
}

TEST_F(Mixer, OffsetAtTheLengthIsTheEnd) {
  static int16_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ALsource* s = Play(AL_FORMAT_MONO16, data, sizeof data, 48000);
  // One past the last of the 16 frames, so there is nothing left to mix and the source must end
  // without reading the buffer.
  s->positionFrames = 16;
  EndOfPlaybackTracker tracker;
  QZAL_State().tracker = &tracker;
  // The tracker works with slots, so slot 0 has to map to this source before the render for its
  // end to be recorded.
  QZAL_State().sourceIds = {s->id};
  tracker.Register(0, 400007, 3);
  std::vector<int16_t> out = Render16(32);
  // The tracker is a local variable, so the shared state must let go of it before the test
  // returns.
  QZAL_State().tracker = nullptr;
  QZAL_State().sourceIds.clear();
  for (int16_t v : out) ASSERT_EQ(v, 0);
  EXPECT_EQ(s->state, uint32_t(AL_STOPPED));
  tracker.Collect();
  EndOfPlaybackTracker::Record r;
  ASSERT_TRUE(tracker.PopEnded(&r));
  EXPECT_EQ(r.voiceId, 400007u);
  EXPECT_EQ(r.soundId, 3u);
  // Zero because the sound ran out by itself and wasn't stopped.
  EXPECT_EQ(r.stopped, 0);
}

TEST_F(Mixer, SourceRunningOutMidBlockMixesOnlyItsFramesAndStops) {
  static const float five[] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
  ALsource* s = Play(AL_FORMAT_MONO_FLOAT32, five, sizeof five, 48000);
  std::vector<int16_t> out = Render16(8);
  EXPECT_EQ(out[3 * 2], 16384);
  // The fifth frame has no successor to interpolate with, yet must come out at full level and not
  // fade towards 0.
  EXPECT_EQ(out[4 * 2], 16384);  // the last frame too
  EXPECT_EQ(out[5 * 2], 0);
  EXPECT_EQ(s->state, uint32_t(AL_STOPPED));
}

TEST_F(Mixer, FadingSourceStopsWhenItsGainReachesZero) {
  std::vector<float> ones(4000, 0.5f);
  ALsource* s = Play(AL_FORMAT_MONO_FLOAT32, ones.data(), 16000, 48000);
  // A first block at full gain gives the fade a level to start from.
  Render16(100);
  {
    QZALLockGuard g(ctx->lock);
    // Stopping with a target of 0 asks for a fade. The ramp spans the next block, leaving about
    // 1/100 of 16384, or 164, at frame 99, and the source stops when the block is done.
    s->state = AL_STOPPING;
    s->targetGain = 0.0f;
  }
  std::vector<int16_t> out = Render16(100);
  EXPECT_GT(out[0], 16000);  // the ramp starts at the old gain
  EXPECT_LT(out[99 * 2], 400);
  EXPECT_EQ(s->state, uint32_t(AL_STOPPED));
}

TEST_F(Mixer, FormatWithoutResamplerIsReportedAndStillAdvances) {
  static const double d[64] = {0.5};
  ALsource* s = Play(AL_FORMAT_MONO_DOUBLE_EXT, d, sizeof d, 48000);
  std::vector<int16_t> out = Render16(8);
  EXPECT_EQ(out[0], 0);
  // Asserted before back(), which is undefined on an empty vector.
  ASSERT_FALSE(g_log.empty());
  EXPECT_EQ(g_log.back(), "no mixing function for 1 source channels 8 source bytes\n");
  EXPECT_EQ(s->positionFrames, 0u);  // never mixed, so no pitch factor yet
  (void)s;
}

TEST_F(Mixer, ParkedAndMaskedSourcesAreNotMixed) {
  static const float one[] = {0.5f, 0.5f, 0.5f, 0.5f};
  ALsource* a = Play(AL_FORMAT_MONO_FLOAT32, one, sizeof one, 48000);
  ALsource* b = Play(AL_FORMAT_MONO_FLOAT32, one, sizeof one, 48000);
  // The mask keeps this source out of the mix, so the deleted one is the only other sound that
  // could show up.
  b->listenerMask = 2;
  uint32_t id = a->id;
  // Uses one of the four frames, so the silence after the deletion can't be put down to the data
  // having run out.
  Render16(1);
  DeleteSources(1, &id);
  std::vector<int16_t> out = Render16(2);
  EXPECT_EQ(out[0], 0);
}

TEST_F(Mixer, OutputTapHoldsTheBufferAReaderHasAndFlipsAfterRelease) {
  AudioSystem sys;
  QZAL_State().system = &sys;
  sys.debug = 1;
  std::vector<float> ones(48000, 0.5f);
  Play(AL_FORMAT_MONO_FLOAT32, ones.data(), int32_t(ones.size() * 4), 48000);
  Render16(4);
  AudioBuffer& held = OutputTapAcquire(&sys.tap);
  EXPECT_EQ(held.Frames(), 4);
  // While the reader holds one buffer, the writer index has to stay where it is, and later blocks
  // overwrite the other buffer.
  int writer = sys.tap.writer;
  Render16(5);
  Render16(6);
  EXPECT_EQ(sys.tap.writer, writer);  // both writes went to the free buffer
  EXPECT_EQ(held.Frames(), 4);
  OutputTapRelease(&sys.tap);
  Render16(7);
  EXPECT_NE(sys.tap.writer, writer);
  // A reader on another thread always sees a whole block.
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      AudioBuffer& b = OutputTapAcquire(&sys.tap);
      // The source is a constant 0.5, so in a whole block all the samples are equal; a block
      // caught half written could show a different value.
      for (int i = 1; i < b.Frames() * b.Channels(); ++i)
        if (b.Data()[i] != b.Data()[0]) torn++;
      OutputTapRelease(&sys.tap);
    }
  });
  // Lengths from 64 to 70 frames make the buffer size change under the reader. Together they use
  // about 13400 of the 48000 frames, so the tone doesn't end.
  for (int i = 0; i < 200; ++i) Render16(64 + i % 7);
  stop = true;
  // The reader uses the local system object, so it is joined before the shared pointer is cleared
  // and the object goes out of scope.
  reader.join();
  QZAL_State().system = nullptr;
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
