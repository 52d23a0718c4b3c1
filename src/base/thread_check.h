// The main-thread check. Script-visible state belongs to the main thread; code
// that must run there calls Thread_CheckMain, which warns on the debug console
// when called from another thread and lets the caller go on.
#pragma once

#include <atomic>
#include <cstdint>

// Marks the calling thread as the main thread (the program entry does this first).
void Thread_MarkMain();

// Each mark gets the next number; a thread is main while the number it was
// marked with is the latest. The check runs for every object made and every
// barrier, so it is inline and reads a thread-local and one counter rather
// than asking the platform which thread this is.
extern constinit std::atomic<uint32_t> g_ThreadMarkCount;
extern constinit thread_local uint32_t t_ThreadMarkedAs;

// True on the main thread once it has been marked; false everywhere before (a
// worker started before the mark must not pass for the main thread).
inline bool Thread_IsMain() {
  const uint32_t mark = t_ThreadMarkedAs;
  return mark != 0 && mark == g_ThreadMarkCount.load(std::memory_order_relaxed);
}

// Writes "THREAD SAFETY ERROR, this code can only be executed on the main
// thread:\n<text>\n" to the debug console.
[[gnu::cold]] void Thread_ReportNotMain(const char* text);
// The report, when called off the main thread.
inline void Thread_CheckMain(const char* text) {
  if (!Thread_IsMain()) [[unlikely]] Thread_ReportNotMain(text);
}
