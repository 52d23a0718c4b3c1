// The debug overlay's frame passes, window list, menu and timing bars.
#include "debug/overlay/overlay.h"

#include <imgui.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/runner_state.h"
#include "corelib/misc_builtins.h"
#include "debug/overlay/overlay_backend.h"
#include "debug/overlay/overlay_log.h"
#include "debug/overlay/overlay_views.h"
#include "debug/overlay/overlay_windows.h"
#include "gfx/gpu_texture.h"
#include "gfx/vertex_batch.h"
#include "platform/os/os.h"

namespace {

// Drives the overlay through one frame. DebugOverlay_BeginFrame clears the timing records, creates
// the GUI context and window list when there are none, and opens a GUI frame;
// DebugOverlay_EndFrame closes the total bar and, if the overlay is shown, draws the menu and
// windows and renders them. The masks in Misc_DebugOverlay hold the lasting state: each window
// copies its open flag from them before drawing and writes it back afterwards. Timing calls
// between the two passes fill a pool of bars, with a stack for nesting.
DebugOverlayHooks g_hooks;
int32_t g_runnerVersion[4] = {0, 0, 0, 0};

DebugOverlay_TimingBar g_bars[kOverlayMaxBars];
// Points into g_bars. Every push takes a new bar record first, so the depth cannot pass g_barCount
// and the bar limit bounds this array too.
DebugOverlay_TimingBar* g_stack[kOverlayMaxBars];
int g_stackDepth = 0;
int g_barCount = 0;
int64_t g_frameStart = 0;
float g_fps = 0.0f;

bool g_frameBegun = false;
bool g_imguiInitialised = false;
// Set by ImGui::NewFrame and cleared after ImGui::Render. While the overlay is hidden the GUI
// frame stays open across game frames, and this flag stops a second NewFrame.
bool g_imguiFrameOpen = false;
int64_t g_imguiFrames = 0;
VDDebugWindowBase* g_windows = nullptr;

// The settings file name; the library keeps a pointer, so it lives here.
char g_settingsFile[512] = "imgui.ini";
bool g_settingsFileSet = true;

void CreateContext() {
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGui::StyleColorsDark();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = g_settingsFileSet ? g_settingsFile : nullptr;
  DebugOverlay_InstallBackends();
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableGamepad;
  DebugOverlay_LogInstall();
  g_imguiInitialised = true;
}

void DrawMainMenu() {
  if (!ImGui::BeginMainMenuBar()) return;
  DebugOverlayState& o = Misc_DebugOverlay();
  if (ImGui::BeginMenu("Debug")) {
    // The item toggles the window's own flag. The menu is drawn before the windows, so the choice
    // counts in the same frame, and StoreOpen carries it to the mask.
    for (VDDebugWindowBase* w = g_windows; w != nullptr; w = w->next) ImGui::MenuItem(w->name, nullptr, &w->open);
    ImGui::EndMenu();
  }
  if (ImGui::BeginMenu("Views")) {
    DebugOverlay_ViewsMenu();
    ImGui::EndMenu();
  }
  if (ImGui::BeginMenu("System")) {
    if (ImGui::BeginMenu("Scale")) {
      // Each mark is read as its item is drawn, after any earlier choice.
      static const struct {
        const char* label;
        float value;
      } kScales[] = {{"x0.5", 0.5f}, {"x1", 1.0f}, {"x2", 2.0f}, {"x3", 3.0f}, {"x4", 4.0f}};
      for (const auto& s : kScales) {
        // The lowest entry stands for everything at or below it: a scale of 0.25 marks x0.5, while
        // 1.5 marks nothing.
        const bool marked = s.value == 0.5f ? o.scale <= 0.5f : o.scale == s.value;
        if (ImGui::MenuItem(s.label, nullptr, marked)) o.scale = s.value;
      }
      ImGui::EndMenu();
    }
    if (ImGui::BeginMenu("Alpha")) {
      static const struct {
        const char* label;
        float value;
      } kAlphas[] = {{"0.5", 0.5f}, {"0.8", 0.8f}, {"1.0", 1.0f}};
      for (const auto& a : kAlphas) {
        const bool marked = a.value == 0.5f ? o.alpha <= 0.5f : o.alpha == a.value;
        if (ImGui::MenuItem(a.label, nullptr, marked)) o.alpha = a.value;
      }
      ImGui::EndMenu();
    }
    ImGui::EndMenu();
  }
  ImGui::SameLine(ImGui::GetWindowWidth() - 400.0f);
  ImGui::Text("Vandrel v%d.%d.%d.%d", g_runnerVersion[0], g_runnerVersion[1], g_runnerVersion[2],
              g_runnerVersion[3]);
  int32_t version[4];
  const char* name = nullptr;
  // The version array has no initial values, so it is read only when the hook reports success.
  if (g_hooks.gameVersion != nullptr && g_hooks.gameVersion(version, &name)) {
    ImGui::SameLine();
    ImGui::Text(" - v%d.%d.%d.%d %s", version[0], version[1], version[2], version[3], name != nullptr ? name : "");
  }
  ImGui::EndMainMenuBar();
}

bool g_fixedClock = false;
int64_t g_fixedNow = 0;

// With the fixed clock, time counts the reads made. A frame with one closed stage bar inside
// "Total" reads 500, 1000 (Total starts), 1500, 2000 and 2500 (Total ends), which gives a total of
// 1500 microseconds.
int64_t Now() {
  if (!g_fixedClock) return Timing_Time();
  g_fixedNow += kOverlayFixedClockStep;
  return g_fixedNow;
}

}  // namespace

