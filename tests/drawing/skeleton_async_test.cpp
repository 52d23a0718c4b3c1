// sprite_add_ext of a skeleton pair: the texts are read, parsed on a job, the
// atlas pages read (and with prefetch decoded) before the sprite is built on
// the main thread and event 60 posted. Run inline (no job workers, files in
// the save area, every step on this thread) and on real workers (files in
// the program's folder, decoders on jobs); a missing or damaged pair posts
// the failure status, and a sprite deleted while its load is in flight
// reports the deletion and leaves nothing behind.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "base/mutex.h"
#include "drawing/skeleton_sprite_data.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "gfx/clear.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/image_decode.h"
#include "gfx/readback.h"
#include "gfx/render_state.h"
#include "gfx/texture_load_manager.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "io/async_pump.h"
#include "io/io_fixture.h"
#include "runner/job_manager.h"
#include "runner/module_wiring.h"
#include "runner/texture_pages.h"
#include "support/headless_gpu.h"
#include "support/skeleton_fixture.h"

namespace {

constexpr int kW = 32, kH = 16;
constexpr uint32_t kBlack = 0xFF000000u, kRed = 0xFF0000FFu;

using skeletontest::kCrateJson;
using skeletontest::WriteFile;

// Jobs held back until the test lets them run (on a thread of its own).
struct HeldJobs {
  std::mutex lock;
  std::vector<std::pair<void (*)(void*), void*>> jobs;
};
HeldJobs& Held() {
  static HeldJobs held;
  return held;
}
bool HoldJob(void (*run)(void*), void* job, int) {
  std::lock_guard<std::mutex> g(Held().lock);
  Held().jobs.emplace_back(run, job);
  return true;
}
bool SubmitToWorkers(void (*run)(void*), void* job, int token) {
  JobManager* m = JobManager_Get();
  return m != nullptr && m->SubmitTask(run, job, token, nullptr, 0, false) >= 0;
}

// Parses log from job workers: lines are kept under a lock.
class LockedConsole : public tagIConsole {
 public:
  void Output(const char* format, ...) override {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> g(lock_);
    lines_.emplace_back(text);
  }
  bool Has(const std::string& part) {
    std::lock_guard<std::mutex> g(lock_);
    for (const std::string& line : lines_)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

class SkeletonAsyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = std::make_unique<iotest::SandboxTree>();
    Image_RegisterDecoders();
    Sprite_Reset();
    Sprite_Install();
    ModuleWiring_Sprites();
    // Inline unless a test starts workers: no decoder jobs, parse here.
    Image_SetJobSubmitter(nullptr);
    TextureLoadManager::SetJobSubmitter(nullptr);
    iotest::InstallMapHooks();
    iotest::InstallRecordingDispatcher();
    savedDebug_ = g_pDebugConsole;
    savedRelease_ = g_pReleaseConsole;
    g_pDebugConsole = &debug_;
    g_pReleaseConsole = &release_;
    ASSERT_TRUE(HeadlessGpu_Start(&sink_, kW, kH));
    RenderState().SetAllTexFilters(false);
    GR_D3D_BeginFrame();
    GR_D3D_Clear(kBlack, 1.0f, 0, 7);
    RenderState().SetState(RS_ALPHABLENDENABLE, 0);
  }
  void TearDown() override {
    for (int i = 0; i < 100000 && TextureLoadManager::ImageRequestCount() > 0; i++) Frame();
    EXPECT_EQ(TextureLoadManager::ImageRequestCount(), 0);
    if (JobManager_Get()) JobManager_Destroy();
    Image_SetJobSubmitter(nullptr);
    TextureLoadManager::SetJobSubmitter(nullptr);
    GR_D3D_EndFrame(false);
    Sprite_FreeAll();
    TexturePages_Reset();
    GR_Texture_FreeAll();
    GR_D3D_Shutdown();
    GR_D3D_SetPresentSink(nullptr);
    g_pDebugConsole = savedDebug_;
    g_pReleaseConsole = savedRelease_;
    Async_SetEventDispatcher(nullptr);
    Async_SetMapHooks({});
    iotest::DrainRequests();
    tree_.reset();
  }

  static void StartWorkers() {
    JobManager_Create(2);
    Image_SetJobSubmitter(SubmitToWorkers);
    TextureLoadManager::SetJobSubmitter(SubmitToWorkers);
  }

  // One frame's share: the manager's step and the event pump.
  static void Frame() {
    TextureLoadManager::Update();
    Async_Pump();
    std::this_thread::yield();
  }

  // Frames until event 60 for the name fired; its pairs.
  static iotest::FiredEvent WaitFor(const std::string& name) {
    for (int i = 0; i < 2000000; i++) {
      for (const iotest::FiredEvent& e : iotest::Fired())
        if (e.subtype == 60 && iotest::Value(e, "filename") == name) return e;
      Frame();
    }
    ADD_FAILURE() << "no event 60 for " << name;
    return {};
  }

