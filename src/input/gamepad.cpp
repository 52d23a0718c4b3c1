// Gamepad slots and pad state.
#include "input/gamepad.h"

#include <algorithm>
#include <cmath>

#include "base/console.h"
#include "input/gamepad_devices.h"
#include "input/gamepad_joystick.h"
#include "input/gamepad_mapping.h"
#include "io/async_request.h"
#include "platform/gamepad/pad_device.h"
#include "platform/window/window.h"

namespace {

GamepadSettings g_settings;
// Entries are plain pointers and may be null, so changing the table never destroys a pad. Whoever
// destroys a pad has to take it out of its slot as well.
std::vector<CGamepad*> g_slots;  // the slot table; pads are owned below and by the raw backend
std::unique_ptr<CGamepad> g_fixedPads[kGamepadFixedSlots];

// Builds a two-entry map, one text value and one number, and posts it as a system event. A
// negative handle from the map's creation means there is nothing to post, so the event is dropped.
void PostConnectionEvent(bool connected, int32_t slot) {
  AsyncMapPair pairs[2];
  pairs[0].key = "event_type";
  pairs[0].isText = true;
  pairs[0].text = connected ? "gamepad discovered" : "gamepad lost";
  pairs[1].key = "pad_index";
  pairs[1].number = slot;
  const int32_t map = AsyncMap_Create(pairs, 2);
  if (map >= 0) Async_PostEvent(map, kAsyncEventSystem);
}

// With no main window the answer is true, so polling goes on in a process that never opened one.
bool GameWindowActive() {
  PlatformWindow* window = Window_Main();
  return window == nullptr || window->HasFocus();
}

// The fixed layout's buttons for the constants 32769..32784.
constexpr int32_t kFixedButtonOfConstant[16] = {12, 13, 14, 15, 8, 9, 10, 11, 5, 4, 6, 7, 0, 1, 2, 3};
// Constants past the d-pad that raw pads answer: guide, extra buttons 1-4,
// paddles 1-4, touchpad, extra buttons 5-6 are buttons 16..27.
constexpr int32_t kConstantGuide = 32799;
constexpr int32_t kConstantExtra6 = 32810;
constexpr int32_t kConstantDpadRight = 32784;
constexpr int32_t kConstantLeftX = 32785;
constexpr int32_t kConstantRightY = 32788;

}  // namespace

// ---------------------------------------------------------------------------
// CGamepad
// ---------------------------------------------------------------------------

CGamepad::CGamepad(int32_t buttonCount, int32_t axisCount)
    : m_buttonCount(std::max(0, buttonCount)), m_axisCount(std::max(0, axisCount)) {
  // Each vector's size equals its count from here on; the reads check codes against the counts,
  // and Update copies that many elements. Hats start at none and get room only through
  // ResizeWithHats.
  m_previousButtons.assign(size_t(m_buttonCount), 0.0f);
  m_currentButtons.assign(size_t(m_buttonCount), 0.0f);
  m_currentAxes.assign(size_t(m_axisCount), 0.0f);
  m_previousAxes.assign(size_t(m_axisCount), 0.0f);
}

CGamepad::~CGamepad() = default;

void CGamepad::SetConnected(bool connected) {
  const bool changed = connected != m_connected;
  m_connected = connected;
  // The slot is looked up at the moment of the change, so a pad that is not in the table reports
  // pad_index -1.
  if (changed) PostConnectionEvent(connected, Gamepad_SlotOf(this));
  // Previous and current values are cleared together. Clearing only the current ones would make a
  // button held at the disconnect read as released, and later reads would see stale axes.
  if (!connected) {
    std::fill(m_previousButtons.begin(), m_previousButtons.end(), 0.0f);
    std::fill(m_currentButtons.begin(), m_currentButtons.end(), 0.0f);
    std::fill(m_currentAxes.begin(), m_currentAxes.end(), 0.0f);
    std::fill(m_previousAxes.begin(), m_previousAxes.end(), 0.0f);
    std::fill(m_currentHats.begin(), m_currentHats.end(), 0);
    std::fill(m_previousHats.begin(), m_previousHats.end(), 0);
  }
}

void CGamepad::SetDescription(const char* text) {
  const std::string value = text != nullptr ? std::string(text).substr(0, kGamepadDescriptionMax) : std::string();
  if (value != m_description) m_description = value;
}

// m_mapping may point at the record m_ownMapping owns, so both are let go together and no pointer
// to a freed record stays behind. A database record is only forgotten, not freed.
void CGamepad::DropOwnedMapping() {
  m_mapping = nullptr;
  m_ownMapping.reset();
}

