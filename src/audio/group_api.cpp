// Audio group and sync group operations.
#include "audio/group_api.h"

#include "audio/audio_group.h"
#include "audio/sync_group.h"
#include "audio/voice.h"
#include "audio/voice_api.h"

namespace {

AudioResult NullArgument() { return QZAL_Fail(AudioResult_InvalidArgument, "A given parameter was nullptr\n"); }
AudioResult NoGroup() { return QZAL_Fail(AudioResult_InvalidHandle, "Index did not map to an existing audio group\n"); }
AudioResult NoSyncGroup() {
  return QZAL_Fail(AudioResult_InvalidHandle, "Index did not map to an existing audio sync group\n");
}

// Negative ids are refused before the cast, which would turn -1 into 4294967295.
AudioGroup* FindGroup(int32_t id) { return id < 0 ? nullptr : AudioGroupRegistry_Get().Find(uint32_t(id)); }

}  // namespace

AudioResult QZAL_GroupCreate(const char* name, const char* fileName, int32_t* id) {
  if (!id) return NullArgument();
  AudioGroup* g = AudioGroupRegistry_Get().Create(name, fileName);
  if (!g) return QZAL_Fail(AudioResult_Failed, "Failed to create audio group\n");
  // Assets may already carry this id before the group exists; they are attached now. Empty asset
  // slots are skipped.
  for (AudioAsset* a : QZAL_State().assets)
    if (a && a->groupId == g->id) AudioGroup_AddAsset(g, a);
  *id = int32_t(g->id);
  return AudioResult_Ok;
}

// Probes ids upward from 0 until one is not found, so ids 0, 1 and 2 give 3. The count relies on
// ids having no gaps.
AudioResult QZAL_GroupGetCount(int32_t* count) {
  if (!count) return NullArgument();
  int32_t n = 0;
  while (AudioGroupRegistry_Get().Find(uint32_t(n))) ++n;
  *count = n;
  return AudioResult_Ok;
}

// Scans the library's asset table instead of the group's own list, which is why an unknown group
// gives an empty result and not an error. Empty slots and placeholders are left out, and earlier
// contents of the vector are dropped.
AudioResult QZAL_GroupGetAssetIds(int32_t groupId, std::vector<int32_t>* ids) {
  if (!ids) return NullArgument();
  ids->clear();
  const auto& assets = QZAL_State().assets;
  for (size_t i = 0; i < assets.size(); ++i)
    if (assets[i] && !assets[i]->placeholder && assets[i]->groupId == uint32_t(groupId)) ids->push_back(int32_t(i));
  return AudioResult_Ok;
}

// Reads the group's own list, so unlike QZAL_GroupGetAssetIds it fails when the group does not
// exist.
AudioResult QZAL_GroupGetNumAssets(int32_t groupId, int32_t* count) {
  if (!count) return NullArgument();
  AudioGroup* g = FindGroup(groupId);
  if (!g) return NoGroup();
  *count = int32_t(g->assets.size());
  return AudioResult_Ok;
}

AudioResult QZAL_GroupGetName(int32_t groupId, std::string* name) {
  if (!name) return NullArgument();
  *name = groupId < 0 ? std::string() : AudioGroupRegistry_Get().GetName(uint32_t(groupId));
  return AudioResult_Ok;
}

AudioResult QZAL_GroupGetFileName(int32_t groupId, std::string* fileName) {
  if (!fileName) return NullArgument();
  *fileName = groupId < 0 ? std::string() : AudioGroupRegistry_Get().GetFileName(uint32_t(groupId));
  return AudioResult_Ok;
}

AudioResult QZAL_GroupGetState(int32_t groupId, int32_t* state) {
  if (!state) return NullArgument();
  AudioGroup* g = FindGroup(groupId);
  if (!g) return NoGroup();
  *state = g->state;
  return AudioResult_Ok;
}

// A negative id reports 0 with an Ok result, so success here does not prove that the group exists.
AudioResult QZAL_GroupGetLoadProgress(int32_t groupId, double* percent) {
  if (!percent) return NullArgument();
  *percent = groupId < 0 ? 0.0 : AudioGroupRegistry_Get().GetProgress(uint32_t(groupId));
  return AudioResult_Ok;
}

// Gives the fader's present value, which during a ramp lies between start and target.
AudioResult QZAL_GroupGetGain(int32_t groupId, float* gain) {
  if (!gain) return NullArgument();
  AudioGroup* g = FindGroup(groupId);
  if (!g) return NoGroup();
  *gain = g->gain.Get();
  return AudioResult_Ok;
}

AudioResult QZAL_GroupSetGain(int32_t groupId, float gain, int32_t milliseconds) {
  AudioGroup* g = FindGroup(groupId);
  if (!g) return NoGroup();
  AudioGroup_SetGain(g, gain, milliseconds);
  return AudioResult_Ok;
}

// Id 0 is accepted here but refused by QZAL_GroupUnload, which keeps the resident group in place.
AudioResult QZAL_GroupLoad(int32_t groupId, const void* data) {
  if (groupId < 0 || !AudioGroupRegistry_Get().Load(uint32_t(groupId), data))
    return QZAL_Fail(AudioResult_InvalidOperation, "Failed to load audio group\n");
  return AudioResult_Ok;
}

