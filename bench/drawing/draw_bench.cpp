// Cost of the immediate-mode shapes on the CPU side (no device: the batch is
// filled and emptied, nothing is rasterised), against writing the same
// vertices with a plain loop into a vector (the floor for the same bytes):
// - filled rectangles (6 textured vertices each) and filled circles at
//   precision 24 (72 untextured vertices each), 10,000 per iteration;
// - corner colours of a textured quad: the white case (cached) against a
//   coloured one (rebuilt every call).
// The ratio shape / baseline per vertex is the figure.
#include <benchmark/benchmark.h>

#include <vector>

#include "drawing/draw_primitives.h"
#include "drawing/draw_state.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"

namespace {

constexpr int kShapes = 10000;

void BM_FilledRectangles(benchmark::State& state) {
  GR_Draw_ResetState();
  for (auto _ : state) {
    for (int i = 0; i < kShapes; i++) GR_Draw_Rectangle(float(i % 100), 5, float(i % 100) + 10, 15, false);
    VertexBuilder_Flush();
  }
  state.SetItemsProcessed(state.iterations() * kShapes * 6);
}
BENCHMARK(BM_FilledRectangles);

void BM_FilledCircles(benchmark::State& state) {
  GR_Draw_ResetState();
  GR_Draw_InitCircleTable();
  for (auto _ : state) {
    for (int i = 0; i < kShapes; i++) GR_Draw_Circle(float(i % 100), 50, 8, false);
    VertexBuilder_Flush();
  }
  state.SetItemsProcessed(state.iterations() * kShapes * 72);
}
BENCHMARK(BM_FilledCircles);

// Baseline: the same number of 24-byte vertices written by a plain loop.
void BM_BaselineVertexWrites(benchmark::State& state) {
  std::vector<Vertex24> out(size_t(kShapes) * 6);
  for (auto _ : state) {
    for (size_t i = 0; i < out.size(); i++) out[i] = Vertex24{0, 0, 0xFFFFFFFFu, float(i % 100), 5, 0};
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kShapes * 6);
}
BENCHMARK(BM_BaselineVertexWrites);

void BM_QuadColoursWhite(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GR_Draw_QuadColours(0xFFFFFF, 0.75f));
}
BENCHMARK(BM_QuadColoursWhite);

void BM_QuadColoursTinted(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GR_Draw_QuadColours(0x3080FF, 0.75f));
}
BENCHMARK(BM_QuadColoursTinted);

}  // namespace
