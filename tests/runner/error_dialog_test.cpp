// The "Code Error" dialog through a recording backend that presses buttons:
// Abort ends the game, Ignore goes on, Copy fills the clipboard, Clear empties
// the text, fatal errors offer no Ignore, and headless or "-noerrors" runs keep
// to the console.
#include "runner/error_dialog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/game_state.h"
#include "core/error.h"
#include "platform/window/window.h"
#include "runner/error_report.h"
#include "support/capture_console.h"

namespace {

// Stands in for the screen. Each wait stores a copy of the view it was given and answers with the
// next queued button, so a test can check both what was shown and how often the dialog came back.
// An empty queue answers -1 instead of blocking.
class RecordingDialog final : public ErrorDialogBackend {
 public:
  bool CanShow() override { return canShow; }
  int32_t WaitForButton(const ErrorDialogView& view) override {
    shown.push_back(view);
    if (presses.empty()) return -1;
    const int32_t button = presses.front();
    presses.pop_front();
    return button;
  }
  void Pause(int32_t ms) override { pauses.push_back(ms); }

  bool canShow = true;
  std::deque<int32_t> presses;
  std::vector<ErrorDialogView> shown;
  std::vector<int32_t> pauses;
};

class ErrorDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = g_pReleaseConsole;
    g_pReleaseConsole = &console_;
    Window_SelectBackend(true);
    ErrorReport_Reset();
    // This replaces every hook at once, so it has to come before ErrorDialog_Init; a hook
    // installed there would otherwise be wiped.
    ErrorReport_Hooks() = ErrorReportHooks{};
    ErrorDialog_Init();
    ErrorDialog_SetBackend(&dialog_);
    g_RunnerHeadless = false;
    g_ErrorDialogsOn = true;
    g_AllErrorsFatal = false;
    g_PendingRoomChange = kRoomChangeNone;
    // A known text lets a test tell an untouched clipboard from one that was emptied.
    Clipboard_SetText("before");
  }
  void TearDown() override {
    // The backend is a member of this fixture and must be detached before it is destroyed.
    ErrorDialog_SetBackend(nullptr);
    ErrorReport_Hooks() = ErrorReportHooks{};
    ErrorReport_Reset();
    g_PendingRoomChange = kRoomChangeNone;
    g_pReleaseConsole = saved_;
  }

  RecordingDialog dialog_;
  CaptureConsole console_;
  tagIConsole* saved_ = nullptr;
};

// The layout puts a rule above the message and turns its line breaks into CR LF pairs. A message
// written with either LF or CR LF ends up as this same text.
const char kLaidOut[] = "\r\n___________________________________________\r\nbad thing\r\nhappened";

TEST_F(ErrorDialogTest, AbortEndsTheGame) {
  dialog_.presses = {kErrorDialogAbort};
  Error_Show("bad thing\nhappened", false);
  ASSERT_EQ(dialog_.shown.size(), 1u);
  EXPECT_EQ(dialog_.shown[0].caption, "Code Error");
  EXPECT_EQ(dialog_.shown[0].text, kLaidOut);
  EXPECT_TRUE(dialog_.shown[0].ignoreVisible);
  // One press still gives two settle pauses, and none happen when no dialog can be shown.
  EXPECT_EQ(dialog_.pauses, (std::vector<int32_t>{kErrorDialogSettleMs, kErrorDialogSettleMs}));
  EXPECT_EQ(g_PendingRoomChange.load(), kRoomChangeAbort);
  EXPECT_TRUE(ErrorReport_EndingAfterFatal());
}

TEST_F(ErrorDialogTest, IgnoreGoesOn) {
  dialog_.presses = {kErrorDialogIgnore};
  Error_Show("bad thing\nhappened", false);
  EXPECT_EQ(g_PendingRoomChange.load(), kRoomChangeNone);
  EXPECT_TRUE(ErrorReport_ErrorOccurred());
  EXPECT_TRUE(console_.Has("ERROR!!! :: bad thing"));
}

TEST_F(ErrorDialogTest, CopyPutsTheLaidOutTextOnTheClipboard) {
  // Copy does not close the dialog, so a second press is needed to end the loop.
  dialog_.presses = {kErrorDialogCopy, kErrorDialogIgnore};
  Error_Show("bad thing\r\nhappened", false);
  EXPECT_EQ(Clipboard_GetText(), kLaidOut);
  EXPECT_EQ(dialog_.shown.size(), 2u) << "Copy keeps the dialog open";
  EXPECT_EQ(g_PendingRoomChange.load(), kRoomChangeNone);
}

