/*
 * Checks what the launcher's Draw handler puts on screen for a given state. The fixture runs
 * Create first; a case then sets variables, the mouse or runner answers, calls `Draw` and filters
 * the recorded calls by their leading text. Variables last from one `Draw` to the next within a
 * case, and the cases that draw several frames build on that. Expected lines hold literal
 * positions, so a change of layout has to be carried into them and into the golden file.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "launcher_fixture.h"
#include "support/build_paths.h"

namespace launchertest {
namespace {

// Reads one expected call per line. A file that cannot be opened gives an empty list, so the
// mistake shows up as a failed comparison and not as an error here.
std::vector<std::string> ReadGolden(const char* name) {
  std::ifstream in(std::string(ENGINE_SOURCE_DIR) + "/tests/launcher/golden/" + name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LauncherDrawTest : public LauncherTest {
 protected:
  void SetUp() override {
    // The base fixture has to be set up first, because Create already runs through it.
    LauncherTest::SetUp();
    Run(Launcher_Object_obj_main_Create_0);
  }
  std::vector<std::string> Draw() { return Run(Launcher_Object_obj_main_Draw_0); }
  // The button faces: frame and position.
  static std::vector<std::string> Faces(const std::vector<std::string>& calls) {
    // The prefix stops after the sprite, so faces of any frame match. What follows in a line is
    // the frame, x, y, width and height.
    return Matching(calls, "draw_sprite_stretched(ref sprite 3");
  }
};

TEST_F(LauncherDrawTest, IdleDrawsTheWholeWindow) {
  EXPECT_EQ(Draw(), ReadGolden("draw_idle.txt"));
}

TEST_F(LauncherDrawTest, EqualVersionsOfferPlayAndReDownload) {
  Set(lv_GameVersion, Val("1.2"));
  Set(lv_NewestVersion, Val("1.2"));
  const std::vector<std::string> calls = Draw();
  // The frames of the two lower buttons carry the state: 1 and 0 for equal versions, 2 and 1 for
  // different ones, 2 and 2 during an update. The small button at the top keeps frame 1 in all
  // three.
  const std::vector<std::string> faces = {"draw_sprite_stretched(ref sprite 3, 1, 780, 4, 16, 16)",
                                          "draw_sprite_stretched(ref sprite 3, 1, 590, 460, 100, 34)",
                                          "draw_sprite_stretched(ref sprite 3, 0, 694, 460, 100, 34)"};
  EXPECT_EQ(Faces(calls), faces);
  const std::vector<std::string> texts = Texts(calls);
  // The label's x of 744 is the middle of the button: 694 plus half of its width of 100.
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "draw_text_color(744, 479, \"Play\", 16777215, 16777215, 16777215, 16777215, 1)"),
            texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "draw_text_color(350, 478, \"Latest Version: 1.2\", 16777215, 16777215, 16777215, 16777215, 1)"),
            texts.end());
}

TEST_F(LauncherDrawTest, DifferentVersionsOfferUpdate) {
  Set(lv_GameVersion, Val("1.1"));
  Set(lv_NewestVersion, Val("1.2"));
  const std::vector<std::string> faces = {"draw_sprite_stretched(ref sprite 3, 1, 780, 4, 16, 16)",
                                          "draw_sprite_stretched(ref sprite 3, 2, 590, 460, 100, 34)",
                                          "draw_sprite_stretched(ref sprite 3, 1, 694, 460, 100, 34)"};
  const std::vector<std::string> calls = Draw();
  EXPECT_EQ(Faces(calls), faces);
  // The prefix ends after the position, so a one-line result also rules out a second label such as
  // "Play" drawn on the same spot.
  EXPECT_EQ(Matching(calls, "draw_text_color(744, 479"),
            std::vector<std::string>{"draw_text_color(744, 479, \"Update\", 16777215, 16777215, 16777215, 16777215, 1)"});
}

TEST_F(LauncherDrawTest, ServerStatesShowTheirIconAndTexts) {
  Set(lv_ServerOnline, Val(true));
  Set(lv_players, Val(42));
  std::vector<std::string> calls = Draw();
  EXPECT_EQ(Matching(calls, "draw_sprite(ref sprite 5"),
            std::vector<std::string>{"draw_sprite(ref sprite 5, 0, 6, 461)"});
  std::vector<std::string> texts = Texts(calls);
  // Colours are stored with red in the lowest byte: 65280 is 0x00FF00, green, and the 255 of the
  // offline text is 0x0000FF, red.
  const std::vector<std::string> online = {
      "draw_text_color(38, 465, \"Server Online!\", 65280, 65280, 65280, 65280, 1)",
      "draw_text_color(38, 479, \"Players: 42\", 16777215, 16777215, 16777215, 16777215, 1)"};
  // The status texts are the last ones drawn, so they are taken from the end of the list.
  EXPECT_EQ(std::vector<std::string>(texts.end() - 2, texts.end()), online);

  Set(lv_ServerOnline, Val(false));
  calls = Draw();
  EXPECT_EQ(Matching(calls, "draw_sprite(ref sprite 5"),
            std::vector<std::string>{"draw_sprite(ref sprite 5, 1, 6, 461)"});
  // The player count is still 42 from above, but as the offline text comes last, no player line
  // follows it.
  EXPECT_EQ(Texts(calls).back(), "draw_text_color(38, 471, \"Server Offline!\", 255, 255, 255, 255, 1)");
}

TEST_F(LauncherDrawTest, UpdatingShowsTheProgressBar) {
  Set(lv_updating, Val(1));
  Set(lv_download_size, Val(2.0));
  Set(lv_download_progress, Val(0.5));
  Set(lv_download_info, Val("0.50MB / 2MB"));
  const std::vector<std::string> calls = Draw();
  const std::vector<std::string> faces = {"draw_sprite_stretched(ref sprite 3, 1, 780, 4, 16, 16)",
                                          "draw_sprite_stretched(ref sprite 3, 2, 590, 460, 100, 34)",
                                          "draw_sprite_stretched(ref sprite 3, 2, 694, 460, 100, 34)"};
  EXPECT_EQ(Faces(calls), faces);
  // The first line is the full track. The fill is 580 * 0.5 / 2 = 145 wide.
  const std::vector<std::string> bar = {"draw_sprite_stretched(ref sprite 2, 0, 6, 477, 580, 16)",
                                        "draw_sprite_stretched(ref sprite 2, 1, 6, 477, 145, 16)"};
  EXPECT_EQ(Matching(calls, "draw_sprite_stretched(ref sprite 2"), bar);
  EXPECT_EQ(Texts(calls).back(),
            "draw_text_color(6, 460, \"Updating game files.. 0.50MB / 2MB\", 16777215, 16777215, 16777215, 16777215, 1)");
  // No web site, versions or status while updating.
  EXPECT_TRUE(Matching(calls, "draw_sprite_ext").empty());
  // The opening bracket keeps the stretched sprites of the bar and buttons from matching.
  EXPECT_TRUE(Matching(calls, "draw_sprite(").empty());
}

TEST_F(LauncherDrawTest, TheBarHasNoFillWhileTheSizeIsUnknownOrZero) {
  Set(lv_updating, Val(1));
  // A size of -0.000001 is about what a length of -1 byte comes to in megabytes. With no positive
  // size there is no ratio to draw, so the track is the one call left.
  for (double size : {0.0, -0.000001}) {
    Set(lv_download_size, Val(size));
    Set(lv_download_progress, Val(0.0));
    EXPECT_EQ(Matching(Draw(), "draw_sprite_stretched(ref sprite 2").size(), 1u) << size;
  }
}

// A host whose length header undercounts (or counts down) the bytes it sends
// never pushes the fill outside the bar.
TEST_F(LauncherDrawTest, TheFillStaysWithinTheBarWhateverTheHostCounts) {
  Set(lv_updating, Val(1));
  // 5 of 1 would give 2900 and is cut to 580; -1 of 2 would give -290 and is raised to 0. The last
  // ratio overflows a double to infinity, so the limit has to apply before the width becomes an
  // integer.
  const struct {
    double progress, size;
    const char* fill;
  } cases[] = {{5.0, 1.0, "580"}, {-1.0, 2.0, "0"}, {1e300, 1e-300, "580"}};
  for (const auto& c : cases) {
    Set(lv_download_size, Val(c.size));
    Set(lv_download_progress, Val(c.progress));
    const std::vector<std::string> bar = Matching(Draw(), "draw_sprite_stretched(ref sprite 2, 1");
    // A fill of width 0 is still drawn when the size is positive, unlike the case above where the
    // call is left out.
    ASSERT_EQ(bar.size(), 1u) << c.progress;
    EXPECT_EQ(bar[0], std::string("draw_sprite_stretched(ref sprite 2, 1, 6, 477, ") + c.fill + ", 16)");
  }
}

TEST_F(LauncherDrawTest, TheLauncherNoticePulsesAfterTheTitle) {
  Set(lv_launcherupdate, Val(true));
  const std::vector<std::string> calls = Draw();
  // The title is measured together with its version, so the notice's x moves with the length of
  // that text.
  EXPECT_EQ(Matching(calls, "string_width"),
            std::vector<std::string>{"string_width(\"Morvath Online Launcher - 1.1\")"});
  // The two colours are yellow (0x00FFFF) and orange (0x40A0FF), with red in the lowest byte. The
  // amount of 0 is where this frame stands in the pulse.
  EXPECT_EQ(Matching(calls, "merge_colour"), std::vector<std::string>{"merge_colour(65535, 4235519, 0)"});
  EXPECT_EQ(Texts(calls)[1],
            "draw_text_color(237, 7, \"  (New Launcher Version Available!)\", 1234, 1234, 1234, 1234, 1)");
}

TEST_F(LauncherDrawTest, NewsIsDrawnOnceIntoASurface) {
  Set(lv_News, Val("Hi"));
  Set(lv_scroll, Val(-10));
  const std::vector<std::string> calls = Draw();
  // The surface variable is still undefined on the first frame, so the existence check has to
  // accept that. The new surface must become the target before the text is drawn, or the text
  // would land in the window.
  const std::vector<std::string> surface = {
      "surface_exists(undefined)", "surface_create(778, 421)", "surface_set_target(5)", "gpu_set_blendmode(1)"};
  auto at = std::find(calls.begin(), calls.end(), "surface_exists(undefined)");
  ASSERT_NE(at, calls.end());
  EXPECT_EQ(std::vector<std::string>(at, at + 4), surface);
  // Eight black passes and the last in the draw colour, at y = scroll + 3.
  const std::vector<std::string> glyphs = Matching(calls, "glyph 0 'H'");
  ASSERT_EQ(glyphs.size(), 9u);
  // With a scroll of -10 the text's own y is -10 + 3 = -7. This outline pass is shifted by one in
  // both directions, which gives 1,-6.
  EXPECT_EQ(glyphs[0], "glyph 0 'H' 1,-6 scale 1,1 angle 0 colour 0 alpha 1");
  EXPECT_EQ(glyphs[8], "glyph 0 'H' 0,-7 scale 1,1 angle 0 colour 16777215 alpha 1");
  EXPECT_EQ(Matching(calls, "draw_surface"), std::vector<std::string>{"draw_surface(5, 11, 32)"});
  // Draw has to keep the created surface's number, since the next frame looks it up to avoid
  // rendering the text again.
  EXPECT_EQ(Get(lv_news_surface).Real(), 5);

  // The next frame finds the surface and only draws it.
  Answer("surface_exists", Val(true));
  const std::vector<std::string> again = Draw();
  EXPECT_TRUE(Matching(again, "surface_create").empty());
  EXPECT_TRUE(Matching(again, "glyph").empty());
}

TEST_F(LauncherDrawTest, BadNewsMarkupIsTracedAndDropped) {
  Set(lv_News, Val("a[region]b"));
  const std::vector<std::string> calls = Draw();
  EXPECT_TRUE(world_.raised.empty());
  // The text behind the bad tag is still drawn in all nine passes, so dropping the tag does not
  // end the parsing.
  EXPECT_EQ(Matching(calls, "glyph 0 'b'").size(), 9u);
  EXPECT_TRUE(debug_.Has("Scribble Deluxe 9.0.0: [region] tags must contain a name"));
}

TEST_F(LauncherDrawTest, ADrawFontUnknownToTheKitIsFatal) {
  Set(lv_News, Val("news"));
  Answer("font_get_name", Val("fnt_added_later"));
  Draw();
  // Each of the nine passes raises here, where a raise returns; a run ends at the first.
  ASSERT_FALSE(world_.raised.empty());
  EXPECT_EQ(world_.raised.front(), "Font \"fnt_added_later\" does not exist in Scribble\n"
                                   "(Fonts added with font_add() are not supported)");
}

TEST_F(LauncherDrawTest, HoverShadesAButtonAndTintsTheWebSiteIcon) {
  // The point 560,470 falls on the web site icon, which is drawn from 555,463.
  world_.mouseX = 560;
  world_.mouseY = 470;
  const std::vector<std::string> calls = Draw();
  EXPECT_EQ(Matching(calls, "draw_sprite_ext"),
            std::vector<std::string>{"draw_sprite_ext(ref sprite 4, 0, 555, 463, 1, 1, 0, 1234, 1)"});
  // The icon button has no face, so no shade either; only the alpha is set and restored.
  EXPECT_EQ(Matching(calls, "draw_set_alpha"), (std::vector<std::string>{"draw_set_alpha(0.30)", "draw_set_alpha(1)"}));
  EXPECT_TRUE(Matching(calls, "draw_rectangle_color").empty());

  world_.mouseX = 700;
  // The mouse keeps its y of 470, so 700,470 lies on the right button. The rectangle's far corner
  // is inclusive: 694 + 100 - 1 = 793 and 460 + 34 - 1 = 493.
  EXPECT_EQ(Matching(Draw(), "draw_rectangle_color"),
            std::vector<std::string>{"draw_rectangle_color(694, 460, 793, 493, 0, 0, 0, 0, 0)"});
}

}  // namespace
}  // namespace launchertest
