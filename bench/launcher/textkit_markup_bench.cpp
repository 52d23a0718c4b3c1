// The text kit against the engine's own text drawing, on the software device
// with the launcher's own font: parsing, laying out and drawing 64 KB of mixed
// markup (colours, effects, scales, escaped brackets) with the backend over the
// engine's modules, as a ratio to drawing the same glyphs as one plain text.
// A second ratio is the cached element drawn again (what a redraw costs).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>

#include "drawing/font.h"
#include "platform/gpu/gpu_present.h"
#include "drawing/text_draw.h"
#include "drawing/text_layout.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "launcher/recipe/launcher_data.h"
#include "launcher/textkit/builtin_backend.h"
#include "launcher/textkit/textkit.h"
#include "runner/texture_pages.h"
#include "support/headless_gpu.h"

namespace {

// The size of news the launcher accepts at most.
constexpr size_t kMarkupBytes = 64 * 1024;

ChunkView FindChunk(std::vector<uint8_t>& image, const char* tag) {
  size_t at = 8;
  while (at + 8 <= image.size()) {
    uint32_t size;
    std::memcpy(&size, &image[at + 4], 4);
    if (std::memcmp(&image[at], tag, 4) == 0) {
      ChunkView view{};
      std::memcpy(&view.tag, &image[at], 4);
      view.body = &image[at + 8];
      view.size = size;
      view.image = image.data();
      view.imageSize = static_cast<uint32_t>(image.size());
      return view;
    }
    at += 8 + size;
  }
  return ChunkView{};
}

int32_t AddPage(const TexturePage& page) { return Texture_AddPage(page.blob, page.blobSize); }

// Markup and the same text with its tags taken out.
struct Texts {
  std::string markup, plain;
};

Texts MakeTexts() {
  Texts t;
  for (int i = 0; t.markup.size() < kMarkupBytes; ++i) {
    t.markup += "[c_yellow]Line " + std::to_string(i) + "[/c] of the [wave]news[/wave], [scale,1.5]big[/s] and " +
                "[alpha,0.5]quiet[/a] [[" + std::to_string(i % 7) + "] words.\n";
  }
  for (size_t i = 0; i < t.markup.size(); ++i) {
    if (t.markup[i] == '[' && i + 1 < t.markup.size() && t.markup[i + 1] == '[') {
      t.plain += '[';
      ++i;
    } else if (t.markup[i] == '[') {
      i = t.markup.find(']', i);
    } else {
      t.plain += t.markup[i];
    }
  }
  return t;
}

struct World {
  GpuHeadlessSink sink{""};
  std::vector<uint8_t> image;
  bool ok = false;

  World() {
    if (!HeadlessGpu_Start(&sink, 800, 500)) return;
    packer::DataFile file;
    std::string error;
    if (!LauncherData_Build(&file, &error)) return;
    const packer::PackResult packed = file.Build();
    if (!packed.Ok()) return;
    image = packed.image;
    TexturePages_SetTextureHook(AddPage);
    if (!TPAG_Load(FindChunk(image, "TPAG")) || !TXTR_Load(FindChunk(image, "TXTR"))) return;
    if (!Font_LoadChunk(FindChunk(image, "FONT"), 17)) return;
    TextKit_BuiltinBackend().Forget();
    TextKit_SetBackend(&TextKit_BuiltinBackend());
    TextKit_Reset();
    TextKit_Start();
    GR_Text_SetFont(0);
    GR_D3D_BeginFrame();
    ok = true;
  }
};

World& TheWorld() {
  static World world;
  return world;
}

void BM_MarkupAgainstPlainText(benchmark::State& state) {
  World& world = TheWorld();
  if (!world.ok) {
    state.SkipWithError("the headless device or the launcher's font did not start");
    return;
  }
  const Texts texts = MakeTexts();
  double plain = 0, markup = 0, cached = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    GR_Text_DrawColour(0, 0, texts.plain.c_str(), -1, -1, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 1.0f);
    VertexBuilder_Flush();
    const auto t1 = std::chrono::steady_clock::now();
    // A new element: parsed, laid out and drawn.
    TextKit_Reset();
    TextKit_Start();
    TextKitElement& element = TextKit_Element(texts.markup, "bench");
    element.StartingFormat("fnt_main", 0xFFFFFF);
    element.Draw(0, 0);
    VertexBuilder_Flush();
    const auto t2 = std::chrono::steady_clock::now();
    element.Draw(0, 0);
    VertexBuilder_Flush();
    const auto t3 = std::chrono::steady_clock::now();
    plain += std::chrono::duration<double>(t1 - t0).count();
    markup += std::chrono::duration<double>(t2 - t1).count();
    cached += std::chrono::duration<double>(t3 - t2).count();
  }
  state.counters["plain_ms"] = plain / state.iterations() * 1e3;
  state.counters["markup_ms"] = markup / state.iterations() * 1e3;
  state.counters["ratio"] = plain > 0 ? markup / plain : 0;
  state.counters["cached_ratio"] = plain > 0 ? cached / plain : 0;
}
BENCHMARK(BM_MarkupAgainstPlainText)->Unit(benchmark::kMillisecond);

}  // namespace
