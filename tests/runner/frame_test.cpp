// One frame's steps in their order, with every step swapped for a recorder and
// the clock faked: the Update passes and where a pending room change cuts
// them short, Draw and collection, the present and the room change after it,
// the early returns (not running, debugger wait, covered wallpaper), the
// rollback override, frame counting and delta_time, and the message drain.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "base/game_state.h"
#include "core/runner_state.h"
#include "platform/os/os.h"
#include "platform/window/window.h"
#include "runner/frame.h"
#include "runner/main_loop.h"
#include "runner/runner.h"
#include "runner/timing.h"

namespace {

// Entries in call order; the tests compare this list or slices of it. It is global, like the
// answers below, because the step lambdas capture nothing.
std::vector<std::string> g_log;
// The fake clock; the collector's thread reads the clock too.
std::atomic<int64_t> g_now{0};
// Answers of the question steps.
bool g_wallpaper = false, g_occluded = false, g_freeze = false, g_active = true, g_physics = false;
// Returned by the applyRoomChange step; true makes Run_Frame stop right after it.
bool g_gameEnded = false;
int32_t g_countdown = 0;
InstanceStepNotes g_notes;
// Runs inside the Begin Step pass, letting a test change state in the middle of Update.
void (*g_onBeginStep)() = nullptr;

void Rec(const std::string& what) { g_log.push_back(what); }
int64_t FakeNow() { return g_now.load(); }

// Logs the field's own name through stringizing. It expects a local FrameSteps named s.
#define RECORD(field) s.field = [] { Rec(#field); }

// Builds a full set of steps that log instead of working. Most question steps answer from the
// globals silently, so they leave no entry in the expected lists; the occlusion test and the
// present interval do log.
FrameSteps RecordingSteps() {
  FrameSteps s;
  RECORD(nurseryReset);
  RECORD(profilerBeginFrame);
  RECORD(profilerEndFrame);
  RECORD(memoryCountFrame);
  s.timeSourcesAdvance = [](int64_t us) { Rec("timeSourcesAdvance " + std::to_string(us)); };
  RECORD(timerTick);
  // Returns at once, so frames run without waiting and time moves only when a test sets g_now.
  s.pace = [](int64_t, int64_t) { Rec("pace"); };
  s.wallpaperMode = [] { return g_wallpaper; };
  // Logged, unlike wallpaperMode, because a test counts how often it is asked.
  s.windowOccluded = [] {
    Rec("occlusionTest");
    return g_occluded;
  };
  s.sleepMicros = [](int64_t us) { Rec("sleep " + std::to_string(us)); };
  RECORD(lockFrame);
  RECORD(unlockFrame);
  RECORD(audioTick);
  RECORD(debuggerService);
  s.graphicsResetCountdown = [] { return g_countdown; };
  s.setGraphicsResetCountdown = [](int32_t n) { g_countdown = n; };
  RECORD(graphicsResetStep);
  RECORD(graphicsReset);
  RECORD(gpuBeginFrame);
  RECORD(inputEndFrame);
  // The flag becomes part of the text, so a hidden present can be told from a shown one.
  s.gpuEndFrame = [](bool present) { Rec(present ? "gpuEndFrame present" : "gpuEndFrame hidden"); };
  s.applyRoomChange = [] {
    Rec("applyRoomChange");
    return g_gameEnded;
  };
  s.presentInterval = [] {
    Rec("presentInterval");
    return int64_t{0};
  };
  s.timingBarBegin = [](const char* label, uint32_t) { Rec(std::string("bar ") + label); };
  s.timingBarEnd = [] { Rec("barEnd"); };
  RECORD(applyRenderStates);
  RECORD(gameLoadApplyPending);
  RECORD(inputStartFrame);
  RECORD(pauseEvents);
  s.freezeWhenInactive = [] { return g_freeze; };
  s.gameWindowActive = [] { return g_active; };
  s.instanceStep = [] {
    Rec("instanceStep");
    return g_notes;
  };
  RECORD(updateLayers);
  RECORD(sequenceBeginStepEvents);
  // The entry is written before the hook runs, so whatever the hook causes appears after
  // "beginStepPass".
  s.beginStepPass = [] {
    Rec("beginStepPass");
    if (g_onBeginStep) g_onBeginStep();
  };
  RECORD(networkEvents);
  RECORD(timelinePass);
  s.timeSourcePass = [](int64_t) { Rec("timeSourcePass"); };
  RECORD(alarmPass);
  RECORD(keyboardEvents);
  RECORD(gamepadEvents);
  RECORD(mouseEvents);
  RECORD(layerEffectSteps);
  RECORD(sequencesUpdate);
  RECORD(sequenceStepEvents);
  RECORD(stepPass);
  RECORD(sequenceBookkeeping);
  s.hasPhysicsWorld = [] { return g_physics; };
  s.physicsStep = [](int32_t speed, bool) { Rec("physicsStep " + std::to_string(speed)); };
  RECORD(motionPass);
  RECORD(otherPass);
  RECORD(asyncEvents);
  RECORD(collisionPass);
  RECORD(sequenceEndStepEvents);
  RECORD(endStepPass);
  RECORD(particlesUpdate);
  RECORD(wallpaperService);
  // Logged under the short name "pending"; it follows nearly every pass, so it shows where Update
  // stopped.
  s.processPendingChanges = [] { Rec("pending"); };
  RECORD(textureLoaderFrame);
  RECORD(removeDeadInstances);
  RECORD(drawRoom);
  RECORD(videoFrame);
  RECORD(collectorStep);
  return s;
}

// Update's passes when nothing is pending, no time line runs and there is no
// physics world.
const std::vector<std::string> kUpdate = {
    "bar Update", "instanceStep", "updateLayers", "sequenceBeginStepEvents", "beginStepPass", "pending",
    "networkEvents", "pending", "pending" /* time lines skipped */, "timeSourcePass", "pending", "alarmPass",
    "pending", "keyboardEvents", "pending", "gamepadEvents", "pending", "mouseEvents", "pending",
    "layerEffectSteps", "sequencesUpdate", "sequenceStepEvents", "stepPass", "pending", "sequenceBookkeeping",
    "motionPass", "pending", "otherPass", "pending", "asyncEvents", "pending", "collisionPass", "pending",
    "sequenceEndStepEvents", "endStepPass", "pending", "particlesUpdate", "barEnd"};
// The first "pending" belongs to drawRoom and goes away with it when drawing is disabled; the one
// after videoFrame stays.
const std::vector<std::string> kDraw = {"bar Draw", "textureLoaderFrame", "removeDeadInstances", "drawRoom",
                                        "pending", "barEnd", "videoFrame", "pending"};
const std::vector<std::string> kCollect = {"bar Garbage Collector", "collectorStep", "barEnd"};
// Opens with an empty collector bar, so searching the log for "bar Garbage Collector" finds this
// one, not the real collection in kCollect.
const std::vector<std::string> kFrameWorkStart = {"bar Garbage Collector", "barEnd", "applyRenderStates",
                                                  "gameLoadApplyPending", "bar IO&Pellam", "inputStartFrame",
                                                  "pauseEvents", "barEnd"};

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The log from the first entry equal to `from`.
std::vector<std::string> From(const std::string& from) {
  // Takes the first match, so tests that run several frames clear the log before looking. A
  // missing entry gives an empty list, which fails comparison with a non-empty one.
  for (size_t i = 0; i < g_log.size(); ++i) {
    if (g_log[i] == from) return std::vector<std::string>(g_log.begin() + static_cast<long>(i), g_log.end());
  }
  return {};
}

// Matches whole entries: "physicsStep" alone would not find "physicsStep 60".
bool Logged(const std::string& what) {
  for (const std::string& line : g_log) {
    if (line == what) return true;
  }
  return false;
}

class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    g_now = 0;  // the clock's origin
    g_wallpaper = g_occluded = g_freeze = g_physics = g_gameEnded = false;
    g_active = true;
    g_countdown = 0;
    g_notes = {};
    g_onBeginStep = nullptr;
    // The fake clock must be in place before Timing_Init, so that the origin is 0 and a frame at
    // 1000 advances the time sources by 1000.
    os::SetFakeClock(FakeNow);
    Timing_Init();
    FrameRateTimer::SetFramesPerSecond(60);
    // Tests change drawEnabled and debuggerWait without putting them back, and count on this for a
    // fresh state.
    Frame_Reset();
    Frame_SetSteps(RecordingSteps());
    g_PendingRoomChange = kRoomChangeNone;
    Runner_State().running = true;
  }
  void TearDown() override {
    // Real steps and the real clock return here, as both are process-wide and would reach later
    // suites.
    Frame_SetSteps(Frame_DefaultSteps());
    Frame_Reset();
    Runner_State().running = false;
    Runner_State().quitReceived = false;
    g_PendingRoomChange = kRoomChangeNone;
    os::SetFakeClock(nullptr);
    FrameRateTimer::SetFramesPerSecond(0);
  }
};

