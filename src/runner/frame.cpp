// Run_Frame, Run_DoAFrame and its pieces, and the rollback entry points.
#include "runner/frame.h"

#include <algorithm>

#include "base/game_state.h"
#include "base/mutex.h"
#include "core/exception.h"
#include "core/gc.h"
#include "core/memory_manager.h"
#include "core/runner_state.h"
#include "objects/event_dispatch.h"
#include "objects/instance_life.h"
#include "objects/instance_motion.h"
#include "rooms/room.h"
#include "runner/frame_instances.h"
#include "runner/frame_timer.h"
#include "runner/header_chunk.h"
#include "runner/options.h"
#include "runner/runner.h"
#include "runner/time_source.h"
#include "runner/timing.h"

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;
// The header's information flag asking for vertical sync.
constexpr uint32_t kInfoFlagVerticalSync = 0x2;
// Step subtypes of the three step passes.
constexpr int32_t kStepNormal = 0;
constexpr int32_t kStepBegin = 1;
constexpr int32_t kStepEnd = 2;

FrameState g_frame;
FrameSteps g_steps = Frame_DefaultSteps();
FrameCallback g_frameCallback = nullptr;

// Args is deduced both from the step's signature and from the values passed, and the two must
// agree, so callers hand over the entry's exact types. This is why the sleep length is cast to
// int64_t and the physics speed to int32_t.
template <typename... Args>
void Call(void (*step)(Args...), Args... args) {
  if (step != nullptr) step(args...);
}

bool Ask(bool (*question)(), bool otherwise) { return question != nullptr ? question() : otherwise; }

double GameSpeed() { return FrameRateTimer::GetFramesPerSecond(); }

void BarBegin(const char* label, uint32_t colour) { Call(g_steps.timingBarBegin, label, colour); }
void BarEnd() { Call(g_steps.timingBarEnd); }

// The frame lock, taken by the default lock steps.
Mutex& FrameLock() {
  // Built on first use, and one object for both default steps, so LockFrame and UnlockFrame act on
  // the same mutex. A table that replaces one of the two steps has to replace the other as well.
  static Mutex lock("g_pBufferMutex");
  return lock;
}
void LockFrame() { FrameLock().Lock(); }
void UnlockFrame() { FrameLock().Unlock(); }

void PaceFrame(int64_t now, int64_t frameStart) {
  PacingInput in;
  in.now = now;
  in.frameStart = frameStart;
  in.verticalSync = (Header_State().infoFlags & kInfoFlagVerticalSync) != 0;
  Timing_PaceFrame(in);
}

void SleepPlain(int64_t micros) { Timing_Sleep(micros, false); }
void BeginStep() { Event_StepPass(kStepBegin); }
void NormalStep() { Event_StepPass(kStepNormal); }
void EndStep() { Event_StepPass(kStepEnd); }
void CollectorStep() { GC_Update(-1); }
bool FreezeWhenInactive() { return Options_State().freezeInactive; }

// Processes the pending changes; true when Update must stop (a room change is
// now pending).
bool Pending() {
  // More than a query: the pending changes are processed on each call, even when no room change
  // results. Dropping a check from UpdatePasses would also drop a point where those changes are
  // applied.
  Call(g_steps.processPendingChanges);
  return Run_RoomChangePending();
}

// The frame's end after the game work (steps 14 to 16): the profiler and the
// debugger, delta_time, the lock released.
int32_t FinishFrame(int64_t now) {
  Call(g_steps.profilerEndFrame);
  Call(g_steps.debuggerService);
  const double speed = GameSpeed();
  const int64_t interval = g_steps.presentInterval != nullptr ? g_steps.presentInterval() : 0;
  // A measured present interval wins. Otherwise delta_time is the distance between the `now` of
  // this frame and that of the last finished one. The first frame assumes a predecessor one period
  // earlier: at speed 50 that is 1000000 / 50, so deltaTime becomes 20000. A speed of zero or less
  // counts as 60, which avoids a division by zero.
  if (interval > 0) {
    g_frame.deltaTime = interval;
  } else {
    const int64_t previous = g_frame.previousFrameEnd >= 0
                                 ? g_frame.previousFrameEnd
                                 : now - static_cast<int64_t>(kMicrosPerSecond / (speed > 0.0 ? speed : 60.0));
    g_frame.deltaTime = now - previous;
  }
  g_frame.previousFrameEnd = now;
  Call(g_steps.unlockFrame);
  return static_cast<int32_t>(speed);
}

}  // namespace

