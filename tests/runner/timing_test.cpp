// Clock, sleep, scheduler resolution, the game-speed timer and the pacing maths,
// driven by the fake clock and a fake sleep that advances it.
#include "runner/timing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>

#include "base/console.h"
#include "platform/os/os.h"
#include "platform/os/os_time.h"
#include "runner/frame_timer.h"
#include "runner/job_manager.h"
#include "support/capture_console.h"

namespace {

// The fake clock: every read moves it on by one microsecond so that spins end.
std::atomic<int64_t> g_fakeNow{0};
std::atomic<int64_t> g_slept{0};  // total fake sleep
// fetch_add returns the value before the step, so the added one makes the result match the stored
// time: from 1000000 the first read gives 1000001.
int64_t FakeNow() { return g_fakeNow.fetch_add(1) + 1; }
// The clock moves together with the total, so the code under test sees the slept time as passed
// and its remaining wait shrinks.
void FakeSleep(int64_t micros) {
  g_slept.fetch_add(micros);
  g_fakeNow.fetch_add(micros);
}

class FakeTime : public ::testing::Test {
 protected:
  // The fakes go in before Timing_Init, so any time it reads is fake time. The sleep margin is set
  // last, which gives each test the default to count from.
  void SetUp() override {
    g_fakeNow = 1000000;
    g_slept = 0;
    os::SetFakeClock(&FakeNow);
    os::SetFakeSleep(&FakeSleep);
    Timing_Init();
    Timing_SetSleepMargin(kDefaultSleepMarginMs);
  }
  // Clock, sleep, method, pacing switch and timer are process-wide, so whatever a test changed
  // would otherwise leak into the next one.
  void TearDown() override {
    os::SetFakeClock(nullptr);
    os::SetFakeSleep(nullptr);
    Timing_SetSchedulerResolution(0);
    Timing_SetSleepMargin(kDefaultSleepMarginMs);
    Timing_SetMethod(1);
    Timing_SetPacingEnabled(true);
    JobManager_Destroy();
    FrameRateTimer::fixed = true;
    FrameRateTimer::SetFramesPerSecond(0);
  }
};

TEST_F(FakeTime, PreciseSleepEndsCoarseWaitOneMarginEarlyAndSpinsTheRest) {
  int64_t start = Timing_Time();
  Timing_Sleep(16000, true);
  EXPECT_EQ(g_slept.load(), 6000);  // (16 ms - 10 ms margin) whole milliseconds
  // The spin after the coarse sleep ends only because each clock read adds a microsecond. The
  // bound is a minimum, as those reads may overshoot.
  EXPECT_GE(Timing_Time() - start, 16000);

  g_slept = 0;
  Timing_Sleep(9000, true);  // inside the margin: spin only
  EXPECT_EQ(g_slept.load(), 0);
}

TEST_F(FakeTime, SleepIgnoresNonPositiveAndCutsAtThreeSeconds) {
  Timing_Sleep(0, false);
  Timing_Sleep(-5, true);
  EXPECT_EQ(g_slept.load(), 0);
  // With precise off no margin is taken away, so the whole capped wait arrives in the fake sleep.
  Timing_Sleep(5000000, false);
  EXPECT_EQ(g_slept.load(), kTimingMaxSleepMicros);
}

TEST_F(FakeTime, SchedulerResolutionLowersTheMarginUntilUnset) {
  CaptureConsole console;
  tagIConsole* saved = g_pDebugConsole;
  g_pDebugConsole = &console;
  EXPECT_EQ(Timing_GetSchedulerResolution(), -1);
  Timing_SetSchedulerResolution(1);
  EXPECT_EQ(Timing_GetSchedulerResolution(), 1);
  EXPECT_EQ(Timing_GetSleepMargin(), 1);
  // A second period does not stack on the first: the old one is unset, with the margin put back to
  // 10, before the new one is taken.
  Timing_SetSchedulerResolution(5000);  // clamped to the longest period
  EXPECT_EQ(Timing_GetSchedulerResolution(), os::kSchedulerPeriodMaxMs);
  EXPECT_EQ(Timing_GetSleepMargin(), kDefaultSleepMarginMs);  // min(10, 1000) after restoring 10
  Timing_SetSchedulerResolution(-1);
  EXPECT_EQ(Timing_GetSchedulerResolution(), -1);
  EXPECT_EQ(Timing_GetSleepMargin(), kDefaultSleepMarginMs);
  // The global must stop pointing at the local console before the function ends. Doing it ahead of
  // the ASSERT below covers its early return too.
  g_pDebugConsole = saved;
  // Setting 1 logs one line, the change to 1000 logs the unset and then its own line, and the
  // final unset is the fourth.
  ASSERT_EQ(console.lines.size(), 4u);
  EXPECT_EQ(console.lines[0], "Setting scheduler resolution to 1\n");
  EXPECT_EQ(console.lines[1], "Unsetting previous scheduler resolution of 1\n");
  EXPECT_EQ(console.lines[3], "Unsetting previous scheduler resolution of 1000\n");
}

TEST_F(FakeTime, FixedTimerAdvancesOnePeriodPerTickWhateverTheClockDid) {
  FrameRateTimer::SetFramesPerSecond(50);
  // Read after the speed is set, so only the tick below can account for the difference: 1000000 /
  // 50 = 20000 microseconds.
  int64_t start = FrameRateTimer::lastTickMicros.load();
  g_fakeNow += 123456;  // a very late frame
  FrameRateTimer_Tick();
  EXPECT_EQ(FrameRateTimer::lastTickMicros.load() - start, 20000);
  EXPECT_EQ(FrameRateTimer::lastFrameMicros.load(), 20000);
  FrameRateTimer::paused = true;
  FrameRateTimer_Tick();
  // TearDown does not reset this flag, so it has to be cleared here.
  FrameRateTimer::paused = false;
  EXPECT_EQ(FrameRateTimer::accumulatedMicros.load(), 20000);  // paused frames are not accumulated
  EXPECT_DOUBLE_EQ(FrameRateTimer::GetFramesPerSecond(), 50.0);
}

// A speed near zero makes a period past the integers; it converts as the
// machine does (the integer-indefinite value) rather than overflowing.
TEST_F(FakeTime, FixedTimerPeriodPastTheIntegersDoesNotOverflow) {
  // The period would be 1000000 / 1e-300 = 1e306 microseconds, far beyond what int64_t can hold.
  FrameRateTimer::SetFramesPerSecond(1e-300);
  FrameRateTimer_Tick();
  EXPECT_EQ(FrameRateTimer::lastFrameMicros.load(), INT64_MIN);
  FrameRateTimer::SetFramesPerSecond(60);
}

TEST_F(FakeTime, FreeTimerMeasuresTheClockAndReports30BeforeAnyFrame) {
  FrameRateTimer::fixed = false;
  FrameRateTimer::SetFramesPerSecond(60);
  EXPECT_DOUBLE_EQ(FrameRateTimer::GetFramesPerSecond(), 30.0);
  g_fakeNow += 25000 - 1;  // the read itself adds one
  FrameRateTimer_Tick();
  // The exact value needs the tick to be the only clock read since the speed was set; one more
  // read in GetFramesPerSecond would make it 25001. The rate is then 1000000 / 25000 = 40.
  EXPECT_EQ(FrameRateTimer::lastFrameMicros.load(), 25000);
  EXPECT_DOUBLE_EQ(FrameRateTimer::GetFramesPerSecond(), 40.0);
}

// No fixture cleans up here, so the test itself ends by going back to method 1.
TEST(TimingMethod, MethodTwoClearsTheFixedFlag) {
  Timing_SetMethod(2);
  EXPECT_FALSE(FrameRateTimer::fixed);
  Timing_SetMethod(3);
  EXPECT_TRUE(FrameRateTimer::fixed);
  Timing_SetMethod(1);
}

// ---------------------------------------------------------------- pacing table

struct PacingCase {
  const char* name;
  int32_t method;
  bool fixed;
  double fps;
  bool vsync;
  // Display rate in Hz, with 0 for unknown.
  double refresh;
  // Microseconds already spent between the frame start and now.
  int64_t elapsed;
  bool wait;
  int32_t rate;
  int32_t swapInterval;
  // Microseconds left to sleep; 0 when the present does the pacing or the frame is already late.
  int64_t budget;
};

// The ratio of refresh to rate picks the way to wait. 60 / 30 = 2 fits a swap interval and needs
// no budget, while 60 / 10 = 6 falls back to sleeping the full 100000. When sleeping, the budget
// is the period less the elapsed time: 16666 - 6667 is about 10000 at 60, and 50000 elapsed leaves
// 0 rather than a negative number.
TEST(TimingPacing, PlanTable) {
  const PacingCase cases[] = {
      {"60 on 60 Hz vsync: the present paces", 1, true, 60, true, 60, 0, true, 60, 1, 0},
      {"30 on 60 Hz: two blanks", 1, true, 30, true, 60, 0, true, 30, 2, 0},
      {"10 on 60 Hz: ratio 6 sleeps", 1, true, 10, true, 60, 0, true, 10, 1, 100000},
      {"24 on 60 Hz: 2.5 rounds down", 3, true, 24, false, 60, 1000, true, 24, 2, 0},
      {"method 0 always sleeps", 0, true, 60, true, 60, 6667, true, 60, 0, 10000},
      {"method 2 never waits", 2, false, 60, true, 60, 0, false, 60, 0, 0},
      {"late frame: budget 0", 0, true, 60, false, 0, 50000, true, 60, 0, 0},
      {"unknown refresh keeps sleeping", 1, true, 60, false, 0, 0, true, 60, 0, 16666},
      {"fractional rate truncated", 0, true, 59.9, false, 0, 0, true, 59, 0, 16949},
      // Speeds past the integers have no rate: nothing to budget or pace by.
      {"NaN rate", 1, true, std::nan(""), true, 60, 0, true, INT32_MIN, 1, 0},
      {"huge rate", 0, true, 1e300, false, 0, 0, true, INT32_MIN, 0, 0},
  };
  for (const PacingCase& c : cases) {
    SCOPED_TRACE(c.name);
    PacingInput in;
    in.now = 1000000 + c.elapsed;
    in.frameStart = 1000000;
    in.verticalSync = c.vsync;
    in.refreshRate = c.refresh;
    PacingPlan plan = Timing_PlanFrame(c.method, true, c.fixed, c.fps, in);
    EXPECT_EQ(plan.wait, c.wait);
    EXPECT_EQ(plan.rate, c.rate);
    EXPECT_EQ(plan.swapInterval, c.swapInterval);
    // One microsecond of slack covers periods that are not whole, such as 1000000 / 60.
    EXPECT_NEAR(plan.budget, c.budget, 1);
  }
}

TEST(TimingPacing, ProfilerTimeIsNotChargedToTheFrame) {
  PacingInput in;
  in.now = 20000;
  in.frameStart = 0;
  in.profilerTime = 10000;
  PacingPlan plan = Timing_PlanFrame(0, true, true, 100, in);
  EXPECT_EQ(plan.budget, 0);  // 10 ms period - (20 - 10) ms
  // Only 20 - 15 = 5 ms now count against the 10 ms period, so 5 ms remain.
  in.profilerTime = 15000;
  EXPECT_EQ(Timing_PlanFrame(0, true, true, 100, in).budget, 5000);
}

TEST(TimingPacing, DisabledPacingDoesNotWait) {
  PacingInput in;
  EXPECT_FALSE(Timing_PlanFrame(0, false, true, 60, in).wait);
}

// Counts calls of the hook, not the objects it freed.
int g_idleFreed = 0;
// An idle hook receives the budget in microseconds and returns what is left of it for the sleep.
int64_t FreeHalf(int64_t budget) {
  ++g_idleFreed;
  return budget / 2;
}

TEST_F(FakeTime, PaceFrameRunsIdleWorkThenSleepsTheRest) {
  g_idleFreed = 0;
  Timing_SetMethod(0);
  FrameRateTimer::SetFramesPerSecond(50);
  TimingIdleHooks hooks;
  hooks.freeRecycledObjects = &FreeHalf;
  Timing_SetIdleHooks(hooks);
  PacingInput in;
  in.frameStart = Timing_Time();
  // With now equal to the frame start nothing has been spent, so the plan holds the full 20 ms
  // period.
  in.now = in.frameStart;
  int64_t before = Timing_Time();
  PacingPlan plan = Timing_PaceFrame(in);
  // The hooks are global and TearDown leaves them alone, so they are emptied before the checks.
  Timing_SetIdleHooks(TimingIdleHooks{});
  EXPECT_EQ(plan.budget, 20000);
  EXPECT_EQ(g_idleFreed, 1);
  // Half the budget went to the sleep: 10 ms minus the 10 ms margin -> spin only.
  EXPECT_EQ(g_slept.load(), 0);
  // At least 10 ms shows the spin took place; less than 20 ms shows that the hook's return value,
  // not the planned budget, set its length.
  EXPECT_GE(Timing_Time() - before, 10000);
  EXPECT_LT(Timing_Time() - before, 20000);
  EXPECT_TRUE(Timing_FrameIsFixed());
  EXPECT_EQ(Timing_FrameRate(), 50);
}

}  // namespace
