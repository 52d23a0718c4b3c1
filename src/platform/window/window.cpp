// The window layer's two backends: SDL2 windows and the headless window.
#include "platform/window/window.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <fstream>

#include "platform/os/os.h"
#include "platform/os/os_time.h"
#include "platform/window/desktop_mouse.h"

namespace {

std::atomic<WindowLogSink> g_logSink{nullptr};
bool g_headless = true;   // the backend chosen by Window_SelectBackend
bool g_sdlVideo = false;  // SDL's video subsystem is up
std::string g_headlessClipboard;
PlatformWindow* g_mainWindow = nullptr;
// The headless backend's system cursor, in desktop coordinates.
int32_t g_headlessCursorX = 0, g_headlessCursorY = 0;
bool g_headlessCovered = false;

// The window's position plus a point in it, held within the integer range.
int32_t ScreenSum(int32_t window, int32_t point) {
  return int32_t(std::clamp<int64_t>(int64_t(window) + point, INT32_MIN, INT32_MAX));
}

bool IsMouseMessage(uint32_t message) { return message >= kWmMouseMove && message <= kWmMouseHWheel; }

// A size inside the limits (0 or less: no limit).
void ClampToLimits(int32_t* w, int32_t* h, int32_t minW, int32_t minH, int32_t maxW, int32_t maxH) {
  if (minW > 0 && *w < minW) *w = minW;
  if (minH > 0 && *h < minH) *h = minH;
  if (maxW > 0 && *w > maxW) *w = maxW;
  if (maxH > 0 && *h > maxH) *h = maxH;
}

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  WindowLogSink sink = g_logSink.load();
  if (!sink) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  sink(line);
}

// The headless display: a common desktop size at the usual refresh rate.
constexpr int kHeadlessDisplayWidth = 1920;
constexpr int kHeadlessDisplayHeight = 1080;

// Appends the UTF-16 units of a UTF-8 text as character messages (the engine
// reads characters as UTF-16 units, as the system delivers them).
void QueueChars(const char* utf8, std::deque<WindowMessage>& queue) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8);
  while (*p) {
    uint32_t cp;
    int extra;
    if (*p < 0x80) {
      cp = *p;
      extra = 0;
    } else if ((*p & 0xE0) == 0xC0) {
      cp = *p & 0x1F;
      extra = 1;
    } else if ((*p & 0xF0) == 0xE0) {
      cp = *p & 0x0F;
      extra = 2;
    } else if ((*p & 0xF8) == 0xF0) {
      cp = *p & 0x07;
      extra = 3;
    } else {
      ++p;  // a stray continuation byte: skipped
      continue;
    }
    ++p;
    bool ok = true;
    for (int i = 0; i < extra; ++i) {
      if ((*p & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (*p & 0x3F);
      ++p;
    }
    if (!ok || cp > 0x10FFFF) continue;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      queue.push_back({kWmChar, 0xD800 + (cp >> 10), 1});
      queue.push_back({kWmChar, 0xDC00 + (cp & 0x3FF), 1});
    } else {
      queue.push_back({kWmChar, cp, 1});
    }
  }
}

// ---------------------------------------------------------------------------
// Headless window
// ---------------------------------------------------------------------------

class HeadlessWindow final : public PlatformWindow {
 public:
  explicit HeadlessWindow(const WindowDesc& d)
      : m_x(d.x), m_y(d.y), m_w(d.width), m_h(d.height), m_borderless(d.borderless),
        m_fullscreen(d.fullscreen), m_visible(d.visible), m_caption(d.caption) {
    if (auto script = os::GetEnv(kWindowEventScriptEnv)) LoadScript(*script);
  }

  bool PollMessage(WindowMessage* out) override {
    if (!Take(out)) return false;
    // Mouse messages place the headless cursor, as a real pointer would be.
    if (IsMouseMessage(out->message) && out->message != kWmMouseWheel && out->message != kWmMouseHWheel) {
      g_headlessCursorX = ScreenSum(m_x, Window_PointX(out->lParam));
      g_headlessCursorY = ScreenSum(m_y, Window_PointY(out->lParam));
    }
    return true;
  }