FrameState& Frame_State() { return g_frame; }
void Frame_Reset() {
  // The step table survives a reset, but the frame callback does not, so a rollback session has to
  // set it again.
  g_frame = FrameState{};
  g_frameCallback = nullptr;
}

FrameSteps& Frame_Steps() { return g_steps; }
void Frame_SetSteps(const FrameSteps& steps) { g_steps = steps; }

FrameSteps Frame_DefaultSteps() {
  FrameSteps s;
  s.nurseryReset = Nursery_Reset;
  s.timeSourcesAdvance = TimeSource_FrameTick;
  s.timerTick = FrameRateTimer_Tick;
  s.pace = PaceFrame;
  s.sleepMicros = SleepPlain;
  s.lockFrame = LockFrame;
  s.unlockFrame = UnlockFrame;
  s.freezeWhenInactive = FreezeWhenInactive;
  s.instanceStep = Frame_InstanceStep;
  s.updateLayers = Room_UpdateCurrentLayers;
  s.beginStepPass = BeginStep;
  s.timelinePass = TimeLine_StepPass;
  s.timeSourcePass = TimeSource_StepPass;
  s.alarmPass = Event_AlarmPass;
  s.stepPass = NormalStep;
  s.motionPass = Motion_StepPass;
  s.otherPass = Event_OtherPass;
  s.endStepPass = EndStep;
  s.processPendingChanges = Objects_ProcessPendingChanges;
  s.collectorStep = CollectorStep;
  return s;
}

bool Run_RoomChangePending() { return g_PendingRoomChange.load() != kRoomChangeNone; }

// ---------------------------------------------------------------------------
// Run_Frame
// ---------------------------------------------------------------------------

