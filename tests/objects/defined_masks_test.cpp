// Collision masks of a defined sprite: arrays copied with their mismatches
// logged and repaired, shapes drawn over the box.
#include "drawing/defined_masks.h"

#include <gtest/gtest.h>

#include "base/console.h"
#include "collision_fixture.h"
#include "core/array.h"
#include "support/capture_console.h"

namespace coltest {
namespace {

class DefinedMaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_saved = g_pDebugConsole;
    g_pDebugConsole = &debug;
  }
  void TearDown() override {
    g_pDebugConsole = m_saved;
    for (RValue& v : m_values) RValue_Free(&v);
  }
  // An array of `n` bytes counting up from 1.
  RefCountedArray* Bytes(int n) {
    std::vector<double> v;
    for (int k = 0; k < n; k++) v.push_back(k + 1);
    m_values.emplace_back();
    Array_SetReals(&m_values.back(), n, v.data());
    return m_values.back().arr;
  }
  CSprite sprite;  // 10 x 6 box, 2 bytes per row, 12 bytes per mask
  CaptureConsole debug;
  std::vector<RValue> m_values;

 private:
  tagIConsole* m_saved = nullptr;
};

TEST_F(DefinedMaskTest, ArraysBecomeMasksWithMismatchesRepaired) {
  struct Case {
    const char* what;
    int arrays, elements;
    int masks;
    bool perFrame;
    std::string log;
  };
  const Case cases[] = {
      {"one shared mask", 1, 12, 1, false, ""},
      {"three arrays for four frames", 3, 12, 4, true, "error unexpected number of masks for sprite \"sprWall\" expected 4 got 3"},
      {"array longer than the mask", 1, 14, 1, false, "error unexpected size of mask 0 for sprite \"sprWall\" expected 12 got 14"},
  };
  for (const Case& c : cases) {
    FillSprite(&sprite, 10, 6, {});
    sprite.m_numFrames = 4;
    std::vector<RefCountedArray*> arrays;
    for (int k = 0; k < c.arrays; k++) arrays.push_back(Bytes(c.elements));
    std::string last;
    debug.lines.clear();
    Sprite_SetDefinedMasks(&sprite, "sprWall", arrays, kDefinedMaskPrecise, &last);
    ASSERT_EQ(int(sprite.m_masks.size()), c.masks) << c.what;
    EXPECT_EQ(sprite.m_masksPerFrame, c.perFrame) << c.what;
    EXPECT_EQ(last, c.log) << c.what;
    if (!c.log.empty()) {
      EXPECT_TRUE(debug.Has(c.log)) << c.what;
    }
    for (int m = 0; m < c.masks; m++) {
      ASSERT_EQ(sprite.m_masks[size_t(m)].size(), 12u);
      const uint8_t want = m < c.arrays ? 12 : 0;  // copied bytes end at 12; missing masks stay clear
      EXPECT_EQ(sprite.m_masks[size_t(m)][11], want) << c.what << " mask " << m;
    }
    EXPECT_TRUE(sprite.m_masksOwned);
  }
}

TEST_F(DefinedMaskTest, EllipseIsDrawnInsideTheBox) {
  FillSprite(&sprite, 10, 6, {});
  Sprite_SetDefinedMasks(&sprite, "sprRound", {}, kDefinedMaskEllipse, nullptr);
  const char* rows[6] = {"..######..", ".########.", "##########", "##########", ".########.", "..######.."};
  ASSERT_EQ(sprite.m_masks.size(), 1u);
  for (int y = 0; y < 6; y++) {
    for (int x = 0; x < 10; x++) {
      const bool set = (sprite.m_masks[0][size_t(y * 2 + x / 8)] & (0x80 >> (x % 8))) != 0;
      EXPECT_EQ(set, rows[y][x] == '#') << x << "," << y;
    }
  }
}

TEST_F(DefinedMaskTest, EmptyBoxOrNothingGivenMakesNoMask) {
  FillSprite(&sprite, 10, 6, {});
  Sprite_SetDefinedMasks(&sprite, "sprNone", {}, kDefinedMaskNone, nullptr);
  EXPECT_TRUE(sprite.m_masks.empty());
  sprite.m_bbox = {5, 0, 2, 3};  // inverted
  Sprite_SetDefinedMasks(&sprite, "sprNone", {Bytes(4)}, kDefinedMaskPrecise, nullptr);
  EXPECT_TRUE(sprite.m_masks.empty());
  FillSprite(&sprite, 10, 6, {});
  std::string last;
  Sprite_SetDefinedMasks(&sprite, "sprBones", {}, kDefinedMaskSkeletal, &last);
  EXPECT_EQ(last, "error unable to set a skeletal collision for sprite \"sprBones\"");
  ASSERT_EQ(sprite.m_masks.size(), 1u);
  EXPECT_EQ(sprite.m_masks[0], std::vector<uint8_t>(12, 0));
}

// A damaged definition's box (or frame count) would ask for gigabytes of mask
// and a shape drawn over billions of pixels: it makes no mask and says why.
TEST_F(DefinedMaskTest, BoxesPastTheMaskLimitMakeNoMask) {
  FillSprite(&sprite, 10, 6, {});
  sprite.m_bbox = {0, 0, 99999, 99999};  // 1.25 GB of bits
  std::string last;
  Sprite_SetDefinedMasks(&sprite, "sprHuge", {}, kDefinedMaskEllipse, &last);
  EXPECT_TRUE(sprite.m_masks.empty());
  EXPECT_EQ(last, "error masks too large for sprite \"sprHuge\": 1 of 1250000000 bytes");
  // A box that fits, per frame, but not for every frame of a long sprite.
  sprite.m_bbox = {0, 0, 4095, 4095};  // 2 MB a frame
  sprite.m_numFrames = 100;
  last.clear();
  Sprite_SetDefinedMasks(&sprite, "sprLong", {Bytes(4), Bytes(4)}, kDefinedMaskPrecise, &last);
  EXPECT_TRUE(sprite.m_masks.empty());
  EXPECT_EQ(last, "error masks too large for sprite \"sprLong\": 100 of 2097152 bytes");
  sprite.m_numFrames = 2;
  Sprite_SetDefinedMasks(&sprite, "sprLong", {Bytes(4), Bytes(4)}, kDefinedMaskPrecise, &last);
  EXPECT_EQ(sprite.m_masks.size(), 2u);
}

}  // namespace
}  // namespace coltest
