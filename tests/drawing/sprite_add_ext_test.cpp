// sprite_add_ext end to end: images by URL from the local file host over
// loopback TLS and by file from the bundle and the save area, through the
// job workers' decoders and the texture load manager to the built sprite and
// event 60; failures give their status; deleting the sprite mid-download
// reports the deletion. Also the URL path of sprite_add through the same
// wiring.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "core/builtin_variables.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "gfx/gpu_texture.h"
#include "gfx/image_decode.h"
#include "gfx/image_fixtures.h"
#include "gfx/texture_load_manager.h"
#include "corelib/ds_map.h"
#include "corelib/ds_tables.h"
#include "io/async_pump.h"
#include "io/http.h"
#include "io/io_fixture.h"
#include "platform/http/http_transfer.h"
#include "runner/job_manager.h"
#include "runner/module_wiring.h"
#include "support/host_process.h"

namespace {

using Rows = std::vector<std::vector<uint8_t>>;

// A w x h image, transparent except the given rectangles (x, y, w, h), opaque green.
Rows Canvas(int w, int h, std::vector<std::array<int, 4>> areas) {
  Rows rows(size_t(h), std::vector<uint8_t>(size_t(w) * 4, 0));
  for (auto [ax, ay, aw, ah] : areas)
    for (int y = ay; y < ay + ah; y++)
      for (int x = ax; x < ax + aw; x++) {
        uint8_t* p = &rows[size_t(y)][size_t(x) * 4];
        p[1] = 200;
        p[3] = 255;
      }
  return rows;
}

std::string Png(int w, int h, std::vector<std::array<int, 4>> areas) {
  std::vector<uint8_t> png = fixture::Png(w, h, Canvas(w, h, std::move(areas)), fixture::PngOptions{});
  return std::string(png.begin(), png.end());
}

// Event maps live in the real ds_map table, as the HTTP layer's header maps do.
struct Event {
  int32_t subtype = 0;
  std::map<std::string, std::string> load;
};
std::vector<Event>& Events() {
  static std::vector<Event> events;
  return events;
}
std::string Value(const Event& e, const char* key) {
  auto it = e.load.find(key);
  return it == e.load.end() ? "<missing>" : it->second;
}
std::string ValueText(const RValue& v) {
  if (RValue_GetKind(&v) == kValueString) return RValue_GetStringOrEmpty(&v);
  char text[64];
  std::snprintf(text, sizeof text, "%g", v.real);
  return text;
}
void InstallRealMaps() {
  AsyncMapHooks hooks;
  hooks.createWith = [](const AsyncMapPair* pairs, int32_t count) {
    std::vector<DsMapTriple> triples;
    for (int32_t i = 0; i < count; ++i)
      triples.push_back({pairs[i].key, pairs[i].number, pairs[i].isText ? pairs[i].text.c_str() : nullptr});
    return DsMap_CreateWith(count, triples.data());
  };
  hooks.destroy = [](int32_t index) { DestroyDsMap(index, true); };
  Async_SetMapHooks(hooks);
  Events().clear();
  Async_SetEventDispatcher([](int32_t subtype) {
    Event e;
    e.subtype = subtype;
    MutexGuard guard(Ds_Mutex());
    if (CDS_Map* map = g_DsMaps.Get(g_AsyncCurrentMaps.asyncMap))
      for (DsMapNode* n = map->FirstNode(); n != nullptr; n = map->NextNode(n))
        e.load.emplace(ValueText(n->entry.key), ValueText(n->entry.value));
    Events().push_back(std::move(e));
  });
}

// A loopback URL on a port nobody listens on: the connection is refused
// before any reply.
std::string RefusedUrl() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/vdk_red.png";
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class SpriteAddExtTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testhosts::TestCertificates().ok);
    char pattern[] = "/tmp/vdk_sprite_ext_host.XXXXXX";
    hostRoot_ = mkdtemp(pattern);
    WriteFile(hostRoot_ + "/vdk_red.png", Png(8, 4, {{0, 0, 8, 4}}));
    host_ = new testhosts::HostProcess(testhosts::FileHostArgs(hostRoot_));
    JobManager_Create(2);
  }
  static void TearDownTestSuite() {
    JobManager_Destroy();
    delete host_;
    host_ = nullptr;
    std::filesystem::remove_all(hostRoot_);
  }
  void SetUp() override {
    ASSERT_GT(host_->Port(), 0);
    HttpTransfer_SetTrustFile(testhosts::TestCertificates().ca());
    savedHooks_ = Variable_BuiltIn_Hooks();
    Image_RegisterDecoders();
    Sprite_Reset();
    Sprite_Install();
    ModuleWiring_Sprites();
    InstallRealMaps();
    Async_SetReapHook(Http_ReapThreads);
    tree_ = std::make_unique<iotest::SandboxTree>();
  }
  void TearDown() override {
    // Every load ends before the table and the tree go.
    for (int i = 0; i < 2000 && TextureLoadManager::ImageRequestCount() > 0; i++) Step();
    EXPECT_EQ(TextureLoadManager::ImageRequestCount(), 0);
    Http_Shutdown();
    iotest::DrainRequests();
    Sprite_FreeAll();
    Sprite_SetUrlFetcher(nullptr);
    Sprite_SetExtFetcher(nullptr);
    Image_SetJobSubmitter(nullptr);
    HttpTransfer_SetTrustFile("");
    Async_SetEventDispatcher(nullptr);
    Async_SetReapHook(nullptr);
    Async_SetMapHooks({});
    Variable_BuiltIn_SetHooks(savedHooks_);
    tree_.reset();
  }

  static std::string Url(const std::string& path) { return "https://localhost:" + std::to_string(host_->Port()) + path; }

  // One frame's share: the manager's step and the event pump.
  static void Step() {
    TextureLoadManager::Update();
    Async_Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  // Runs frames until event 60 for this name fired; its pairs, or an empty event.
  static Event WaitFor(const std::string& name, int seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      Step();
      for (const Event& e : Events())
        if (e.subtype == 60 && Value(e, "filename") == name) return e;
    }
    ADD_FAILURE() << "no event 60 for " << name;
    return {};
  }

  static inline std::string hostRoot_;
  static inline testhosts::HostProcess* host_ = nullptr;
  BuiltinVariableHooks savedHooks_;
  std::unique_ptr<iotest::SandboxTree> tree_;
};

