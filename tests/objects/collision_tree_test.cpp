// The R-tree against a brute-force list of the same entries, and the index's
// bookkeeping around instances.
#include "objects/collision_tree.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "collision_fixture.h"
#include "objects_fixture.h"

namespace objtest {
namespace {

// Entries are identified by address only; the tree never reads through them.
CInstance* Key(int k) {
  // One byte serves as one key, so distinct k give distinct addresses and k must stay below 4096.
  // The highest key used here is 999. No CInstance lives at these addresses, so a callback may
  // store or compare the pointer but must not read through it.
  static char slots[4096];
  return reinterpret_cast<CInstance*>(&slots[k]);
}

// The callback captures nothing and receives the set through the user pointer. Its comma
// expression inserts the instance and then yields true, which keeps the search going. A set hides
// an entry reported twice, so tests that care about duplicates also compare a count.
std::set<CInstance*> Collect(RTree& tree, const RTreeRect& r) {
  std::set<CInstance*> out;
  tree.Search(r, [](CInstance* i, void* u) { return static_cast<std::set<CInstance*>*>(u)->insert(i), true; }, &out);
  return out;
}

TEST(RTreeTest, SeventhEntrySplitsTheRootLeaf) {
  RTree tree;
  // The boxes are 5 wide with gaps of 5, so k = 3 covers x from 30 to 35 and no two of them touch.
  for (int k = 0; k < 7; k++) tree.Insert({float(k * 10), 0, float(k * 10 + 5), 5}, Key(k));
  // Leaves are level 0, so level 1 with two children means the root leaf was split once and a new
  // root put above the halves.
  ASSERT_EQ(tree.Root()->level, 1);
  ASSERT_EQ(tree.Root()->count, 2);
  for (int e = 0; e < 2; e++) EXPECT_GE(tree.Root()->entries[e].child->count, RTree::kMinEntries);
  int entries = 0;
  EXPECT_TRUE(tree.Validate(&entries));
  EXPECT_EQ(entries, 7);
  // Emptying back to one leaf collapses the root.
  for (int k = 0; k < 6; k++) EXPECT_FALSE(tree.Remove({float(k * 10), 0, float(k * 10 + 5), 5}, Key(k)));
  // Remove returns false when it took the entry out and true when it found nothing. Six removals
  // leave entry 6 alone, which fits in a single leaf again.
  EXPECT_EQ(tree.Root()->level, 0);
  EXPECT_EQ(Collect(tree, {-1e9f, -1e9f, 1e9f, 1e9f}), std::set<CInstance*>{Key(6)});
}

TEST(RTreeTest, MatchesABruteForceListUnderRandomOperations) {
  // The seeds are fixed, so a failure repeats, and the messages name the seed and step to stop at.
  for (uint32_t seed : {1u, 7u, 2024u}) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> pos(-500, 500), size(0, 60);
    auto randomRect = [&] {
      const float x = pos(rng), y = pos(rng);
      // Sizes start at 0, so right is not less than left nor bottom less than top. Braced
      // initialisers are evaluated left to right, which keeps the random sequence the same between
      // compilers.
      return RTreeRect{x, y, x + size(rng), y + size(rng)};
    };
    RTree tree;
    std::map<CInstance*, RTreeRect> oracle;  // where each live entry is filed
    for (int step = 0; step < 3000; step++) {
      // With 400 keys and 3000 steps a key is drawn 7.5 times on average, so the same key gets
      // inserted, removed and filed again. An absent key is inserted whatever op says.
      const int k = int(rng() % 400);
      CInstance* key = Key(k);
      const int op = int(rng() % 6);
      auto it = oracle.find(key);
      if (it == oracle.end()) {
        const RTreeRect r = randomRect();
        tree.Insert(r, key);
        oracle[key] = r;
      } else if (op == 0) {
        ASSERT_FALSE(tree.Remove(it->second, key)) << "seed " << seed << " step " << step;
        oracle.erase(it);
      } else if (op == 1) {
        // A stale entry: the stored rectangle is not where the search looks.
        RTreeRect wrong{it->second.right + 1000, it->second.bottom + 1000, it->second.right + 1001,
                        it->second.bottom + 1001};
        ASSERT_TRUE(tree.Remove(wrong, key));
        // The cover of the root contains the place where the entry is really filed, so a search by
        // it reaches the entry that the wrong rectangle missed.
        ASSERT_FALSE(tree.Remove(tree.RootCover(), key)) << "seed " << seed << " step " << step;
        oracle.erase(it);
      } else if (op == 2) {
        // The removal needs the old rectangle, so it must come before the oracle's copy is
        // overwritten.
        ASSERT_FALSE(tree.Remove(it->second, key));
        it->second = randomRect();
        tree.Insert(it->second, key);
      } else if (op == 3) {
        const RTreeRect q = randomRect();
        std::set<CInstance*> want;
        for (auto& [i, r] : oracle) {
          if (RTreeRect_Overlaps(q, r)) want.insert(i);
        }
        ASSERT_EQ(Collect(tree, q), want) << "seed " << seed << " step " << step;
      } else {
        RTreeSegment s{pos(rng), pos(rng), size(rng) * 4, pos(rng) / 2};
        std::set<CInstance*> want, got;
        for (auto& [i, r] : oracle) {
          if (Segment_OverlapsRect(s, r)) want.insert(i);
        }
        int hits = 0;
        tree.SearchSegment(s, &hits,
                           [](CInstance* i, void* u) { return static_cast<std::set<CInstance*>*>(u)->insert(i), true; },
                           &got);
        ASSERT_EQ(got, want) << "seed " << seed << " step " << step;
        // The hit count would exceed the set's size if an entry were reported twice, which
        // comparing the two sets cannot show.
        ASSERT_EQ(hits, int(want.size()));
      }
      // The check runs after queries too, so a step that damages the tree fails at once and not
      // many steps later.
      int entries = 0;
      ASSERT_TRUE(tree.Validate(&entries)) << "seed " << seed << " step " << step;
      ASSERT_EQ(entries, int(oracle.size()));
    }
  }
}

TEST(RTreeTest, CallbackStopsTheSearchAndTouchingRectanglesOverlap) {
  RTree tree;
  for (int k = 0; k < 20; k++) tree.Insert({float(k), 0, float(k) + 1, 1}, Key(k));
  int seen = 0;
  // The counter is raised before it is compared, so the callback returns true at 1 and 2 and false
  // at 3. The entry that stops the search still counts as a hit.
  const int hits = tree.Search({0, 0, 100, 1}, [](CInstance*, void* u) { return ++*static_cast<int*>(u) < 3; }, &seen);
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(hits, 3);
  EXPECT_EQ(Collect(tree, {5, 1, 5, 1}).size(), 2u);  // the corners of entries 4 and 5
  EXPECT_TRUE(tree.Remove({0, 0, 100, 1}, Key(999)));  // absent: tree unchanged
  int entries = 0;
  EXPECT_TRUE(tree.Validate(&entries));
  EXPECT_EQ(entries, 20);
}

// ---- the index over instances ----

class CollisionIndexTest : public ObjectsTest {
 protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    // wall (0) and ball (1) collide; ghost (2) and spare (3) take part in nothing.
    ASSERT_TRUE(LoadObjects(
        {Obj("wall", -1, {}), Obj("ball", -1, {Ev(4, 0, 0)}), Obj("ghost", -1, {}), Obj("spare", -1, {})}));
    InstanceTree_InitAll();
    sprite = coltest::TableSprite("blk", 8, 8, coltest::Full(8, 8), 0, 0, COLLISION_RECTANGLE);
  }
  void TearDown() override {
    ObjectsTest::TearDown();
    InstanceTree_InitAll();
    Collision_ResetAllIndexed();
    Sprite_FreeAll();
  }
  // The sprite is assigned after Create, so the box must be marked dirty and the instance marked
  // as moved by hand. Otherwise the index would not learn of the box the sprite gives it.
  CInstance* Make(int32_t object, float x, float y) {
    CInstance* i = Create(object, x, y);
    i->sprite_index = sprite;
    i->instFlags |= kInstFlagBBoxDirty;
    i->MarkMoved();
    return i;
  }
  // Updates wait in a queue, so they are flushed before the search. Without that the tree would
  // still show the boxes from before the last move.
  static std::set<CInstance*> Found(int space, const RTreeRect& r) {
    RTree_FlushPendingUpdates();
    return Collect(*RTree_GetForSpace(space), r);
  }
  int32_t sprite = -1;
};

