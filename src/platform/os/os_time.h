// Sleep and scheduler-resolution services beside the clock of os.h. The runner's
// timing module sleeps through os::Sleep so that tests can replace sleeping
// (together with the fake clock) and run pacing without waiting; the scheduler
// period stands in for the system timer resolution that the runner raises at
// start-up.
#pragma once

#include <cstdint>

namespace os {

// Sleeps the calling thread for about `micros` microseconds; non-positive
// returns at once. While a fake sleep is installed it is called instead.
void Sleep(int64_t micros);

// A fake sleep for tests (typically advancing the fake clock); null restores
// real sleeping.
using SleepFn = void (*)(int64_t micros);
void SetFakeSleep(SleepFn fn);

// Range of scheduler periods in milliseconds. The kernel's high-resolution
// timers wake within microseconds, so the shortest period is one millisecond
// and the longest one second (the coarsest the runner ever asks for).
constexpr int kSchedulerPeriodMinMs = 1;
constexpr int kSchedulerPeriodMaxMs = 1000;

// Begins a scheduler period for the calling thread: its timer slack is narrowed
// so that sleeps end close to their deadline. False when the kernel refuses.
bool BeginSchedulerPeriod(int ms);
// Ends it: the calling thread's timer slack returns to the default.
void EndSchedulerPeriod();

}  // namespace os
