// The overlay's platform and renderer back ends, fonts and screen space.
#include "debug/overlay/overlay_backend.h"

#include <imgui.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/console.h"
#include "corelib/misc_builtins.h"
#include "debug/overlay/overlay.h"
#include "gfx/builtin_image_table.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/gpu_texture.h"
#include "gfx/matrix.h"
#include "gfx/readback.h"
#include "gfx/render_state.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "input/io_state.h"

namespace {

// Sampler stage the overlay's screen-space texture is bound to.
constexpr int kOverlayStage = 0;
// Render-state values: no culling, source-alpha blending.
constexpr uint32_t kCullNone = 0;
// Largest vertex run written in one allocation: whole triangles.
constexpr int32_t kMaxRun = (VertexBuilder_GetMaxVertices() / 3) * 3;

// Joins the GUI library to the engine's input, textures and vertex builder. Before a GUI frame
// starts, queued fonts are merged into the atlas and the window size, time step, mouse, keys and
// pad are copied into the library's input record. After it ends, DebugOverlay_RenderDrawData turns
// the draw lists into triangles with their own scissor rectangles and puts the engine's matrices
// and render states back. A separate begin and end pair sets up the same window-sized space for
// direct drawing with the overlay texture.
OverlayPadReader g_padReader = nullptr;
// The builder's batch count at the last reset; DebugOverlay_BatchCount returns the difference from
// it.
int32_t g_batchBase = 0;
int g_fontTextureIndex = -1;
GPUTexture* g_screenSpaceTexture = nullptr;
Matrix4 g_savedMatrices[3];
// Kept apart from g_savedMatrices so that rendering GUI data between the screen-space begin and
// end does not overwrite the matrices held here. There is one set, so the pair must not be nested.
Matrix4 g_screenSavedMatrices[3];

struct FontRequest {
  std::vector<uint8_t> bytes;
  int32_t pixelSize = 8;
  // Any value outside 0 to 7, such as this one, selects the library's default glyph ranges.
  int32_t range = -1;
};
std::vector<FontRequest> g_queued;  // newest last
// The bytes are kept after merging because each atlas rebuild clears everything and adds all these
// fonts again.
std::vector<FontRequest> g_merged;  // accepted fonts, oldest first

struct VkMapping {
  int32_t vk;
  int32_t key;
};

// A font file the atlas can take: a TrueType/OpenType header or a collection.
bool LooksLikeFont(const std::vector<uint8_t>& b) {
  // Twelve bytes cover the fixed header of a TrueType or OpenType file. The comparisons below read
  // the first four, so a shorter array must be turned away first.
  if (b.size() < 12) return false;
  static const uint8_t kTrue[4] = {0, 1, 0, 0};
  return std::memcmp(b.data(), kTrue, 4) == 0 || std::memcmp(b.data(), "true", 4) == 0 ||
         std::memcmp(b.data(), "OTTO", 4) == 0 || std::memcmp(b.data(), "ttcf", 4) == 0;
}

// The atlas keeps the returned pointer and reads it during Build, so the Greek table is static. A
// zero ends each list of first and last code points.
const ImWchar* GlyphRanges(ImFontAtlas* atlas, int32_t range) {
  // The library of this version has no Greek table: Basic Latin, Latin-1
  // and the Greek and Coptic block.
  static const ImWchar kGreek[] = {0x0020, 0x00FF, 0x0370, 0x03FF, 0};
  switch (range) {
    case 0: return kGreek;
    case 1: return atlas->GetGlyphRangesKorean();
    case 2: return atlas->GetGlyphRangesJapanese();
    case 3: return atlas->GetGlyphRangesChineseFull();
    case 4: return atlas->GetGlyphRangesChineseSimplifiedCommon();
    case 5: return atlas->GetGlyphRangesCyrillic();
    case 6: return atlas->GetGlyphRangesThai();
    case 7: return atlas->GetGlyphRangesVietnamese();
    default: return atlas->GetGlyphRangesDefault();
  }
}

// Rebuilds the atlas from the default font and the merged fonts. The atlas
// owns a copy of each font's bytes, so nothing it reads can be freed under it.
bool BuildAtlas() {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  atlas->Clear();
  // Merge mode adds glyphs to the font before it, so the default font has to come first.
  atlas->AddFontDefault();
  for (const FontRequest& f : g_merged) {
    // The atlas releases this block with the library's own allocator, so it must come from
    // ImGui::MemAlloc. A fresh copy is needed on each rebuild because Clear frees the previous
    // one.
    void* copy = ImGui::MemAlloc(f.bytes.size());
    std::memcpy(copy, f.bytes.data(), f.bytes.size());
    ImFontConfig config;
    config.MergeMode = true;
    config.FontDataOwnedByAtlas = true;
    atlas->AddFontFromMemoryTTF(copy, int(f.bytes.size()), float(f.pixelSize), &config, GlyphRanges(atlas, f.range));
  }
  return atlas->Build();
}

// Makes one unit equal one window pixel, so vertices can be given in pixels. It does not save the
// current matrices; callers do that first.
void SetMatricesForWindow() {
  const float w = float(g_WindowWidth), h = float(g_WindowHeight);
  Matrix4 world, view, proj;
  Matrix_Identity(&world);
  Matrix_BuildScreenView(&view, &proj, 0.0f, 0.0f, w, h, 0.0f, GR_D3D_YFlipSign());
  GR_SetMatrices(&world, &view, &proj);
}

void SaveMatrices(Matrix4 out[3]) {
  GR_GetMatrix(MATRIX_WORLD, &out[0]);
  GR_GetMatrix(MATRIX_VIEW, &out[1]);
  GR_GetMatrix(MATRIX_PROJECTION, &out[2]);
}
void RestoreMatrices(const Matrix4 in[3]) { GR_SetMatrices(&in[0], &in[1], &in[2]); }

// Changes the current states without saving them, so callers push the render state beforehand.
void SetScreenStates() {
  RenderStateManager& rs = RenderState();
  rs.SetState(RS_CULLMODE, kCullNone);
  rs.SetState(RS_ZTESTENABLE, 0);
  rs.SetState(RS_LIGHTING, 0);
  rs.SetState(RS_FOGENABLE, 0);
  rs.SetState(RS_ALPHABLENDENABLE, 1);
}

}  // namespace

