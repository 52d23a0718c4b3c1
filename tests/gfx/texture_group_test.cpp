// Texture groups and embedded images read from packer-built chunks: group
// fields and lists, lookups, the page-to-texture remapping and group
// assignment, the loaded and fetched flags, versions that are skipped and
// damaged chunks that are refused.
#include "gfx/texture_group.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/console.h"
#include "corelib/buffer_table.h"
#include "gfx/frame.h"
#include "gfx/gpu_texture.h"
#include "gfx/texture_table.h"
#include "support/capture_console.h"
#include "support/headless_gpu.h"
#include "packer/data_file.h"
#include "packer/embedded_image_chunk.h"
#include "packer/texture_group_chunk.h"

namespace {

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The chunk `tag` of a packed file as its reader sees it.
ChunkView View(std::vector<uint8_t>& file, const char* tag) {
  ChunkView v{};
  v.image = file.data();
  v.imageSize = uint32_t(file.size());
  for (size_t at = 8; at + 8 <= file.size(); at += 8 + Le32(&file[at + 4])) {
    if (std::memcmp(&file[at], tag, 4) != 0) continue;
    v.tag = Le32(&file[at]);
    v.body = file.data() + at + 8;
    v.size = Le32(&file[at + 4]);
    break;
  }
  return v;
}

std::vector<uint8_t> PackGroups(const std::vector<packer::TextureGroupDesc>& groups, int32_t version = 1) {
  packer::DataFile file;
  EXPECT_TRUE(file.AddChunk("STRG"));
  EXPECT_TRUE(packer::Chunk_AddTextureGroups(file, groups, version));
  packer::PackResult packed = file.Build();
  EXPECT_TRUE(packed.Ok()) << packed.error;
  return packed.image;
}

std::vector<packer::TextureGroupDesc> TwoGroups() {
  packer::TextureGroupDesc pictures;
  pictures.name = "pictures";
  pictures.directory = "gfx";
  pictures.textures = {0, 2};
  pictures.sprites = {1, 3};
  pictures.fonts = {4};
  packer::TextureGroupDesc lazy;
  lazy.name = "__QZ__lazy";
  lazy.loadType = kTextureGroupDynamic;
  lazy.extension = ".qztex";
  lazy.textures = {1, 2};
  lazy.tilesets = {7};
  return {pictures, lazy};
}

class TextureGroupTest : public ::testing::Test {
 protected:
  void TearDown() override {
    TextureGroup_Reset();
    EmbeddedImage_Reset();
    GR_Texture_FreeAll();
  }
  // A 1 x 1 texture entry of the table.
  static int Texture() {
    const uint8_t pixel[4] = {1, 2, 3, 4};
    return GR_Texture_CreateFromPixels(1, 1, pixel, 4, 6, 0);
  }
};

TEST_F(TextureGroupTest, GroupsReadWithTheirListsAndAreFoundByName) {
  std::vector<uint8_t> file = PackGroups(TwoGroups());
  ASSERT_TRUE(TextureGroup_LoadChunk(View(file, "TGIN")));
  ASSERT_EQ(TextureGroup_Count(), 2);
  TextureGroupInfo* g = TextureGroup_Get(0);
  EXPECT_STREQ(g->name, "pictures");
  EXPECT_STREQ(g->directory, "gfx");
  EXPECT_STREQ(g->extension, ".png");
  EXPECT_EQ(g->textures, (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(g->sprites, (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(g->fonts, (std::vector<int32_t>{4}));
  EXPECT_TRUE(g->inUse);
  EXPECT_TRUE(g->loaded);  // Default groups come with the file
  TextureGroupInfo* lazy = TextureGroup_Get(1);
  EXPECT_EQ(lazy->loadType, kTextureGroupDynamic);
  EXPECT_FALSE(lazy->loaded);
  EXPECT_EQ(lazy->tilesets, (std::vector<int32_t>{7}));
  EXPECT_EQ(TextureGroup_Get(2), nullptr);
  EXPECT_EQ(TextureGroup_Get(-1), nullptr);

  int32_t index = -1;
  EXPECT_EQ(TextureGroup_FindByName("PICTURES", &index), g);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(TextureGroup_FindByName("pictures2", &index), nullptr);
  EXPECT_EQ(TextureGroup_FindByName(nullptr, &index), nullptr);
  EXPECT_EQ(TextureGroup_FindByTexture(2), g);  // the first group that lists it
  EXPECT_EQ(TextureGroup_FindByTexture(1), lazy);
  EXPECT_EQ(TextureGroup_FindByTexture(9), nullptr);

  EXPECT_EQ(TextureGroup_GetStatus(0), kGroupStatusLoaded);
  EXPECT_EQ(TextureGroup_GetStatus(1), kGroupStatusUnloaded);
  EXPECT_EQ(TextureGroup_GetStatus(5), kGroupStatusUnknown);
}

TEST_F(TextureGroupTest, PagesBecomeTexturesThatKnowTheirGroup) {
  std::vector<uint8_t> file = PackGroups(TwoGroups());
  ASSERT_TRUE(TextureGroup_LoadChunk(View(file, "TGIN")));
  const int32_t map[3] = {Texture(), Texture(), Texture()};
  TextureGroup_RemapTextures(map, 3);
  TextureGroup_AssignTextures();
  EXPECT_EQ(TextureGroup_Get(0)->textures, (std::vector<int32_t>{map[0], map[2]}));
  EXPECT_EQ(TextureGroup_Get(1)->textures, (std::vector<int32_t>{map[1], map[2]}));
  EXPECT_EQ(GR_Texture_Exists(map[0])->group, 0);
  EXPECT_FALSE(GR_Texture_Exists(map[0])->onDemand);
  // Listed twice: the later group keeps it, and its name asks for on-demand loads.
  EXPECT_EQ(GR_Texture_Exists(map[2])->group, 1);
  EXPECT_TRUE(GR_Texture_Exists(map[2])->onDemand);

  // Loaded: every texture has its own GPU texture; fetched: all resident too.
  TextureGroup_UpdateLoadedFlags(1);
  EXPECT_TRUE(TextureGroup_Get(1)->loaded);
  EXPECT_FALSE(TextureGroup_Get(1)->fetched);
  EXPECT_EQ(TextureGroup_GetStatus(1), kGroupStatusLoaded);
  GR_Texture_Exists(map[1])->texture->flags |= kTexResident;
  GR_Texture_Exists(map[2])->texture->flags |= kTexResident;
  TextureGroup_UpdateLoadedFlags(1);
  EXPECT_EQ(TextureGroup_GetStatus(1), kGroupStatusFetched);
  GR_Texture_Exists(map[2])->loadError = -1;
  TextureGroup_UpdateLoadedFlags(1);
  EXPECT_TRUE(TextureGroup_Get(1)->failed);
  GR_Texture_Free(map[1]);
  TextureGroup_UpdateLoadedFlags(1);
  EXPECT_FALSE(TextureGroup_Get(1)->loaded);
  EXPECT_FALSE(TextureGroup_Get(1)->fetched);
  EXPECT_EQ(TextureGroup_GetStatus(1), kGroupStatusUnloaded);
}

TEST_F(TextureGroupTest, NewerVersionsAreSkippedAndDamagedChunksRefused) {
  std::vector<uint8_t> newer = PackGroups(TwoGroups(), 2);
  EXPECT_TRUE(TextureGroup_LoadChunk(View(newer, "TGIN")));
  EXPECT_EQ(TextureGroup_Count(), 0);

  std::vector<uint8_t> file = PackGroups(TwoGroups());
  ChunkView good = View(file, "TGIN");
  struct Case {
    const char* what;
    uint32_t at;     // body offset of the word changed
    uint32_t value;
  };
  const Case cases[] = {
      {"group record outside the file", 8, 0xFFFFFF00u},
      {"group count past the body", 4, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> damaged = file;
    ChunkView v = View(damaged, "TGIN");
    std::memcpy(v.body + c.at, &c.value, 4);
    EXPECT_FALSE(TextureGroup_LoadChunk(v));
    EXPECT_EQ(TextureGroup_Count(), 0);
  }
  // A list whose count runs past the file.
  std::vector<uint8_t> damaged = file;
  ChunkView v = View(damaged, "TGIN");
  const uint32_t record = Le32(v.body + 8);
  const uint32_t list = Le32(damaged.data() + record + 16);
  const uint32_t huge = 0x40000000u;
  std::memcpy(damaged.data() + list, &huge, 4);
  EXPECT_FALSE(TextureGroup_LoadChunk(v));
  EXPECT_TRUE(TextureGroup_LoadChunk(good));
  EXPECT_EQ(TextureGroup_Count(), 2);
}

// ---------------------------------------------------------------------------
// Groups added at run time
// ---------------------------------------------------------------------------

class RunTimeGroupTest : public TextureGroupTest {
 protected:
  void SetUp() override {
    saved = g_pDebugConsole;
    g_pDebugConsole = &console;
  }
  void TearDown() override {
    g_pDebugConsole = saved;
    TextureGroupTest::TearDown();
    Buffer_FreeAll();
  }
  // A run-time group as texturegroup_add makes it: one entry per page, each
  // page either a file or a buffer.
  int32_t AddGroup(const char* name, const std::vector<std::string>& files, const std::vector<int32_t>& buffers) {
    int32_t id = -1;
    TextureGroupInfo* g = TextureGroup_Alloc(&id);
    EXPECT_NE(g, nullptr);
    TextureGroup_SetName(g, name);
    g->loadType = kTextureGroupRunTime;
    for (size_t k = 0; k < files.size(); k++) {
      const int t = GR_Texture_AddFromBlob(nullptr, 0, false);
      GR_Texture_Exists(t)->group = id;
      g->textures.push_back(t);
      g->files.push_back(files[k]);
      TextureGroupBuffer b;
      if (k < buffers.size() && buffers[k] >= 0) { EXPECT_TRUE(TextureGroup_HoldBuffer(buffers[k], &b)); }
      g->buffers.push_back(b);
    }
    return id;
  }
  CaptureConsole console;
  tagIConsole* saved = nullptr;
};

TEST_F(RunTimeGroupTest, SlotsAreTakenAfterTheFileGroupsAndReusedLastFreedFirst) {
  std::vector<uint8_t> file = PackGroups(TwoGroups());
  ASSERT_TRUE(TextureGroup_LoadChunk(View(file, "TGIN")));
  const int32_t a = AddGroup("alpha", {"a.png"}, {});
  const int32_t b = AddGroup("beta", {"b.png"}, {});
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 3);
  EXPECT_EQ(TextureGroup_Count(), 7);  // grew by 5 once
  EXPECT_STREQ(TextureGroup_FindByName("ALPHA", nullptr)->name, "alpha");

  // Only run-time groups delete; the data file's stay.
  EXPECT_FALSE(TextureGroup_Delete(0));
  EXPECT_TRUE(TextureGroup_Get(0)->inUse);
  EXPECT_FALSE(TextureGroup_Delete(6));  // a free slot
  EXPECT_FALSE(TextureGroup_Delete(-1));

  const int32_t texture = TextureGroup_Get(a)->textures[0];
  EXPECT_TRUE(TextureGroup_Delete(a));
  EXPECT_FALSE(TextureGroup_Delete(a));
  EXPECT_EQ(TextureGroup_FindByName("alpha", nullptr), nullptr);
  EXPECT_TRUE(GR_Texture_Exists(texture) == nullptr || !GR_Texture_Exists(texture)->inUse);
  EXPECT_TRUE(TextureGroup_Delete(b));
  // Last freed first, and the name of the new group is its own.
  EXPECT_EQ(AddGroup("gamma", {"g.png"}, {}), b);
  EXPECT_EQ(AddGroup("delta", {"d.png"}, {}), a);
  EXPECT_EQ(AddGroup("epsilon", {"e.png"}, {}), 4);
  EXPECT_STREQ(TextureGroup_Get(b)->name, "gamma");
  EXPECT_EQ(TextureGroup_LiveCount(), 5);
  // Growing the table again keeps every name readable (names are owned apart
  // from the records, which move).
  for (int i = 0; i < 6; i++) AddGroup(("more" + std::to_string(i)).c_str(), {"m.png"}, {});
  EXPECT_STREQ(TextureGroup_Get(a)->name, "delta");
  EXPECT_FALSE(console.Has("still in use"));
}

TEST_F(RunTimeGroupTest, DeletingGivesBuffersBackAndCopiesAreTakenFromLiveBuffersOnly) {
  const uint8_t png[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
  const int32_t buffer = Buffer_Create(int32_t(sizeof png), 0, 1);
  std::memcpy(Buffer_Get(buffer)->m_data, png, sizeof png);
  const int32_t g = AddGroup("mixed", {"page0.png", ""}, {-1, buffer});
  const std::vector<int32_t> textures = TextureGroup_Get(g)->textures;
  EXPECT_EQ(Buffer_Get(buffer)->m_userCount, 1);
  Buffer_Get(buffer)->m_data[0] = 0;  // changed after the group took it

  std::string name;
  uint8_t* bytes = nullptr;
  int32_t size = 0;
  bool runTime = false;
  ASSERT_TRUE(TextureGroup_RunTimeSource(textures[0], &name, &bytes, &size, &runTime));
  EXPECT_TRUE(runTime);
  EXPECT_EQ(name, "page0.png");
  EXPECT_EQ(bytes, nullptr);
  ASSERT_TRUE(TextureGroup_RunTimeSource(textures[1], &name, &bytes, &size, &runTime));
  ASSERT_EQ(size, int32_t(sizeof png));
  EXPECT_EQ(std::memcmp(bytes, png, sizeof png), 0);
  delete[] bytes;

  // A texture outside any run-time group has no run-time source.
  const int other = Texture();
  EXPECT_FALSE(TextureGroup_RunTimeSource(other, &name, &bytes, &size, &runTime));
  EXPECT_FALSE(runTime);
  // Listed nowhere in its own group: no defined page, so no source.
  TextureGroup_Get(g)->textures[1] = other;
  EXPECT_FALSE(TextureGroup_RunTimeSource(textures[1], &name, &bytes, &size, &runTime));
  TextureGroup_Get(g)->textures[1] = textures[1];

  // The page outlives its buffer: a script may delete the buffer (and reuse
  // the slot) before the page loads; the page is still its bytes.
  Buffer_Free(buffer);
  const int32_t stranger = Buffer_Create(64, 0, 1);
  ASSERT_EQ(stranger, buffer);
  ASSERT_TRUE(TextureGroup_RunTimeSource(textures[1], &name, &bytes, &size, &runTime));
  ASSERT_EQ(size, int32_t(sizeof png));
  EXPECT_EQ(std::memcmp(bytes, png, sizeof png), 0);
  delete[] bytes;
  ASSERT_TRUE(TextureGroup_Delete(g));
  console.lines.clear();

  // Deleting gives a live buffer its user back; one whose count was already
  // dropped logs the underflow.
  const int32_t kept = Buffer_Create(4, 0, 1);
  ASSERT_TRUE(TextureGroup_Delete(AddGroup("kept", {""}, {kept})));
  EXPECT_EQ(Buffer_Get(kept)->m_userCount, 0);
  EXPECT_FALSE(console.Has("less than zero"));
  const int32_t second = Buffer_Create(4, 0, 1);
  const int32_t h = AddGroup("held", {""}, {second});
  Buffer_Get(second)->m_userCount = 0;
  ASSERT_TRUE(TextureGroup_Delete(h));
  EXPECT_TRUE(console.Has("Decrementing buffer ref count to less than zero"));
  EXPECT_EQ(Buffer_Get(second)->m_userCount, 0);
}

TEST_F(TextureGroupTest, EmbeddedImagesAreFoundByNameAndTheFallbackByPart) {
  auto pages = std::make_shared<packer::SpritePageItems>();
  for (int i = 0; i < 2; i++) {
    packer::TexturePageItemDesc item;
    item.x = uint16_t(10 * i), item.width = 4, item.height = 5;
    pages->items.push_back(item);
  }
  auto pack = [&](int32_t version) {
    // Labels belong to one build: each build gets its own page table.
    pages = std::make_shared<packer::SpritePageItems>(packer::SpritePageItems{pages->items, {}});
    packer::DataFile file;
    EXPECT_TRUE(file.AddChunk("STRG"));
    EXPECT_TRUE(packer::Chunk_AddSpritePageItems(file, pages));
    EXPECT_TRUE(packer::Chunk_AddEmbeddedImages(
        file, {{"vdk_star", 0}, {"vdk_fallbacktexture_main", 1}, {"vdk_blank", -1}}, pages, version));
    packer::PackResult packed = file.Build();
    EXPECT_TRUE(packed.Ok()) << packed.error;
    return packed.image;
  };
  std::vector<uint8_t> file = pack(1);
  ASSERT_TRUE(EmbeddedImage_LoadChunk(View(file, "EMBI")));
  const EmbeddedImage* star = EmbeddedImage_Find("vdk_star", false);
  ASSERT_NE(star, nullptr);
  ASSERT_NE(star->tpe, nullptr);
  EXPECT_EQ(star->tpe->x, 0);
  EXPECT_EQ(star->tpe->w, 4);
  EXPECT_EQ(EmbeddedImage_Find("star", false), nullptr);
  EXPECT_EQ(EmbeddedImage_Find("star", true), star);
  EXPECT_EQ(EmbeddedImage_Find(nullptr, true), nullptr);
  EXPECT_EQ(EmbeddedImage_Find("vdk_blank", false)->tpe, nullptr);
  EXPECT_EQ(EmbeddedImage_Fallback(), nullptr);  // until the file is read
  EmbeddedImage_FindFallback();
  ASSERT_NE(EmbeddedImage_Fallback(), nullptr);
  EXPECT_EQ(EmbeddedImage_Fallback()->tpe->x, 10);

  // Only version 1 is read; an entry outside the file is refused.
  std::vector<uint8_t> other = pack(2);
  EXPECT_TRUE(EmbeddedImage_LoadChunk(View(other, "EMBI")));
  EXPECT_EQ(EmbeddedImage_Find("vdk_star", false), nullptr);
  ChunkView v = View(file, "EMBI");
  const uint32_t outside = uint32_t(file.size()) - 4;
  std::memcpy(v.body + 12, &outside, 4);
  EXPECT_FALSE(EmbeddedImage_LoadChunk(v));
}

}  // namespace

TEST_F(TextureGroupTest, DebugLevelLogsDeviceTexturesOfGroupsAndAboveOneThoseOfNone) {
  ASSERT_TRUE(HeadlessGpu_Start(nullptr, 4, 4));
  std::vector<uint8_t> file = PackGroups(TwoGroups());
  ASSERT_TRUE(TextureGroup_LoadChunk(View(file, "TGIN")));
  const int map[3] = {Texture(), Texture(), Texture()};
  TextureGroup_RemapTextures(map, 3);
  TextureGroup_AssignTextures();
  const int loose = Texture();
  CaptureConsole console;
  tagIConsole* saved = g_pReleaseConsole;
  g_pReleaseConsole = &console;
  // Makes and drops the device texture of each entry.
  auto cycle = [](int index) {
    GPUTexture* t = GR_Texture_Exists(index)->texture;
    GR_D3D_EnsureTexture(t, false, 0);
    GR_D3D_FlushTexture(t);
  };
  const struct {
    int32_t level;
    std::vector<std::string> lines;
  } rows[] = {
      {0, {}},
      {1,
       {"Texture unpacked - Group: \"pictures\", Texture ID: " + std::to_string(map[0]) + ", Width: 1, Height 1\n",
        "Texture flushed - Group: \"pictures\", Texture ID: " + std::to_string(map[0]) + ", Width: 1, Height 1\n"}},
      {2,
       {"Texture unpacked - Group: \"pictures\", Texture ID: " + std::to_string(map[0]) + ", Width: 1, Height 1\n",
        "Texture flushed - Group: \"pictures\", Texture ID: " + std::to_string(map[0]) + ", Width: 1, Height 1\n",
        "Texture unpacked - Group: None, Texture ID: " + std::to_string(loose) + ", Width: 1, Height 1\n",
        "Texture flushed - Group: None, Texture ID: " + std::to_string(loose) + ", Width: 1, Height 1\n"}},
  };
  for (const auto& row : rows) {
    console.lines.clear();
    Texture_SetDebugLevel(row.level);
    cycle(map[0]);
    cycle(loose);
    // A device texture made again while it is still there is not news.
    GPUTexture* t = GR_Texture_Exists(map[0])->texture;
    GR_D3D_EnsureTexture(t, false, 0);
    console.lines.clear();
    GR_D3D_EnsureTexture(t, false, 0);
    GR_D3D_FlushTexture(t);
    if (row.level) { EXPECT_EQ(console.lines.size(), 1u) << row.level; }
    console.lines.clear();
    cycle(map[0]);
    cycle(loose);
    EXPECT_EQ(console.lines, row.lines) << row.level;
  }
  Texture_SetDebugLevel(0);
  g_pReleaseConsole = saved;
  GR_Texture_FreeAll();
  GR_D3D_Shutdown();
}
