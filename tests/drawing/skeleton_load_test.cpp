// sprite_add of a skeleton pair: the JSON, its atlas and page images read
// from the program's folder make a drawable skeletal sprite; missing or
// damaged texts fail with a log line and give the slot back, and a page image
// that is missing or damaged only leaves its slots undrawn.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "drawing/skeleton_sprite_data.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "gfx/image_decode.h"
#include "gfx/image_fixtures.h"
#include "support/capture_console.h"
#include "support/skeleton_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr int kW = 32, kH = 16;
constexpr uint32_t kBlack = 0xFF000000u, kRed = 0xFF0000FFu;

const char* kJson = R"({"bones": [{"name": "root"}],
  "slots": [{"name": "body", "bone": "root", "attachment": "square"}],
  "skins": [{"name": "default", "attachments": {"body": {"square": {"width": 4, "height": 4}}}}],
  "animations": {"idle": {}}})";
const char* kAtlas = "crate.png\nsize:4,4\nsquare\nbounds:0,0,4,4\n";

std::vector<uint8_t> RedPng() {
  std::vector<std::vector<uint8_t>> rows(4);
  for (auto& row : rows)
    for (int x = 0; x < 4; x++) row.insert(row.end(), {255, 0, 0, 255});
  return fixture::Png(4, 4, rows, fixture::PngOptions{});
}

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
    dir = fs::temp_directory_path() / ("vdk_skeleton_load_" + std::to_string(getpid()));
    fs::create_directories(dir / "art");
    old = fs::current_path();
    fs::current_path(dir);
  }
  void TearDown() override {
    fs::current_path(old);
    fs::remove_all(dir);
    screen.Stop();
    g_pDebugConsole = savedDebug;
    g_pReleaseConsole = savedRelease;
  }
  static void Write(const std::string& name, const std::string& bytes) { skeletontest::WriteFile(name, bytes); }
  static void Write(const std::string& name, const std::vector<uint8_t>& bytes) { skeletontest::WriteFile(name, bytes); }
  void WriteGoodPair() {
    Write("art/crate.json", kJson);
    Write("art/crate.atlas", kAtlas);
    Write("art/crate.png", RedPng());
  }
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
  ASSERT_EQ(Screen(10, 8), kBlack);
  EXPECT_TRUE(debug.Has("First page name: crate.png, size: 4, 4"));
  EXPECT_TRUE(debug.Has("Default skin name: default"));
  s->Draw(0, 10, 8, 1, 1, 0, 0xFFFFFF, 1);
  EXPECT_EQ(Screen(10, 8), kRed);
  EXPECT_EQ(Screen(20, 8), kBlack);
}

TEST_F(SkeletonLoadTest, MissingOrDamagedFilesFailWithALogLine) {
  struct Case {
    const char* why;
    const char* file;  // replaced (empty: removed)
    std::string bytes;
    const char* logged;
  } cases[] = {
      {"no atlas", "art/crate.atlas", "", "crate.atlas could not be read"},
      {"no JSON", "art/crate.json", "", ""},
      {"JSON cut short", "art/crate.json", std::string(kJson).substr(0, 40), "Skeletal sprite data not loaded"},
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
    WriteGoodPair();
    fs::remove(c.file);
    if (!c.bytes.empty()) Write(c.file, c.bytes);
    release.lines.clear();
    const int32_t index = Sprite_Add("art/crate.json", 1, false, false, false, 0, 0);
    if (c.logged) {
      EXPECT_EQ(index, -1) << c.why;
      if (*c.logged) EXPECT_TRUE(release.Has(c.logged)) << c.why;
      EXPECT_EQ(Sprite_Count(), before) << c.why;
    } else if (index >= 0) {
      // A region the page cannot hold reads, and draws without a crash.
      Sprite_Get(index)->Draw(0, 10, 8, 1, 1, 0, 0xFFFFFF, 1);
      VertexBuilder_Flush();
    }
  }
  EXPECT_EQ(Sprite_Add("art/nothing.json", 1, false, false, false, 0, 0), -1);
}

TEST_F(SkeletonLoadTest, APageImageMissingOrDamagedLeavesItsSlotsUndrawn) {
  for (const std::string& page : {std::string(), std::string("\x89PNG\r\n\x1a\n garbage", 16)}) {
    WriteGoodPair();
    fs::remove("art/crate.png");
    if (!page.empty()) Write("art/crate.png", page);
    debug.lines.clear();
    const int32_t index = Sprite_Add("art/crate.json", 1, false, false, false, 0, 0);
    ASSERT_GE(index, 0);
    if (page.empty()) EXPECT_TRUE(debug.Has("art/crate.png could not be read"));
    Sprite_Get(index)->Draw(0, 10, 8, 1, 1, 0, 0xFFFFFF, 1);
    EXPECT_EQ(Screen(10, 8), kBlack);
  }
}

}  // namespace
