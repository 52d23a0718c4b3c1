// Sync groups: tracks that start in one block, whole-group control, refusals.
#include <gtest/gtest.h>

#include "audio/audio_group.h"
#include "audio/audio_test_util.h"
#include "audio/sync_group.h"

namespace {

// The two tracks hold constant levels of 1000 and 3000, so a single output sample tells which of
// them are sounding. At 9600 frames they outlast several blocks of 1600.
class SyncGroups : public AudioLibrary {
 protected:
  void SetUp() override {
    AudioLibrary::SetUp();
    for (size_t i = 0; i < a.size(); ++i) {
      a[i] = 1000;
      b[i] = 3000;
    }
    first = AddTestAsset("track_a", AL_FORMAT_MONO16, a.data(), int32_t(a.size() * 2), 48000);
    second = AddTestAsset("track_b", AL_FORMAT_MONO16, b.data(), int32_t(b.size() * 2), 48000);
  }
  int ActiveVoices() {
    int n = 0;
    // Skips empty entries before looking at the flag, then adds the flag as 0 or 1.
    for (AudioNoise* v : QZAL_State().voices) n += v && v->active;
    return n;
  }
  std::vector<int16_t> a = std::vector<int16_t>(9600), b = std::vector<int16_t>(9600);
  int32_t first = -1, second = -1;
};

}  // namespace

TEST_F(SyncGroups, TracksStartTogetherAndFollowTheGroup) {
  const int32_t index = SyncGroupCreate(0);
  SyncGroup* g = SyncGroupSlot(index);
  ASSERT_NE(g, nullptr);
  // AddTrack returns the track's index within the group, which TrackVoiceId takes further down.
  EXPECT_EQ(g->AddTrack(uint32_t(first)), 0);
  EXPECT_EQ(g->AddTrack(uint32_t(second)), 1);
  g->Play();
  ASSERT_EQ(g->State(), kSyncPlaying);
  std::vector<float> out = Render(1600);
  // Both tracks sound from the block's first frame: the sum, in proportion 1 + 3.
  const float one = out[2 * 800] / 4.0f;
  EXPECT_GT(one, 0.0f);
  EXPECT_NEAR(out[0], 4.0f * one, 1e-5);
  ALsource* s0 = SourceOf(g->TrackVoiceId(0));
  ALsource* s1 = SourceOf(g->TrackVoiceId(1));
  EXPECT_EQ(s0->positionFrames, s1->positionFrames);
  // The group reports its position in seconds, 1600 frames after the start.
  EXPECT_NEAR(g->GetPlaybackPosition(), 1600.0f / 48000.0f, 1e-6);
  g->Pause();
  EXPECT_EQ(g->State(), kSyncPaused);
  EXPECT_EQ(SourceState(s0), uint32_t(AL_PAUSED));
  EXPECT_EQ(SourceState(s1), uint32_t(AL_PAUSED));
  // A stop while paused stops every source at once.
  g->Stop();
  EXPECT_EQ(g->State(), kSyncStopped);
  EXPECT_EQ(ActiveVoices(), 0);
  // Records of ended voices are collected after a tick; one is expected for each track, marked as
  // stopped.
  QZAL_Tick();
  QZAL_EndedVoice e;
  int records = 0;
  while (QZAL_AudioPopEndedVoice(&e) == AudioResult_Ok) {
    EXPECT_EQ(e.stopped, 1);
    ++records;
  }
  EXPECT_EQ(records, 2);
}

TEST_F(SyncGroups, AFadingStopEndsAtTheTickAfterTheFade) {
  SyncGroup* g = SyncGroupSlot(SyncGroupCreate(1));
  g->AddTrack(uint32_t(first));
  g->Play();
  Render(1600);
  // Stopping a playing group starts a fade, so the group passes through a stopping state. A stop
  // while paused, as above, has nothing to fade and ends directly.
  g->Stop();
  EXPECT_EQ(g->State(), kSyncStopping);
  EXPECT_EQ(g->AddTrack(uint32_t(second)), 1);  // accepted while stopping
  // No block has been mixed since the stop, so the fade has not run and this tick must not finish
  // the group.
  QZAL_Tick();
  EXPECT_EQ(g->State(), kSyncStopping);
  Render(1600);  // the fade
  Render(1600);
  // The sources have faded out by now, but the state changes at the tick and not while mixing.
  QZAL_Tick();
  EXPECT_EQ(g->State(), kSyncStopped);
}

