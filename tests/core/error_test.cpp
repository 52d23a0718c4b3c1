/*
 * Drives the engine's error handling from the raise to its visible outcome: a thrown exception
 * struct inside a try scope, a report plus an abort request outside one, a pending flag under
 * suppression, or a process exit for an unhandled exception. The fixture points the global
 * consoles at capturing ones and registers an observer, so tests read results from the captured
 * lines, the raised texts, the last error and the pending room change. That state is shared by the
 * whole process, so the fixture resets it before and after each of its tests. The exit tests end a
 * child process, which sends its captured lines to stderr from a game-end hook.
 */
#include "core/error.h"
#include "core/object_runtime.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/array.h"
#include "core/compiled_module.h"
#include "core/exception.h"
#include "core/gc.h"
#include "core/object.h"
#include "core/value_convert.h"
#include "base/console.h"
#include "runner/error_report.h"
#include "runner/event_names.h"
#include "base/game_state.h"
#include "base/thread_check.h"
#include "support/test_values.h"
#include "support/capture_console.h"

namespace {

using namespace testvalues;

// ------------------------------------------------------------------- helpers

// Collects every line written to it.
// The release console of the running test; the game-end hook of the death tests
// copies it to stderr, where the death assertions read it.
CaptureConsole* g_release = nullptr;
// The captured lines live in the memory of the process that is about to exit, so they must be
// written out here to be matched at all. The closing marker shows that the game end ran, and that
// it ran after the report was captured.
void DumpReleaseConsoleToStderr() {
  for (const std::string& line : g_release->lines) std::fputs(line.c_str(), stderr);
  std::fputs("game end ran\n", stderr);
}

// Messages the observer saw, oldest first. Suppressed errors and plain warnings do not arrive
// here, while errors that are caught or dropped do.
std::vector<std::string> g_raised;
void ObserveRaised(const char* text) { g_raised.emplace_back(text); }

// The result holds a string, so the tests that finish with such a value release it with
// RValue_Free.
RValue Str(const char* text) {
  RValue v{};
  RValue_CreateString(&v, text);
  return v;
}

// A missing or non-string member gives a marker text, so a failed comparison prints something
// readable and no null cell is read.
std::string MemberText(const QZObjectBase* object, const char* name) {
  const RValue* cell = object->FindMember(name);
  if (cell == nullptr || RValue_GetKind(cell) != kValueString) return "<not a string>";
  return RValue_GetStringOrEmpty(cell);
}

// A null pointer, a value of another kind and an array without storage give an empty list, the
// same as an array of length 0.
std::vector<std::string> ArrayTexts(const RValue* value) {
  std::vector<std::string> texts;
  if (value == nullptr || RValue_GetKind(value) != kValueArray || value->arr == nullptr) return texts;
  for (int32_t i = 0; i < value->arr->length; ++i) texts.emplace_back(RValue_GetStringOrEmpty(&value->arr->items[i]));
  return texts;
}

// The long message of an error raised with no context, no bytecode and the
// default error context (action 0 of the create event of object 0).
std::string PlainLongMessage(const std::string& message) {
  // The action index is printed plus one, so action 0 reads as 1. The final newline belongs to the
  // long message itself; the console line adds its own prefix and one more newline around it.
  return "ERROR in action number 1\nof Create Event for object <undefined>:\n" + message + "\n";
}

// A collector world (for the exception struct), a captured release console, an
// observer, and the error state of a fresh run.
class ErrorTest : public ::testing::Test {
 protected:
  // The root object is allocated while the allocation generation is the oldest one, and the
  // generation returns to 0 before the test body allocates anything.
  void SetUp() override {
    GC_SetMultithreaded(false);
    GC_Reset();
    GC_SetAllocGeneration(kGCOldestGeneration);
    global_ = QZObjectBase::Alloc(0, kValueUnset, kObjKindEngineStruct);
    GC_InitRoots(global_);
    GC_SetAllocGeneration(0);

    // The capture consoles are members of the fixture and die with it, so the previous pointers
    // are kept here for TearDown. Without restoring them the globals would point at destroyed
    // objects.
    savedRelease_ = g_pReleaseConsole;
    savedDebug_ = g_pDebugConsole;
    g_pReleaseConsole = &release_;
    g_pDebugConsole = &debug_;
    g_release = &release_;
    g_raised.clear();
    Error_SetObserver(&ObserveRaised);
    ResetErrorState();
  }
  // Undoes SetUp and also clears the runtime hooks, which a test may have installed. The collector
  // is shut down, then updated for the oldest generation, then reset, before multithreaded mode is
  // switched back on.
  void TearDown() override {
    ResetErrorState();
    Error_SetObserver(nullptr);
    g_pReleaseConsole = savedRelease_;
    g_pDebugConsole = savedDebug_;
    g_release = nullptr;
    Object_SetRuntimeHooks(ObjectRuntimeHooks{});
    GC_Shutdown();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    GC_SetMultithreaded(true);
  }
  // One fatal error makes the reporter drop the errors after it, so without this reset the next
  // test would find nothing shown. The default error context restored here is also what
  // PlainLongMessage assumes.
  static void ResetErrorState() {
    ErrorReport_Reset();
    ErrorReport_Hooks() = ErrorReportHooks{};
    g_ErrorContext = ErrorContext{};
    g_PendingRoomChange = kRoomChangeNone;
    Error_SetSuppressed(false);
    Error_SetPending(false);
    Error_SetOnWarning(false);
    Exception_SetHandlerCall(nullptr);
    Runner_SetGameEndSequence(nullptr);
  }

