// The desktop pointer: the system pointer's moves, button presses and wheel
// notches anywhere on the desktop, in desktop coordinates, for a window that
// gets no pointer events of its own (a live wallpaper lies under everything
// else).
//
// While a procedure is installed, Window_PollDesktopMouse hands it, on the
// calling (main) thread and in the order they happened, each event as an
// engine mouse message (kWmMouseMove, the button-down and button-up messages,
// kWmMouseWheel and kWmMouseHWheel) with its mouse data and the pointer's
// desktop point. The mouse data is what the message's wParam carries in its
// high word and nothing else: the signed wheel delta (kWheelDelta per notch,
// positive away from the user or to the right) for the wheels, the extra
// button (kXButton1 or kXButton2) for the X-button messages, 0 otherwise.
//
// With a real X display the pointer is followed through the input extension's
// raw events, which the server sends to every client that asks, without a
// grab: the layer's own display connection listens on the root window for
// raw motion, button presses and releases (buttons 4 to 7 are the wheels'
// notches; 8 and 9 the extra buttons). The server queues them between polls,
// so a click shorter than the gap between two polls is still reported as a
// press and a release, and every notch is seen. Raw events carry no position:
// each poll reads where the pointer is (one round trip, which also brings in
// every event the server made before it) and reports that poll's events at
// that point. So events of one poll share its point, and a move that no
// device made (a warp) is reported too. Moves between two other events
// collapse into the last one, and at most kDesktopQueueLimit events are
// reported per poll.
//
// Without the extension (another display server, or an X server without it)
// the layer falls back to sampling, and says so once in the window layer's
// log: each poll reads the global pointer state (position and held buttons)
// and reports what changed since the previous reading, the move first, then
// the buttons that went down or up, at the new point. A press and release
// that both fall between two polls is then not seen, and neither is the
// wheel. Either way the window's own pointer moves and buttons (and its
// wheel, when raw events bring the wheel) are dropped while a procedure is
// installed, so a pointer over the window is reported once.
//
// Headless: the desktop pointer is injected (tests). Each injected event is
// queued while a procedure is installed and reported once, in order; without
// one a move only moves the headless system cursor (Window_GetGlobalMouse),
// as a real pointer would.
// Main thread only.
#pragma once

#include <cstdint>

// One desktop pointer event: an engine mouse message, its mouse data (see
// above) and the desktop point.
using DesktopMouseProc = void (*)(uint32_t message, int32_t mouseData, int32_t x, int32_t y);

// Events that may wait for a poll; beyond it new ones are dropped (and the
// drop is logged once per installation). Far more than a hand makes in a
// frame, since moves collapse.
constexpr int32_t kDesktopQueueLimit = 1024;

// Installs the procedure (replacing one installed before) and takes the
// pointer's present state as the starting point: nothing held now is reported
// as pressed. Clears what an earlier installation left queued.
void Window_HookDesktopMouse(DesktopMouseProc proc);
// Removes the procedure; queued events are dropped and the display connection
// of the raw events closed.
void Window_UnhookDesktopMouse();
bool Window_DesktopMouseHooked();
// Whether the installed procedure is fed by raw events (false while sampling,
// headless or unhooked): only then does it see the wheel.
bool Window_DesktopMouseRaw();

// Reports the events since the last poll to the procedure (nothing without
// one). Safe to call at any rate.
void Window_PollDesktopMouse();
// Whether injected events are queued for the next poll (a wait for input
// ends at once then). Always false with a real display.
bool Window_DesktopMousePending();

// Headless desktop pointer. Buttons: 1 left, 2 right, 3 middle, 4 and 5 the
// two extra buttons; others are ignored, as is pressing a held button or
// releasing a free one. A wheel turn of `notches` (positive away from the
// user, or to the right when horizontal) is reported one notch at a time.
void Window_InjectDesktopMouseMove(int32_t x, int32_t y);
void Window_InjectDesktopMouseButton(int32_t button, bool down);
void Window_InjectDesktopMouseWheel(int32_t notches, bool horizontal);
