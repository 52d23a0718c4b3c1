// Kernel services over POSIX and Linux: clock_gettime, clock_nanosleep, procfs,
// madvise and membarrier.
#include "platform/os/os.h"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace os {

namespace {
// Thin wrappers over the kernel, with three pieces of shared state: the fake clock, the
// main-thread id and the cached membarrier answer. NowMicros asks the fake clock first and reads
// CLOCK_MONOTONIC only when none is set, while SleepMicros waits on the real clock even with a
// fake installed. The two paging calls shrink a block to the pages wholly inside it.
// CanFenceOtherThreads has to run before FenceOtherThreads, because it registers the process.
std::atomic<ClockFn> g_fakeClock{nullptr};
// Identity of the main thread; default-constructed id means "not marked yet".
std::atomic<std::thread::id> g_mainThread{};
}  // namespace

int64_t NowMicros() {
  if (ClockFn fake = g_fakeClock.load(std::memory_order_acquire)) return fake();
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void SetFakeClock(ClockFn fn) { g_fakeClock.store(fn, std::memory_order_release); }

void SleepMicros(int64_t micros) {
  if (micros <= 0) return;
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  // The sub-second part is added first and its overflow carried into the seconds: 900000000 ns
  // plus 250000 micros gives 1150000000, so one second carries and 150000000 ns stay.
  int64_t ns = deadline.tv_nsec + (micros % 1000000) * 1000;
  deadline.tv_sec += micros / 1000000 + ns / 1000000000;
  deadline.tv_nsec = ns % 1000000000;
  // clock_nanosleep returns its error instead of setting errno, so the result itself is compared.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

void SetCurrentThreadName(const char* name) {
  char cut[16] = {};
  std::strncpy(cut, name ? name : "", sizeof cut - 1);
  pthread_setname_np(pthread_self(), cut);
}

void MarkMainThread() { g_mainThread.store(std::this_thread::get_id()); }

bool IsMainThread() { return g_mainThread.load() == std::this_thread::get_id(); }

std::string ProgramPath() {
  char buf[4096];
  // readlink writes no terminator, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, size_t(n));
}

std::string ProgramFolder() {
  std::string path = ProgramPath();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::optional<std::string> GetEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

int HardwareConcurrency() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : int(n);
}

void AdviseLargePages(void* at, size_t bytes) {
  // The start rounds up and the end rounds down, so neighbouring memory is not advised. A 6 MiB
  // block at address 3 MiB gives 4 MiB to 8 MiB, two large pages.
  const uintptr_t start = (reinterpret_cast<uintptr_t>(at) + kLargePageBytes - 1) & ~(kLargePageBytes - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(at) + bytes) & ~(kLargePageBytes - 1);
  if (end <= start) return;
  // A kernel without large pages refuses; the memory works the same.
  madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

void PrefaultForWrite(void* at, size_t bytes) {
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = (reinterpret_cast<uintptr_t>(at) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(at) + bytes) & ~(page - 1);
  if (end <= start) return;
  madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
}

bool CanFenceOtherThreads() {
  // The static is initialised once, even with several threads arriving together. The query returns
  // a bit mask of commands, and the private expedited one also needs registration.
  static const bool can = [] {
    const long commands = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
    return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  }();
  return can;
}

void FenceOtherThreads() {
  // Registered by CanFenceOtherThreads, the command cannot fail; were it to,
  // no thread could be trusted to be fenced, so nothing may go on.
  if (syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) std::abort();
}

}  // namespace os