int32_t Run_Frame() {
  const FrameSteps& s = g_steps;
  Call(s.nurseryReset);
  Call(s.profilerBeginFrame);
  Call(s.memoryCountFrame);

  // The clock is read once, before pacing, and this value serves the whole tick up to FinishFrame.
  // Time spent in pace therefore falls after frameStart and is part of presentEnd.
  const int64_t now = Timing_Time();
  Call(s.timeSourcesAdvance, now - g_frame.previousTick);
  g_frame.previousTick = now;
  g_frame.frameStart = std::min(g_frame.frameStart, now);

  Call(s.timerTick);
  Call(s.pace, now, g_frame.frameStart);

  if (!Runner_State().running) {
    Call(s.profilerEndFrame);
    return kFrameIdleSpeed;
  }

  g_frame.frameStart = now;
  // The windows follow whole seconds of the clock, not a full second since secondStart: a window
  // opened at 2400000 closes on the first tick at or past 3000000. The counter is cleared before
  // this frame is added, so the frame counts in the new window.
  if (now / kMicrosPerSecond > g_frame.secondStart / kMicrosPerSecond) {
    g_frame.fps = g_frame.framesThisSecond;
    FrameRateTimer::framesLastSecond = g_frame.fps;
    g_frame.secondStart = now;
    g_frame.framesThisSecond = 0;
  }
  ++g_frame.framesThisSecond;
  ++g_frame.tickCount;

  if (Ask(s.wallpaperMode, false)) {
    // If the test on tick 60 finds the window covered, the next tests fall on ticks 70, 80 and so
    // on; between tests the last answer stands. The covered path returns before lockFrame, so it
    // has nothing to unlock.
    const int64_t period = g_frame.occluded ? kOcclusionTestPeriodCovered : kOcclusionTestPeriod;
    if (g_frame.tickCount % period == 0) g_frame.occluded = Ask(s.windowOccluded, false);
    if (g_frame.occluded) {
      Call(s.audioTick);
      Call(s.profilerEndFrame);
      const double speed = GameSpeed();
      Call(s.sleepMicros, static_cast<int64_t>(kMicrosPerSecond / (speed > 0.0 ? speed : 60.0)));
      return static_cast<int32_t>(speed);
    }
  }

  Call(s.lockFrame);
  Call(s.audioTick);
  // No game work runs while waiting, and FinishFrame is not reached, so the lock is released here.
  // previousFrameEnd stays as it was.
  if (g_frame.debuggerWait) {
    Call(s.profilerEndFrame);
    Call(s.debuggerService);
    Call(s.unlockFrame);
    return static_cast<int32_t>(GameSpeed());
  }

  try {
    // With a countdown of 3, two frames run the intermediate step (3 to 2, 2 to 1) and the third
    // does the reset and stores 0. This comes before gpuBeginFrame, so no GPU frame of this tick
    // is open yet.
    const int32_t countdown = s.graphicsResetCountdown != nullptr ? s.graphicsResetCountdown() : 0;
    if (countdown > 1) {
      Call(s.graphicsResetStep);
      Call(s.setGraphicsResetCountdown, countdown - 1);
    } else if (countdown == 1) {
      Call(s.graphicsReset);
      Call(s.setGraphicsResetCountdown, 0);
    }

    Call(s.gpuBeginFrame);
    Call(s.vectorCacheTrim);
    const bool profiling = Ask(s.profiling, false);
    if (profiling) Call(s.profilerMarkFrameStart);
    Run_DoAFrame();
    if (profiling) Call(s.profilerMarkWorkEnd);
    Call(s.inputEndFrame);

    // A frame that is about to leave for another room is not shown.
    const bool present = g_PendingRoomChange.load() < 0 && g_frame.drawEnabled;
    // The test behind `present` is for a code below zero, so a negative code other than
    // kRoomChangeNone is pending for Run_RoomChangePending and still lets the frame be shown.
    Call(s.gpuEndFrame, present);
    g_frame.presentEnd = Timing_Time() - g_frame.frameStart;

    // True means that the game ended. This exit bypasses FinishFrame and so has to release the
    // frame lock itself.
    if (Run_ApplyPendingRoomChange()) {
      Call(s.unlockFrame);
      return kFrameIdleSpeed;
    }
  } catch (const QZVDKException& thrown) {
    // Uncaught script exceptions end the process through the top-level handler;
    // it returns only when a handler chose to go on.
    Exception_Unhandled(&thrown.value);
  }
  // Also reached when Exception_Unhandled returned, so the frame lock is released on that path
  // too.
  return FinishFrame(now);
}

bool Run_ApplyPendingRoomChange() { return Ask(g_steps.applyRoomChange, false); }

// ---------------------------------------------------------------------------
// Run_DoAFrame and its pieces
// ---------------------------------------------------------------------------

void Run_BeginFrameWork() {
  BarBegin("Garbage Collector", kBarColourGarbageCollector);
  BarEnd();
  Call(g_steps.applyRenderStates);
}

void Run_DoAFrame() {
  // The callback replaces all the work below, input included, and has to call the Run_ pieces it
  // wants by itself. The lock, the GPU frame and the pending room change stay with Run_Frame.
  if (g_frameCallback != nullptr) {
    g_frameCallback(&g_frame);
    return;
  }
  Run_BeginFrameWork();
  Call(g_steps.gameLoadApplyPending);
  Run_UpdateInput();
  // A frozen frame has already taken its input and pause events, but skips Update, Draw and the
  // collector, so frameCounter stands still.
  if (Ask(g_steps.freezeWhenInactive, false) && !Ask(g_steps.gameWindowActive, true)) return;
  Run_Update();
  if (Run_RoomChangePending()) return;
  Run_Draw();
  if (!Run_RoomChangePending()) Run_CollectGarbage();
}

void Run_UpdateInput() {
  BarBegin("IO&Pellam", kBarColourInput);
  Call(g_steps.inputStartFrame);
  Call(g_steps.pauseEvents);
  BarEnd();
}

