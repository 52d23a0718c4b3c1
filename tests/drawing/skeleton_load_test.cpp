// sprite_add of a skeleton pair: the JSON, its atlas and page images read
// from the program's folder make a drawable skeletal sprite; missing or
// damaged texts fail with a log line and give the slot back; page images of
// every format draw, and one that is missing or damaged only leaves its slots
// undrawn.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "drawing/skeleton_sprite_data.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "gfx/image_decode.h"
#include "support/capture_console.h"
#include "support/skeleton_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr int kW = 32, kH = 16;
// Alpha is in the top byte and red in the lowest, so opaque red is 0xFF0000FF.
constexpr uint32_t kBlack = 0xFF000000u, kRed = 0xFF0000FFu;

using skeletontest::kCrateAtlas;
using skeletontest::kCrateJson;

// Runs each test in its own temporary folder, with both consoles captured and a small headless
// screen. The consoles and the working directory belong to the whole process, so SetUp saves them
// and TearDown puts them back.
class SkeletonLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Image_RegisterDecoders();
    Sprite_Reset();
    savedDebug = g_pDebugConsole;
    savedRelease = g_pReleaseConsole;
    g_pDebugConsole = &debug;
    g_pReleaseConsole = &release;
    ASSERT_TRUE(screen.Start(kW, kH));
    // The process id keeps test processes running at the same time out of each other's folders.
    dir = fs::temp_directory_path() / ("vdk_skeleton_load_" + std::to_string(getpid()));
    fs::create_directories(dir / "art");
    old = fs::current_path();
    // Relative names such as art/crate.json, in Write and in Sprite_Add, resolve against this
    // folder.
    fs::current_path(dir);
  }
  void TearDown() override {
    // Leaves the folder before deleting it, so that the process is not left in a directory that no
    // longer exists.
    fs::current_path(old);
    fs::remove_all(dir);
    screen.Stop();
    // The captures are members and die with the fixture; the globals must stop pointing at them
    // first.
    g_pDebugConsole = savedDebug;
    g_pReleaseConsole = savedRelease;
  }
  static void Write(const std::string& name, const std::string& bytes) { skeletontest::WriteFile(name, bytes); }
  static void WriteGoodPair() { skeletontest::WriteCratePair(""); }
  uint32_t Screen(int x, int y) { return screen.Pixel(x, y); }
  skeletontest::HeadlessScreen screen;
  CaptureConsole debug, release;
  tagIConsole* savedDebug = nullptr;
  tagIConsole* savedRelease = nullptr;
  fs::path dir, old;
};

TEST_F(SkeletonLoadTest, AGoodPairMakesADrawableSkeletalSprite) {
  WriteGoodPair();
  const int32_t index = Sprite_Add("art/crate.json", 1, false, false, false, 2, 2);
  ASSERT_GE(index, 0) << (release.lines.empty() ? "" : release.lines.back());
  CSprite* s = Sprite_Get(index);
  EXPECT_EQ(s->m_type, uint32_t(SPRITE_SKELETAL));
  ASSERT_TRUE(s->m_skeletonData && s->m_skeletonData->IsValid());
  EXPECT_EQ(s->m_width, 4);
  EXPECT_EQ(s->m_height, 4);
  // Black before the draw, so the red read afterwards can only come from the draw.
  ASSERT_EQ(Screen(10, 8), kBlack);
  EXPECT_TRUE(debug.Has("First page name: crate.png, size: 4, 4"));
  EXPECT_TRUE(debug.Has("Default skin name: default"));
  s->Draw(0, 10, 8, 1, 1, 0, 0xFFFFFF, 1);
  EXPECT_EQ(Screen(10, 8), kRed);
  EXPECT_EQ(Screen(20, 8), kBlack);
}

