// Dialogs answered by a dialog script and by a recording stand-in for the
// desktop's dialog helper put first on PATH: the queue of asynchronous dialogs,
// the maps they deliver, the blocking built-ins and the file dialogs' grants.
#include "input/dialog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/function_table.h"
#include "core/memory_manager.h"
#include "gfx/game_window.h"
#include "input/dialog_backend.h"
#include "io/io_fixture.h"
#include "io/load_save.h"
#include "support/capture_console.h"
#include "support/test_values.h"

namespace {

using namespace iotest;
using testvalues::Num;
using testvalues::Str;

// Keeps an environment variable set for a test and puts it back after.
class ScopedEnv {
 public:
  // Copies the old value before setenv, which may invalidate the pointer getenv returned.
  ScopedEnv(const char* name, const std::string& value) : m_name(name) {
    const char* old = std::getenv(name);
    m_had = old != nullptr;
    if (m_had) m_old = old;
    setenv(name, value.c_str(), 1);
  }
  // A variable that was not set before is removed again, since leaving it empty would be a
  // different state.
  ~ScopedEnv() {
    if (m_had) {
      setenv(m_name, m_old.c_str(), 1);
    } else {
      unsetenv(m_name);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; a string literal does.
  const char* m_name;
  bool m_had = false;
  std::string m_old;
};

// Returns a copy, so the text stays usable after the value is freed.
std::string TextOf(const RValue& v) { return RValue_GetStringOrEmpty(&v); }

// Gives each test a clean dialog queue and two ways to answer: Script for canned lines, FakeHelper
// for a real child process. SetUp removes the script variable, so a test that calls neither Script
// nor FakeHelper must arrange its own outcome. Built-ins are run through Call, asynchronous
// results arrive when Async_Pump runs, and Fired holds the events delivered so far.
class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Function_FreeTable();
    Dialog_RegisterBuiltins();
    InstallMapHooks();
    InstallRecordingDispatcher();
    DrainRequests();
    Dialog_Reset();
    unsetenv(kDialogScriptEnv);
    savedRelease = g_pReleaseConsole;
    g_pReleaseConsole = &console;
    // The helper test expects this caption as the title argument of the input dialog.
    Window_SetCaption("Crate Escape");
  }
  void TearDown() override {
    // The console is a member of the fixture, so the global pointer must stop naming it before the
    // fixture is destroyed.
    g_pReleaseConsole = savedRelease;
    Dialog_Reset();
    DrainRequests();
    unsetenv(kDialogScriptEnv);
    Async_SetEventDispatcher(nullptr);
    Async_SetMapHooks(AsyncMapHooks{});
    Function_FreeTable();
  }
  // Writes a dialog script and names it in the environment.
  void Script(const std::string& lines) {
    // This local hides the member of the same name; PATH is not touched here.
    const std::string path = tree.root + "/answers.txt";
    SandboxTree::Write(path, lines);
    setenv(kDialogScriptEnv, path.c_str(), 1);
    // Comes after the variable is set, so that the answers are taken from the new file, starting
    // at its first line.
    DialogBackend_ResetScript();
  }
  // Puts a stand-in helper first on PATH: it writes its arguments, one per
  // line, to <root>/helper.args, prints the text of <root>/helper.out and exits
  // with the code in <root>/helper.code.
  void FakeHelper(const std::string& output, int exitCode) {
    const std::string bin = tree.root + "/bin";
    // The arguments file is overwritten on each run, so it describes the latest helper only.
    // Output and exit code are read from files while the script runs, so they must not be replaced
    // before a running helper has finished.
    SandboxTree::Write(bin + "/" + kDialogHelperProgram,
                       "#!/bin/sh\n"
                       "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + tree.root + "/helper.args'\n"
                       "cat '" + tree.root + "/helper.out'\n"
                       "exit $(cat '" + tree.root + "/helper.code')\n");
    // Without the execute bit the program could not be started from PATH.
    chmod((bin + "/" + kDialogHelperProgram).c_str(), 0755);
    SandboxTree::Write(tree.root + "/helper.out", output);
    SandboxTree::Write(tree.root + "/helper.code", std::to_string(exitCode));
    path.emplace("PATH", bin + ":/usr/bin:/bin");
  }
  // Splits on newlines, so an argument that itself contains one would come back as two. If no
  // helper ran, the result is empty.
  std::vector<std::string> HelperArgs() {
    std::vector<std::string> args;
    std::ifstream in(tree.root + "/helper.args");
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }
  // Pumps until `count` events fired; the helper is a real process, so this
  // waits for it without any time limit of its own.
  void PumpUntil(size_t count) {
    // The count is the total since the start of the test, so a second wait asks for 2, not 1. The
    // loop gives up after 100000 passes, which is why callers check the number of events
    // themselves.
    for (int i = 0; i < 100000 && Fired().size() < count; ++i) {
      Async_Pump();
      if (Fired().size() < count) usleep(1000);
    }
  }

