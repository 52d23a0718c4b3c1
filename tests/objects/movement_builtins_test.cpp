// The movement built-ins in a small room of 8x8 boxes.
#include "objects/movement_builtins.h"

#include <cmath>

#include "core/array.h"
#include "core/ref_kind.h"
#include "motion_fixture.h"
#include "objects/instance_motion.h"

namespace objtest {
namespace {

using MovementTest = MotionRoomTest;

TEST_F(MovementTest, SelfMustBeAnInstance) {
  struct Case {
    Builtin f;
    int argc;
    const char* message;
  };
  const Case cases[] = {
      {F_MotionSet, 2, "motion_set() can only be called from an instance\n"},
      {F_MotionAdd, 2, "motion_add() can only be called from an instance\n"},
      {F_MoveRandom, 2, "move_random() can only be called from an instance\n"},
      {F_MoveAndCollide, 3, "Error:: move_and_collide::current self is not an instance"},
      {F_MoveSnap, 2, "current self is not an instance"},
      {F_MoveContactSolid, 2, "current self is not an instance"},
      {F_MoveOutsideAll, 2, "current self is not an instance"},
      {F_MoveBounceSolid, 1, "current self is not an instance"},
      {F_MoveTowardsPoint, 3, "current self is not an instance"},
      {F_MoveWrap, 3, "current self is not an instance"},
  };
  for (const Case& c : cases) {
    Raised().clear();
    Call(c.f, nullptr, std::vector<RValue>(size_t(c.argc), Num(1)));
    EXPECT_EQ(Raised(), (std::vector<std::string>{c.message}));
  }
}

TEST_F(MovementTest, MotionSettersAndTowardsAPoint) {
  CInstance* i = Make(1, 100, 100);
  Call(F_MotionSet, i, {Num(90), Num(4)});
  EXPECT_EQ(i->vspeed, -4.0f);
  Call(F_MotionAdd, i, {Num(0), Num(3)});
  EXPECT_FLOAT_EQ(i->speed, 5.0f);
  EXPECT_NEAR(i->direction, 53.13f, 0.01f);
  Call(F_MoveTowardsPoint, i, {Num(100), Num(200), Num(2)});
  EXPECT_FLOAT_EQ(i->direction, 270.0f);
  EXPECT_FLOAT_EQ(i->speed, 2.0f);
  EXPECT_NEAR(i->vspeed, 2.0f, 1e-6);
}

TEST_F(MovementTest, SnapAndWrap) {
  struct Snap {
    float x, y, hs, vs, ex, ey;
  };
  const Snap snaps[] = {
      {47, 80, 32, 32, 32, 64},  // 1.47 -> 1, 2.5 -> 2
      {48, 80, 32, 32, 64, 64},  // 1.5 -> 2
      {47, 80, 0, 16, 47, 80},
      {47, 81, -5, 16, 47, 80},
  };
  for (const Snap& s : snaps) {
    CInstance* i = Make(1, s.x, s.y);
    Call(F_MoveSnap, i, {Num(s.hs), Num(s.vs)});
    EXPECT_EQ(i->x, s.ex);
    EXPECT_EQ(i->y, s.ey);
  }
  struct Wrap {
    float x, y;
    bool hor, vert;
    float margin, ex, ey;
  };
  const Wrap wraps[] = {
      {-1, 10, true, false, 0, 639, 10},  {641, 10, true, false, 0, 1, 10},
      {-1, -1, false, true, 0, -1, 479},  {-5, 10, true, false, 10, -5, 10},
      {-11, 490, true, true, 10, 649, 490}, {10, 491, true, true, 10, 10, -9},
  };
  for (const Wrap& w : wraps) {
    CInstance* i = Make(1, w.x, w.y);
    Call(F_MoveWrap, i, {Num(w.hor), Num(w.vert), Num(w.margin)});
    EXPECT_EQ(i->x, w.ex) << w.x;
    EXPECT_EQ(i->y, w.ey) << w.y;
  }
}

TEST_F(MovementTest, ContactAndOutside) {
  Wall(50, 0, 20, true);            // solid, x 50..57
  Make(2, 20, 200);                 // a prop in the way of the all test only
  CInstance* a = Make(1, 0, 40);
  Call(F_MoveContactSolid, a, {Num(0), Num(0)});
  EXPECT_EQ(a->x, 42.0f);          // one unit short of touching
  CInstance* b = Make(1, 0, 400);
  Call(F_MoveContactSolid, b, {Num(0), Num(0)});
  EXPECT_EQ(b->x, 1000.0f);        // no maximum: 1000 unit steps
  CInstance* c = Make(1, 0, 250);
  Call(F_MoveContactSolid, c, {Num(0), Num(5.5)});
  EXPECT_EQ(c->x, 6.0f);           // 5.5 rounds to 6 steps
  CInstance* d = Make(1, 0, 200);
  Call(F_MoveContactAll, d, {Num(0), Num(0)});
  EXPECT_EQ(d->x, 12.0f);          // the prop at 20 stops it
  CInstance* inside = Make(1, 52, 40);
  Call(F_MoveContactAll, inside, {Num(0), Num(0)});
  EXPECT_EQ(inside->x, 52.0f);

  Call(F_MoveOutsideSolid, inside, {Num(180), Num(0)});
  EXPECT_EQ(inside->x, 42.0f);
  CInstance* free = Make(1, 0, 300);
  Call(F_MoveOutsideAll, free, {Num(90), Num(0)});
  EXPECT_EQ(free->y, 300.0f);
  CInstance* stuck = Make(1, 52, 60);
  Call(F_MoveOutsideSolid, stuck, {Num(0), Num(3)});
  EXPECT_EQ(stuck->x, 55.0f);      // three steps, still inside
}

// A huge maximum walks as far as unit steps still move the instance (2^24,
// where adding 1 to a float stops changing it) and stops at an obstacle
// however far away it is, without a collision test per pixel of the way.
TEST_F(MovementTest, HugeMaximumKeepsTheResultOfEveryUnitStep) {
  CInstance* far = Make(1, 0, 600);
  Call(F_MoveContactSolid, far, {Num(0), Num(1e9)});
  EXPECT_EQ(far->x, 16777216.0f);
  EXPECT_EQ(far->y, 600.0f);
  CInstance* back = Make(1, 0, 700);
  Call(F_MoveContactSolid, back, {Num(180), Num(1e9)});
  EXPECT_EQ(back->x, -16777216.0f);

  Wall(2000000, 640, 20, true);  // x 2000000..2000007
  CInstance* reach = Make(1, 0, 640);
  Call(F_MoveContactSolid, reach, {Num(0), Num(1e9)});
  EXPECT_EQ(reach->x, 1999992.0f);  // one unit short of touching, as with every step tested
  Call(F_MoveOutsideSolid, reach, {Num(0), Num(1e9)});
  EXPECT_EQ(reach->x, 1999992.0f);  // already outside: no move
  CInstance* inside = Make(1, 2000003, 640);
  Call(F_MoveOutsideSolid, inside, {Num(0), Num(1e9)});
  EXPECT_EQ(inside->x, 2000008.0f);
  CInstance* huge = Make(1, 0, 640);
  Call(F_MoveContactSolid, huge, {Num(0), Num(1e30)});
  EXPECT_EQ(huge->x, 1999992.0f);
  CInstance* nan = Make(1, 2000003, 640);
  Call(F_MoveOutsideSolid, nan, {Num(std::nan("")), Num(1e30)});
  EXPECT_TRUE(std::isnan(nan->x));  // one step to NaN, where the walk stops

  // Hundreds of props just beside the way and one far ahead on it: each is
  // passed or reached exactly, not after a capped number of tested steps.
  for (int k = 0; k < 300; ++k) Make(2, 8.0f * k, 1000 - 9);
  Make(2, 5000000, 1000);
  CInstance* walker = Make(1, 0, 1000);
  Call(F_MoveContactAll, walker, {Num(0), Num(1e9)});
  EXPECT_EQ(walker->x, 4999992.0f);
}

TEST_F(MovementTest, BounceAxes) {
  Wall(50, 0, 20, true);  // a vertical wall, x 50..57, y 0..159
  Wall(0, 160, 7, false);  // a floor under it, x 0..55, y 160..167
  struct Case {
    const char* what;
    float x, y, h, v, eh, ev;
  };
  const Case cases[] = {
      {"wall ahead", 40, 40, 4, 1, -4, 1},
      {"floor below", 10, 150, 1, 4, 1, -4},
      {"corner", 40, 150, 4, 4, -4, -4},
      {"free", 10, 40, 4, 4, 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CInstance* i = Make(1, c.x, c.y);
    i->hspeed = c.h, i->vspeed = c.v;
    i->UpdateSpeedDirection();
    Call(F_MoveBounceSolid, i, {Num(0)});
    EXPECT_FLOAT_EQ(i->hspeed, c.eh);
    EXPECT_FLOAT_EQ(i->vspeed, c.ev);
  }
  // Only the diagonal cell is blocked: both components turn.
  Make(0, 100, 300, true);
  CInstance* d = Make(1, 88, 288);
  d->hspeed = 6, d->vspeed = 6;
  d->UpdateSpeedDirection();
  Call(F_MoveBounceAll, d, {Num(0)});
  EXPECT_FLOAT_EQ(d->hspeed, -6.0f);
  EXPECT_FLOAT_EQ(d->vspeed, -6.0f);

  // Advanced: heading straight at the wall turns right round.
  CInstance* a = Make(1, 42, 40);
  a->direction = 0, a->speed = 4;
  Instance_UpdateHVSpeed(a);
  Call(F_MoveBounceSolid, a, {Num(1)});
  EXPECT_NEAR(a->direction, 180.0f, 1e-3);
  // Nothing in the way: unchanged.
  CInstance* open = Make(1, 200, 300);
  open->direction = 33, open->speed = 4;
  Call(F_MoveBounceSolid, open, {Num(1)});
  EXPECT_EQ(open->direction, 33.0f);
  // Inside the wall: put back to its previous place first.
  CInstance* in = Make(1, 52, 40);
  in->xprevious = 30, in->yprevious = 40;
  in->direction = 0, in->speed = 4;
  Call(F_MoveBounceSolid, in, {Num(1)});
  EXPECT_EQ(in->x, 30.0f);
  EXPECT_NEAR(in->direction, 180.0f, 1e-3);
}

TEST_F(MovementTest, RandomPlacesStayInTheRoomOrKeepAnEmptyAxis) {
  for (int k = 0; k < 20; ++k) {
    CInstance* i = Make(1, 5, 5);
    Call(F_MoveRandom, i, {Num(32), Num(0)});
    EXPECT_EQ(std::fmod(i->x, 32.0f), 0.0f);
    EXPECT_GE(i->x, 0.0f);
    EXPECT_LE(i->x + 8.0f, 640.0f);
    EXPECT_LE(i->y + 8.0f, 480.0f);
  }
  room.width = 8;  // as wide as the box: no horizontal choice at all
  CInstance* narrow = Make(1, 3, 5);
  Call(F_MoveRandom, narrow, {Num(0), Num(0)});
  EXPECT_EQ(narrow->x, 3.0f);
}

// ---------------------------------------------------------------------------
// move_and_collide
// ---------------------------------------------------------------------------

std::vector<int32_t> Ids(const RValue& r) {
  std::vector<int32_t> out;
  if (RValue_GetKind(&r) != kValueArray || r.arr == nullptr) return {-999};
  for (int32_t k = 0; k < r.arr->length; ++k) out.push_back(int32_t(r.arr->items[k].i64 & 0xFFFFFFFF));
  return out;
}

TEST_F(MovementTest, MoveAndCollideSlidesAlongAWallAndReportsItOnce) {
  CInstance* wall = Make(0, 50, 0, true);
  wall->image_yscale = 20;  // x 50..57, y 0..159
  wall->instFlags |= kInstFlagBBoxDirty;
  wall->MarkMoved();
  CInstance* w = Make(1, 35, 80);
  RValue hit = Call(F_MoveAndCollide, w, {Num(10), Num(0), Num(0)});
  // Sub-steps of 2.5 to 40, then one diagonal slide of 2.5 / sqrt(2) each way.
  EXPECT_EQ(Ids(hit), (std::vector<int32_t>{wall->id}));
  EXPECT_NEAR(w->x, 40.0f + 1.7677670f, 1e-4);
  EXPECT_NEAR(w->y, 80.0f - 1.7677670f, 1e-4);
  RValue_Free(&hit);

  // A given slide direction, and a travel limit on y.
  CInstance* s = Make(1, 35, 120);
  hit = Call(F_MoveAndCollide, s, {Num(10), Num(0), Num(0), Num(4), Num(0), Num(1), Num(-1), Num(0.5)});
  EXPECT_EQ(Ids(hit), (std::vector<int32_t>{wall->id}));
  EXPECT_NEAR(s->x, 40.0f + 1.7677670f, 1e-4);
  EXPECT_NEAR(s->y, 120.5f, 1e-4);
  RValue_Free(&hit);

  struct Case {
    const char* what;
    float x, y, mx, my;
    double target;
    std::vector<int32_t> ids;
    float ex;
  };
  const std::vector<Case> cases = {
      {"below the epsilon", 36, 200, 0.000001f, 0, 0, {}, 36},
      {"noone", 36, 200, 10, 0, -4, {}, 36},
      {"nothing met", 0, 300, 10, 0, 0, {}, 10},
      {"already inside", 52, 80, 10, 0, 0, {wall->id}, 52},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CInstance* i = Make(1, c.x, c.y);
    RValue r = Call(F_MoveAndCollide, i, {Num(c.mx), Num(c.my), Num(c.target)});
    EXPECT_EQ(Ids(r), c.ids);
    EXPECT_EQ(i->x, c.ex);
    RValue_Free(&r);
  }
}

}  // namespace
}  // namespace objtest