  void SetCaption(const std::string& caption) override { m_caption = caption; }
  std::string Caption() const override { return m_caption; }
  void SetPosition(int32_t x, int32_t y) override {
    m_x = x;
    m_y = y;
    m_queue.push_back({kWmMove, 0, Window_PackPoint(x, y)});
  }
  void GetPosition(int32_t* x, int32_t* y) const override {
    *x = m_x;
    *y = m_y;
  }
  void SetClientSize(int32_t w, int32_t h) override {
    ClampToLimits(&w, &h, m_minW, m_minH, m_maxW, m_maxH);
    Resize(w, h);
  }
  void GetClientSize(int32_t* w, int32_t* h) const override {
    *w = m_w;
    *h = m_h;
  }
  void GetFrameSize(int32_t* w, int32_t* h) const override {
    *w = 0;
    *h = 0;
  }
  void GetFrameEdges(int32_t* l, int32_t* t, int32_t* r, int32_t* b) const override { *l = *t = *r = *b = 0; }
  void SetBorderless(bool b) override { m_borderless = b; }
  void SetResizable(bool) override {}
  void SetFullscreen(bool f) override {
    if (f == m_fullscreen) return;
    m_fullscreen = f;
    if (f) {
      m_windowedW = m_w;
      m_windowedH = m_h;
      Resize(kHeadlessDisplayWidth, kHeadlessDisplayHeight);  // the whole display, limits aside
    } else {
      Resize(m_windowedW, m_windowedH);
    }
  }
  bool IsFullscreen() const override { return m_fullscreen; }
  void SetMinMaxSize(int32_t minW, int32_t minH, int32_t maxW, int32_t maxH) override {
    m_minW = minW;
    m_minH = minH;
    m_maxW = maxW;
    m_maxH = maxH;
  }
  void Show(bool v) override { m_visible = v; }
  bool IsVisible() const override { return m_visible; }
  void Minimize() override {
    m_minimized = true;
    m_queue.push_back({kWmSize, 1, 0});
  }
  void Restore() override {
    m_minimized = false;
    m_queue.push_back({kWmSize, 0, Window_PackSize(m_w, m_h)});
  }
  bool IsMinimized() const override { return m_minimized; }
  void Raise() override {}
  bool HasFocus() const override { return true; }
  void SetCursorKind(int32_t kind) override { m_cursor = kind; }
  int32_t CursorKind() const override { return m_cursor; }
  void CaptureMouse(bool) override {}
  void WarpMouse(int32_t x, int32_t y) override {
    // A window far off screen and a far point may pass the integer range:
    // the screen position stops at its ends.
    g_headlessCursorX = ScreenSum(m_x, x);
    g_headlessCursorY = ScreenSum(m_y, y);
    m_queue.push_back({kWmMouseMove, 0, Window_PackPoint(x, y)});
  }
  GpuPresentSink* PresentSink() override { return &m_sink; }
  int64_t PresentCount() const override { return m_sink.Presents(); }
  bool IsHeadless() const override { return true; }
  void WaitForInput(int64_t micros) override {
    if (HasInjected() || !m_queue.empty() || ScriptDue() || Window_DesktopMousePending()) return;
    os::Sleep(micros);
  }
  bool IsCovered() const override { return g_headlessCovered || !m_visible || m_minimized; }

 private:
  bool ScriptDue() const { return !m_script.empty() && m_script.front().first <= m_sink.Presents(); }

  bool Take(WindowMessage* out) {
    if (TakeInjected(out)) return true;
    if (!m_queue.empty()) {
      *out = m_queue.front();
      m_queue.pop_front();
      return true;
    }
    if (ScriptDue()) {
      *out = m_script.front().second;
      m_script.pop_front();
      ScriptPointerToDesktop(out);
      return true;
    }
    return false;
  }

  // A script names a pointer's point in the client area, as it does a mouse
  // message's; the pointer messages carry desktop points.
  void ScriptPointerToDesktop(WindowMessage* m) const {
    if (m->message != kWmPointerDown && m->message != kWmPointerUpdate && m->message != kWmPointerUp) return;
    m->lParam = Window_PackPoint(m_x + Window_PointX(m->lParam), m_y + Window_PointY(m->lParam));
  }

  void Resize(int32_t w, int32_t h) {
    if (w == m_w && h == m_h) return;
    m_w = w;
    m_h = h;
    m_queue.push_back({kWmSize, 0, Window_PackSize(w, h)});
  }

