// Collision query cores, their built-ins, and the geometry built-ins.
#include "objects/collision_queries.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/console.h"
#include "core/arg_getters.h"
#include "core/array.h"
#include "core/builtin_variables.h"
#include "core/error.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/ref_kind.h"
#include "core/runner_state.h"
#include "core/rvalue.h"
#include "core/value_convert.h"
#include "corelib/ds_list.h"
#include "corelib/ds_map.h"
#include "objects/collision_tree.h"
#include "objects/instance_collision.h"
#include "objects/instance_life.h"
#include "objects/instance_motion.h"
#include "objects/object_class.h"

namespace {

// Answers script questions about what overlaps a point, a shape or a moved instance, and does the
// rectangle, circle and triangle arithmetic that needs no instance. A query flattens its target
// value into a list of items, gathers candidates for each item by walking room and object lists or
// by searching the spatial tree of one collision space, then confirms each candidate with an
// Instance_Collide test. Tilemap items go to the callbacks in g_hooks instead; a null test
// callback means no tilemap hit. Hits end as one reference, a number, or entries appended to a
// script list. A tree search needs the pending index updates flushed first, and a query that moves
// the caller puts it back before it returns.
CollisionQueryHooks g_hooks;

// The id of the no-instance reference a query returns when it finds nothing.
constexpr int32_t kNoInstance = -4;
// distance_to_object's answer when nothing is measured.
constexpr float kFarAway = 1000000.0f;

// Self and other may be null or an object of another kind, so flags, id and box are read from them
// only after this test.
bool IsInstance(const CInstance* s) { return s != nullptr && s->kind == kObjKindInstance; }
bool Gone(const CInstance* i) { return (i->instFlags & kInstFlagsGone) != 0; }
// A caller that is not an instance queries space 0.
int32_t CallerSpace(CInstance* self) { return IsInstance(self) ? Instance_CollisionSpace(self) : 0; }
// Understood by Walk alone, where it turns the space filter off. The tree searches are always
// given a concrete space.
constexpr int kAnySpace = -1;

// ---- targets ----

// One element of a resolved target: a tilemap or an integer target (all -3,
// an object index, an instance id).
struct TargetItem {
  // Selects how value is read: a tilemap element id for the hooks, or an integer target for the
  // instance lists and trees.
  bool tilemap;
  int32_t value;
};

// How -1 and -2 are read: as object indices, or as self and other (at the top
// level only, or for every integer the target holds).
enum class SelfOther { Objects, TopLevel, Everywhere };

// Turns the script's target argument into TargetItems. Arrays are opened one level deep: an
// element that is itself an array goes through the integer conversion like any other value.
struct TargetReader {
  const char* who;  // the name the error message gives
  // place_meeting passes TopLevel and position_meeting passes Everywhere; the other users of this
  // reader pass Objects.
  SelfOther selfOther;
  CInstance* self;
  CInstance* other;

  // With TopLevel, a bare -1 becomes self's id while the -1 inside [-1] stays an object index;
  // with Everywhere both are replaced. If self or other is not an instance the number is left as
  // it is.
  int32_t Replace(int32_t v, bool topLevel) const {
    if (selfOther == SelfOther::Objects || (selfOther == SelfOther::TopLevel && !topLevel)) return v;
    if (v == -1 && IsInstance(self)) return self->id;
    if (v == -2 && IsInstance(other)) return other->id;
    return v;
  }

  void Element(const RValue* v, bool topLevel, std::vector<TargetItem>& out) const {
    if ((v->kind & kKindWordMask) == kValueRef) {
      // A reference packs its kind in the upper 32 bits and its index in the lower 32. The cast
      // restores the sign: low bits 0xFFFFFFFC read back as -4, the no-instance id.
      const int32_t kind = int32_t(v->i64 >> 32), index = int32_t(v->i64 & 0xFFFFFFFF);
      if (kind == kRefTilemap) {
        // The index is pushed without Replace, so a tilemap id is never mistaken for self or
        // other.
        out.push_back({true, index});
        return;
      }
      if (kind != kRefInstance && kind != kRefObject) {
        Error_Raise("%s being called with handle that isn't a tilemap, instance or object %d\n", who, kind);
      }
      // Object and instance references become plain integers here; later code tells them apart
      // again by kObjectIndexLimit.
      out.push_back({false, Replace(index, topLevel)});
      return;
    }
    out.push_back({false, Replace(RValue_ToInt32(v), topLevel)});
  }

