// The program's entry and its ordered start-up: prepare the process (command
// line, '@' files, default data file, crash reports, priorities), initialise
// the runtime in a fixed order, load the game, open the window, prepare the
// game and start its first room, then hand over to the main loop; when the
// loop ends run the end sequence, and repeat the whole pass when a relaunch was
// prepared. Everything here runs on the main thread (the game thread main.cpp
// starts with a large stack).
//
// Stages that other subsystems own (window, graphics, input, splash, jobs,
// audio, particles, the debugger, time lines, sequences, the room start and
// the main loop) are reached through RunnerStageHooks; a null hook means its
// owner has not been built and the stage does nothing. The lead wires them.
#pragma once

#include <cstdint>
#include <string>

struct RunnerStageHooks {
  void (*createJobManager)() = nullptr;         // job manager and its workers
  void (*createTextureLoader)() = nullptr;      // texture load manager
  void (*setSchedulerResolution)() = nullptr;   // timer resolution of frame pacing
  void (*unsetSchedulerResolution)() = nullptr;
  bool (*createWindow)(uint32_t width, uint32_t height) = nullptr;
  bool (*initGraphics)() = nullptr;             // false: the device did not start
  void (*initInput)() = nullptr;
  void (*processMessages)() = nullptr;
  void (*splash)() = nullptr;                   // the splash stage (not headless)
  void (*beginFrame)() = nullptr;
  void (*particleTextures)() = nullptr;
  void (*clearBreakpoints)() = nullptr;
  void (*startWallpaperLink)() = nullptr;
  void (*audioInit)() = nullptr;                // audio, then the game-pad driver
  void (*applyDrawColourAndCursor)() = nullptr; // Game_Prepare's drawing and cursor part
  bool (*timelinePrepare)() = nullptr;
  bool (*sequencesPrepare)() = nullptr;
  void (*pushGpuState)() = nullptr;
  bool (*runStart)() = nullptr;                 // Run_Start: sets the running flag
  void (*postAudioStatus)() = nullptr;
  void (*focusWindow)() = nullptr;              // keyboard focus and frame timer
  void (*mainLoop)() = nullptr;                 // runs while the running flag is set
  void (*endGame)() = nullptr;                  // Run_EndGame
  void (*endOfPass)() = nullptr;                // input end, profile dump, audio quit, quit message
  void (*shutdown)() = nullptr;                 // the subsystems' finalisers
  void (*prepareRelaunch)() = nullptr;
  void (*showMessageBox)(const char* text) = nullptr;
};
RunnerStageHooks& Runner_Hooks();

struct RunnerState {
  std::string commandLine;      // UTF-8; a relaunch replaces it
  std::string commandLineCopy;  // kept for the life of the process
  bool restart = false;         // set for a relaunch; cleared at the top of each pass
  bool running = false;
  bool quitReceived = false;
  int32_t exitCode = 0;
  int64_t startTime = 0;
};
RunnerState& Runner_State();

// The program entry: returns the exit code.
int Runner_Main(int argc, char** argv);

// Module initialisation before the data file is read; false when an engine
// exception escaped.
bool Runner_EarlyInit();
// The start-up stages, from the job manager to Run_Start. Returns 0, or the
// exit status the program must end with at once (no data file).
int Runner_Startup();
// Preparation after the data file was read; false after showing the failure.
bool PrepareGame();

// The program's own path (cached).
const std::string& Runner_GetProgramPath();
// The game file's folder with a trailing separator (cached per pass).
const std::string& Runner_GetGameDirectory();
// A copy of the environment variable, or null (delete[]).
char* Platform_GetEnvironmentVariable(const char* name);

// Shows a message box through the window layer, or writes the text to the
// release console while there is none.
void Runner_ShowMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Module registration that happens once per process: the built-in groups and
// the chunk readers of the modules linked into this program.
void Runner_WireModules();
