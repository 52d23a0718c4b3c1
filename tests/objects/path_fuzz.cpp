// Fuzzes the PATH reader: the input is the whole image and the chunk body at
// once (offsets count from its start). A load may be refused; it must never
// read outside the image, and every path it keeps answers position and length
// queries with finite work (smoothing depth is bounded whatever the file says).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/console.h"
#include "objects/path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DummyConsole quiet;
  g_pReleaseConsole = g_pDebugConsole = &quiet;
  std::vector<uint8_t> image(data, data + size);
  const uint32_t imageSize = static_cast<uint32_t>(image.size());
  if (Path_LoadChunk(ChunkView{Chunk_Tag("PATH"), image.data(), imageSize, image.data(), imageSize})) {
    for (int32_t k = 0; k < Path_Count(); ++k) {
      if (const CPath* p = Path_Get(k)) {
        p->GetPosition(0.5f);
        p->GetPosition(1.0f);
      }
    }
  }
  Path_FreeAll();
  return 0;
}
