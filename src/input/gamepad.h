// Gamepad slots and pad state. Scripts see gamepads as numbered slots, each
// holding one CGamepad: current and previous button, axis and hat values, the
// connection state, a mapping, the per-pad button threshold and axis dead
// zone, vibration strengths and a description. Slots 0..3 hold the pads of the
// fixed layout (gamepad_devices.h, fixed backend); slots 4..11 the eight raw
// pads that other devices borrow (raw backend). This module owns the pad
// object, the slot table, the input codes every reader uses (and the
// translation of the engine's gamepad constants), the connection events, the
// per-frame poll and device-change handling.
//
// The built-ins (gamepad_builtins.h), the debug overlay and rollback read pads
// only through these calls. Main thread only; no lock is taken.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct GamepadMapping;

// Slots of the fixed layout and raw pads.
constexpr int32_t kGamepadFixedSlots = 4;
constexpr int32_t kGamepadRawPads = 8;
// The fixed layout: 16 buttons, 4 axes. A raw pad starts with room for the
// largest device state it reads.
constexpr int32_t kGamepadFixedButtons = 16;
constexpr int32_t kGamepadFixedAxes = 4;
constexpr int32_t kGamepadRawButtons = 128;
constexpr int32_t kGamepadRawAxes = 40;
// Descriptions keep at most this many bytes.
constexpr size_t kGamepadDescriptionMax = 511;

// Input codes (below 32768 a code addresses the pad directly).
constexpr int32_t kPadCodeAxisAsButton = 0x1000;  // bit 12: in button reads an axis half, in axis reads a button
constexpr int32_t kPadCodeNegativeHalf = 0x2000;  // bit 13: the axis's negative half (button reads)
constexpr int32_t kPadCodeIgnored = 0x4000;       // bit 14: ignored in axis-half reads
constexpr int32_t kPadCodeInverted = 0x8000;      // bit 15: the axis inverted (axis reads)
// The engine's gamepad constants begin here.
constexpr int32_t kPadConstantFirst = 32769;

class CGamepad {
 public:
  CGamepad(int32_t buttonCount, int32_t axisCount);
  ~CGamepad();
  CGamepad(const CGamepad&) = delete;
  CGamepad& operator=(const CGamepad&) = delete;

  // Stores the state; a change posts the system event "gamepad discovered" or
  // "gamepad lost" with the pad's slot. Disconnected (changed or not): every
  // value array is cleared.
  void SetConnected(bool connected);
  bool IsConnected() const { return m_connected; }

  void SetDescription(const char* text);
  const std::string& GetDescription() const { return m_description; }

  // Stores the GUID text and takes the newest database mapping for it; when
  // the database has none, the device's own mapping text `fallback` (may be
  // null) as a record of the pad's own; else logs that none was found.
  void SetGUID(const uint8_t guid[16], const char* fallback = nullptr);
  // The parsed text becomes the pad's own mapping (none when it does not parse).
  void SetTestMapping(const char* text);
  void RemoveMapping();
  const GamepadMapping* Mapping() const { return m_mapping; }
  // Null when the pad has no GUID (fixed-layout pads).
  const char* GetGUIDText() const { return m_hasGuid ? m_guidText.c_str() : nullptr; }
  // The mapping as a mapping string; false without a mapping.
  bool GetMappingText(std::string* out) const;

  // Counts while connected, else 0.
  int32_t GetButtonCount() const { return m_connected ? m_buttonCount : 0; }
  int32_t GetAxisCount() const { return m_connected ? m_axisCount : 0; }
  int32_t GetHatCount() const { return m_connected ? m_hatCount : 0; }
  // Current value of hat n; 0 outside 0..hatCount-1.
  int32_t GetHatValue(int32_t n) const;

  float GetAxisValue(int32_t code) const;
  bool ButtonDown(int32_t code) const;
  bool ButtonPressed(int32_t code) const;
  bool ButtonReleased(int32_t code) const;
  float GetButtonValue(int32_t code) const;

