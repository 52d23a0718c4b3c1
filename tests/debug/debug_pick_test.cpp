// The instance under the mouse: on a press of the first mouse button, the
// first live instance of the room, in list order, whose precise mask holds
// the room point; a held button keeps the last pick.
#include <gtest/gtest.h>

#include "debug/debug_link.h"
#include "drawing/sprite_table.h"
#include "objects/collision_fixture.h"
#include "objects/objects_fixture.h"

namespace {

bool g_down = false;
float g_x = 0.0f;
float g_y = 0.0f;

class DebugPick : public objtest::ObjectsTest {
 protected:
  void SetUp() override {
    // The objects subsystem's instance hooks would stay behind for the other
    // tests of this binary, which make instances without objects.
    saved = Instance_GetHooks();
    ObjectsTest::SetUp();
    ASSERT_TRUE(LoadObjects({objtest::Obj("thing", -1, {})}));
    // A ring: an 8 x 8 square whose middle 4 x 4 is empty.
    ring = coltest::TableSprite("ring", 8, 8,
                                {"########", "########", "##....##", "##....##", "##....##", "##....##", "########",
                                 "########"});
    block = coltest::TableSprite("block", 8, 8, coltest::Full(8, 8));
    Debug_ResetLink();
    DebugLinkHooks hooks;
    hooks.mouseButtonDown = [] { return g_down; };
    hooks.mouseRoomPosition = [](float* x, float* y) {
      *x = g_x;
      *y = g_y;
    };
    Debug_SetLinkHooks(hooks);
    g_down = false;
  }
  void TearDown() override {
    Debug_SetLinkHooks(DebugLinkHooks{});
    Debug_ResetLink();
    ObjectsTest::TearDown();
    Sprite_FreeAll();
    Instance_SetHooks(saved);
  }
  CInstance* Make(int32_t sprite, float x, float y) {
    CInstance* i = Create(0, x, y);
    i->sprite_index = sprite;
    i->instFlags |= kInstFlagBBoxDirty;
    return i;
  }
  // A press at (x, y): the button goes up, then down there.
  int32_t Press(float x, float y) {
    g_down = false;
    Debug_PickInstanceUnderMouse();
    g_x = x;
    g_y = y;
    g_down = true;
    Debug_PickInstanceUnderMouse();
    return Debug_InstanceUnderMouse();
  }
  InstanceHooks saved;
  int32_t ring = -1;
  int32_t block = -1;
};

TEST_F(DebugPick, APressPicksTheFirstLiveInstanceWhoseMaskHoldsThePoint) {
  // The ring lies over a block at (20, 0): its hole shows the block.
  CInstance* ringed = Make(ring, 20, 0);
  CInstance* under = Make(block, 20, 0);
  CInstance* gone = Make(block, 40, 0);
  gone->instFlags |= kInstFlagDestroyDeferred;
  CInstance* hidden = Make(block, 60, 0);
  hidden->instFlags |= kInstFlagDeactivated;
  struct Case {
    float x, y;
    int32_t id;
  } cases[] = {
      {21, 1, ringed->id},  // the ring's rim, first in the list
      {24, 4, under->id},   // the ring's hole: the block below
      {30, 4, -1},          // beside both
      {43, 3, -1},          // a block whose destruction is pending
      {63, 3, -1},          // a deactivated block
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Press(c.x, c.y), c.id) << c.x << "," << c.y;
  }

  // Holding the button while the mouse moves keeps the pick of the press.
  Press(21, 1);
  g_x = 24;
  g_y = 4;
  Debug_PickInstanceUnderMouse();
  EXPECT_EQ(Debug_InstanceUnderMouse(), ringed->id);
}

}  // namespace
