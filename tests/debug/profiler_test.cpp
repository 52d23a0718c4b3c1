// The profiler on a fake clock: the call tree, the report, the live block.
#include "debug/profiler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/byte_reader.h"
#include "core/runner_state.h"
#include "debug/debug_writer.h"
#include "platform/os/os.h"

namespace {

int64_t g_now = 0;
int64_t FakeClock() { return g_now; }

// A profiler on the fake clock, enabled without a dump file.
class ProfilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1000;
    Profiler::SetClock(FakeClock);
    Profiler::SetGamePath("/games/drift.win");
    Profiler::Init(nullptr, 0);
    Profiler::SetEnabled(true);
  }
  void TearDown() override {
    Profiler::Free();
    Profiler::SetClock(nullptr);
  }
  // One section of `micros` at the current position.
  static void Section(int32_t kind, int32_t id, int64_t micros) {
    Profiler::Push(kind, id);
    g_now += micros;
    Profiler::Pop();
  }
};

TEST_F(ProfilerTest, SectionsBuildATreeKeyedByParent) {
  Profiler::FrameStart();
  Profiler::Push(kProfileStage, 4);   // HandleStep
  Section(kProfileCode, 7, 10);
  Section(kProfileBuiltin, 3, 5);
  Section(kProfileCode, 7, 20);       // same key, same parent: same node
  Profiler::Pop();
  Section(kProfileCode, 7, 1);        // same key under the root: its own node
  Profiler::FrameEnd();

  ASSERT_EQ(Profiler::NodeCount(), 5);
  const ProfileNode& stage = Profiler::Node(1);
  EXPECT_EQ(stage.key, (6u << 28) | 4u);
  EXPECT_EQ(stage.calls, 1u);
  EXPECT_EQ(stage.time, 35u);
  EXPECT_EQ(stage.firstChild, 2);
  EXPECT_EQ(stage.nextSibling, 4);
  EXPECT_EQ(Profiler::Node(2).key, (1u << 28) | 7u);
  EXPECT_EQ(Profiler::Node(2).calls, 2u);
  EXPECT_EQ(Profiler::Node(2).time, 30u);
  EXPECT_EQ(Profiler::Node(2).nextSibling, 3);
  EXPECT_EQ(Profiler::Node(4).time, 1u);
  EXPECT_EQ(Profiler::Node(0).firstChild, 1);
}

int64_t g_step = 0;  // µs the fake clock moves on each reading
int64_t SteppingClock() {
  const int64_t t = g_now;
  g_now += g_step;
  return t;
}

TEST_F(ProfilerTest, OverheadOfTheProfilerIsLeftOutOfTheSection) {
  Profiler::SetClock(SteppingClock);
  Profiler::FrameStart();
  Profiler::Push(kProfileCode, 1);
  g_step = 3;  // the inner Push reads the clock twice: 3 µs of its own time
  Profiler::Push(kProfileCode, 2);
  g_step = 0;
  g_now += 10;
  Profiler::Pop();
  g_now += 10;
  Profiler::Pop();
  // 16 µs of clock inside the inner section, 26 inside the outer; 3 of them
  // were the profiler's.
  EXPECT_EQ(Profiler::Node(2).time, 13u);
  EXPECT_EQ(Profiler::Node(1).time, 23u);
}

TEST_F(ProfilerTest, ASectionLongerThan32BitsOfMicrosecondsKeepsItsTime) {
  Profiler::FrameStart();
  Section(kProfileCode, 1, (int64_t{1} << 32) + 5);
  Profiler::FrameEnd();
  EXPECT_EQ(Profiler::Node(1).time, (uint64_t{1} << 32) + 5);
}

TEST_F(ProfilerTest, OnlyAnEnabledUnsuspendedProfilerIsActive) {
  struct Case {
    bool enabled, suspended, active;
  } cases[] = {{true, false, true}, {false, false, false}, {true, true, false}};
  for (const Case& c : cases) {
    Profiler::SetEnabled(c.enabled);
    Profiler::SetSuspended(c.suspended);
    Profiler::FrameStart();
    EXPECT_EQ(Profiler::ActiveThisFrame(), c.active) << c.enabled << c.suspended;
    Profiler::FrameEnd();
  }
  // Enabling in the middle of a frame waits for the next frame start.
  Profiler::SetSuspended(false);
  Profiler::SetEnabled(false);
  Profiler::FrameStart();
  Profiler::SetEnabled(true);
  EXPECT_FALSE(Profiler::ActiveThisFrame());
  Profiler::FrameEnd();
  Profiler::FrameStart();
  EXPECT_TRUE(Profiler::ActiveThisFrame());
}

