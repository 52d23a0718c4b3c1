// Operating-system services the engine needs from the kernel: a monotonic clock
// (with a fake for tests), precise sleep, thread naming, the main-thread marker,
// the program's own path and environment lookup. Every subsystem calls these
// instead of the C library or the kernel directly, so tests can steer time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace os {

// Microseconds on a monotonic clock with an arbitrary origin. While a fake clock
// is installed, it answers instead.
int64_t NowMicros();

// A fake clock for tests: the function answers NowMicros until cleared with null.
using ClockFn = int64_t (*)();
void SetFakeClock(ClockFn fn);

// Sleeps at least the given number of microseconds (absolute-deadline sleep, so
// an interrupted sleep resumes rather than restarting). Non-positive returns at once.
void SleepMicros(int64_t micros);

// Names the calling thread for debuggers and crash reports (cut to 15 bytes, the
// kernel's limit).
void SetCurrentThreadName(const char* name);

// Marks the calling thread as the main thread; IsMainThread answers for the caller.
void MarkMainThread();
bool IsMainThread();

// Full path of the running program, from procfs; empty when it cannot be read.
std::string ProgramPath();

// The folder holding the running program, with a trailing '/'.
std::string ProgramFolder();

// The value of an environment variable, or nothing when unset.
std::optional<std::string> GetEnv(const char* name);

// Hardware threads of this machine (at least 1).
int HardwareConcurrency();

// Bytes of a large page, and the advice that the whole large pages inside
// [at, at + bytes) be backed by them when first touched: a big table read at
// random then costs far fewer page faults and translation misses. Only
// advice; memory the kernel cannot back so stays in small pages.
constexpr size_t kLargePageBytes = size_t{2} << 20;
void AdviseLargePages(void* at, size_t bytes);

// Maps in, writable, every whole page inside [at, at + bytes) at once, for a
// block about to be written throughout: one call instead of a fault per page.
// Contents are unchanged; a kernel without the service leaves the pages to be
// faulted in as they are written.
void PrefaultForWrite(void* at, size_t bytes);

// A fence on every other thread of the process, as if each had run a full
// memory barrier at some point of its own program: a thread whose ordinary
// store precedes that point has it visible to the caller, and a thread past
// that point sees what the caller stored before the call. It lets a lock
// taken mostly by one thread skip the processor's barrier on that thread.
// CanFenceOtherThreads answers once whether the kernel offers it (and
// registers the process for it); FenceOtherThreads must only follow a true.
bool CanFenceOtherThreads();
void FenceOtherThreads();

}  // namespace os
