// The overlay's back ends: the platform side feeds the GUI library the game
// window's size, time step, mouse, keyboard and gamepad once per started GUI
// frame; the renderer side turns its draw lists into triangles of the
// engine's immediate vertex batch, one scissor and one flush per command. Also
// the font additions that dbg_add_font_glyphs queues, the font texture and the
// screen-space drawing calls the virtual keys borrow. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

struct ImDrawData;
class GPUTexture;

// Keys as the overlay hands them to the GUI library (indices into its
// key-state array). kOverlayKeyNone: a virtual key the overlay ignores.
enum OverlayKey : int32_t {
  kOverlayKeyNone = -1,
  kOverlayKeyTab = 1, kOverlayKeyLeft, kOverlayKeyRight, kOverlayKeyUp, kOverlayKeyDown,
  kOverlayKeyPageUp, kOverlayKeyPageDown, kOverlayKeyHome, kOverlayKeyEnd, kOverlayKeyInsert,
  kOverlayKeyDelete, kOverlayKeyBackspace, kOverlayKeySpace, kOverlayKeyEnter, kOverlayKeyEscape,
  kOverlayKeyPrintScreen, kOverlayKeyPause,
  kOverlayKeyLeftShift, kOverlayKeyRightShift, kOverlayKeyLeftCtrl, kOverlayKeyRightCtrl,
  kOverlayKeyLeftAlt, kOverlayKeyRightAlt, kOverlayKeyLeftSuper, kOverlayKeyRightSuper,
  kOverlayKeyPad0,  // .. kOverlayKeyPad0 + 9
  kOverlayKeyPadMultiply = kOverlayKeyPad0 + 10, kOverlayKeyPadAdd, kOverlayKeyPadSubtract,
  kOverlayKeyPadDecimal, kOverlayKeyPadDivide,
  kOverlayKeySemicolon, kOverlayKeyEqual, kOverlayKeyComma, kOverlayKeyMinus, kOverlayKeyPeriod,
  kOverlayKeySlash, kOverlayKeyGrave, kOverlayKeyLeftBracket, kOverlayKeyBackslash,
  kOverlayKeyRightBracket, kOverlayKeyApostrophe,
  kOverlayKey0,                     // .. kOverlayKey0 + 9
  kOverlayKeyA = kOverlayKey0 + 10,  // .. kOverlayKeyA + 25
  kOverlayKeyF1 = kOverlayKeyA + 26, // .. kOverlayKeyF1 + 11
  kOverlayKeyCount = kOverlayKeyF1 + 12,
};

// The key a Windows virtual-key code maps to, or kOverlayKeyNone.
int32_t DebugOverlay_VirtualKeyToImGuiKey(int32_t vk);

// Registers both back ends with the current GUI context (names, flags, the
// key map) and drops them again.
void DebugOverlay_InstallBackends();
void DebugOverlay_ReleaseBackends();

// Feeds the platform input; called just before a GUI frame starts.
void DebugOverlay_UpdatePlatformInput();

// One gamepad as the overlay reads it: button states and the four axes.
struct OverlayPadState {
  bool start = false, select = false;
  bool face1 = false, face2 = false, face3 = false, face4 = false;
  bool padLeft = false, padRight = false, padUp = false, padDown = false;
  bool shoulderL = false, shoulderR = false, triggerL = false, triggerR = false;
  bool stickL = false, stickR = false;
  float leftX = 0, leftY = 0, rightX = 0, rightY = 0;
};
// Where the overlay reads pads from (installed with gamepad support): the pad
// at `index` (-1: the first connected); false when there is none.
using OverlayPadReader = bool (*)(int32_t index, OverlayPadState* out);
void DebugOverlay_SetPadReader(OverlayPadReader reader);
// An axis after the dead zone (values within 0.1 of centre count as 0).
float DebugOverlay_DeadZone(float axis);
// Sends one pad's state to the GUI library's navigation inputs.
void DebugOverlay_FeedPad(const OverlayPadState& pad);

// Renderer.
void DebugOverlay_RenderDrawData(ImDrawData* data);
void DebugOverlay_SetupRenderState();
// Vertex batches drawn since the frame began (for the FPS window's title).
void DebugOverlay_ResetBatchCount();
int32_t DebugOverlay_BatchCount();

// Fonts: requests queued by dbg_add_font_glyphs are merged into the default
// font at the next started GUI frame (newest first).
void DebugOverlay_QueueFont(const uint8_t* bytes, int32_t size, int32_t pixelSize, int32_t range);
void DebugOverlay_AddQueuedFonts();
bool DebugOverlay_CreateFontTexture();
bool DebugOverlay_HasFontTexture();
// Fonts merged so far (accepted ones only), oldest first: their pixel sizes.
std::vector<int32_t> DebugOverlay_MergedFontSizes();

// Screen-space drawing over the overlay's state and texture.
void DebugOverlay_CreateScreenSpaceTexture();
void DebugOverlay_BeginScreenSpace();
void DebugOverlay_EndScreenSpace();