void CGamepad::SetGUID(const uint8_t guid[16], const char* fallback) {
  DropOwnedMapping();
  m_guidText = Gamepad_GuidText(guid);
  m_hasGuid = true;
  // The database wins over the device's own text. The pad points at the found record without
  // owning it.
  if (const GamepadMapping* found = Gamepad_FindMapping(guid)) {
    m_mapping = found;
    return;
  }
  if (fallback != nullptr && *fallback != '\0') {
    // A text that does not parse leaves m_mapping null and falls through to the log line, just as
    // a missing or empty fallback does.
    m_ownMapping = Gamepad_ParseMapping(fallback);
    m_mapping = m_ownMapping.get();
    if (m_mapping != nullptr) return;
  }
  g_pReleaseConsole->Output("No gamepad mapping found for GUID %s\n", m_guidText.c_str());
}

void CGamepad::SetTestMapping(const char* text) {
  DropOwnedMapping();
  m_ownMapping = Gamepad_ParseMapping(text);
  m_mapping = m_ownMapping.get();
}

void CGamepad::RemoveMapping() { DropOwnedMapping(); }

bool CGamepad::GetMappingText(std::string* out) const {
  // Without a mapping the caller's string is left untouched.
  if (m_mapping == nullptr) return false;
  *out = m_mapping->ToString();
  return true;
}

int32_t CGamepad::GetHatValue(int32_t n) const {
  return n >= 0 && n < m_hatCount ? m_currentHats[size_t(n)] : 0;
}

// Bit 12 turns the read into a plain button value without a dead zone. Otherwise bit 15 flips the
// sign and the rest is the axis index. Negative codes and indexes past the counts read 0.
float CGamepad::GetAxisValue(int32_t code) const {
  if (code < 0) return 0.0f;
  if ((code & kPadCodeAxisAsButton) != 0) {
    const int32_t n = code & ~kPadCodeAxisAsButton;
    return n < m_buttonCount ? m_currentButtons[size_t(n)] : 0.0f;
  }
  float sign = 1.0f;
  int32_t n = code;
  if ((n & kPadCodeInverted) != 0) {
    sign = -1.0f;
    n &= ~kPadCodeInverted;
  }
  if (n >= m_axisCount) return 0.0f;
  const float v = m_currentAxes[size_t(n)], d = m_axisDeadZone;
  if (d <= 0.0f) return sign * v;
  const float magnitude = std::fabs(v);
  // Below the dead zone the axis rests at 0; a magnitude equal to it goes on and also yields 0
  // when the dead zone is under 1.
  if (d > magnitude) return 0.0f;
  const float direction = v >= 0.0f ? 1.0f : -1.0f;
  // Full deflection is returned here because the rescaling below would divide by zero at a dead
  // zone of exactly 1.
  if (d >= 1.0f) return sign * direction;
  // Rescales what lies beyond the dead zone to start at 0, so there is no jump at its edge. With a
  // dead zone of 0.2, a value of -0.6 gives -(0.6 - 0.2) / 0.8 = -0.5, or 0.5 when the code is
  // inverted.
  return sign * direction * (magnitude - d) / (1.0f - d);
}

// The one decoder behind the four button reads. Plain codes index the button arrays; bit 12 reads
// half an axis, with bit 13 choosing the negative side. So 0x3001 is the negative half of axis 1,
// and -0.7 there reads as 0.7 while the dead zone is smaller.
bool CGamepad::ButtonLevel(int32_t code, bool previous, float* value) const {
  if (code < 0) return false;
  if ((code & kPadCodeAxisAsButton) != 0) {
    const int32_t n = code & ~(kPadCodeAxisAsButton | kPadCodeNegativeHalf | kPadCodeIgnored);
    *value = 0.0f;
    // An axis the pad lacks counts as a level of 0, whereas a missing button below returns false.
    if (n >= m_axisCount) return true;
    const float v = previous ? m_previousAxes[size_t(n)] : m_currentAxes[size_t(n)], d = m_axisDeadZone;
    // Unlike GetAxisValue, the value past the dead zone is not rescaled, and a value exactly on
    // its edge reads 0.
    if ((code & kPadCodeNegativeHalf) != 0) {
      if (v < -d) *value = std::fabs(v);
    } else if (v > d) {
      *value = v;
    }
    return true;
  }
  if (code >= m_buttonCount) return false;
  *value = previous ? m_previousButtons[size_t(code)] : m_currentButtons[size_t(code)];
  return true;
}

