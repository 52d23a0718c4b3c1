// Script vertex buffers:
// - 100,000 small triangles a frame from one buffer on the software device,
//   submitted frozen (drawn straight from its device buffer) and copied
//   through the immediate batcher, timed in turn in the same run; the
//   `frozen_to_batched` counter (the median ratio of the pairs) is the
//   figure (aim: at most 0.8);
// - release-mode writers (a position and a colour per vertex through the
//   unchecked routines) against a plain loop that appends the same argument
//   values to a std::vector; `to_vector` is the figure (aim: at most 2).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "core/function_table.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "core/arg_getters.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/gpu_texture.h"
#include "gfx/present.h"
#include "gfx/vertex_batch.h"
#include "gfx/vertex_buffer.h"
#include "gfx/vertex_format.h"
#include "platform/gpu/gpu_present.h"
#include "runner/release_mode.h"

namespace {

constexpr int kTriangles = 100000;

RValue Number(double d) {
  RValue v{};
  RValue_FromReal(&v, d);
  return v;
}
RValue Ref(int32_t kind, int32_t index) {
  RValue v{};
  v.kind = kValueRef;
  v.i64 = int64_t(uint64_t(uint32_t(kind)) << 32 | uint32_t(index));
  return v;
}

BuiltinRoutine Routine(const char* name) {
  int32_t id = -1;
  Function_Find(name, &id);
  return id >= 0 ? g_BuiltinFunctions[id].routine : nullptr;
}

// A position (float2) + colour format, registered afresh.
int32_t PositionColourFormat() {
  auto* f = new VertexFormat();
  VertexFormat_AddElement(f, 2, 1, 1);
  VertexFormat_AddElement(f, 5, 2, 2);
  VertexFormat_BuildElementDescs(f);
  return VertexFormat_Store(f);
}

void Call(const char* name, std::vector<RValue> args) {
  RValue r{};
  r.kind = kValueUndefined;
  Routine(name)(r, nullptr, nullptr, int32_t(args.size()), args.data());
}

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_VertexBuffer_FrozenAgainstBatched(benchmark::State& state) {
  constexpr int kSide = 512;
  static GpuHeadlessSink sink("");
  GR_D3D_SetDeviceChoice(GpuDeviceChoice::Software);
  GR_D3D_SetPresentSink(&sink);
  GR_D3D_DisplayBlock() = RunnerDisplayBlock{kSide, kSide};
  GR_D3D_SetFrameRateLimit(false, 60);
  GR_D3D_SetTimingMethod(0);
  GR_D3D_Init(nullptr, kSide, kSide, 0);
  GR_D3D_SetDeviceChoice(GpuDeviceChoice::Auto);
  if (!GR_D3D_Device) {
    state.SkipWithError("the device cannot be made here");
    return;
  }
  Function_FreeTable();
  VertexBuffer_RegisterBuiltins();
  int32_t format = PositionColourFormat();
  // Two buffers of the same triangles (about two pixels each) spread over the screen.
  int32_t buffers[2];
  for (int32_t& b : buffers) {
    b = VertexBuffer_Create(32768);
    RValue vb = Ref(kRefVertexBuffer, b);
    Call("vertex_begin", {vb, Ref(kRefVertexFormat, format)});
    for (int t = 0; t < kTriangles; t++) {
      float x = float((t * 37) % (kSide - 3)), y = float((t * 91) % (kSide - 3));
      const float corners[3][2] = {{x, y}, {x + 2, y}, {x, y + 2}};
      for (const auto& c : corners) {
        Call("vertex_position", {vb, Number(c[0]), Number(c[1])});
        Call("vertex_argb", {vb, Number(0xFF00FF00u + uint32_t(t & 0xFF))});
      }
    }
    Call("vertex_end", {vb});
  }
  Call("vertex_freeze", {Ref(kRefVertexBuffer, buffers[1])});
  double frozen = 0, batched = 0;
  auto frame = [](int32_t buffer) {
    auto t0 = std::chrono::steady_clock::now();
    GR_D3D_BeginFrame();
    VertexBuffer_Submit(buffer, PR_TRIANGLELIST, -1, 0, -1);
    GR_D3D_EndFrame(false);
    GR_D3D_Device->Flush();
    return Seconds(t0);
  };
  // One untimed frame of each first: the ring and the device's scratch
  // memory are sized by then.
  frame(buffers[0]);
  frame(buffers[1]);
  // The figure is the median of the pairs' ratios: on a shared machine one
  // slow frame would move a ratio of sums.
  std::vector<double> ratios;
  for (auto _ : state) {
    const double b = frame(buffers[0]);
    const double f = frame(buffers[1]);
    batched += b;
    frozen += f;
    ratios.push_back(b > 0 ? f / b : 0);
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["batched_ms"] = batched * 1000 / double(state.iterations());
  state.counters["frozen_ms"] = frozen * 1000 / double(state.iterations());
  state.counters["frozen_to_batched"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
  VertexBuffer_DeleteAll();
  VertexFormat_DeleteAll();
  GR_D3D_Shutdown();
  Function_FreeTable();
}
BENCHMARK(BM_VertexBuffer_FrozenAgainstBatched)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);

void BM_VertexBuffer_ReleaseWritersAgainstVector(benchmark::State& state) {
  constexpr int kVertices = 100000;
  Function_FreeTable();
  VertexBuffer_RegisterBuiltins();
  ReleaseMode_ClearPairs();
  VertexBuffer_AddReleaseModePairs();
  Runner_SetReleaseMode(true);
  BuiltinRoutine position = Routine("vertex_position"), argb = Routine("vertex_argb");
  int32_t format = PositionColourFormat();
  int32_t index = VertexBuffer_Create(32768);
  RValue vb = Ref(kRefVertexBuffer, index);
  RValue begin[2] = {vb, Ref(kRefVertexFormat, format)};
  RValue pos[3] = {vb, Number(1.5), Number(2.5)};
  RValue col[2] = {vb, Number(0xFF00FF00u)};
  RValue result{};
  std::vector<uint8_t> plain;
  double writers = 0, vector = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    Routine("vertex_begin")(result, nullptr, nullptr, 2, begin);
    for (int i = 0; i < kVertices; i++) {
      position(result, nullptr, nullptr, 3, pos);
      argb(result, nullptr, nullptr, 2, col);
    }
    benchmark::DoNotOptimize(VertexBuffer_GetByIndex(index)->data);
    writers += Seconds(t0);
    // The baseline: the same values read from the same arguments, appended.
    t0 = std::chrono::steady_clock::now();
    plain.clear();
    for (int i = 0; i < kVertices; i++) {
      float xy[2] = {Arg_GetFloat(pos, 1), Arg_GetFloat(pos, 2)};
      uint32_t c = Arg_GetUint32(col, 1);
      const auto* a = reinterpret_cast<const uint8_t*>(xy);
      plain.insert(plain.end(), a, a + 8);
      const auto* b = reinterpret_cast<const uint8_t*>(&c);
      plain.insert(plain.end(), b, b + 4);
    }
    benchmark::DoNotOptimize(plain.data());
    vector += Seconds(t0);
  }
  state.counters["to_vector"] = vector > 0 ? writers / vector : 0;
  Runner_SetReleaseMode(false);
  ReleaseMode_ClearPairs();
  VertexBuffer_DeleteAll();
  VertexFormat_DeleteAll();
  Function_FreeTable();
}
BENCHMARK(BM_VertexBuffer_ReleaseWritersAgainstVector)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
