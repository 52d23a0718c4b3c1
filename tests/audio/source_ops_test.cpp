/*
 * Drives the public source calls (play, pause, stop, fade, setters, getters, queueing, synced
 * start) against a context that mixes into a test sink. Most tests write a starting state straight
 * into the source under the context lock, make one call by id, then compare the source's fields,
 * the context's bookkeeping and AL_GetError. Tables hold the cases, and their loops take a fresh
 * source per row where a call may change it. Reading the error also resets it, so an unread error
 * would show up in a later check. The last test renders real blocks and checks the mixed samples.
 */
#include "audio/source_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <vector>

#include "audio/audio_context.h"
#include "audio/bus_registry.h"
#include "audio/mixer.h"
#include "audio/output_device.h"
#include "platform/audio_device/audio_device.h"

namespace {

// NaN fails every ordered comparison, so a range check that only rejects v < min or v > max would
// let it through; the setter rows use it to catch that.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A context on a float test sink with the main bus.
class SourceOps : public ::testing::Test {
 protected:
  // Order matters: the bus registry and speaker layout are in place before the context is created,
  // and the context is made current last because the source calls take only an id and work on the
  // current context. TearDown undoes this in reverse.
  void SetUp() override {
    OutputDevice_InstallServices();
    Mixer_ResetTiming();
    BusRegistry_Create();
    sink = std::make_unique<ALCdevice_testsink>(AL_FORMAT_STEREO_FLOAT32, 2, 4, 48000);
    BuildSpeakerLayout(sink.get());
    ctx = AudioContext_Create(sink.get());
    AudioContext_MakeCurrent(ctx);
    // Reading the error resets it, so nothing raised during the setup reaches a test's first
    // check.
    AL_GetError();
  }
  void TearDown() override {
    AudioContext_MakeCurrent(nullptr);
    AudioContext_Destroy(ctx);
    BusRegistry_Destroy();
    Mixer_ResetTiming();
  }
  // Goes from the generated id to the object itself, so tests can both call by id and look at
  // fields. The context owns the source; the pointer must not be used after TearDown.
  ALsource* NewSource() {
    uint32_t id = 0;
    GenSources(1, &id);
    return ctx->FindSource(id);
  }
  // Buffers hold the caller's samples, so the fixture keeps them.
  uint32_t NewBuffer(std::vector<float> samples, int32_t rate = 48000) {
    // Growing a deque at the end leaves its existing elements in place, so the data pointer given
    // to BufferData below stays good however many buffers a test makes.
    const std::vector<float>& kept = storage.emplace_back(std::move(samples));
    uint32_t b = 0;
    GenBuffers(1, &b);
    // The size is in bytes, four per float: 64 samples give 256.
    BufferData(b, AL_FORMAT_MONO_FLOAT32, kept.data(), int32_t(kept.size() * 4), rate);
    return b;
  }
  // Takes no lock itself; the transition table calls it with ctx->lock held.
  bool InPlayingSet(ALsource* s) { return ctx->playing.count(s) != 0; }

