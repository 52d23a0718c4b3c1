// Pointing the default camera at a rectangle: a rectangle that recurs every
// frame (found in the 16-slot view cache) against rectangles that always miss
// it (32 of them in turn, so least-recently-used replacement never keeps one),
// and against the bare orthographic build the cache saves. The ratio of the
// first two is what the cache buys each surface target and default view.
#include <benchmark/benchmark.h>

#include "rooms/camera.h"

namespace {

CCamera* Camera() {
  static CCamera* camera = [] {
    Camera_Manager().Clear();
    Camera_CreateDefault();
    return Camera_Manager().GetCamera(Camera_GetDefaultId());
  }();
  return camera;
}

void BM_SetViewCacheHit(benchmark::State& state) {
  CCamera* c = Camera();
  Camera_ResetViewCache();
  int64_t frame = 0;
  for (auto _ : state) {
    Camera_SetFrameNumber(++frame);
    Camera_SetView(0, 0, 640, 480, 0, c);
    benchmark::DoNotOptimize(c->viewProjection);
  }
}
BENCHMARK(BM_SetViewCacheHit);

void BM_SetViewCacheMiss(benchmark::State& state) {
  CCamera* c = Camera();
  Camera_ResetViewCache();
  int64_t frame = 0;
  for (auto _ : state) {
    Camera_SetFrameNumber(++frame);
    Camera_SetView(float(frame % 32), 0, 640, 480, 0, c);
    benchmark::DoNotOptimize(c->viewProjection);
  }
}
BENCHMARK(BM_SetViewCacheMiss);

void BM_BuildOrthoBaseline(benchmark::State& state) {
  CCamera* c = Camera();
  c->viewWidth = 640, c->viewHeight = 480;
  for (auto _ : state) {
    c->BuildOrtho(320, 240);
    benchmark::DoNotOptimize(c->viewProjection);
  }
}
BENCHMARK(BM_BuildOrthoBaseline);

}  // namespace
