// The frame unpacker: cutting one receive of many small framed messages into
// messages, against a baseline loop that only walks the length fields of the
// same bytes (the least any unpacker must do). The argument is the message count.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/console.h"
#include "io/socket.h"

namespace {

std::vector<uint8_t> Stream(int64_t count) {
  std::vector<uint8_t> out;
  for (int64_t i = 0; i < count; ++i) {
    const uint32_t payload = static_cast<uint32_t>(16 + i % 48);
    const uint32_t words[3] = {kFrameSignature, kFrameHeaderSize, payload};
    const size_t at = out.size();
    out.resize(at + kFrameHeaderSize + payload, 'p');
    std::memcpy(out.data() + at, words, sizeof words);  // little-endian host
  }
  return out;
}

void BM_Unpack_Engine(benchmark::State& state) {
  const std::vector<uint8_t> bytes = Stream(state.range(0));
  qzSocket socket(eSocketType_tcp, kSocketMessageLimit);
  for (auto _ : state) {
    const uint8_t* position = bytes.data();
    const uint8_t* end = position + bytes.size();
    const uint8_t* message = nullptr;
    int32_t length = 0;
    int64_t total = 0;
    while (UnpackVDR(&socket, &position, &end, &message, &length)) total += length;
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Unpack_Engine)->Arg(64)->Arg(4096);

void BM_Unpack_Baseline(benchmark::State& state) {
  const std::vector<uint8_t> bytes = Stream(state.range(0));
  for (auto _ : state) {
    size_t at = 0;
    int64_t total = 0;
    while (at + kFrameHeaderSize <= bytes.size()) {
      uint32_t payload;
      std::memcpy(&payload, bytes.data() + at + 8, 4);
      total += payload;
      at += kFrameHeaderSize + payload;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Unpack_Baseline)->Arg(64)->Arg(4096);

}  // namespace
