// Fuzz target: the FEDS chunk reader over arbitrary bytes (both the chunk body
// and the whole file), and the description parser over the same bytes as a
// JSON text; then each parsed description is read whole, so a damaged count,
// offset, size or value shows as a bad read or a huge allocation.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/error.h"
#include "gfx/effect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  ErrorSuppressScope quiet;  // malformed JSON raises its parse error
  std::vector<uint8_t> image(data, data + size);
  g_EffectsManager.LoadChunk(image.data(), image.size(), image.data(), image.size());
  EffectDescription d;
  EffectDescription_Parse(reinterpret_cast<const char*>(data), size, &d);
  size_t values = 0;
  for (const EffectParameterDesc& p : d.parameters) {
    values += p.defaults.size() + p.minimum.size() + p.maximum.size() + p.samplerDefaults.size();
    if (p.ValueCount() < 0 || p.ValueCount() > kFxMaxParameterValues) __builtin_trap();
  }
  (void)values;
  g_EffectsManager.Reset();
  return 0;
}
