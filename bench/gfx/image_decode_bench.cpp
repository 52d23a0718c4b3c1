// Decoding a 1024 x 1024 quick image from memory: a noisy picture (mostly
// literal pixels and small differences) and a flat one (long runs). The
// figure is the time a decode takes; each image is decoded once per load.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "base/console.h"
#include "gfx/image_decode.h"

namespace {

constexpr int kSide = 1024;

std::vector<uint8_t> Header(int w, int h) {
  return {'f', 'i', 'o', 'q', uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8), 0, 0, 0, 0};
}

// Alternates literal pixels, small differences and short runs, as a
// photograph-like picture does.
std::vector<uint8_t> Noisy() {
  std::vector<uint8_t> out = Header(kSide, kSide);
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  size_t pixels = 0;
  while (pixels < size_t(kSide) * kSide) {
    const uint32_t r = next();
    switch (r % 4) {
      case 0:
        out.insert(out.end(), {0xFF, uint8_t(r >> 8), uint8_t(r >> 16), uint8_t(r >> 24), 255});
        pixels++;
        break;
      case 1:
        out.push_back(uint8_t(0x80 | ((r >> 8) & 0x3F)));  // small difference
        pixels++;
        break;
      case 2:
        out.insert(out.end(), {uint8_t(0xC0 | ((r >> 8) & 0x1F)), uint8_t(r >> 16)});  // larger difference
        pixels++;
        break;
      default:
        out.push_back(uint8_t(0x40 | ((r >> 8) & 7)));  // a run of up to 8
        pixels += ((r >> 8) & 7) + 1;
        break;
    }
  }
  return out;
}

std::vector<uint8_t> Flat() {
  std::vector<uint8_t> out = Header(kSide, kSide);
  out.insert(out.end(), {0xFF, 10, 20, 30, 255});
  for (size_t pixels = 1; pixels < size_t(kSide) * kSide; pixels += 8224) out.insert(out.end(), {0x7F, 0xFF});
  return out;
}

void Decode(benchmark::State& state, const std::vector<uint8_t>& image) {
  static DummyConsole quiet;
  g_pDebugConsole = &quiet;
  for (auto _ : state) {
    int w = 0, h = 0;
    uint8_t* p = Image_DecodeQOI(image.data(), int32_t(image.size()), &w, &h);
    if (!p) state.SkipWithError("the image did not decode");
    benchmark::DoNotOptimize(p);
    Image_FreePixels(p);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kSide * kSide);
}

void BM_QuickImageNoisy(benchmark::State& state) {
  static const std::vector<uint8_t> image = Noisy();
  Decode(state, image);
}
BENCHMARK(BM_QuickImageNoisy)->Unit(benchmark::kMillisecond);

void BM_QuickImageFlat(benchmark::State& state) {
  static const std::vector<uint8_t> image = Flat();
  Decode(state, image);
}
BENCHMARK(BM_QuickImageFlat)->Unit(benchmark::kMillisecond);

}  // namespace
