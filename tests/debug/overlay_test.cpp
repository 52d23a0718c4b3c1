// The debug overlay's frame passes, masks, timing bars, back ends and fonts,
// driven through the graphics layer's frame over a recording device.
#include <imgui.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corelib/builtin_call.h"
#include "debug/overlay/overlay_backend.h"
#include "debug/overlay_fixture.h"
#include "gfx/vertex_batch.h"
#include "support/test_values.h"

namespace {

using namespace testvalues;

class OverlayTest : public OverlayFixture {};

std::vector<std::string> WindowNames() {
  std::vector<std::string> names;
  for (VDDebugWindowBase* w = DebugOverlay_Windows(); w != nullptr; w = w->next) names.push_back(w->name);
  return names;
}

TEST_F(OverlayTest, HiddenOverlayStartsOneGuiFrameAndKeepsItOpen) {
  Frame();
  EXPECT_TRUE(DebugOverlay_ImGuiInitialised());
  EXPECT_EQ(WindowNames(), (std::vector<std::string>{"FPS", "Log", "Audio", "Memory", "Texture Groups", "Texture",
                                                     "FlexPanel", "DebugView"}));
  Frame();
  Frame();
  EXPECT_EQ(DebugOverlay_ImGuiFramesStarted(), 1);
  EXPECT_TRUE(DebugOverlay_ImGuiFrameOpen());
  EXPECT_FALSE(DebugOverlay_WantsKeyboard());
  EXPECT_FALSE(DebugOverlay_WantsMouse());

  // Shown, every frame is drawn and a new GUI frame starts with the next one.
  DebugOverlay_Mask() = kOverlayShown | kOverlayBitFps;
  Frame();
  EXPECT_FALSE(DebugOverlay_ImGuiFrameOpen());
  Frame();
  Frame();
  EXPECT_EQ(DebugOverlay_ImGuiFramesStarted(), 3);
}

// How the switches decide whether a frame is drawn, and which bits survive.
struct MaskCase {
  const char* name;
  std::function<void()> act;
  bool drawn;
  uint32_t mask;
  uint32_t collapsedFps;  // the FPS bit of the collapsed mask
};

TEST_F(OverlayTest, MaskSwitchesDecideWhatIsDrawn) {
  using builtincall::Call;
  Misc_RegisterBuiltins();
  const MaskCase cases[] = {
      {"show", [] { Call("show_debug_overlay", {Bool(1)}); }, true, kOverlayShown | kOverlayBitFps, kOverlayBitFps},
      {"show expanded", [] { Call("show_debug_overlay", {Bool(1), Bool(0)}); }, true, kOverlayShown | kOverlayBitFps,
       0},
      {"hide keeps windows",
       [] {
         Call("show_debug_overlay", {Bool(1)});
         Call("show_debug_log", {Bool(1)});
         Call("show_debug_overlay", {Bool(0)});
       },
       false, kOverlayBitFps | kOverlayBitLog, kOverlayBitFps},
      {"log off hides all",
       [] {
         Call("show_debug_overlay", {Bool(1)});
         Call("show_debug_log", {Bool(0)});
       },
       false, kOverlayBitFps, kOverlayBitFps},
      {"draw event off",
       [] {
         Call("show_debug_overlay", {Bool(1)});
         DrawEnabled() = false;
       },
       false, kOverlayShown | kOverlayBitFps, kOverlayBitFps},
  };
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.name);
    Misc_ResetState();
    DrawEnabled() = true;
    DebugOverlay_ResetForTests();
    DebugOverlay_SetSettingsFile(nullptr);
    c.act();
    Frame();
    EXPECT_EQ(!DebugOverlay_ImGuiFrameOpen(), c.drawn);
    EXPECT_EQ(DebugOverlay_Mask(), c.mask);
    EXPECT_EQ(DebugOverlay_CollapsedMask() & kOverlayBitFps, c.collapsedFps);
  }
  DrawEnabled() = true;
  Call("show_debug_overlay", {Bool(1), Kind(kValueUndefined), Num(10)});
  EXPECT_EQ(Misc_DebugOverlay().scale, 4.0f);
  Call("show_debug_overlay", {Bool(1), Kind(kValueUndefined), Num(0.2)});
  EXPECT_EQ(Misc_DebugOverlay().scale, 0.5f);
}

