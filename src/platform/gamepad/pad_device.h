// The gamepad layer: game controllers and joysticks through SDL2's joystick and
// game-controller API. It lists the attached devices, opens a device either as
// a controller of the fixed pad layout (the two families SDL types as the
// standard twin-stick pad with analogue triggers) or as a raw joystick, reads
// their state, sends rumble, and tells when the device list changed.
//
// SDL's per-input events are switched off: state is read after each update, so
// nothing piles up in a queue that a headless run never drains.
//
// Tests and scripted runs attach SDL virtual joysticks (PadVirtual_*), no
// display needed. The environment variable kPadScriptEnv names a pad script
// that attaches and drives virtual pads by update count (see PadDevice_Init).
//
// Main thread only. Lower layers only: log lines go to a sink the engine sets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using PadLogSink = void (*)(const char* line);
void PadDevice_SetLogSink(PadLogSink sink);

// Starts the joystick and game-controller subsystems (background events
// allowed: a pad still reads while another window has the focus). False with
// SDL's reason when they cannot start. Then loads the pad script named by
// kPadScriptEnv, when set.
bool PadDevice_Init(std::string* reason);
// Detaches the virtual pads and stops the subsystems.
void PadDevice_Quit();
bool PadDevice_IsUp();
// Makes the next PadDevice_Init fail with this reason (empty: start normally),
// as on a system without the subsystems.
void PadDevice_SetInitFailure(const std::string& reason);

// Reads every device's state anew and applies the pad-script lines now due.
// True when the list of attached devices differs from the one the previous
// update saw.
bool PadDevice_Update();
// Updates so far since PadDevice_Init (the pad script's clock).
int64_t PadDevice_UpdateCount();

struct PadDeviceInfo {
  int32_t instanceId = -1;  // SDL's instance id: the same while the device stays attached
  int32_t deviceIndex = -1; // its place in SDL's list now
  std::string name;
  bool fixedLayout = false;  // SDL types it as one of the fixed-layout pad families
  int32_t joystickType = 0;  // SDL_JoystickType (wheel, guitar, ...)
  uint16_t vendor = 0, product = 0;  // 0 when unknown
  uint8_t guid[16] = {};             // SDL's own GUID
  std::string sdlMapping;            // SDL's controller mapping for it; empty when it has none
};
std::vector<PadDeviceInfo> PadDevice_List();

// SDL's joystick types, as PadDeviceInfo::joystickType reports them.
enum PadJoystickType : int32_t {
  kPadTypeUnknown = 0,
  kPadTypeGamepad = 1,
  kPadTypeWheel = 2,
  kPadTypeArcadeStick = 3,
  kPadTypeFlightStick = 4,
  kPadTypeDancePad = 5,
  kPadTypeGuitar = 6,
  kPadTypeDrumKit = 7,
  kPadTypeArcadePad = 8,
  kPadTypeThrottle = 9,
};

// The fixed layout's button bits.
constexpr uint16_t kPadBitDpadUp = 0x0001, kPadBitDpadDown = 0x0002, kPadBitDpadLeft = 0x0004,
                   kPadBitDpadRight = 0x0008, kPadBitStart = 0x0010, kPadBitBack = 0x0020,
                   kPadBitLeftStick = 0x0040, kPadBitRightStick = 0x0080, kPadBitLeftShoulder = 0x0100,
                   kPadBitRightShoulder = 0x0200, kPadBitA = 0x1000, kPadBitB = 0x2000, kPadBitX = 0x4000,
                   kPadBitY = 0x8000;

struct PadFixedState {
  uint16_t buttons = 0;               // kPadBit*
  int16_t leftTrigger = 0, rightTrigger = 0;  // 0..32767
  int16_t leftX = 0, leftY = 0, rightX = 0, rightY = 0;  // SDL's sense: right and down positive
};

// A device of the fixed layout, opened through the game-controller API.
class PadController {
 public:
  // Null when the device is gone or SDL has no controller mapping for it.
  static std::unique_ptr<PadController> Open(int32_t instanceId);
  ~PadController();
  PadController(const PadController&) = delete;
  PadController& operator=(const PadController&) = delete;

