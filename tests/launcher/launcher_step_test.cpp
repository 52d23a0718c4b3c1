/*
 * Drives the launcher's main instance one step at a time with made-up mouse input, and checks the
 * calls it makes and the variables it leaves behind. The LauncherStepTest cases begin after the
 * Create event; Step turns a Frame into answers for the recorded built-ins and runs the Step
 * event, and Click is a Step with the button pressed. The instance lives through a whole test, so
 * frames build on one another and their order matters. Some cases also run the Draw event to read
 * the shown text, or the async event to feed download progress. The last test calls two button
 * scripts directly, without Create.
 */
#include <gtest/gtest.h>

#include "launcher_fixture.h"

namespace launchertest {
namespace {

// One step's input: the room mouse, the window mouse, and the button and wheel flags.
struct Frame {
  // The default point lies below the title strip and away from the buttons the tests click, so a
  // Frame with nothing set neither starts a drag nor presses a button.
  double mouseX = 400, mouseY = 300;
  double windowMouseX = 0, windowMouseY = 0;
  bool pressed = false, released = false, wheelUp = false, wheelDown = false;
};

class LauncherStepTest : public LauncherTest {
 protected:
  // The base set-up must come first, since it binds the module, sets the default answers and makes
  // self_. A test body runs after Create, so an Answer set there affects later events but not
  // Create itself.
  void SetUp() override {
    LauncherTest::SetUp();
    Run(Launcher_Object_obj_main_Create_0);
  }

  // Writes all the inputs before the event runs, so a press or wheel flag from one frame cannot
  // leak into the next. The room mouse goes through the replaced variable getters and decides what
  // is hit; the window mouse goes through function answers and measures a drag. Run clears the
  // call list first, so the result holds this step's calls alone.
  std::vector<std::string> Step(const Frame& f) {
    world_.mouseX = f.mouseX;
    world_.mouseY = f.mouseY;
    Answer("window_mouse_get_x", Val(f.windowMouseX));
    Answer("window_mouse_get_y", Val(f.windowMouseY));
    Answer("mouse_check_button_pressed", Val(f.pressed));
    Answer("mouse_check_button_released", Val(f.released));
    Answer("mouse_wheel_up", Val(f.wheelUp));
    Answer("mouse_wheel_down", Val(f.wheelDown));
    return Run(Launcher_Object_obj_main_Step_0);
  }

