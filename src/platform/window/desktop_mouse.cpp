// The desktop pointer: sampled from the display's global pointer state, or
// injected into the headless backend.
#include "platform/window/desktop_mouse.h"

#include <SDL.h>

#include <deque>

#include "platform/window/window.h"

namespace {

struct DesktopEvent {
  uint32_t message;
  int32_t x, y;
};

DesktopMouseProc g_proc = nullptr;
// The last reading (sampling) or the injected pointer's state (headless).
int32_t g_x = 0, g_y = 0;
uint32_t g_buttons = 0;  // bit (button - 1) set while that button is held
std::deque<DesktopEvent> g_queue;  // headless events not yet polled

constexpr int32_t kButtons = 5;

uint32_t DownMessage(int32_t button) {
  static const uint32_t kDown[kButtons] = {kWmLButtonDown, kWmRButtonDown, kWmMButtonDown, kWmXButtonDown,
                                           kWmXButtonDown};
  return kDown[button - 1];
}
uint32_t UpMessage(int32_t button) {
  static const uint32_t kUp[kButtons] = {kWmLButtonUp, kWmRButtonUp, kWmMButtonUp, kWmXButtonUp, kWmXButtonUp};
  return kUp[button - 1];
}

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

// One reading of the real pointer, turned into the messages of what changed.
void Sample() {
  int32_t x = 0, y = 0;
  uint32_t buttons = 0;
  ReadGlobal(&x, &y, &buttons);
  // A move and one change per button at most: sampled on every pump, so
  // nothing is allocated here.
  DesktopEvent changes[1 + kButtons];
  int32_t count = 0;
  if (x != g_x || y != g_y) changes[count++] = {kWmMouseMove, x, y};
  for (int32_t b = 1; b <= kButtons; ++b) {
    const uint32_t bit = 1u << (b - 1);
    if ((buttons & bit) != 0 && (g_buttons & bit) == 0) changes[count++] = {DownMessage(b), x, y};
    if ((buttons & bit) == 0 && (g_buttons & bit) != 0) changes[count++] = {UpMessage(b), x, y};
  }
  g_x = x;
  g_y = y;
  g_buttons = buttons;
  for (int32_t i = 0; i < count; ++i) {
    if (g_proc == nullptr) return;  // the procedure removed itself
    g_proc(changes[i].message, changes[i].x, changes[i].y);
  }
}

}  // namespace

void Window_HookDesktopMouse(DesktopMouseProc proc) {
  g_proc = proc;
  g_queue.clear();
  if (Window_IsHeadless()) {
    Window_GetGlobalMouse(&g_x, &g_y);
  } else {
    ReadGlobal(&g_x, &g_y, &g_buttons);
  }
}

void Window_UnhookDesktopMouse() {
  g_proc = nullptr;
  g_queue.clear();
}

bool Window_DesktopMouseHooked() { return g_proc != nullptr; }

void Window_PollDesktopMouse() {
  if (g_proc == nullptr) return;
  if (!Window_IsHeadless()) {
    Sample();
    return;
  }
  // The procedure may remove itself (or install another) on any event.
  while (g_proc != nullptr && !g_queue.empty()) {
    const DesktopEvent e = g_queue.front();
    g_queue.pop_front();
    g_proc(e.message, e.x, e.y);
  }
}

bool Window_DesktopMousePending() { return g_proc != nullptr && !g_queue.empty(); }

void Window_InjectDesktopMouseMove(int32_t x, int32_t y) {
  Window_WarpGlobalMouse(x, y);
  if (x == g_x && y == g_y) return;
  g_x = x;
  g_y = y;
  if (g_proc != nullptr) g_queue.push_back({kWmMouseMove, x, y});
}

void Window_InjectDesktopMouseButton(int32_t button, bool down) {
  if (button < 1 || button > kButtons) return;
  const uint32_t bit = 1u << (button - 1);
  if (((g_buttons & bit) != 0) == down) return;
  g_buttons ^= bit;
  if (g_proc != nullptr) g_queue.push_back({down ? DownMessage(button) : UpMessage(button), g_x, g_y});
}