// Damages one file of a good pair at a time. Where logged is set, the load must return -1 and
// leave the sprite count as it was.
TEST_F(SkeletonLoadTest, MissingOrDamagedFilesFailWithALogLine) {
  struct Case {
    const char* why;
    const char* file;  // replaced (empty: removed)
    // Rows with a NUL byte pass an explicit length. Without it the text starting with \x00 would
    // be empty, and the file would be removed instead of damaged.
    std::string bytes;
    // Null: the load may succeed or fail, but must not crash. Empty: it must fail, with no text
    // checked. Otherwise the release console must hold this text.
    const char* logged;
  } cases[] = {
      {"no atlas", "art/crate.atlas", "", "crate.atlas could not be read"},
      {"no JSON", "art/crate.json", "", ""},
      {"JSON cut short", "art/crate.json", std::string(kCrateJson).substr(0, 40), "Skeletal sprite data not loaded"},
      {"JSON that is no JSON", "art/crate.json", std::string("\x00\xff\x7b\x22", 4), "Skeletal sprite data not loaded"},
      {"atlas region before any page", "art/crate.atlas", "square\nbounds:0,0,4,4\n", "Skeletal sprite data not loaded"},
      {"a page named outside the folder", "art/crate.atlas",
       "../../../../../etc/hostname\nsize:4,4\nsquare\nbounds:0,0,4,4\n", nullptr},
      {"a page image cut short", "art/crate.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16), nullptr},
      {"atlas with a huge region", "art/crate.atlas", "crate.png\nsize:4,4\nsquare\nbounds:0,0,99999999999,-5\n",
       nullptr},
  };
  const int32_t before = Sprite_Count();
  for (const Case& c : cases) {
    // Rewrites the whole pair, so damage from the case before does not carry over.
    WriteGoodPair();
    fs::remove(c.file);
    if (!c.bytes.empty()) Write(c.file, c.bytes);
    release.lines.clear();
    const int32_t index = Sprite_Add("art/crate.json", 1, false, false, false, 0, 0);
    if (c.logged) {
      EXPECT_EQ(index, -1) << c.why;
      if (*c.logged) { EXPECT_TRUE(release.Has(c.logged)) << c.why; }
      EXPECT_EQ(Sprite_Count(), before) << c.why;
    } else if (index >= 0) {
      // A region the page cannot hold reads, and draws without a crash.
      Sprite_Get(index)->Draw(0, 10, 8, 1, 1, 0, 0xFFFFFF, 1);
      // Draws the batched vertices now, while this case's sprite is the one being tested, so a
      // crash would show here.
      VertexBuilder_Flush();
    }
  }
  EXPECT_EQ(Sprite_Add("art/nothing.json", 1, false, false, false, 0, 0), -1);
}

// The same solid red 4 x 4 page in three encodings must give the same texture size and the same
// pixels.
TEST_F(SkeletonLoadTest, PageImagesOfEveryFormatDraw) {
  const std::vector<uint8_t> red = skeletontest::Solid(4, 4, {255, 0, 0, 255});
  const struct {
    const char* format;
    std::string page;
  } cases[] = {
      {"PNG", skeletontest::RedPng()},
      {"RAW", skeletontest::RawImage(4, 4, red)},
      {"ASTC", skeletontest::AstcSolid(4, 4, {255, 0, 0, 255})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    skeletontest::WriteCratePair("", c.page);
    // Wipes the square drawn by the case before, which would otherwise pass for this one's.
    screen.Clear();
    const int32_t index = Sprite_Add("art/crate.json", 1, false, false, false, 0, 0);
    ASSERT_GE(index, 0);
    const TextureEntry* page = GR_Texture_Exists(Sprite_Get(index)->m_skeletonData->GetAtlasTexture(0));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->width, 4);
    EXPECT_EQ(page->height, 4);
    Sprite_Get(index)->Draw(0, 10, 8, 1, 1, 0, 0xFFFFFF, 1);
    // The 4 x 4 square is centred on (10, 8).
    for (auto [x, y] : {std::pair{8, 6}, {11, 9}, {10, 8}}) EXPECT_EQ(Screen(x, y), kRed) << x << "," << y;
    // The square covers x 8..11 and y 6..9, so 7 and 12 are the first columns outside it.
    for (auto [x, y] : {std::pair{7, 8}, {12, 8}}) EXPECT_EQ(Screen(x, y), kBlack) << x << "," << y;
  }
}

// A bad page image does not fail the load: the sprite is made, its page texture is -1, and drawing
// it leaves the screen black. The message goes to the debug console, unlike the failed loads
// above, which are looked for on the release one.
TEST_F(SkeletonLoadTest, APageImageMissingOrDamagedLeavesItsSlotsUndrawn) {
  const std::vector<uint8_t> red = skeletontest::Solid(4, 4, {255, 0, 0, 255});
  std::string astcShort = skeletontest::AstcSolid(4, 4, {255, 0, 0, 255});
  // One byte less than the blocks need, the smallest possible cut.
  astcShort.resize(astcShort.size() - 1);
  std::string astcDeep = skeletontest::AstcSolid(4, 4, {255, 0, 0, 255});
  // An ASTC header has four magic bytes, three block sizes, then three sizes of three bytes each;
  // byte 13 is the lowest of the depth.
  astcDeep[13] = 2;  // a 3D image
  std::string astcBlock = skeletontest::AstcSolid(4, 4, {255, 0, 0, 255});
  // Byte 4 is the block width.
  astcBlock[4] = 7;  // no such block size
  const struct {
    const char* why;
    // The short RAW page has its 16 header bytes and 63 of the 64 pixel bytes. For the huge one,
    // 0x40000000 * 0x40000000 * 4 is 0 in 32 bits, so a size worked out that narrowly would seem
    // to fit.
    std::string page;  // empty: no file
    const char* logged;
  } cases[] = {
      {"missing", "", "art/crate.png could not be read"},
      {"PNG garbage", std::string("\x89PNG\r\n\x1a\n garbage", 16), "art/crate.png could not be decoded"},
      {"RAW pixels cut short", skeletontest::RawImage(4, 4, red).substr(0, 16 + 4 * 4 * 4 - 1), "could not be decoded"},
      {"RAW header only", "RAW ", "could not be decoded"},
      {"RAW sides beyond any texture", skeletontest::RawImage(0x40000000, 0x40000000, red), "could not be decoded"},
      {"RAW of no pixels", skeletontest::RawImage(0, 4, {}), "could not be decoded"},
      {"ASTC blocks cut short", astcShort, "could not be decoded"},
      {"ASTC of depth 2", astcDeep, "could not be decoded"},
      {"ASTC block size 7 x 4", astcBlock, "could not be decoded"},
      {"ASTC header cut short", astcShort.substr(0, 10), "could not be decoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    WriteGoodPair();
    // Removed first, so that the case with no page bytes really has no file.
    fs::remove("art/crate.png");
    if (!c.page.empty()) Write("art/crate.png", c.page);
    debug.lines.clear();
    screen.Clear();
    const int32_t index = Sprite_Add("art/crate.json", 1, false, false, false, 0, 0);
    ASSERT_GE(index, 0);
    EXPECT_EQ(Sprite_Get(index)->m_skeletonData->GetAtlasTexture(0), -1);
    EXPECT_TRUE(debug.Has(c.logged));
    Sprite_Get(index)->Draw(0, 10, 8, 1, 1, 0, 0xFFFFFF, 1);
    EXPECT_EQ(Screen(10, 8), kBlack);
  }
}

}  // namespace
