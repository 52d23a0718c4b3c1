// Wires the debug overlay into the graphics frame, the runner's frame stages
// and the input passes, and hands it what it shows of the runner and game.
#include "runner/module_wiring_overlay.h"

#include "corelib/misc_builtins.h"
#include "debug/overlay/overlay.h"
#include "debug/overlay/overlay_backend.h"
#include "debug/overlay/overlay_console.h"
#include "gfx/frame.h"
#include "input/gamepad.h"
#include "input/io_dispatch.h"
#include "input/io_state.h"
#include "runner/command_line.h"
#include "runner/frame.h"
#include "runner/header_chunk.h"
#include "runner/options.h"
#include "runner/wad.h"

#include <cstring>

#include "objects/object_class.h"

namespace {

// The frame hook passes the label first and the overlay takes the colour first, so this adapter
// swaps the two arguments.
void BarBegin(const char* label, uint32_t colour) { DebugOverlay_TimingBegin(colour, label); }
void BarEnd() { DebugOverlay_TimingEnd(); }

bool DrawEventEnabled() { return Frame_State().drawEnabled; }
int64_t LastFrameMicros() { return Frame_State().deltaTime; }

// Answers false, with both outputs unwritten, as long as no header is loaded. On success the name
// points into the header state's own string rather than a copy, so it holds only while that string
// is unchanged.
bool GameVersion(int32_t version[4], const char** name) {
  if (Header_State().header == nullptr) return false;
  const OptionsState& o = Options_State();
  version[0] = o.versionMajor;
  version[1] = o.versionMinor;
  version[2] = o.versionRevision;
  version[3] = o.versionBuild;
  *name = Header_State().gameName.c_str();
  return true;
}

// "-debug", "-audiodebug" and the options file's "Debug" key record their
// mask words in the settings before graphics start; the overlay's own masks
// start from them.
void OverlayInit() {
  // The masks are seeded on the first call only. A later call just runs DebugOverlay_Init, so
  // masks changed in the meantime are not overwritten by the start-up settings.
  static bool applied = false;
  if (!applied) {
    applied = true;
    ModuleWiring_OverlaySeedMasks(Runner_Settings());
  }
  DebugOverlay_Init();
}

// Completion sources of the Log window's command line.
void ForEachObjectName(void (*visit)(const char*, void*), void* context) {
  for (int32_t i = 0; i < Object_Count(); ++i) {
    // The lookup can give null for an index below the count, and an object may carry no name; both
    // are skipped and the walk goes on.
    const CObjectClass* object = Object_Lookup(i);
    if (object != nullptr && object->hasName) visit(object->name.c_str(), context);
  }
}

// Copying the bytes allows any alignment, which a cast to a uint32_t pointer would not. The value
// is taken in the machine's own byte order.
uint32_t ReadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The data file's strings: a count, then file offsets of (length, text, 0).
void ForEachDataString(void (*visit)(const char*, void*), void* context) {
  const uint8_t* table = Wad_StringTable();
  const uint8_t* image = Wad_Image();
  const uint64_t size = Wad_ImageSize();
  // The address tested is the one just past the count word, before that word is read.
  if (table == nullptr || image == nullptr || !Wad_ContainsPointer(table + 4)) return;
  const uint32_t count = ReadU32(table);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = table + 4 + uint64_t(i) * 4;
    // Later entries lie at higher addresses, so the first one outside the image ends the walk,
    // whatever the count claims.
    if (!Wad_ContainsPointer(entry + 4)) return;
    // Held in 64 bits so that the sums below cannot wrap: an offset of 0xFFFFFFFF plus 4 stays
    // above the image size, where 32-bit arithmetic would give 3 and pass. A bad offset skips only
    // its own string.
    const uint64_t offset = ReadU32(entry);
    if (offset + 4 > size) continue;
    // With an image of 100 bytes and an offset of 90, a length of 5 puts the terminator at byte
    // 99, which is accepted if it is zero; a length of 6 puts it at 100 and the string is skipped.
    const uint64_t length = ReadU32(image + offset);
    // The text and its terminator must lie inside the image.
    if (offset + 4 + length >= size || image[offset + 4 + length] != 0) continue;
    // The visitor gets a pointer into the image itself, not a copy.
    visit(reinterpret_cast<const char*>(image + offset + 4), context);
  }
}

}  // namespace

void ModuleWiring_OverlaySeedMasks(const RunnerSettings& settings) {
  // A non-zero word replaces the whole mask; it is not merged with the bits already set.
  if (settings.overlayFlags != 0) Misc_DebugOverlay().openWindows = settings.overlayFlags;
  if (settings.overlayOwnFlags != 0) Misc_DebugOverlay().minimised = settings.overlayOwnFlags;
}

