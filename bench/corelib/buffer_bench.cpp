// Typed buffer writes and reads of u8, s32, f64 and texts, in bytes per second,
// against memcpy of the same bytes (the physical limit). Each benchmark also
// times that memcpy itself and reports "x_memcpy": how many times slower the
// typed path is.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "corelib/buffer.h"

namespace {

// Values per iteration: enough that the per-iteration overhead vanishes.
constexpr int kValues = 4096;

// Seconds per byte of memcpy over `bytes` bytes, measured over many rounds.
double MemcpySecondsPerByte(size_t bytes) {
  std::vector<uint8_t> from(bytes, 1);
  std::vector<uint8_t> to(bytes);
  constexpr int kRounds = 2000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / (static_cast<double>(bytes) * kRounds);
}

RValue ValueFor(int type) {
  RValue v{};
  if (type == buffer_string) {
    RValue_CreateString(&v, "a short text value");
  } else {
    RValue_FromReal(&v, 123.0);
  }
  return v;
}

size_t BytesPerValue(int type) { return type == buffer_string ? 19 : static_cast<size_t>(Buffer_TypeSize(type)); }

// `spent`: the wall time of the timed loop.
void Report(benchmark::State& state, size_t bytesPerIteration, std::chrono::duration<double> spent) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytesPerIteration));
  const double ours = spent.count() / static_cast<double>(state.iterations());
  const double memcpyTime = MemcpySecondsPerByte(bytesPerIteration) * static_cast<double>(bytesPerIteration);
  state.counters["x_memcpy"] = ours / memcpyTime;
}

void BM_BufferWrite(benchmark::State& state) {
  const int type = static_cast<int>(state.range(0));
  const size_t bytes = BytesPerValue(type) * kValues;
  IBuffer buffer(static_cast<uint32_t>(bytes), buffer_fixed, 1);
  RValue value = ValueFor(type);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    buffer.Seek(0, 0);
    for (int i = 0; i < kValues; ++i) buffer.Write(type, &value);
    benchmark::DoNotOptimize(buffer.m_data);
  }
  const auto spent = std::chrono::steady_clock::now() - start;
  RValue_FreeIfCounted(&value);
  Report(state, bytes, spent);
}
BENCHMARK(BM_BufferWrite)->Arg(buffer_u8)->Arg(buffer_s32)->Arg(buffer_f64)->Arg(buffer_string);

void BM_BufferRead(benchmark::State& state) {
  const int type = static_cast<int>(state.range(0));
  const size_t bytes = BytesPerValue(type) * kValues;
  IBuffer buffer(static_cast<uint32_t>(bytes), buffer_fixed, 1);
  RValue value = ValueFor(type);
  for (int i = 0; i < kValues; ++i) buffer.Write(type, &value);
  RValue_FreeIfCounted(&value);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    buffer.Seek(0, 0);
    for (int i = 0; i < kValues; ++i) {
      RValue out{};
      buffer.Read(type, &out);
      benchmark::DoNotOptimize(out);
      RValue_FreeIfCounted(&out);
    }
  }
  Report(state, bytes, std::chrono::steady_clock::now() - start);
}
BENCHMARK(BM_BufferRead)->Arg(buffer_u8)->Arg(buffer_s32)->Arg(buffer_f64)->Arg(buffer_string);

void BM_Memcpy(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> from(bytes, 1);
  std::vector<uint8_t> to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Memcpy)->Arg(kValues)->Arg(kValues * 8);

}  // namespace