TEST_F(Frame, OneFrameRunsEveryStepInItsOrder) {
  g_now = 1000;
  // The return value is the speed to run at, here the game speed set in SetUp.
  EXPECT_EQ(Run_Frame(), 60);
  const std::vector<std::string> expected =
      Join({{"nurseryReset", "profilerBeginFrame", "memoryCountFrame", "timeSourcesAdvance 1000", "timerTick", "pace",
             "lockFrame", "audioTick", "gpuBeginFrame"},
            kFrameWorkStart, kUpdate, kDraw, kCollect,
            {"inputEndFrame", "gpuEndFrame present", "applyRoomChange", "profilerEndFrame", "debuggerService",
             "presentInterval", "unlockFrame"}});
  EXPECT_EQ(g_log, expected);
  EXPECT_EQ(Frame_State().frameCounter, 1);
}

TEST_F(Frame, RoomChangeFromBeginStepSkipsTheRestAndIsAppliedAfterAHiddenPresent) {
  // A room number of 0 or more hides the present. Update ends at the first "pending" but still
  // closes its bar; Draw and collection are skipped, and the frame is not counted.
  g_onBeginStep = [] { g_PendingRoomChange = 3; };
  Run_Frame();
  EXPECT_EQ(From("beginStepPass"), (std::vector<std::string>{"beginStepPass", "pending", "barEnd", "inputEndFrame",
                                                             "gpuEndFrame hidden", "applyRoomChange",
                                                             "profilerEndFrame", "debuggerService",
                                                             "presentInterval", "unlockFrame"}));
  EXPECT_EQ(Frame_State().frameCounter, 0);
}