  // The state of the request for the sprite, or -1 when it is gone.
  static int32_t StateOf(int32_t sprite) {
    const int32_t next = TextureLoadManager::NextImageId();
    MutexGuard lock(TextureLoadManager::Lock());
    for (int32_t id = next - 1; id >= 0 && id > next - 64; id--)
      if (ImageLoadRequest* r = TextureLoadManager::FindImageRequest(id); r && r->sprite == sprite)
        return r->state.load();
    return -1;
  }

  static void WritePair(const std::string& folder) { skeletontest::WriteCratePair(folder); }

  uint32_t Screen(int x, int y) {
    VertexBuilder_Flush();
    uint32_t v = 0;
    GR_D3D_GetScreenPixel(x, y, &v);
    return v;
  }

  // The built sprite is skeletal, its page textured, and it draws red.
  void ExpectDrawableSkeleton(int32_t index) {
    CSprite* s = Sprite_Get(index);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->m_type, uint32_t(SPRITE_SKELETAL));
    ASSERT_TRUE(s->m_skeletonData && s->m_skeletonData->IsValid());
    EXPECT_EQ(s->m_width, 4);
    EXPECT_EQ(s->m_height, 4);
    const TextureEntry* page = GR_Texture_Exists(s->m_skeletonData->GetAtlasTexture(0));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->width, 4);
    GR_D3D_Clear(kBlack, 1.0f, 0, 7);
    s->Draw(0, 10, 8, 1, 1, 0, 0xFFFFFF, 1);
    EXPECT_EQ(Screen(10, 8), kRed);
    EXPECT_EQ(Screen(20, 8), kBlack);
  }

  std::unique_ptr<iotest::SandboxTree> tree_;
  GpuHeadlessSink sink_{""};
  LockedConsole debug_, release_;
  tagIConsole* savedDebug_ = nullptr;
  tagIConsole* savedRelease_ = nullptr;
};

TEST_F(SkeletonAsyncTest, APairInTheSaveAreaLoadsThroughTheSkeletalStatesInline) {
  for (bool prefetch : {false, true}) {
    SCOPED_TRACE(prefetch ? "prefetch" : "no prefetch");
    iotest::Fired().clear();
    WritePair(tree_->Save());
    const int32_t index = Sprite_AddExt("art/crate.json", 1, 2, 3, prefetch);
    ASSERT_GE(index, 0);
    // Read and parsed at once; the pages wait for the frame step.
    EXPECT_EQ(StateOf(index), kImageSkeletonPages);
    EXPECT_EQ(Sprite_Get(index)->m_numFrames, 0);
    TextureLoadManager::Update();
    // Every page came from the save area at once; with prefetch no decoder
    // job can start here, so the texture decodes its file itself.
    EXPECT_EQ(StateOf(index), prefetch ? kImageSkeletonDecode : kImageDecoded);
    const iotest::FiredEvent e = WaitFor("art/crate.json");
    EXPECT_EQ(iotest::Value(e, "id"), std::to_string(index));
    EXPECT_EQ(iotest::Value(e, "status"), "0");
    EXPECT_EQ(Sprite_Get(index)->m_xorigin, 2);
    EXPECT_EQ(Sprite_Get(index)->m_yorigin, 3);
    ExpectDrawableSkeleton(index);
    EXPECT_TRUE(debug_.Has("Default skin name: default"));
  }
}

TEST_F(SkeletonAsyncTest, APairInTheProgramFolderLoadsOnWorkers) {
  StartWorkers();
  WritePair(tree_->Game());
  for (bool prefetch : {false, true}) {
    SCOPED_TRACE(prefetch ? "prefetch" : "no prefetch");
    iotest::Fired().clear();
    const int32_t index = Sprite_AddExt("art/crate.json", 1, 0, 0, prefetch);
    ASSERT_GE(index, 0);
    const iotest::FiredEvent e = WaitFor("art/crate.json");
    EXPECT_EQ(iotest::Value(e, "id"), std::to_string(index));
    EXPECT_EQ(iotest::Value(e, "status"), "0");
    ExpectDrawableSkeleton(index);
  }
}

// RAW and ASTC pages become textures whether read at once or on a worker,
// decoded on jobs or not; damaged ones leave the page without a texture.
TEST_F(SkeletonAsyncTest, RawAndAstcPagesLoadAndDamagedOnesAreRefused) {
  const std::string raw = skeletontest::RawImage(4, 4, skeletontest::Solid(4, 4, {255, 0, 0, 255}));
  const std::string astc = skeletontest::AstcSolid(4, 4, {255, 0, 0, 255});
  const struct {
    const char* why;
    std::string page;
    bool drawn;
  } cases[] = {
      {"RAW", raw, true},
      {"ASTC", astc, true},
      {"RAW cut short", raw.substr(0, raw.size() - 1), false},
      {"RAW sides beyond any texture", skeletontest::RawImage(70000, 70000, {}), false},
      {"ASTC cut short", astc.substr(0, astc.size() - 1), false},
  };
  StartWorkers();
  for (const bool bundle : {false, true})
    for (const bool prefetch : {false, true})
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.why) + (bundle ? " (program folder)" : " (save area)") +
                     (prefetch ? " prefetch" : ""));
        const std::string folder = bundle ? tree_->Game() : tree_->Save();
        skeletontest::WriteCratePair(folder, c.page);
        iotest::Fired().clear();
        const int32_t index = Sprite_AddExt("art/crate.json", 1, 0, 0, prefetch);
        const iotest::FiredEvent e = WaitFor("art/crate.json");
        EXPECT_EQ(iotest::Value(e, "status"), "0");
        ASSERT_GE(index, 0);
        if (c.drawn) {
          ExpectDrawableSkeleton(index);
        } else {
          EXPECT_EQ(Sprite_Get(index)->m_skeletonData->GetAtlasTexture(0), -1);
          GR_D3D_Clear(kBlack, 1.0f, 0, 7);
          Sprite_Get(index)->Draw(0, 10, 8, 1, 1, 0, 0xFFFFFF, 1);
          EXPECT_EQ(Screen(10, 8), kBlack);
        }
        std::filesystem::remove_all(folder + "art");
      }
}

