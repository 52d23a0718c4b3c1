// The per-frame tick of the game-speed timer.
#include "runner/frame_timer.h"

void FrameRateTimer_Tick() {
  int64_t last = FrameRateTimer::lastTickMicros.load();
  int64_t now;
  if (FrameRateTimer::fixed && FrameRateTimer::framesPerSecond > 0.0) {
    now = last + static_cast<int64_t>(1000000.0 / FrameRateTimer::framesPerSecond);
  } else {
    now = Timing_Time();
  }
  int64_t length = now - last;
  FrameRateTimer::lastFrameMicros.store(length);
  if (!FrameRateTimer::paused) FrameRateTimer::accumulatedMicros.fetch_add(length);
  FrameRateTimer::lastTickMicros.store(now);
}