  // Members are destroyed after TearDown has run, so the samples outlive the context whose buffers
  // point at them. The same holds for the sink.
  std::deque<std::vector<float>> storage;
  std::unique_ptr<ALCdevice_testsink> sink;
  AudioContext* ctx = nullptr;
};

// Picks the call a transition row makes. Refill is the odd one: it runs BufferNewData on the
// context and source pointer, not a call by id.
enum class Op { Play, Pause, Stop, FadeStop, Restart, Refill };

// Pins the state machine one step at a time. Play from initial or stopped never plays at once,
// even with a buffer: the source waits with playing as its pending state, and new data then moves
// it to the pending state. So waiting with paused pending, play makes it waiting with playing
// pending, and a refill with a buffer makes it playing with nothing pending.
TEST_F(SourceOps, StateTransitionTable) {
  struct Row {
    const char* name;
    // The pending state is where a waiting source goes once it has data; in the other states it is
    // 0.
    uint32_t state, pending;
    bool buffer;
    float gain;
    Op op;
    uint32_t wantState, wantPending;
    bool wantPlaying, wantStoppedId;
    int wantResult;  // FadeStop's byte; 7 = left alone
  };
  // The fade rows show the three outcomes of the result byte: a playing source with gain 0.5
  // starts fading and gets 0, one with gain 0 or one not sounding stops at once and gets 1, and an
  // initial source leaves the byte at 7.
  const Row rows[] = {
      {"initial play waits", AL_INITIAL, 0, true, 1, Op::Play, AL_WAITING, AL_PLAYING, false, false, 7},
      {"stopped play waits", AL_STOPPED, 0, true, 1, Op::Play, AL_WAITING, AL_PLAYING, false, false, 7},
      {"paused play plays", AL_PAUSED, 0, true, 1, Op::Play, AL_PLAYING, 0, true, false, 7},
      {"waiting play pends", AL_WAITING, AL_PAUSED, false, 1, Op::Play, AL_WAITING, AL_PLAYING, false, false, 7},
      {"playing play no change", AL_PLAYING, 0, true, 1, Op::Play, AL_PLAYING, 0, true, false, 7},
      {"stopping play no change", AL_STOPPING, 0, true, 1, Op::Play, AL_STOPPING, 0, true, false, 7},
      {"playing pause", AL_PLAYING, 0, true, 1, Op::Pause, AL_PAUSED, 0, false, false, 7},
      {"waiting pause pends", AL_WAITING, AL_PLAYING, false, 1, Op::Pause, AL_WAITING, AL_PAUSED, false, false, 7},
      {"initial pause no change", AL_INITIAL, 0, false, 1, Op::Pause, AL_INITIAL, 0, false, false, 7},
      {"playing stop", AL_PLAYING, 0, true, 1, Op::Stop, AL_STOPPED, 0, false, true, 7},
      {"paused stop", AL_PAUSED, 0, true, 1, Op::Stop, AL_STOPPED, 0, false, true, 7},
      {"waiting stop", AL_WAITING, AL_PLAYING, true, 1, Op::Stop, AL_STOPPED, 0, false, true, 7},
      {"stopping stop", AL_STOPPING, 0, true, 1, Op::Stop, AL_STOPPED, 0, false, true, 7},
      {"initial stop no change", AL_INITIAL, 0, true, 1, Op::Stop, AL_INITIAL, 0, false, false, 7},
      {"playing fade", AL_PLAYING, 0, true, 0.5f, Op::FadeStop, AL_STOPPING, 0, true, false, 0},
      {"silent fade stops", AL_PLAYING, 0, true, 0, Op::FadeStop, AL_STOPPED, 0, false, true, 1},
      {"paused fade stops", AL_PAUSED, 0, true, 1, Op::FadeStop, AL_STOPPED, 0, false, true, 1},
      {"waiting fade stops", AL_WAITING, AL_PLAYING, true, 1, Op::FadeStop, AL_STOPPED, 0, false, true, 1},
      {"initial fade untouched", AL_INITIAL, 0, true, 1, Op::FadeStop, AL_INITIAL, 0, false, false, 7},
      {"playing restart waits", AL_PLAYING, 0, true, 1, Op::Restart, AL_WAITING, AL_PLAYING, false, false, 7},
      {"waiting restart keeps", AL_WAITING, AL_PAUSED, true, 1, Op::Restart, AL_WAITING, AL_PAUSED, false, false, 7},
      {"refill resumes", AL_WAITING, AL_PLAYING, true, 1, Op::Refill, AL_PLAYING, 0, true, false, 7},
      {"refill to paused", AL_WAITING, AL_PAUSED, true, 1, Op::Refill, AL_PAUSED, 0, false, false, 7},
      {"refill without data", AL_WAITING, AL_PLAYING, false, 1, Op::Refill, AL_WAITING, AL_PLAYING, false, false, 7},
  };
  const uint32_t buffer = NewBuffer(std::vector<float>(64, 0.1f));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ALsource* s = NewSource();
    {
      // The lock covers only the hand-made state and is released at the end of this block, before
      // the call under test.
      QZALLockGuard g(ctx->lock);
      s->state = r.state;
      s->pendingState = r.pending;
      s->currentBuffer = r.buffer ? ctx->FindBuffer(buffer) : nullptr;
      s->type = AL_STATIC;
      s->currentGain = s->targetGain = r.gain;
      // A state written by hand does not update the playing set. Without this insert a row such as
      // "playing play no change" would find the source missing, since the call has nothing to do.
      if (r.state == AL_PLAYING || r.state == AL_STOPPING) ctx->playing.insert(s);
      // All rows share one context, so an id recorded by an earlier stop has to go before this
      // row's list is compared.
      ctx->stoppedIds.clear();
    }
    // The call writes 0 or 1, so a 7 that survives proves the byte was not touched.
    uint8_t result = 7;
    switch (r.op) {
      case Op::Play: SourcePlay(s->id); break;
      case Op::Pause: SourcePause(s->id); break;
      case Op::Stop: SourceStop(s->id); break;
      case Op::FadeStop: SourceFadeStop(s->id, &result); break;
      case Op::Restart: SourceRestartStream(s->id); break;
      case Op::Refill: BufferNewData(ctx, s); break;
    }
    EXPECT_EQ(AL_GetError(), AL_NO_ERROR);
    // Held to the end of the iteration, so the checks and the clearing of the set happen under one
    // lock.
    QZALLockGuard g(ctx->lock);
    EXPECT_EQ(s->state, r.wantState);
    EXPECT_EQ(s->pendingState, r.wantPending);
    EXPECT_EQ(InPlayingSet(s), r.wantPlaying);
    // Comparing the whole list, not searching it, means a stop has to record the id exactly once.
    EXPECT_EQ(ctx->stoppedIds == std::vector<int32_t>{int32_t(s->id)}, r.wantStoppedId);
    EXPECT_EQ(int(result), r.wantResult);
    // A fade is a gain ramp towards zero, so a source left in the stopping state must have zero as
    // its target.
    if (r.op == Op::FadeStop && r.wantState == AL_STOPPING) {
      EXPECT_EQ(s->targetGain, 0.0f);
    }
    // Sources of finished rows stay in the context in whatever state they reached; only the set is
    // emptied, so the next row begins with no members.
    ctx->playing.clear();
  }
}

