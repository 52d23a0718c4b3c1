// The runner's error reporter. Every run-time error ends here: Error_Raise
// (core/error.h) hands its text to Error_ShowRuntimeError, which puts it into
// context (which event of which object, which time line, which room's creation
// code or which shader compilation was running), adds the interpreter's position
// and the call stack, and then either throws it as QZVDKException to a script try
// block, or shows it: in the error dialog, on the release console, in the last
// error text and the error-occurred flag (the built-in variables error_last and
// error_occurred), and, for a fatal error, by ending the game.
//
// This module owns the error context that event, time-line, room-code and shader
// code set around their work, the error state, the dialog record and the dialog's
// text layout. The modal dialog itself, the interpreter's position, the remote
// debugger, input clearing, audio shutdown and the quit message are reached
// through ErrorReportHooks, installed by their owners; while the dialog hook is
// missing (and always in headless runs) reports take the headless path: console
// line, last error, error occurred, and for fatal errors the end of the game.
#pragma once

#include <cstdint>
#include <string>

#include "core/rvalue.h"

// ---------------------------------------------------------------------------
// Error context
// ---------------------------------------------------------------------------

// Context types besides the event types 0 to 14.
constexpr int32_t kErrorContextTimeLine = 100000;
constexpr int32_t kErrorContextRoomCode = -2;
constexpr int32_t kErrorContextShader = -1;

// Where the running code comes from. The code running an event, a time line, a
// room's creation code or a shader compilation sets it before and restores it after.
struct ErrorContext {
  int32_t type = 0;              // event type, or one of kErrorContext*
  int32_t subtype = 0;           // event subtype, or the time step of a time line
  int32_t index = 0;             // object index (events) or time-line index
  int32_t actionIndex = 0;       // the running action; reports show it + 1
  int32_t creationCodeRoom = 0;  // room index of running creation code
  const char* shaderName = nullptr;
  bool fragmentStage = false;    // shader compilation: fragment (true) or vertex stage
};
extern ErrorContext g_ErrorContext;

// ---------------------------------------------------------------------------
// Hooks
// ---------------------------------------------------------------------------

// The interpreter's position, for reports made while bytecode runs.
struct ErrorBytecodePosition {
  const char* codeName = nullptr;    // name of the running code unit
  bool hasLineInfo = false;          // the code has debug line information
  const char* sourceName = nullptr;  // the line information's source name
  int32_t line = 0;                  // the line information's line for the current position
  const char* sourceLine = nullptr;  // the text of that line; null when unknown
};

struct ErrorDialogInfo;

// Wiring points of the reporter; each may be null.
struct ErrorReportHooks {
  // Fills the interpreter's position; false while no bytecode runs.
  bool (*bytecodePosition)(ErrorBytecodePosition* out) = nullptr;
  // The remote debugger link: takes the laid-out text as its pending error and
  // waits while the debugger holds the game paused; false when no debugger is
  // connected.
  bool (*debuggerTakeError)(const char* text) = nullptr;
  // THE DIALOG SEAM: the window layer's modal error dialog (caption "Code Error",
  // the text in a read-only edit box, Abort, Ignore when info.ignoreVisible,
  // Copy and Clear acting on info.text). Returns true when it ended with Abort.
  // While null no dialog can be shown and reports take the headless path.
  bool (*runDialog)(ErrorDialogInfo* info) = nullptr;
  void (*inputClear)() = nullptr;  // IO_Clear: forget the keyboard and mouse state
  void (*audioQuit)() = nullptr;   // Audio_Quit: shut the audio system down
  void (*postQuit)() = nullptr;    // post the quit message to the game window
};
// The installed hooks; owners set their fields at start-up.
ErrorReportHooks& ErrorReport_Hooks();

// ---------------------------------------------------------------------------
// Settings and state
// ---------------------------------------------------------------------------

// Error dialogs on; "-noerrors" clears it for the whole run.
extern bool g_ErrorDialogsOn;
// All errors fatal (options chunk): the Ignore choice is never offered.
extern bool g_AllErrorsFatal;

// Installs this reporter as core's (core/error.h): the program entry calls it
// at start-up, and test programs before their first test.
void ErrorReport_Install();

// The shown-error state, kept by core (Error_Occurred and the rest); these name
// it for the runner's callers.
// Set by every shown error; read and written by error_occurred.
bool ErrorReport_ErrorOccurred();
void ErrorReport_SetErrorOccurred(bool occurred);
// The last shown report as a string value sharing the text ("" before any),
// written over `out` without releasing it; error_last reads it. The setter
// replaces the text with a copy.
void ErrorReport_GetLastError(RValue* out);
void ErrorReport_SetLastError(const char* text);
// Once a fatal error has ended the game, later errors are neither shown nor
// recorded.
bool ErrorReport_EndingAfterFatal();
// The game's variable tables are loaded (the loader sets it when it has bound
// the game's variables, bytecode or compiled). From then on every error raised
// on the main thread is thrown, so that a script try block or the top-level
// handler (Exception_Unhandled) decides how it ends; before it, an error is
// shown and ends the game.
void ErrorReport_SetVariableTablesLoaded(bool loaded);
bool ErrorReport_VariableTablesLoaded();
// An extension library's routine runs: an error raised meanwhile (through the
// services the runner gives the library) must not unwind through the
// library's frames, which need not be able to unwind. The first error that
// would be thrown is held, and the routine goes on as it would after a shown
// error; EndForeignCall, once the outermost such call has returned, throws it
// (or shows it, as the rules of Error_ShowRuntimeError then say).
// AbandonForeignCall ends a call that left by an exception, dropping what it
// held. Main thread only.
void ErrorReport_BeginForeignCall();
void ErrorReport_EndForeignCall();
void ErrorReport_AbandonForeignCall();
// Forgets the error state (error occurred, last error, ending after a fatal
// error, variable tables loaded, the dialog text) for a restart of the runner.
void ErrorReport_Reset();

// ---------------------------------------------------------------------------
// Reporting
// ---------------------------------------------------------------------------

// Composes the long report of a message and throws it (see above) or shows it.
// It throws on the main thread, unless noThrow, when a script try block is
// active or the game's variable tables are loaded; errors of other threads are
// always shown. Error_Raise passes fatal true and noThrow false.
void Error_ShowRuntimeError(const char* message, bool fatal, bool noThrow);
// Shows a composed text: the dialog (when possible), input cleared, last error,
// the console line "ERROR!!! :: <text>" unless errors are suppressed, error
// occurred; when fatal (or all errors are fatal, or the user chose Abort) the
// game ends: pending room change -400, audio shut down, quit posted.
void Error_Show(const char* text, bool fatal);

// ---------------------------------------------------------------------------
// Error dialog
// ---------------------------------------------------------------------------

// The dialog's record: lives for the whole run.
struct ErrorDialogInfo {
  std::string text;            // laid-out text; empty when there is none (after Clear)
  bool ignoreVisible = false;  // offer Ignore (non-fatal errors only)
};
ErrorDialogInfo& ErrorDialog_Info();

// The dialog's text for a message: a CR LF, a rule of 43 underscores and a CR LF,
// then the message with each tab as seven spaces and each line break (CR, LF, or
// a pair of them in any order) as CR LF. Cut to 2 x the message length + 255 bytes.
std::string ErrorDialog_LayoutText(const char* message);
// Lays the text out into the dialog record and shows it: to the remote debugger
// when one is connected (false: go on), else in the dialog. True when the user
// chose Abort.
bool Error_ShowDialog(const char* text, bool ignoreVisible);
