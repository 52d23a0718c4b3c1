// Pages of groups added at run time, as the texture load manager brings them
// to the device: buffer pages are read from the copy the group took when it
// was added (the script may change, delete or reuse its buffer before the
// page loads), file pages from their files; and groups added and deleted
// while the job workers are still decoding earlier pages.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/array.h"
#include "corelib/buffer_table.h"
#include "drawing/graphics_builtins.h"
#include "drawing/graphics_texture_builtins.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/gpu_texture.h"
#include "gfx/image_decode.h"
#include "gfx/present.h"
#include "gfx/texture_group.h"
#include "gfx/texture_load_manager.h"
#include "image_fixtures.h"
#include "io/io_fixture.h"
#include "platform/gpu/gpu_present.h"
#include "runner/job_manager.h"
#include "support/capture_console.h"
#include "support/test_values.h"

using namespace testvalues;

namespace {

std::string SolidPng(int w, int h) {
  std::vector<std::vector<uint8_t>> rows(size_t(h), std::vector<uint8_t>(size_t(w) * 4, 200));
  std::vector<uint8_t> png = fixture::Png(w, h, rows, fixture::PngOptions{});
  return std::string(png.begin(), png.end());
}

// A buffer holding these bytes.
int32_t BufferOf(const std::string& bytes) {
  const int32_t b = Buffer_Create(int32_t(bytes.size()), 0, 1);
  std::memcpy(Buffer_Get(b)->m_data, bytes.data(), bytes.size());
  return b;
}

// Decoder jobs go to a real job manager's worker threads. Each job first
// waits for the gate to open; the test waits until every job submitted has
// run (no sleeping: a condition variable each way).
struct JobGate {
  std::mutex lock;
  std::condition_variable changed;
  bool open = true;
  int submitted = 0;
  int finished = 0;
};
JobGate* g_gate = nullptr;

struct GatedJob {
  void (*run)(void*);
  void* job;
};

void RunGated(void* user) {
  auto* gated = static_cast<GatedJob*>(user);
  {
    std::unique_lock<std::mutex> hold(g_gate->lock);
    g_gate->changed.wait(hold, [] { return g_gate->open; });
  }
  gated->run(gated->job);
  delete gated;
  std::lock_guard<std::mutex> hold(g_gate->lock);
  g_gate->finished++;
  g_gate->changed.notify_all();
}

bool SubmitGated(void (*run)(void*), void* job, int) {
  {
    std::lock_guard<std::mutex> hold(g_gate->lock);
    g_gate->submitted++;
  }
  if (JobManager_Get()->SubmitTask(RunGated, new GatedJob{run, job}, -1, nullptr, 0, false) >= 0) return true;
  std::lock_guard<std::mutex> hold(g_gate->lock);
  g_gate->submitted--;
  return false;
}

class RunTimePagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Image_RegisterDecoders();
    GR_D3D_SetPresentSink(&sink_);
    GR_D3D_DisplayBlock() = RunnerDisplayBlock{8, 8};
    GR_D3D_SetResetCountdown(0);
    ASSERT_TRUE(GR_D3D_Init(nullptr, 8, 8, 0));
    TextureLoadManager::Init();
    JobManager_Create(2);
    g_gate = &gate_;
    Image_SetJobSubmitter(SubmitGated);
    iotest::InstallMapHooks();
    tree_ = std::make_unique<iotest::SandboxTree>();
    saved_ = g_pDebugConsole;
    g_pDebugConsole = &console_;
  }
  void TearDown() override {
    OpenGate();
    WaitForJobs();
    Settle();
    EXPECT_EQ(TextureLoadManager::TextureRequestCount(), 0);
    EXPECT_EQ(TextureLoadManager::GroupRequestCount(), 0);
    JobManager_Destroy();
    Image_SetJobSubmitter(nullptr);
    g_gate = nullptr;
    for (int32_t i = 0; i < TextureGroup_Count(); i++) TextureGroup_Delete(i);
    TextureGroup_Reset();
    GR_Texture_FreeAll();
    Buffer_FreeAll();
    GR_D3D_Shutdown();
    GR_D3D_SetPresentSink(nullptr);
    g_pDebugConsole = saved_;
    tree_.reset();
    Texture_SetDebugLevel(0);
  }

  // texturegroup_add(name, pages, "{}") with buffer indices (>= 0) or file
  // names; the errors it raised.
  std::vector<std::string> Add(const char* name, const std::vector<int32_t>& buffers,
                               const std::vector<std::string>& files = {}) {
    RValue pages = Undef();
    int32_t at = 0;
    for (int32_t b : buffers) {
      RValue r = Undef();
      Buffer_SetRef(&r, b);
      Array_SetElement(&pages, &r, nullptr, at++);
    }
    for (const std::string& f : files) {
      RValue s = Str(f.c_str());
      Array_SetElement(&pages, &s, nullptr, at++);
      RValue_Free(&s);
    }
    RValue args[3] = {Str(name), pages, Str("{}")};
    RValue result = Undef();
    auto raised = RaisedDuring([&] { F_TexturegroupAdd(result, nullptr, nullptr, 3, args); });
    for (RValue& a : args) RValue_Free(&a);
    return raised;
  }
  static bool Delete(const char* name) {
    RValue args[1] = {Str(name)};
    RValue result = Undef();
    F_TexturegroupDelete(result, nullptr, nullptr, 1, args);
    RValue_Free(&args[0]);
    return RValue_GetKind(&result) == kValueBool && result.real != 0;
  }
  static int32_t GroupId(const char* name) {
    int32_t id = -1;
    EXPECT_NE(TextureGroup_FindByName(name, &id), nullptr) << name;
    return id;
  }
  // The size of each page of the group as its entries say ({0, 0} unloaded).
  static std::vector<std::pair<int, int>> Sizes(const char* name) {
    std::vector<std::pair<int, int>> sizes;
    const TextureGroupInfo* g = TextureGroup_FindByName(name, nullptr);
    if (!g) return sizes;
    for (int32_t t : g->textures) {
      const TextureEntry* e = GR_Texture_Exists(t);
      const bool loaded = e && e->texture && !e->placeholder;
      sizes.emplace_back(loaded ? e->width : 0, loaded ? e->height : 0);
    }
    return sizes;
  }

  void CloseGate() {
    std::lock_guard<std::mutex> hold(gate_.lock);
    gate_.open = false;
  }
  void OpenGate() {
    std::lock_guard<std::mutex> hold(gate_.lock);
    gate_.open = true;
    gate_.changed.notify_all();
  }
  void WaitForJobs() {
    std::unique_lock<std::mutex> hold(gate_.lock);
    gate_.changed.wait(hold, [this] { return gate_.finished == gate_.submitted; });
  }
  int Submitted() {
    std::lock_guard<std::mutex> hold(gate_.lock);
    return gate_.submitted;
  }
  // Frames until no request is left. Every job has run by now, so each frame
  // moves every request on; the bound only stops a request that never ends.
  static void Settle() {
    for (int i = 0; i < 50 && (TextureLoadManager::TextureRequestCount() > 0 ||
                               TextureLoadManager::GroupRequestCount() > 0); i++)
      TextureLoadManager::Update();
  }

  GpuHeadlessSink sink_{""};
  JobGate gate_;
  std::unique_ptr<iotest::SandboxTree> tree_;
  CaptureConsole console_;
  tagIConsole* saved_ = nullptr;
};

