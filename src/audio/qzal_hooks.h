// Audio library hooks, result codes and error reporting. The library reaches
// the operating system only through five hook tables (memory, files, logging,
// mutexes, threads) that the host installs before QZAL_Init; each has a default.
// This module also owns the process-wide last-error text of the public API, the
// leveled log and the device-layer error number with its check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Result of every public QZAL_ operation.
enum AudioResult : int32_t {
  AudioResult_Ok = 0,
  AudioResult_Failed = 1,
  AudioResult_NotInitialised = 2,
  AudioResult_InvalidArgument = 3,
  AudioResult_InvalidOperation = 4,
  AudioResult_InvalidHandle = 5,
  AudioResult_InvalidInstance = 6,
  AudioResult_InvalidValue = 7,
  AudioResult_NoData = 8,
};

// Log levels handed to the log hook.
constexpr int kQZALLogUnsupported = 1;
constexpr int kQZALLogError = 2;
constexpr int kQZALLogWarning = 3;
constexpr int kQZALLogInfo = 4;
constexpr int kQZALLogVerbose = 5;

struct QZAL_AllocatorFunctions {
  void* (*allocate)(size_t size);                      // zero-filled
  void* (*allocateAligned)(size_t alignment, size_t size);  // zero-filled; never called
  void (*free)(void* pointer);
};

struct QZAL_FilesystemFunctions {
  // Opens for reading and calls exactly one continuation, returning its result.
  void* (*open)(const char* path, void* user, void* (*onOpened)(FILE* file, void* user),
                void* (*onFailed)(void* user));
  int (*close)(FILE* file);
  size_t (*read)(void* destination, size_t size, size_t count, FILE* file);
  int (*seek)(FILE* file, long offset, int origin);  // 0 on success
  long (*tell)(FILE* file);
};

struct QZAL_LoggingFunctions {
  void (*log)(int level, const char* text);
};

struct QZAL_MutexFunctions {
  void* (*create)();
  void (*destroy)(void* handle);
  void (*lock)(void* handle);
  void (*unlock)(void* handle);
};

struct QZAL_ThreadFunctions {
  void (*create)(void** handle, int (*routine)(void* argument), void* argument);
  // Sets the stop request, waits for the thread and frees its record.
  void (*join)(void* handle);
  void (*sleep)(int milliseconds);
  bool (*stopRequested)(void* handle);
};

AudioResult QZAL_SetAllocatorFunctions(const QZAL_AllocatorFunctions* table);
AudioResult QZAL_SetFilesystemFunctions(const QZAL_FilesystemFunctions* table);
AudioResult QZAL_SetLoggingFunction(const QZAL_LoggingFunctions* table);
AudioResult QZAL_SetMutexFunctions(const QZAL_MutexFunctions* table);
AudioResult QZAL_SetThreadFunctions(const QZAL_ThreadFunctions* table);
const char* QZAL_GetErrorString();

// The installed tables (defaults until a host installs its own).
const QZAL_AllocatorFunctions& QZAL_Allocator();
const QZAL_FilesystemFunctions& QZAL_Filesystem();
const QZAL_MutexFunctions& QZAL_Mutexes();
const QZAL_ThreadFunctions& QZAL_Threads();

// Formats into 1024 bytes (cut to 1023 characters) and hands it to the log hook.
void QZAL_Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Sets the last-error text and returns the code. Only calls on the main thread
// write it: the text is meaningful to the public API's caller alone, and a
// worker writing it would race with the main thread reading it.
AudioResult QZAL_Fail(AudioResult code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A recursive lock made through the mutex hooks, with a scope guard.
class QZALMutex {
 public:
  QZALMutex();
  ~QZALMutex();
  QZALMutex(const QZALMutex&) = delete;
  QZALMutex& operator=(const QZALMutex&) = delete;
  void Lock();
  void Unlock();

 private:
  void* m_handle;
  void (*m_destroy)(void*);  // the table that made the handle frees it
  void (*m_lock)(void*);
  void (*m_unlock)(void*);
};

class QZALLockGuard {
 public:
  explicit QZALLockGuard(QZALMutex& m) : m_mutex(m) { m_mutex.Lock(); }
  ~QZALLockGuard() { m_mutex.Unlock(); }
  QZALLockGuard(const QZALLockGuard&) = delete;
  QZALLockGuard& operator=(const QZALLockGuard&) = delete;

 private:
  QZALMutex& m_mutex;
};

// ---- Device-layer errors -------------------------------------------------
// OpenAL numbering. The number is kept per thread, so the mixer thread's
// failures never land in the main thread's check (and the reverse).
using ALError = int32_t;
constexpr ALError AL_NO_ERROR = 0;
constexpr ALError AL_INVALID_NAME = 0xA001;
constexpr ALError AL_INVALID_ENUM = 0xA002;
constexpr ALError AL_INVALID_VALUE = 0xA003;
constexpr ALError AL_INVALID_OPERATION = 0xA004;
constexpr ALError AL_OUT_OF_MEMORY = 0xA005;

void AL_SetError(ALError error);
// Returns the calling thread's device-layer error and resets it to 0.
ALError AL_GetError();
const char* AL_ErrorName(ALError error);
// Reads and resets the error; when set, logs it at level 2 with the place.
ALError QZAL_CheckAL(const char* operation, const char* file, const char* function, int line);
#define QZAL_CHECK_AL(operation) QZAL_CheckAL(operation, __FILE__, __func__, __LINE__)
