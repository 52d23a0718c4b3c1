// Audio groups: loading on a thread, unloading once idle, the host's queues.
#include "audio/audio_group.h"

#include <algorithm>

#include "audio/audio_asset.h"
#include "audio/voice_api.h"

namespace {

const char* StateText(int32_t s) {
  switch (s) {
    case kAudioGroupUnloaded: return "Unloaded";
    case kAudioGroupLoading: return "Loading...";
    case kAudioGroupLoaded: return "Loaded";
    case kAudioGroupUnloading: return "Unloading...";
    default: return "";
  }
}

// Clearing the pointer makes a second call harmless, so loading, the change to loaded and Clear
// can each call it without knowing whether a thread exists.
void JoinLoadThread(AudioGroup* g) {
  if (!g->loadThread) return;
  QZAL_Threads().join(g->loadThread);
  g->loadThread = nullptr;
}

// Prepares the assets listed when the load began: the main thread may add to
// the group's own list meanwhile, and those wait for the load's end.
int AudioGroupLoadThread(void* argument) {
  auto* g = static_cast<AudioGroup*>(argument);
  const size_t n = g->loading.size();
  for (size_t i = 0; i < n; ++i) {
    AudioAsset_Prepare(g->loading[i]);
    // Whole percent, rounded down: three assets report 33, 66 and 100. Load refuses an empty
    // group, so n is not zero for a load started there.
    g->progress.store(int32_t((i + 1) * 100 / n));
  }
  // Pairs with the acquire load in Update: once the main thread sees 1, it also sees everything
  // the preparation wrote.
  g->loadFinished.store(1, std::memory_order_release);
  return 0;
}

bool SoundInGroup(uint32_t soundId, uint32_t groupId) {
  const AudioAsset* a = Audio_FindSound(int32_t(soundId));
  return a && a->groupId == groupId;
}

}  // namespace

AudioGroupRegistry& AudioGroupRegistry_Get() {
  static AudioGroupRegistry registry;
  return registry;
}

void AudioGroup_SetState(AudioGroup* g, int32_t s) {
  // Setting the present state again does nothing, so a group's id is not queued twice for one
  // load.
  if (s == g->state) return;
  g->state = s;
  QZAL_Log(kQZALLogVerbose, "Audio group %d -> %s\n", int(g->id), StateText(s));
  if (s != kAudioGroupLoaded) return;
  // The join must come before loading is searched and cleared, because the thread reads that list.
  JoinLoadThread(g);
  // Prepares what was added while the thread ran. If the thread took A and B and C was added
  // meanwhile, only C is prepared here.
  for (AudioAsset* a : g->assets)
    if (std::find(g->loading.begin(), g->loading.end(), a) == g->loading.end()) AudioAsset_Prepare(a);
  g->loading.clear();
  AudioGroupRegistry_Get().PushLoaded(int32_t(g->id));
}

void AudioGroup_AddAsset(AudioGroup* g, AudioAsset* a) {
  if (!a) return;
  // In the other states the asset is only listed. It is prepared when the running load ends or by
  // the next load.
  if (g->state == kAudioGroupLoaded) AudioAsset_Prepare(a);
  g->assets.push_back(a);
}

void AudioGroup_SetGain(AudioGroup* g, float gain, int32_t ms) {
  // A negative gain or NaN fails the comparison and becomes 0; a negative time becomes an
  // immediate 0 ms.
  g->gain.SetTarget(gain > 0.0f ? gain : 0.0f, ms > 0 ? ms : 0);
}

AudioGroup* AudioGroupRegistry::Create(const char* name, const char* fileName) {
  if (m_groups.count(m_nextId)) return nullptr;
  auto g = std::make_unique<AudioGroup>();
  g->id = m_nextId;
  g->name = name ? name : "";
  g->fileName = fileName ? fileName : "";
  // Taken before the move below empties g. The registry keeps ownership, and the pointer is valid
  // until Clear.
  AudioGroup* out = g.get();
  m_groups.emplace(m_nextId++, std::move(g));
  return out;
}

AudioGroup* AudioGroupRegistry::Find(uint32_t id) {
  auto it = m_groups.find(id);
  return it == m_groups.end() ? nullptr : it->second.get();
}

std::string AudioGroupRegistry::GetName(uint32_t id) {
  const AudioGroup* g = Find(id);
  return g ? g->name : std::string();
}

std::string AudioGroupRegistry::GetFileName(uint32_t id) {
  const AudioGroup* g = Find(id);
  return g ? g->fileName : std::string();
}

