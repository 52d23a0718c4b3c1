/*
 * Exercises the replaceable function tables, the log and last-error text, the device error check
 * and the default threads. Tests that look at log output hold a CaptureLog, whose hook appends
 * each message to g_lines, and then compare what arrived there. The tables and the last-error text
 * outlive a single test, so a test sets the text it relies on first and the capture restores the
 * default hook when it goes out of scope.
 */
#include "audio/qzal_hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::pair<int, std::string>> g_lines;
void Capture(int level, const char* text) { g_lines.emplace_back(level, text); }
void OtherCapture(int, const char*) {}

struct CaptureLog {
  CaptureLog() {
    g_lines.clear();
    QZAL_LoggingFunctions t = {Capture};
    QZAL_SetLoggingFunction(&t);
  }
  // A null table brings the default hook back, even if the test installed another one in the
  // meantime.
  ~CaptureLog() { QZAL_SetLoggingFunction(nullptr); }
};

// Create and Noop only fill slots of a table that must be refused for its one null entry, so
// neither is expected to run.
void* Create() { return nullptr; }
void Noop(void*) {}

TEST(QZALHooks, IncompleteTableIsRefusedAndKeepsTheInstalledOne) {
  CaptureLog log;
  struct Row {
    const char* message;
    AudioResult (*install)();
  };
  // Each row lacks exactly one function. The thread and filesystem rows start from the installed
  // table and null a single field, so that field alone can cause the refusal.
  const Row rows[] = {
      {"Required allocator function was not supplied\n",
       [] { QZAL_AllocatorFunctions t = {[](size_t) -> void* { return nullptr; }, nullptr, free};
            return QZAL_SetAllocatorFunctions(&t); }},
      {"Required logging function was not supplied\n",
       [] { QZAL_LoggingFunctions t = {nullptr}; return QZAL_SetLoggingFunction(&t); }},
      {"Required mutex function was not supplied\n",
       [] { QZAL_MutexFunctions t = {Create, Noop, Noop, nullptr}; return QZAL_SetMutexFunctions(&t); }},
      {"Required thread function was not supplied\n",
       [] { QZAL_ThreadFunctions t = QZAL_Threads(); t.stopRequested = nullptr; return QZAL_SetThreadFunctions(&t); }},
      {"Required filesystem function was not supplied\n",
       [] { QZAL_FilesystemFunctions t = QZAL_Filesystem(); t.tell = nullptr; return QZAL_SetFilesystemFunctions(&t); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.message);
    EXPECT_EQ(r.install(), AudioResult_InvalidArgument);
    EXPECT_STREQ(QZAL_GetErrorString(), r.message);
  }
  // The refused tables changed nothing: the capturing log hook still runs and
  // a lock made now still works.
  QZAL_Log(kQZALLogWarning, "still here\n");
  // One line after five refusals also shows that a refusal sets the last-error text without
  // logging.
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].second, "still here\n");
  QZALMutex m;
  m.Lock();
  // The second Lock on the same thread needs a recursive mutex; a plain one would hang here.
  m.Lock();
  m.Unlock();
  m.Unlock();
  EXPECT_NE(QZAL_Mutexes().lock, nullptr);
  // A complete table is taken; a null table restores the default.
  QZAL_LoggingFunctions other = {OtherCapture};
  EXPECT_EQ(QZAL_SetLoggingFunction(&other), AudioResult_Ok);
  // OtherCapture drops its text, so a count still at 1 proves the new hook took over.
  QZAL_Log(kQZALLogWarning, "lost\n");
  EXPECT_EQ(g_lines.size(), 1u);
}

TEST(QZALHooks, LongMessagesAreCutTo1023CharactersInLogAndLastError) {
  CaptureLog log;
  std::string longText(1500, 'x');
  QZAL_Log(kQZALLogError, "%s", longText.c_str());
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].second, std::string(1023, 'x'));
  // QZAL_Fail hands its code back, so a caller can record the message and return in one statement.
  EXPECT_EQ(QZAL_Fail(AudioResult_InvalidValue, "%s", longText.c_str()), AudioResult_InvalidValue);
  EXPECT_EQ(std::string(QZAL_GetErrorString()), std::string(1023, 'x'));
}