TEST_F(SpriteAddExtTest, PngByUrlBuildsTheSpriteAndPostsItsEvent) {
  const std::string url = Url("/vdk_red.png");
  int index = Sprite_AddExt(url.c_str(), 2, 3, 1, true);
  ASSERT_GE(index, 0);
  // Until the image arrives the slot holds an empty sprite under its name.
  EXPECT_EQ(Sprite_Get(index)->m_numFrames, 0);
  EXPECT_EQ(Sprite_Find(Sprite_GetName(index)), index);

  Event e = WaitFor(url);
  EXPECT_EQ(Value(e, "id"), std::to_string(index));
  EXPECT_EQ(Value(e, "http_status"), "200");
  EXPECT_EQ(Value(e, "status"), "0");
  CSprite* s = Sprite_Get(index);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->m_numFrames, 2);
  EXPECT_EQ(s->m_width, 4);
  EXPECT_EQ(s->m_height, 4);
  EXPECT_EQ(s->m_xorigin, 3);
  EXPECT_EQ(s->m_yorigin, 1);
  EXPECT_EQ(s->m_index, index);
  EXPECT_EQ(s->m_collisionKind, COLLISION_RECTANGLE);
  // One texture of the whole image, shared by both frames.
  ASSERT_EQ(s->m_textures.size(), 1u);
  TextureEntry* t = GR_Texture_Exists(s->m_textures[0]);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->width, 8);
  EXPECT_EQ(t->height, 4);
  ASSERT_EQ(s->m_tpes.size(), 2u);
  EXPECT_EQ(s->FrameTPE(1)->x, 4);
  EXPECT_EQ(s->FrameTPE(1)->tp, s->m_textures[0]);
  EXPECT_EQ(s->m_bbox.right, 3.0f);
}

