/*
 * Drives the error reporter through its hooks and checks the composed text, the console line, the
 * last error and the request to end the game. Fakes stand in for asset names, dialog, debugger and
 * bytecode position; they read their answers from globals and log calls in g_calls, so the order
 * of steps can be compared. An error is thrown, held back or shown, depending on whether variables
 * are loaded, which thread raised it and whether a foreign call is running. A fatal error blocks
 * later reports until ErrorReport_Reset, so tests reset between independent reports.
 */
#include "runner/error_report.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/exception.h"
#include "core/object.h"
#include "base/console.h"
#include "runner/event_names.h"
#include "base/game_state.h"
#include "support/capture_console.h"

namespace {

// Indexes other than these give null, which the reporter prints as <undefined>.
const char* FakeObjectName(int32_t index) { return index == 5 ? "obj_player" : index == 3 ? "obj_three" : nullptr; }
const char* FakeRoomName(int32_t index) { return index == 1 ? "rm_start" : nullptr; }
const char* FakeTimeLineName(int32_t index) { return index == 2 ? "tl_intro" : nullptr; }

// Calls of the hooks, in order.
std::vector<std::string> g_calls;
bool g_dialogAborts = false;
bool g_dialogIgnoreVisible = false;
std::string g_dialogText;
bool g_debuggerConnected = false;
ErrorBytecodePosition g_position;
bool g_bytecodeRunning = false;

// Returning true means Abort. The info is copied out here because the tests look at it after the
// report has finished.
bool FakeDialog(ErrorDialogInfo* info) {
  g_calls.emplace_back("dialog");
  g_dialogIgnoreVisible = info->ignoreVisible;
  g_dialogText = info->text;
  return g_dialogAborts;
}
// Returning true takes the error over, and then no dialog follows. The call is logged either way,
// so a test can see that the debugger was asked first.
bool FakeDebugger(const char* text) {
  g_calls.emplace_back(std::string("debugger:") + (g_debuggerConnected ? "taken" : "none"));
  g_dialogText = text;
  return g_debuggerConnected;
}
bool FakePosition(ErrorBytecodePosition* out) {
  // Returning false means no bytecode is running, and the report then gets no position line.
  if (!g_bytecodeRunning) return false;
  *out = g_position;
  return true;
}

class ErrorReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = g_pReleaseConsole;
    g_pReleaseConsole = &console_;
    // Must come before the hooks are filled in, since it clears them. The dialog, debugger and
    // position hooks stay empty unless a test sets them.
    Reset();
    Report_SetAssetNameLookup(ReportAsset::Object, &FakeObjectName);
    Report_SetAssetNameLookup(ReportAsset::Room, &FakeRoomName);
    Report_SetAssetNameLookup(ReportAsset::TimeLine, &FakeTimeLineName);
    ErrorReportHooks& hooks = ErrorReport_Hooks();
    hooks.inputClear = [] { g_calls.emplace_back("input clear"); };
    hooks.audioQuit = [] { g_calls.emplace_back("audio quit"); };
    hooks.postQuit = [] { g_calls.emplace_back("post quit"); };
  }
  void TearDown() override {
    Reset();
    for (ReportAsset a : {ReportAsset::Object, ReportAsset::Room, ReportAsset::TimeLine}) {
      // Reset does not touch the name lookups, so they are removed separately.
      Report_SetAssetNameLookup(a, nullptr);
    }
    g_pReleaseConsole = saved_;
  }
  void Reset() {
    ErrorReport_Reset();
    ErrorReport_Hooks() = ErrorReportHooks{};
    g_ErrorContext = ErrorContext{};
    g_PendingRoomChange = kRoomChangeNone;
    g_RunnerHeadless = false;
    g_ErrorDialogsOn = true;
    g_AllErrorsFatal = false;
    Error_SetSuppressed(false);
    g_calls.clear();
    g_dialogAborts = false;
    g_debuggerConnected = false;
    g_dialogText.clear();
    g_bytecodeRunning = false;
    g_position = ErrorBytecodePosition{};
    console_.lines.clear();
  }

  // The long message of a report of the message in the current context.
  std::string Report(const char* message) {
    // Clears the state of an earlier report, so each call composes its text afresh even in a loop
    // over cases.
    ErrorReport_Reset();
    Error_ShowRuntimeError(message, false, false);
    return LastError();
  }
  std::string LastError() {
    RValue text{};
    ErrorReport_GetLastError(&text);
    // Copied before the value is freed, because the text belongs to it.
    std::string result = RValue_GetStringOrEmpty(&text);
    RValue_Free(&text);
    return result;
  }

  CaptureConsole console_;
  tagIConsole* saved_ = nullptr;
};

