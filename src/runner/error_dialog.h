// The "Code Error" dialog: the modal window that shows a run-time error report
// with Abort, Ignore (non-fatal errors only), Copy (the text to the clipboard)
// and Clear (forget the text). The error reporter (runner/error_report.h) lays
// the text out and calls it through its dialog hook; ErrorDialog_Init installs
// that hook at start-up. Headless runs and "-noerrors" never reach it.
//
// The dialog itself is a backend: the window layer's modal dialog by default,
// which shows the text with the four buttons and is shown again after Copy or
// Clear; tests install a recording backend that presses buttons. Main thread.
#pragma once

#include <cstdint>
#include <string>

struct ErrorDialogInfo;

// The dialog's controls; the buttons' ids are what a backend returns.
constexpr int32_t kErrorDialogText = 1001;  // the read-only, scrolling text
constexpr int32_t kErrorDialogAbort = 3;
constexpr int32_t kErrorDialogIgnore = 4;
constexpr int32_t kErrorDialogCopy = 1063;
constexpr int32_t kErrorDialogClear = 1064;

constexpr const char kErrorDialogCaption[] = "Code Error";
// Pause before the dialog, twice, with the window's messages drained after
// each: the game window settles (a fullscreen window gives up the display)
// before a modal window takes the input.
constexpr int32_t kErrorDialogSettleMs = 100;

// What the dialog shows.
struct ErrorDialogView {
  std::string caption;
  std::string text;  // the text box's content
  bool ignoreVisible = false;
};

class ErrorDialogBackend {
 public:
  virtual ~ErrorDialogBackend() = default;
  // False when no dialog can be shown (no display).
  virtual bool CanShow() = 0;
  // Shows the dialog (again, after Copy or Clear) and waits for a button; its
  // id, or -1 when the dialog could not be shown.
  virtual int32_t WaitForButton(const ErrorDialogView& view) = 0;
  virtual void Pause(int32_t milliseconds) = 0;
};
// Null: the window layer's dialog.
void ErrorDialog_SetBackend(ErrorDialogBackend* backend);

// Installs the dialog as the error reporter's (start-up; does nothing else).
void ErrorDialog_Init();

// One button of the dialog. Abort ends it with 1 and Ignore with 0 (written to
// *ended); Copy puts the text on the clipboard (1, or 0 without a text); Clear
// forgets the text and blanks the text box. Other controls: 0.
int32_t ErrorDialog_Proc(ErrorDialogInfo* info, ErrorDialogView* view, int32_t control, int32_t* ended);

// The text as the window layer's dialog shows it. That dialog cannot scroll:
// a long report (a deep call stack) is cut to its first 40 lines of at most 200
// bytes each (never inside a character), with "..." after a cut, so that the
// buttons stay on the screen. Copy still takes the whole text.
std::string ErrorDialog_ShownText(const std::string& text);

// Runs the dialog for the record: breaks into an attached debugger first when
// "BreakOnError" is on, lets the window settle, then waits for Abort or Ignore.
// 1 for Abort, 0 for Ignore, -1 when no dialog could be shown.
int32_t ErrorDialog_Run(ErrorDialogInfo* info);
