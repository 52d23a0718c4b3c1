// The sprite table and run-time creation: files from the bundle, data URIs,
// URL loads through the transport seam and their completion event, failed
// loads giving their slot back, deletion, duplication and assignment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/base64.h"
#include "core/builtin_variables.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/runner_state.h"
#include "corelib/ds_map.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "gfx/image_decode.h"
#include "gfx/image_fixtures.h"
#include "io/io_fixture.h"
#include "rooms/room.h"

namespace {

// A w x h RGBA PNG: opaque red except the columns listed as transparent.
std::vector<uint8_t> StripPng(int w, int h, std::vector<int> clearColumns = {}) {
  std::vector<std::vector<uint8_t>> rows;
  rows.resize(size_t(h));
  for (auto& row : rows)
    for (int x = 0; x < w; x++) {
      bool clear = std::find(clearColumns.begin(), clearColumns.end(), x) != clearColumns.end();
      row.insert(row.end(), {255, 0, 0, uint8_t(clear ? 0 : 255)});
    }
  return fixture::Png(w, h, rows, fixture::PngOptions{});
}

std::string DataUri(const std::vector<uint8_t>& bytes) {
  std::vector<char> text(size_t(Base64_EncodedBufferSize(int64_t(bytes.size()))));
  EXPECT_TRUE(base64_encode(bytes.data(), int64_t(bytes.size()), text.data(), int64_t(text.size())));
  return std::string("data:image/png;base64,") + text.data();
}

// The transport double: keeps what it was asked to fetch.
std::string g_fetchedUrl;
std::unique_ptr<SpriteUrlRecord> g_fetchedRecord;
bool FakeFetch(const char* url, std::unique_ptr<SpriteUrlRecord> record) {
  g_fetchedUrl = url;
  g_fetchedRecord = std::move(record);
  return true;
}

class SpriteTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Image_RegisterDecoders();
    Sprite_Reset();
  }
  void TearDown() override {
    Sprite_FreeAll();
    Sprite_SetUrlFetcher(nullptr);
  }
};

TEST_F(SpriteTableTest, DataUriStripIsCutIntoFrames) {
  // 96 x 32 in five frames: 19 wide each, the last column never used.
  int index = Sprite_Add(DataUri(StripPng(96, 32)).c_str(), 5, false, false, false, 3, 4);
  ASSERT_GE(index, 0);
  CSprite* s = Sprite_Get(index);
  EXPECT_EQ(s->m_numFrames, 5);
  EXPECT_EQ(s->m_width, 19);
  EXPECT_EQ(s->m_height, 32);
  EXPECT_EQ(s->m_xorigin, 3);
  EXPECT_EQ(s->m_collisionKind, COLLISION_RECTANGLE);
  EXPECT_EQ(s->m_bitmaps.size(), 5u);
  char expected[32];
  std::snprintf(expected, sizeof expected, "__newsprite%d", index);
  EXPECT_STREQ(Sprite_GetName(index), expected);
  EXPECT_EQ(Sprite_Find(expected), index);
  EXPECT_STREQ(s->m_name, expected);
}

TEST_F(SpriteTableTest, FailedLoadsGiveTheirSlotBack) {
  int first = Sprite_CreateNew("vdk_spr_first");
  EXPECT_EQ(Sprite_Add("vdk_no_such_file.png", 1, false, false, false, 0, 0), -1);
  EXPECT_EQ(Sprite_Add("data:image/png;base64,AAAA", 1, false, false, false, 0, 0), -1);  // not an image
  EXPECT_EQ(Sprite_Add("data:image/png;base64,", 1, false, false, false, 0, 0), -1);
  EXPECT_EQ(Sprite_Add(nullptr, 1, false, false, false, 0, 0), -1);
  EXPECT_EQ(Sprite_Count(), first + 1);
  // An image whose sides exceed the decoders' limit is refused, not half built.
  std::vector<uint8_t> huge = StripPng(1, 1);
  // Patch the header's width to 100000 (big-endian at byte 16); the CRC no
  // longer matches either, and both refuse it.
  huge[16] = 0, huge[17] = 1, huge[18] = 0x86, huge[19] = 0xA0;
  EXPECT_EQ(Sprite_Add(DataUri(huge).c_str(), 1, false, false, false, 0, 0), -1);
  EXPECT_EQ(Sprite_Count(), first + 1);
  EXPECT_EQ(Sprite_CreateNew(nullptr), first + 1);
}