  void LoadScript(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
      Log("Window: cannot read event script %s\n", path.c_str());
      return;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      size_t first = line.find_first_not_of(" \t\r");
      if (first == std::string::npos || line[first] == '#') continue;
      int64_t present;
      WindowMessage m;
      if (!Window_ParseEventLine(line, &present, &m)) {
        Log("Window: event script line %d is malformed and skipped\n", number);
        continue;
      }
      m_script.emplace_back(present, m);
    }
  }

  int32_t m_x, m_y, m_w, m_h;
  int32_t m_windowedW = 0, m_windowedH = 0;  // size to go back to from fullscreen
  int32_t m_minW = 0, m_minH = 0, m_maxW = 0, m_maxH = 0;
  bool m_borderless, m_fullscreen, m_visible;
  bool m_minimized = false;
  int32_t m_cursor = kCursorArrow;
  std::string m_caption;
  std::deque<WindowMessage> m_queue;                         // messages the window made itself
  std::deque<std::pair<int64_t, WindowMessage>> m_script;   // (present count, message), in file order
  GpuHeadlessSink m_sink;
};

// ---------------------------------------------------------------------------
// SDL window
// ---------------------------------------------------------------------------

class SdlWindow;

// Shows presented frames in the window through a streaming texture.
class SdlSink final : public GpuPresentSink {
 public:
  explicit SdlSink(SdlWindow* window) : m_window(window) {}
  bool PresentFrame(const uint8_t* bgra, int width, int height, int pitch) override;
  int64_t presents = 0;

 private:
  SdlWindow* m_window;
};

class SdlWindow final : public PlatformWindow {
 public:
  SdlWindow(SDL_Window* window, SDL_Renderer* renderer) : m_window(window), m_renderer(renderer), m_sink(this) {
    SDL_StartTextInput();
  }
  ~SdlWindow() override {
    for (SDL_Cursor* c : m_cursors) {
      if (c) SDL_FreeCursor(c);
    }
    if (m_texture) SDL_DestroyTexture(m_texture);
    if (m_renderer) SDL_DestroyRenderer(m_renderer);
    SDL_DestroyWindow(m_window);
  }

  bool PollMessage(WindowMessage* out) override {
    if (TakeInjected(out)) return true;
    SDL_Event e;
    while (m_queue.empty() && SDL_PollEvent(&e)) Translate(e);
    if (m_queue.empty()) return false;
    *out = m_queue.front();
    m_queue.pop_front();
    return true;
  }

