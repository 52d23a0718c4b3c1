// Joystick events over the gamepad layer.
#include "input/gamepad_joystick.h"

#include <memory>

#include "input/gamepad.h"
#include "input/io_dispatch.h"
#include "objects/event_dispatch.h"
#include "objects/object_class.h"
#include "platform/gamepad/pad_device.h"

namespace {

constexpr int32_t kJoystickCount = 2;

// Handles of this file's own, apart from the raw backend's list; null where the last open failed.
std::unique_ptr<PadJoystick> g_devices[kJoystickCount];

// The new handle is opened before the assignment closes the old one.
bool LayerProbe(int32_t id) {
  g_devices[id] = PadJoystick::OpenIndex(id);
  return g_devices[id] != nullptr;
}

// Shifts signed axes to 0..65535: -32768 reads 0 and a centred 0 reads 32768. An absent axis keeps
// the default of JoystickReading, and *out is written only on success.
bool LayerRead(int32_t id, JoystickReading* out) {
  PadRawState s;
  if (g_devices[id] == nullptr || !g_devices[id]->Read(&s)) return false;
  JoystickReading r;
  if (!s.axes.empty()) r.x = int32_t(s.axes[0]) + 32768;
  if (s.axes.size() > 1) r.y = int32_t(s.axes[1]) + 32768;
  for (size_t k = 0; k < 8 && k < s.buttons.size(); ++k) {
    if (s.buttons[k] != 0) r.buttons |= 1u << k;
  }
  *out = r;
  return true;
}

int32_t ListHolders(int32_t subtype) { return int32_t(ObjectLists_Get(kEventMouse, subtype).size()); }

JoystickSource g_source;
bool g_asked = false;      // the cached answer exists
bool g_anyHolder = false;  // the cached answer
bool g_probeDue = true;
bool g_present[kJoystickCount] = {};

// Fills each null member separately, so a source may replace just one function.
JoystickSource Source() {
  JoystickSource s = g_source;
  if (s.probe == nullptr) s.probe = LayerProbe;
  if (s.read == nullptr) s.read = LayerRead;
  if (s.holders == nullptr) s.holders = ListHolders;
  if (s.fire == nullptr) s.fire = IO_FireGlobalMouseEvent;
  return s;
}

void ProbeBoth(const JoystickSource& s) {
  for (int32_t id = 0; id < kJoystickCount; ++id) g_present[id] = s.probe(id);
}

}  // namespace

void Joystick_SetSource(const JoystickSource& source) { g_source = source; }

void Joystick_DispatchEvents() {
  if (Gamepad_Settings().noDirectInput) return;
  const JoystickSource s = Source();
  // Holders are counted once and the answer is kept until Joystick_Reset, so without any holder no
  // device is opened or read.
  if (!g_asked) {
    g_asked = true;
    int32_t sum = 0;
    for (int32_t j = 0; j < kJoystickCount; ++j) {
      const int32_t base = j * kJoystickSecondOffset;
      for (int32_t sub = kJoystickLeft; sub <= kJoystickDown; ++sub) sum += s.holders(base + sub);
      for (int32_t k = 0; k < 8; ++k) sum += s.holders(base + kJoystickButton1 + k);
    }
    g_anyHolder = sum > 0;
  }
  if (!g_anyHolder) return;
  if (g_probeDue) {
    g_probeDue = false;
    ProbeBoth(s);
  }
  for (int32_t id = 0; id < kJoystickCount; ++id) {
    JoystickReading r;
    if (!g_present[id] || !s.read(id, &r)) continue;
    const int32_t base = id * kJoystickSecondOffset;
    // Tests levels, not changes: a held direction fires on every call, and a diagonal fires two
    // events.
    if (r.x < kJoystickLow) s.fire(base + kJoystickLeft);
    if (r.x > kJoystickHigh) s.fire(base + kJoystickRight);
    if (r.y < kJoystickLow) s.fire(base + kJoystickUp);
    if (r.y > kJoystickHigh) s.fire(base + kJoystickDown);
    for (int32_t k = 0; k < 8; ++k) {
      if ((r.buttons & (1u << k)) != 0) s.fire(base + kJoystickButton1 + k);
    }
  }
}

// Does nothing until a dispatch has found a holder; that dispatch makes the first probe itself.
void Joystick_Probe() {
  if (!g_asked || !g_anyHolder) return;
  ProbeBoth(Source());
}

// Handles stay open here; the next probe replaces them.
void Joystick_Reset() {
  g_asked = false;
  g_anyHolder = false;
  g_probeDue = true;
  g_present[0] = g_present[1] = false;
}

void Joystick_Shutdown() {
  for (auto& d : g_devices) d.reset();
  // Stops the dispatch from reading until another probe finds a device.
  g_present[0] = g_present[1] = false;
}