// ---------------------------------------------------------------- keys

int32_t DebugOverlay_VirtualKeyToImGuiKey(int32_t vk) {
  // Letters keep their order: 'C' becomes kOverlayKeyA + 2, the same index
  // DebugOverlay_InstallBackends gives ImGuiKey_C.
  if (vk >= 'A' && vk <= 'Z') return kOverlayKeyA + (vk - 'A');
  if (vk >= '0' && vk <= '9') return kOverlayKey0 + (vk - '0');
  // Function keys are contiguous as well: 0x74 becomes kOverlayKeyF1 + 4, which is F5.
  if (vk >= 0x70 && vk <= 0x7B) return kOverlayKeyF1 + (vk - 0x70);
  if (vk >= 96 && vk <= 105) return kOverlayKeyPad0 + (vk - 96);
  static const VkMapping kTable[] = {
      {9, kOverlayKeyTab},          {37, kOverlayKeyLeft},        {39, kOverlayKeyRight},
      {38, kOverlayKeyUp},          {40, kOverlayKeyDown},        {33, kOverlayKeyPageUp},
      {34, kOverlayKeyPageDown},    {36, kOverlayKeyHome},        {35, kOverlayKeyEnd},
      {45, kOverlayKeyInsert},      {46, kOverlayKeyDelete},      {8, kOverlayKeyBackspace},
      {32, kOverlayKeySpace},       {13, kOverlayKeyEnter},       {27, kOverlayKeyEscape},
      {44, kOverlayKeyPrintScreen}, {19, kOverlayKeyPause},       {106, kOverlayKeyPadMultiply},
      {107, kOverlayKeyPadAdd},     {109, kOverlayKeyPadSubtract}, {110, kOverlayKeyPadDecimal},
      {111, kOverlayKeyPadDivide},  {160, kOverlayKeyLeftShift},  {161, kOverlayKeyRightShift},
      {162, kOverlayKeyLeftCtrl},   {163, kOverlayKeyRightCtrl},  {164, kOverlayKeyLeftAlt},
      {165, kOverlayKeyRightAlt},   {91, kOverlayKeyLeftSuper},   {92, kOverlayKeyRightSuper},
      {186, kOverlayKeySemicolon},  {187, kOverlayKeyEqual},      {188, kOverlayKeyComma},
      {189, kOverlayKeyMinus},      {190, kOverlayKeyPeriod},     {191, kOverlayKeySlash},
      {192, kOverlayKeyGrave},      {219, kOverlayKeyLeftBracket}, {220, kOverlayKeyBackslash},
      {221, kOverlayKeyRightBracket}, {222, kOverlayKeyApostrophe},
  };
  for (const VkMapping& m : kTable)
    if (m.vk == vk) return m.key;
  // The generic modifier codes 16, 17 and 18 end here, since only the left and right variants are
  // mapped. DebugOverlay_UpdatePlatformInput reads the generic ones directly.
  return kOverlayKeyNone;
}

