// Mapping strings: what the parser makes of friendly and hostile fields, what
// the writer gives back, the database's lookup (newest first, this platform
// only), mapping files, and the evaluation of standard inputs from raw values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/console.h"
#include "input/gamepad_mapping.h"
#include "io/io_fixture.h"
#include "support/capture_console.h"

namespace {

// The mapping database and the console pointer are both global, so each test starts with an empty
// database and logs into its own capture. Emptying the database again in TearDown keeps one test's
// records out of the next test's lookups.
class GamepadMappingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Gamepad_ClearMappingDatabase();
    saved_ = g_pReleaseConsole;
    g_pReleaseConsole = &log;
  }
  void TearDown() override {
    // The captured log dies with the fixture, so the global pointer has to go back before that.
    g_pReleaseConsole = saved_;
    Gamepad_ClearMappingDatabase();
  }
  CaptureConsole log;

 private:
  tagIConsole* saved_ = nullptr;
};

// Written as two hex digits a byte, in order, this is the GUID text that the records in the lookup
// test start with.
const uint8_t kGuid[16] = {0x03, 0, 0, 0, 0xaa, 0x11, 0, 0, 0xbb, 0x22, 0, 0, 0, 0, 0, 0};

// One field applied to a fresh record: what the target ends up with.
struct FieldCase {
  const char* text;
  // The target whose input is inspected. In the row with an unknown key it is just a target that
  // must have stayed unset.
  int32_t target;
  // An index or hatMask of -1 is the value of a fresh record, so the rows use it for whatever the
  // field must leave alone.
  int32_t kind, index, hatMask, flags;
  bool logsValue;  // "Unable to parse gamepad mapping value"
};

// A bad field never costs the record: every row must parse, and only the inspected input differs.
// The '~' is looked for at a fixed place after the letter. In "a1~" that place holds '~', in
// "a12~" it holds the '2', so axis 12 is read but not inverted. A leading sign is passed over
// first, which is why "-a3~" still inverts.
TEST_F(GamepadMappingTest, FieldsSetTheirTargetsIncludingHostileValues) {
  const FieldCase cases[] = {
      {"g,n,LEFTX:a0", kTargetLeftX, kMappingAxis, 0, -1, 0, false},          // keys ignore case
      {"g,n,lefty:a1~", kTargetLeftY, kMappingAxis, 1, -1, kMappingInverted, false},
      {"g,n,lefty:a12~", kTargetLeftY, kMappingAxis, 12, -1, 0, false},       // '~' is read two places on
      {"g,n,dpup:h0.1", kTargetDpUp, kMappingHat, 0, 1, 0, false},
      {"g,n,dpup:h1.4", kTargetDpUp, kMappingHat, 1, 4, 0, false},
      {"g,n,a:+a3", kTargetA, kMappingAxis, 3, -1, kMappingPositiveHalf, false},
      {"g,n,a:-a3~", kTargetA, kMappingAxis, 3, -1, kMappingNegativeHalf | kMappingInverted, false},
      {"g,n,a:a", kTargetA, kMappingAxis, 0, -1, 0, false},                   // no digits, nothing past the end
      {"g,n,dpup:h0", kTargetDpUp, kMappingHat, 0, 0, 0, false},              // no mask: 0
      {"g,n,b:b99999999999", kTargetB, kMappingButton, INT32_MAX, -1, 0, false},  // saturates
      {"g,n,b:b-99999999999", kTargetB, kMappingButton, INT32_MIN, -1, 0, false},
      {"g,n,x:b-3", kTargetX, kMappingButton, -3, -1, 0, false},
      {"g,n,leftx:A0", kTargetLeftX, kMappingNone, -1, -1, 0, true},          // letters keep their case
      {"g,n,leftx:+", kTargetLeftX, kMappingNone, -1, -1, kMappingPositiveHalf, true},
      {"g,n,leftx:", kTargetLeftX, kMappingNone, -1, -1, 0, false},           // empty value ignored
      {"g,n,nothing:b1", kTargetA, kMappingNone, -1, -1, 0, false},           // unknown key ignored
  };
  for (const FieldCase& c : cases) {
    // Without this a message logged for an earlier row would still be found and satisfy or spoil
    // the check of this one.
    log.lines.clear();
    std::unique_ptr<GamepadMapping> m = Gamepad_ParseMapping(c.text);
    ASSERT_NE(m, nullptr) << c.text;
    const GamepadMappingInput& in = m->inputs[c.target];
    EXPECT_EQ(in.kind, c.kind) << c.text;
    EXPECT_EQ(in.index, c.index) << c.text;
    EXPECT_EQ(in.hatMask, c.hatMask) << c.text;
    EXPECT_EQ(in.flags, c.flags) << c.text;
    // Checked in both directions: a value with an unaccepted letter must log, while an empty value
    // or an unknown key must stay silent.
    EXPECT_EQ(log.Has("Unable to parse gamepad mapping value - "), c.logsValue) << c.text;
  }
}

