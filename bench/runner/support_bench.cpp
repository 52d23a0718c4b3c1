// Throughput of the shared support routines against library baselines over
// the same bytes: base64 against OpenSSL's block encoder and decoder, and the
// stream's inflate against zlib's one-call uncompress. The argument is the
// input size in bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "base/base64.h"
#include "base/stream.h"

namespace {

// Every benchmark here prepares its input and, for the decoders and inflaters, the encoded or
// compressed form outside the timed loop, then times only the conversion. An engine routine and
// its baseline get the same generated bytes for a given size, and both report throughput through
// one helper, so their rates can be compared directly. Base64 decoding and inflating are measured
// in bytes of plain data, not of encoded text or compressed input.
std::vector<uint8_t> Input(int64_t n) {
  // The fixed seed makes the bytes repeat from run to run; without it the two sides of a
  // comparison would work on different data.
  std::mt19937 rng(7);
  std::vector<uint8_t> v(static_cast<size_t>(n));
  for (auto& b : v) b = static_cast<uint8_t>(rng() % 16);  // compressible, like image rows
  return v;
}

void SetBytes(benchmark::State& state) { state.SetBytesProcessed(state.iterations() * state.range(0)); }

// A ds_map key's worth, a save-game buffer, a large buffer.
void Sizes(benchmark::internal::Benchmark* b) { b->Arg(48)->Arg(4096)->Arg(1 << 20); }

void BM_Base64Encode_Engine(benchmark::State& state) {
  const std::vector<uint8_t> data = Input(state.range(0));
  std::vector<char> out(static_cast<size_t>(Base64_EncodedBufferSize(state.range(0))));
  for (auto _ : state) {
    base64_encode(data.data(), state.range(0), out.data(), static_cast<int64_t>(out.size()));
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state);
}
BENCHMARK(BM_Base64Encode_Engine)->Apply(Sizes);

void BM_Base64Encode_Baseline(benchmark::State& state) {
  const std::vector<uint8_t> data = Input(state.range(0));
  std::vector<unsigned char> out(static_cast<size_t>(Base64_EncodedBufferSize(state.range(0))));
  for (auto _ : state) {
    EVP_EncodeBlock(out.data(), data.data(), static_cast<int>(data.size()));
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state);
}
BENCHMARK(BM_Base64Encode_Baseline)->Apply(Sizes);

void BM_Base64Decode_Engine(benchmark::State& state) {
  const std::vector<uint8_t> data = Input(state.range(0));
  // The text comes from the engine's encoder in both decode benchmarks, so both decoders read
  // identical characters.
  std::vector<char> text(static_cast<size_t>(Base64_EncodedBufferSize(state.range(0))));
  base64_encode(data.data(), state.range(0), text.data(), static_cast<int64_t>(text.size()));
  std::vector<uint8_t> out(data.size() + 4);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Base64_DecodeTo(text.data(), out.data(), static_cast<int64_t>(out.size()), false));
  }
  SetBytes(state);
}
BENCHMARK(BM_Base64Decode_Engine)->Apply(Sizes);

void BM_Base64Decode_Baseline(benchmark::State& state) {
  const std::vector<uint8_t> data = Input(state.range(0));
  std::vector<char> text(static_cast<size_t>(Base64_EncodedBufferSize(state.range(0))));
  base64_encode(data.data(), state.range(0), text.data(), static_cast<int64_t>(text.size()));
  // The last byte of the buffer is the terminator and must not be counted, as EVP_DecodeBlock
  // wants a multiple of four characters: 48 bytes encode to 64.
  const int length = static_cast<int>(text.size() - 1);
  // EVP_DecodeBlock writes three bytes for each group of four characters, padding included. 4096
  // bytes become 1366 groups and decode to 4098 bytes, so the buffer needs room past the data's
  // own size.
  std::vector<uint8_t> out(data.size() + 4);
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), length));
  }
  SetBytes(state);
}
BENCHMARK(BM_Base64Decode_Baseline)->Apply(Sizes);

std::vector<uint8_t> Compressed(const std::vector<uint8_t>& data) {
  // compressBound gives the worst case for the buffer; compress then replaces size with the length
  // really written, and the resize cuts off the unused tail.
  uLongf size = compressBound(data.size());
  std::vector<uint8_t> z(size);
  compress(z.data(), &size, data.data(), data.size());
  z.resize(size);
  return z;
}

void BM_Inflate_Engine(benchmark::State& state) {
  const std::vector<uint8_t> z = Compressed(Input(state.range(0)));
  for (auto _ : state) {
    // Both streams are built anew in the timed loop, so their set-up counts towards the engine's
    // figure. The bytes stay owned by z, which outlives them.
    CStream in(0);
    in.Borrow(z.data(), static_cast<int64_t>(z.size()));
    CStream out(0);
    benchmark::DoNotOptimize(in.Inflate(&out));
  }
  SetBytes(state);
}
BENCHMARK(BM_Inflate_Engine)->Apply(Sizes);

// zlib told the output size up front: the best case, one call, no growth.
void BM_Inflate_Baseline(benchmark::State& state) {
  const std::vector<uint8_t> z = Compressed(Input(state.range(0)));
  std::vector<uint8_t> out(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // uncompress reads size as the room available and overwrites it with the length produced, so
    // it is set again for each pass.
    uLongf size = out.size();
    benchmark::DoNotOptimize(uncompress(out.data(), &size, z.data(), z.size()));
  }
  SetBytes(state);
}
BENCHMARK(BM_Inflate_Baseline)->Apply(Sizes);

}  // namespace
