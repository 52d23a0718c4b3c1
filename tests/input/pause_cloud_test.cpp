// The pause event's one-frame window and the cloud requests over the empty back
// end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/console.h"
#include "core/error.h"
#include "input/pause_cloud.h"
#include "io/async_request.h"
#include "runner/error_report.h"
#include "support/capture_console.h"
#include "support/test_values.h"

namespace {
using namespace testvalues;

// A pause request is only noted by PauseEvent_Request. PauseEvent_Update, called once per frame,
// turns it into one paused frame and then ends it, and Paused() reads the result as a script
// would. The cloud tests call the routines directly and check the ids, log lines and errors they
// give. Pause state and the console pointer are global, so both are reset around each test.
class PauseCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_saved = g_pReleaseConsole;
    g_pReleaseConsole = &console;
    PauseEvent_Reset();
  }
  void TearDown() override {
    g_pReleaseConsole = m_saved;
    PauseEvent_Reset();
  }
  double Paused() {
    // -1 cannot be mistaken for an answer of 0 or 1.
    RValue r = Num(-1);
    F_OsIsPaused(r, nullptr, nullptr, 0, nullptr);
    return r.real;
  }
  CaptureConsole console;

 private:
  tagIConsole* m_saved = nullptr;
};

TEST_F(PauseCloudTest, RequestMakesExactlyTheNextFramePaused) {
  PauseEvent_Request();
  EXPECT_EQ(Paused(), 0.0);
  PauseEvent_Update();
  EXPECT_EQ(Paused(), 1.0);
  PauseEvent_Update();
  EXPECT_EQ(Paused(), 0.0);
  PauseEvent_Update();
  // Four steps ran but just two lines are expected: an update with nothing to start or end logs
  // nothing.
  EXPECT_EQ(console.lines, (std::vector<std::string>{"Pause event has been registered for this frame\n",
                                                     "Pause event has been unregistered\n"}));
  // Two requests in one frame give one paused frame; a request while paused
  // keeps it paused one more frame.
  PauseEvent_Request();
  PauseEvent_Request();
  PauseEvent_Update();
  PauseEvent_Request();
  PauseEvent_Update();
  EXPECT_EQ(Paused(), 1.0);
  PauseEvent_Update();
  EXPECT_EQ(Paused(), 0.0);
}

TEST_F(PauseCloudTest, CloudRequestsAnswerTheNextIdWithoutTakingIt) {
  // The counter's value is copied, so if a request took an id, a later answer would differ from
  // it.
  const double next = *AsyncRequest_IdCounter();
  std::vector<RValue> args = {Str("data"), Str("description")};
  RValue r = Num(0);
  F_CloudStringSave(r, nullptr, nullptr, 2, args.data());
  EXPECT_EQ(r.real, next);
  F_CloudStringSave(r, nullptr, nullptr, 2, args.data());
  EXPECT_EQ(r.real, next);
  F_CloudSynchronise(r, nullptr, nullptr, 0, nullptr);
  EXPECT_EQ(r.real, next);
  for (RValue& a : args) RValue_Free(&a);
}

TEST_F(PauseCloudTest, CloudFileSaveOfAMissingFileLogsAndAnswersZero) {
  std::vector<RValue> args = {Num(42), Str("d")};
  // The result starts at 7, so the 0 checked below must come from the routine.
  RValue r = Num(7);
  F_CloudFileSave(r, nullptr, nullptr, 2, args.data());
  EXPECT_EQ(r.real, 0.0);
  // The number 42 is turned into text and used as the file name.
  EXPECT_TRUE(console.Has("ERROR!!! :: Failed to open file: 42"));
  for (RValue& a : args) RValue_Free(&a);

  static std::vector<std::string> raised;
  raised.clear();
  Error_SetObserver([](const char* text) { raised.emplace_back(text); });
  // The second argument has to be a text, so a number there is a type error. The next call passes
  // one argument where two are needed and fails on the count.
  std::vector<RValue> numbers = {Num(1), Num(2)};
  F_CloudFileSave(r, nullptr, nullptr, 2, numbers.data());
  F_CloudStringSave(r, nullptr, nullptr, 1, numbers.data());
  // The observer is removed before the checks, because a failing ASSERT leaves the test at once
  // and would keep it installed.
  Error_SetObserver(nullptr);
  ErrorReport_Reset();
  ASSERT_EQ(raised.size(), 2u);
  EXPECT_NE(raised[0].find("Illegal argument type"), std::string::npos);
  EXPECT_NE(raised[1].find("Illegal argument count"), std::string::npos);
}

}  // namespace