TEST_F(SpriteTableTest, BundleFileLoadsAndRemovesItsBackground) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("vdk_sprite_table_" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path old = fs::current_path();
  fs::current_path(dir);
  // Bottom-left pixel's colour is the key: a white border around a blue dot.
  std::vector<std::vector<uint8_t>> rows(4);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) {
      bool dot = x == 1 && y == 2;
      rows[size_t(y)].insert(rows[size_t(y)].end(), {uint8_t(dot ? 0 : 255), uint8_t(dot ? 0 : 255), 255, 255});
    }
  std::vector<uint8_t> png = fixture::Png(4, 4, rows, fixture::PngOptions{});
  FILE* f = std::fopen("vdk_dot.png", "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(png.data(), 1, png.size(), f);
  std::fclose(f);
  int index = Sprite_Add("vdk_dot.png", 1, false, true, false, 0, 0);
  fs::current_path(old);
  fs::remove_all(dir);
  ASSERT_GE(index, 0);
  CSprite* s = Sprite_Get(index);
  // Background removed: only the dot is visible, so the box is that pixel.
  EXPECT_EQ(s->m_bbox.left, 1.0f);
  EXPECT_EQ(s->m_bbox.right, 1.0f);
  EXPECT_EQ(s->m_bbox.top, 2.0f);
  EXPECT_EQ(s->m_bbox.bottom, 2.0f);
  EXPECT_EQ(s->m_bitmaps[0]->Alpha(0, 0), 0);
  EXPECT_EQ(s->m_bitmaps[0]->Alpha(1, 2), 255);
}

TEST_F(SpriteTableTest, UrlLoadsGoThroughTheTransportAndPostTheirEvent) {
  // Without a transport the load cannot start.
  EXPECT_EQ(Sprite_Add("https://127.0.0.1/vdk.png", 1, false, false, false, 0, 0), -1);
  Sprite_SetUrlFetcher(FakeFetch);
  int index = Sprite_Add("https://127.0.0.1/vdk.png", 2, true, false, true, 1, 2);
  ASSERT_GE(index, 0);
  EXPECT_EQ(g_fetchedUrl, "https://127.0.0.1/vdk.png");
  ASSERT_TRUE(g_fetchedRecord);
  EXPECT_EQ(g_fetchedRecord->spriteIndex, index);
  EXPECT_EQ(g_fetchedRecord->frames, 2);
  EXPECT_EQ(g_fetchedRecord->flags, 1u | 4u);
  // Until the body arrives the sprite is an empty 1 x 1.
  EXPECT_EQ(Sprite_Get(index)->m_numFrames, 0);
  EXPECT_EQ(Sprite_Get(index)->m_width, 1);

  iotest::InstallMapHooks();
  std::vector<uint8_t> png = StripPng(8, 4);
  // Instances of the running room that collide with the sprite (as sprite,
  // or as mask while deactivated) learn that their boxes are stale; one
  // whose mask is another sprite does not.
  CRoom room;
  Room_Table().current = &room;
  CInstance* bySprite = new CInstance(0, 0, 100001, -1, false);
  CInstance* byMask = new CInstance(0, 0, 100002, -1, false);
  CInstance* other = new CInstance(0, 0, 100003, -1, false);
  for (CInstance* i : {bySprite, byMask, other}) {
    InstanceMap_Add(i);
    i->instFlags &= ~kInstFlagBBoxDirty;
  }
  bySprite->sprite_index = index;
  byMask->sprite_index = index + 1, byMask->mask_index = index;
  other->sprite_index = index, other->mask_index = index + 1;
  room.firstActive = bySprite;
  bySprite->roomNext = other;
  room.firstDeactivated = byMask;
  int32_t map = -1;
  EXPECT_EQ(Sprite_AddUrlCompletion(g_fetchedUrl.c_str(), 200, png.data(), int32_t(png.size()), *g_fetchedRecord,
                                    &map),
            60);
  EXPECT_NE(bySprite->instFlags & kInstFlagBBoxDirty, 0u);
  EXPECT_NE(byMask->instFlags & kInstFlagBBoxDirty, 0u);
  EXPECT_EQ(other->instFlags & kInstFlagBBoxDirty, 0u);
  room.firstActive = room.firstDeactivated = nullptr;
  for (CInstance* i : {bySprite, byMask, other}) i->roomNext = nullptr;
  Room_Table().current = nullptr;
  Instance_DeleteAll();
  ASSERT_GE(map, 0);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(iotest::Maps()[map], (Pairs{{"filename", "https://127.0.0.1/vdk.png"},
                                        {"id", std::to_string(index)},
                                        {"http_status", "200"},
                                        {"status", "0"}}));
  CSprite* s = Sprite_Get(index);
  EXPECT_EQ(s->m_numFrames, 2);
  EXPECT_EQ(s->m_width, 4);
  EXPECT_EQ(s->m_xorigin, 1);
  EXPECT_EQ(s->m_index, index);
  EXPECT_EQ(s->m_collisionKind, COLLISION_PRECISE);
  // An empty body: status -1, the sprite untouched.
  int32_t map2 = -1;
  Sprite_AddUrlCompletion(g_fetchedUrl.c_str(), 404, nullptr, 0, *g_fetchedRecord, &map2);
  ASSERT_GE(map2, 0);
  EXPECT_EQ(iotest::Maps()[map2][2].second, "404");
  EXPECT_EQ(iotest::Maps()[map2][3].second, "-1");
  // An error page has a body but is no image: a failure, and nothing decoded.
  const std::string page = "<html><body>Not Found</body></html>";
  int32_t map3 = -1;
  Sprite_AddUrlCompletion(g_fetchedUrl.c_str(), 404, reinterpret_cast<const uint8_t*>(page.data()),
                          int32_t(page.size()), *g_fetchedRecord, &map3);
  ASSERT_GE(map3, 0);
  EXPECT_EQ(iotest::Maps()[map3][2].second, "404");
  EXPECT_EQ(iotest::Maps()[map3][3].second, "-1");
  Async_SetMapHooks({});
  EXPECT_EQ(Sprite_Get(index)->m_numFrames, 2);
}

