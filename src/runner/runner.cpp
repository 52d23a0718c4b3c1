// Program entry and the start-up sequence.
#include "runner/runner.h"

#include "core/interpreter.h"
#include "objects/event_dispatch.h"
#include "objects/instance_life.h"
#include "objects/object_class.h"
#include "objects/objects_install.h"

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/console.h"
#include "base/game_state.h"
#include "base/thread_check.h"
#include "core/builtin_variables.h"
#include "core/call.h"
#include "core/code.h"
#include "core/compiled_module.h"
#include "core/error.h"
#include "core/exception.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/global_save.h"
#include "core/global_variables.h"
#include "core/instance.h"
#include "core/internal_builtins.h"
#include "core/memory_manager.h"
#include "core/method.h"
#include "core/object_runtime.h"
#include "core/runner_state.h"
#include "core/script.h"
#include "core/variable_access.h"
#include "corelib/digest.h"
#include "corelib/math_builtins.h"
#include "io/directory.h"
#include "platform/os/os.h"
#include "platform/os/process.h"
#include "runner/builtin_groups.h"
#include "runner/chunk_registry.h"
#include "runner/code_chunks.h"
#include "runner/command_line.h"
#include "runner/crash_report.h"
#include "runner/error_report.h"
#include "runner/frame.h"
#include "runner/header_chunk.h"
#include "runner/main_loop.h"
#include "runner/module_wiring_debug.h"
#include "runner/module_wiring.h"
#include "runner/module_wiring_gamepad.h"
#include "runner/module_wiring_audio.h"
#include "runner/module_wiring_gestures.h"
#include "runner/module_wiring_rollback.h"
#include "runner/module_wiring_motion.h"
#include "runner/module_wiring_sequences.h"
#include "runner/module_wiring_physics.h"
#include "runner/module_wiring_shaders.h"
#include "runner/module_wiring_uilayers.h"
#include "runner/module_wiring_dialogs.h"
#include "runner/module_wiring_video.h"
#include "runner/module_wiring_overlay.h"
#include "runner/module_wiring_skeleton.h"
#include "runner/module_wiring_wallpaper.h"
#include "runner/options.h"
#include "runner/relaunch.h"
#include "runner/shutdown.h"
#include "runner/unflatten.h"
#include "runner/wad.h"
#include "runner/window_messages.h"

