// The gamepad layer over SDL2: device list, controllers, raw joysticks, virtual
// pads and the pad script.
#include "platform/gamepad/pad_device.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/os/os.h"

namespace {

// Wraps SDL2's joystick and controller API behind one up/down state, which init and quit flip and
// which the calls that reach SDL mostly check first. Each update counts itself, runs the script
// lines that have come due, lets SDL refresh its state and compares the device list with the
// previous one; the controller and joystick objects then read that refreshed state. Devices are
// named by instance id and turned into SDL's list index at the moment of use. Script lines drive
// virtual pads through the same PadVirtual calls as other callers, so both share one table of
// pads.
PadLogSink g_log = nullptr;
// True only between a successful init and the next quit. The destructors of open pads test it,
// because stopping the subsystems closes the devices and leaves their handles stale.
bool g_up = false;
std::string g_initFailure;
// Init resets this and quit does not, so the count can still be read after shutdown. The first
// update is number 1, so script lines marked 0 and 1 both run in it.
int64_t g_updates = 0;
std::vector<int32_t> g_lastList;  // instance ids the previous update saw

// Ids SDL's controller list types as the fixed-layout family, for virtual pads
// that name none.
constexpr uint16_t kFixedVendor = 0x045e;
constexpr uint16_t kFixedProduct = 0x028e;

// The fixed layout's virtual pad: SDL's controller axes and buttons.
constexpr int kFixedAxes = SDL_CONTROLLER_AXIS_MAX;
// D-pad right is SDL's button 14, so this gives 15 buttons, numbered 0 to 14; SDL's later buttons
// are left out.
constexpr int kFixedButtons = SDL_CONTROLLER_BUTTON_DPAD_RIGHT + 1;

// Bounds of a scripted raw pad: what a raw pad slot can report.
constexpr int32_t kMaxScriptAxes = 40;
// These limits are counts, so the highest index a script line may name is one less: button 127,
// axis 39, hat 3.
constexpr int32_t kMaxScriptButtons = 128;
constexpr int32_t kMaxScriptHats = 4;

// Lines longer than 511 characters are cut. The text lives on this function's stack, so a sink
// that wants to keep it must copy it.
void Log(const char* format, ...) {
  if (g_log == nullptr) return;
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  g_log(line);
}

struct VirtualPad {
  SDL_Joystick* joystick = nullptr;  // opened by this layer, to drive it
  int32_t instanceId = -1;
  uint16_t low = 0, high = 0;  // last rumble
  // Tells a request for speeds 0 and 0 apart from no request at all.
  bool rumbled = false;
};
// The records are held by pointer because SDL keeps each one's address as its callback data; the
// address must stay the same until the pad is detached.
std::map<int32_t, std::unique_ptr<VirtualPad>> g_virtual;  // by instance id

// SDL calls this with the record given at attach time. Returning 0 reports success.
int RumbleVirtual(void* user, Uint16 low, Uint16 high) {
  auto* pad = static_cast<VirtualPad*>(user);
  pad->low = low;
  pad->high = high;
  pad->rumbled = true;
  return 0;
}

// SDL's list positions shift when devices come and go, so the index is searched for on each use
// and holds only until the list next changes. Gives -1 when the device is gone.
int32_t DeviceIndexOf(int32_t instanceId) {
  const int n = SDL_NumJoysticks();
  for (int i = 0; i < n; ++i) {
    if (SDL_JoystickGetDeviceInstanceID(i) == instanceId) return i;
  }
  return -1;
}

VirtualPad* FindVirtual(int32_t instanceId) {
  auto it = g_virtual.find(instanceId);
  return it == g_virtual.end() ? nullptr : it->second.get();
}

// The ids stay in list order, so comparing two results also shows one device replaced by another
// when the count is the same.
std::vector<int32_t> InstanceIds() {
  std::vector<int32_t> ids;
  const int n = SDL_NumJoysticks();
  for (int i = 0; i < n; ++i) ids.push_back(SDL_JoystickGetDeviceInstanceID(i));
  return ids;
}

// ---------------------------------------------------------------------------
// The pad script
// ---------------------------------------------------------------------------

std::vector<PadScriptLine> g_script;  // in file order
size_t g_scriptNext = 0;              // first line not run yet
std::map<std::string, int32_t> g_labels;  // script label -> instance id

// Reads one whole word as a decimal number within lo..hi. "12x", an empty rest of line and a
// number too large for 64 bits all fail, and *out is then left alone.
bool ReadInt(std::istringstream& in, int64_t lo, int64_t hi, int64_t* out) {
  std::string word;
  if (!(in >> word)) return false;
  // strtoll reports overflow through errno but never clears it, so a stale value would reject a
  // good number.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(word.c_str(), &end, 10);
  if (errno != 0 || end == word.c_str() || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Appends to g_script, so the caller empties it first. A file that cannot be read costs only a log
// line: the layer still comes up, with no script.
void LoadScript(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    Log("Gamepad: cannot read pad script %s\n", path.c_str());
    return;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const size_t first = line.find_first_not_of(" \t\r");
    // Blank and comment lines are dropped here without a log line, before the parser would call
    // them malformed. They still count, so logged numbers match the file.
    if (first == std::string::npos || line[first] == '#') continue;
    PadScriptLine parsed;
    if (!PadScript_ParseLine(line, &parsed)) {
      Log("Gamepad: pad script line %d is malformed and skipped\n", number);
      continue;
    }
    g_script.push_back(std::move(parsed));
  }
}

void RunScriptLine(const PadScriptLine& line) {
  if (line.command == "attach") {
    PadVirtualDesc desc;
    desc.fixedLayout = line.fixedLayout;
    desc.axes = line.counts[0];
    desc.buttons = line.counts[1];
    desc.hats = line.counts[2];
    // Without a name in the script the description keeps its default one.
    if (!line.name.empty()) desc.name = line.name;
    const int32_t id = PadVirtual_Attach(desc);
    if (id < 0) {
      Log("Gamepad: pad script cannot attach %s\n", line.label.c_str());
      return;
    }
    // A label attached again moves to the newest pad, and later lines with that label reach that
    // one.
    g_labels[line.label] = id;
    return;
  }
  auto it = g_labels.find(line.label);
  if (it == g_labels.end()) {
    Log("Gamepad: pad script names no attached pad %s\n", line.label.c_str());
    return;
  }
  if (line.command == "detach") {
    // The id is passed on before the erase, which ends the iterator's life.
    PadVirtual_Detach(it->second);
    g_labels.erase(it);
  } else if (line.command == "axis") {
    // The parser has already held the value to -32768..32767, so the cast loses nothing.
    PadVirtual_SetAxis(it->second, line.index, static_cast<int16_t>(line.value));
  } else if (line.command == "button") {
    PadVirtual_SetButton(it->second, line.index, line.value != 0);
  } else if (line.command == "hat") {
    PadVirtual_SetHat(it->second, line.index, static_cast<uint8_t>(line.value));
  }
}

}  // namespace

// Builds the result in a local and moves it to *out only at the end, so a failed parse leaves the
// caller's line unchanged. For example "5 attach p1 raw 2 4 0 My Pad" gives update 5, counts 2, 4,
// 0 and the name "My Pad".
bool PadScript_ParseLine(const std::string& text, PadScriptLine* out) {
  std::istringstream in(text);
  PadScriptLine line;
  int64_t v = 0;
  // A blank line or one starting with '#' fails here, since its first word is no number.
  if (!ReadInt(in, 0, INT64_MAX, &v)) return false;
  line.update = v;
  if (!(in >> line.command >> line.label)) return false;
  if (line.command == "attach") {
    std::string kind;
    if (!(in >> kind)) return false;
    if (kind == "fixed") {
      line.fixedLayout = true;
    } else if (kind == "raw") {
      // The order axes, buttons, hats must match how RunScriptLine reads counts.
      const int64_t limits[3] = {kMaxScriptAxes, kMaxScriptButtons, kMaxScriptHats};
      for (int k = 0; k < 3; ++k) {
        if (!ReadInt(in, 0, limits[k], &v)) return false;
        line.counts[k] = static_cast<int32_t>(v);
      }
    } else {
      return false;
    }
    // The name is the rest of the line, so it may hold spaces inside. The ends are trimmed,
    // including the carriage return of a file with Windows line ends.
    std::string rest;
    std::getline(in, rest);
    const size_t start = rest.find_first_not_of(" \t");
    const size_t stop = rest.find_last_not_of(" \t\r");
    if (start != std::string::npos) line.name = rest.substr(start, stop - start + 1);
  } else if (line.command == "axis" || line.command == "button" || line.command == "hat") {
    const int64_t indexLimit = line.command == "axis" ? kMaxScriptAxes : line.command == "button" ? kMaxScriptButtons
                                                                                                   : kMaxScriptHats;
    if (!ReadInt(in, 0, indexLimit - 1, &v)) return false;
    line.index = static_cast<int32_t>(v);
    const int64_t lo = line.command == "axis" ? -32768 : 0;
    // A hat value is a mask of four direction bits, so 15 is the largest; a button takes 0 or 1.
    const int64_t hi = line.command == "axis" ? 32767 : line.command == "button" ? 1 : 15;
    if (!ReadInt(in, lo, hi, &v)) return false;
    line.value = static_cast<int32_t>(v);
  } else if (line.command != "detach") {
    return false;
  }
  std::string extra;
  // Leftover words make a line malformed, as in "3 button p1 0 1 9". Attach is exempt because its
  // name has already taken the rest.
  if (line.command != "attach" && (in >> extra)) return false;
  *out = std::move(line);
  return true;
}

void PadDevice_SetLogSink(PadLogSink sink) { g_log = sink; }

bool PadDevice_Init(std::string* reason) {
  // A second call while up succeeds without restarting the update count or reloading the script.
  if (g_up) return true;
  // The stored reason is not used up here: init keeps failing until PadDevice_SetInitFailure is
  // given an empty one.
  if (!g_initFailure.empty()) {
    if (reason != nullptr) *reason = g_initFailure;
    return false;
  }
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  if (SDL_InitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER) != 0) {
    if (reason != nullptr) *reason = SDL_GetError();
    return false;
  }
  SDL_JoystickEventState(SDL_IGNORE);
  SDL_GameControllerEventState(SDL_IGNORE);
  g_up = true;
  g_updates = 0;
  // Devices present at init form the baseline, so the first update does not report them as a
  // change. A pad the script attaches in that update does count.
  g_lastList = InstanceIds();
  g_script.clear();
  g_scriptNext = 0;
  g_labels.clear();
  // Comes after the script state is emptied, because loading appends to it.
  if (auto script = os::GetEnv(kPadScriptEnv)) LoadScript(*script);
  return true;
}

