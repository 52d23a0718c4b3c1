// What the Audio, Texture Groups, FlexPanel and Memory windows list for a
// known state (read from the text the GUI library logs while they draw), the
// flex-panel source's errors, the texture zoom region, "-debug" seeding the
// overlay's masks and the pad reader over the gamepad slots.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "audio/audio_test_util.h"
#include "audio/qzal.h"
#include "debug/overlay/overlay_backend.h"
#include "debug/overlay/overlay_windows.h"
#include "debug/overlay_fixture.h"
#include "gfx/texture_group.h"
#include "input/gamepad.h"
#include "platform/audio_device/audio_device.h"
#include "audio/output_device.h"
#include "runner/command_line.h"
#include "runner/module_wiring_overlay.h"
#include "uilayers/flex_registry.h"
#include "gfx/render_state.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool HasLineWith(const std::string& text, const std::string& a, const std::string& b = "") {
  for (const std::string& line : Lines(text))
    if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) return true;
  return false;
}

class OverlayBuiltinWindowsTest : public OverlayFixture {
 protected:
  // Draws two frames with the window open (the second shows what the first
  // set up) and returns what the second logged.
  std::string Show(uint32_t bit) {
    DebugOverlay_Mask() = kOverlayShown | bit;
    Frame();
    std::string text;
    DebugOverlay_CaptureWindowText(&text);
    Frame();
    DebugOverlay_CaptureWindowText(nullptr);
    return text;
  }
};

TEST_F(OverlayBuiltinWindowsTest, TextureGroupsListTheirStatusAndHideOnDemandGroups) {
  TextureGroup_Reset();
  const struct {
    const char* name;
    bool loaded, fetched;
  } groups[] = {{"hud", false, false},
                {"levels", true, false},
                {"music_art", true, true},
                {"__qz__lower", false, false},
                {"__QZ__Fonts", false, false}};
  for (const auto& g : groups) {
    int32_t id = -1;
    TextureGroupInfo* info = TextureGroup_Alloc(&id);
    ASSERT_NE(info, nullptr);
    TextureGroup_SetName(info, g.name);
    info->loaded = g.loaded;
    info->fetched = g.fetched;
  }
  const std::string text = Show(kOverlayBitTextureGroups);
  TextureGroup_Reset();
  EXPECT_TRUE(HasLineWith(text, "[x] Autoload textures")) << text;
  EXPECT_TRUE(HasLineWith(text, "Default Sprite : -1")) << text;
  const struct {
    const char* name;
    const char* status;
    const char* button;
  } rows[] = {{"hud", "Unloaded", "[ Load ]"},
              {"levels", "Loaded", "[ Unload ]"},
              {"music_art", "Fetched", "[ Unload ]"}};
  for (const auto& r : rows) {
    EXPECT_TRUE(HasLineWith(text, r.name, r.status)) << r.name << "\n" << text;
    EXPECT_TRUE(HasLineWith(text, r.name, r.button)) << r.name << "\n" << text;
  }
  EXPECT_FALSE(HasLineWith(text, "hud", "[ Unload ]")) << text;
  EXPECT_EQ(text.find("__qz__lower"), std::string::npos) << text;
  EXPECT_EQ(text.find("__QZ__Fonts"), std::string::npos) << text;
}

ALCdevice_struct* MakeAudioSink() { return new ALCdevice_testsink(AL_FORMAT_STEREO16, 2, 2, 48000); }