  void SetCaption(const std::string& caption) override { SDL_SetWindowTitle(m_window, caption.c_str()); }
  std::string Caption() const override { return SDL_GetWindowTitle(m_window); }
  void SetPosition(int32_t x, int32_t y) override { SDL_SetWindowPosition(m_window, x, y); }
  void GetPosition(int32_t* x, int32_t* y) const override { SDL_GetWindowPosition(m_window, x, y); }
  void SetClientSize(int32_t w, int32_t h) override {
    ClampToLimits(&w, &h, m_minW, m_minH, m_maxW, m_maxH);
    SDL_SetWindowSize(m_window, w, h);
  }
  void GetClientSize(int32_t* w, int32_t* h) const override { SDL_GetWindowSize(m_window, w, h); }
  void GetFrameSize(int32_t* w, int32_t* h) const override {
    int top = 0, left = 0, bottom = 0, right = 0;
    SDL_GetWindowBordersSize(m_window, &top, &left, &bottom, &right);
    *w = left + right;
    *h = top + bottom;
  }
  void GetFrameEdges(int32_t* l, int32_t* t, int32_t* r, int32_t* b) const override {
    *l = *t = *r = *b = 0;
    SDL_GetWindowBordersSize(m_window, t, l, b, r);
  }
  void SetBorderless(bool b) override { SDL_SetWindowBordered(m_window, b ? SDL_FALSE : SDL_TRUE); }
  void SetResizable(bool r) override { SDL_SetWindowResizable(m_window, r ? SDL_TRUE : SDL_FALSE); }
  void SetFullscreen(bool f) override { SDL_SetWindowFullscreen(m_window, f ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0); }
  bool IsFullscreen() const override { return (SDL_GetWindowFlags(m_window) & SDL_WINDOW_FULLSCREEN_DESKTOP) != 0; }
  // SDL's own limits would resize the window at once; these are applied when
  // the size next changes (see Translate).
  void SetMinMaxSize(int32_t minW, int32_t minH, int32_t maxW, int32_t maxH) override {
    m_minW = minW;
    m_minH = minH;
    m_maxW = maxW;
    m_maxH = maxH;
  }
  void Show(bool v) override { v ? SDL_ShowWindow(m_window) : SDL_HideWindow(m_window); }
  bool IsVisible() const override { return (SDL_GetWindowFlags(m_window) & SDL_WINDOW_SHOWN) != 0; }
  void Minimize() override { SDL_MinimizeWindow(m_window); }
  void Restore() override { SDL_RestoreWindow(m_window); }
  bool IsMinimized() const override { return (SDL_GetWindowFlags(m_window) & SDL_WINDOW_MINIMIZED) != 0; }
  void Raise() override { SDL_RaiseWindow(m_window); }
  bool HasFocus() const override { return (SDL_GetWindowFlags(m_window) & SDL_WINDOW_INPUT_FOCUS) != 0; }
  void SetCursorKind(int32_t kind) override {
    m_cursorKind = kind;
    if (kind < 0 || kind == 1 || kind >= 15) {
      SDL_ShowCursor(SDL_DISABLE);
      return;
    }
    static const SDL_SystemCursor kSystem[15] = {
        SDL_SYSTEM_CURSOR_ARROW,    SDL_SYSTEM_CURSOR_ARROW,    SDL_SYSTEM_CURSOR_CROSSHAIR,
        SDL_SYSTEM_CURSOR_IBEAM,    SDL_SYSTEM_CURSOR_SIZENESW, SDL_SYSTEM_CURSOR_SIZENS,
        SDL_SYSTEM_CURSOR_SIZENWSE, SDL_SYSTEM_CURSOR_SIZEWE,   SDL_SYSTEM_CURSOR_ARROW,
        SDL_SYSTEM_CURSOR_WAIT,     SDL_SYSTEM_CURSOR_HAND,     SDL_SYSTEM_CURSOR_NO,
        SDL_SYSTEM_CURSOR_WAITARROW, SDL_SYSTEM_CURSOR_ARROW,   SDL_SYSTEM_CURSOR_SIZEALL,
    };
    if (!m_cursors[kind]) m_cursors[kind] = SDL_CreateSystemCursor(kSystem[kind]);
    if (m_cursors[kind]) SDL_SetCursor(m_cursors[kind]);
    SDL_ShowCursor(SDL_ENABLE);
  }
  int32_t CursorKind() const override { return m_cursorKind; }
  void CaptureMouse(bool capture) override { SDL_CaptureMouse(capture ? SDL_TRUE : SDL_FALSE); }
  void WarpMouse(int32_t x, int32_t y) override { SDL_WarpMouseInWindow(m_window, x, y); }
  GpuPresentSink* PresentSink() override { return &m_sink; }
  int64_t PresentCount() const override { return m_sink.presents; }
  bool IsHeadless() const override { return false; }
  void WaitForInput(int64_t micros) override {
    if (HasInjected() || !m_queue.empty() || micros <= 0) return;
    // Whole milliseconds, rounded up so that the wait never ends early.
    const int64_t ms = std::min<int64_t>((micros + 999) / 1000, INT32_MAX);
    SDL_WaitEventTimeout(nullptr, static_cast<int>(ms));  // null: the event stays queued
  }
  bool IsCovered() const override {
    const uint32_t flags = SDL_GetWindowFlags(m_window);
    return (flags & SDL_WINDOW_SHOWN) == 0 || (flags & (SDL_WINDOW_HIDDEN | SDL_WINDOW_MINIMIZED)) != 0;
  }
  // The SDL window, for the native handle of the window manager.
  SDL_Window* Sdl() const { return m_window; }

  bool Show(const uint8_t* bgra, int width, int height, int pitch) {
    if (!m_renderer) return false;
    if (!m_texture || width != m_texW || height != m_texH) {
      if (m_texture) SDL_DestroyTexture(m_texture);
      // ARGB8888 is stored B, G, R, A in memory on this little-endian machine.
      m_texture = SDL_CreateTexture(m_renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, width, height);
      m_texW = width;
      m_texH = height;
      if (!m_texture) return false;
    }
    if (SDL_UpdateTexture(m_texture, nullptr, bgra, pitch) != 0) return false;
    SDL_RenderClear(m_renderer);
    SDL_RenderCopy(m_renderer, m_texture, nullptr, nullptr);
    SDL_RenderPresent(m_renderer);
    return true;
  }

 private:
  void Push(uint32_t message, uint64_t wParam, int64_t lParam) { m_queue.push_back({message, wParam, lParam}); }