// ------------------------------------------------------------ composing

TEST_F(ErrorReportTest, HeaderNamesWhereTheErrorHappened) {
  // The meaning of the context numbers depends on the first. In the first row 3, 0, 5, 0 is a step
  // event of object 5 in action 0, printed as action number 1. In the second row the 3 after the 4
  // is itself an object index and becomes obj_three. For a time line the second number is the step
  // and the third the time line, so 12 and 2 give step 12 of tl_intro.
  struct Case {
    ErrorContext context;
    const char* expected;
  } cases[] = {
      {{3, 0, 5, 0, 0, nullptr, false},
       "ERROR in action number 1\nof  Step Event0 for object obj_player:\nbad\n"},
      {{4, 3, 5, 1, 0, nullptr, false},
       "ERROR in action number 2\nof  Step Eventobj_three for object obj_player:\nbad\n"},
      {{7, 62, 9, 0, 0, nullptr, false}, "ERROR in action number 1\nof Async Event: HTTP for object <undefined>:\nbad\n"},
      {{kErrorContextTimeLine, 12, 2, 2, 0, nullptr, false},
       "ERROR in action number 3\nat time step12 of time line tl_intro:\nbad\n"},
      {{kErrorContextTimeLine, 0, 7, 0, 0, nullptr, false},
       "ERROR in action number 1\nat time step0 of time line <undefined>:\nbad\n"},
      {{kErrorContextRoomCode, 0, 0, 0, 1, nullptr, false},
       "FATAL ERROR in Room Creation Code for room rm_start\n\n\nbad\n\n"},
      {{kErrorContextRoomCode, 0, 0, 0, 4, nullptr, false},
       "FATAL ERROR in Room Creation Code for room <undefined>\n\n\nbad\n\n"},
      {{kErrorContextShader, 0, 0, 0, 0, "sh_blur", false},
       "FATAL ERROR in Vertex Shader compilation\n\nShaderName: sh_blur\n\n\nbad\n\n"},
      {{kErrorContextShader, 0, 0, 0, 0, "sh_blur", true},
       "FATAL ERROR in Fragment Shader compilation\n\nShaderName: sh_blur\n\n\nbad\n\n"},
  };
  for (const Case& c : cases) {
    g_ErrorContext = c.context;
    EXPECT_EQ(Report("bad"), c.expected) << c.context.type;
  }
}

TEST_F(ErrorReportTest, MessageIsNeverReadAsAFormat) {
  // Used as a format, this text would read arguments that do not exist, and %n would even write
  // through one.
  EXPECT_EQ(Report("50%s %d %n"), "ERROR in action number 1\nof Create Event for object <undefined>:\n50%s %d %n\n");
}

TEST_F(ErrorReportTest, RunningBytecodeAddsItsPosition) {
  ErrorReport_Hooks().bytecodePosition = &FakePosition;
  g_bytecodeRunning = true;
  // The context stays the same for all rows and says action 0, so a different action number in the
  // output must come from the position.
  g_ErrorContext = {3, 0, 5, 0, 0, nullptr, false};
  // The trailing 2 of the object's source name is used as it stands and gives action number 2,
  // overriding the context. A script name has no such number, so the context's 0 is printed as 1.
  // A null source line gets a placeholder, and without source information only the code name is
  // given.
  struct Case {
    ErrorBytecodePosition position;
    const char* expected;
  } cases[] = {
      // An object's code names its action in the source name.
      {{"code_7", true, "vdk_Object_obj_player_Step_2", 14, "x = y;"},
       "ERROR in action number 2\nof  Step Event0 for object obj_player:\nbad\n"
       " at vdk_Object_obj_player_Step_2 (line 14) - x = y;\n"},
      {{"code_7", true, "vdk_Script_move", 3, nullptr},
       "ERROR in action number 1\nof  Step Event0 for object obj_player:\nbad\n"
       " at vdk_Script_move (line 3) - <unknown source line>\n"},
      {{"code_7", false, nullptr, 0, nullptr},
       "ERROR in action number 1\nof  Step Event0 for object obj_player:\nbad\nat code_7\n"},
  };
  for (const Case& c : cases) {
    g_position = c.position;
    EXPECT_EQ(Report("bad"), c.expected);
  }
}

