// The bus registry with its main bus.
#include "audio/bus_registry.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "audio/emitter.h"

namespace {
std::atomic<BusRegistry*> g_registry{nullptr};
}

void BusRegistry::PrepareBuffers(int sourceChannels, int deviceChannels, int frames) {
  sourceScratch.Resize(sourceChannels, frames);
  mainBus.input.Resize(deviceChannels, frames);
  auxiliary.Resize(deviceChannels, frames);
}

void BusRegistry::Run(AudioBuffer& out) {
  const AudioBuffer& in = mainBus.input;
  if (in.Channels() != out.Channels()) return;
  int frames = in.Frames() < out.Frames() ? in.Frames() : out.Frames();
  memcpy(out.Data(), in.Data(), sizeof(float) * size_t(frames) * size_t(out.Channels()));
}

void BusRegistry::AttachEmitter(AudioEmitter* e, AudioBus* bus) {
  if (e->bus == bus) return;
  QZALLockGuard g(lock);
  DetachEmitter(e);
  if (std::find(bus->emitters.begin(), bus->emitters.end(), e) == bus->emitters.end()) bus->emitters.push_back(e);
  AudioEmitter_SetBus(e, bus);
}

void BusRegistry::DetachEmitter(AudioEmitter* e) {
  QZALLockGuard g(lock);
  if (!e->bus) return;
  auto& list = e->bus->emitters;
  auto it = std::find(list.begin(), list.end(), e);
  if (it != list.end()) list.erase(it);
}

BusRegistry* BusRegistry_Get() { return g_registry.load(); }
void BusRegistry_Create() {
  if (!g_registry.load()) g_registry.store(new BusRegistry);
}
void BusRegistry_Destroy() { delete g_registry.exchange(nullptr); }
