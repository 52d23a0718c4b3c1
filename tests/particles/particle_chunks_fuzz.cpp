// Fuzzes the PSEM and PSYS readers: the input is the whole image and the chunk
// body at once (offsets count from its start); the first byte picks the reader.
// Then every asset is instantiated, which resolves its template indices, and
// the system is updated once. Nothing may read outside the image.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/console.h"
#include "core/error.h"
#include "particles/particle_asset.h"
#include "particles/particles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DummyConsole quiet;
  g_pReleaseConsole = g_pDebugConsole = &quiet;
  Error_SetObserver([](const char*) {});
  if (size < 1) return 0;
  std::vector<uint8_t> image(data + 1, data + size);
  const uint32_t imageSize = static_cast<uint32_t>(image.size());
  const ChunkView view{Chunk_Tag("PSEM"), image.data(), imageSize, image.data(), imageSize};
  if ((data[0] & 1) == 0) {
    PSEM_Load(view);
  } else {
    PSYS_Load(view);
  }
  for (int32_t a = 0; a < ParticleSystemAsset_Count() && a < 8; ++a) {
    const int32_t sys = ParticleSystemAsset_CreateInstance(a, -1, true, nullptr, -1);
    ParticleSystem_Update(sys);
  }
  Particle_ResetAll();
  ParticleAsset_ResetAll();
  return 0;
}