void PadDevice_Quit() {
  if (!g_up) return;
  for (auto& [id, pad] : g_virtual) {
    if (pad->joystick != nullptr) SDL_JoystickClose(pad->joystick);
    pad->joystick = nullptr;
    // Looked up afresh for each pad, since every detach can shift the places of the remaining
    // ones.
    const int32_t index = DeviceIndexOf(id);
    if (index >= 0) SDL_JoystickDetachVirtual(index);
  }
  // Closing what is still open may stop a pad's motors through its rumble
  // callback: the virtual pads' records outlive the subsystems.
  SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER | SDL_INIT_JOYSTICK);
  g_virtual.clear();
  g_labels.clear();
  g_script.clear();
  g_scriptNext = 0;
  g_up = false;
  g_lastList.clear();
}

bool PadDevice_IsUp() { return g_up; }
void PadDevice_SetInitFailure(const std::string& reason) { g_initFailure = reason; }

bool PadDevice_Update() {
  if (!g_up) return false;
  ++g_updates;
  // Lines run strictly in file order, and the first one not yet due holds back those behind it. A
  // line for update 5 placed after one for update 10 runs in update 10.
  while (g_scriptNext < g_script.size() && g_script[g_scriptNext].update <= g_updates) {
    RunScriptLine(g_script[g_scriptNext++]);
  }
  // Comes after the script because SDL takes up values set on a virtual pad only in its next
  // update; the other order would show them one update late.
  SDL_JoystickUpdate();
  std::vector<int32_t> now = InstanceIds();
  const bool changed = now != g_lastList;
  g_lastList = std::move(now);
  return changed;
}