  std::vector<TargetItem> Read(const RValue* v) const {
    std::vector<TargetItem> out;
    if ((v->kind & kKindWordMask) == kValueArray) {
      // A null array gives no items, so the query finds nothing instead of failing.
      if (v->arr == nullptr) return out;
      // Order and duplicates are kept. Items are tried in this order, and a target listed twice
      // contributes its hits twice to a _list query.
      for (int32_t k = 0; k < Array_GetLength(v->arr); k++) Element(Array_GetItem(v->arr, k), false, out);
      return out;
    }
    Element(v, true, out);
    return out;
  }
};

// ---- candidates ----

bool MatchesTarget(const CInstance* i, int32_t target) {
  // The three ranges must agree with those in Walk: -3 is everything, values above
  // kObjectIndexLimit are instance ids, and the rest are object indices.
  if (target == -3) return true;
  if (target > kObjectIndexLimit) return i->id == target;
  const CObjectClass* c = i->objectClass;
  // An object index also matches instances whose object has it as an ancestor. An instance without
  // an object can match only -3 or its own id.
  return c != nullptr && (c->index == target || c->HasAncestor(target));
}

// A walk of the target's instances, in list order.
void Walk(int32_t target, int space, std::vector<CInstance*>& out) {
  // Without a current room there are no candidates, whatever the target is.
  RoomState* room = Room_Current();
  if (room == nullptr) return;
  auto take = [&](CInstance* i) {
    if (Gone(i)) return;
    // Applied to each kind of target, so even an explicit instance id is dropped when that
    // instance is in another space.
    if (space != kAnySpace && Instance_CollisionSpace(i) != space) return;
    out.push_back(i);
  };
  if (target == -3) {
    // Only gathers; the collision tests run on the finished vector, after the list walk has ended.
    for (CInstance* i = room->firstActive; i != nullptr; i = i->roomNext) take(i);
  } else if (target > kObjectIndexLimit) {
    if (CInstance* i = Instance_FindById(target)) take(i);
  } else if (CObjectClass* c = Object_Lookup(target)) {
    InstanceList_Walk(c->allInstances, take);
  }
}

// Context handed through the tree's void pointer. It lives on the searching function's stack, so
// it is valid only while that search runs.
struct TreeCollect {
  int32_t target;
  std::vector<CInstance*>* out;
};

// Search callback. The tree is chosen by space and not by target, so the target filter has to be
// applied here. It returns true for rejected entries too, and leaves the shape test to the caller.
bool CollectMatching(CInstance* i, void* user) {
  TreeCollect* c = static_cast<TreeCollect*>(user);
  if (IsInstance(i) && !Gone(i) && MatchesTarget(i, c->target)) c->out->push_back(i);
  return true;
}

// Prepares the index for the target. False: nothing to find. `*walk` set: the
// caller walks instead of searching.
bool PrepareTree(int32_t target, bool* walk, const char* unsure) {
  // Only a diagnostic: the query goes on with the negative target. The value -3 is exempt because
  // it is the normal way to ask for everything.
  if (target < 0 && target != -3 && g_pDebugConsole != nullptr) g_pDebugConsole->Output("%s\n", unsure);
  CObjectClass* object = nullptr;
  // A negative code ends the query with no candidates, 2 asks for a walk, and other codes mean the
  // tree can be searched.
  const int r = Collision_PrepareQuery(target, &object);
  if (r < 0) return false;
  *walk = r == 2;
  // Instances that moved may still be queued, and searching before the flush would compare against
  // their old boxes. A walk reads the lists directly and does not need it.
  if (!*walk) RTree_FlushPendingUpdates();
  return true;
}

// Expects r with its minimum corner first. On the walk path r is not used at all, so the
// candidates are wider and the caller's shape test does the narrowing.
void TreeRect(int32_t target, int space, const RTreeRect& r, std::vector<CInstance*>& out) {
  bool walk = false;
  if (!PrepareTree(target, &walk, "not sure if this should happen")) return;
  if (walk) return Walk(target, space, out);
  TreeCollect c{target, &out};
  RTree_GetForSpace(space)->Search(r, CollectMatching, &c);
}

void TreeSegment(int32_t target, int space, float x1, float y1, float x2, float y2, std::vector<CInstance*>& out) {
  bool walk = false;
  if (!PrepareTree(target, &walk, "not sure if this should happen")) return;
  if (walk) return Walk(target, space, out);
  // The ends are swapped as pairs so the segment runs left to right: (10,0)-(2,8) becomes start
  // (2,8) with extent (8,-8). The vertical extent may stay negative. These are local copies, so
  // the later line test still sees the script's order.
  if (x1 > x2) std::swap(x1, x2), std::swap(y1, y2);
  TreeCollect c{target, &out};
  int hits = 0;
  RTree_GetForSpace(space)->SearchSegment({x1, y1, x2 - x1, y2 - y1}, &hits, CollectMatching, &c);
}

// ---- hits and results ----

struct Hit {
  bool tilemap;
  int32_t value;     // instance id or tilemap element id
  float x, y;        // where the ordering measures from
};

// Copies the position when the hit is found. Ordered lists therefore sort by the instance's x and
// y, not by the nearest edge of its box.
Hit InstanceHit(const CInstance* i) { return {false, i->id, i->x, i->y}; }

Hit TilemapHit(int32_t tilemap) {
  Hit h{true, tilemap, 0, 0};
  float x = 0, y = 0;
  // Without a position hook, or when it reports failure, the tilemap keeps (0, 0) and is ordered
  // as if it stood there.
  if (g_hooks.position != nullptr && g_hooks.position(tilemap, &x, &y)) h.x = x, h.y = y;
  return h;
}

void SetHitResult(RValue& result, const Hit* hit) {
  // Finding nothing still yields an instance reference, with id -4, so the result has the same
  // type either way.
  if (hit == nullptr) return BuiltinVar_SetRef(&result, kRefInstance, kNoInstance);
  BuiltinVar_SetRef(&result, hit->tilemap ? kRefTilemap : kRefInstance, hit->value);
}

// Appends the hits to the list, sorted by squared distance from (px, py) when
// ordered: stable, NaN distances last, so equal keys keep their found order.
void AppendHits(std::vector<Hit>& hits, CDS_List* list, float px, float py, bool ordered) {
  if (ordered) {
    auto key = [&](const Hit& h) {
      const float dx = h.x - px, dy = h.y - py;
      return dx * dx + dy * dy;
    };
    std::stable_sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) {
      const float ka = key(a), kb = key(b);
      // The sort needs a strict ordering, which a plain < does not give with NaN. Here (5, NaN) is
      // true, (NaN, 5) is false and (NaN, NaN) is false, so NaN keys count as equal and go last.
      if (std::isnan(ka) || std::isnan(kb)) return !std::isnan(ka) && std::isnan(kb);
      return ka < kb;
    });
  }
  // Entries are added behind what the list already holds; nothing clears it first.
  for (const Hit& h : hits) {
    RValue v{};
    BuiltinVar_SetRef(&v, h.tilemap ? kRefTilemap : kRefInstance, h.value);
    list->Add(&v);
  }
}

// A shape query over a target: every item in order, tilemaps through their
// hook, instances gathered then tested. Stops at the first hit unless `all`.
template <typename Gather, typename Test, typename TileTest>
void RunQuery(const std::vector<TargetItem>& items, CInstance* self, bool notme, bool all, Gather gather, Test test,
              TileTest tileTest, std::vector<Hit>& hits) {
  // Null when notme is off or the caller is not an instance. It then equals no candidate, so
  // nobody is skipped.
  const CInstance* skip = notme && IsInstance(self) ? self : nullptr;
  // Item order outranks distance: in a first-hit query a match for the first target wins even if a
  // later target has a nearer one.
  for (const TargetItem& item : items) {
    if (item.tilemap) {
      if (tileTest(item.value)) {
        // The tilemap test comes before its position lookup, so the position hook runs only for
        // tilemaps that were hit.
        hits.push_back(TilemapHit(item.value));
        if (!all) return;
      }
      continue;
    }
    std::vector<CInstance*> candidates;
    gather(item.value, candidates);
    for (CInstance* c : candidates) {
      if (c == skip || Gone(c)) continue;
      if (!test(c)) continue;
      hits.push_back(InstanceHit(c));
      if (!all) return;
    }
  }
}

