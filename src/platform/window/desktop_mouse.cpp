// The desktop pointer: the X display's raw input events, the global pointer
// state sampled where those are missing, or events injected into the headless
// backend.
#include "platform/window/desktop_mouse.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/window/window.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace {

struct DesktopEvent {
  uint32_t message;
  int32_t data;  // the high word of the message's wParam
  int32_t x, y;
};

// Events waiting for delivery, in order. A move right after a move replaces
// it (between two other events only where the pointer went matters), and
// past kDesktopQueueLimit new events are dropped, so a burst costs bounded
// memory.
class EventQueue {
 public:
  void Push(const DesktopEvent& e) {
    if (e.message == kWmMouseMove && !m_events.empty() && m_events.back().message == kWmMouseMove) {
      m_events.back() = e;
      return;
    }
    if (m_events.size() >= size_t(kDesktopQueueLimit)) {
      m_dropped = true;
      return;
    }
    m_events.push_back(e);
  }
  bool Empty() const { return m_events.empty(); }
  void Clear() {
    m_events.clear();
    m_dropped = false;
  }
  // Hands the events over and empties the queue; true when some were dropped.
  bool Take(std::vector<DesktopEvent>* out) {
    out->swap(m_events);
    m_events.clear();
    const bool dropped = m_dropped;
    m_dropped = false;
    return dropped;
  }

 private:
  std::vector<DesktopEvent> m_events;
  bool m_dropped = false;
};

DesktopMouseProc g_proc = nullptr;
// Bumped by every installation and removal: a delivery stops when the
// procedure it started with is gone.
uint64_t g_generation = 0;
// The last point reported (or the injected pointer's point, headless).
int32_t g_x = 0, g_y = 0;
// Held buttons, bit (button - 1) in the injected numbering: the sampled state
// (sampling) or the injected one (headless).
uint32_t g_buttons = 0;
EventQueue g_queue;
bool g_dropLogged = false;  // the queue's overflow was logged this installation

// The raw-event source: a display connection of our own whose root window is
// selected for the input extension's raw pointer events.
struct RawSource {
  Display* display = nullptr;  // null: not open (sampling, or headless)
  Window root = 0;
  int opcode = 0;  // the input extension's major opcode on this display
};
RawSource g_raw;
bool g_fallbackLogged = false;  // sampling is logged once per process

constexpr int32_t kButtons = 5;

// The engine message of an injected button (1 left, 2 right, 3 middle, 4 and
// 5 the extra buttons), with its mouse data.
DesktopEvent ButtonEvent(int32_t button, bool down, int32_t x, int32_t y) {
  static const uint32_t kDown[kButtons] = {kWmLButtonDown, kWmRButtonDown, kWmMButtonDown, kWmXButtonDown,
                                           kWmXButtonDown};
  static const uint32_t kUp[kButtons] = {kWmLButtonUp, kWmRButtonUp, kWmMButtonUp, kWmXButtonUp, kWmXButtonUp};
  const int32_t data = button == 4 ? int32_t(kXButton1) : button == 5 ? int32_t(kXButton2) : 0;
  return {down ? kDown[button - 1] : kUp[button - 1], data, x, y};
}

// An X button number (1 left, 2 middle, 3 right, 4 to 7 the wheels' notches
// up, down, left and right, 8 back, 9 forward) as our button numbering;
// 0 for a wheel notch or a button we do not report.
int32_t ButtonOfX(int32_t xbutton) {
  switch (xbutton) {
    case 1: return 1;
    case 2: return 3;
    case 3: return 2;
    case 8: return 4;
    case 9: return 5;
    default: return 0;
  }
}

// ---------------------------------------------------------------------------
// Raw events
// ---------------------------------------------------------------------------

void CloseRaw() {
  if (g_raw.display != nullptr) XCloseDisplay(g_raw.display);
  g_raw = RawSource{};
}

