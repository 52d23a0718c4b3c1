// Game and room control: ending and restarting the game, moving between rooms,
// sleeping and the scheduler resolution, and the registration of the whole
// game module's built-ins.
//
// Nothing here changes rooms at once: every request sets the pending room
// change (base/game_state.h), which the frame applies after its present. A
// pending game end (-100 or -400) is final: later room moves are dropped.
//
// The runner's own services (the game-end code list, its sleep and scheduler
// resolution, the debugger, the live-wallpaper switch, the platform's game
// change) are reached through GameControlHooks, set at start-up; a null hook
// skips its step or answers neutrally. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

class CInstance;
struct RValue;

struct GameControlHooks {
  // Code indices that run once when the game ends (the data file's list).
  const std::vector<int32_t>* (*gameEndCodes)() = nullptr;
  // A restart asked for by the remote debugger is under way: game_end waits.
  bool (*debuggerRestarting)() = nullptr;
  // The header's quiet flag: no game-event messages for the debugger.
  bool (*headerQuiet)() = nullptr;
  // Queues a game-event message for the remote debugger.
  void (*debuggerGameEvent)(const char* text) = nullptr;
  // The runner's coarse sleep (no precise final wait), in microseconds.
  void (*sleep)(int64_t micros) = nullptr;
  void (*setSchedulerResolution)(int32_t ms) = nullptr;
  int32_t (*getSchedulerResolution)() = nullptr;  // -1: none in force
  bool (*isLiveWallpaper)() = nullptr;
  // Starts this program anew with the parameters in that folder and ends this
  // run; false (after logging why) when it could not.
  bool (*gameChange)(const char* workingDirectory, const char* parameters) = nullptr;
};
void Game_SetControlHooks(const GameControlHooks& hooks);

// The longest sleep() honours, in milliseconds: a longer one is a script's
// mistake and would freeze the window.
constexpr int32_t kGameSleepMaxMs = 3000;

// Runs the game-end code (once per run) on the global struct and requests the
// game end (-100).
void Game_End();
// Requests a restart (-200).
void Game_Restart();
// The next or previous room of the room order; past either end the game ends
// after an error (-400).
void Room_GotoNext();
void Room_GotoPrevious();
// True while the game-end code runs.
bool Game_EndInProgress();
// Forgets that the game-end code has run (tests; a relaunch).
void Game_ResetControlState();

// The compiled game's second entry to game_end (argument count and array).
void Game_EndEntry(int32_t argc, RValue* args);

// Registers the game module's built-ins in their documented order.
void Game_RegisterBuiltins();

// ---- routines registered by Game_RegisterBuiltins ----
#define GAME_BUILTIN(name) void name(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
GAME_BUILTIN(F_RoomGoto);
GAME_BUILTIN(F_RoomGotoPrevious);
GAME_BUILTIN(F_RoomGotoNext);
GAME_BUILTIN(F_RoomPrevious);
GAME_BUILTIN(F_RoomNext);
GAME_BUILTIN(F_RoomRestart);
GAME_BUILTIN(F_GameEnd);
GAME_BUILTIN(F_GameRestart);
GAME_BUILTIN(F_GameChange);
GAME_BUILTIN(F_Sleep);
GAME_BUILTIN(F_SchedulerResolutionSet);
GAME_BUILTIN(F_SchedulerResolutionGet);
#undef GAME_BUILTIN

// The built-ins whose work belongs to modules not present yet (movement,
// paths, motion planning, collision queries, geometry tests, saving and
// loading the game). game_builtins_later.cpp.
struct GameLaterBuiltin {
  const char* name;
  void (*routine)(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
};
// The routine registered for a name of that set; null for any other name.
GameLaterBuiltin GameLater_Find(const char* name);

// game_save, game_save_buffer, game_load, game_load_buffer (runner/game_save.cpp).
void F_GameSave(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_GameSaveBuffer(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_GameLoad(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_GameLoadBuffer(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