TEST_F(OverlayBuiltinWindowsTest, AudioListsOnlySourcesInAShownStateAndPlotsTheMix) {
  OutputDevice_SetFactory(MakeAudioSink);
  ASSERT_EQ(QZAL_Init(), AudioResult_Ok);
  auto* sink = static_cast<ALCdevice_testsink*>(AudioContext_GetCurrent()->GetDevice());
  static const float tone[64] = {0.5f, -0.25f};
  ALsource* playing = PlayTestSound(AL_FORMAT_MONO_FLOAT32, tone, sizeof tone, 48000);
  sink->Render(4);
  ALsource* waiting = PlayTestSound(AL_FORMAT_MONO_FLOAT32, tone, sizeof tone, 48000);
  {
    QZALLockGuard g(AudioContext_GetCurrent()->lock);
    AudioContext_GetCurrent()->FindBuffer(waiting->currentBuffer->id)->name = "snd_chime";
  }
  DebugOverlay_Mask() = kOverlayShown | kOverlayBitAudio;
  Frame();  // the first draw switches the library's debug signal on
  sink->Render(8);
  std::string text;
  DebugOverlay_CaptureWindowText(&text);
  Frame();
  DebugOverlay_CaptureWindowText(nullptr);
  const std::string playingId = std::to_string(playing->id), waitingId = std::to_string(waiting->id);
  QZAL_EngineSetDebugMode(false);
  QZAL_Quit();
  OutputDevice_SetFactory(nullptr);

  // 128 sources, of which only the playing and the waiting one are shown.
  int rows = 0;
  for (const std::string& line : Lines(text))
    if (line.find("none") != std::string::npos || line.find("snd_chime") != std::string::npos) ++rows;
  EXPECT_EQ(rows, 2) << text;
  // Positions in frames: 4 + 8 rendered for the first, 8 for the second.
  EXPECT_TRUE(HasLineWith(text, "| " + playingId + " ", "| none       | 0000000c")) << text;
  EXPECT_TRUE(HasLineWith(text, "| " + waitingId + " ", "| snd_chime  | 00000008")) << text;
  EXPECT_TRUE(HasLineWith(text, "source", "syncSource")) << text;
}

TEST_F(OverlayBuiltinWindowsTest, AudioWithoutAnEngineShowsAnEmptyTable) {
  const std::string text = Show(kOverlayBitAudio);
  EXPECT_TRUE(HasLineWith(text, "source", "numQueued")) << text;
  EXPECT_FALSE(HasLineWith(text, "none")) << text;
}

TEST_F(OverlayBuiltinWindowsTest, MemoryShowsTheCollectorAndItsGenerations) {
  const std::string text = Show(kOverlayBitMemory);
  EXPECT_TRUE(HasLineWith(text, "Allocated memory", "bytes")) << text;
  EXPECT_TRUE(HasLineWith(text, "GC Enabled")) << text;
  for (int g = 0; g < 5; ++g) EXPECT_TRUE(HasLineWith(text, "Generation " + std::to_string(g))) << text;
  EXPECT_TRUE(HasLineWith(text, "Force Collection")) << text;
}

std::vector<uint32_t> g_colours;
void ObserveColours(int32_t kind, uint32_t format, const uint8_t* vertices, int32_t count) {
  if (kind != PR_TRIANGLELIST || format != kBuiltinStride24) return;
  const auto* v = reinterpret_cast<const Vertex24*>(vertices);
  for (int32_t i = 0; i < count; ++i) g_colours.push_back(v[i].colour);
}

TEST_F(OverlayBuiltinWindowsTest, FlexPanelDrawsEachNodeOfTheDefaultSourceInItsColour) {
  const std::string text = Show(kOverlayBitFlexPanel);
  EXPECT_TRUE(HasLineWith(text, "ok")) << text;
  g_colours.clear();
  VertexBuilder_SetObserver(ObserveColours);
  Frame();
  VertexBuilder_SetObserver(nullptr);
  // Ten nodes take the first ten palette colours, depth first.
  const uint32_t palette[] = {0xFF808080u, 0xFF000080u, 0xFF008000u, 0xFF800000u, 0xFF008080u, 0xFF808000u,
                              0xFF800080u, 0xFFC0C0C0u, 0xFF0000C0u, 0xFF00C000u, 0xFFC00000u};
  for (int i = 0; i < 11; ++i)
    EXPECT_EQ(std::count(g_colours.begin(), g_colours.end(), palette[i]) >= 6, i < 10) << i;
  // The node table emptied under the open window: it draws on without it.
  FlexPanel_Shutdown();
  Frame();
  FlexPanel_Shutdown();
}