  int32_t InstanceId() const { return m_instanceId; }
  bool Attached() const;
  // False once the device is gone.
  bool Read(PadFixedState* out) const;
  // Motor speeds for the next `millis` milliseconds.
  void Rumble(uint16_t low, uint16_t high, uint32_t millis);

 private:
  PadController(void* handle, int32_t instanceId) : m_handle(handle), m_instanceId(instanceId) {}
  void* m_handle;  // SDL_GameController
  int32_t m_instanceId;
};

struct PadRawState {
  std::vector<int16_t> axes;
  std::vector<uint8_t> buttons;  // 1 down
  std::vector<uint8_t> hats;     // 1 up, 2 right, 4 down, 8 left; diagonals combine
};

// A device read raw, in SDL's numbering of its axes, buttons and hats.
class PadJoystick {
 public:
  static std::unique_ptr<PadJoystick> Open(int32_t instanceId);
  // The device at a place in SDL's list.
  static std::unique_ptr<PadJoystick> OpenIndex(int32_t deviceIndex);
  ~PadJoystick();
  PadJoystick(const PadJoystick&) = delete;
  PadJoystick& operator=(const PadJoystick&) = delete;

  int32_t InstanceId() const { return m_instanceId; }
  int32_t AxisCount() const;
  int32_t ButtonCount() const;
  int32_t HatCount() const;
  bool Attached() const;
  // False once the device is gone.
  bool Read(PadRawState* out) const;

 private:
  PadJoystick(void* handle, int32_t instanceId) : m_handle(handle), m_instanceId(instanceId) {}
  void* m_handle;  // SDL_Joystick
  int32_t m_instanceId;
};

// ---------------------------------------------------------------------------
// Virtual pads (tests and the pad script)
// ---------------------------------------------------------------------------

struct PadVirtualDesc {
  std::string name = "virtual pad";
  // A fixed-layout pad: 6 axes (left x, left y, right x, right y, left
  // trigger, right trigger) and 15 buttons in SDL's controller order (a, b, x,
  // y, back, guide, start, left stick, right stick, left shoulder, right
  // shoulder, d-pad up, down, left, right). Its vendor and product, when 0,
  // become ids that SDL types as the fixed layout.
  bool fixedLayout = false;
  int32_t axes = 2, buttons = 4, hats = 0;  // a raw pad's counts
  uint16_t vendor = 0, product = 0;
};
// The new pad's instance id, or -1 (subsystems down, or SDL refused).
int32_t PadVirtual_Attach(const PadVirtualDesc& desc);
bool PadVirtual_Detach(int32_t instanceId);
bool PadVirtual_SetAxis(int32_t instanceId, int32_t axis, int16_t value);
bool PadVirtual_SetButton(int32_t instanceId, int32_t button, bool down);
bool PadVirtual_SetHat(int32_t instanceId, int32_t hat, uint8_t mask);
// The motor speeds of the last rumble request SDL passed to the pad.
bool PadVirtual_LastRumble(int32_t instanceId, uint16_t* low, uint16_t* high);

// Environment variable naming a pad script. Each line is "UPDATE COMMAND ..."
// and runs at the first update whose count reaches UPDATE:
//   UPDATE attach LABEL fixed [NAME...]
//   UPDATE attach LABEL raw AXES BUTTONS HATS [NAME...]
//   UPDATE axis LABEL INDEX VALUE      (-32768..32767)
//   UPDATE button LABEL INDEX 0|1
//   UPDATE hat LABEL INDEX MASK
//   UPDATE detach LABEL
// Lines starting with '#' are comments; malformed lines are logged and skipped.
constexpr const char* kPadScriptEnv = "VDK_PAD_SCRIPT";

struct PadScriptLine {
  int64_t update = 0;
  std::string command;  // attach, axis, button, hat, detach
  std::string label;
  bool fixedLayout = false;          // attach
  int32_t counts[3] = {0, 0, 0};     // attach raw: axes, buttons, hats
  int32_t index = 0;                 // axis, button, hat
  int32_t value = 0;                 // axis, button, hat
  std::string name;                  // attach: the device name
};
// Parses one pad-script line; false for a malformed line (and blank lines and
// comments).
bool PadScript_ParseLine(const std::string& line, PadScriptLine* out);
