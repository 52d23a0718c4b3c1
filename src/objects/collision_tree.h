// The instance spatial index: one R-tree of instance bounding boxes per
// collision space (0 room layers, 1 UI layers over the view, 2 UI layers in GUI
// space), the pending-update list that defers box moves until a query or the
// collision event pass needs them, and the pending-collision-check list of the
// instances that look for partners in the next event pass.
//
// An instance enters a tree only when something may collide with it: its object
// takes part in a collision event (kObjFlagHasCollision), a query asked for its
// object (kObjFlagQueried), it is solid, or a query asked for all instances.
// Searches only collect candidates: nothing changes a tree under its own
// search (an update that finds its tree locked is skipped and corrected on the
// instance's next move). Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class CInstance;
class CObjectClass;

// Rectangle of floats, left <= right and top <= bottom; touching overlaps.
struct RTreeRect {
  float left = 0.0f, top = 0.0f, right = 0.0f, bottom = 0.0f;
};
inline bool RTreeRect_Overlaps(const RTreeRect& a, const RTreeRect& b) {
  return !(a.left > b.right || b.left > a.right || a.top > b.bottom || b.top > a.bottom);
}

// A segment for collision_line: the start is the end point with the smaller x,
// dx >= 0, dy of any sign.
struct RTreeSegment {
  float x0 = 0.0f, y0 = 0.0f, dx = 0.0f, dy = 0.0f;
};
bool Segment_OverlapsRect(const RTreeSegment& s, const RTreeRect& r);

// Returns false to stop the search.
using RTreeCallback = bool (*)(CInstance* instance, void* user);

// A two-dimensional R-tree of (rectangle, instance) entries with 2 to 6 entries
// per node, quadratic split by area, removal with reinsertion of underfull
// nodes. Nodes come from pages of kPageNodes and are recycled through a free
// list; pages are released only with the tree.
class RTree {
 public:
  static constexpr int kMaxEntries = 6;
  static constexpr int kMinEntries = 2;
  // Nodes per page: the first page is small, since most trees (a room with a
  // few instances, a world made and dropped by a load) need only a handful,
  // and each next page doubles up to kPageNodes.
  static constexpr int kFirstPageNodes = 8;
  static constexpr int kPageNodes = 1024;

  struct Node;
  struct Entry {
    RTreeRect rect;
    Node* child = nullptr;          // inner nodes
    CInstance* instance = nullptr;  // leaves
  };
  struct Node {
    int count = 0;
    int level = -1;  // 0 leaf; parent = child + 1; -1 not yet placed
    Entry entries[kMaxEntries];
    Node* nextFree = nullptr;
  };

  RTree();
  virtual ~RTree();
  RTree(const RTree&) = delete;
  RTree& operator=(const RTree&) = delete;

  void Insert(const RTreeRect& rect, CInstance* instance);
  // True when the instance was NOT found under the rectangle (tree unchanged).
  bool Remove(const RTreeRect& rect, CInstance* instance);
  // Visits every entry overlapping the rectangle; returns the hits counted
  // (up to and including the one whose callback stopped the search).
  int Search(const RTreeRect& rect, RTreeCallback callback, void* user);
  // False when the callback stopped the search.
  bool SearchSegment(const RTreeSegment& segment, int* hits, RTreeCallback callback, void* user);
  // The cover of every entry; (0,0,0,0) when empty.
  RTreeRect RootCover() const;
  const Node* Root() const { return m_root; }
  bool locked = false;  // a search runs: updates are skipped

  // Checks the invariants (each entry's rectangle covers its child exactly,
  // fill 2..6 below the root, levels consistent); for tests. Returns the entry
  // count in `*entries`.
  bool Validate(int* entries) const;

 private:
  Node* AllocNode();
  void FreeNode(Node* node);
  bool InsertAt(const Entry& e, Node* node, Node** split, int level);
  bool AddEntry(const Entry& e, Node* node, Node** split);
  void SplitNode(Node* node, const Entry& e, Node** split);
  void InsertEntry(const Entry& e, int level);
  bool RemoveAt(const RTreeRect& r, CInstance* instance, Node* node, std::vector<Node*>* reinsert);
  bool SearchAt(const Node* node, const RTreeRect& r, int* hits, RTreeCallback cb, void* user) const;
  bool SegmentAt(const Node* node, const RTreeSegment& s, int* hits, RTreeCallback cb, void* user) const;

  std::vector<std::unique_ptr<Node[]>> m_pages;
  int m_usedInLastPage = 0;
  int m_lastPageNodes = 0;  // the size of m_pages.back(); 0 before the first
  Node* m_free = nullptr;
  Node* m_root = nullptr;
};

// ---------------------------------------------------------------------------
// The global index
// ---------------------------------------------------------------------------

// The tree of a collision space (0..2), made when the slot is empty.
RTree* RTree_GetForSpace(int32_t space);
// The collision space of an instance from its layer flags.
int32_t Instance_CollisionSpace(const CInstance* instance);

// CInstance::MarkMoved (installed as the instance hook).
void Collision_MarkMoved(CInstance* instance);
// CInstance::QueueCollisionCheck.
void Collision_QueueCheck(CInstance* instance);
// After a box recompute: moves the instance's entry from `previous` to its box.
void RTree_UpdateInstance(CInstance* instance, const RTreeRect& previous);
// Box recomputed with index update, then queued for the event pass (creation,
// copies, loads).
void RTree_InsertInstance(CInstance* instance);
// Takes the entry out (by its box, else under the root cover) and unlinks the
// instance from both pending lists.
void RTree_RemoveInstance(CInstance* instance);
void RTree_FlushPendingUpdates();
// -1 nothing to find; 1 search the tree; 2 walk `*object`'s instances (or the
// instance id) directly. `*object` is the class named, or null.
int Collision_PrepareQuery(int32_t target, CObjectClass** object);
// Fresh trees filled from a room's lists; queried marks cleared when asked.
void RTree_RebuildAll(bool clearObjectMarks, CInstance* firstActive, CInstance* firstDeactivated);
void RTree_DiscardAll();
void InstanceTree_InitAll();
// Whether the tree keeps every instance (a query asked for all of them).
bool Collision_AllIndexed();
// The room was cleared: queries against all instances index them again.
void Collision_ResetAllIndexed();
// While a rollback session runs, managed instances stay out of the trees:
// queries against a managed object walk its instances, and the collision event
// pass meets them in a stage of its own over the object pairs below. Each call
// rebuilds the trees of the current room, keeping the objects' query marks.
void Collision_ExcludeManaged();
void Collision_IncludeManaged();
bool Collision_ManagedExcluded();
// Object index pairs (smaller first, an object may pair with itself) with a
// collision event between them and at least one managed object, in index
// order; taken when managed instances were excluded.
const std::vector<std::pair<int32_t, int32_t>>& Collision_ManagedPairs();
// Whether clearing solid keeps the instance in its tree.
bool Collision_TreeKeeps(CInstance* instance);

// The pending-collision-check list, most recently queued first (event pass).
CInstance* Collision_PendingChecksHead();
void Collision_UnlinkPendingCheck(CInstance* instance);
void Collision_ClearPendingChecks();