namespace {

// The stages this folder owns are filled in from the start; the wiring adds
// the others.
RunnerStageHooks DefaultStageHooks() {
  RunnerStageHooks hooks;
  hooks.processMessages = Window_ProcessMessages;
  hooks.mainLoop = Run_MainLoop;
  hooks.endGame = Run_EndGame;
  hooks.shutdown = Runner_Shutdown;
  return hooks;
}

// Starts with this folder's own four stages. The others are filled in by the wiring or stay null,
// so the start-up code below tests each pointer before calling it and a stage nobody supplied is
// skipped.
RunnerStageHooks g_hooks = DefaultStageHooks();
RunnerState g_state;

// Reports success unconditionally, so this reader never stops the chunk pass. A script that cannot
// be prepared shows up later, when PrepareGame checks the result of Script_Prepare.
bool ReadScripts(const ChunkView& chunk) {
  Script_Load(chunk.body, chunk.size, chunk.image, chunk.imageSize);
  return true;
}

void RaiseBase64Error(const char* text) { Error_RaiseText(text); }

// The game's process and main thread ask for more of the processor than the
// desktop's programs: a higher nice value for the process (high, else above
// normal) and for the main thread. Without the right to raise priorities the
// kernel refuses, which is logged and changes nothing else.
void RaisePriorities() {
  // Tries the stronger priority first and the weaker one only when that is refused. Both error
  // values stay in scope down the chain: the middle branch prints why high was refused, the last
  // one why above normal was refused too.
  if (int error = os::SetProcessPriority(os::ProcessPriority::kHigh); error == 0) {
    g_pDebugConsole->Output("Priority: process raised to high (nice -10)\n");
  } else if (int again = os::SetProcessPriority(os::ProcessPriority::kAboveNormal); again == 0) {
    g_pDebugConsole->Output("Priority: process raised to above normal (nice -5); high (nice -10) was refused: %s\n",
                            std::strerror(error));
  } else {
    g_pDebugConsole->Output("Priority: process keeps its priority; raising it was refused: %s\n",
                            std::strerror(again));
  }
  // The thread's priority is tried whatever happened to the process's. This step and the two after
  // it only log their outcome, so a refusal does not hold up the start.
  if (int error = os::SetCurrentThreadPriorityHighest(); error == 0) {
    g_pDebugConsole->Output("Priority: main thread raised to nice -2 above the process\n");
  } else {
    g_pDebugConsole->Output("Priority: main thread keeps its priority; raising it was refused: %s\n",
                            std::strerror(error));
  }
  if (int error = os::SetProcessPowerThrottlingKeepsTimerResolution(); error != 0) {
    g_pDebugConsole->Output("Priority: timers may lose resolution while power is saved: %s\n", std::strerror(error));
  }
  if (os::JoinSchedulerTask("Games") == 0) {
    g_pDebugConsole->Output("Priority: main thread joined the \"Games\" scheduling class\n");
  } else {
    g_pDebugConsole->Output(
        "Priority: no multimedia scheduling class on this system; the main thread runs at its nice value\n");
  }
}

// The output settings of the command line reach the consoles at once.
void ApplyOutputSettings() {
  const RunnerSettings& s = Runner_Settings();
  // The two log files are set only when the command line gave one. The switches below are written
  // unconditionally on each pass, so a restart takes its values from the settings parsed just
  // before.
  if (s.outputFile) Console_SetReleaseLogFile(s.outputFile->c_str());
  if (s.debugOutputFile) Console_SetDebugLogFile(s.debugOutputFile->c_str());
  Console_SetSystemDebuggerOutput(s.outputDebugString);
  GC_SetHeadless(s.headless);
  g_RunnerHeadless = s.headless;
  g_ErrorDialogsOn = s.showErrors;
  Code_SetExecutionEnabled(s.codeExecution);
}

// An "-exit" data file: the game is run again on it, in a new process of this
// program (see relaunch.h), after the error state, the save area and the game
// name of this run were forgotten. Returns the relaunched run's exit status,
// or -1 when there is none.
int Runner_PrepareRelaunch() {
  RunnerSettings& settings = Runner_Settings();
  // No file means no relaunch. The -1 leaves Runner_Main to return this run's own exit code.
  if (!settings.exitFile || settings.exitFile->empty()) return -1;
  ErrorReport_SetErrorOccurred(false);
  // Copied before the reset on the next line, which destroys the string held in the settings.
  // Clearing the option also keeps a later pass from relaunching on the same file unless it is set
  // again.
  const std::string file = *settings.exitFile;
  settings.exitFile.reset();
  Folder_ResetCaches();
  Directory_ResetFolders();
  Header_State().gameName.clear();

  std::vector<std::string> options;
  // Counts from 1 because the program path is handed to Relaunch_BuildArguments separately;
  // parameter 0 is left out of the options.
  for (int32_t i = 1; i < Parameter_Count(); ++i) options.emplace_back(Parameter_String(i));
  return Relaunch_Spawn(kRelaunchProgram, Relaunch_BuildArguments(Runner_GetProgramPath(), options, file));
}

}  // namespace

// Hands out the live table, not a copy: a pointer changed here takes effect the next time its
// stage is reached.
RunnerStageHooks& Runner_Hooks() { return g_hooks; }
RunnerState& Runner_State() { return g_state; }

// Formats like printf into a fixed buffer. Text longer than kErrorTextBytes - 1 is cut off but
// stays terminated. Without a message box hook the text goes to the release console instead, so it
// is not lost.
void Runner_ShowMessage(const char* format, ...) {
  char text[kErrorTextBytes];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (g_hooks.showMessageBox != nullptr) {
    g_hooks.showMessageBox(text);
  } else {
    g_pReleaseConsole->Output("%s\n", text);
  }
}

const std::string& Runner_GetProgramPath() {
  // Asked of the system once, on the first call; later calls return the same string.
  static const std::string path = os::ProgramPath();
  return path;
}

// Works the directory out anew on each call because the game file can change between passes. All
// callers share one static string, so a returned reference shows the new value after the next
// call; copy it to keep it. A path without a separator, or no game file, gives an empty string.
const std::string& Runner_GetGameDirectory() {
  static std::string directory;
  const std::string path = Runner_Settings().gameFile.value_or("");
  // A backslash counts only when the path has no forward slash. The separator is kept: in
  // "/games/demo/data.win" the last slash is at index 11, so the first 12 characters,
  // "/games/demo/", are returned.
  size_t cut = path.rfind('/');
  if (cut == std::string::npos) cut = path.rfind('\\');
  directory = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  return directory;
}