// ------------------------------------------------------------ showing

TEST_F(ErrorReportTest, FatalErrorWithoutDialogTakesTheHeadlessPath) {
  Error_Show("it broke\n", true);
  // The console line adds a line break to the one in the message; the last error keeps the message
  // unchanged.
  EXPECT_EQ(console_.lines, std::vector<std::string>{"ERROR!!! :: it broke\n\n"});
  EXPECT_EQ(LastError(), "it broke\n");
  EXPECT_TRUE(ErrorReport_ErrorOccurred());
  EXPECT_TRUE(ErrorReport_EndingAfterFatal());
  EXPECT_EQ(g_PendingRoomChange.load(), kRoomChangeAbort);
  // Input is cleared for non-fatal errors too; the two quit steps belong to ending the game.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"input clear", "audio quit", "post quit"}));

  // Later errors are neither shown nor recorded.
  g_calls.clear();
  Error_Show("again", true);
  Error_ShowRuntimeError("and again", true, false);
  EXPECT_EQ(console_.lines.size(), 1u);
  EXPECT_EQ(LastError(), "it broke\n");
  EXPECT_TRUE(g_calls.empty());
}

// Once the game's variables are loaded, an error of the main thread is thrown
// (for a script's catch or the top-level handler) unless the caller asks for
// no throw; an error of another thread is never thrown, only shown.
TEST_F(ErrorReportTest, ErrorsOfALoadedGameAreThrownOnTheMainThreadOnly) {
  // Turns the outcome into text: the message member of the thrown struct, or a marker when the
  // call returns normally.
  auto thrownMessage = [](bool noThrow) -> std::string {
    try {
      Error_ShowRuntimeError("bad", true, noThrow);
    } catch (const QZVDKException& e) {
      const RValue* message = e.value.obj != nullptr ? e.value.obj->FindMember("message") : nullptr;
      return message != nullptr ? RValue_GetStringOrEmpty(message) : "<no message>";
    }
    return "<not thrown>";
  };
  EXPECT_EQ(thrownMessage(false), "<not thrown>");  // not loaded yet: shown
  // The report just shown was fatal, and without a reset the next one would be dropped.
  ErrorReport_Reset();
  ErrorReport_SetVariableTablesLoaded(true);
  EXPECT_EQ(thrownMessage(false), "bad");
  EXPECT_EQ(console_.lines.size(), 1u);  // only the report before the load was shown
  EXPECT_EQ(thrownMessage(true), "<not thrown>");
  EXPECT_EQ(console_.lines.size(), 2u);

  ErrorReport_Reset();
  ErrorReport_SetVariableTablesLoaded(true);
  // The catch has to be inside the thread function, since an exception leaving it would terminate
  // the process. The join also makes this plain bool readable afterwards.
  bool escaped = false;
  std::thread worker([&] {
    try {
      Error_ShowRuntimeError("worker", true, false);
    } catch (...) {
      escaped = true;
    }
  });
  worker.join();
  EXPECT_FALSE(escaped);
  EXPECT_TRUE(ErrorReport_EndingAfterFatal());
  EXPECT_EQ(LastError(), "ERROR in action number 1\nof Create Event for object <undefined>:\nworker\n");

  // Once the fatal error is ending the game, the end sequence's own errors
  // are not thrown at it.
  EXPECT_EQ(thrownMessage(false), "<not thrown>");
}

