// The end of a pass: Run_EndGame's steps and what a failed extension
// finaliser skips, Runner_Shutdown's finalisers in their order, and the
// relaunch: its argument vector, and a real spawn of a program that records
// what it was given.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runner/relaunch.h"
#include "runner/shutdown.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> g_log;
bool g_finaliseOk = true;

#define RECORD(field) s.field = [] { g_log.push_back(#field); }

TEST(Shutdown, FinalisersRunInTheirOrder) {
  const ShutdownSteps saved = Shutdown_Steps();
  ShutdownSteps& s = Shutdown_Steps();
  s = ShutdownSteps{};
  RECORD(gestures);
  RECORD(platformBuiltins);
  RECORD(networkSockets);
  RECORD(sequences);
  RECORD(highScores);
  RECORD(functionTable);
  RECORD(motionGrids);
  RECORD(fonts);
  RECORD(objectModel);
  RECORD(freeCarried);
  RECORD(eventObjectLists);
  RECORD(particles);
  RECORD(sprites);
  RECORD(temporaryFolders);
  RECORD(vertexFormats);
  RECORD(device);
  RECORD(backgrounds);
  RECORD(textures);
  RECORD(scripts);
  RECORD(builtinVariables);
  RECORD(fontTable);
  RECORD(textDrawing);
  RECORD(openFiles);
  RECORD(timelines);
  RECORD(timeSources);
  RECORD(wadFree);
  RECORD(flexPanels);
  RECORD(profiler);
  RECORD(audioQuit);
  RECORD(renderStateManager);
  RECORD(input);
  RECORD(destroyWindow);
  RECORD(buffers);
  RECORD(dsContainers);
  RECORD(collectorShutdown);
  RECORD(objectClasses);
  RECORD(collectorReset);
  g_log.clear();
  Runner_Shutdown();
  Shutdown_Steps() = saved;
  EXPECT_EQ(g_log, (std::vector<std::string>{
                       "gestures", "platformBuiltins", "networkSockets", "sequences", "highScores",
                       "functionTable", "motionGrids", "fonts", "objectModel", "freeCarried", "eventObjectLists",
                       "particles", "sprites", "temporaryFolders", "vertexFormats", "device", "backgrounds",
                       "textures", "scripts", "builtinVariables", "fontTable", "textDrawing", "openFiles",
                       "timelines", "timeSources", "wadFree", "flexPanels", "profiler", "audioQuit",
                       "renderStateManager", "input", "destroyWindow", "buffers", "dsContainers", "collectorShutdown",
                       "objectClasses", "collectorReset"}));
}

TEST(Shutdown, EndGameResetsTheWorldOnlyAfterTheFinalisersSucceed) {
  const EndGameSteps saved = EndGame_Steps();
  EndGameSteps& s = EndGame_Steps();
  s = EndGameSteps{};
  RECORD(uiLayersEnd);
  RECORD(endRoom);
  RECORD(destroyLiveRooms);
  s.extensionsFinalise = [] {
    g_log.push_back("extensionsFinalise");
    return g_finaliseOk;
  };
  RECORD(cursorDefault);
  RECORD(stopAllSounds);
  RECORD(resetTextDrawing);
  RECORD(renderStatesDefault);
  RECORD(newCollisionTrees);
  RECORD(effectsEndGame);
  RECORD(callLaterClear);
  RECORD(collectGeneration4);

  g_log.clear();
  g_finaliseOk = true;
  Run_EndGame();
  EXPECT_EQ(g_log, (std::vector<std::string>{"uiLayersEnd", "endRoom", "destroyLiveRooms", "extensionsFinalise",
                                             "cursorDefault", "stopAllSounds", "resetTextDrawing",
                                             "renderStatesDefault", "newCollisionTrees", "effectsEndGame",
                                             "callLaterClear", "collectGeneration4"}));
  g_log.clear();
  g_finaliseOk = false;
  Run_EndGame();
  EXPECT_EQ(g_log, (std::vector<std::string>{"uiLayersEnd", "endRoom", "destroyLiveRooms", "extensionsFinalise"}));
  EndGame_Steps() = saved;
}

// The relaunched run gets "-game" and the file, plus the options whose
// settings last across runs (with their arguments); the options that every run
// sets afresh, the ones without effect and stray words stay behind.
TEST(Relaunch, ArgumentVectorKeepsOnlyTheLastingOptionsAndNamesTheNewGame) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{}, {"/opt/vdk/run", "-game", "next.win"}},
      {{"-headless", "-game", "first.win", "-exit", "next.win", "-debugoutput", "log.txt"},
       {"/opt/vdk/run", "-headless", "-debugoutput", "log.txt", "-game", "next.win"}},
      {{"-debug", "-ext", "-oldexec", "-noaudio", "-inawindow", "-record", "in.rec", "-playback", "out.rec",
        "-audiodebug", "-dir", "d", "-qzdebugpath", "q", "-software", "stray", "-noerrors"},
       {"/opt/vdk/run", "-noerrors", "-game", "next.win"}},
      // Arguments go with their option, even one that looks like an option.
      {{"-profiledump", "prof.txt", "30", "-monitor", "span", "-sleepmargin", "4", "-output", "-game", "-trace"},
       {"/opt/vdk/run", "-profiledump", "prof.txt", "30", "-monitor", "span", "-sleepmargin", "4", "-output", "-game",
        "-trace", "-game", "next.win"}},
      // An option that ran out of arguments would take "-game" as its own.
      {{"-wallpaper", "-minidumpdir"}, {"/opt/vdk/run", "-wallpaper", "-game", "next.win"}},
      {{"-noaudio", "-exit"}, {"/opt/vdk/run", "-game", "next.win"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Relaunch_BuildArguments("/opt/vdk/run", c.options, "next.win"), c.expected);
  }
}

// The file name goes to the new run as one argument: quotes, spaces and
// option-like text in it add nothing.
TEST(Relaunch, SpawnsTheProgramWithTheVectorAndReturnsItsStatus) {
  char pattern[] = "/tmp/vdk_relaunch_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const fs::path recorder = dir / "recorder";
  const fs::path record = dir / "args.txt";
  {
    std::ofstream script(recorder);
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record.string() << "'\nexit 7\n";
  }
  ::chmod(recorder.c_str(), 0755);

  const std::string tricky = "my \"game\" -output /tmp/x; rm -rf x.win";
  const int status = Relaunch_Spawn(recorder.string(), Relaunch_BuildArguments("vdk_runner", {"-headless"}, tricky));
  EXPECT_EQ(status, 7);
  std::ifstream in(record);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"-headless", "-game", tricky}));

  EXPECT_EQ(Relaunch_Spawn((dir / "missing").string(), {"missing"}), -1);
  fs::remove_all(dir);
}

}  // namespace
