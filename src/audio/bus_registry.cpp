// The bus registry with its main bus.
#include "audio/bus_registry.h"

#include <atomic>
#include <cstring>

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

BusRegistry* BusRegistry_Get() { return g_registry.load(); }
void BusRegistry_Create() {
  if (!g_registry.load()) g_registry.store(new BusRegistry);
}
void BusRegistry_Destroy() { delete g_registry.exchange(nullptr); }