// Opens the raw source on the display SDL uses; false (with the reason in
// *why) when that display cannot give raw events to a client that does not
// grab.
bool OpenRaw(const char** why) {
  const char* driver = SDL_GetCurrentVideoDriver();
  if (driver == nullptr || std::strcmp(driver, "x11") != 0) {
    *why = "the display is not an X display";
    return false;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    *why = "the X display cannot be opened";
    return false;
  }
  int opcode = 0, firstEvent = 0, firstError = 0;
  // 2.1 or later: raw events reach every client that selects them, a grab
  // or not (2.0 kept them for the grabbing client).
  int major = 2, minor = 2;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &firstEvent, &firstError) ||
      XIQueryVersion(display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) {
    XCloseDisplay(display);
    *why = "the X server has no input extension 2.1";
    return false;
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawMotion);
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_RawButtonRelease);
  XIEventMask mask;
  mask.deviceid = XIAllMasterDevices;
  mask.mask_len = sizeof bits;
  mask.mask = bits;
  const Window root = DefaultRootWindow(display);
  XISelectEvents(display, root, &mask, 1);
  XSync(display, True);
  g_raw.display = display;
  g_raw.root = root;
  g_raw.opcode = opcode;
  return true;
}

// One raw event as the message it stands for; false for one not reported
// (a wheel notch's release, an unknown button).
bool RawMessage(int type, int32_t detail, uint32_t* message, int32_t* data) {
  *data = 0;
  if (type == XI_RawMotion) {
    *message = kWmMouseMove;
    return true;
  }
  const bool down = type == XI_RawButtonPress;
  if (type != XI_RawButtonPress && type != XI_RawButtonRelease) return false;
  if (detail >= 4 && detail <= 7) {
    // A notch is a press and its release; the press counts it. Up and right
    // are the positive directions.
    if (!down) return false;
    *message = detail <= 5 ? kWmMouseWheel : kWmMouseHWheel;
    *data = (detail == 4 || detail == 7) ? kWheelDelta : -kWheelDelta;
    return true;
  }
  const int32_t button = ButtonOfX(detail);
  if (button == 0) return false;
  const DesktopEvent e = ButtonEvent(button, down, 0, 0);
  *message = e.message;
  *data = e.data;
  return true;
}

// Reads what the server sent since the last poll into the queue. The pointer
// query is a round trip, so every event the server made before it is read
// with its reply; the events are taken up to there and placed at the point it
// gives (raw events carry none), and events that arrive later wait for the
// next poll. The query is also where a move that no device made shows.
void ReadRaw() {
  Window rootReturn = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  XQueryPointer(g_raw.display, g_raw.root, &rootReturn, &child, &x, &y, &wx, &wy, &mask);
  for (int n = XEventsQueued(g_raw.display, QueuedAlready); n > 0; --n) {
    XEvent event;
    XNextEvent(g_raw.display, &event);
    XGenericEventCookie* cookie = &event.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != g_raw.opcode) continue;
    if (!XGetEventData(g_raw.display, cookie)) continue;
    const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
    uint32_t message = 0;
    int32_t data = 0;
    const bool reported = RawMessage(cookie->evtype, raw->detail, &message, &data);
    XFreeEventData(g_raw.display, cookie);
    if (reported) g_queue.Push({message, data, x, y});
  }
  g_queue.Push({kWmMouseMove, 0, x, y});  // dropped on delivery when the point did not change
}

// ---------------------------------------------------------------------------
// Sampling
// ---------------------------------------------------------------------------

// The held buttons of SDL's global state in our numbering (1 left, 2 right,
// 3 middle; SDL numbers the middle button 2 and the right one 3).
uint32_t ButtonsOfSdl(uint32_t state) {
  uint32_t out = 0;
  if (state & SDL_BUTTON_LMASK) out |= 1u << 0;
  if (state & SDL_BUTTON_RMASK) out |= 1u << 1;
  if (state & SDL_BUTTON_MMASK) out |= 1u << 2;
  if (state & SDL_BUTTON_X1MASK) out |= 1u << 3;
  if (state & SDL_BUTTON_X2MASK) out |= 1u << 4;
  return out;
}

void ReadGlobal(int32_t* x, int32_t* y, uint32_t* buttons) {
  int gx = 0, gy = 0;
  *buttons = ButtonsOfSdl(SDL_GetGlobalMouseState(&gx, &gy));
  *x = gx;
  *y = gy;
}

