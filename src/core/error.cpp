// The run-time error path: flags, raising, warnings, the try depth.
#include "core/error.h"

#include <atomic>
#include <cstdarg>
#include <cstring>

#include "core/compiled_module.h"
#include "core/value_text.h"
#include "base/console.h"
#include "runner/error_report.h"

namespace {

// The flags are written on the main thread but read by raises on any thread.
std::atomic<bool> g_suppressed{false};
std::atomic<bool> g_pending{false};
std::atomic<bool> g_onWarning{false};
std::atomic<ErrorObserver> g_observer{nullptr};

// Main thread only: the reporter reads it only after checking the thread.
int32_t g_tryDepth = 0;

// Formats into a kErrorTextBytes buffer, cut at a character boundary.
void FormatText(char* text, const char* format, va_list args) {
  String_VSnprintf(text, kErrorTextBytes, format, args);
  text[ErrorText_CompleteLength(text, std::strlen(text))] = '\0';
}

void Report(const char* text) {
  if (ErrorObserver observer = g_observer.load()) observer(text);
  Error_ShowRuntimeError(text, true, false);
}

}  // namespace

// ---------------------------------------------------------------------------
// Raising
// ---------------------------------------------------------------------------

void Error_Raise(const char* format, ...) {
  if (g_suppressed.load(std::memory_order_relaxed)) {
    g_pending.store(true, std::memory_order_relaxed);
    return;
  }
  char text[kErrorTextBytes];
  va_list args;
  va_start(args, format);
  FormatText(text, format, args);
  va_end(args);
  Report(text);
}

void Error_RaiseText(const char* text) {
  if (g_suppressed.load(std::memory_order_relaxed)) {
    g_pending.store(true, std::memory_order_relaxed);
    return;
  }
  char cut[kErrorTextBytes];
  const size_t length = ErrorText_CompleteLength(text, Text_BoundedLength(text, kErrorTextBytes - 1));
  if (length > 0) std::memcpy(cut, text, length);
  cut[length] = '\0';
  Report(cut);
}

void Error_Warn(const char* format, ...) {
  char text[kErrorTextBytes];
  va_list args;
  va_start(args, format);
  FormatText(text, format, args);
  va_end(args);
  if (g_onWarning.load(std::memory_order_relaxed)) {
    Error_RaiseText(text);
    return;
  }
  const CallStackEntry* top = CallStack_Head();
  g_pReleaseConsole->Output("Warning! - %s(%d) : %s\n", top != nullptr ? top->name : "<unknown>",
                            top != nullptr ? top->line + 1 : 0, text);
}

void DebugConsole_Output(const char* format, ...) {
  char text[kErrorTextBytes];
  va_list args;
  va_start(args, format);
  FormatText(text, format, args);
  va_end(args);
  g_pDebugConsole->Output("%s", text);
}

// ---------------------------------------------------------------------------
// Flags
// ---------------------------------------------------------------------------

bool Error_IsSuppressed() { return g_suppressed.load(std::memory_order_relaxed); }
void Error_SetSuppressed(bool on) { g_suppressed.store(on, std::memory_order_relaxed); }
bool Error_IsPending() { return g_pending.load(std::memory_order_relaxed); }
void Error_SetPending(bool on) { g_pending.store(on, std::memory_order_relaxed); }
bool Error_IsOnWarning() { return g_onWarning.load(std::memory_order_relaxed); }
void Error_SetOnWarning(bool on) { g_onWarning.store(on, std::memory_order_relaxed); }

ErrorSuppressScope::ErrorSuppressScope() : m_savedSuppressed(Error_IsSuppressed()), m_savedPending(Error_IsPending()) {
  Error_SetPending(false);
  Error_SetSuppressed(true);
}

ErrorSuppressScope::~ErrorSuppressScope() {
  Error_SetSuppressed(m_savedSuppressed);
  Error_SetPending(m_savedPending);
}

// ---------------------------------------------------------------------------
// Try depth and observer
// ---------------------------------------------------------------------------

int32_t Error_TryDepth() { return g_tryDepth; }
void Error_EnterTry() { ++g_tryDepth; }
void Error_LeaveTry() {
  if (g_tryDepth > 0) --g_tryDepth;
}

void Error_SetObserver(ErrorObserver observer) { g_observer.store(observer); }

// ---------------------------------------------------------------------------
// Text helper
// ---------------------------------------------------------------------------

size_t ErrorText_CompleteLength(const char* text, size_t length) {
  // Step back over at most three continuation bytes to the sequence's lead byte.
  size_t continuation = 0;
  while (continuation < 3 && continuation < length &&
         (static_cast<unsigned char>(text[length - 1 - continuation]) & 0xC0) == 0x80) {
    ++continuation;
  }
  if (continuation == length) return length;  // no lead byte in reach: leave it
  const unsigned char lead = static_cast<unsigned char>(text[length - 1 - continuation]);
  size_t needed = 1;
  if ((lead & 0xE0) == 0xC0) needed = 2;
  else if ((lead & 0xF0) == 0xE0) needed = 3;
  else if ((lead & 0xF8) == 0xF0) needed = 4;
  if (needed > 1 && continuation + 1 < needed) return length - 1 - continuation;
  return length;
}