bool CGamepad::ButtonDown(int32_t code) const {
  float now = 0.0f;
  return ButtonLevel(code, false, &now) && now >= m_buttonThreshold;
}

// An edge between the last two updates: with a threshold of 0.5, 0.4 before and 0.6 now is a
// press. A level equal to the threshold counts as down, here and in ButtonReleased.
bool CGamepad::ButtonPressed(int32_t code) const {
  float now = 0.0f, before = 0.0f;
  return ButtonLevel(code, false, &now) && ButtonLevel(code, true, &before) && now >= m_buttonThreshold &&
         before < m_buttonThreshold;
}

bool CGamepad::ButtonReleased(int32_t code) const {
  float now = 0.0f, before = 0.0f;
  return ButtonLevel(code, false, &now) && ButtonLevel(code, true, &before) && now < m_buttonThreshold &&
         before >= m_buttonThreshold;
}

float CGamepad::GetButtonValue(int32_t code) const {
  float now = 0.0f;
  return ButtonLevel(code, false, &now) ? now : 0.0f;
}

void CGamepad::SetVibration(float left, float right) {
  // NaN is tested first because std::clamp compares false against it and would hand it back
  // unchanged.
  auto clamp01 = [](float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); };
  m_vibrationLeft = clamp01(left);
  m_vibrationRight = clamp01(right);
}

void CGamepad::Resize(int32_t buttons, int32_t axes) { ResizeWithHats(buttons, axes, m_hatCount); }

// Negative counts become 0. Previous and current arrays change size together with their count,
// which keeps the index checks and the copies in Update within bounds.
void CGamepad::ResizeWithHats(int32_t buttons, int32_t axes, int32_t hats) {
  buttons = std::max(0, buttons);
  axes = std::max(0, axes);
  hats = std::max(0, hats);
  if (buttons != m_buttonCount) {
    m_previousButtons.resize(size_t(buttons), 0.0f);
    m_currentButtons.resize(size_t(buttons), 0.0f);
    m_buttonCount = buttons;
  }
  if (axes != m_axisCount) {
    m_currentAxes.resize(size_t(axes), 0.0f);
    m_previousAxes.resize(size_t(axes), 0.0f);
    m_axisCount = axes;
  }
  if (hats != m_hatCount) {
    m_currentHats.resize(size_t(hats), 0);
    m_previousHats.resize(size_t(hats), 0);
    m_hatCount = hats;
  }
}

// The shift to the previous values happens even when an array is null; the current values then
// stay, and since both sides match, no press or release shows. Non-null arrays must hold at least
// as many elements as the pad's counts.
void CGamepad::Update(const float* buttons, const float* axes) {
  m_previousButtons = m_currentButtons;
  m_previousAxes = m_currentAxes;
  if (buttons != nullptr) std::copy(buttons, buttons + m_buttonCount, m_currentButtons.begin());
  if (m_axisCount > 0 && axes != nullptr) std::copy(axes, axes + m_axisCount, m_currentAxes.begin());
}

void CGamepad::UpdateWithHats(const float* buttons, const float* axes, const int32_t* hats) {
  Update(buttons, axes);
  m_previousHats = m_currentHats;
  if (m_hatCount > 0 && hats != nullptr) std::copy(hats, hats + m_hatCount, m_currentHats.begin());
}

// ---------------------------------------------------------------------------
// Settings and the slot table
// ---------------------------------------------------------------------------

void Gamepad_Configure(const GamepadSettings& settings) { g_settings = settings; }
const GamepadSettings& Gamepad_Settings() { return g_settings; }

void Gamepad_SetCount(int32_t count) {
  g_pReleaseConsole->Output("Attempting to set gamepadcount to %d\n", count);
  count = std::max(0, count);
  // Shrinking drops the entries past the end but leaves their pads alive; growing adds null
  // entries, which readers must expect.
  if (size_t(count) != g_slots.size()) g_slots.resize(size_t(count), nullptr);
}

int32_t Gamepad_Count() { return int32_t(g_slots.size()); }

CGamepad* Gamepad_Get(int32_t slot) {
  return slot >= 0 && size_t(slot) < g_slots.size() ? g_slots[size_t(slot)] : nullptr;
}

void Gamepad_SetSlot(int32_t slot, CGamepad* pad) {
  if (slot >= 0 && size_t(slot) < g_slots.size()) g_slots[size_t(slot)] = pad;
}

int32_t Gamepad_SlotOf(const CGamepad* pad) {
  for (size_t i = 0; i < g_slots.size(); ++i) {
    if (g_slots[i] == pad) return int32_t(i);
  }
  return -1;
}

