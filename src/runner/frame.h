// One frame of the game: Run_Frame (clocks, pacing, the frame lock, audio, the
// GPU frame, the game work, the present and the pending room change) and
// Run_DoAFrame (input, the Update passes, Draw, garbage collection), plus the
// entry points that the rollback session uses to take a frame's game work over.
//
// Every step that belongs to another module is an entry of FrameSteps, a table
// of plain function pointers. Frame_DefaultSteps fills the entries whose owners
// are linked into the engine today; the runner's wiring fills the rest; a null
// entry is a step that does nothing (or, for a question, answers neutrally).
// Tests swap the whole table for recorders to check the order of the steps.
//
// Owns the frame state below. Main thread only; the frame lock is held from the
// audio tick to the end of the frame.
#pragma once

#include <cstdint>

// Timing bars of the debug overlay's frame graph: label and colour (ARGB).
constexpr uint32_t kBarColourGarbageCollector = 0xFFFF0000u;
constexpr uint32_t kBarColourInput = 0xFF00FF00u;
constexpr uint32_t kBarColourUpdate = 0xFF0000FFu;
constexpr uint32_t kBarColourDraw = 0xFF00FFFFu;
constexpr uint32_t kBarColourTimingWait = 0xFF804040u;

// What a frame tick returns while the game is not running or after it ended.
constexpr int32_t kFrameIdleSpeed = 60;

// In live-wallpaper mode the occlusion test runs on every 60th tick, or on
// every 10th while the window is known to be covered: often enough to resume
// drawing within a sixth of a second, rarely enough to cost nothing.
constexpr int64_t kOcclusionTestPeriod = 60;
constexpr int64_t kOcclusionTestPeriodCovered = 10;

// The state of the frame loop.
struct FrameState {
  bool waitForMessages = false;   // the window layer asks the loop to wait for input
  int64_t frameStart = 0;         // µs: when the current frame began
  int64_t previousTick = 0;       // µs: when the previous tick read the clock
  int64_t secondStart = 0;        // µs: start of the current one-second window
  int32_t framesThisSecond = 0;   // frames counted in the current second
  int32_t fps = 0;                // frames counted in the last completed second
  int64_t tickCount = 0;          // every tick that counted a frame
  int64_t deltaTime = 0;          // µs: delta_time
  int64_t previousFrameEnd = -1;  // µs: the previous frame's end; -1 before the first
  int64_t presentEnd = 0;         // µs from frame start to the end of the present
  int32_t frameCounter = 0;       // frames of Run_DoAFrame that reached Draw
  bool debuggerWait = false;      // the game waits for a debugger to attach
  bool drawEnabled = true;        // draw_enable_drawevent
  bool occluded = false;          // live-wallpaper: the window is covered
  // Rollback: the frame numbers and whether a session drives the frames.
  int32_t currentFrame = 0;
  int32_t confirmedFrame = 0;
  bool rollbackActive = false;
  bool anyTimelineRunning = false;   // noted by the instance step of this frame
  bool anyPathAssigned = false;      // noted by the instance step of this frame
};
FrameState& Frame_State();
// Puts the frame state back to its start values (each pass, and tests).
void Frame_Reset();

// What the per-instance step of Update notes for the later passes.
struct InstanceStepNotes {
  bool anyTimelineRunning = false;  // some instance has timeline_running set
  // Some instance has a path (index >= 0): the physics step then moves path
  // instances itself, as their motion pass does not run in a physics room.
  bool anyPathAssigned = false;
};

// The steps of one frame, in the order they run. Every entry may be null.
struct FrameSteps {
  // ---- Run_Frame ----
  void (*nurseryReset)() = nullptr;
  void (*profilerBeginFrame)() = nullptr;
  void (*profilerEndFrame)() = nullptr;
  void (*memoryCountFrame)() = nullptr;
  void (*timeSourcesAdvance)(int64_t micros) = nullptr;  // real time to sources 0 and 2
  void (*timerTick)() = nullptr;                         // FrameRateTimer tick
  void (*pace)(int64_t now, int64_t frameStart) = nullptr;
  bool (*wallpaperMode)() = nullptr;
  bool (*windowOccluded)() = nullptr;                    // the occlusion test itself
  void (*sleepMicros)(int64_t micros) = nullptr;         // a plain (not precise) sleep
  void (*lockFrame)() = nullptr;
  void (*unlockFrame)() = nullptr;
  void (*audioTick)() = nullptr;
  void (*debuggerService)() = nullptr;
  int32_t (*graphicsResetCountdown)() = nullptr;
  void (*setGraphicsResetCountdown)(int32_t) = nullptr;
  void (*graphicsResetStep)() = nullptr;  // the reset's intermediate step
  void (*graphicsReset)() = nullptr;
  void (*gpuBeginFrame)() = nullptr;
  void (*vectorCacheTrim)() = nullptr;  // VectorMeshCache_Trim, once per frame tick
  void (*profilerMarkFrameStart)() = nullptr;
  void (*profilerMarkWorkEnd)() = nullptr;
  void (*inputEndFrame)() = nullptr;
  void (*gpuEndFrame)(bool present) = nullptr;  // end the GPU frame; draw and present when asked
  bool (*applyRoomChange)() = nullptr;          // Run_ApplyRoomChange: true when the game ended
  int64_t (*presentInterval)() = nullptr;       // the measured present interval, 0 when none

