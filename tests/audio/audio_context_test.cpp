/*
 * Checks the audio context without a device: the ids of sources and buffers, uploaded sample data
 * and loop points, stopping and deleting, listener settings, and separately the shape of
 * AudioBuffer. Most tests hold a CurrentContext so that the free functions act on a fresh context,
 * then look at the result through FindBuffer, FindSource or the context's own fields. A failed
 * call leaves an error code that AL_GetError reads and clears, so an expected error is read before
 * the next checked call. Queues, links and playing sources are set up by hand, as the tests start
 * no playback.
 */
#include "audio/audio_context.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "audio/audio_buffer.h"

namespace {

// A current context (without a device) for the duration of a test.
struct CurrentContext {
  AudioContext* c = AudioContext_Create(nullptr);
  // The member initializer has already run, so c exists here; reading the error once lets a test
  // start from AL_NO_ERROR.
  CurrentContext() { AudioContext_MakeCurrent(c); AL_GetError(); }
  // The context stops being current before it is destroyed, so the current pointer never refers to
  // a freed one.
  ~CurrentContext() { AudioContext_MakeCurrent(nullptr); AudioContext_Destroy(c); }
};

TEST(AudioContext, NewContextDefaultsAndFirstIds) {
  CurrentContext cc;
  AudioContext* c = cc.c;
  EXPECT_EQ(c->listenerGain, 1.0f);
  EXPECT_EQ(c->listenerAt[2], -1.0f);
  EXPECT_EQ(c->listenerUp[1], 1.0f);
  EXPECT_EQ(c->speedOfSound, 343.3f);
  EXPECT_EQ(c->distanceModel, 0);
  uint32_t s = 0, b = 0;
  // Sources and buffers count separately, so both first ids are 1.
  GenSources(1, &s);
  GenBuffers(1, &b);
  EXPECT_EQ(s, 1u);
  EXPECT_EQ(b, 1u);
}

TEST(AudioContext, WithoutCurrentContextOperationsDoNothing) {
  AudioContext_MakeCurrent(nullptr);
  AL_GetError();  // what an earlier test left
  // The marker 77 shows whether a refused call still writes to the caller's array.
  uint32_t ids[2] = {77, 77};
  GenSources(2, ids);
  GenBuffers(2, ids);
  AudioContext_SetStartListenerMask(5);
  SetListenerf(AL_GAIN, 0.5f);
  EXPECT_EQ(ids[0], 77u);
  EXPECT_FALSE(IsBuffer(1));
  EXPECT_EQ(AL_GetError(), AL_NO_ERROR);
}

TEST(AudioContext, BufferDataTable) {
  CurrentContext cc;
  uint32_t id = 0;
  GenBuffers(1, &id);
  static const uint8_t bytes[64] = {};
  const struct {
    int32_t format;
    int32_t size;
    int32_t frequency;
    ALError error;
    // Counted in frames, not bytes: 8 bytes of 16-bit stereo make 2, 48 bytes of stereo doubles
    // make 3. The 6 bytes of the first row are one and a half stereo frames and are refused.
    uint32_t length;
  } rows[] = {
      {AL_FORMAT_STEREO16, 6, 44100, AL_INVALID_VALUE, 0},
      {AL_FORMAT_STEREO16, 8, 44100, AL_NO_ERROR, 2},
      {AL_FORMAT_MONO8, 5, 8000, AL_NO_ERROR, 5},
      {AL_FORMAT_STEREO_DOUBLE_EXT, 48, 8000, AL_NO_ERROR, 3},
      {AL_FORMAT_QUAD16, 8, 44100, AL_INVALID_ENUM, 3},
      {0x4242, 8, 44100, AL_INVALID_ENUM, 3},
      {AL_FORMAT_MONO16, 0, 44100, AL_INVALID_VALUE, 3},
      {AL_FORMAT_MONO16, -2, 44100, AL_INVALID_VALUE, 3},
      {AL_FORMAT_MONO16, 8, 0, AL_INVALID_VALUE, 3},
      {AL_FORMAT_MONO16, 8, -1, AL_INVALID_VALUE, 3},
  };
  // Rows after the first success keep the last good data on failure.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.format);
    BufferData(id, r.format, bytes, r.size, r.frequency);
    EXPECT_EQ(AL_GetError(), r.error);
    ALbuffer* b = cc.c->FindBuffer(id);
    EXPECT_EQ(b->length, r.length);
    // A successful upload makes the loop span the whole buffer, and a refused one leaves that span
    // alone.
    EXPECT_EQ(b->loopEnd, r.length);
    EXPECT_EQ(b->loopStart, 0u);
  }
  // The channel count of this format is known although BufferData refuses it above.
  EXPECT_EQ(FormatChannels(AL_FORMAT_QUAD16), 4);
  BufferData(0, AL_FORMAT_MONO16, bytes, 8, 44100);
  EXPECT_EQ(AL_GetError(), AL_INVALID_VALUE);
  BufferData(99, AL_FORMAT_MONO16, bytes, 8, 44100);
  EXPECT_EQ(cc.c->lastError, AL_INVALID_VALUE);
}

