// The end of a pass: Run_EndGame ends the game world (UI layers, the last
// room's end, the live rooms, the extensions' finalisers and the resets that
// follow them), Runner_Shutdown runs every module's finaliser in a fixed order
// (the order matters: users before what they use, the collector last), and
// Runner_FreeGlobals frees the runner's own state. A restart (game_restart)
// uses Run_EndGame alone; a relaunch (-exit) follows the whole sequence.
//
// Each step that belongs to a module is an entry of EndGameSteps or
// ShutdownSteps; Shutdown_DefaultSteps fills the entries whose owners are part
// of the engine today, the wiring fills the rest, and a null entry is skipped.
// Main thread only.
#pragma once

#include <cstdint>

// Run_EndGame's steps, in order.
struct EndGameSteps {
  void (*uiLayersEnd)() = nullptr;        // every UI layer ends and is destroyed
  void (*endRoom)() = nullptr;            // Run_EndRoom(game ending): Room End, Game End, Clean Up
  void (*destroyLiveRooms)() = nullptr;   // every live room destroyed; no current room
  bool (*extensionsFinalise)() = nullptr; // the extensions' finalise functions; true on success
  // After successful finalisers:
  void (*cursorDefault)() = nullptr;
  void (*stopAllSounds)() = nullptr;
  void (*resetTextDrawing)() = nullptr;
  void (*renderStatesDefault)() = nullptr;
  void (*newCollisionTrees)() = nullptr;
  void (*effectsEndGame)() = nullptr;
  void (*callLaterClear)() = nullptr;     // the call-later source deletes all its children
  void (*collectGeneration4)() = nullptr;
};

// Runner_Shutdown's finalisers, in order.
struct ShutdownSteps {
  void (*gestures)() = nullptr;
  void (*platformBuiltins)() = nullptr;
  void (*networkSockets)() = nullptr;
  void (*sequences)() = nullptr;
  void (*highScores)() = nullptr;
  void (*functionTable)() = nullptr;
  void (*motionGrids)() = nullptr;
  void (*fonts)() = nullptr;
  void (*objectModel)() = nullptr;
  void (*freeCarried)() = nullptr;        // Run_FreeCarried
  void (*eventObjectLists)() = nullptr;
  void (*particles)() = nullptr;
  void (*sprites)() = nullptr;
  void (*temporaryFolders)() = nullptr;
  void (*vertexFormats)() = nullptr;
  void (*device)() = nullptr;             // the graphics device and swap chain
  void (*backgrounds)() = nullptr;        // backgrounds and tile sets
  void (*textures)() = nullptr;
  void (*scripts)() = nullptr;
  void (*builtinVariables)() = nullptr;
  void (*fontTable)() = nullptr;
  void (*textDrawing)() = nullptr;
  void (*openFiles)() = nullptr;
  void (*timelines)() = nullptr;
  void (*timeSources)() = nullptr;
  void (*wadFree)() = nullptr;
  void (*flexPanels)() = nullptr;
  void (*profiler)() = nullptr;
  void (*audioQuit)() = nullptr;
  void (*renderStateManager)() = nullptr;
  void (*input)() = nullptr;              // input devices closed (pads) while the window lives
  void (*destroyWindow)() = nullptr;      // when the game window exists
  void (*buffers)() = nullptr;
  void (*dsContainers)() = nullptr;
  void (*collectorShutdown)() = nullptr;  // the collector stops; a full collection
  void (*objectClasses)() = nullptr;      // every object class freed
  void (*collectorReset)() = nullptr;     // another full collection; the collector reset
};

EndGameSteps& EndGame_Steps();
ShutdownSteps& Shutdown_Steps();
EndGameSteps EndGame_DefaultSteps();
ShutdownSteps Shutdown_DefaultSteps();

// Ends the game world.
void Run_EndGame();
// Every module's finaliser. After it no module may be used until the next pass
// initialised it again.
void Runner_Shutdown();
// Frees the runner's own per-pass state.
void Runner_FreeGlobals();
// The fatal path's end: audio quits and the quit message goes to the window.
void Runner_PostQuit();
// The game-end sequence that the error path runs before the process ends.
void Runner_GameEndSequence();