  // A mouse event SDL made from a touch: the finger reaches the engine as a
  // pointer already, and device 0 must see it once.
  static bool IsTouchMouse(const SDL_Event& e) {
    switch (e.type) {
      case SDL_MOUSEMOTION:
        return e.motion.which == SDL_TOUCH_MOUSEID;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP:
        return e.button.which == SDL_TOUCH_MOUSEID;
      case SDL_MOUSEWHEEL:
        return e.wheel.which == SDL_TOUCH_MOUSEID;
      default:
        return false;
    }
  }

  // Mouse-button flags of a mouse message's wParam.
  static uint64_t ButtonFlags(uint32_t state) {
    uint64_t flags = 0;
    if (state & SDL_BUTTON_LMASK) flags |= 0x0001;
    if (state & SDL_BUTTON_RMASK) flags |= 0x0002;
    if (state & SDL_BUTTON_MMASK) flags |= 0x0010;
    if (state & SDL_BUTTON_X1MASK) flags |= 0x0020;
    if (state & SDL_BUTTON_X2MASK) flags |= 0x0040;
    return flags;
  }

  // While the desktop pointer is followed it reports the pointer over this
  // window too; the window's own pointer events would count it twice.
  static bool IsSampledByDesktop(const SDL_Event& e) {
    if (!Window_DesktopMouseHooked()) return false;
    if (e.type == SDL_MOUSEWHEEL) return Window_DesktopMouseRaw();
    return e.type == SDL_MOUSEMOTION || e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP;
  }

  void Translate(const SDL_Event& e) {
    if (IsTouchMouse(e) || IsSampledByDesktop(e)) return;
    switch (e.type) {
      case SDL_QUIT:
        Push(kWmClose, 0, 0);
        break;
      case SDL_WINDOWEVENT:
        switch (e.window.event) {
          case SDL_WINDOWEVENT_CLOSE:
            Push(kWmClose, 0, 0);
            break;
          case SDL_WINDOWEVENT_SIZE_CHANGED: {
            int32_t w = e.window.data1, h = e.window.data2;
            ClampToLimits(&w, &h, m_minW, m_minH, m_maxW, m_maxH);
            if (w != e.window.data1 || h != e.window.data2) {
              SDL_SetWindowSize(m_window, w, h);  // a new SIZE_CHANGED follows
              break;
            }
            Push(kWmSize, 0, Window_PackSize(w, h));
            break;
          }
          case SDL_WINDOWEVENT_RESIZED:
            // The user resized the window: an interactive resize that has ended.
            Push(kWmSizing, 0, 0);
            Push(kWmExitSizeMove, 0, 0);
            break;
          case SDL_WINDOWEVENT_MINIMIZED:
            Push(kWmSize, 1, 0);
            break;
          case SDL_WINDOWEVENT_MOVED:
            Push(kWmMove, 0, Window_PackPoint(e.window.data1, e.window.data2));
            break;
          case SDL_WINDOWEVENT_FOCUS_GAINED:
            Push(kWmActivateApp, 1, 0);
            Push(kWmActivate, 1, 0);
            Push(kWmSetFocus, 0, 0);
            break;
          case SDL_WINDOWEVENT_FOCUS_LOST:
            Push(kWmActivate, 0, 0);
            Push(kWmActivateApp, 0, 0);
            Push(kWmKillFocus, 0, 0);
            break;
          default:
            break;
        }
        break;
      case SDL_KEYDOWN:
      case SDL_KEYUP: {
        bool extended = false;
        int32_t vk = Window_VirtualKeyOf(e.key.keysym.sym, e.key.keysym.scancode, &extended);
        if (vk == 0) break;
        bool down = e.type == SDL_KEYDOWN;
        bool alt = (e.key.keysym.mod & KMOD_ALT) != 0 && vk != 0x12;
        uint32_t message = down ? (alt ? kWmSysKeyDown : kWmKeyDown) : (alt ? kWmSysKeyUp : kWmKeyUp);
        int64_t lParam = 1 | (extended ? kKeyExtendedBit : 0) | ((down && e.key.repeat) ? kKeyRepeatBit : 0);
        if (!down) lParam |= (int64_t(1) << 30) | (int64_t(1) << 31);
        Push(message, static_cast<uint64_t>(vk), lParam);
        // Keys that type a control character (they have no text event); with
        // Alt held they are system characters (Alt+Enter among them).
        if (down && (vk == 0x08 || vk == 0x09 || vk == 0x0D || vk == 0x1B)) {
          Push(alt ? kWmSysChar : kWmChar, static_cast<uint64_t>(vk), 1);
        }
        break;
      }
      case SDL_TEXTINPUT:
        QueueChars(e.text.text, m_queue);
        break;
      case SDL_MOUSEMOTION:
        Push(kWmMouseMove, ButtonFlags(e.motion.state), Window_PackPoint(e.motion.x, e.motion.y));
        break;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP: {
        bool down = e.type == SDL_MOUSEBUTTONDOWN;
        uint32_t message = 0;
        uint64_t wParam = ButtonFlags(SDL_GetMouseState(nullptr, nullptr));
        switch (e.button.button) {
          case SDL_BUTTON_LEFT:
            message = down ? kWmLButtonDown : kWmLButtonUp;
            break;
          case SDL_BUTTON_RIGHT:
            message = down ? kWmRButtonDown : kWmRButtonUp;
            break;
          case SDL_BUTTON_MIDDLE:
            message = down ? kWmMButtonDown : kWmMButtonUp;
            break;
          case SDL_BUTTON_X1:
          case SDL_BUTTON_X2:
            message = down ? kWmXButtonDown : kWmXButtonUp;
            wParam |= (e.button.button == SDL_BUTTON_X1 ? kXButton1 : kXButton2) << 16;
            break;
          default:
            return;
        }
        Push(message, wParam, Window_PackPoint(e.button.x, e.button.y));
        break;
      }
      case SDL_MOUSEWHEEL: {
        int mx = 0, my = 0;
        SDL_GetMouseState(&mx, &my);
        if (e.wheel.y != 0) {
          uint16_t delta = static_cast<uint16_t>(static_cast<int16_t>(e.wheel.y * kWheelDelta));
          Push(kWmMouseWheel, uint64_t(delta) << 16, Window_PackPoint(mx, my));
        }
        if (e.wheel.x != 0) {
          uint16_t delta = static_cast<uint16_t>(static_cast<int16_t>(e.wheel.x * kWheelDelta));
          Push(kWmMouseHWheel, uint64_t(delta) << 16, Window_PackPoint(mx, my));
        }
        break;
      }
      case SDL_FINGERDOWN:
      case SDL_FINGERMOTION:
      case SDL_FINGERUP:
        TranslateFinger(e.tfinger, e.type);
        break;
      default:
        break;
    }
  }

