// Fuzz target: the FONT chunk reader over arbitrary bytes. The first byte picks
// the entry layout (odd: version 17, even: 16); the rest is the whole file,
// whose FONT chunk (or, in a file without one, all of it) is the chunk body.
// Every glyph, its kerning pairs and the measure of a line are then read, so a
// damaged count or offset shows as a bad read.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/console.h"
#include "core/error.h"
#include "drawing/font.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DummyConsole quiet;
  g_pDebugConsole = &quiet;
  g_pReleaseConsole = &quiet;
  Error_SetSuppressed(true);
  if (size < 1 || size > (1u << 20)) return 0;
  const int32_t version = (data[0] & 1) ? 17 : 16;
  std::vector<uint8_t> image(data + 1, data + size);
  ChunkView view{};
  view.tag = Chunk_Tag("FONT");
  view.body = image.data();
  view.size = uint32_t(image.size());
  view.image = image.data();
  view.imageSize = uint32_t(image.size());
  for (size_t at = 8; at + 8 <= image.size();) {
    uint32_t n;
    std::memcpy(&n, &image[at + 4], 4);
    if (std::memcmp(&image[at], "FONT", 4) == 0 && n <= image.size() - at - 8) {
      view.body = image.data() + at + 8;
      view.size = n;
      break;
    }
    if (n > image.size() - at - 8) break;
    at += 8 + size_t(n);
  }
  if (Font_LoadChunk(view, version)) {
    const uint32_t line[] = {'A', 'B', 0x25AF, 32, 'A', 0};
    for (int32_t i = 0; i < Font_Count(); i++) {
      CFontVD* f = Font_Get(i);
      if (!f) continue;
      int64_t sum = 0;
      for (const FontGlyph* g : f->m_glyphs) {
        sum += g->shift + FontGlyph_Kerning(g, 'A') + FontGlyph_Kerning(g, -1);
        for (int16_t k = 0; k < g->kerningCount; k++) {
          KerningPair p;
          std::memcpy(&p, g->Pairs() + k, sizeof p);
          sum += p.amount;
        }
      }
      const float prefix = f->MeasurePrefix(line, 4, 0.5f);
      sum += f->MeasureLine(line, 1.0f) + (prefix == prefix && prefix > -1e9f && prefix < 1e9f ? int64_t(prefix) : 0) +
             f->GetLineHeight();
      (void)sum;
    }
  }
  Font_Reset();
  return 0;
}
