#include "launcher/textkit/builtin_backend.h"

#include <gtest/gtest.h>

#include "launcher_fixture.h"

namespace launchertest {
namespace {

class BuiltinBackendTest : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    for (const char* name : {"string_height", "draw_text_transformed_colour", "sprite_exists", "sprite_get_width",
                             "sprite_get_height", "sprite_get_number", "sprite_get_name", "sprite_get_xoffset",
                             "sprite_get_yoffset", "asset_get_index", "current_time"}) {
      Function_Add(name, Recorder, -1, 0);
    }
    // Two fonts: fnt_main (index 0) 6 pixels a character, fnt_big 10; lines of 12 and 20.
    Answer("font_exists", [](const Args& a) { return Val(a[0].Real() < 2); });
    Answer("font_get_name", [](const Args& a) { return Val(a[0].Real() == 0 ? "fnt_main" : "fnt_big"); });
    Answer("draw_set_font", [this](const Args& a) {
      font_ = a[0].Real();
      return Val();
    });
    Answer("draw_get_font", [this](const Args&) { return Val(font_); });
    Answer("string_width", [this](const Args& a) { return Val((font_ == 0 ? 6.0 : 10.0) * a[0].Text().size()); });
    Answer("string_height", [this](const Args&) { return Val(font_ == 0 ? 12.0 : 20.0); });
    Answer("asset_get_index", [](const Args& a) { return Val(a[0].Text() == "spr_icon" ? 3 : -1); });
    Answer("sprite_get_name", Val("spr_icon"));
    Answer("sprite_exists", Val(true));
    Answer("sprite_get_width", Val(16));
    Answer("sprite_get_height", Val(8));
    Answer("sprite_get_number", Val(2));
    Answer("sprite_get_xoffset", Val(8));
    Answer("sprite_get_yoffset", Val(0));
    Answer("current_time", Val(500));
    backend_.Forget();
    TextKit_Reset();
    TextKit_SetBackend(&backend_);
    TextKit_Start();
  }
  TextKitBuiltinBackend backend_;
  double font_ = -1;
};

TEST_F(BuiltinBackendTest, FontsAndMetricsComeFromTheBuiltIns) {
  EXPECT_EQ(backend_.FontNames(), (std::vector<std::string>{"fnt_main", "fnt_big"}));
  EXPECT_EQ(TextKit_DefaultFont(), "fnt_main");
  TextKitElement& element = TextKit_Element("ab\n[fnt_big]c", "metrics");
  element.StartingFormat("fnt_main", 16777215);
  EXPECT_EQ(element.Height(), 32);
  EXPECT_EQ(element.Width(), 12);
  // The draw font is put back after every measure.
  EXPECT_EQ(font_, -1);
  // Metrics are read once per character.
  world_.calls.clear();
  TextKit_Element("abab", "again").Height();
  EXPECT_TRUE(Matching(world_.calls, "string_width").empty());
}

TEST_F(BuiltinBackendTest, GlyphsAndSpritesDrawThroughTheBuiltIns) {
  TextKitElement& element = TextKit_Element("a[spr_icon,1]", "draw");
  element.StartingFormat("fnt_main", 16777215);
  element.Blend(255, 0.5f);
  element.Height();  // parsed and measured before the draw
  world_.calls.clear();
  element.Draw(10, 20);
  const std::vector<std::string> expected = {
      "draw_get_font()",
      "draw_get_halign()",
      "draw_get_valign()",
      "draw_set_font(0)",
      "draw_set_halign(0)",
      "draw_set_valign(0)",
      "draw_text_transformed_colour(10, 20, \"a\", 1, 1, 0, 255, 255, 255, 255, 0.50)",
      "draw_set_valign(0)",
      "draw_set_halign(0)",
      "draw_set_font(-1)",
  };
  ASSERT_EQ(world_.calls.front(), "current_time()");
  const std::vector<std::string> calls(world_.calls.begin() + 1, world_.calls.end());
  ASSERT_GE(calls.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + expected.size()), expected);
  EXPECT_EQ(Matching(world_.calls, "draw_sprite_ext"),
            std::vector<std::string>{"draw_sprite_ext(3, 1, 24, 24, 1, 1, 0, 255, 0.50)"});
}

TEST_F(BuiltinBackendTest, MissingBuiltInsMeasureNothing) {
  Function_FreeTable();
  backend_.Forget();
  EXPECT_TRUE(backend_.FontNames().empty());
  TextKitGlyph glyph;
  EXPECT_FALSE(backend_.Glyph(0, 'a', &glyph));
  EXPECT_EQ(backend_.SpriteFind("spr_icon"), -1);
  EXPECT_EQ(backend_.TimeMs(), 0);
}

}  // namespace
}  // namespace launchertest
