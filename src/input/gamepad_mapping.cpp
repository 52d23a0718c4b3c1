// Gamepad mapping strings: parser, writer, database and evaluation.
#include "input/gamepad_mapping.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <climits>
#include <cstdio>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "core/memory_manager.h"
#include "io/load_save.h"

namespace {

// Turns mapping strings into records, keeps the records in a newest-first list, and works out one
// standard input from a device's raw values through a record. File text and string tables both
// pass through Gamepad_ParseMapping and then Gamepad_AddMapping; Gamepad_FindMapping walks the
// list from its head, so a later record hides an older one with the same GUID and platform.
// Evaluation keeps no state of its own. The list head and the owning vector are shared and must
// change together. The table below is indexed by target number, so its order has to match
// GamepadTarget.
constexpr const char* kTargetKeys[kTargetCount] = {
    "a",       "b",        "x",        "y",         "leftshoulder", "rightshoulder", "lefttrigger", "righttrigger",
    "guide",   "start",    "leftstick", "rightstick", "dpup",       "dpdown",        "dpleft",      "dpright",
    "leftx",   "+leftx",   "-leftx",   "lefty",     "+lefty",       "-lefty",        "rightx",      "+rightx",
    "-rightx", "righty",   "+righty",  "-righty",   "back",         "misc1",         "misc2",       "misc3",
    "misc4",   "paddle1",  "paddle2",  "paddle3",   "paddle4",      "touchpad",      "misc5",       "misc6"};

// The database: newest first through `next`; the vector owns the records.
GamepadMapping* g_head = nullptr;
// Holding each record by pointer keeps its address fixed while the vector grows, so the `next`
// links and the pointers handed out stay valid until the database is cleared.
std::vector<std::unique_ptr<GamepadMapping>> g_records;

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A sign is part of the key: "-leftx" matches its own table entry and is not split. An unknown key
// gives -1, and the parser then skips the field.
int32_t TargetOfKey(std::string_view key) {
  for (int32_t t = 0; t < kTargetCount; ++t) {
    if (EqualNoCase(key, kTargetKeys[t])) return t;
  }
  return -1;
}

// The C library's atoi over text[from..]: optional white space and sign, then
// digits; no digits (or `from` past the end) give 0. Saturates at the int32
// limits instead of overflowing.
int32_t SaturatingAtoi(std::string_view text, size_t from) {
  size_t i = from;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  // One sign at most is consumed, so "+-5" stops at the '-' and gives 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // 64 bits hold ten times the cap plus a digit, so the multiplication below cannot overflow
  // before the value is capped again.
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > int64_t(INT32_MAX) + 1) value = int64_t(INT32_MAX) + 1;  // stays above every limit
  }
  // The cap is 2147483648, one more than INT32_MAX; negated it is exactly INT32_MIN, so
  // "-2147483648" and anything lower both end there.
  if (negative) return value > int64_t(INT32_MAX) ? INT32_MIN : int32_t(-value);
  return value > INT32_MAX ? INT32_MAX : int32_t(value);
}

// An unknown name counts as Windows, which is also the running platform, so Gamepad_FindMapping
// can still return such a record.
int32_t PlatformOfValue(std::string_view value) {
  if (EqualNoCase(value, "windows")) return kMappingPlatformWindows;
  if (EqualNoCase(value, "mac os x")) return kMappingPlatformMac;
  if (EqualNoCase(value, "linux")) return kMappingPlatformLinux;
  if (EqualNoCase(value, "android")) return kMappingPlatformAndroid;
  return kMappingPlatformWindows;
}

