// The desktop pointer: the system pointer's moves and button presses anywhere
// on the desktop, in desktop coordinates, for a window that gets no pointer
// events of its own (a live wallpaper lies under everything else).
//
// While a procedure is installed, Window_PollDesktopMouse hands it, on the
// calling (main) thread, each change as an engine mouse message (kWmMouseMove,
// the button-down and button-up messages) with the pointer's desktop point.
//
// With a real display the pointer is sampled rather than hooked: the X window
// system lets a program see another program's pointer events only by grabbing
// the pointer away from it, which would leave the desktop unusable. Each poll
// reads the global pointer state (position and held buttons) and reports what
// changed since the previous reading: the move first, then the buttons that
// went down or up, at the new point. A press and release that both fall
// between two polls is not seen, and neither is the wheel (it has no state to
// read). The window's own pointer events are dropped while sampling, so a
// pointer over the window is reported once.
//
// Headless: the desktop pointer is injected (tests, and the event script's
// desktop lines). Each injected change is queued while a procedure is
// installed and reported once, in order; without one it only moves the
// headless system cursor (Window_GetGlobalMouse), as a real pointer would.
// Main thread only.
#pragma once

#include <cstdint>

// One desktop pointer event: an engine mouse message and the desktop point.
using DesktopMouseProc = void (*)(uint32_t message, int32_t x, int32_t y);

// Installs the procedure (replacing one installed before) and takes the
// pointer's present state as the starting point: nothing held now is reported
// as pressed. Clears what an earlier installation left queued.
void Window_HookDesktopMouse(DesktopMouseProc proc);
// Removes the procedure; queued events are dropped.
void Window_UnhookDesktopMouse();
bool Window_DesktopMouseHooked();

// Reports the changes since the last poll to the procedure (nothing without
// one). Safe to call at any rate.
void Window_PollDesktopMouse();
// Whether the headless pointer has queued events waiting for a poll (a wait
// for input ends at once then). Always false with a real display.
bool Window_DesktopMousePending();

// Headless desktop pointer. Buttons: 1 left, 2 right, 3 middle, 4 and 5 the
// two extra buttons; others are ignored, as is pressing a held button or
// releasing a free one.
void Window_InjectDesktopMouseMove(int32_t x, int32_t y);
void Window_InjectDesktopMouseButton(int32_t button, bool down);