int64_t PadDevice_UpdateCount() { return g_updates; }

std::vector<PadDeviceInfo> PadDevice_List() {
  std::vector<PadDeviceInfo> list;
  if (!g_up) return list;
  const int n = SDL_NumJoysticks();
  for (int i = 0; i < n; ++i) {
    PadDeviceInfo info;
    info.instanceId = SDL_JoystickGetDeviceInstanceID(i);
    info.deviceIndex = i;
    const char* name = SDL_JoystickNameForIndex(i);
    // SDL may have no name for a device, and a std::string cannot be built from null.
    info.name = name != nullptr ? name : "";
    const SDL_GameControllerType type = SDL_GameControllerTypeForIndex(i);
    info.fixedLayout = type == SDL_CONTROLLER_TYPE_XBOX360 || type == SDL_CONTROLLER_TYPE_XBOXONE;
    info.joystickType = static_cast<int32_t>(SDL_JoystickGetDeviceType(i));
    info.vendor = SDL_JoystickGetDeviceVendor(i);
    info.product = SDL_JoystickGetDeviceProduct(i);
    const SDL_JoystickGUID guid = SDL_JoystickGetDeviceGUID(i);
    std::copy(guid.data, guid.data + 16, info.guid);
    if (char* mapping = SDL_GameControllerMappingForDeviceIndex(i)) {
      info.sdlMapping = mapping;
      // SDL hands over ownership of the mapping text, so it is copied first and then freed.
      SDL_free(mapping);
    }
    list.push_back(std::move(info));
  }
  return list;
}