// Play copies the start mask, 6 here, into the source and flags its first mix. The second half
// puts the source in mid-fade: a gain of 0.8 is then accepted without error but dropped, because a
// new target would pull the fade back up from zero.
TEST_F(SourceOps, PlayTakesTheStartMaskAndAFadingSourceIgnoresGain) {
  ALsource* s = NewSource();
  AudioContext_SetStartListenerMask(6);
  SourcePlay(s->id);
  EXPECT_EQ(s->listenerMask, 6u);
  EXPECT_EQ(s->firstMix, 1);
  {
    QZALLockGuard g(ctx->lock);
    s->state = AL_STOPPING;
    s->targetGain = 0.0f;
  }
  Sourcef(s->id, AL_GAIN, 0.8f);
  EXPECT_EQ(AL_GetError(), AL_NO_ERROR);
  EXPECT_EQ(s->targetGain, 0.0f);
}

// The results run parallel to the ids. The unknown id 9999 keeps its 9 and does not shift the
// bytes after it, so results[2] still belongs to the paused source.
TEST_F(SourceOps, FadeStopListWritesOneByteEachInOrder) {
  const uint32_t b = NewBuffer(std::vector<float>(64, 0.1f));
  ALsource* fading = NewSource();
  ALsource* paused = NewSource();
  {
    QZALLockGuard g(ctx->lock);
    fading->state = AL_PLAYING;
    // The gain must be above zero, or the source would count as silent and stop at once with a 1.
    fading->currentGain = 0.5f;
    fading->currentBuffer = paused->currentBuffer = ctx->FindBuffer(b);
    paused->state = AL_PAUSED;
  }
  const uint32_t ids[] = {fading->id, 9999, paused->id};
  uint8_t results[] = {9, 9, 9};
  SourceFadeStopv(3, ids, results);
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 9);
  EXPECT_EQ(results[2], 1);
  EXPECT_EQ(fading->state, uint32_t(AL_STOPPING));
  EXPECT_EQ(paused->state, uint32_t(AL_STOPPED));
}

