// Fuzzes buffer decompression and base64 decoding with any bytes: the input
// is both a zlib stream in a buffer and a base64 text.
#include <cstring>
#include <string>

#include "base/console.h"
#include "core/memory_manager.h"
#include "corelib/buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DummyConsole quiet;
  g_pDebugConsole = &quiet;
  Buffer_Standard stream(static_cast<uint32_t>(size), buffer_fixed, 1);
  if (size > 0) std::memcpy(stream.m_data, data, size);
  stream.m_usedSize = static_cast<uint32_t>(size);
  int64_t length = 0;
  if (uint8_t* out = stream.Decompress(&length)) MEM_FREE(out);

  const std::string text(reinterpret_cast<const char*>(data), size);
  Buffer_Standard ring(7, buffer_wrap, 1);
  ring.Base64Decode(text.c_str(), static_cast<int64_t>(size % 11) - 3, -1);
  Buffer_Standard grown(0, buffer_grow, 1);
  grown.InitEmpty();
  grown.Base64Decode(text.c_str(), 5, static_cast<int64_t>(size % 5) - 1);
  return 0;
}
