// Fuzz target: the sprite chunk reader over arbitrary bytes (the bytes are both
// the chunk body and the whole file), then every mask and frame lookup of what
// it accepted, so a damaged count, offset or mask block shows as a bad read.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/console.h"
#include "core/error.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DummyConsole quiet;
  g_pDebugConsole = &quiet;
  g_pReleaseConsole = &quiet;
  Error_SetSuppressed(true);
  if (size > (1u << 20)) return 0;
  std::vector<uint8_t> image(data, data + size);
  ChunkView view{};
  view.tag = Chunk_Tag("SPRT");
  view.body = image.data();
  view.size = uint32_t(image.size());
  view.image = image.data();
  view.imageSize = uint32_t(image.size());
  if (Sprite_Load(view)) {
    for (int32_t i = 0; i < Sprite_Count(); i++) {
      CSprite* s = Sprite_Get(i);
      if (!s) continue;
      float bounds[4];
      for (int f = -1; f <= 2; f++) {
        s->GetFrameBounds(f, bounds);
        (void)s->GetTexture(f);
        const uint8_t* mask = s->GetCollisionMask(f);
        if (!mask) continue;
        // Every pixel of a small box, and the box's far corner.
        for (int y = int(s->m_bbox.top); y <= int(s->m_bbox.bottom) && y < int(s->m_bbox.top) + 16; y++)
          for (int x = int(s->m_bbox.left); x <= int(s->m_bbox.right) && x < int(s->m_bbox.left) + 16; x++)
            (void)s->PointInMask(float(x), float(y), mask, 1, 1, false);
        (void)s->PointInMask(s->m_bbox.right, s->m_bbox.bottom, mask, 1, 1, false);
      }
    }
  }
  Sprite_Reset();
  return 0;
}
