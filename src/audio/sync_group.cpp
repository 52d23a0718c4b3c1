// Sync groups.
#include "audio/sync_group.h"

#include <cfloat>

#include "audio/audio_context.h"
#include "audio/decoding.h"
#include "audio/source_ops.h"
#include "audio/voice_api.h"

namespace {
// Takes a voice and a source for every track, ties the sources to the first one, starts them in
// one call and then moves the set between stopped, playing, paused and stopping. m_tracks,
// m_sources and m_stopFlags are matched by index, so their order must agree. A voice may pass to
// another sound while the group still points at it, so later calls filter tracks through Owns
// before they touch a source. A fade begun by Stop is finished by Update, which has to keep
// running for the group to become stopped.
constexpr const char* kFile = "QZAL/src/SyncGroup";
#define SYNC_CHECK(label, function) QZAL_CheckAL(label, kFile, function, __LINE__)

void Refuse(const char* message) { QZAL_Log(kQZALLogError, "%s", message); }
}  // namespace

// The state test keeps ForceStop from logging its refusal for a group that is already stopped.
SyncGroup::~SyncGroup() {
  if (m_state != kSyncStopped) ForceStop();
}

// The tracks keep their asset ids and the flags keep their count, so a cleared group can be played
// again without adding its tracks anew.
void SyncGroup::Clear() {
  for (Track& t : m_tracks) {
    t.voice = nullptr;
    t.voiceId = -1;
  }
  for (uint8_t& f : m_stopFlags) f = 0;
  m_sources.clear();
  m_state = kSyncStopped;
}

// A track added during a fade has no voice or source yet. Owns rejects it because its index lies
// past m_sources, so the running fade ignores it and the next Play picks it up.
int32_t SyncGroup::AddTrack(uint32_t assetId) {
  if (m_state != kSyncStopped && m_state != kSyncStopping) {
    Refuse("Error: Cannot add assets to a sync group that isn't stopped\n");
    return -1;
  }
  m_tracks.push_back({assetId});
  m_stopFlags.push_back(0);
  return int32_t(m_tracks.size() - 1);
}

void SyncGroup::Play() {
  // A replay during a fade cuts the fade short; ForceStop ends in Clear, which brings the state to
  // stopped for the test below.
  if (m_state == kSyncStopping) ForceStop();
  if (m_state != kSyncStopped) return Refuse("Error: Cannot play a sync group that isn't stopped\n");
  if (m_tracks.empty()) return Refuse("Error: Cannot play a sync group that contains no tracks\n");
  EndOfPlaybackTracker* tracker = EndOfPlaybackTracker_Get();
  AudioSystem* sys = AudioSystem_Get();
  for (Track& t : m_tracks) {
    VoicePlayRequest request;
    request.InitPlain(int32_t(t.assetId), FLT_MAX, m_loop != 0);
    AudioNoise* v = nullptr;
    if (request.Check()) {
      Refuse("Error: Failed to play sync group - playback configuration was invalid\n");
    } else if (!(v = Audio_GetSoundSourceToPlay(int32_t(t.assetId), request.priority))) {
      Refuse("Error: Failed to play sync group - could not acquire voice for channel\n");
    }
    if (!v) {
      // The voices taken so far would stay active without ever starting.
      if (m_state == kSyncStopped && !m_sources.empty()) {
        // ForceStop refuses a stopped group, so the state is raised first. Playing, rather than
        // stopping, also makes it mark the voices in the tracker.
        m_state = kSyncPlaying;
        ForceStop();
      }
      Clear();
      return;
    }
    const uint32_t src = Voice_SourceId(v);
    m_sources.push_back(src);
    // The source was pushed just before, so for the first track this names the source itself as
    // master; later tracks get that same source.
    Sourcei(src, AL_SYNC_MASTER, int32_t(m_sources[0]));
    v->Begin(request);
    v->streamed = request.asset->DecodedByTask() ? 1 : 0;
    // Begin leaves active and streamed alone. Owns needs active to be set, and a rollback after a
    // later track's failure releases just the voices that Owns accepts.
    v->active = 1;
    t.voice = v;
    t.voiceId = int32_t(v->id);
    if (v->streamed) {
      if (std::unique_ptr<DecodingTask> task = sys && sys->workers ? DecodingTask::Create(v, request.asset) : nullptr)
        sys->workers->AddTask(std::move(task));
    } else {
      BufferSetName(uint32_t(request.asset->deviceBuffer), request.asset->name.c_str());
      SYNC_CHECK("Setting source buffer name", "Play");
    }
    if (tracker) tracker->Register(v->sourceSlot, v->id, t.assetId);
  }
  // Starting is held back until every track has its voice, so a failure halfway through never
  // leaves part of the group audible.
  SourcePlayv(int(m_sources.size()), m_sources.data());
  SYNC_CHECK("Playing sources", "Play");
  m_state = kSyncPlaying;
}