using Sizes_t = std::vector<std::pair<int, int>>;

TEST_F(RunTimePagesTest, BufferPagesLoadFromTheCopyTakenWhenTheGroupWasAdded) {
  const int32_t changed = BufferOf(SolidPng(4, 2));
  const int32_t deleted = BufferOf(SolidPng(2, 3));
  iotest::SandboxTree::Write(tree_->Save() + "pages/extra.png", SolidPng(5, 1));
  ASSERT_TRUE(Add("copied", {changed, deleted}, {"pages/extra.png"}).empty());
  const int32_t id = GroupId("copied");

  // After the add the script overwrites one buffer, deletes the other and
  // has its slot reused for a different image.
  std::memset(Buffer_Get(changed)->m_data, 0, size_t(Buffer_Get(changed)->m_size));
  Buffer_Free(deleted);
  const std::string stranger = SolidPng(7, 7);
  ASSERT_EQ(BufferOf(stranger), deleted);

  struct Case {
    const char* what;
    bool prefetch, asynchronous;
  };
  const Case cases[] = {{"at once", false, false}, {"over frames, decoded by the workers", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    console_.lines.clear();
    Texture_SetDebugLevel(1);
    EXPECT_TRUE(TextureLoadManager::LoadGroup(id, c.prefetch, c.asynchronous));
    if (c.asynchronous) {
      // Every page (buffer copies and the file read) is decoded on the workers.
      for (int i = 0; i < 10 && Submitted() < 3; i++) TextureLoadManager::Update();
      EXPECT_EQ(Submitted(), 3);
      WaitForJobs();
      Settle();
    }
    EXPECT_EQ(Sizes("copied"), (Sizes_t{{4, 2}, {2, 3}, {5, 1}}));
    EXPECT_EQ(TextureGroup_GetStatus(id), c.prefetch ? kGroupStatusFetched : kGroupStatusLoaded);
    const std::string size = std::to_string(SolidPng(4, 2).size());
    EXPECT_TRUE(console_.Has("Loaded texture - <buffer> - " + size + "(")) << size;
    EXPECT_TRUE(console_.Has("Loaded texture - pages/extra.png - "));
    Texture_SetDebugLevel(0);
    ASSERT_TRUE(TextureLoadManager::UnloadGroup(id));
    EXPECT_EQ(Sizes("copied"), (Sizes_t{{0, 0}, {0, 0}, {0, 0}}));
  }
  // Deleting the group gives its users back; the stranger in the reused slot
  // never had one from the group and is not driven below zero.
  EXPECT_TRUE(Delete("copied"));
  EXPECT_EQ(Buffer_Get(deleted)->m_userCount, 0);
  EXPECT_EQ(Buffer_Get(changed)->m_userCount, 0);
}

// Deleting a group whose pages are being decoded, and adding another that
// takes the freed slot (and may take the freed texture entries), must leave
// the new group's pages to its own images: the old decodes end cancelled.
// Under the thread sanitizer this also checks that the workers' completions
// and the main thread's adds and deletes share the manager's lock.
TEST_F(RunTimePagesTest, GroupsAddedAndDeletedWhileTheirPagesDecode) {
  const int32_t a = BufferOf(SolidPng(3, 5));
  const int32_t b = BufferOf(SolidPng(6, 2));
  ASSERT_TRUE(Add("early", {a, b}).empty());
  const int32_t early = GroupId("early");
  CloseGate();
  EXPECT_TRUE(TextureLoadManager::LoadGroup(early, true, true));
  for (int i = 0; i < 10 && Submitted() < 2; i++) TextureLoadManager::Update();
  ASSERT_EQ(Submitted(), 2);

  // Both decodes are held on the workers: the group goes, then the gate
  // opens and the next group is added while they run.
  const std::vector<int32_t> pages = TextureGroup_Get(early)->textures;
  EXPECT_TRUE(Delete("early"));
  for (int32_t t : pages) EXPECT_EQ(GR_Texture_Exists(t), nullptr) << "the entries of a deleted group are freed";
  OpenGate();
  ASSERT_TRUE(Add("late", {BufferOf(SolidPng(1, 4)), BufferOf(SolidPng(2, 2))}).empty());
  EXPECT_EQ(GroupId("late"), early);  // the freed slot
  ASSERT_TRUE(Add("other", {a}).empty());
  EXPECT_TRUE(Delete("other"));
  WaitForJobs();
  Settle();

  EXPECT_EQ(TextureGroup_FindByName("early", nullptr), nullptr);
  EXPECT_EQ(Sizes("late"), (Sizes_t{{0, 0}, {0, 0}}));
  EXPECT_EQ(TextureGroup_GetStatus(early), kGroupStatusUnloaded);
  // The new group loads its own pages, the same way the old one would have.
  EXPECT_TRUE(TextureLoadManager::LoadGroup(early, true, true));
  for (int i = 0; i < 10 && Submitted() < 4; i++) TextureLoadManager::Update();
  EXPECT_EQ(Submitted(), 4);
  WaitForJobs();
  Settle();
  EXPECT_EQ(Sizes("late"), (Sizes_t{{1, 4}, {2, 2}}));
  EXPECT_EQ(TextureGroup_GetStatus(early), kGroupStatusFetched);
  EXPECT_EQ(Buffer_Get(a)->m_userCount, 0);
}

}  // namespace