// Returns null for a null name or an unset variable. Otherwise the result is a new array that the
// caller owns and must release with delete[]; the extra byte carries the terminator.
char* Platform_GetEnvironmentVariable(const char* name) {
  std::optional<std::string> value = name ? os::GetEnv(name) : std::nullopt;
  if (!value) return nullptr;
  char* copy = new char[value->size() + 1];
  std::memcpy(copy, value->c_str(), value->size() + 1);
  return copy;
}

// Runs once per process, before the pass loop, so a restart does not register readers, finish
// hooks or builtins a second time. It comes before any data is loaded because the SCPT reader has
// to be registered by then.
void Runner_WireModules() {
  VM_SetMessagePump(Window_ProcessMessages);
  Runner_SetGameEndSequence(Runner_GameEndSequence);
  ModuleWiring_AddBuiltinRegistrars();
  Chunk_RegisterReader(ChunkPass::kFull, Chunk_Tag("SCPT"), ReadScripts);
  Chunk_AddFinishHook(CodeChunks_RebindVariables);
  Base64_SetErrorHook(RaiseBase64Error);
  ModuleWiring_InstallHooks();
  ModuleWiring_InstallStageHooks();
  Runner_WireSequences();
  Runner_WireMotion();
  ModuleWiring_UILayers();
  ModuleWiring_Gamepad();
  ModuleWiring_Shaders();
  ModuleWiring_Gestures();
  ModuleWiring_Debug();
  ModuleWiring_Audio();
  ModuleWiring_Rollback();
  ModuleWiring_Dialogs();
  ModuleWiring_Video();
  ModuleWiring_Overlay();
  ModuleWiring_Wallpaper();
  ModuleWiring_Skeleton();
}

// Repeated at the start of every pass to bring the core back to a fresh state before any game data
// is read. A QZVDKException thrown by any step becomes false, and Runner_Main then ends the
// program with status 1.
bool Runner_EarlyInit() {
  try {
    g_state.startTime = os::NowMicros();
    Timing_Init();
    CRC32_InitTable();
    MemoryManager::Init();
    // Character types in UTF-8, numbers in the C form, dates in the user's.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    // Fixes the decimal point as a dot. Under a locale that writes 1,5, the C library would
    // otherwise stop reading "1.5" at the dot and print commas.
    std::setlocale(LC_NUMERIC, "C");
    std::setlocale(LC_TIME, "");
    Header_Reset();
    Options_ResetAll();
    ModuleWiring_EarlyInit();
    Instance_Init();
    ObjectRuntime_Install();
    Method_InstallHooks();
    Call_Init();
    Variable_InstallHooks();
    Variable_BuiltIn_Init();
    VM_Init();
    Objects_Install();
    ModuleWiring_Physics();
    // Compiled mode is the default for each pass. Runner_Startup switches it off again when the
    // loaded game does not match the module, so that choice does not carry over into a restart.
    Code_SetCompiledMode(true);
    if (g_hooks.processMessages) g_hooks.processMessages();
  } catch (const QZVDKException&) {
    return false;
  }
  return true;
}

// Turns loaded data into a game that can start: audio, frame rate, global values, scripts, time
// lines, objects, then sequences. The first failing step shows a message and returns false,
// leaving the later ones undone. A missing optional hook counts as success.
bool PrepareGame() {
  g_pReleaseConsole->Output("Audio_Init()\n");
  if (g_hooks.audioInit) g_hooks.audioInit();

  g_pReleaseConsole->Output("Game_Prepare()\n");
  if (g_hooks.applyDrawColourAndCursor) g_hooks.applyDrawColourAndCursor();
  // A speed of zero or less in the header leaves the timer's present rate alone.
  if (Header_State().gameSpeed > 0.0) FrameRateTimer::SetFramesPerSecond(Header_State().gameSpeed);
  GlobalVariableState& globals = GlobalVariables_State();
  globals.lives = -1;
  globals.score = 0;
  globals.transitionKind = 0;
  globals.cursorSprite = -1;

  g_pReleaseConsole->Output("Script_Prepare() \n");
  if (!Script_Prepare()) {
    Runner_ShowMessage("Failed to compile the scripts.");
    return false;
  }
  g_pReleaseConsole->Output("TimeLine_Prepare() \n");
  if (g_hooks.timelinePrepare && !g_hooks.timelinePrepare()) {
    Runner_ShowMessage("Failed to compile the actions in the time lines.");
    return false;
  }
  g_pReleaseConsole->Output("Object_Prepare() \n");
  Object_Prepare();
  // The mask has to be in place before the lists are built on the next line.
  ObjectLists_SetFeatureMask(Header_State().featureMask);
  ObjectLists_Build();
  Instance_SetLastId(Header_State().lastInstanceId);
  g_pReleaseConsole->Output("Room_Prepare() \n");
  if (g_hooks.sequencesPrepare && !g_hooks.sequencesPrepare()) {
    Runner_ShowMessage("Failed to prepare Sequences");
    return false;
  }
  if (g_hooks.pushGpuState) g_hooks.pushGpuState();
  g_pReleaseConsole->Output("Finished PrepareGame() \n");
  return true;
}

