// Object classes from a packer-built OBJT chunk: the table, parents and
// inherited events, collision events spread to descendants, record layouts by
// bytecode version, and the files the reader refuses.
#include "objects_fixture.h"

namespace objtest {
namespace {

using packer::ObjectDesc;

// The nullopt entry packs an empty slot 1, so index 2 keeps its number. The internal object takes
// the slot after the three packed ones, which is why the count is 4 and its name ends in its own
// index, 3. Name lookup is case-sensitive and does find the internal object, but the index listing
// leaves out both it and the gap.
TEST_F(ObjectsTest, GapsStayEmptyAndTheInternalObjectComesLast) {
  ASSERT_TRUE(LoadObjects({Obj("obj_a", -1, {}), std::nullopt, Obj("obj_b", -1, {})}));
  EXPECT_TRUE(Object_Exists(0));
  EXPECT_FALSE(Object_Exists(1));
  EXPECT_TRUE(Object_Exists(2));
  EXPECT_EQ(Object_Count(), 4);
  EXPECT_EQ(Object_InternalIndex(), 3);
  EXPECT_STREQ(Object_GetName(3), "__QZInternalObject__3");
  EXPECT_STREQ(Object_GetName(1), "<undefined>");
  EXPECT_EQ(Object_FindByName("obj_b"), 2);
  EXPECT_EQ(Object_FindByName("OBJ_B"), -1);
  EXPECT_EQ(Object_FindByName("__QZInternalObject__3"), 3);
  std::vector<int32_t> listed;
  Object_CollectIndices(listed);
  EXPECT_EQ(listed, (std::vector<int32_t>{0, 2}));
}

TEST_F(ObjectsTest, ChildKeepsItsOwnEventsAndInheritsTheRestFromTheNearestAncestor) {
  // 0 grand (Step r0, Draw r1, Destroy r2) <- 1 parent (Draw r3) <- 2 child (Step r4)
  ASSERT_TRUE(LoadObjects({Obj("grand", -1, {Ev(3, 0, 0), Ev(8, 0, 1), Ev(1, 0, 2)}),
                           Obj("parent", 0, {Ev(8, 0, 3)}), Obj("child", 1, {Ev(3, 0, 4)})}));
  const CObjectClass* child = Object_Lookup(2);
  ASSERT_NE(child, nullptr);
  // owner is the index of the class that defined the event, so it tells which level of the chain
  // answered: Step from the child itself, Draw from the parent, which hides grand's own Draw, and
  // Destroy from grand, two levels up.
  EXPECT_EQ(child->GetEvent(3, 0)->owner, 2u);
  EXPECT_EQ(child->GetEvent(8, 0)->owner, 1u);
  EXPECT_EQ(child->GetEvent(1, 0)->owner, 0u);
  EXPECT_EQ(child->GetEvent(8, 0), Object_Lookup(1)->GetEvent(8, 0));  // shared, not copied
  EXPECT_TRUE(child->HasAncestor(0));
  EXPECT_TRUE(child->HasAncestor(1));
  // The walk starts at the parent, so a class does not count as its own ancestor.
  EXPECT_FALSE(child->HasAncestor(2));
  EXPECT_FALSE(Object_Lookup(0)->HasAncestor(1));
}

TEST_F(ObjectsTest, CollisionEventsReachEveryDescendantUnlessANearerHandlerExists) {
  // A (0) collides with B (1); B has children C (2) and D (3); C has child E (4).
  // A also has its own event with C.
  ASSERT_TRUE(LoadObjects({Obj("A", -1, {Ev(4, 1, 5), Ev(4, 2, 6)}), Obj("B", -1, {}), Obj("C", 1, {}),
                           Obj("D", 1, {}), Obj("E", 2, {})}));
  // The subtype of a collision event (type 4) is the index of the other object. The checks compare
  // event pointers, so a descendant's entry must be the very handler registered for its ancestor
  // and not an equal copy.
  const CObjectClass* a = Object_Lookup(0);
  CEvent* withB = a->GetEvent(4, 1);
  CEvent* withC = a->GetEvent(4, 2);
  ASSERT_NE(withB, nullptr);
  ASSERT_NE(withC, nullptr);
  EXPECT_EQ(a->GetEvent(4, 3), withB);  // D: B's handler
  EXPECT_EQ(a->GetEvent(4, 4), withC);  // E: C's handler is nearer
  // B has no events of its own; being named in A's collision event is enough to set the flag on
  // it.
  EXPECT_NE(Object_Lookup(1)->flags & kObjFlagHasCollision, 0u);
}

TEST_F(ObjectsTest, SpriteWordLosesTheTopBitOnlyWithoutTheMarkerBits) {
  ObjectDesc withTop = Obj("a", -1, {});
  // 0x80000005 has the top bit set and the bits just below it clear, so it reads as 5. In -1 all
  // bits are set, marker bits included, so it must come through unchanged as "no sprite".
  withTop.sprite = static_cast<int32_t>(0x80000005u);
  ObjectDesc none = Obj("b", -1, {});
  none.sprite = -1;
  ASSERT_TRUE(LoadObjects({withTop, none}));
  EXPECT_EQ(Object_Lookup(0)->spriteIndex, 5);
  EXPECT_EQ(Object_Lookup(1)->spriteIndex, -1);
}

TEST_F(ObjectsTest, RecordLayoutFollowsTheBytecodeVersion) {
  struct Case {
    uint8_t version;
    bool physicsBlock;
    float friction;  // 0.2 when the record predates it
  };
  // Version 5 has no physics block, 8 has the block but no friction in it, so 0.2 stands in, and 9
  // and 17 store the 0.75 given below.
  for (const Case& c : {Case{5, false, 0.2f}, Case{8, true, 0.2f}, Case{9, true, 0.75f}, Case{17, true, 0.75f}}) {
    SCOPED_TRACE(static_cast<int>(c.version));
    ObjectDesc d = Obj("phys", -1, {Ev(3, 0, 0)});
    d.physics.usesPhysics = true;
    d.physics.friction = 0.75f;
    d.physics.points = {{1.0f, 2.0f}, {3.0f, 4.0f}};
    d.depth = -7;
    ASSERT_TRUE(LoadObjects({d}, c.version));
    const CObjectClass* cls = Object_Lookup(0);
    EXPECT_EQ(cls->hasPhysicsBlock, c.physicsBlock);
    EXPECT_EQ(cls->usesPhysics, c.physicsBlock);
    EXPECT_FLOAT_EQ(cls->physicsFriction, c.friction);
    EXPECT_EQ(cls->shapePoints, c.physicsBlock ? std::vector<float>({1, 2, 3, 4}) : std::vector<float>{});
    EXPECT_EQ(cls->depth, -7);
    EXPECT_TRUE(cls->HasEvent(3, 0));  // the event list was found after the block
    // The next pass loads another table within the same test, so this one is released here, lists
    // before classes as in the fixture's TearDown.
    ObjectLists_Free();
    Object_FreeAll();
  }
}

// The parents run 0 to 1 to 2 and back to 0, a chain that an ancestor walk would never leave. The
// load fails as a whole and leaves no class behind. An object that is its own parent is the
// shortest such cycle.
TEST_F(ObjectsTest, ParentCycleIsRefused) {
  EXPECT_FALSE(LoadObjects({Obj("a", 1, {}), Obj("b", 2, {}), Obj("c", 0, {})}));
  EXPECT_FALSE(Object_Exists(0));
  EXPECT_FALSE(LoadObjects({Obj("self", 0, {})}));
}

// Unlike a cycle, a parent index that leads nowhere does not fail the load. With four packed
// slots, 7 and 100001 lie past the end and 2 is a gap; each gives a null parent.
TEST_F(ObjectsTest, ParentOutsideTheTableGivesNoParent) {
  ASSERT_TRUE(LoadObjects({Obj("a", 7, {}), Obj("b", 100001, {}), std::nullopt, Obj("c", 2, {})}));
  EXPECT_EQ(Object_Lookup(0)->parent, nullptr);
  EXPECT_EQ(Object_Lookup(1)->parent, nullptr);
  EXPECT_EQ(Object_Lookup(3)->parent, nullptr);
}

TEST_F(ObjectsTest, DamagedChunksAreRefused) {
  ASSERT_TRUE(LoadObjects({Obj("a", -1, {Ev(3, 0, 0)})}));
  uint32_t size = 0;
  const uint8_t* body = FindChunk(image, "OBJT", &size);
  ASSERT_NE(body, nullptr);
  // Every shorter view of the image cuts some offset short.
  const uint32_t used = static_cast<uint32_t>(body - image.data()) + size;
  // The first pass cuts at the start of the body and leaves it no bytes; later passes give back
  // four at a time. The body size shrinks with the image size, so the two limits agree.
  for (uint32_t cut = static_cast<uint32_t>(body - image.data()); cut < used; cut += 4) {
    // The bytes past the cut are still in memory, so only the sizes passed in can tell the reader
    // where to stop.
    EXPECT_FALSE(Object_Load(body, std::min(size, cut - static_cast<uint32_t>(body - image.data())), image.data(),
                             cut, 17))
        << "image cut at " << cut;
  }
  // A record offset beyond the image.
  std::vector<uint8_t> bad(image);
  uint8_t* badBody = bad.data() + (body - image.data());
  const uint32_t far = 0x7FFFFFF0u;
  // The word after the count is the offset of the first record, counted from the start of the
  // image.
  std::memcpy(badBody + 4, &far, 4);
  EXPECT_FALSE(Object_Load(badBody, size, bad.data(), static_cast<uint32_t>(bad.size()), 17));
  // A count larger than the chunk.
  const uint32_t huge = 0xFFFFFFu;
  // The first word of the body is the object count. 0xFFFFFF offsets of four bytes each would need
  // about 67 million bytes.
  std::memcpy(badBody, &huge, 4);
  EXPECT_FALSE(Object_Load(badBody, size, bad.data(), static_cast<uint32_t>(bad.size()), 17));
}

}  // namespace
}  // namespace objtest