// Because each row uses a new source, the expected field of a refused call is the default: pitch
// -0.5 is refused and leaves 1. The table therefore pins the defaults as well as the ranges.
TEST_F(SourceOps, FloatSetterTable) {
  struct Row {
    int32_t parameter;
    float value;
    ALError error;
    // A pointer to member lets one loop check a different field in each row.
    float ALsource::*field;
    float want;  // the field afterwards
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Limits differ by parameter. Angles take both ends of 0 to 360, gain may exceed 1 while minimum
  // gain and doppler factor may not, pitch may be 0, and infinity is a legal maximum distance
  // although NaN is refused where it is tried.
  const Row rows[] = {
      {AL_CONE_INNER_ANGLE, 360.0f, AL_NO_ERROR, &ALsource::coneInnerAngle, 360.0f},
      {AL_CONE_INNER_ANGLE, 0.0f, AL_NO_ERROR, &ALsource::coneInnerAngle, 0.0f},
      {AL_CONE_OUTER_ANGLE, 360.5f, AL_INVALID_VALUE, &ALsource::coneOuterAngle, 360.0f},
      {AL_CONE_OUTER_ANGLE, kNaN, AL_INVALID_VALUE, &ALsource::coneOuterAngle, 360.0f},
      {AL_PITCH, 0.0f, AL_NO_ERROR, &ALsource::pitch, 0.0f},
      {AL_PITCH, -0.5f, AL_INVALID_VALUE, &ALsource::pitch, 1.0f},
      {AL_PITCH, kNaN, AL_INVALID_VALUE, &ALsource::pitch, 1.0f},
      {AL_GAIN, 2.5f, AL_NO_ERROR, &ALsource::targetGain, 2.5f},
      {AL_GAIN, -0.1f, AL_INVALID_VALUE, &ALsource::targetGain, 1.0f},
      {AL_GAIN, kNaN, AL_INVALID_VALUE, &ALsource::targetGain, 1.0f},
      {AL_MIN_GAIN, 1.5f, AL_INVALID_VALUE, &ALsource::minGain, 0.0f},
      {AL_MAX_GAIN, 0.25f, AL_NO_ERROR, &ALsource::maxGain, 0.25f},
      {AL_CONE_OUTER_GAIN, 1.0f, AL_NO_ERROR, &ALsource::coneOuterGain, 1.0f},
      {AL_DOPPLER_FACTOR, 1.01f, AL_INVALID_VALUE, &ALsource::dopplerFactor, 1.0f},
      {AL_REFERENCE_DISTANCE, -1.0f, AL_INVALID_VALUE, &ALsource::referenceDistance, 1.0f},
      {AL_ROLLOFF_FACTOR, 3.0f, AL_NO_ERROR, &ALsource::rolloffFactor, 3.0f},
      {AL_MAX_DISTANCE, inf, AL_NO_ERROR, &ALsource::maxDistance, inf},
      {0x7777, 1.0f, AL_INVALID_ENUM, &ALsource::pitch, 1.0f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.parameter << " " << r.value);
    ALsource* s = NewSource();
    Sourcef(s->id, r.parameter, r.value);
    EXPECT_EQ(AL_GetError(), r.error);
    // Exact comparison is right here, as the setter stores the value unchanged, and infinity
    // equals itself.
    EXPECT_EQ(s->*(r.field), r.want);
  }
  // An id that names no source: nothing, not even an error.
  Sourcef(9999, AL_PITCH, -1.0f);
  // Pitch -1 is refused on a real source, so the missing error shows that the id decides before
  // the value does.
  Sourcei(9999, AL_LOOPING, 5);
  EXPECT_EQ(AL_GetError(), AL_NO_ERROR);
}

// Values go in through Sourcei and are read back through GetSourcei. In the want column -1 is a
// real answer, no sync master, while -2 and -3 only steer the loop: look at the direct byte, or
// skip the read because the parameter is unknown.
TEST_F(SourceOps, IntegerSetterTable) {
  ALsource* other = NewSource();
  struct Row {
    int32_t parameter;
    int32_t value;
    ALError error;
    int32_t want;  // read back through GetSourcei
  };
  // Flags are not treated alike: AL_SOURCE_RELATIVE refuses 2, but AL_DIRECT takes 7 and stores 1.
  // The distance model is not checked at all, so 12345 reads back as it was set.
  const Row rows[] = {
      {AL_SOURCE_RELATIVE, 1, AL_NO_ERROR, 1},
      {AL_SOURCE_RELATIVE, 2, AL_INVALID_VALUE, 0},
      {AL_LOOPING, -1, AL_INVALID_VALUE, 0},
      {AL_BUFFER_NOTIFY, 1, AL_NO_ERROR, 1},
      {AL_SOURCE_TYPE, AL_STREAMING, AL_NO_ERROR, AL_STREAMING},
      {AL_SOURCE_TYPE, 5, AL_INVALID_VALUE, AL_UNDETERMINED},
      {AL_SYNC_MASTER, int32_t(other->id), AL_NO_ERROR, int32_t(other->id)},
      {AL_SYNC_MASTER, 9999, AL_INVALID_VALUE, -1},
      {AL_DISTANCE_MODEL, 12345, AL_NO_ERROR, 12345},
      {AL_DIRECT, 7, AL_NO_ERROR, -2},  // -2: check the byte instead
      {0x7777, 0, AL_INVALID_ENUM, -3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.parameter << " " << std::dec << r.value);
    ALsource* s = NewSource();
    Sourcei(s->id, r.parameter, r.value);
    EXPECT_EQ(AL_GetError(), r.error);
    if (r.want == -2) {
      EXPECT_EQ(s->direct, 1);
    } else if (r.want != -3) {
      // No row expects -77, so a getter that reports success without writing is caught.
      int32_t got = -77;
      GetSourcei(s->id, r.parameter, &got);
      EXPECT_EQ(AL_GetError(), AL_NO_ERROR);
      EXPECT_EQ(got, r.want);
    }
  }
  // Its own id as master: no master, and it leaves the old master's followers.
  ALsource* s = NewSource();
  Sourcei(s->id, AL_SYNC_MASTER, int32_t(other->id));
  Sourcei(s->id, AL_SYNC_MASTER, int32_t(s->id));
  EXPECT_EQ(s->syncMaster, nullptr);
  // The link is kept on both sides, syncMaster on the follower and the followers set on the
  // master. A stale entry here would leave the master pointing at a source that no longer follows
  // it.
  EXPECT_EQ(other->followers.count(s), 0u);
}

// Unlike the setters, which ignore an unknown id, the getters and the pointer and restart calls
// report AL_INVALID_NAME. The second half reads float fields as integers: the fraction is cut, so
// 2.75 gives 2, and a value too large for 32 bits gives the largest integer, since a plain cast
// would be undefined there.
TEST_F(SourceOps, GetterErrorsAndSaturatingTruncation) {
  ALsource* s = NewSource();
  float f = 0;
  int32_t i = 0;
  GetSourcef(s->id, AL_PITCH, nullptr);
  EXPECT_EQ(AL_GetError(), AL_INVALID_VALUE);
  GetSourcef(9999, AL_PITCH, &f);
  EXPECT_EQ(AL_GetError(), AL_INVALID_NAME);
  GetSourcei(s->id, 0x7777, &i);
  EXPECT_EQ(AL_GetError(), AL_INVALID_ENUM);
  SourcePointer(9999, AL_BUS, nullptr);
  EXPECT_EQ(AL_GetError(), AL_INVALID_NAME);
  SourcePointer(s->id, 0x7777, nullptr);
  EXPECT_EQ(AL_GetError(), AL_INVALID_ENUM);
  SourceRestartStream(9999);
  EXPECT_EQ(AL_GetError(), AL_INVALID_NAME);
  SourceBufferLoop(s->id, AL_PITCH, 1.0);
  EXPECT_EQ(AL_GetError(), AL_INVALID_ENUM);
  // The default max distance is the largest float: far beyond 32 bits.
  GetSourcei(s->id, AL_MAX_DISTANCE, &i);
  EXPECT_EQ(i, std::numeric_limits<int32_t>::max());
  Sourcef(s->id, AL_REFERENCE_DISTANCE, 2.75f);
  GetSourcei(s->id, AL_REFERENCE_DISTANCE, &i);
  EXPECT_EQ(i, 2);
  GetSourcei(s->id, AL_SYNC_MASTER, &i);
  EXPECT_EQ(i, -1);
  GetSourcef(s->id, AL_GAIN, &f);
  EXPECT_EQ(f, 1.0f);
  EXPECT_EQ(AL_GetError(), AL_NO_ERROR);
}

// A seconds offset is multiplied by the buffer's own rate and limited to its length, and the
// sub-frame part of the position is left alone. At 44100, 0.5 s is frame 22050; 10 s asks for
// 441000 and ends at 100000.
TEST_F(SourceOps, OffsetsClampToTheLengthAndKeepTheFraction) {
  ALsource* s = NewSource();
  // The rate differs from the sink's 48000 on purpose: using the wrong one would turn 0.5 s into
  // 24000 frames.
  const uint32_t b = NewBuffer(std::vector<float>(100000, 0.0f), 44100);
  Sourcef(s->id, AL_SEC_OFFSET, 1.0f);  // no current buffer: nothing
  EXPECT_EQ(s->positionFrames, 0u);
  Sourcei(s->id, AL_BUFFER, int32_t(b));
  struct Row {
    int32_t parameter;
    float value;
    uint32_t want;
  };
  // The limit is the length itself, one past the last frame. The huge and infinite rows need it
  // applied before the conversion to an integer, which could not hold them.
  const Row rows[] = {
      {AL_SEC_OFFSET, 10.0f, 100000},       // 441000 frames asked
      {AL_SEC_OFFSET, 0.5f, 22050},
      {AL_SAMPLE_OFFSET, 1e30f, 100000},    // beyond 32 bits before the clamp
      {AL_SAMPLE_OFFSET, 1234.9f, 1234},
      {AL_SEC_OFFSET, std::numeric_limits<float>::infinity(), 100000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    {
      QZALLockGuard g(ctx->lock);
      // Any nonzero mark would do; it shows that setting the offset does not reset the fraction.
      s->positionFraction = 77;
    }
    Sourcef(s->id, r.parameter, r.value);
    EXPECT_EQ(AL_GetError(), AL_NO_ERROR);
    EXPECT_EQ(s->positionFrames, r.want);
    EXPECT_EQ(s->positionFraction, 77u);
  }
  // Read back only while playing or paused.
  int32_t frames = -1;
  // The source is still initial here, so the answer is 0 although the last row left its position
  // at 100000.
  GetSourcei(s->id, AL_SAMPLE_OFFSET, &frames);
  EXPECT_EQ(frames, 0);
  {
    QZALLockGuard g(ctx->lock);
    s->state = AL_PAUSED;
    // 4410 frames at 44100 per second read as 0.1 s.
    s->positionFrames = 4410;
  }
  float seconds = 0;
  GetSourcef(s->id, AL_SEC_OFFSET, &seconds);
  EXPECT_FLOAT_EQ(seconds, 0.1f);
  GetSourcei(s->id, AL_SAMPLE_OFFSET, &frames);
  EXPECT_EQ(frames, 4410);
}

// For a streamed source the time comes from the marks, not from the position in the buffer. At
// frame 60 the last mark not past it is {50, 5000}, so the stream is at 5000 + (60 - 50) = 5010
// frames, or 50.1 s at 100 frames a second. As a static source the same position is just 60 / 100
// = 0.6 s.
TEST_F(SourceOps, StreamedPlayingTimeFollowsTheLastMarkBeforeThePosition) {
  ALsource* s = NewSource();
  const uint32_t b = NewBuffer(std::vector<float>(200, 0.0f), 100);
  // Static because the buffer keeps a pointer to the array, and the context is destroyed only in
  // TearDown, after the test body has returned.
  static const PositionMark marks[] = {{0, 1000}, {50, 5000}, {150, 9000}};
  {
    QZALLockGuard g(ctx->lock);
    ALbuffer* buf = ctx->FindBuffer(b);
    buf->marks = marks;
    buf->markCount = 3;
    s->currentBuffer = buf;
    s->type = AL_STREAMING;
    s->state = AL_PLAYING;
    s->positionFrames = 60;
  }
  float t = 0;
  GetSourcef(s->id, AL_SEC_OFFSET, &t);
  EXPECT_FLOAT_EQ(t, (5000.0f + 60.0f - 50.0f) / 100.0f);
  {
    QZALLockGuard g(ctx->lock);
    s->type = AL_STATIC;  // marks are ignored
  }
  GetSourcef(s->id, AL_SEC_OFFSET, &t);
  EXPECT_FLOAT_EQ(t, 0.6f);
}

// One source is taken through three states: initial accepts a buffer, playing refuses even a
// detach and keeps the buffer it has, and stopped accepts again.
TEST_F(SourceOps, BufferChangesOnlyWhileStoppedOrInitial) {
  ALsource* s = NewSource();
  const uint32_t b = NewBuffer(std::vector<float>(64, 0.0f));
  Sourcei(s->id, AL_BUFFER, int32_t(b));
  EXPECT_EQ(AL_GetError(), AL_NO_ERROR);
  EXPECT_EQ(s->currentBuffer, ctx->FindBuffer(b));
  {
    QZALLockGuard g(ctx->lock);
    s->state = AL_PLAYING;
  }
  Sourcei(s->id, AL_BUFFER, 0);
  EXPECT_EQ(AL_GetError(), AL_INVALID_VALUE);
  EXPECT_NE(s->currentBuffer, nullptr);
  {
    QZALLockGuard g(ctx->lock);
    s->state = AL_STOPPED;
    // Nonzero beforehand, so that the reset of the counter by the buffer change can be seen.
    s->processed = 3;
  }
  Sourcei(s->id, AL_BUFFER, 4242);  // names no buffer: cleared without error
  EXPECT_EQ(AL_GetError(), AL_NO_ERROR);
  EXPECT_EQ(s->currentBuffer, nullptr);
  EXPECT_EQ(s->processed, 0);
}

// Buffers are chained through their own queueNext, so one buffer can sit in only one queue;
// queueing it twice would overwrite a link that is in use. A call naming such a buffer is refused
// as a whole.
TEST_F(SourceOps, QueueingRefusesABufferAlreadyQueuedAndRestartHandsThemBack) {
  ALsource* s = NewSource();
  ALsource* t = NewSource();
  const uint32_t b1 = NewBuffer(std::vector<float>(64, 0.0f));
  const uint32_t b2 = NewBuffer(std::vector<float>(64, 0.0f));
  const uint32_t b3 = NewBuffer(std::vector<float>(64, 0.0f));
  const uint32_t first[] = {b1, 0, 777, b2};  // 0 and unknown ids are skipped
  SourceQueueBuffers(s->id, 4, first);
  EXPECT_EQ(AL_GetError(), AL_NO_ERROR);
  EXPECT_EQ(s->queued, 2);
  EXPECT_EQ(s->currentBuffer, ctx->FindBuffer(b1));
  struct Row {
    const char* name;
    ALsource* source;
    std::vector<uint32_t> ids;
  };
  // The tail b2 has no next link, so its own link cannot show that it is queued. The last two rows
  // need the check to look within the call, and to find the bad id after a good one.
  const Row refused[] = {
      {"tail again", s, {b2}},
      {"head on another source", t, {b1}},
      {"twice in one call", t, {b3, b3}},
      {"a new one with a queued one", t, {b3, b2}},
  };
  for (const Row& r : refused) {
    SCOPED_TRACE(r.name);
    SourceQueueBuffers(r.source->id, int(r.ids.size()), r.ids.data());
    EXPECT_EQ(AL_GetError(), AL_INVALID_OPERATION);
    EXPECT_EQ(t->queued, 0);
    EXPECT_EQ(s->queued, 2);
    // b3 came first in its list, so a link here would mean the call had begun queueing before it
    // was refused.
    EXPECT_EQ(ctx->FindBuffer(b3)->queueNext, nullptr);
  }
  // The lone buffer of a queue counts as queued too.
  SourceQueueBuffers(t->id, 1, &b3);
  EXPECT_EQ(t->queued, 1);
  SourceQueueBuffers(s->id, 1, &b3);
  EXPECT_EQ(AL_GetError(), AL_INVALID_OPERATION);
  // Restart unqueues everything; with notify on the ids are handed on in order.
  Sourcei(s->id, AL_BUFFER_NOTIFY, 1);
  SourceRestartStream(s->id);
  EXPECT_EQ(s->queued, 0);
  EXPECT_EQ(s->currentBuffer, nullptr);
  // The list is kept per source id. A missing entry would appear as an empty deque and fail the
  // comparison.
  EXPECT_EQ(ctx->finishedBuffers[int32_t(s->id)], (std::deque<int32_t>{int32_t(b1), int32_t(b2)}));
  // Freed from the queue, a buffer may be queued again.
  SourceQueueBuffers(s->id, 1, &b1);
  EXPECT_EQ(AL_GetError(), AL_NO_ERROR);
  EXPECT_EQ(s->queued, 1);
}

// The master has data and the follower has none, so neither may start. Once the follower's buffer
// is queued, both start in the next block, and each sample is the sum 0.25 + 0.5 = 0.75; a later
// start of either would leave a lower value at the front.
TEST_F(SourceOps, SyncedSourcesStartInOneBlockOnlyWhenBothHaveData) {
  // 4800 frames are far more than the 128 rendered in total, so neither buffer can run out during
  // the test.
  const uint32_t quarter = NewBuffer(std::vector<float>(4800, 0.25f));
  const uint32_t half = NewBuffer(std::vector<float>(4800, 0.5f));
  ALsource* master = NewSource();
  ALsource* follower = NewSource();
  // Direct sources skip panning, which keeps the expected sum the same on both speakers.
  Sourcei(master->id, AL_DIRECT, 1);
  Sourcei(follower->id, AL_DIRECT, 1);
  Sourcei(master->id, AL_BUFFER, int32_t(quarter));
  Sourcei(follower->id, AL_SYNC_MASTER, int32_t(master->id));
  const uint32_t both[] = {master->id, follower->id};
  SourcePlayv(2, both);
  // The sink returns raw bytes; copying them into floats avoids reading the byte buffer through a
  // float pointer. 64 stereo frames make 128 values.
  auto render = [&](uint32_t frames) {
    std::vector<uint8_t> raw = sink->Render(frames);
    std::vector<float> out(raw.size() / 4);
    memcpy(out.data(), raw.data(), raw.size());
    return out;
  };
  std::vector<float> silent = render(64);
  for (float v : silent) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(master->state, uint32_t(AL_WAITING));
  EXPECT_EQ(follower->state, uint32_t(AL_WAITING));
  SourceQueueBuffers(follower->id, 1, &half);
  std::vector<float> out = render(64);
  EXPECT_EQ(master->state, uint32_t(AL_PLAYING));
  EXPECT_EQ(follower->state, uint32_t(AL_PLAYING));
  // Both from the first frame of the same block, on both speakers.
  for (size_t i = 0; i < out.size(); ++i) ASSERT_FLOAT_EQ(out[i], 0.75f) << i;
}

}  // namespace