// The shared shape of the collision_* built-ins: the target at `targetArg`,
// then prec and notme; the _list forms add list and ordered.
template <typename Gather, typename Test, typename TileTest>
void ShapeBuiltin(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args, int targetArg,
                  const char* who, bool list, float px, float py, Gather gather, Test test, TileTest tileTest) {
  CDS_List* dest = nullptr;
  // Arguments are counted from the target. For collision_rectangle_list targetArg is 4, so prec is
  // 5 (read by the caller of this function), notme 6, the list 7 and ordered 8.
  if (list) {
    dest = DsList_Get(Arg_GetInt32(args, targetArg + 3));
    // An unknown list ends the call before any search, and result is left as it came in.
    if (dest == nullptr) return;
  }
  const TargetReader reader{who, SelfOther::Objects, self, other};
  const std::vector<TargetItem> items = reader.Read(&args[targetArg]);
  const bool notme = Arg_GetBool(args, targetArg + 2);
  std::vector<Hit> hits;
  // The list flag doubles as `all`: the list forms collect every hit, the single forms stop at the
  // first.
  RunQuery(items, self, notme, list, gather, test, tileTest, hits);
  // The first hit in search order, not the nearest one; px and py matter only to the ordered
  // lists.
  if (!list) return SetHitResult(result, hits.empty() ? nullptr : &hits[0]);
  const bool ordered = argc > targetArg + 4 && Arg_GetBool(args, targetArg + 4);
  AppendHits(hits, dest, px, py, ordered);
  // The number of hits this call added, not the length of the list.
  RValue_SetReal(&result, double(hits.size()));
}

// ---- instance_place ----

// Self moved to (x, y) for the duration of a test, then put back with its box.
struct TemporaryMove {
  CInstance* self;
  float x, y;
  // Left, top, right, bottom, as they were before the move.
  float box[4];
  // Position and box must be saved before Instance_SetPosition overwrites the position.
  TemporaryMove(CInstance* s, float nx, float ny) : self(s), x(s->x), y(s->y) {
    box[0] = s->bbox_left, box[1] = s->bbox_top, box[2] = s->bbox_right, box[3] = s->bbox_bottom;
    Instance_SetPosition(s, nx, ny);
  }
  // Restores the box only; the destructor handles the position. Needed where the box was
  // recomputed at the temporary place, as in PlaceCore's tree branch.
  void RestoreBox() {
    self->bbox_left = box[0], self->bbox_top = box[1], self->bbox_right = box[2], self->bbox_bottom = box[3];
  }
  // Runs on each way out of the scope, so an early return at the first hit also puts self back.
  ~TemporaryMove() { Instance_SetPosition(self, x, y); }
};

// Box edges can be reversed, and a search rectangle needs its minimum first: left 40 and right 8
// become 8 to 40.
RTreeRect BoxOf(const CInstance* i) {
  return {std::min(i->bbox_left, i->bbox_right), std::min(i->bbox_top, i->bbox_bottom),
          std::max(i->bbox_left, i->bbox_right), std::max(i->bbox_top, i->bbox_bottom)};
}

// The instances of `target` that self meets at (x, y), in found order.
void PlaceCore(CInstance* self, float x, float y, int32_t target, bool all, std::vector<CInstance*>& out) {
  bool walk = false;
  if (!PrepareTree(target, &walk, "Not sure if this should happen")) return;
  const int space = Instance_CollisionSpace(self);
  if (walk) {
    // Self is moved before the candidates are tested, so each test sees it at (x, y). The
    // destructor undoes the move on both returns of this branch.
    TemporaryMove move(self, x, y);
    std::vector<CInstance*> candidates;
    Walk(target, space, candidates);
    for (CInstance* c : candidates) {
      if (c == self || !Instance_CollideInstance(c, self, true)) continue;
      out.push_back(c);
      if (!all) return;
    }
    return;
  }
  // Must come before the TemporaryMove, which saves the box: a stale one would be saved and later
  // put back as if it were current.
  if ((self->instFlags & kInstFlagBBoxDirty) != 0) self->ComputeBoundingBox(true);
  TemporaryMove move(self, x, y);
  // The search below uses self's box, so it has to describe the temporary position first.
  self->ComputeBoundingBox(false);
  // Reused between calls: the tests below run no script, so nothing re-enters.
  static std::vector<CInstance*> candidates;
  // The static vector still holds the previous call's candidates.
  candidates.clear();
  TreeCollect c{target, &candidates};
  RTree_GetForSpace(space)->Search(BoxOf(self), CollectMatching, &c);
  for (CInstance* cand : candidates) {
    // Self is indexed in the same tree and its own box always overlaps the search, so it has to be
    // skipped.
    if (cand == self || !Instance_CollideInstance(cand, self, false)) continue;
    out.push_back(cand);
    // A break and not a return, so that RestoreBox below still runs.
    if (!all) break;
  }
  // Done while self is still at (x, y); the destructor then sets the old position as the last
  // step.
  move.RestoreBox();
}

// instance_place's target resolution: tilemaps through their hook.
void PlaceTargets(CInstance* self, float x, float y, const std::vector<TargetItem>& items, bool all,
                  std::vector<Hit>& hits) {
  for (const TargetItem& item : items) {
    if (item.tilemap) {
      // The hook receives self at its real position along with the place to test; unlike
      // PlaceCore, nothing is moved for it here.
      if (g_hooks.instancePlace != nullptr && g_hooks.instancePlace(item.value, self, x, y)) {
        hits.push_back(TilemapHit(item.value));
        if (!all) return;
      }
      continue;
    }
    std::vector<CInstance*> found;
    PlaceCore(self, x, y, item.value, all, found);
    for (CInstance* c : found) hits.push_back(InstanceHit(c));
    // In first-hit mode an earlier hit would already have returned, so any hit present came from
    // this item.
    if (!all && !hits.empty()) return;
  }
}

// Raises the error and also returns false, so each caller can give its own neutral answer if
// execution continues: true for empty and free, false or 0 for meeting, no instance for
// instance_place.
bool RequireInstance(CInstance* self) {
  if (IsInstance(self)) return true;
  Error_Raise("current self is not an instance");
  return false;
}