// A record needs two commas, one after the GUID and one after the name. "g,n," is therefore
// complete with no fields at all, while "only,one comma" is refused.
TEST_F(GamepadMappingTest, RecordShapeAndFieldListEnd) {
  EXPECT_EQ(Gamepad_ParseMapping("only,one comma"), nullptr);
  EXPECT_EQ(Gamepad_ParseMapping("none"), nullptr);
  EXPECT_EQ(Gamepad_ParseMapping(nullptr), nullptr);

  // "foo" has no colon, and such a field stops the reading instead of being skipped, so the valid
  // b:b1 after it is not applied.
  std::unique_ptr<GamepadMapping> m = Gamepad_ParseMapping("guid,Some Pad,a:b0,foo,b:b1");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->guidText, "guid");
  EXPECT_EQ(m->name, "Some Pad");
  // Parsing only hands the record to the caller. The flag is expected to be true once
  // Gamepad_AddMapping has taken it.
  EXPECT_FALSE(m->inDatabase);
  EXPECT_EQ(m->inputs[kTargetA].kind, kMappingButton);
  EXPECT_EQ(m->inputs[kTargetB].kind, kMappingNone);  // the list ended at "foo"

  // A later field with the same key wins; the platform field in any case.
  m = Gamepad_ParseMapping("g,n,a:b0,a:b7,platform:LINUX");
  EXPECT_EQ(m->inputs[kTargetA].index, 7);
  EXPECT_EQ(m->platform, kMappingPlatformLinux);
  EXPECT_EQ(Gamepad_ParseMapping("g,n,platform:Mac OS X")->platform, kMappingPlatformMac);
  EXPECT_EQ(Gamepad_ParseMapping("g,n,platform:Android")->platform, kMappingPlatformAndroid);
  // An unknown platform name falls back to Windows, which is a different rule from having no
  // platform field: that gives the running platform.
  EXPECT_EQ(Gamepad_ParseMapping("g,n,platform:Amiga")->platform, kMappingPlatformWindows);
  EXPECT_EQ(Gamepad_ParseMapping("g,n,")->platform, kMappingPlatformRunning);
}

// The platform moves to just behind the name wherever it stood in the input, the targets follow by
// number instead of input order, and every field ends in a comma, the last one too.
TEST_F(GamepadMappingTest, WriterListsTargetsInNumberOrderAndRoundTrips) {
  std::unique_ptr<GamepadMapping> m = Gamepad_ParseMapping("g,n,a:b0,lefty:a1~,dpup:h0.1,platform:Windows");
  EXPECT_EQ(m->ToString(), "g,n,platform:Windows,a:b0,dpup:h0.1,lefty:a1~,");

  // The rows cover what a writer could easily drop: signed half targets, signs and '~' on the
  // value, two-digit indices and hat masks, a negative index, and a record with nothing but a
  // platform.
  const char* texts[] = {
      "03000000aa110000bb22000000000000,Pad,+leftx:+a0,-leftx:-a0,righttrigger:a5,misc6:b40,platform:linux",
      "x,y,leftx:-a2~,dpdown:h2.12,touchpad:b-4,platform:android",
      "x,y,platform:mac os x",
  };
  for (const char* text : texts) {
    std::unique_ptr<GamepadMapping> first = Gamepad_ParseMapping(text);
    std::unique_ptr<GamepadMapping> again = Gamepad_ParseMapping(first->ToString().c_str());
    ASSERT_NE(again, nullptr) << text;
    EXPECT_EQ(again->ToString(), first->ToString()) << text;
    EXPECT_EQ(again->platform, first->platform) << text;
    // Equal text would not reveal a detail the writer leaves out both times, so the whole target
    // array is compared as well.
    EXPECT_EQ(std::memcmp(again->inputs, first->inputs, sizeof first->inputs), 0) << text;
  }
}