bool DebugOverlay_FixedClock() { return g_fixedClock; }

void DebugOverlay_SetHooks(const DebugOverlayHooks& hooks) { g_hooks = hooks; }
const DebugOverlayHooks& DebugOverlay_GetHooks() { return g_hooks; }

void DebugOverlay_SetRunnerVersion(int32_t major, int32_t minor, int32_t revision, int32_t build) {
  g_runnerVersion[0] = major;
  g_runnerVersion[1] = minor;
  g_runnerVersion[2] = revision;
  g_runnerVersion[3] = build;
}

uint32_t& DebugOverlay_Mask() { return Misc_DebugOverlay().openWindows; }
uint32_t& DebugOverlay_CollapsedMask() { return Misc_DebugOverlay().minimised; }
bool DebugOverlay_IsShown() { return (DebugOverlay_Mask() & kOverlayShown) != 0; }
void DebugOverlay_ShowDebugView() { DebugOverlay_Mask() |= kOverlayShown | kOverlayBitDebugView; }

bool DebugOverlay_ImGuiInitialised() { return g_imguiInitialised; }
int64_t DebugOverlay_ImGuiFramesStarted() { return g_imguiFrames; }
bool DebugOverlay_ImGuiFrameOpen() { return g_imguiFrameOpen; }

void DebugOverlay_SetSettingsFile(const char* path) {
  g_settingsFileSet = path != nullptr;
  // A longer path is cut to 511 characters and a NUL. A null path leaves the stored name alone and
  // only turns saving off.
  if (path != nullptr) std::snprintf(g_settingsFile, sizeof g_settingsFile, "%s", path);
  if (g_imguiInitialised) ImGui::GetIO().IniFilename = g_settingsFileSet ? g_settingsFile : nullptr;
}

// ---------------------------------------------------------------- frame hooks

void DebugOverlay_Init() {
  // Only the variable's presence counts, so an empty value also turns the fixed clock on.
  g_fixedClock = os::GetEnv(kOverlayFixedClockEnv).has_value();
  g_stackDepth = 0;
  DebugOverlay_CreateScreenSpaceTexture();
}

void DebugOverlay_Shutdown() {}