  void SetVibration(float left, float right);  // each clamped to 0..1; NaN is 0
  float VibrationLeft() const { return m_vibrationLeft; }
  float VibrationRight() const { return m_vibrationRight; }
  float ButtonThreshold() const { return m_buttonThreshold; }
  void SetButtonThreshold(float v) { m_buttonThreshold = v; }
  float AxisDeadZone() const { return m_axisDeadZone; }
  void SetAxisDeadZone(float v) { m_axisDeadZone = v; }

  // Both arrays of a kind whose count changes are resized; kept elements keep
  // their values, new ones are 0.
  void Resize(int32_t buttons, int32_t axes);
  void ResizeWithHats(int32_t buttons, int32_t axes, int32_t hats);
  // The previous values take the current ones, then the current ones take the
  // given arrays (buttonCount, axisCount and hatCount elements; null: kept).
  void Update(const float* buttons, const float* axes);
  void UpdateWithHats(const float* buttons, const float* axes, const int32_t* hats);

 private:
  // The button-read value of a code: current or previous; false when it names
  // nothing.
  bool ButtonLevel(int32_t code, bool previous, float* value) const;
  void DropOwnedMapping();

  bool m_connected = false;
  int32_t m_buttonCount, m_axisCount, m_hatCount = 0;
  std::vector<float> m_previousButtons, m_currentButtons;
  std::vector<float> m_currentAxes, m_previousAxes;
  std::vector<int32_t> m_currentHats, m_previousHats;
  const GamepadMapping* m_mapping = nullptr;        // a database record or m_ownMapping
  std::unique_ptr<GamepadMapping> m_ownMapping;     // a mapping that is no database entry
  bool m_hasGuid = false;
  std::string m_guidText;                           // 32 lower-case hex digits
  float m_buttonThreshold = 0.5f;
  float m_axisDeadZone = 0.0f;
  float m_vibrationLeft = 0.0f, m_vibrationRight = 0.0f;
  std::string m_description;
};

// ---------------------------------------------------------------------------
// Settings the runner hands over before the start
// ---------------------------------------------------------------------------

struct GamepadSettings {
  bool noDirectInput = false;  // "-nodirectinput": no raw pads, 4 slots
  bool fixedFeature = true;    // the data file's feature bit 4: the fixed-layout pads are read
};
void Gamepad_Configure(const GamepadSettings& settings);
const GamepadSettings& Gamepad_Settings();

// ---------------------------------------------------------------------------
// Slot table and module
// ---------------------------------------------------------------------------

// Logs the request and resizes the table (new entries empty).
void Gamepad_SetCount(int32_t count);
int32_t Gamepad_Count();
// The pad of a slot; null outside 0..count-1 or for an empty slot.
CGamepad* Gamepad_Get(int32_t slot);
// Puts a pad into a slot (nothing for a slot outside the table).
void Gamepad_SetSlot(int32_t slot, CGamepad* pad);
// The slot that holds the pad; -1 when none does.
int32_t Gamepad_SlotOf(const CGamepad* pad);

// Slots: d + 4 entries; four fixed-layout pads in 0..3; the raw pads in 4..11
// unless d is 0; then the fixed-layout probe.
void Gamepad_CreateSlots(int32_t rawPads);
// Starts the backends (the game preparation's step after audio): the pad layer,
// the raw backend and the slots.
void Gamepad_Start();
// The per-frame poll (frame input start, live input only). Notices device list
// changes and sends the window the device-change message.
void Gamepad_Poll();
// Game restart: "gamepad discovered" again for every connected slot.
void Gamepad_PostDiscoveredForConnected();
// Destroys every pad, empties the table and stops the backends.
void Gamepad_Shutdown();
// Device change: the joystick probe, the fixed-layout probe, and the raw
// rescan when `allDevices`.
void Gamepad_DeviceChange(bool allDevices);

// The engine's constants translated for a slot (codes below 32768 pass).
int32_t Gamepad_MapButtonConstant(int32_t slot, int32_t code);
int32_t Gamepad_MapAxisConstant(int32_t slot, int32_t code);
