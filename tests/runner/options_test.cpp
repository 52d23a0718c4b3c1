// The options chunk, the options file and their precedence.
#include "runner/options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/array.h"
#include "core/value_convert.h"
#include "packer/options_chunk.h"
#include "runner/runner_fixture.h"

namespace {

using runnertest::LoaderTest;

// Options and runner settings are process-wide, so the fixture resets both before and after each
// test; otherwise a value loaded by one test would pass for a default in the next.
class Options : public LoaderTest {
 protected:
  void SetUp() override {
    LoaderTest::SetUp();
    Options_ResetAll();
    Runner_ResetSettings();
    Runner_Settings().headless = true;
  }
  void TearDown() override {
    // Loading an options chunk can turn off these two core switches, which are globals apart from
    // the options state, so they are put back here for whatever test runs next.
    g_ArrayCopyOnWrite = true;
    g_StrictNumberParsing = true;
    Options_ResetAll();
    Runner_ResetSettings();
    Runner_Settings().headless = true;
    LoaderTest::TearDown();
  }
  // Packs the options between a GEN8 and a STRG chunk and returns what BothPasses reports for the
  // image. The tests then read the outcome through Options_State() and, for two switches, the
  // core's globals.
  bool Load(const packer::OptionsDesc& options) {
    packer::DataFile file;
    file.AddChunk("GEN8");
    packer::Chunk_AddOptions(file, options);
    file.AddChunk("STRG");
    return BothPasses(Pack(file));
  }
};

TEST_F(Options, ChunkFlagsColourAndConstants) {
  packer::OptionsDesc d;
  d.flags = (1ull << 0) | (1ull << 15) | (1ull << 21) | (1ull << 27) | (1ull << 28) | (1ull << 30) |
            (1ull << 31) | (1ull << 32) | (1ull << 33);  // show cursor, Alt+Enter, copy on write, ... clear
  d.windowColour = 0x123456;
  // Names starting with @@ set fields of the options state and stay out of the constant lists; the
  // rest keep their order. Four of these six entries are taken that way, so "second", the sixth,
  // ends up at index 1.
  d.constants = {{"@@SleepMargin", "4"},   {"first", "1"},          {"@@DrawColour", "0xFF0000FF"},
                 {"@@VersionMajor", "2"},  {"@@VersionRevision", "7"}, {"second", "two"}};
  ASSERT_TRUE(Load(d));
  const OptionsState& o = Options_State();
  EXPECT_TRUE(o.fullscreen);
  EXPECT_FALSE(o.showCursor);
  EXPECT_FALSE(o.altEnterFullscreen);
  EXPECT_TRUE(o.freezeInactive);
  EXPECT_TRUE(o.allErrorsFatal);
  EXPECT_TRUE(o.collisionCompat);
  EXPECT_FALSE(o.sandboxOn);
  EXPECT_FALSE(o.copyOnWrite);
  EXPECT_FALSE(o.strictJson);
  EXPECT_FALSE(o.strictNumbers);
  EXPECT_FALSE(o.methodSelfAsOther);
  EXPECT_FALSE(o.audioErrorsRaised);
  EXPECT_FALSE(o.instanceChangeAllowed);
  EXPECT_FALSE(o.drawOffsets);
  // The core reads these two switches itself.
  EXPECT_FALSE(g_ArrayCopyOnWrite);
  EXPECT_FALSE(g_StrictNumberParsing);
  EXPECT_EQ(o.windowColour, 0x123456u);
  EXPECT_EQ(o.sleepMargin, 4);
  EXPECT_EQ(o.drawColour, 0xFF0000FFu);  // opaque red: the low byte is red
  EXPECT_EQ(o.versionMajor, 2);
  EXPECT_EQ(o.versionRevision, 7);
  ASSERT_EQ(o.constantNames.size(), 2u);
  EXPECT_STREQ(o.constantNames[0], "first");
  EXPECT_STREQ(o.constantValues[1], "two");
}

TEST_F(Options, OtherLayoutsLeaveTheDefaults) {
  const struct {
    int32_t marker, version;
    bool accepted;
  } cases[] = {{0, 2, true}, {5, 2, true}, {-1, 3, false}};
  for (const auto& c : cases) {
    // The trace number tells the rows apart: 0 and 2 give 2, 5 and 2 give 52, -1 and 3 give -7.
    SCOPED_TRACE(c.marker * 10 + c.version);
    packer::OptionsDesc d;
    d.marker = c.marker;
    d.version = c.version;
    // Both the flag and the constant differ from the defaults, so a layout that was read after all
    // would show up in the checks below.
    d.flags = 1;  // fullscreen
    d.constants = {{"kept", "no"}};
    EXPECT_TRUE(Load(d));  // the walk goes on either way
    EXPECT_FALSE(Options_State().fullscreen);
    EXPECT_TRUE(Options_State().constantNames.empty());
    EXPECT_TRUE(Options_State().showCursor);
    Wad_Free();
  }
}

TEST_F(Options, InAWindowAndWallpaperOverrideTheirBits) {
  packer::OptionsDesc d;
  d.flags = (1ull << 0) | (1ull << 28);
  Runner_Settings().inAWindow = true;
  Runner_Settings().wallpaper = true;
  ASSERT_TRUE(Load(d));
  EXPECT_FALSE(Options_State().fullscreen);
  EXPECT_TRUE(Options_State().sandboxOn);
}

TEST_F(Options, DataFileSleepMarginWinsOverFileAndCommandLine) {
  const IniFileSource ini("[Windows]\nSleepMargin = 25\nVertexBufferMethod=5\nAlternateSyncMethod=1\n");
  OptionsIni_ReadRunnerKeys(&ini);
  EXPECT_EQ(Options_State().sleepMargin, 25);
  EXPECT_EQ(Options_State().vertexBufferMethod, 0);  // 5 is no method
  EXPECT_TRUE(Options_State().alternateSync);

  // The file is read once before the chunk is loaded and again after it, so the chunk's 2 has to
  // beat both the 40 of the command line and a later 25.
  packer::OptionsDesc d;
  d.constants = {{"@@SleepMargin", "2"}};
  Runner_Settings().sleepMargin = 40;
  Runner_Settings().sleepMarginGiven = true;
  ASSERT_TRUE(Load(d));
  OptionsIni_ReadRunnerKeys(&ini);
  EXPECT_EQ(Options_State().sleepMargin, 2);
}

TEST_F(Options, CommandLineSwitchesHideTheFileKeys) {
  // Only the Given marks are set, not the values, and each hides its key; manualVsyncGiven hides
  // AlternateSyncMethod. The margin stays at its default of 10, whereas reading -3 would have
  // given 0.
  Runner_Settings().sleepMarginGiven = true;
  Runner_Settings().vertexBufferMethodGiven = true;
  Runner_Settings().manualVsyncGiven = true;
  const IniFileSource ini("[Windows]\nSleepMargin=-3\nVertexBufferMethod=1\nAlternateSyncMethod=1\n");
  OptionsIni_ReadRunnerKeys(&ini);
  EXPECT_EQ(Options_State().sleepMargin, 10);
  EXPECT_EQ(Options_State().vertexBufferMethod, 0);
  EXPECT_FALSE(Options_State().alternateSync);
  // Clearing the marks lets the same file through. The options are not reset here, so the new
  // values come from this second read.
  Runner_ResetSettings();
  OptionsIni_ReadRunnerKeys(&ini);
  EXPECT_EQ(Options_State().sleepMargin, 0);  // negative margins read as 0
  EXPECT_EQ(Options_State().vertexBufferMethod, 1);
}

TEST_F(Options, RunnerKeysOfSectionDefault) {
  // Debug is taken from [DEFAULT], so the later 0 in [Other] has no effect; turning it on also
  // sets the overlay flags.
  const IniFileSource ini("; comment\n[DEFAULT]\nDebug=1\nTrace = 2\n[Other]\nDebug=0\n");
  OptionsIni_ReadRunnerKeys(&ini);
  EXPECT_TRUE(Runner_Settings().debug);
  EXPECT_EQ(Runner_Settings().overlayFlags, kOverlayFlagsDebug);
  EXPECT_TRUE(Runner_Settings().trace);
  OptionsIni_ReadRunnerKeys(nullptr);  // no file: nothing changes
  EXPECT_TRUE(Runner_Settings().debug);
}

// options.ini goes through the same parser as the ini_* built-ins: sections in
// file order, the first value of a key, quotes and comments as that parser
// reads them.
TEST(OptionsIniFileSource, SectionsKeysAndComments) {
  const IniFileSource ini("[A]\n key = spaced value \n#c\nkey=second\n[B]\nq=\"quoted\"\n; c\n[C]\ny=2\n");
  EXPECT_EQ(ini.Sections(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(ini.GetKeyValue("A", "key"), "spaced value");
  EXPECT_EQ(ini.GetKeyValue("B", "q"), "quoted");
  EXPECT_EQ(ini.GetKeyValue("C", "y"), "2");
  EXPECT_EQ(ini.GetKeyValue("C", "x"), std::nullopt);
  EXPECT_EQ(ini.GetKeyValue("D", "x"), std::nullopt);
  EXPECT_TRUE(IniFileSource("").Sections().empty());
}

TEST(OptionsPreGraphics, LibrariesComeOnlyFromTheProgramFolder) {
  char pattern[] = "/tmp/vdk_program_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = std::string(pattern) + "/";
  std::ofstream(folder + "second.so") << "x";
  std::ofstream(folder + "first.so") << "x";
  // Folders in a piece are dropped: only the file name counts.
  EXPECT_EQ(PreGraphics_ResolveLibrary("missing.so|../first.so|second.so", folder), folder + "first.so");
  EXPECT_EQ(PreGraphics_ResolveLibrary("|/usr/lib/second.so", folder), folder + "second.so");
  // Dot and dot-dot exist as folders yet must not resolve, and libc.so.6 is not looked up outside
  // the program folder.
  EXPECT_EQ(PreGraphics_ResolveLibrary("libc.so.6|..|.", folder), std::nullopt);
  EXPECT_EQ(PreGraphics_ResolveLibrary("", folder), std::nullopt);
  std::filesystem::remove_all(pattern);
}

}  // namespace
