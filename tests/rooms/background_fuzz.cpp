// Fuzzes the tile-set (BGND) reader: the input is the whole image and the
// chunk body at once (offsets count from its start). A load may be refused;
// it must never read outside the image, a refused load leaves the table empty,
// and every frame table of a loaded tile set lies inside the image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rooms/background.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> image(data, data + size);
  const uint32_t imageSize = static_cast<uint32_t>(image.size());
  if (!Background_LoadChunk(image.data(), imageSize, image.data(), imageSize)) {
    if (BackgroundTable_Count() != 0) std::abort();
    return 0;
  }
  for (int32_t i = 0; i < BackgroundTable_Count(); ++i) {
    const CBackground* b = Background_Get(i);
    if (!b || !b->tileFrames) continue;
    const uint8_t* end = image.data() + imageSize;
    const uint64_t n = uint64_t(b->tileCount) * uint64_t(b->framesPerTile);
    if (reinterpret_cast<const uint8_t*>(b->tileFrames) + n * 4 > end) std::abort();
    volatile uint32_t last = b->tileFrames[n - 1];
    (void)last;
  }
  BackgroundTable_Free();
  return 0;
}