// One "target:value" field. The sign replaces the target's flags; a value whose
// letter is not a, b or h (or that has no letter) keeps the kind and index.
void ApplyValue(GamepadMappingInput& input, std::string_view value) {
  // value[0] is read without a length check, so the value must not be empty; Gamepad_ParseMapping
  // skips empty ones before calling.
  size_t letterAt = 0;
  if (value[0] == '+') {
    input.flags = kMappingPositiveHalf;
    letterAt = 1;
  } else if (value[0] == '-') {
    input.flags = kMappingNegativeHalf;
    letterAt = 1;
  } else {
    input.flags = 0;
  }
  const char letter = letterAt < value.size() ? value[letterAt] : '\0';
  // The number starts right after the letter: in "+a3" the letter is at 1 and the digits are read
  // from 2, giving 3. A lone "b" gives index 0.
  const int32_t number = SaturatingAtoi(value, letterAt + 1);
  switch (letter) {
    case 'a':
      input.kind = kMappingAxis;
      input.index = number;
      if (letterAt + 2 < value.size() && value[letterAt + 2] == '~') input.flags |= kMappingInverted;
      break;
    case 'b':
      input.kind = kMappingButton;
      input.index = number;
      break;
    case 'h':
      input.kind = kMappingHat;
      input.index = number;
      input.hatMask = SaturatingAtoi(value, letterAt + 3);
      break;
    default:
      // A string_view has no terminating NUL, so it is copied into a string before %s reads it.
      g_pReleaseConsole->Output("Unable to parse gamepad mapping value - %s\n", std::string(value).c_str());
      break;
  }
}

// The mask is cleared before marking, so marks from an earlier call do not linger. An axis used by
// two half targets is simply marked twice with the same 1. With a null mask or a size of 0 or less
// nothing is written.
void MarkUsed(const GamepadMapping& m, int32_t kind, uint8_t* mask, int32_t size) {
  if (mask == nullptr || size <= 0) return;
  std::fill(mask, mask + size, uint8_t{0});
  for (const GamepadMappingInput& input : m.inputs) {
    if (input.kind == kind && input.index >= 0 && input.index < size) mask[input.index] = 1;
  }
}

enum class TargetRange { kStick, kNegativeHalf, kPositive };

TargetRange RangeOf(int32_t target) {
  switch (target) {
    case kTargetLeftX: case kTargetLeftY: case kTargetRightX: case kTargetRightY: return TargetRange::kStick;
    case kTargetLeftXMinus: case kTargetLeftYMinus: case kTargetRightXMinus: case kTargetRightYMinus:
      return TargetRange::kNegativeHalf;
    default: return TargetRange::kPositive;
  }
}

// Needed beside RangeOf because a '+' half shares the range 0..1 with a button, yet a full axis
// feeding it must be clipped, not rescaled.
bool IsHalfTarget(int32_t target) {
  switch (target) {
    case kTargetLeftXPlus: case kTargetLeftXMinus: case kTargetLeftYPlus: case kTargetLeftYMinus:
    case kTargetRightXPlus: case kTargetRightXMinus: case kTargetRightYPlus: case kTargetRightYMinus: return true;
    default: return false;
  }
}

// Borrowed arrays, valid for one evaluation. Contribution checks both the count and the pointer,
// so a device without hats can pass null.
struct RawValues {
  const float* axes;
  int32_t axisCount;
  const float* buttons;
  int32_t buttonCount;
  const int32_t* hats;
  int32_t hatCount;
};