  // A click at (x, y): pressed this step.
  std::vector<std::string> Click(double x, double y) {
    Frame f;
    f.mouseX = x;
    f.mouseY = y;
    f.pressed = true;
    return Step(f);
  }
};

// Index i holds the state after step i + 1. Steps 0 to 39 add 0.025 each, step 40 flips the mode
// and holds the amount, steps 41 to 80 subtract, and step 81 flips back. A full cycle is therefore
// 82 steps, and running 84 shows the second climb begin.
TEST_F(LauncherStepTest, TheColourPulseClimbsThenFalls) {
  std::vector<double> amounts;
  std::vector<std::string> modes;
  for (int i = 0; i < 84; ++i) {
    Step(Frame{});
    amounts.push_back(Global_Get(lv_col_numb).Real());
    modes.push_back(Global_Get(lv_col_mode).Text());
  }
  // Compared with a tolerance because 0.025 has no exact binary form, so forty additions need not
  // give exactly 1.
  EXPECT_NEAR(amounts[39], 1.0, 1e-9);  // forty additions reach 1
  EXPECT_EQ(modes[39], "0");
  EXPECT_NEAR(amounts[40], 1.0, 1e-9);  // the turn costs a step
  EXPECT_EQ(modes[40], "1");
  EXPECT_NEAR(amounts[41], 0.975, 1e-9);
  EXPECT_NEAR(amounts[80], 0.0, 1e-9);
  EXPECT_EQ(modes[81], "0");
  EXPECT_NEAR(amounts[82], 0.025, 1e-9);
}

TEST_F(LauncherStepTest, DraggingTheTitleStripMovesTheWindow) {
  Frame press;
  press.mouseY = 10;
  press.windowMouseX = 100;
  press.windowMouseY = 10;
  press.pressed = true;
  // The pressing step already sets the window's position, but the mouse has not moved since the
  // grab, so it stays at the default (200, 100).
  std::vector<std::string> calls = Step(press);
  EXPECT_EQ(Get(lv_moving).Text(), "1");
  EXPECT_EQ(Matching(calls, "window_set_position"), std::vector<std::string>{"window_set_position(200, 100)"});

  // The room mouse is back at (400, 300), outside the strip, and the drag still goes on. The
  // window mouse moved by 130 - 100 = 30 and 15 - 10 = 5, so (200, 100) becomes (230, 105).
  Frame move;
  move.windowMouseX = 130;
  move.windowMouseY = 15;
  calls = Step(move);
  EXPECT_EQ(Matching(calls, "window_set_position"), std::vector<std::string>{"window_set_position(230, 105)"});
  EXPECT_EQ(Get(lv_mx).Real(), 130);

  Frame release = move;
  release.released = true;
  Step(release);
  EXPECT_EQ(Get(lv_moving).Text(), "0");
  EXPECT_EQ(Get(lv_posx).Real(), 0);
  EXPECT_TRUE(Matching(Step(move), "window_set_position").empty());
}

TEST_F(LauncherStepTest, OnlyAPressAboveTheStripsEdgeStartsADrag) {
  for (const auto& [y, drags] : {std::pair{23.0, true}, std::pair{24.0, false}}) {
    // Reset by hand, as a drag from the previous round would otherwise still be on: no release was
    // sent.
    Set(lv_moving, Val(false));
    Frame press;
    press.mouseY = y;
    press.pressed = true;
    Step(press);
    EXPECT_EQ(Get(lv_moving).Text(), drags ? "1" : "0") << y;
  }
  // A press and a release in one step start and end the drag there.
  Set(lv_moving, Val(false));
  Frame both;
  both.mouseY = 5;
  both.pressed = both.released = true;
  Step(both);
  EXPECT_EQ(Get(lv_moving).Text(), "0");
}

TEST_F(LauncherStepTest, TheWheelScrollsTheNewsWithinItsHeight) {
  std::string news;
  for (int i = 0; i < 29; ++i) news += "line\n";
  news += "last";  // 30 lines of 16 pixels: 480, so the text may move up by 59
  Set(lv_News, Val(news));
  Frame down;
  down.wheelDown = true;
  Frame up;
  up.wheelUp = true;
  // A notch moves the text by 50 and is then clamped. From -50 the next would give -100 and stops
  // at -59; upwards, -9 + 50 would give 41 and stops at 0.
  const std::pair<Frame, double> steps[] = {{down, -50}, {down, -59}, {down, -59}, {up, -9}, {up, 0}, {up, 0}};
  for (const auto& [frame, expected] : steps) {
    Step(frame);
    EXPECT_EQ(Get(lv_scroll).Real(), expected);
  }
  // A short text goes down to the panel's bottom and back.
  Set(lv_News, Val("one line"));
  Step(down);
  // Both limits fit a panel of 421 pixels less the text's height: 421 - 480 = -59 for the long
  // text and 421 - 16 = 405 for one line. Here the limit is above zero, so a single notch jumps
  // straight to it.
  EXPECT_EQ(Get(lv_scroll).Real(), 405);
  Step(up);
  EXPECT_EQ(Get(lv_scroll).Real(), 0);
  // Undefined news is measured as its text form, one line.
  Set(lv_News, Val());
  Step(down);
  EXPECT_EQ(Get(lv_scroll).Real(), 405);
}

TEST_F(LauncherStepTest, AScrollFreesTheStaleNewsSurface) {
  Set(lv_news_surface, Val(5));
  Answer("surface_exists", Val(true));
  Frame down;
  down.wheelDown = true;
  EXPECT_EQ(Matching(Step(down), "surface_free"), std::vector<std::string>{"surface_free(5)"});
  // The variable must be cleared along with the surface, or it would keep the id of one already
  // freed.
  EXPECT_TRUE(Get(lv_news_surface).IsUndefined());
}

TEST_F(LauncherStepTest, ButtonEdgesAreExclusive) {
  // The close button is (780, 4, 16, 16) in an 800 wide window.
  const std::pair<std::pair<double, double>, bool> clicks[] = {
      {{780, 10}, false}, {{796, 10}, false}, {{790, 4}, false}, {{790, 20}, false},
      {{781, 5}, true},   {{795, 19}, true},
  };
  // Both ends are left out on both axes: 780 and 796 miss while 781 and 795 hit, and likewise 4
  // and 20 miss while 5 and 19 hit.
  for (const auto& [at, ends] : clicks) {
    const std::vector<std::string> calls = Click(at.first, at.second);
    EXPECT_EQ(Matching(calls, "game_end").size(), ends ? 1u : 0u) << at.first << "," << at.second;
  }
  // Hovering without a press does nothing.
  Frame hover;
  hover.mouseX = 790;
  hover.mouseY = 10;
  EXPECT_TRUE(Matching(Step(hover), "game_end").empty());
}

TEST_F(LauncherStepTest, UpdateStartsTheArchiveDownload) {
  const std::vector<std::string> calls = Click(744, 477);
  EXPECT_EQ(Matching(calls, "http_get_file"),
            std::vector<std::string>{"http_get_file(\"https://files.morvath.example/morvath/game/releases/download/"
                                     "Latest/latest.zip\", \"/demo/latest.zip\")"});
  EXPECT_EQ(Get(lv_updating).Real(), 1);
  // The request id answered by http_get_file is kept; the progress test below delivers its async
  // events under this same id, 4.
  EXPECT_EQ(Get(lv_updatefile).Real(), 4);
  // Re-Download is no button while the versions differ.
  Set(lv_updating, Val(0));
  EXPECT_TRUE(Matching(Click(640, 477), "http_get_file").empty());
}

TEST_F(LauncherStepTest, EqualVersionsPlayOrReDownload) {
  Set(lv_GameVersion, Val("1.2"));
  Set(lv_NewestVersion, Val("1.2"));
  const std::vector<std::string> play = Click(744, 477);
  const std::vector<std::string> launch = {
      "brisk_launch_raw(\"/demo/game/Morvath Online.exe\", \"\", \"open\", 5)", "game_end()"};
  EXPECT_EQ(Matching(play, "brisk_launch_raw"), std::vector<std::string>{launch[0]});
  // Quitting has to be the last call, after the launch. Here game_end is a recorder, so the
  // instance lives on and the next click can try Re-Download.
  EXPECT_EQ(play.back(), launch[1]);
  EXPECT_TRUE(Matching(play, "http_get_file").empty());

  EXPECT_EQ(Matching(Click(640, 477), "http_get_file").size(), 1u);
  EXPECT_EQ(Get(lv_updating).Real(), 1);
}

TEST_F(LauncherStepTest, APlayThatStartedNothingKeepsTheLauncherOpenAndSaysSo) {
  Set(lv_GameVersion, Val("1.2"));
  Set(lv_NewestVersion, Val("1.2"));
  // Both a zero and an undefined answer count as a failed start; either way the launcher stays
  // open and the notice is drawn.
  for (const Val& answer : {Val(0), Val()}) {
    Answer("brisk_launch_raw", answer);
    const std::vector<std::string> play = Click(744, 477);
    EXPECT_EQ(Matching(play, "brisk_launch_raw").size(), 1u);
    EXPECT_TRUE(Matching(play, "game_end").empty());
    EXPECT_EQ(Texts(Run(Launcher_Object_obj_main_Draw_0)).back(),
              "draw_text_color(200, 471, \"Game did not start!\", 255, 255, 255, 255, 1)");
  }
  // A download clears the notice.
  Click(640, 477);
  EXPECT_EQ(Get(lv_notice).Text(), "");
}

TEST_F(LauncherStepTest, TheWebSiteButtonOpensTheSiteOrSaysItCouldNot) {
  // For this call 0 is the good answer and 1 the failure, the reverse of brisk_launch_raw, where 1
  // means the game started.
  Answer("url_open", Val(0));
  EXPECT_EQ(Matching(Click(569, 477), "url_open"),
            std::vector<std::string>{"url_open(\"https://www.morvath.example/\")"});
  EXPECT_EQ(Get(lv_notice).Text(), "");
  Answer("url_open", Val(1));
  Click(569, 477);
  EXPECT_EQ(Texts(Run(Launcher_Object_obj_main_Draw_0)).back(),
            "draw_text_color(200, 471, \"No browser opened!\", 255, 255, 255, 255, 1)");
}

TEST_F(LauncherStepTest, ADownloadThatStopsMovingIsShownWaiting) {
  Click(744, 477);  // Update
  // Draw does not advance the wait, so info can be read between steps without upsetting the count.
  const auto info = [&] { return Texts(Run(Launcher_Object_obj_main_Draw_0)).back(); };
  const auto progress = [&](double received) {
    Deliver(Launcher_Object_obj_main_Other_62, {{"id", Val(4)},
                                                 {"status", Val(1)},
                                                 {"contentLength", Val(2000000)},
                                                 {"sizeDownloaded", Val(received)}});
  };
  progress(500000);
  // The wait is counted in steps since the byte count last changed: after 179 the plain text still
  // shows, and the 180th adds the waiting note. Sizes are shown in millions of bytes, so 500000
  // reads as 0.50MB.
  for (int i = 0; i < 179; ++i) Step(Frame{});
  EXPECT_EQ(info(), "draw_text_color(6, 460, \"Updating game files.. 0.50MB / 2MB\", 16777215, 16777215, 16777215, "
                    "16777215, 1)");
  Step(Frame{});
  EXPECT_EQ(info(), "draw_text_color(6, 460, \"Updating game files.. 0.50MB / 2MB (waiting for the host..)\", "
                    "16777215, 16777215, 16777215, 16777215, 1)");
  // The same count again is no progress; more bytes are.
  progress(500000);
  Step(Frame{});
  EXPECT_NE(info().find("waiting"), std::string::npos);
  progress(600000);
  Step(Frame{});
  EXPECT_EQ(info().find("waiting"), std::string::npos);
}

TEST_F(LauncherStepTest, WhileUpdatingOnlyCloseResponds) {
  Set(lv_updating, Val(1));
  for (const auto& [x, y] : {std::pair{744.0, 477.0}, {640.0, 477.0}, {569.0, 477.0}}) {
    const std::vector<std::string> calls = Click(x, y);
    EXPECT_TRUE(Matching(calls, "http_get_file").empty());
    EXPECT_TRUE(Matching(calls, "url_open").empty());
    EXPECT_TRUE(Matching(calls, "brisk_launch_raw").empty());
  }
  EXPECT_EQ(Matching(Click(790, 10), "game_end").size(), 1u);
}

TEST_F(LauncherStepTest, ButtonsFollowTheViewCamera) {
  Answer("camera_get_view_x", Val(100));
  // The close button now spans 880 .. 896.
  EXPECT_TRUE(Matching(Click(790, 10), "game_end").empty());
  // The camera's x is added to the button's place, 780 + 100 = 880, so the room point 790 that
  // used to hit now misses.
  EXPECT_EQ(Matching(Click(890, 10), "game_end").size(), 1u);
}

TEST_F(LauncherStepTest, BriskLaunchFillsItsDefaults) {
  Val file("/demo/run.sh");
  // Script arguments are passed as an array of pointers, so file must outlive the call. Only the
  // first of four is given; the script fills in the other three.
  RValue* args[] = {file.raw()};
  RValue result{};
  world_.calls.clear();
  Launcher_Script_brisk_launch(self_, self_, result, 1, args);
  EXPECT_EQ(world_.calls, std::vector<std::string>{"brisk_launch_raw(\"/demo/run.sh\", \"\", \"open\", 5)"});
  EXPECT_EQ(result.real, 1);
}

}  // namespace
}  // namespace launchertest

