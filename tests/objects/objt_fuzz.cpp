// Fuzzes the OBJT reader: the input is the whole image and the chunk body at
// once (offsets in records count from its start), with the bytecode version
// taken from the first byte. A load may be refused; it must never read outside
// the image, loop forever on a parent chain, or leave a half-built table.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/console.h"
#include "core/code.h"
#include "objects/event_dispatch.h"
#include "objects/object_class.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DummyConsole quiet;
  g_pReleaseConsole = g_pDebugConsole = &quiet;
  if (size < 1) return 0;
  Code_SetCompiledMode(false);
  const int32_t version = data[0] % 20;
  std::vector<uint8_t> image(data + 1, data + size);
  const uint32_t imageSize = static_cast<uint32_t>(image.size());
  if (Object_Load(image.data(), imageSize, image.data(), imageSize, version)) {
    ObjectLists_Build();
    // Every class's ancestor walk ends.
    Object_ForEach([](CObjectClass* c) { c->HasAncestor(-1); });
    ObjectLists_Free();
  }
  Object_FreeAll();
  return 0;
}