// What one target's own input contributes. A released input gives 0 to a
// button target and to a stick at rest; a signed axis input counts only while
// the axis lies on its half; a half target keeps its own half.
float Contribution(const GamepadMappingInput& in, int32_t target, const RawValues& raw) {
  // The later checks test the upper bound only, so this is what keeps a negative index away from
  // the arrays.
  if (in.kind == kMappingNone || in.index < 0) return 0.0f;
  const TargetRange range = RangeOf(target);
  const float lo = range == TargetRange::kPositive ? 0.0f : -1.0f;
  const float hi = range == TargetRange::kNegativeHalf ? 0.0f : 1.0f;
  const bool half = IsHalfTarget(target);

  // Each kind reads a level: an axis -1..1, a button 0..1, a hat 0 or 1.
  float level = 0.0f;
  switch (in.kind) {
    case kMappingAxis: {
      if (in.index >= raw.axisCount || raw.axes == nullptr) return 0.0f;
      float g = raw.axes[in.index];
      // Inversion comes before the half tests, so '+' and '-' select a half of the flipped
      // reading.
      if ((in.flags & kMappingInverted) != 0) g = -g;
      // NaN fails both comparisons, and the negation turns that failure into the early return;
      // testing g < -1 || g > 1 instead would let NaN through.
      if (!(g >= -1.0f && g <= 1.0f)) return 0.0f;  // NaN and out-of-range readings drive nothing
      if ((in.flags & (kMappingPositiveHalf | kMappingNegativeHalf)) != 0) {
        const bool positive = (in.flags & kMappingPositiveHalf) != 0;
        if (positive ? g < 0.0f : g > 0.0f) return 0.0f;
        // With "-a1" and a reading of -0.4 the magnitude is 0.4: a whole stick gets -0.4, a button
        // target 0.4, and a '-' half target -0.4.
        const float magnitude = positive ? g : -g;
        if (range == TargetRange::kStick) return positive ? magnitude : -magnitude;
        return range == TargetRange::kNegativeHalf ? -magnitude : magnitude;
      }
      // Clipping keeps a centred axis at 0 on a half target; the rescaling below would turn the
      // same reading into 0.5 on a '+' half.
      if (half) return range == TargetRange::kNegativeHalf ? std::min(g, 0.0f) : std::max(g, 0.0f);
      // Maps -1..1 onto lo..hi. For a trigger, -1 gives 0, 0 gives 0.5 and 1 gives 1; for a whole
      // stick the formula returns g itself.
      return lo + (hi - lo) * (g + 1.0f) * 0.5f;
    }
    case kMappingButton:
      if (in.index >= raw.buttonCount || raw.buttons == nullptr) return 0.0f;
      level = raw.buttons[in.index];
      break;
    case kMappingHat:
      if (in.index >= raw.hatCount || raw.hats == nullptr) return 0.0f;
      // One shared bit is enough: a hat value of 3 drives an input with mask 1 and another with
      // mask 2 at the same time.
      level = (raw.hats[in.index] & in.hatMask) != 0 ? 1.0f : 0.0f;
      break;
    default:
      g_pReleaseConsole->Output("Unhandled pEntry->type (%d) in getMappedPadValueForMappingInput()\n", in.kind);
      return 0.0f;
  }
  if (!(level >= 0.0f)) level = 0.0f;  // NaN drives nothing
  level = std::min(level, 1.0f);
  // Lets two buttons act as one stick axis: pressed on "-leftx" a button gives -1, on "+leftx" 1,
  // and both together cancel out in the caller's sum.
  if (half) return range == TargetRange::kNegativeHalf ? -level : level;
  return lo + (hi - lo) * level;
}

}  // namespace

// The order differs from the target numbers: kTargetBack is target 28 but standard button 8. A
// button index must be translated through this table, not used as a target.
const int32_t kStandardButtonTargets[kStandardButtonCount] = {
    kTargetA,        kTargetB,         kTargetX,       kTargetY,        kTargetLeftShoulder, kTargetRightShoulder,
    kTargetLeftTrigger, kTargetRightTrigger, kTargetBack, kTargetStart, kTargetLeftStick, kTargetRightStick,
    kTargetDpUp,     kTargetDpDown,    kTargetDpLeft,  kTargetDpRight,  kTargetGuide,        kTargetMisc1,
    kTargetMisc2,    kTargetMisc3,     kTargetMisc4,   kTargetPaddle1,  kTargetPaddle2,      kTargetPaddle3,
    kTargetPaddle4,  kTargetTouchpad,  kTargetMisc5,   kTargetMisc6};
// The half targets are absent because evaluating a whole stick target already adds its two halves.
const int32_t kStandardAxisTargets[kStandardAxisCount] = {kTargetLeftX, kTargetLeftY, kTargetRightX, kTargetRightY};

const char* GamepadMapping_TargetKey(int32_t target) {
  return target >= 0 && target < kTargetCount ? kTargetKeys[target] : nullptr;
}