  // Copies the text into a std::string before the value is freed, so the result does not depend on
  // the value's storage. It is empty as long as no error has been shown.
  std::string LastError() {
    RValue text{};
    ErrorReport_GetLastError(&text);
    std::string result = RValue_GetStringOrEmpty(&text);
    RValue_Free(&text);
    return result;
  }

  QZObjectBase* global_ = nullptr;
  CaptureConsole release_;
  CaptureConsole debug_;
  tagIConsole* savedRelease_ = nullptr;
  tagIConsole* savedDebug_ = nullptr;
};

// ------------------------------------------------------------ before main

// Lines written from a static initialiser of this file, which runs before the
// engine's own (the engine library is linked after the tests). They are empty
// so that test listings stay clean; the call alone reaches the console objects.
const bool kWroteBeforeMain = [] {
  // Both pointers are dereferenced before main, so they must already refer to working consoles
  // during static initialisation.
  g_pReleaseConsole->Output("%s", "");
  g_pDebugConsole->Output("%s", "");
  DebugConsole_Output("%s", "");
  return true;
}();

// The flag is set once the three calls have returned, so the real check is that the process got
// through them and reached main.
TEST(ConsoleBeforeMain, ConsolesTakeLinesFromStaticInitialisers) { EXPECT_TRUE(kWroteBeforeMain); }

// ------------------------------------------------------------ try blocks

TEST_F(ErrorTest, ErrorInsideTryBlockReachesTheCatchAsExceptionStruct) {
  // The entries live in the test's own frame and are read in place: their line numbers are set
  // after the push, yet they still show up in the stack trace below.
  CallStackEntry outer, inner;
  CallStack_Push(&outer, "vdk_Script_outer");
  outer.line = 4;
  CallStack_Push(&inner, "vdk_Script_inner");
  inner.line = 9;
  bool continued = false;
  RValue caught = Undef();
  try {
    JSTryScope scope(nullptr, nullptr);
    EXPECT_EQ(Error_TryDepth(), 1);
    Error_Raise("%s argument %d incorrect type (%s) expecting a %s", "abs", 1, "string", "Number");
    // Stays false only if Error_Raise leaves by throwing; a normal return would set it.
    continued = true;
  } catch (const QZVDKException& e) {
    EXPECT_EQ(Error_TryDepth(), 0);  // the block ended before its catch runs
    // The value is copied out because the exception object ends with the catch block, while the
    // checks come later.
    caught = e.value;
  }
  // Popped by hand in reverse order of the pushes. The entries are declared outside the try block,
  // so the throw does not destroy them while they are still on the call stack.
  CallStack_Pop(&inner);
  CallStack_Pop(&outer);

  EXPECT_FALSE(continued);
  ASSERT_EQ(RValue_GetKind(&caught), kValueStruct);
  const QZObjectBase* s = caught.obj;
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->className, "QZVDKException");
  const std::string message = "abs argument 1 incorrect type (string) expecting a Number";
  EXPECT_EQ(MemberText(s, "message"), message);
  EXPECT_EQ(MemberText(s, "longMessage"), PlainLongMessage(message));
  EXPECT_EQ(MemberText(s, "script"), "vdk_Script_inner");
  ASSERT_NE(s->FindMember("line"), nullptr);
  EXPECT_EQ(RValue_GetKind(s->FindMember("line")), kValueNumber);
  EXPECT_EQ(s->FindMember("line")->real, 0.0);  // compiled code has no line information
  // The trace runs from the innermost script outwards and prints the line as stored, so 9 stays 9.
  // A warning raised from the same kind of entry prints 10 instead.
  EXPECT_EQ(ArrayTexts(s->FindMember("stacktrace")),
            (std::vector<std::string>{"vdk_Script_inner (line 9)", "vdk_Script_outer (line 4)"}));
  ASSERT_NE(s->prototype, nullptr);
  EXPECT_STREQ(s->prototype->className, "[[QZVDKException]]");
  EXPECT_EQ(s->prototype->kind, kObjKindEngineStruct);
  EXPECT_NE(s->prototype->flags & kObjFlagExtensible, 0);

