// Process-level kernel services of start-up: scheduling priorities, running
// the game on a thread with a large stack, UUID texts for crash files and full
// paths. Failures are results (an errno value, 0 for success); the runner logs
// them and goes on.
#pragma once

#include <cstddef>
#include <string>

namespace os {

// Process priority: HIGH maps to nice -10, ABOVE_NORMAL to nice -5. Raising
// priority needs CAP_SYS_NICE (or a raised RLIMIT_NICE); without it the call
// fails with EACCES/EPERM and the process keeps its priority.
enum class ProcessPriority { kAboveNormal, kHigh };
int SetProcessPriority(ProcessPriority priority);

// The calling thread's priority to HIGHEST (nice -2 for that thread only).
int SetCurrentThreadPriorityHighest();

// Power throttling that would ignore the timer resolution does not exist on
// Linux: timers keep their resolution under every power profile. Always 0.
int SetProcessPowerThrottlingKeepsTimerResolution();

// Joining a multimedia scheduler task ("Games") and its CRITICAL priority: the
// kernel has no such class (real-time classes are not a fit: a busy game loop
// would starve the desktop), so this reports ENOSYS and the runner logs it.
int JoinSchedulerTask(const char* taskName);

// Runs fn(arg) on a new thread with a stack of stackBytes and waits for it.
// false (fn not run) when the thread cannot be made.
bool RunOnThreadWithStack(size_t stackBytes, void (*fn)(void*), void* arg);

// A random (version 4) UUID as 36 lower-case characters with dashes.
std::string NewUuidText();

// The absolute, normalised form of a path (relative paths against the current
// folder; the file need not exist). Empty input gives empty output.
std::string FullPath(const std::string& path);

// True when a regular file (or a link to one) can be opened for reading.
bool FileReadable(const std::string& path);

}  // namespace os