// Ending or restarting the game is a room code below -1: the frame is still
// presented, and the change applied after it.
TEST_F(Frame, GameEndAppliedAfterThePresentEndsTheFrameAtOnce) {
  struct Case {
    int32_t code;
    bool ended;
    int32_t speed;
  };
  // The fake applyRoomChange never clears the pending code, so each case sets its own. Ending the
  // game returns the idle speed, while a restart finishes the frame at 60.
  for (const Case& c : {Case{kRoomChangeEndGame, true, kFrameIdleSpeed}, Case{kRoomChangeRestart, false, 60}}) {
    g_log.clear();
    g_gameEnded = c.ended;
    g_onBeginStep = nullptr;
    g_PendingRoomChange = c.code;
    FrameRateTimer::SetFramesPerSecond(60);
    EXPECT_EQ(Run_Frame(), c.speed);
    // The pending code stops Update at its first check; Draw is skipped.
    EXPECT_FALSE(Logged("networkEvents"));
    EXPECT_FALSE(Logged("bar Draw"));
    const std::vector<std::string> tail = From("gpuEndFrame present");
    // Guards the tail[1] access below; ASSERT leaves the test if the present was never logged.
    ASSERT_GE(tail.size(), 2u) << c.code;
    EXPECT_EQ(tail[1], "applyRoomChange");
    if (c.ended) {
      // The profiler, debugger and interval steps are skipped, but unlockFrame still has to run to
      // match lockFrame.
      EXPECT_EQ(tail, (std::vector<std::string>{"gpuEndFrame present", "applyRoomChange", "unlockFrame"}));
    }
  }
}

TEST_F(Frame, NotRunningOnlyAdvancesTheClocks) {
  Runner_State().running = false;
  g_now = 1000;
  EXPECT_EQ(Run_Frame(), kFrameIdleSpeed);
  // The lock is never taken on this path, so no unlockFrame is expected, yet the profiler frame is
  // closed.
  EXPECT_EQ(g_log, (std::vector<std::string>{"nurseryReset", "profilerBeginFrame", "memoryCountFrame",
                                             "timeSourcesAdvance 1000", "timerTick", "pace", "profilerEndFrame"}));
}

