/*
 * Checks where console output goes and which thread counts as main. The fixture gives the console
 * tests a temporary folder for log files, and each test compares captured stdout with what the
 * file or debugger sink received. Log settings are shared by the whole process, so they are
 * cleared after every console test. The thread tests at the end mark a main thread first, then
 * query it from workers that are joined before the results are read.
 */
#include "base/console.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Binary mode keeps carriage returns as written; a file that cannot be opened reads as an empty
// string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders.
    dir = fs::temp_directory_path() / ("console_test_" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override {
    // Detach the logs before their folder goes; a debug log left set would also make the startup
    // console speak in a later test.
    Console_SetReleaseLogFile(nullptr);
    Console_SetDebugLogFile(nullptr);
    fs::remove_all(dir);
  }
  fs::path dir;
};

TEST_F(ConsoleTest, StdoutFoldsLineBreakPairsButTheLogFileKeepsThem) {
  fs::path log = dir / "release.log";
  Console_SetReleaseLogFile(log.c_str());
  testing::internal::CaptureStdout();
  g_pReleaseConsole->Output("a\r\nb\n");
  // Both pair orders fold, "\r\n" above and "\n\r" here, while the lone "\r" before "e" passes
  // through.
  g_pReleaseConsole->Output("c\n\rd\re");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "a\nb\nc\nd\re");
  EXPECT_EQ(ReadFile(log), "a\r\nb\nc\n\rd\re");
}

TEST_F(ConsoleTest, EachConsoleAppendsToItsOwnFile) {
  fs::path rel = dir / "rel.log", dbg = dir / "dbg.log";
  Console_SetReleaseLogFile(rel.c_str());
  Console_SetDebugLogFile(dbg.c_str());
  testing::internal::CaptureStdout();
  g_pReleaseConsole->Output("release %d\n", 1);
  g_pDebugConsole->Output("debug %s\n", "x");
  g_pReleaseConsole->Output("release %d\n", 2);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ReadFile(rel), "release 1\nrelease 2\n");
  EXPECT_EQ(ReadFile(dbg), "debug x\n");
}

TEST_F(ConsoleTest, StartupConsoleWritesOnlyWithDebugOutput) {
  testing::internal::CaptureStdout();
  // Relies on no debug log being set at this point; setting one below is what turns this console
  // on.
  g_pStartupConsole->Output("Stage one\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  fs::path dbg = dir / "startup.log";
  Console_SetDebugLogFile(dbg.c_str());
  testing::internal::CaptureStdout();
  g_pStartupConsole->Output("Stage two\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Stage two\n");
  EXPECT_EQ(ReadFile(dbg), "Stage two\n");
}

TEST_F(ConsoleTest, LongLinesAreCutTo4095BytesEverywhere) {
  fs::path log = dir / "long.log";
  Console_SetReleaseLogFile(log.c_str());
  std::string seen;
  // A static pointer can be used by the lambda without a capture, which lets it serve as a plain
  // callback.
  static std::string* sink;
  sink = &seen;
  Console_SetDebuggerSink([](const char* t) { *sink = t; });
  std::string big(5000, 'x');
  testing::internal::CaptureStdout();
  g_pReleaseConsole->Output("%s", big.c_str());
  std::string out = testing::internal::GetCapturedStdout();
  // Cleared before `seen` goes out of scope, or later output would write through a dangling
  // pointer.
  Console_SetDebuggerSink(nullptr);
  EXPECT_EQ(out.size(), 4095u);
  EXPECT_EQ(ReadFile(log).size(), 4095u);
  EXPECT_EQ(seen.size(), 4095u);
}

TEST_F(ConsoleTest, UnopenableLogFileStillReachesStdout) {
  // The parent folders do not exist, so the open fails; the last check shows that they are not
  // created on demand.
  fs::path bad = dir / "no" / "such" / "folder" / "x.log";
  Console_SetReleaseLogFile(bad.c_str());
  testing::internal::CaptureStdout();
  g_pReleaseConsole->Output("still here\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "still here\n");
  EXPECT_FALSE(fs::exists(bad));
}

TEST_F(ConsoleTest, NullFormatWritesNothing) {
  testing::internal::CaptureStdout();
  g_pReleaseConsole->Output(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace

#include "base/thread_check.h"

#include <thread>

namespace {

TEST(ThreadCheck, WarnsOnlyOffTheMainThread) {
  Thread_MarkMain();
  testing::internal::CaptureStdout();
  Thread_CheckMain("on main");
  // Joining first ensures that the worker's warning is complete before the capture is read. The
  // call from the main thread must add nothing to it.
  std::thread([] { Thread_CheckMain("from a worker"); }).join();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "THREAD SAFETY ERROR, this code can only be executed on the main thread:\nfrom a worker\n");
}

// The latest mark wins: a thread marked before it is main no more, and the
// first thread is main again once it marks itself anew.
TEST(ThreadCheck, OnlyTheLatestMarkedThreadIsMain) {
  Thread_MarkMain();
  bool workerWasMain = false;
  std::thread([&] {
    Thread_MarkMain();
    workerWasMain = Thread_IsMain();
  }).join();
  EXPECT_TRUE(workerWasMain);
  EXPECT_FALSE(Thread_IsMain());
  Thread_MarkMain();
  EXPECT_TRUE(Thread_IsMain());
  // Starts as true so that the check passes only if the worker really ran and stored false.
  bool unmarkedWorkerIsMain = true;
  std::thread([&] { unmarkedWorkerIsMain = Thread_IsMain(); }).join();
  EXPECT_FALSE(unmarkedWorkerIsMain);
}

}  // namespace