TEST(OverlayFlexSource, GoodSourcesReplaceTheNodeAndBadOnesKeepIt) {
  flex::Node* node = nullptr;
  ASSERT_EQ(DebugOverlay_BuildFlexNode(kOverlayDefaultFlexSource, &node), "");
  ASSERT_NE(node, nullptr);
  FlexPanel_CalculateLayout(node, 1920.0f, 1080.0f, flex::kLTR);
  float w = 0, h = 0;
  DebugOverlay_FlexExtent(node, &w, &h);
  EXPECT_EQ(w, 250.0f);
  EXPECT_EQ(h, 475.0f);
  const flex::Node* kept = node;

  const struct {
    const char* source;
    const char* status;  // a part of the error text
  } bad[] = {
      {"", "unexpected end of data"},
      {"{ \"width\": 10,", "unexpected end of data"},
      {"[1, 2]", "JSON object"},
      {"{ \"widht\": 10 }", "widht"},
      {"{ \"nodes\": 5 }", "'nodes'"},
  };
  for (const auto& c : bad) {
    const std::string status = DebugOverlay_BuildFlexNode(c.source, &node);
    EXPECT_NE(status.find(c.status), std::string::npos) << c.source << " -> " << status;
    EXPECT_EQ(node, kept) << c.source;
  }
  ASSERT_EQ(DebugOverlay_BuildFlexNode("{ \"width\": 30, \"height\": 20, \"nodes\": [ { \"left\": 25, "
                                       "\"position\": \"absolute\", \"width\": 40, \"height\": 5 } ] }",
                                       &node),
            "");
  EXPECT_NE(node, kept);
  FlexPanel_CalculateLayout(node, 1920.0f, 1080.0f, flex::kLTR);
  DebugOverlay_FlexExtent(node, &w, &h);
  EXPECT_EQ(w, 65.0f);  // the child reaches past its parent
  EXPECT_EQ(h, 20.0f);
  FlexPanel_Shutdown();
}

TEST(OverlayTextureZoom, TheRegionFollowsTheMouseInsideTheImage) {
  const struct {
    float mouseX, mouseY;
    int zoom;
    float u0, v0, u1, v1, side;
  } cases[] = {
      // 512 x 256 image at (100, 50); zoom 1: a 64-pixel region, 128-pixel tooltip.
      {356, 178, 1, (324 - 100) / 512.0f, (146 - 50) / 256.0f, (388 - 100) / 512.0f, (210 - 50) / 256.0f, 128},
      {100, 50, 1, 0, 0, 64 / 512.0f, 64 / 256.0f, 128},                           // kept inside at the top left
      {612, 306, 2, (612 - 32 - 100) / 512.0f, (306 - 32 - 50) / 256.0f, 1, 1, 256},  // and at the bottom right
      {356, 178, 5, (354 - 100) / 512.0f, (176 - 50) / 256.0f, (358 - 100) / 512.0f, (180 - 50) / 256.0f, 256},
  };
  for (const auto& c : cases) {
    const TextureZoom z = DebugOverlay_TextureZoom(100, 50, 512, 256, c.mouseX, c.mouseY, c.zoom);
    EXPECT_FLOAT_EQ(z.u0, c.u0) << c.mouseX << " " << c.zoom;
    EXPECT_FLOAT_EQ(z.v0, c.v0) << c.mouseX << " " << c.zoom;
    EXPECT_FLOAT_EQ(z.u1, c.u1) << c.mouseX << " " << c.zoom;
    EXPECT_FLOAT_EQ(z.v1, c.v1) << c.mouseX << " " << c.zoom;
    EXPECT_EQ(z.side, c.side) << c.zoom;
  }
}

TEST(OverlayWiring, DebugOnTheCommandLineOpensTheOverlayWithTheFpsWindow) {
  Misc_ResetState();
  Runner_ResetSettings();
  Runner_ParseCommandLine("game -debug");
  ModuleWiring_OverlaySeedMasks(Runner_Settings());
  EXPECT_TRUE(DebugOverlay_IsShown());
  EXPECT_EQ(DebugOverlay_Mask(), kOverlayShown | kOverlayBitFps);
  EXPECT_EQ(DebugOverlay_CollapsedMask(), kOverlayShown | kOverlayBitFps);

  Misc_ResetState();
  Runner_ResetSettings();
  Runner_ParseCommandLine("game");
  ModuleWiring_OverlaySeedMasks(Runner_Settings());
  EXPECT_FALSE(DebugOverlay_IsShown());
  Runner_ResetSettings();
  Misc_ResetState();
}