// New records go to the front, so the search meets "Other" first, passes over it because of its
// platform, and stops at "New" before it reaches "Old".
TEST_F(GamepadMappingTest, LookupFindsTheNewestRecordOfThisPlatform) {
  Gamepad_AddMapping(Gamepad_ParseMapping("03000000aa110000bb22000000000000,Old,a:b0"));
  Gamepad_AddMapping(Gamepad_ParseMapping("03000000AA110000BB22000000000000,New,a:b1"));
  Gamepad_AddMapping(Gamepad_ParseMapping("03000000aa110000bb22000000000000,Other,a:b2,platform:Linux"));
  const GamepadMapping* found = Gamepad_FindMapping(kGuid);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name, "New");  // digits compare without case; the Linux line never matches
  EXPECT_TRUE(found->inDatabase);
  // The list itself is not filtered by platform; the Linux record is its head and only the lookup
  // steps past it.
  EXPECT_EQ(Gamepad_MappingDatabase()->name, "Other");

  // "Old" and "New" would still match the GUID, so they have to go before a lone Linux record can
  // show that nothing is found.
  Gamepad_ClearMappingDatabase();
  Gamepad_AddMapping(Gamepad_ParseMapping("03000000aa110000bb22000000000000,Pad,a:b0,platform:Linux"));
  EXPECT_EQ(Gamepad_FindMapping(kGuid), nullptr);
}

