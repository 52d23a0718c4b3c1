// The fixed-layout and raw gamepad backends.
#include "input/gamepad_devices.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/console.h"
#include "input/gamepad.h"
#include "input/gamepad_mapping.h"
#include "platform/gamepad/pad_device.h"

namespace {

void LayerLog(const char* line) { g_pReleaseConsole->Output("%s", line); }

// ---------------------------------------------------------------------------
// Fixed backend state
// ---------------------------------------------------------------------------

bool g_loaded = false;
bool g_warned = false;
std::string g_reason;  // why the layer did not start
std::unique_ptr<PadController> g_controllers[kGamepadFixedSlots];

const char* DescriptionOfType(int32_t type) {
  switch (type) {
    case kPadTypeGamepad: return "XInput STANDARD GAMEPAD";
    case kPadTypeWheel: return "XInput WHEEL";
    case kPadTypeArcadeStick: return "XInput ARCADE STICK";
    case kPadTypeFlightStick: return "XInput FLIGHT STICK";
    case kPadTypeDancePad: return "XInput DANCE PAD";
    case kPadTypeGuitar: return "XInput GUITAR";
    case kPadTypeDrumKit: return "XInput DRUM KIT";
    case kPadTypeArcadePad: return "XInput ARCADE PAD";
    default: return "XInput device";
  }
}

// A stick value of the fixed layout: -32768 reads -1.0, 32767 reads 1.0 and 0
// reads 1/65535, as the pads of that family report it.
float FixedAxis(int32_t v) { return static_cast<float>(((v + 32768.0) / 65535.0 - 0.5) * 2.0); }

// Motor speed of a strength 0..1, truncated.
uint16_t MotorSpeed(float strength) { return static_cast<uint16_t>(strength * 65535.0f); }

bool FixedFeatureOn() { return g_loaded && Gamepad_Settings().fixedFeature; }

// ---------------------------------------------------------------------------
// Raw backend state
// ---------------------------------------------------------------------------

// The code logged with a device that stopped answering (the device is gone).
constexpr uint32_t kLostDeviceCode = 0x80040209u;

struct RawDevice {
  int32_t instanceId = -1;
  uint8_t mappingGuid[16] = {};
  std::unique_ptr<PadJoystick> joystick;
  std::string name;
  std::string sdlMapping;  // the device's own SDL mapping, used when the database has none
  CGamepad* pad = nullptr;  // borrowed from the free stack; null while waiting
  int32_t buttonCount = 0, axisCount = 0, hatCount = 0;
};

std::vector<std::unique_ptr<RawDevice>> g_devices;  // in SDL's list order
std::unique_ptr<CGamepad> g_rawPads[kGamepadRawPads];
std::vector<CGamepad*> g_free;  // the free stack; its top is the back

// The mapping GUID: "03000000", the vendor id (low byte first), "0000", the
// product id (low byte first), twelve zeros: the form of the mapping lines
// written for the raw devices of the other desktop system, so those lines
// match. Without both ids, SDL's GUID with its first byte 5.
void BuildMappingGuid(const PadDeviceInfo& info, uint8_t out[16]) {
  if (info.vendor != 0 && info.product != 0) {
    std::fill(out, out + 16, uint8_t{0});
    out[0] = 0x03;
    out[4] = uint8_t(info.vendor & 0xFF);
    out[5] = uint8_t(info.vendor >> 8);
    out[8] = uint8_t(info.product & 0xFF);
    out[9] = uint8_t(info.product >> 8);
    return;
  }
  std::copy(info.guid, info.guid + 16, out);
  out[0] = 0x05;
}

std::unique_ptr<RawDevice> SetUp(const PadDeviceInfo& info) {
  auto dev = std::make_unique<RawDevice>();
  dev->joystick = PadJoystick::Open(info.instanceId);
  if (dev->joystick == nullptr) return nullptr;
  dev->instanceId = info.instanceId;
  BuildMappingGuid(info, dev->mappingGuid);
  dev->name = info.name;
  dev->sdlMapping = info.sdlMapping;
  dev->buttonCount = std::min(dev->joystick->ButtonCount(), kRawStateButtons);
  dev->axisCount = std::min(dev->joystick->AxisCount(), kRawStateAxes);
  dev->hatCount = std::min(dev->joystick->HatCount(), kRawStateHats);
  return dev;
}

// The device takes the top pad of the free stack, with its mapping and
// description; nothing while the stack is empty.
void TakePad(RawDevice& dev) {
  if (g_free.empty()) return;
  dev.pad = g_free.back();
  g_free.pop_back();
  dev.pad->SetGUID(dev.mappingGuid, dev.sdlMapping.c_str());
  dev.pad->SetDescription(dev.pad->Mapping() != nullptr ? dev.pad->Mapping()->name.c_str() : dev.name.c_str());
}

std::vector<PadDeviceInfo> RawDeviceList() {
  std::vector<PadDeviceInfo> list = PadDevice_List();
  list.erase(std::remove_if(list.begin(), list.end(), [](const PadDeviceInfo& i) { return i.fixedLayout; }),
             list.end());
  return list;
}

// The standard layout from the raw values, then the raw inputs the mapping
// does not read, in raw order. A mapped pad reports its d-pad as buttons and
// no hats.
void ReadMapped(RawDevice& dev, const std::vector<float>& axes, const std::vector<float>& buttons,
                const std::vector<int32_t>& hats) {
  const GamepadMapping& m = *dev.pad->Mapping();
  const int32_t a = dev.axisCount, b = dev.buttonCount, h = dev.hatCount;
  std::vector<float> outButtons(kStandardButtonCount), outAxes(kStandardAxisCount);
  for (int32_t i = 0; i < kStandardButtonCount; ++i) {
    outButtons[size_t(i)] = getMappedPadValueForMappingInput(m, kStandardButtonTargets[i], axes.data(), a,
                                                             buttons.data(), b, hats.data(), h);
  }
  for (int32_t i = 0; i < kStandardAxisCount; ++i) {
    outAxes[size_t(i)] = getMappedPadValueForMappingInput(m, kStandardAxisTargets[i], axes.data(), a,
                                                          buttons.data(), b, hats.data(), h);
  }
  std::vector<uint8_t> buttonMask(size_t(b) + kStandardButtonCount), axisMask(size_t(a) + kStandardAxisCount);
  m.MarkUsedButtons(buttonMask.data(), int32_t(buttonMask.size()));
  m.MarkUsedAxes(axisMask.data(), int32_t(axisMask.size()));
  for (int32_t i = 0; i < b; ++i) {
    if (buttonMask[size_t(i)] == 0) outButtons.push_back(buttons[size_t(i)]);
  }
  for (int32_t i = 0; i < a; ++i) {
    if (axisMask[size_t(i)] == 0) outAxes.push_back(axes[size_t(i)]);
  }
  dev.pad->ResizeWithHats(int32_t(outButtons.size()), int32_t(outAxes.size()), 0);
  dev.pad->Update(outButtons.data(), outAxes.data());
}

}  // namespace