  // Nothing was shown and the game goes on.
  EXPECT_TRUE(release_.lines.empty());
  EXPECT_FALSE(ErrorReport_ErrorOccurred());
  EXPECT_EQ(LastError(), "");
  EXPECT_EQ(g_PendingRoomChange.load(), kRoomChangeNone);
  // The observer hears of an error even when a catch takes it, and it gets the short message, not
  // the long one.
  EXPECT_EQ(g_raised, std::vector<std::string>{message});
}

// The first struct is made with no hook installed and the second after one is set, so the order of
// the steps matters. The test relies on starting without hooks, which TearDown provides for the
// tests that follow another.
TEST_F(ErrorTest, ExceptionStructGetsItsToStringFromTheObjectRuntime) {
  const char* lines[] = {"a (line 1)", "b"};
  RValue plain{};
  Exception_MakeStruct(&plain, "m", "long", "s", 3, lines, 2);
  EXPECT_EQ(plain.obj->prototype->FindMember("toString"), nullptr);
  EXPECT_EQ(plain.obj->FindMember("line")->real, 3.0);
  EXPECT_EQ(ArrayTexts(plain.obj->FindMember("stacktrace")), (std::vector<std::string>{"a (line 1)", "b"}));

  ObjectRuntimeHooks hooks;
  // A plain number is enough as the hook's result: 42.0 has to come back from the prototype's
  // member unchanged.
  hooks.makeStructToString = [](RValue* out) { RValue_FromReal(out, 42.0); };
  Object_SetRuntimeHooks(hooks);
  RValue withToString{};
  // A null list of trace lines is accepted together with a count of 0 and gives an empty stack
  // trace.
  Exception_MakeStruct(&withToString, "m", "long", "s", 0, nullptr, 0);
  const RValue* toString = withToString.obj->prototype->FindMember("toString");
  ASSERT_NE(toString, nullptr);
  EXPECT_EQ(toString->real, 42.0);
  EXPECT_EQ(toString->flags, kMemberAttrEngine);
  EXPECT_TRUE(ArrayTexts(withToString.obj->FindMember("stacktrace")).empty());
}

