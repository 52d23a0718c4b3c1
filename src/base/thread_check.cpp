// Main-thread marker and check.
#include "base/thread_check.h"

#include <atomic>

#include "platform/os/os.h"
#include "base/console.h"

namespace {
std::atomic<bool> g_marked{false};
}

void Thread_MarkMain() {
  os::MarkMainThread();
  g_marked.store(true);
}

// No thread is main until one is marked: a worker started before the mark must
// not pass for the main thread.
bool Thread_IsMain() { return g_marked.load() && os::IsMainThread(); }

void Thread_CheckMain(const char* text) {
  if (Thread_IsMain()) return;
  g_pDebugConsole->Output("THREAD SAFETY ERROR, this code can only be executed on the main thread:\n%s\n",
                          text ? text : "");
}
