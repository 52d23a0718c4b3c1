// The instance spatial index: R-trees of bounding boxes and the pending lists.
#include "objects/collision_tree.h"

#include <algorithm>
#include <cmath>

#include "core/instance.h"
#include "core/runner_state.h"
#include "objects/object_class.h"
#include "rooms/room.h"

// ---------------------------------------------------------------------------
// Rectangles
// ---------------------------------------------------------------------------

namespace {

// Boxes of zero width or height have area 0, so the growth and waste comparisons below can tie;
// each of them has its own tie rule.
float Area(const RTreeRect& r) { return (r.right - r.left) * (r.bottom - r.top); }

RTreeRect Combine(const RTreeRect& a, const RTreeRect& b) {
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
          std::max(a.bottom, b.bottom)};
}

// Reads entry 0 without a test, so the node must hold at least one entry; RootCover checks this
// for an empty root.
RTreeRect Cover(const RTree::Node* node) {
  RTreeRect r = node->entries[0].rect;
  for (int i = 1; i < node->count; i++) r = Combine(r, node->entries[i].rect);
  return r;
}

// Exact comparison is enough: covers are built with min and max alone, which pick existing values
// and round nothing.
bool SameRect(const RTreeRect& a, const RTreeRect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

}  // namespace

// Expects dx not to be negative, since x0 is taken as the left end. The box counts as reaching one
// unit past right and bottom, so a segment starting at x 10.5 still meets a box whose right is 10.
bool Segment_OverlapsRect(const RTreeSegment& s, const RTreeRect& r) {
  const float x0 = s.x0, x1 = s.x0 + s.dx, y0 = s.y0, y1 = s.y0 + s.dy;
  if (x0 >= r.right + 1.0f || x1 < r.left) return false;
  if (std::min(y0, y1) >= r.bottom + 1.0f || r.top > std::max(y0, y1)) return false;
  // The bounding ranges overlap here, which a diagonal can do while passing the box by. ya and yb
  // become the heights where the segment enters and leaves the box's x range. From (0,0) with dx
  // and dy 10, a box from x 4 to 6 and y 8 to 9 gives 4 and 6, both above its top, so it is a
  // miss.
  float ya = y0, yb = y1;
  // A vertical segment keeps its full height range, and the division by zero is avoided.
  if (s.dx != 0.0f) {
    const float slope = s.dy / s.dx;
    if (x0 < r.left) ya = y0 + (r.left - x0) * slope;
    if (x1 > r.right) yb = y0 + (r.right - x0) * slope;
  }
  if (r.top > ya && r.top > yb) return false;
  if (ya >= r.bottom + 1.0f && yb >= r.bottom + 1.0f) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Node pool
// ---------------------------------------------------------------------------

RTree::RTree() {
  // The tree has a root from the start, an empty leaf, so inserts and searches need no null test.
  m_root = AllocNode();
  m_root->level = 0;
}

RTree::~RTree() = default;

// Takes a freed node first, then the next unused one of the last page. Nodes live in separately
// allocated pages, so their addresses hold while the page list grows. The node comes back reset
// and the caller must set its level.
RTree::Node* RTree::AllocNode() {
  Node* n;
  if (m_free != nullptr) {
    n = m_free;
    m_free = n->nextFree;
  } else {
    if (m_usedInLastPage == m_lastPageNodes) {
      // Each new page doubles the size of the last, up to kPageNodes, so a small tree stays small.
      m_lastPageNodes = m_lastPageNodes == 0 ? kFirstPageNodes : std::min(2 * m_lastPageNodes, kPageNodes);
      m_pages.emplace_back(new Node[static_cast<size_t>(m_lastPageNodes)]);
      m_usedInLastPage = 0;
    }
    n = &m_pages.back()[m_usedInLastPage++];
  }
  *n = Node{};
  return n;
}

// The node goes back to the pool with its page kept. Level -1 marks it as free, which Validate
// rejects if such a node is still reachable.
void RTree::FreeNode(Node* node) {
  node->count = 0;
  node->level = -1;
  node->nextFree = m_free;
  m_free = node;
}

// ---------------------------------------------------------------------------
// Insertion
// ---------------------------------------------------------------------------

void RTree::Insert(const RTreeRect& rect, CInstance* instance) {
  Entry e;
  e.rect = rect;
  e.instance = instance;
  InsertEntry(e, 0);
}

// The level names the node layer that receives the entry: 0 for instances, higher when Remove puts
// back whole subtrees. When the root splits, a new root is placed above both halves, so the tree
// grows at the top and its leaves stay at the same depth.
void RTree::InsertEntry(const Entry& e, int level) {
  Node* split = nullptr;
  if (InsertAt(e, m_root, &split, level)) {
    Node* root = AllocNode();
    root->level = m_root->level + 1;
    root->entries[0] = {Cover(m_root), m_root, nullptr};
    root->entries[1] = {Cover(split), split, nullptr};
    root->count = 2;
    m_root = root;
  }
}

// True when `node` split (the new sibling in *split).
bool RTree::InsertAt(const Entry& e, Node* node, Node** split, int level) {
  if (node->level > level) {
    // The entry that grows least; ties go to the smaller one, then the first.
    int best = 0;
    float bestGrowth = 0.0f, bestArea = 0.0f;
    // Example: for a new box (10,0,12,2), a child covering (0,0,10,10) would grow from 100 to 120,
    // one covering (14,0,16,2) from 4 to 12. The second grows by 8 instead of 20 and is chosen.
    for (int i = 0; i < node->count; i++) {
      const float area = Area(node->entries[i].rect);
      const float growth = Area(Combine(e.rect, node->entries[i].rect)) - area;
      if (i == 0 || growth < bestGrowth || (growth == bestGrowth && area < bestArea)) {
        best = i, bestGrowth = growth, bestArea = area;
      }
    }
    Node* other = nullptr;
    Entry& chosen = node->entries[best];
    if (!InsertAt(e, chosen.child, &other, level)) {
      chosen.rect = Combine(e.rect, chosen.rect);
      return false;
    }
    // The split moved entries out of the child, so its cover is built afresh instead of being
    // widened. This must come before AddEntry, which may split this node too and copy its entries
    // as they are.
    chosen.rect = Cover(chosen.child);
    Entry sibling{Cover(other), other, nullptr};
    return AddEntry(sibling, node, split);
  }
  return AddEntry(e, node, split);
}

// Writes *split just when the node was full; otherwise the caller's pointer keeps its value.
bool RTree::AddEntry(const Entry& e, Node* node, Node** split) {
  if (node->count < kMaxEntries) {
    node->entries[node->count++] = e;
    return false;
  }
  SplitNode(node, e, split);
  return true;
}

void RTree::SplitNode(Node* node, const Entry& e, Node** split) {
  constexpr int kAll = kMaxEntries + 1;
  // Once a group holds kCap entries, exactly kMinEntries are left for the other, counting those it
  // already has. Stopping there keeps both halves at or above the minimum.
  constexpr int kCap = kAll - kMinEntries;  // a group this full takes no more
  // Works on a copy, because the node itself is refilled at the end.
  Entry all[kAll];
  for (int i = 0; i < kMaxEntries; i++) all[i] = node->entries[i];
  all[kMaxEntries] = e;
  RTreeRect coverAll = all[0].rect;
  for (int i = 1; i < kAll; i++) coverAll = Combine(coverAll, all[i].rect);

  // Seeds: the pair that wastes most area together.
  int seed0 = 0, seed1 = 1;
  // Starts below any waste a pair can have. With very large areas the subtracted 1 is lost in
  // rounding, and the taken flag then still lets the first equal pair in.
  float worst = -Area(coverAll) - 1.0f;
  bool taken = false;
  for (int i = 0; i < kAll - 1; i++) {
    for (int j = i + 1; j < kAll; j++) {
      // Two unit squares at x 0 to 1 and 9 to 10 in the same row have a common box of 10 and waste
      // 8; two identical unit squares give -1. The larger waste marks the pair that should be
      // parted.
      const float waste = Area(Combine(all[i].rect, all[j].rect)) - Area(all[i].rect) - Area(all[j].rect);
      if (waste > worst || (waste == worst && !taken)) worst = waste, seed0 = i, seed1 = j, taken = true;
    }
  }
  int group[kAll];
  std::fill(group, group + kAll, -1);
  int count[2] = {1, 1};
  RTreeRect cover[2] = {all[seed0].rect, all[seed1].rect};
  group[seed0] = 0, group[seed1] = 1;
  int assigned = 2;
  // Each round places the entry with the strongest preference, the one whose growth differs most
  // between the groups, and then widens that group's cover, so the growths are computed anew every
  // time.
  while (assigned < kAll && count[0] < kCap && count[1] < kCap) {
    int pick = -1, pickGroup = 0;
    float bestDiff = -1.0f;
    for (int i = 0; i < kAll; i++) {
      if (group[i] >= 0) continue;
      const float g0 = Area(Combine(all[i].rect, cover[0])) - Area(cover[0]);
      const float g1 = Area(Combine(all[i].rect, cover[1])) - Area(cover[1]);
      // Positive when group 0 grows less. Growth 2 in group 0 and 10 in group 1 gives 8: group 0,
      // with strength 8. Equal growth goes to group 0.
      const float diff = g1 - g0;
      const int g = diff >= 0.0f ? 0 : 1;
      const float size = std::fabs(diff);
      // Among equally strong preferences, the entry whose group is smaller wins, which helps to
      // balance the halves.
      if (size > bestDiff || (size == bestDiff && count[g] < count[pickGroup])) {
        pick = i, pickGroup = g, bestDiff = size;
      }
    }
    group[pick] = pickGroup;
    cover[pickGroup] = Combine(cover[pickGroup], all[pick].rect);
    count[pickGroup]++;
    assigned++;
  }
  // One group reached kCap; all remaining entries go to the other, whatever their growth, to bring
  // it up to kMinEntries.
  if (assigned < kAll) {
    const int rest = count[0] >= kCap ? 1 : 0;
    for (int i = 0; i < kAll; i++) {
      if (group[i] < 0) group[i] = rest;
    }
  }
  // The old node keeps group 0 and the new one takes group 1 at the same level, so both fit under
  // one parent. The caller must refresh the parent's covers.
  Node* other = AllocNode();
  other->level = node->level;
  node->count = 0;
  for (int i = 0; i < kAll; i++) {
    Node* into = group[i] == 0 ? node : other;
    into->entries[into->count++] = all[i];
  }
  *split = other;
}

// ---------------------------------------------------------------------------
// Removal
// ---------------------------------------------------------------------------

bool RTree::Remove(const RTreeRect& rect, CInstance* instance) {
  // Returns true when the entry was not found and false when it was removed; callers chain
  // attempts on this. The rectangle just steers the descent, and the instance pointer decides the
  // match.
  std::vector<Node*> reinsert;
  if (RemoveAt(rect, instance, m_root, &reinsert)) return true;
  for (Node* n : reinsert) {
    // Entries return at the level of the node they came from, so subtrees keep their depth. The
    // node is freed after its entries are back, since a split during reinsertion could otherwise
    // hand out the same node.
    for (int i = 0; i < n->count; i++) InsertEntry(n->entries[i], n->level);
    FreeNode(n);
  }
  // A root with a single child is dropped and the tree loses a level. This waits for the
  // reinsertions, which need a root above the detached nodes.
  if (m_root->count == 1 && m_root->level > 0) {
    Node* old = m_root;
    m_root = old->entries[0].child;
    FreeNode(old);
  }
  return false;
}

// True when not found below `node`.
bool RTree::RemoveAt(const RTreeRect& r, CInstance* instance, Node* node, std::vector<Node*>* reinsert) {
  if (node->level > 0) {
    for (int i = 0; i < node->count; i++) {
      Entry& e = node->entries[i];
      if (!RTreeRect_Overlaps(r, e.rect)) continue;
      // Sibling covers may overlap, so a miss in one child does not end the search; the next
      // overlapping child is tried.
      if (RemoveAt(r, instance, e.child, reinsert)) continue;
      if (e.child->count >= kMinEntries) {
        e.rect = Cover(e.child);
      } else {
        // A child below the minimum is detached and queued for Remove to spread over the tree. The
        // pointer is saved first, because the next step overwrites the entry that e refers to.
        reinsert->push_back(e.child);
        node->entries[i] = node->entries[--node->count];
      }
      return false;
    }
    return true;
  }
  for (int i = 0; i < node->count; i++) {
    if (node->entries[i].instance == instance) {
      // The last entry fills the gap, so the order of entries changes. Returning at once means the
      // moved entry is not skipped by the loop.
      node->entries[i] = node->entries[--node->count];
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Search
// ---------------------------------------------------------------------------

int RTree::Search(const RTreeRect& rect, RTreeCallback callback, void* user) {
  // Counts the entries whose boxes overlap, including the one whose callback ended the search. A
  // null callback just counts.
  int hits = 0;
  // The previous state is restored rather than cleared, so a search started from a callback does
  // not unlock the outer one. While locked, RTree_UpdateInstance leaves the tree as it is.
  const bool wasLocked = locked;
  locked = true;
  SearchAt(m_root, rect, &hits, callback, user);
  locked = wasLocked;
  return hits;
}

bool RTree::SearchAt(const Node* node, const RTreeRect& r, int* hits, RTreeCallback cb, void* user) const {
  for (int i = 0; i < node->count; i++) {
    const Entry& e = node->entries[i];
    if (!RTreeRect_Overlaps(r, e.rect)) continue;
    if (node->level > 0) {
      // A false from the callback travels up through all levels and ends the whole search, not
      // just this branch.
      if (!SearchAt(e.child, r, hits, cb, user)) return false;
    } else {
      ++*hits;
      if (cb != nullptr && !cb(e.instance, user)) return false;
    }
  }
  return true;
}

// Returns false when the callback stopped the search. Unlike Search, it adds to the caller's hit
// count, so the caller must set the start value.
bool RTree::SearchSegment(const RTreeSegment& segment, int* hits, RTreeCallback callback, void* user) {
  const bool wasLocked = locked;
  locked = true;
  const bool done = SegmentAt(m_root, segment, hits, callback, user);
  locked = wasLocked;
  return done;
}

bool RTree::SegmentAt(const Node* node, const RTreeSegment& s, int* hits, RTreeCallback cb, void* user) const {
  for (int i = 0; i < node->count; i++) {
    const Entry& e = node->entries[i];
    if (!Segment_OverlapsRect(s, e.rect)) continue;
    if (node->level > 0) {
      if (!SegmentAt(e.child, s, hits, cb, user)) return false;
    } else {
      ++*hits;
      if (cb != nullptr && !cb(e.instance, user)) return false;
    }
  }
  return true;
}

// Overlaps whatever the tree holds, so Remove with this rectangle visits every entry until it
// finds the instance.
RTreeRect RTree::RootCover() const { return m_root->count > 0 ? Cover(m_root) : RTreeRect{}; }

// Checks the fill limits, that levels fall by one per step and that stored covers match their
// children exactly. The entry count is complete when the result is true; a failure ends the walk
// early.
bool RTree::Validate(int* entries) const {
  *entries = 0;
  struct Walk {
    int* entries;
    bool Check(const Node* n, bool isRoot) {
      if (n->count > kMaxEntries || n->level < 0) return false;
      if (!isRoot && n->count < kMinEntries) return false;
      // Remove collapses an inner root with one child, so finding one means the structure is
      // broken. A leaf root may hold any number up to the maximum.
      if (isRoot && n->level > 0 && n->count < 2) return false;
      for (int i = 0; i < n->count; i++) {
        const Entry& e = n->entries[i];
        if (n->level == 0) {
          ++*entries;
          continue;
        }
        if (e.child == nullptr || e.child->level != n->level - 1) return false;
        if (!SameRect(e.rect, Cover(e.child))) return false;
        if (!Check(e.child, false)) return false;
      }
      return true;
    }
  } walk{entries};
  return walk.Check(m_root, true);
}

// ---------------------------------------------------------------------------
// The global index
// ---------------------------------------------------------------------------

namespace {

constexpr int kSpaces = 3;
std::unique_ptr<RTree> g_trees[kSpaces];
// Set by the first query for target -3 and kept until Collision_ResetAllIndexed.
bool g_allIndexed = false;
// Instances with any of these flags are never inserted by queries or rebuilds;
// a rollback session adds the managed flag while it runs.
constexpr uint32_t kBaseExclusionMask =
    kInstFlagDestroyed | kInstFlagDeactivated | kInstFlagInCollisionTree | kInstFlagDestroyDeferred;
uint32_t g_exclusionMask = kBaseExclusionMask;
// Object pairs (smaller index first) with a collision event between them and
// at least one managed object; made when managed instances leave the trees.
std::vector<std::pair<int32_t, int32_t>> g_managedPairs;

// True when the instance is managed and the mask currently excludes managed instances; both must
// carry the bit.
bool ManagedExcluded(const CInstance* i) { return (i->instFlags & g_exclusionMask & kInstFlagManaged) != 0; }

// Intrusive doubly-linked list with insertion at the head.
struct PendingList {
  CInstance* head = nullptr;
  // Selects which link field of the instance this list uses, so one instance can wait in both
  // lists at once.
  InstancePendingLink CInstance::*link;
  explicit PendingList(InstancePendingLink CInstance::*l) : link(l) {}

  void Unlink(CInstance* i) {
    InstancePendingLink& l = i->*link;
    // The link records its owner, which makes unlinking an instance that is not in this list
    // harmless.
    if (l.list != this) return;
    if (l.previous != nullptr) (l.previous->*link).next = l.next;
    else head = l.next;
    if (l.next != nullptr) (l.next->*link).previous = l.previous;
    l = InstancePendingLink{};
  }
  void PushFront(CInstance* i) {
    // An instance already queued moves to the head instead of appearing twice.
    Unlink(i);
    InstancePendingLink& l = i->*link;
    l.next = head;
    l.previous = nullptr;
    l.list = this;
    if (head != nullptr) (head->*link).previous = i;
    head = i;
  }
  void Clear() {
    while (head != nullptr) Unlink(head);
  }
};

PendingList g_pendingUpdates(&CInstance::pendingUpdateLink);
PendingList g_pendingChecks(&CInstance::pendingCollisionLink);

bool ObjectRetains(const CInstance* i) {
  return i->objectClass != nullptr && (i->objectClass->flags & (kObjFlagHasCollision | kObjFlagQueried)) != 0;
}

bool Solid(const CInstance* i) { return (i->instFlags & kInstFlagSolid) != 0; }

// Corners may be swapped on the instance: left 10 and right 4 become 4 to 10, as the overlap tests
// and areas expect.
RTreeRect BoxOf(const CInstance* i) {
  return {std::min(i->bbox_left, i->bbox_right), std::min(i->bbox_top, i->bbox_bottom),
          std::max(i->bbox_left, i->bbox_right), std::max(i->bbox_top, i->bbox_bottom)};
}

bool FiniteBox(const CInstance* i) {
  return std::isfinite(i->bbox_left) && std::isfinite(i->bbox_top) && std::isfinite(i->bbox_right) &&
         std::isfinite(i->bbox_bottom);
}

// Inserts an instance found by a query: box first when out of date (without
// index update), never a box that no search could find again.
void QueryInsert(CInstance* i) {
  if ((i->instFlags & kInstFlagBBoxDirty) != 0) i->ComputeBoundingBox(false);
  if (!FiniteBox(i)) return;
  // The flag set after this insertion is part of the exclusion mask, so later queries pass the
  // instance by and it keeps a single entry.
  RTree_GetForSpace(Instance_CollisionSpace(i))->Insert(BoxOf(i), i);
  i->instFlags |= kInstFlagInCollisionTree;
}

// Removes an entry that may have been stored under another box or in another
// space: its box first, then the covers of every tree.
void RemoveEntry(CInstance* i, const RTreeRect& box) {
  const int own = Instance_CollisionSpace(i);
  RTree* tree = RTree_GetForSpace(own);
  // Remove returns true on a miss, so each line goes on just while the entry is still missing. The
  // own box is the cheap attempt; the root cover means a walk through the whole tree.
  if (!tree->Remove(box, i)) return;
  if (!tree->Remove(tree->RootCover(), i)) return;
  for (int s = 0; s < kSpaces; s++) {
    if (s == own || g_trees[s] == nullptr) continue;
    if (!g_trees[s]->Remove(g_trees[s]->RootCover(), i)) return;
  }
}

}  // namespace

// Values out of range fall back to space 0. A missing tree is created here, so the index works
// again after RTree_DiscardAll. The pointer is valid until the trees are rebuilt or discarded.
RTree* RTree_GetForSpace(int32_t space) {
  if (space < 0 || space >= kSpaces) space = 0;
  if (g_trees[space] == nullptr) g_trees[space] = std::make_unique<RTree>();
  return g_trees[space].get();
}

int32_t Instance_CollisionSpace(const CInstance* i) {
  // Space 2 wins when both flags are set.
  if ((i->instFlags & kInstFlagCollisionSpace2) != 0) return 2;
  if ((i->instFlags & kInstFlagCollisionSpace1) != 0) return 1;
  return 0;
}

bool Collision_AllIndexed() { return g_allIndexed; }

bool Collision_TreeKeeps(CInstance* i) { return g_allIndexed || ObjectRetains(i); }

void Collision_QueueCheck(CInstance* i) {
  if (i->objectClass != nullptr && (i->objectClass->flags & kObjFlagHasCollision) != 0) g_pendingChecks.PushFront(i);
}

void Collision_MarkMoved(CInstance* i) {
  // Solid instances are followed even when no collision event or query has marked their object.
  if (i->objectClass == nullptr || !(ObjectRetains(i) || Solid(i))) return;
  g_pendingUpdates.PushFront(i);
  Collision_QueueCheck(i);
}

// The instance already carries its new box; previous is the one its entry was stored under and is
// needed to find that entry quickly.
void RTree_UpdateInstance(CInstance* i, const RTreeRect& previous) {
  if (i->objectClass == nullptr) return;
  const bool inTree = (i->instFlags & kInstFlagInCollisionTree) != 0;
  // A gone instance that is still in the tree may be updated, but one outside is not brought in.
  if (!inTree && (i->instFlags & kInstFlagsGone) != 0) return;
  RTree* tree = RTree_GetForSpace(Instance_CollisionSpace(i));
  if (tree->locked) return;
  if (!g_allIndexed && !ObjectRetains(i) && !Solid(i)) return;
  if (ManagedExcluded(i)) return;
  // Returning before the removal leaves the old entry in place when the new box is not finite.
  if (!FiniteBox(i)) return;
  // The old entry must go before the new one is added, or the instance would be found twice.
  // RemoveEntry also covers a change of space since the last insertion.
  if (inTree) RemoveEntry(i, previous);
  tree->Insert(BoxOf(i), i);
  i->instFlags |= kInstFlagInCollisionTree;
}

void RTree_InsertInstance(CInstance* i) {
  // There is no direct insertion here: true asks for the index update along with the box.
  i->ComputeBoundingBox(true);
  Collision_QueueCheck(i);
}

void RTree_RemoveInstance(CInstance* i) {
  if ((i->instFlags & kInstFlagInCollisionTree) != 0) {
    RemoveEntry(i, BoxOf(i));
    i->instFlags &= ~kInstFlagInCollisionTree;
  }
  // Both links are cut even when the instance was in no tree, so the lists keep no pointer to it.
  g_pendingUpdates.Unlink(i);
  g_pendingChecks.Unlink(i);
}

void RTree_FlushPendingUpdates() {
  while (CInstance* i = g_pendingUpdates.head) {
    // Unlinked before the box is computed, so the loop advances and an instance queued again
    // during the computation is kept for another pass.
    g_pendingUpdates.Unlink(i);
    if ((i->instFlags & kInstFlagsGone) == 0) i->ComputeBoundingBox(true);
  }
}

// Returns 1 when the trees hold the target's instances, 2 when the caller must look without them,
// and -1 when nothing can match. *object stays null for -3, for targets above the object range and
// for unknown objects.
int Collision_PrepareQuery(int32_t target, CObjectClass** object) {
  *object = nullptr;
  if (target > kObjectIndexLimit) return 2;
  if (target == -3) {
    if (g_allIndexed) return 1;
    g_allIndexed = true;
    // Every class is retained from now on, those without instances too: their
    // later instances must follow their moves into the tree.
    std::vector<int32_t> indices;
    Object_CollectIndices(indices);
    for (int32_t k : indices) {
      CObjectClass* c = Object_Lookup(k);
      if (c != nullptr && (c->flags & (kObjFlagHasCollision | kObjFlagQueried)) == 0) c->flags |= kObjFlagQueried;
    }
    RoomState* room = Room_Current();
    if (room == nullptr) return 1;
    for (CInstance* i = room->firstActive; i != nullptr; i = i->roomNext) {
      if (i->objectClass == nullptr || (i->instFlags & g_exclusionMask) != 0) continue;
      // Without a sprite or a mask the instance is left out of the trees.
      if (i->sprite_index < 0 && i->mask_index < 0) continue;
      QueryInsert(i);
    }
    return 1;
  }
  CObjectClass* c = Object_Lookup(target);
  if (c == nullptr) return -1;
  *object = c;
  // Managed instances are outside the trees while a session runs: walked.
  if ((g_exclusionMask & kInstFlagManaged) != 0 && (c->flags & kObjFlagManaged) != 0) return 2;
  const int32_t count = c->allInstances.Count();
  if (count == 0) return -1;
  for (int s = 0; s < 2; s++) {
    // With fewer instances than the root's level, testing them one by one is cheaper than
    // descending: 2 instances against a root at level 3 return 2. The object is not marked in that
    // case.
    if (count < RTree_GetForSpace(s)->Root()->level) return 2;
  }
  if ((c->flags & (kObjFlagHasCollision | kObjFlagQueried)) != 0 || g_allIndexed) return 1;
  // The first tree query for an object marks it and brings its instances in; later ones return
  // above. Solid instances may be indexed already, and the mask keeps them from a second entry.
  c->MarkQueried();
  InstanceList_Walk(c->allInstances, [](CInstance* i) {
    if ((i->instFlags & g_exclusionMask) == 0) QueryInsert(i);
  });
  return 1;
}

// Starts from empty trees, so every in-tree flag has to be cleared too; a stale one would make an
// update search for an entry that no longer exists.
void RTree_RebuildAll(bool clearObjectMarks, CInstance* firstActive, CInstance* firstDeactivated) {
  for (auto& t : g_trees) t = std::make_unique<RTree>();
  if (clearObjectMarks) {
    std::vector<int32_t> indices;
    Object_CollectIndices(indices);
    for (int32_t k : indices) {
      // Collision marks stay; queried objects are indexed again at their next query.
      if (CObjectClass* c = Object_Lookup(k)) c->flags &= ~kObjFlagQueried;
    }
  }
  for (CInstance* i = firstActive; i != nullptr; i = i->roomNext) {
    // Must come before the mask test below. The mask includes this flag, so every instance that
    // was indexed before would otherwise be skipped.
    i->instFlags &= ~kInstFlagInCollisionTree;
    i->instFlags |= kInstFlagBBoxDirty;
    if (i->objectClass != nullptr && (ObjectRetains(i) || Solid(i))) {
      g_pendingUpdates.PushFront(i);
      Collision_QueueCheck(i);
    }
    if ((i->instFlags & g_exclusionMask) == 0 && i->objectClass != nullptr) i->ComputeBoundingBox(true);
  }
  for (CInstance* i = firstDeactivated; i != nullptr; i = i->roomNext) i->instFlags &= ~kInstFlagInCollisionTree;
}

// Instance flags are left untouched; RTree_RebuildAll clears them for the lists it is given.
void RTree_DiscardAll() {
  for (auto& t : g_trees) t.reset();
}

void InstanceTree_InitAll() {
  for (auto& t : g_trees) t = std::make_unique<RTree>();
  // Clearing writes to the link of each queued instance, so those instances must still exist.
  g_pendingUpdates.Clear();
  g_pendingChecks.Clear();
}

void Collision_ResetAllIndexed() { g_allIndexed = false; }

CInstance* Collision_PendingChecksHead() { return g_pendingChecks.head; }
void Collision_UnlinkPendingCheck(CInstance* i) { g_pendingChecks.Unlink(i); }
void Collision_ClearPendingChecks() { g_pendingChecks.Clear(); }

namespace {

// Fresh trees without (or again with) managed instances; object marks kept.
void RebuildForManaged() {
  CRoom* room = Room_CurrentRoom();
  if (room != nullptr) RTree_RebuildAll(false, room->firstActive, room->firstDeactivated);
}

}  // namespace

void Collision_ExcludeManaged() {
  // The mask changes before the rebuild, which reads it to decide who is inserted.
  g_exclusionMask |= kInstFlagManaged;
  g_managedPairs.clear();
  std::vector<int32_t> indices;
  Object_CollectIndices(indices);
  std::sort(indices.begin(), indices.end());
  for (size_t a = 0; a < indices.size(); a++) {
    CObjectClass* ca = Object_Lookup(indices[a]);
    if (ca == nullptr) continue;
    // Starting at a includes an object paired with itself and gives each pair once. With objects 3
    // and 7, an event on either side against the other yields (3, 7) if at least one is managed.
    for (size_t b = a; b < indices.size(); b++) {
      CObjectClass* cb = Object_Lookup(indices[b]);
      if (cb == nullptr || ((ca->flags | cb->flags) & kObjFlagManaged) == 0) continue;
      if (ca->HasEvent(kEventCollision, indices[b]) || cb->HasEvent(kEventCollision, indices[a])) {
        g_managedPairs.emplace_back(indices[a], indices[b]);
      }
    }
  }
  RebuildForManaged();
}

void Collision_IncludeManaged() {
  g_exclusionMask &= ~kInstFlagManaged;
  g_managedPairs.clear();
  RebuildForManaged();
}

bool Collision_ManagedExcluded() { return (g_exclusionMask & kInstFlagManaged) != 0; }

// The list is cleared and refilled in place by Collision_ExcludeManaged and emptied by
// Collision_IncludeManaged, so a held reference sees those changes.
const std::vector<std::pair<int32_t, int32_t>>& Collision_ManagedPairs() { return g_managedPairs; }
