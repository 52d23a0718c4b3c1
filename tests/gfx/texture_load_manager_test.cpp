// The texture load manager. Image requests: the states a request passes
// through on the main thread, the one event each request posts, deletion of
// the sprite while a load is pending, and a request run to its end while
// another thread finishes its work. Texture and group requests: Dynamic
// groups loaded from their files at once and over frames, unloaded and
// cancelled, with their file names, messages and status.
#include "gfx/texture_load_manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/mutex.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/gpu_texture.h"
#include "gfx/image_decode.h"
#include "gfx/present.h"
#include "gfx/texture_group.h"
#include "image_fixtures.h"
#include "packer/data_file.h"
#include "packer/texture_group_chunk.h"
#include "support/capture_console.h"
#include "io/io_fixture.h"

namespace {

// What the fake sprite table answers and saw.
bool g_exists = true;
bool g_buildOk = true;
std::vector<int32_t> g_built;

class TextureLoadManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TextureLoadManager::Init();
    iotest::InstallMapHooks();
    iotest::InstallRecordingDispatcher();
    g_exists = true;
    g_buildOk = true;
    g_built.clear();
    TextureLoadSpriteHooks hooks;
    hooks.spriteExists = [](int32_t) { return g_exists; };
    hooks.buildSprite = [](int32_t sprite, ImageLoadRequest*) {
      g_built.push_back(sprite);
      return g_buildOk;
    };
    TextureLoadManager::SetSpriteHooks(hooks);
  }
  void TearDown() override {
    Drain();
    EXPECT_EQ(TextureLoadManager::ImageRequestCount(), 0);
    TextureLoadManager::SetSpriteHooks({});
    Async_SetEventDispatcher(nullptr);
    iotest::DrainRequests();
  }

  // A queued request for the sprite.
  static ImageLoadRequest* Queue(int32_t sprite) {
    auto* r = new ImageLoadRequest;
    ImageLoadRequest_Init(r, "vdk_image.png", sprite, 2, 0, 0, false);
    EXPECT_TRUE(TextureLoadManager::ProcessImageRequest(r, true));
    return r;
  }
  // Moves a request as a worker would: found by id under the lock.
  static void SetState(int32_t id, int32_t state, int32_t httpStatus = 200) {
    MutexGuard lock(TextureLoadManager::Lock());
    ImageLoadRequest* r = TextureLoadManager::FindImageRequest(id);
    ASSERT_NE(r, nullptr);
    r->httpStatus = httpStatus;
    r->state = state;
  }
  // Steps until every request is gone (bounded), then fires the events.
  static void Drain() {
    for (int i = 0; i < 10 && TextureLoadManager::ImageRequestCount() > 0; i++) TextureLoadManager::Update();
    Async_Pump();
  }
};

