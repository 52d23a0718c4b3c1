// Fuzz target: the texture-group and embedded-image chunk readers over
// arbitrary bytes (the bytes are both the chunk body and the whole file), then
// every lookup over what they accepted, so a damaged count, offset or list
// shows as a bad read.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gfx/texture_group.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<uint8_t> image(data, data + size);
  ChunkView view{};
  view.body = image.data();
  view.size = uint32_t(image.size());
  view.image = image.data();
  view.imageSize = uint32_t(image.size());
  if (TextureGroup_LoadChunk(view)) {
    for (int32_t i = 0; i < TextureGroup_Count(); i++) {
      TextureGroupInfo* g = TextureGroup_Get(i);
      int32_t index = -1;
      if (g->name) TextureGroup_FindByName(g->name, &index);
      for (int32_t t : g->textures) TextureGroup_FindByTexture(t);
      TextureGroup_GetStatus(i);
    }
  }
  if (EmbeddedImage_LoadChunk(view)) {
    EmbeddedImage_FindFallback();
    if (const EmbeddedImage* e = EmbeddedImage_Fallback(); e && e->tpe) (void)e->tpe->w;
    EmbeddedImage_Find("a", true);
  }
  TextureGroup_Reset();
  EmbeddedImage_Reset();
  return 0;
}
