// Fuzzes the frame unpacker: the input picks the socket kind and the size limit,
// then is cut into receives at every 0xFF 0xFE pair. Every message handed out
// must lie inside the receive or the socket's pending block, and every call
// that hands one out must use up input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/console.h"
#include "io/socket.h"

namespace {
bool Inside(const uint8_t* p, int32_t n, const uint8_t* start, size_t size) {
  return n >= 0 && p >= start && p + n <= start + size;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DummyConsole quiet;
  g_pReleaseConsole = &quiet;
  if (size < 2) return 0;
  static const int32_t kTypes[] = {eSocketType_tcp, eSocketType_udp, eSocketType_ws};
  qzSocket s(kTypes[data[0] % 3], 1 + data[1] * 4);
  s.raw = (data[0] & 0x80) != 0 && s.type != eSocketType_udp;
  data += 2;
  size -= 2;
  size_t start = 0;
  while (start <= size) {
    size_t stop = start;
    while (stop + 1 < size && !(data[stop] == 0xFF && data[stop + 1] == 0xFE)) ++stop;
    if (stop + 1 >= size) stop = size;
    const size_t n = stop - start;
    std::unique_ptr<uint8_t[]> block(new uint8_t[n + 1]);
    if (n > 0) std::memcpy(block.get(), data + start, n);
    const uint8_t* position = block.get();
    const uint8_t* end = position + n;
    const uint8_t* message = nullptr;
    int32_t length = 0;
    // Every message uses up at least one byte of what has arrived so far.
    size_t calls = 0;
    while (UnpackVDR(&s, &position, &end, &message, &length)) {
      const bool ok = Inside(message, length, block.get(), n) ||
                      Inside(message, length, s.pendingFrame.data(), s.pendingFrame.size());
      if (!ok || ++calls > size + 2) abort();
      if (Socket_IsDatagramType(s.type)) break;
    }
    start = stop + 2;
  }
  return 0;
}