// One reading of the real pointer, queued as the messages of what changed:
// the move first, then the buttons at the new point.
void Sample() {
  int32_t x = 0, y = 0;
  uint32_t buttons = 0;
  ReadGlobal(&x, &y, &buttons);
  g_queue.Push({kWmMouseMove, 0, x, y});
  for (int32_t b = 1; b <= kButtons; ++b) {
    const uint32_t bit = 1u << (b - 1);
    if (((buttons ^ g_buttons) & bit) != 0) g_queue.Push(ButtonEvent(b, (buttons & bit) != 0, x, y));
  }
  g_buttons = buttons;
}

// Hands the queue to the procedure in order. A move to the point last
// reported says nothing and is skipped. The procedure may remove itself (or
// install another) on any event; the rest is then dropped.
void Deliver() {
  std::vector<DesktopEvent> events;
  if (g_queue.Take(&events) && !g_dropLogged) {
    g_dropLogged = true;
    Window_Log("Desktop mouse: events came faster than they were polled; some were dropped\n");
  }
  const uint64_t generation = g_generation;
  for (const DesktopEvent& e : events) {
    if (g_generation != generation) return;
    if (e.message == kWmMouseMove && e.x == g_x && e.y == g_y) continue;
    g_x = e.x;
    g_y = e.y;
    g_proc(e.message, e.data, e.x, e.y);
  }
}

}  // namespace

void Window_HookDesktopMouse(DesktopMouseProc proc) {
  ++g_generation;
  g_proc = proc;
  g_queue.Clear();
  g_dropLogged = false;
  if (Window_IsHeadless()) {
    Window_GetGlobalMouse(&g_x, &g_y);
    return;
  }
  if (g_raw.display != nullptr) {
    XSync(g_raw.display, True);  // what the previous procedure left unread
  } else {
    const char* why = "";
    if (!OpenRaw(&why) && !g_fallbackLogged) {
      g_fallbackLogged = true;
      char line[256];
      std::snprintf(line, sizeof line,
                    "Desktop mouse: %s; sampling the pointer instead (short clicks and the wheel are missed)\n", why);
      Window_Log(line);
    }
  }
  ReadGlobal(&g_x, &g_y, &g_buttons);
}

void Window_UnhookDesktopMouse() {
  ++g_generation;
  g_proc = nullptr;
  g_queue.Clear();
  CloseRaw();
}

bool Window_DesktopMouseHooked() { return g_proc != nullptr; }

bool Window_DesktopMouseRaw() { return g_proc != nullptr && g_raw.display != nullptr; }

void Window_PollDesktopMouse() {
  if (g_proc == nullptr) return;
  if (!Window_IsHeadless()) {
    if (g_raw.display != nullptr) {
      ReadRaw();
    } else {
      Sample();
    }
  }
  Deliver();
}

bool Window_DesktopMousePending() { return g_proc != nullptr && !g_queue.Empty(); }

void Window_InjectDesktopMouseMove(int32_t x, int32_t y) {
  Window_WarpGlobalMouse(x, y);
  if (g_proc != nullptr) g_queue.Push({kWmMouseMove, 0, x, y});
}

void Window_InjectDesktopMouseButton(int32_t button, bool down) {
  if (button < 1 || button > kButtons) return;
  const uint32_t bit = 1u << (button - 1);
  if (((g_buttons & bit) != 0) == down) return;
  g_buttons ^= bit;
  if (g_proc == nullptr) return;
  int32_t x = 0, y = 0;
  Window_GetGlobalMouse(&x, &y);
  g_queue.Push(ButtonEvent(button, down, x, y));
}

void Window_InjectDesktopMouseWheel(int32_t notches, bool horizontal) {
  if (g_proc == nullptr) return;
  int32_t x = 0, y = 0;
  Window_GetGlobalMouse(&x, &y);
  const uint32_t message = horizontal ? kWmMouseHWheel : kWmMouseWheel;
  const int32_t delta = notches < 0 ? -kWheelDelta : kWheelDelta;
  // The queue bounds a huge turn: past its limit the notches are dropped.
  const int64_t count = std::min<int64_t>(std::llabs(int64_t(notches)), kDesktopQueueLimit + 1);
  for (int64_t i = 0; i < count; ++i) g_queue.Push({message, delta, x, y});
}