void DebugOverlay_InstallBackends() {
  ImGuiIO& io = ImGui::GetIO();
  io.BackendPlatformName = "imgui_impl_VD";
  io.BackendRendererName = "imgui_impl_vd_gfx";
  // The vertex offset flag lets the library put more vertices in one list than a 16-bit index can
  // reach. It holds only as long as the renderer adds cmd.VtxOffset.
  io.BackendFlags |= ImGuiBackendFlags_HasSetMousePos | ImGuiBackendFlags_RendererHasVtxOffset;
  io.KeyMap[ImGuiKey_Tab] = kOverlayKeyTab;
  io.KeyMap[ImGuiKey_LeftArrow] = kOverlayKeyLeft;
  io.KeyMap[ImGuiKey_RightArrow] = kOverlayKeyRight;
  io.KeyMap[ImGuiKey_UpArrow] = kOverlayKeyUp;
  io.KeyMap[ImGuiKey_DownArrow] = kOverlayKeyDown;
  io.KeyMap[ImGuiKey_PageUp] = kOverlayKeyPageUp;
  io.KeyMap[ImGuiKey_PageDown] = kOverlayKeyPageDown;
  io.KeyMap[ImGuiKey_Home] = kOverlayKeyHome;
  io.KeyMap[ImGuiKey_End] = kOverlayKeyEnd;
  io.KeyMap[ImGuiKey_Insert] = kOverlayKeyInsert;
  io.KeyMap[ImGuiKey_Delete] = kOverlayKeyDelete;
  io.KeyMap[ImGuiKey_Backspace] = kOverlayKeyBackspace;
  io.KeyMap[ImGuiKey_Space] = kOverlayKeySpace;
  io.KeyMap[ImGuiKey_Enter] = kOverlayKeyEnter;
  io.KeyMap[ImGuiKey_Escape] = kOverlayKeyEscape;
  // The key table has a single Enter entry, so the keypad's Enter shares it.
  io.KeyMap[ImGuiKey_KeyPadEnter] = kOverlayKeyEnter;
  // These six letters serve the text fields' shortcuts: select all, copy, paste, cut, redo and
  // undo.
  io.KeyMap[ImGuiKey_A] = kOverlayKeyA + 0;
  io.KeyMap[ImGuiKey_C] = kOverlayKeyA + 2;
  io.KeyMap[ImGuiKey_V] = kOverlayKeyA + 21;
  io.KeyMap[ImGuiKey_X] = kOverlayKeyA + 23;
  io.KeyMap[ImGuiKey_Y] = kOverlayKeyA + 24;
  io.KeyMap[ImGuiKey_Z] = kOverlayKeyA + 25;
}

void DebugOverlay_ReleaseBackends() {
  if (g_fontTextureIndex >= 0) GR_Texture_Free(g_fontTextureIndex);
  // A negative index makes DebugOverlay_HasFontTexture false, so the next frame begin creates the
  // texture again.
  g_fontTextureIndex = -1;
  g_queued.clear();
  g_merged.clear();
}

// ---------------------------------------------------------------- platform input

void DebugOverlay_SetPadReader(OverlayPadReader reader) { g_padReader = reader; }

// Values within 0.1 of zero, limits included, become 0; others pass unscaled, so 0.25 stays 0.25.
float DebugOverlay_DeadZone(float axis) { return axis >= -0.1f && axis <= 0.1f ? 0.0f : axis; }

