// Fuzzes the WAV image reader: any bytes as a sound's image in memory; a
// buffer it makes must lie inside the image.
#include <cstring>
#include <vector>

#include "audio/audio_context.h"
#include "audio/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static AudioContext* context = [] {
    AudioContext* c = AudioContext_Create(nullptr);
    AudioContext_MakeCurrent(c);
    return c;
  }();
  // A copy of exactly `size` bytes, so a read past it is caught.
  std::vector<uint8_t> image(data, data + size);
  const uint32_t id = CreateBufferFromWavMemory(image.data(), image.size());
  if (id) {
    ALbuffer* b = context->FindBuffer(id);
    const auto* p = static_cast<const uint8_t*>(b->data);
    if (p < image.data() || p + b->size > image.data() + image.size()) __builtin_trap();
    DeleteBuffers(1, &id);
  }
  AL_GetError();
  return 0;
}