// Errors raised while an extension routine runs wait until the outermost such
// call has returned; only the first is thrown, and an abandoned call drops it.
TEST_F(ErrorReportTest, ErrorsInsideForeignCallsAreThrownWhenTheOutermostReturns) {
  // Ends one foreign call and reports whether the held error came out of it.
  auto endMessage = [] {
    try {
      ErrorReport_EndForeignCall();
    } catch (const QZVDKException& e) {
      const RValue* message = e.value.obj != nullptr ? e.value.obj->FindMember("message") : nullptr;
      return std::string(message != nullptr ? RValue_GetStringOrEmpty(message) : "<no message>");
    }
    return std::string("<not thrown>");
  };
  // Errors are thrown only once the variables are loaded, so without this they would be shown at
  // once and nothing would be held back.
  ErrorReport_SetVariableTablesLoaded(true);
  ErrorReport_BeginForeignCall();
  ErrorReport_BeginForeignCall();
  EXPECT_NO_THROW(Error_ShowRuntimeError("first", true, false));
  EXPECT_NO_THROW(Error_ShowRuntimeError("second", true, false));
  EXPECT_EQ(endMessage(), "<not thrown>");  // the inner call: still inside the outer
  // A held error is not printed either; it reaches the game only through the throw.
  EXPECT_TRUE(console_.lines.empty());
  EXPECT_EQ(endMessage(), "first");

  ErrorReport_BeginForeignCall();
  Error_ShowRuntimeError("dropped", true, false);
  ErrorReport_AbandonForeignCall();
  // A fresh call after the abandoned one shows that both the nesting depth and the held error were
  // cleared.
  ErrorReport_BeginForeignCall();
  EXPECT_EQ(endMessage(), "<not thrown>");
}

TEST_F(ErrorReportTest, NonFatalErrorIsRecordedAndTheGameGoesOn) {
  Error_Show("first", false);
  Error_Show("second", false);
  EXPECT_EQ(console_.lines, (std::vector<std::string>{"ERROR!!! :: first\n", "ERROR!!! :: second\n"}));
  EXPECT_EQ(LastError(), "second");
  EXPECT_TRUE(ErrorReport_ErrorOccurred());
  EXPECT_FALSE(ErrorReport_EndingAfterFatal());
  EXPECT_EQ(g_PendingRoomChange.load(), kRoomChangeNone);
  // Each report clears the input once, and nothing is shut down.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"input clear", "input clear"}));

  // All errors fatal turns the same call into the end of the game.
  g_AllErrorsFatal = true;
  Error_Show("third", false);
  EXPECT_EQ(g_PendingRoomChange.load(), kRoomChangeAbort);
}

TEST_F(ErrorReportTest, SuppressedErrorsShowNoConsoleLine) {
  Error_SetSuppressed(true);
  Error_Show("quiet", false);
  EXPECT_TRUE(console_.lines.empty());
  // Suppression affects the console line alone; the error is still recorded.
  EXPECT_EQ(LastError(), "quiet");
  EXPECT_TRUE(ErrorReport_ErrorOccurred());
}

TEST_F(ErrorReportTest, DialogDecidesWhetherANonFatalErrorEndsTheGame) {
  ErrorReport_Hooks().runDialog = &FakeDialog;
  // The rows separate who decides. A fatal error ends the game although the dialog answers no. In
  // the headless row the dialog would abort but is never asked, so the game goes on. With dialogs
  // off the fatal flag alone ends it.
  struct Case {
    const char* name;
    bool fatal;
    bool aborts;
    bool headless;
    bool dialogsOn;
    bool dialogShown;
    bool ignoreVisible;
    bool ends;
  } cases[] = {
      {"ignore", false, false, false, true, true, true, false},
      {"abort", false, true, false, true, true, true, true},
      {"fatal offers no ignore", true, false, false, true, true, false, true},
      {"headless", false, true, true, true, false, false, false},
      {"-noerrors", true, true, false, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorReport_Reset();
    g_PendingRoomChange = kRoomChangeNone;
    g_calls.clear();
    console_.lines.clear();
    g_dialogAborts = c.aborts;
    g_RunnerHeadless = c.headless;
    g_ErrorDialogsOn = c.dialogsOn;
    Error_Show("bad\nthing", c.fatal);
    // The dialog runs before the input is cleared, so it has to be the first call logged.
    EXPECT_EQ(!g_calls.empty() && g_calls[0] == "dialog", c.dialogShown);
    if (c.dialogShown) {
      EXPECT_EQ(g_dialogIgnoreVisible, c.ignoreVisible);
      EXPECT_EQ(g_dialogText, "\r\n___________________________________________\r\nbad\r\nthing");
    }
    // The console line and the last error are written whatever the dialog did.
    EXPECT_EQ(console_.lines, std::vector<std::string>{"ERROR!!! :: bad\nthing\n"});
    EXPECT_EQ(LastError(), "bad\nthing");
    EXPECT_EQ(g_PendingRoomChange.load(), c.ends ? kRoomChangeAbort : kRoomChangeNone);
  }
}

TEST_F(ErrorReportTest, ConnectedDebuggerTakesTheErrorInsteadOfTheDialog) {
  ErrorReport_Hooks().runDialog = &FakeDialog;
  ErrorReport_Hooks().debuggerTakeError = &FakeDebugger;
  g_debuggerConnected = true;
  // Makes a wrongly opened dialog visible: it would abort, and the room change below would not
  // stay empty.
  g_dialogAborts = true;
  Error_Show("paused", false);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"debugger:taken", "input clear"}));
  EXPECT_EQ(g_dialogText, "\r\n___________________________________________\r\npaused");
  EXPECT_EQ(g_PendingRoomChange.load(), kRoomChangeNone);

  g_debuggerConnected = false;
  g_calls.clear();
  Error_Show("shown", false);
  // The debugger is asked first and declines, then the dialog aborts and the full end sequence
  // follows.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"debugger:none", "dialog", "input clear", "audio quit", "post quit"}));
}

