// Play queues: chunks back to back on one voice, their events and freeing.
#include <gtest/gtest.h>

#include "audio/audio_asset.h"
#include "audio/audio_test_util.h"
#include "audio/play_queue.h"

namespace {

class PlayQueue : public AudioLibrary {
 protected:
  int32_t Count() {
    int32_t n = 0;
    QZAL_AudioGetCount(&n);
    return n;
  }
  std::vector<QueueEvent> Events() {
    int32_t n = 0;
    QZAL_QueueGetNumEvents(&n);
    std::vector<QueueEvent> out(size_t(n) + 1);
    QZAL_QueueGetEvents(out.data());
    out.resize(size_t(n));
    return out;
  }
};

}  // namespace

TEST_F(PlayQueue, ChunksPlayBackToBackAndComeBackAsEvents) {
  for (bool events : {true, false}) {
    SCOPED_TRACE(events);
    std::vector<int16_t> a(3000), b(2000);
    for (size_t i = 0; i < a.size(); ++i) a[i] = int16_t(1000 + i);
    for (size_t i = 0; i < b.size(); ++i) b[i] = int16_t(5000 + i);
    int32_t q = -1, voice = -1;
    ASSERT_EQ(QZAL_QueueCreate(0, 48000, 0, events, &q), AudioResult_Ok);
    ASSERT_EQ(QZAL_QueueBuffer(q, a.data(), 11, 0, int32_t(a.size() * 2), &voice), AudioResult_Ok);
    ASSERT_EQ(QZAL_QueueBuffer(q, b.data(), 12, 0, int32_t(b.size() * 2), &voice), AudioResult_Ok);
    int32_t queued = 0;
    QZAL_QueueGetNumBuffers(q, &queued);
    EXPECT_EQ(queued, 2);
    EXPECT_EQ(Count(), 3);  // the queue and its two chunks
    const int32_t played = Play(q);
    ASSERT_GE(played, kFirstVoiceId);
    std::vector<float> left;
    for (int i = 0; i < 4; ++i) {
      std::vector<float> block = Render(1600);
      for (size_t j = 0; j < block.size(); j += 2) left.push_back(block[j]);
    }
    const double g = left[0] / (a[0] / 32768.0);
    for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(left[i], g * a[i] / 32768.0, 1e-4) << i;
    for (size_t i = 0; i < b.size(); ++i) ASSERT_NEAR(left[a.size() + i], g * b[i] / 32768.0, 1e-4) << i;
    EXPECT_EQ(left[a.size() + b.size()], 0.0f);
    QZAL_Tick();
    const std::vector<QueueEvent> e = Events();
    if (events) {
      ASSERT_EQ(e.size(), 2u);
      EXPECT_EQ(e[0].queueId, q);
      EXPECT_EQ(e[0].callerId, 11);
      EXPECT_EQ(e[1].callerId, 12);
      EXPECT_EQ(e[1].final, 0);
    } else {
      EXPECT_TRUE(e.empty());
    }
    EXPECT_EQ(Count(), 1);  // the chunks' buffer sounds are gone
    // No ended records for queue voices.
    QZAL_EndedVoice ended;
    EXPECT_EQ(QZAL_AudioPopEndedVoice(&ended), AudioResult_NoData);
    ASSERT_EQ(QZAL_QueueFree(q), AudioResult_Ok);
  }
}

TEST_F(PlayQueue, FreeingAQueueReportsItsWaitingChunksAsFinal) {
  std::vector<int16_t> pcm(1000, 100);
  int32_t q = -1, voice = -1;
  QZAL_QueueCreate(0, 22050, 1, true, &q);
  QZAL_QueueBuffer(q, pcm.data(), 1, 0, 1000, &voice);
  QZAL_QueueBuffer(q, pcm.data(), 2, 1000, 1000, &voice);
  ASSERT_EQ(QZAL_QueueFree(q), AudioResult_Ok);
  const std::vector<QueueEvent> e = Events();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].callerId, 1);
  EXPECT_EQ(e[1].callerId, 2);
  EXPECT_EQ(e[0].final, 1);
  EXPECT_EQ(e[1].final, 1);
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(QZAL_QueueBuffer(q, pcm.data(), 3, 0, 1000, &voice), AudioResult_InvalidHandle);
  EXPECT_STREQ(QZAL_GetErrorString(), "Index did not map to an existing audio queue\n");
}