  // ---- touch fingers ----
  // Fingers become the engine's pointer messages: wParam's low word is a small
  // pointer id (1 and up, the mouse being 0) that the finger keeps while it
  // touches, and lParam a desktop point.
  // Fingers followed at once, as many as the engine has pointer slots; more
  // are ignored.
  static constexpr int kFingerIds = 128;
  struct FingerId {
    SDL_TouchID touch = 0;
    SDL_FingerID finger = 0;
    bool used = false;
  };

  // The small id of a finger, taking a free one when asked; 0 when none.
  int32_t FingerPointerId(const SDL_TouchFingerEvent& f, bool take) {
    for (int i = 0; i < kFingerIds; ++i) {
      if (m_fingers[i].used && m_fingers[i].touch == f.touchId && m_fingers[i].finger == f.fingerId) return i + 1;
    }
    if (!take) return 0;
    for (int i = 0; i < kFingerIds; ++i) {
      if (!m_fingers[i].used) {
        m_fingers[i] = FingerId{f.touchId, f.fingerId, true};
        return i + 1;
      }
    }
    return 0;
  }

  void TranslateFinger(const SDL_TouchFingerEvent& f, uint32_t type) {
    if (f.windowID != 0 && f.windowID != SDL_GetWindowID(m_window)) return;
    const int32_t id = FingerPointerId(f, type == SDL_FINGERDOWN);
    if (id == 0) return;
    // SDL gives the point as a fraction of the window; the message wants
    // desktop pixels.
    int wx = 0, wy = 0, ww = 0, wh = 0;
    SDL_GetWindowPosition(m_window, &wx, &wy);
    SDL_GetWindowSize(m_window, &ww, &wh);
    const int32_t x = wx + static_cast<int32_t>(f.x * static_cast<float>(ww));
    const int32_t y = wy + static_cast<int32_t>(f.y * static_cast<float>(wh));
    const uint32_t message = type == SDL_FINGERDOWN ? kWmPointerDown
                             : type == SDL_FINGERUP ? kWmPointerUp
                                                    : kWmPointerUpdate;
    if (type == SDL_FINGERUP) m_fingers[id - 1].used = false;
    Push(message, static_cast<uint64_t>(id), Window_PackPoint(x, y));
  }