TEST_F(CollisionIndexTest, OnlyCollidingObjectsEnterUntilAQueryAsks) {
  CInstance* wall = Make(0, 0, 0);
  CInstance* ball = Make(1, 4, 4);
  CInstance* ghost = Make(2, 2, 2);
  EXPECT_EQ(Found(0, {0, 0, 20, 20}), (std::set<CInstance*>{wall, ball}));
  EXPECT_EQ(ghost->instFlags & kInstFlagInCollisionTree, 0u);
  // A move is deferred until the flush.
  ball->x = 100;
  ball->instFlags |= kInstFlagBBoxDirty;
  ball->MarkMoved();
  EXPECT_EQ(Found(0, {90, 0, 120, 20}), std::set<CInstance*>{ball});
  // A query naming ghost's object marks it and indexes its instances.
  CObjectClass* named = nullptr;
  // Over these tests the result is 1 for an object or for -3, 2 for an instance id and -1 for 77,
  // which is no loaded object.
  EXPECT_EQ(Collision_PrepareQuery(2, &named), 1);
  EXPECT_NE(Object_Lookup(2)->flags & kObjFlagQueried, 0u);
  EXPECT_EQ(Found(0, {0, 0, 20, 20}), (std::set<CInstance*>{wall, ghost}));
  // Instance ids are walked directly; an object without instances finds nothing.
  EXPECT_EQ(Collision_PrepareQuery(wall->id, &named), 2);
  Instance_DestroyOne(ghost);
  Objects_ProcessPendingChanges();
  EXPECT_EQ(Found(0, {0, 0, 20, 20}), std::set<CInstance*>{wall});
}