// Lines may end in \r, \n or both, and the last one needs no ending. "#x,y,a:b1" has the commas of
// a record, so only the comment rule keeps it out. "bad line" is logged and passed over, which
// leaves "One" and "Two" for a count of 2.
TEST_F(GamepadMappingTest, MappingTextSkipsBlankAndCommentLines) {
  const std::string text =
      "# pads\r\n\r\n03000000aa110000bb22000000000000,One,a:b0\r\n#x,y,a:b1\n\n\rbad line\r"
      "g2,Two,b:b1";
  log.lines.clear();
  EXPECT_EQ(Gamepad_ParseMappingText(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 2);
  EXPECT_TRUE(log.Has("Unable to parse mapping string - bad line"));
  EXPECT_EQ(Gamepad_MappingDatabase()->name, "Two");
  // A null pointer gives 0 even with a length that claims there is text.
  EXPECT_EQ(Gamepad_ParseMappingText(nullptr, 10), 0);

  // The null entry ends the list. An entry that does not parse is logged and skipped, so "B"
  // behind it still counts.
  const char* const list[] = {"g,A,a:b0", "no commas", "g,B,a:b0", nullptr};
  EXPECT_EQ(Gamepad_ParseMappingList(list), 2);
  EXPECT_TRUE(log.Has("Unable to parse mapping string - no commas"));
}

TEST_F(GamepadMappingTest, MappingFilePrefersTheSaveArea) {
  iotest::SandboxTree tree;
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is loaded.
  std::ofstream(tree.root + "/game/pads.txt") << "g,Bundle,a:b0\n";
  EXPECT_EQ(Gamepad_LoadMappingFile("pads.txt"), 1);
  EXPECT_EQ(Gamepad_MappingDatabase()->name, "Bundle");
  std::ofstream(tree.root + "/save/pads.txt") << "g,Saved,a:b0\ng,Saved2,a:b0\n";
  // Two records, not three: once the save area has the file, the bundled one is not read in
  // addition.
  EXPECT_EQ(Gamepad_LoadMappingFile("pads.txt"), 2);
  EXPECT_EQ(Gamepad_MappingDatabase()->name, "Saved2");
  EXPECT_EQ(Gamepad_LoadMappingFile("missing.txt"), 0);
}

TEST_F(GamepadMappingTest, MarkingIgnoresIndicesOutsideTheMask) {
  std::unique_ptr<GamepadMapping> m = Gamepad_ParseMapping("g,n,a:b0,b:b3,x:b-1,y:b9,leftx:a1,righty:a-2");
  // The masks start at 9 so that untouched bytes would show. Buttons 0 and 3 become 1 and the two
  // between become 0, so unused entries are cleared too. Indices -1 and 9 fall outside the four
  // bytes and must write nothing.
  uint8_t buttons[4] = {9, 9, 9, 9}, axes[2] = {9, 9};
  m->MarkUsedButtons(buttons, 4);
  m->MarkUsedAxes(axes, 2);
  EXPECT_EQ(std::vector<uint8_t>(buttons, buttons + 4), (std::vector<uint8_t>{1, 0, 0, 1}));
  EXPECT_EQ(std::vector<uint8_t>(axes, axes + 2), (std::vector<uint8_t>{0, 1}));
}

// Raw values: axes, buttons, hats.
struct EvalCase {
  const char* mapping;
  int32_t target;
  std::vector<float> axes;
  std::vector<float> buttons;
  std::vector<int32_t> hats;
  float expected;
};

// A full axis on a trigger is moved from -1..1 to 0..1: -1 gives 0 and 1 gives 1. A half axis is
// taken as it is, with the other side held at 0. Hats test a bit: mask 8 is set in 9 but not in 4.
// Where a full input and a half share a stick they are added, so 0.75 + 1 = 1.75 is held to 1.
TEST_F(GamepadMappingTest, EvaluationGivesEachTargetItsRange) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const EvalCase cases[] = {
      {"g,n,leftx:a0", kTargetLeftX, {-0.25f}, {}, {}, -0.25f},                 // a stick takes the raw value
      {"g,n,leftx:a0~", kTargetLeftX, {-0.25f}, {}, {}, 0.25f},
      {"g,n,lefttrigger:a2", kTargetLeftTrigger, {0, 0, -1.0f}, {}, {}, 0.0f},  // a full axis on a trigger
      {"g,n,lefttrigger:a2", kTargetLeftTrigger, {0, 0, 1.0f}, {}, {}, 1.0f},
      {"g,n,lefttrigger:+a2", kTargetLeftTrigger, {0, 0, 0.0f}, {}, {}, 0.0f},  // released half: 0
      {"g,n,lefttrigger:+a2", kTargetLeftTrigger, {0, 0, 0.75f}, {}, {}, 0.75f},
      {"g,n,lefttrigger:+a2", kTargetLeftTrigger, {0, 0, -0.75f}, {}, {}, 0.0f},
      {"g,n,a:b1", kTargetA, {}, {0, 1}, {}, 1.0f},
      {"g,n,a:b5", kTargetA, {}, {0, 1}, {}, 0.0f},                              // beyond the raw buttons
      {"g,n,a:b-1", kTargetA, {}, {1, 1}, {}, 0.0f},                             // negative: reads nothing
      {"g,n,dpleft:h0.8", kTargetDpLeft, {}, {}, {9}, 1.0f},
      {"g,n,dpleft:h0.8", kTargetDpLeft, {}, {}, {4}, 0.0f},
      {"g,n,dpleft:h1.8", kTargetDpLeft, {}, {}, {8}, 0.0f},                     // hat 1 does not exist
      // A stick built from two halves: at rest 0, each half its own sign.
      {"g,n,-leftx:b0,+leftx:b1", kTargetLeftX, {}, {0, 0}, {}, 0.0f},
      {"g,n,-leftx:b0,+leftx:b1", kTargetLeftX, {}, {1, 0}, {}, -1.0f},
      {"g,n,-leftx:b0,+leftx:b1", kTargetLeftX, {}, {0, 1}, {}, 1.0f},
      {"g,n,-lefty:h0.1,+lefty:h0.4", kTargetLeftY, {}, {}, {1}, -1.0f},
      {"g,n,+righty:-a1,-righty:+a1", kTargetRightY, {0, -0.5f}, {}, {}, 0.5f},
      {"g,n,leftx:a0,+leftx:b0", kTargetLeftX, {0.75f}, {1}, {}, 1.0f},          // the sum is clamped
      {"g,n,-leftx:a0", kTargetLeftX, {0.5f}, {}, {}, 0.0f},                     // a half target keeps its half
      {"g,n,-leftx:a0", kTargetLeftX, {-0.5f}, {}, {}, -0.5f},
      {"g,n,leftx:a0", kTargetLeftX, {nan}, {}, {}, 0.0f},                       // NaN drives nothing
      {"g,n,a:b0", kTargetA, {}, {nan}, {}, 0.0f},
      {"g,n,a:b0", kTargetCount, {}, {1}, {}, 0.0f},
  };
  for (const EvalCase& c : cases) {
    std::unique_ptr<GamepadMapping> m = Gamepad_ParseMapping(c.mapping);
    // Many rows have empty vectors, whose data() may be null, so the evaluation has to check an
    // index against the count before it reads.
    const float got = getMappedPadValueForMappingInput(*m, c.target, c.axes.data(), int32_t(c.axes.size()),
                                                       c.buttons.data(), int32_t(c.buttons.size()), c.hats.data(),
                                                       int32_t(c.hats.size()));
    EXPECT_FLOAT_EQ(got, c.expected) << c.mapping << " target " << c.target;
  }
}

}  // namespace
