// Fuzzes the SEQN chunk reader: the input is the whole image, whose body starts
// at byte 8 (after a tag and a length), so record offsets can point anywhere in it.
#include <cstring>
#include <memory>

#include "base/thread_check.h"
#include "sequences/anim_curve.h"
#include "sequences/sequence.h"
#include "sequences/sequence_chunk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Sequences are built on the main thread; unmarked, each struct they make is
  // reported as a thread fault and the reports take the run time.
  static const bool marked = (Thread_MarkMain(), true);
  (void)marked;
  if (size < 8 || size > (1u << 20)) return 0;
  std::unique_ptr<uint8_t[]> image(new uint8_t[size]);
  std::memcpy(image.get(), data, size);
  ChunkView view{Chunk_Tag("SEQN"), image.get() + 8, static_cast<uint32_t>(size - 8), image.get(),
                 static_cast<uint32_t>(size)};
  Sequence_LoadChunk(view);
  SequenceManager::Shutdown();
  return 0;
}