std::vector<uint8_t> Live() {
  DebugWriter w;
  Profiler::WriteLiveData(w);
  return w.Data();
}

TEST_F(ProfilerTest, LiveBlockCarriesTotalsAndNodesThenDrains) {
  for (int frame = 0; frame < 2; ++frame) {
    Profiler::FrameStart();
    Profiler::StepStart();
    Section(kProfileBuiltin, 9, 250);
    Profiler::StepEnd();
    g_now += 750;
    Profiler::FrameEnd();
  }
  const std::vector<uint8_t> bytes = Live();
  ByteReader r(bytes.data(), bytes.size());
  EXPECT_EQ(r.S32(), 2);
  EXPECT_FLOAT_EQ(r.F32(), 2.0f);   // 2 x 1000 µs frames
  EXPECT_FLOAT_EQ(r.F32(), 0.5f);   // 2 x 250 µs steps
  EXPECT_FLOAT_EQ(r.F32(), 1.0f);   // one gap between frame starts
  ASSERT_EQ(r.S32(), 3);
  const uint32_t expected[3][5] = {
      {0, 0, 0, 1, 0xFFFFFFFFu},
      {600021, 2, 500, 2, 0xFFFFFFFFu},  // DoAStep
      {9, 2, 500, 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const auto& node : expected) {
    for (uint32_t v : node) EXPECT_EQ(r.U32(), v);
  }
  EXPECT_EQ(r.U32(), 0u);  // capture flag
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(r.Left(), 0u);

  // Drained: no frames counted, so only the empty marker.
  EXPECT_EQ(Live(), std::vector<uint8_t>(4, 0));
  EXPECT_EQ(Profiler::NodeCount(), 1);
}

TEST_F(ProfilerTest, LiveBlockAskedInsideAFrameIsEmptyAndKeepsTheData) {
  Profiler::FrameStart();
  Section(kProfileCode, 1, 5);
  Profiler::FrameEnd();
  Profiler::FrameStart();
  EXPECT_EQ(Live(), std::vector<uint8_t>(4, 0));
  Profiler::FrameEnd();
  EXPECT_EQ(Live().size(), 4u * 5 + 4 * 5 * 2 + 4);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(ProfilerTest, ReportMergesKeysAndSortsByTime) {
  char dir[] = "/tmp/profiler_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/report.txt";
  Profiler::Init(file.c_str(), 0);
  for (int frame = 0; frame < 4; ++frame) {
    Profiler::FrameStart();
    Profiler::Push(kProfileStage, 4);
    Section(kProfileStage, 12, 100);   // DrawRoom under HandleStep
    Profiler::Pop();
    Section(kProfileStage, 12, 300);   // DrawRoom under the root: merged
    Section(kProfileBuiltin, 999999, 10);  // no such built-in
    Profiler::FrameEnd();
  }
  Profiler::FinalDump();
  const std::string expected =
      "/games/drift.win (Win32)\n\n"
      "Frame Count:                   4\n"
      "Frame total ms:                1\n"
      "Average frame time(ms):        0.41\n"
      "Average step time(ms):         0.00\n"
      "\n"
      "CALL                                               MS/FRAME     MS/CALL      CALLS/FRAME\n"
      "[DrawRoom]                                         0.400        0.200        2.000\n"
      "[HandleStep]                                       0.100        0.100        1.000\n"
      "<?>                                                0.010        0.010        1.000\n";
  EXPECT_EQ(ReadFile(file), expected);
  std::remove(file.c_str());
  rmdir(dir);
}

TEST_F(ProfilerTest, ReportWithoutFramesPrintsZeros) {
  char dir[] = "/tmp/profiler_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/r.txt";
  Profiler::Init(file.c_str(), 0);
  ASSERT_TRUE(Profiler::WriteReport());
  const std::string text = ReadFile(file);
  EXPECT_NE(text.find("Average frame time(ms):        0.00\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("nan"), std::string::npos);
  std::remove(file.c_str());
  rmdir(dir);
}

TEST_F(ProfilerTest, ReportIsRewrittenEveryIntervalOfRunningFrames) {
  char dir[] = "/tmp/profiler_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/r.txt";
  Profiler::Init(file.c_str(), 5);
  auto frame = [](int64_t micros) {
    Profiler::FrameStart();
    g_now += micros;
    Profiler::FrameEnd();
  };
  frame(1000);  // the first frame end starts the interval
  frame(5000000);
  EXPECT_FALSE(std::ifstream(file).good());  // exactly 5 s is not past the interval
  frame(1);
  EXPECT_NE(ReadFile(file).find("Frame Count:                   3"), std::string::npos);
  std::remove(file.c_str());
  rmdir(dir);
}

TEST(ProfileTicks, CountsScaleToMicrosecondsWithoutWrapping) {
  // A 2.5 GHz counter: 2500 ticks a microsecond, base read at 40 µs.
  const ProfileTickScale scale = ProfileTicks_Scale(2500000000u, 1000000000, 1000, 40);
  struct Case {
    uint64_t ticks;
    int64_t micros;
  } cases[] = {
      {1000, 40},
      {1000 + 2499, 40},        // not yet a whole microsecond
      {1000 + 2500, 41},
      {1000 - 1, 39},           // another core's counter just behind the base
      {1000 + 2500ull * 3600000000ull, 40 + 3600000000ll},  // an hour of ticks
      {1000 + 2500ull * 86400000000ull * 30, 40 + 86400000000ll * 30},  // a month
  };
  for (const Case& c : cases) EXPECT_EQ(ProfileTicks_Micros(scale, c.ticks), c.micros) << c.ticks;
  // No rate measured, or a counter slower than the clock it stands in for: no scale.
  EXPECT_EQ(ProfileTicks_Scale(0, 1000, 0, 0).microsPerTick, 0u);
  EXPECT_EQ(ProfileTicks_Scale(1000, 0, 0, 0).microsPerTick, 0u);
  EXPECT_EQ(ProfileTicks_Scale(10, 1000000, 0, 0).microsPerTick, 0u);
}

// The profiler on the process's own clock (a timestamp counter where the
// processor has a steady one): a section spanning a known stretch of the
// runner's clock measures that stretch. Being switched out only widens the
// outer bracket, so a loaded machine cannot fail it.
TEST(ProfilerRealClock, ASectionMeasuresTheRunnersClock) {
  Profiler::Init(nullptr, 0);
  Profiler::SetEnabled(true);
  for (int frame = 0; frame < 2; ++frame) {  // the first frame may calibrate
    Profiler::FrameStart();
    const int64_t outerStart = Timing_Time();
    Profiler::Push(kProfileCode, 1);
    const int64_t innerStart = Timing_Time();
    int64_t innerEnd = innerStart;
    while (innerEnd - innerStart < 3000) innerEnd = Timing_Time();
    Profiler::Pop();
    const int64_t outerEnd = Timing_Time();
    Profiler::FrameEnd();
    const int64_t measured = static_cast<int64_t>(Profiler::Node(1).time);
    // Two microsecond floors and a rate good to a part in a thousand.
    const int64_t slack = 2 + (outerEnd - outerStart) / 1000;
    EXPECT_GE(measured, innerEnd - innerStart - slack);
    EXPECT_LE(measured, outerEnd - outerStart + slack);
    Profiler::Init(nullptr, 0);
    Profiler::SetEnabled(true);
  }
  Profiler::Free();
}

// Tests that steer the runner's clock steer the profiler too.
int64_t g_osNow = 0;
int64_t FakeOsClock() { return g_osNow; }

TEST(ProfilerRealClock, AFakeRunnerClockIsFollowed) {
  g_osNow = 5000000;
  os::SetFakeClock(FakeOsClock);
  Profiler::Init(nullptr, 0);
  Profiler::SetEnabled(true);
  Profiler::FrameStart();
  Profiler::Push(kProfileCode, 1);
  g_osNow += 700;
  Profiler::Pop();
  Profiler::FrameEnd();
  os::SetFakeClock(nullptr);
  EXPECT_EQ(Profiler::Node(1).time, 700u);
  Profiler::Free();
}

TEST(ProfilerStages, NamesMapBothWays) {
  EXPECT_EQ(Profiler_StageNumber("HandleStep"), 4);
  EXPECT_EQ(Profiler_StageNumber("End_Frame"), 26);
  EXPECT_EQ(Profiler_StageNumber("Nothing"), -1);
  EXPECT_STREQ(Profiler_StageName(21), "DoAStep");
  EXPECT_EQ(Profiler_StageName(27), nullptr);
}

}  // namespace