// Self placed at (x, y) and its box indexed there; the candidates of its
// space's tree that pass `keep` and meet it.
template <typename Keep>
bool AnyMeetingAt(CInstance* self, float x, float y, Keep keep) {
  // The move comes before the flush and the box update, so both work with self at (x, y). The
  // destructor moves it back on either return.
  TemporaryMove move(self, x, y);
  RTree_FlushPendingUpdates();
  if ((self->instFlags & kInstFlagBBoxDirty) != 0) self->ComputeBoundingBox(true);
  std::vector<CInstance*> candidates;
  // The target is -3, so everything in self's space whose box overlaps is a candidate, and keep
  // does the selecting.
  TreeCollect c{-3, &candidates};
  RTree_GetForSpace(Instance_CollisionSpace(self))->Search(BoxOf(self), CollectMatching, &c);
  for (CInstance* cand : candidates) {
    // The cheap keep test runs before the collision test.
    if (cand->id == self->id || !keep(cand)) continue;
    if (Instance_CollideInstance(cand, self, false)) return true;
  }
  return false;
}

// Written in front of && so that a null hook is never called. The auto parameter lets one helper
// serve hooks of different signatures.
bool Tile(auto fn) { return fn != nullptr; }

}  // namespace

// Replaces the whole set at once: a member left null in the argument switches that hook off even
// if it was set before.
void Collision_SetQueryHooks(const CollisionQueryHooks& hooks) { g_hooks = hooks; }
// Returns the live set, so a later Collision_SetQueryHooks shows through a reference already held.
const CollisionQueryHooks& Collision_GetQueryHooks() { return g_hooks; }

// ===========================================================================
// Cores
// ===========================================================================

bool Instance_PlaceEmpty(CInstance* self, float x, float y, int32_t target) {
  if (!RequireInstance(self)) return true;
  // A specific target goes through PlaceCore, which may walk or search; -3 takes the branch below,
  // which always searches the tree.
  if (target != -3) {
    std::vector<CInstance*> found;
    PlaceCore(self, x, y, target, false, found);
    return found.empty();
  }
  CObjectClass* object = nullptr;
  // Its return code is not consulted, because this branch has no walk to fall back on.
  Collision_PrepareQuery(-3, &object);
  return !AnyMeetingAt(self, x, y, [](CInstance*) { return true; });
}

bool Instance_PlaceFree(CInstance* self, float x, float y) {
  if (!RequireInstance(self)) return true;
  // Only solid instances block a place; an overlap with anything else still counts as free.
  return !AnyMeetingAt(self, x, y, [](CInstance* c) { return (c->instFlags & kInstFlagSolid) != 0; });
}

// The target comes before x and y here but after them in Instance_PlaceEmpty. The numeric types
// convert silently, so a call in the wrong order still compiles.
bool Instance_PlaceMeeting(CInstance* self, int32_t target, float x, float y) {
  if (!RequireInstance(self)) return false;
  std::vector<CInstance*> found;
  PlaceCore(self, x, y, target, false, found);
  return !found.empty();
}

// ===========================================================================
// Shape built-ins
// ===========================================================================

void F_CollisionPoint(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  const float x = Arg_GetFloat(args, 0), y = Arg_GetFloat(args, 1);
  const bool prec = Arg_GetBool(args, 3);
  // Point queries walk the target's instances in any collision space, while the rectangle and line
  // queries stay in the caller's space.
  ShapeBuiltin(
      result, self, other, argc, args, 2, "collision_point", false, x, y,
      [](int32_t t, std::vector<CInstance*>& out) { Walk(t, kAnySpace, out); },
      [&](CInstance* c) { return Instance_CollidePoint(c, x, y, prec); },
      [&](int32_t tm) { return Tile(g_hooks.point) && g_hooks.point(tm, x, y); });
}

void F_CollisionPointList(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  const float x = Arg_GetFloat(args, 0), y = Arg_GetFloat(args, 1);
  const bool prec = Arg_GetBool(args, 3);
  // With the target at 2, prec is argument 3, notme 4, the list 5 and ordered 6. Ordered hits are
  // sorted by distance from the tested point.
  ShapeBuiltin(
      result, self, other, argc, args, 2, "collision_point_list", true, x, y,
      [](int32_t t, std::vector<CInstance*>& out) { Walk(t, kAnySpace, out); },
      [&](CInstance* c) { return Instance_CollidePoint(c, x, y, prec); },
      [&](int32_t tm) { return Tile(g_hooks.point) && g_hooks.point(tm, x, y); });
}

namespace {

void RectangleQuery(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args, bool list) {
  const float x1 = Arg_GetFloat(args, 0), y1 = Arg_GetFloat(args, 1);
  const float x2 = Arg_GetFloat(args, 2), y2 = Arg_GetFloat(args, 3);
  const bool prec = Arg_GetBool(args, 5);
  const int space = CallerSpace(self);
  // Only the tree search needs sorted corners; the instance and tilemap tests receive them as the
  // script gave them.
  const RTreeRect r{std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2)};
  // Ordered results are measured from the rectangle's centre.
  ShapeBuiltin(
      result, self, other, argc, args, 4, list ? "collision_rectangle_list" : "collision_rectangle", list,
      (x1 + x2) / 2, (y1 + y2) / 2, [&](int32_t t, std::vector<CInstance*>& out) { TreeRect(t, space, r, out); },
      [&](CInstance* c) { return Instance_CollideRect(c, x1, y1, x2, y2, prec); },
      [&](int32_t tm) { return Tile(g_hooks.rect) && g_hooks.rect(tm, x1, y1, x2, y2, false, prec); });
}

// Shared by circles and ellipses, which differ in where the target sits (3 or 4). The ellipse is
// given by its bounding box, and (px, py) is the centre used for ordering.
void EllipseQuery(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args, int targetArg,
                  bool list, float x1, float y1, float x2, float y2, float px, float py) {
  const bool prec = Arg_GetBool(args, targetArg + 1);
  // Candidates come from a walk over any space, so the caller's space plays no part. Tilemaps use
  // the rectangle hook with its ellipse flag set to true.
  ShapeBuiltin(
      result, self, other, argc, args, targetArg, "Collision test", list, px, py,
      [](int32_t t, std::vector<CInstance*>& out) { Walk(t, kAnySpace, out); },
      [&](CInstance* c) { return Instance_CollideEllipse(c, x1, y1, x2, y2, prec); },
      [&](int32_t tm) { return Tile(g_hooks.rect) && g_hooks.rect(tm, x1, y1, x2, y2, true, prec); });
}