// Begin gives a voice a new id for each sound, so a reused voice fails the id comparison even
// though the pointer still matches and the voice is active.
bool SyncGroup::Owns(size_t track) const {
  const Track& t = m_tracks[track];
  return track < m_sources.size() && t.voice && t.voice->active && int32_t(t.voice->id) == t.voiceId;
}

std::vector<uint32_t> SyncGroup::OwnedSources() const {
  std::vector<uint32_t> owned;
  for (size_t i = 0; i < m_tracks.size(); ++i)
    if (Owns(i)) owned.push_back(m_sources[i]);
  return owned;
}

void SyncGroup::Pause() {
  if (m_state != kSyncPlaying) return Refuse("Error: Cannot pause a sync group that isn't playing\n");
  // A track that ended gave its voice and source back; another sound may hold them now.
  const std::vector<uint32_t> owned = OwnedSources();
  SourcePausev(int(owned.size()), owned.data());
  SYNC_CHECK("Pausing sources", "Pause");
  m_state = kSyncPaused;
}

void SyncGroup::Resume() {
  if (m_state != kSyncPaused) return Refuse("Error: Cannot resume a sync group that isn't paused\n");
  const std::vector<uint32_t> owned = OwnedSources();
  SourcePlayv(int(owned.size()), owned.data());
  SYNC_CHECK("Playing sources", "Resume");
  m_state = kSyncPlaying;
}

void SyncGroup::Stop() {
  if (m_state != kSyncPlaying && m_state != kSyncPaused)
    return Refuse("Error: Cannot stop a sync group that isn't playing\n");
  // Fading works on a compact list of owned tracks, and the k-th result is written back through
  // tracks[k]. With three tracks of which the first has ended, tracks is {1, 2}; results {1, 0}
  // give stop flags {1, 1, 0}, so track 1 is released now and the group waits in the stopping
  // state for track 2.
  std::vector<size_t> tracks;
  for (size_t i = 0; i < m_tracks.size(); ++i) {
    m_stopFlags[i] = 1;  // a track whose voice is gone has stopped
    if (Owns(i)) tracks.push_back(i);
  }
  EndOfPlaybackTracker* tracker = EndOfPlaybackTracker_Get();
  std::vector<uint32_t> sources;
  for (size_t i : tracks) {
    if (tracker) tracker->MarkStopped(m_tracks[i].voice->sourceSlot);
    sources.push_back(m_sources[i]);
  }
  std::vector<uint8_t> flags(sources.size(), 0);
  SourceFadeStopv(int(sources.size()), sources.data(), flags.data());
  SYNC_CHECK("Fading sources", "Stop");
  EndOfPlaybackTracker_TakeContextStops();
  for (size_t k = 0; k < tracks.size(); ++k) {
    m_stopFlags[tracks[k]] = flags[k];
    if (flags[k]) Audio_ReleaseVoice(m_tracks[tracks[k]].voice);
  }
  bool all = true;
  for (uint8_t f : m_stopFlags) all = all && f;
  if (all) Clear();
  else m_state = kSyncStopping;
}