  SandboxTree tree;
  CaptureConsole console;
  tagIConsole* savedRelease = nullptr;
  // Declared last and so destroyed first: PATH is restored before the tree that holds the helper
  // goes away.
  std::optional<ScopedEnv> path;
};

TEST_F(DialogTest, AsyncMessagesShowOneAtATimeInTheOrderAsked) {
  Script("OK\nOK\nOK\n");
  const double a = Call("show_message_async", {Str("first")}).real;
  const double b = Call("show_message_async", {Str("second")}).real;
  const double c = Call("show_message_async", {Str("third")}).real;
  std::vector<std::string> ids;
  // The first pump only shows a dialog, so three messages need four pumps; the last two prove that
  // nothing fires twice. Despite its name, ids collects event counts.
  for (int pass = 0; pass < 6; ++pass) {
    Async_Pump();
    ids.push_back(std::to_string(Fired().size()));
  }
  // A scripted dialog answers in the pump after it showed, and the next one
  // shows only once the previous one's event was delivered: one event per pump.
  EXPECT_EQ(ids, (std::vector<std::string>{"0", "1", "2", "3", "3", "3"}));
  ASSERT_EQ(Fired().size(), 3u);
  const double expected[] = {a, b, c};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Fired()[i].subtype, kAsyncEventDialog);
    EXPECT_EQ(Fired()[i].map, (std::vector<std::pair<std::string, std::string>>{{"id", NumberText(expected[i])},
                                                                                {"status", "1"}}));
  }
}

TEST_F(DialogTest, AsyncAnswersBecomeTheirMaps) {
  struct Case {
    const char* builtin;
    const char* line;
    std::vector<std::pair<std::string, std::string>> map;  // without the id
  } cases[] = {
      {"get_string_async", "OK 3.5", {{"result", "3.5"}, {"value", "3.5"}, {"status", "1"}}},
      {"get_integer_async", "OK 12abc", {{"result", "12abc"}, {"value", "12"}, {"status", "1"}}},
      {"get_integer_async", "CANCEL", {{"result", ""}, {"value", "0"}, {"status", "0"}}},
      {"show_question_async", "OK", {{"result", "1"}, {"value", "1"}, {"status", "1"}}},
      {"show_question_async", "CANCEL", {{"result", ""}, {"value", "0"}, {"status", "0"}}},
      {"get_login_async", "OK ab\tcd", {{"username", "ab"}, {"password", "cd"}, {"status", "3"}}},
      {"get_login_async", "OK \tcd", {{"username", ""}, {"password", "cd"}, {"status", "0"}}},
      {"get_login_async", "CANCEL", {{"username", ""}, {"password", ""}, {"status", "0"}}},
  };
  std::string script;
  // One answer line per row, in row order. Dialogs are answered in the order they were asked, so
  // event i belongs to row i.
  for (const Case& c : cases) script += std::string(c.line) + "\n";
  Script(script);
  std::vector<double> ids;
  for (const Case& c : cases) ids.push_back(Call(c.builtin, {Str("prompt"), Str("default")}).real);
  PumpUntil(std::size(cases));
  ASSERT_EQ(Fired().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto expected = cases[i].map;
    // Maps are compared as ordered lists, so the id has to be put in front, where the delivered
    // map has it.
    expected.insert(expected.begin(), {"id", NumberText(ids[i])});
    EXPECT_EQ(Fired()[i].map, expected) << cases[i].builtin << " " << cases[i].line;
  }
}

TEST_F(DialogTest, AScriptWithoutAnswersCancelsAndSaysSo) {
  Script("# nothing but a comment\n");
  // The routine is called directly with a preset result, because only then can the test see that
  // Cancel wrote nothing to it.
  RValue initial = Num(-7);
  RValue args[] = {Str("How many?"), Num(3)};
  F_GetInteger(initial, nullptr, nullptr, 2, args);
  EXPECT_EQ(initial.real, -7.0);  // Cancel leaves the result alone
  EXPECT_EQ(Call("show_question", {Str("Sure?")}).real, 0.0);
  EXPECT_TRUE(console.Has("no answer for the input dialog"));
  EXPECT_TRUE(console.Has("Finished dialog - IDCANCEL\n"));
  // These argument values belong to the test, which has to release any counted strings.
  for (RValue& a : args) RValue_FreeIfCounted(&a);
}