// ---------------------------------------------------------------------------
// Fixed backend
// ---------------------------------------------------------------------------

void XInput_Init() {
  PadDevice_SetLogSink(LayerLog);
  g_reason.clear();
  g_warned = false;
  g_loaded = PadDevice_Init(&g_reason);
  DInput_Init();
}

bool XInput_IsLoaded() { return g_loaded; }

void XInput_WarnMissing() {
  if (g_loaded || g_warned) return;
  g_warned = true;
  const std::string what = "SDL game controller support (" + g_reason + ")";
  g_pReleaseConsole->Output("!!!!! %s not found. Gamepad support disabled\n", what.c_str());
}

void XInput_ProbeConnections() {
  if (!FixedFeatureOn()) return;
  for (int32_t j = 0; j < kGamepadFixedSlots; ++j) {
    if (g_controllers[j] == nullptr || g_controllers[j]->Attached()) continue;
    g_controllers[j].reset();
    if (CGamepad* pad = Gamepad_Get(j)) {
      if (pad->IsConnected()) pad->SetDescription("");
      pad->SetConnected(false);
    }
  }
  for (const PadDeviceInfo& info : PadDevice_List()) {
    if (!info.fixedLayout) continue;
    bool held = false;
    for (const auto& c : g_controllers) held = held || (c != nullptr && c->InstanceId() == info.instanceId);
    if (held) continue;
    int32_t slot = -1;
    for (int32_t j = 0; j < kGamepadFixedSlots && slot < 0; ++j) {
      if (g_controllers[j] == nullptr && Gamepad_Get(j) != nullptr) slot = j;
    }
    if (slot < 0) break;  // every fixed slot is taken: the device waits for one
    g_controllers[slot] = PadController::Open(info.instanceId);
    if (g_controllers[slot] == nullptr) continue;
    CGamepad* pad = Gamepad_Get(slot);
    pad->SetConnected(true);
    pad->SetDescription(DescriptionOfType(info.joystickType));
  }
}