void DebugOverlay_BeginFrame() {
  g_frameBegun = true;
  g_frameStart = Now();
  g_barCount = 0;
  g_stackDepth = 0;
  tswaps = 0;
  DebugOverlay_ResetBatchCount();

  // DebugOverlay_ResetForTests empties both the list and the context, so the next begin builds
  // them again here.
  if (g_windows == nullptr) {
    if (!g_imguiInitialised) CreateContext();
    g_windows = DebugOverlay_MakeWindows();
  }
  if (g_imguiInitialised && !g_imguiFrameOpen) {
    // Fonts, input and the font texture come before NewFrame, because NewFrame reads the display
    // size and time step and locks the atlas against changes.
    DebugOverlay_AddQueuedFonts();
    DebugOverlay_UpdatePlatformInput();
    if (!DebugOverlay_HasFontTexture()) DebugOverlay_CreateFontTexture();
    ImGui::NewFrame();
    g_imguiFrameOpen = true;
    ++g_imguiFrames;
  }
  // The bar count was reset above, so this takes record 0, which DebugOverlay_EndFrame relies on.
  // g_frameBegun is already set, so the call does not start another frame.
  DebugOverlay_TimingBegin(kOverlayTotalBarColour, "Total");
}

void DebugOverlay_EndFrame() {
  if (!g_frameBegun) DebugOverlay_BeginFrame();
  // The "Total" bar is the outermost; whatever stage bars were left open are
  // closed with it.
  if (g_barCount > 0) g_bars[0].end = Now();
  g_stackDepth = 0;
  const int64_t total = g_barCount > 0 ? g_bars[0].end - g_bars[0].start : 0;
  // A total of 20000 microseconds gives 50 frames per second; a total of zero gives 0 instead of a
  // division by zero.
  const float fps = total > 0 ? 1000000.0f / float(total) : 0.0f;

  const bool drawEvent = g_hooks.drawEventEnabled == nullptr || g_hooks.drawEventEnabled();
  if (g_imguiInitialised && DebugOverlay_IsShown() && drawEvent) {
    const float scale = Misc_DebugOverlay().scale;
    // The GUI is laid out in window size divided by scale, and the renderer multiplies by this
    // factor to get back to pixels.
    ImGui::GetIO().DisplayFramebufferScale = ImVec2(scale, scale);
    // Reading the mask before the menu lets changes made by the built-ins appear in its check
    // marks.
    for (VDDebugWindowBase* w = g_windows; w != nullptr; w = w->next) w->RefreshOpen();
    DrawMainMenu();
    for (VDDebugWindowBase* w = g_windows; w != nullptr; w = w->next) {
      if (!w->open) continue;
      w->PrepareFrame();
      w->Draw();
      w->AfterDraw();
    }
    ImGui::Render();
    DebugOverlay_RenderDrawData(ImGui::GetDrawData());
    g_imguiFrameOpen = false;
    // Closed windows are stored too, so that closing one clears its bit.
    for (VDDebugWindowBase* w = g_windows; w != nullptr; w = w->next) w->StoreOpen();
  }
  // Assigned after drawing, so windows drawn in this pass still see the previous frame's figure.
  g_fps = fps;
  g_DebugOverlayFrameRate = fps;
  g_frameBegun = false;
}

// ---------------------------------------------------------------- timing bars

void DebugOverlay_TimingBegin(uint32_t colour, const char* label) {
  if (!g_frameBegun) DebugOverlay_BeginFrame();
  if (g_barCount >= kOverlayMaxBars) return;
  DebugOverlay_TimingBar* bar = &g_bars[g_barCount++];
  bar->start = Now();
  // Until DebugOverlay_TimingEnd sets it, the bar reads as zero length instead of showing an end
  // left from an earlier frame.
  bar->end = bar->start;
  bar->colour = colour;
  bar->label = label;
  g_stack[g_stackDepth++] = bar;
}

void DebugOverlay_TimingEnd() {
  // A call with no open bar is ignored.
  if (g_stackDepth == 0) return;
  g_stack[--g_stackDepth]->end = Now();
}