TEST(OverlayWiring, ThePadReaderTakesTheFirstConnectedPadOrTheOneAsked) {
  Gamepad_SetCount(3);
  for (int32_t slot : {0, 1, 2}) Gamepad_SetSlot(slot, new CGamepad(kGamepadFixedButtons, kGamepadFixedAxes));
  CGamepad* pad = Gamepad_Get(1);
  pad->SetConnected(true);
  // The fixed layout: d-pad left 2, start 4, back 5, A 12, Y 15; axes lx, ly, rx, ry.
  float buttons[kGamepadFixedButtons] = {};
  buttons[2] = buttons[4] = buttons[12] = buttons[15] = 1.0f;
  const float axes[kGamepadFixedAxes] = {-0.5f, 0.25f, 0.0f, 1.0f};
  pad->Update(buttons, axes);

  OverlayPadState s;
  ASSERT_TRUE(ModuleWiring_OverlayReadPad(-1, &s));
  EXPECT_TRUE(s.padLeft && s.start && s.face1 && s.face4);
  EXPECT_FALSE(s.select || s.face2 || s.face3 || s.padRight || s.shoulderL || s.triggerR || s.stickL);
  // Vertical axes read as scripts see them: up is negative.
  EXPECT_EQ(s.leftX, -0.5f);
  EXPECT_EQ(s.leftY, -0.25f);
  EXPECT_EQ(s.rightX, 0.0f);
  EXPECT_EQ(s.rightY, -1.0f);
  EXPECT_TRUE(ModuleWiring_OverlayReadPad(1, &s));
  EXPECT_FALSE(ModuleWiring_OverlayReadPad(0, &s));   // there but not connected
  EXPECT_FALSE(ModuleWiring_OverlayReadPad(7, &s));   // no such slot
  pad->SetConnected(false);
  EXPECT_FALSE(ModuleWiring_OverlayReadPad(-1, &s));
  Gamepad_Shutdown();
}

}  // namespace