// A pass whose game cannot start still ends through the normal end sequence;
// the program's exit status then says that it failed.
static int StartFailed() {
  g_state.exitCode = 1;
  return 0;
}

// Returns nonzero only when RunnerLoadGame does, and Runner_Main then exits at once with that
// status. Other failures go through StartFailed, which returns 0 with the exit code set to 1, so
// the caller still carries on to the end of the pass.
int Runner_Startup() {
  Thread_MarkMain();
  const RunnerSettings& settings = Runner_Settings();
  try {
    g_pStartupConsole->Output("Create Error Form\n");
    if (g_hooks.createJobManager) g_hooks.createJobManager();
    if (g_hooks.createTextureLoader) g_hooks.createTextureLoader();
    if (int status = RunnerLoadGame(); status != 0) return status;

    g_pStartupConsole->Output("Get Resolution\n");
    if (!Code_Load(Wad_Image(), Wad_ImageSize())) return StartFailed();
    // A game built without this program's compiled module (-game FILE) runs
    // from its own bytecode: none of the module's names would bind to it.
    if (const CompiledModuleDesc* module = Wad_CompiledModule();
        module != nullptr && ((module->gameName != nullptr && Header_State().gameName != module->gameName) ||
                              !Code_ChunkMatchesModule())) {
      // Reached when the module names a different game than the header, or when the code chunk
      // does not match it. A module without a name is judged by the chunk alone. Both calls belong
      // together: one drops the module, the other turns to bytecode.
      Wad_ForgetCompiledModule();
      Code_SetCompiledMode(false);
    }
    // The crash folder may be the save area, which the header just named.
    if (CrashReport_Installed()) CrashReport_Prepare();

    g_pStartupConsole->Output("Create Window\n");
    // The size comes from the header, so the game file has to be loaded before this stage.
    // Graphics are initialised only after the window stage.
    if (g_hooks.createWindow) g_hooks.createWindow(Header_State().windowWidth, Header_State().windowHeight);
    g_pStartupConsole->Output("Init Graphics\n");
    if (g_hooks.initGraphics && !g_hooks.initGraphics()) return StartFailed();
    g_pStartupConsole->Output("IO Init\n");
    if (g_hooks.initInput) g_hooks.initInput();
    g_pStartupConsole->Output("Process Messages\n");
    if (g_hooks.processMessages) g_hooks.processMessages();
    g_pStartupConsole->Output("Splash!\n");
    if (!settings.headless && g_hooks.splash) g_hooks.splash();
    g_pStartupConsole->Output("Start Frame\n");
    if (g_hooks.beginFrame) g_hooks.beginFrame();
    g_pStartupConsole->Output("Part Create Textures\n");
    if (g_hooks.particleTextures) g_hooks.particleTextures();
    g_pStartupConsole->Output("Debug Init Remote Interface\n");
    ModuleWiring_DebugInitRemote();
    g_pStartupConsole->Output("VM Init\n");
    if (g_hooks.clearBreakpoints) g_hooks.clearBreakpoints();
    if (settings.wallpaper) {
      g_pStartupConsole->Output("Wallpaper Network\n");
      if (g_hooks.startWallpaperLink) g_hooks.startWallpaperLink();
    }
    g_pStartupConsole->Output("Create Load Form\n");
    g_pStartupConsole->Output("Do The Work\n");
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    CRC32_InitTable();

    if (!LoadGameData()) {
      g_pDebugConsole->Output("Failed to load the game\n");
      return StartFailed();
    }
    // Copied before the global initialisers and PrepareGame run, so the game's setting already
    // governs errors raised there.
    g_AllErrorsFatal = Options_State().allErrorsFatal;
    g_pReleaseConsole->Output("Variable_Global_Init()\n");
    Variable_Global_Init();
    g_pStartupConsole->Output("PrepareGame()\n");
    if (!PrepareGame()) return StartFailed();
    g_pStartupConsole->Output("Run_Start\n");
    if (g_hooks.runStart) g_hooks.runStart();
    if (g_hooks.postAudioStatus) g_hooks.postAudioStatus();
  } catch (const QZVDKException& thrown) {
    // An error of the game's start (its global initialisers, its first room)
    // that no script caught: the top-level handler reports it and ends the
    // process.
    Exception_Unhandled(&thrown.value);
  } catch (const std::bad_alloc&) {
    Exception_OutOfMemory();
  }
  return 0;
}

