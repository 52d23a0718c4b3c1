// Process-level kernel services over POSIX: setpriority, pthread attributes,
// getrandom.
#include "platform/os/process.h"

#include <pthread.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace os {

// Scheduling, threading, UUID and path helpers that hand failure back as a value instead of
// throwing. The priority setters return errno or 0, and the thread and file checks return a bool.
// RunOnThreadWithStack passes its work through ThreadStart to ThreadMain and blocks until that
// returns. The helpers keep no state between calls.
int SetProcessPriority(ProcessPriority priority) {
  const int nice = priority == ProcessPriority::kHigh ? -10 : -5;
  return setpriority(PRIO_PROCESS, 0, nice) == 0 ? 0 : errno;
}

int SetCurrentThreadPriorityHighest() {
  // With the thread id as "process", setpriority changes that thread alone.
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  return setpriority(PRIO_PROCESS, tid, -2) == 0 ? 0 : errno;
}

int SetProcessPowerThrottlingKeepsTimerResolution() { return 0; }

int JoinSchedulerTask(const char*) {
  // Real-time classes would let a busy game starve the desktop; the kernel
  // has no softer multimedia class to join.
  return ENOSYS;
}

namespace {
struct ThreadStart {
  void (*fn)(void*);
  void* arg;
};
void* ThreadMain(void* p) {
  auto* start = static_cast<ThreadStart*>(p);
  start->fn(start->arg);
  return nullptr;
}
}  // namespace

bool RunOnThreadWithStack(size_t stackBytes, void (*fn)(void*), void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  // This lives on the caller's stack and the new thread reads it through a pointer, so the join
  // below must come before any successful return.
  ThreadStart start{fn, arg};
  pthread_t thread;
  bool ok = pthread_attr_setstacksize(&attr, stackBytes) == 0 &&
            pthread_create(&thread, &attr, ThreadMain, &start) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) return false;
  pthread_join(thread, nullptr);
  return true;
}

std::string NewUuidText() {
  unsigned char b[16] = {};
  size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = getrandom(b + got, sizeof b - got, 0);
    // A signal may interrupt the call before any byte arrives; it is retried at the same offset.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // The top four bits become 4 and the rest stay random: 0xFF turns into 0x4F, so the third group
  // starts with 4.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

std::string FullPath(const std::string& path) {
  if (path.empty()) return {};
  std::error_code error;
  std::filesystem::path full = std::filesystem::absolute(path, error);
  if (error) return path;
  // Normalising works on the text alone: "/a/x/../b" becomes "/a/b" without asking whether x is a
  // link.
  return full.lexically_normal().string();
}

bool FileReadable(const std::string& path) {
  struct stat st{};
  // stat follows links, and the regular-file test turns away folders, which access alone would
  // report as readable.
  if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return access(path.c_str(), R_OK) == 0;
}

}  // namespace os