TEST_F(Frame, TimeLinePassRunsOnlyWhenAnInstanceRunsATimeLine) {
  Run_Frame();
  EXPECT_FALSE(Logged("timelinePass"));
  g_log.clear();
  g_notes.anyTimelineRunning = true;
  Run_Frame();
  // Position 0 is networkEvents and 1 its "pending"; without a running time line, position 2 would
  // be the second "pending" of kUpdate.
  EXPECT_EQ(From("networkEvents")[2], "timelinePass");
  EXPECT_EQ(From("timelinePass")[1], "pending");
}

TEST_F(Frame, PhysicsWorldStepsInPlaceOfMotionAndCollisions) {
  g_physics = true;
  Run_Frame();
  // The step receives the game speed, 60.
  EXPECT_TRUE(Logged("physicsStep 60"));
  EXPECT_FALSE(Logged("motionPass"));
  EXPECT_FALSE(Logged("collisionPass"));
}

TEST_F(Frame, FrozenInactiveWindowStillTicksAudioAndPresentsButRunsNoGameWork) {
  g_freeze = true;
  // Both conditions are needed: the second half keeps g_freeze set and makes only the window
  // active, and the game runs again.
  g_active = false;
  Run_Frame();
  EXPECT_TRUE(Logged("audioTick"));
  EXPECT_TRUE(Logged("pauseEvents"));
  EXPECT_TRUE(Logged("gpuEndFrame present"));
  EXPECT_FALSE(Logged("bar Update"));
  EXPECT_FALSE(Logged("bar Draw"));
  EXPECT_FALSE(Logged("collectorStep"));
  // The same options with the window in front run the game.
  g_log.clear();
  g_active = true;
  Run_Frame();
  EXPECT_TRUE(Logged("stepPass"));
}

TEST_F(Frame, DrawingDisabledSkipsTheRoomAndThePresent) {
  Frame_State().drawEnabled = false;
  Run_Frame();
  // Against kDraw, drawRoom and its "pending" are missing, while the texture loader, dead instance
  // removal and video still run.
  EXPECT_EQ(From("bar Draw"), Join({{"bar Draw", "textureLoaderFrame", "removeDeadInstances", "barEnd",
                                     "videoFrame", "pending"},
                                    kCollect,
                                    {"inputEndFrame", "gpuEndFrame hidden", "applyRoomChange", "profilerEndFrame",
                                     "debuggerService", "presentInterval", "unlockFrame"}}));
}

TEST_F(Frame, DebuggerWaitServicesTheDebuggerOnly) {
  Frame_State().debuggerWait = true;
  EXPECT_EQ(Run_Frame(), 60);
  // Returns the game speed, not the idle speed, and releases the lock although no GPU frame was
  // begun.
  EXPECT_EQ(From("lockFrame"), (std::vector<std::string>{"lockFrame", "audioTick", "profilerEndFrame",
                                                         "debuggerService", "unlockFrame"}));
}

TEST_F(Frame, CoveredWallpaperOnlyTicksAudioAndSleepsAFrame) {
  g_wallpaper = true;
  g_occluded = true;
  // The occlusion test runs on the 60th tick, then on every 10th.
  for (int i = 0; i < 59; ++i) Run_Frame();
  EXPECT_FALSE(Logged("occlusionTest"));
  g_log.clear();
  Run_Frame();
  // One period at 60 is 1000000 / 60 = 16666 microseconds. The frame lock is not taken, so the
  // sleep happens without it.
  EXPECT_EQ(From("pace"), (std::vector<std::string>{"pace", "occlusionTest", "audioTick", "profilerEndFrame",
                                                    "sleep 16666"}));
  g_log.clear();
  // These are ticks 61 to 70, and only the 70th asks again.
  for (int i = 0; i < 10; ++i) Run_Frame();
  int tests = 0;
  for (const std::string& line : g_log) tests += line == "occlusionTest";
  EXPECT_EQ(tests, 1);
  // The log was cleared after tick 60, so this covers ticks 61 to 69 as well: the last "covered"
  // answer holds between tests.
  EXPECT_FALSE(Logged("gpuBeginFrame"));
}

