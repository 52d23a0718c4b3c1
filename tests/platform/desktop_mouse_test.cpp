// The desktop pointer on a private X server: clicks, wheel notches and moves
// made through XTest between two polls reach the installed procedure.
#include "platform/window/desktop_mouse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/private_x_server.h"
#include "platform/window/window.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

std::vector<std::string> g_events;
// "message x,y", then " data" when the event carries mouse data.
void Record(uint32_t message, int32_t data, int32_t x, int32_t y) {
  g_events.push_back(std::to_string(message) + " " + std::to_string(x) + "," + std::to_string(y) +
                     (data != 0 ? " " + std::to_string(data) : ""));
}
std::vector<std::string> Poll() {
  g_events.clear();
  Window_PollDesktopMouse();
  return g_events;
}

std::vector<std::string> g_log;
void KeepLog(const char* line) { g_log.push_back(line); }

// The window layer on the private X server, and a connection of the test's
// own that drives the pointer through XTest.
class DesktopMouseX : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!PrivateXServer_Installed()) return;
#if defined(__SANITIZE_ADDRESS__)
    // The X libraries keep allocations until exit; they are not ours.
    __lsan_disable();
#endif
    if (!PrivateXServer_Start()) return;
    s_display = XOpenDisplay(nullptr);
    int event = 0, error = 0, major = 0, minor = 0;
    s_ready = s_display != nullptr && XTestQueryExtension(s_display, &event, &error, &major, &minor) &&
              Window_SelectBackend(false);
  }
  static void TearDownTestSuite() {
    Window_SelectBackend(true);
    if (s_display != nullptr) XCloseDisplay(s_display);
    s_display = nullptr;
  }
  void SetUp() override {
    if (!PrivateXServer_Installed()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(s_ready) << "the X server did not come up with XTest";
    g_log.clear();
    Window_SetLogSink(KeepLog);
    MoveTo(10, 10);
    Window_HookDesktopMouse(Record);
    ASSERT_TRUE(Window_DesktopMouseRaw()) << "the server has the input extension";
  }
  void TearDown() override {
    Window_UnhookDesktopMouse();
    Window_SetLogSink(nullptr);
  }

  static void MoveTo(int x, int y) {
    XTestFakeMotionEvent(s_display, 0, x, y, CurrentTime);
    XSync(s_display, False);
  }
  // A press and its release, one right after the other.
  static void Click(unsigned int button) {
    XTestFakeButtonEvent(s_display, button, True, CurrentTime);
    XTestFakeButtonEvent(s_display, button, False, CurrentTime);
    XSync(s_display, False);
  }

  static Display* s_display;
  static bool s_ready;
};
Display* DesktopMouseX::s_display = nullptr;
bool DesktopMouseX::s_ready = false;

TEST_F(DesktopMouseX, ClicksBetweenTwoPollsAreReportedDownThenUp) {
  EXPECT_TRUE(Poll().empty()) << "the pointer's state when hooked is the starting point";
  MoveTo(100, 120);
  Click(1);  // left
  Click(3);  // right
  Click(2);  // middle
  Click(9);  // forward: the second extra button
  EXPECT_EQ(Poll(), (std::vector<std::string>{"512 100,120", "513 100,120", "514 100,120", "516 100,120",
                                              "517 100,120", "519 100,120", "520 100,120", "523 100,120 2",
                                              "524 100,120 2"}));
  EXPECT_TRUE(Poll().empty()) << "each event is reported once";
  EXPECT_TRUE(g_log.empty()) << "no fallback";
}

TEST_F(DesktopMouseX, WheelNotchesAreReportedWithTheirDelta) {
  Click(4);
  Click(4);
  Click(5);
  Click(6);
  Click(7);
  EXPECT_EQ(Poll(), (std::vector<std::string>{"522 10,10 120", "522 10,10 120", "522 10,10 -120", "526 10,10 -120",
                                              "526 10,10 120"}));
}

TEST_F(DesktopMouseX, MovesAndWarpsAreReportedOncePerPoll) {
  MoveTo(300, 200);
  MoveTo(310, 210);
  EXPECT_EQ(Poll(), std::vector<std::string>{"512 310,210"});
  EXPECT_TRUE(Poll().empty());
  // A warp is no device's motion: the poll's own reading reports it.
  XWarpPointer(s_display, None, DefaultRootWindow(s_display), 0, 0, 0, 0, 40, 50);
  XSync(s_display, False);
  EXPECT_EQ(Poll(), std::vector<std::string>{"512 40,50"});
}

TEST_F(DesktopMouseX, UnhookingStopsDeliveryAndDropsWhatWasMadeMeanwhile) {
  // A procedure that removes itself on the press never sees the release.
  static int calls;
  calls = 0;
  Window_HookDesktopMouse([](uint32_t message, int32_t, int32_t, int32_t) {
    ++calls;
    EXPECT_EQ(message, uint32_t(kWmLButtonDown));
    Window_UnhookDesktopMouse();
  });
  Click(1);
  Window_PollDesktopMouse();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(Window_DesktopMouseRaw());

  // Clicks while nothing is installed are not reported later; hooked again,
  // the next click is.
  Click(1);
  Click(4);
  Window_HookDesktopMouse(Record);
  EXPECT_TRUE(Poll().empty());
  Click(1);
  EXPECT_EQ(Poll(), (std::vector<std::string>{"513 10,10", "514 10,10"}));

  // Installing another procedure drops what the first one left unpolled.
  Click(1);
  Window_HookDesktopMouse(Record);
  EXPECT_TRUE(Poll().empty());
}

}  // namespace
