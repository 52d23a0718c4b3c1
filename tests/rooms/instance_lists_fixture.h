// A live room made current, with the runtime started and one object class
// (index 0) loaded from a packer-built OBJT chunk, for the tests of a room's
// instance lists and of instances on layers.
#pragma once

#include "core/gc.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "objects/event_dispatch.h"
#include "objects/instance_life.h"
#include "objects/object_class.h"
#include "objects/objects_install.h"
#include "base/game_state.h"
#include "packer/object_chunk.h"
#include "rooms/layer_pool.h"
#include "rooms_fixture.h"
#include "vmasm/vm_runtime.h"

namespace roomtest {

// The runtime, the object system and the room system are started before the base fixture. obj_a
// gets index 0 and obj_b index 1; tests make instances of them by these numbers.
class InstanceListsTest : public RoomsTest {
 protected:
  void SetUp() override {
    VmRuntime_Start();
    Objects_Install();
    Rooms_Install();
    RoomsTest::SetUp();
    packer::DataFile file;
    file.AddChunk("GEN8");
    packer::ObjectDesc a;
    a.name = "obj_a";
    packer::ObjectDesc b;
    b.name = "obj_b";
    ASSERT_TRUE(packer::Chunk_AddObjects(file, {a, b}));
    file.AddChunk("STRG");
    packer::PackResult packed = file.Build();
    ASSERT_TRUE(packed.Ok()) << packed.error;
    // The image moves into a member so that its bytes stay in place for as long as the classes
    // loaded from it.
    m_objects = std::move(packed.image);
    uint32_t size = 0;
    const uint8_t* obj = FindChunk(m_objects, "OBJT", &size);
    ASSERT_TRUE(Object_Load(obj, size, m_objects.data(), static_cast<uint32_t>(m_objects.size()), 17));
    ObjectLists_Build();
    Room_Table().current = &room;
    g_PendingRoomChange = kRoomChangeNone;
  }
  // Goes from users to used: hooks first, then the instances, the room with its layers, and last
  // the object classes the instances refer to. The room stays current until its layers are gone,
  // and the final collection picks up what all of this released.
  void TearDown() override {
    Instance_SetRollbackHooks({});
    Room_SetCollisionHooks({});
    Instance_DeleteAll();
    Instance_SetDeletedCount(0);
    Instance_SetDeferredDestroyCount(0);
    room.Clear();
    Layer_FreePendingLayers();
    Room_Table().current = nullptr;
    ObjectLists_Free();
    Object_FreeAll();
    GC_Update(kGCOldestGeneration);
    RoomsTest::TearDown();
  }

  // Ids in the order of the room's own links, so tests can compare order as well as membership.
  static std::vector<int32_t> Ids(CInstance* head) {
    std::vector<int32_t> ids;
    for (CInstance* i = head; i; i = i->roomNext) ids.push_back(i->id);
    return ids;
  }
  // Elements of other kinds appear as -1, which keeps the positions of the instance elements
  // visible.
  static std::vector<int32_t> ElementInstanceIds(const CLayer* layer) {
    std::vector<int32_t> ids;
    for (const LayerElementBase* e = layer->first; e; e = e->next)
      ids.push_back(e->Kind() == LayerElementKind::kInstance ? static_cast<const LayerInstanceElement*>(e)->instanceId
                                                             : -1);
    return ids;
  }
  static std::vector<int32_t> LayerDepths(const CRoom& r) {
    std::vector<int32_t> depths;
    for (const CLayer* l = r.firstLayer; l; l = l->next) depths.push_back(l->depth);
    return depths;
  }

  CRoom room;

 private:
  std::vector<uint8_t> m_objects;
};

}  // namespace roomtest