namespace {

// The passes of Update; returns early when a room change became pending.
void UpdatePasses() {
  const FrameSteps& s = g_steps;
  InstanceStepNotes notes;
  // The notes describe the instances before any pass has run. A time line started by a later pass
  // is first noted in the next frame; without this step both notes stay false and the time line
  // pass is skipped.
  if (s.instanceStep != nullptr) notes = s.instanceStep();
  g_frame.anyTimelineRunning = notes.anyTimelineRunning;
  g_frame.anyPathAssigned = notes.anyPathAssigned;
  Call(s.updateLayers);

  Call(s.sequenceBeginStepEvents);
  Call(s.beginStepPass);
  if (Pending()) return;
  Call(s.networkEvents);
  if (Pending()) return;
  if (notes.anyTimelineRunning) Call(s.timelinePass);
  if (Pending()) return;
  Call(s.timeSourcePass, g_frame.deltaTime);
  if (Pending()) return;
  Call(s.alarmPass);
  if (Pending()) return;
  Call(s.keyboardEvents);
  if (Pending()) return;
  Call(s.gamepadEvents);
  if (Pending()) return;
  Call(s.mouseEvents);
  if (Pending()) return;
  Call(s.layerEffectSteps);
  Call(s.sequencesUpdate);
  Call(s.sequenceStepEvents);
  Call(s.stepPass);
  if (Pending()) return;

  Call(s.sequenceBookkeeping);
  const bool profiling = Ask(s.profiling, false);
  if (profiling) Call(s.profilerSectionBegin, "HandleInstanceMovement");
  const bool physics = Ask(s.hasPhysicsWorld, false);
  // Asked once, and the answer holds for the rest of Update: with a physics world, physicsStep
  // replaces the motion pass and the collision pass is left out.
  if (physics) {
    Call(s.physicsStep, static_cast<int32_t>(GameSpeed()), notes.anyPathAssigned);
  } else {
    Call(s.motionPass);
  }
  if (profiling) Call(s.profilerSectionEnd);
  if (Pending()) return;
  Call(s.otherPass);
  if (Pending()) return;
  Call(s.asyncEvents);
  if (Pending()) return;
  if (!physics) {
    Call(s.collisionPass);
    if (Pending()) return;
  }
  Call(s.sequenceEndStepEvents);
  Call(s.endStepPass);
  if (Pending()) return;
  Call(s.particlesUpdate);
  if (Ask(s.wallpaperMode, false)) Call(s.wallpaperService);
}

}  // namespace

void Run_Update() {
  BarBegin("Update", kBarColourUpdate);
  UpdatePasses();
  BarEnd();
}

void Run_Draw() {
  const FrameSteps& s = g_steps;
  BarBegin("Draw", kBarColourDraw);
  Call(s.textureLoaderFrame);
  Call(s.removeDeadInstances);
  if (g_frame.drawEnabled) {
    Call(s.drawRoom);
    Call(s.processPendingChanges);
  }
  BarEnd();
  Call(s.videoFrame);
  Call(s.processPendingChanges);
  // Frames with drawing switched off count too; frames that were frozen, or that left Update with
  // a room change pending, do not get here.
  ++g_frame.frameCounter;
}

void Run_CollectGarbage() {
  BarBegin("Garbage Collector", kBarColourGarbageCollector);
  Call(g_steps.collectorStep);
  BarEnd();
}

// ---------------------------------------------------------------------------
// Rollback
// ---------------------------------------------------------------------------

void Run_SetFrameCallback(FrameCallback callback) { g_frameCallback = callback; }
FrameState* Run_GetFrameState() { return &g_frame; }
void Run_SetCurrentFrame(int32_t frame) { g_frame.currentFrame = frame; }
int32_t Run_GetCurrentFrame() { return g_frame.currentFrame; }
void Run_SetConfirmedFrame(int32_t frame) { g_frame.confirmedFrame = frame; }
int32_t Run_GetConfirmedFrame() { return g_frame.confirmedFrame; }
void Run_SetRollbackActive(bool active) { g_frame.rollbackActive = active; }
bool Run_IsRollbackActive() { return g_frame.rollbackActive; }