TEST_F(ErrorTest, TryDepthFollowsNestedScopesAndNeverGoesNegative) {
  {
    // The depth is counted by the scopes' constructors and destructors, so it goes 1, 2, 1, 0 as
    // the blocks open and close.
    JSTryScope a(nullptr, nullptr);
    {
      JSTryScope b(nullptr, nullptr);
      EXPECT_EQ(Error_TryDepth(), 2);
    }
    EXPECT_EQ(Error_TryDepth(), 1);
  }
  EXPECT_EQ(Error_TryDepth(), 0);
  // A leave without a matching scope keeps the depth at 0. At -1, the next scope would only bring
  // it back to 0, and errors inside it would look as if no try block were open.
  Error_LeaveTry();
  EXPECT_EQ(Error_TryDepth(), 0);
}

TEST_F(ErrorTest, ErrorOnAnotherThreadIsShownNotThrown) {
  // Marks the test's thread as the main one, so that the worker counts as another thread. The try
  // scope opened next belongs to this thread and must not make the worker's error throw.
  Thread_MarkMain();
  JSTryScope scope(nullptr, nullptr);
  bool threw = false;
  std::thread worker([&] {
    // An exception that escaped the thread function would terminate the process, so it is caught
    // here and turned into a flag.
    try {
      Error_Raise("from a worker");
    } catch (const QZVDKException&) {
      threw = true;
    }
  });
  // The join comes before the flag and the captured lines are read, so the worker's writes are
  // finished and visible to this thread.
  worker.join();
  EXPECT_FALSE(threw);
  ASSERT_EQ(release_.lines.size(), 1u);
  EXPECT_EQ(release_.lines[0], "ERROR!!! :: " + PlainLongMessage("from a worker") + "\n");
  EXPECT_EQ(g_PendingRoomChange.load(), kRoomChangeAbort);
}

TEST_F(ErrorTest, WorkerErrorIsNotSwallowedByTheMainThreadsSuppressScope) {
  // Still open while the worker raises, and yet the worker's error is shown in full, because
  // suppression covers only the thread that asked for it.
  ErrorSuppressScope quiet;
  std::thread worker([] { Error_Raise("worker broke"); });
  worker.join();
  EXPECT_FALSE(quiet.Failed());  // the main thread's tentative work did not fail
  ASSERT_EQ(release_.lines.size(), 1u);
  EXPECT_EQ(release_.lines[0], "ERROR!!! :: " + PlainLongMessage("worker broke") + "\n");
}

// Counts asset-name lookups, which belong to the main thread.
std::atomic<int> g_assetLookups{0};
const char* CountedObjectName(int32_t) {
  ++g_assetLookups;
  return "obj_main";
}

TEST_F(ErrorTest, WorkerReportReadsNoMainThreadState) {
  // Context, script entry and name lookup are all set to something recognisable. If the worker
  // read any of them, its report would differ from the plain text expected below, which still
  // names action 1 of a create event.
  g_ErrorContext = {3, 0, 5, 2, 0, nullptr, false};  // the main thread runs a step event
  Report_SetAssetNameLookup(ReportAsset::Object, &CountedObjectName);
  CallStackEntry entry;
  CallStack_Push(&entry, "vdk_Script_main_only");
  g_assetLookups = 0;
  std::thread worker([] { Error_Raise("from a worker"); });
  worker.join();
  CallStack_Pop(&entry);
  // Removed before the ASSERT below, which leaves the test at once on failure and would otherwise
  // leave the lookup installed.
  Report_SetAssetNameLookup(ReportAsset::Object, nullptr);
  EXPECT_EQ(g_assetLookups.load(), 0);
  ASSERT_EQ(release_.lines.size(), 1u);
  EXPECT_EQ(release_.lines[0], "ERROR!!! :: " + PlainLongMessage("from a worker") + "\n");
}