TEST_F(ErrorReportTest, ErrorsRaisedWhileReportingStopNesting) {
  // The hook is a lambda without captures, so the counter must be static. It is set to zero
  // separately because it would keep its value if the test ran again in the same process.
  static int clears = 0;
  clears = 0;
  ErrorReport_Hooks().inputClear = [] {
    ++clears;
    Error_Raise("again");
  };
  Error_ShowRuntimeError("first", false, false);
  // The first report clears the input, whose hook raises the second, and so on. The fourth still
  // runs its hook, but the error raised there is dropped, which ends the recursion.
  EXPECT_EQ(clears, 4);
  EXPECT_EQ(console_.lines.size(), 4u);
  // The outermost report has the final say on the last error, so the nested ones do not replace
  // it.
  EXPECT_EQ(LastError(), "ERROR in action number 1\nof Create Event for object <undefined>:\nfirst\n");
}

TEST_F(ErrorReportTest, LastErrorCanBeSetAndIsForgottenOnReset) {
  EXPECT_EQ(LastError(), "");
  ErrorReport_SetLastError("set by a script");
  EXPECT_EQ(LastError(), "set by a script");
  ErrorReport_SetErrorOccurred(true);
  ErrorReport_Reset();
  EXPECT_EQ(LastError(), "");
  EXPECT_FALSE(ErrorReport_ErrorOccurred());
}

// ------------------------------------------------------------ dialog text

TEST_F(ErrorReportTest, DialogLayoutExpandsTabsAndJoinsLineBreakPairs) {
  const std::string rule = "\r\n___________________________________________\r\n";
  // Any two neighbouring break characters count as one line break, whichever they are. Three LFs
  // are therefore a pair and a single, giving two breaks, while two LFs give just one.
  struct Case {
    const char* message;
    const char* body;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a\tb", "a       b"},
      {"a\r\nb", "a\r\nb"},
      {"a\n\rb", "a\r\nb"},
      {"a\n\nb", "a\r\nb"},
      {"a\r\rb", "a\r\nb"},
      {"a\rb", "a\r\nb"},
      {"a\n\n\nb", "a\r\n\r\nb"},
      {"a\r\n\r\nb", "a\r\n\r\nb"},
      {"end\n", "end\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorDialog_LayoutText(c.message), rule + c.body) << c.message;
  }
  // Cut to twice the message length plus 255 bytes.
  const std::string tabs(42, '\t');
  const std::string laidOut = ErrorDialog_LayoutText(tabs.c_str());
  // The limit is 42 * 2 + 255 = 339 bytes and includes the rule. The expanded tabs fill it, and
  // the checks below show that the cut takes the end and leaves the rule whole.
  EXPECT_EQ(laidOut.size(), 42u * 2 + 255);
  EXPECT_EQ(laidOut.substr(0, rule.size()), rule);
  EXPECT_EQ(laidOut.find_first_not_of(' ', rule.size()), std::string::npos);
}

}  // namespace
