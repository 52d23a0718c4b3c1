// The per-frame tick of the game-speed timer.
#include "runner/frame_timer.h"

#include "core/x86_math.h"

void FrameRateTimer_Tick() {
  int64_t last = FrameRateTimer::lastTickMicros.load();
  int64_t now;
  if (FrameRateTimer::fixed && FrameRateTimer::framesPerSecond > 0.0) {
    // A speed a script set near zero gives a period past the integers: it
    // converts and adds as the machine's integers do instead of overflowing.
    now = Int64_WrapAdd(last, Real_ToInt64Trunc(1000000.0 / FrameRateTimer::framesPerSecond));
  } else {
    now = Timing_Time();
  }
  int64_t length = Int64_WrapSub(now, last);
  FrameRateTimer::lastFrameMicros.store(length);
  if (!FrameRateTimer::paused) FrameRateTimer::accumulatedMicros.fetch_add(length);
  FrameRateTimer::lastTickMicros.store(now);
}