TEST(AudioContext, LoopPointTable) {
  CurrentContext cc;
  uint32_t id = 0;
  GenBuffers(1, &id);
  static const int16_t samples[1000] = {};
  // At 1000 Hz a time in seconds times 1000 is the frame, which keeps the table readable.
  BufferData(id, AL_FORMAT_MONO16, samples, sizeof samples, 1000);  // 1000 frames, 1 s
  ALbuffer* b = cc.c->FindBuffer(id);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    bool isStart;
    double seconds;
    // Rows build on each other, so their order matters. With start at 200, an end of 0.1 s is
    // frame 100 and is raised to 201; the next row's start of 0.9 s is frame 900 and is lowered to
    // 200, one before that end.
    uint32_t start, end;  // expected after the call
  } rows[] = {
      {"end 0 s is the length", false, 0.0, 0, 1000},
      {"end 0.5 s", false, 0.5, 0, 500},
      {"start 0.2 s", true, 0.2, 200, 500},
      {"end below start+1 is raised", false, 0.1, 200, 201},
      {"start at the end is lowered", true, 0.9, 200, 201},
      {"end beyond the length", false, 5.0, 200, 1000},
      {"huge end is clamped to the length", false, 1e30, 200, 1000},
      {"NaN end means the length", false, nan, 200, 1000},
      {"NaN start is 0", true, nan, 0, 1000},
      {"huge start stops one before the end", true, 1e300, 999, 1000},
      {"negative start is 0", true, -3.0, 0, 1000},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.isStart) SetBufferLoopStart(b, r.seconds);
    else SetBufferLoopEnd(b, r.seconds);
    EXPECT_EQ(b->loopStart, r.start);
    EXPECT_EQ(b->loopEnd, r.end);
    EXPECT_EQ(BufferLoopLength(b), r.end - r.start);
  }
}

TEST(AudioContext, BufferIdsGrowAndDeletedIdsAreNeverReused) {
  CurrentContext cc;
  uint32_t ids[3];
  GenBuffers(3, ids);
  DeleteBuffers(2, ids);
  EXPECT_FALSE(IsBuffer(ids[0]));
  EXPECT_TRUE(IsBuffer(ids[2]));
  uint32_t next = 0;
  GenBuffers(1, &next);
  // Ids 1 to 3 were handed out and two deleted, yet the count goes on at 4; deleted source ids, by
  // contrast, do come back.
  EXPECT_EQ(next, 4u);
  EXPECT_FALSE(IsBuffer(0));
}

TEST(AudioContext, DeleteBuffersRefusesABufferASourceHolds) {
  CurrentContext cc;
  uint32_t b[2], s = 0;
  GenBuffers(2, b);
  GenSources(1, &s);
  // Set directly, this pointer is what marks the buffer as in use.
  cc.c->FindSource(s)->currentBuffer = cc.c->FindBuffer(b[1]);
  DeleteBuffers(2, b);
  EXPECT_EQ(AL_GetError(), AL_INVALID_OPERATION);
  // Deletion is all or nothing: the first buffer is free, but survives because the second one is
  // held.
  EXPECT_TRUE(IsBuffer(b[0]));
  EXPECT_TRUE(IsBuffer(b[1]));
}

TEST(AudioContext, DestroyFreesOwnedDataOfBuffersLeftInItsList) {
  // Run under the address sanitizer: a leak of the owned data fails the run.
  CurrentContext cc;
  uint32_t id = 0;
  GenBuffers(1, &id);
  void* data = QZAL_Allocator().allocate(16);
  BufferData(id, AL_FORMAT_MONO16, data, 16, 22050);
  // From here the buffer owns the block, so the test must not free it; the destructor of cc
  // releases it with the context.
  BufferSetOwnsData(id);
  BufferSetName(id, "snd_click");
  EXPECT_EQ(cc.c->FindBuffer(id)->name, "snd_click");
}

TEST(AudioContext, DeletedSourcesLeaveThePlayingSetAndComeBackUnchanged) {
  CurrentContext cc;
  uint32_t ids[3];
  GenSources(3, ids);
  ALsource* s = cc.c->FindSource(ids[1]);
  s->pitch = 2.0f;
  s->state = AL_PLAYING;
  cc.c->playing.insert(s);
  DeleteSources(1, &ids[1]);
  EXPECT_EQ(cc.c->FindSource(ids[1]), nullptr);
  // The deleted source's pointer serves only as a key here.
  EXPECT_EQ(cc.c->playing.count(s), 0u);
  EXPECT_EQ(cc.c->sources.size(), 2u);
  uint32_t again = 0;
  GenSources(1, &again);
  // The freed id is handed out first, with its old pitch; once none is left, the count goes on at
  // 4.
  EXPECT_EQ(again, ids[1]);
  EXPECT_EQ(cc.c->FindSource(again)->pitch, 2.0f);
  uint32_t fresh = 0;
  GenSources(1, &fresh);
  EXPECT_EQ(fresh, 4u);
}

