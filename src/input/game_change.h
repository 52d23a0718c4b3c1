// game_change and the shared runner block. Every runner keeps the game
// window's size, position and modes in one 136-byte block of shared memory (a
// sealed memfd). game_change starts this program anew as a child that inherits
// the block's descriptor, named in VANDREL_RUNNER_BLOCK_HANDLE; the child maps
// the same block, opens its window where the old one was, and adds 1 to the
// hand-over counter after its first frame. The old process shuts down, waits
// for that counter and exits 0 (or 1 when the child ends before its first
// frame).
//
// Only a sealed memfd of exactly the block's size is ever mapped from the
// variable: a stray descriptor number would otherwise map some other file of
// the process for writing.
// Main thread only, except the counter, which two processes share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr const char* kRunnerBlockEnv = "VANDREL_RUNNER_BLOCK_HANDLE";
constexpr size_t kRunnerBlockBytes = 136;
// The working directory of a new game, as the system limits it.
constexpr size_t kGameChangeMaxDirectory = 259;

// The block, little-endian as both processes see it.
struct SharedRunnerBlock {
  int32_t initialWidth;       // the data file's window size, fitted to the screen
  int32_t initialHeight;
  int32_t clientWidth;        // current client size
  int32_t clientHeight;
  int32_t windowX;            // client area's top-left corner on the desktop
  int32_t windowY;
  int32_t restoreWidth;       // windowed size to restore after fullscreen; -1 none
  int32_t restoreHeight;
  int32_t style;              // window styles (the window code's own values)
  int32_t firstStyle;
  int32_t borderlessStyle;
  int32_t borderedStyle;
  int32_t minWidth;           // client size limits; -1 none
  int32_t maxWidth;
  int32_t minHeight;
  int32_t maxHeight;
  uint8_t hasFocus;
  uint8_t fullscreen;
  uint8_t swapChainFullscreen;
  uint8_t borderlessFullscreen;
  uint8_t reserved1[4];
  uint64_t windowHandle;
  uint32_t childThreadId;     // the process game_change started
  uint8_t reserved2[4];
  uint32_t handOverCounter;   // the new process adds 1 after its first frame
  uint8_t placement[44];      // the window placement record (unused here: zeros)
};
static_assert(sizeof(SharedRunnerBlock) == kRunnerBlockBytes, "the block's layout is shared between processes");

// Early start-up: maps the inherited block named by the variable (removing the
// variable), or creates a new one. An inherited block that cannot be mapped
// ends the process with exit code 1 (logged). When no shared block can be made
// an in-process block holds the defaults and game_change is unavailable.
void SharedRunnerBlock_Init();
// The current block (never null after Init).
SharedRunnerBlock* SharedRunnerBlock_Get();
bool SharedRunnerBlock_IsShared();
// False when this process inherited its block from an old one.
bool SharedRunnerBlock_IsOwn();
// The descriptor of the shared block; -1 when not shared.
int SharedRunnerBlock_Descriptor();
void SharedRunnerBlock_ExportHandle();
void SharedRunnerBlock_ClearHandle();
// An inherited block places the new window where the old one was: position,
// client size and fullscreen. Nothing for a block of this process's own.
struct WindowDesc;
void SharedRunnerBlock_ApplyToWindow(WindowDesc* desc);
// After the first presented frame: an inherited block's counter moves on,
// which releases the old process. Once per process.
void SharedRunnerBlock_FirstFrame();
// Unmaps and forgets the block (tests).
void SharedRunnerBlock_Reset();

// The parameters of a new game split as the command line is: runs of bytes
// 1..32 separate, double quotes group and are dropped.
std::vector<std::string> GameChange_SplitParameters(const char* parameters);

// What Runner_ChangeGame does once the child runs: shut this game down. Null:
// nothing is shut down before the wait.
void GameChange_SetShutdownHook(void (*shutdown)());

// Starts a new runner (an empty program path: this program) with the
// parameters, in the working directory (for this program: the current
// directory with the given text appended unchanged). Returns false, after
// logging, when it cannot start; otherwise it shuts down, waits for the new
// process's first frame and exits the process.
bool Runner_ChangeGame(const char* programPath, const char* parameters, const char* workingDirectory);