namespace launchertest {
namespace {

// The script forms answer true or undefined, as the callers' tests expect.
TEST_F(LauncherTest, ButtonScriptsAnswerTrueOrUndefined) {
  Val x(10), y(10), w(20), h(20), state(-1), label("");
  RValue* stepArgs[] = {x.raw(), y.raw(), w.raw(), h.raw()};
  RValue* drawArgs[] = {state.raw(), label.raw(), x.raw(), y.raw(), w.raw(), h.raw()};
  struct Case {
    double mouseX, mouseY;
    bool pressed;
    const char* step;
    const char* draw;
  };
  // The button covers 10 to 30 on both axes, edges excluded. The step script needs the mouse
  // inside and a press; the draw script reports the hover whether or not the button is pressed,
  // which the second row tells apart.
  const Case cases[] = {
      {20, 20, true, "1", "1"},
      {20, 20, false, "undefined", "1"},
      {10, 20, true, "undefined", "undefined"},
      {50, 50, true, "undefined", "undefined"},
  };
  for (const Case& c : cases) {
    world_.mouseX = c.mouseX;
    world_.mouseY = c.mouseY;
    Answer("mouse_check_button_pressed", Val(c.pressed));
    RValue result{};
    Launcher_Script_ui_button_step(self_, self_, result, 4, stepArgs);
    EXPECT_EQ(Val::Adopt(result).Text(), c.step) << c.mouseX << "," << c.mouseY;
    RValue hover{};
    Launcher_Script_ui_button_draw(self_, self_, hover, 6, drawArgs);
    EXPECT_EQ(Val::Adopt(hover).Text(), c.draw) << c.mouseX << "," << c.mouseY;
  }
  // An empty label still sets the alignment and font, and puts valign back.
  world_.calls.clear();
  // The mouse is still at (50, 50) from the last case, so this is the drawing of a button that is
  // not hovered.
  RValue ignored{};
  Launcher_Script_ui_button_draw(self_, self_, ignored, 6, drawArgs);
  EXPECT_EQ(Matching(world_.calls, "draw_set_"),
            (std::vector<std::string>{"draw_set_halign(1)", "draw_set_valign(1)", "draw_set_font(ref font 0)",
                                      "draw_set_valign(0)"}));
}

}  // namespace
}  // namespace launchertest
