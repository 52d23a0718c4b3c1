// The room sequence: starting the game, ending one room and starting the next,
// carrying persistent and UI-layer instances across, and applying the deferred
// world changes (activation, object and depth changes) after each stage.
//
// Scripts never change rooms directly: room_goto, room_restart, game_end and
// game_restart only set the pending room change (base/game_state.h); the frame
// applies it after its present through Run_ApplyRoomChange.
//
// It owns the live-room slots' filling and emptying (the slots themselves are
// Room_LiveRooms, rooms/room.h) and the carry-over list. Everything it needs
// from subsystems above or beside the rooms (cameras, particles, UI layers,
// physics, audio, input, the debugger, effects, extensions) goes through
// RoomSequenceHooks; a null hook skips its step.
//
// Callers: the runner's start (Run_Start), the main loop (Run_ApplyRoomChange
// after the present, Run_ProcessPendingChanges after each pass), the shutdown
// (Run_EndRoom, Run_FreeRooms), instance freeing (Run_ForgetInstance). Main
// thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CInstance;
class CRoom;

struct RoomSequenceHooks {
  // ---- game start ----
  void (*effectsInit)() = nullptr;           // the effects manager
  void (*resetGpuState)() = nullptr;         // pop and push the GPU state
  bool (*extensionsInitialise)() = nullptr;  // the extensions' initialise functions; false stops the start
  void (*uiLayersRestart)() = nullptr;       // UI layers start over (restart only)
  // ---- Run_Start ----
  void (*resetFrameCounters)() = nullptr;    // frame start time, fps, frame count, one-second window
  void (*processMessages)() = nullptr;       // drain the window messages
  void (*startProfiler)() = nullptr;         // unless the header is quiet
  bool (*mustWaitForDebugger)() = nullptr;
  // ---- room change ----
  void (*endGame)() = nullptr;               // Run_EndGame of the shutdown, before a restart
  void (*resetGamepads)() = nullptr;
  void (*rearmBreakpoints)() = nullptr;      // when the debugger suspended them
  void (*debuggerRoomSwitch)(const char* text) = nullptr;  // "Room switch from %s to %s", category 2
  // ---- room start ----
  void (*clearInput)() = nullptr;            // every input state (game start)
  void (*clearEffectParticles)() = nullptr;  // the runner's two built-in effect particle systems
  void (*cameraRoomStart)(CRoom* room) = nullptr;
  void (*particlesRoomStart)() = nullptr;
  void (*resizeApplicationSurface)() = nullptr;
  void (*uiLayersRoomStart)() = nullptr;
  void (*layerEffectsCall)(const char* method) = nullptr;  // "room_start" / "room_end" on every layer effect
  void (*createPhysicsBody)(CInstance* instance) = nullptr;  // when its object uses physics
  // ---- room end ----
  // Keeps (keep) or drops the camera of a room's view; then the manager's
  // room end destroys the room's unkept cameras.
  void (*cameraKeep)(int32_t cameraId, bool keep) = nullptr;
  void (*cameraRoomEnd)(CRoom* room) = nullptr;
  void (*particlesRoomEnd)() = nullptr;
  void (*inputRoomEnd)() = nullptr;
  void (*dropPhysicsObject)(CInstance* instance) = nullptr;
  // ---- pending changes ----
  void (*profileBegin)(const char* section) = nullptr;
  void (*profileEnd)() = nullptr;
  void (*destroyParticleSystem)(int32_t id) = nullptr;
  void (*audioPendingStep)() = nullptr;
};
void Run_SetRoomSequenceHooks(const RoomSequenceHooks& hooks);
RoomSequenceHooks& Run_RoomSequenceHooks();

// The runner's start stage after PrepareGame: starts the game (when it is not
// running yet) and its first room, then prepares the main loop's counters.
bool Run_Start();
// Effects, object lists, extensions, live-room slots, the carry-over list,
// then the first room (or the game ends before it). False when the extensions'
// initialise step failed.
bool Run_StartGame(bool restarting);
void Run_StartRoom(int32_t index, bool gameStarting);
void Run_GotoRoom(int32_t index);
void Run_EndRoom(bool gameEnding);
// After the present: applies the pending room change. True when the game ended.
bool Run_ApplyRoomChange();
// After each pass: activation, object changes, depth changes, particle systems
// to destroy, the audio layer's pending step.
void Run_ProcessPendingChanges();
// An instance being freed leaves every pending change and the current room's
// lists (it is not freed here).
void Run_ForgetInstance(CInstance* instance);
// The room's activation update, then the activation set is emptied.
void Run_UpdateActivation();
// Empties the pending object-change and depth-change lists.
void Run_ClearPendingLists();
void Run_SetCurrentRoom(CRoom* room);
// A game load's share of the carry-over: the current room's instances on UI
// layers (not its persistent ones) are gathered before the load empties it,
// and put into the loaded current room afterwards.
void Run_CollectCarriedForLoad();
void Run_RestoreCarriedForLoad(CRoom* room);
// Sizes the application surface for the current room (the room-start hook).
void Run_ResizeApplicationSurface();
// The game end's last room step: every live room is destroyed and the slots
// emptied; parked UI layers are freed.
void Run_FreeRooms();

// The shutdown's step: carried instances are let go (the collector frees
// them) and the list emptied.
void Run_FreeCarried();

// Queues a particle system for destruction at the next pending-change step.
void Run_QueueParticleSystemDestroy(int32_t id);

// The carry-over list: instances on their way to the next room, with the name
// of the layer each was on (empty: none).
const std::vector<CInstance*>& Run_CarriedInstances();
const std::vector<std::string>& Run_CarriedLayerNames();
// Set at the end of every room start.
bool Run_RoomStarted();
// The live room index that runs; -1 before the first room.
int32_t Run_CurrentRoomIndex();
// Back to the state before the first game start (tests; a relaunch).
void Run_ResetRoomSequence();
