// Reliable UDP receiving from a full table of senders: each datagram costs a
// sender look-up and, once the overall bound on remembered numbers is reached,
// forgetting the oldest number of any sender. A sender forging source ports
// fills the table, so neither step may walk it.
//   BM_Rely_FullTable: every sender known, the overall bound reached.
//   BM_Rely_NewSenders: every datagram from a sender not in the full table.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/console.h"
#include "corelib/digest.h"
#include "io/reliable.h"
#include "io/socket.h"

namespace {

struct Quiet : tagIConsole {
  void Output(const char*, ...) override {}
};

std::vector<uint8_t> Packet(uint32_t sequence) {
  std::vector<uint8_t> p(kRelyHeaderSize + 1, 'm');
  const uint32_t words[2] = {kRelyData, sequence};
  for (int w = 0; w < 2; ++w) {
    for (int i = 0; i < 4; ++i) p[4 + 4 * w + i] = static_cast<uint8_t>(words[w] >> (8 * i));
  }
  const uint32_t crc = CRC32_Calc(p.data() + 4, static_cast<int64_t>(p.size()) - 4);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(crc >> (8 * i));
  return p;
}

bool Feed(qzSocket* socket, uint32_t sequence, int32_t port) {
  const std::vector<uint8_t> p = Packet(sequence);
  const uint8_t* message = nullptr;
  int32_t length = 0;
  return Rely_Unpack(socket, p.data(), static_cast<int32_t>(p.size()), "127.0.0.1", port, &message, &length);
}

void BM_Rely_FullTable(benchmark::State& state) {
  Quiet quiet;
  tagIConsole* const saved = g_pReleaseConsole;
  g_pReleaseConsole = &quiet;
  Rely_Reset();
  qzSocket socket(eSocketType_udp, 1 << 16);  // never opened: acknowledgements go nowhere
  const uint32_t senders = static_cast<uint32_t>(kRelyPeerLimit);
  uint32_t sequence = 1;
  const size_t fill = kRelyTotalMemoryLimit + senders;
  for (size_t n = 0; n < fill; ++n) Feed(&socket, sequence++, 20000 + static_cast<int32_t>(n % senders));
  uint32_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Feed(&socket, sequence++, 20000 + static_cast<int32_t>(next)));
    next = (next + 1) % senders;
  }
  state.SetItemsProcessed(state.iterations());
  Rely_Reset();
  g_pReleaseConsole = saved;
}
BENCHMARK(BM_Rely_FullTable);

void BM_Rely_NewSenders(benchmark::State& state) {
  Quiet quiet;
  tagIConsole* const saved = g_pReleaseConsole;
  g_pReleaseConsole = &quiet;
  Rely_Reset();
  qzSocket socket(eSocketType_udp, 1 << 16);
  uint32_t sequence = 1;
  int32_t port = 1;
  for (size_t n = 0; n < kRelyPeerLimit; ++n) Feed(&socket, sequence++, port++);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Feed(&socket, sequence++, port));
    port = port % 65535 + 1;
  }
  state.SetItemsProcessed(state.iterations());
  Rely_Reset();
  g_pReleaseConsole = saved;
}
BENCHMARK(BM_Rely_NewSenders);

}  // namespace
