// game_change over the shared runner block, with this test program standing in
// for the new game: it is started again on its helper test, which maps the
// inherited block, notes what it saw and shows (or never shows) a first frame.
#include "input/game_change.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/console.h"
#include "platform/gpu/gpu_present.h"
#include "platform/window/window.h"
#include "support/capture_console.h"

namespace {

// Plays both sides of a hand-over with one test program. EXPECT_EXIT runs the old game in a child
// process, which starts this program again on the helper test; the helper maps the inherited
// block, writes a line of notes and exits. Memory changed in those processes is not seen by the
// checking test, so results come back through exit codes and files, and the mode and file names
// have to be set before the old game starts.
constexpr const char* kHelperModeEnv = "GAME_CHANGE_TEST_HELPER";
constexpr const char* kHelperNotesEnv = "GAME_CHANGE_TEST_NOTES";
// The inner quotes are part of the text and must be removed when the parameters are split.
constexpr const char* kHelperArguments = "--gtest_filter=GameChangeHelper.ActsAsTheNewGame \"--gtest_color=no\"";

// Runs only as the new game started by the tests below.
TEST(GameChangeHelper, ActsAsTheNewGame) {
  // In a normal run the variable is missing and the test skips itself, because it ends its
  // process.
  const char* mode = std::getenv(kHelperModeEnv);
  if (mode == nullptr) GTEST_SKIP() << "only run as the new game of a hand-over";
  SharedRunnerBlock_Init();
  char cwd[4096];
  std::ofstream notes(std::getenv(kHelperNotesEnv));
  // Read after the block was initialised: by then the variable naming the block is expected to be
  // gone from the environment.
  notes << "own=" << SharedRunnerBlock_IsOwn() << " x=" << SharedRunnerBlock_Get()->windowX
        << " w=" << SharedRunnerBlock_Get()->clientWidth << " child=" << (SharedRunnerBlock_Get()->childThreadId != 0)
        << " variable=" << (std::getenv(kRunnerBlockEnv) != nullptr) << " cwd=" << getcwd(cwd, sizeof cwd)
        << " full=" << int(SharedRunnerBlock_Get()->fullscreen) << "\n";
  // Closed by hand because _Exit runs no destructors and would lose buffered text.
  notes.close();
  if (std::string(mode) == "frame") {
    SharedRunnerBlock_FirstFrame();
    SharedRunnerBlock_FirstFrame();  // once per process
  }
  // Any mode but "frame" leaves with 3 and never reports a frame. The old game must turn that into
  // its own exit code 1.
  std::_Exit(std::string(mode) == "frame" ? 0 : 3);
}

class GameChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An inherited variable would make the initialisation look for an existing block instead of
    // making a new one.
    unsetenv(kRunnerBlockEnv);
    SharedRunnerBlock_Reset();
    SharedRunnerBlock_Init();
    char cwd[4096];
    savedCwd = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
    // A writable array, because mkdtemp fills in the X characters in place.
    char pattern[] = "/tmp/vdk_game_change.XXXXXX";
    root = mkdtemp(pattern);
    std::filesystem::create_directories(root + "/next");
    notes = root + "/notes.txt";
    setenv(kHelperNotesEnv, notes.c_str(), 1);
    saved = g_pReleaseConsole;
    g_pReleaseConsole = &console;
  }
  void TearDown() override {
    g_pReleaseConsole = saved;
    unsetenv(kHelperModeEnv);
    unsetenv(kHelperNotesEnv);
    unsetenv(kRunnerBlockEnv);
    SharedRunnerBlock_Reset();
    // Leaves the temporary directory before it is deleted, so later tests do not run in a missing
    // one.
    if (chdir(savedCwd.c_str()) != 0) ADD_FAILURE() << "chdir back";
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  // Reads the first line only, and gives an empty string if the helper never wrote its notes.
  std::string Notes() {
    std::ifstream in(notes);
    std::string line;
    std::getline(in, line);
    return line;
  }

  std::string root, notes, savedCwd;
  CaptureConsole console;
  tagIConsole* saved = nullptr;
};

TEST_F(GameChangeTest, ANewBlockStartsWithTheDefaults) {
  ASSERT_TRUE(SharedRunnerBlock_IsShared());
  EXPECT_TRUE(SharedRunnerBlock_IsOwn());
  const SharedRunnerBlock* b = SharedRunnerBlock_Get();
  EXPECT_EQ(b->initialWidth, 640);
  EXPECT_EQ(b->clientHeight, 480);
  EXPECT_EQ(b->restoreWidth, -1);
  EXPECT_EQ(b->maxHeight, -1);
  EXPECT_EQ(b->hasFocus, 1);
  EXPECT_EQ(b->handOverCounter, 0u);
}

TEST_F(GameChangeTest, TheOldGameExitsZeroOnlyAfterTheNewOnesFirstFrame) {
  SharedRunnerBlock_Get()->windowX = 321;
  SharedRunnerBlock_Get()->clientWidth = 800;
  setenv(kHelperModeEnv, "frame", 1);
  // The "/next" passed below is appended to the current directory despite its leading slash, so
  // the helper reports root + "/next".
  ASSERT_EQ(chdir(root.c_str()), 0);
  EXPECT_EXIT(Runner_ChangeGame("", kHelperArguments, "/next"), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Notes(), "own=0 x=321 w=800 child=1 variable=0 cwd=" + root + "/next full=0");
  // The variable lives only while the new game starts.
  EXPECT_EQ(std::getenv(kRunnerBlockEnv), nullptr);
}