TEST_F(PlayQueue, PlayingAnEmptyQueueRefusesAndRefusedChunksLeaveNothing) {
  int32_t q = -1, voice = -1;
  QZAL_QueueCreate(0, 48000, 0, true, &q);
  EXPECT_EQ(Play(q), -1);
  EXPECT_TRUE(Logged("Error: Audio queue has no queued buffers\n"));
  std::vector<int16_t> pcm(10, 1);
  // An odd length is not a whole number of 16-bit frames.
  EXPECT_EQ(QZAL_QueueBuffer(q, pcm.data(), 1, 0, 7, &voice), AudioResult_Failed);
  EXPECT_STREQ(QZAL_GetErrorString(), "Failed to create a buffer sound from a given buffer\n");
  EXPECT_EQ(Count(), 1);
}

// A stop fades the queue's voice out while a new chunk starts on another
// voice: the count a video player paces itself by sees only the new voice,
// but whoever owns the chunks' bytes must keep the fading voice's too.
TEST_F(PlayQueue, HeldBuffersCountAVoiceFadingOutAfterAStop) {
  std::vector<int16_t> a(4000, 300), b(4000, 600);
  int32_t q = -1, voice = -1;
  ASSERT_EQ(QZAL_QueueCreate(0, 48000, 0, false, &q), AudioResult_Ok);
  ASSERT_EQ(QZAL_QueueBuffer(q, a.data(), 1, 0, int32_t(a.size() * 2), &voice), AudioResult_Ok);
  const int32_t first = Play(q);
  ASSERT_GE(first, kFirstVoiceId);
  Render(16);
  ASSERT_EQ(QZAL_AudioStop(first), AudioResult_Ok);
  ASSERT_EQ(QZAL_QueueBuffer(q, b.data(), 2, 0, int32_t(b.size() * 2), &voice), AudioResult_Ok);
  int32_t pacing = -1, held = -1;
  QZAL_QueueGetNumBuffers(q, &pacing);
  QZAL_QueueGetHeldBuffers(q, &held);
  EXPECT_EQ(pacing, 1);
  EXPECT_EQ(held, 2);
  Render(16);  // the fade block still reads the first chunk
  QZAL_Tick();
  QZAL_QueueGetHeldBuffers(q, &held);
  EXPECT_EQ(held, 1);
  int32_t missing = 0;
  EXPECT_EQ(QZAL_QueueGetHeldBuffers(kQueueBase + 999, &missing), AudioResult_InvalidHandle);
  ASSERT_EQ(QZAL_QueueFree(q), AudioResult_Ok);
}

// A queued stretch is the queue's: its id cannot free it early, so its
// device buffer is still deleted when it comes back and its event names it.
TEST_F(PlayQueue, AQueuedStretchCannotBeFreedByItsId) {
  std::vector<int16_t> pcm(800, 200);
  int32_t q = -1, voice = -1;
  ASSERT_EQ(QZAL_QueueCreate(0, 48000, 0, true, &q), AudioResult_Ok);
  ASSERT_EQ(QZAL_QueueBuffer(q, pcm.data(), 7, 0, 1600, &voice), AudioResult_Ok);
  const int32_t stretch = kBufferSoundBase;
  const int32_t device = Audio_FindSound(stretch)->deviceBuffer;
  uint32_t caller = 99;
  EXPECT_EQ(QZAL_BufferSoundFree(stretch, &caller), AudioResult_InvalidHandle);
  EXPECT_STREQ(QZAL_GetErrorString(), "Index did not map to an existing buffer sound\n");
  EXPECT_EQ(caller, 99u);
  ASSERT_GE(Play(q), kFirstVoiceId);
  Render(1600);
  QZAL_Tick();
  const std::vector<QueueEvent> e = Events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].callerId, 7);
  EXPECT_EQ(Count(), 1);
  EXPECT_FALSE(IsBuffer(uint32_t(device)));
  ASSERT_EQ(QZAL_QueueFree(q), AudioResult_Ok);
  // A buffer sound made directly is still the caller's to free.
  int32_t own = -1;
  ASSERT_EQ(QZAL_BufferSoundCreate(pcm.data(), 8, 0, 48000, 0, 1600, 0, &own), AudioResult_Ok);
  EXPECT_EQ(QZAL_BufferSoundFree(own, &caller), AudioResult_Ok);
  EXPECT_EQ(caller, 8u);
}
