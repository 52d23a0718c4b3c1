// Fonts. Measure: the width of a 64-character line through the font's glyph
// lookup (binary search, U+25AF fallback, kerning search, per-glyph
// truncation), against a baseline that sums advances from a flat table.
// Glyph hits: looking up already cached glyphs of a file font with loading on
// (the per-glyph step of drawing), against a hash map from character to record.
// Wrap: splitting a paragraph at a width, against a loop that only finds its
// spaces. The argument is the number of glyphs in the font (wrapping uses
// the built-in font).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/console.h"
#include "drawing/font.h"
#include "drawing/text_layout.h"

namespace {

// A font of `count` glyphs from 32 on, advances 5..12, a kerning pair on every fourth.
std::unique_ptr<CFontVD> MakeFont(int count) {
  auto f = std::make_unique<CFontVD>();
  for (int i = 0; i < count; i++) {
    const bool kerned = i % 4 == 0;
    auto block = std::make_unique<uint8_t[]>(sizeof(FontGlyph) + (kerned ? sizeof(KerningPair) : 0));
    FontGlyph g{uint16_t(32 + i), 0, 0, 6, 10, int16_t(5 + i % 8), 0, 0, int16_t(kerned ? 1 : 0)};
    std::memcpy(block.get(), &g, sizeof g);
    if (kerned) {
      KerningPair p{int16_t('a'), -1};
      std::memcpy(block.get() + sizeof g, &p, sizeof p);
    }
    f->m_glyphs.push_back(reinterpret_cast<FontGlyph*>(block.get()));
    f->m_glyphBlocks.push_back(std::move(block));
  }
  f->m_lineHeight = 10;
  return f;
}

std::vector<uint32_t> Line() {
  std::vector<uint32_t> line;
  for (int i = 0; i < 64; i++) line.push_back(uint32_t('a' + i % 26));
  line.push_back(0);
  return line;
}

void Sizes(benchmark::internal::Benchmark* b) { b->Arg(96)->Arg(4096); }

void BM_Measure_Engine(benchmark::State& state) {
  auto font = MakeFont(int(state.range(0)));
  auto line = Line();
  for (auto _ : state) benchmark::DoNotOptimize(font->MeasureLine(line.data(), 0.0f));
}
BENCHMARK(BM_Measure_Engine)->Apply(Sizes);

void BM_Measure_Baseline(benchmark::State& state) {
  auto font = MakeFont(int(state.range(0)));
  std::vector<int16_t> shifts(0x10000, 0);
  for (const FontGlyph* g : font->m_glyphs) shifts[g->ch] = g->shift;
  auto line = Line();
  for (auto _ : state) {
    int32_t w = 0;
    for (const uint32_t* p = line.data(); *p; p++) w += shifts[*p & 0xFFFF];
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_Measure_Baseline)->Apply(Sizes);

void BM_GlyphHits_Engine(benchmark::State& state) {
  auto font = MakeFont(int(state.range(0)));
  // A file font's slot table with every glyph counted as cached (positions set).
  font->m_slots.assign(font->m_glyphs.size(), -1);
  for (FontGlyph* g : font->m_glyphs) g->x = g->y = 1;
  auto line = Line();
  for (auto _ : state)
    for (const uint32_t* p = line.data(); *p; p++) benchmark::DoNotOptimize(font->GetGlyph(int32_t(*p), true));
}
BENCHMARK(BM_GlyphHits_Engine)->Apply(Sizes);

void BM_GlyphHits_Baseline(benchmark::State& state) {
  auto font = MakeFont(int(state.range(0)));
  std::unordered_map<uint32_t, FontGlyph*> map;
  for (FontGlyph* g : font->m_glyphs) map[g->ch] = g;
  auto line = Line();
  for (auto _ : state)
    for (const uint32_t* p = line.data(); *p; p++) benchmark::DoNotOptimize(map.find(*p));
}
BENCHMARK(BM_GlyphHits_Baseline)->Apply(Sizes);

std::string Paragraph() {
  std::string text;
  for (int i = 0; i < 200; i++) text += (i % 7 == 0) ? "wrapping " : "text ";
  return text;
}

void BM_Wrap_Engine(benchmark::State& state) {
  static DummyConsole quiet;
  g_pDebugConsole = &quiet;
  Text_ResolveFont();  // the built-in font
  std::string text = Paragraph();
  for (auto _ : state) {
    TextLayout layout;
    Text_Layout(text.c_str(), &layout, 300, 100000, 0, true, 0, 0, 0, 0);
    benchmark::DoNotOptimize(layout.lines.size());
  }
  Text_Shutdown();
}
BENCHMARK(BM_Wrap_Engine)->Arg(96);

void BM_Wrap_Baseline(benchmark::State& state) {
  std::string text = Paragraph();
  for (auto _ : state) {
    std::vector<size_t> spaces;
    for (size_t i = 0; i < text.size(); i++)
      if (text[i] == ' ') spaces.push_back(i);
    benchmark::DoNotOptimize(spaces.data());
  }
}
BENCHMARK(BM_Wrap_Baseline)->Arg(96);

}  // namespace
