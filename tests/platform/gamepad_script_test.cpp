// The pad script's line parser: each command with its arguments, and the lines
// it refuses (bad numbers, values out of range, unknown commands, extra words).
#include <gtest/gtest.h>

#include <string>

#include "platform/gamepad/pad_device.h"

namespace {

// One PadScriptLine is reused for every parse, so a field left over from an earlier line would
// show: the first line sets fixedLayout, and the second must clear it again.
TEST(GamepadScript, ParsesEachCommand) {
  PadScriptLine l;
  ASSERT_TRUE(PadScript_ParseLine("3 attach P0 fixed", &l));
  EXPECT_EQ(l.update, 3);
  EXPECT_EQ(l.command, "attach");
  EXPECT_EQ(l.label, "P0");
  EXPECT_TRUE(l.fixedLayout);
  EXPECT_EQ(l.name, "");

  // The name is the rest of the line after the three counts, spaces included, and the trailing
  // carriage return must not end up in it.
  ASSERT_TRUE(PadScript_ParseLine("4 attach stick raw 2 12 1 Hat Pad Deluxe\r", &l));
  EXPECT_FALSE(l.fixedLayout);
  EXPECT_EQ(l.counts[0], 2);
  EXPECT_EQ(l.counts[1], 12);
  EXPECT_EQ(l.counts[2], 1);
  EXPECT_EQ(l.name, "Hat Pad Deluxe");

  // The accepted values sit on their limits: -32768 passes here while 32768 is refused below, and
  // button index 127 passes while 128 is refused.
  ASSERT_TRUE(PadScript_ParseLine("9 axis P0 1 -32768", &l));
  EXPECT_EQ(l.index, 1);
  EXPECT_EQ(l.value, -32768);
  ASSERT_TRUE(PadScript_ParseLine("9 button P0 127 1", &l));
  EXPECT_EQ(l.index, 127);
  ASSERT_TRUE(PadScript_ParseLine("9 hat P0 0 9", &l));
  EXPECT_EQ(l.value, 9);
  ASSERT_TRUE(PadScript_ParseLine("12 detach P0", &l));
  EXPECT_EQ(l.command, "detach");
}

TEST(GamepadScript, RefusesMalformedLines) {
  const char* bad[] = {
      "",  "# comment",  "x attach P0 fixed",  "-1 detach P0",  "3 attach P0",  "3 attach P0 round",
      "3 attach P0 raw 2 12",  "3 attach P0 raw 2 129 0",  "3 attach P0 raw 2 2 5",  "3 axis P0 1 32768",
      "3 axis P0 1",  "3 axis P0 -1 0",  "3 button P0 128 1",  "3 button P0 0 2",  "3 hat P0 0 16",
      "3 hat P0 4 1",  "3 detach P0 now",  "3 press P0 1 1",  "3 axis P0 1 12x",  "99999999999999999999 detach P0",
  };
  // Each line gets a fresh PadScriptLine, and a failure prints the line that was wrongly accepted.
  for (const char* line : bad) {
    PadScriptLine l;
    EXPECT_FALSE(PadScript_ParseLine(line, &l)) << line;
  }
}

}  // namespace
