// Fuzzes the TMLN reader: the input is the whole image and the chunk body at
// once (offsets count from its start). A load may be refused; it must never
// read outside the image or leave a half-built table, and every time line it
// keeps has its moments in ascending step order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/console.h"
#include "core/code.h"
#include "objects/timeline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DummyConsole quiet;
  g_pReleaseConsole = g_pDebugConsole = &quiet;
  Code_SetCompiledMode(false);
  std::vector<uint8_t> image(data, data + size);
  const uint32_t imageSize = static_cast<uint32_t>(image.size());
  if (TimeLine_LoadChunk(ChunkView{Chunk_Tag("TMLN"), image.data(), imageSize, image.data(), imageSize})) {
    for (int32_t k = 0; k < TimeLine_Count(); ++k) {
      const CTimeLine* line = TimeLine_Get(k);
      if (line == nullptr) continue;
      for (int32_t m = 1; m < line->GetMomentCount(); ++m) {
        if (line->GetMomentTime(m) <= line->GetMomentTime(m - 1)) std::abort();
      }
    }
  } else if (TimeLine_Count() != 0) {
    std::abort();
  }
  TimeLine_FreeAll();
  return 0;
}
