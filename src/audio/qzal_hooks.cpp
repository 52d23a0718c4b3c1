// Hook tables, their defaults, the last-error text and the device-layer error.
#include "audio/qzal_hooks.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/console.h"
#include "base/thread_check.h"

namespace {

// ---- Defaults ------------------------------------------------------------

void* DefaultAllocate(size_t size) { return calloc(size, 1); }
void* DefaultAllocateAligned(size_t, size_t size) { return calloc(size, 1); }
void DefaultFree(void* p) { free(p); }

// The opened stream is not closed here: it passes to onOpened, and whoever ends up holding it must
// close it through the close hook.
void* DefaultOpen(const char* path, void* user, void* (*onOpened)(FILE*, void*), void* (*onFailed)(void*)) {
  FILE* f = fopen(path, "rb");
  return f ? onOpened(f, user) : onFailed(user);
}
int DefaultClose(FILE* f) { return fclose(f); }
size_t DefaultRead(void* d, size_t s, size_t c, FILE* f) { return fread(d, s, c, f); }
int DefaultSeek(FILE* f, long o, int origin) { return fseek(f, o, origin); }
long DefaultTell(FILE* f) { return ftell(f); }

// Errors and warnings belong in the main output; the chatter goes to the
// debug console.
void DefaultLog(int level, const char* text) {
  // Levels 2 and 3 go to the release console; 1, 4 and 5 go to the debug console. A console that
  // is null drops the text.
  tagIConsole* console = (level == kQZALLogError || level == kQZALLogWarning) ? g_pReleaseConsole : g_pDebugConsole;
  if (console) console->Output("%s", text);
}

// The lock must be recursive, in a host's replacement too: the source list calls hold the context
// lock and then call the single-source functions, which take it again. A plain mutex would
// deadlock there.
void* DefaultMutexCreate() { return new std::recursive_mutex; }
void DefaultMutexDestroy(void* h) { delete static_cast<std::recursive_mutex*>(h); }
void DefaultMutexLock(void* h) { static_cast<std::recursive_mutex*>(h)->lock(); }
void DefaultMutexUnlock(void* h) { static_cast<std::recursive_mutex*>(h)->unlock(); }

// One record per thread. The flag is atomic because the joining thread sets it while the running
// thread polls it.
struct DefaultThread {
  std::thread thread;
  std::atomic<bool> stopRequested{false};
};

void DefaultThreadCreate(void** handle, int (*routine)(void*), void* argument) {
  // The handle is published before the thread runs: its loop polls it.
  auto* t = new DefaultThread;
  *handle = t;
  // The routine's integer result is discarded; a routine that must report something has to do so
  // through its argument.
  t->thread = std::thread([routine, argument] { routine(argument); });
}
void DefaultThreadJoin(void* handle) {
  auto* t = static_cast<DefaultThread*>(handle);
  if (!t) return;
  // The request comes before the wait: a routine that loops until told to stop would otherwise
  // never end and the join would hang.
  t->stopRequested.store(true);
  // Joining itself would never return; the record is left for the owner.
  if (t->thread.get_id() == std::this_thread::get_id()) {
    QZAL_Log(kQZALLogError, "Error: a thread cannot join itself\n");
    return;
  }
  if (t->thread.joinable()) t->thread.join();
  // The handle dangles from here on, so the caller must neither poll nor join it again.
  delete t;
}
void DefaultThreadSleep(int ms) {
  if (ms <= 0) return;
  // The deadline is fixed once on the steady clock, so an early wake only waits out the remainder
  // and a change of the wall clock has no effect.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
}
// A null handle reads as "no stop requested".
bool DefaultThreadStopRequested(void* handle) {
  return handle && static_cast<DefaultThread*>(handle)->stopRequested.load();
}

const QZAL_AllocatorFunctions kDefaultAllocator = {DefaultAllocate, DefaultAllocateAligned, DefaultFree};
const QZAL_FilesystemFunctions kDefaultFilesystem = {DefaultOpen, DefaultClose, DefaultRead, DefaultSeek, DefaultTell};
const QZAL_LoggingFunctions kDefaultLogging = {DefaultLog};
const QZAL_MutexFunctions kDefaultMutexes = {DefaultMutexCreate, DefaultMutexDestroy, DefaultMutexLock, DefaultMutexUnlock};
const QZAL_ThreadFunctions kDefaultThreads = {DefaultThreadCreate, DefaultThreadJoin, DefaultThreadSleep,
                                              DefaultThreadStopRequested};

// The tables are held by value, so a host's own table need not outlive the Set call. Nothing locks
// them, so they have to be installed before other threads use them.
QZAL_AllocatorFunctions g_allocator = kDefaultAllocator;
QZAL_FilesystemFunctions g_filesystem = kDefaultFilesystem;
QZAL_LoggingFunctions g_logging = kDefaultLogging;
QZAL_MutexFunctions g_mutexes = kDefaultMutexes;
QZAL_ThreadFunctions g_threads = kDefaultThreads;

// 1024 bytes: the longest message (1023 characters) and its terminator.
constexpr size_t kTextSize = 1024;
// Empty until the first failure on the main thread; a later success does not clear it.
char g_lastError[kTextSize];

thread_local ALError t_alError = AL_NO_ERROR;

// Installs `table` (or the default) when every entry is set.
template <typename T>
AudioResult Install(T& installed, const T* table, const T& fallback, const char* message) {
  // A null table is a request to go back to the defaults, not an error.
  if (!table) {
    installed = fallback;
    return AudioResult_Ok;
  }
  // Reads the table as a plain array of pointers, which works only while each table struct holds
  // nothing but function pointers. With 8-byte pointers the allocator table is 24 bytes, so 24 / 8
  // = 3 entries are tested. A member of another type would break this check.
  void* const* entries = reinterpret_cast<void* const*>(table);
  for (size_t i = 0; i < sizeof(T) / sizeof(void*); ++i)
    if (!entries[i]) return QZAL_Fail(AudioResult_InvalidArgument, "%s", message);
  // The copy happens after every entry has passed, so a refused table leaves the installed one as
  // it was.
  installed = *table;
  return AudioResult_Ok;
}

}  // namespace

