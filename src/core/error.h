// Run-time errors: the one reporting path. Scripts, built-ins, the interpreter
// and the runtime raise every run-time error through Error_Raise (or
// Error_RaiseText for a finished text). The text is formatted into 1024 bytes and
// handed to the installed reporter (the runner installs its own at start-up,
// which puts the text into context): inside a script try block on the main
// thread it comes back as the thrown QZVDKException (core/exception.h);
// otherwise the report is shown and the game ends. Routines that raise return a
// fallback value for the cases where the raise returns (errors suppressed, the
// report shown).
//
// This module owns the error flags (suppressed and pending per thread,
// errors-on-warning), the script try depth that decides whether an error is
// thrown, the shown-error state (error occurred, last error text) that scripts
// read, the reporter seam with its plain fallback, warnings, the debug
// console's bounded print routine and the observer that tests watch raised
// texts with.
#pragma once

#include <cstddef>
#include <cstdint>

struct RValue;

// Longest error, warning and debug-console text, terminator included; longer
// texts are cut.
constexpr int kErrorTextBytes = 1024;

// ---------------------------------------------------------------------------
// Raising
// ---------------------------------------------------------------------------

// Raises a run-time error with a printf-style message. While errors are
// suppressed only the pending-error flag is set. Throws QZVDKException inside a
// script try block on the main thread; otherwise returns after the report.
void Error_Raise(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same for a finished text, used verbatim (never read as a format).
void Error_RaiseText(const char* text);

// Formats a warning. With errors-on-warning set the text is raised as an error
// (verbatim); otherwise "Warning! - <script>(<line>) : <text>\n" goes to the
// release console with the innermost call-stack entry's name and line + 1, or
// "<unknown>" and 0 when no compiled script runs.
void Error_Warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats into kErrorTextBytes (longer output is cut) and writes the text to the
// debug console. Extension libraries get it as their print routine.
void DebugConsole_Output(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------------------
// Flags
// ---------------------------------------------------------------------------

// Errors suppressed: raising only sets the pending-error flag. Set by the
// debugger's watch evaluation and around tentative conversions; set for good
// once the game's unhandled-exception handler has run. Both flags belong to the
// calling thread, so a worker's error never lands in the main thread's scope.
bool Error_IsSuppressed();
void Error_SetSuppressed(bool on);
// Pending error: a suppressed raise happened. Cleared when a code unit starts.
bool Error_IsPending();
void Error_SetPending(bool on);
// Errors on warning (debug command "ErrorOnWarning"): warnings become errors.
bool Error_IsOnWarning();
void Error_SetOnWarning(bool on);

// Suppresses errors while it lives, then restores both the suppressed and the
// pending flag as they were; Failed tells whether a raise happened inside.
class ErrorSuppressScope {
 public:
  ErrorSuppressScope();
  ~ErrorSuppressScope();
  ErrorSuppressScope(const ErrorSuppressScope&) = delete;
  ErrorSuppressScope& operator=(const ErrorSuppressScope&) = delete;
  bool Failed() const { return Error_IsPending(); }

 private:
  bool m_savedSuppressed;
  bool m_savedPending;
};

// ---------------------------------------------------------------------------
// Script try blocks
// ---------------------------------------------------------------------------

// Number of script try blocks active on the main thread. While it is above 0 a
// run-time error raised on the main thread is thrown as QZVDKException for the
// script to catch; at 0 it is reported. Compiled try blocks hold an
// JSTryScope (core/object_runtime.h); the interpreter's try hook and unhook
// call Enter and Leave.
int32_t Error_TryDepth();
void Error_EnterTry();
// Leaves one level; never goes below 0.
void Error_LeaveTry();

// True when an error raised now goes to a script: on the main thread inside a
// script try block.
bool Error_ThrowsToScript();
// Builds the exception struct of a raised message (its stack lines from the call
// stack, innermost first) and throws it as QZVDKException. Main thread only.
[[noreturn]] void Error_ThrowToScript(const char* message, const char* longMessage, const char* script,
                                      int32_t line);

// ---------------------------------------------------------------------------
// Reporter
// ---------------------------------------------------------------------------

// The reporter that puts errors into context and shows them; the runner's error
// report installs it at start-up (ErrorReport_Install). Until one is installed
// core reports plainly: a raise inside a script try block throws the message as
// it is, any other report goes to the release console as "ERROR!!! :: <text>",
// becomes the last error and sets error occurred; a fatal one asks the room
// sequence to end the game.
struct ErrorReporter {
  // A raised message: compose its report, then throw it to a script or show it.
  void (*showRuntimeError)(const char* message, bool fatal, bool noThrow) = nullptr;
  // A finished report text (an unhandled exception): show it.
  void (*show)(const char* text, bool fatal) = nullptr;
};
void Error_SetReporter(const ErrorReporter& reporter);
// Composes and shows (or throws to a script) a raised message through the
// reporter, or the plain path; no suppression check (callers that raise through
// their own path, like the interpreter's VM_Error, make it).
void Error_ShowRuntimeErrorText(const char* message, bool fatal, bool noThrow);
// Shows a finished report through the reporter (or the plain path).
void Error_ShowText(const char* text, bool fatal);

// The shown-error state that error_occurred and error_last read. Any thread may
// report; the last text is replaced under a lock.
bool Error_Occurred();
void Error_SetOccurred(bool occurred);
// The last shown report as a string value sharing the text ("" before any),
// written over `out` without releasing it. The setter keeps a copy.
void Error_GetLastText(RValue* out);
void Error_SetLastText(const char* text);
// Forgets both (a restart of the runner).
void Error_ForgetShown();

// ---------------------------------------------------------------------------
// Observer
// ---------------------------------------------------------------------------

// Called with the text of every raise that is not suppressed, before it is
// reported or thrown. Null removes it. For tests and diagnostics.
using ErrorObserver = void (*)(const char* text);
void Error_SetObserver(ErrorObserver observer);

// ---------------------------------------------------------------------------
// Text helper
// ---------------------------------------------------------------------------

// The length of text[0..length) without a UTF-8 sequence that a cut left
// incomplete at its end, so that cut texts stay valid UTF-8.
size_t ErrorText_CompleteLength(const char* text, size_t length);