// Produces text such as "guid,name,platform:Windows,a:b0,leftx:a0,". The trailing comma leaves an
// empty last field, which has no ':' and so ends the list when the text is parsed again.
std::string GamepadMapping::ToString() const {
  std::string out = guidText + "," + name + ",platform:";
  switch (platform) {
    case kMappingPlatformMac: out += "Mac OS X"; break;
    case kMappingPlatformAndroid: out += "android"; break;
    case kMappingPlatformLinux: out += "linux"; break;
    default: out += "Windows"; break;
  }
  out += ",";
  for (int32_t t = 0; t < kTargetCount; ++t) {
    const GamepadMappingInput& in = inputs[t];
    if (in.kind == kMappingNone) continue;
    out += kTargetKeys[t];
    out += ":";
    // ApplyValue sets at most one of the two half flags; in a record that carries both, '+' wins.
    if ((in.flags & kMappingPositiveHalf) != 0) {
      out += "+";
    } else if ((in.flags & kMappingNegativeHalf) != 0) {
      out += "-";
    }
    out += in.kind == kMappingAxis ? "a" : in.kind == kMappingButton ? "b" : "h";
    out += std::to_string(in.index);
    if (in.kind == kMappingHat) out += "." + std::to_string(in.hatMask);
    if (in.kind == kMappingAxis && (in.flags & kMappingInverted) != 0) out += "~";
    out += ",";
  }
  return out;
}

void GamepadMapping::MarkUsedAxes(uint8_t* mask, int32_t size) const { MarkUsed(*this, kMappingAxis, mask, size); }
void GamepadMapping::MarkUsedButtons(uint8_t* mask, int32_t size) const {
  MarkUsed(*this, kMappingButton, mask, size);
}