AudioResult QZAL_GroupUnload(int32_t groupId) {
  if (groupId <= 0 || !AudioGroupRegistry_Get().Unload(uint32_t(groupId)))
    return QZAL_Fail(AudioResult_InvalidOperation, "Failed to unload audio group\n");
  return AudioResult_Ok;
}

// Voices carry no group id of their own, so each one's sound is looked up and its group compared.
// The loop walks the live voice list, so stopping a voice must not add or remove entries. An
// unknown group stops nothing and still returns Ok.
AudioResult QZAL_GroupStopAll(int32_t groupId) {
  for (AudioNoise* v : QZAL_State().voices) {
    // A voice already stopping is left to finish, not stopped a second time.
    if (!v || !v->active || v->stopping) continue;
    const AudioAsset* a = Audio_FindSound(int32_t(v->soundId));
    if (a && a->groupId == uint32_t(groupId)) Audio_StopSoundNoise(v, false);
  }
  return AudioResult_Ok;
}

// Hands out one group id per call; callers repeat until AudioResult_NoData. That result is
// returned without QZAL_Fail, since having nothing to report is an ordinary outcome, and the
// output is then left untouched.
AudioResult QZAL_GroupPopLoaded(int32_t* groupId) {
  if (!groupId) return NullArgument();
  const int32_t id = AudioGroupRegistry_Get().PopLoaded();
  if (id < 0) return AudioResult_NoData;
  *groupId = id;
  return AudioResult_Ok;
}

// Works like QZAL_GroupPopLoaded, one block per call. A block returned here is the data pointer
// given to QZAL_GroupLoad, and the caller may release it only after getting it back.
AudioResult QZAL_GroupPopFreedData(const void** data) {
  if (!data) return NullArgument();
  const void* block = AudioGroupRegistry_Get().PopFreedData();
  if (!block) return AudioResult_NoData;
  *data = block;
  return AudioResult_Ok;
}

// ---- Sync groups ---------------------------------------------------------------

AudioResult QZAL_SyncGroupCreate(bool loop, int32_t* index) {
  if (!index) return NullArgument();
  *index = SyncGroupCreate(loop ? 1 : 0);
  return AudioResult_Ok;
}

AudioResult QZAL_SyncGroupFree(int32_t index) { return SyncGroupFree(index) ? AudioResult_Ok : NoSyncGroup(); }

AudioResult QZAL_SyncGroupAddSound(int32_t index, int32_t soundId, int32_t* track) {
  if (!track) return NullArgument();
  // The sound's tests come before the group's.
  const AudioAsset* a = Audio_FindSound(soundId);
  // Ids from 400000 up get the same error as an unknown sound, even when Audio_FindSound knows
  // them.
  if (!a || soundId >= 400000)
    return QZAL_Fail(AudioResult_InvalidHandle, "Index did not map to an existing audio asset\n");
  // The test uses the sound's own audio group, which is unrelated to the sync group given by
  // index.
  if (!AudioGroupRegistry_Get().IsLoaded(a->groupId))
    return QZAL_Fail(AudioResult_InvalidOperation, "Audio group for asset has not been loaded\n");
  SyncGroup* g = SyncGroupSlot(index);
  if (!g) return NoSyncGroup();
  *track = g->AddTrack(uint32_t(soundId));
  return AudioResult_Ok;
}

// Defines a complete public function that looks up the slot, fails if there is none and otherwise
// calls the one method. Any change here reaches all four operations below.
#define VDK_SYNC_OP(Name, Method)                \
  AudioResult Name(int32_t index) {              \
    SyncGroup* g = SyncGroupSlot(index);         \
    if (!g) return NoSyncGroup();                \
    g->Method();                                 \
    return AudioResult_Ok;                       \
  }
VDK_SYNC_OP(QZAL_SyncGroupPlay, Play)
VDK_SYNC_OP(QZAL_SyncGroupPause, Pause)
VDK_SYNC_OP(QZAL_SyncGroupResume, Resume)
VDK_SYNC_OP(QZAL_SyncGroupStop, Stop)
#undef VDK_SYNC_OP

AudioResult QZAL_SyncGroupGetPlaybackPosition(int32_t index, float* seconds) {
  if (!seconds) return NullArgument();
  SyncGroup* g = SyncGroupSlot(index);
  if (!g) return NoSyncGroup();
  *seconds = g->GetPlaybackPosition();
  return AudioResult_Ok;
}

// Tells a paused group from a running one, which QZAL_SyncGroupIsPlaying does not.
AudioResult QZAL_SyncGroupIsPaused(int32_t index, int32_t* paused) {
  if (!paused) return NullArgument();
  SyncGroup* g = SyncGroupSlot(index);
  if (!g) return NoSyncGroup();
  *paused = g->State() == kSyncPaused;
  return AudioResult_Ok;
}

// Paused counts as playing: a paused group reports 1 here and 1 from QZAL_SyncGroupIsPaused, a
// running one 1 and 0. A caller that needs audible playback has to ask both.
AudioResult QZAL_SyncGroupIsPlaying(int32_t index, int32_t* playing) {
  if (!playing) return NullArgument();
  SyncGroup* g = SyncGroupSlot(index);
  if (!g) return NoSyncGroup();
  *playing = g->State() == kSyncPlaying || g->State() == kSyncPaused;
  return AudioResult_Ok;
}