// Where the old game notes its window as it shuts down.
std::string g_oldWindowNotes;
// Takes no argument, so the file name comes from a global set before the child process starts. It
// records the window as it is when the shutdown hook runs.
void NoteOldWindow() {
  PlatformWindow* w = Window_Main();
  int32_t x = -1, y = -1, cw = 0, ch = 0;
  w->GetPosition(&x, &y);
  w->GetClientSize(&cw, &ch);
  std::ofstream(g_oldWindowNotes) << "fullscreen=" << w->IsFullscreen() << " at=" << x << "," << y << " size=" << cw
                                  << "x" << ch;
}

void ChangeFromFullscreenWindow() {
  Window_SelectBackend(true);
  WindowDesc desc;
  desc.x = 200;
  desc.y = 100;
  desc.fullscreen = true;
  // This function owns the window and the main window is just a pointer to it, so it must stay
  // alive until the game change ends the process.
  std::unique_ptr<PlatformWindow> window = Window_CreatePlatform(desc);
  Window_SetMain(window.get());
  GameChange_SetShutdownHook(NoteOldWindow);
  Runner_ChangeGame("", kHelperArguments, "");
}

TEST_F(GameChangeTest, AFullscreenGameLeavesFullscreenAndTheNewOneStartsFullscreen) {
  setenv(kHelperModeEnv, "frame", 1);
  g_oldWindowNotes = root + "/old.txt";
  EXPECT_EXIT(ChangeFromFullscreenWindow(), ::testing::ExitedWithCode(0), "");
  EXPECT_NE(Notes().find(" full=1"), std::string::npos) << Notes();
  const std::vector<GpuDisplay> displays = Window_GetDisplays();
  ASSERT_FALSE(displays.empty());
  std::ifstream old(g_oldWindowNotes);
  std::string line;
  std::getline(old, line);
  // The old window is no longer fullscreen but covers the first display exactly: a display of 1920
  // by 1080 would give "fullscreen=0 at=0,0 size=1920x1080". The 200,100 it was created with is
  // not used.
  EXPECT_EQ(line, "fullscreen=0 at=0,0 size=" + std::to_string(displays[0].right - displays[0].left) + "x" +
                      std::to_string(displays[0].bottom - displays[0].top));
}

TEST_F(GameChangeTest, ANewGameThatEndsBeforeItsFirstFrameMakesTheOldOneExitOne) {
  setenv(kHelperModeEnv, "die", 1);
  EXPECT_EXIT(Runner_ChangeGame("", kHelperArguments, ""), ::testing::ExitedWithCode(1), "");
  // Shows that the helper did start and map the inherited block, so the exit code 1 is not from a
  // failed start.
  EXPECT_EQ(Notes().substr(0, 6), "own=0 ");
}

TEST_F(GameChangeTest, AGameThatCannotStartLeavesThisOneRunning) {
  EXPECT_FALSE(Runner_ChangeGame((root + "/missing-program").c_str(), "", ""));
  // Code 2 is the system's "no such file" error.
  EXPECT_TRUE(console.Has("CreateProcess() failed with error code: 0x2\n"));
  // A failed start must also take the variable back, or a later child would inherit it.
  EXPECT_EQ(std::getenv(kRunnerBlockEnv), nullptr);
  // A working directory that would have to be cut is refused.
  EXPECT_FALSE(Runner_ChangeGame("", "", ("/" + std::string(300, 'd')).c_str()));
  EXPECT_TRUE(console.Has("the working directory is too long"));
  // Without a shared block game_change does nothing.
  SharedRunnerBlock_Reset();
  EXPECT_FALSE(Runner_ChangeGame("", kHelperArguments, ""));
}

TEST_F(GameChangeTest, AnInheritedHandleMustNameASealedBlock) {
  // A regular file of the right size, and a memfd that is not sealed.
  const std::string file = root + "/plain";
  // Has the right size, so only the kind of file can be the reason for refusal.
  std::ofstream(file) << std::string(kRunnerBlockBytes, '\0');
  const int plain = open(file.c_str(), O_RDWR);
  const int unsealed = memfd_create("unsealed", 0);
  ASSERT_EQ(ftruncate(unsealed, kRunnerBlockBytes), 0);
  char plainText[16], unsealedText[16];
  // The variable holds the descriptor as hexadecimal text, so the real descriptors are written
  // that way too.
  std::snprintf(plainText, sizeof plainText, "%X", plain);
  std::snprintf(unsealedText, sizeof unsealedText, "%X", unsealed);
  for (const char* value : std::initializer_list<const char*>{"", "zz", "7FFFFFFFFFFFFFFF", "3F0", plainText, unsealedText}) {
    setenv(kRunnerBlockEnv, value, 1);
    // A bad value has to end the process with 1, not fall back to a fresh block. Each try runs in
    // its own child, so the loop can go on.
    EXPECT_EXIT(SharedRunnerBlock_Init(), ::testing::ExitedWithCode(1), "") << value;
  }
  close(plain);
  close(unsealed);
}

TEST_F(GameChangeTest, ParametersSplitAsTheCommandLineDoes) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"", {}},
      {"  -game  level2.win ", {"-game", "level2.win"}},
      {"\"a b\" c\"d e\"f", {"a b", "cd ef"}},
      {"\t-x\n\"\"", {"-x", ""}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(GameChange_SplitParameters(text), expected) << text;
}

}  // namespace