void LineQuery(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args, bool list) {
  const float x1 = Arg_GetFloat(args, 0), y1 = Arg_GetFloat(args, 1);
  const float x2 = Arg_GetFloat(args, 2), y2 = Arg_GetFloat(args, 3);
  const bool prec = Arg_GetBool(args, 5);
  const int space = CallerSpace(self);
  // Ordered results are measured from the line's first end, so swapping the two ends can change
  // the order of the list.
  ShapeBuiltin(
      result, self, other, argc, args, 4, list ? "collision_line_list" : "collision_line", list, x1, y1,
      [&](int32_t t, std::vector<CInstance*>& out) { TreeSegment(t, space, x1, y1, x2, y2, out); },
      [&](CInstance* c) { return Instance_CollideLine(c, x1, y1, x2, y2, prec); },
      [&](int32_t tm) { return Tile(g_hooks.line) && g_hooks.line(tm, x1, y1, x2, y2, prec); });
}

}  // namespace

void F_CollisionRectangle(RValue& r, CInstance* s, CInstance* o, int32_t argc, RValue* a) {
  RectangleQuery(r, s, o, argc, a, false);
}
void F_CollisionRectangleList(RValue& r, CInstance* s, CInstance* o, int32_t argc, RValue* a) {
  RectangleQuery(r, s, o, argc, a, true);
}
void F_CollisionLine(RValue& r, CInstance* s, CInstance* o, int32_t argc, RValue* a) { LineQuery(r, s, o, argc, a, false); }
void F_CollisionLineList(RValue& r, CInstance* s, CInstance* o, int32_t argc, RValue* a) {
  LineQuery(r, s, o, argc, a, true);
}

void F_CollisionCircle(RValue& r, CInstance* s, CInstance* o, int32_t argc, RValue* a) {
  // A circle is passed on as the box around it: centre (100, 50) with radius 20 becomes (80, 30)
  // to (120, 70).
  const float x = Arg_GetFloat(a, 0), y = Arg_GetFloat(a, 1), rad = Arg_GetFloat(a, 2);
  EllipseQuery(r, s, o, argc, a, 3, false, x - rad, y - rad, x + rad, y + rad, x, y);
}
void F_CollisionCircleList(RValue& r, CInstance* s, CInstance* o, int32_t argc, RValue* a) {
  const float x = Arg_GetFloat(a, 0), y = Arg_GetFloat(a, 1), rad = Arg_GetFloat(a, 2);
  EllipseQuery(r, s, o, argc, a, 3, true, x - rad, y - rad, x + rad, y + rad, x, y);
}
void F_CollisionEllipse(RValue& r, CInstance* s, CInstance* o, int32_t argc, RValue* a) {
  const float x1 = Arg_GetFloat(a, 0), y1 = Arg_GetFloat(a, 1), x2 = Arg_GetFloat(a, 2), y2 = Arg_GetFloat(a, 3);
  // The midpoint of the two corners is the same whichever corner comes first, so reversed corners
  // do not affect ordering.
  EllipseQuery(r, s, o, argc, a, 4, false, x1, y1, x2, y2, (x1 + x2) / 2, (y1 + y2) / 2);
}
void F_CollisionEllipseList(RValue& r, CInstance* s, CInstance* o, int32_t argc, RValue* a) {
  const float x1 = Arg_GetFloat(a, 0), y1 = Arg_GetFloat(a, 1), x2 = Arg_GetFloat(a, 2), y2 = Arg_GetFloat(a, 3);
  EllipseQuery(r, s, o, argc, a, 4, true, x1, y1, x2, y2, (x1 + x2) / 2, (y1 + y2) / 2);
}

// ===========================================================================
// Position and place built-ins
// ===========================================================================

namespace {

// instance_position: a walk of the caller's space with the precise point test.
void PositionQuery(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args, bool list) {
  const float x = Arg_GetFloat(args, 0), y = Arg_GetFloat(args, 1);
  CDS_List* dest = nullptr;
  if (list) {
    dest = DsList_Get(Arg_GetInt32(args, 3));
    if (dest == nullptr) return;
  }
  // There are no prec and notme arguments here, so the list follows the target directly as
  // argument 3 and ordered is 4.
  const TargetReader reader{list ? "instance_position_list" : "instance_position", SelfOther::Objects, self, other};
  const int space = CallerSpace(self);
  std::vector<Hit> hits;
  // notme is passed as false: the calling instance is reported too when it covers the point.
  RunQuery(
      reader.Read(&args[2]), self, false, list,
      [&](int32_t t, std::vector<CInstance*>& out) { Walk(t, space, out); },
      [&](CInstance* c) { return Instance_CollidePoint(c, x, y, true); },
      [&](int32_t tm) { return Tile(g_hooks.point) && g_hooks.point(tm, x, y); }, hits);
  if (!list) return SetHitResult(result, hits.empty() ? nullptr : &hits[0]);
  // Registered with four arguments: without a fifth the list is unordered.
  AppendHits(hits, dest, x, y, argc > 4 && Arg_GetBool(args, 4));
  RValue_SetReal(&result, double(hits.size()));
}

}  // namespace

void F_InstancePosition(RValue& r, CInstance* s, CInstance* o, int32_t argc, RValue* a) {
  PositionQuery(r, s, o, argc, a, false);
}
void F_InstancePositionList(RValue& r, CInstance* s, CInstance* o, int32_t argc, RValue* a) {
  PositionQuery(r, s, o, argc, a, true);
}

void F_InstancePlace(RValue& result, CInstance* self, CInstance* other, int32_t, RValue* args) {
  const float x = Arg_GetFloat(args, 0), y = Arg_GetFloat(args, 1);
  const TargetReader reader{"Collision test", SelfOther::Objects, self, other};
  const std::vector<TargetItem> items = reader.Read(&args[2]);
  // The target has been read by now, so a wrong kind of handle raises its error before the check
  // on self.
  if (!RequireInstance(self)) return SetHitResult(result, nullptr);
  std::vector<Hit> hits;
  PlaceTargets(self, x, y, items, false, hits);
  SetHitResult(result, hits.empty() ? nullptr : &hits[0]);
}

