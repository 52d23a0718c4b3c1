// Video decoding. Engine: a generated 1080p H.264 clip decoded to RGBA frames
// by the decoder thread and taken by the player. Baseline: the ffmpeg command
// converting the same clip to raw RGBA into /dev/null, in the same run; the
// aim is at least 0.8 of its frame rate. Second: the main thread's cost of
// taking a new frame (Video_ReadFrame with the frame decoded ahead) against a
// memcpy of the frame's bytes; the aim is at most 3 times that.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "input/video_player.h"
#include "input/video_fixture.h"
#include "platform/video/video_decoder.h"

namespace {

constexpr int kFrames = 90;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const std::string& Clip() {
  static videotest::Clips clips;
  static const std::string path = [] {
    const std::string out = clips.root + "/bench1080.mp4";
    videotest::Run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc2=size=1920x1080:rate=30:duration=" + std::to_string(kFrames / 30), "-c:v", "libx264",
                    "-pix_fmt", "yuv420p", out});
    return out;
  }();
  return path;
}

void BM_Decode1080pAgainstTheCommand(benchmark::State& state) {
  double engineSeconds = 0, commandSeconds = 0;
  int frames = 0;
  for (auto _ : state) {
    std::string error;
    double t0 = Now();
    auto decoder = video::Decoder::Open(Clip(), &error);
    if (decoder == nullptr) {
      state.SkipWithError(error.c_str());
      return;
    }
    video::Frame frame;
    frames = 0;
    while (decoder->NextFrame(&frame)) ++frames;
    decoder.reset();
    engineSeconds += Now() - t0;
    t0 = Now();
    videotest::Run({"ffmpeg", "-loglevel", "error", "-i", Clip(), "-f", "rawvideo", "-pix_fmt", "rgba", "-y",
                    "/dev/null"});
    commandSeconds += Now() - t0;
  }
  if (frames != kFrames) state.SkipWithError("the clip did not decode whole");
  const double ratio = commandSeconds / engineSeconds;
  state.counters["engine_fps"] = frames * static_cast<double>(state.iterations()) / engineSeconds;
  state.counters["command_fps"] = frames * static_cast<double>(state.iterations()) / commandSeconds;
  state.counters["engine_over_command"] = ratio;
  std::printf("1080p decode, engine rate / ffmpeg command rate: %.3f (aim >= 0.8)\n", ratio);
}
BENCHMARK(BM_Decode1080pAgainstTheCommand)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NewFrameAgainstMemcpy(benchmark::State& state) {
  Video_Open(Clip().c_str());
  const int w = Video_GetWidth(), h = Video_GetHeight();
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4), copy(pixels.size());
  double readSeconds = 0, copySeconds = 0;
  int reads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (Video_GetStatus() == 0) {
      Video_Open(Clip().c_str());
    }
    // Let the decoder get ahead: only the main thread's share is measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    state.ResumeTiming();
    double t0 = Now();
    const int32_t result = Video_ReadFrame(pixels.data(), w, h);
    readSeconds += Now() - t0;
    Video_Tick(1000000 / 30);
    t0 = Now();
    std::memcpy(copy.data(), pixels.data(), pixels.size());
    benchmark::DoNotOptimize(copy.data());
    copySeconds += Now() - t0;
    if (result == 1) ++reads;
  }
  Video_Shutdown();
  const double ratio = readSeconds / copySeconds;
  state.counters["read_over_memcpy"] = ratio;
  state.counters["new_frames"] = reads;
  std::printf("main-thread cost of a new frame / memcpy of it: %.3f (aim <= 3)\n", ratio);
}
BENCHMARK(BM_NewFrameAgainstMemcpy)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