bool AudioGroupRegistry::IsLoaded(uint32_t id) {
  if (id == 0) return true;
  const AudioGroup* g = Find(id);
  return g && g->state == kAudioGroupLoaded;
}

double AudioGroupRegistry::GetProgress(uint32_t id) {
  if (id == 0) return 100.0;
  const AudioGroup* g = Find(id);
  if (!g) return 0.0;
  if (g->state == kAudioGroupLoaded) return 100.0;
  // Can already read 100 while IsLoaded is still false, since the state changes only in the next
  // Update.
  if (g->state == kAudioGroupLoading) return double(g->progress.load());
  return 0.0;
}

bool AudioGroupRegistry::Load(uint32_t id, const void* data) {
  AudioGroup* g = Find(id);
  // On false the data pointer is not stored, so the block will not come back through PopFreedData.
  if (!g || g->assets.empty() || g->state != kAudioGroupUnloaded) return false;
  AudioGroup_SetState(g, kAudioGroupLoading);
  g->dataBlock = data;
  g->progress.store(0);
  g->loadStarted = 0;
  g->loadFinished.store(0);
  JoinLoadThread(g);
  // The copy, the data pointer and the reset flags must all be in place before the thread starts.
  // A leftover loadFinished of 1 would make Update end the load at once.
  g->loading = g->assets;
  QZAL_Threads().create(&g->loadThread, AudioGroupLoadThread, g);
  g->loadStarted = 1;
  return true;
}

bool AudioGroupRegistry::Unload(uint32_t id) {
  AudioGroup* g = Find(id);
  if (id == 0 || !g || g->state != kAudioGroupLoaded) return false;
  // Only begins the unload and stops the voices. Update releases the data later, once InUse
  // reports false.
  AudioGroup_SetState(g, kAudioGroupUnloading);
  for (AudioNoise* v : QZAL_State().voices)
    if (v && v->active && SoundInGroup(v->soundId, id)) Audio_StopSoundNoise(v, false);
  return true;
}

bool AudioGroupRegistry::InUse(const AudioGroup* g) {
  for (const AudioNoise* v : QZAL_State().voices)
    if (v && v->active && SoundInGroup(v->soundId, g->id)) return true;
  // A memory stream may read the data for one more pass after its voice ended.
  auto it = m_tasks.find(g->id);
  return it != m_tasks.end() && it->second > 0;
}

void AudioGroupRegistry::TaskEnded(uint32_t groupId) {
  auto it = m_tasks.find(groupId);
  // The count drops only if the group has an entry. With two tasks running, the first end leaves 1
  // and the second removes the entry.
  if (it != m_tasks.end() && --it->second <= 0) m_tasks.erase(it);
}

void AudioGroupRegistry::Release(AudioGroup* g) {
  for (AudioAsset* a : g->assets) AudioAsset_FreeALBuffer(a);
  // Queued only after the sound buffers are freed. Null blocks are left out, so a null from
  // PopFreedData means the queue is empty.
  if (g->dataBlock) m_freed.push_back(g->dataBlock);
  g->dataBlock = nullptr;
}

void AudioGroupRegistry::Update() {
  for (auto& [id, g] : m_groups) {
    g->gain.Update();
    if (id == 0) continue;
    if (g->state == kAudioGroupUnloading) {
      // Tried again on each call until the last voice and decoding task have gone.
      if (InUse(g.get())) continue;
      Release(g.get());
      AudioGroup_SetState(g.get(), kAudioGroupUnloaded);
    } else if (g->state == kAudioGroupLoading && g->loadFinished.load(std::memory_order_acquire)) {
      AudioGroup_SetState(g.get(), kAudioGroupLoaded);
    }
  }
}

int32_t AudioGroupRegistry::PopLoaded() {
  if (m_loaded.empty()) return -1;
  const int32_t id = m_loaded.front();
  m_loaded.pop_front();
  return id;
}

const void* AudioGroupRegistry::PopFreedData() {
  if (m_freed.empty()) return nullptr;
  const void* p = m_freed.front();
  m_freed.pop_front();
  return p;
}

void AudioGroupRegistry::Clear() {
  for (auto& [id, g] : m_groups) {
    // The thread works on a raw pointer to the group, so it must end before the group is
    // destroyed. The freed-data queue is not cleared, and blocks released here can still be
    // popped.
    JoinLoadThread(g.get());
    if (g->dataBlock) Release(g.get());
    g->gain.Forget();
  }
  m_groups.clear();
  m_loaded.clear();
  m_tasks.clear();
  m_nextId = 0;
}
