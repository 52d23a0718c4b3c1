// The debug overlay's cost:
// - render: one recorded overlay frame (FPS, Log, Memory, Audio, Texture,
//   Texture Groups and FlexPanel windows and a view of 50 controls) drawn by
//   the renderer back end (a scissor and a flush per command, states set and
//   restored) against writing the same vertices straight into the vertex
//   batch, timed side by side in one run, taking turns to go first; the
//   figure is the baseline's median time / the overlay's (aim: at least 0.8);
// - frame: a whole frame with the overlay shown and those windows open
//   against the same frame with the overlay hidden.
// Both on the software device at 1280x720.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/console.h"
#include "corelib/misc_builtins.h"
#include "debug/overlay/overlay.h"
#include "debug/overlay/overlay_backend.h"
#include "debug/overlay/overlay_controls.h"
#include "debug/overlay/overlay_views.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/present.h"
#include "gfx/vertex_batch.h"
#include "platform/gpu/gpu_present.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kW = 1280, kH = 720;
constexpr uint32_t kWindows = kOverlayShown | kOverlayBitFps | kOverlayBitLog | kOverlayBitMemory | kOverlayBitAudio |
                              kOverlayBitTexture | kOverlayBitTextureGroups | kOverlayBitFlexPanel |
                              kOverlayBitDebugView;

GraphicsModuleHooks g_plainHooks;

bool StartGraphics() {
  static DummyConsole quiet;
  static GpuHeadlessSink sink("");
  g_pDebugConsole = g_pReleaseConsole = &quiet;
  Misc_ResetState();
  DebugOverlay_ResetForTests();
  DebugOverlay_SetSettingsFile(nullptr);
  GraphicsModuleHooks hooks = GR_D3D_GetModuleHooks();
  g_plainHooks = hooks;
  hooks.overlayInit = DebugOverlay_Init;
  hooks.overlayBeginFrame = DebugOverlay_BeginFrame;
  hooks.overlayEndFrame = DebugOverlay_EndFrame;
  hooks.overlayShutdown = DebugOverlay_Shutdown;
  GR_D3D_SetModuleHooks(hooks);
  GR_D3D_SetDeviceChoice(GpuDeviceChoice::Software);
  GR_D3D_SetPresentSink(&sink);
  GR_D3D_DisplayBlock() = RunnerDisplayBlock{kW, kH};
  GR_D3D_SetFrameRateLimit(false, 60);
  const bool ok = GR_D3D_Init(nullptr, kW, kH, 0);
  GR_D3D_SetDeviceChoice(GpuDeviceChoice::Auto);
  return ok && GR_D3D_Device != nullptr;
}

void StopGraphics() {
  DebugOverlay_ResetForTests();
  GR_D3D_Shutdown();
  GR_D3D_SetModuleHooks(g_plainHooks);
  GR_D3D_SetPresentSink(nullptr);
  Misc_ResetState();
}

void Frame() {
  GR_D3D_BeginFrame();
  DebugOverlay_TimingBegin(0xFF00FF00u, "Step");
  DebugOverlay_TimingEnd();
  GR_D3D_EndFrame(false);
}

// The windows open, a view of 50 controls, and enough frames that every
// window draws (the FPS window skips its first five).
void OpenWindows() {
  DebugOverlay_Mask() = kWindows;
  DbgView_Create("Bench", true, 400, 40, 400, 600);
  DbgSection_Create("Controls", true);
  for (int i = 0; i < 50; ++i) {
    const std::string label = "control " + std::to_string(i);
    DbgText_Create(label.c_str(), -1);
  }
  for (int i = 0; i < 10; ++i) Frame();
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  const size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(mid), values.end());
  return values[mid];
}

// A copy of the last frame's draw lists that outlives the next GUI frame.
struct RecordedFrame {
  std::vector<ImDrawList*> lists;
  ImDrawData data;
  explicit RecordedFrame(const ImDrawData* from) {
    for (int n = 0; n < from->CmdListsCount; ++n) lists.push_back(from->CmdLists[n]->CloneOutput());
    data = *from;
    data.CmdLists = lists.data();
  }
  ~RecordedFrame() {
    for (ImDrawList* l : lists) IM_DELETE(l);
  }
  int Vertices() const {
    int n = 0;
    for (const ImDrawList* l : lists) n += l->IdxBuffer.Size;
    return n;
  }
};

