// The collision event pass.
#include "objects/collision_events.h"

#include <algorithm>
#include <vector>

#include "core/instance.h"
#include "objects/collision_tree.h"
#include "objects/event_dispatch.h"
#include "objects/instance_collision.h"
#include "objects/instance_motion.h"
#include "objects/object_class.h"
#include "drawing/sprite.h"

namespace {

struct Pair {
  CInstance* seeker;  // the instance that looked for partners
  CInstance* other;
};

// Reused from frame to frame: a pass appends, the next one empties it.
std::vector<Pair> g_pairs;
std::vector<CInstance*> g_candidates;
int64_t g_passCounter = 1;

bool Gone(const CInstance* i) { return (i->instFlags & kInstFlagsGone) != 0; }
bool Solid(const CInstance* i) { return (i->instFlags & kInstFlagSolid) != 0; }

bool HasCollisionWith(const CInstance* a, const CInstance* b) {
  return a->objectClass != nullptr && a->objectClass->HasEvent(kEventCollision, b->object_index);
}

bool CollectCandidate(CInstance* i, void* user) {
  static_cast<std::vector<CInstance*>*>(user)->push_back(i);
  return true;
}

void PutBack(CInstance* i) {
  Instance_SetPosition(i, i->xprevious, i->yprevious);
  if (i->pathTimeline != nullptr) i->pathTimeline->pathPosition = i->pathTimeline->pathPositionPrevious;
}

// Solid pairs put back, both events, the compatibility step.
void Resolve(CInstance* a, CInstance* b);

void Dispatch(const Pair& p) {
  CInstance* a = p.seeker;
  CInstance* b = p.other;
  if (!Instance_CollideInstance(a, b, false)) return;
  if (((a->instFlags | b->instFlags) & kInstFlagDeactivated) != 0) return;
  // A lasting overlap raises the events again next frame.
  Collision_QueueCheck(b);
  Resolve(a, b);
}

void Resolve(CInstance* a, CInstance* b) {
  if (Solid(a) || Solid(b)) {
    PutBack(a);
    PutBack(b);
  }
  Event_Perform(a, b, kEventCollision, b->object_index);
  Event_Perform(b, a, kEventCollision, a->object_index);
  if (!Collision_Compat() || !(Solid(a) || Solid(b))) return;
  // Compatibility: the solid pair takes its step again and keeps it unless it
  // still overlaps.
  if (PathAdvanceHook advance = Motion_GetPathAdvanceHook()) {
    advance(a);
    advance(b);
  }
  Instance_SetPosition(a, a->x + a->hspeed, a->y + a->vspeed);
  Instance_SetPosition(b, b->x + b->hspeed, b->y + b->vspeed);
  if (Instance_CollideInstance(a, b, true)) {
    PutBack(a);
    PutBack(b);
  }
}

bool ManagedSeeker(const CInstance* e) {
  return (e->instFlags & kInstFlagManaged) != 0 && Collision_ManagedExcluded();
}

// Every pair of instances of two objects that meet, at least one of them
// managed, tried against each other in list order: what a rollback replays
// must not depend on the trees' history.
void ManagedStage() {
  std::vector<CInstance*> first, second;
  const auto collect = [](CObjectClass* c, std::vector<CInstance*>* out) {
    out->clear();
    InstanceList_Walk(c->ownInstances, [out](CInstance* i) {
      if (!Gone(i)) out->push_back(i);
    });
  };
  for (const auto& [ia, ib] : Collision_ManagedPairs()) {
    CObjectClass* ca = Object_Lookup(ia);
    CObjectClass* cb = Object_Lookup(ib);
    if (ca == nullptr || cb == nullptr) continue;
    collect(ca, &first);
    collect(cb, &second);
    for (CInstance* e : first) {
      for (CInstance* f : second) {
        if (e == f || Gone(e) || Gone(f)) continue;
        if (Instance_CollideInstance(e, f, true)) Resolve(e, f);
      }
    }
  }
}

}  // namespace

int64_t Collision_PassCounter() { return g_passCounter; }

void Collision_EventPass() {
  g_pairs.clear();
  RTree_FlushPendingUpdates();
  std::vector<CInstance*> keep;
  while (CInstance* e = Collision_PendingChecksHead()) {
    Collision_UnlinkPendingCheck(e);
    if (Gone(e) || ManagedSeeker(e)) continue;  // met in the managed stage
    RTree* tree = RTree_GetForSpace(Instance_CollisionSpace(e));
    const RTreeRect box{std::min(e->bbox_left, e->bbox_right), std::min(e->bbox_top, e->bbox_bottom),
                        std::max(e->bbox_left, e->bbox_right), std::max(e->bbox_top, e->bbox_bottom)};
    g_candidates.clear();
    tree->Search(box, CollectCandidate, &g_candidates);
    for (CInstance* w : g_candidates) {
      if (w == e || w->collisionPassStamp == g_passCounter) continue;
      if (HasCollisionWith(e, w) || HasCollisionWith(w, e)) g_pairs.push_back({e, w});
    }
    // An animated precise mask may meet something new without moving.
    const CSprite* s = Instance_CollisionSprite(e);
    if ((e->instFlags & kInstFlagPreciseTest) != 0 && s != nullptr && s->m_numFrames > 1) keep.push_back(e);
    e->collisionPassStamp = g_passCounter;
  }
  ++g_passCounter;
  for (CInstance* e : keep) Collision_QueueCheck(e);
  // Events may create, move or destroy instances: every search has ended, and
  // each pair is tested again as it comes.
  for (size_t k = 0; k < g_pairs.size(); k++) Dispatch(g_pairs[k]);
  if (Collision_ManagedExcluded()) ManagedStage();
}