// For "03,Pad,a:b0," the GUID is "03", the name "Pad", target a becomes button 0, and the empty
// field after the last comma stops the loop. The GUID is not checked for length or digits.
std::unique_ptr<GamepadMapping> Gamepad_ParseMapping(const char* text) {
  if (text == nullptr) return nullptr;
  const std::string_view s(text);
  const size_t first = s.find(',');
  if (first == std::string_view::npos) return nullptr;
  const size_t second = s.find(',', first + 1);
  if (second == std::string_view::npos) return nullptr;

  auto record = std::make_unique<GamepadMapping>();
  record->guidText = std::string(s.substr(0, first));
  record->name = std::string(s.substr(first + 1, second - first - 1));
  size_t pos = second + 1;
  for (;;) {
    const size_t end = s.find(',', pos);
    // After a final comma `pos` equals the text length; substr accepts that and gives an empty
    // field.
    const std::string_view field = s.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    const size_t colon = field.find(':');
    // A field without ':' ends the list; the record keeps what it has.
    if (colon == std::string_view::npos) break;
    const std::string_view key = field.substr(0, colon), value = field.substr(colon + 1);
    if (EqualNoCase(key, "platform")) {
      record->platform = PlatformOfValue(value);
    } else if (!value.empty()) {
      const int32_t target = TargetOfKey(key);
      // A repeated key writes to the same input, so the last readable value wins.
      if (target >= 0) ApplyValue(record->inputs[target], value);
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return record;
}

GamepadMapping* Gamepad_AddMapping(std::unique_ptr<GamepadMapping> record) {
  if (record == nullptr) return nullptr;
  // Taken before the move below empties `record`.
  GamepadMapping* r = record.get();
  r->next = g_head;
  r->inDatabase = true;
  g_head = r;
  g_records.push_back(std::move(record));
  return r;
}

int32_t Gamepad_ParseMappingText(const uint8_t* bytes, size_t length) {
  if (bytes == nullptr) return 0;
  const std::string_view text(reinterpret_cast<const char*>(bytes), length);
  int32_t added = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    // A NUL inside a line ends it, as it would end the C text.
    std::string_view view = text.substr(pos, end - pos);
    view = view.substr(0, view.find('\0'));
    // The parser wants NUL-terminated text, which a slice of the file buffer is not.
    const std::string line(view);
    // The whole run of line ends is skipped, so CR LF and blank lines in between make a single
    // break.
    pos = end;
    while (pos < text.size() && (text[pos] == '\r' || text[pos] == '\n')) ++pos;
    // A '#' counts in the first column only; after a leading space the line goes to the parser.
    if (line.empty() || line[0] == '#') continue;
    if (std::unique_ptr<GamepadMapping> record = Gamepad_ParseMapping(line.c_str())) {
      Gamepad_AddMapping(std::move(record));
      ++added;
    } else {
      g_pReleaseConsole->Output("Unable to parse mapping string - %s\n", line.c_str());
    }
  }
  return added;
}

// Entries are added in table order, so later ones are found first. Unlike the text reader, this
// loop does not filter out '#' or blank entries.
int32_t Gamepad_ParseMappingList(const char* const* texts) {
  if (texts == nullptr) return 0;
  int32_t added = 0;
  for (; *texts != nullptr; ++texts) {
    if (std::unique_ptr<GamepadMapping> record = Gamepad_ParseMapping(*texts)) {
      Gamepad_AddMapping(std::move(record));
      ++added;
    } else {
      g_pReleaseConsole->Output("Unable to parse mapping string - %s\n", *texts);
    }
  }
  return added;
}

int32_t Gamepad_LoadMappingFile(const char* name) {
  if (name == nullptr) return 0;
  int32_t size = 0;
  uint8_t* data = nullptr;
  // A file in the save area hides the bundled one: if it exists but cannot be read, the bundle is
  // not tried.
  if (LoadSave_SaveFileExists(name)) {
    data = LoadSave_ReadSaveFile(name, &size);
  } else if (LoadSave_BundleFileExists(name)) {
    data = LoadSave_ReadBundleFile(name, &size);
  }
  if (data == nullptr) return 0;
  const int32_t added = Gamepad_ParseMappingText(data, size > 0 ? static_cast<size_t>(size) : 0);
  // The records hold their own copies of the strings, so the buffer can go as soon as parsing
  // ends.
  MEM_FREE(data);
  return added;
}

std::string Gamepad_GuidText(const uint8_t guid[16]) {
  char text[33];
  // Each call writes two digits and a NUL, and the next call overwrites that NUL; the last one
  // lands in text[32], which is why the buffer has 33 bytes.
  for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", guid[i]);
  return std::string(text, 32);
}

const GamepadMapping* Gamepad_FindMapping(const uint8_t guid[16]) {
  const std::string digits = Gamepad_GuidText(guid);
  for (const GamepadMapping* m = g_head; m != nullptr; m = m->next) {
    // Records for other platforms stay in the list but do not match here. Letter case in the
    // stored GUID does not matter.
    if (m->platform == kMappingPlatformRunning && EqualNoCase(m->guidText, digits)) return m;
  }
  return nullptr;
}

const GamepadMapping* Gamepad_MappingDatabase() { return g_head; }

// Destroys the records, so pointers obtained from adding, finding or walking must be dropped
// first.
void Gamepad_ClearMappingDatabase() {
  g_head = nullptr;
  g_records.clear();
}

float getMappedPadValueForMappingInput(const GamepadMapping& mapping, int32_t target, const float* axes,
                                       int32_t axisCount, const float* buttons, int32_t buttonCount,
                                       const int32_t* hats, int32_t hatCount) {
  if (target < 0 || target >= kTargetCount) return 0.0f;
  const RawValues raw{axes, axisCount, buttons, buttonCount, hats, hatCount};
  if (RangeOf(target) == TargetRange::kStick) {
    // The stick's own input, then its '+' and '-' half targets (the next two).
    float sum = Contribution(mapping.inputs[target], target, raw);
    // The offsets rely on each stick being followed by its '+' and then its '-' target in the
    // enum. A stick at 0.3 with a pressed button on its '-' half sums to -0.7; a stick at 0.5 with
    // one on its '+' half reaches 1.5 and is clamped to 1.
    sum += std::clamp(Contribution(mapping.inputs[target + 1], target + 1, raw), 0.0f, 1.0f);
    sum += std::clamp(Contribution(mapping.inputs[target + 2], target + 2, raw), -1.0f, 0.0f);
    return std::clamp(sum, -1.0f, 1.0f);
  }
  const float value = Contribution(mapping.inputs[target], target, raw);
  return RangeOf(target) == TargetRange::kNegativeHalf ? std::clamp(value, -1.0f, 0.0f)
                                                       : std::clamp(value, 0.0f, 1.0f);
}