void F_InstancePlaceList(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  const float x = Arg_GetFloat(args, 0), y = Arg_GetFloat(args, 1);
  CDS_List* dest = DsList_Get(Arg_GetInt32(args, 3));
  // A missing list leaves result untouched, whereas a caller that is not an instance gets 0 below.
  if (dest == nullptr) return;
  const TargetReader reader{"instance_place_list", SelfOther::Objects, self, other};
  const std::vector<TargetItem> items = reader.Read(&args[2]);
  if (!RequireInstance(self)) return RValue_SetReal(&result, 0);
  std::vector<Hit> hits;
  PlaceTargets(self, x, y, items, true, hits);
  // Distances are measured from the tested place (x, y), not from where self stands.
  AppendHits(hits, dest, x, y, argc > 4 && Arg_GetBool(args, 4));
  RValue_SetReal(&result, double(hits.size()));
}

void F_PlaceMeeting(RValue& result, CInstance* self, CInstance* other, int32_t, RValue* args) {
  const float x = Arg_GetFloat(args, 0), y = Arg_GetFloat(args, 1);
  // A bare -2 means the other instance here. A bare -1 becomes self's id, and since PlaceCore
  // skips self the answer is then 0.
  const TargetReader reader{"Collision test", SelfOther::TopLevel, self, other};
  const std::vector<TargetItem> items = reader.Read(&args[2]);
  if (!RequireInstance(self)) return RValue_SetReal(&result, 0);
  std::vector<Hit> hits;
  PlaceTargets(self, x, y, items, false, hits);
  RValue_SetReal(&result, hits.empty() ? 0 : 1);
}

void F_PlaceEmpty(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  const float x = Arg_GetFloat(args, 0), y = Arg_GetFloat(args, 1);
  // Only exactly three arguments select a target; otherwise the place must be empty of every
  // instance.
  if (argc == 3) {
    const TargetReader reader{"Collision test", SelfOther::Objects, self, other};
    const std::vector<TargetItem> items = reader.Read(&args[2]);
    if (!RequireInstance(self)) return RValue_SetReal(&result, 1);
    std::vector<Hit> hits;
    PlaceTargets(self, x, y, items, false, hits);
    // The same search as place_meeting with the answer inverted, except that -1 and -2 are read as
    // object indices.
    return RValue_SetReal(&result, hits.empty() ? 1 : 0);
  }
  RValue_SetReal(&result, Instance_PlaceEmpty(self, x, y, -3) ? 1 : 0);
}

void F_PlaceFree(RValue& result, CInstance* self, CInstance*, int32_t, RValue* args) {
  RValue_SetReal(&result, Instance_PlaceFree(self, Arg_GetFloat(args, 0), Arg_GetFloat(args, 1)) ? 1 : 0);
}

void F_PositionEmpty(RValue& result, CInstance* self, CInstance*, int32_t, RValue* args) {
  const float x = Arg_GetFloat(args, 0), y = Arg_GetFloat(args, 1);
  std::vector<CInstance*> candidates;
  // The caller is not left out, so an instance standing over the point makes its own answer 0.
  Walk(-3, CallerSpace(self), candidates);
  for (CInstance* c : candidates) {
    if (Instance_CollidePoint(c, x, y, true)) return RValue_SetReal(&result, 0);
  }
  RValue_SetReal(&result, 1);
}

void F_PositionMeeting(RValue& result, CInstance* self, CInstance* other, int32_t, RValue* args) {
  const float x = Arg_GetFloat(args, 0), y = Arg_GetFloat(args, 1);
  // Here -1 and -2 mean self and other inside arrays as well. Self is not skipped, so -1 asks
  // whether the caller itself covers the point.
  const TargetReader reader{"position_meeting", SelfOther::Everywhere, self, other};
  std::vector<Hit> hits;
  RunQuery(
      reader.Read(&args[2]), self, false, false,
      [](int32_t t, std::vector<CInstance*>& out) { Walk(t, kAnySpace, out); },
      [&](CInstance* c) { return Instance_CollidePoint(c, x, y, true); },
      [&](int32_t tm) { return Tile(g_hooks.point) && g_hooks.point(tm, x, y); }, hits);
  RValue_SetReal(&result, hits.empty() ? 0 : 1);
}

void F_PositionDestroy(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  Instance_DestroyAt(Arg_GetFloat(args, 0), Arg_GetFloat(args, 1));
}

void F_PositionChange(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  // A null hook means the call is allowed. The return after the error keeps the change from
  // happening if execution continues.
  if (g_hooks.instanceChangeAllowed != nullptr && !g_hooks.instanceChangeAllowed()) {
    Error_Raise("Calling position_change when it is marked as deprecated");
    return;
  }
  Instance_ChangeAt(Arg_GetFloat(args, 0), Arg_GetFloat(args, 1), Arg_GetInt32(args, 2), Arg_GetBool(args, 3));
}

// ===========================================================================
// Distances
// ===========================================================================

void F_DistanceToObject(RValue& result, CInstance* self, CInstance* other, int32_t, RValue* args) {
  // Also the upper bound of the answer: an instance 2000000 away still gives 1000000, as does a
  // caller that is not an instance.
  float best = kFarAway;
  if (IsInstance(self)) {
    std::vector<CInstance*> targets;
    int32_t target = RValue_ToInt32(&args[0]);
    // The index of a reference is in its low 32 bits, so that half is taken in place of the
    // converted value.
    if ((args[0].kind & kKindWordMask) == kValueRef) target = int32_t(args[0].i64 & 0xFFFFFFFF);
    // Self is measured as kFarAway below, so asking for the distance to self gives 1000000 and not
    // 0.
    if (target == -1) targets.push_back(self);
    else if (target == -2) {
      if (IsInstance(other)) targets.push_back(other);
    } else {
      Walk(target, kAnySpace, targets);
    }
    for (CInstance* b : targets) {
      if (Gone(b)) continue;
      float d = kFarAway;
      if (b != self) {
        // The gaps are taken from the boxes, so both must be current before they are compared.
        if ((self->instFlags & kInstFlagBBoxDirty) != 0) self->ComputeBoundingBox(true);
        if ((b->instFlags & kInstFlagBBoxDirty) != 0) b->ComputeBoundingBox(true);
        // The gap between facing edges, 0 when the ranges overlap. With self's right edge at 20
        // and the other's left at 50, dx is 30; with a vertical gap of 40 the distance is 50.
        const float dx = b->bbox_left > self->bbox_right   ? b->bbox_left - self->bbox_right
                         : self->bbox_left > b->bbox_right ? self->bbox_left - b->bbox_right
                                                           : 0.0f;
        const float dy = b->bbox_top > self->bbox_bottom   ? b->bbox_top - self->bbox_bottom
                         : self->bbox_top > b->bbox_bottom ? self->bbox_top - b->bbox_bottom
                                                           : 0.0f;
        d = std::sqrt(dx * dx + dy * dy);
      }
      if (d <= best) best = d;
    }
  }
  RValue_SetReal(&result, best);
}

