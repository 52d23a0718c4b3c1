// Skeletal sprite payloads: page textures from the sprite's frames, the
// scrambled texts, the queries on the data, and damaged payloads refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drawing/skeleton_sprite_data.h"
#include "drawing/sprite.h"
#include "gfx/texture_table.h"
#include "support/skeleton_fixture.h"

namespace {

// Both skins give body a torso, and each adds one name of its own. The path chooses the atlas
// region: belly draws from torso, and armour from plate. The slot hand has no attachment in either
// skin.
const char* kJson = R"({"bones": [{"name": "root"}],
  "slots": [{"name": "body", "bone": "root", "attachment": "torso"}, {"name": "hand", "bone": "root"}],
  "skins": [{"name": "default", "attachments": {"body": {"torso": {}, "belly": {"path": "torso"}}}},
            {"name": "armour", "attachments": {"body": {"torso": {}, "armour": {"path": "plate"}}}}]})";

// Builds an atlas with one region per page and a blank line between pages; Atlas(2) has torso on
// page0.png and plate on page1.png. At most three pages, as there are three region names. The JSON
// uses torso and plate, so it needs two.
std::string Atlas(int pages) {
  std::string s;
  const char* regions[] = {"torso", "plate", "spare"};
  for (int i = 0; i < pages; ++i)
    s += std::string(i ? "\n" : "") + "page" + std::to_string(i) + ".png\nsize:64,64\n" + regions[i] + "\nbounds:0,0,8,8\n";
  return s;
}

// One texture entry per given texture, with pointers to them. The vector gets its full size in the
// constructor and must not grow, or the pointers would dangle; a copy would still point into the
// original.
struct Frames {
  std::vector<TPE> tpes;
  std::vector<TPE*> ptrs;
  explicit Frames(std::vector<int> textures) : tpes(textures.size()) {
    for (size_t i = 0; i < textures.size(); ++i) {
      std::memset(&tpes[i], 0, sizeof(TPE));
      tpes[i].x = static_cast<int16_t>(40 * i);  // anywhere on its page: only the texture counts
      TPE_SetTexture(&tpes[i], textures[i]);
      ptrs.push_back(&tpes[i]);
    }
  }
};

using skeletontest::LoadPayload;
using skeletontest::Payload;
using skeletontest::PayloadRecord;

TEST(SkeletonSpriteData, PagesTakeTheFramesTexturesAndSurplusPagesReuseTheLast) {
  Frames frames({7, 9});
  CSkeletonSpriteData data;
  ASSERT_TRUE(LoadPayload(data, Payload(kJson, Atlas(3), {{128, 64}, {256, 32}}), frames.ptrs)) << data.Error();
  ASSERT_TRUE(data.IsValid());
  EXPECT_EQ(data.GetAtlasPageCount(), 3);
  EXPECT_EQ(data.GetAtlasTexture(0), 7);
  EXPECT_EQ(data.GetAtlasTexture(1), 9);
  EXPECT_EQ(data.GetAtlasTexture(2), 9);
  // The size comes from the payload's page record, the last one again for the surplus page, and
  // not from the 64 x 64 in the atlas text.
  EXPECT_EQ(data.Atlas()->pages[2].width, 256);
  EXPECT_EQ(data.Atlas()->pages[2].height, 32);
  EXPECT_EQ(data.GetAtlasTexture(5), 7);   // past the end: the first page
  EXPECT_EQ(data.GetAtlasTexture(-1), 7);
  // Atlas() writes no pma entry, and without one the page counts as not premultiplied.
  EXPECT_FALSE(data.IsPremultiplied());
}

TEST(SkeletonSpriteData, OtherSeedsAndOldVersionsRead) {
  for (int version : {0, 1, 2}) {
    for (uint8_t seed : {uint8_t(0x5B), uint8_t(0x00), uint8_t(0xC4)}) {
      Frames frames({3, 4});
      // Versions below 2 hold a single page, so both regions have to share it.
      packer::SkeletonPayloadDesc d = Payload(
          kJson, version >= 2 ? Atlas(2) : "one.png\nsize:64,64\ntorso\nbounds:0,0,8,8\nplate\nbounds:8,0,8,8\n",
          {{64, 64}, {64, 64}});
      d.version = version;
      d.seed = seed;
      CSkeletonSpriteData data;
      EXPECT_TRUE(LoadPayload(data, d, frames.ptrs)) << version << " " << int(seed) << data.Error();
      if (version >= 2) { EXPECT_EQ(data.GetAtlasTexture(1), 4); }
      else EXPECT_EQ(data.GetAtlasTexture(0), -1);  // one-page versions carry no frame texture
    }
  }
}

// Names are gathered over both skins: torso is in each but listed once. They are attachment names,
// not paths, so plate is absent. An unknown slot gives an empty list, just like one without
// attachments.
TEST(SkeletonSpriteData, SlotAttachmentNamesAreSortedAndListedOnce) {
  Frames frames({1, 2});
  CSkeletonSpriteData data;
  ASSERT_TRUE(LoadPayload(data, Payload(kJson, Atlas(2), {{64, 64}, {64, 64}}), frames.ptrs)) << data.Error();
  EXPECT_EQ(data.GetSlotAttachmentNames("body"), (std::vector<std::string>{"armour", "belly", "torso"}));
  EXPECT_TRUE(data.GetSlotAttachmentNames("hand").empty());
  EXPECT_TRUE(data.GetSlotAttachmentNames("tail").empty());
}

TEST(SkeletonSpriteData, DamagedPayloadsLeaveNoSkeleton) {
  auto base = packer::SkeletonPayload_Write(Payload(kJson, Atlas(2), {{64, 64}, {64, 64}}));
  // Takes the bytes by value and returns the changed copy, so base stays good for each row and
  // calls can be nested. The offsets used are 0 for the version, 8 and 12 for the JSON and atlas
  // lengths, and 16 for the page count.
  auto setU32 = [](std::vector<uint8_t> b, size_t at, uint32_t v) {
    std::memcpy(&b[at], &v, 4);
    return b;
  };
  // The length 0xFFFFFFF0 wraps to a small number when 16 or more is added in 32 bits, so a bounds
  // check done by such a sum would let it through.
  struct Case {
    const char* why;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"version 4", setU32(base, 0, 4)},
      {"header cut short", std::vector<uint8_t>(base.begin(), base.begin() + 10)},
      {"JSON longer than the file", setU32(base, 8, 0xFFFFFFF0u)},
      {"atlas longer than the file", setU32(base, 12, uint32_t(base.size()))},
      {"page list longer than the file", setU32(base, 16, 0x20000000u)},
      {"page records cut", std::vector<uint8_t>(base.begin(), base.end() - 4)},
      {"JSON bytes damaged", [&] { auto b = base; b[30] ^= 0x55; return b; }()},
      {"empty texts", setU32(setU32(base, 8, 0), 12, 0)},
  };
  // These frames are good, so a refusal can only come from the bytes.
  Frames frames({1, 2});
  for (const Case& c : cases) {
    CSkeletonSpriteData data;
    EXPECT_FALSE(data.LoadFromChunkData(PayloadRecord(c.bytes), frames.ptrs)) << c.why;
    EXPECT_FALSE(data.IsValid()) << c.why;
    EXPECT_FALSE(data.Error().empty()) << c.why;
    // Although frames were given, no texture may remain; the fallback to the first page has no
    // page to use.
    EXPECT_EQ(data.GetAtlasTexture(0), -1) << c.why;
  }
}

}  // namespace
