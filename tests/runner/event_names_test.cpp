/*
 * Checks the exact texts for event types, key codes and asset indexes, comparing whole strings so
 * that a changed space or bracket fails. Collision names (type 4) go through a name lookup
 * registered per asset kind, and keyboard names embed the same key texts that the second test
 * checks alone. The lookup is state shared by the tests, so the fixture installs a fake for
 * objects before a test and removes it afterwards. A test that installs another lookup has to
 * remove it itself.
 */
#include "runner/event_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Index 3 is the one object with a name; null for the others drives the "<undefined>" fallback.
const char* FakeObjectName(int32_t index) { return index == 3 ? "obj_wall" : nullptr; }

class EventNamesTest : public ::testing::Test {
 protected:
  void SetUp() override { Report_SetAssetNameLookup(ReportAsset::Object, &FakeObjectName); }
  void TearDown() override { Report_SetAssetNameLookup(ReportAsset::Object, nullptr); }
};

// Rows sit on both sides of range ends. For type 7, subtype 10 gives "User Defined 0" and 25 gives
// "User Defined 15" (subtype minus 10), while 26 is unknown; from 60 the prefix turns into "Async
// Event". For type 4 the subtype is an object index, so 3 prints obj_wall and 4 has no name.
TEST_F(EventNamesTest, EventNamesByTypeAndSubtype) {
  struct Case {
    int32_t type;
    int32_t subtype;
    const char* name;
  } cases[] = {
      {0, 0, "Create Event"},
      {1, 0, "Destroy Event"},
      {2, 11, "Alarm Event for alarm 11"},
      {3, 0, " Step Event0"},
      {3, 2, " Step Event2"},
      {4, 3, " Step Eventobj_wall"},
      {4, 4, " Step Event<undefined>"},
      {5, 13, "Keyboard Event for <Enter> Key"},
      {5, 200, "Keyboard Event for <unknown> Key"},
      {6, 0, "Mouse Event for Left Button"},
      {6, 11, "Mouse Event for Mouse Leave"},
      {6, 20, "Mouse Event for <unknown>"},
      {6, 21, "Mouse Event for Joystick 1 Button 1"},
      {6, 43, "Mouse Event for Joystick 2 Button 8"},
      {6, 58, "Mouse Event for Glob Middle Released"},
      {6, 59, "Mouse Event for <unknown>"},
      {6, 61, "Mouse Event for Mouse Wheel Down"},
      {6, 62, "Mouse Event for <unknown>"},
      {6, -1, "Mouse Event for <unknown>"},
      {7, 0, "Other Event: Outside Room"},
      {7, 9, "Other Event: No More Health"},
      {7, 10, "Other Event: User Defined 0"},
      {7, 25, "Other Event: User Defined 15"},
      {7, 26, "Other Event: <unknown>"},
      {7, 30, "Other Event: Close Button"},
      {7, 47, "Other Event: Outside View 7"},
      {7, 50, "Other Event: Boundary View 0"},
      {7, 58, "Other Event: Animation Update"},
      {7, 59, "Other Event: <unknown>"},
      {7, -5, "Other Event: <unknown>"},
      {7, 60, "Async Event: Image Loaded"},
      {7, 62, "Async Event: HTTP"},
      {7, 64, "Async Event: <unknown>"},
      {7, 72, "Async Event: Save-Load"},
      {7, 75, "Async Event: System Event"},
      {7, 80, "Async Event: Audio Playback Ended"},
      {7, 81, "Async Event: <unknown>"},
      {8, 0, "Draw Event"},
      {9, 65, "Key Press Event for A-key Key"},
      {10, 32, "Key Release Event for <Space> Key"},
      {11, 0, "<Unknown Event>"},
      {12, 0, "<Unknown Event>"},
      {13, 0, "<Unknown Event>"},
      {14, 0, "PreCreate Event"},
      {15, 0, "<Unknown Event>"},
      {-1, 0, "<Unknown Event>"},
  };
  // Wrapping the result in std::string compares characters, not pointers; the streamed
  // type/subtype tells which row failed.
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(Event_GetName(c.type, c.subtype)), c.name) << c.type << "/" << c.subtype;
  }
}

// Gaps between key ranges must stay unknown, such as 58 after the digits and 91 after the letters.
// The code 97 + 256 = 353 would read as "Keypad-1" if it were cut to a byte, and -65 guards
// against dropping the sign.
TEST_F(EventNamesTest, KeyNamesByVirtualKeyCode) {
  struct Case {
    int32_t key;
    const char* name;
  } cases[] = {
      {0, "<no key>"},   {1, "<any key>"},  {8, "<Backspace>"}, {9, "<Tab>"},       {13, "<Enter>"},
      {16, "<Shift>"},   {17, "<Ctrl>"},    {18, "<Alt>"},      {27, "<Escape>"},   {32, "<Space>"},
      {33, "<Page Up>"}, {34, "<Page Down>"}, {35, "<End>"},    {36, "<Home>"},     {37, "<Left>"},
      {38, "<Up>"},      {39, "<Right>"},   {40, "<Down>"},     {45, "<Insert>"},   {46, "<Delete>"},
      {48, "0-key"},     {57, "9-key"},     {65, "A-key"},      {90, "Z-key"},      {96, "Keypad-0"},
      {97, "Keypad-1"},  {105, "Keypad-9"}, {106, "Keypad *"},  {107, "Keypad +"},  {108, "<unknown>"},
      {109, "Keypad -"}, {110, "Keypad ."}, {111, "Keypad /"},  {112, "F1"},        {123, "F12"},
      {124, "<unknown>"}, {2, "<unknown>"}, {47, "<unknown>"},  {58, "<unknown>"},  {64, "<unknown>"},
      {91, "<unknown>"}, {97 + 256, "<unknown>"}, {-65, "<unknown>"},
  };
  for (const Case& c : cases) EXPECT_EQ(std::string(Event_GetKeyName(c.key)), c.name) << c.key;
}

TEST_F(EventNamesTest, AssetNamesFallBackToUndefined) {
  EXPECT_STREQ(Report_AssetName(ReportAsset::Object, 3), "obj_wall");
  EXPECT_STREQ(Report_AssetName(ReportAsset::Object, 4), "<undefined>");
  EXPECT_STREQ(Report_AssetName(ReportAsset::Room, 0), "<undefined>");  // no lookup installed
  // A lambda without captures converts to the plain function pointer that the lookup takes.
  Report_SetAssetNameLookup(ReportAsset::Room, [](int32_t) -> const char* { return "rm_start"; });
  EXPECT_STREQ(Report_AssetName(ReportAsset::Room, 0), "rm_start");
  EXPECT_STREQ(Report_AssetName(ReportAsset::TimeLine, 0), "<undefined>");
  // TearDown clears the Object lookup alone, so this one would otherwise stay installed for later
  // tests.
  Report_SetAssetNameLookup(ReportAsset::Room, nullptr);
}

}  // namespace
