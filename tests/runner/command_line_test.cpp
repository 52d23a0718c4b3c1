/*
 * Feeds whole command lines to Runner_ParseCommandLine and checks what they leave in the settings
 * and in the parameter table. Both are shared by the whole process, so the fixture resets the
 * settings around each test and swaps the two console pointers for capturing ones. Some settings
 * outlive a parse and others are reset by it, so tests that parse repeatedly either reset in
 * between or rely on that difference. The tokenizer is also compared with CommandLine_Split and
 * with CommandLine_FromArguments, which must agree with it on quoting.
 */
#include "runner/command_line.h"

#include <gtest/gtest.h>

#include <string>

#include "base/console.h"
#include "support/capture_console.h"

namespace {

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    Runner_ResetSettings();
    m_release = g_pReleaseConsole;
    m_debug = g_pDebugConsole;
    g_pReleaseConsole = &release;
    g_pDebugConsole = &debug;
  }
  void TearDown() override {
    // The captures are members of the fixture, so the global pointers must leave them before the
    // fixture is destroyed.
    g_pReleaseConsole = m_release;
    g_pDebugConsole = m_debug;
    Runner_ResetSettings();
  }
  CaptureConsole release, debug;

 private:
  tagIConsole* m_release = nullptr;
  tagIConsole* m_debug = nullptr;
};

TEST_F(CommandLine, BannerComesFirst) {
  Runner_ParseCommandLine("prog");
  // An assertion that stops the test, because indexing an empty list below would be undefined.
  ASSERT_FALSE(release.lines.empty());
  EXPECT_EQ(release.lines[0],
            "\n***************************************\n *     Vandrel v2024.14.3.260    *\n"
            "***************************************\n");
}

TEST_F(CommandLine, EveryOption) {
  Runner_ParseCommandLine(
      "prog -trace -vmtrace -ext -noerrors -oldexec -noaudio -inawindow -fullminidump -outputdebugstring "
      "-minidumpdir dumps -game g.win -exit next.win -dir ignored -qzdebugpath ignored2 -record in.rec -steam "
      "-software -intel -vanillaGFX -compresstextures -runTest -audiodebug -networkdebug -output out.txt "
      "-debugoutput dbg.txt -profiledump prof.txt 12 -sleepmargin 3 -novb -manualvsync -nodirectinput "
      "-wallpaper -monitor span");
  const RunnerSettings& s = Runner_Settings();
  EXPECT_TRUE(s.trace);
  EXPECT_TRUE(s.vmTrace);
  EXPECT_TRUE(s.extensionCallsOff);
  EXPECT_FALSE(s.showErrors);
  EXPECT_FALSE(s.codeExecution);
  EXPECT_FALSE(s.audio);
  EXPECT_TRUE(s.inAWindow);
  EXPECT_TRUE(s.minidump);
  // -fullminidump turns on both dump flags, while -headless, tested further down, turns on only
  // the plain one.
  EXPECT_TRUE(s.fullMinidump);
  EXPECT_TRUE(s.outputDebugString);
  EXPECT_EQ(s.minidumpDir, "dumps");
  EXPECT_EQ(s.gameFile, "g.win");
  EXPECT_EQ(s.exitFile, "next.win");
  EXPECT_EQ(s.inputFile, "in.rec");
  EXPECT_TRUE(s.recording);
  EXPECT_TRUE(s.steam);
  // Compared exactly: -networkdebug on the same line sets its own flag and adds no overlay bits.
  EXPECT_EQ(s.overlayFlags, kOverlayFlagsAudio);
  EXPECT_TRUE(s.networkDebug);
  EXPECT_EQ(s.outputFile, "out.txt");
  EXPECT_EQ(s.debugOutputFile, "dbg.txt");
  EXPECT_EQ(s.profileDumpFile, "prof.txt");
  // -profiledump takes two tokens, the file and then the count.
  EXPECT_EQ(s.profileDumpCount, 12);
  EXPECT_EQ(s.sleepMargin, 3);
  EXPECT_TRUE(s.sleepMarginGiven);
  EXPECT_EQ(s.vertexBufferMethod, 2);
  EXPECT_TRUE(s.vertexBufferMethodGiven);
  EXPECT_TRUE(s.manualVsyncGiven);
  EXPECT_TRUE(s.noDirectInput);
  EXPECT_TRUE(s.wallpaper);
  EXPECT_EQ(s.monitorMode, kMonitorSpan);
  // Every token is a parameter, option arguments included.
  EXPECT_EQ(Parameter_Count(), 45);
  EXPECT_STREQ(Parameter_String(0), "prog");
  // Indexes run from 0 to 44 here; one outside gives the empty text and not null.
  EXPECT_STREQ(Parameter_String(-1), "");
  EXPECT_STREQ(Parameter_String(45), "");
}

