// The background (tile set) table read from a packer-built BGND chunk: entry
// fields by format version, the sizes from the texture-page item, lookups,
// deletion, and damaged chunks refused.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gfx/texture_table.h"
#include "packer/background_chunk.h"
#include "packer/data_file.h"
#include "rooms/background.h"

namespace {

// Walks the chunks from offset 8, just past the container's own header. A chunk is a 4-byte tag, a
// 4-byte size s and s bytes of body, so a chunk at 8 with a 20-byte body puts the next tag at 36.
// The result points into image and is valid only as long as that storage is; size is written only
// when the tag is found, and an absent tag gives null.
const uint8_t* FindChunk(const std::vector<uint8_t>& image, const char* tag, uint32_t* size) {
  size_t at = 8;
  while (at + 8 <= image.size()) {
    uint32_t s;
    std::memcpy(&s, &image[at + 4], 4);
    if (std::memcmp(&image[at], tag, 4) == 0) {
      *size = s;
      return &image[at + 8];
    }
    at += 8 + static_cast<size_t>(s);
  }
  return nullptr;
}

class BackgroundTest : public ::testing::Test {
 protected:
  void TearDown() override { BackgroundTable_Free(); }

  // Both packer calls get the same pages object, so a background with pageItem 0 resolves to the
  // single 48 x 16 item made here. The packed image is kept in the member because body points into
  // it, so image must stay unchanged while body is in use.
  bool Pack(const std::vector<packer::BackgroundDesc>& backgrounds) {
    packer::DataFile file;
    file.AddChunk("GEN8");
    auto pages = std::make_shared<packer::SpritePageItems>();
    packer::TexturePageItemDesc item;
    item.width = 48, item.height = 16, item.boundWidth = 48, item.boundHeight = 16;
    pages->items = {item};
    EXPECT_TRUE(packer::Chunk_AddBackgrounds(file, backgrounds, pages));
    EXPECT_TRUE(packer::Chunk_AddSpritePageItems(file, pages));
    file.AddChunk("STRG");
    packer::PackResult packed = file.Build();
    EXPECT_TRUE(packed.Ok()) << packed.error;
    image = packed.image;
    body = FindChunk(image, "BGND", &size);
    return body != nullptr;
  }
  // The whole image goes along with the chunk body because the entry offsets in the body count
  // from the start of the image.
  bool Load() { return Background_LoadChunk(body, size, image.data(), uint32_t(image.size())); }

  std::vector<uint8_t> image;
  const uint8_t* body = nullptr;
  uint32_t size = 0;
};

// The frame list holds tileCount x framesPerTile = 3 x 2 = 6 values. Separation, border and mask
// sprite differ from one another, so a reader that swaps two of them fails.
packer::BackgroundDesc TileSet() {
  packer::BackgroundDesc b;
  b.name = "vdk_ts_ground";
  b.pageItem = 0;
  b.smooth = true;
  b.tileWidth = 16, b.tileHeight = 16, b.columns = 3, b.framesPerTile = 2, b.tileCount = 3;
  b.separationX = 1, b.borderY = 2, b.maskSprite = 4;
  b.frameLength = 100000;
  b.frames = {0, 0, 1, 2, 2, 1};
  return b;
}

}  // namespace