void F_DistanceToPoint(RValue& result, CInstance* self, CInstance*, int32_t, RValue* args) {
  if (!IsInstance(self)) {
    Error_Raise("distance_to_point() can only be called from an instance\n");
    return;
  }
  if ((self->instFlags & kInstFlagBBoxDirty) != 0) self->ComputeBoundingBox(true);
  const double x = Arg_GetReal(args, 0), y = Arg_GetReal(args, 1);
  // Signed distance to the nearest edge, 0 within the box: x 3 against a left edge at 10 gives -7.
  // The sign disappears when squared.
  const double dx = x < self->bbox_left ? x - self->bbox_left : x > self->bbox_right ? x - self->bbox_right : 0.0;
  const double dy = y < self->bbox_top ? y - self->bbox_top : y > self->bbox_bottom ? y - self->bbox_bottom : 0.0;
  RValue_SetReal(&result, std::sqrt(dx * dx + dy * dy));
}

void F_PlaceSnapped(RValue& result, CInstance* self, CInstance*, int32_t, RValue* args) {
  if (!IsInstance(self)) {
    Error_Raise("place_snapped() can only be called from an instance\n");
    return;
  }
  const double hs = Arg_GetReal(args, 0), vs = Arg_GetReal(args, 1);
  // A snap of 0 or less ignores that axis. With snap 16, 47.9995 is nearest to 48 and 0.0005 off,
  // so it counts as aligned; 40 is 8 away from the nearest multiple and does not.
  auto off = [](double v, double snap) { return snap > 0 && std::fabs(v - std::nearbyint(v / snap) * snap) >= 0.001; };
  RValue_SetReal(&result, off(self->x, hs) || off(self->y, vs) ? 0 : 1);
}

// ===========================================================================
// Geometry
// ===========================================================================

bool Triangle_ContainsPoint(double px, double py, double ax, double ay, double bx, double by, double cx, double cy) {
  // Works relative to corner a, solving p - a = u * (c - a) + w * (b - a) through dot products.
  // The order of the corners, clockwise or not, does not matter.
  const double ecx = cx - ax, ecy = cy - ay, ebx = bx - ax, eby = by - ay, epx = px - ax, epy = py - ay;
  const double cc = ecx * ecx + ecy * ecy, cb = ecx * ebx + ecy * eby, cp = ecx * epx + ecy * epy;
  const double bb = ebx * ebx + eby * eby, bp = ebx * epx + eby * epy;
  const double den = cc * bb - cb * cb;
  // A degenerate triangle contains nothing (its inverse would be infinite).
  if (den == 0.0) return false;
  const double inv = 1.0 / den;
  const double u = (bb * cp - cb * bp) * inv, w = (cc * bp - cb * cp) * inv;
  // The two edges meeting at a belong to the triangle, the edge from b to c does not. For (0,0),
  // (4,0), (0,4), the point (1,1) gives u = w = 0.25 and is inside; (2,2) gives 0.5 each, a sum of
  // 1, and is outside.
  return u >= 0 && w >= 0 && u + w < 1;
}

// Returns 1 when the s rectangle lies wholly in the d rectangle, 2 for any other overlap and 0 for
// none. Edges are inclusive, so rectangles that merely touch give 2.
int Geometry_RectangleInRectangle(float sx1, float sy1, float sx2, float sy2, float dx1, float dy1, float dx2,
                                  float dy2) {
  // The range tests need low before high, so reversed corners are sorted first.
  if (sx1 > sx2) std::swap(sx1, sx2);
  if (sy1 > sy2) std::swap(sy1, sy2);
  if (dx1 > dx2) std::swap(dx1, dx2);
  if (dy1 > dy2) std::swap(dy1, dy2);
  auto in = [](float v, float lo, float hi) { return v >= lo && v <= hi; };
  // Sets one bit for each corner of rectangle a that lies in rectangle b, so 15 means all four.
  auto corners = [&](float ax1, float ay1, float ax2, float ay2, float bx1, float by1, float bx2, float by2) {
    int mask = 0;
    const float xs[4] = {ax1, ax2, ax2, ax1}, ys[4] = {ay1, ay1, ay2, ay2};
    for (int k = 0; k < 4; k++) {
      if (in(xs[k], bx1, bx2) && in(ys[k], by1, by2)) mask |= 1 << k;
    }
    return mask;
  };
  const int mask = corners(sx1, sy1, sx2, sy2, dx1, dy1, dx2, dy2);
  if (mask == 15) return 1;
  if (mask != 0) return 2;
  // Catches the d rectangle lying inside the s rectangle, where no s corner is in d. That counts
  // as overlap, not containment.
  if (corners(dx1, dy1, dx2, dy2, sx1, sy1, sx2, sy2) != 0) return 2;
  // Edges crossing like a plus sign: no corner of either lies in the other.
  const bool dVertical = (in(dx1, sx1, sx2) || in(dx2, sx1, sx2)) && (in(sy1, dy1, dy2) || in(sy2, dy1, dy2));
  // For example s (0,4)-(10,6) and d (4,0)-(6,10): d's left edge 4 is within 0 to 10 and s's top
  // edge 4 is within 0 to 10.
  if (dVertical) return 2;
  const bool sVertical = (in(sx1, dx1, dx2) || in(sx2, dx1, dx2)) && (in(dy1, sy1, sy2) || in(dy2, sy1, sy2));
  return sVertical ? 2 : 0;
}