TEST_F(SpriteTableTest, DeleteDuplicateAndAssign) {
  int a = Sprite_Add(DataUri(StripPng(8, 4, {0})).c_str(), 2, true, false, false, 0, 0);
  ASSERT_GE(a, 0);
  auto n = std::make_shared<CNineSliceData>();
  n->left = 2;
  n->enabled = true;
  Sprite_SetNineSlice(Sprite_Get(a), n);
  int copy = Sprite_Duplicate(a);
  ASSERT_GT(copy, a);
  CSprite* c = Sprite_Get(copy);
  EXPECT_EQ(c->m_numFrames, 2);
  EXPECT_EQ(c->m_width, 4);
  EXPECT_NE(c->m_bitmaps[0].get(), Sprite_Get(a)->m_bitmaps[0].get());
  ASSERT_TRUE(c->m_nineSlice);
  EXPECT_NE(c->m_nineSlice.get(), n.get());  // its own settings
  EXPECT_EQ(c->m_nineSlice->left, 2);
  EXPECT_EQ(c->m_index, copy);

  std::string name = Sprite_GetName(a);
  EXPECT_TRUE(Sprite_Delete(a));
  EXPECT_FALSE(Sprite_Delete(a));
  EXPECT_STREQ(Sprite_GetName(a), "<undefined>");
  EXPECT_EQ(Sprite_Find(name.c_str()), -1);
  EXPECT_EQ(Sprite_Count(), copy + 1);  // the table keeps its length
  EXPECT_EQ(Sprite_Duplicate(a), -1);

  // Assign into the emptied slot makes a sprite there.
  EXPECT_TRUE(Sprite_Assign(a, copy));
  ASSERT_TRUE(Sprite_Exists(a));
  EXPECT_EQ(Sprite_Get(a)->m_numFrames, 2);
  EXPECT_FALSE(Sprite_Assign(copy, 9999));
  // Assigning a sprite to itself keeps it whole.
  EXPECT_TRUE(Sprite_Assign(copy, copy));
  EXPECT_EQ(Sprite_Get(copy)->m_numFrames, 2);
  std::vector<int32_t> live;
  Sprite_ListIndices(&live);
  EXPECT_EQ(Sprite_CountLive(), int32_t(live.size()));
}

TEST_F(SpriteTableTest, InstallFillsTheVariableHooks) {
  BuiltinVariableHooks saved = Variable_BuiltIn_Hooks();
  Sprite_Install();
  int index = Sprite_Add(DataUri(StripPng(6, 3)).c_str(), 2, false, false, false, 1, 2);
  ASSERT_GE(index, 0);
  const BuiltinVariableHooks& hooks = Variable_BuiltIn_Hooks();
  ASSERT_NE(hooks.spriteInfo, nullptr);
  BuiltinSpriteInfo info;
  ASSERT_TRUE(hooks.spriteInfo(nullptr, index, &info));
  EXPECT_EQ(info.width, 3.0f);
  EXPECT_EQ(info.height, 3.0f);
  EXPECT_EQ(info.xorigin, 1.0f);
  EXPECT_EQ(info.frameCount, 2.0f);
  EXPECT_FALSE(hooks.spriteInfo(nullptr, index + 1, &info));
  int32_t size = 0;
  void* const* slots = hooks.spriteTable(&size);
  ASSERT_EQ(size, index + 1);
  EXPECT_EQ(slots[index], Sprite_Get(index));
  Sprite_Delete(index);
  slots = hooks.spriteTable(&size);
  EXPECT_EQ(slots[index], nullptr);
  Variable_BuiltIn_SetHooks(saved);
}

TEST_F(SpriteTableTest, DataUriPayloads) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(Sprite_DecodeDataUri("data:,a%41%zz", &out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "aA%zz");
  EXPECT_TRUE(Sprite_DecodeDataUri("data:text/plain;base64,aGk=", &out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "hi");
  EXPECT_FALSE(Sprite_DecodeDataUri("data:no-comma", &out));
  EXPECT_FALSE(Sprite_DecodeDataUri("file:,x", &out));
}

}  // namespace