AudioResult QZAL_SetAllocatorFunctions(const QZAL_AllocatorFunctions* t) {
  return Install(g_allocator, t, kDefaultAllocator, "Required allocator function was not supplied\n");
}
AudioResult QZAL_SetFilesystemFunctions(const QZAL_FilesystemFunctions* t) {
  return Install(g_filesystem, t, kDefaultFilesystem, "Required filesystem function was not supplied\n");
}
AudioResult QZAL_SetLoggingFunction(const QZAL_LoggingFunctions* t) {
  return Install(g_logging, t, kDefaultLogging, "Required logging function was not supplied\n");
}
// Affects only locks created afterwards: an existing QZALMutex keeps the functions it was made
// with.
AudioResult QZAL_SetMutexFunctions(const QZAL_MutexFunctions* t) {
  return Install(g_mutexes, t, kDefaultMutexes, "Required mutex function was not supplied\n");
}
AudioResult QZAL_SetThreadFunctions(const QZAL_ThreadFunctions* t) {
  return Install(g_threads, t, kDefaultThreads, "Required thread function was not supplied\n");
}

// Points at the live buffer, so the next failure changes the text under the caller; copy it to
// keep it.
const char* QZAL_GetErrorString() { return g_lastError; }
const QZAL_AllocatorFunctions& QZAL_Allocator() { return g_allocator; }
const QZAL_FilesystemFunctions& QZAL_Filesystem() { return g_filesystem; }
const QZAL_MutexFunctions& QZAL_Mutexes() { return g_mutexes; }
const QZAL_ThreadFunctions& QZAL_Threads() { return g_threads; }

void QZAL_Log(int level, const char* format, ...) {
  // Formatting on the stack lets several threads log at once without sharing a buffer.
  char text[kTextSize] = {};
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (g_logging.log) g_logging.log(level, text);
}

AudioResult QZAL_Fail(AudioResult code, const char* format, ...) {
  if (!Thread_IsMain()) return code;
  va_list args;
  va_start(args, format);
  vsnprintf(g_lastError, sizeof g_lastError, format, args);
  va_end(args);
  return code;
}

QZALMutex::QZALMutex()
    : m_handle(g_mutexes.create()), m_destroy(g_mutexes.destroy), m_lock(g_mutexes.lock), m_unlock(g_mutexes.unlock) {}
QZALMutex::~QZALMutex() { m_destroy(m_handle); }
void QZALMutex::Lock() { m_lock(m_handle); }
void QZALMutex::Unlock() { m_unlock(m_handle); }

// The latest error wins: of two failures between checks, only the second is reported.
void AL_SetError(ALError error) { t_alError = error; }
ALError AL_GetError() {
  ALError e = t_alError;
  t_alError = AL_NO_ERROR;
  return e;
}

const char* AL_ErrorName(ALError error) {
  switch (error) {
    case AL_NO_ERROR: return "No error";
    case AL_INVALID_NAME: return "Invalid name";
    case AL_INVALID_ENUM: return "Invalid enum";
    case AL_INVALID_VALUE: return "Invalid value";
    case AL_INVALID_OPERATION: return "Invalid operation";
    case AL_OUT_OF_MEMORY: return "Out of memory";
    default: return "Unknown error";
  }
}

ALError QZAL_CheckAL(const char* operation, const char* file, const char* function, int line) {
  // Reading also clears the error, so the value is returned for callers that want to branch on it.
  // The log shows it in decimal, for example 0xA003 as 40963.
  ALError e = AL_GetError();
  if (e != AL_NO_ERROR)
    QZAL_Log(kQZALLogError, "OpenAL Error: %d (%s)\n    After: %s\n    In file: %s\n    In function: %s\n    On line: %d\n",
             e, AL_ErrorName(e), operation, file, function, line);
  return e;
}
