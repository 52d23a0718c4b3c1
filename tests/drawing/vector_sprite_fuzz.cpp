// Fuzz target: both vector payload readers over arbitrary bytes. The first
// byte picks the reader and the SVG format word; whatever is accepted has its
// frame bounds read and every shape written out as a mesh, so a count or
// index that escaped the reader's checks shows as a bad read. SWF payloads of
// versions below 8 also run the bitmap decoders (raw, palette, JPEG with and
// without shared tables and an alpha plane, PNG, GIF).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/console.h"
#include "core/error.h"
#include "drawing/sprite.h"
#include "drawing/vector_sprite.h"
#include "gfx/texture_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DummyConsole quiet;
  g_pDebugConsole = &quiet;
  g_pReleaseConsole = &quiet;
  Error_SetSuppressed(true);
  if (size < 1 || size > (1u << 20)) return 0;
  // The payload in a block of its own, so a read past it is caught.
  std::vector<uint8_t> payload(data + 1, data + size);
  const bool svg = data[0] & 1;
  const int32_t word = data[0] >> 1;
  CSprite sprite;
  const bool ok = svg ? sprite.ReadSvgData(payload.data(), payload.size(), 3, 4, word)
                      : sprite.ReadSwfData(payload.data(), payload.size(), 3, 4);
  if (ok && sprite.m_vector) {
    sprite.m_type = svg ? SPRITE_SVG : SPRITE_SWF;
    float bounds[4];
    for (int f = -1; f <= sprite.m_numFrames && f < 8; f++) sprite.GetFrameBounds(f, bounds);
    VectorDrawContext ctx;
    ctx.sprite = &sprite;
    ctx.antiAlias = true;
    VectorColourTransform look;
    std::vector<uint8_t> mesh;
    auto write = [&](const VectorShape* shape) {
      if (shape && shape->vertexCountAA < (1 << 20)) VectorShape_WriteMesh(shape, ctx, look, &mesh);
    };
    for (const SwfItem& item : sprite.m_vector->items) write(item.shape.get());
    for (const auto& shape : sprite.m_vector->shapes) write(shape.get());
  }
  sprite.Clear();
  GR_Texture_FreeAll();
  return 0;
}
