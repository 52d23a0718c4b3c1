#include "platform/os/os.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace {

int64_t FixedClock() { return 123456789; }

TEST(OsClock, FakeClockAnswersUntilCleared) {
  os::SetFakeClock(&FixedClock);
  EXPECT_EQ(os::NowMicros(), 123456789);
  os::SetFakeClock(nullptr);
  int64_t a = os::NowMicros();
  int64_t b = os::NowMicros();
  EXPECT_NE(a, 123456789);
  EXPECT_LE(a, b);
}

TEST(OsClock, SleepWaitsAtLeastTheAskedTime) {
  int64_t start = os::NowMicros();
  os::SleepMicros(3000);
  EXPECT_GE(os::NowMicros() - start, 3000);
  start = os::NowMicros();
  os::SleepMicros(-5);  // returns at once
  EXPECT_LT(os::NowMicros() - start, 1000000);
}

TEST(OsThreads, MainThreadMarkerIsPerThread) {
  os::MarkMainThread();
  EXPECT_TRUE(os::IsMainThread());
  bool other = true;
  std::thread([&] { other = os::IsMainThread(); }).join();
  EXPECT_FALSE(other);
}

TEST(OsProcess, ProgramPathNamesThisTestBinary) {
  std::string path = os::ProgramPath();
  ASSERT_FALSE(path.empty());
  EXPECT_NE(path.find("test_platform"), std::string::npos);
  EXPECT_EQ(os::ProgramFolder().back(), '/');
}

TEST(OsProcess, EnvironmentLookupTellsUnsetFromEmpty) {
  setenv("ENGINE_OS_TEST_EMPTY", "", 1);
  unsetenv("ENGINE_OS_TEST_UNSET");
  EXPECT_EQ(os::GetEnv("ENGINE_OS_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(os::GetEnv("ENGINE_OS_TEST_UNSET"), std::nullopt);
}

}  // namespace