TEST_F(TextureLoadManagerTest, EachEndPostsOneImageLoadedEvent) {
  struct Case {
    const char* what;
    int32_t state;
    bool exists, buildOk, deleted;
    int32_t httpStatus;
    const char* status;
    bool builds;  // the build hook runs
  };
  const Case cases[] = {
      {"built", kImageDecoded, true, true, false, 200, "0", true},
      {"build refused", kImageDecoded, true, false, false, 200, "-6", true},
      {"sprite gone", kImageDecoded, false, true, false, 200, "-3", false},
      {"sprite deleted", kImageDecoded, true, true, true, 200, "-2", false},
      {"download failed", kImageFetchFailed, true, true, false, 404, "-4", false},
      {"not an image", kImageDecodeFailed, true, true, false, 200, "-5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    iotest::Fired().clear();
    g_built.clear();
    g_exists = c.exists;
    g_buildOk = c.buildOk;
    ImageLoadRequest* r = Queue(7);
    const int32_t id = r->id;
    EXPECT_EQ(TextureLoadManager::ImageRequestCount(), 1);
    // Waiting: the main thread leaves it alone.
    TextureLoadManager::Update();
    EXPECT_EQ(r->state.load(), kImageWaiting);
    if (c.deleted) TextureLoadManager::CancelImageRequests(7);
    SetState(id, c.state, c.httpStatus);
    Drain();
    EXPECT_EQ(TextureLoadManager::ImageRequestCount(), 0);
    EXPECT_EQ(g_built.size(), c.builds ? 1u : 0u);
    ASSERT_EQ(iotest::Fired().size(), 1u);
    const iotest::FiredEvent& e = iotest::Fired()[0];
    EXPECT_EQ(e.subtype, 60);
    EXPECT_EQ(iotest::Value(e, "filename"), "vdk_image.png");
    EXPECT_EQ(iotest::Value(e, "id"), "7");
    EXPECT_EQ(iotest::Value(e, "http_status"), std::to_string(c.httpStatus));
    EXPECT_EQ(iotest::Value(e, "status"), c.status);
  }
}

TEST_F(TextureLoadManagerTest, CancellingMarksOnlyThatSpritesRequests) {
  ImageLoadRequest* a = Queue(3);
  ImageLoadRequest* b = Queue(4);
  EXPECT_NE(a->id, b->id);
  TextureLoadManager::CancelImageRequests(3);
  EXPECT_TRUE(a->spriteDeleted);
  EXPECT_FALSE(b->spriteDeleted);
  SetState(a->id, kImageDecoded);
  SetState(b->id, kImageDecoded);
  Drain();
  ASSERT_EQ(iotest::Fired().size(), 2u);
  EXPECT_EQ(iotest::Value(iotest::Fired()[0], "status"), "-2");
  EXPECT_EQ(iotest::Value(iotest::Fired()[1], "status"), "0");
  EXPECT_EQ(g_built, std::vector<int32_t>{4});

  // -1 stands for every sprite (the table is emptied).
  ImageLoadRequest* c = Queue(5);
  ImageLoadRequest* d = Queue(6);
  TextureLoadManager::CancelImageRequests(-1);
  EXPECT_TRUE(c->spriteDeleted);
  EXPECT_TRUE(d->spriteDeleted);
  SetState(c->id, kImageDecoded);
  SetState(d->id, kImageDecoded);
  Drain();
}

TEST_F(TextureLoadManagerTest, RunToItsEndWaitsForTheOtherThread) {
  auto* r = new ImageLoadRequest;
  ImageLoadRequest_Init(r, "vdk_wait.png", 2, 1, 0, 0, false);
  const int32_t id = r->id;
  std::thread worker([id] {
    // Until the request is queued there is nothing to find.
    for (;;) {
      {
        MutexGuard lock(TextureLoadManager::Lock());
        if (ImageLoadRequest* found = TextureLoadManager::FindImageRequest(id)) {
          found->state = kImageDecoded;
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_TRUE(TextureLoadManager::ProcessImageRequest(r, false));
  worker.join();
  EXPECT_EQ(r->state.load(), kImageFinished);
  EXPECT_EQ(TextureLoadManager::ImageRequestCount(), 1);  // removed by the next frame step
  TextureLoadManager::Update();
  EXPECT_EQ(TextureLoadManager::ImageRequestCount(), 0);
  Async_Pump();
  ASSERT_EQ(iotest::Fired().size(), 1u);
  EXPECT_EQ(iotest::Value(iotest::Fired()[0], "status"), "0");
}

TEST_F(TextureLoadManagerTest, InitCountsIdsAndClampsTheFrameCount) {
  ImageLoadRequest a, b;
  ImageLoadRequest_Init(&a, nullptr, 1, -3, 4, 5, true);
  ImageLoadRequest_Init(&b, "x", 1, 0, 0, 0, false);
  EXPECT_EQ(b.id, a.id + 1);
  EXPECT_EQ(a.frameCount, 1);
  EXPECT_EQ(b.frameCount, 1);
  EXPECT_EQ(a.name, "");
  EXPECT_EQ(a.httpStatus, 200);
  EXPECT_EQ(a.xorigin, 4);
  EXPECT_TRUE(a.prefetch);
  // A request that could not be started is taken back with what it owns.
  auto* c = new ImageLoadRequest;
  ImageLoadRequest_Init(c, "vdk_c.png", 1, 1, 0, 0, false);
  TextureLoadManager::ProcessImageRequest(c, true);
  c->bytes = new uint8_t[16];
  c->byteCount = 16;
  TextureLoadManager::RemoveImageRequest(c);
  EXPECT_EQ(TextureLoadManager::ImageRequestCount(), 0);
  MutexGuard lock(TextureLoadManager::Lock());
  EXPECT_EQ(TextureLoadManager::FindImageRequest(b.id + 1), nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Texture and group requests
// ---------------------------------------------------------------------------

namespace {

std::string SolidPng(int w, int h) {
  std::vector<std::vector<uint8_t>> rows(size_t(h), std::vector<uint8_t>(size_t(w) * 4, 255));
  std::vector<uint8_t> png = fixture::Png(w, h, rows, fixture::PngOptions{});
  return std::string(png.begin(), png.end());
}

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Groups: 0 "base" Default (page 0); 1 "pictures" Dynamic in gfx/ (pages 1
// and 2, file numbers 3 and 4); 2 "flat" Dynamic with no directory (page 3,
// whose file is missing).
class GroupLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Image_RegisterDecoders();
    GR_D3D_SetPresentSink(&sink_);
    GR_D3D_DisplayBlock() = RunnerDisplayBlock{8, 8};
    GR_D3D_SetResetCountdown(0);
    ASSERT_TRUE(GR_D3D_Init(nullptr, 8, 8, 0));
    // Decoders run on threads of their own here.
    Image_SetJobSubmitter([](void (*run)(void*), void* job, int) {
      std::thread(run, job).detach();
      return true;
    });
    iotest::InstallMapHooks();
    tree_ = std::make_unique<iotest::SandboxTree>();
    iotest::SandboxTree::Write(tree_->Game() + "gfx/pictures_3.png", SolidPng(4, 2));
    iotest::SandboxTree::Write(tree_->Game() + "gfx/pictures_4.png", SolidPng(2, 2));

    packer::TextureGroupDesc base{"base", std::nullopt, ".png", kTextureGroupDefault, {0}, {}, {}, {}};
    packer::TextureGroupDesc pictures{"pictures", "gfx", ".png", kTextureGroupDynamic, {1, 2}, {}, {}, {}};
    packer::TextureGroupDesc flat{"flat", "", ".png", kTextureGroupDynamic, {3}, {}, {}, {}};
    packer::DataFile file;
    ASSERT_TRUE(file.AddChunk("STRG"));
    ASSERT_TRUE(packer::Chunk_AddTextureGroups(file, {base, pictures, flat}));
    packer::PackResult packed = file.Build();
    ASSERT_TRUE(packed.Ok()) << packed.error;
    image_ = packed.image;
    ChunkView v{};
    v.image = image_.data();
    v.imageSize = uint32_t(image_.size());
    for (size_t at = 8; at + 8 <= image_.size(); at += 8 + Le32(&image_[at + 4]))
      if (std::memcmp(&image_[at], "TGIN", 4) == 0) {
        v.body = image_.data() + at + 8;
        v.size = Le32(&image_[at + 4]);
      }
    ASSERT_TRUE(TextureGroup_LoadChunk(v));
    // Four page entries of the data file, not yet loaded.
    const int32_t fileNumbers[4] = {0, 3, 4, 5};
    for (int i = 0; i < 4; i++) {
      pages_[i] = GR_Texture_AddFromBlob(nullptr, 0, false);
      TextureEntry* e = GR_Texture_Exists(pages_[i]);
      e->texture = nullptr;
      e->pageNumber = i;
      e->fileNumber = fileNumbers[i];
    }
    TextureGroup_RemapTextures(pages_, 4);
    TextureGroup_AssignTextures();
  }
  void TearDown() override {
    for (int i = 0; i < 1000 && (TextureLoadManager::TextureRequestCount() > 0 ||
                                 TextureLoadManager::GroupRequestCount() > 0); i++) {
      TextureLoadManager::Update();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(TextureLoadManager::TextureRequestCount(), 0);
    EXPECT_EQ(TextureLoadManager::GroupRequestCount(), 0);
    Image_SetJobSubmitter(nullptr);
    TextureGroup_Reset();
    GR_Texture_FreeAll();
    GR_D3D_Shutdown();
    GR_D3D_SetPresentSink(nullptr);
    tree_.reset();
  }
  // Frames until the group's requests are gone (bounded).
  static void RunFrames() {
    for (int i = 0; i < 5000 && (TextureLoadManager::GroupRequestCount() > 0 ||
                                 TextureLoadManager::TextureRequestCount() > 0); i++) {
      TextureLoadManager::Update();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  TextureEntry* Page(int i) { return GR_Texture_Exists(pages_[i]); }

  GpuHeadlessSink sink_{""};
  std::unique_ptr<iotest::SandboxTree> tree_;
  std::vector<uint8_t> image_;
  int32_t pages_[4] = {};
};

TEST_F(GroupLoadTest, FileNamesComeFromTheGroup) {
  EXPECT_EQ(TextureLoadManager::TextureFileName(pages_[1]), "gfx/pictures_3.png");
  EXPECT_EQ(TextureLoadManager::TextureFileName(pages_[3]), "flat_5.png");  // empty directory
  // No group: the page number names the file.
  int loose = GR_Texture_AddFromBlob(nullptr, 0, false);
  GR_Texture_Exists(loose)->pageNumber = 12;
  EXPECT_EQ(TextureLoadManager::TextureFileName(loose), "texture_12.qztex");
  EXPECT_EQ(TextureLoadManager::TextureFileName(9999), "");
}

TEST_F(GroupLoadTest, LoadingAtOnceFillsTheEntriesAndUnloadingDropsThem) {
  // The save area's copy wins over the bundle's.
  iotest::SandboxTree::Write(tree_->Save() + "gfx/pictures_4.png", SolidPng(6, 3));
  EXPECT_EQ(TextureGroup_GetStatus(1), kGroupStatusUnloaded);
  EXPECT_TRUE(TextureLoadManager::LoadGroup(1, false, false));
  EXPECT_EQ(TextureGroup_GetStatus(1), kGroupStatusLoaded);
  ASSERT_NE(Page(1)->texture, nullptr);
  EXPECT_EQ(Page(1)->width, 4);
  EXPECT_EQ(Page(1)->height, 2);
  EXPECT_FLOAT_EQ(Page(1)->recipWidth, 0.25f);
  EXPECT_EQ(Page(1)->texture->owner, pages_[1]);
  EXPECT_EQ(Page(2)->width, 6);
  // Loaded already: nothing more to do.
  EXPECT_TRUE(TextureLoadManager::LoadGroup(1, false, true));
  EXPECT_EQ(TextureLoadManager::GroupRequestCount(), 0);

  EXPECT_TRUE(TextureLoadManager::UnloadGroup(1));
  EXPECT_EQ(Page(1)->texture, nullptr);
  ASSERT_NE(Page(1), nullptr);  // data-file entries stay in use
  EXPECT_EQ(TextureGroup_GetStatus(1), kGroupStatusUnloaded);

  // A missing file fails the group and marks its entry.
  EXPECT_FALSE(TextureLoadManager::LoadGroup(2, false, false));
  EXPECT_TRUE(TextureGroup_Get(2)->failed);
  EXPECT_EQ(Page(3)->loadError, -1);
}

TEST_F(GroupLoadTest, DefaultAndUnknownGroupsAreRefusedWithTheirMessages) {
  CaptureConsole debug;
  tagIConsole* saved = g_pDebugConsole;
  g_pDebugConsole = &debug;
  EXPECT_TRUE(TextureLoadManager::LoadGroup(0, false, true));
  EXPECT_FALSE(TextureLoadManager::UnloadGroup(0));
  EXPECT_FALSE(TextureLoadManager::LoadGroup(7, false, true));
  EXPECT_FALSE(TextureLoadManager::UnloadGroup(-1));
  g_pDebugConsole = saved;
  EXPECT_TRUE(debug.Has("Only dynamic groups can be loaded with texturegroup_load() - \"base\" is of type Default"));
  EXPECT_TRUE(debug.Has("Texture group base is in WAD and can't be unloaded"));
  EXPECT_TRUE(debug.Has("LoadGroup(): Texture group with index 7 not found"));
  EXPECT_TRUE(debug.Has("UnloadGroup(): Texture group with index -1 not found"));
}

TEST_F(GroupLoadTest, AsynchronousLoadsFinishOverFramesAndAreResidentWithPrefetch) {
  EXPECT_TRUE(TextureLoadManager::LoadGroup(1, true, true));
  // A second request for the group while the first is pending is refused.
  EXPECT_FALSE(TextureLoadManager::LoadGroup(1, true, true));
  EXPECT_EQ(TextureGroup_GetStatus(1), kGroupStatusLoading);
  RunFrames();
  EXPECT_EQ(TextureLoadManager::GroupRequestCount(), 0);
  EXPECT_EQ(TextureGroup_GetStatus(1), kGroupStatusFetched);
  ASSERT_NE(Page(2)->texture, nullptr);
  EXPECT_TRUE(Page(2)->texture->flags & kTexResident);
  EXPECT_EQ(Page(2)->width, 2);
}

TEST_F(GroupLoadTest, AGroupWhosePageIsNoImageStopsWaiting) {
  // The entry stays unloaded (its next use asks again); the group load ends.
  iotest::SandboxTree::Write(tree_->Game() + "gfx/pictures_4.png", "these bytes are no image");
  EXPECT_TRUE(TextureLoadManager::LoadGroup(1, false, true));
  RunFrames();
  EXPECT_EQ(TextureLoadManager::GroupRequestCount(), 0);
  EXPECT_NE(Page(1)->texture, nullptr);
  EXPECT_EQ(Page(2)->texture, nullptr);
  EXPECT_EQ(TextureGroup_GetStatus(1), kGroupStatusUnloaded);
  EXPECT_FALSE(TextureLoadManager::LoadGroup(1, false, false));
}

TEST_F(GroupLoadTest, UnloadingCancelsAPendingLoad) {
  EXPECT_TRUE(TextureLoadManager::LoadGroup(1, false, true));
  EXPECT_TRUE(TextureLoadManager::UnloadGroup(1));
  RunFrames();
  EXPECT_EQ(Page(1)->texture, nullptr);
  EXPECT_EQ(Page(2)->texture, nullptr);
  EXPECT_EQ(TextureGroup_GetStatus(1), kGroupStatusUnloaded);
}

}  // namespace

// The lazy-load gate: drawing a texture of a Dynamic group asks for the whole
// group; a texture outside groups is asked for alone; while either loads a
// fallback image stands in.
TEST_F(GroupLoadTest, UsingATextureOfADynamicGroupLoadsTheGroup) {
  EXPECT_FALSE(GR_Texture_EnsureLoaded(pages_[1], false, false, false, true));
  EXPECT_EQ(TextureLoadManager::GroupRequestCount(), 1);
  // Asked again while pending: no second request; assumed loaded says yes.
  EXPECT_TRUE(GR_Texture_EnsureLoaded(pages_[1], true, false, false, true));
  EXPECT_EQ(TextureLoadManager::GroupRequestCount(), 1);
  RunFrames();
  ASSERT_NE(Page(1)->texture, nullptr);
  ASSERT_NE(Page(2)->texture, nullptr);  // the rest of the group came along
  EXPECT_TRUE(GR_Texture_EnsureLoaded(pages_[1], false, false, false, true));

  // Synchronous use loads at once.
  EXPECT_TRUE(TextureLoadManager::UnloadGroup(1));
  EXPECT_TRUE(GR_Texture_EnsureLoaded(pages_[2], false, false, true, true));
  EXPECT_EQ(Page(2)->width, 2);

  // Without autoload nothing is asked for, unless forced.
  EXPECT_TRUE(TextureLoadManager::UnloadGroup(1));
  TextureLoadManager::Settings().autoload = false;
  EXPECT_FALSE(GR_Texture_EnsureLoaded(pages_[1], false, false, true, true));
  EXPECT_EQ(Page(1)->texture, nullptr);
  EXPECT_TRUE(GR_Texture_EnsureLoaded(pages_[1], false, true, true, true));
  TextureLoadManager::Settings().autoload = true;
}

TEST_F(GroupLoadTest, ATextureOutsideGroupsIsReadFromItsOwnFile) {
  const int loose = GR_Texture_AddFromBlob(nullptr, 0, false);
  GR_Texture_Exists(loose)->texture = nullptr;
  GR_Texture_Exists(loose)->pageNumber = 12;
  EXPECT_FALSE(GR_Texture_EnsureLoaded(loose, false, false, true, true));  // no file yet
  EXPECT_EQ(TextureLoadManager::TextureRequestCount(), 0);
  iotest::SandboxTree::Write(tree_->Game() + "texture_12.qztex", SolidPng(3, 3));
  EXPECT_TRUE(GR_Texture_EnsureLoaded(loose, false, false, true, true));
  EXPECT_EQ(GR_Texture_Exists(loose)->width, 3);
}

TEST_F(GroupLoadTest, AFallbackImageStandsInWhileATextureLoads) {
  // A loaded texture lends its image: the fallback sprite's first frame.
  EXPECT_TRUE(TextureLoadManager::LoadGroup(1, false, false));
  static int32_t lender = -1;
  lender = pages_[1];
  TextureLoadSpriteHooks saved = TextureLoadManager::SpriteHooks();
  TextureLoadSpriteHooks hooks = saved;
  hooks.firstFrameTexture = [](int32_t sprite) { return sprite == 5 ? lender : -1; };
  TextureLoadManager::SetSpriteHooks(hooks);
  TextureLoadManager::Settings().fallbackSprite = 5;

  TextureEntry* e = GR_Texture_Get(pages_[3], false, false, false, true);
  ASSERT_EQ(e, Page(3));
  EXPECT_TRUE(e->placeholder);
  EXPECT_EQ(e->texture, Page(1)->texture);
  // The stand-in is never freed as the entry's own texture.
  GR_Texture_Free(pages_[3]);
  EXPECT_NE(Page(1)->texture, nullptr);
  // When the lender's image goes, the borrower lets go of it.
  ASSERT_TRUE(TextureLoadManager::UnloadGroup(1));
  EXPECT_EQ(Page(3)->texture, nullptr);
  EXPECT_FALSE(Page(3)->placeholder);

  TextureLoadManager::Settings().fallbackSprite = -1;
  TextureLoadManager::SetSpriteHooks(saved);
  RunFrames();  // the group request of "flat" ends (its file is missing)
}
