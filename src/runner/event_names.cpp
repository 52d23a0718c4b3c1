// Display names of events and keys, and the asset name lookups of reports.
#include "runner/event_names.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// Turns numeric event types, subtypes, key codes and asset indexes into text for the headers of
// error reports. Event_GetName picks a wording by type and fills in the detail from a fixed name
// table, the key namer or an asset lookup. Composed names live in per-thread buffers, so the text
// lasts only until the same thread composes another name of that kind. Asset names come through
// lookups that are installed at run time and held in atomic slots. A value without a name yields a
// placeholder text instead of null, so results can go straight to a %s.
constexpr const char kUnknown[] = "<unknown>";

// Mouse event subtypes 0 to 61; null marks a subtype without a name.
constexpr const char* kMouseNames[] = {
    "Left Button", "Right Button", "Middle Button", "No Button", "Left Pressed", "Right Pressed",          // 0-5
    "Middle Pressed", "Left Released", "Right Released", "Middle Released", "Mouse Enter", "Mouse Leave",  // 6-11
    nullptr, nullptr, nullptr, nullptr,                                                                      // 12-15
    "Joystick 1 Left", "Joystick 1 Right", "Joystick 1 Up", "Joystick 1 Down", nullptr,                     // 16-20
    "Joystick 1 Button 1", "Joystick 1 Button 2", "Joystick 1 Button 3", "Joystick 1 Button 4",             // 21-24
    "Joystick 1 Button 5", "Joystick 1 Button 6", "Joystick 1 Button 7", "Joystick 1 Button 8",             // 25-28
    nullptr, nullptr,                                                                                        // 29-30
    "Joystick 2 Left", "Joystick 2 Right", "Joystick 2 Up", "Joystick 2 Down", nullptr,                     // 31-35
    "Joystick 2 Button 1", "Joystick 2 Button 2", "Joystick 2 Button 3", "Joystick 2 Button 4",             // 36-39
    "Joystick 2 Button 5", "Joystick 2 Button 6", "Joystick 2 Button 7", "Joystick 2 Button 8",             // 40-43
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,                                                    // 44-49
    "Glob Left Button", "Glob Right Button", "Glob Middle Button", "Glob Left Pressed",                      // 50-53
    "Glob Right Pressed", "Glob Middle Pressed", "Glob Left Released", "Glob Right Released",                // 54-57
    "Glob Middle Released", nullptr, "Mouse Wheel Up", "Mouse Wheel Down",                                  // 58-61
};
// The position in the table is the subtype, so a dropped or extra entry would shift the names
// after it. The count catches that, but not two entries that were swapped.
static_assert(sizeof kMouseNames / sizeof kMouseNames[0] == 62);

// Other event subtypes 0 to 58; null marks a subtype without a name.
constexpr const char* kOtherNames[] = {
    "Outside Room", "Intersect Boundary", "Game Start", "Game End", "Room Start", "Room End",      // 0-5
    "No More Lives", "Animation End", "End Of Path", "No More Health",                           // 6-9
    "User Defined 0", "User Defined 1", "User Defined 2", "User Defined 3",                       // 10-13
    "User Defined 4", "User Defined 5", "User Defined 6", "User Defined 7",                       // 14-17
    "User Defined 8", "User Defined 9", "User Defined 10", "User Defined 11",                     // 18-21
    "User Defined 12", "User Defined 13", "User Defined 14", "User Defined 15",                   // 22-25
    nullptr, nullptr, nullptr, nullptr, "Close Button",                                          // 26-30
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,             // 31-39
    "Outside View 0", "Outside View 1", "Outside View 2", "Outside View 3",                       // 40-43
    "Outside View 4", "Outside View 5", "Outside View 6", "Outside View 7", nullptr, nullptr,     // 44-49
    "Boundary View 0", "Boundary View 1", "Boundary View 2", "Boundary View 3",                  // 50-53
    "Boundary View 4", "Boundary View 5", "Boundary View 6", "Boundary View 7",                   // 54-57
    "Animation Update",                                                                          // 58
};
static_assert(sizeof kOtherNames / sizeof kOtherNames[0] == 59);

// Async event subtypes 60 to 80; null marks a subtype without a name.
constexpr int32_t kFirstAsyncSubtype = 60;
// Entry 0 belongs to subtype 60, so readers must pass kFirstAsyncSubtype as the base: subtype 62
// reads entry 2, "HTTP".
constexpr const char* kAsyncNames[] = {
    "Image Loaded", "Sound Loaded", "HTTP", "Dialog", nullptr, nullptr, nullptr,    // 60-66
    "Cloud", "Networking", "Steam", "Social", "Push", "Save-Load",                   // 67-72
    "Audio Recording", "Audio Playback", "System Event",                            // 73-75
    nullptr, nullptr, nullptr, nullptr, "Audio Playback Ended",                     // 76-80
};
// 60 to 80 inclusive makes 21 entries.
static_assert(sizeof kAsyncNames / sizeof kAsyncNames[0] == 21);

// Takes the table by reference so that its length N comes from the type and the bounds check
// cannot drift from the table.
template <size_t N>
const char* Lookup(const char* const (&table)[N], int32_t index, int32_t first = 0) {
  // Testing index < first before subtracting rejects negative subtypes and, as the bases used here
  // are not negative, keeps the subtraction from overflowing. With first 60, index 75 reads entry
  // 15, while 81 gives 21 and is refused.
  if (index < first || index - first >= static_cast<int32_t>(N)) return kUnknown;
  const char* name = table[index - first];
  return name != nullptr ? name : kUnknown;
}

