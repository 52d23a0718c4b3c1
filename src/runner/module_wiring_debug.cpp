// The wiring of the debugging tools: the profiler behind the frame's profiler
// steps and the named stage sections of the frame, the room sequence and the
// particle update; its start with the run (the -profiledump file), its report
// at the end of a pass and its release at shutdown; and the remote debugger
// link, made only when the command line asks for it.
#include "runner/module_wiring_debug.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/game_state.h"
#include "core/call.h"
#include "core/code.h"
#include "core/interpreter.h"
#include "core/runner_state.h"
#include "corelib/misc_builtins.h"
#include "debug/debug_eval.h"
#include "debug/debug_link.h"
#include "debug/debug_ping.h"
#include "debug/debug_render_state.h"
#include "debug/debug_server.h"
#include "debug/debug_side_file.h"
#include "debug/debug_state.h"
#include "gfx/window_coords.h"
#include "input/dialog.h"
#include "input/io_state.h"
#include "runner/error_report.h"
#include "debug/profiler.h"
#include "objects/game_builtins.h"
#include "runner/header_chunk.h"
#include "runner/wad.h"
#include "runner/window_messages.h"
#include "particles/particles.h"
#include "runner/command_line.h"
#include "runner/timing.h"
#include "runner/frame.h"
#include "runner/room_sequence.h"
#include "runner/runner.h"
#include "runner/shutdown.h"

namespace {

// Code units that run bytecode are timed at the interpreter's entry. The
// entry is taken over when the run starts, after the interpreter installed it.
VMExecCodeHook g_interpreter = nullptr;
void ProfiledExec(CCode* code, CInstance* self, CInstance* other, RValue* result, QZObjectBase* locals,
                  int32_t argc, RValue* args, RValue* argumentsObject) {
  if (!Profiler::ActiveThisFrame() || code == nullptr) {
    g_interpreter(code, self, other, result, locals, argc, args, argumentsObject);
    return;
  }
  Profiler::Push(kProfileCode, code->index);
  // Closes the section also when the unit leaves by an exception.
  struct SectionEnd {
    ~SectionEnd() {
      if (Profiler::ActiveThisFrame()) Profiler::Pop();
    }
  } end;
  g_interpreter(code, self, other, result, locals, argc, args, argumentsObject);
}

// Built-ins and script calls inside a run are timed at the interpreter's call
// sites. The seams are installed only for a frame the profiler is active in:
// otherwise they stay empty and the call sites pay one test.
bool ProfileCallEnter(int32_t kind, int32_t id) {
  if (!Profiler::ActiveThisFrame()) return false;
  Profiler::Push(kind == kVMProfileBuiltin ? kProfileBuiltin : kProfileCode, id);
  return true;
}
void ProfileCallLeave() {
  if (Profiler::ActiveThisFrame()) Profiler::Pop();
}
void ProfiledFrameStart() {
  Profiler::FrameStart();
  VMProfilerHooks hooks;
  if (Profiler::ActiveThisFrame()) {
    hooks.enter = ProfileCallEnter;
    hooks.leave = ProfileCallLeave;
  }
  VM_SetProfilerHooks(hooks);
}
void ProfiledFrameEnd() {
  VM_SetProfilerHooks(VMProfilerHooks{});
  Profiler::FrameEnd();
}

void StartProfiler() {
  const VMExecCodeHook entry = Code_GetInterpreterHook();
  if (entry != nullptr && entry != ProfiledExec) {
    g_interpreter = entry;
    Code_SetInterpreterHook(ProfiledExec);
  }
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

// ---- the debugger link ----

bool Quiet() { return Header_State().quiet; }

void BringToFront() {
  if ((Header_State().infoFlags & kWindowFlagFullscreen) == 0) Window_BringToFront();
}

void RequestRestart() { Game_Restart(); }
bool RestartPending() { return g_PendingRoomChange.load() == kRoomChangeRestart && Debug_PatchingSuspended(); }
float FpsReal() { return g_DebugOverlayFrameRate; }
int32_t Fps() { return Frame_State().fps; }
bool Quitting() { return !Runner_State().running; }

// The debug side file as it lies beside the data file, read once when the
// server starts.
std::vector<uint8_t> g_sideFile;
const uint8_t* SideFile(size_t* size) {
  *size = g_sideFile.size();
  return g_sideFile.empty() ? nullptr : g_sideFile.data();
}

void GameEvent(const char* text) { Debug_AddMessage(kDebugMessageGame, "%s", text); }
void RoomSwitch(const char* text) { Debug_AddMessage(kDebugMessageGame, "%s", text); }
void AddMessage(int32_t category, const char* text) {
  Debug_AddMessage(static_cast<uint16_t>(category), "%s", text);
}

// The frame's service: the link polled, and while the debugger holds the game
// paused the frame skips its update and draw.
void DebuggerService() {
  Debug_Update();
  Frame_State().debuggerWait = Debug_IsPaused();
}

bool GameRunning() { return !Debug_IsPaused(); }
// Without a pending step the interpreter may run its plain loop.
bool StepPending() { return Debug_StepMode() >= 0; }
void WaitWhilePaused() { Debug_WaitWhilePaused(); }
void ProfilerPause(bool paused) { Profiler::SetSuspended(paused); }

bool MouseButtonDown() { return IO_MouseButtonDown(1, 0) != 0; }
void MouseRoomPosition(float* x, float* y) {
  int32_t rx = 0;
  int32_t ry = 0;
  Window_ToRoomCoords(IO_GetMouseX(), IO_GetMouseY(), &rx, &ry, true);
  *x = static_cast<float>(rx);
  *y = static_cast<float>(ry);
}

// A runtime error while a debugger is connected: the debugger gets the report
// with the next state and the game waits, paused, instead of showing a dialog.
bool TakeError(const char* text) {
  if (!Debug_IsConnected()) return false;
  Debug_SetPendingError(text);
  Debug_AddMessage(kDebugMessageUser, "Show error");
  Debug_WaitWhilePaused();
  return true;
}

// The port of "OPTION PORT" (-debugserver, -debugping), or -1 without the
// option.
int32_t RequestedPort(const char* option = "-debugserver") {
  for (int32_t i = 0; i + 1 < Parameter_Count(); ++i) {
    if (std::string(Parameter_String(i)) != option) continue;
    const char* text = Parameter_String(i + 1);
    char* end = nullptr;
    const long port = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || port < 0 || port > 65535) {
      g_pReleaseConsole->Output("%s: \"%s\" is not a port; ignored\n", option, text);
      return -1;
    }
    return static_cast<int32_t>(port);
  }
  return -1;
}

}  // namespace