TEST_F(ErrorTest, WithoutAReporterErrorsTakeThePlainPath) {
  // With an empty reporter the error code has to cope alone: it still throws inside a try scope,
  // and outside one it shows the bare message without the action and event lines.
  Error_SetReporter(ErrorReporter{});
  RValue caught = Undef();
  CallStackEntry entry;
  CallStack_Push(&entry, "vdk_Script_plain");
  try {
    JSTryScope scope(nullptr, nullptr);
    Error_Raise("caught %d", 1);
  } catch (const QZVDKException& e) {
    caught = e.value;
  }
  CallStack_Pop(&entry);
  Error_Raise("shown");
  // Puts the reporter back before the first ASSERT, because an early return from the test would
  // leave later tests without one.
  ErrorReport_Install();
  ASSERT_EQ(RValue_GetKind(&caught), kValueStruct);
  EXPECT_EQ(MemberText(caught.obj, "message"), "caught 1");
  EXPECT_EQ(MemberText(caught.obj, "script"), "vdk_Script_plain");
  EXPECT_EQ(release_.lines, std::vector<std::string>{"ERROR!!! :: shown\n\n"});
  EXPECT_EQ(LastError(), "shown\n");
  EXPECT_TRUE(Error_Occurred());
  EXPECT_EQ(g_PendingRoomChange.load(), kRoomChangeAbort);
}

// ------------------------------------------------------------ headless path

TEST_F(ErrorTest, ErrorOutsideTryBlockIsShownAndEndsTheGameOnce) {
  // A single error outside a try scope shows one line, stores the long message as the last error,
  // marks the game as ending and requests the abort.
  Error_Raise("first %d", 1);
  const std::string first = PlainLongMessage("first 1");
  ASSERT_EQ(release_.lines.size(), 1u);
  EXPECT_EQ(release_.lines[0], "ERROR!!! :: " + first + "\n");
  EXPECT_EQ(LastError(), first);
  EXPECT_TRUE(ErrorReport_ErrorOccurred());
  EXPECT_TRUE(ErrorReport_EndingAfterFatal());
  EXPECT_EQ(g_PendingRoomChange.load(), kRoomChangeAbort);

  // Once the game is ending, later errors are dropped (the observer still sees them).
  g_PendingRoomChange = kRoomChangeNone;
  // The abort request was cleared by hand just above, so a second report would set it again;
  // finding it still clear shows that the error was dropped.
  Error_Raise("second");
  EXPECT_EQ(release_.lines.size(), 1u);
  EXPECT_EQ(LastError(), first);
  EXPECT_EQ(g_PendingRoomChange.load(), kRoomChangeNone);
  EXPECT_EQ(g_raised, (std::vector<std::string>{"first 1", "second"}));
}

TEST_F(ErrorTest, SuppressedErrorsOnlySetPending) {
  Error_SetSuppressed(true);
  // Suppression is checked ahead of both the try scope and the observer, so nothing is thrown and
  // g_raised stays empty.
  JSTryScope tryBlock(nullptr, nullptr);  // not even a try block makes a suppressed error throw
  Error_Raise("hidden");
  Error_RaiseText("hidden too");
  EXPECT_TRUE(Error_IsPending());
  EXPECT_TRUE(g_raised.empty());
  EXPECT_TRUE(release_.lines.empty());
  EXPECT_FALSE(ErrorReport_ErrorOccurred());
  EXPECT_EQ(g_PendingRoomChange.load(), kRoomChangeNone);
  // A conversion that raises returns its fallback.
  RValue text = Str("not a number");
  EXPECT_EQ(RValue_ToInt32(&text), 0);
  RValue_Free(&text);
}

TEST_F(ErrorTest, SuppressScopeRestoresBothFlags) {
  // Pending is already true on entry, yet Failed() starts out false, so the scope reports only
  // errors raised within it. The earlier value comes back when the scope ends.
  Error_SetPending(true);
  {
    ErrorSuppressScope quiet;
    EXPECT_TRUE(Error_IsSuppressed());
    EXPECT_FALSE(quiet.Failed());
    Error_Raise("tentative");
    EXPECT_TRUE(quiet.Failed());
  }
  EXPECT_FALSE(Error_IsSuppressed());
  EXPECT_TRUE(Error_IsPending());
  Error_SetPending(false);
  { ErrorSuppressScope quiet; }
  EXPECT_FALSE(Error_IsPending());
  EXPECT_TRUE(g_raised.empty());
}

// ------------------------------------------------------------ texts

