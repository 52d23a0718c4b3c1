// The per-frame carry-over of the input state. Engine: IO_StartFrame after a
// frame's worth of window messages (a few typed characters, mouse moves, a
// click), which clears the one-frame flags, merges the window copy into the
// frame copy and publishes the script-visible values. Baseline: copying the two
// state blocks once, the least any carry-over of this state could cost.
#include <benchmark/benchmark.h>

#include <cstring>

#include "input/io_state.h"
#include "platform/window/window.h"

namespace {

void Messages(int n) {
  for (int i = 0; i < n; ++i) {
    IO_OnMouseMove(100 + i, 200 - i);
    IO_OnChar('a' + (i % 26));
  }
  IO_OnMouseDown(1, 100, 200);
  IO_OnKeyDown('W', false);
}

void BM_StartFrame_Engine(benchmark::State& state) {
  Window_SetMain(nullptr);
  IO_Init();
  for (auto _ : state) {
    Messages(static_cast<int>(state.range(0)));
    IO_StartFrame();
    IO_OnMouseUp(1, 0, 0);
    IO_OnKeyUp('W');
    benchmark::DoNotOptimize(IO_Frame().keyDown);
  }
}
BENCHMARK(BM_StartFrame_Engine)->Arg(0)->Arg(8);

void BM_StartFrame_Baseline(benchmark::State& state) {
  static IoFrameState frame, frameCopy;
  static IoWindowState window, windowCopy;
  for (auto _ : state) {
    std::memcpy(&frameCopy, &frame, sizeof frame);
    std::memcpy(&windowCopy, &window, sizeof window);
    benchmark::DoNotOptimize(&frameCopy);
    benchmark::DoNotOptimize(&windowCopy);
  }
}
BENCHMARK(BM_StartFrame_Baseline)->Arg(0);

}  // namespace
