// The wiring of the debugging tools: the profiler behind the frame's profiler
// steps and the named stage sections of the frame, the room sequence and the
// particle update; its start with the run (the -profiledump file), its report
// at the end of a pass and its release at shutdown.
#include "runner/module_wiring_debug.h"

#include "debug/profiler.h"
#include "particles/particles.h"
#include "runner/command_line.h"
#include "runner/frame.h"
#include "runner/room_sequence.h"
#include "runner/runner.h"
#include "runner/shutdown.h"

namespace {

void StartProfiler() {
  const RunnerSettings& s = Runner_Settings();
  Profiler::SetGamePath(s.gameFile ? s.gameFile->c_str() : "");
  Profiler::Init(s.profileDumpFile ? s.profileDumpFile->c_str() : nullptr, s.profileDumpCount);
}

// A named stage opens only while the profiler is active this frame; a stage
// name it does not know is not timed.
void StageBegin(const char* name) {
  const int32_t stage = Profiler_StageNumber(name);
  if (Profiler::ActiveThisFrame() && stage >= 0) Profiler::Push(kProfileStage, stage);
}
void StageEnd() {
  if (Profiler::ActiveThisFrame()) Profiler::Pop();
}
void ParticlesBegin() {
  if (Profiler::ActiveThisFrame()) Profiler::Push(kProfileStage, 11);
}

void StepStart() {
  if (Profiler::ActiveThisFrame()) Profiler::StepStart();
}
void StepEnd() {
  if (Profiler::ActiveThisFrame()) Profiler::StepEnd();
}

// The end of a pass may already have work of other modules.
void (*g_endOfPass)() = nullptr;
void EndOfPass() {
  Profiler::FinalDump();
  if (g_endOfPass != nullptr) g_endOfPass();
}

}  // namespace

void ModuleWiring_Debug() {
  FrameSteps& frame = Frame_Steps();
  frame.profilerBeginFrame = Profiler::FrameStart;
  frame.profilerEndFrame = Profiler::FrameEnd;
  frame.profiling = Profiler::ActiveThisFrame;
  frame.profilerMarkFrameStart = StepStart;
  frame.profilerMarkWorkEnd = StepEnd;
  frame.profilerSectionBegin = StageBegin;
  frame.profilerSectionEnd = StageEnd;

  RoomSequenceHooks& rooms = Run_RoomSequenceHooks();
  rooms.startProfiler = StartProfiler;
  rooms.profileBegin = StageBegin;
  rooms.profileEnd = StageEnd;

  ParticleHooks particles = Particle_Hooks();
  particles.profileBegin = ParticlesBegin;
  particles.profileEnd = StageEnd;
  Particle_SetHooks(particles);

  Shutdown_Steps().profiler = Profiler::Free;
  RunnerStageHooks& runner = Runner_Hooks();
  if (runner.endOfPass != EndOfPass) {
    g_endOfPass = runner.endOfPass;
    runner.endOfPass = EndOfPass;
  }
}