  FingerId m_fingers[kFingerIds];

  SDL_Window* m_window;
  SDL_Renderer* m_renderer;
  SDL_Texture* m_texture = nullptr;
  int m_texW = 0, m_texH = 0;
  SdlSink m_sink;
  std::deque<WindowMessage> m_queue;  // messages translated from SDL events, not yet taken
  SDL_Cursor* m_cursors[15] = {};
  int32_t m_cursorKind = kCursorArrow;
  int32_t m_minW = 0, m_minH = 0, m_maxW = 0, m_maxH = 0;  // client size limits (0: none)
};

bool SdlSink::PresentFrame(const uint8_t* bgra, int width, int height, int pitch) {
  ++presents;
  return m_window->Show(bgra, width, height, pitch);
}

std::vector<GpuDisplay> DisplaysForGpu() { return Window_GetDisplays(); }

}  // namespace

void PlatformWindow::WaitForInput(int64_t micros) { os::Sleep(micros); }

void Window_SetLogSink(WindowLogSink sink) { g_logSink.store(sink); }
void Window_Log(const char* line) { Log("%s", line); }
void Window_SetHeadlessCovered(bool covered) { g_headlessCovered = covered; }

bool Window_SelectBackend(bool headless) {
  g_headless = true;
  if (headless && g_sdlVideo) {
    // Let go of the display: a later choice of the real backend connects
    // afresh instead of reusing a connection to a server that may be gone.
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    g_sdlVideo = false;
  }
  if (!headless) {
    // SIGINT and SIGTERM end the program as usual: SDL would turn them into a
    // quit event that a modal dialog never reads.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // Touches arrive as finger events only (SDL would also make mouse events
    // of them, and device 0 would see each touch twice).
    SDL_SetHint(SDL_HINT_TOUCH_MOUSE_EVENTS, "0");
    if (!g_sdlVideo && SDL_InitSubSystem(SDL_INIT_VIDEO) == 0) g_sdlVideo = true;
    // SDL falls back to drivers that draw nowhere when no display answers;
    // those runs are headless ones.
    const char* driver = g_sdlVideo ? SDL_GetCurrentVideoDriver() : nullptr;
    if (driver != nullptr && (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0)) {
      SDL_QuitSubSystem(SDL_INIT_VIDEO);
      g_sdlVideo = false;
      SDL_SetError("only the %s video driver is available", driver);
    }
    if (g_sdlVideo) {
      g_headless = false;
    } else {
      Log("Window: no display could be opened (%s); running headless\n", SDL_GetError());
    }
  }
  Gpu_SetDisplayProvider(DisplaysForGpu);
  return !g_headless;
}

bool Window_IsHeadless() { return g_headless; }

PlatformWindow* Window_Main() { return g_mainWindow; }
void Window_SetMain(PlatformWindow* window) { g_mainWindow = window; }

