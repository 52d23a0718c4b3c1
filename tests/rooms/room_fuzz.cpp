// Fuzzes the ROOM reader: the input is the whole image and the chunk body at
// once (offsets in records count from its start), with the bytecode version
// taken from the first byte. A load may be refused; it must never read outside
// the image, and a refused load leaves the room table empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/console.h"
#include "core/error.h"
#include "rooms/room.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DummyConsole quiet;
  g_pReleaseConsole = g_pDebugConsole = &quiet;
  Error_SetObserver([](const char*) {});
  if (size < 1) return 0;
  const int32_t version = data[0] % 20;
  std::vector<uint8_t> image(data + 1, data + size);
  const uint32_t imageSize = static_cast<uint32_t>(image.size());
  if (!Room_LoadChunk(image.data(), imageSize, image.data(), imageSize, version, 60.0f)) {
    if (Room_Count() != 0) std::abort();
  } else {
    // Every layer's element list is whole, and coded tile data decodes.
    for (int32_t i = 0; i < Room_Count(); ++i) {
      const CRoom* room = Room_Get(i);
      if (!room) continue;
      for (CLayer* l = room->firstLayer; l; l = l->next) {
        int32_t n = 0;
        for (LayerElementBase* e = l->first; e; e = e->next) {
          ++n;
          if (e->Kind() == LayerElementKind::kTilemap) {
            auto* t = static_cast<LayerTilemapElement*>(e);
            std::vector<uint32_t> cells;
            if (!Tilemap_Unpack(t->packed.data(), t->packed.size(), t->width, t->height, cells)) std::abort();
          }
        }
        if (n != l->count) std::abort();
      }
    }
  }
  RoomTable_Clear();
  return 0;
}