TEST(AudioContext, StopSourceResetsStateAndUnlinksSyncGroups) {
  CurrentContext cc;
  uint32_t ids[3], bufs[3];
  GenSources(3, ids);
  GenBuffers(3, bufs);
  AudioContext* c = cc.c;
  ALsource* master = c->FindSource(ids[0]);
  ALsource* follower = c->FindSource(ids[1]);
  ALsource* stream = c->FindSource(ids[2]);
  // The link has two sides, and both must be set for StopSource to have something to undo on each.
  follower->syncMaster = master;
  master->followers.insert(follower);
  // A streaming source with three queued buffers and notifications on.
  stream->type = AL_STREAMING;
  stream->notify = 1;
  ALbuffer* prev = nullptr;
  for (uint32_t id : bufs) {
    ALbuffer* b = c->FindBuffer(id);
    // Chains the buffers in both directions in id order; after the loop prev is the last one and
    // becomes the tail.
    b->queuePrev = prev;
    if (prev) prev->queueNext = b;
    else stream->queueHead = b;
    prev = b;
  }
  stream->queueTail = prev;
  // Must match the length of the chain built above.
  stream->queued = 3;
  stream->currentBuffer = stream->queueHead;
  stream->state = AL_PLAYING;
  stream->positionFrames = 12;
  c->playing.insert(stream);
  {
    // StopSource is called with the context lock held; the inner scope releases it before the
    // checks and DeleteBuffers.
    QZALLockGuard g(c->lock);
    c->StopSource(stream);
    c->StopSource(master);
  }
  EXPECT_EQ(stream->queued, 0);
  EXPECT_EQ(stream->queueHead, nullptr);
  EXPECT_EQ(stream->currentBuffer, nullptr);
  EXPECT_EQ(stream->state, uint32_t(AL_STOPPED));
  EXPECT_EQ(stream->type, uint32_t(AL_UNDETERMINED));
  EXPECT_EQ(stream->positionFrames, 0u);
  EXPECT_EQ(c->playing.count(stream), 0u);
  // Finished buffers are listed under their source's id in queue order, which here is 1, 2, 3.
  EXPECT_EQ(c->finishedBuffers[int32_t(ids[2])], (std::deque<int32_t>{1, 2, 3}));
  EXPECT_EQ(follower->syncMaster, nullptr);
  EXPECT_TRUE(master->followers.empty());
  // Ids appear in the order of the calls, and the master is listed although it was never set
  // playing.
  EXPECT_EQ(c->stoppedIds, (std::vector<int32_t>{int32_t(ids[2]), int32_t(ids[0])}));
  // The unqueued buffers can now be deleted.
  DeleteBuffers(3, bufs);
  EXPECT_EQ(AL_GetError(), AL_NO_ERROR);
}

TEST(AudioContext, ListenerSettersCheckParameterAndGain) {
  CurrentContext cc;
  SetListenerf(AL_GAIN, -0.5f);
  EXPECT_EQ(AL_GetError(), AL_INVALID_VALUE);
  EXPECT_EQ(cc.c->listenerGain, 1.0f);
  // Gain is a single value, so the three-value setter rejects the parameter itself, not the
  // numbers.
  SetListener3f(AL_GAIN, 1, 2, 3);
  EXPECT_EQ(AL_GetError(), AL_INVALID_ENUM);
  // The first three floats are the at vector, the last three the up vector.
  const float orient[6] = {0, 0, 1, 0, 1, 0};
  SetListenerfv(AL_ORIENTATION, orient);
  EXPECT_EQ(cc.c->listenerAt[2], 1.0f);
  SetListener3f(AL_POSITION, 1, 2, 3);
  EXPECT_EQ(cc.c->listenerPosition[2], 3.0f);
  EXPECT_EQ(AL_GetError(), AL_NO_ERROR);
}

TEST(AudioBuffer, ResizeTable) {
  AudioBuffer b;
  // Zero sizes are raised to one channel and one frame.
  b.Resize(0, 0);
  EXPECT_EQ(b.Channels(), 1);
  EXPECT_EQ(b.Frames(), 1);
  EXPECT_EQ(b.GetSample(0, 0), 0.0f);
  b.Resize(2, 100);
  for (int f = 0; f < 100; ++f) b.SetSample(1, f, 1.0f);
  float* storage = b.Data();
  b.Resize(2, 10);  // smaller: same storage, first 20 floats cleared
  EXPECT_EQ(b.Data(), storage);
  EXPECT_EQ(b.GetSample(1, 9), 0.0f);
  // Samples are interleaved, so index 21 is channel 1 of frame 10 (10 * 2 + 1), just past the 2 *
  // 10 floats cleared.
  EXPECT_EQ(storage[21], 1.0f);  // beyond the shape, untouched
  EXPECT_EQ(b.GetSample(2, 0), 0.0f);  // channel == channels
  EXPECT_EQ(b.GetSample(0, 10), 0.0f);
  b.SetSample(2, 0, 5.0f);
  // Four channels exceed the two allocated, so the frame capacity drops to 5 as well instead of
  // staying at 100.
  b.Resize(4, 5);  // larger in one dimension: reallocated to the request
  EXPECT_EQ(b.CapacityChannels(), 4);
  EXPECT_EQ(b.CapacityFrames(), 5);
}

}  // namespace