TEST_F(ErrorTest, RaisedTextsAreCutAt1023BytesOnACharacterBoundary) {
  // Longer than the limit of 1023 bytes, so exactly 1023 of the 2000 characters must remain.
  const std::string ascii(2000, 'a');
  // 1022 bytes, then a two-byte character that would straddle the cut.
  const std::string straddling = std::string(1022, 'b') + "\xC3\xA9" + "tail";
  struct Case {
    const char* name;
    // The lambdas capture nothing, so they convert to plain function pointers. That lets one table
    // cover both the formatting and the plain text entry point.
    void (*raise)(const std::string& text);
    const std::string* text;
    std::string expected;
  } cases[] = {
      {"format", [](const std::string& t) { Error_Raise("%s", t.c_str()); }, &ascii, std::string(1023, 'a')},
      {"text", [](const std::string& t) { Error_RaiseText(t.c_str()); }, &ascii, std::string(1023, 'a')},
      {"format utf8", [](const std::string& t) { Error_Raise("%s", t.c_str()); }, &straddling,
       std::string(1022, 'b')},
      {"text utf8", [](const std::string& t) { Error_RaiseText(t.c_str()); }, &straddling, std::string(1022, 'b')},
  };
  // The first case already puts the game into its ending state, so later errors are no longer
  // shown. The observer still receives them, which is why the check reads g_raised. In the UTF-8
  // cases the first byte of the two-byte character would fit as byte 1023 but its second would
  // not, so the whole character goes and 1022 bytes remain.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_raised.clear();
    c.raise(*c.text);
    ASSERT_EQ(g_raised.size(), 1u);
    EXPECT_EQ(g_raised[0], c.expected);
  }
}

TEST_F(ErrorTest, RaiseTextAndPromotedWarningsAreNeverFormats) {
  // Had this text been used as a format, its conversions would read arguments that were never
  // passed. It has to arrive byte for byte.
  Error_RaiseText("100%s done %d %n");
  Error_SetOnWarning(true);
  // The warning is formatted once, giving text that again contains conversions, and is then
  // promoted to an error. A second formatting on the way would damage it.
  Error_Warn("%s", "50%s %n");
  EXPECT_EQ(g_raised, (std::vector<std::string>{"100%s done %d %n", "50%s %n"}));
}

TEST_F(ErrorTest, WarningNamesTheInnermostScriptWithItsLinePlusOne) {
  // With an empty call stack the name is <unknown> and the line is 0, without the added one. With
  // entries the stored 9 and 2 are printed as 10 and 3.
  Error_Warn("value %d is odd", 3);
  CallStackEntry outer, inner;
  CallStack_Push(&outer, "vdk_Script_outer");
  outer.line = 2;
  CallStack_Push(&inner, "vdk_Script_inner");
  inner.line = 9;
  Error_Warn("deep");
  CallStack_Pop(&inner);
  Error_Warn("shallow");
  CallStack_Pop(&outer);
  EXPECT_EQ(release_.lines, (std::vector<std::string>{"Warning! - <unknown>(0) : value 3 is odd\n",
                                                      "Warning! - vdk_Script_inner(10) : deep\n",
                                                      "Warning! - vdk_Script_outer(3) : shallow\n"}));
  // A warning that is not promoted reaches the console only: neither the observer nor the error
  // flag notices it.
  EXPECT_TRUE(g_raised.empty());
  EXPECT_FALSE(ErrorReport_ErrorOccurred());
}

TEST_F(ErrorTest, DebugConsoleOutputIsCutAt1023Bytes) {
  const std::string long_(3000, 'x');
  // The text would be 3001 bytes with its exclamation mark, so the cut removes the mark along with
  // the surplus. The short line after it must come out whole.
  DebugConsole_Output("%s!", long_.c_str());
  DebugConsole_Output("%d%%", 5);
  ASSERT_EQ(debug_.lines.size(), 2u);
  EXPECT_EQ(debug_.lines[0], std::string(1023, 'x'));
  EXPECT_EQ(debug_.lines[1], "5%");
}