  // ---- Run_DoAFrame ----
  void (*timingBarBegin)(const char* label, uint32_t colour) = nullptr;
  void (*timingBarEnd)() = nullptr;
  void (*applyRenderStates)() = nullptr;  // RenderStateManager::ApplyAll
  void (*gameLoadApplyPending)() = nullptr;
  void (*inputStartFrame)() = nullptr;
  void (*pauseEvents)() = nullptr;
  bool (*freezeWhenInactive)() = nullptr;  // the options ask to freeze
  bool (*gameWindowActive)() = nullptr;    // null: active

  // ---- Run_Update ----
  InstanceStepNotes (*instanceStep)() = nullptr;  // previous positions and animation
  void (*updateLayers)() = nullptr;
  void (*sequenceBeginStepEvents)() = nullptr;
  void (*beginStepPass)() = nullptr;
  void (*networkEvents)() = nullptr;
  void (*timelinePass)() = nullptr;
  void (*timeSourcePass)(int64_t deltaMicros) = nullptr;
  void (*alarmPass)() = nullptr;
  void (*keyboardEvents)() = nullptr;
  void (*gamepadEvents)() = nullptr;
  void (*mouseEvents)() = nullptr;
  void (*layerEffectSteps)() = nullptr;
  void (*sequencesUpdate)() = nullptr;
  void (*sequenceStepEvents)() = nullptr;
  void (*stepPass)() = nullptr;
  void (*sequenceBookkeeping)() = nullptr;
  void (*profilerSectionBegin)(const char* name) = nullptr;
  void (*profilerSectionEnd)() = nullptr;
  bool (*hasPhysicsWorld)() = nullptr;
  void (*physicsStep)(int32_t speed, bool anyPathAssigned) = nullptr;
  void (*motionPass)() = nullptr;
  void (*otherPass)() = nullptr;
  void (*asyncEvents)() = nullptr;
  void (*collisionPass)() = nullptr;
  void (*sequenceEndStepEvents)() = nullptr;
  void (*endStepPass)() = nullptr;
  void (*particlesUpdate)() = nullptr;
  void (*wallpaperService)() = nullptr;
  void (*processPendingChanges)() = nullptr;  // Run_ProcessPendingChanges

  // ---- Run_Draw and Run_CollectGarbage ----
  void (*textureLoaderFrame)() = nullptr;
  void (*removeDeadInstances)() = nullptr;
  void (*drawRoom)() = nullptr;  // Room_RenderFrame
  void (*videoFrame)() = nullptr;
  void (*collectorStep)() = nullptr;  // the collector's frame step, any generation
  bool (*profiling)() = nullptr;
};

// The table the frame runs (a copy is kept; change it through these).
FrameSteps& Frame_Steps();
void Frame_SetSteps(const FrameSteps& steps);
// The entries whose owners are part of the engine today.
FrameSteps Frame_DefaultSteps();

// ---------------------------------------------------------------------------
// The frame
// ---------------------------------------------------------------------------

// One tick; returns the game speed in frames per second (kFrameIdleSpeed when
// the game is not running or a game end was applied).
int32_t Run_Frame();
// The game work of one frame.
void Run_DoAFrame();

// True while a room change is pending (the room code is not -1).
bool Run_RoomChangePending();

// ---------------------------------------------------------------------------
// Rollback entry points
// ---------------------------------------------------------------------------

// A routine that takes over the whole game work of a frame.
using FrameCallback = void (*)(FrameState* state);
void Run_SetFrameCallback(FrameCallback callback);
FrameState* Run_GetFrameState();
void Run_UpdateInput();
void Run_Update();
inline void Run_CallUpdate() { Run_Update(); }
void Run_Draw();
void Run_CollectGarbage();
// The empty "Garbage Collector" bar and the render states sent again.
void Run_BeginFrameWork();
void Run_SetCurrentFrame(int32_t frame);
int32_t Run_GetCurrentFrame();
void Run_SetConfirmedFrame(int32_t frame);
int32_t Run_GetConfirmedFrame();
void Run_SetRollbackActive(bool active);
bool Run_IsRollbackActive();
// Applies the pending room change; true when the game ended.
bool Run_ApplyPendingRoomChange();