namespace {

// What the texture view drew: the image's batch (its corners and the states
// it was drawn with) and the checkerboard's squares inside the image.
struct TextureViewDraw {
  bool imageSeen = false;
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  uint32_t magFilter = 99, minFilter = 99, srcBlend = 0, destBlend = 0, srcBlendAlpha = 0, destBlendAlpha = 0;
  std::vector<Vertex24> others;  // every other vertex
  // The blend of the first batch, and of the first one after the image.
  uint32_t firstBlend[2] = {0, 0}, nextBlend[2] = {0, 0};
  int batches = 0;
  bool nextSeen = false;
};
TextureViewDraw g_view;

void ObserveTextureView(int32_t kind, uint32_t format, const uint8_t* vertices, int32_t count) {
  if (kind != PR_TRIANGLELIST || format != kBuiltinStride24) return;
  const auto* v = reinterpret_cast<const Vertex24*>(vertices);
  // The image is one quad whose corners map the whole texture.
  const bool image = count == 6 && std::all_of(v, v + 6, [](const Vertex24& p) {
                       return (p.u == 0.0f || p.u == 1.0f) && (p.v == 0.0f || p.v == 1.0f);
                     });
  RenderStateManager& rs = RenderState();
  if (!image) {
    g_view.others.insert(g_view.others.end(), v, v + count);
    const uint32_t blend[2] = {rs.GetState(RS_SRCBLEND), rs.GetState(RS_DESTBLEND)};
    if (g_view.batches++ == 0) std::copy(blend, blend + 2, g_view.firstBlend);
    if (g_view.imageSeen && !g_view.nextSeen) {
      g_view.nextSeen = true;
      std::copy(blend, blend + 2, g_view.nextBlend);
    }
    return;
  }
  g_view.imageSeen = true;
  g_view.x0 = std::min({v[0].x, v[1].x, v[2].x, v[3].x, v[4].x, v[5].x});
  g_view.x1 = std::max({v[0].x, v[1].x, v[2].x, v[3].x, v[4].x, v[5].x});
  g_view.y0 = std::min({v[0].y, v[1].y, v[2].y, v[3].y, v[4].y, v[5].y});
  g_view.y1 = std::max({v[0].y, v[1].y, v[2].y, v[3].y, v[4].y, v[5].y});
  g_view.magFilter = rs.GetSamplerState(0, SS_MAGFILTER);
  g_view.minFilter = rs.GetSamplerState(0, SS_MINFILTER);
  g_view.srcBlend = rs.GetState(RS_SRCBLEND);
  g_view.destBlend = rs.GetState(RS_DESTBLEND);
  g_view.srcBlendAlpha = rs.GetState(RS_SRCBLENDALPHA);
  g_view.destBlendAlpha = rs.GetState(RS_DESTBLENDALPHA);
}

// Vertices of the given colour inside the image's area.
int CountInside(uint32_t colour) {
  int n = 0;
  for (const Vertex24& p : g_view.others)
    if (p.colour == colour && p.x >= g_view.x0 && p.x <= g_view.x1 && p.y >= g_view.y0 && p.y <= g_view.y1) ++n;
  return n;
}

TEST_F(OverlayBuiltinWindowsTest, TextureViewDrawsTheImageOverAGridWithPointFilteringThenRestores) {
  std::vector<uint8_t> pixels(64 * 32 * 4, 0x40);
  const int texture = GR_Texture_CreateFromPixels(64, 32, pixels.data(), pixels.size(), 6, 0);
  ASSERT_GE(texture, 0);
  DebugOverlay_Mask() = kOverlayShown | kOverlayBitTexture;
  Frame();
  OverlayTextureViewOptions& options = DebugOverlay_TextureViewOptions(DebugOverlay_FindWindow("Texture"));
  options.index = texture;
  // A window opened later lies on top, so it is drawn after the image.
  DebugOverlay_Mask() |= kOverlayBitMemory;
  Frame();
  RenderStateManager& rs = RenderState();
  for (bool alpha : {false, true}) {
    SCOPED_TRACE(alpha);
    options.drawAlpha = alpha;
    // A filter and blend the view must hand back as it found them.
    rs.SetSamplerState(0, SS_MAGFILTER, 1);
    rs.SetSamplerState(0, SS_MINFILTER, 1);
    rs.SetState(RS_SRCBLEND, 5);
    rs.SetState(RS_DESTBLEND, 6);
    g_view = TextureViewDraw{};
    VertexBuilder_SetObserver(ObserveTextureView);
    Frame();
    VertexBuilder_SetObserver(nullptr);
    ASSERT_TRUE(g_view.imageSeen);
    // 64 by 32 in a 500-pixel window: 256 by 128, eight by four 32-pixel squares.
    EXPECT_EQ(g_view.x1 - g_view.x0, 256.0f);
    EXPECT_EQ(g_view.y1 - g_view.y0, 128.0f);
    EXPECT_EQ(g_view.magFilter, 0u);
    EXPECT_EQ(g_view.minFilter, 0u);
    const uint32_t light = 0xFF808080u, dark = 0xFF202020u;
    EXPECT_EQ(CountInside(light), 16 * 6);
    EXPECT_EQ(CountInside(dark), 16 * 6);
    if (alpha) {
      EXPECT_EQ(CountInside(0xFFFFFFFFu), 6);  // the white backing
      EXPECT_EQ(g_view.srcBlend, 1u);          // zero
      EXPECT_EQ(g_view.destBlend, 5u);         // source alpha
      EXPECT_EQ(g_view.srcBlendAlpha, 1u);
      EXPECT_EQ(g_view.destBlendAlpha, 5u);
    } else {
      EXPECT_EQ(g_view.srcBlend, rs.GetState(RS_SRCBLEND));
    }
    // What the overlay draws next has its own blend back.
    ASSERT_TRUE(g_view.nextSeen);
    EXPECT_EQ(g_view.nextBlend[0], g_view.firstBlend[0]);
    EXPECT_EQ(g_view.nextBlend[1], g_view.firstBlend[1]);
    EXPECT_EQ(rs.GetSamplerState(0, SS_MAGFILTER), 1u);
    EXPECT_EQ(rs.GetSamplerState(0, SS_MINFILTER), 1u);
    EXPECT_EQ(rs.GetState(RS_SRCBLEND), 5u);
    EXPECT_EQ(rs.GetState(RS_DESTBLEND), 6u);
  }
  GR_Texture_Free(texture);
}

}  // namespace
