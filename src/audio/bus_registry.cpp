// The bus registry, its buses and the bus graph.
#include "audio/bus_registry.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "audio/audio_context.h"
#include "audio/emitter.h"
#include "platform/audio_device/audio_device.h"

namespace {
// Null whenever no registry exists, so code that can run before creation or after destruction
// tests BusRegistry_Get() first, as SetEffect does.
std::atomic<BusRegistry*> g_registry{nullptr};
// Bus ids are never reused in a process, so a handle kept across a restart
// can never name a newer bus. The main bus is always 0.
std::atomic<uint32_t> g_nextBusId{1};
// Counts registries built in this process: the first one gets generation 1, the next 2.
std::atomic<uint32_t> g_generation{0};

void AddInto(float* destination, const float* source, size_t count) {
  for (size_t i = 0; i < count; ++i) destination[i] += source[i];
}
}  // namespace

// ---- Buses ----------------------------------------------------------------------------

std::shared_ptr<AudioEffect> AudioBusRecord::GetEffect(uint32_t slot) const {
  return slot < uint32_t(kSlots) ? m_slots[slot] : nullptr;
}

// An empty `effect` clears the slot. Without a registry the swap goes ahead unlocked, as there is
// then no lock to take.
void AudioBusRecord::SetEffect(uint32_t slot, std::shared_ptr<AudioEffect> effect) {
  if (slot >= uint32_t(kSlots)) return;
  std::shared_ptr<AudioEffect> old;
  {
    BusRegistry* reg = BusRegistry_Get();
    if (reg) reg->lock.Lock();
    old = std::move(m_slots[slot]);
    m_slots[slot] = std::move(effect);
    if (reg) reg->lock.Unlock();
  }
  // `old` is released here, outside the lock.
}

void AudioBusRecord::Process(float* destination, int channels, int frames, bool isMain) {
  // A bus whose input has not been sized for this block's layout is skipped, so the loops below
  // cannot run past its buffer.
  if (input.Channels() != channels || input.Frames() < frames) return;
  float* data = input.Data();
  // Exactly 1 bypasses; another nonzero value still runs the chain. Skipping the chain also skips
  // the gain, yet the input is still added below, so a bypassed bus stays audible at unity gain.
  if (GetBypass() != 1 && (isMain || !emitters.empty())) {
    for (const auto& effect : m_slots)
      if (effect) effect->Process(data, channels, frames);
    m_gain.Process(data, channels, frames);
  }
  AddInto(destination, data, size_t(channels) * size_t(frames));
}

// ---- Registry ------------------------------------------------------------------------

BusRegistry::BusRegistry() : m_main(new AudioBusRecord(0)), m_generation(g_generation.fetch_add(1) + 1) {}

BusRegistry::~BusRegistry() = default;

uint32_t BusRegistry::CreateBus() {
  // Held because push-back may reallocate the list the mixer walks. The new bus has no sized input
  // until PrepareBuffers runs.
  QZALLockGuard g(lock);
  const uint32_t id = g_nextBusId.fetch_add(1);
  m_buses.emplace_back(new AudioBusRecord(id));
  return id;
}

// The main bus is not in m_buses, so passing it, null or an unknown pointer returns at the search
// without any change.
void BusRegistry::DestroyBus(AudioBusRecord* bus) {
  auto it = std::find_if(m_buses.begin(), m_buses.end(), [bus](const auto& b) { return b.get() == bus; });
  if (it == m_buses.end()) return;
  QZALLockGuard g(lock);
  for (AudioEmitter* e : bus->emitters) AudioEmitter_SetBus(e, MainBus());
  // A voice still fading after its emitter was freed left the emitter's list
  // but its source still feeds this bus.
  if (AudioContext* ctx = AudioContext_GetCurrent()) {
    // Taken inside the registry lock, following the lock order; the reverse order could deadlock
    // with a thread that holds the registry lock and wants the context's.
    QZALLockGuard cg(ctx->lock);
    for (ALsource* s : ctx->sources)
      if (s->bus == bus) s->bus = MainBus();
  }
  // Comes last: by now the emitters and sources have been pointed elsewhere, and erasing frees the
  // bus `bus` points to.
  m_buses.erase(it);
}

