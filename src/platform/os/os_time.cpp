// Sleep through a replaceable routine; scheduler periods as per-thread timer slack.
#include "platform/os/os_time.h"

#include <sys/prctl.h>

#include <atomic>

#include "platform/os/os.h"

namespace os {

namespace {
std::atomic<SleepFn> g_fakeSleep{nullptr};

// Timer slack in nanoseconds while a period is in force: a small fraction of
// the shortest period, so a sleep overshoots by far less than one period.
constexpr unsigned long kPeriodTimerSlackNs = 50000;
}  // namespace

void Sleep(int64_t micros) {
  if (micros <= 0) return;
  if (SleepFn fake = g_fakeSleep.load(std::memory_order_acquire)) {
    fake(micros);
    return;
  }
  SleepMicros(micros);
}

void SetFakeSleep(SleepFn fn) { g_fakeSleep.store(fn, std::memory_order_release); }

bool BeginSchedulerPeriod(int ms) {
  if (ms < kSchedulerPeriodMinMs || ms > kSchedulerPeriodMaxMs) return false;
  unsigned long slack = kPeriodTimerSlackNs;
  // A period longer than the slack's own scale keeps a proportional slack.
  if (static_cast<unsigned long>(ms) * 50000ul > slack) slack = static_cast<unsigned long>(ms) * 50000ul;
  return prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0) == 0;
}

void EndSchedulerPeriod() {
  // 0 restores the thread's default slack.
  prctl(PR_SET_TIMERSLACK, 0ul, 0, 0, 0);
}

}  // namespace os
