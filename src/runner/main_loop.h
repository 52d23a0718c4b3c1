// The main loop: while the game runs, one frame tick (or, while the window
// layer asks for it, a wait of at most 33 ms for input or its frame timer),
// then the window's messages are drained. Window_ProcessMessages is also the
// interpreter's message pump, called every 4096 branch instructions, and the
// drain that modal waits and start-up use.
//
// The window layer's message handling (the engine's message handler, the
// modeless dialog, the copy of the window-input block, the wait) is reached
// through MainLoopHooks; null entries skip their step. Main thread only.
#pragma once

#include <cstdint>

struct WindowMessage;

// The longest wait for input while the window layer drives the frames: two
// frames at 60 Hz, so that a stalled timer never freezes the game for long.
constexpr int32_t kMessageWaitMillis = 33;

struct MainLoopHooks {
  // Copies the window-input block to the input layer's copy.
  void (*copyWindowInput)() = nullptr;
  // Waits for input or the window layer's frame timer (at most the given ms);
  // the frame ticks then run from the timer.
  void (*waitForMessages)(int32_t millis) = nullptr;
  // Offers a message to the modeless dialog; true when the dialog took it.
  bool (*dialogMessage)(const WindowMessage& message) = nullptr;
  // The engine's message handler (Window_HandleMessage).
  void (*handleMessage)(uint32_t message, uint64_t wParam, int64_t lParam) = nullptr;
};
void MainLoop_SetHooks(const MainLoopHooks& hooks);
const MainLoopHooks& MainLoop_Hooks();

// Drains the game window's messages (nothing on another thread, or without a
// window): each goes to the modeless dialog first, a quit message clears the
// running flag, sets the quit-received flag and stops the drain, every other
// message goes to the engine's handler.
void Window_ProcessMessages();

// The loop itself; returns when the running flag is clear.
void Run_MainLoop();

// Posts the quit message to the game window (no window: the flags are set as
// the drain would set them).
void Runner_PostQuitMessage();
