// The audio group registry: groups of sounds whose data the host hands in and
// asks to load (prepared on a load thread, reported through the loaded-ids
// queue) and unload (once nothing plays or decodes their sounds, the data
// block goes back to the host through the freed-data queue). Group 0 is
// resident from start-up on. Main thread only, except the load threads.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "audio/audio_records.h"

class AudioGroupRegistry {
 public:
  ~AudioGroupRegistry() { Clear(); }
  AudioGroup* Create(const char* name, const char* fileName);
  AudioGroup* Find(uint32_t id);
  std::string GetName(uint32_t id);
  std::string GetFileName(uint32_t id);
  bool IsLoaded(uint32_t id);
  double GetProgress(uint32_t id);
  bool Load(uint32_t id, const void* dataBlock);
  bool Unload(uint32_t id);
  void Update();
  int32_t PopLoaded();
  const void* PopFreedData();
  // Destroys every group (load threads joined first); the counter starts again.
  void Clear();
  // Decoding tasks reading a group's sounds hold its data block.
  void TaskStarted(uint32_t groupId) { ++m_tasks[groupId]; }
  void TaskEnded(uint32_t groupId);
  void PushLoaded(int32_t id) { m_loaded.push_back(id); }

 private:
  bool InUse(const AudioGroup* group);
  void Release(AudioGroup* group);
  std::map<uint32_t, std::unique_ptr<AudioGroup>> m_groups;
  std::deque<int32_t> m_loaded;
  std::deque<const void*> m_freed;
  std::map<uint32_t, int32_t> m_tasks;
  uint32_t m_nextId = 0;
};

AudioGroupRegistry& AudioGroupRegistry_Get();
void AudioGroup_SetState(AudioGroup* group, int32_t state);
// Prepared at once when the group is loaded; while it loads, when the load ends.
void AudioGroup_AddAsset(AudioGroup* group, AudioAsset* asset);
void AudioGroup_SetGain(AudioGroup* group, float gain, int32_t milliseconds);
