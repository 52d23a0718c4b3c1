// Instance elements of UI layers: the id an element's instance takes, its
// creation code and events, and the image state it starts with.
#include <memory>

#include "core/builtin_variables.h"
#include "objects/objects_fixture.h"
#include "rooms/layer_pool.h"
#include "uilayers/ui_layer.h"

namespace {

using objtest::Calls;
using objtest::Ev;
using objtest::Obj;
using vd::uilayer::UILayerInstance;

// Routines: 1 PreCreate event, 2 Create event, 3 pre-create code, 4 creation code.
class UIInstanceTest : public objtest::ObjectsTest {
 protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    if (Variable_BuiltIn_Find("image_xscale") < 0) Variable_BuiltIn_Init();
    Layer_InitPools();
    ASSERT_TRUE(LoadObjects({Obj("obj_hud_button", -1, {Ev(kEventPreCreate, 0, 1), Ev(kEventCreate, 0, 2)})}));
    preCode_ = Code_Register(3, 0);
    createCode_ = Code_Register(4, 0);
    ASSERT_NE(Code_Get(preCode_), nullptr);
    ASSERT_NE(Code_Get(createCode_), nullptr);
    layer_ = Layer_CreateLayer(&room, 0, "hud", kLayerKindUIGui);
    ASSERT_NE(layer_, nullptr);
  }
  void TearDown() override {
    elements_.clear();
    room.Clear();
    Code_Shutdown();
    ObjectsTest::TearDown();
  }

  UILayerInstance* Element(int32_t instanceId) {
    auto e = std::make_unique<UILayerInstance>();
    e->object = 0;
    e->instanceId = instanceId;
    e->preCreateCode = preCode_;
    e->createCode = createCode_;
    e->scaleX = 2;
    e->colour = 0xFFFFFFFFu;
    e->order = 30;
    elements_.push_back(std::move(e));
    return elements_.back().get();
  }

  int32_t preCode_ = -1, createCode_ = -1;
  CLayer* layer_ = nullptr;
  std::vector<std::unique_ptr<UILayerInstance>> elements_;
};

TEST_F(UIInstanceTest, InstancesKeepTheirIdOrTakeAFreshOneAndRunTheirCodesAroundTheirEvents) {
  Instance_SetLastId(100);
  struct Case {
    int32_t askedId, expectedId;
  } cases[] = {
      {250, 250},  // its own id; later ids count on from it
      {-1, 251},   // below 0: the next id
      {250, 252},  // taken already: a fresh id instead of a second instance 250
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.askedId);
    Calls().clear();
    UILayerInstance* e = Element(c.askedId);
    e->Attach(layer_, true);
    ASSERT_EQ(e->madeInstanceId, c.expectedId);
    CInstance* inst = Instance_FindById(c.expectedId);
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(Instance_LastId(), c.expectedId);
    EXPECT_EQ(Routines(), (std::vector<int32_t>{1, 3, 2, 4}));
    for (const objtest::Call& call : Calls()) EXPECT_EQ(call.self, c.expectedId);
    // On the UI layer under the element's order, and listed in the room.
    LayerElementBase* le = e->RoomElement();
    ASSERT_NE(le, nullptr);
    EXPECT_EQ(le->layer, layer_);
    EXPECT_EQ(le->order, 30);
    EXPECT_TRUE(room.Holds(inst));
    // A scaled image is not drawn as a plain one.
    EXPECT_FLOAT_EQ(inst->image_xscale, 2);
    EXPECT_EQ(inst->instFlags & kInstFlagPlainDraw, 0u);
  }
  EXPECT_TRUE(debug.Has("id 250 is in use"));
}

TEST_F(UIInstanceTest, AttachedAtRoomStartItsEventsAreLeftToTheRoomsCreationPass) {
  Instance_SetLastId(10);
  room.creationOrder = {3, 4};
  UILayerInstance* e = Element(-1);
  e->Attach(layer_, false);
  ASSERT_EQ(e->madeInstanceId, 11);
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(room.creationOrder, (std::vector<int32_t>{3, 4, 11}));
  CInstance* inst = Instance_FindById(11);
  ASSERT_NE(inst, nullptr);
  EXPECT_EQ(inst->creationCode, Code_Get(createCode_));
  EXPECT_EQ(inst->preCreateCode, Code_Get(preCode_));
}

}  // namespace
