// The run-time error path: flags, raising, warnings, the try depth.
#include "core/error.h"

#include <atomic>
#include <cstdarg>
#include <cstring>

#include <string>
#include <vector>

#include "core/compiled_module.h"
#include "core/exception.h"
#include "core/rvalue.h"
#include "core/value_text.h"
#include "base/console.h"
#include "base/game_state.h"
#include "base/mutex.h"
#include "base/thread_check.h"

namespace {

// Each thread suppresses and collects its own errors: a worker's raise must not
// be swallowed by (or fail) a suppression scope the main thread is in.
thread_local bool t_suppressed = false;
thread_local bool t_pending = false;
std::atomic<bool> g_onWarning{false};
std::atomic<ErrorObserver> g_observer{nullptr};

// Main thread only: the reporter reads it only after checking the thread.
int32_t g_tryDepth = 0;

// Plain pointers, constant-initialised, so that a reporter installed from a
// static initialiser is never overwritten by this file's own initialisation.
constinit std::atomic<void (*)(const char*, bool, bool)> g_showRuntimeError{nullptr};
constinit std::atomic<void (*)(const char*, bool)> g_show{nullptr};

std::atomic<bool> g_occurred{false};
RefCountedString* g_lastText = nullptr;  // guarded by LastTextLock; null before any error

// Never destroyed: threads may still report while the process exits.
Mutex& LastTextLock() {
  static Mutex* lock = Mutex::Create("ErrorLastTextMutex");
  return *lock;
}

// The plain path of a finished text, used while no reporter is installed.
void PlainShow(const char* text, bool fatal) {
  Error_SetLastText(text);
  if (!t_suppressed) g_pReleaseConsole->Output("ERROR!!! :: %s\n", text);
  g_occurred.store(true);
  if (fatal) g_PendingRoomChange.store(kRoomChangeAbort);
}

// The plain path of a raised message.
void PlainShowRuntimeError(const char* message, bool fatal, bool noThrow) {
  std::string longMessage = message;
  longMessage += '\n';
  if (!noThrow && Error_ThrowsToScript()) {
    const CallStackEntry* top = CallStack_Head();
    Error_ThrowToScript(message, longMessage.c_str(), top != nullptr && top->name != nullptr ? top->name : "unknown",
                        0);
  }
  PlainShow(longMessage.c_str(), fatal);
}

// Formats into a kErrorTextBytes buffer, cut at a character boundary.
void FormatText(char* text, const char* format, va_list args) {
  String_VSnprintf(text, kErrorTextBytes, format, args);
  text[ErrorText_CompleteLength(text, std::strlen(text))] = '\0';
}

void Report(const char* text) {
  if (ErrorObserver observer = g_observer.load()) observer(text);
  if (auto show = g_showRuntimeError.load()) {
    show(text, true, false);
  } else {
    PlainShowRuntimeError(text, true, false);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Raising
// ---------------------------------------------------------------------------

void Error_Raise(const char* format, ...) {
  if (t_suppressed) {
    t_pending = true;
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
  if (t_suppressed) {
    t_pending = true;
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
  // The call stack belongs to the main thread; a worker's warning names no script.
  const CallStackEntry* top = Thread_IsMain() ? CallStack_Head() : nullptr;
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

bool Error_IsSuppressed() { return t_suppressed; }
void Error_SetSuppressed(bool on) { t_suppressed = on; }
bool Error_IsPending() { return t_pending; }
void Error_SetPending(bool on) { t_pending = on; }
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

bool Error_ThrowsToScript() { return g_tryDepth > 0 && Thread_IsMain(); }

void Error_ThrowToScript(const char* message, const char* longMessage, const char* script, int32_t line) {
  std::vector<std::string> stack;
  for (const CallStackEntry* e = CallStack_Head(); e != nullptr; e = e->previous) {
    const char* name = e->name != nullptr ? e->name : "";
    stack.push_back(e->line >= 0 ? std::string(name) + " (line " + std::to_string(e->line) + ")" : name);
  }
  std::vector<const char*> lines;
  lines.reserve(stack.size());
  for (const std::string& s : stack) lines.push_back(s.c_str());
  RValue thrown;
  Exception_MakeStruct(&thrown, message, longMessage, script, line, lines.data(), static_cast<int32_t>(lines.size()));
  throw QZVDKException(thrown);
}

// ---------------------------------------------------------------------------
// Reporter and shown-error state
// ---------------------------------------------------------------------------

void Error_SetReporter(const ErrorReporter& reporter) {
  g_showRuntimeError.store(reporter.showRuntimeError);
  g_show.store(reporter.show);
}

void Error_ShowRuntimeErrorText(const char* message, bool fatal, bool noThrow) {
  if (auto show = g_showRuntimeError.load()) {
    show(message, fatal, noThrow);
  } else {
    PlainShowRuntimeError(message, fatal, noThrow);
  }
}

void Error_ShowText(const char* text, bool fatal) {
  if (text == nullptr) text = String_Empty;
  if (auto show = g_show.load()) {
    show(text, fatal);
  } else {
    PlainShow(text, fatal);
  }
}

bool Error_Occurred() { return g_occurred.load(); }
void Error_SetOccurred(bool occurred) { g_occurred.store(occurred); }

void Error_GetLastText(RValue* out) {
  MutexGuard guard(&LastTextLock());
  if (g_lastText == nullptr) {
    RValue_CreateString(out, String_Empty);
    return;
  }
  g_lastText->AddRef();
  out->str = g_lastText;
  out->flags = 0;
  out->kind = kValueString;
}

void Error_SetLastText(const char* text) {
  RefCountedString* record = RefCountedString::NewCopy(text, text != nullptr ? std::strlen(text) : 0);
  RefCountedString* old;
  {
    MutexGuard guard(&LastTextLock());
    old = g_lastText;
    g_lastText = record;
  }
  if (old != nullptr) old->Release();
}

void Error_ForgetShown() {
  RefCountedString* old;
  {
    MutexGuard guard(&LastTextLock());
    old = g_lastText;
    g_lastText = nullptr;
  }
  g_occurred.store(false);
  if (old != nullptr) old->Release();
}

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
