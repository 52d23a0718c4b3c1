// Shared set-up of the room drawing tests: the headless software device with a
// small window, the object runtime with a compiled table of event routines
// that run whatever the test attached, solid-colour sprites made at run time,
// and packer-built games (objects and rooms) turned into a live current room
// whose views have cameras.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/game_state.h"
#include "core/code.h"
#include "core/compiled_module.h"
#include "core/error.h"
#include "core/gc.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/runner_state.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "gfx/clear.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/present.h"
#include "gfx/readback.h"
#include "gfx/render_state.h"
#include "gfx/surface.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "objects/event_dispatch.h"
#include "objects/instance_life.h"
#include "objects/object_class.h"
#include "objects/objects_install.h"
#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "packer/room_chunk.h"
#include "platform/gpu/gpu_present.h"
#include "rooms/camera.h"
#include "rooms/gui_settings.h"
#include "rooms/layer_draw.h"
#include "rooms/room.h"
#include "rooms/room_render.h"
#include "runner/error_report.h"
#include "support/capture_console.h"
#include "vmasm/vm_runtime.h"
#include "support/headless_gpu.h"

namespace viewtest {

// Packed as 0xAABBGGRR, so kRed has its 0xFF in the lowest byte. Letter compares whole words, so a
// pixel whose alpha is not 0xFF reads as '?'.
constexpr uint32_t kBlack = 0xFF000000u, kRed = 0xFF0000FFu, kGreen = 0xFF00FF00u, kBlue = 0xFFFF0000u,
                   kWhite = 0xFFFFFFFFu, kYellow = 0xFF00FFFFu, kNavy = 0xFF800000u;

constexpr int kRoutines = 8;
// The array is static because the table's plain function pointers carry no state of their own and
// must find the test's action here. The index is not checked; valid values are 0 to kRoutines - 1.
inline std::function<void(CInstance*)>& Action(int routine) {
  static std::function<void(CInstance*)> actions[kRoutines];
  return actions[routine];
}
// Each K gives a distinct function address for the table. An empty action is skipped, since
// calling an empty std::function would throw.
template <int K>
void Routine(CInstance* self, CInstance*) {
  if (Action(K)) Action(K)(self);
}
template <int... K>
CompiledFuncEntry* MakeTable(std::integer_sequence<int, K...>) {
  // Static and declared before the table, which keeps c_str() pointers into these strings. K = 2
  // gives "vdk_Object_obj_view_Ev_2".
  static const std::string names[] = {("vdk_Object_obj_view_Ev_" + std::to_string(K))...};
  static CompiledFuncEntry table[] = {{names[K].c_str(), CompiledFunc_Event(&Routine<K>), nullptr}...,
                                      {nullptr, nullptr, nullptr}};
  return table;
}

// Walks the chunks after the 8-byte outer header; each is a 4-byte tag, a 4-byte size and the
// body. A chunk at 8 with size 100 has its body at 16 and the next tag at 116. If the tag is
// absent, the result is null and *size is left as it was.
inline const uint8_t* FindChunk(const std::vector<uint8_t>& image, const char* tag, uint32_t* size) {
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

// One letter per pixel: . black, R G B W Y N(avy), ? anything else.
inline char Letter(uint32_t c) {
  switch (c) {
    case kBlack: return '.';
    case kRed: return 'R';
    case kGreen: return 'G';
    case kBlue: return 'B';
    case kWhite: return 'W';
    case kYellow: return 'Y';
    case kNavy: return 'N';
    default: return '?';
  }
}

// The golden folder beside this file. The compiler may name this file relative
// to the build folder, which is the test binary's parent folder.
inline std::string GoldenDir() {
  std::string dir = __FILE__;
  dir = dir.substr(0, dir.find_last_of('/'));
  // An absolute path needs no help from the binary's location.
  if (!dir.empty() && dir[0] == '/') return dir + "/golden/";
  char exe[4096] = {};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  // readlink adds no terminator, so the length comes from n. On failure the "." makes the path
  // relative to the working directory.
  std::string bin = n > 0 ? std::string(exe, size_t(n)) : std::string(".");
  bin = bin.substr(0, bin.find_last_of('/'));
  return bin + "/../" + dir + "/golden/";
}

// Blank lines and lines starting with '#' are dropped; Letter never yields '#', so no picture row
// is lost. A file that cannot be opened gives no rows, which ExpectGolden reports as a size
// mismatch.
inline std::vector<std::string> ReadGolden(const std::string& name) {
  std::ifstream in(GoldenDir() + name);
  std::vector<std::string> rows;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') rows.push_back(line);
  return rows;
}

// SetUp leaves an open frame cleared to black but no room; a test calls Enter for that, draws,
// then compares the window. Most of the state is process-wide, so whatever SetUp or a test changes
// must be undone in TearDown.
class ViewTest : public ::testing::Test {
 protected:
  static constexpr int kW = 64, kH = 32;

  void SetUp() override {
    VmRuntime_Start();
    Objects_Install();
    m_saved[0] = g_pReleaseConsole;
    m_saved[1] = g_pDebugConsole;
    g_pReleaseConsole = &release;
    g_pDebugConsole = &debug;
    Error_SetObserver([](const char* text) { Raised().emplace_back(text); });
    // The list is static and would otherwise still hold the errors of the previous test.
    Raised().clear();
    for (int k = 0; k < kRoutines; ++k) Action(k) = nullptr;
    g_PendingRoomChange = kRoomChangeNone;

    // A failure here leaves SetUp at once and skips the test body, but TearDown still runs, so it
    // must cope with a partial set-up.
    ASSERT_TRUE(HeadlessGpu_Start(&sink, kW, kH));
    // Filtering would blend neighbouring texels into colours that Letter can only show as '?'.
    RenderState().SetAllTexFilters(false);
    GR_D3D_BeginFrame();
    GR_D3D_Clear(kBlack, 1.0f, 0, 7);

    // Built once and shared by all tests; what a routine does changes only through Action.
    static CompiledFuncEntry* table = MakeTable(std::make_integer_sequence<int, kRoutines>{});
    static CompiledModuleSource source{};
    source.functions = table;
    CompiledModule_Register(&source);
    ASSERT_TRUE(CompiledModule_Init(&m_desc));
    Code_SetCompiledMode(true);
    AppSurface_State() = AppSurfaceState{};
    GUI_ResetSettings();
    Camera_Manager().Clear();
    Camera_ResetViewCache();
    Camera_CreateDefault();
  }

  void TearDown() override {
    // Actions may capture locals of the test body, which has already returned, so they go before
    // the clean-up below can run any event.
    for (int k = 0; k < kRoutines; ++k) Action(k) = nullptr;
    Camera_Manager().Clear();
    Camera_SetDefaultId(-1);
    Camera_ResetViewCache();
    // The table holds a raw pointer to the room that live owns, so it is cleared before the room
    // is destroyed.
    Room_Table().current = nullptr;
    live.reset();
    Objects_ProcessPendingChanges();
    Instance_DeleteAll();
    // Instances the collector still holds go before the classes they name.
    GC_Update(kGCOldestGeneration);
    ObjectLists_Free();
    Object_FreeAll();
    RoomTable_Clear();
    Code_SetCompiledMode(false);
    CompiledModule_Forget();
    CompiledModule_Register(nullptr);
    GC_Update(kGCOldestGeneration);
    AppSurface_State() = AppSurfaceState{};
    GR_D3D_EndFrame(false);
    Sprite_FreeAll();
    GR_Surface_FreeAll();
    GR_Texture_FreeAll();
    GR_D3D_Shutdown();
    // The sink is a member of this fixture and dies with it, so the device must let go of it here.
    GR_D3D_SetPresentSink(nullptr);
    Error_SetObserver(nullptr);
    ErrorReport_Reset();
    Error_SetSuppressed(false);
    Error_SetPending(false);
    g_PendingRoomChange = kRoomChangeNone;
    g_pReleaseConsole = m_saved[0];
    g_pDebugConsole = m_saved[1];
  }

  // Static because the error observer is a lambda without captures and cannot reach the fixture
  // object.
  static std::vector<std::string>& Raised() {
    static std::vector<std::string> raised;
    return raised;
  }

  // A run-time sprite w x h of one colour (0xAABBGGRR) with its origin.
  static int32_t Solid(int w, int h, uint32_t colour, int xo = 0, int yo = 0) {
    // Bytes go in lowest first, so memory order is R, G, B, A: kNavy becomes 00 00 80 FF.
    std::vector<uint8_t> px;
    for (int i = 0; i < w * h; i++)
      px.insert(px.end(), {uint8_t(colour), uint8_t(colour >> 8), uint8_t(colour >> 16), uint8_t(colour >> 24)});
    int32_t index = Sprite_CreateNew(nullptr);
    Sprite_Get(index)->LoadFromPixels(px.data(), w, h, 1, COLLISION_PRECISE, false, false, xo, yo, true);
    return index;
  }

  // Loads the objects and the room, makes the live copy of room 0 current
  // and gives each of its views a camera cloned from its template's camera.
  void Enter(const std::vector<std::optional<packer::ObjectDesc>>& objects, const packer::RoomDesc& room) {
    // A failed ASSERT returns only from Enter; the calling test carries on unless it checks
    // HasFatalFailure.
    packer::DataFile file;
    file.AddChunk("GEN8");
    ASSERT_TRUE(packer::Chunk_AddObjects(file, objects));
    ASSERT_TRUE(packer::Chunk_AddRooms(file, {room}));
    file.AddChunk("STRG");
    packer::PackResult packed = file.Build();
    ASSERT_TRUE(packed.Ok()) << packed.error;
    // Moved into the fixture so the bytes outlive this call; the loaders below receive pointers
    // into them.
    image = std::move(packed.image);
    uint32_t size = 0;
    const uint8_t* obj = FindChunk(image, "OBJT", &size);
    ASSERT_TRUE(Object_Load(obj, size, image.data(), static_cast<uint32_t>(image.size()), 17));
    ObjectLists_Build();
    const uint8_t* body = FindChunk(image, "ROOM", &size);
    ASSERT_TRUE(Room_LoadChunk(body, size, image.data(), static_cast<uint32_t>(image.size()), 17, 60.0f));
    // The template's cameras must exist before Camera_CloneViewCameras can copy them to the live
    // room.
    Camera_CreateTemplateViewCameras();
    live = std::make_unique<CRoom>();
    live->AssignFrom(Room_Get(0), false, true);
    Camera_CloneViewCameras(live.get(), Room_Get(0));
    Room_Table().current = live.get();
    CameraManager_RoomStart();
  }

  // The window's pixels as letter rows.
  std::vector<std::string> Screen() {
    // Sprites still waiting in the vertex batch would be missing from the pixels read back.
    VertexBuilder_Flush();
    auto block = GR_D3D_ReadScreenPixels(0, 0, kW, kH, nullptr);
    std::vector<std::string> rows;
    if (!block) return rows;
    for (int y = 0; y < kH; y++) {
      std::string row;
      for (int x = 0; x < kW; x++) {
        uint32_t c;
        // Rows are tightly packed at 4 bytes a pixel: x = 3, y = 2 is at (2 * 64 + 3) * 4 = 524.
        std::memcpy(&c, block.get() + (y * kW + x) * 4, 4);
        row += Letter(c);
      }
      rows.push_back(row);
    }
    return rows;
  }

  void ExpectGolden(const std::string& name) {
    std::vector<std::string> got = Screen(), want = ReadGolden(name);
    std::string all;
    for (const std::string& r : got) all += r + "\n";
    // Stops here on a different row count, because the loop below indexes want by got's rows.
    ASSERT_EQ(got.size(), want.size()) << all;
    for (size_t y = 0; y < got.size(); y++) EXPECT_EQ(got[y], want[y]) << "row " << y << "\n" << all;
  }

  GpuHeadlessSink sink{""};
  CaptureConsole release, debug;
  std::vector<uint8_t> image;
  std::unique_ptr<CRoom> live;

 private:
  CompiledModuleDesc m_desc{};
  // Slot 0 keeps the release console and slot 1 the debug console, for TearDown to put back before
  // the capturing ones are destroyed.
  tagIConsole* m_saved[2] = {};
};

// The arguments go through unchecked, in the field order of ObjectEventDesc; the last field is
// false for every event built here.
inline packer::ObjectEventDesc Ev(int32_t type, int32_t subtype, int32_t routine) {
  return {type, subtype, routine, false};
}

}  // namespace viewtest
