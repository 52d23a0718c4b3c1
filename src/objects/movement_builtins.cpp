// The movement built-ins.
#include "objects/movement_builtins.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/arg_getters.h"
#include "core/array.h"
#include "core/builtin_variables.h"
#include "core/error.h"
#include "core/instance.h"
#include "core/ref_kind.h"
#include "core/runner_state.h"
#include "core/rvalue.h"
#include "core/value_convert.h"
#include "corelib/builtin_values.h"
#include "corelib/math_builtins.h"
#include "corelib/random.h"
#include "drawing/sprite_table.h"
#include "objects/collision_queries.h"
#include "objects/collision_tree.h"
#include "objects/instance_motion.h"

namespace {

constexpr float kPi = 3.1415927f;
// Unit steps move_contact_* and move_outside_* take when no maximum is given.
constexpr int64_t kDefaultContactSteps = 1000;
// Random places move_random tries before it gives up.
constexpr int32_t kRandomAttempts = 100;
// Directions the advanced bounce tries to either side, 10 degrees apart.
constexpr int32_t kBounceProbes = 35;
// 1 / sqrt(2): the slide candidates of move_and_collide lie at 45 degrees.
constexpr float kSlideFactor = 0.70710677f;
constexpr int32_t kNoone = -4;

bool IsInstance(const CInstance* self) { return self != nullptr && self->kind == kObjKindInstance; }

bool Require(CInstance* self, const char* message) {
  if (IsInstance(self)) return true;
  Error_Raise("%s", message);
  return false;
}

constexpr const char kNotInstance[] = "current self is not an instance";

using PositionTest = bool (*)(CInstance* self, float x, float y);
bool SolidTest(CInstance* self, float x, float y) { return Instance_PlaceFree(self, x, y); }
bool AllTest(CInstance* self, float x, float y) { return Instance_PlaceEmpty(self, x, y, -3); }

// The step limit of the contact and outside searches: the maximum rounded half
// to even. Past 2^62 the count no longer matters, since a position stops
// changing after some 2^26 unit steps (see ContactSearch).
int64_t StepLimit(float maximum) {
  if (!(maximum > 0.0f)) return kDefaultContactSteps;
  return static_cast<int64_t>(std::min<double>(std::nearbyint(maximum), 0x1p62));
}

// Pixels by which the box a collision test computes at a position may differ
// from this instance's present box shifted there (the box edges are rounded).
constexpr float kBoxSlack = 2.0f;

bool SameCoordinate(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

RTreeRect BoxOf(const CInstance* i) {
  return {std::min(i->bbox_left, i->bbox_right), std::min(i->bbox_top, i->bbox_bottom),
          std::max(i->bbox_left, i->bbox_right), std::max(i->bbox_top, i->bbox_bottom)};
}

// Collects the boxes of the instances other than self. A box out of date is
// worked out after the search (never while the tree is walked), as the first
// test to meet that instance would.
struct OthersSearch {
  CInstance* self;
  std::vector<RTreeRect>* boxes;
  std::vector<CInstance*> outOfDate;
};

bool CollectOthers(CInstance* instance, void* user) {
  auto* search = static_cast<OthersSearch*>(user);
  if (instance == search->self) return true;
  if ((instance->instFlags & kInstFlagBBoxDirty) != 0) search->outOfDate.push_back(instance);
  else search->boxes->push_back(BoxOf(instance));
  return true;
}

// A unit-step walk along (dx, dy) that runs the collision test only where it
// can fail. Every instance the walk could meet lies in the strip the present
// box sweeps towards the motion; a position whose box (shifted, with slack)
// meets none of them passes every test. A scan of those boxes drops the ones
// the walk has left behind for good and works out how far the box may move
// from there before it could reach any other, so the steps in between cost a
// comparison each. A position that stops changing (float steps too small for
// its magnitude) changes no later test either. So a huge maximum costs a scan
// per obstacle passed and the steps a float coordinate can still take.
class ContactSearch {
 public:
  ContactSearch(CInstance* self, float dx, float dy) : self_(self), dx_(dx), dy_(dy) {
    RTree_FlushPendingUpdates();
    if ((self->instFlags & kInstFlagBBoxDirty) != 0) self->ComputeBoundingBox(true);
    const float l = std::min(self->bbox_left, self->bbox_right), r = std::max(self->bbox_left, self->bbox_right);
    const float t = std::min(self->bbox_top, self->bbox_bottom), b = std::max(self->bbox_top, self->bbox_bottom);
    usable_ = std::isfinite(l) && std::isfinite(r) && std::isfinite(t) && std::isfinite(b) && std::isfinite(dx) &&
              std::isfinite(dy) && std::isfinite(self->x) && std::isfinite(self->y);
    if (!usable_) return;
    left_ = l - self->x - kBoxSlack, right_ = r - self->x + kBoxSlack;
    top_ = t - self->y - kBoxSlack, bottom_ = b - self->y + kBoxSlack;
    constexpr float kFar = std::numeric_limits<float>::max();
    const RTreeRect strip{dx < 0.0f ? -kFar : l - kBoxSlack, dy < 0.0f ? -kFar : t - kBoxSlack,
                          dx > 0.0f ? kFar : r + kBoxSlack, dy > 0.0f ? kFar : b + kBoxSlack};
    OthersSearch search{self, &others_, {}};
    RTree_GetForSpace(Instance_CollisionSpace(self))->Search(strip, CollectOthers, &search);
    for (CInstance* other : search.outOfDate) {
      other->ComputeBoundingBox(true);
      others_.push_back(BoxOf(other));
    }
    RTree_FlushPendingUpdates();
    for (const RTreeRect& o : others_) {
      if (std::isnan(o.left) || std::isnan(o.top) || std::isnan(o.right) || std::isnan(o.bottom)) usable_ = false;
    }
  }

  // Whether the test at (x, y) cannot fail.
  bool SurelyFree(float x, float y) {
    if (!usable_) return false;
    if (std::fabs(x - checkX_) < roomX_ && std::fabs(y - checkY_) < roomY_) return true;
    return Scan(x, y);
  }

  // Whether every obstacle is behind for good: the rest of the walk is free.
  bool PastAll() const { return usable_ && others_.empty(); }

  // The test, run only where it can fail; counts the tests run.
  bool Passes(PositionTest test, float x, float y) {
    if (SurelyFree(x, y)) return true;
    ++tests_;
    return test(self_, x, y);
  }
  bool TestBudgetSpent() const { return tests_ >= kMaxContactSteps; }

 private:
  // Drops the boxes passed for good and sets the room to move from (x, y)
  // before any other could be met; false when the box there meets one.
  bool Scan(float x, float y) {
    const RTreeRect box{x + left_, y + top_, x + right_, y + bottom_};
    float roomX = std::numeric_limits<float>::infinity(), roomY = roomX;
    bool meets = false;
    size_t kept = 0;
    for (const RTreeRect& o : others_) {
      // Gaps between the box and o along each axis (not above 0: overlapping there).
      const float gapX = std::max(o.left - box.right, box.left - o.right);
      const float gapY = std::max(o.top - box.bottom, box.top - o.bottom);
      // Left behind: separated along an axis the walk never closes.
      const bool behindX = gapX > 0.0f && (dx_ == 0.0f || (dx_ > 0.0f) == (box.left > o.right));
      const bool behindY = gapY > 0.0f && (dy_ == 0.0f || (dy_ > 0.0f) == (box.top > o.bottom));
      if (behindX || behindY) continue;
      others_[kept++] = o;
      if (gapX <= 0.0f && gapY <= 0.0f) {
        meets = true;
        continue;
      }
      // Guard the axis that takes the walk longer to close.
      const bool guardX = gapY <= 0.0f || (gapX > 0.0f && gapX * std::fabs(dy_) >= gapY * std::fabs(dx_));
      if (guardX) roomX = std::min(roomX, gapX);
      else roomY = std::min(roomY, gapY);
    }
    others_.resize(kept);
    checkX_ = x, checkY_ = y;
    roomX_ = meets ? 0.0f : roomX, roomY_ = meets ? 0.0f : roomY;
    return !meets;
  }

  CInstance* self_;
  float dx_, dy_;
  bool usable_ = false;
  float left_ = 0, top_ = 0, right_ = 0, bottom_ = 0;  // the box relative to the position, with slack
  std::vector<RTreeRect> others_;                      // boxes the walk may still meet
  float checkX_ = 0, checkY_ = 0;                      // where the last scan was
  float roomX_ = -1, roomY_ = -1;                      // moves from there that meet nothing (none yet)
  int64_t tests_ = 0;
};

void ContactMove(CInstance* self, RValue* args, PositionTest test) {
  const float direction = Arg_GetFloat(args, 0), maximum = Arg_GetFloat(args, 1);
  if (!Require(self, kNotInstance)) return;
  const float r = direction * kPi / 180.0f, dx = std::cos(r), dy = -std::sin(r);
  const int64_t limit = StepLimit(maximum);
  if (!test(self, self->x, self->y)) return;
  ContactSearch search(self, dx, dy);
  float x = self->x, y = self->y;
  bool free = false;  // past every obstacle: the rest of the walk is plain steps
  for (int64_t k = 0; k < limit; ++k) {
    const float nx = x + dx, ny = y + dy;
    if (SameCoordinate(nx, x) && SameCoordinate(ny, y)) break;
    if (!free) {
      if (!search.Passes(test, nx, ny)) break;
      free = search.PastAll();
      if (search.TestBudgetSpent()) {
        x = nx, y = ny;
        break;
      }
    }
    x = nx, y = ny;
  }
  if (!SameCoordinate(x, self->x) || !SameCoordinate(y, self->y)) Instance_SetPosition(self, x, y);
}

void OutsideMove(CInstance* self, RValue* args, PositionTest test) {
  const float direction = Arg_GetFloat(args, 0), maximum = Arg_GetFloat(args, 1);
  if (!Require(self, kNotInstance)) return;
  const float r = direction * kPi / 180.0f, dx = std::cos(r), dy = -std::sin(r);
  const int64_t limit = StepLimit(maximum);
  if (test(self, self->x, self->y)) return;
  ContactSearch search(self, dx, dy);
  float x = self->x, y = self->y;
  for (int64_t k = 0; k < limit; ++k) {
    const float nx = x + dx, ny = y + dy;
    const bool still = SameCoordinate(nx, x) && SameCoordinate(ny, y);
    x = nx, y = ny;
    // A position that no longer changes keeps failing the test.
    if (still || search.Passes(test, x, y) || search.TestBudgetSpent()) break;
  }
  Instance_SetPosition(self, x, y);
}

void Bounce(CInstance* self, RValue* args, PositionTest test) {
  const bool advanced = Arg_GetBool(args, 0);
  if (!Require(self, kNotInstance)) return;
  bool collided = false;
  if (!test(self, self->x, self->y)) {
    Instance_SetPosition(self, self->xprevious, self->yprevious);
    collided = true;
  }
  if (!advanced) {
    const float h = self->hspeed, v = self->vspeed;
    const bool H = test(self, self->x + h, self->y);
    const bool V = test(self, self->x, self->y + v);
    const bool D = test(self, self->x + h, self->y + v);
    if (!H) {
      Instance_SetHSpeed(self, -h);
      if (!V) Instance_SetVSpeed(self, -v);
    } else if (V && !D) {
      Instance_SetHSpeed(self, -h);
      Instance_SetVSpeed(self, -v);
    } else if (!V) {
      Instance_SetVSpeed(self, -v);
    }
    return;
  }
  const float f = std::nearbyint(self->direction / 10.0f) * 10.0f;
  const float s = self->speed;
  auto passes = [&](float angle) {
    const float r = angle * kPi / 180.0f;
    return test(self, self->x + std::cos(r) * s, self->y - std::sin(r) * s);
  };
  float a = f, b = f;
  for (int32_t k = 1; k <= kBounceProbes; ++k) {
    a = f - 10.0f * static_cast<float>(k);
    if (passes(a)) break;
    collided = true;
  }
  bool atOnce = false;
  for (int32_t k = 1; k <= kBounceProbes; ++k) {
    b = f + 10.0f * static_cast<float>(k);
    if (passes(b)) {
      atOnce = k == 1;
      break;
    }
    collided = true;
  }
  if (atOnce && !collided) return;
  Instance_SetDirection(self, b + a + 180.0f - f);
}

}  // namespace

// ===========================================================================
// Motion
// ===========================================================================

void F_MotionSet(RValue&, CInstance* self, CInstance*, int32_t, RValue* args) {
  const float direction = Arg_GetFloat(args, 0), speed = Arg_GetFloat(args, 1);
  if (!Require(self, "motion_set() can only be called from an instance\n")) return;
  Instance_SetDirection(self, direction);
  Instance_SetSpeed(self, speed);
}

void F_MotionAdd(RValue&, CInstance* self, CInstance*, int32_t, RValue* args) {
  const float direction = Arg_GetFloat(args, 0), speed = Arg_GetFloat(args, 1);
  if (!Require(self, "motion_add() can only be called from an instance\n")) return;
  self->AddMotion(direction, speed);
}

void F_MoveTowardsPoint(RValue&, CInstance* self, CInstance*, int32_t, RValue* args) {
  const float x = Arg_GetFloat(args, 0), y = Arg_GetFloat(args, 1), speed = Arg_GetFloat(args, 2);
  if (!Require(self, kNotInstance)) return;
  Instance_SetHSpeed(self, x - self->x);
  Instance_SetVSpeed(self, y - self->y);
  Instance_SetSpeed(self, speed);
}

// ===========================================================================
// Jumps
// ===========================================================================

void F_MoveSnap(RValue&, CInstance* self, CInstance*, int32_t, RValue* args) {
  const float hs = Arg_GetFloat(args, 0), vs = Arg_GetFloat(args, 1);
  if (!Require(self, kNotInstance)) return;
  float x = self->x, y = self->y;
  if (hs > 0.0f) x = std::nearbyint(x / hs) * hs;
  if (vs > 0.0f) y = std::nearbyint(y / vs) * vs;
  Instance_SetPosition(self, x, y);
}

void F_MoveRandom(RValue&, CInstance* self, CInstance*, int32_t, RValue* args) {
  const int32_t hs = Arg_GetInt32(args, 0), vs = Arg_GetInt32(args, 1);
  if (!Require(self, "move_random() can only be called from an instance\n")) return;
  const RoomState* room = Room_Current();
  if (room == nullptr) return;
  double xmin = 0, xmax = room->width, ymin = 0, ymax = room->height;
  if (Sprite_Exists(self->sprite_index) || Sprite_Exists(self->mask_index)) {
    if ((self->instFlags & kInstFlagBBoxDirty) != 0) self->ComputeBoundingBox(true);
    xmin = std::nearbyint(self->x - self->bbox_left);
    xmax = std::nearbyint(room->width + self->x - self->bbox_right);
    ymin = std::nearbyint(self->y - self->bbox_top);
    ymax = std::nearbyint(room->height + self->y - self->bbox_bottom);
  }
  // A range that cannot be drawn from (empty, or beyond 32 bits) keeps that
  // axis where it is.
  auto pick = [](double lo, double hi, int32_t snap, float keep) -> float {
    const double span = std::fabs(hi - lo);
    if (!(span >= 1.0) || span > INT32_MAX) return keep;
    double v = lo + Random_Int(static_cast<int32_t>(span));
    if (snap > 0) v = std::floor(v / snap) * snap;
    return static_cast<float>(v);
  };
  for (int32_t attempt = 0; attempt < kRandomAttempts; ++attempt) {
    const float x = pick(xmin, xmax, hs, self->x);
    const float y = pick(ymin, ymax, vs, self->y);
    if (Instance_PlaceFree(self, x, y)) {
      Instance_SetPosition(self, x, y);
      return;
    }
  }
}

void F_MoveWrap(RValue&, CInstance* self, CInstance*, int32_t, RValue* args) {
  const bool horizontal = Arg_GetBool(args, 0), vertical = Arg_GetBool(args, 1);
  const float margin = Arg_GetFloat(args, 2);
  if (!Require(self, kNotInstance)) return;
  const RoomState* room = Room_Current();
  if (room == nullptr) return;
  const float w = static_cast<float>(room->width), h = static_cast<float>(room->height);
  if (horizontal) {
    float x = self->x;
    if (x < -margin) x = x + w + 2.0f * margin;
    if (x > w + margin) x = x - w - 2.0f * margin;
    Instance_SetPosition(self, x, self->y);
  }
  if (vertical) {
    float y = self->y;
    if (y < -margin) y = y + h + 2.0f * margin;
    if (y > h + margin) y = y - h - 2.0f * margin;
    Instance_SetPosition(self, self->x, y);
  }
}

// ===========================================================================
// Contact, outside, bounce
// ===========================================================================

void F_MoveContactSolid(RValue&, CInstance* self, CInstance*, int32_t, RValue* args) {
  ContactMove(self, args, SolidTest);
}
void F_MoveContactAll(RValue&, CInstance* self, CInstance*, int32_t, RValue* args) {
  ContactMove(self, args, AllTest);
}
void F_MoveOutsideSolid(RValue&, CInstance* self, CInstance*, int32_t, RValue* args) {
  OutsideMove(self, args, SolidTest);
}
void F_MoveOutsideAll(RValue&, CInstance* self, CInstance*, int32_t, RValue* args) {
  OutsideMove(self, args, AllTest);
}
void F_MoveBounceSolid(RValue&, CInstance* self, CInstance*, int32_t, RValue* args) { Bounce(self, args, SolidTest); }
void F_MoveBounceAll(RValue&, CInstance* self, CInstance*, int32_t, RValue* args) { Bounce(self, args, AllTest); }

// ===========================================================================
// move_and_collide
// ===========================================================================

namespace {

bool IsUndefined(const RValue* v) { return RValue_GetKind(v) == kValueUndefined; }

struct CollideRun {
  CInstance* self;
  CInstance* other;
  RValue target;                 // as instance_place reads it
  std::vector<int64_t> hits;     // reference words met, in first-met order
  float x0, y0, lx, ly;

