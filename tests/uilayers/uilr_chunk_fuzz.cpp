// Fuzzes the UILR chunk reader: the input is the whole image, whose body starts
// at byte 8 (after a tag and a length), so node offsets can point anywhere in
// it. Every layer built is laid out and placed, then destroyed.
#include <cstring>
#include <memory>

#include "base/thread_check.h"
#include "core/error.h"
#include "uilayers/flex_registry.h"
#include "uilayers/ui_layer.h"
#include "uilayers/uilr_chunk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8 || size > (1u << 20)) return 0;
  Thread_MarkMain();
  Error_SetSuppressed(true);
  std::unique_ptr<uint8_t[]> image(new uint8_t[size]);
  std::memcpy(image.get(), data, size);
  ChunkView view{Chunk_Tag("UILR"), image.get() + 8, static_cast<uint32_t>(size - 8), image.get(),
                 static_cast<uint32_t>(size)};
  UILayer_ReadChunk(view);
  for (vd::uilayer::UILayer* layer : vd::uilayer::UILayer_All()) layer->Layout({0, 0, 640, 480}, 4);
  vd::uilayer::UILayer_DestroyAll();
  UILayer_ForgetChunk();
  FlexPanel_Shutdown();
  return 0;
}