TEST_F(BackgroundTest, EntriesReadByFormatVersion) {
  packer::BackgroundDesc old;
  old.name = "vdk_bg_old";
  old.version = 1;
  old.transparent = true;
  packer::BackgroundDesc empty;
  empty.present = false;
  ASSERT_TRUE(Pack({TileSet(), empty, old}));
  ASSERT_TRUE(Load());
  // The absent middle entry keeps its slot, which is why the version 1 entry is found at index 2.
  ASSERT_EQ(BackgroundTable_Count(), 3);

  CBackground* ts = Background_Get(0);
  ASSERT_NE(ts, nullptr);
  EXPECT_EQ(ts->GetWidth(), 48);
  EXPECT_EQ(ts->GetHeight(), 16);
  EXPECT_TRUE(ts->smooth);
  EXPECT_EQ(ts->tileWidth, 16);
  EXPECT_EQ(ts->tileColumns, 3);
  EXPECT_EQ(ts->tileSeparationX, 1);
  EXPECT_EQ(ts->tileBorderY, 2);
  EXPECT_EQ(ts->framesPerTile, 2);
  EXPECT_EQ(ts->tileCount, 3);
  EXPECT_EQ(ts->maskSprite, 4);
  EXPECT_EQ(ts->frameLength, 100000);
  ASSERT_NE(ts->tileFrames, nullptr);
  EXPECT_EQ(ts->tileFrames[3], 2u);
  EXPECT_NE(ts->GetTexture(), intptr_t(-1));  // the page entry

  CBackground* o = Background_Get(2);
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(o->transparent);
  // A version 1 entry leaves the tile fields at their defaults: sizes and counts 0, mask sprite
  // -1.
  EXPECT_EQ(o->tileWidth, 0);
  EXPECT_EQ(o->tileCount, 0);
  EXPECT_EQ(o->maskSprite, -1);
  EXPECT_EQ(o->GetWidth(), 0);  // no page entry
  EXPECT_EQ(o->GetTexture(), intptr_t(-1));
}

TEST_F(BackgroundTest, LookupsAndDeletion) {
  packer::BackgroundDesc empty;
  empty.present = false;
  ASSERT_TRUE(Pack({TileSet(), empty}));
  ASSERT_TRUE(Load());
  EXPECT_STREQ(Background_GetName(0), "vdk_ts_ground");
  EXPECT_STREQ(Background_GetName(1), "<undefined>");
  EXPECT_STREQ(Background_GetName(-1), "<undefined>");
  EXPECT_EQ(Background_FindByName("vdk_ts_ground"), 0);
  EXPECT_EQ(Background_FindByName("VDK_TS_GROUND"), -1);
  EXPECT_FALSE(Background_Exists(1));
  EXPECT_EQ(Background_Get(5), nullptr);
  std::vector<int32_t> ids;
  BackgroundTable_ListIds(ids);
  EXPECT_EQ(ids, std::vector<int32_t>({0}));
  EXPECT_TRUE(Background_Delete(0));
  EXPECT_FALSE(Background_Exists(0));
  EXPECT_EQ(Background_Get(0), nullptr);
  // Deletion empties the slot without shrinking the table, so other indices stay put; a second
  // delete finds nothing and returns false.
  EXPECT_EQ(BackgroundTable_Count(), 2);
  EXPECT_FALSE(Background_Delete(0));
}

TEST_F(BackgroundTest, DamagedChunksAreRefusedAndLeaveTheTableEmpty) {
  ASSERT_TRUE(Pack({TileSet()}));
  // A count larger than the offsets that follow.
  std::vector<uint8_t> copy = image;
  // The body's offset is the same in each copy: the count sits at this offset and the first entry
  // offset 4 bytes on. The damage goes into copies so that the last load can use the original.
  uint32_t at = uint32_t(body - image.data());
  uint32_t big = 1000;
  std::memcpy(&copy[at], &big, 4);
  EXPECT_FALSE(Background_LoadChunk(copy.data() + at, size, copy.data(), uint32_t(copy.size())));
  EXPECT_EQ(BackgroundTable_Count(), 0);
  // An entry offset outside the image.
  copy = image;
  uint32_t outside = uint32_t(copy.size()) + 64;
  std::memcpy(&copy[at + 4], &outside, 4);
  EXPECT_FALSE(Background_LoadChunk(copy.data() + at, size, copy.data(), uint32_t(copy.size())));
  EXPECT_EQ(BackgroundTable_Count(), 0);
  // A tile count whose frame table runs past the image.
  copy = image;
  uint32_t entry;
  std::memcpy(&entry, &copy[at + 4], 4);
  // With 2 frames a tile this asks for 0x20000000 frame values, far more than the image holds.
  int32_t many = 0x10000000;
  std::memcpy(&copy[entry + 0x38], &many, 4);
  EXPECT_FALSE(Background_LoadChunk(copy.data() + at, size, copy.data(), uint32_t(copy.size())));
  EXPECT_EQ(BackgroundTable_Count(), 0);
  // The undamaged chunk still loads.
  EXPECT_TRUE(Load());
  EXPECT_EQ(BackgroundTable_Count(), 1);
}
