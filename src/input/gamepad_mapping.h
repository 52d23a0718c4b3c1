// Gamepad mapping strings and the mapping database. A mapping string (GUID,
// name, then "key:value" fields) says which raw axis, button or hat of a
// device drives each input of the standard pad layout. This module parses and
// writes those strings, keeps the database of records (newest first) that the
// built-ins and the raw-device backend fill and search, and evaluates one
// standard input from a device's raw values.
//
// Mapping text comes from files, the environment and scripts: every read of it
// is bounds-checked, numbers saturate, and a negative index neither reads nor
// marks. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Platform numbers of the "platform" field; a record starts with the running
// platform's (kMappingPlatformWindows: mappings written for this system's
// GUID form carry that name).
constexpr int32_t kMappingPlatformWindows = 0;
constexpr int32_t kMappingPlatformMac = 1;
constexpr int32_t kMappingPlatformAndroid = 4;
constexpr int32_t kMappingPlatformLinux = 6;
constexpr int32_t kMappingPlatformRunning = kMappingPlatformWindows;

// Input kinds.
constexpr int32_t kMappingNone = 0;
constexpr int32_t kMappingAxis = 1;
constexpr int32_t kMappingButton = 2;
constexpr int32_t kMappingHat = 3;

// Input flags.
constexpr int32_t kMappingPositiveHalf = 1;  // '+': the positive half of the axis
constexpr int32_t kMappingNegativeHalf = 2;  // '-': the negative half
constexpr int32_t kMappingInverted = 4;      // '~': the axis reads inverted

// Target numbers (the index of GamepadMapping::inputs).
enum GamepadTarget : int32_t {
  kTargetA = 0, kTargetB, kTargetX, kTargetY, kTargetLeftShoulder, kTargetRightShoulder, kTargetLeftTrigger,
  kTargetRightTrigger, kTargetGuide, kTargetStart, kTargetLeftStick, kTargetRightStick, kTargetDpUp,
  kTargetDpDown, kTargetDpLeft, kTargetDpRight, kTargetLeftX, kTargetLeftXPlus, kTargetLeftXMinus,
  kTargetLeftY, kTargetLeftYPlus, kTargetLeftYMinus, kTargetRightX, kTargetRightXPlus, kTargetRightXMinus,
  kTargetRightY, kTargetRightYPlus, kTargetRightYMinus, kTargetBack, kTargetMisc1, kTargetMisc2, kTargetMisc3,
  kTargetMisc4, kTargetPaddle1, kTargetPaddle2, kTargetPaddle3, kTargetPaddle4, kTargetTouchpad, kTargetMisc5,
  kTargetMisc6,
  kTargetCount  // 40: also "no target"
};

// The standard layout of a mapped raw pad: buttons 0..27 and axes 0..3 read
// these targets in this order.
constexpr int32_t kStandardButtonCount = 28;
constexpr int32_t kStandardAxisCount = 4;
extern const int32_t kStandardButtonTargets[kStandardButtonCount];
extern const int32_t kStandardAxisTargets[kStandardAxisCount];

// The key of a target ("a", "leftx", "-righty", ...); null outside 0..39.
const char* GamepadMapping_TargetKey(int32_t target);

struct GamepadMappingInput {
  int32_t kind = kMappingNone;
  int32_t index = -1;    // the raw axis, button or hat; negative reads nothing
  int32_t hatMask = -1;  // hat direction bits
  int32_t flags = 0;     // kMapping*Half, kMappingInverted
};

struct GamepadMapping {
  GamepadMapping* next = nullptr;  // the next database record (database records only)
  std::string guidText;            // the first field, normally 32 hex digits
  std::string name;                // the second field
  int32_t platform = kMappingPlatformRunning;
  bool inDatabase = false;  // linked into the database: shared, never freed by a pad
  GamepadMappingInput inputs[kTargetCount];

  // The record as a mapping string: GUID, name, platform, then every mapped
  // target in number order, each field followed by ','.
  std::string ToString() const;
  // Clears the mask, then marks the index of every axis (button) input; indices
  // outside the mask are ignored.
  void MarkUsedAxes(uint8_t* mask, int32_t size) const;
  void MarkUsedButtons(uint8_t* mask, int32_t size) const;
};

// One mapping string as a new record outside the database; null when the text
// lacks two commas.
std::unique_ptr<GamepadMapping> Gamepad_ParseMapping(const char* text);
// A text of mapping lines (CR, LF or both end a line; blank and '#' lines are
// skipped): each parsed line is added to the database. The number added.
int32_t Gamepad_ParseMappingText(const uint8_t* bytes, size_t length);
// Each text of a null-ended table, added to the database. The number added.
int32_t Gamepad_ParseMappingList(const char* const* texts);
// A mapping file by the save-area rules, else the bundle rules; the number of
// records added (0 when the file is found nowhere).
int32_t Gamepad_LoadMappingFile(const char* name);

// Links a record in front of the database and marks it; the database owns it.
GamepadMapping* Gamepad_AddMapping(std::unique_ptr<GamepadMapping> record);
// The newest record for a 16-byte GUID on the running platform, or null.
const GamepadMapping* Gamepad_FindMapping(const uint8_t guid[16]);
// The newest record, then `next` along the list.
const GamepadMapping* Gamepad_MappingDatabase();
// Empties the database (tests; the program keeps its records for the run).
void Gamepad_ClearMappingDatabase();

// A GUID as 32 lower-case hex digits.
std::string Gamepad_GuidText(const uint8_t guid[16]);

// The value of one target from raw device values: the four stick axes sum
// their own input and their two half targets (clamped to -1..1); every other
// target reads its own input, clamped to its range (-1..0 for the negative
// halves, 0..1 for the rest). kTargetCount gives 0.
float getMappedPadValueForMappingInput(const GamepadMapping& mapping, int32_t target, const float* axes,
                                       int32_t axisCount, const float* buttons, int32_t buttonCount,
                                       const int32_t* hats, int32_t hatCount);