TEST_F(SkeletonAsyncTest, AMissingOrDamagedPairPostsTheFailure) {
  struct Case {
    const char* why;
    const char* file;  // replaced (empty bytes: removed)
    std::string bytes;
    const char* status;
  };
  const Case cases[] = {
      {"no atlas", "art/crate.atlas", "", "-4"},
      {"JSON cut short", "art/crate.json", std::string(kCrateJson).substr(0, 40), "-4"},
      {"JSON that is no JSON", "art/crate.json", std::string("\x00\xff\x7b\x22", 4), "-4"},
      {"atlas region before any page", "art/crate.atlas", "square\nbounds:0,0,4,4\n", "-4"},
      {"a page named outside the folder", "art/crate.atlas",
       "../../../../../etc/hostname\nsize:4,4\nsquare\nbounds:0,0,4,4\n", "0"},
      {"no JSON: nothing to load", "art/crate.json", "", "-3"},
  };
  StartWorkers();
  for (const bool bundle : {false, true}) {
    const std::string folder = bundle ? tree_->Game() : tree_->Save();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.why) + (bundle ? " (program folder)" : " (save area)"));
      WritePair(folder);
      std::filesystem::remove(folder + c.file);
      if (!c.bytes.empty()) WriteFile(folder + c.file, c.bytes);
      iotest::Fired().clear();
      const int32_t index = Sprite_AddExt("art/crate.json", 1, 0, 0, false);
      const iotest::FiredEvent e = WaitFor("art/crate.json");
      EXPECT_EQ(iotest::Value(e, "status"), c.status);
      EXPECT_EQ(iotest::Value(e, "id"), std::to_string(index));
      if (std::string(c.status) == "0") {
        // The page outside the folder is not read: the sprite has no texture for it.
        ASSERT_GE(index, 0);
        EXPECT_EQ(Sprite_Get(index)->m_skeletonData->GetAtlasTexture(0), -1);
      } else if (index >= 0) {
        // The slot keeps its empty sprite.
        EXPECT_EQ(Sprite_Get(index)->m_numFrames, 0);
        EXPECT_FALSE(Sprite_Get(index)->m_skeletonData);
      }
      std::filesystem::remove_all(folder + "art");
    }
  }
}

TEST_F(SkeletonAsyncTest, ASpriteDeletedWhileItsLoadIsInFlightReportsTheDeletion) {
  // Deleted while the parse job is held back, then the job runs on another
  // thread: the parse finishes into a request whose sprite is gone.
  TextureLoadManager::SetJobSubmitter(HoldJob);
  WritePair(tree_->Save());
  const int32_t held = Sprite_AddExt("art/crate.json", 1, 0, 0, true);
  ASSERT_GE(held, 0);
  std::vector<std::pair<void (*)(void*), void*>> jobs;
  {
    std::lock_guard<std::mutex> g(Held().lock);
    jobs.swap(Held().jobs);
  }
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(Sprite_Delete(held));
  std::thread parse([&jobs] { jobs[0].first(jobs[0].second); });
  Frame();  // the main thread steps while the parse may still run
  parse.join();
  iotest::FiredEvent e = WaitFor("art/crate.json");
  EXPECT_EQ(iotest::Value(e, "id"), std::to_string(held));
  EXPECT_EQ(iotest::Value(e, "status"), "-2");
  EXPECT_FALSE(Sprite_Exists(held));

  // Deleted while the page reads and decodes run on workers.
  StartWorkers();
  WritePair(tree_->Game());
  iotest::Fired().clear();
  const int32_t index = Sprite_AddExt("art/crate.json", 1, 0, 0, true);
  ASSERT_GE(index, 0);
  for (int32_t s = StateOf(index); s == kImageWaiting || s == kImageSkeletonPages; s = StateOf(index)) Frame();
  EXPECT_TRUE(Sprite_Delete(index));
  e = WaitFor("art/crate.json");
  EXPECT_EQ(iotest::Value(e, "id"), std::to_string(index));
  EXPECT_EQ(iotest::Value(e, "status"), "-2");
  EXPECT_FALSE(Sprite_Exists(index));
}

}  // namespace