TEST_F(OverlayTest, TimingBarsArePooledAndTheExtraOnesDropped) {
  GR_D3D_BeginFrame();
  for (int i = 0; i < kOverlayMaxBars + 10; ++i) DebugOverlay_TimingBegin(0xFF00FF00u, "bar");
  int count = 0;
  const DebugOverlay_TimingBar* bars = DebugOverlay_Bars(&count);
  EXPECT_EQ(count, kOverlayMaxBars);
  EXPECT_STREQ(bars[0].label, "Total");
  EXPECT_EQ(bars[0].colour, kOverlayTotalBarColour);
  for (int i = 0; i < kOverlayMaxBars + 20; ++i) DebugOverlay_TimingEnd();  // more ends than begins
  GR_D3D_EndFrame(false);
  // A stage bar outside any frame begins the frame first.
  DebugOverlay_TimingBegin(0xFF0000FFu, "Update");
  DebugOverlay_TimingEnd();
  bars = DebugOverlay_Bars(&count);
  EXPECT_EQ(count, 2);
  EXPECT_STREQ(bars[1].label, "Update");
  EXPECT_GE(bars[1].end, bars[1].start);
  GR_D3D_EndFrame(false);
}

// ---------------------------------------------------------------- renderer

struct Captured {
  float maxX = 0, maxY = 0;
  int vertices = 0;
  std::vector<uint32_t> cullModes;  // the cull mode in force at each batch drawn
};
Captured g_captured;
void Observe(int32_t kind, uint32_t format, const uint8_t* vertices, int32_t count) {
  if (kind != PR_TRIANGLELIST || format != kBuiltinStride24) return;
  const auto* v = reinterpret_cast<const Vertex24*>(vertices);
  for (int32_t i = 0; i < count; ++i) {
    g_captured.maxX = std::max(g_captured.maxX, v[i].x);
    g_captured.maxY = std::max(g_captured.maxY, v[i].y);
  }
  g_captured.vertices += count;
  g_captured.cullModes.push_back(RenderState().GetState(RS_CULLMODE));
}

// Draws one frame of a fixed GUI window at (10, 10) of 100 by 50 units.
void DrawBoxFrame(OverlayFixture* f) {
  f->Frame([] {
    ImGui::SetNextWindowPos(ImVec2(10, 10));
    ImGui::SetNextWindowSize(ImVec2(100, 50));
    ImGui::Begin("probe", nullptr, ImGuiWindowFlags_NoSavedSettings);
    ImGui::TextUnformatted("x");
    ImGui::End();
  });
}

TEST_F(OverlayTest, RendererScalesOneScissorPerCommandAndRestoresStates) {
  DebugOverlay_Mask() = kOverlayShown;
  Frame();  // opens the first GUI frame and draws the menu bar
  const uint32_t gameCull = RenderState().GetState(RS_CULLMODE);
  for (float scale : {1.0f, 2.0f}) {
    SCOPED_TRACE(scale);
    Misc_DebugOverlay().scale = scale;
    Frame();  // the display size follows the new scale from the next GUI frame
    RenderStateManager& rs = RenderState();
    // The game may leave culling on; the overlay's quads would then vanish
    // wherever their winding faces away.
    rs.SetState(RS_CULLMODE, 2);
    const uint32_t cull = rs.GetState(RS_CULLMODE), ztest = rs.GetState(RS_ZTESTENABLE);
    const uint32_t fog = rs.GetState(RS_FOGENABLE), light = rs.GetState(RS_LIGHTING);
    const int depth = rs.Depth();
    g_captured = Captured{};
    VertexBuilder_SetObserver(Observe);
    Recording()->ClearCalls();
    DrawBoxFrame(this);
    VertexBuilder_SetObserver(nullptr);
    EXPECT_FLOAT_EQ(ImGui::GetIO().DisplaySize.x, kW / scale);
    // The menu bar spans the whole display, so it covers the window at any
    // scale; the probe's bottom edge at 60 units lies at 60 * scale pixels.
    EXPECT_NEAR(g_captured.maxX, float(kW), 2.0f);
    EXPECT_NEAR(g_captured.maxY, 61.0f * scale, 0.5f);  // 60 and the 1-unit edge fringe
    ASSERT_FALSE(g_captured.cullModes.empty());
    for (uint32_t mode : g_captured.cullModes) EXPECT_EQ(mode, 0u);  // no culling while drawn
    int commands = 0;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int n = 0; n < data->CmdListsCount; ++n) commands += data->CmdLists[n]->CmdBuffer.Size;
    // One scissor per drawn command, and the whole window set back at the end.
    EXPECT_EQ(Recording()->Count("RSSetScissor"), commands + 1);
    EXPECT_EQ(rs.GetState(RS_CULLMODE), cull);
    EXPECT_EQ(rs.GetState(RS_ZTESTENABLE), ztest);
    EXPECT_EQ(rs.GetState(RS_FOGENABLE), fog);
    EXPECT_EQ(rs.GetState(RS_LIGHTING), light);
    EXPECT_EQ(rs.GetState(RS_ALPHABLENDENABLE), 1u);
    EXPECT_EQ(rs.Depth(), depth);
  }
  RenderState().SetState(RS_CULLMODE, gameCull);
}