void DebugOverlay_FeedPad(const OverlayPadState& pad) {
  float* nav = ImGui::GetIO().NavInputs;
  // Only presses are written. The library clears NavInputs at the end of its frame, so a release
  // needs no write.
  auto set = [nav](int input, bool down) {
    if (down) nav[input] = 1.0f;
  };
  set(ImGuiNavInput_Activate, pad.face1);
  set(ImGuiNavInput_Cancel, pad.face2);
  set(ImGuiNavInput_Menu, pad.face3);
  set(ImGuiNavInput_Input, pad.face4);
  set(ImGuiNavInput_DpadLeft, pad.padLeft);
  set(ImGuiNavInput_DpadRight, pad.padRight);
  set(ImGuiNavInput_DpadUp, pad.padUp);
  set(ImGuiNavInput_DpadDown, pad.padDown);
  set(ImGuiNavInput_FocusPrev, pad.shoulderL);
  set(ImGuiNavInput_FocusNext, pad.shoulderR);
  set(ImGuiNavInput_TweakSlow, pad.triggerL);
  set(ImGuiNavInput_TweakFast, pad.triggerR);
  // The stick moves as digital directions; the right stick also scrolls the
  // same way (the library of this version has one stick input).
  const float lx = DebugOverlay_DeadZone(pad.leftX), ly = DebugOverlay_DeadZone(pad.leftY);
  // With leftX at 0.05 and rightX at -0.6, the left stick falls to 0 and the right one alone sets
  // the left direction.
  const float rx = DebugOverlay_DeadZone(pad.rightX), ry = DebugOverlay_DeadZone(pad.rightY);
  set(ImGuiNavInput_LStickLeft, lx < 0 || rx < 0);
  set(ImGuiNavInput_LStickRight, lx > 0 || rx > 0);
  set(ImGuiNavInput_LStickUp, ly < 0 || ry < 0);
  set(ImGuiNavInput_LStickDown, ly > 0 || ry > 0);
}

void DebugOverlay_UpdatePlatformInput() {
  ImGuiIO& io = ImGui::GetIO();
  const DebugOverlayState& o = Misc_DebugOverlay();
  // A zero or negative scale counts as 1, which keeps the divisions below valid.
  const float scale = o.scale > 0 ? o.scale : 1.0f;
  // At scale 2 a window 1280 wide is 640 units wide, and the mouse at pixel 1000 is at unit 500.
  // Both use the same divisor so that clicks land on what is drawn.
  io.DisplaySize = ImVec2(float(g_WindowWidth) / scale, float(g_WindowHeight) / scale);
  const DebugOverlayHooks& hooks = DebugOverlay_GetHooks();
  // The fixed clock gives 0 on purpose, which leads to the constant 1/60 s step below.
  const int64_t micros = DebugOverlay_FixedClock()        ? 0
                         : hooks.lastFrameMicros != nullptr ? hooks.lastFrameMicros()
                                                            : 0;
  // The library refuses a time step of zero (the first frame has none).
  io.DeltaTime = micros > 0 ? float(double(micros) / 1000000.0) : 1.0f / 60.0f;

  io.MousePos = ImVec2(float(IO_GetMouseX()) / scale, float(IO_GetMouseY()) / scale);
  io.MouseDown[0] = IO_MouseButtonDown(1, 0) != 0;
  io.MouseDown[1] = IO_MouseButtonDown(2, 0) != 0;
  io.MouseDown[2] = IO_MouseButtonDown(3, 0) != 0;
  io.MouseWheel = IO_GetWheelDeltaY(0);
  io.MouseWheelH = IO_GetWheelDeltaX(0);

  for (int32_t vk = 0; vk < 256; ++vk) {
    const int32_t key = DebugOverlay_VirtualKeyToImGuiKey(vk);
    if (key == kOverlayKeyNone) continue;
    const bool down = IO_KeyDown(vk) != 0;
    if (down) {
      io.KeyCtrl = IO_KeyDown(17) != 0;
      io.KeyShift = IO_KeyDown(16) != 0;
      io.KeyAlt = IO_KeyDown(18) != 0;
      io.KeySuper = IO_KeyDown(91) != 0 || IO_KeyDown(92) != 0;
    }
    // Stored for released keys as well, because the array keeps its values from frame to frame.
    io.KeysDown[key] = down;
  }

  if (g_padReader != nullptr && o.gamepadInput) {
    OverlayPadState pad;
    if (g_padReader(o.gamepadIndex, &pad)) {
      DebugOverlay_FeedPad(pad);
      // The library takes pad navigation only when this flag and the NavEnableGamepad setting are
      // both on. Clearing it below drops pad navigation when the reader reports no pad.
      io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    } else {
      io.BackendFlags &= ~ImGuiBackendFlags_HasGamepad;
    }
  }
}

// ---------------------------------------------------------------- renderer