void XInput_Poll() {
  for (int32_t j = 0; j < kGamepadFixedSlots; ++j) {
    CGamepad* pad = Gamepad_Get(j);
    if (pad == nullptr || !pad->IsConnected()) continue;
    PadFixedState s;
    if (g_controllers[j] == nullptr || !g_controllers[j]->Read(&s)) {
      g_controllers[j].reset();
      pad->SetDescription("");
      pad->SetConnected(false);
      continue;
    }
    float buttons[kGamepadFixedButtons];
    for (int32_t k = 0; k < kGamepadFixedButtons; ++k) buttons[k] = (s.buttons & (1u << k)) != 0 ? 1.0f : 0.0f;
    buttons[10] = float(s.leftTrigger) / 32767.0f;
    buttons[11] = float(s.rightTrigger) / 32767.0f;
    // SDL reads down as positive; these pads read up as positive: -1 - y maps
    // -32768..32767 onto 32767..-32768 exactly.
    const float axes[kGamepadFixedAxes] = {FixedAxis(s.leftX), FixedAxis(-1 - int32_t(s.leftY)),
                                           FixedAxis(s.rightX), FixedAxis(-1 - int32_t(s.rightY))};
    pad->Update(buttons, axes);
    g_controllers[j]->Rumble(MotorSpeed(pad->VibrationLeft()), MotorSpeed(pad->VibrationRight()),
                             kGamepadRumbleMillis);
  }
}

void XInput_Shutdown() {
  for (auto& c : g_controllers) c.reset();
}

// ---------------------------------------------------------------------------
// Raw backend
// ---------------------------------------------------------------------------

void DInput_CreatePads() {
  g_devices.clear();
  g_free.clear();
  for (auto& pad : g_rawPads) pad = std::make_unique<CGamepad>(kGamepadRawButtons, kGamepadRawAxes);
  // Pad 0 is taken first.
  for (int32_t k = kGamepadRawPads - 1; k >= 0; --k) g_free.push_back(g_rawPads[k].get());
}

int32_t DInput_Init() {
  if (Gamepad_Settings().noDirectInput) {
    Gamepad_CreateSlots(0);
    return -1;
  }
  if (g_rawPads[0] == nullptr) DInput_CreatePads();
  if (!PadDevice_IsUp()) {
    Gamepad_CreateSlots(kGamepadRawPads);
    return -1;
  }
  g_devices.clear();
  for (const PadDeviceInfo& info : RawDeviceList()) {
    if (std::unique_ptr<RawDevice> dev = SetUp(info)) g_devices.push_back(std::move(dev));
  }
  const int32_t count = int32_t(g_devices.size());
  Gamepad_CreateSlots(kGamepadRawPads);
  return count;
}