const DebugOverlay_TimingBar* DebugOverlay_Bars(int* count) {
  *count = g_barCount;
  return g_bars;
}
int64_t DebugOverlay_FrameStart() { return g_frameStart; }
float DebugOverlay_FramesPerSecond() { return g_fps; }

// ---------------------------------------------------------------- input

bool DebugOverlay_WantsKeyboard() {
  // The capture flag can be left over from the last GUI frame, so a hidden overlay answers false
  // whatever it says.
  return g_imguiInitialised && DebugOverlay_IsShown() && ImGui::GetIO().WantCaptureKeyboard;
}
bool DebugOverlay_WantsMouse() {
  return g_imguiInitialised && DebugOverlay_IsShown() && ImGui::GetIO().WantCaptureMouse;
}
void DebugOverlay_AddInputCharacter(uint32_t code) {
  if (g_imguiInitialised) ImGui::GetIO().AddInputCharacter(code);
}

// ---------------------------------------------------------------- windows

VDDebugWindowBase::VDDebugWindowBase(const char* label, uint32_t maskBit) : bit(maskBit) {
  const size_t n = std::strlen(label);
  // The window owns a copy of the label, released with free in the destructor.
  name = static_cast<char*>(std::malloc(n + 1));
  std::memcpy(name, label, n + 1);
}
VDDebugWindowBase::~VDDebugWindowBase() { std::free(name); }

bool VDDebugWindowBase::RefreshOpen() {
  // The shown bit is masked out, or a window whose bit includes it would open with the overlay:
  // bit 0x40000100 against mask 0x40000004 gives 0, closed.
  open = (DebugOverlay_Mask() & bit & ~kOverlayShown) != 0;
  return open;
}

void VDDebugWindowBase::PrepareFrame() {
  // These settings apply to the next ImGui::Begin, so Draw must follow directly. ImGuiCond_Always
  // makes the mask win over the library's own state, so a collapse by the user lasts only if
  // RecordCollapsed stores it.
  ImGui::SetNextWindowCollapsed((DebugOverlay_CollapsedMask() & bit) != 0, ImGuiCond_Always);
  ImGui::SetNextWindowBgAlpha(Misc_DebugOverlay().alpha);
}

bool VDDebugWindowBase::RecordCollapsed() {
  // Asks about the current window, so this must be called between its Begin and End.
  const bool collapsed = ImGui::IsWindowCollapsed();
  if (collapsed) DebugOverlay_CollapsedMask() |= bit;
  else DebugOverlay_CollapsedMask() &= ~bit;
  return collapsed;
}

void VDDebugWindowBase::StoreOpen() {
  // Closing a window never clears the shown bit, so the overlay itself stays up.
  const uint32_t own = bit & ~kOverlayShown;
  if (open) DebugOverlay_Mask() |= own;
  else DebugOverlay_Mask() &= ~own;
}

VDDebugWindowBase* DebugOverlay_Windows() { return g_windows; }

VDDebugWindowBase* DebugOverlay_FindWindow(const char* name) {
  for (VDDebugWindowBase* w = g_windows; w != nullptr; w = w->next)
    if (std::strcmp(w->name, name) == 0) return w;
  return nullptr;
}

void DebugOverlay_ResetForTests() {
  DebugOverlay_ResetViews();
  while (g_windows != nullptr) {
    // Read before the delete, which frees the node that holds the link.
    VDDebugWindowBase* next = g_windows->next;
    delete g_windows;
    g_windows = next;
  }
  if (g_imguiInitialised) {
    DebugOverlay_ReleaseBackends();
    ImGui::DestroyContext();
  }
  DebugOverlay_LogUninstall();
  g_imguiInitialised = false;
  g_imguiFrameOpen = false;
  g_imguiFrames = 0;
  g_frameBegun = false;
  g_barCount = 0;
  g_stackDepth = 0;
  g_fps = 0.0f;
}