TEST_F(ErrorTest, ErrStreamConsoleGrowsByTheTextThatDidNotFitPlusSlack) {
  TErrStreamConsole sink;
  EXPECT_EQ(sink.Capacity(), 102400);
  EXPECT_STREQ(sink.GetText(), "");
  // Each output is cut to 16383 bytes.
  const std::string chunk(20000, 'c');
  for (int i = 0; i < 6; ++i) sink.Output("%s", chunk.c_str());
  // Six outputs of 16383 bytes make 98298, which is below the starting capacity, so the buffer has
  // not grown yet.
  EXPECT_EQ(sink.Length(), 6 * 16383);
  EXPECT_EQ(sink.Capacity(), 102400);
  // 98298 + 4099 + 2 = 102399: still fits.
  const std::string fits(4099, 'f');
  const char* at = sink.Append("%s", fits.c_str());
  EXPECT_EQ(sink.Capacity(), 102400);
  ASSERT_NE(at, nullptr);
  // Append returns the address of the newly added text inside the buffer, not the start of the
  // buffer.
  EXPECT_EQ(at, sink.GetText() + 6 * 16383);
  EXPECT_EQ(std::string(at), fits);
  // 102397 + 1 + 2 reaches the capacity: it grows by 1 + 1024.
  at = sink.Append("%c", 'z');
  EXPECT_EQ(sink.Capacity(), 102400 + 1 + 1024);
  EXPECT_STREQ(at, "z");
  EXPECT_EQ(sink.Length(), 102398);
  const std::string text = sink.GetText();
  EXPECT_EQ(text.size(), 102398u);
  EXPECT_EQ(text.substr(0, 3), "ccc");
  // The last byte of the previous append sits directly before the new one, so growing kept the old
  // contents and left no gap: 98298 + 4099 + 1 = 102398.
  EXPECT_EQ(text.substr(text.size() - 2), "fz");
}

// ------------------------------------------------------------ unhandled exceptions

TEST_F(ErrorTest, UnhandledReportFramesTheLongMessageThenTheStack) {
  const std::string frame(92, '#');
  const char* lines[] = {"vdk_Script_inner (line 9)", "vdk_Script_outer"};
  RValue thrown{};
  // The report is built from the long message, so the short "m" does not appear. The long message
  // ends in a newline, which puts the closing frame on a line of its own.
  Exception_MakeStruct(&thrown, "m", "ERROR in action number 1\nboom\n", "vdk_Script_inner", 0, lines, 2);
  TErrStreamConsole report;
  Exception_ComposeReport(&thrown, &report);
  EXPECT_EQ(std::string(report.GetText()), frame + "\nERROR in action number 1\nboom\n" + frame +
                                               "\nvdk_Script_inner (line 9)\nvdk_Script_outer\n");

  // Other thrown values print as text, unframed.
  struct Case {
    RValue value;
    const char* expected;
  } cases[] = {
      {Num(1.5), "1.5\n"},       {Num(-0.0), "0\n"},   {Num(1e21), "1e+21\n"},
      {Str("oops"), "oops\n"},   {Undef(), "undefined\n"},
      {Ptr(0xABC), "0000000000000ABC\n"},
  };
  // The edge values fix the number format: negative zero loses its sign, 1e21 switches to an
  // exponent, and a pointer prints as 16 upper-case hex digits. Each text ends in one newline.
  for (Case& c : cases) {
    SCOPED_TRACE(c.expected);
    TErrStreamConsole text;
    Exception_ComposeReport(&c.value, &text);
    EXPECT_STREQ(text.GetText(), c.expected);
    RValue_Free(&c.value);
  }
  // An array prints as its own text.
  RValue arrayValue = Arr(Array_Create());
  RValue one = Num(1), two = Str("b");
  Array_SetElement(&arrayValue, &one, nullptr, 0);
  Array_SetElement(&arrayValue, &two, nullptr, 1);
  TErrStreamConsole arrayText;
  Exception_ComposeReport(&arrayValue, &arrayText);
  // Strings inside an array are quoted, while the thrown string above printed bare as oops.
  EXPECT_STREQ(arrayText.GetText(), "[ 1,\"b\" ]\n");
  RValue_Free(&two);
  RValue_Free(&arrayValue);

  // A struct of another class is not framed.
  RValue other{};
  RValue_NewStruct(&other);
  // The name begins with the framed class's full name, so a comparison by prefix would wrongly
  // frame this struct.
  other.obj->className = "QZVDKExceptionX";
  TErrStreamConsole text;
  Exception_ComposeReport(&other, &text);
  EXPECT_EQ(std::string(text.GetText()).find('#'), std::string::npos);
}

