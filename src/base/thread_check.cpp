// Main-thread marker and check.
#include "base/thread_check.h"

#include <atomic>
#include <cstdint>

#include "platform/os/os.h"
#include "base/console.h"

// Each mark gets the next number; a thread is main while the number it was
// marked with is the latest.
constinit std::atomic<uint32_t> g_ThreadMarkCount{0};
constinit thread_local uint32_t t_ThreadMarkedAs = 0;

void Thread_MarkMain() {
  os::MarkMainThread();
  t_ThreadMarkedAs = g_ThreadMarkCount.fetch_add(1) + 1;
}

void Thread_ReportNotMain(const char* text) {
  g_pDebugConsole->Output("THREAD SAFETY ERROR, this code can only be executed on the main thread:\n%s\n",
                          text ? text : "");
}