// The same triangles written straight into the batch: no scissor, no state,
// no flush between commands.
void BaselineDraw(const ImDrawData& data) {
  constexpr int32_t kRun = (VertexBuilder_GetMaxVertices() / 3) * 3;
  for (int n = 0; n < data.CmdListsCount; ++n) {
    const ImDrawList* list = data.CmdLists[n];
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback != nullptr) continue;
      const ImDrawVert* base = list->VtxBuffer.Data + cmd.VtxOffset;
      const ImDrawIdx* idx = list->IdxBuffer.Data + cmd.IdxOffset;
      int32_t left = int32_t(cmd.ElemCount);
      while (left > 0) {
        const int32_t run = std::min(left, kRun);
        auto* out = reinterpret_cast<Vertex24*>(
            VertexBuilder_Alloc(PR_TRIANGLELIST, static_cast<GPUTexture*>(cmd.TextureId), kBuiltinStride24, run));
        if (out == nullptr) break;
        for (int32_t i = 0; i < run; ++i) {
          const ImDrawVert& v = base[idx[i]];
          out[i] = Vertex24{v.uv.x, v.uv.y, v.col, v.pos.x, v.pos.y, 0.0f};
        }
        idx += run;
        left -= run;
      }
    }
  }
  VertexBuilder_Flush();
}

void BM_Overlay_RenderAgainstBatch(benchmark::State& state) {
  if (!StartGraphics()) {
    state.SkipWithError("the software device cannot be made here");
    return;
  }
  OpenWindows();
  {
    RecordedFrame recorded(ImGui::GetDrawData());
    // From here frames leave the GUI library alone.
    GR_D3D_SetModuleHooks(g_plainHooks);
    std::vector<double> overlayTimes, baselineTimes;
    auto timeOverlay = [&] {
      const auto t0 = Clock::now();
      DebugOverlay_RenderDrawData(&recorded.data);
      VertexBuilder_Flush();
      overlayTimes.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    };
    auto timeBaseline = [&] {
      const auto t0 = Clock::now();
      BaselineDraw(recorded.data);
      baselineTimes.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    };
    GR_D3D_BeginFrame();
    bool overlayFirst = true;
    for (auto _ : state) {
      // Each side goes first every other time, so neither always finds the
      // other's pixels and caches warm.
      if (overlayFirst) {
        timeOverlay();
        timeBaseline();
      } else {
        timeBaseline();
        timeOverlay();
      }
      overlayFirst = !overlayFirst;
    }
    GR_D3D_EndFrame(false);
    // Medians: a run on a shared machine has stalls of a whole time slice that
    // would otherwise decide the figure.
    const double overlayMedian = Median(overlayTimes), baselineMedian = Median(baselineTimes);
    state.counters["vertices"] = recorded.Vertices();
    state.counters["commands"] = [&] {
      int c = 0;
      for (const ImDrawList* l : recorded.lists) c += l->CmdBuffer.Size;
      return c;
    }();
    state.counters["overlay_us"] = overlayMedian * 1e6;
    state.counters["batch_us"] = baselineMedian * 1e6;
    state.counters["ratio"] = overlayMedian > 0 ? baselineMedian / overlayMedian : 0;  // aim >= 0.8
  }
  StopGraphics();
}
BENCHMARK(BM_Overlay_RenderAgainstBatch)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_Overlay_FrameShownAgainstHidden(benchmark::State& state) {
  if (!StartGraphics()) {
    state.SkipWithError("the software device cannot be made here");
    return;
  }
  OpenWindows();
  std::vector<double> shownTimes, hiddenTimes;
  for (auto _ : state) {
    DebugOverlay_Mask() = kWindows;
    const auto t0 = Clock::now();
    Frame();
    const auto t1 = Clock::now();
    DebugOverlay_Mask() = kWindows & ~kOverlayShown;
    Frame();
    const auto t2 = Clock::now();
    shownTimes.push_back(std::chrono::duration<double>(t1 - t0).count());
    hiddenTimes.push_back(std::chrono::duration<double>(t2 - t1).count());
  }
  const double shown = Median(shownTimes), hidden = Median(hiddenTimes);
  state.counters["shown_ms"] = shown * 1e3;
  state.counters["hidden_ms"] = hidden * 1e3;
  state.counters["overlay_ms"] = (shown - hidden) * 1e3;
  StopGraphics();
}
BENCHMARK(BM_Overlay_FrameShownAgainstHidden)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