// ---------------------------------------------------------------------------
// Controllers
// ---------------------------------------------------------------------------

std::unique_ptr<PadController> PadController::Open(int32_t instanceId) {
  if (!g_up) return nullptr;
  const int32_t index = DeviceIndexOf(instanceId);
  // SDL's open call takes a list index, not an instance id. A device without a controller mapping
  // is refused here, though PadJoystick can still open it.
  if (index < 0 || !SDL_IsGameController(index)) return nullptr;
  SDL_GameController* c = SDL_GameControllerOpen(index);
  if (c == nullptr) return nullptr;
  return std::unique_ptr<PadController>(new PadController(c, instanceId));
}

PadController::~PadController() {
  // After PadDevice_Quit the subsystem has closed the controller itself, so the handle must not be
  // touched.
  if (g_up) SDL_GameControllerClose(static_cast<SDL_GameController*>(m_handle));
}

bool PadController::Attached() const {
  return g_up && SDL_GameControllerGetAttached(static_cast<SDL_GameController*>(m_handle)) == SDL_TRUE;
}

// Collects into a local state, so *out keeps its old contents when the controller is gone. Values
// are those of the last PadDevice_Update.
bool PadController::Read(PadFixedState* out) const {
  if (!Attached()) return false;
  auto* c = static_cast<SDL_GameController*>(m_handle);
  // SDL numbers buttons in its own order, so each is paired with its layout bit: A with d-pad up
  // gives 0x1000 | 0x0001 = 0x1001. The guide button has no bit and is not read.
  static const struct {
    SDL_GameControllerButton button;
    uint16_t bit;
  } kButtons[] = {
      {SDL_CONTROLLER_BUTTON_DPAD_UP, kPadBitDpadUp},       {SDL_CONTROLLER_BUTTON_DPAD_DOWN, kPadBitDpadDown},
      {SDL_CONTROLLER_BUTTON_DPAD_LEFT, kPadBitDpadLeft},   {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, kPadBitDpadRight},
      {SDL_CONTROLLER_BUTTON_START, kPadBitStart},          {SDL_CONTROLLER_BUTTON_BACK, kPadBitBack},
      {SDL_CONTROLLER_BUTTON_LEFTSTICK, kPadBitLeftStick},  {SDL_CONTROLLER_BUTTON_RIGHTSTICK, kPadBitRightStick},
      {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, kPadBitLeftShoulder},
      {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, kPadBitRightShoulder},
      {SDL_CONTROLLER_BUTTON_A, kPadBitA},                  {SDL_CONTROLLER_BUTTON_B, kPadBitB},
      {SDL_CONTROLLER_BUTTON_X, kPadBitX},                  {SDL_CONTROLLER_BUTTON_Y, kPadBitY},
  };
  PadFixedState s;
  for (const auto& b : kButtons) {
    if (SDL_GameControllerGetButton(c, b.button) != 0) s.buttons |= b.bit;
  }
  s.leftTrigger = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_TRIGGERLEFT);
  s.rightTrigger = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
  s.leftX = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTX);
  s.leftY = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTY);
  s.rightX = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_RIGHTX);
  s.rightY = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_RIGHTY);
  *out = s;
  return true;
}

