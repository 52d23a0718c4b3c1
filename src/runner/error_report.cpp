// The error reporter: composing, throwing and showing run-time errors.
#include "runner/error_report.h"

#include "core/interpreter.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "core/compiled_module.h"
#include "core/error.h"
#include "core/exception.h"
#include "core/value_text.h"
#include "core/x86_math.h"
#include "base/console.h"
#include "runner/event_names.h"
#include "base/game_state.h"
#include "base/mutex.h"
#include "base/thread_check.h"

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------

ErrorContext g_ErrorContext;
bool g_ErrorDialogsOn = true;
bool g_AllErrorsFatal = false;

namespace {

// The header's buffer: at most this many bytes, terminator included.
constexpr size_t kHeaderBytes = 32768;
// Deepest nesting of reports on one thread. An error raised while a report is
// made (a hook that fails, or the allocator failing to allocate the report
// itself) takes the same path, but a chain of them must end before the stack does.
constexpr int kMaxReportNesting = 4;
thread_local int t_reportNesting = 0;
// Extension routines running on this thread, and the first error one of them
// raised that is to be thrown once the outermost has returned.
thread_local int t_foreignDepth = 0;
thread_local bool t_foreignHeld = false;
thread_local bool t_foreignHeldFatal = false;
thread_local std::string t_foreignHeldMessage;

// The dialog text's rule line.
constexpr const char kDialogRule[] = "___________________________________________";
// Spaces that stand for a tab in the dialog.
constexpr const char kDialogTab[] = "       ";
// Room the dialog text gets beyond twice the message length.
constexpr size_t kDialogSlack = 256;

ErrorReportHooks g_hooks;
ErrorDialogInfo g_dialogInfo;

// One dialog at a time: the record is shared, and a report from another thread
// waits until the dialog on screen is closed.
Mutex& DialogLock() {
  static Mutex* lock = Mutex::Create("ErrorDialogMutex");
  return *lock;
}

std::atomic<bool> g_endingAfterFatal{false};
// Written by the loader on the main thread, read by reports of any thread.
std::atomic<bool> g_variableTablesLoaded{false};

// The decimal number that ends a text; 0 when it ends in no digit.
int32_t TrailingNumber(const char* text) {
  const char* end = text + std::strlen(text);
  const char* digits = end;
  while (digits > text && digits[-1] >= '0' && digits[-1] <= '9') --digits;
  uint32_t value = 0;  // wraps like the 32-bit parse it stands for
  for (const char* p = digits; p < end; ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
  return static_cast<int32_t>(value);
}

// The asset's name; off the main thread the asset tables are not ours to read.
const char* AssetName(ReportAsset asset, int32_t index, bool mainThread) {
  return mainThread ? Report_AssetName(asset, index) : kUndefinedAssetName;
}

// The header of the report: where the error happened, then the message.
void ComposeHeader(char* header, const char* message, int32_t actionNumber, const ErrorContext& c, bool mainThread) {
  switch (c.type) {
    case kErrorContextRoomCode:
      String_Snprintf(header, kHeaderBytes, "FATAL ERROR in Room Creation Code for room %s\n\n\n%s\n",
                      AssetName(ReportAsset::Room, c.creationCodeRoom, mainThread), message);
      break;
    case kErrorContextShader:
      String_Snprintf(header, kHeaderBytes, "FATAL ERROR in %s Shader compilation\n\nShaderName: %s\n\n\n%s\n",
                      c.fragmentStage ? "Fragment" : "Vertex", c.shaderName != nullptr ? c.shaderName : "",
                      message);
      break;
    case kErrorContextTimeLine:
      String_Snprintf(header, kHeaderBytes, "ERROR in action number %d\nat time step%d of time line %s:\n%s",
                      actionNumber, c.subtype, AssetName(ReportAsset::TimeLine, c.index, mainThread), message);
      break;
    default:
      String_Snprintf(header, kHeaderBytes, "ERROR in action number %d\nof %s for object %s:\n%s", actionNumber,
                      Event_GetName(c.type, c.subtype), AssetName(ReportAsset::Object, c.index, mainThread), message);
      break;
  }
  header[ErrorText_CompleteLength(header, std::strlen(header))] = '\0';
}

}  // namespace

ErrorReportHooks& ErrorReport_Hooks() { return g_hooks; }

bool ErrorReport_ErrorOccurred() { return Error_Occurred(); }
void ErrorReport_SetErrorOccurred(bool occurred) { Error_SetOccurred(occurred); }
void ErrorReport_GetLastError(RValue* out) { Error_GetLastText(out); }
void ErrorReport_SetLastError(const char* text) { Error_SetLastText(text); }

namespace {

// Reports made while bytecode runs name its code unit.
bool InterpreterPosition(ErrorBytecodePosition* out) {
  const char* name = VM_RunningCodeName();
  if (name == nullptr) return false;
  out->codeName = name;
  out->hasLineInfo = false;
  return true;
}

}  // namespace

void ErrorReport_Install() {
  if (ErrorReport_Hooks().bytecodePosition == nullptr) ErrorReport_Hooks().bytecodePosition = InterpreterPosition;
  ErrorReporter reporter;
  reporter.showRuntimeError = Error_ShowRuntimeError;
  reporter.show = Error_Show;
  Error_SetReporter(reporter);
}

bool ErrorReport_EndingAfterFatal() { return g_endingAfterFatal.load(); }

void ErrorReport_SetVariableTablesLoaded(bool loaded) { g_variableTablesLoaded.store(loaded); }
bool ErrorReport_VariableTablesLoaded() { return g_variableTablesLoaded.load(); }

void ErrorReport_Reset() {
  MutexGuard dialogGuard(&DialogLock());
  Error_ForgetShown();
  g_endingAfterFatal.store(false);
  g_variableTablesLoaded.store(false);
  g_dialogInfo = ErrorDialogInfo{};
}

// ---------------------------------------------------------------------------
// Reporting
// ---------------------------------------------------------------------------

void ErrorReport_BeginForeignCall() { ++t_foreignDepth; }

void ErrorReport_EndForeignCall() {
  if (t_foreignDepth > 0 && --t_foreignDepth > 0) return;
  if (!t_foreignHeld) return;
  t_foreignHeld = false;
  const std::string message = std::move(t_foreignHeldMessage);
  t_foreignHeldMessage.clear();
  Error_ShowRuntimeError(message.c_str(), t_foreignHeldFatal, false);
}

void ErrorReport_AbandonForeignCall() {
  if (t_foreignDepth > 0 && --t_foreignDepth > 0) return;
  t_foreignHeld = false;
  t_foreignHeldMessage.clear();
}

void Error_ShowRuntimeError(const char* message, bool fatal, bool noThrow) {
  if (message == nullptr) message = String_Empty;
  if (t_reportNesting >= kMaxReportNesting) return;
  struct Nesting {
    Nesting() { ++t_reportNesting; }
    ~Nesting() { --t_reportNesting; }
  } nesting;

  // Where the error happened. The context, the interpreter and the call stack
  // belong to the main thread: a worker's report reads none of them.
  const bool mainThread = Thread_IsMain();
  const ErrorContext context = mainThread ? g_ErrorContext : ErrorContext{};
  ErrorBytecodePosition position;
  const bool bytecode = mainThread && g_hooks.bytecodePosition != nullptr && g_hooks.bytecodePosition(&position);
  const bool lineInfo = bytecode && position.hasLineInfo;
  // The action number wraps like 32-bit hardware.
  int32_t actionNumber = Int32_WrapAdd(context.actionIndex, 1);
  if (lineInfo && position.sourceName != nullptr && std::strncmp(position.sourceName, "vdk_Object", 10) == 0) {
    actionNumber = TrailingNumber(position.sourceName);
  }
  const CallStackEntry* top = mainThread ? CallStack_Head() : nullptr;
  const char* script = "unknown";
  if (top != nullptr && top->name != nullptr) {
    script = top->name;
  } else if (lineInfo && position.sourceName != nullptr) {
    script = position.sourceName;
  } else if (bytecode && position.codeName != nullptr) {
    script = position.codeName;
  }
  const int32_t line = lineInfo ? position.line : 0;

  // The long message.
  std::vector<char> header(kHeaderBytes);
  ComposeHeader(header.data(), message, actionNumber, context, mainThread);
  std::string longMessage = header.data();
  longMessage += '\n';
  if (lineInfo) {
    longMessage += " at ";
    longMessage += script;
    longMessage += " (line " + std::to_string(line) + ") - ";
    longMessage += position.sourceLine != nullptr ? position.sourceLine : "<unknown source line>";
    longMessage += '\n';
  } else if (bytecode) {
    longMessage += "at ";
    longMessage += position.codeName != nullptr ? position.codeName : "";
    longMessage += '\n';
  }

  // On the main thread the error is thrown: to a script try block, or, once
  // the game is loaded, up to the top-level handler, so that nothing of the
  // failing script runs on. Another thread's error is only ever shown. Once a
  // fatal error is ending the game, the end sequence that the top-level
  // handler runs must finish: its errors are no longer thrown to it.
  const bool toTopLevel = g_variableTablesLoaded.load() && !g_endingAfterFatal.load();
  if (!noThrow && mainThread && (Error_ThrowsToScript() || toTopLevel)) {
    if (t_foreignDepth > 0) {
      if (!t_foreignHeld) {
        t_foreignHeld = true;
        t_foreignHeldFatal = fatal;
        t_foreignHeldMessage = message;
      }
      return;
    }
    Error_ThrowToScript(message, longMessage.c_str(), script, line);
  }

  Error_Show(longMessage.c_str(), fatal);
}

void Error_Show(const char* text, bool fatal) {
  if (text == nullptr) text = String_Empty;
  if (g_endingAfterFatal.load()) return;
  if (g_AllErrorsFatal) fatal = true;
  if (!g_RunnerHeadless && g_ErrorDialogsOn && (g_hooks.runDialog != nullptr || g_hooks.debuggerTakeError != nullptr)) {
    if (Error_ShowDialog(text, !fatal)) fatal = true;
  }
  if (g_hooks.inputClear != nullptr) g_hooks.inputClear();
  Error_SetLastText(text);
  if (!Error_IsSuppressed()) g_pReleaseConsole->Output("ERROR!!! :: %s\n", text);
  Error_SetOccurred(true);
  // Only the report that ends the game shuts it down, even when two threads
  // report fatal errors at once.
  if (fatal && !g_endingAfterFatal.exchange(true)) {
    g_PendingRoomChange.store(kRoomChangeAbort);
    if (g_hooks.audioQuit != nullptr) g_hooks.audioQuit();
    if (g_hooks.postQuit != nullptr) g_hooks.postQuit();
  }
}

// ---------------------------------------------------------------------------
// Error dialog
// ---------------------------------------------------------------------------

ErrorDialogInfo& ErrorDialog_Info() { return g_dialogInfo; }

std::string ErrorDialog_LayoutText(const char* message) {
  if (message == nullptr) message = String_Empty;
  const size_t limit = std::strlen(message) * 2 + kDialogSlack - 1;  // bytes of text the buffer holds
  std::string out;
  out.reserve(limit);
  out += "\r\n";
  out += kDialogRule;
  out += "\r\n";
  for (const char* p = message; *p != '\0' && out.size() < limit; ++p) {
    if (*p == '\t') {
      out += kDialogTab;
    } else if (*p == '\r' || *p == '\n') {
      out += "\r\n";
      if (p[1] == '\r' || p[1] == '\n') ++p;
    } else {
      out += *p;
    }
  }
  if (out.size() >= limit) out.resize(ErrorText_CompleteLength(out.data(), limit));
  return out;
}

bool Error_ShowDialog(const char* text, bool ignoreVisible) {
  MutexGuard guard(&DialogLock());
  g_dialogInfo.text = ErrorDialog_LayoutText(text);
  g_dialogInfo.ignoreVisible = ignoreVisible;
  if (g_hooks.debuggerTakeError != nullptr && g_hooks.debuggerTakeError(g_dialogInfo.text.c_str())) return false;
  if (g_hooks.runDialog != nullptr) return g_hooks.runDialog(&g_dialogInfo);
  return false;
}
