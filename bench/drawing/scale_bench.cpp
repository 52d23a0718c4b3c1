// Drawing at the extremes, on the headless device (batches are filled and
// handed to the device; a 1280 x 720 target):
// - draw_text of 64 KB of text (words and doubled spaces, wrapped at 600)
//   beside string_width of the same text: characters per second, the width
//   measure being the layout's share of the draw;
// - freeing N run-time textures against allocating them (the ratio is the
//   figure: a table walk per free shows as a ratio growing with N);
// - a 32 x 32 sprite frame tiled over the view at scales down to 0.001, and
//   a tiled-centre nine-slice drawn 20000 x 20000 and 1e9 x 1e9: each is one
//   draw, to be compared with a frame's budget (16.7 ms at 60 frames a second);
// - a sprite loaded from an N x N PNG: the resident memory it peaks at while
//   loading, as a multiple of the decoded image (aim: about 2), and the time.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "drawing/nine_slice.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "drawing/text_draw.h"
#include "drawing/text_layout.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/image_decode.h"
#include "gfx/matrix.h"
#include "gfx/present.h"
#include "gfx/png_writer.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"

namespace {

constexpr int kViewW = 1280, kViewH = 720;

// The headless device for the whole run, started on first use.
void Device() {
  static bool started = false;
  if (started) return;
  started = true;
  static GpuHeadlessSink sink{""};
  Image_RegisterDecoders();
  GR_D3D_SetPresentSink(&sink);
  GR_D3D_DisplayBlock() = RunnerDisplayBlock{kViewW, kViewH};
  GR_D3D_SetResetCountdown(0);
  GR_D3D_SetFrameRateLimit(false, 60);
  if (!GR_D3D_Init(nullptr, kViewW, kViewH, 0)) return;
  GR_D3D_BeginFrame();
  GR_SetCullBounds(0, 0, kViewW, kViewH, 0);
}

std::string Text64K() {
  std::string s;
  const char* words[] = {"room", "sprite", "tile", "layer", "view", "font"};
  for (int i = 0; s.size() < 65536; i++) {
    s += words[i % 6];
    s += i % 3 == 0 ? "  " : " ";
  }
  s.resize(65536);
  return s;
}

void BM_DrawText64K(benchmark::State& state) {
  Device();
  const std::string text = Text64K();
  for (auto _ : state) {
    GR_Text_Draw(0, 0, text.c_str(), -1, 600);
    VertexBuilder_Flush();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(text.size()));
}
BENCHMARK(BM_DrawText64K)->Unit(benchmark::kMillisecond);

void BM_StringWidth64K(benchmark::State& state) {
  Device();
  const std::string text = Text64K();
  for (auto _ : state) benchmark::DoNotOptimize(GR_Text_Width(text.c_str(), 600, 0.0f));
  state.SetItemsProcessed(state.iterations() * int64_t(text.size()));
}
BENCHMARK(BM_StringWidth64K)->Unit(benchmark::kMillisecond);

// Framed layout (text elements call it every frame) of the same text.
void BM_TextLayout64K(benchmark::State& state) {
  Device();
  Text_ResolveFont();
  const std::string text = Text64K();
  TextLayout layout;
  for (auto _ : state)
    Text_Layout(text.c_str(), &layout, 600, 1 << 30, 0, true, 0, 0.0f, 0.0f, 0.0f);
  state.SetItemsProcessed(state.iterations() * int64_t(text.size()));
}
BENCHMARK(BM_TextLayout64K)->Unit(benchmark::kMillisecond);

// N textures allocated, then freed in allocation order; the two phases are
// timed apart, so free / allocate is the figure.
void AllocFree(benchmark::State& state, bool timeFree) {
  Device();
  const int n = int(state.range(0));
  std::vector<int> ids(static_cast<size_t>(n), -1);
  for (auto _ : state) {
    if (timeFree) state.PauseTiming();
    for (int i = 0; i < n; i++) ids[size_t(i)] = GR_Texture_AddFromBlob(nullptr, 0, false);
    if (timeFree) state.ResumeTiming();
    if (!timeFree) state.PauseTiming();
    for (int i = 0; i < n; i++) GR_Texture_Free(ids[size_t(i)]);
    if (!timeFree) state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
void BM_TextureAllocate(benchmark::State& state) { AllocFree(state, false); }
void BM_TextureFree(benchmark::State& state) { AllocFree(state, true); }
BENCHMARK(BM_TextureAllocate)->Arg(1024)->Arg(16384)->Arg(81920);
BENCHMARK(BM_TextureFree)->Arg(1024)->Arg(16384)->Arg(81920);

// A 32 x 32 sprite frame tiled both ways over the view; the argument is
// 1 / scale.
void BM_TiledSprite(benchmark::State& state) {
  Device();
  static int tex = -1;
  if (tex < 0) {
    std::vector<uint32_t> px(32 * 32, 0xFF3080FFu);
    tex = GR_Texture_CreateFromPixels(32, 32, reinterpret_cast<uint8_t*>(px.data()), px.size() * 4, 6, 0);
  }
  TPE entry{0, 0, 32, 32, 0, 0, 32, 32, 32, 32, int16_t(tex)};
  const float scale = 1.0f / float(state.range(0));
  for (auto _ : state) {
    GR_TPE_DrawTiled(&entry, 0, 0, 3, 5, scale, scale, true, true, 0, 0, 0, 0, 0xFFFFFF, 1.0f);
    VertexBuilder_Flush();
  }
}
BENCHMARK(BM_TiledSprite)->Arg(1)->Arg(100)->Arg(333)->Arg(1000)->Unit(benchmark::kMillisecond);

// A 32 x 32 sprite with 8-pixel borders and a tiled centre and edges, drawn
// at the given size from the view's corner.
void BM_NineSliceTiled(benchmark::State& state) {
  Device();
  static int index = -1;
  if (index < 0) {
    std::vector<uint8_t> px(32 * 32 * 4, 200);
    index = Sprite_CreateNew(nullptr);
    Sprite_Get(index)->LoadFromPixels(px.data(), 32, 32, 1, COLLISION_RECTANGLE, false, false, 0, 0, true);
  }
  CSprite* s = Sprite_Get(index);
  CNineSliceData slice;
  slice.left = slice.top = slice.right = slice.bottom = 8;
  slice.enabled = true;
  for (int32_t& m : slice.tileMode) m = NINESLICE_REPEAT;
  slice.MarkDirty();
  const float size = float(state.range(0));
  for (auto _ : state) {
    slice.Draw(0, 0, size, size, 0, 0xFFFFFF, 1.0f, 0, s, true);
    VertexBuilder_Flush();
  }
}
BENCHMARK(BM_NineSliceTiled)->Arg(640)->Arg(20000)->Arg(1000000000)->Unit(benchmark::kMillisecond);

// A status line of this process (kB), e.g. "VmRSS:" or "VmHWM:".
int64_t StatusKb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, key.size(), key) == 0) return std::stoll(line.substr(key.size()));
  return -1;
}

void BM_LoadLargePng(benchmark::State& state) {
  Device();
  const int side = int(state.range(0));
  std::vector<uint8_t> png;
  {
    std::vector<uint8_t> px(size_t(side) * size_t(side) * 4);
    for (size_t i = 0; i < px.size(); i++) px[i] = uint8_t((i * 7) >> 12);
    Png_Encode(px.data(), side, side, &png);
  }
  const double decoded = double(side) * double(side) * 4;
  double peak = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the high-water mark restarts from now
    const int64_t before = StatusKb("VmRSS:");
    {
      CSprite sprite;
      sprite.LoadFromImageData(png.data(), int32_t(png.size()), 1, COLLISION_RECTANGLE, false, false, 0, 0, true);
    }
    peak = double(StatusKb("VmHWM:") - before) * 1024.0 / decoded;
  }
  state.counters["peak_x_decoded"] = peak;
}
BENCHMARK(BM_LoadLargePng)->Arg(4096)->Arg(16384)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