TEST_F(Frame, GraphicsResetCountsDownThenResets) {
  g_countdown = 3;
  Run_Frame();
  EXPECT_TRUE(Logged("graphicsResetStep"));
  EXPECT_EQ(g_countdown, 2);
  Run_Frame();
  EXPECT_EQ(g_countdown, 1);
  g_log.clear();
  // The count goes 3, 2, 1, 0; the frame that brings it to 0 does the reset in place of a
  // countdown step.
  Run_Frame();
  EXPECT_TRUE(Logged("graphicsReset"));
  EXPECT_FALSE(Logged("graphicsResetStep"));
  EXPECT_EQ(g_countdown, 0);
  // A longer tail means an earlier entry, so the reset comes before the GPU frame begins.
  EXPECT_GT(From("graphicsReset").size(), From("gpuBeginFrame").size());
}

TEST_F(Frame, OverrideRoutineTakesTheWholeGameWork) {
  // Static, so the lambda can write it without a capture and still convert to a function pointer.
  static FrameState* seen = nullptr;
  Run_SetFrameCallback([](FrameState* state) {
    seen = state;
    Rec("override");
  });
  Run_Frame();
  EXPECT_EQ(seen, Run_GetFrameState());
  // Directly after gpuBeginFrame, so even the input and render state steps are left to the
  // override; the present side still follows it.
  EXPECT_EQ(From("gpuBeginFrame")[1], "override");
  EXPECT_EQ(From("override")[1], "inputEndFrame");
  Run_SetFrameCallback(nullptr);
  // The pieces stay callable one by one.
  g_log.clear();
  Run_UpdateInput();
  EXPECT_EQ(g_log, (std::vector<std::string>{"bar IO&Pellam", "inputStartFrame", "pauseEvents", "barEnd"}));
  Run_SetConfirmedFrame(7);
  Run_SetCurrentFrame(9);
  Run_SetRollbackActive(true);
  EXPECT_EQ(Run_GetConfirmedFrame(), 7);
  EXPECT_EQ(Run_GetCurrentFrame(), 9);
  EXPECT_TRUE(Run_IsRollbackActive());
}

TEST_F(Frame, FpsIsZeroUntilTheFirstWholeSecondAndDeltaTimeFollowsTheClock) {
  g_now = 100000;
  Run_Frame();
  // No previous frame: one period at the game speed.
  EXPECT_EQ(Frame_State().deltaTime, 1000000 / 60);
  EXPECT_EQ(Frame_State().fps, 0);
  // 29 frames take the clock from 100000 to 680000, short of a whole second, so fps stays 0.
  for (int i = 1; i < 30; ++i) {
    g_now += 20000;
    Run_Frame();
    EXPECT_EQ(Frame_State().deltaTime, 20000);
  }
  EXPECT_EQ(Frame_State().fps, 0);
  g_now = 1000000;  // the next whole second
  Run_Frame();
  // Counts the first frame plus the 29 in the loop. The frame that crosses the second is not in
  // this figure, but is in tickCount, hence 31.
  EXPECT_EQ(Frame_State().fps, 30);
  EXPECT_EQ(FrameRateTimer::framesLastSecond, 30);
  EXPECT_EQ(Frame_State().tickCount, 31);
}

TEST_F(Frame, MainLoopRunsFramesUntilTheGameEnds) {
  static int frames = 0;
  // A static keeps its value if the test is repeated in one process, so it is reset on each run.
  frames = 0;
  // Replaces the recorder from SetUp. The third call clears running and returns true, which is
  // what lets Run_MainLoop return.
  Frame_Steps().applyRoomChange = [] {
    if (++frames == 3) Runner_State().running = false;
    return !Runner_State().running;
  };
  Run_MainLoop();
  EXPECT_EQ(frames, 3);
}

// An allocation that failed past its report ends the game with exit code 1,
// not with the abort of an exception nobody catches.
TEST_F(Frame, MainLoopEndsTheGameWhenMemoryRunsOut) {
  // The return type is spelled out because a body that only throws would be deduced as void.
  Frame_Steps().applyRoomChange = []() -> bool { throw std::bad_alloc(); };
  // The statement runs in a child process, so the exit does not end the test program; the empty
  // pattern accepts any error output.
  EXPECT_EXIT(Run_MainLoop(), ::testing::ExitedWithCode(1), "");
}


}  // namespace
