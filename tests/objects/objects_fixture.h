// Shared set-up of the objects tests: the runtime started once, a room to run
// in, quiet consoles, raised errors captured, and a small compiled game whose
// event routines record each call (which instance, which event, which owner)
// and then run whatever the test attached to that routine. Object classes come
// from an OBJT chunk the packer builds.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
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
#include "objects/event_dispatch.h"
#include "objects/instance_life.h"
#include "objects/object_class.h"
#include "objects/objects_install.h"
#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "rooms/room.h"
#include "runner/error_report.h"
#include "support/capture_console.h"
#include "vmasm/vm_runtime.h"

namespace objtest {

// One recorded event call.
struct Call {
  int32_t routine;   // the compiled routine's table index
  int32_t self;      // instance id
  int32_t type, subtype, owner;  // the current-event state while it ran
  bool operator==(const Call&) const = default;
};

inline std::vector<Call>& Calls() {
  static std::vector<Call> calls;
  return calls;
}

constexpr int kRoutines = 16;
inline std::function<void(CInstance*, CInstance*)>& Action(int routine) {
  static std::function<void(CInstance*, CInstance*)> actions[kRoutines];
  return actions[routine];
}

template <int K>
void Routine(CInstance* self, CInstance* other) {
  const EventState& e = Event_Current();
  Calls().push_back({K, self->id, e.type, e.subtype, e.objectIndex});
  if (Action(K)) Action(K)(self, other);
}

template <int... K>
CompiledFuncEntry* MakeTable(std::integer_sequence<int, K...>) {
  static const std::string names[] = {("vdk_Object_obj_test_Ev_" + std::to_string(K))...};
  static CompiledFuncEntry table[] = {{names[K].c_str(), CompiledFunc_Event(&Routine<K>), nullptr}...,
                                      {nullptr, nullptr, nullptr}};
  return table;
}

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

// An object description with events naming compiled routines.
inline packer::ObjectDesc Obj(const char* name, int32_t parent, std::vector<packer::ObjectEventDesc> events) {
  packer::ObjectDesc d;
  d.name = name;
  d.parent = parent;
  d.events = std::move(events);
  return d;
}

class ObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VmRuntime_Start();
    Objects_Install();
    m_saved[0] = g_pReleaseConsole;
    m_saved[1] = g_pDebugConsole;
    g_pReleaseConsole = &release;
    g_pDebugConsole = &debug;
    Error_SetObserver([](const char* text) { Raised().emplace_back(text); });
    Raised().clear();
    Calls().clear();
    for (int k = 0; k < kRoutines; ++k) Action(k) = nullptr;
    room.width = 640;
    room.height = 480;
    Room_Table().current = &room;
    g_PendingRoomChange = kRoomChangeNone;

    static CompiledFuncEntry* table = MakeTable(std::make_integer_sequence<int, kRoutines>{});
    static CompiledModuleSource source{};
    source.functions = table;
    CompiledModule_Register(&source);
    ASSERT_TRUE(CompiledModule_Init(&m_desc));
    Code_SetCompiledMode(true);
  }

  void TearDown() override {
    for (int k = 0; k < kRoutines; ++k) Action(k) = nullptr;
    Objects_ProcessPendingChanges();
    Instance_DeleteAll();
    Room_Table().current = nullptr;
    ObjectLists_Free();
    Object_FreeAll();
    Code_SetCompiledMode(false);
    CompiledModule_Forget();
    CompiledModule_Register(nullptr);
    GC_Update(kGCOldestGeneration);
    Error_SetObserver(nullptr);
    ErrorReport_Reset();
    Error_SetSuppressed(false);
    Error_SetPending(false);
    g_PendingRoomChange = kRoomChangeNone;
    g_pReleaseConsole = m_saved[0];
    g_pDebugConsole = m_saved[1];
  }

  static std::vector<std::string>& Raised() {
    static std::vector<std::string> raised;
    return raised;
  }

  // Builds an OBJT chunk from the descriptions and loads it; keeps the image.
  bool LoadObjects(const std::vector<std::optional<packer::ObjectDesc>>& objects, uint8_t version = 17) {
    packer::DataFile file;
    file.Header().bytecodeVersion = version;
    file.AddChunk("GEN8");
    packer::Chunk_AddObjects(file, objects);
    file.AddChunk("STRG");
    packer::PackResult packed = file.Build();
    EXPECT_TRUE(packed.Ok()) << packed.error;
    image = std::move(packed.image);
    uint32_t size = 0;
    const uint8_t* body = FindChunk(image, "OBJT", &size);
    if (body == nullptr) return false;
    if (!Object_Load(body, size, image.data(), static_cast<uint32_t>(image.size()), version)) return false;
    ObjectLists_Build();
    return true;
  }

  CInstance* Create(int32_t object, float x = 0, float y = 0) {
    return Instance_CreateDepth(object, x, y, 0, nullptr, nullptr);
  }

  // The routines that ran, in order.
  static std::vector<int32_t> Routines() {
    std::vector<int32_t> out;
    for (const Call& c : Calls()) out.push_back(c.routine);
    return out;
  }

  CRoom room;
  std::vector<uint8_t> image;
  CaptureConsole release, debug;

 private:
  CompiledModuleDesc m_desc{};
  tagIConsole* m_saved[2] = {};
};

// Event shorthand: (type, subtype) running routine k.
inline packer::ObjectEventDesc Ev(int32_t type, int32_t subtype, int32_t routine) {
  return {type, subtype, routine, false};
}

}  // namespace objtest
