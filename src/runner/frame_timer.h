// The per-frame tick of the game-speed timer. The timer's state (rate, fixed
// and paused flags, accumulated time, last tick, last frame length) is
// FrameRateTimer in core/runner_state.h, which the built-in variables read;
// this module advances it once per frame. With a fixed rate the timer moves on
// by exactly one period per tick whatever the wall clock did, so game time
// stays steady across a late frame; otherwise it follows the clock.
//
// Called by the main loop's frame tick, main thread only.
#pragma once

#include "core/runner_state.h"

// One frame: fixed with a positive rate, now = last tick + 1 000 000 / rate;
// otherwise now = Timing_Time. The last frame length becomes now - last tick
// and, unless paused, is added to the accumulated time; last tick = now.
void FrameRateTimer_Tick();
