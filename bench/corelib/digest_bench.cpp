// Throughput of the engine's MD5, SHA-1 and CRC-32 against OpenSSL's digests and
// zlib's crc32 over the same bytes. The argument is the input size in bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "corelib/digest.h"

namespace {

std::vector<uint8_t> Input(int64_t n) {
  std::mt19937 rng(42);
  std::vector<uint8_t> v(static_cast<size_t>(n));
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Small inputs (ds_map keys, handshakes) and bulk ones (buffer digests).
void Sizes(benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(4096)->Arg(1 << 20); }

void BM_Md5_Engine(benchmark::State& state) {
  std::vector<uint8_t> data = Input(state.range(0));
  for (auto _ : state) {
    MD5Context ctx;
    Md5_Init(&ctx);
    Md5_Update(&ctx, data.data(), int64_t(data.size()));
    Md5_Final(&ctx);
    benchmark::DoNotOptimize(ctx.digest);
  }
  SetBytes(state);
}
BENCHMARK(BM_Md5_Engine)->Apply(Sizes);

// One context fetched up front, so the figure is OpenSSL's hashing, not its
// algorithm lookup.
void DigestBaseline(benchmark::State& state, const EVP_MD* md) {
  std::vector<uint8_t> data = Input(state.range(0));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outLength = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, out, &outLength);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  SetBytes(state);
}

void BM_Md5_Baseline(benchmark::State& state) { DigestBaseline(state, EVP_md5()); }
BENCHMARK(BM_Md5_Baseline)->Apply(Sizes);

void BM_Sha1_Engine(benchmark::State& state) {
  std::vector<uint8_t> data = Input(state.range(0));
  for (auto _ : state) {
    SHA1Context ctx;
    Sha1_Init(&ctx);
    Sha1_Update(&ctx, data.data(), int64_t(data.size()));
    Sha1_Final(&ctx);
    benchmark::DoNotOptimize(ctx.hash);
  }
  SetBytes(state);
}
BENCHMARK(BM_Sha1_Engine)->Apply(Sizes);

void BM_Sha1_Baseline(benchmark::State& state) { DigestBaseline(state, EVP_sha1()); }
BENCHMARK(BM_Sha1_Baseline)->Apply(Sizes);

void BM_Crc32_Engine(benchmark::State& state) {
  std::vector<uint8_t> data = Input(state.range(0));
  CRC32_InitTable();
  for (auto _ : state) benchmark::DoNotOptimize(CRC32_Calc(data.data(), int64_t(data.size())));
  SetBytes(state);
}
BENCHMARK(BM_Crc32_Engine)->Apply(Sizes);

void BM_Crc32_Baseline(benchmark::State& state) {
  std::vector<uint8_t> data = Input(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0L, data.data(), uInt(data.size())));
  SetBytes(state);
}
BENCHMARK(BM_Crc32_Baseline)->Apply(Sizes);

}  // namespace