std::unique_ptr<PlatformWindow> Window_CreatePlatform(const WindowDesc& desc) {
  if (g_headless) return std::make_unique<HeadlessWindow>(desc);
  uint32_t flags = SDL_WINDOW_ALLOW_HIGHDPI;
  if (!desc.visible) flags |= SDL_WINDOW_HIDDEN;
  if (desc.borderless) flags |= SDL_WINDOW_BORDERLESS;
  if (desc.resizable) flags |= SDL_WINDOW_RESIZABLE;
  if (desc.fullscreen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
  SDL_Window* w = SDL_CreateWindow(desc.caption.c_str(), desc.x, desc.y, desc.width, desc.height, flags);
  if (!w) {
    Log("Failed to create mainwindow\n");
    return nullptr;
  }
  // Both graphics devices hand the window finished frames in memory, so an
  // SDL renderer over OpenGL would buy nothing, and its context, current on the
  // main thread, would keep the OpenGL device's own context from ever being
  // made current there (the device would fall back to software). The software
  // renderer, with the window surface kept off OpenGL, leaves the thread free.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  SDL_Renderer* r = SDL_CreateRenderer(w, -1, SDL_RENDERER_SOFTWARE);
  if (!r) Log("Window: no renderer for the window (%s)\n", SDL_GetError());
  return std::make_unique<SdlWindow>(w, r);
}

std::vector<GpuDisplay> Window_GetDisplays() {
  std::vector<GpuDisplay> out;
  if (!g_headless) {
    int count = SDL_GetNumVideoDisplays();
    for (int i = 0; i < count; ++i) {
      SDL_Rect bounds;
      if (SDL_GetDisplayBounds(i, &bounds) != 0) continue;
      SDL_DisplayMode mode;
      GpuDisplay d;
      const char* name = SDL_GetDisplayName(i);
      d.name = name ? name : "display";
      d.left = bounds.x;
      d.top = bounds.y;
      d.right = bounds.x + bounds.w;
      d.bottom = bounds.y + bounds.h;
      if (SDL_GetCurrentDisplayMode(i, &mode) == 0 && mode.refresh_rate > 0) d.refreshHz = float(mode.refresh_rate);
      out.push_back(d);
    }
  }
  if (out.empty()) {
    GpuDisplay d;
    d.name = "headless";
    d.right = kHeadlessDisplayWidth;
    d.bottom = kHeadlessDisplayHeight;
    out.push_back(d);
  }
  return out;
}

bool Clipboard_HasText() {
  if (g_headless) return !g_headlessClipboard.empty();
  return SDL_HasClipboardText() == SDL_TRUE;
}

std::string Clipboard_GetText() {
  if (g_headless) return g_headlessClipboard;
  char* text = SDL_GetClipboardText();
  std::string out = text ? text : "";
  SDL_free(text);
  return out;
}

bool Clipboard_SetText(const std::string& text) {
  if (g_headless) {
    g_headlessClipboard = text;
    return true;
  }
  return SDL_SetClipboardText(text.c_str()) == 0;
}

void Window_ShowMessageBox(const std::string& caption, const std::string& text) {
  if (g_headless || SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_INFORMATION, caption.c_str(), text.c_str(), nullptr) != 0) {
    Log("%s: %s\n", caption.c_str(), text.c_str());
  }
}

int32_t Window_RunModalDialog(const std::string& caption, const std::string& text,
                              const std::vector<ModalButton>& buttons) {
  if (g_headless || buttons.empty()) return -1;
  std::vector<SDL_MessageBoxButtonData> data;
  data.reserve(buttons.size());
  for (const ModalButton& b : buttons) {
    SDL_MessageBoxButtonData d{};
    if (b.isDefault) d.flags |= SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT;
    if (b.isEscape) d.flags |= SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT;
    d.buttonid = b.id;
    d.text = b.label.c_str();
    data.push_back(d);
  }
  SDL_MessageBoxData box{};
  box.flags = SDL_MESSAGEBOX_ERROR | SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT;
  box.window = nullptr;  // no owner: the game window may be the one in trouble
  box.title = caption.c_str();
  box.message = text.c_str();
  box.numbuttons = static_cast<int>(data.size());
  box.buttons = data.data();
  int chosen = -1;
  if (SDL_ShowMessageBox(&box, &chosen) != 0) {
    Log("Window: the dialog could not be shown (%s)\n", SDL_GetError());
    return -1;
  }
  return chosen;
}

void Window_GetGlobalMouse(int32_t* x, int32_t* y) {
  if (g_headless) {
    *x = g_headlessCursorX;
    *y = g_headlessCursorY;
    return;
  }
  int gx = 0, gy = 0;
  SDL_GetGlobalMouseState(&gx, &gy);
  *x = gx;
  *y = gy;
}

void Window_WarpGlobalMouse(int32_t x, int32_t y) {
  if (g_headless) {
    g_headlessCursorX = x;
    g_headlessCursorY = y;
    return;
  }
  SDL_WarpMouseGlobal(x, y);
}

// ---------------------------------------------------------------------------
// Native handle
// ---------------------------------------------------------------------------

void* Window_NativeHandle(PlatformWindow* window) {
  SdlWindow* sdl = dynamic_cast<SdlWindow*>(window);
  if (sdl == nullptr) return nullptr;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(sdl->Sdl(), &info) != SDL_TRUE) return nullptr;
  switch (info.subsystem) {
#if defined(SDL_VIDEO_DRIVER_X11)
    case SDL_SYSWM_X11:
      return reinterpret_cast<void*>(static_cast<uintptr_t>(info.info.x11.window));
#endif
#if defined(SDL_VIDEO_DRIVER_WAYLAND)
    case SDL_SYSWM_WAYLAND:
      return info.info.wl.surface;
#endif
    default:
      return nullptr;
  }
}
