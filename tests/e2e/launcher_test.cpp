// The real MorvathLauncher with its own data file against the local host
// doubles: the versions, news and server status arrive, Update downloads and
// unpacks the game and rewrites version.txt, and Play starts the unpacked
// program, which leaves a marker file; without a game host the launcher shows
// itself offline. Those two runs go on both graphics devices against the same
// golden pictures. Hostile hosts: a game host that closes at once, archives
// whose entries are refused or damaged, error pages for the texts, news naming
// surfaces and sprites, a huge version text and one with a line end. Clicks
// come from the headless window's event script, frames from its PNG sink.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "gfx/image_decode.h"
#include "support/frame_pictures.h"
#include "support/host_process.h"
#include "support/build_paths.h"

namespace fs = std::filesystem;

namespace {

// A run that has not ended by then has hung.
constexpr int kRunTimeoutSeconds = 300;
// Where the launcher draws its Update / Play button (the centre of 694, 460, 100 x 34).
constexpr int kButtonX = 744;
constexpr int kButtonY = 477;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The screen of an X server started with -fbdir: a window dump file (a
// header of big-endian 32-bit fields, a colour table, then rows of pixels),
// read as a picture when it holds 32-bit true-colour pixels.
bool LoadScreenDump(const std::string& path, Picture* out) {
  const std::string bytes = ReadText(path);
  auto field = [&](size_t i) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + i * 4;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
  };
  if (bytes.size() < 100) return false;
  const uint32_t headerSize = field(0), width = field(4), height = field(5), byteOrder = field(7);
  const uint32_t bitsPerPixel = field(11), bytesPerLine = field(12), redMask = field(14), colours = field(19);
  if (bitsPerPixel != 32 || redMask != 0xFF0000u || width == 0 || height == 0 || width > 8192 || height > 8192 ||
      bytesPerLine < width * 4) {
    return false;
  }
  const size_t start = size_t(headerSize) + size_t(colours) * 12;
  if (start > bytes.size() || (bytes.size() - start) / bytesPerLine < height) return false;
  out->width = int(width);
  out->height = int(height);
  out->rgba.resize(size_t(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + start + size_t(y) * bytesPerLine + x * 4;
      // Least significant byte first: blue, green, red; otherwise the reverse.
      const uint32_t pixel = byteOrder == 0 ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16
                                            : uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16;
      uint8_t* q = &out->rgba[(size_t(y) * width + x) * 4];
      q[0] = uint8_t(pixel >> 16);
      q[1] = uint8_t(pixel >> 8);
      q[2] = uint8_t(pixel);
      q[3] = 255;
    }
  }
  return true;
}

Picture Crop(const Picture& from, int x, int y, int width, int height) {
  Picture out;
  out.width = width;
  out.height = height;
  for (int row = 0; row < height; ++row) {
    const auto start = from.rgba.begin() + (ptrdiff_t(y + row) * from.width + x) * 4;
    out.rgba.insert(out.rgba.end(), start, start + ptrdiff_t(width) * 4);
  }
  return out;
}

class LauncherRun : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // Hundreds of software-rendered frames take minutes under the thread
    // sanitizer; the default and address-sanitizer builds run these.
    GTEST_SKIP() << "too slow under the thread sanitizer";
#endif
    ASSERT_TRUE(testhosts::TestCertificates().ok);
    char pattern[] = "/tmp/vdk_launcher_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    fs::create_directories(dir + "/work");
    fs::create_directories(dir + "/frames");
    fs::create_directories(dir + "/tmp");
    const fs::path program(VDK_LAUNCHER_PATH);
    fs::copy_file(program.parent_path() / "data.win", dir + "/work/data.win");
    fs::copy_file(VDK_EXTENSION_PATH, dir + "/work/" + fs::path(VDK_EXTENSION_PATH).filename().string());
    const std::string content = "/usr/bin/python3 '" + testhosts::SourceDir() +
                                "/tools/hosts/make_demo_content.py' '" + dir + "/files' >/dev/null";
    ASSERT_EQ(std::system(content.c_str()), 0);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir);
  }

  // Makes the file host's content again with the archive of that kind.
  void MakeArchive(const std::string& kind) {
    const std::string content = "/usr/bin/python3 '" + testhosts::SourceDir() +
                                "/tools/hosts/make_demo_content.py' '" + dir + "/files' --archive " + kind +
                                " >/dev/null";
    ASSERT_EQ(std::system(content.c_str()), 0);
  }
  void WriteHostText(const std::string& name, const std::string& text) {
    std::ofstream(dir + "/files/main/" + name, std::ios::binary) << text;
  }
  // Starts the file host over the content and a friendly game host.
  void StartHosts() {
    files = std::make_unique<testhosts::HostProcess>(
        testhosts::FileHostArgs(dir + "/files", {"--host", "127.0.0.1", "--port", "0"}));
    game = std::make_unique<testhosts::HostProcess>(
        testhosts::GameHostArgs({"--host", "127.0.0.1", "--port", "0", "--players", "42"}));
    ASSERT_GT(files->Port(), 0);
    ASSERT_GT(game->Port(), 0);
    WriteOptions(files->Port(), game->Port());
  }
  // The names inside the install folder's game folder.
  std::vector<std::string> Installed() {
    std::vector<std::string> names;
    if (!fs::exists(dir + "/work/game")) return names;
    for (const auto& entry : fs::recursive_directory_iterator(dir + "/work/game")) {
      names.push_back(fs::relative(entry.path(), dir + "/work/game").string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::unique_ptr<testhosts::HostProcess> files, game;

  void WriteOptions(int filePort, int gamePort) {
    std::ofstream ini(dir + "/work/options.ini");
    ini << "[Launcher]\n"
        << "FileHost=https://localhost:" << filePort << "\n"
        << "ReleaseURL=https://localhost:" << filePort << "/releases/download/Latest/latest.zip\n"
        << "WebSite=https://localhost:" << filePort << "/\n"
        << "GameHost=localhost\n"
        << "GamePort=" << gamePort << "\n"
        << "TrustCA=" << testhosts::TestCertificates().ca() << "\n";
  }
  // The headless window's event script: one "PRESENT MESSAGE WPARAM LPARAM" a line.
  void WriteEvents(const std::vector<std::string>& lines) {
    std::ofstream events(dir + "/events.txt");
    for (const std::string& line : lines) events << line << "\n";
  }
  static std::string Click(int present) {
    const std::string at = std::to_string(kButtonX) + "," + std::to_string(kButtonY);
    return std::to_string(present) + " mousemove 0 " + at + "\n" + std::to_string(present + 2) +
           " lbuttondown 1 " + at + "\n" + std::to_string(present + 4) + " lbuttonup 0 " + at;
  }

  // Runs the launcher in its work folder without a display; its exit status,
  // -1 when it did not end by itself. `environment` and `options` go before
  // and after the program's name.
  int Run(const std::string& environment = "", const std::string& options = "") {
    const std::string command = "cd '" + dir + "/work' && env -u DISPLAY -u WAYLAND_DISPLAY " + environment +
                                " TMPDIR='" + dir + "/tmp' VDK_FRAME_DIR='" + dir + "/frames' VDK_WINDOW_EVENTS='" + dir +
                                "/events.txt' timeout " + std::to_string(kRunTimeoutSeconds) + " '" +
                                VDK_LAUNCHER_PATH + "' " + options + " -game '" + dir + "/work/data.win' >'" + dir +
                                "/stdout.txt' 2>&1";
    const int status = std::system(command.c_str());
    // A run that ended by itself takes its temporary folder with it.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      EXPECT_TRUE(fs::is_empty(dir + "/tmp")) << fs::directory_iterator(dir + "/tmp")->path();
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Frame(int present) {
    char name[32];
    std::snprintf(name, sizeof name, "/frame_%06d.png", present);
    return dir + "/frames" + name;
  }
  // Compares a presented frame with its golden picture; VDK_UPDATE_GOLDEN=1
  // writes the golden instead.
  void ExpectFrameLike(int present, const std::string& golden) {
    const std::string path = testhosts::SourceDir() + "/tests/e2e/golden/" + golden;
    ASSERT_TRUE(fs::exists(Frame(present))) << Frame(present);
    if (std::getenv("VDK_UPDATE_GOLDEN") != nullptr) {
      fs::create_directories(fs::path(path).parent_path());
      fs::copy_file(Frame(present), path, fs::copy_options::overwrite_existing);
      return;
    }
    Picture got, want;
    ASSERT_TRUE(LoadPng(Frame(present), &got));
    ASSERT_TRUE(LoadPng(path, &want)) << path;
    // Text and the pulsing colours are the same run to run; a small share of
    // differing pixels allows for the animated news effects.
    EXPECT_LT(Picture_DifferentShare(got, want), 0.01) << Frame(present) << " against " << path;
  }

  std::string dir;
};

// The graphics device a run asks for, and the log line that proves it ran.
struct DeviceRun {
  const char* name;
  const char* environment;
  const char* options;
  const char* logged;
};

void PrintTo(const DeviceRun& run, std::ostream* out) { *out << run.name; }

// The OpenGL device is asked for alone (no fallback), so a run that cannot make
// it fails instead of passing on the software device.
const DeviceRun kDeviceRuns[] = {
    {"OpenGL", "VDK_GPU=opengl", "", "Graphics: using the hardware device (OpenGL"},
    {"Software", "", "-software", "Graphics: using the software device: it was asked for"},
};

// The same runs, and the same golden pictures, on either device.
class LauncherOnDevice : public LauncherRun, public ::testing::WithParamInterface<DeviceRun> {
 protected:
  void SetUp() override {
    LauncherRun::SetUp();
    if (IsSkipped()) return;
    if (std::string(GetParam().name) == "OpenGL" && std::getenv("VDK_TEST_NO_OPENGL") != nullptr) {
      GTEST_SKIP() << "OpenGL tests are off in this run";
    }
  }
  int RunOnDevice() {
    const int status = Run(GetParam().environment, GetParam().options);
    const std::string out = ReadText(dir + "/stdout.txt");
    EXPECT_NE(out.find(GetParam().logged), std::string::npos) << out;
    return status;
  }
};

INSTANTIATE_TEST_SUITE_P(Devices, LauncherOnDevice, ::testing::ValuesIn(kDeviceRuns),
                         [](const ::testing::TestParamInfo<DeviceRun>& info) { return std::string(info.param.name); });

TEST_P(LauncherOnDevice, UpdatesThenPlaysTheUnpackedGame) {
  testhosts::HostProcess files(testhosts::FileHostArgs(dir + "/files", {"--host", "127.0.0.1", "--port", "0"}));
  testhosts::HostProcess game(testhosts::GameHostArgs({"--host", "127.0.0.1", "--port", "0", "--players", "42"}));
  ASSERT_GT(files.Port(), 0);
  ASSERT_GT(game.Port(), 0);
  WriteOptions(files.Port(), game.Port());
  // Update once the texts and the status have arrived; Play once it installed.
  WriteEvents({Click(240), Click(420)});

  EXPECT_EQ(RunOnDevice(), 0) << ReadText(dir + "/stdout.txt");
  ExpectFrameLike(230, "launcher_online.png");
  EXPECT_EQ(ReadText(dir + "/work/version.txt"), "1.2");
  EXPECT_TRUE(fs::exists(dir + "/work/game/Morvath Online.exe"));
  // The program Play started ran in the work folder.
  for (int i = 0; i < 50 && !fs::exists(dir + "/work/played.txt"); ++i) usleep(100000);
  EXPECT_TRUE(fs::exists(dir + "/work/played.txt"));
}

TEST_P(LauncherOnDevice, ShowsItselfOfflineWithoutAGameHost) {
  testhosts::HostProcess files(testhosts::FileHostArgs(dir + "/files", {"--host", "127.0.0.1", "--port", "0"}));
  ASSERT_GT(files.Port(), 0);
  // A port nothing listens on: the status query fails and the wait times out.
  WriteOptions(files.Port(), 9);
  WriteEvents({"260 close 0 0"});

  EXPECT_EQ(RunOnDevice(), 0) << ReadText(dir + "/stdout.txt");
  ExpectFrameLike(250, "launcher_offline.png");
  EXPECT_FALSE(fs::exists(dir + "/work/version.txt"));
}

// With a display the launcher opens a real window and the default choice is
// the OpenGL device; its frames reach the window: the window, centred on the
// virtual screen, comes to show the offline launcher's golden picture.
TEST_F(LauncherRun, DrawsIntoARealWindowThroughTheOpenGLDevice) {
  if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) GTEST_SKIP() << "xvfb-run is not installed";
  if (std::getenv("VDK_TEST_NO_OPENGL") != nullptr) GTEST_SKIP() << "OpenGL tests are off in this run";
  testhosts::HostProcess files(testhosts::FileHostArgs(dir + "/files", {"--host", "127.0.0.1", "--port", "0"}));
  ASSERT_GT(files.Port(), 0);
  WriteOptions(files.Port(), 9);
  Picture want;
  ASSERT_TRUE(LoadPng(testhosts::SourceDir() + "/tests/e2e/golden/launcher_offline.png", &want));
  fs::create_directories(dir + "/screen");

  // The id of the launcher's time-out process lands in a file: ending that
  // ends the launcher, and then the X server.
  const std::string command =
      "cd '" + dir + "/work' && env -u VDK_GPU -u VDK_FRAME_DIR -u VDK_WINDOW_EVENTS TMPDIR='" + dir + "/tmp' xvfb-run -a -s '-fbdir " + dir +
      "/screen -screen 0 1024x768x24' sh -c 'echo $$ >../launcher.pid && exec timeout " +
      std::to_string(kRunTimeoutSeconds) + " \"$0\" -game data.win' '" + VDK_LAUNCHER_PATH + "' >'" + dir +
      "/stdout.txt' 2>&1";
  const pid_t run = fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }

  double bestShare = 1.0;
  int status = 0;
  bool ended = false;
  while (bestShare >= 0.01) {
    if (waitpid(run, &status, WNOHANG) == run) {
      ended = true;
      break;
    }
    Picture screen;
    if (LoadScreenDump(dir + "/screen/Xvfb_screen0", &screen) && screen.width >= want.width &&
        screen.height >= want.height) {
      bestShare = std::min(bestShare, Picture_DifferentShare(Crop(screen, (screen.width - want.width) / 2,
                                                                  (screen.height - want.height) / 2, want.width,
                                                                  want.height),
                                                             want));
    }
    usleep(200000);
  }
  if (!ended) {
    const std::string pid = ReadText(dir + "/launcher.pid");
    if (!pid.empty()) kill(pid_t(std::stol(pid)), SIGTERM);
    waitpid(run, &status, 0);
  }
  const std::string out = ReadText(dir + "/stdout.txt");
  EXPECT_LT(bestShare, 0.01) << out;
  EXPECT_NE(out.find("Graphics: using the hardware device (OpenGL"), std::string::npos) << out;
  EXPECT_EQ(out.find("running headless"), std::string::npos) << out;
}

TEST_F(LauncherRun, AGameHostThatClosesAtOnceLeavesTheLauncherRunning) {
  testhosts::HostProcess files(testhosts::FileHostArgs(dir + "/files", {"--host", "127.0.0.1", "--port", "0"}));
  testhosts::HostProcess game(testhosts::GameHostArgs({"--host", "127.0.0.1", "--port", "0", "--drop"}));
  ASSERT_GT(files.Port(), 0);
  ASSERT_GT(game.Port(), 0);
  WriteOptions(files.Port(), game.Port());
  WriteEvents({"260 close 0 0"});

  // Ends by the close message, not by a signal on the dropped connection, and
  // shows the host offline.
  EXPECT_EQ(Run(), 0) << ReadText(dir + "/stdout.txt");
  ExpectFrameLike(250, "launcher_offline.png");
}

// An update counts only when the whole archive was written into the game
// folder: refused or damaged entries leave the version unrecorded and the
// failure shown.
TEST_F(LauncherRun, AnArchiveThatDidNotUnpackWholeRecordsNoVersion) {
  for (const std::string kind : {"refused", "damaged"}) {
    SCOPED_TRACE(kind);
    fs::remove_all(dir + "/work/game");
    fs::remove(dir + "/work/version.txt");
    MakeArchive(kind);
    StartHosts();
    WriteEvents({Click(240), "420 close 0 0"});

    EXPECT_EQ(Run(), 0) << ReadText(dir + "/stdout.txt");
    EXPECT_FALSE(fs::exists(dir + "/work/version.txt")) << ReadText(dir + "/work/version.txt");
    EXPECT_FALSE(fs::exists(dir + "/escaped.txt"));
    EXPECT_FALSE(fs::exists(dir + "/work/escaped.txt"));
    EXPECT_FALSE(fs::exists("/tmp/morvath_absolute.txt"));
    if (kind == "refused") {
      EXPECT_TRUE(Installed().empty());
    }
    files.reset();
    game.reset();
  }
}

TEST_F(LauncherRun, ErrorPagesAreNoVersionAndNoNews) {
  fs::remove(dir + "/files/main/version.txt");
  fs::remove(dir + "/files/main/launcherversion.txt");
  fs::remove(dir + "/files/main/news.txt");
  StartHosts();
  // Update installs the game, but no version is known to record.
  WriteEvents({Click(240), "420 close 0 0"});

  EXPECT_EQ(Run(), 0) << ReadText(dir + "/stdout.txt");
  EXPECT_FALSE(fs::exists(dir + "/work/version.txt")) << ReadText(dir + "/work/version.txt");
}

TEST_F(LauncherRun, NewsNamingSurfacesAndSpritesIsDrawnWithoutThem) {
  WriteHostText("news.txt", "Hello [surface,0][surface,7][surface,-1] world [spr_status,1][spr_nothing]\n"
                            "[surface,99999999999][spr_frame,1,2]end");
  StartHosts();
  WriteEvents({"260 close 0 0"});

  EXPECT_EQ(Run(), 0) << ReadText(dir + "/stdout.txt");
  EXPECT_TRUE(fs::exists(Frame(250)));
}

TEST_F(LauncherRun, AHugeVersionTextIsNoVersionAndFramesGoOn) {
  WriteHostText("version.txt", std::string(1 << 20, '7'));
  WriteHostText("launcherversion.txt", std::string(1 << 20, '8'));
  StartHosts();
  WriteEvents({Click(240), "420 close 0 0"});

  EXPECT_EQ(Run(), 0) << ReadText(dir + "/stdout.txt");
  // Every frame up to the close was presented.
  EXPECT_TRUE(fs::exists(Frame(410)));
  EXPECT_FALSE(fs::exists(dir + "/work/version.txt")) << ReadText(dir + "/work/version.txt").size();
}

TEST_F(LauncherRun, AVersionWithALineEndIsStoredBareAndOffersNoUpdateAgain) {
  WriteHostText("version.txt", "1.2\n");
  StartHosts();
  WriteEvents({Click(240), "420 close 0 0"});
  EXPECT_EQ(Run(), 0) << ReadText(dir + "/stdout.txt");
  EXPECT_EQ(ReadText(dir + "/work/version.txt"), "1.2");

  // The next start finds the versions equal: the button is Play, which starts
  // the installed game.
  fs::remove_all(dir + "/frames");
  fs::create_directories(dir + "/frames");
  WriteEvents({Click(240)});
  EXPECT_EQ(Run(), 0) << ReadText(dir + "/stdout.txt");
  for (int i = 0; i < 50 && !fs::exists(dir + "/work/played.txt"); ++i) usleep(100000);
  EXPECT_TRUE(fs::exists(dir + "/work/played.txt"));
}

}  // namespace