void DebugOverlay_ResetBatchCount() { g_batchBase = VertexBuilder_Stats().batches; }
int32_t DebugOverlay_BatchCount() { return VertexBuilder_Stats().batches - g_batchBase; }

// Saves the engine's matrices but not its render states. The caller pushes those first and
// restores both afterwards, as DebugOverlay_RenderDrawData does.
void DebugOverlay_SetupRenderState() {
  SaveMatrices(g_savedMatrices);
  SetMatricesForWindow();
  SetScreenStates();
}

void DebugOverlay_RenderDrawData(ImDrawData* data) {
  if (data == nullptr) return;
  const ImVec2 scale = data->FramebufferScale;
  // A window with no area, such as a minimised one, has nothing to draw, and returning here leaves
  // all state untouched.
  if (data->DisplaySize.x * scale.x <= 0 || data->DisplaySize.y * scale.y <= 0) return;
  // Vertices already queued by the game must be drawn under the game's states, so they go out
  // before anything changes.
  VertexBuilder_Flush();
  RenderState().PushState();
  DebugOverlay_SetupRenderState();
  const ImVec2 origin = data->DisplayPos;
  for (int n = 0; n < data->CmdListsCount; ++n) {
    const ImDrawList* list = data->CmdLists[n];
    const ImDrawVert* vertices = list->VtxBuffer.Data;
    const ImDrawIdx* indices = list->IdxBuffer.Data;
    for (int c = 0; c < list->CmdBuffer.Size; ++c) {
      const ImDrawCmd& cmd = list->CmdBuffer[c];
      // This callback is a marker value and not a function, so it must be tested before the
      // general case that calls it. The matrices are set but not saved again, or the engine's own
      // would be lost.
      if (cmd.UserCallback == ImDrawCallback_ResetRenderState) {
        SetMatricesForWindow();
        SetScreenStates();
        continue;
      }
      if (cmd.UserCallback != nullptr) {
        cmd.UserCallback(list, &cmd);
        continue;
      }
      // The clip rectangle is in GUI units. With origin 0 and scale 2, a span from 10 to 110
      // becomes pixels 20 to 220, a width of 200.
      const float x0 = (cmd.ClipRect.x - origin.x) * scale.x, y0 = (cmd.ClipRect.y - origin.y) * scale.y;
      const float x1 = (cmd.ClipRect.z - origin.x) * scale.x, y1 = (cmd.ClipRect.w - origin.y) * scale.y;
      if (x1 <= x0 || y1 <= y0) continue;
      // The scissor applies at draw time, so the previous command's triangles must be flushed
      // before it moves.
      VertexBuilder_Flush();
      GR_D3D_SetScissor(int(x0), int(y0), int(x1 - x0), int(y1 - y0));
      GPUTexture* texture = static_cast<GPUTexture*>(cmd.TextureId);
      // Indices are relative to the command's vertex offset, not to the start of the list.
      const ImDrawVert* base = vertices + cmd.VtxOffset;
      const ImDrawIdx* idx = indices + cmd.IdxOffset;
      int32_t left = int32_t(cmd.ElemCount);
      while (left > 0) {
        // kMaxRun is a multiple of three, so splitting a long command never cuts a triangle in
        // two.
        const int32_t run = std::min(left, kMaxRun);
        auto* out = reinterpret_cast<Vertex24*>(VertexBuilder_Alloc(PR_TRIANGLELIST, texture, kBuiltinStride24, run));
        // When no space is given, the rest of this command is dropped and the next command is
        // tried.
        if (out == nullptr) break;
        // The builder receives no indices, so each index is expanded into a full vertex and shared
        // corners are written repeatedly.
        for (int32_t i = 0; i < run; ++i) {
          const ImDrawVert& v = base[idx[i]];
          out[i] = Vertex24{v.uv.x, v.uv.y, v.col, v.pos.x * scale.x, v.pos.y * scale.y, 0.0f};
        }
        idx += run;
        left -= run;
      }
    }
  }
  // The last command's vertices need the overlay's matrices and states, so they are drawn before
  // either is restored.
  VertexBuilder_Flush();
  RestoreMatrices(g_savedMatrices);
  RenderState().PopState(true);
  // Blending is switched on whatever value the pop brought back, so it is on when this pass ends.
  RenderState().SetState(RS_ALPHABLENDENABLE, 1);
  VertexBuilder_Flush();
  // The scissor ends as the whole window, not as the rectangle in force before the call.
  GR_D3D_SetScissor(0, 0, g_WindowWidth, g_WindowHeight);
}