TEST_F(DialogTest, BlockingAnswersFromTheScript) {
  // Only the one space after OK separates the answer, so the second line yields " spaced " with
  // its outer spaces kept. A bare OK answers the question with 1.
  Script("OK 12abc\nOK  spaced \nOK\nCANCEL\n");
  EXPECT_EQ(Call("get_integer", {Str("How many?"), Num(0)}).real, 12.0);
  RValue s = Call("get_string", {Str("Name?"), Str("")});
  EXPECT_EQ(TextOf(s), " spaced ");
  RValue_FreeIfCounted(&s);
  EXPECT_EQ(Call("show_question", {Str("Sure?")}).real, 1.0);
  RValue cancelled = Call("get_string", {Str("Name?"), Str("Tessa")});
  // Cancel gives an empty string, not the default "Tessa" that was offered.
  EXPECT_EQ(TextOf(cancelled), "");
  RValue_FreeIfCounted(&cancelled);
}

// A debugger keeps answering from its own thread only between these calls.
TEST_F(DialogTest, BlockingDialogsAndOnlyThoseRunBetweenTheHooks) {
  // Static, so that the lambdas can reach it without a capture; it is cleared because it would
  // otherwise keep entries when the test is repeated in one process.
  static std::vector<std::string> calls;
  calls.clear();
  DialogHooks hooks;
  hooks.beforeBlocking = [] { calls.push_back("before"); };
  hooks.afterBlocking = [] { calls.push_back("after"); };
  Dialog_SetHooks(hooks);
  Script("OK 3\nOK\n");
  Call("get_integer", {Str("How many?"), Num(0)});
  RValue chosen = Call("get_open_filename", {Str("Text|*.txt"), Str("")});
  RValue_FreeIfCounted(&chosen);
  // Only queued and not pumped here, so it must add nothing to the two before/after pairs.
  Call("show_message_async", {Str("later")});
  // Removed before the check, so that no later dialog calls these lambdas.
  Dialog_SetHooks(DialogHooks{});
  EXPECT_EQ(calls, (std::vector<std::string>{"before", "after", "before", "after"}));
}