// What the fake handler gives back, by case.
RValue g_handlerResult;
int g_handlerCalls = 0;
// The return value tells whether the handler could be called at all; an undefined handler gives
// false and leaves the result untouched. The thrown value must arrive as a number because the
// cases that use this function throw 2.5.
bool ReturnHandlerResult(RValue* handler, RValue* thrown, RValue* result) {
  ++g_handlerCalls;
  if (RValue_GetKind(handler) == kValueUndefined) return false;  // not callable
  EXPECT_EQ(RValue_GetKind(thrown), kValueNumber);
  RValue_Assign(result, &g_handlerResult);
  return true;
}
// Reports a successful call but writes no result; the exit code is then expected to be 1.
bool LeaveResultAlone(RValue*, RValue*, RValue*) { return true; }

TEST_F(ErrorTest, UnhandledWithoutHandlerShowsTheReportAndExitsWith1) {
  // In this style the child starts the test program again and runs this test from its beginning,
  // so everything the exit depends on must be set up before EXPECT_EXIT.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Runner_SetGameEndSequence(&DumpReleaseConsoleToStderr);
  const char* lines[] = {"vdk_Script_main (line 3)"};
  RValue thrown{};
  Exception_MakeStruct(&thrown, "bad", "ERROR in action number 1\nbad\n", "vdk_Script_main", 0, lines, 1);
  // The pattern is anchored at both ends, so nothing else may appear on stderr. The blank line
  // after the trace comes from the report's own last newline followed by the one the console line
  // adds.
  EXPECT_EXIT(Exception_Unhandled(&thrown), testing::ExitedWithCode(1),
              "^ERROR!!! :: #{92}\nERROR in action number 1\nbad\n#{92}\nvdk_Script_main \\(line 3\\)\n\n"
              "game end ran\n$");
}

TEST_F(ErrorTest, UnhandledExitCodeComesFromTheGamesHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Runner_SetGameEndSequence(&DumpReleaseConsoleToStderr);
  struct Case {
    const char* name;
    UnhandledHandlerCall call;
    bool handlerSet;
    RValue result;
    int exitCode;
  } cases[] = {
      {"number", &ReturnHandlerResult, true, Num(3), 3},
      {"numeric text", &ReturnHandlerResult, true, Str("7"), 7},
      {"text that does not parse", &ReturnHandlerResult, true, Str("seven"), 0},
      {"result left alone", &LeaveResultAlone, true, Undef(), 1},
      {"handler not callable", &ReturnHandlerResult, false, Undef(), 1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exception_SetHandlerCall(c.call);
    // The fake handler only tells undefined from anything else, so any number will do for a
    // handler that is set.
    g_UnhandledExceptionHandler = c.handlerSet ? Num(1) : Undef();
    g_handlerResult = c.result;
    RValue thrown = Num(2.5);
    // With a handler nothing is shown; without one the value is; the game end
    // runs either way and nothing is raised after the handler (errors stay
    // suppressed, so an unparsable result gives 0 silently).
    const std::string output = c.handlerSet ? "^game end ran\n$" : "^ERROR!!! :: 2.5\n\ngame end ran\n$";
    EXPECT_EXIT(Exception_Unhandled(&thrown), testing::ExitedWithCode(c.exitCode), output);
    // Released only after the statement that runs the handler, which hands out the result set from
    // this value.
    RValue_Free(&c.result);
  }
  // ResetErrorState clears the handler call but does not assign this value, so the test puts it
  // back itself.
  g_UnhandledExceptionHandler = Undef();
}

}  // namespace