// Sets up what lasts for the whole process, then runs one pass per game start until no restart is
// asked for. A pass parses the settings, initialises the core, starts the game, runs the main loop
// and tears everything down again.
int Runner_Main(int argc, char** argv) {
  g_state.exitCode = 0;
  Thread_MarkMain();
  ErrorReport_Install();
  g_state.commandLine = CommandLine_FromArguments(argc, argv);
  g_state.commandLineCopy = g_state.commandLine;
  // Comes before the search for data.win and before any game file is opened.
  Runner_UnflattenFiles(".");
  Runner_WireModules();

  g_RunnerExitCode.store(0);
  int relaunchStatus = -1;
  do {
    g_state.restart = false;
    RunnerSettings& settings = Runner_Settings();
    // A readable data.win beside the program is only the default. The command line is parsed after
    // it, so a game file named there replaces it.
    const std::string defaultGame = os::ProgramFolder() + "data.win";
    if (os::FileReadable(defaultGame)) settings.gameFile = defaultGame;
    Runner_ParseCommandLine(g_state.commandLine.c_str());
    ApplyOutputSettings();
    ModuleWiring_ApplySettings();
    if (settings.minidump) CrashReport_Install();
    // Made absolute so that a bare "data.win" still yields a directory in Runner_GetGameDirectory,
    // and so that the path does not depend on the working directory later on.
    if (settings.gameFile && !settings.gameFile->empty()) settings.gameFile = os::FullPath(*settings.gameFile);

    // A pass that ends before its game runs skips the end sequence: its
    // temporary folder goes here, or every failed start would leave one.
    if (!Runner_EarlyInit()) {
      TempDirectory_Delete();
      return 1;
    }
    if (g_hooks.setSchedulerResolution) g_hooks.setSchedulerResolution();
    RaisePriorities();
    Frame_Reset();

    if (int status = Runner_Startup(); status != 0) {
      TempDirectory_Delete();
      // Leaves straight from here: the end sequence, the relaunch and the restart test below are
      // not reached.
      std::exit(status);
    }
    if (g_hooks.focusWindow) g_hooks.focusWindow();
    // A headless run goes through the start but never enters the main loop. A game that failed to
    // start is not running and skips it too.
    if (!settings.headless && g_state.running && g_hooks.mainLoop) g_hooks.mainLoop();

    // The end of the pass.
    if (!g_state.running && g_hooks.endGame) g_hooks.endGame();
    if (g_hooks.endOfPass) g_hooks.endOfPass();
    Runner_PostQuit();
    if (g_hooks.shutdown) g_hooks.shutdown();
    // Done after the shutdown stage, so this run has let go of its resources before the new
    // process starts. Each pass overwrites the status, so the last one decides.
    relaunchStatus = Runner_PrepareRelaunch();
    if (g_hooks.prepareRelaunch) g_hooks.prepareRelaunch();
    Runner_FreeGlobals();
  } while (g_state.restart);

  if (g_hooks.unsetSchedulerResolution) g_hooks.unsetSchedulerResolution();
  // A relaunched run's status wins, even when it is 0. Otherwise a nonzero exitCode comes before
  // g_RunnerExitCode: a failed start gives 1 although the other is still 0.
  if (relaunchStatus >= 0) return relaunchStatus;
  return g_state.exitCode != 0 ? g_state.exitCode : g_RunnerExitCode.load();
}
