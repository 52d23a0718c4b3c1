// The runner's clock, sleep and frame pacing. Timing_Time is the one clock of
// the whole engine (microseconds since Timing_Init). Timing_Sleep sleeps either
// plainly or precisely: a coarse system sleep that ends one sleep margin early,
// then a spin on the clock for the rest. The frame pacing (Timing_PaceFrame,
// called by the main loop after FrameRateTimer::Tick) waits for the frame's slot
// at the game speed while doing idle work — main-thread jobs, freeing dead
// objects, trimming caches — or hands the wait to the display's vertical sync
// when the game speed is a small fraction of the refresh rate.
//
// Owns the clock origin, the sleep margin, the timing method, the pacing switch,
// the scheduler resolution and the values the present reads (swap interval,
// fixed-rate flag, frame rate). The idle-work steps of other subsystems are
// reached through TimingIdleHooks. Main thread, except Timing_Time and
// Timing_Sleep, which any thread may call.
#pragma once

#include <cstdint>

#include "core/runner_state.h"

// ---------------------------------------------------------------------------
// Clock and sleep
// ---------------------------------------------------------------------------

// Timing_Init and Timing_Time (the clock itself) are declared with the
// game-speed timer in core/runner_state.h.

// Longest single sleep: a request beyond it is a mistake (a frame slot of a
// fraction of a frame per second), so it is cut rather than hanging the thread.
constexpr int64_t kTimingMaxSleepMicros = 3000000;

// Sleeps t microseconds (cut to kTimingMaxSleepMicros; t <= 0 returns at once).
// Not precise: one system sleep. Precise: a system sleep of whole milliseconds
// ending one sleep margin early, then a spin on the clock until t has passed.
void Timing_Sleep(int64_t micros, bool precise);

// The sleep margin in milliseconds (default 10): how early the coarse part of a
// precise sleep ends, covering the scheduler's wake-up latency.
constexpr int32_t kDefaultSleepMarginMs = 10;
void Timing_SetSleepMargin(int32_t ms);
int32_t Timing_GetSleepMargin();

// ---------------------------------------------------------------------------
// Scheduler resolution
// ---------------------------------------------------------------------------

// Ends a period in force ("Unsetting previous scheduler resolution of %d\n",
// the saved sleep margin restored); for ms > 0 begins the period clamped to the
// platform's range ("Setting scheduler resolution to %d\n"), saves the margin
// and lowers it to min(margin, period). Messages go to the debug console.
void Timing_SetSchedulerResolution(int32_t ms);
// The period in force, or -1.
int32_t Timing_GetSchedulerResolution();

// ---------------------------------------------------------------------------
// Timing method and pacing
// ---------------------------------------------------------------------------

// Timing methods (display_set_timing_method): 0, 1 and 3 pace at the fixed
// game speed (1 and 3 may leave pacing to vertical sync), 2 does not wait.
constexpr int32_t kTimingMethodCountVSync = 2;
// Sets the method (initially 1) and the game-speed timer's fixed flag
// (FrameRateTimer::fixed).
void Timing_SetMethod(int32_t method);
int32_t Timing_GetMethod();

// Pacing switch (initially on): the wallpaper mouse hook and the debugger
// switch it off.
void Timing_SetPacingEnabled(bool on);
bool Timing_IsPacingEnabled();

// Where a frame's pacing starts from.
struct PacingInput {
  int64_t now = 0;              // Timing_Time after the tick
  int64_t frameStart = 0;       // when the frame began
  int64_t profilerTime = 0;     // the profiler's own time in this frame (0 when off)
  bool verticalSync = false;    // the game asks for vertical sync
  double refreshRate = 0.0;     // display refresh in Hz (0 unknown)
  bool gpuOwnsVBlankTiming = false;  // the graphics layer runs its own vertical-blank timing
};

// What the pacing decided for a frame.
struct PacingPlan {
  bool fixed = false;      // the frame runs at a fixed rate
  int32_t rate = 60;       // frames per second used this frame
  int64_t budget = 0;      // µs to wait before the next frame
  bool wait = false;       // pacing enabled and the method waits at all
  int32_t swapInterval = 0;  // vertical blanks the present waits (0 none)
  bool swapIntervalSet = false;  // the pacing decided the swap interval this frame
};

// The pacing maths alone (no waiting, no state changed): rate from the timer
// (truncated) when fixed, else 60; budget = one period minus the elapsed time,
// limited to [0, 1 s], computed in single precision; with methods 1 and 3 the
// swap interval is 1 with vertical sync, and a rate dividing the refresh rate
// into n < 5 blanks (n rounded, halfway down) makes the present wait n blanks
// instead of sleeping.
PacingPlan Timing_PlanFrame(int32_t method, bool pacingEnabled, bool timerFixed, double timerFps,
                            const PacingInput& in);

// Plans the frame, publishes the plan for the present, and when it waits runs
// the idle work (main-thread jobs, freeing dead objects, cache trimming) and
// sleeps the rest of the budget precisely.
PacingPlan Timing_PaceFrame(const PacingInput& in);

// What the present reads: the last plan's swap interval, fixed flag and rate.
int32_t Timing_GetSwapInterval();
bool Timing_FrameIsFixed();
int32_t Timing_FrameRate();

// Idle work of other subsystems, run while a frame waits for its slot.
struct TimingIdleHooks {
  // Frees dead objects of the object model within the budget; returns the
  // budget left (Run_FreeRecycledObjects).
  int64_t (*freeRecycledObjects)(int64_t budgetMicros) = nullptr;
  // Trims the sprite mesh caches.
  void (*trimMeshCaches)() = nullptr;
};
void Timing_SetIdleHooks(const TimingIdleHooks& hooks);

// Frees dead objects within the budget through the installed hook; the budget
// unchanged when none is installed.
int64_t Run_FreeRecycledObjects(int64_t budgetMicros);