TEST_F(CommandLine, HeadlessPlaybackAndPerPassResets) {
  Runner_ParseCommandLine("prog -headless -playback p.rec -multivb -noaudio -debug");
  const RunnerSettings& s = Runner_Settings();
  EXPECT_TRUE(s.headless);
  EXPECT_TRUE(s.minidump);
  EXPECT_FALSE(s.fullMinidump);
  EXPECT_TRUE(s.playback);
  EXPECT_EQ(s.inputFile, "p.rec");
  EXPECT_EQ(s.vertexBufferMethod, 1);
  EXPECT_TRUE(s.debug);
  EXPECT_EQ(s.overlayFlags, kOverlayFlagsDebug);
  // The next pass resets the per-pass settings and keeps the others.
  Runner_ParseCommandLine("prog");
  // -noaudio of the first line does not carry over, whereas headless below does.
  EXPECT_TRUE(s.audio);
  EXPECT_FALSE(s.playback);
  EXPECT_FALSE(s.debug);
  EXPECT_EQ(s.overlayFlags, 0u);
  EXPECT_TRUE(s.headless);
  EXPECT_EQ(Parameter_Count(), 1);
  // A null line resets and keeps the parameters of the earlier pass.
  Runner_ParseCommandLine(nullptr);
  EXPECT_EQ(Parameter_Count(), 1);
}

TEST_F(CommandLine, Tokenizer) {
  // Bytes from 0x01 to 0x20 seen here separate tokens, but UTF-8 bytes of 0x80 and above must stay
  // inside them; comparing them as signed chars against a space would break such paths. An empty
  // pair of quotes still makes a token.
  struct Case {
    const char* line;
    std::vector<std::string> tokens;
  } cases[] = {
      {"prog -game \"C:/my games/data.win\"", {"prog", "-game", "C:/my games/data.win"}},
      {"a\"b c\"d", {"ab cd"}},  // quotes in a token only group
      {"  \t prog\x01\x1f" "x  ", {"prog", "x"}},
      {"prog /sp\xC3\xA4ter/\xE6\x97\xA5.win", {"prog", "/sp\xC3\xA4ter/\xE6\x97\xA5.win"}},
      {"prog \"\" end", {"prog", "", "end"}},
  };
  for (const Case& c : cases) {
    Runner_ParseCommandLine(c.line);
    std::vector<std::string> got;
    for (int32_t i = 0; i < Parameter_Count(); ++i) got.emplace_back(Parameter_String(i));
    EXPECT_EQ(got, c.tokens) << c.line;
    // The splitter game_change uses follows the same rule.
    EXPECT_EQ(CommandLine_Split(c.line), c.tokens) << c.line;
  }
  // It keeps a token longer than the table's buffer whole: it becomes a
  // program argument, not a parameter entry.
  const std::string longToken(kCommandLineTokenBytes + 10, 'k');
  // The quotes vanish and all kCommandLineTokenBytes + 10 characters come back, unlike in the
  // parameter table, which cuts them.
  EXPECT_EQ(CommandLine_Split(("-game \"" + longToken + "\"").c_str()),
            (std::vector<std::string>{"-game", longToken}));
  EXPECT_TRUE(CommandLine_Split(nullptr).empty());
}

TEST_F(CommandLine, OptionArguments) {
  // An argument is the next token even when it begins with '-'.
  Runner_ParseCommandLine("prog -game -noaudio");
  EXPECT_EQ(Runner_Settings().gameFile, "-noaudio");
  // -noaudio was used up as the file name, so it does not act as an option.
  EXPECT_TRUE(Runner_Settings().audio);
  // The last token's missing argument is the empty text.
  Runner_ParseCommandLine("prog -game");
  EXPECT_EQ(Runner_Settings().gameFile, "");
  // The last of two wins; decimals take their leading digits.
  Runner_ParseCommandLine("prog -sleepmargin 7x -sleepmargin abc");
  // 7x is read as 7, then abc, having no leading digits, replaces it with 0.
  EXPECT_EQ(Runner_Settings().sleepMargin, 0);
  Runner_ParseCommandLine("prog -game a.win -game b.win");
  EXPECT_EQ(Runner_Settings().gameFile, "b.win");
}

