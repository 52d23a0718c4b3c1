// Touches from the window layer: the headless event script's pointer lines,
// and SDL finger events on a private X server turned into pointer messages
// with small ids (one per pointer slot, 128 at most) and desktop points, with
// no mouse message made of them.
#include <SDL.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/window/window.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

std::vector<WindowMessage> Drain(PlatformWindow& w) {
  std::vector<WindowMessage> out;
  WindowMessage m;
  while (w.PollMessage(&m)) out.push_back(m);
  return out;
}

bool IsPointer(uint32_t m) { return m == kWmPointerDown || m == kWmPointerUpdate || m == kWmPointerUp; }
bool IsMouseButton(uint32_t m) { return m >= kWmLButtonDown && m <= kWmMButtonUp; }

TEST(GestureWindow, ScriptPointerLinesArriveAsDesktopPoints) {
  Window_SelectBackend(true);
  char path[] = "/tmp/vdk-touch-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << "0 pointerdown 1 10,20\n0 pointerupdate 1 15,25\n0 pointerup 1 15,25\n"
                         "0 pointerdown 2 -3,4\n";
  setenv(kWindowEventScriptEnv, path, 1);
  WindowDesc desc;
  desc.x = 100;
  desc.y = 50;
  auto w = Window_CreatePlatform(desc);
  unsetenv(kWindowEventScriptEnv);
  std::remove(path);
  const std::vector<WindowMessage> got = Drain(*w);
  const std::vector<WindowMessage> want = {
      {kWmPointerDown, 1, Window_PackPoint(110, 70)},
      {kWmPointerUpdate, 1, Window_PackPoint(115, 75)},
      {kWmPointerUp, 1, Window_PackPoint(115, 75)},
      {kWmPointerDown, 2, Window_PackPoint(97, 54)},
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].message, want[i].message) << i;
    EXPECT_EQ(got[i].wParam, want[i].wParam) << i;
    EXPECT_EQ(got[i].lParam, want[i].lParam) << i;
  }
}

SDL_Event Finger(uint32_t type, SDL_FingerID finger, float x, float y, uint32_t windowId) {
  SDL_Event e{};
  e.type = type;
  e.tfinger.touchId = 77;
  e.tfinger.fingerId = finger;
  e.tfinger.x = x;
  e.tfinger.y = y;
  e.tfinger.windowID = windowId;
  return e;
}

TEST(GestureWindow, SdlFingersBecomePointersWithSmallIdsAndNoMouse) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
#if defined(__SANITIZE_ADDRESS__)
  // The X libraries SDL loads keep allocations until exit; they are not ours.
  __lsan_disable();
#endif
  const std::string name = ":" + std::to_string(150 + (getpid() % 50));
  const pid_t xvfb = fork();
  if (xvfb == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl("/usr/bin/Xvfb", "Xvfb", name.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp", (char*)nullptr);
    _exit(127);
  }
  // The server goes however the test ends (a failed assertion returns early).
  struct Ending {
    ~Ending() {
      Window_SelectBackend(true);
      kill(xvfb, SIGTERM);
      waitpid(xvfb, nullptr, 0);
    }
    pid_t xvfb;
  } ending{xvfb};
  setenv("DISPLAY", name.c_str(), 1);
  bool up = false;
  for (int i = 0; i < 50 && !up; ++i) {
    usleep(100000);
    up = Window_SelectBackend(false);
  }
  if (!up) GTEST_SKIP() << "no X server came up";
  {
    WindowDesc d;
    d.x = 40;
    d.y = 30;
    d.width = 200;
    d.height = 100;
    d.caption = "touch";
    auto w = Window_CreatePlatform(d);
    ASSERT_TRUE(w);
    Drain(*w);
    // SDL makes no mouse events of touches.
    EXPECT_FALSE(SDL_GetHintBoolean(SDL_HINT_TOUCH_MOUSE_EVENTS, SDL_TRUE));
    int32_t wx = 0, wy = 0;
    w->GetPosition(&wx, &wy);
    SDL_Window* sdl = SDL_GetKeyboardFocus() != nullptr ? SDL_GetKeyboardFocus() : SDL_GetMouseFocus();
    const uint32_t id = sdl != nullptr ? SDL_GetWindowID(sdl) : 0;

    // Large system finger ids; the second finger lands while the first is down.
    SDL_Event events[] = {
        Finger(SDL_FINGERDOWN, 900001, 0.5f, 0.5f, id),
        Finger(SDL_FINGERDOWN, 123456789, 0.25f, 0.0f, id),
        Finger(SDL_FINGERMOTION, 900001, 0.75f, 0.5f, id),
        Finger(SDL_FINGERUP, 900001, 0.75f, 0.5f, id),
        Finger(SDL_FINGERMOTION, 555, 0.1f, 0.1f, id),  // never went down
        Finger(SDL_FINGERDOWN, 42, 0.0f, 1.0f, id),      // takes the freed id 1
    };
    for (SDL_Event& e : events) SDL_PushEvent(&e);
    SDL_Event touchMouse{};
    touchMouse.type = SDL_MOUSEBUTTONDOWN;
    touchMouse.button.which = SDL_TOUCH_MOUSEID;
    touchMouse.button.button = SDL_BUTTON_LEFT;
    SDL_PushEvent(&touchMouse);

    std::vector<WindowMessage> pointers;
    int mouseButtons = 0;
    for (const WindowMessage& m : Drain(*w)) {
      if (IsPointer(m.message)) pointers.push_back(m);
      if (IsMouseButton(m.message)) ++mouseButtons;
    }
    EXPECT_EQ(mouseButtons, 0);
    int32_t cw = 0, ch = 0;
    w->GetClientSize(&cw, &ch);
    ASSERT_EQ(pointers.size(), 5u);
    const std::vector<std::tuple<uint32_t, uint64_t, int32_t, int32_t>> want = {
        {kWmPointerDown, 1, wx + cw / 2, wy + ch / 2},
        {kWmPointerDown, 2, wx + cw / 4, wy},
        {kWmPointerUpdate, 1, wx + cw * 3 / 4, wy + ch / 2},
        {kWmPointerUp, 1, wx + cw * 3 / 4, wy + ch / 2},
        {kWmPointerDown, 1, wx, wy + ch},
    };
    for (size_t i = 0; i < want.size(); ++i) {
      const auto& [message, pointer, x, y] = want[i];
      EXPECT_EQ(pointers[i].message, message) << i;
      EXPECT_EQ(pointers[i].wParam, pointer) << i;
      EXPECT_EQ(Window_PointX(pointers[i].lParam), x) << i;
      EXPECT_EQ(Window_PointY(pointers[i].lParam), y) << i;
    }

    // Fingers beyond the two held take the ids left up to the engine's 128
    // pointer slots; the ones past that are ignored.
    for (SDL_FingerID f = 0; f < 130; ++f) {
      SDL_Event e = Finger(SDL_FINGERDOWN, 5000 + f, 0.5f, 0.5f, id);
      SDL_PushEvent(&e);
    }
    std::vector<uint64_t> ids;
    for (const WindowMessage& m : Drain(*w)) {
      if (m.message == kWmPointerDown) ids.push_back(m.wParam);
    }
    ASSERT_EQ(ids.size(), 126u);
    EXPECT_EQ(ids.front(), 3u);
    EXPECT_EQ(ids.back(), 128u);
  }
}

}  // namespace