void Gamepad_CreateSlots(int32_t rawPads) {
  Gamepad_SetCount(rawPads + kGamepadFixedSlots);
  // New pads: controllers a previous start left open are closed, so the probe
  // connects them to these.
  XInput_Shutdown();
  for (int32_t j = 0; j < kGamepadFixedSlots; ++j) {
    // Assigning destroys the pad of an earlier start, and the next line at once replaces the
    // slot's pointer to it.
    g_fixedPads[j] = std::make_unique<CGamepad>(kGamepadFixedButtons, kGamepadFixedAxes);
    g_slots[size_t(j)] = g_fixedPads[j].get();
  }
  // Without raw pads being assigned here, the slots after the fixed ones keep whatever the resize
  // left in them, null in a fresh table.
  if (!g_settings.noDirectInput && rawPads > 0) DInput_AssignPads(kGamepadFixedSlots, rawPads);
  if (XInput_IsLoaded() && g_settings.fixedFeature) XInput_ProbeConnections();
}

void Gamepad_Start() {
  Joystick_Reset();
  XInput_Init();
}

void Gamepad_Poll() {
  // The device layer is updated only while it is up, and before the focus test, so device changes
  // are noticed even when the window is in the background.
  if (PadDevice_IsUp() && PadDevice_Update()) {
    // The list of attached devices changed: the window hears of it as the
    // device-change message, as it would from the system.
    if (PlatformWindow* window = Window_Main()) {
      window->Inject({kWmDeviceChange, 0, 0});
    } else {
      // With no window to pass the message through, the change is handled directly.
      Gamepad_DeviceChange(!g_settings.noDirectInput);
    }
  }
  // Without the focus both slot groups keep their values.
  if (!GameWindowActive()) return;
  if (!g_settings.noDirectInput) DInput_Poll();
  if (XInput_IsLoaded() && g_settings.fixedFeature) XInput_Poll();
}

void Gamepad_PostDiscoveredForConnected() {
  for (size_t i = 0; i < g_slots.size(); ++i) {
    // Only posts the event again; the pads' state and values are not touched.
    if (g_slots[i] != nullptr && g_slots[i]->IsConnected()) PostConnectionEvent(true, int32_t(i));
  }
}

void Gamepad_Shutdown() {
  XInput_Shutdown();
  // The table is emptied before the fixed and raw pads are destroyed, so no slot is left pointing
  // at a freed pad.
  Gamepad_SetCount(0);
  for (auto& pad : g_fixedPads) pad.reset();
  if (!g_settings.noDirectInput) DInput_Shutdown();
  DInput_DestroyPads();
  Joystick_Shutdown();
  PadDevice_Quit();
}

void Gamepad_DeviceChange(bool allDevices) {
  Joystick_Probe();
  XInput_ProbeConnections();
  if (allDevices) DInput_Rescan();
}

// ---------------------------------------------------------------------------
// Constant translation
// ---------------------------------------------------------------------------

int32_t Gamepad_MapButtonConstant(int32_t slot, int32_t code) {
  // Direct codes pass unchanged, negative ones included, which the readers then reject.
  if (code < 0x8000) return code;
  const bool fixed = slot < kGamepadFixedSlots;
  if (code >= kPadConstantFirst && code <= kConstantDpadRight) {
    // Constant 32769 becomes button 12 on a fixed pad but button 0 on a raw one; 32784 becomes 3
    // and 15.
    return fixed ? kFixedButtonOfConstant[code - kPadConstantFirst] : code - kPadConstantFirst;
  }
  // For raw pads 32799 gives 16 and 32810 gives 27. A fixed pad gets -1, which ButtonLevel
  // refuses, so the button reads as up.
  if (code >= kConstantGuide && code <= kConstantExtra6) return fixed ? -1 : 16 + (code - kConstantGuide);
  return fixed ? -1 : code;
}

// Translate a constant only once: 32786 on a fixed pad yields 0x8001, which equals 32769 and would
// be taken for a constant on a second pass. GetAxisValue reads that result as axis 1 with its sign
// flipped.
int32_t Gamepad_MapAxisConstant(int32_t slot, int32_t code) {
  if (code < 0x8000) return code;
  const bool fixed = slot < kGamepadFixedSlots;
  if (code >= kConstantLeftX && code <= kConstantRightY) {
    const int32_t axis = code - kConstantLeftX;
    // The fixed layout's vertical axes read up as positive; inverted, down
    // reads positive on both sticks, as on raw pads.
    if (fixed && (axis == 1 || axis == 3)) return kPadCodeInverted | axis;
    return axis;
  }
  return fixed ? 0 : code;
}