TEST_F(ErrorDialogTest, AfterClearCopyDoesNothing) {
  dialog_.presses = {kErrorDialogClear, kErrorDialogCopy, kErrorDialogIgnore};
  Error_Show("bad thing", false);
  ASSERT_EQ(dialog_.shown.size(), 3u);
  // The single space exists only in the view; the stored text is really empty, which is why the
  // following Copy leaves the clipboard alone.
  EXPECT_EQ(dialog_.shown[1].text, " ");
  EXPECT_EQ(Clipboard_GetText(), "before");
  EXPECT_TRUE(ErrorDialog_Info().text.empty());
}

TEST_F(ErrorDialogTest, FatalErrorsOfferNoIgnore) {
  // The first press is refused and the dialog is shown again, so only the Abort ends it.
  dialog_.presses = {kErrorDialogIgnore, kErrorDialogAbort};
  Error_Show("fatal", true);
  ASSERT_EQ(dialog_.shown.size(), 2u) << "a hidden Ignore cannot be chosen";
  EXPECT_FALSE(dialog_.shown[0].ignoreVisible);
  EXPECT_EQ(g_PendingRoomChange.load(), kRoomChangeAbort);
}

TEST_F(ErrorDialogTest, HeadlessAndNoErrorsKeepTheConsolePath) {
  g_RunnerHeadless = true;
  Error_Show("one", false);
  // Switched back so that the second error tests the dialog setting alone. The first was not fatal
  // and requests no room change, so the abort checked below comes from the second.
  g_RunnerHeadless = false;
  g_ErrorDialogsOn = false;
  Error_Show("two", true);
  EXPECT_TRUE(dialog_.shown.empty());
  EXPECT_TRUE(console_.Has("ERROR!!! :: one"));
  EXPECT_TRUE(console_.Has("ERROR!!! :: two"));
  EXPECT_EQ(g_PendingRoomChange.load(), kRoomChangeAbort) << "a fatal error still ends the game";
}

TEST_F(ErrorDialogTest, NoDisplayMeansNoDialogAndNoWait) {
  dialog_.canShow = false;
  Error_Show("lost", false);
  EXPECT_TRUE(dialog_.pauses.empty());
  EXPECT_EQ(g_PendingRoomChange.load(), kRoomChangeNone);
  EXPECT_TRUE(console_.Has("ERROR!!! :: lost"));
}

TEST(ErrorDialogShownText, LongReportsAreCutForTheScreen) {
  EXPECT_EQ(ErrorDialog_ShownText("a\nb"), "a\nb");
  std::string many;
  for (int i = 0; i < 50; ++i) many += "line " + std::to_string(i) + "\n";
  const std::string shown = ErrorDialog_ShownText(many);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 40);
  EXPECT_EQ(shown.substr(shown.size() - 12), "\nline 39\n...");
  // A two-byte character straddling the cut is dropped whole.
  std::string wide(199, 'x');
  wide += "\xC3\xA9tail";
  EXPECT_EQ(ErrorDialog_ShownText(wide), std::string(199, 'x'));
}

TEST(ErrorDialogProc, ButtonsAndOtherControls) {
  ErrorDialogInfo info;
  info.text = "text";
  ErrorDialogView view;
  // Starts at a value no button writes, so an untouched result can be recognised.
  int32_t ended = -1;
  EXPECT_EQ(ErrorDialog_Proc(&info, &view, kErrorDialogText, &ended), 0);
  EXPECT_EQ(ended, -1);
  EXPECT_EQ(ErrorDialog_Proc(&info, &view, kErrorDialogIgnore, &ended), 1);
  // Ignore ends with 0 and Abort with 1; the return value only says whether the control was acted
  // on.
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(ErrorDialog_Proc(&info, &view, kErrorDialogAbort, &ended), 1);
  EXPECT_EQ(ended, 1);
  info.text.clear();
  EXPECT_EQ(ErrorDialog_Proc(&info, &view, kErrorDialogCopy, &ended), 0) << "nothing to copy";
}

}  // namespace