void SyncGroup::ForceStop() {
  if (m_state == kSyncStopped) return Refuse("Error: Cannot force stop a sync group that is already stopped\n");
  // The owned tracks are collected before anything is released, because Owns depends on the voices
  // still being active.
  std::vector<size_t> tracks;
  for (size_t i = 0; i < m_tracks.size(); ++i)
    if (Owns(i)) tracks.push_back(i);
  // A group that is already stopping had its voices marked by Stop, so they are not marked a
  // second time.
  EndOfPlaybackTracker* tracker = m_state != kSyncStopping ? EndOfPlaybackTracker_Get() : nullptr;
  std::vector<uint32_t> sources;
  for (size_t i : tracks) {
    if (tracker) tracker->MarkStopped(m_tracks[i].voice->sourceSlot);
    sources.push_back(m_sources[i]);
  }
  SourceStopv(int(sources.size()), sources.data());
  SYNC_CHECK("Stopping sources", "ForceStop");
  EndOfPlaybackTracker_TakeContextStops();
  for (size_t i : tracks) Audio_ReleaseVoice(m_tracks[i].voice);
  Clear();
}

float SyncGroup::GetPlaybackPosition() {
  if (m_state != kSyncPlaying && m_state != kSyncPaused) return 0.0f;
  // The tracks stay aligned, so any track still playing tells the group's
  // position; the source of one that ended may be another sound's by now.
  const std::vector<uint32_t> owned = OwnedSources();
  if (owned.empty()) return 0.0f;
  float seconds = 0.0f;
  GetSourcef(owned[0], AL_SEC_OFFSET, &seconds);
  SYNC_CHECK("Getting source offset", "GetPlaybackPosition");
  return seconds;
}

// This is how a group becomes stopped when its tracks end by themselves or its fade runs out. One
// voice still owned keeps the state as it is.
void SyncGroup::Update() {
  if (m_state == kSyncStopped) return;
  for (const Track& t : m_tracks)
    if (t.voice && t.voice->active && int32_t(t.voice->id) == t.voiceId) return;
  Clear();
}

// ---- The registry in the audio system ------------------------------------------------------

int32_t SyncGroupCreate(int32_t loop) {
  AudioSystem* sys = AudioSystem_Get();
  if (!sys) return -1;
  auto& slots = sys->syncGroups;
  // Freed slots are reused before the list grows, and no entry moves, so indices already handed
  // out stay valid. With slots {A, null, C} the new group gets index 1.
  for (size_t i = 0; i < slots.size(); ++i)
    if (!slots[i]) {
      slots[i] = new SyncGroup(loop);
      return int32_t(i);
    }
  slots.push_back(new SyncGroup(loop));
  return int32_t(slots.size() - 1);
}

bool SyncGroupFree(int32_t index) {
  SyncGroup* g = SyncGroupSlot(index);
  if (!g) return false;
  // The destructor force-stops a running group first. The slot is then emptied rather than erased,
  // to keep the indices of later groups.
  delete g;
  AudioSystem_Get()->syncGroups[size_t(index)] = nullptr;
  return true;
}

// Null covers a missing audio system, an index out of range and a freed slot alike.
SyncGroup* SyncGroupSlot(int32_t index) {
  AudioSystem* sys = AudioSystem_Get();
  if (!sys || index < 0 || size_t(index) >= sys->syncGroups.size()) return nullptr;
  return sys->syncGroups[size_t(index)];
}

void SyncGroupUpdateAll() {
  if (AudioSystem* sys = AudioSystem_Get())
    for (SyncGroup* g : sys->syncGroups)
      if (g) g->Update();
}

// Testing the state here avoids the error that Pause logs for groups that aren't playing.
void SyncGroup_PauseAll() {
  if (AudioSystem* sys = AudioSystem_Get())
    for (SyncGroup* g : sys->syncGroups)
      if (g && g->State() == kSyncPlaying) g->Pause();
}

void SyncGroup_ResumeAll() {
  if (AudioSystem* sys = AudioSystem_Get())
    for (SyncGroup* g : sys->syncGroups)
      if (g && g->State() == kSyncPaused) g->Resume();
}

void SyncGroup_DestroyAll() {
  AudioSystem* sys = AudioSystem_Get();
  if (!sys) return;
  // Empty slots need no test, since deleting null does nothing. Clearing the list makes new
  // indices start from 0 again.
  for (SyncGroup* g : sys->syncGroups) delete g;
  sys->syncGroups.clear();
}