#include "core/variable_access.h"

namespace objtest {
namespace {

// A routine of -1 means the event has no code. For object a the alarm event (type 2) is still
// listed, while its step event (type 3) is not, so only b appears in the step list. Asking for a
// type or subtype that no object uses gives an empty list.
TEST_F(ObjectsTest, ListsHoldAlarmsWithoutCodeButNotStepsWithoutCode) {
  ASSERT_TRUE(LoadObjects({Obj("a", -1, {{2, 4, -1, false}, {3, 0, -1, false}}), Obj("b", -1, {Ev(3, 0, 0)})}));
  EXPECT_EQ(ObjectLists_Get(2, 4), (std::vector<int32_t>{0}));
  EXPECT_EQ(ObjectLists_Get(3, 0), (std::vector<int32_t>{1}));
  EXPECT_TRUE(ObjectLists_Get(4, 0).empty());
  EXPECT_TRUE(ObjectLists_Get(3, 300).empty());
}

TEST_F(ObjectsTest, MutualCollisionEventsGiveOnePairWhenSomeObjectIsManaged) {
  packer::ObjectDesc a = Obj("a", -1, {Ev(4, 1, 0)});
  a.managed = true;
  // Each object names the other in a collision event, yet the two events make a single pair.
  // Object c takes part in neither and stays without the collision flag.
  ASSERT_TRUE(LoadObjects({a, Obj("b", -1, {Ev(4, 0, 1)}), Obj("c", -1, {})}));
  EXPECT_EQ(ObjectLists_CollisionPairCount(), 1);
  EXPECT_TRUE(ObjectLists_HasCollisionPair(1, 0));
  EXPECT_FALSE(ObjectLists_HasCollisionPair(2, 0));
  EXPECT_EQ(Object_Lookup(2)->flags & kObjFlagHasCollision, 0u);
}

TEST_F(ObjectsTest, ObjectWalksOfTheVariableAccessSeamIncludeDescendants) {
  ASSERT_TRUE(LoadObjects({Obj("parent", -1, {}), Obj("child", 0, {}), Obj("other", -1, {})}));
  CInstance* p = Create(0);
  CInstance* c = Create(1);
  Create(2);
  std::vector<CInstance*> seen;
  // The lambda captures nothing, so it converts to a plain function pointer; the result list
  // travels through the void pointer instead. Asking for object 0 yields the parent's instance and
  // the child's, in creation order, and skips the unrelated object.
  Variable_GetAccessHooks().forEachObjectInstance(
      0, [](CInstance* i, void* out) { static_cast<std::vector<CInstance*>*>(out)->push_back(i); }, &seen);
  EXPECT_EQ(seen, (std::vector<CInstance*>{p, c}));
  EXPECT_TRUE(Variable_GetAccessHooks().instanceIsOfObject(c, 0));
  EXPECT_FALSE(Variable_GetAccessHooks().instanceIsOfObject(p, 1));
  EXPECT_STREQ(Variable_GetAccessHooks().objectName(1), "child");
  // An index outside the table gives null here, whereas Object_GetName answers "<undefined>" for
  // an empty slot.
  EXPECT_EQ(Variable_GetAccessHooks().objectName(9), nullptr);
}

}  // namespace
}  // namespace objtest