// Virtual-key codes whose names are fixed texts.
struct KeyName {
  int32_t code;
  const char* name;
};
// None of these codes falls in the digit, letter, keypad-digit or function-key ranges that
// Event_GetKeyName composes, so a code has one source for its name.
constexpr KeyName kKeyNames[] = {
    {0, "<no key>"},     {1, "<any key>"},    {8, "<Backspace>"}, {9, "<Tab>"},      {13, "<Enter>"},
    {16, "<Shift>"},     {17, "<Ctrl>"},      {18, "<Alt>"},      {27, "<Escape>"},  {32, "<Space>"},
    {33, "<Page Up>"},   {34, "<Page Down>"}, {35, "<End>"},      {36, "<Home>"},    {37, "<Left>"},
    {38, "<Up>"},        {39, "<Right>"},     {40, "<Down>"},     {45, "<Insert>"},  {46, "<Delete>"},
    {106, "Keypad *"},   {107, "Keypad +"},   {109, "Keypad -"},  {110, "Keypad ."}, {111, "Keypad /"},
};

// Per thread, so that a report made off the main thread cannot tear a name that
// the main thread is composing.
thread_local char t_eventName[kEventNameBytes];
// Must stay separate from t_eventName: Event_GetName formats a key name into that buffer, and
// snprintf may not read from the buffer it writes.
thread_local char t_keyName[kKeyNameBytes];

// Indexed by the value of ReportAsset, so the size must cover its largest value in use. The slots
// start out null, meaning no lookup is installed.
std::atomic<AssetNameLookup> g_assetLookups[3];

}  // namespace

const char* Event_GetKeyName(int32_t key) {
  for (const KeyName& k : kKeyNames) {
    if (k.code == key) return k.name;
  }
  // The codes of digits and capitals equal their characters, so 65 gives "A-key". Lowercase
  // letters do not belong here: 97 is a keypad code and gives "Keypad-1".
  if ((key >= '0' && key <= '9') || (key >= 'A' && key <= 'Z')) {
    std::snprintf(t_keyName, sizeof t_keyName, "%c-key", static_cast<char>(key));
  } else if (key >= 96 && key <= 105) {
    std::snprintf(t_keyName, sizeof t_keyName, "Keypad-%d", key - 96);
  } else if (key >= 112 && key <= 123) {
    // 112 gives "F1" and 123 gives "F12".
    std::snprintf(t_keyName, sizeof t_keyName, "F%d", key - 111);
  } else {
    return kUnknown;
  }
  return t_keyName;
}

// Returns either a literal or this thread's buffer, so a caller must use or copy the text before
// asking for another event name. Text too long for the buffer is cut by snprintf.
const char* Event_GetName(int32_t type, int32_t subtype) {
  char* out = t_eventName;
  const size_t size = sizeof t_eventName;
  switch (type) {
    case 0: return "Create Event";
    case 1: return "Destroy Event";
    case 2: std::snprintf(out, size, "Alarm Event for alarm %d", subtype); return out;
    case 3: std::snprintf(out, size, " Step Event%d", subtype); return out;
    // Here the subtype is an object index, so this case calls the installed object lookup.
    // Error_ShowRuntimeError gives reports from other threads a default context of type 0, which
    // keeps them out of this branch.
    case 4: std::snprintf(out, size, " Step Event%s", Report_AssetName(ReportAsset::Object, subtype)); return out;
    case 5: std::snprintf(out, size, "Keyboard Event for %s Key", Event_GetKeyName(subtype)); return out;
    case 6: std::snprintf(out, size, "Mouse Event for %s", Lookup(kMouseNames, subtype)); return out;
    case 7:
      // Type 7 covers two tables split at 60. Subtype 59 goes to the second one, lies past its
      // last entry 58 and comes out as "<unknown>".
      if (subtype >= kFirstAsyncSubtype) {
        std::snprintf(out, size, "Async Event: %s", Lookup(kAsyncNames, subtype, kFirstAsyncSubtype));
      } else {
        std::snprintf(out, size, "Other Event: %s", Lookup(kOtherNames, subtype));
      }
      return out;
    case 8: return "Draw Event";
    case 9: std::snprintf(out, size, "Key Press Event for %s Key", Event_GetKeyName(subtype)); return out;
    case 10: std::snprintf(out, size, "Key Release Event for %s Key", Event_GetKeyName(subtype)); return out;
    case 14: return "PreCreate Event";
    default: return "<Unknown Event>";
  }
}

// Replaces the previous lookup for later calls; null removes it, and names then fall back to
// kUndefinedAssetName.
void Report_SetAssetNameLookup(ReportAsset asset, AssetNameLookup lookup) {
  g_assetLookups[static_cast<int32_t>(asset)].store(lookup);
}

const char* Report_AssetName(ReportAsset asset, int32_t index) {
  // Loaded once into a local, so that the null test and the call see the same pointer even if
  // another thread replaces the lookup in between.
  AssetNameLookup lookup = g_assetLookups[static_cast<int32_t>(asset)].load();
  const char* name = lookup != nullptr ? lookup(index) : nullptr;
  // Covers both a missing lookup and one that has no name for the index.
  return name != nullptr ? name : kUndefinedAssetName;
}