int Geometry_RectangleInCircle(float sx1, float sy1, float sx2, float sy2, float cx, float cy, float r) {
  // Clamping the centre into the rectangle gives its nearest point: centre x 20 against 0 to 10
  // gives 10. This relies on sx1 <= sx2 and sy1 <= sy2, since the corners are not sorted here.
  const float nx = std::min(sx2, std::max(sx1, cx)), ny = std::min(sy2, std::max(sy1, cy));
  const float r2 = r * r;
  auto d2 = [&](float x, float y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy); };
  // Touching counts as overlap: radius 5 with the nearest point exactly 5 away compares 25 with 25
  // and goes on.
  if (r2 < d2(nx, ny)) return 0;
  const float xs[4] = {sx1, sx2, sx2, sx1}, ys[4] = {sy1, sy1, sy2, sy2};
  for (int k = 0; k < 4; k++) {
    // The farthest point of a rectangle from the centre is a corner, so four corners within the
    // radius prove containment. The negated form makes a NaN distance count as outside.
    if (!(r2 >= d2(xs[k], ys[k]))) return 2;
  }
  return 1;
}

int Geometry_RectangleInTriangle(double sx1, double sy1, double sx2, double sy2, double x1, double y1, double x2,
                                 double y2, double x3, double y3) {
  const double xs[4] = {sx1, sx2, sx2, sx1}, ys[4] = {sy1, sy1, sy2, sy2};
  int inside = 0;
  // A triangle is convex, so four corners inside mean the whole rectangle is inside.
  for (int k = 0; k < 4; k++) inside += Triangle_ContainsPoint(xs[k], ys[k], x1, y1, x2, y2, x3, y3) ? 1 : 0;
  if (inside == 4) return 1;
  if (inside > 0) return 2;
  // With no corner inside, the shapes may still cross, or the triangle may lie within the
  // rectangle. That is settled by looking for an axis on which their projections do not overlap.
  const float tri[6] = {float(x1), float(y1), float(x2), float(y2), float(x3), float(y3)};
  const float rect[8] = {float(sx1), float(sy1), float(sx2), float(sy1), float(sx2), float(sy2), float(sx1), float(sy2)};
  // Five axes as x, y pairs: the rectangle's two directions first, then one normal for each
  // triangle edge in slots 4 to 9.
  float axes[10] = {0, 1, 1, 0};
  for (int e = 0; e < 3; e++) {
    const int a = e, b = (e + 1) % 3;
    // The edge (dx, dy) turned a quarter gives (-dy, dx). Its length does not matter, because both
    // shapes are projected on the same axis.
    axes[4 + 2 * e] = -(tri[2 * b + 1] - tri[2 * a + 1]);
    axes[5 + 2 * e] = tri[2 * b] - tri[2 * a];
  }
  auto project = [](const float* pts, int n, float ax, float ay, float* lo, float* hi) {
    *lo = *hi = pts[0] * ax + pts[1] * ay;
    for (int k = 1; k < n; k++) {
      const float d = pts[2 * k] * ax + pts[2 * k + 1] * ay;
      *lo = std::min(*lo, d), *hi = std::max(*hi, d);
    }
  };
  for (int k = 0; k < 5; k++) {
    float tlo, thi, rlo, rhi;
    project(tri, 3, axes[2 * k], axes[2 * k + 1], &tlo, &thi);
    project(rect, 4, axes[2 * k], axes[2 * k + 1], &rlo, &rhi);
    // One separating axis is enough to answer 0. Touching counts as apart here: a triangle from 10
    // to 20 and a rectangle from 0 to 10 give 10 >= 10. Two equal triangle corners make a zero
    // axis, which also ends in 0.
    if (tlo >= rhi || rlo >= thi) return 0;
  }
  // Two convex shapes with no separating axis among these five must overlap.
  return 2;
}

void F_PointInRectangle(RValue& result, CInstance*, CInstance*, int32_t, RValue* a) {
  const float px = Arg_GetFloat(a, 0), py = Arg_GetFloat(a, 1);
  // Edges are inclusive, but the corners are not sorted: with x1 = 10 and x2 = 0 no point can
  // satisfy both comparisons, so the answer is 0.
  const bool in = Arg_GetFloat(a, 2) <= px && px <= Arg_GetFloat(a, 4) && Arg_GetFloat(a, 3) <= py &&
                  py <= Arg_GetFloat(a, 5);
  RValue_SetReal(&result, in ? 1 : 0);
}

void F_PointInCircle(RValue& result, CInstance*, CInstance*, int32_t, RValue* a) {
  const float dx = Arg_GetFloat(a, 0) - Arg_GetFloat(a, 2), dy = Arg_GetFloat(a, 1) - Arg_GetFloat(a, 3);
  // A point exactly on the circle counts as inside; a negative radius contains nothing.
  RValue_SetReal(&result, std::sqrt(dx * dx + dy * dy) <= Arg_GetFloat(a, 4) ? 1 : 0);
}

void F_PointInTriangle(RValue& result, CInstance*, CInstance*, int32_t, RValue* a) {
  double v[8];
  // The point comes first, then the three corners, all read in double precision to match
  // Triangle_ContainsPoint.
  for (int k = 0; k < 8; k++) v[k] = Arg_GetReal(a, k);
  RValue_SetReal(&result, Triangle_ContainsPoint(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]) ? 1 : 0);
}

void F_RectangleInRectangle(RValue& result, CInstance*, CInstance*, int32_t, RValue* a) {
  float v[8];
  // The first four values are the rectangle tested for containment, the last four the one that may
  // contain it; swapping them can turn 1 into 2.
  for (int k = 0; k < 8; k++) v[k] = Arg_GetFloat(a, k);
  RValue_SetReal(&result, Geometry_RectangleInRectangle(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]));
}

void F_RectangleInCircle(RValue& result, CInstance*, CInstance*, int32_t, RValue* a) {
  float v[7];
  for (int k = 0; k < 7; k++) v[k] = Arg_GetFloat(a, k);
  RValue_SetReal(&result, Geometry_RectangleInCircle(v[0], v[1], v[2], v[3], v[4], v[5], v[6]));
}

void F_RectangleInTriangle(RValue& result, CInstance*, CInstance*, int32_t, RValue* a) {
  double v[10];
  // The rectangle's two corners come first, then the triangle's three points.
  for (int k = 0; k < 10; k++) v[k] = Arg_GetReal(a, k);
  RValue_SetReal(&result, Geometry_RectangleInTriangle(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]));
}