TEST_F(CommandLine, DebugOnlyWithoutAKnownGameFile) {
  // Set before the parse, which keeps it, so -debug meets a game file that is already known.
  Runner_Settings().gameFile = "/beside/data.win";
  Runner_ParseCommandLine("prog -debug");
  EXPECT_FALSE(Runner_Settings().debug);
  // The game file survives a parse, so without this reset the next line would start with one and
  // its result would prove nothing.
  Runner_ResetSettings();
  Runner_ParseCommandLine("prog -game x.win -debug");
  EXPECT_FALSE(Runner_Settings().debug);
  Runner_ResetSettings();
  // Options act from left to right: here -debug is reached while no game file is known, and the
  // later -game does not take it back.
  Runner_ParseCommandLine("prog -debug -game x.win");
  EXPECT_TRUE(Runner_Settings().debug);
  EXPECT_EQ(Runner_Settings().overlayOwnFlags, kOverlayFlagsDebug);
}

TEST_F(CommandLine, MonitorPlacement) {
  const struct {
    const char* arg;
    // The index stays -1 unless the argument is taken as a number. The words are case-sensitive,
    // so Span is read as a number without digits and gives monitor 0.
    int32_t mode, index;
  } cases[] = {{"span", kMonitorSpan, -1}, {"main", kMonitorMain, -1}, {"2", kMonitorIndexed, 2},
               {"Span", kMonitorIndexed, 0}};
  for (const auto& c : cases) {
    Runner_ResetSettings();
    Runner_ParseCommandLine((std::string("prog -monitor ") + c.arg).c_str());
    EXPECT_EQ(Runner_Settings().monitorMode, c.mode) << c.arg;
    EXPECT_EQ(Runner_Settings().monitorIndex, c.index) << c.arg;
  }
}

TEST_F(CommandLine, OverlongTokensAndTooManyParametersAreCutNotOverrun) {
  const std::string huge(10000, 'x');
  Runner_ParseCommandLine(("prog -game " + huge + " -noaudio").c_str());
  // One byte of the buffer is left for the terminator.
  EXPECT_EQ(Runner_Settings().gameFile->size(), static_cast<size_t>(kCommandLineTokenBytes - 1));
  EXPECT_FALSE(Runner_Settings().audio);  // the tokens after it still count
  EXPECT_TRUE(debug.Has("was cut"));

  std::string many = "prog";
  // With prog and -noaudio this makes 152 tokens, more than the table keeps.
  for (int i = 0; i < 150; ++i) many += " p" + std::to_string(i);
  many += " -noaudio";
  Runner_ParseCommandLine(many.c_str());
  EXPECT_EQ(Parameter_Count(), kCommandLineMaxParameters);
  // Audio is switched back on at the start of each pass, so this comes from the last token of this
  // line: options are obeyed even when the table has no room for them.
  EXPECT_FALSE(Runner_Settings().audio);
  EXPECT_TRUE(debug.Has("is not kept"));
}

TEST(CommandLineArguments, JoinedSoTheTokenizerGivesThemBack) {
  char a0[] = "/opt/Morvath Launcher/MorvathLauncher";
  char a1[] = "-game";
  char a2[] = "my game.win";
  char a3[] = "";
  char a4[] = "tab\there";
  // There is no closing null pointer, so the count passed along is the only bound. The values
  // cover what needs quoting: spaces, a tab and an empty argument.
  char* argv[] = {a0, a1, a2, a3, a4};
  const std::string line = CommandLine_FromArguments(5, argv);
  DummyConsole quiet;
  tagIConsole* saved = g_pReleaseConsole;
  g_pReleaseConsole = &quiet;
  Runner_ResetSettings();
  Runner_ParseCommandLine(line.c_str());
  // Restored before the assertion, which may return early and would leave the global pointing at a
  // dead local.
  g_pReleaseConsole = saved;
  ASSERT_EQ(Parameter_Count(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(Parameter_String(i), argv[i]);
  Runner_ResetSettings();
}

}  // namespace
