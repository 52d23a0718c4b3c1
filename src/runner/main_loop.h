// The main loop: while the game runs, one frame tick (or, while the window
// layer asks for it, a wait of at most 33 ms for input or its frame timer),
// then the window's messages are drained. Window_ProcessMessages is also the
// interpreter's message pump, called every 4096 branch instructions, and the
// drain that modal waits and start-up use.
//
// The wait for input is reached through MainLoopHooks; a null wait runs the
// frame tick instead. The wait is the window's (Window_WaitForMessages) from
// the start. The window's input needs no copy here: the handlers write the
// input layer's window copy as messages arrive, and the frame's input step
// (IO_StartFrame) takes it, with the presses and releases latched since the
// last frame, before the step runs. Main thread only.
#pragma once

#include <cstdint>

// The longest wait for input while the window layer drives the frames: two
// frames at 60 Hz, so that a stalled timer never freezes the game for long.
constexpr int32_t kMessageWaitMillis = 33;

struct MainLoopHooks {
  // Waits for input or the window layer's frame timer (at most the given ms);
  // the frame ticks then run from the timer.
  void (*waitForMessages)(int32_t millis) = nullptr;
};
void MainLoop_SetHooks(const MainLoopHooks& hooks);
const MainLoopHooks& MainLoop_Hooks();

// The loop itself: arms the window's frame timer (when there is one), then
// runs until the running flag is clear.
void Run_MainLoop();

// Posts the quit message to the game window's thread-message queue; the next
// drain (Window_ProcessMessages, window_messages.h) clears the running flag.
void Runner_PostQuitMessage();
