// The texture load manager's image requests: the states a request passes
// through on the main thread, the one event each request posts, deletion of
// the sprite while a load is pending, and a request run to its end while
// another thread finishes its work.
#include "gfx/texture_load_manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/mutex.h"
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