TEST_F(SpriteAddExtTest, FailedDownloadsReportFetchFailure) {
  struct Case {
    std::string url;
    const char* httpStatus;  // the reply's; 0 when none came
  };
  // A body cut short fails like a refused one, whatever its status line said.
  const Case cases[] = {{Url("/_test/status/404"), "404"},
                        {Url("/vdk_missing.png"), "404"},
                        {Url("/_test/cut?size=5000&sent=10"), "200"},
                        {RefusedUrl(), "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string& url = c.url;
    int index = Sprite_AddExt(url.c_str(), 1, 0, 0, false);
    ASSERT_GE(index, 0);
    Event e = WaitFor(url);
    EXPECT_EQ(Value(e, "id"), std::to_string(index));
    EXPECT_EQ(Value(e, "http_status"), c.httpStatus);
    EXPECT_EQ(Value(e, "status"), "-4");
    // The slot keeps its empty sprite.
    ASSERT_TRUE(Sprite_Exists(index));
    EXPECT_EQ(Sprite_Get(index)->m_numFrames, 0);
  }
}

TEST_F(SpriteAddExtTest, DeletingTheSpriteDuringTheDownloadReportsIt) {
  const std::string url = Url("/_test/slow?size=4096&ms=30");
  int index = Sprite_AddExt(url.c_str(), 1, 0, 0, false);
  ASSERT_GE(index, 0);
  EXPECT_TRUE(Sprite_Delete(index));
  Event e = WaitFor(url);
  EXPECT_EQ(Value(e, "id"), std::to_string(index));
  EXPECT_EQ(Value(e, "status"), "-2");
  EXPECT_FALSE(Sprite_Exists(index));
}

TEST_F(SpriteAddExtTest, MissingAndUnloadableFilesFailAtOnce) {
  WriteFile(tree_->Game() + "vdk_shape.yys", "vector data");
  struct Case {
    const char* name;
    const char* status;
  };
  // Vector files need the vector reader, which this build lacks.
  const Case cases[] = {{"vdk_no_such_file.png", "-3"}, {"vdk_shape.yys", "-4"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Events().clear();
    const int32_t before = Sprite_Count();
    EXPECT_EQ(Sprite_AddExt(c.name, 1, 0, 0, false), -1);
    EXPECT_EQ(Sprite_Count(), before);  // the slot is given back
    Async_Pump();
    ASSERT_EQ(Events().size(), 1u);
    const Event& e = Events()[0];
    EXPECT_EQ(e.subtype, 60);
    EXPECT_EQ(Value(e, "filename"), c.name);
    EXPECT_EQ(Value(e, "id"), "-1");
    EXPECT_EQ(Value(e, "http_status"), "0");
    EXPECT_EQ(Value(e, "status"), c.status);
  }
  EXPECT_EQ(Sprite_AddExt(nullptr, 1, 0, 0, false), -1);
}

TEST_F(SpriteAddExtTest, UnusableFilesEndWithTheirStatus) {
  std::string damaged = Png(4, 4, {{0, 0, 4, 4}});
  damaged.resize(30);
  struct Case {
    const char* name;
    std::string bytes;
    int frames;
    const char* status;
  };
  const Case cases[] = {
      {"vdk_junk.png", "these bytes are no image", 1, "-5"},  // no signature
      {"vdk_cut.png", damaged, 1, "-5"},                      // a PNG signature over damaged data
      {"vdk_empty.png", "", 1, "-4"},                         // nothing to read
      // More frames than columns: no frame can be cut, and nothing is built.
      {"vdk_narrow.png", Png(3, 2, {{0, 0, 3, 2}}), 1000000, "-6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(tree_->Game() + c.name, c.bytes);
    int index = Sprite_AddExt(c.name, c.frames, 0, 0, false);
    ASSERT_GE(index, 0);
    Event e = WaitFor(c.name);
    EXPECT_EQ(Value(e, "id"), std::to_string(index));
    EXPECT_EQ(Value(e, "http_status"), "200");
    EXPECT_EQ(Value(e, "status"), c.status);
    EXPECT_EQ(Sprite_Get(index)->m_numFrames, 0);
    EXPECT_TRUE(Sprite_Get(index)->m_textures.empty());
  }
}

TEST_F(SpriteAddExtTest, StripFramesAreTrimmedAndAnEmptyFrameTakesNoPartInTheBounds) {
  // 64 x 16 in four frames; frame 1 is fully transparent.
  WriteFile(tree_->Game() + "vdk_strip.png", Png(64, 16, {{2, 3, 4, 4}, {33, 0, 14, 1}, {56, 4, 1, 12}}));
  int index = Sprite_AddExt("vdk_strip.png", 4, 0, 0, false);
  ASSERT_GE(index, 0);
  Event e = WaitFor("vdk_strip.png");
  EXPECT_EQ(Value(e, "status"), "0");
  EXPECT_EQ(Value(e, "http_status"), "200");
  CSprite* s = Sprite_Get(index);
  ASSERT_EQ(s->m_numFrames, 4);
  EXPECT_EQ(s->m_width, 16);
  struct Expect {
    int16_t x, y, w, h, xoffset, yoffset;
  };
  const Expect frames[] = {{2, 3, 4, 4, 2, 3}, {16, 0, 1, 1, 0, 0}, {33, 0, 14, 1, 1, 0}, {56, 4, 1, 12, 8, 4}};
  for (int f = 0; f < 4; f++) {
    SCOPED_TRACE(f);
    const TPE* t = s->FrameTPE(f);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->x, frames[f].x);
    EXPECT_EQ(t->y, frames[f].y);
    EXPECT_EQ(t->w, frames[f].w);
    EXPECT_EQ(t->h, frames[f].h);
    EXPECT_EQ(t->xoffset, frames[f].xoffset);
    EXPECT_EQ(t->yoffset, frames[f].yoffset);
    EXPECT_EQ(t->CropWidth, t->w);
    EXPECT_EQ(t->CropHeight, t->h);
    EXPECT_EQ(t->ow, 16);
    EXPECT_EQ(t->oh, 16);
  }
  // Bounds from frames 0, 2 and 3 only: a frame-1 entry at (0, 0) would pull
  // nothing, since it takes no part.
  EXPECT_EQ(s->m_bbox.left, 1.0f);
  EXPECT_EQ(s->m_bbox.right, 14.0f);
  EXPECT_EQ(s->m_bbox.top, 0.0f);
  EXPECT_EQ(s->m_bbox.bottom, 15.0f);
}

TEST_F(SpriteAddExtTest, QuickImageAndGifFilesLoad) {
  // A 2 x 1 quick image of one colour, read at once from the save area.
  std::vector<uint8_t> qoi = fixture::QuickHeader("fioq", 2, 1, 0);
  qoi.insert(qoi.end(), {0xFF, 10, 20, 30, 40, 0x40});
  WriteFile(tree_->Save() + "vdk_quick.qoi", std::string(qoi.begin(), qoi.end()));
  // A 4 x 2 GIF whose left column is the transparent colour, from the bundle.
  std::vector<GifColorType> palette = {{0, 0, 0}, {255, 0, 0}};
  std::vector<uint8_t> raster = {0, 1, 1, 1, 0, 1, 1, 0};
  std::vector<uint8_t> gif = fixture::Gif(4, 2, palette, {raster}, 0);
  WriteFile(tree_->Game() + "vdk_anim.gif", std::string(gif.begin(), gif.end()));

  int quick = Sprite_AddExt("vdk_quick.qoi", 1, 0, 0, false);
  int anim = Sprite_AddExt("vdk_anim.gif", 1, 0, 0, true);
  ASSERT_GE(quick, 0);
  ASSERT_GE(anim, 0);
  EXPECT_EQ(Value(WaitFor("vdk_quick.qoi"), "status"), "0");
  EXPECT_EQ(Value(WaitFor("vdk_anim.gif"), "status"), "0");
  CSprite* q = Sprite_Get(quick);
  EXPECT_EQ(q->m_width, 2);
  EXPECT_EQ(q->m_height, 1);
  EXPECT_EQ(q->FrameTPE(0)->w, 2);
  CSprite* g = Sprite_Get(anim);
  EXPECT_EQ(g->m_width, 4);
  EXPECT_EQ(g->m_height, 2);
  const TPE* t = g->FrameTPE(0);
  EXPECT_EQ(t->x, 1);
  EXPECT_EQ(t->w, 3);
  EXPECT_EQ(t->h, 2);
  EXPECT_EQ(g->m_bbox.left, 1.0f);
  EXPECT_EQ(g->m_bbox.right, 3.0f);
}

TEST_F(SpriteAddExtTest, SpriteAddFromUrlGoesThroughTheHttpModule) {
  const std::string url = Url("/vdk_red.png");
  int index = Sprite_Add(url.c_str(), 1, false, false, false, 0, 0);
  ASSERT_GE(index, 0);
  Event e = WaitFor(url);
  EXPECT_EQ(Value(e, "id"), std::to_string(index));
  EXPECT_EQ(Value(e, "status"), "0");
  EXPECT_EQ(Sprite_Get(index)->m_width, 8);
  EXPECT_EQ(Sprite_Get(index)->m_numFrames, 1);
}

// sprite_add from a URL that brings no image: an error page (which has a body),
// a body cut short, or no reply at all. The event carries the reply's status and
// the failure; the sprite stays empty.
TEST_F(SpriteAddExtTest, SpriteAddFromUrlReportsTheReplyItHadAndItsFailure) {
  struct Case {
    std::string url;
    const char* httpStatus;
  };
  const Case cases[] = {{Url("/_test/status/404"), "404"},
                        {Url("/_test/cut?size=5000&sent=10"), "200"},
                        {RefusedUrl(), "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    int index = Sprite_Add(c.url.c_str(), 1, false, false, false, 0, 0);
    ASSERT_GE(index, 0);
    Event e = WaitFor(c.url);
    EXPECT_EQ(Value(e, "id"), std::to_string(index));
    EXPECT_EQ(Value(e, "http_status"), c.httpStatus);
    EXPECT_EQ(Value(e, "status"), "-1");
    EXPECT_EQ(Sprite_Get(index)->m_numFrames, 0);
  }
}

}  // namespace
