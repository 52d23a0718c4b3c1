// Runner-wide game state that the error path and the main loop share: the pending
// room change, the headless switch, the program's exit code and the game-end
// sequence. The room code, the command line and shutdown code set and read them;
// the error reporter ends the game through them after a fatal error. The main
// loop wires the game-end sequence in when it is built.
#pragma once

#include <atomic>
#include <cstdint>

// Pending room change codes; a room index (0 and up) goes to that room.
constexpr int32_t kRoomChangeNone = -1;
constexpr int32_t kRoomChangeEndGame = -100;   // game_end
constexpr int32_t kRoomChangeRestart = -200;   // game_restart
constexpr int32_t kRoomChangeAbort = -400;     // end after a fatal error or a refused room move

// The room change that the frame applies after its present. Scripts and the
// error path only set it; an error on a worker thread sets it too, hence atomic.
extern std::atomic<int32_t> g_PendingRoomChange;

// "-headless": no window, no dialogs. Set while the command line is read, before
// other threads start.
extern bool g_RunnerHeadless;

// The process exit code that the runner ends with (the unhandled-exception
// handler chooses it).
extern std::atomic<int32_t> g_RunnerExitCode;

// The game-end sequence (room end, extension finalisers, subsystem shutdown).
// Installed by the main loop; until then running it does nothing.
using RunnerStep = void (*)();
void Runner_SetGameEndSequence(RunnerStep sequence);
void Runner_RunGameEndSequence();
