// The engine exception and the top-level handler. A run-time error raised inside
// a script try block on the main thread is thrown as QZVDKException carrying the
// exception struct (class "QZVDKException": message, longMessage, script, line,
// stacktrace) that the script's catch receives. An exception that no script
// catches reaches Exception_Unhandled from the runner's top level: it calls the
// game's unhandled-exception handler, or shows a framed report, and ends the
// process. Also here: TErrStreamConsole, the growing text sink that reports are
// composed in.
//
// Main thread only, except TErrStreamConsole, which belongs to its creator.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "core/rvalue.h"
#include "base/console.h"

// ---------------------------------------------------------------------------
// The exception
// ---------------------------------------------------------------------------

// The thrown engine exception: one value, normally the exception struct. Holds
// its own reference on counted values.
class QZVDKException {
 public:
  explicit QZVDKException(const RValue& thrown);
  QZVDKException(const QZVDKException& other);
  QZVDKException& operator=(const QZVDKException&) = delete;
  ~QZVDKException();

  RValue value;
};

// Class names of the exception struct and of its prototype.
constexpr const char kExceptionClassName[] = "QZVDKException";
constexpr const char kExceptionPrototypeClassName[] = "[[QZVDKException]]";

// Builds the exception struct into result (taken as uninitialised): members in
// this order "message", "longMessage", "script" (strings), "line" (number) and
// "stacktrace" (an array of the count stack lines, in the given order). Its
// prototype is a new extensible object of kind 29 and class
// "[[QZVDKException]]" whose "toString" is the default struct text (when the
// object runtime has installed it, ObjectRuntimeHooks::makeStructToString).
void Exception_MakeStruct(RValue* result, const char* message, const char* longMessage, const char* script,
                          int32_t line, const char* const* stackLines, int32_t count);

// ---------------------------------------------------------------------------
// Unhandled exceptions
// ---------------------------------------------------------------------------

// The game's unhandled-exception handler, as stored by the built-in
// exception_unhandled_handler (which keeps its object a collector root).
// Undefined when none is set.
extern RValue g_UnhandledExceptionHandler;

// Calls the handler with the global object as self and other and the thrown value
// as the only argument, into result; false, without calling, when the handler is
// not callable. Installed by the method-value layer (JS_IsCallable and
// Method_Invoke); while null no handler is ever called.
using UnhandledHandlerCall = bool (*)(RValue* handler, RValue* thrown, RValue* result);
void Exception_SetHandlerCall(UnhandledHandlerCall call);

// Number signs in each frame line of the unhandled-exception report.
constexpr int kExceptionFrameWidth = 92;

// An allocation that failed past its report (a container's operator new
// throws when the memory manager answers null) and reached the top level: the
// game ends as after an unhandled exception, with exit code 1, instead of the
// process aborting on an exception nobody catches.
[[noreturn]] void Exception_OutOfMemory();
// The top-level handler of an exception that left all script code. With a
// callable handler: its result as an int32 becomes the exit code (the number 1
// when it leaves the result alone; 0 when the result does not convert) and
// errors stay suppressed from then on. Otherwise the report (the exception
// struct's long message framed by number-sign lines, then its stack lines; any
// other value as text) is shown through Error_Show and the exit code is 1. Then
// the game-end sequence runs (an exception from it is ignored) and the process
// exits with the code.
[[noreturn]] void Exception_Unhandled(const RValue* thrown);

// ---------------------------------------------------------------------------
// Report text sink
// ---------------------------------------------------------------------------

// A console whose output is appended to a growing text, for composing reports.
class TErrStreamConsole : public tagIConsole {
 public:
  // Capacity at construction: reports rarely outgrow it.
  static constexpr int32_t kInitialCapacity = 102400;
  // Longest text of one Output call, terminator included; longer output is cut.
  static constexpr int kOutputBytes = 16384;
  // Extra room added on each growth beyond the text that did not fit, so that a
  // run of small appends does not reallocate each time.
  static constexpr int32_t kGrowthSlack = 1024;

  TErrStreamConsole() = default;
  ~TErrStreamConsole() override;
  TErrStreamConsole(const TErrStreamConsole&) = delete;
  TErrStreamConsole& operator=(const TErrStreamConsole&) = delete;

  void Output(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  // Output that returns the start of the appended part (null when nothing could
  // be appended).
  const char* Append(const char* format, ...) __attribute__((format(printf, 2, 3)));
  const char* AppendV(const char* format, va_list args);

  // The text so far ("" before any output).
  const char* GetText() const { return m_text != nullptr ? m_text : String_Empty; }
  int32_t Length() const { return m_length; }
  int32_t Capacity() const { return m_capacity; }

 private:
  char* m_text = nullptr;                   // zero-filled block of m_capacity bytes, made by the first output
  int32_t m_capacity = kInitialCapacity;    // bytes the text may use, terminator included
  int32_t m_length = 0;                     // bytes of text
};

// Appends the unhandled-exception report of a thrown value: for the exception
// struct a number-sign line, its long message, the same line, then each stack
// line and a newline; for any other value its text and a newline.
void Exception_ComposeReport(const RValue* thrown, TErrStreamConsole* out);
