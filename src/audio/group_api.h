// The public operations on audio groups (sounds whose data comes from a group
// file and is loaded and unloaded on request; group 0 is resident) and on sync
// groups (sounds that play in lockstep). The registries themselves are
// audio_group.h and sync_group.h. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/qzal_hooks.h"

AudioResult QZAL_GroupCreate(const char* name, const char* fileName, int32_t* id);
AudioResult QZAL_GroupGetCount(int32_t* count);
// The index of every asset whose group id matches, in asset order (the group need not exist).
AudioResult QZAL_GroupGetAssetIds(int32_t groupId, std::vector<int32_t>* ids);
AudioResult QZAL_GroupGetNumAssets(int32_t groupId, int32_t* count);
// Empty texts for a group that does not exist.
AudioResult QZAL_GroupGetName(int32_t groupId, std::string* name);
AudioResult QZAL_GroupGetFileName(int32_t groupId, std::string* fileName);
AudioResult QZAL_GroupGetState(int32_t groupId, int32_t* state);
AudioResult QZAL_GroupGetLoadProgress(int32_t groupId, double* percent);
AudioResult QZAL_GroupGetGain(int32_t groupId, float* gain);
AudioResult QZAL_GroupSetGain(int32_t groupId, float gain, int32_t milliseconds);
// The group keeps `data` (the group file) until an unload hands it back
// through QZAL_GroupPopFreedData.
AudioResult QZAL_GroupLoad(int32_t groupId, const void* data);
AudioResult QZAL_GroupUnload(int32_t groupId);
AudioResult QZAL_GroupStopAll(int32_t groupId);
AudioResult QZAL_GroupPopLoaded(int32_t* groupId);
AudioResult QZAL_GroupPopFreedData(const void** data);

AudioResult QZAL_SyncGroupCreate(bool loop, int32_t* index);
AudioResult QZAL_SyncGroupFree(int32_t index);
AudioResult QZAL_SyncGroupAddSound(int32_t index, int32_t soundId, int32_t* track);
AudioResult QZAL_SyncGroupPlay(int32_t index);
AudioResult QZAL_SyncGroupPause(int32_t index);
AudioResult QZAL_SyncGroupResume(int32_t index);
AudioResult QZAL_SyncGroupStop(int32_t index);
AudioResult QZAL_SyncGroupGetPlaybackPosition(int32_t index, float* seconds);
AudioResult QZAL_SyncGroupIsPaused(int32_t index, int32_t* paused);
AudioResult QZAL_SyncGroupIsPlaying(int32_t index, int32_t* playing);