// A new request replaces the one still running, and speeds of 0 stop the motors.
void PadController::Rumble(uint16_t low, uint16_t high, uint32_t millis) {
  if (g_up) SDL_GameControllerRumble(static_cast<SDL_GameController*>(m_handle), low, high, millis);
}

// ---------------------------------------------------------------------------
// Raw joysticks
// ---------------------------------------------------------------------------

std::unique_ptr<PadJoystick> PadJoystick::Open(int32_t instanceId) {
  if (!g_up) return nullptr;
  const int32_t index = DeviceIndexOf(instanceId);
  return index < 0 ? nullptr : OpenIndex(index);
}

std::unique_ptr<PadJoystick> PadJoystick::OpenIndex(int32_t deviceIndex) {
  if (!g_up || deviceIndex < 0 || deviceIndex >= SDL_NumJoysticks()) return nullptr;
  // SDL counts opens per device, so a pad already open elsewhere, such as a virtual pad held by
  // g_virtual, can be opened again and needs its own close.
  SDL_Joystick* j = SDL_JoystickOpen(deviceIndex);
  if (j == nullptr) return nullptr;
  return std::unique_ptr<PadJoystick>(new PadJoystick(j, SDL_JoystickInstanceID(j)));
}

PadJoystick::~PadJoystick() {
  if (g_up) SDL_JoystickClose(static_cast<SDL_Joystick*>(m_handle));
}

// SDL answers -1 on error. Raising that to 0 matters in Read, where a negative count cast to
// size_t would ask for an enormous vector.
int32_t PadJoystick::AxisCount() const { return std::max(0, SDL_JoystickNumAxes(static_cast<SDL_Joystick*>(m_handle))); }
int32_t PadJoystick::ButtonCount() const {
  return std::max(0, SDL_JoystickNumButtons(static_cast<SDL_Joystick*>(m_handle)));
}
int32_t PadJoystick::HatCount() const { return std::max(0, SDL_JoystickNumHats(static_cast<SDL_Joystick*>(m_handle))); }

bool PadJoystick::Attached() const {
  return g_up && SDL_JoystickGetAttached(static_cast<SDL_Joystick*>(m_handle)) == SDL_TRUE;
}

// Resizes the caller's vectors in place, so a state object reused for each read normally needs no
// new memory. On false they are left as they were.
bool PadJoystick::Read(PadRawState* out) const {
  if (!Attached()) return false;
  auto* j = static_cast<SDL_Joystick*>(m_handle);
  out->axes.resize(static_cast<size_t>(AxisCount()));
  out->buttons.resize(static_cast<size_t>(ButtonCount()));
  out->hats.resize(static_cast<size_t>(HatCount()));
  for (size_t i = 0; i < out->axes.size(); ++i) out->axes[i] = SDL_JoystickGetAxis(j, int(i));
  for (size_t i = 0; i < out->buttons.size(); ++i) out->buttons[i] = SDL_JoystickGetButton(j, int(i)) != 0;
  // SDL's hat bits are the engine's: 1 up, 2 right, 4 down, 8 left.
  for (size_t i = 0; i < out->hats.size(); ++i) out->hats[i] = SDL_JoystickGetHat(j, int(i)) & 0x0F;
  return true;
}

// ---------------------------------------------------------------------------
// Virtual pads
// ---------------------------------------------------------------------------

