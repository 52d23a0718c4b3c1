// The text kit's backend over the engine's real tables: the launcher's own
// font read from its data file, sprites from the sprite table, the clock from
// the built-in variable current_time, and in-line sprites and surfaces that do
// not exist skipped without an error.
#include "launcher/textkit/builtin_backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <unistd.h>

#include <cstring>

#include "base/chunk_view.h"
#include "drawing/font.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "launcher/recipe/launcher_data.h"
#include "launcher_fixture.h"
#include "runner/texture_pages.h"

namespace launchertest {
namespace {

ChunkView FindChunk(std::vector<uint8_t>& image, const char* tag) {
  size_t at = 8;
  while (at + 8 <= image.size()) {
    uint32_t size;
    std::memcpy(&size, &image[at + 4], 4);
    if (std::memcmp(&image[at], tag, 4) == 0) {
      ChunkView view{};
      std::memcpy(&view.tag, &image[at], 4);
      view.body = &image[at + 8];
      view.size = size;
      view.image = image.data();
      view.imageSize = static_cast<uint32_t>(image.size());
      return view;
    }
    at += 8 + size;
  }
  return ChunkView{};
}

class BuiltinBackendTest : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    packer::DataFile file;
    std::string error;
    ASSERT_TRUE(LauncherData_Build(&file, &error)) << error;
    const packer::PackResult packed = file.Build();
    ASSERT_TRUE(packed.Ok()) << packed.error;
    image_ = packed.image;
    Font_Reset();
    ASSERT_TRUE(TPAG_Load(FindChunk(image_, "TPAG")));
    ASSERT_TRUE(Font_LoadChunk(FindChunk(image_, "FONT"), 17));
    Sprite_Reset();
    backend_.Forget();
    TextKit_Reset();
    TextKit_SetBackend(&backend_);
    TextKit_Start();
  }
  void TearDown() override {
    TextKit_SetBackend(nullptr);
    Sprite_Reset();
    Font_Reset();
    TexturePages_Reset();
    LauncherTest::TearDown();
  }
  std::vector<uint8_t> image_;
  TextKitBuiltinBackend backend_;
};

TEST_F(BuiltinBackendTest, FontsAndMetricsComeFromTheFontTable) {
  EXPECT_EQ(backend_.FontNames(), std::vector<std::string>{"fnt_main"});
  EXPECT_EQ(TextKit_DefaultFont(), "fnt_main");
  CFontVD* font = Font_Get(0);
  ASSERT_NE(font, nullptr);
  const uint32_t ab[] = {'a', 'b', 0};
  TextKitElement& element = TextKit_Element("ab\nab", "metrics");
  element.StartingFormat("fnt_main", 16777215);
  EXPECT_EQ(element.Width(), font->MeasureLine(ab, 0));
  EXPECT_EQ(element.Height(), 2 * font->GetLineHeight());
  EXPECT_GT(element.Height(), 0);
  // A font the table does not hold measures nothing.
  TextKitGlyph glyph;
  EXPECT_FALSE(backend_.Glyph(5, 'a', &glyph));
  EXPECT_EQ(backend_.LineHeight(5), 0);
}

TEST_F(BuiltinBackendTest, InlineSpritesAreFoundInTheSpriteTable) {
  const int32_t coin = Sprite_CreateNew("spr_coin");
  Sprite_Get(coin)->m_width = 16;
  Sprite_Get(coin)->m_height = 8;
  EXPECT_EQ(backend_.SpriteFind("spr_coin"), coin);
  EXPECT_EQ(backend_.SpriteFind("spr_none"), -1);
  float w = 0, h = 0;
  int32_t frames = -1;
  ASSERT_TRUE(backend_.SpriteSize(coin, &w, &h, &frames));
  EXPECT_EQ(w, 16);
  EXPECT_EQ(h, 8);
  EXPECT_FALSE(backend_.SpriteSize(coin + 1, &w, &h, &frames));
  // A tag names it in markup: one in-line sprite item between the glyphs.
  TextKitElement& element = TextKit_Element("a[spr_coin,0]b", "sprite");
  element.StartingFormat("fnt_main", 16777215);
  const MarkupResult& parse = element.Parse();
  ASSERT_EQ(parse.items.size(), 3u);
  EXPECT_EQ(parse.items[1].kind, kItemSprite);
  EXPECT_EQ(parse.items[1].asset, coin);
}

TEST_F(BuiltinBackendTest, TheClockIsTheCurrentTimeVariable) {
  // Milliseconds of the game clock: a pause of 20 ms moves it by as much.
  const double before = backend_.TimeMs();
  EXPECT_GE(before, 0);
  usleep(20000);
  EXPECT_GE(backend_.TimeMs() - before, 19);
}

TEST_F(BuiltinBackendTest, MissingSpritesAndSurfacesAreSkippedWithoutAnError) {
  TextKit_SetFatalTraced(true);
  TextKitElement& element = TextKit_Element("a[surface,7][surface,0]b", "missing");
  element.StartingFormat("fnt_main", 16777215);
  element.Draw(0, 0);
  backend_.DrawSprite(99, 0, 0, 0, 1, 1, 16777215, 1);
  backend_.DrawSurface(7, 0, 0, 1, 1, 16777215, 1);
  EXPECT_TRUE(world_.raised.empty()) << world_.raised.front();
  float w = 0, h = 0;
  EXPECT_FALSE(backend_.SurfaceSize(7, &w, &h));
}

}  // namespace
}  // namespace launchertest
