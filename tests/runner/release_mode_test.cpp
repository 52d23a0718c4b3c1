/*
 * Checks that release mode changes which routine a built-in runs, through pairs registered under
 * the function's name and switched in both directions, and that the splash rectangle keeps the
 * image's proportions.
 */
#include "runner/release_mode.h"

#include <gtest/gtest.h>

#include "runner/runner_fixture.h"
#include "runner/splash.h"

namespace {

// Steps of 1 and 100 make the sum tell which routine ran: 100 after switching on, 101 after
// switching back.
int g_calls = 0;
void Checked(RValue&, CInstance*, CInstance*, int32_t, RValue*) { g_calls += 1; }
void Unchecked(RValue&, CInstance*, CInstance*, int32_t, RValue*) { g_calls += 100; }

TEST(ReleaseMode, SwapsRegisteredPairsByName) {
  runnertest::StartCoreOnce();
  Function_Add("vdk_grid_set", Checked, 4, 0);
  ReleaseMode_AddPair("vdk_grid_set", Checked, Unchecked);
  int32_t id = -1;
  ASSERT_TRUE(Function_Find("vdk_grid_set", &id));
  // Fetches the routine anew at each call, since the switch replaces the one stored for the id; a
  // kept pointer would miss it.
  auto call = [id] {
    BuiltinRoutine routine = nullptr;
    Function_GetInfo(id, nullptr, &routine, nullptr);
    RValue result{};
    routine(result, nullptr, nullptr, 0, nullptr);
  };
  g_calls = 0;
  Runner_SetReleaseMode(true);
  EXPECT_TRUE(Runner_IsReleaseMode());
  call();
  EXPECT_EQ(g_calls, 100);
  Runner_SetReleaseMode(false);
  call();
  EXPECT_EQ(g_calls, 101);
  ReleaseMode_ClearPairs();
}

TEST(Splash, FitKeepsTheAspectRatio) {
  // 1920 x 1080 and an 800 x 600 image: 12.5 % margins on each side.
  SplashRect r = Splash_FitRect(1920, 1080, 800, 600);
  EXPECT_FLOAT_EQ(r.left, 0.125f * 1920);
  EXPECT_FLOAT_EQ(r.right, 1920 - 0.125f * 1920);
  EXPECT_FLOAT_EQ(r.top, 0);
  EXPECT_FLOAT_EQ(r.bottom, 1080);
  // A narrow window: full width, margins above and below.
  r = Splash_FitRect(600, 800, 800, 600);
  EXPECT_FLOAT_EQ(r.left, 0);
  EXPECT_FLOAT_EQ(r.right, 600);
  // The window's ratio 0.75 over the image's 4/3 is 0.5625; half of the remaining 0.4375 goes
  // above, 175 of 800 pixels.
  EXPECT_FLOAT_EQ(r.top, (1.0f - 0.75f / (4.0f / 3.0f)) / 2.0f * 800);
  // Equal ratios and zero heights fill the window.
  r = Splash_FitRect(800, 600, 400, 300);
  EXPECT_FLOAT_EQ(r.left, 0);
  EXPECT_FLOAT_EQ(r.bottom, 600);
  r = Splash_FitRect(800, 600, 400, 0);
  EXPECT_FLOAT_EQ(r.right, 800);
}

}  // namespace