TEST_F(SyncGroups, RefusalsLogAndLeaveTheGroupAlone) {
  SyncGroup* g = SyncGroupSlot(SyncGroupCreate(0));
  struct Row {
    // A pointer to member lets one loop make all five calls on the same group, which stays stopped
    // and without tracks throughout.
    void (SyncGroup::*call)();
    const char* message;
  };
  const Row rows[] = {
      {&SyncGroup::Play, "Error: Cannot play a sync group that contains no tracks\n"},
      {&SyncGroup::Pause, "Error: Cannot pause a sync group that isn't playing\n"},
      {&SyncGroup::Resume, "Error: Cannot resume a sync group that isn't paused\n"},
      {&SyncGroup::Stop, "Error: Cannot stop a sync group that isn't playing\n"},
      {&SyncGroup::ForceStop, "Error: Cannot force stop a sync group that is already stopped\n"},
  };
  for (const Row& r : rows) {
    log.clear();
    (g->*r.call)();
    EXPECT_TRUE(Logged(r.message)) << r.message;
    EXPECT_EQ(g->State(), kSyncStopped);
  }
  EXPECT_EQ(g->GetPlaybackPosition(), 0.0f);
  g->AddTrack(uint32_t(first));
  g->Play();
  log.clear();
  // A playing group takes no further tracks and returns -1, while a stopping one, in the test
  // above, accepts them.
  EXPECT_EQ(g->AddTrack(uint32_t(second)), -1);
  EXPECT_TRUE(Logged("Error: Cannot add assets to a sync group that isn't stopped\n"));
  // Slots: a freed one is reused, a freed index is refused.
  const int32_t one = SyncGroupCreate(0);
  const int32_t two = SyncGroupCreate(0);
  EXPECT_TRUE(SyncGroupFree(one));
  // Freeing twice must be refused, or a slot already handed to a new group could be taken from it.
  EXPECT_FALSE(SyncGroupFree(one));
  EXPECT_EQ(SyncGroupCreate(0), one);
  EXPECT_TRUE(SyncGroupFree(two));
  EXPECT_FALSE(SyncGroupFree(99));
}

// The first track gets its voice before the second is refused, as the second belongs to group 5,
// which is not loaded. The voice already taken must be stopped again, so that no half of the group
// is heard.
TEST_F(SyncGroups, APlayFailingMidWayStopsTheVoicesItTook) {
  static int16_t far[480] = {};
  const int32_t unloaded = AddTestAsset("far", AL_FORMAT_MONO16, far, sizeof far, 48000, 5);
  SyncGroup* g = SyncGroupSlot(SyncGroupCreate(0));
  g->AddTrack(uint32_t(first));
  g->AddTrack(uint32_t(unloaded));
  g->Play();
  EXPECT_TRUE(Logged("Error: Failed to play sync group - playback configuration was invalid\n"));
  EXPECT_EQ(g->State(), kSyncStopped);
  EXPECT_EQ(ActiveVoices(), 0);
  std::vector<float> out = Render(1600);
  for (float v : out) ASSERT_EQ(v, 0.0f);
}

// A track that ended gives its voice (and source) back; a sound played after
// that may take them. Stopping, pausing or force-stopping the group must then
// leave that sound alone.
TEST_F(SyncGroups, ControlsLeaveAVoiceAnEndedTrackGaveAway) {
  // 480 frames are 10 ms, so this track runs out within the first block of 1600 while the other
  // plays on.
  static int16_t brief[480];
  for (int16_t& s : brief) s = 500;
  const int32_t shortTrack = AddTestAsset("short_track", AL_FORMAT_MONO16, brief, sizeof brief, 48000);
  using Control = void (SyncGroup::*)();
  const Control controls[] = {&SyncGroup::Pause, &SyncGroup::Stop, &SyncGroup::ForceStop};
  for (Control control : controls) {
    SyncGroup* g = SyncGroupSlot(SyncGroupCreate(0));
    g->AddTrack(uint32_t(shortTrack));
    g->AddTrack(uint32_t(first));
    g->Play();
    ASSERT_EQ(g->State(), kSyncPlaying);
    Render(1600);  // the short track ends
    // The tick releases the ended track's voice. The group still counts as playing because its
    // other track has not finished.
    QZAL_Tick();
    ASSERT_EQ(g->State(), kSyncPlaying);
    const int32_t other = Play(second);
    ALsource* s = SourceOf(other);
    ASSERT_NE(s, nullptr);
    Render(480);
    // The group's position is its remaining track's (1600 + 480 frames), not the newcomer's (480).
    EXPECT_NEAR(g->GetPlaybackPosition(), 2080.0f / 48000.0f, 1e-6);
    (g->*control)();
    EXPECT_NE(SourceState(s), uint32_t(AL_STOPPED));
    EXPECT_NE(SourceState(s), uint32_t(AL_PAUSED));
    ASSERT_NE(VoiceRecord(other), nullptr);
    EXPECT_TRUE(VoiceRecord(other)->active);
    // Pause and Stop leave the group paused or stopping, so it is ended here. The check avoids the
    // error logged for a group that is already stopped.
    if (g->State() != kSyncStopped) g->ForceStop();
    QZAL_AudioStopAll(true);
    QZAL_Tick();
  }
}