AudioBusRecord* BusRegistry::FindBus(uint32_t id) {
  if (m_main->GetId() == id) return m_main.get();
  for (const auto& b : m_buses)
    if (b->GetId() == id) return b.get();
  return nullptr;
}

int64_t BusRegistry::CreateEffect(int32_t type, const double* params) {
  // The format comes from the current context's device, not from m_format; with no context or
  // device the default EffectFormat is used.
  EffectFormat format;
  if (AudioContext* ctx = AudioContext_GetCurrent())
    if (ALCdevice_struct* d = ctx->GetDevice()) format = {int32_t(d->frequency), d->channels};
  std::shared_ptr<AudioEffect> effect = AudioEffect_Create(type, params, format);
  if (!effect) return -1;
  // Read before the move on the next line, which leaves `effect` empty.
  const uint32_t id = effect->GetId();
  m_effects[id] = std::move(effect);
  return id;
}

void BusRegistry::DestroyEffect(uint32_t id) {
  std::shared_ptr<AudioEffect> effect;
  auto it = m_effects.find(id);
  if (it == m_effects.end()) return;
  effect = std::move(it->second);
  m_effects.erase(it);
  // Should this have been the last reference, the effect ends outside any
  // block: the lock keeps the mixer from holding it meanwhile.
  QZALLockGuard g(lock);
  effect.reset();
}

std::shared_ptr<AudioEffect> BusRegistry::FindEffect(uint32_t id) const {
  auto it = m_effects.find(id);
  return it == m_effects.end() ? nullptr : it->second;
}

// The lock keeps Prepare from altering an effect while the mixer is running it.
void BusRegistry::SetEffectFormat(int sampleRate, int channels) {
  QZALLockGuard g(lock);
  m_format = {sampleRate, channels};
  for (auto& [id, effect] : m_effects) effect->Prepare(m_format);
}

void BusRegistry::AttachEmitter(AudioEmitter* e, AudioBusRecord* bus) {
  if (e->bus == bus) return;
  QZALLockGuard g(lock);
  // Locks again on the same thread, so QZALMutex has to allow nested locking. Leaving the old list
  // must come before AudioEmitter_SetBus, because DetachEmitter finds that list through e->bus.
  DetachEmitter(e);
  if (std::find(bus->emitters.begin(), bus->emitters.end(), e) == bus->emitters.end()) bus->emitters.push_back(e);
  AudioEmitter_SetBus(e, bus);
}

// Leaves e->bus as it was; an emitter absent from the list, such as one moved by DestroyBus, is
// accepted.
void BusRegistry::DetachEmitter(AudioEmitter* e) {
  QZALLockGuard g(lock);
  if (!e->bus) return;
  auto& list = e->bus->emitters;
  auto it = std::find(list.begin(), list.end(), e);
  if (it != list.end()) list.erase(it);
}

void BusRegistry::PrepareBuffers(int sourceChannels, int outputChannels, int frames) {
  sourceScratch.Resize(sourceChannels, frames);
  auxiliary.Resize(outputChannels, frames);
  m_main->input.Resize(outputChannels, frames);
  for (const auto& b : m_buses) b->input.Resize(outputChannels, frames);
}

void BusRegistry::Process(float* out, int channels, int frames) {
  AudioBuffer& main = m_main->input;
  if (main.Channels() != channels || main.Frames() < frames) return;
  // The order matters: the other buses add into the main input first, so the main effects and gain
  // then act on the whole sum.
  for (const auto& b : m_buses) b->Process(main.Data(), channels, frames, false);
  m_main->Process(out, channels, frames, true);
}

BusRegistry* BusRegistry_Get() { return g_registry.load(); }
void BusRegistry_Create() {
  if (!g_registry.load()) g_registry.store(new BusRegistry);
}
// The pointer is swapped to null before the delete, so BusRegistry_Get cannot return an object
// being destroyed. Pointers fetched earlier must no longer be in use.
void BusRegistry_Destroy() { delete g_registry.exchange(nullptr); }
