// Rollback inputs: definitions, sampling, buffers and decoding.
#include "rollback/rollback_inputs.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_map>

#include "core/array.h"
#include "core/error.h"
#include "core/object.h"
#include "core/value_convert.h"
#include "core/variable_names.h"
#include "gfx/window_coords.h"
#include "input/io_state.h"
#include "rollback/sync.h"

namespace {

// Fields scaled into whole numbers: analogue buttons 0..1 x 250, axes -1..1
// shifted and x 250 (0..500), window coordinates up to 16000.
constexpr int32_t kAnalogueScale = 250;
constexpr int32_t kAxisScale = 500;
constexpr int32_t kWindowCoordLimit = 16000;
// bit_width gives the fewest bits that hold the largest value: 250 is below 256 and takes 8 bits,
// 500 is below 512 and takes 9, 16000 is below 16384 and takes 14.
constexpr int32_t kAnalogueBits = std::bit_width(static_cast<uint32_t>(kAnalogueScale));
constexpr int32_t kAxisBits = std::bit_width(static_cast<uint32_t>(kAxisScale));
constexpr int32_t kWindowCoordBits = std::bit_width(static_cast<uint32_t>(kWindowCoordLimit));
// Sample and Decode both derive bit positions from these widths, so a changed scale that alters
// one moves every field after it. The assertion makes such a change deliberate.
static_assert(kAnalogueBits == 8 && kAxisBits == 9 && kWindowCoordBits == 14);

// All state of the input module. local is one record of length bytes, the one Sample builds.
// current and previous hold all players back to back, player p starting at p * length, and
// playerCurrent and playerPrevious are the per-player copies that Decode reads. The definitions in
// defs fix the layout of all of them, so the buffers must be set up again when length changes.
struct InputState {
  std::vector<RollbackInputDef> defs;
  int32_t length = 0;
  std::vector<uint8_t> local;
  std::vector<uint8_t> current;
  std::vector<uint8_t> previous;
  std::vector<std::vector<uint8_t>> playerCurrent;
  std::vector<std::vector<uint8_t>> playerPrevious;
  int32_t players = 0;
  std::unordered_map<int32_t, std::vector<RollbackInputDef>> mocks;
  RollbackRoomMapper mapper = nullptr;
};

InputState& S() {
  static InputState state;
  return state;
}

bool IsPadButton(int32_t code) {
  // The two analogue codes are excluded because their fields are 8 bits wide, not 1.
  return code >= kRbPadFirst && code <= kRbPadLastButton && code != kRbPadAnalogueLeft && code != kRbPadAnalogueRight;
}
bool IsAnalogue(int32_t code) { return code == kRbPadAnalogueLeft || code == kRbPadAnalogueRight; }
bool IsAxis(int32_t code) { return code >= kRbPadAxisFirst && code <= kRbPadAxisLast; }
bool IsMouseButton(int32_t code) { return code >= kRbMouseButtonFirst && code <= kRbMouseButtonLast; }

bool IsReal(const RValue* v) {
  const uint32_t kind = v->kind & kKindWordMask;
  return kind == kValueNumber || kind == kValueInt32 || kind == kValueInt64;
}

// Saturates, because casting an out-of-range double to an integer is undefined: 3.9 gives 3, 1e12
// gives INT32_MAX, and NaN or an infinity gives 0.
int32_t Truncate(double d) {
  if (!std::isfinite(d)) return 0;
  if (d >= 2147483647.0) return INT32_MAX;
  if (d <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(d);
}

// Keys outside the table read as up.
bool KeyState(int32_t (*read)(int32_t), int32_t code) {
  return code >= 0 && code < kIoKeyCount && read(code) != 0;
}

void RoomPoint(int32_t x, int32_t y, int32_t* rx, int32_t* ry) {
  // A mapper that has been set replaces the window's own conversion completely.
  if (S().mapper != nullptr) {
    S().mapper(x, y, rx, ry);
  } else {
    Window_ToRoomCoords(x, y, rx, ry, true);
  }
}

// The live member cells of a struct in table order: (name, value).
template <typename F>
bool ForEachMember(const RValue* v, F&& f) {
  // False means there is no struct or no member map. A map without live members returns true and
  // never calls f.
  if ((v->kind & kKindWordMask) != kValueStruct || v->obj == nullptr || v->obj->members == nullptr) return false;
  MemberMap* members = v->obj->members;
  auto* cells = members->Cells();
  for (int32_t c = 0; c < members->Size(); ++c) {
    if (!cells[c].IsLive() || cells[c].value == nullptr) continue;
    if ((cells[c].value->kind & kKindWordMask) == kValueUnset) continue;
    const char* name = Variable_GetName(kMemberScopeKind, cells[c].key);
    f(name != nullptr ? name : "", cells[c].value);
  }
  return true;
}

// Writes the value's highest bit first, but fills each byte from its lowest bit. Value 6 (binary
// 110) with width 3 at position 7 sets bit 7 of byte 0 and bit 0 of byte 1. It only sets bits, so
// the record must be zeroed beforehand and long enough.
void Put(std::vector<uint8_t>& record, int32_t position, int32_t width, uint32_t value) {
  for (int32_t b = 0; b < width; ++b) {
    const int32_t bit = position + b;
    if ((value >> (width - 1 - b)) & 1u) record[static_cast<size_t>(bit / 8)] |= static_cast<uint8_t>(1u << (bit % 8));
  }
}

// The inverse of Put, with the same bit order. Bits past the end of the record read as 0, so a
// short or empty record decodes as zeros.
uint32_t Take(const std::vector<uint8_t>& record, int32_t position, int32_t width) {
  uint32_t value = 0;
  for (int32_t b = 0; b < width; ++b) {
    const int32_t bit = position + b;
    const bool set = static_cast<size_t>(bit / 8) < record.size() && ((record[static_cast<size_t>(bit / 8)] >> (bit % 8)) & 1u);
    value = (value << 1) | (set ? 1u : 0u);
  }
  return value;
}

void SetReal(QZObjectBase* object, const std::string& name, double d) {
  RValue v{};
  RValue_FromReal(&v, d);
  object->AddRValue(name.c_str(), &v);
}
void SetBool(QZObjectBase* object, const std::string& name, bool b) {
  RValue v{};
  RValue_FromBool(&v, b);
  object->AddRValue(name.c_str(), &v);
}
void SetInt(QZObjectBase* object, const std::string& name, int32_t i) {
  RValue v{};
  RValue_FromIntAsReal(&v, i);
  object->AddRValue(name.c_str(), &v);
}
// Writes only over an absent member or one holding 0, so that the first
// non-zero value among several codes of one label wins.
void SetRealIfZero(QZObjectBase* object, const std::string& name, double d) {
  const RValue* old = object->FindMember(name.c_str());
  // An old 0 may be overwritten, so a label whose codes are all up still ends as 0.
  if (old != nullptr && (old->kind & kKindWordMask) != kValueUnset && RValue_ToReal(old) != 0.0) return;
  SetReal(object, name, d);
}

void ResizeZeroed(std::vector<uint8_t>& block, size_t size) {
  // A block that already has the right size keeps its contents; only a change of size clears it.
  if (block.size() != size) block.assign(size, 0);
}

}  // namespace

int32_t RollbackInputs_Width(int32_t code) {
  if (IsAnalogue(code)) return kAnalogueBits;
  if (IsAxis(code)) return kAxisBits;
  // Room coordinates take a full 32 bits so that negative positions survive the trip through the
  // record.
  if (code == kRbMouseRoomX || code == kRbMouseRoomY) return 32;
  if (code == kRbMouseWindowX || code == kRbMouseWindowY) return kWindowCoordBits;
  // Keys, buttons and wheel directions take one bit, as does a code that no test above knows.
  return 1;
}

// Builds the list on the side and stores it only at the end, so a definition that is turned down
// leaves the previous one in force.
void RollbackInputs_Define(const RValue* definition) {
  std::vector<RollbackInputDef> defs;
  int32_t bits = 0;
  bool bad = false;
  auto push = [&](const char* label, int32_t code) {
    for (const RollbackInputDef& d : defs) {
      if (d.code == code) {
        Error_Raise("Input definition contains constant %d twice which is not allowed.", code);
        break;
      }
    }
    // bits is a running total, and the message prints that total: two keys and an analogue button
    // show 1, 2 and 10.
    bits += RollbackInputs_Width(code);
    DebugConsole_Output("Pushing '%s' with keycode '%d' to input definition, size %d bits.\n", label, code, bits);
    defs.push_back({label, code});
  };
  const bool isStruct = ForEachMember(definition, [&](const char* label, const RValue* value) {
    // The member walk cannot be stopped from here, so after the first bad member the remaining
    // ones are passed over.
    if (bad) return;
    if (IsReal(value)) {
      push(label, Truncate(RValue_ToReal(value)));
    } else if ((value->kind & kKindWordMask) == kValueArray && value->arr != nullptr) {
      // An array binds several codes to one label. Each code gets its own field in the record, and
      // Decode merges them again.
      for (int32_t k = 0; k < Array_GetLength(value->arr); ++k) {
        const RValue* e = Array_GetItem(value->arr, k);
        if (!IsReal(e)) {
          Error_Raise("Input definition with label %s is not a real value or array of reals.", label);
          bad = true;
          return;
        }
        push(label, Truncate(RValue_ToReal(e)));
      }
    } else {
      Error_Raise("Input definition with label %s is not a real value or array of reals.", label);
      bad = true;
    }
  });
  if (!isStruct) {
    Error_Raise("Empty input definition.");
    return;
  }
  if (bad) return;
  // A longer record would overflow the backends' per-player input.
  if (bits > kGameInputMaxBytes * 8) {
    Error_Raise("Input definition needs %d bits, more than the %d bits a player's input can hold.", bits,
                kGameInputMaxBytes * 8);
    return;
  }
  // Sorting by code makes the bit layout independent of the order of the struct's members, so the
  // same set of codes gives the same layout.
  std::stable_sort(defs.begin(), defs.end(),
                   [](const RollbackInputDef& a, const RollbackInputDef& b) { return a.code < b.code; });
  S().defs = std::move(defs);
  // Rounds up to whole bytes: 16 bits take 2 bytes, 17 take 3.
  S().length = (bits + 7) / 8;
}

// Mock entries are read straight from the devices and take no room in the record, so they are
// neither sorted nor counted into length.
void RollbackInputs_DefineMock(int32_t player, const RValue* definition) {
  std::vector<RollbackInputDef> defs;
  const bool isStruct = ForEachMember(definition, [&](const char* label, const RValue* value) {
    if (!IsReal(value)) Error_Raise("Mock definition contains non-real value.");
    const int32_t code = Truncate(RValue_ToReal(value));
    DebugConsole_Output("Pushing '%s' with keycode '%d' to mock input definition for player_id %d.\n", label, code,
                        player);
    defs.push_back({label, code});
  });
  if (!isStruct) {
    Error_Raise("Empty mock input definition for player_id %d.", player);
    return;
  }
  // Replaces the player's earlier mock definition as a whole.
  S().mocks[player] = std::move(defs);
}

void RollbackInputs_SetDefaults() {
  // Definitions already in place win over the defaults.
  if (!S().defs.empty()) return;
  S().defs = {{"w", 87},  {"a", 65},    {"s", 83},  {"d", 68},    {"z", 90},    {"x", 88},
              {"c", 67},  {"space", 32}, {"up", 38}, {"left", 37}, {"down", 40}, {"right", 39}};
  std::stable_sort(S().defs.begin(), S().defs.end(),
                   [](const RollbackInputDef& a, const RollbackInputDef& b) { return a.code < b.code; });
  // Each default is a key of one bit, so the number of entries is the number of bits: 12 of them
  // need 2 bytes.
  S().length = (static_cast<int32_t>(S().defs.size()) + 7) / 8;
}

const std::vector<RollbackInputDef>& RollbackInputs_Definitions() { return S().defs; }
int32_t RollbackInputs_Length() { return S().length; }

// Sizes everything from the current length, so the definitions must be in place first.
void RollbackInputs_SetupBuffers(int32_t players) {
  InputState& s = S();
  if (players < 0) players = 0;
  s.players = players;
  const auto length = static_cast<size_t>(s.length);
  ResizeZeroed(s.local, length);
  s.playerCurrent.resize(static_cast<size_t>(players));
  s.playerPrevious.resize(static_cast<size_t>(players));
  for (auto& r : s.playerCurrent) ResizeZeroed(r, length);
  for (auto& r : s.playerPrevious) ResizeZeroed(r, length);
  // One block for all players, in the layout that a backend's SynchronizeInput fills.
  ResizeZeroed(s.current, length * static_cast<size_t>(players));
  ResizeZeroed(s.previous, length * static_cast<size_t>(players));
}

const std::vector<uint8_t>& RollbackInputs_Sample() {
  InputState& s = S();
  // Cleared on every call, because Put can only set bits and last frame's keys would otherwise
  // stay down.
  s.local.assign(static_cast<size_t>(s.length), 0);
  int32_t position = 0;
  for (const RollbackInputDef& d : s.defs) {
    const int32_t width = RollbackInputs_Width(d.code);
    uint32_t value = 0;
    if (IsMouseButton(d.code)) {
      value = IO_MouseButtonDown(d.code, 0) != 0 ? 1u : 0u;
    } else if (IsPadButton(d.code) || IsAnalogue(d.code) || IsAxis(d.code)) {
      value = 0;  // gamepads are not sampled
    } else if (d.code == kRbMouseRoomX || d.code == kRbMouseRoomY) {
      int32_t rx = 0, ry = 0;
      if (d.code == kRbMouseRoomX) {
        RoomPoint(IO_GetMouseX(), 0, &rx, &ry);
        value = static_cast<uint32_t>(rx);
      } else {
        RoomPoint(0, IO_GetMouseY(), &rx, &ry);
        value = static_cast<uint32_t>(ry);
      }
    } else if (d.code == kRbMouseWindowX) {
      value = static_cast<uint32_t>(IO_GetMouseX());
    } else if (d.code == kRbMouseWindowY) {
      value = static_cast<uint32_t>(IO_GetMouseY());
    } else if (d.code == kRbWheelUp) {
      value = IO_WheelUp(0) != 0 ? 1u : 0u;
    } else if (d.code == kRbWheelDown) {
      value = IO_WheelDown(0) != 0 ? 1u : 0u;
    } else {
      // Codes that matched nothing above are taken as keyboard keys; KeyState reads those outside
      // the key table as up.
      value = KeyState(IO_KeyDown, d.code) ? 1u : 0u;
    }
    // Cuts the value to its field, so 16385 in a 14-bit field becomes 1. A 32-bit field is left
    // out because shifting by 32 is undefined.
    if (width < 32) value &= (1u << width) - 1u;
    if (static_cast<size_t>((position + width + 7) / 8) <= s.local.size()) Put(s.local, position, width, value);
    // Advances for fields that were not sampled or did not fit as well, so positions stay in step
    // with Decode.
    position += width;
  }
  return s.local;
}

// Run once per frame, after the current block has been filled and before Decode. A second run
// without new input makes both copies equal, and the pressed and released edges are lost.
void RollbackInputs_CopyFrame() {
  InputState& s = S();
  const auto length = static_cast<size_t>(s.length);
  for (int32_t p = 0; p < s.players; ++p) {
    // With 2-byte records player 1 starts at byte 2. The size test below stops the copy if the
    // blocks are smaller than the player count needs.
    const size_t at = static_cast<size_t>(p) * length;
    if (at + length > s.current.size() || at + length > s.previous.size()) break;
    s.playerPrevious[static_cast<size_t>(p)].assign(s.previous.begin() + static_cast<ptrdiff_t>(at),
                                                    s.previous.begin() + static_cast<ptrdiff_t>(at + length));
    s.playerCurrent[static_cast<size_t>(p)].assign(s.current.begin() + static_cast<ptrdiff_t>(at),
                                                   s.current.begin() + static_cast<ptrdiff_t>(at + length));
  }
  // Must come after the loop: done earlier, both copies would hold the new input and no key would
  // ever count as pressed.
  s.previous = s.current;
}

// Keeps the definitions and the shared blocks. With players at 0, Decode turns every player down
// until RollbackInputs_SetupBuffers runs again.
void RollbackInputs_Free() {
  InputState& s = S();
  s.mocks.clear();
  s.playerCurrent.clear();
  s.playerPrevious.clear();
  s.players = 0;
}

void RollbackInputs_Decode(int32_t player, bool mock, RValue* result) {
  InputState& s = S();
  // The struct is created before the range check, so the caller gets an empty struct even for a
  // bad player.
  RValue_NewStruct(result);
  Struct_InitGeneric(result);
  QZObjectBase* out = result->obj;
  if (player < 0 || player >= s.players) {
    Error_Raise("Input player_id %d is out of range.", player);
    return;
  }
  const std::vector<uint8_t>& cur = s.playerCurrent[static_cast<size_t>(player)];
  const std::vector<uint8_t>& prev = s.playerPrevious[static_cast<size_t>(player)];
  int32_t position = 0;
  for (const RollbackInputDef& d : s.defs) {
    const int32_t width = RollbackInputs_Width(d.code);
    const uint32_t raw = Take(cur, position, width);
    if (d.code >= kRbMouseRoomX && d.code <= kRbMouseWindowY) {
      // A 32-bit field goes back through a signed integer, so 0xFFFFFFFB reads as -5; window
      // coordinates stay unsigned.
      const float f = width == 32 ? static_cast<float>(static_cast<int32_t>(raw)) : static_cast<float>(raw);
      SetRealIfZero(out, d.label, f);
    } else if (IsAnalogue(d.code)) {
      // A raw value of 125 gives 0.5.
      SetRealIfZero(out, d.label, static_cast<double>(raw) / kAnalogueScale);
    } else if (IsAxis(d.code)) {
      // Undoes the shift and the scale: raw 0 gives -1, 250 gives 0 and 500 gives 1.
      SetRealIfZero(out, d.label, static_cast<float>(static_cast<float>(raw) / kAxisScale * 2.0f - 1.0f));
    } else {
      const bool c = raw != 0;
      // The field sits at the same position in both records, so comparing them gives the edges:
      // down now and up before is pressed, the reverse is released.
      const bool p = Take(prev, position, 1) != 0;
      SetRealIfZero(out, d.label, c ? 1.0 : 0.0);
      // State and edges merge separately. With two keys on one label, holding one and then
      // pressing the other gives 1 for the label and 1 for its pressed member.
      SetRealIfZero(out, d.label + "_pressed", c && !p ? 1.0 : 0.0);
      SetRealIfZero(out, d.label + "_released", p && !c ? 1.0 : 0.0);
    }
    position += width;
  }
  if (!mock) return;
  const auto found = s.mocks.find(player);
  if (found == s.mocks.end()) return;
  // Mock values overwrite what was decoded above instead of merging with it, and of several
  // entries with one label the last wins. They come from the live devices at the time of the call,
  // not from the record.
  for (const RollbackInputDef& d : found->second) {
    if (IsMouseButton(d.code)) {
      SetBool(out, d.label, IO_MouseButtonDown(d.code, 0) != 0);
      SetBool(out, d.label + "_pressed", IO_MouseButtonPressed(d.code, 0) != 0);
      SetBool(out, d.label + "_released", IO_MouseButtonReleased(d.code, 0) != 0);
    } else if (IsPadButton(d.code) || IsAnalogue(d.code) || IsAxis(d.code)) {
      // gamepads are not sampled: no slot, nothing written
    } else if (d.code == kRbMouseRoomX || d.code == kRbMouseRoomY) {
      int32_t rx = 0, ry = 0;
      RoomPoint(IO_GetMouseX(), IO_GetMouseY(), &rx, &ry);
      SetInt(out, d.label, d.code == kRbMouseRoomX ? rx : ry);
    } else if (d.code == kRbMouseWindowX || d.code == kRbMouseWindowY) {
      SetInt(out, d.label, d.code == kRbMouseWindowX ? IO_GetMouseX() : IO_GetMouseY());
    } else {
      SetBool(out, d.label, KeyState(IO_KeyDown, d.code));
      SetBool(out, d.label + "_pressed", KeyState(IO_KeyPressed, d.code));
      SetBool(out, d.label + "_released", KeyState(IO_KeyReleased, d.code));
    }
  }
}

// Handed out for writing, since CopyFrame takes each frame's inputs from this block. A later
// RollbackInputs_SetupBuffers may reallocate it, so pointers into its bytes should not be kept.
std::vector<uint8_t>& RollbackInputs_CurrentBlock() { return S().current; }
std::vector<uint8_t>& RollbackInputs_PreviousBlock() { return S().previous; }
int32_t RollbackInputs_BufferPlayers() { return S().players; }

// Null brings back the conversion through Window_ToRoomCoords.
void RollbackInputs_SetRoomMapper(RollbackRoomMapper mapper) { S().mapper = mapper; }

// Also drops the definitions, so RollbackInputs_SetDefaults takes effect again afterwards. The
// room mapper stays set.
void RollbackInputs_ResetAll() {
  RollbackInputs_Free();
  InputState& s = S();
  s.defs.clear();
  s.length = 0;
  s.local.clear();
  s.current.clear();
  s.previous.clear();
}