TEST_F(OverlayTest, VirtualKeysMapToOverlayKeys) {
  const struct {
    int32_t vk;
    int32_t key;
  } cases[] = {
      {'A', kOverlayKeyA},      {'Z', kOverlayKeyA + 25},  {'0', kOverlayKey0},       {'9', kOverlayKey0 + 9},
      {0x70, kOverlayKeyF1},    {0x7B, kOverlayKeyF1 + 11}, {0x7C, kOverlayKeyNone},    {96, kOverlayKeyPad0},
      {105, kOverlayKeyPad0 + 9}, {106, kOverlayKeyPadMultiply}, {108, kOverlayKeyNone}, {111, kOverlayKeyPadDivide},
      {44, kOverlayKeyPrintScreen}, {19, kOverlayKeyPause}, {16, kOverlayKeyNone},      {17, kOverlayKeyNone},
      {18, kOverlayKeyNone},    {20, kOverlayKeyNone},      {144, kOverlayKeyNone},     {145, kOverlayKeyNone},
      {93, kOverlayKeyNone},    {91, kOverlayKeyLeftSuper}, {165, kOverlayKeyRightAlt}, {186, kOverlayKeySemicolon},
      {192, kOverlayKeyGrave},  {222, kOverlayKeyApostrophe}, {13, kOverlayKeyEnter},    {27, kOverlayKeyEscape},
  };
  for (const auto& c : cases) EXPECT_EQ(DebugOverlay_VirtualKeyToImGuiKey(c.vk), c.key) << c.vk;
}

TEST_F(OverlayTest, PadSticksPassTheDeadZoneAsDirections) {
  Frame();
  const struct {
    float leftX;
    int navLeft;
  } cases[] = {{-0.5f, 1}, {-0.05f, 0}, {-0.1f, 0}, {0.5f, 0}};
  for (const auto& c : cases) {
    ImGuiIO& io = ImGui::GetIO();
    std::fill(std::begin(io.NavInputs), std::end(io.NavInputs), 0.0f);
    OverlayPadState pad;
    pad.leftX = c.leftX;
    DebugOverlay_FeedPad(pad);
    EXPECT_EQ(io.NavInputs[ImGuiNavInput_LStickLeft], float(c.navLeft)) << c.leftX;
  }
}

// ---------------------------------------------------------------- fonts

std::vector<uint8_t> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST_F(OverlayTest, QueuedFontsMergeNewestFirstAndSurviveRebuilds) {
  Frame();
  const std::vector<uint8_t> sans = ReadFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  const std::vector<uint8_t> mono = ReadFile("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf");
  ASSERT_FALSE(sans.empty());
  ASSERT_FALSE(mono.empty());
  DebugOverlay_Mask() = kOverlayShown;
  DebugOverlay_QueueFont(sans.data(), int32_t(sans.size()), 13, 0);
  DebugOverlay_QueueFont(mono.data(), int32_t(mono.size()), 15, -1);
  Frame();  // closes the open GUI frame
  Frame();  // the next GUI frame adds the fonts
  EXPECT_EQ(DebugOverlay_MergedFontSizes(), (std::vector<int32_t>{15, 13}));
  // A later addition rebuilds every font from bytes the atlas owns; one it
  // refuses is dropped with a log line and the others stay.
  const uint8_t junk[64] = {1, 2, 3};
  DebugOverlay_QueueFont(junk, int32_t(sizeof junk), 10, -1);
  DebugOverlay_QueueFont(sans.data(), int32_t(sans.size()), 11, 5);
  Frame();
  EXPECT_EQ(DebugOverlay_MergedFontSizes(), (std::vector<int32_t>{15, 13, 11}));
  EXPECT_TRUE(debug.Has("font of 64 bytes refused"));
  EXPECT_TRUE(DebugOverlay_HasFontTexture());
  DrawBoxFrame(this);
}

}  // namespace