TEST(QZALHooks, DeviceCheckNamesTheErrorAndResetsIt) {
  CaptureLog log;
  const struct {
    ALError error;
    const char* name;
  } rows[] = {{AL_INVALID_NAME, "Invalid name"}, {AL_INVALID_ENUM, "Invalid enum"},
              {AL_INVALID_VALUE, "Invalid value"}, {AL_INVALID_OPERATION, "Invalid operation"},
              {AL_OUT_OF_MEMORY, "Out of memory"}, {0xB00, "Unknown error"}};
  // Seeds the text checked at the end: neither the six device errors nor the clean check may
  // overwrite it.
  QZAL_Fail(AudioResult_Failed, "earlier failure\n");
  for (const auto& r : rows) {
    g_lines.clear();
    AL_SetError(r.error);
    EXPECT_EQ(QZAL_CheckAL("Playing source", "f.cpp", "Fn", 7), r.error);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].first, kQZALLogError);
    char expected[256];
    // The code is printed in decimal, so the unnamed 0xB00 appears as 2816 (Unknown error).
    snprintf(expected, sizeof expected,
             "OpenAL Error: %d (%s)\n    After: Playing source\n    In file: f.cpp\n    In function: Fn\n    On line: 7\n",
             r.error, r.name);
    EXPECT_EQ(g_lines[0].second, expected);
    // The check consumes the error; left in place, it would be blamed on the next call checked.
    EXPECT_EQ(AL_GetError(), AL_NO_ERROR);
  }
  g_lines.clear();
  EXPECT_EQ(QZAL_CheckAL("ok", "f", "g", 1), AL_NO_ERROR);
  EXPECT_TRUE(g_lines.empty());
  // Success never clears the last-error text.
  EXPECT_STREQ(QZAL_GetErrorString(), "earlier failure\n");
}

TEST(QZALHooks, DefaultThreadJoinStopsTheLoopAndSleepZeroReturns) {
  const QZAL_ThreadFunctions& t = QZAL_Threads();
  struct Arg {
    void* handle = nullptr;
    std::atomic<int> turns{0};
    std::atomic<bool> started{false};
  } arg;
  void* handle = nullptr;
  t.create(&handle, [](void* a) {
    auto* p = static_cast<Arg*>(a);
    // The worker needs its own handle to ask about a stop, but create hands that to the main
    // thread. It spins until started is set, which happens after arg.handle is written.
    while (!p->started.load()) {}
    while (!QZAL_Threads().stopRequested(p->handle)) { p->turns++; QZAL_Threads().sleep(0); QZAL_Threads().sleep(-5); }
    return 0;
  }, &arg);
  arg.handle = handle;
  arg.started.store(true);
  t.join(handle);  // returns only when the loop saw the request
  SUCCEED();
}

// The device-layer error belongs to the thread that made it.
TEST(QZALHooks, DeviceErrorIsPerThread) {
  AL_SetError(AL_INVALID_ENUM);
  // Starts at a value that is not AL_NO_ERROR, so the thread must really have stored its answer.
  ALError other = -1;
  std::thread([&] { other = AL_GetError(); }).join();
  EXPECT_EQ(other, AL_NO_ERROR);
  EXPECT_EQ(AL_GetError(), AL_INVALID_ENUM);
}

// Only the main thread's failures land in the last-error text.
TEST(QZALHooks, WorkerFailuresDoNotWriteTheLastErrorText) {
  QZAL_Fail(AudioResult_Failed, "main\n");
  std::thread([] { QZAL_Fail(AudioResult_Failed, "worker\n"); }).join();
  EXPECT_STREQ(QZAL_GetErrorString(), "main\n");
}

}  // namespace
