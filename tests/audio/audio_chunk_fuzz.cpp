// Fuzzes the sound chunk readers (SOND, AUDO, AGRP) and the group-file reader
// over any bytes: a reader may refuse, but never reads outside the image nor
// sizes a table by a damaged count. The first byte picks the reader; the rest
// is both the chunk body and the image its offsets count from.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/audio_bridge.h"
#include "audio/audio_chunks.h"
#include "audio/qzal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Audio_SetNoAudio(false);
  Audio_SetThrowOnError(false);
  std::vector<uint8_t> image(data + 1, data + size);
  ChunkView chunk{0, image.data(), uint32_t(image.size()), image.data(), uint32_t(image.size())};
  switch (data[0] % 4) {
    case 0: Audio_ReadSoundChunk(chunk); break;
    case 1: Audio_ReadDataChunk(chunk); break;
    case 2: Audio_ReadGroupChunk(chunk); break;
    default: {
      std::vector<AudioDataEntry> entries;
      if (Audio_ParseGroupFile(image.data(), image.size(), &entries)) {
        for (const AudioDataEntry& e : entries)
          if (e.image && (e.image < image.data() || e.image + e.bytes > image.data() + image.size()))
            __builtin_trap();
      }
    }
  }
  QZAL_Quit();
  return 0;
}