TEST_F(CollisionIndexTest, EntryMadeStaleDuringASearchIsStillRemoved) {
  CInstance* wall = Make(0, 0, 0);
  RTree_FlushPendingUpdates();
  RTree* tree = RTree_GetForSpace(0);
  // The update is skipped while the tree is searched: the entry stays at the old box.
  tree->Search({0, 0, 8, 8},
               [](CInstance* i, void*) {
                 // The instance moves from inside the callback, so its own box is now near x = 300
                 // while its entry is still filed near 0. The later destroy has to find the entry
                 // although the two disagree.
                 i->x = 300;
                 i->ComputeBoundingBox(true);
                 return true;
               },
               nullptr);
  EXPECT_EQ(Collect(*tree, {0, 0, 8, 8}), std::set<CInstance*>{wall});
  Instance_DestroyOne(wall);
  Objects_ProcessPendingChanges();
  // Starting from -1 means that a 0 can come only from Validate.
  int entries = -1;
  EXPECT_TRUE(tree->Validate(&entries));
  EXPECT_EQ(entries, 0);
}

TEST_F(CollisionIndexTest, QueryAgainstAllIndexesEveryInstanceOnce) {
  Make(0, 0, 0);
  Make(2, 10, 10);
  Make(2, 20, 20);
  CObjectClass* named = nullptr;
  EXPECT_EQ(Collision_PrepareQuery(-3, &named), 1);
  EXPECT_EQ(Found(0, {-100, -100, 100, 100}).size(), 3u);
  EXPECT_EQ(Collision_PrepareQuery(-3, &named), 1);
  // The second query must not file the instances again. Validate counts the entries in the tree,
  // so it would show a duplicate that the set from Found hides.
  int entries = 0;
  EXPECT_TRUE(RTree_GetForSpace(0)->Validate(&entries));
  EXPECT_EQ(entries, 3);
  // An instance of a class that had none when all were indexed joins too.
  CInstance* late = Make(3, 60, 60);
  EXPECT_EQ(Found(0, {55, 55, 70, 70}), std::set<CInstance*>{late});
  EXPECT_EQ(Collision_PrepareQuery(77, &named), -1);
}

}  // namespace
}  // namespace objtest
