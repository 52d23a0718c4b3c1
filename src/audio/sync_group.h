// Sync groups: several sounds (tracks) that start on the same output frame
// and stay aligned. Every track's source follows the first track's source and
// all start in one device-layer call; the group pauses, resumes and stops as
// a whole and reports the first track's position. The groups live in the
// audio system record, reached by slot index. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/audio_records.h"

enum SyncGroupState : int32_t {
  kSyncStopped = 0,
  kSyncPlaying = 1,
  kSyncPaused = 2,
  kSyncStopping = 3,  // fading out
};

class SyncGroup {
 public:
  explicit SyncGroup(int32_t loop) : m_loop(loop) {}
  ~SyncGroup();  // force-stops a group that is not stopped
  SyncGroup(const SyncGroup&) = delete;
  SyncGroup& operator=(const SyncGroup&) = delete;

  // The new track's index, or -1 (logged) unless stopped or stopping.
  int32_t AddTrack(uint32_t assetId);
  void Play();
  void Pause();
  void Resume();
  void Stop();
  void ForceStop();
  float GetPlaybackPosition();
  void Update();
  int32_t State() const { return m_state; }
  size_t TrackCount() const { return m_tracks.size(); }
  int32_t TrackVoiceId(size_t i) const { return m_tracks[i].voiceId; }

 private:
  struct Track {
    uint32_t assetId;
    AudioNoise* voice = nullptr;
    int32_t voiceId = -1;
  };
  // Every track forgets its voice; the group is stopped.
  void Clear();
  // Whether the track's voice is still the one the group started: a voice
  // (and its source) goes back to the pool when its sound ends.
  bool Owns(size_t track) const;
  std::vector<uint32_t> OwnedSources() const;
  std::vector<Track> m_tracks;
  std::vector<uint32_t> m_sources;  // one per started track; the first is the master
  std::vector<uint8_t> m_stopFlags;
  int32_t m_state = kSyncStopped;
  int32_t m_loop;
};

// The slot index of a new group, -1 without an audio system.
int32_t SyncGroupCreate(int32_t loop);
bool SyncGroupFree(int32_t index);
SyncGroup* SyncGroupSlot(int32_t index);
void SyncGroupUpdateAll();
void SyncGroup_PauseAll();
void SyncGroup_ResumeAll();
void SyncGroup_DestroyAll();