int32_t PadVirtual_Attach(const PadVirtualDesc& d) {
  if (!g_up) return -1;
  // Created before the attach because its address goes into the description as the callback data.
  auto pad = std::make_unique<VirtualPad>();
  SDL_VirtualJoystickDesc desc;
  // Clears the callbacks and masks that are not set below, so SDL sees them as absent.
  SDL_zero(desc);
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  if (d.fixedLayout) {
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = kFixedAxes;
    desc.nbuttons = kFixedButtons;
    desc.nhats = 0;
    desc.vendor_id = d.vendor != 0 ? d.vendor : kFixedVendor;
    desc.product_id = d.product != 0 ? d.product : kFixedProduct;
  } else {
    desc.type = SDL_JOYSTICK_TYPE_UNKNOWN;
    // Clamped before narrowing to 16 bits: without it -1 would become 65535 and 70000 would become
    // 4464.
    desc.naxes = static_cast<Uint16>(std::clamp(d.axes, 0, 0xFFFF));
    desc.nbuttons = static_cast<Uint16>(std::clamp(d.buttons, 0, 0xFFFF));
    desc.nhats = static_cast<Uint16>(std::clamp(d.hats, 0, 0xFFFF));
    desc.vendor_id = d.vendor;
    desc.product_id = d.product;
  }
  desc.name = d.name.c_str();
  desc.userdata = pad.get();
  desc.Rumble = RumbleVirtual;
  const int index = SDL_JoystickAttachVirtualEx(&desc);
  if (index < 0) {
    Log("Gamepad: cannot attach a virtual pad: %s\n", SDL_GetError());
    return -1;
  }
  pad->instanceId = SDL_JoystickGetDeviceInstanceID(index);
  // SDL's calls that set a virtual pad's inputs need an open joystick, so the layer keeps one for
  // as long as the pad exists.
  pad->joystick = SDL_JoystickOpen(index);
  if (pad->joystick == nullptr) {
    // Takes the pad back out of SDL's list, because its record is freed on return and SDL still
    // holds the address.
    SDL_JoystickDetachVirtual(index);
    return -1;
  }
  // Saved first, because the move leaves pad empty.
  const int32_t id = pad->instanceId;
  g_virtual[id] = std::move(pad);
  return id;
}

bool PadVirtual_Detach(int32_t instanceId) {
  auto it = g_virtual.find(instanceId);
  if (!g_up || it == g_virtual.end()) return false;
  const int32_t index = DeviceIndexOf(instanceId);
  if (it->second->joystick != nullptr) SDL_JoystickClose(it->second->joystick);
  // Detached first: no rumble request reaches the record once it is gone.
  const bool detached = index >= 0 && SDL_JoystickDetachVirtual(index) == 0;
  g_virtual.erase(it);
  // False also when SDL no longer listed the pad; its record is gone either way.
  return detached;
}

// False for an unknown id and when SDL refuses the axis number. No check of g_up is needed, as
// quit empties the table. The value shows in reads after the next PadDevice_Update.
bool PadVirtual_SetAxis(int32_t instanceId, int32_t axis, int16_t value) {
  VirtualPad* pad = FindVirtual(instanceId);
  return pad != nullptr && SDL_JoystickSetVirtualAxis(pad->joystick, axis, value) == 0;
}

bool PadVirtual_SetButton(int32_t instanceId, int32_t button, bool down) {
  VirtualPad* pad = FindVirtual(instanceId);
  return pad != nullptr && SDL_JoystickSetVirtualButton(pad->joystick, button, down ? 1 : 0) == 0;
}

// The mask goes to SDL as given; PadJoystick::Read later keeps its low four bits.
bool PadVirtual_SetHat(int32_t instanceId, int32_t hat, uint8_t mask) {
  VirtualPad* pad = FindVirtual(instanceId);
  return pad != nullptr && SDL_JoystickSetVirtualHat(pad->joystick, hat, mask) == 0;
}

// False, with both outputs untouched, until a first request arrives. When a rumble's time runs out
// SDL sends speeds 0 and 0, which replace the earlier ones here.
bool PadVirtual_LastRumble(int32_t instanceId, uint16_t* low, uint16_t* high) {
  VirtualPad* pad = FindVirtual(instanceId);
  if (pad == nullptr || !pad->rumbled) return false;
  *low = pad->low;
  *high = pad->high;
  return true;
}