  // The reference met at (x, y); 0 when nothing.
  int64_t MetAt(float x, float y) {
    RValue args[3]{};
    RValue_SetReal(&args[0], x);
    RValue_SetReal(&args[1], y);
    RValue_CopyConstruct(&args[2], &target);
    RValue hit{};
    F_InstancePlace(hit, self, other, 3, args);
    RValue_FreeIfCounted(&args[2]);
    const bool none = RValue_GetKind(&hit) != kValueRef || static_cast<int32_t>(hit.i64 & 0xFFFFFFFF) == kNoone;
    const int64_t word = hit.i64;
    RValue_FreeIfCounted(&hit);
    return none ? 0 : word;
  }
  void Note(int64_t word) {
    if (std::find(hits.begin(), hits.end(), word) == hits.end()) hits.push_back(word);
  }
  void Clamp(float* x, float* y) const {
    if (lx >= 0.0f) *x = std::clamp(*x, x0 - lx, x0 + lx);
    if (ly >= 0.0f) *y = std::clamp(*y, y0 - ly, y0 + ly);
  }
  // Moves there when it meets nothing; notes what it meets otherwise.
  bool TryMove(float x, float y) {
    Clamp(&x, &y);
    if (const int64_t met = MetAt(x, y); met != 0) {
      Note(met);
      return false;
    }
    Instance_SetPosition(self, x, y);
    return true;
  }
};

void SetResult(RValue& result, const std::vector<int64_t>& hits) {
  RefCountedArray* array = Result_NewArray(result, static_cast<int32_t>(hits.size()));
  for (size_t k = 0; k < hits.size() && array->items != nullptr; ++k) {
    RValue& item = array->items[k];
    item.kind = kValueRef;
    item.flags = 0;
    item.i64 = hits[k];
  }
}

}  // namespace

void F_MoveAndCollide(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  SetResult(result, {});
  if (!Require(self, "Error:: move_and_collide::current self is not an instance")) return;
  const float mx = Arg_GetFloat(args, 0), my = Arg_GetFloat(args, 1);
  int32_t n = 4;
  float sx = 0.0f, sy = 0.0f, lx = -1.0f, ly = -1.0f;
  if (argc >= 4 && !IsUndefined(&args[3])) n = Arg_GetInt32(args, 3);
  if (argc >= 6) {
    if (!IsUndefined(&args[4])) sx = Arg_GetFloat(args, 4);
    if (!IsUndefined(&args[5])) sy = Arg_GetFloat(args, 5);
  }
  if (argc >= 8) {
    if (!IsUndefined(&args[6])) lx = Arg_GetFloat(args, 6);
    if (!IsUndefined(&args[7])) ly = Arg_GetFloat(args, 7);
  }

  CollideRun run{self, other, {}, {}, self->x, self->y, lx, ly};
  const RValue* target = &args[2];
  const uint32_t kind = static_cast<uint32_t>(RValue_GetKind(target));
  if (kind != kValueArray && kind != kValueRef) {
    const int32_t t = RValue_ToInt32(target);
    if (t == kNoone) return;
    if (t == -1) {
      RValue_SetReal(&run.target, self->id);
    } else if (t == -2) {
      if (!IsInstance(other)) return;
      RValue_SetReal(&run.target, other->id);
    } else {
      RValue_CopyConstruct(&run.target, target);
    }
  } else {
    RValue_CopyConstruct(&run.target, target);
  }
  struct Release {
    RValue* v;
    ~Release() { RValue_FreeIfCounted(v); }
  } release{&run.target};

  if (const int64_t met = run.MetAt(self->x, self->y); met != 0) {
    run.Note(met);
    return SetResult(result, run.hits);
  }
  if (std::fabs(mx) < g_MathEpsilon && std::fabs(my) < g_MathEpsilon) return;
  if (n <= 0) return;

  bool slideGiven = sx != 0.0f || sy != 0.0f;
  float px = 0.0f, py = 0.0f;
  if (slideGiven) {
    const float len = std::sqrt(sx * sx + sy * sy);
    px = sx / len;
    py = sy / len;
    if (!std::isfinite(px) || !std::isfinite(py)) slideGiven = false;
  }
  const float d = std::sqrt(mx * mx + my * my);
  const float ux = mx / d, uy = my / d;
  const float step = d / static_cast<float>(n);
  float remaining = d;
  for (int32_t j = 0; j < n; ++j) {
    if (!(remaining > 0.0f)) break;
    const float s = step > remaining ? remaining : step;
    if (run.TryMove(self->x + s * ux, self->y + s * uy)) {
      remaining -= s;
      continue;
    }
    const float c = kSlideFactor * s;
    bool slid = false;
    for (int32_t k = 1; k <= n - j && !slid; ++k) {
      const float fk = static_cast<float>(k);
      if (slideGiven) {
        slid = run.TryMove(self->x + (ux + fk * px) * c, self->y + (uy + fk * py) * c);
      } else {
        slid = run.TryMove(self->x + (ux + fk * uy) * c, self->y + (uy - fk * ux) * c) ||
               run.TryMove(self->x + (ux - fk * uy) * c, self->y + (uy + fk * ux) * c);
      }
      if (slid) remaining -= fk * s;
    }
    if (!slid) break;
  }
  SetResult(result, run.hits);
}
