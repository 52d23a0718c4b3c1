// Fuzzes the reliable-datagram unwrapper with packets from outside. The input
// is cut into datagrams at every 0xFF 0xFE pair; the first byte of each picks
// one of four senders and whether its checksum is made right (so the fuzzer
// reaches past the check). A few packets are queued first so acknowledgements
// have something to settle. Every message handed out must lie inside its
// datagram after the header of its kind; a numbered message from one sender is
// handed out at most once; an unwrapping never adds to the resend queue.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/console.h"
#include "corelib/digest.h"
#include "io/reliable.h"
#include "io/socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DummyConsole quiet;
  g_pReleaseConsole = &quiet;
  Rely_Reset();
  qzSocket socket(eSocketType_udp, 1 << 16);  // never opened: every send fails and is queued
  const uint8_t payload[3] = {1, 2, 3};
  for (int i = 0; i < 4; ++i) Rely_Send(&socket, "127.0.0.1", 7000 + i % 2, payload, sizeof payload);
  static const char* const kSenders[] = {"127.0.0.1", "127.0.0.2"};
  std::set<std::tuple<int, int, uint32_t>> delivered;
  size_t start = 0;
  while (start <= size) {
    size_t stop = start;
    while (stop + 1 < size && !(data[stop] == 0xFF && data[stop + 1] == 0xFE)) ++stop;
    if (stop + 1 >= size) stop = size;
    if (stop > start) {
      const uint8_t pick = data[start];
      std::vector<uint8_t> datagram(data + start + 1, data + stop);
      if ((pick & 0x80) != 0 && datagram.size() >= 4) {
        const uint32_t crc = CRC32_Calc(datagram.data() + 4, static_cast<int64_t>(datagram.size()) - 4);
        std::memcpy(datagram.data(), &crc, 4);  // little-endian host, as the wire
      }
      const int senderIndex = pick & 1;
      const int port = 7000 + ((pick >> 1) & 1);
      const size_t queuedBefore = Rely_QueuedCount();
      const uint8_t* message = nullptr;
      int32_t length = -1;
      const bool got = Rely_Unpack(&socket, datagram.data(), static_cast<int32_t>(datagram.size()),
                                   kSenders[senderIndex], port, &message, &length);
      if (Rely_QueuedCount() > queuedBefore) abort();
      if (got) {
        const uint8_t kind = datagram[4];
        const size_t header = kind == kRelyData ? kRelyHeaderSize : 8;
        if (kind != kRelyData && kind != kRelyPlain) abort();
        if (message != datagram.data() + header || length < 0 ||
            static_cast<size_t>(length) != datagram.size() - header) {
          abort();
        }
        if (kind == kRelyData) {
          uint32_t sequence = 0;
          std::memcpy(&sequence, datagram.data() + 8, 4);
          if (!delivered.insert({senderIndex, port, sequence}).second) abort();  // a second delivery
        }
      }
      if ((pick & 0x40) != 0) Rely_Update();
    }
    start = stop + 2;
  }
  Rely_ForgetSocket(&socket);
  if (Rely_QueuedCount() != 0 || Rely_PendingAckCount() != 0) abort();
  return 0;
}