TEST_F(DialogTest, AnswerNumbersReadOnlyTheLeadingDecimal) {
  // Leading spaces, a sign and a complete exponent count: "  -3.5e2x" is -350. An exponent without
  // digits is dropped, so "1e" is 1. Plain strtod would read "0x1A" as 26 and accept inf and nan;
  // here all three give 0.
  const std::pair<const char*, double> cases[] = {
      {"12abc", 12}, {"  -3.5e2x", -350}, {"abc", 0},  {"", 0},      {".5", 0.5}, {"1e", 1},
      {"0x1A", 0},   {"inf", 0},          {"nan", 0},  {"+7", 7},    {"-", 0},    {"3.", 3},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(Dialog_AnswerNumber(text), expected) << text;
}

TEST_F(DialogTest, TheHelperGetsAnArgumentVectorAndItsAnswerIsRead) {
  FakeHelper("Tessa's $(name); rm -rf x\n", 0);
  RValue s = Call("get_string", {Str("Name \"quoted\" $HOME"), Str("a;b`c`")});
  // Quotes, $( ) and semicolons come back unchanged, and only the line end is removed.
  EXPECT_EQ(TextOf(s), "Tessa's $(name); rm -rf x");
  RValue_FreeIfCounted(&s);
  // Each option is one argument, with $HOME and the backquotes unexpanded, which shows that no
  // shell parsed the command.
  EXPECT_EQ(HelperArgs(), (std::vector<std::string>{"--entry", "--title=Crate Escape", "--text=Name \"quoted\" $HOME",
                                                    "--entry-text=a;b`c`"}));
  // Exit code 1 is the helper's Cancel; any other failure is logged.
  FakeHelper("", 1);
  Call("show_question_async", {Str("Sure?")});
  PumpUntil(1);
  EXPECT_FALSE(console.Has("could not be shown"));
  // Replaced only after the first event arrived, as the earlier helper reads the same files. The
  // text printed along with code 5 must not become the answer.
  FakeHelper("ignored\n", 5);
  Call("get_string_async", {Str("p"), Str("d")});
  PumpUntil(2);
  ASSERT_EQ(Fired().size(), 2u);
  EXPECT_EQ(Fired()[0].map[1], (std::pair<std::string, std::string>{"result", ""}));
  EXPECT_EQ(Value(Fired()[0], "status"), "0");
  EXPECT_EQ(Value(Fired()[1], "result"), "");
  EXPECT_EQ(Value(Fired()[1], "status"), "0");
  EXPECT_TRUE(console.Has("the input dialog could not be shown"));
}

TEST_F(DialogTest, LoginThroughTheHelperNeverPutsThePasswordOnItsCommandLine) {
  // The first output line is the user name and the second the password. A "|" inside the password
  // is kept, so it is not a separator.
  FakeHelper("ab\ncd|e\n", 0);
  Call("get_login_async", {Str("defaultuser"), Str("secretdefault")});
  PumpUntil(1);
  ASSERT_EQ(Fired().size(), 1u);
  EXPECT_EQ(Value(Fired()[0], "username"), "ab");
  EXPECT_EQ(Value(Fired()[0], "password"), "cd|e");
  EXPECT_EQ(Value(Fired()[0], "status"), "3");
  // Other processes can usually read a command line, so neither default may appear in it.
  for (const std::string& a : HelperArgs()) {
    EXPECT_EQ(a.find("secretdefault"), std::string::npos) << a;
    EXPECT_EQ(a.find("defaultuser"), std::string::npos) << a;
  }
}

TEST_F(DialogTest, ASaveDialogProposesTheFiltersExtensionAndGrantsThatFileOnly) {
  // Chosen without an extension, so the ".txt" in the result can only come from the filter's first
  // pattern.
  const std::string chosen = tree.Elsewhere() + "notes";
  FakeHelper(chosen + "\n", 0);
  RValue r = Call("get_save_filename", {Str("Text|*.txt|All|*.*"), Str("")});
  EXPECT_EQ(TextOf(r), chosen + ".txt");
  RValue_FreeIfCounted(&r);
  const std::vector<std::string> args = HelperArgs();
  // Each name and pattern pair of the filter becomes its own option. The empty proposed name adds
  // no filename option.
  EXPECT_EQ(args, (std::vector<std::string>{"--file-selection", "--save", "--confirm-overwrite",
                                            "--file-filter=Text | *.txt",
                                            "--file-filter=All | *.*"}));
  // The grant is for the final name with its extension, and for writing alone: a neighbouring file
  // and reading the same file both stay refused.
  EXPECT_TRUE(FileAllowList_Contains(FileAllowList_Write(), (chosen + ".txt").c_str()));
  EXPECT_FALSE(FileAllowList_Contains(FileAllowList_Write(), (tree.Elsewhere() + "other.txt").c_str()));
  EXPECT_FALSE(FileAllowList_Contains(FileAllowList_Read(), (chosen + ".txt").c_str()));

  const std::pair<const char*, const char*> extensions[] = {
      {"Text|*.txt", "txt"}, {"Images|*.png;*.jpg", "png"}, {"All|*.*", ""}, {"Text", ""}, {"|*", ""}, {"", ""}};
  // The first pattern decides: "*.png;*.jpg" gives png. A wildcard extension, a bare "*" or a
  // missing pattern gives none.
  for (const auto& [filter, ext] : extensions) EXPECT_EQ(DialogBackend_DefaultExtension(filter), ext) << filter;
}

TEST_F(DialogTest, AnOpenedFileOutsideTheSandboxCanBeReadAfterwards) {
  const std::string chosen = tree.Elsewhere() + "level.txt";
  SandboxTree::Write(chosen, "L1");
  FakeHelper(chosen + "\n", 0);
  const std::string starts = tree.Elsewhere();
  RValue r = Call("get_open_filename_ext", {Str("Levels|*.txt"), Str("level.txt"), Str(starts.c_str()), Str("Pick")});
  EXPECT_EQ(TextOf(r), chosen);
  RValue_FreeIfCounted(&r);
  EXPECT_EQ(HelperArgs()[1], "--title=Pick");
  // The start folder and the proposed name are joined into one path; Elsewhere() already ends with
  // a slash.
  EXPECT_EQ(HelperArgs()[2], "--filename=" + chosen);
  int32_t size = 0;
  uint8_t* data = LoadSave_ReadBundleFile(chosen.c_str(), &size);
  ASSERT_NE(data, nullptr);
  // The length is passed explicitly, so this does not depend on a terminating zero. The buffer
  // belongs to the caller, who releases it with MEM_FREE.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), "L1");
  MEM_FREE(data);
  // Choosing one file does not open its folder: a sibling still cannot be read.
  EXPECT_EQ(LoadSave_ReadBundleFile((tree.Elsewhere() + "other.txt").c_str(), &size), nullptr);
}

TEST_F(DialogTest, WithoutTheHelperEveryDialogCancels) {
  // The directory does not exist, so looking up the helper fails.
  path.emplace("PATH", tree.root + "/nothing-here");
  RValue r = Call("get_open_filename", {Str("Text|*.txt"), Str("")});
  EXPECT_EQ(TextOf(r), "");
  RValue_FreeIfCounted(&r);
  // A cancelled dialog grants nothing, so there is no read list.
  EXPECT_EQ(FileAllowList_Read(), nullptr);
  Call("get_login_async", {Str(""), Str("")});
  // One pump is enough, as there is no process to wait for; the failed dialog still delivers its
  // event.
  Async_Pump();
  ASSERT_EQ(Fired().size(), 1u);
  EXPECT_EQ(Value(Fired()[0], "status"), "0");
  EXPECT_TRUE(console.Has("cannot be started"));
}

}  // namespace
