// A room with 8x8 box-masked instances for the movement and planning tests:
// object 0 is a wall (solid when asked), 1 a walker, 2 a non-solid prop.
#pragma once

#include <vector>

#include "collision_fixture.h"
#include "core/rvalue.h"
#include "objects/collision_tree.h"
#include "objects/path.h"
#include "objects_fixture.h"

namespace objtest {

using Builtin = void (*)(RValue&, CInstance*, CInstance*, int32_t, RValue*);

inline RValue Num(double v) {
  RValue r{};
  RValue_SetReal(&r, v);
  return r;
}

class MotionRoomTest : public ObjectsTest {
 protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    ASSERT_TRUE(LoadObjects({Obj("wall", -1, {}), Obj("walker", -1, {}), Obj("prop", -1, {})}));
    InstanceTree_InitAll();
    sprite = coltest::TableSprite("blk", 8, 8, coltest::Full(8, 8), 0, 0, COLLISION_RECTANGLE);
  }
  void TearDown() override {
    Path_FreeAll();
    ObjectsTest::TearDown();
    InstanceTree_InitAll();
    Collision_ResetAllIndexed();
    Sprite_FreeAll();
  }
  CInstance* Make(int32_t object, float x, float y, bool solid = false) {
    CInstance* i = Create(object, x, y);
    i->sprite_index = sprite;
    if (solid) i->instFlags |= kInstFlagSolid;
    i->instFlags |= kInstFlagBBoxDirty;
    i->MarkMoved();
    return i;
  }
  // A row of walls from (x, y) rightwards or downwards, n blocks long.
  void Wall(float x, float y, int n, bool down, bool solid = true) {
    for (int k = 0; k < n; ++k) Make(0, down ? x : x + 8.0f * k, down ? y + 8.0f * k : y, solid);
  }
  RValue Call(Builtin f, CInstance* self, std::vector<RValue> args) {
    RValue r{};
    f(r, self, nullptr, int32_t(args.size()), args.data());
    return r;
  }
  int32_t sprite = -1;
};

}  // namespace objtest
