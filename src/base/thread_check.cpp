// Main-thread marker and check.
#include "base/thread_check.h"

#include <atomic>
#include <cstdint>

#include "platform/os/os.h"
#include "base/console.h"

namespace {
// Each mark gets the next number; a thread is main while the number it was
// marked with is the latest. The check runs for every object made and every
// barrier, so it reads a thread-local and one counter rather than asking the
// platform which thread this is.
std::atomic<uint32_t> g_markCount{0};
thread_local uint32_t t_markedAs = 0;
}  // namespace

void Thread_MarkMain() {
  os::MarkMainThread();
  t_markedAs = g_markCount.fetch_add(1) + 1;
}

// No thread is main until one is marked: a worker started before the mark must
// not pass for the main thread.
bool Thread_IsMain() {
  const uint32_t mark = t_markedAs;
  return mark != 0 && mark == g_markCount.load(std::memory_order_relaxed);
}

void Thread_CheckMain(const char* text) {
  if (Thread_IsMain()) return;
  g_pDebugConsole->Output("THREAD SAFETY ERROR, this code can only be executed on the main thread:\n%s\n",
                          text ? text : "");
}
