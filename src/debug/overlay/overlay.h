// The debug overlay: a tool layer drawn over the finished frame with the
// immediate-mode GUI library. This module owns the overlay's frame passes
// (begin, end), the built-in window list and their common base, the main menu,
// the frame's timing bars and the input questions the game's event passes ask.
//
// The visibility mask, the collapsed mask and the settings (scale, alpha,
// gamepad) live with the miscellaneous built-ins (Misc_DebugOverlay), which
// the show_debug_* built-ins write. Main thread only, inside the frame lock;
// the log buffer has its own lock (overlay_log.h).
#pragma once

#include <cstdint>

// Mask bits of the built-in windows (the shown bit is kOverlayOpen).
constexpr uint32_t kOverlayShown = 0x40000000u;
constexpr uint32_t kOverlayBitFps = 0x2;
constexpr uint32_t kOverlayBitLog = 0x4;
constexpr uint32_t kOverlayBitAudio = 0x10;
constexpr uint32_t kOverlayBitTextureGroups = 0x80;
constexpr uint32_t kOverlayBitDebugView = 0x100;
constexpr uint32_t kOverlayBitMemory = 0x200;
constexpr uint32_t kOverlayBitTexture = 0x400;
constexpr uint32_t kOverlayBitFlexPanel = 0x1000;

// Timing bars: a fixed pool per frame; record 0 is the frame's "Total" bar.
constexpr int kOverlayMaxBars = 1024;
constexpr uint32_t kOverlayTotalBarColour = 0xFF000080u;
// Microseconds shown by the full width of the FPS window's timing strip.
constexpr double kOverlayTimingScale = 66666.664;

struct DebugOverlay_TimingBar {
  int64_t start = 0;
  int64_t end = 0;
  uint32_t colour = 0;  // packed red in the low byte, alpha in the high byte
  const char* label = nullptr;
};

// What the overlay asks of the modules above it (installed by the runner's
// wiring). A null entry answers neutrally.
struct DebugOverlayHooks {
  bool (*drawEventEnabled)() = nullptr;          // draw_enable_drawevent; null: enabled
  int64_t (*lastFrameMicros)() = nullptr;        // the last frame's duration; null: 1/60 s
  // The game's version and name when a header is loaded; false otherwise.
  bool (*gameVersion)(int32_t version[4], const char** name) = nullptr;
};
void DebugOverlay_SetHooks(const DebugOverlayHooks& hooks);
const DebugOverlayHooks& DebugOverlay_GetHooks();

// The runner's own four-part version shown on the menu bar.
void DebugOverlay_SetRunnerVersion(int32_t major, int32_t minor, int32_t revision, int32_t build);

// Frame hooks of the graphics layer.
void DebugOverlay_Init();
void DebugOverlay_BeginFrame();
void DebugOverlay_EndFrame();
void DebugOverlay_Shutdown();

// Test seam: when the environment names kOverlayFixedClockEnv (read at init),
// every clock read of the timing bars advances kOverlayFixedClockStep
// microseconds and the GUI's time step is 1/60 s. The timing strip, the frame
// time plot, the frames-per-second figure and the text cursor's blinking then
// look the same in every run, so a picture of the overlay can be compared.
constexpr const char* kOverlayFixedClockEnv = "VDK_OVERLAY_FIXED_CLOCK";
constexpr int64_t kOverlayFixedClockStep = 500;
bool DebugOverlay_FixedClock();

// Timing bars around the frame's stages.
void DebugOverlay_TimingBegin(uint32_t colour, const char* label);
void DebugOverlay_TimingEnd();
// The bars recorded this frame (valid until the next begin) and the frame start.
const DebugOverlay_TimingBar* DebugOverlay_Bars(int* count);
int64_t DebugOverlay_FrameStart();
// 1,000,000 / the last "Total" bar's duration in microseconds.
float DebugOverlay_FramesPerSecond();

// Input questions of the game's event passes.
bool DebugOverlay_WantsKeyboard();
bool DebugOverlay_WantsMouse();
void DebugOverlay_AddInputCharacter(uint32_t code);

// Mask helpers.
uint32_t& DebugOverlay_Mask();
uint32_t& DebugOverlay_CollapsedMask();
bool DebugOverlay_IsShown();
// Creating any control, section or view shows the overlay with DebugView open.
void DebugOverlay_ShowDebugView();

// Whether the GUI context exists; the number of GUI frames started so far.
bool DebugOverlay_ImGuiInitialised();
int64_t DebugOverlay_ImGuiFramesStarted();
bool DebugOverlay_ImGuiFrameOpen();

// The settings file the GUI library keeps window placement in; "imgui.ini" by
// default, null for none (tests).
void DebugOverlay_SetSettingsFile(const char* path);

// Drops the GUI context, the windows and all overlay state (tests only; the
// running game never destroys the overlay).
void DebugOverlay_ResetForTests();

// The common base of the built-in windows; they form one list in menu order.
class VDDebugWindowBase {
 public:
  VDDebugWindowBase(const char* name, uint32_t bit);
  VDDebugWindowBase(const VDDebugWindowBase&) = delete;
  VDDebugWindowBase& operator=(const VDDebugWindowBase&) = delete;
  virtual ~VDDebugWindowBase();

  virtual bool RefreshOpen();
  virtual void PrepareFrame();
  virtual void Draw() = 0;
  virtual void AfterDraw() {}
  virtual bool RecordCollapsed();
  virtual void StoreOpen();

  VDDebugWindowBase* next = nullptr;
  char* name = nullptr;
  bool open = false;
  uint32_t bit = 0;
};

// The built-in window list (null before the first frame).
VDDebugWindowBase* DebugOverlay_Windows();
VDDebugWindowBase* DebugOverlay_FindWindow(const char* name);