void ModuleWiring_DebugGameHooks(GameControlHooks& hooks) {
  hooks.debuggerRestarting = RestartPending;
  hooks.headerQuiet = Quiet;
  hooks.debuggerGameEvent = GameEvent;
}

void ModuleWiring_DebugMiscHooks(MiscDebugHooks& hooks) {
  hooks.gameIsQuiet = Quiet;
  hooks.addMessage = AddMessage;
}

void ModuleWiring_DebugInitRemote() {
  // The side file gives the code units, made by the full load that follows,
  // their source lines: for the debugger and for the runtime error report.
  // It is read once; code units keep pointers into it for the whole run.
  static bool sideRead = false;
  if (!sideRead) {
    sideRead = true;
    const RunnerSettings& s = Runner_Settings();
    const std::string side = s.gameFile ? Wad_DebugSidePath(*s.gameFile) : std::string();
    if (!side.empty()) {
      std::ifstream in(side, std::ios::binary);
      if (in) g_sideFile.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (!g_sideFile.empty() && !DebugSide_Install(g_sideFile.data(), g_sideFile.size())) {
      g_pStartupConsole->Output("%s: not a debug side file, no source lines\n", side.c_str());
    }
  }

  const int32_t port = RequestedPort();
  if (port < 0 || !Debug_StartServer(port)) return;
  // The announcement goes to a loopback port a waiting debugger listens on.
  if (const int32_t pingPort = RequestedPort("-debugping"); pingPort > 0) Debug_StartPing(pingPort);

  DebugLinkHooks link;
  link.bringWindowToFront = BringToFront;
  link.requestRestart = RequestRestart;
  link.setPacing = Timing_SetPacingEnabled;
  link.fpsReal = FpsReal;
  link.fps = Fps;
  link.processMessages = Window_ProcessMessages;
  link.quitting = Quitting;
  link.sideFile = SideFile;
  link.quiet = Quiet;
  link.mouseButtonDown = MouseButtonDown;
  link.mouseRoomPosition = MouseRoomPosition;
  Debug_SetLinkHooks(link);
  Debug_SetStateHooks(Debug_GraphicsStateHooks());
  ErrorReport_Hooks().debuggerTakeError = TakeError;
  // A blocking dialog stops the main loop: the debugger answers from its own
  // thread until the dialog closes.
  DialogHooks dialogs;
  dialogs.beforeBlocking = Debug_StartThread;
  dialogs.afterBlocking = Debug_StopThread;
  Dialog_SetHooks(dialogs);

  VMDebuggerHooks vm;
  vm.serverExists = Debug_ServerExists;
  vm.gameRunning = GameRunning;
  vm.update = Debug_Update;
  vm.lastServiceTime = Debug_LastPollTime;
  vm.now = Timing_Time;
  vm.stepStopDue = Debug_StepStopDue;
  vm.conditionTrue = Debug_ConditionTrue;
  vm.waitWhilePaused = WaitWhilePaused;
  vm.profilerPause = ProfilerPause;
  vm.stepPending = StepPending;
  VM_SetDebuggerHooks(vm);

  Frame_Steps().debuggerService = DebuggerService;
  Run_RoomSequenceHooks().rearmBreakpoints = Debug_ResumePatching;
  Run_RoomSequenceHooks().debuggerRoomSwitch = RoomSwitch;
}

void ModuleWiring_Debug() {
  FrameSteps& frame = Frame_Steps();
  frame.profiling = Profiler::ActiveThisFrame;
  frame.profilerMarkFrameStart = StepStart;
  frame.profilerMarkWorkEnd = StepEnd;
  frame.profilerSectionBegin = StageBegin;
  frame.profilerSectionEnd = StageEnd;
  // The frame's start and end also install and remove the interpreter's call-site seams.
  frame.profilerBeginFrame = ProfiledFrameStart;
  frame.profilerEndFrame = ProfiledFrameEnd;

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