// ---------------------------------------------------------------- fonts

void DebugOverlay_QueueFont(const uint8_t* bytes, int32_t size, int32_t pixelSize, int32_t range) {
  if (bytes == nullptr || size <= 0) return;
  FontRequest r;
  // The bytes are copied, so the caller may free its buffer as soon as this returns.
  r.bytes.assign(bytes, bytes + size);
  r.pixelSize = pixelSize;
  r.range = range;
  g_queued.push_back(std::move(r));
}

// Must run while no GUI frame is open, because the atlas is locked during one.
void DebugOverlay_AddQueuedFonts() {
  if (g_queued.empty()) return;
  // The newest request is merged first.
  while (!g_queued.empty()) {
    // If fonts 1 and 2 are waiting, 2 is merged first. Merging keeps a glyph that is already
    // present, so 2 wins where both have the same character, and the default font wins over both.
    FontRequest r = std::move(g_queued.back());
    g_queued.pop_back();
    if (!LooksLikeFont(r.bytes) || r.pixelSize <= 0) {
      g_pDebugConsole->Output("Debug overlay: font of %d bytes refused\n", int(r.bytes.size()));
      continue;
    }
    // Added before the build because BuildAtlas reads g_merged; a font that makes the build fail
    // is taken out again.
    g_merged.push_back(std::move(r));
    if (!BuildAtlas()) {
      g_pDebugConsole->Output("Debug overlay: font of %d bytes refused\n", int(g_merged.back().bytes.size()));
      g_merged.pop_back();
    }
  }
  // The last attempt may have failed and left the atlas with a refused font in it, so it is built
  // once more from the accepted ones.
  BuildAtlas();
  DebugOverlay_CreateFontTexture();
}

bool DebugOverlay_CreateFontTexture() {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas->GetTexDataAsRGBA32(&pixels, &width, &height);
  // The old texture goes first, whatever happens next. If creation fails the index stays negative
  // and a later frame begin tries again.
  if (g_fontTextureIndex >= 0) GR_Texture_Free(g_fontTextureIndex);
  g_fontTextureIndex = -1;
  if (pixels == nullptr || width <= 0 || height <= 0) return false;
  // Four bytes per pixel: a 512 by 64 atlas passes 131072 bytes.
  g_fontTextureIndex = GR_Texture_CreateFromPixels(width, height, pixels, size_t(width) * size_t(height) * 4, 6, 0);
  if (g_fontTextureIndex < 0) return false;
  // This pointer comes back as cmd.TextureId in each command that uses the font, where the
  // renderer casts it to GPUTexture.
  atlas->SetTexID(static_cast<ImTextureID>(GR_Texture_GetGPU(g_fontTextureIndex)));
  return true;
}

bool DebugOverlay_HasFontTexture() { return g_fontTextureIndex >= 0; }

std::vector<int32_t> DebugOverlay_MergedFontSizes() {
  std::vector<int32_t> sizes;
  for (const FontRequest& f : g_merged) sizes.push_back(f.pixelSize);
  return sizes;
}

// ---------------------------------------------------------------- screen space

void DebugOverlay_CreateScreenSpaceTexture() {
  // Made once; repeated calls to DebugOverlay_Init keep the existing texture.
  if (g_screenSpaceTexture == nullptr) g_screenSpaceTexture = EmbeddedImage_CreateTexture(kBuiltinImageOverlay);
}

// Each call needs a matching DebugOverlay_EndScreenSpace, which pops the state pushed here and
// restores the matrices. The flush first keeps earlier vertices out of the new space.
void DebugOverlay_BeginScreenSpace() {
  VertexBuilder_Flush();
  RenderState().PushState();
  SaveMatrices(g_screenSavedMatrices);
  SetMatricesForWindow();
  SetScreenStates();
  GR_D3D_SetTexture(kOverlayStage, g_screenSpaceTexture);
}

void DebugOverlay_EndScreenSpace() {
  // What was drawn since the begin may still be queued, and it needs the overlay's texture and
  // matrices, so it is flushed before they are undone.
  VertexBuilder_Flush();
  GR_D3D_SetTexture(kOverlayStage, nullptr);
  RestoreMatrices(g_screenSavedMatrices);
  RenderState().PopState(true);
  RenderState().SetState(RS_ALPHABLENDENABLE, 1);
}
