// Fuzzes the ACRV chunk reader: the input is the whole image, whose body starts
// at byte 8 (after a tag and a length), so record offsets can point anywhere in it.
#include <cstring>
#include <memory>

#include "sequences/anim_curve.h"
#include "sequences/sequence.h"
#include "sequences/sequence_chunk.h"
#include "support/fuzz_collector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzCollector_Start();
  if (size < 8 || size > (1u << 20)) return 0;
  std::unique_ptr<uint8_t[]> image(new uint8_t[size]);
  std::memcpy(image.get(), data, size);
  ChunkView view{Chunk_Tag("ACRV"), image.get() + 8, static_cast<uint32_t>(size - 8), image.get(),
                 static_cast<uint32_t>(size)};
  AnimCurve_LoadChunk(view);
  AnimCurveManager::Shutdown();
  FuzzCollector_Sweep();
  return 0;
}
