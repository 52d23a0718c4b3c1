// Clock, sleep, scheduler resolution and frame pacing.
#include "runner/timing.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "base/console.h"
#include "core/x86_math.h"
#include "platform/os/os.h"
#include "platform/os/os_time.h"
#include "runner/frame_timer.h"
#include "runner/job_manager.h"

namespace {

std::atomic<int32_t> g_sleepMargin{kDefaultSleepMarginMs};

// Scheduler resolution in force.
bool g_periodSet = false;
int32_t g_periodMs = -1;
int32_t g_savedSleepMargin = kDefaultSleepMarginMs;

int32_t g_timingMethod = 1;
bool g_pacingEnabled = true;

PacingPlan g_lastPlan;
TimingIdleHooks g_idleHooks;

// A present that waits this many vertical blanks or more would make the game
// visibly stutter against the display, so slower rates sleep instead.
constexpr int32_t kMaxSwapIntervalPacing = 5;

}  // namespace

// ---------------------------------------------------------------- sleep

void Timing_Sleep(int64_t micros, bool precise) {
  if (micros <= 0) return;
  micros = std::min(micros, kTimingMaxSleepMicros);
  if (!precise) {
    os::Sleep(micros);
    return;
  }
  int64_t start = Timing_Time();
  // A negative margin would sleep past the wake-up time.
  int64_t coarseMs = (micros - int64_t(std::max<int32_t>(g_sleepMargin.load(), 0)) * 1000) / 1000;
  if (coarseMs > 0) os::Sleep(coarseMs * 1000);
  for (;;) {
    int64_t now = Timing_Time();
    // A clock that reads earlier than the start (a reset origin) ends the wait.
    if (now - start >= micros || now < start) break;
  }
}

void Timing_SetSleepMargin(int32_t ms) { g_sleepMargin.store(ms); }
int32_t Timing_GetSleepMargin() { return g_sleepMargin.load(); }

// ---------------------------------------------------------------- scheduler resolution

void Timing_SetSchedulerResolution(int32_t ms) {
  if (g_periodSet) {
    os::EndSchedulerPeriod();
    g_pDebugConsole->Output("Unsetting previous scheduler resolution of %d\n", g_periodMs);
    g_periodSet = false;
    g_periodMs = -1;
    g_sleepMargin.store(g_savedSleepMargin);
  }
  if (ms <= 0) return;
  ms = std::clamp(ms, int32_t(os::kSchedulerPeriodMinMs), int32_t(os::kSchedulerPeriodMaxMs));
  if (!os::BeginSchedulerPeriod(ms)) return;
  g_periodSet = true;
  g_periodMs = ms;
  g_pDebugConsole->Output("Setting scheduler resolution to %d\n", ms);
  g_savedSleepMargin = g_sleepMargin.load();
  g_sleepMargin.store(std::min(g_savedSleepMargin, ms));
}

int32_t Timing_GetSchedulerResolution() { return g_periodSet ? g_periodMs : -1; }

// ---------------------------------------------------------------- pacing

void Timing_SetMethod(int32_t method) {
  g_timingMethod = method;
  FrameRateTimer::fixed = method != kTimingMethodCountVSync;
}
int32_t Timing_GetMethod() { return g_timingMethod; }

void Timing_SetPacingEnabled(bool on) { g_pacingEnabled = on; }
bool Timing_IsPacingEnabled() { return g_pacingEnabled; }

PacingPlan Timing_PlanFrame(int32_t method, bool pacingEnabled, bool timerFixed, double timerFps,
                            const PacingInput& in) {
  PacingPlan plan;
  plan.fixed = timerFixed;
  plan.rate = timerFixed ? Real_ToInt32Trunc(timerFps) : 60;
  int64_t elapsed = in.now - in.frameStart - in.profilerTime;
  if (timerFixed && plan.rate > 0) {
    float budget = 1000000.0f / static_cast<float>(plan.rate) - static_cast<float>(elapsed);
    plan.budget = static_cast<int64_t>(std::clamp(budget, 0.0f, 1000000.0f));
  }
  plan.wait = pacingEnabled && method != kTimingMethodCountVSync;
  if (!plan.wait) return plan;
  if ((method == 1 || method == 3) && !in.gpuOwnsVBlankTiming) {
    plan.swapIntervalSet = true;
    plan.swapInterval = in.verticalSync ? 1 : 0;
    if (timerFixed && plan.rate > 0) {
      double ratio = in.refreshRate / plan.rate;
      // Nearest integer with an exact half rounding down.
      int32_t n = static_cast<int32_t>(std::ceil(ratio - 0.5));
      // An unknown refresh rate (n of 0) says nothing about the display, so the
      // sleep keeps pacing the frame rather than running it unpaced.
      if (n >= 1 && n < kMaxSwapIntervalPacing) {
        plan.swapInterval = std::max(plan.swapInterval, n);
        plan.budget = 0;
      }
    }
  }
  return plan;
}

PacingPlan Timing_PaceFrame(const PacingInput& in) {
  PacingPlan plan = Timing_PlanFrame(g_timingMethod, g_pacingEnabled, FrameRateTimer::fixed,
                                     FrameRateTimer::GetFramesPerSecond(), in);
  int32_t keptInterval = g_lastPlan.swapInterval;
  g_lastPlan = plan;
  if (!plan.swapIntervalSet) g_lastPlan.swapInterval = keptInterval;
  if (!plan.wait) return plan;
  int64_t budget = plan.budget;
  if (JobManager* jobs = JobManager_Get()) budget = jobs->RunMainThreadJobs(budget);
  if (budget > 0) budget = Run_FreeRecycledObjects(budget);
  if (g_idleHooks.trimMeshCaches) g_idleHooks.trimMeshCaches();
  Timing_Sleep(budget, true);
  return plan;
}

int32_t Timing_GetSwapInterval() { return g_lastPlan.swapInterval; }
bool Timing_FrameIsFixed() { return g_lastPlan.fixed; }
int32_t Timing_FrameRate() { return g_lastPlan.rate; }

void Timing_SetIdleHooks(const TimingIdleHooks& hooks) { g_idleHooks = hooks; }

int64_t Run_FreeRecycledObjects(int64_t budgetMicros) {
  if (!g_idleHooks.freeRecycledObjects) return budgetMicros;
  return std::max<int64_t>(0, g_idleHooks.freeRecycledObjects(budgetMicros));
}