namespace {
// The engine's gamepad constants the overlay reads (face buttons first, then
// shoulders, triggers, select, start, stick clicks, the d-pad and the axes).
enum : int32_t {
  // The values run on from kPadConstantFirst by one each, so the order matters: kPadSelect is the
  // first plus 8 and kPadAxisRV the first plus 19. Inserting or moving a name shifts those after
  // it.
  kPadFace1 = kPadConstantFirst, kPadFace2, kPadFace3, kPadFace4, kPadShoulderL, kPadShoulderR, kPadTriggerL,
  kPadTriggerR, kPadSelect, kPadStart, kPadStickL, kPadStickR, kPadUp, kPadDown, kPadLeft, kPadRight,
  kPadAxisLH, kPadAxisLV, kPadAxisRH, kPadAxisRV,
};
}  // namespace

bool ModuleWiring_OverlayReadPad(int32_t index, OverlayPadState* out) {
  int32_t slot = -1;
  // A requested pad that is missing or unconnected leaves slot at -1 and fails; no other pad
  // stands in for it. Any negative index, not just -1, starts the search.
  if (index >= 0) {
    const CGamepad* pad = Gamepad_Get(index);
    if (pad != nullptr && pad->IsConnected()) slot = index;
  } else {
    // The slot test in the loop condition ends the search at the lowest connected slot.
    for (int32_t i = 0; i < Gamepad_Count() && slot < 0; ++i) {
      const CGamepad* pad = Gamepad_Get(i);
      if (pad != nullptr && pad->IsConnected()) slot = i;
    }
  }
  if (slot < 0) return false;
  const CGamepad* pad = Gamepad_Get(slot);
  // Constants are mapped for the chosen slot before the pad is asked, as the mapping takes the
  // slot as well as the constant.
  auto down = [&](int32_t constant) { return pad->ButtonDown(Gamepad_MapButtonConstant(slot, constant)); };
  auto axis = [&](int32_t constant) { return pad->GetAxisValue(Gamepad_MapAxisConstant(slot, constant)); };
  // Filled locally and copied out at the end, so the caller's state stays untouched when no pad is
  // found.
  OverlayPadState s;
  s.start = down(kPadStart);
  s.select = down(kPadSelect);
  s.face1 = down(kPadFace1);
  s.face2 = down(kPadFace2);
  s.face3 = down(kPadFace3);
  s.face4 = down(kPadFace4);
  s.padLeft = down(kPadLeft);
  s.padRight = down(kPadRight);
  s.padUp = down(kPadUp);
  s.padDown = down(kPadDown);
  s.shoulderL = down(kPadShoulderL);
  s.shoulderR = down(kPadShoulderR);
  s.triggerL = down(kPadTriggerL);
  s.triggerR = down(kPadTriggerR);
  s.stickL = down(kPadStickL);
  s.stickR = down(kPadStickR);
  s.leftX = axis(kPadAxisLH);
  s.leftY = axis(kPadAxisLV);
  s.rightX = axis(kPadAxisRH);
  s.rightY = axis(kPadAxisRV);
  *out = s;
  return true;
}

void ModuleWiring_Overlay() {
  // The table is fetched, changed and set again, so entries installed by other modules survive.
  // Building a fresh one here would drop them.
  GraphicsModuleHooks graphics = GR_D3D_GetModuleHooks();
  graphics.overlayInit = OverlayInit;
  graphics.overlayBeginFrame = DebugOverlay_BeginFrame;
  graphics.overlayEndFrame = DebugOverlay_EndFrame;
  graphics.overlayShutdown = DebugOverlay_Shutdown;
  GR_D3D_SetModuleHooks(graphics);

  // This one is a reference to the live table, so the assignments take effect without a setter.
  FrameSteps& frame = Frame_Steps();
  frame.timingBarBegin = BarBegin;
  frame.timingBarEnd = BarEnd;

  IoDispatchHooks dispatch = IO_GetDispatchHooks();
  dispatch.overlayWantsKeyboard = DebugOverlay_WantsKeyboard;
  dispatch.overlayWantsMouse = DebugOverlay_WantsMouse;
  IO_SetDispatchHooks(dispatch);
  IoHooks io = IO_GetHooks();
  io.overlayChar = DebugOverlay_AddInputCharacter;
  IO_SetHooks(io);

  // This table and the console sources start from their defaults instead of the current tables, so
  // an entry added elsewhere beforehand is not carried over.
  DebugOverlayHooks hooks;
  hooks.drawEventEnabled = DrawEventEnabled;
  hooks.lastFrameMicros = LastFrameMicros;
  hooks.gameVersion = GameVersion;
  DebugOverlay_SetHooks(hooks);
  DebugConsoleSources sources;
  sources.forEachObjectName = ForEachObjectName;
  sources.forEachDataString = ForEachDataString;
  DebugConsole_SetSources(sources);
  DebugOverlay_SetPadReader(ModuleWiring_OverlayReadPad);
  DebugOverlay_SetRunnerVersion(kRunnerVersion[0], kRunnerVersion[1], kRunnerVersion[2], kRunnerVersion[3]);
}
