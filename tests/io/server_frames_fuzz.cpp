// Fuzzes the server's WebSocket frame reader: the first byte picks the size
// limit, the rest is cut into receives at every 0xFF 0xFE pair. Every message
// handed out must lie inside the receive or one of the socket's own blocks and
// within the limit, and every call that hands one out must use up input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/console.h"
#include "io/server.h"
#include "io/socket.h"

namespace {
bool Inside(const uint8_t* p, int32_t n, const uint8_t* start, size_t size) {
  return n >= 0 && (n == 0 || (p >= start && p + n <= start + size));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DummyConsole quiet;
  g_pReleaseConsole = &quiet;
  if (size < 1) return 0;
  // A socket with no system handle: answers (pongs, closes) fail quietly.
  qzSocket s(eSocketType_ws, 1 + data[0] * 64);
  s.state = 2;
  data += 1;
  size -= 1;
  size_t start = 0;
  while (start <= size && !s.closing) {
    size_t stop = start;
    while (stop + 1 < size && !(data[stop] == 0xFF && data[stop + 1] == 0xFE)) ++stop;
    if (stop + 1 >= size) stop = size;
    const size_t n = stop - start;
    std::unique_ptr<uint8_t[]> block(new uint8_t[n + 1]);
    if (n > 0) std::memcpy(block.get(), data + start, n);
    uint8_t* position = block.get();
    uint8_t* end = position + n;
    const uint8_t* message = nullptr;
    int32_t length = 0;
    bool text = false;
    size_t calls = 0;
    while (UnpackWebSocket(&s, &position, &end, &message, &length, &text)) {
      const bool ok = Inside(message, length, block.get(), n) ||
                      Inside(message, length, s.pendingWebSocket.data(), s.pendingWebSocket.size()) ||
                      Inside(message, length, s.partialMessage.data(), s.partialMessage.size());
      if (!ok || length > s.messageSizeLimit || ++calls > size + 2) abort();
    }
    start = stop + 2;
  }
  return 0;
}
