// The sprite chunk read into the sprite table: every layout, the bounding-box
// word order, shared and per-frame masks, nine-slice records, empty slots,
// and damaged entries refused.
#include <gtest/gtest.h>

#include "sprite_fixture.h"

using namespace sprite_fixture;

namespace {

// A sprite's sequence: the leading word, then a record whose first eight
// words are name, mode, speed, speed type, length, x and y origin, volume.
std::vector<uint8_t> SequenceRecord(int32_t xorigin, int32_t yorigin) {
  const int32_t words[] = {1, 0, 0, 0, 0, 0, xorigin, yorigin, 0, 0, 0, 0};
  std::vector<uint8_t> out;
  for (int32_t w : words)
    for (int k = 0; k < 4; k++) out.push_back(uint8_t(uint32_t(w) >> (8 * k)));
  return out;
}

class SpriteChunkTest : public ::testing::Test {
 protected:
  void TearDown() override { Sprite_Reset(); }
  bool Load(std::vector<uint8_t>& image) { return Sprite_Load(View(image, "SPRT")); }
};

TEST_F(SpriteChunkTest, FieldsAndBoxWordOrderOfAVersionThreeEntry) {
  packer::SpriteDesc s = Bitmap("vdk_spr_button", 10, 5, 2);
  s.bboxLeft = 1, s.bboxTop = 2, s.bboxRight = 8, s.bboxBottom = 4;
  s.xorigin = 5, s.yorigin = -2;
  s.bboxMode = 2, s.collisionKind = 0;
  s.smooth = true, s.preload = false;
  s.playbackSpeed = 12.5f, s.playbackSpeedType = 1;
  auto image = Pack({s}, Items(2, 10, 5));
  ASSERT_TRUE(Load(image));
  CSprite* sp = Sprite_Get(0);
  ASSERT_NE(sp, nullptr);
  EXPECT_STREQ(sp->m_name, "vdk_spr_button");
  EXPECT_EQ(Sprite_Find("vdk_spr_button"), 0);
  EXPECT_EQ(sp->m_width, 10);
  EXPECT_EQ(sp->m_height, 5);
  EXPECT_EQ(sp->m_bbox.left, 1.0f);
  EXPECT_EQ(sp->m_bbox.top, 2.0f);
  EXPECT_EQ(sp->m_bbox.right, 8.0f);
  EXPECT_EQ(sp->m_bbox.bottom, 4.0f);
  EXPECT_EQ(sp->m_xorigin, 5);
  EXPECT_EQ(sp->m_yorigin, -2);
  EXPECT_EQ(sp->m_bboxMode, 2u);
  EXPECT_EQ(sp->m_collisionKind, 0u);
  EXPECT_TRUE(sp->m_transparent);
  EXPECT_TRUE(sp->m_smooth);
  EXPECT_FALSE(sp->m_preload);
  EXPECT_FLOAT_EQ(sp->m_playbackSpeed, 12.5f);
  EXPECT_EQ(sp->m_playbackSpeedType, 1);
  EXPECT_EQ(sp->m_numFrames, 2);
  EXPECT_TRUE(sp->m_loadedFromFile);
  ASSERT_NE(sp->FrameTPE(1), nullptr);
  EXPECT_EQ(sp->FrameTPE(1)->x, 10);
  EXPECT_EQ(sp->FrameTPE(1)->CropWidth, 10);
  // Cull radius: farthest corner from (5, -2) is (0 or 10, 5): sqrt(25 + 49) = 8.6 -> 9.
  EXPECT_EQ(sp->m_cullRadius, 9);
}

TEST_F(SpriteChunkTest, EveryLayoutFindsItsFrames) {
  struct Case {
    int version;
    bool zeroThenCount;
  };
  for (Case c : {Case{0, false}, Case{0, true}, Case{1, false}, Case{2, false}, Case{3, false}}) {
    packer::SpriteDesc s = Bitmap("vdk_spr_layout", 4, 4, 3);
    s.version = c.version;
    s.oldLayoutCountAfterZero = c.zeroThenCount;
    s.playbackSpeed = 15.0f;
    s.masks.push_back(std::vector<uint8_t>(4, 0xF0));
    if (c.version >= 2) s.sequence = SequenceRecord(0, 0);
    auto image = Pack({s}, Items(3, 4, 4));
    ASSERT_TRUE(Load(image)) << c.version;
    CSprite* sp = Sprite_Get(0);
    ASSERT_NE(sp, nullptr);
    EXPECT_EQ(sp->m_numFrames, 3) << c.version;
    EXPECT_EQ(sp->FrameTPE(2)->x, 8) << c.version;
    // The old layout keeps the default playback speed.
    EXPECT_FLOAT_EQ(sp->m_playbackSpeed, c.version == 0 ? 30.0f : 15.0f) << c.version;
    EXPECT_EQ(sp->m_hasSequence, c.version >= 2) << c.version;
    EXPECT_EQ(sp->m_xorigin, 0) << c.version;
    // The mask block is found after the frames in every layout.
    ASSERT_NE(sp->GetCollisionMask(0), nullptr) << c.version;
    EXPECT_EQ(sp->GetCollisionMask(0)[3], 0xF0) << c.version;
    Sprite_Reset();
  }
}

TEST_F(SpriteChunkTest, SequenceOriginReplacesTheEntryOrigin) {
  packer::SpriteDesc s = Bitmap("vdk_spr_seq", 20, 10, 1);
  s.version = 3;
  s.xorigin = 2, s.yorigin = 2;
  s.sequence = SequenceRecord(12, -3);
  auto image = Pack({s}, Items(1, 20, 10));
  ASSERT_TRUE(Load(image));
  CSprite* sp = Sprite_Get(0);
  ASSERT_NE(sp, nullptr);
  EXPECT_EQ(sp->m_xorigin, 12);
  EXPECT_EQ(sp->m_yorigin, -3);
  // The cull radius follows the new origin: farthest corner (0, 10) from (12, -3).
  EXPECT_EQ(sp->m_cullRadius, 18);
}

TEST_F(SpriteChunkTest, SharedAndPerFrameMasks) {
  // Box 0..9 x 0..4: five rows of two bytes per mask.
  packer::SpriteDesc shared = Bitmap("vdk_spr_shared", 10, 5, 4);
  shared.masks.push_back(std::vector<uint8_t>(10, 0x11));
  packer::SpriteDesc perFrame = Bitmap("vdk_spr_frames", 10, 5, 4);
  for (uint8_t k = 0; k < 4; k++) perFrame.masks.push_back(std::vector<uint8_t>(10, uint8_t(0xA0 + k)));
  auto image = Pack({shared, perFrame}, Items(4, 10, 5));
  ASSERT_TRUE(Load(image));
  CSprite* a = Sprite_Get(0);
  CSprite* b = Sprite_Get(1);
  EXPECT_EQ(a->MaskBytes(), 10);
  EXPECT_FALSE(a->m_masksPerFrame);
  EXPECT_EQ(a->GetCollisionMask(3), a->GetCollisionMask(0));
  EXPECT_TRUE(b->m_masksPerFrame);
  for (int f = 0; f < 4; f++) EXPECT_EQ(b->GetCollisionMask(f)[0], 0xA0 + f);
  EXPECT_EQ(b->GetCollisionMask(-1)[0], 0xA3);  // -1 is the last frame
}

TEST_F(SpriteChunkTest, NineSliceRecordAndEmptySlot) {
  packer::SpriteDesc s = Bitmap("vdk_spr_panel", 32, 32, 1);
  packer::SpriteNineSliceDesc n;
  n.left = 8, n.top = 7, n.right = 6, n.bottom = 5;
  n.tileMode[4] = 4;
  s.nineSlice = n;
  packer::SpriteDesc gap;
  gap.present = false;
  auto image = Pack({gap, s}, Items(1, 32, 32));
  ASSERT_TRUE(Load(image));
  EXPECT_FALSE(Sprite_Exists(0));
  EXPECT_STREQ(Sprite_GetName(0), "<undefined>");
  EXPECT_EQ(Sprite_DataFileCount(), 2);
  CSprite* sp = Sprite_Get(1);
  ASSERT_TRUE(sp->m_nineSlice);
  EXPECT_EQ(sp->m_nineSlice->left, 8);
  EXPECT_EQ(sp->m_nineSlice->top, 7);
  EXPECT_EQ(sp->m_nineSlice->right, 6);
  EXPECT_EQ(sp->m_nineSlice->bottom, 5);
  EXPECT_TRUE(sp->m_nineSlice->enabled);
  EXPECT_EQ(sp->m_nineSlice->tileMode[4], 4);
  EXPECT_TRUE(sp->m_nineSlice->Dirty());
  EXPECT_TRUE(Sprite_NineSliceOn(sp));
}

TEST_F(SpriteChunkTest, VectorAndSkeletalPayloadsAreKeptAsRecords) {
  packer::SpriteDesc svg = Bitmap("vdk_spr_svg", 16, 16, 1);
  svg.type = 3, svg.vectorWord = 1, svg.payload = {9, 8, 7, 6};
  packer::SpriteDesc swf = Bitmap("vdk_spr_swf", 16, 16, 0);
  swf.type = 1, swf.vectorWord = 3, swf.payload = {5, 5, 5, 5};  // below 8: no entry list
  packer::SpriteDesc skel = Bitmap("vdk_spr_skel", 16, 16, 1);
  skel.type = 2, skel.payload = {3, 0, 0, 0};
  auto image = Pack({svg, swf, skel}, Items(1, 16, 16));
  ASSERT_TRUE(Load(image));
  CSprite* a = Sprite_Get(0);
  EXPECT_EQ(a->m_type, SPRITE_SVG);
  EXPECT_EQ(a->m_numFrames, 0);
  EXPECT_EQ(a->m_tpes.size(), 1u);
  ASSERT_NE(a->m_vectorPayload.data, nullptr);
  EXPECT_EQ(a->m_vectorPayload.data[0], 9);
  EXPECT_EQ(a->m_vectorPayload.word, 1);
  EXPECT_EQ(a->GetTexture(0), -1);
  CSprite* b = Sprite_Get(1);
  EXPECT_TRUE(b->m_tpes.empty());
  EXPECT_EQ(b->m_vectorPayload.data[0], 5);
  CSprite* c = Sprite_Get(2);
  EXPECT_EQ(c->m_numFrames, kSkeletalFrameCount);
  EXPECT_EQ(c->m_skeletonPayload.data[0], 3);
}

TEST_F(SpriteChunkTest, ExtremeSizesStayInRange) {
  packer::SpriteDesc s = Bitmap("vdk_spr_wide", 2147483647, 4, 0);
  s.frames = {-1};
  s.xorigin = -2147483647 - 1;
  s.bboxLeft = -2147483647 - 1, s.bboxRight = 2147483647;
  auto image = Pack({s});
  ASSERT_TRUE(Load(image));
  CSprite* sp = Sprite_Get(0);
  EXPECT_EQ(sp->m_cullRadius, 2147483647);
  EXPECT_EQ(sp->GetCollisionMask(0), nullptr);
  // Far outside the box in y: answered without reading the mask.
  EXPECT_FALSE(sp->PointInMask(1e30f, 100, reinterpret_cast<const uint8_t*>("\xFF"), 1, 1, false));
}

TEST_F(SpriteChunkTest, DamagedEntriesAreRefused) {
  // A mask block shorter than the box needs: 16 rows x 2 bytes = 32, 31 given,
  // at the very end of the file (no page items, so nothing follows it).
  packer::SpriteDesc s = Bitmap("vdk_spr_short", 16, 16, 0);
  s.frames = {-1};
  s.masks.push_back(std::vector<uint8_t>(31, 0xFF));
  auto image = Pack({s});
  uint32_t size = 0;
  size_t body = FindChunk(image, "SPRT", &size);
  ASSERT_EQ(body + size, image.size());
  image.resize(image.size() - 1);  // the alignment byte after the block
  ChunkView v = View(image, "SPRT");
  v.size = uint32_t(image.size() - body);
  v.imageSize = uint32_t(image.size());
  EXPECT_FALSE(Sprite_Load(v));
  // The same entry with the whole block loads.
  s.masks[0].push_back(0xFF);
  auto whole = Pack({s});
  EXPECT_TRUE(Sprite_Load(View(whole, "SPRT")));
  EXPECT_EQ(Sprite_Get(0)->GetCollisionMask(0)[31], 0xFF);

  // A frame count that runs past the chunk.
  packer::SpriteDesc big = Bitmap("vdk_spr_big", 4, 4, 1);
  auto image2 = Pack({big}, Items(1, 4, 4));
  ChunkView v2 = View(image2, "SPRT");
  uint32_t entry = Le32(v2.body + 4);
  // Versioned layout: frame count at 0x4C + 8 of a version-3 entry.
  uint8_t* count = image2.data() + entry + 0x54;
  ASSERT_EQ(Le32(count), 1u);
  count[3] = 0x7F;
  EXPECT_FALSE(Sprite_Load(v2));

  // A page-item offset outside the file.
  auto image3 = Pack({big}, Items(1, 4, 4));
  ChunkView v3 = View(image3, "SPRT");
  uint8_t* tpe = image3.data() + Le32(v3.body + 4) + 0x58;
  tpe[3] = 0x7F;
  EXPECT_FALSE(Sprite_Load(v3));
}

}  // namespace