void DInput_AssignPads(int32_t firstSlot, int32_t n) {
  if (g_rawPads[0] == nullptr) DInput_CreatePads();
  n = std::clamp(n, 0, kGamepadRawPads);
  for (int32_t i = 0; i < n && size_t(i) < g_devices.size(); ++i) TakePad(*g_devices[size_t(i)]);
  for (int32_t k = 0; k < n; ++k) Gamepad_SetSlot(firstSlot + k, g_rawPads[k].get());
}

void DInput_Poll() {
  for (const auto& devPtr : g_devices) {
    RawDevice& dev = *devPtr;
    if (dev.pad == nullptr) continue;  // waiting for a pad: neither read nor reported
    PadRawState s;
    if (!dev.joystick->Read(&s)) {
      dev.pad->SetConnected(false);
      g_pReleaseConsole->Output("Lost device -> %s - %08x\n", dev.name.c_str(), kLostDeviceCode);
      continue;
    }
    std::vector<float> buttons(size_t(dev.buttonCount)), axes(size_t(dev.axisCount));
    std::vector<int32_t> hats(size_t(dev.hatCount));
    for (size_t i = 0; i < buttons.size() && i < s.buttons.size(); ++i) buttons[i] = s.buttons[i] != 0 ? 1.0f : 0.0f;
    for (size_t i = 0; i < axes.size() && i < s.axes.size(); ++i) {
      axes[i] = std::clamp(float(s.axes[i]) / 32767.0f, -1.0f, 1.0f);
    }
    for (size_t i = 0; i < hats.size() && i < s.hats.size(); ++i) hats[i] = s.hats[i];
    if (dev.pad->Mapping() != nullptr) {
      ReadMapped(dev, axes, buttons, hats);
    } else {
      dev.pad->ResizeWithHats(dev.buttonCount, dev.axisCount, dev.hatCount);
      dev.pad->UpdateWithHats(buttons.data(), axes.data(), hats.data());
    }
    dev.pad->SetConnected(true);
  }
}

void DInput_Rescan() {
  if (!PadDevice_IsUp()) return;
  const std::vector<PadDeviceInfo> fresh = RawDeviceList();
  std::vector<std::unique_ptr<RawDevice>> old = std::move(g_devices);
  g_devices.clear();
  // The devices gone first: their pads go back on the stack, so a device that
  // arrives in the same change takes the freed slot.
  for (auto& dev : old) {
    const bool stays = std::any_of(fresh.begin(), fresh.end(),
                                   [&](const PadDeviceInfo& i) { return i.instanceId == dev->instanceId; });
    if (stays || dev->pad == nullptr) continue;
    dev->pad->SetConnected(false);
    dev->pad->SetDescription("");
    g_free.push_back(dev->pad);
    dev->pad = nullptr;
  }
  std::vector<RawDevice*> arrived;
  for (const PadDeviceInfo& info : fresh) {
    auto it = std::find_if(old.begin(), old.end(),
                           [&](const std::unique_ptr<RawDevice>& d) { return d && d->instanceId == info.instanceId; });
    if (it != old.end()) {
      // A device that waited for a pad comes before the new ones.
      if ((*it)->pad == nullptr) TakePad(**it);
      g_devices.push_back(std::move(*it));
      continue;
    }
    if (std::unique_ptr<RawDevice> dev = SetUp(info)) {
      arrived.push_back(dev.get());
      g_devices.push_back(std::move(dev));
    }
  }
  for (RawDevice* dev : arrived) TakePad(*dev);
}

void DInput_Shutdown() { g_devices.clear(); }

void DInput_DestroyPads() {
  g_devices.clear();
  g_free.clear();
  for (auto& pad : g_rawPads) pad.reset();
}

CGamepad* DInput_Pad(int32_t k) { return k >= 0 && k < kGamepadRawPads ? g_rawPads[k].get() : nullptr; }
