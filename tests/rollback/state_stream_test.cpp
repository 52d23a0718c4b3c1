// The rollback state stream: round trips through a load and through detached
// decoding, a blob laid out by hand, single values, and malformed input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

#include "core/instance_map.h"
#include "core/call.h"
#include "core/code.h"
#include "core/function_table.h"
#include "core/method.h"
#include "core/script.h"
#include "core/variable_names.h"
#include "corelib/method_builtins.h"
#include "corelib/random.h"
#include "rollback/state_bytes.h"
#include "rollback_fixture.h"
#include "runner/frame.h"
#include "sequences/anim_curve.h"
#include "support/build_paths.h"

namespace {

using namespace rbtest;
using objtest::Calls;
using testvalues::I32;
using testvalues::I64;
using testvalues::Kind;
using testvalues::Num;
using testvalues::Obj;
using testvalues::Ptr;
using testvalues::Ref;
using testvalues::Str;

// Adds save and load helpers to the rollback fixture. The current frame, the active flag and the
// instance hooks are global, so they are reset around each test.
class StateStreamTest : public RollbackTest {
 protected:
  void SetUp() override {
    RollbackTest::SetUp();
    Run_SetCurrentFrame(0);
    Run_SetRollbackActive(false);
  }
  void TearDown() override {
    // One test installs hooks that report an active rollback; left in place, they would make later
    // destroys deferred.
    Instance_SetRollbackHooks({});
    Run_SetRollbackActive(false);
    RollbackTest::TearDown();
  }

  // Saves without input. The state also carries the ids of the saved instances, which Load needs
  // to match records to living instances.
  SavedState Save(int64_t frame = 0) {
    SavedState state;
    EXPECT_TRUE(State_Save(frame, nullptr, 0, &state));
    return state;
  }
  // With the id list, records are read into the instances that still exist. Without it, every
  // managed instance is made anew.
  bool Load(const SavedState& state, bool withIds = true) {
    return State_Load(state.blob.data(), state.blob.size(), withIds ? &state.ids : nullptr, nullptr, 0, nullptr);
  }
  // The managed instances of the room, in list order.
  std::vector<CInstance*> Managed() {
    std::vector<CInstance*> out;
    for (CInstance* i = room.firstActive; i != nullptr; i = i->roomNext) {
      // Destroyed instances can stay linked in the list until pending changes are processed, so
      // they are filtered out here.
      if ((i->instFlags & kInstFlagManaged) != 0 && (i->instFlags & kInstFlagDestroyed) == 0) out.push_back(i);
    }
    return out;
  }
};

// One round trip: build the state, save, disturb, load, then read.
struct RoundTrip {
  const char* name;
  // The steps run in the order build, save, disturb, load, check. Build also gets the fixture,
  // since some cases create more instances.
  std::function<void(StateStreamTest*, CInstance* a, CInstance* b)> build;
  std::function<void(CInstance* a, CInstance* b)> disturb;
  std::function<void(CInstance* a, CInstance* b)> check;
};

// Runs each case on two fresh managed instances. Disturb must change what build stored, or the
// check would pass even if the load did nothing.
TEST_F(StateStreamTest, RoundTripsRestoreWhatTheSaveHeld) {
  const std::vector<RoundTrip> cases = {
      {"numbers of every kind keep their bits",
       [](StateStreamTest*, CInstance* a, CInstance*) {
         // The values are picked to expose conversions: 0.1 has no exact binary form, the 64-bit
         // number has more digits than a double can hold, and 0xDEADBEEF would turn negative if
         // read as a signed 32-bit number.
         Set(a, "real", Num(0.1));
         Set(a, "i32", I32(-7));
         Set(a, "i64", I64(0x123456789ABCDEFLL));
         Set(a, "ptr", Ptr(0xDEADBEEF));
         Set(a, "flag", testvalues::Bool(1.0));
         Set(a, "none", Kind(kValueNull));
         Set(a, "undef", Kind(kValueUndefined));
       },
       [](CInstance* a, CInstance*) {
         // Each variable becomes the real number 2, so the load has to restore the kind as well as
         // the value.
         Set(a, "real", Num(2));
         Set(a, "i32", Num(2));
         Set(a, "i64", Num(2));
         Set(a, "ptr", Num(2));
         Set(a, "flag", Num(2));
         Set(a, "none", Num(2));
         Set(a, "undef", Num(2));
       },
       [](CInstance* a, CInstance*) {
         EXPECT_EQ(Get(a, "real")->real, 0.1);
         EXPECT_EQ(Get(a, "i32")->kind, kValueInt32);
         EXPECT_EQ(Get(a, "i32")->i32, -7);
         EXPECT_EQ(Get(a, "i64")->i64, 0x123456789ABCDEFLL);
         EXPECT_EQ(Get(a, "ptr")->kind, kValuePtr);
         EXPECT_EQ(Get(a, "ptr")->i64, 0xDEADBEEF);
         EXPECT_EQ(Get(a, "flag")->kind, kValueBool);
         EXPECT_EQ(Get(a, "none")->kind, kValueNull);
         EXPECT_EQ(Get(a, "undef")->kind, kValueUndefined);
       }},
      {"a NUL inside a string survives",
       [](StateStreamTest*, CInstance* a, CInstance*) {
         RValue s{};
         // The length is given explicitly because the text holds a NUL after two characters;
         // anything that measured it as a C string would keep just "ab".
         s.str = RefCountedString::NewCopy("ab\0cd", 5);
         s.kind = kValueString;
         Set(a, "text", s);
       },
       [](CInstance* a, CInstance*) { Set(a, "text", Str("gone")); },
       [](CInstance* a, CInstance*) {
         const RValue* t = Get(a, "text");
         ASSERT_EQ(t->str->Length(), 5u);
         EXPECT_EQ(std::memcmp(t->str->text, "ab\0cd", 5), 0);
       }},
      {"one struct held by two instances stays one struct",
       [](StateStreamTest*, CInstance* a, CInstance* b) {
         QZObjectBase* s = NewStruct();
         Set(s, "hp", Num(10));
         Set(a, "first", Obj(s));
         Set(a, "second", Obj(s));
         Set(b, "third", Obj(s));
       },
       [](CInstance* a, CInstance* b) {
         // Alters the shared struct and also breaks the sharing, so the load has to repair both.
         Set(Get(a, "first")->obj, "hp", Num(0));
         Set(b, "third", Obj(NewStruct()));
       },
       [](CInstance* a, CInstance* b) {
         QZObjectBase* s = Get(a, "first")->obj;
         // Compares pointers, not contents: three equal copies would be wrong, since a script's
         // change through one variable must show in the others.
         EXPECT_EQ(Get(a, "second")->obj, s);
         EXPECT_EQ(Get(b, "third")->obj, s);
         EXPECT_EQ(Get(s, "hp")->real, 10);
       }},
      {"a struct that holds itself",
       [](StateStreamTest*, CInstance* a, CInstance*) {
         QZObjectBase* s = NewStruct();
         // A cycle. Writing it ends only because the second visit is stored as a back reference
         // instead of the struct's contents.
         Set(s, "me", Obj(s));
         Set(a, "loop", Obj(s));
       },
       [](CInstance* a, CInstance*) { Set(a, "loop", Num(0)); },
       [](CInstance* a, CInstance*) {
         QZObjectBase* s = Get(a, "loop")->obj;
         ASSERT_NE(s, nullptr);
         EXPECT_EQ(Get(s, "me")->obj, s);
       }},
      {"shared and self-holding arrays, and a missing array",
       [](StateStreamTest*, CInstance* a, CInstance* b) {
         RValue list = Numbers({1, 2, 3});
         Set(a, "list", Share(list));
         Set(b, "list", Share(list));
         // Makes a further reference to the array and stores it in the array's own last element,
         // in place of the 3. The local reference is then released, leaving the variables and the
         // array itself as holders.
         RValue self = Share(list);
         list.arr->items[2] = self;  // the array holds itself
         RValue_Free(&list);
         // An array value whose pointer is null. It loads as an empty array, so code that reads it
         // back always has an array object to look at.
         Set(a, "missing", Kind(kValueArray));
       },
       [](CInstance* a, CInstance* b) {
         Set(a, "list", Num(0));
         Set(b, "list", Num(0));
       },
       [](CInstance* a, CInstance* b) {
         RefCountedArray* list = Get(a, "list")->arr;
         ASSERT_NE(list, nullptr);
         ASSERT_EQ(list->length, 3);
         EXPECT_EQ(list->items[1].real, 2);
         // The back reference has to give the very array being filled, not a copy.
         EXPECT_EQ(list->items[2].arr, list);
         EXPECT_EQ(Get(b, "list")->arr, list);
         RefCountedArray* missing = Get(a, "missing")->arr;
         ASSERT_NE(missing, nullptr);
         EXPECT_EQ(missing->length, 0);
       }},
      {"typed references: instances by position, assets and handles as they were",
       [](StateStreamTest* t, CInstance* a, CInstance* b) {
         // The plain object is not managed, so it has no record and no position in the state.
         CInstance* crate = t->Create(kPlain);
         Set(a, "friend", Ref(kRefInstance, b->id));
         Set(a, "unmanaged", Ref(kRefInstance, crate->id));
         Set(a, "elsewhere", Ref(kRefInstance, 987654));
         Set(a, "sprite", Ref(kRefSprite, 3));
         // Uses the number of b's id for a map handle. It must come back unchanged, which shows
         // that the position mapping goes by the reference type and not by the number.
         Set(a, "map", Ref(kRefDsMap, b->id));
         Set(a, "buffer", Ref(kRefBuffer, 2));
       },
       [](CInstance* a, CInstance*) {
         for (const char* n : {"friend", "unmanaged", "elsewhere", "sprite", "map", "buffer"}) Set(a, n, Num(0));
       },
       [](CInstance* a, CInstance* b) {
         EXPECT_EQ(Get(a, "friend")->i64, Ref(kRefInstance, b->id).i64);
         // A reference to an instance outside the saved list has no position to store and loads as
         // undefined, whether the instance exists (unmanaged) or not (elsewhere).
         EXPECT_EQ(Get(a, "unmanaged")->kind, kValueUndefined);
         EXPECT_EQ(Get(a, "elsewhere")->kind, kValueUndefined);
         EXPECT_EQ(Get(a, "sprite")->i64, Ref(kRefSprite, 3).i64);
         EXPECT_EQ(Get(a, "map")->i64, Ref(kRefDsMap, b->id).i64);
         EXPECT_EQ(Get(a, "buffer")->i64, Ref(kRefBuffer, 2).i64);
       }},
      {"instance values, the record's own instance included",
       [](StateStreamTest*, CInstance* a, CInstance* b) {
         // The first value points at the instance whose record is being written, the second at one
         // whose record comes later.
         Set(a, "me", Obj(a));
         Set(a, "other", Obj(b));
       },
       [](CInstance* a, CInstance*) {
         Set(a, "me", Num(0));
         Set(a, "other", Num(0));
       },
       [](CInstance* a, CInstance* b) {
         EXPECT_EQ(Get(a, "me")->obj, a);
         EXPECT_EQ(Get(a, "other")->obj, b);
       }},
      {"a bound method keeps its function and self",
       [](StateStreamTest*, CInstance* a, CInstance*) {
         QZObjectBase* s = NewStruct();
         RValue m{};
         m.kind = kValueUndefined;
         Method_FromFunctionIndex(&m, 1);
         ASSERT_EQ(m.kind, kValueStruct);
         auto* method = static_cast<CScriptRef*>(m.obj);
         // Binds the method to the struct that will hold it, so struct and method refer to each
         // other.
         RValue_SetObject(&method->boundSelf, s);
         Set(s, "call", m);
         Set(a, "holder", Obj(s));
       },
       [](CInstance* a, CInstance*) { Set(a, "holder", Num(0)); },
       [](CInstance* a, CInstance*) {
         QZObjectBase* s = Get(a, "holder")->obj;
         ASSERT_NE(s, nullptr);
         const RValue* call = Get(s, "call");
         EXPECT_EQ(Method_GetFunctionIndex(call), 1);
         // The bound self has to be the loaded struct; the old one would leave the method working
         // on discarded data.
         EXPECT_EQ(static_cast<CScriptRef*>(call->obj)->boundSelf.obj, s);
       }},
      {"path positions are clamped, the rest of the record kept",
       [](StateStreamTest*, CInstance* a, CInstance*) {
         // The instance has no path state until it is allocated here, and the record stores
         // whether there is one.
         a->pathTimeline = new PathTimelineState();
         a->pathTimeline->pathPosition = 1.5f;
         a->pathTimeline->pathPositionPrevious = -2.0f;
         a->pathTimeline->timelineIndex = 4;
         a->alarm[11] = 9;
         a->x = 12.5f;
         a->image_blend = 0x123456;
       },
       [](CInstance* a, CInstance*) {
         // Leaves the two positions at 1.5 and -2, so the values 1 and 0 found later come from the
         // load, which limits them to the range 0 to 1.
         a->pathTimeline->timelineIndex = 0;
         a->alarm[11] = -1;
         a->x = 0;
         a->image_blend = 0;
       },
       [](CInstance* a, CInstance*) {
         EXPECT_EQ(a->pathTimeline->pathPosition, 1.0f);
         EXPECT_EQ(a->pathTimeline->pathPositionPrevious, 0.0f);
         EXPECT_EQ(a->pathTimeline->timelineIndex, 4);
         EXPECT_EQ(a->alarm[11], 9);
         EXPECT_EQ(a->x, 12.5f);
         EXPECT_EQ(a->image_blend, 0x123456u);
       }},
      {"variables gained after the save keep their values",
       [](StateStreamTest*, CInstance* a, CInstance*) { Set(a, "old", Num(1)); },
       [](CInstance* a, CInstance*) {
         Set(a, "old", Num(2));
         Set(a, "later", Num(3));
       },
       [](CInstance* a, CInstance*) {
         EXPECT_EQ(Get(a, "old")->real, 1);
         // A load writes the variables the record holds and does not remove others, so one added
         // after the save survives.
         EXPECT_EQ(Get(a, "later")->real, 3);
       }},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.name);
    CInstance* a = Create(kManaged);
    CInstance* b = Create(kManagedToo);
    c.build(this, a, b);
    SavedState state = Save();
    // The ids follow the room's list order, which is also the order of the records. Positions in
    // the stream count along this list.
    ASSERT_EQ(state.ids, (std::vector<int32_t>{a->id, b->id}));

    // Detached decoding reads the same records.
    std::vector<CInstance*> detached;
    // A full state starts with the frame and room index, so reading begins behind them at the
    // instance count. The random state at the end is cut off, as it is no part of the section.
    size_t at = kStateCountOffset;
    ASSERT_TRUE(State_ReadDetachedInstances(state.blob.data(), state.blob.size() - kStateRandomBytes, &at, detached));
    ASSERT_EQ(detached.size(), 2u);
    EXPECT_EQ(detached[0]->object_index, kManaged);
    EXPECT_EQ(detached[1]->object_index, kManagedToo);
    EXPECT_EQ(detached[0]->x, a->x);
    // An instance without variables has no member table at all, so null counts as 0 on both sides.
    EXPECT_EQ(detached[0]->members != nullptr ? detached[0]->members->Count() : 0,
              a->members != nullptr ? a->members->Count() : 0);
    // Detached instances are meant for looking at a state while the game's own instances live on,
    // so they must not be reachable by id.
    EXPECT_EQ(Instance_FindById(0), nullptr) << "a detached instance is in the id map";
    State_FreeDetached(detached);

    c.disturb(a, b);
    ASSERT_TRUE(Load(state));
    // The same pointers in the same order: the load refilled the living instances instead of
    // replacing them.
    ASSERT_EQ(Managed(), (std::vector<CInstance*>{a, b}));
    c.check(a, b);
    EXPECT_TRUE(Raised().empty()) << Raised().front();
    // Empties the room so that the next case's id list holds just its own two instances.
    Instance_Destroy(nullptr, nullptr, -3, false, true);
    Objects_ProcessPendingChanges();
  }
}

// Fixes the byte layout. The other tests would still pass if writer and reader changed together;
// this one fails when the format moves.
TEST_F(StateStreamTest, HandLaidBlob) {
  room.index = 3;
  CInstance* a = Create(kManaged, 12.5f, -4.0f);
  Create(kPlain);  // not managed: not saved
  Random_SetSeed(77);
  const uint8_t input[2] = {0xAB, 0xCD};
  SavedState state;
  ASSERT_TRUE(State_Save(7, input, sizeof(input), &state));

  // Record: flags, object, sprite, 9 floats, blend, mask, 18 floats,
  // persistent, 12 alarms, path flag, mouse (s16), last image count, variables.
  const size_t record = 4 + 4 + 4 + 9 * 4 + 4 + 4 + 18 * 4 + 4 + 12 * 4 + 4 + 2 + 4 + 4;
  // The header's 16 bytes are the frame (8), the room index (4) and the instance count (4). The
  // record adds up to 194, so the blob has 16 + 194 + 2 bytes plus the random state.
  ASSERT_EQ(state.blob.size(), 16 + record + sizeof(input) + kStateRandomBytes);
  // Copies the bytes out because the offsets need not be aligned for the type; the sample only
  // supplies that type.
  auto at = [&](size_t offset, auto sample) {
    std::memcpy(&sample, state.blob.data() + offset, sizeof(sample));
    return sample;
  };
  EXPECT_EQ(at(0, uint64_t{}), 7u);
  EXPECT_EQ(at(8, int32_t{}), 3);
  EXPECT_EQ(at(12, int32_t{}), 1);
  // Whether an instance sits on a layer or in the collision tree belongs to the running room, so
  // these bits are left out of the saved flags.
  EXPECT_EQ(at(16, uint32_t{}) & (kInstFlagOnLayer | kInstFlagInCollisionTree), 0u);
  EXPECT_EQ(at(16, uint32_t{}) & kInstFlagManaged, kInstFlagManaged);
  EXPECT_EQ(at(20, int32_t{}), kManaged);
  EXPECT_EQ(at(16 + 4 + 4 + 4 + 9 * 4 + 4 + 4 + 4, float{}), 12.5f);  // x after depth
  EXPECT_EQ(at(16 + record - 4, int32_t{}), 0);                      // no variables
  // The input block follows the last record directly.
  EXPECT_EQ(at(16 + record, uint8_t{}), 0xAB);
  RandomState random{};
  // Valid as a comparison because nothing has drawn a random number since the save.
  Random_SaveState(&random);
  EXPECT_EQ(std::memcmp(state.blob.data() + state.blob.size() - kStateRandomBytes, &random, sizeof(random)), 0);
  // Counts the instance section with its 4-byte count, here 4 + 194 = 198, but not the header or
  // input.
  EXPECT_EQ(state.instanceBytes, static_cast<int32_t>(4 + record));
  EXPECT_EQ(state.ids, std::vector<int32_t>{a->id});
}

TEST_F(StateStreamTest, LoadRestoresFrameInputAndRandomNumbers) {
  Create(kManaged);
  Random_SetSeed(5);
  uint8_t input[3] = {1, 2, 3};
  SavedState state;
  ASSERT_TRUE(State_Save(41, input, sizeof(input), &state));
  // Drawn after the save, so the loaded generator has to repeat exactly these. Elements of a
  // braced list are evaluated left to right, which keeps their order fixed.
  const uint32_t first[3] = {Random_Next(), Random_Next(), Random_Next()};
  input[0] = 9;
  Run_SetCurrentFrame(50);
  int64_t frame = 0;
  // The frame comes back twice, through the out parameter and as the game's current frame; the
  // input is written over the caller's buffer.
  ASSERT_TRUE(State_Load(state.blob.data(), state.blob.size(), &state.ids, input, sizeof(input), &frame));
  EXPECT_EQ(frame, 41);
  EXPECT_EQ(Run_GetCurrentFrame(), 41);
  EXPECT_EQ(input[0], 1);
  for (uint32_t expected : first) EXPECT_EQ(Random_Next(), expected);
}

// The id list is optional. Without it nothing can be matched, so the old managed instances go and
// new ones are made from the records; unmanaged ones stay.
TEST_F(StateStreamTest, LoadWithoutListRemakesEveryManagedInstance) {
  CInstance* a = Create(kManaged, 3, 4);
  Set(a, "score", Num(8));
  CInstance* crate = Create(kPlain);
  SavedState state = Save();
  ASSERT_TRUE(Load(state, false));
  std::vector<CInstance*> now = Managed();
  ASSERT_EQ(now.size(), 1u);
  // A different object, yet with the saved position and variables, as the next checks show.
  EXPECT_NE(now[0], a);
  EXPECT_EQ(now[0]->object_index, kManaged);
  EXPECT_EQ(now[0]->x, 3);
  EXPECT_EQ(Get(now[0], "score")->real, 8);
  EXPECT_TRUE(room.Holds(crate));
}

// An instance that did not exist at the saved frame has to vanish as if it was never made, so its
// destroy event must not run; only clean-up does, to release what it owns.
TEST_F(StateStreamTest, InstancesBornAfterTheSaveGoWithCleanUpOnly) {
  CInstance* a = Create(kManaged);
  SavedState state = Save();
  CInstance* late = Create(kManaged);
  const int32_t lateId = late->id;
  // Drops the calls from creation, so the list afterwards holds just what the load ran.
  Calls().clear();
  ASSERT_TRUE(Load(state));
  EXPECT_EQ(Routines(), std::vector<int32_t>{kCleanUpRoutine});
  EXPECT_EQ(Calls()[0].self, lateId);
  EXPECT_EQ(Managed(), std::vector<CInstance*>{a});
}

// While rollback is active a destroy is only marked with its frame, so that it can be taken back.
// The save is at frame 5: the destroy of frame 6 is undone, the one of frame 3 had already
// happened and stays marked.
TEST_F(StateStreamTest, DeferredDestroyAfterTheSaveIsRevivedAndAnEarlierOneStaysPending) {
  // Static, so the hook lambda can read it without a capture while the test moves the frame
  // forward.
  static int64_t frame = 0;
  InstanceRollbackHooks hooks;
  hooks.rollbackActive = [] { return true; };
  hooks.currentFrame = [] { return frame; };
  Instance_SetRollbackHooks(hooks);
  CInstance* early = Create(kManaged);
  CInstance* kept = Create(kManaged);
  frame = 3;
  Instance_Destroy(nullptr, nullptr, early->id, true, false);
  ASSERT_NE(early->instFlags & kInstFlagDestroyDeferred, 0u);
  frame = 5;
  Run_SetCurrentFrame(5);
  SavedState state = Save(5);
  // An instance with a pending destroy counts as gone and gets no record.
  EXPECT_EQ(state.ids, std::vector<int32_t>{kept->id});
  frame = 6;
  Instance_Destroy(nullptr, nullptr, kept->id, true, false);
  ASSERT_EQ(Instance_DeferredDestroyCount(), 2);
  Calls().clear();
  ASSERT_TRUE(Load(state));
  EXPECT_EQ(kept->instFlags & kInstFlagDestroyDeferred, 0u);
  EXPECT_EQ(early->instFlags & kInstFlagDestroyDeferred, kInstFlagDestroyDeferred);
  // Two were pending before the load; the revived one must also leave the pending list, or it
  // would still be destroyed later.
  EXPECT_EQ(Instance_DeferredDestroyCount(), 1);
  EXPECT_TRUE(Calls().empty());
}

// Deactivated instances have no record, so a load must neither change them nor take them for
// instances born after the save.
TEST_F(StateStreamTest, DeactivatedInstancesAreNeitherSavedNorTouched) {
  CInstance* a = Create(kManaged);
  CInstance* asleep = Create(kManaged);
  Set(asleep, "v", Num(1));
  Instance_Deactivate(asleep);
  // Deactivation takes effect with the pending changes; before that the instance would still be in
  // the active list that the save walks.
  Objects_ApplyPendingChanges();
  SavedState state = Save();
  EXPECT_EQ(state.ids, std::vector<int32_t>{a->id});
  Set(asleep, "v", Num(2));
  ASSERT_TRUE(Load(state));
  EXPECT_EQ(Get(asleep, "v")->real, 2);
  EXPECT_EQ(asleep->instFlags & kInstFlagDestroyed, 0u);
}

// An instance value may name an instance whose record has not been read yet, so it is settled
// after all records. The first half leaves the saved id without an owner, the second gives it
// back.
TEST_F(StateStreamTest, InstanceValuesResolveAfterEveryRecordOrReportTheMissingInstance) {
  CInstance* a = Create(kManaged);
  CInstance* b = Create(kManaged);
  Set(a, "obj", Obj(b));
  Set(a, "ref", Ref(kRefInstance, b->id));
  // Read now, because b is gone when the message is checked.
  const int32_t oldId = b->id;
  SavedState state = Save();
  // b goes for good; the load makes a new instance for its record.
  Instance_Destroy(nullptr, nullptr, b->id, false, true);
  Objects_ProcessPendingChanges();
  ASSERT_TRUE(Load(state));
  // The load itself succeeds. Just the object value is reported and becomes null, while the typed
  // reference keeps the old id without an error.
  ASSERT_EQ(Raised().size(), 1u);
  EXPECT_EQ(Raised()[0], "Couldn't find instance " + std::to_string(oldId) +
                             " of object 0 (obj_runner) referenced in rollback data.");
  EXPECT_EQ(Get(a, "obj")->obj, nullptr);
  EXPECT_EQ(Get(a, "ref")->i64, Ref(kRefInstance, oldId).i64);

  // When the new instance takes the old id, the value made before its record
  // was read finds it.
  Raised().clear();
  Instance_Destroy(nullptr, nullptr, -3, false, true);
  Objects_ProcessPendingChanges();
  a = Create(kManaged);
  b = Create(kManaged);
  Set(a, "obj", Obj(b));
  state = Save();
  const int32_t bId = b->id;
  Instance_Destroy(nullptr, nullptr, b->id, false, true);
  Objects_ProcessPendingChanges();
  // Ids are handed out upwards from the last one, so the instance the load makes for b's record
  // receives b's old id.
  Instance_SetLastId(bId - 1);
  ASSERT_TRUE(Load(state));
  EXPECT_TRUE(Raised().empty());
  CInstance* remade = Instance_FindById(bId);
  ASSERT_NE(remade, nullptr);
  EXPECT_EQ(Get(a, "obj")->obj, remade);
}

// A curve built at run time is stored by content and comes back as a new object; a curve of the
// data file is stored as a link to the table and must remain the same object.
TEST_F(StateStreamTest, RuntimeCurvesLoadAsNewObjectsAndDataFileCurvesStayThemselves) {
  auto* runtime = new CAnimCurve();
  runtime->name = "wobble";
  auto* channel = new CAnimCurveChannel();
  channel->type = 2;
  channel->iterations = 8;
  auto* point = new CCurvePoint();
  point->posx = 0.5f;
  point->outY = -1.0f;
  channel->AddPoint(point);
  runtime->AddChannel(channel);
  AnimCurveManager::Reset(1);
  auto* asset = new CAnimCurve();
  asset->asset = true;
  AnimCurveManager::Place(0, asset);
  // Taken after the asset is placed. Rollback loads happen over and over, so the three loads below
  // must not add curves to the table.
  const int32_t tableCount = AnimCurveManager::Count();

  CInstance* a = Create(kManaged);
  Set(a, "runtime", Obj(runtime));
  Set(a, "asset", Obj(asset));
  SavedState state = Save();
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(Load(state));
  EXPECT_EQ(AnimCurveManager::Count(), tableCount);
  EXPECT_EQ(Get(a, "asset")->obj, asset);
  auto* loaded = static_cast<CAnimCurve*>(Get(a, "runtime")->obj);
  ASSERT_NE(loaded, runtime);
  EXPECT_EQ(loaded->name, std::optional<std::string>("wobble"));
  ASSERT_EQ(loaded->channels.size(), 1u);
  // A missing name is restored as missing, not as an empty text.
  EXPECT_FALSE(loaded->channels[0]->name.has_value());
  EXPECT_EQ(loaded->channels[0]->type, 2);
  EXPECT_EQ(loaded->channels[0]->iterations, 8);
  ASSERT_EQ(loaded->channels[0]->points.size(), 1u);
  EXPECT_EQ(loaded->channels[0]->points[0]->posx, 0.5f);
  EXPECT_EQ(loaded->channels[0]->points[0]->outY, -1.0f);
  AnimCurveManager::Shutdown();
}

// ---------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------

TEST_F(StateStreamTest, RefusedValuesFailTheSave) {
  // These kinds have no form in the stream. The whole save must fail with a single error, since a
  // state lacking one value would later load as a silent difference.
  for (uint32_t kind : {kValueVec3, kValueVec4, kValueVec44, kValueAccessor, kValueIterator}) {
    Instance_Destroy(nullptr, nullptr, -3, false, true);
    Objects_ProcessPendingChanges();
    Raised().clear();
    CInstance* a = Create(kManaged);
    RValue v = Kind(kind);
    a->AddRValue("bad", &v);
    SavedState state;
    EXPECT_FALSE(State_Save(0, nullptr, 0, &state));
    // No partial blob is left for a caller that overlooks the result.
    EXPECT_TRUE(state.blob.empty());
    ASSERT_EQ(Raised().size(), 1u);
    EXPECT_EQ(Raised()[0], "Can't serialize RValue with kind=" + std::to_string(kind) + " (" +
                               RValue_KindName(&v) + ").");
  }
}

// Hand-made single values with the error each raises.
TEST_F(StateStreamTest, MalformedValuesAreRefusedWithTheirError) {
  using statebytes::Writer;
  struct Case {
    const char* name;
    std::function<void(Writer&)> bytes;
    std::string error;
  };
  // Each case writes just enough bytes to reach one check of the reader. RefIDs are numbered from
  // 0 in the order objects are made, and the reader insists on that order.
  const std::vector<Case> cases = {
      {"unknown kind", [](Writer& w) { w.U32(kValueVec3); }, "Invalid RValue in deserialisation."},
      {"bad reference code", [](Writer& w) {
         w.U32(kValueStruct);
         w.S32(0);
         w.S32(kObjKindStruct);
         w.U8(7);
       }, "Invalid ReferenceKind 7 (malformed input?)."},
      {"back reference to nothing", [](Writer& w) {
         w.U32(kValueStruct);
         w.S32(0);
         w.S32(kObjKindStruct);
         w.U8(kStateRefSeen);
         w.S32(9);
       }, "RefID 9 has no object (malformed input?)."},
      {"back reference of the wrong kind", [](Writer& w) {
         // The array takes RefID 0, and its one element is a struct that refers back to 0. The
         // number exists but names an array, so it must not be handed out as a struct.
         w.U32(kValueArray);
         w.U8(kStateRefNew);
         w.S32(0);
         w.S32(1);
         w.U32(kValueStruct);
         w.S32(0);
         w.S32(kObjKindStruct);
         w.U8(kStateRefSeen);
         w.S32(0);
       }, "RefID 0 has no object (malformed input?)."},
      {"new RefID ahead of its turn", [](Writer& w) {
         w.U32(kValueStruct);
         w.S32(0);
         w.S32(kObjKindStruct);
         w.U8(kStateRefNew);
         w.S32(3);
       }, "Rollback state's RefID 3 is out of order (malformed input?)."},
      {"one RefID made twice", [](Writer& w) {
         // The outer array has used RefID 0, so the inner one would have to be 1; accepting 0
         // again would redirect later back references.
         w.U32(kValueArray);
         w.U8(kStateRefNew);
         w.S32(0);
         w.S32(1);
         w.U32(kValueArray);
         w.U8(kStateRefNew);
         w.S32(0);
         w.S32(0);
       }, "Rollback state's RefID 0 is out of order (malformed input?)."},
      {"object kind nobody makes", [](Writer& w) {
         w.U32(kValueStruct);
         w.S32(0);
         w.S32(kObjKindWeakRef);
         w.U8(kStateRefNew);
         w.S32(0);
       }, "No idea how to create OBJECT_KIND=6."},
      {"method without a RefID", [](Writer& w) {
         w.U32(kValueStruct);
         w.S32(0);
         w.S32(kObjKindMethod);
         w.U8(kStateRefUnnamed);
       }, "No idea how to create OBJECT_KIND=3."},
      {"current instance inside an array", [](Writer& w) {
         w.U32(kValueArray);
         w.U8(kStateRefCurrent);
       }, "Invalid ReferenceKind 2 (malformed input?)."},
      {"array longer than the data", [](Writer& w) {
         w.U32(kValueArray);
         w.U8(kStateRefNew);
         w.S32(0);
         // A million elements cannot fit in the bytes that remain, here none, so the length is
         // refused before memory is reserved for it.
         w.S32(1000000);
       }, "Rollback state holds an impossible array length (malformed input?)."},
      {"string longer than the data", [](Writer& w) {
         w.U32(kValueString);
         // Claims 64 characters but only four bytes follow.
         w.U32(64);
         w.U32(0);
       }, "Rollback state is truncated (malformed input?)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> data;
    {
      Writer w(data);
      c.bytes(w);
    }
    Raised().clear();
    RValue out{};
    size_t at = 0;
    EXPECT_FALSE(State_ReadValue(data.data(), data.size(), &at, &out));
    // After a failure the caller has an undefined value, which is harmless to free, and a position
    // that has not moved.
    EXPECT_EQ(out.kind, kValueUndefined);
    EXPECT_EQ(at, 0u);
    ASSERT_FALSE(Raised().empty());
    // Outer values may report in their turn while the reader backs out, so just the first error is
    // compared.
    EXPECT_EQ(Raised()[0], c.error);
  }
}

// Cuts the blob at each byte, so the end of the data falls inside every field once. A failed read
// must report failure and leave nothing that breaks the next attempt.
TEST_F(StateStreamTest, EveryCutOfABlobFailsCleanlyAlsoWithErrorsSuppressed) {
  CInstance* a = Create(kManaged);
  CInstance* b = Create(kManaged);
  QZObjectBase* s = NewStruct();
  Set(s, "name", Str("seven"));
  Set(s, "items", Numbers({1, 2}));
  Set(a, "s", Obj(s));
  Set(b, "s", Obj(s));
  Set(b, "ref", Ref(kRefInstance, a->id));
  SavedState state = Save();
  // With errors suppressed, raising one does not stop anything, so the reader has to return by
  // itself at each check.
  for (bool suppressed : {false, true}) {
    Error_SetSuppressed(suppressed);
    // Starts at 0, so some cuts end even before the instance count, where the read position
    // already lies behind the data.
    for (size_t cut = 0; cut < state.blob.size() - kStateRandomBytes; ++cut) {
      std::vector<CInstance*> detached;
      size_t at = kStateCountOffset;
      EXPECT_FALSE(State_ReadDetachedInstances(state.blob.data(), cut, &at, detached)) << cut;
      // Instances read before the cut are in the list and still have to be freed.
      State_FreeDetached(detached);
      std::vector<uint8_t> shortBlob(state.blob.begin(), state.blob.begin() + static_cast<std::ptrdiff_t>(cut));
      // Puts the random state back behind the cut, so the load gets past its check of the tail and
      // meets the damage in the instance section.
      shortBlob.insert(shortBlob.end(), state.blob.end() - kStateRandomBytes, state.blob.end());
      EXPECT_FALSE(State_Load(shortBlob.data(), shortBlob.size(), &state.ids, nullptr, 0, nullptr)) << cut;
    }
  }
  // Suppression is global; left on, it would hide the errors later tests look for.
  Error_SetSuppressed(false);
  // The whole blob still loads after all that.
  ASSERT_TRUE(Load(state));
  // Both instances share one struct again, so the many failed loads did not spoil them for a good
  // one.
  EXPECT_EQ(Get(a, "s")->obj, Get(b, "s")->obj);
}

// A position read from the state is used as an index into the id list, so it has to be checked
// against the list's length. Here the list has one id and the position is 5.
TEST_F(StateStreamTest, PositionsOutsideTheIdListAreMalformed) {
  CInstance* a = Create(kManaged);
  Set(a, "ref", Ref(kRefInstance, a->id));
  SavedState state = Save();
  // The reference is the last thing of the record: its position (0) is the
  // last four bytes before the random state.
  const size_t at = state.blob.size() - kStateRandomBytes - 4;
  const int32_t position = 5;
  // Overwrites the stored position only; the blob keeps its size and all other fields stay valid.
  std::memcpy(state.blob.data() + at, &position, 4);
  EXPECT_FALSE(Load(state));
  ASSERT_FALSE(Raised().empty());
  EXPECT_EQ(Raised()[0],
            "Instance mapping is enabled but we tried to deserialise an out of range index. 5 is not in [0, 1].");
}

// A single value has no id list beside it, so an instance reference keeps its plain id, even one
// that no instance has. In a full state the same reference would load as undefined.
TEST_F(StateStreamTest, SingleValuesRoundTripWithoutInstancePositions) {
  QZObjectBase* s = NewStruct();
  Set(s, "volume", Num(0.75));
  Set(s, "owner", Ref(kRefInstance, 100123));
  RValue v = Obj(s);
  std::vector<uint8_t> data;
  ASSERT_TRUE(State_WriteValue(data, &v));
  RValue out{};
  size_t at = 0;
  ASSERT_TRUE(State_ReadValue(data.data(), data.size(), &at, &out));
  // The whole buffer is consumed, so values written one after another could be read the same way.
  EXPECT_EQ(at, data.size());
  ASSERT_EQ(out.kind, kValueStruct);
  ASSERT_NE(out.obj, s);
  EXPECT_EQ(Get(out.obj, "volume")->real, 0.75);
  EXPECT_EQ(Get(out.obj, "owner")->i64, Ref(kRefInstance, 100123).i64);
  // The value read belongs to the caller.
  RValue_Free(&out);
}

}  // namespace

namespace {

// The fuzz target's seed, laid out by hand, decodes as written: it documents
// the record format and keeps the seed meaningful.
TEST_F(StateStreamTest, HandWrittenSeedDecodes) {
  FILE* f = std::fopen((std::string(ENGINE_SOURCE_DIR) + "/tests/rollback/corpus/state_detached/two_records").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> data(4096);
  // Shrinks the buffer to the bytes read. A seed of more than 4096 bytes would be cut off here and
  // then fail to decode.
  data.resize(std::fread(data.data(), 1, data.size(), f));
  std::fclose(f);
  std::vector<CInstance*> out;
  // The seed starts right at the instance count, without the frame and room index of a full state,
  // which is the form the fuzz target expects.
  size_t at = 0;
  ASSERT_TRUE(State_ReadDetachedInstances(data.data(), data.size(), &at, out));
  EXPECT_EQ(at, data.size());
  ASSERT_EQ(out.size(), 2u);
  // The seed's variable slots.
  auto slotOf = [](QZObjectBase* o, int32_t slot) {
    // Looks variables up by slot number, since the seed's slots need not have names in this
    // process.
    const RValue* v = o->FindSlot(slot);
    EXPECT_NE(v, nullptr) << slot;
    return v;
  };
  EXPECT_EQ(slotOf(out[0], 100001)->real, 5);
  EXPECT_EQ(out[0]->pathTimeline->pathPosition, 0.5f);
  // Slot 100003 holds the record's own instance, which for a detached record is the detached
  // instance and not one of the room.
  EXPECT_EQ(slotOf(out[0], 100003)->obj, out[0]);
  QZObjectBase* s = slotOf(out[0], 100002)->obj;
  ASSERT_NE(s, nullptr);
  RefCountedArray* a = slotOf(s, 100004)->arr;
  ASSERT_EQ(a->length, 3);
  EXPECT_EQ(a->items[1].str->Length(), 3u);
  // The third element refers back to the array that contains it.
  EXPECT_EQ(a->items[2].arr, a);
  EXPECT_EQ(slotOf(out[1], 100006)->i64, Ref(kRefSprite, 4).i64);
  auto* curve = static_cast<CAnimCurve*>(slotOf(out[1], 100007)->obj);
  ASSERT_EQ(curve->channels.size(), 1u);
  EXPECT_EQ(curve->channels[0]->points[0]->value, 1.0f);
  State_FreeDetached(out);
}

}  // namespace

namespace {

// Nesting past the stream's limit is refused on both sides instead of
// running the stack out.
TEST_F(StateStreamTest, DeepNestingIsRefusedOnSaveAndLoad) {
  // Nests eight arrays more than the limit around a first one, so the save has to refuse it. A
  // reader that recursed freely could be driven into a stack overflow by a few hundred kilobytes.
  CInstance* a = Create(kManaged);
  RValue chain = Numbers({0});
  RValue* tip = &chain.arr->items[0];
  for (int k = 0; k < kStateMaxDepth + 8; ++k) {
    *tip = Numbers({0});
    // Moves on to the single element of the new array, which the next round replaces with another
    // array.
    tip = &tip->arr->items[0];
  }
  Set(a, "chain", chain);
  SavedState state;
  // One error for the whole chain, not one per level while the writer backs out.
  EXPECT_FALSE(State_Save(0, nullptr, 0, &state));
  ASSERT_EQ(Raised().size(), 1u);
  EXPECT_EQ(Raised()[0], "Rollback state nests deeper than " + std::to_string(kStateMaxDepth) + " values.");

  std::vector<uint8_t> data;
  {
    statebytes::Writer w(data);
    // 50000 levels of 13 bytes each, 650000 in all. The RefIDs rise by one per level and each
    // length of 1 is backed by data, so depth is the only thing wrong with the input.
    for (int k = 0; k < 50000; ++k) {
      w.U32(kValueArray);
      w.U8(kStateRefNew);
      w.S32(k);
      w.S32(1);
    }
    w.U32(kValueUndefined);
  }
  Raised().clear();
  RValue out{};
  size_t at = 0;
  EXPECT_FALSE(State_ReadValue(data.data(), data.size(), &at, &out));
  ASSERT_FALSE(Raised().empty());
  EXPECT_EQ(Raised()[0], "Rollback state nests too deep (malformed input?).");
}

}  // namespace

namespace {

// A struct made by a constructor keeps the constructor's prototype (so its
// methods still resolve) and its class name across a save and load.
TEST_F(StateStreamTest, ConstructedStructKeepsItsPrototypeAndClass) {
  packer::DataFile file;
  // A data file with a single constructor script is built and loaded, because the prototype is
  // found through the script and not stored by value.
  file.AddScript("vdk_Script_point", 0 | kCodeIdConstructorBit);
  file.AddChunk("SCPT");
  file.AddChunk("STRG");
  const packer::PackResult packed = file.Build();
  ASSERT_TRUE(packed.Ok()) << packed.error;
  uint32_t size = 0;
  const uint8_t* body = objtest::FindChunk(packed.image, "SCPT", &size);
  ASSERT_NE(body, nullptr);
  Script_Init();
  Script_Load(body, size, packed.image.data(), static_cast<uint32_t>(packed.image.size()));
  QZObjectBase* statics = Script_GetStaticStruct(kFunctionIdScriptBase);
  ASSERT_NE(statics, nullptr);
  Struct_SetClassNameOnce(statics, "point");
  Set(statics, "norm", Num(42));  // stands for a method of the constructor

  QZObjectBase* made = NewStruct();
  // Set by hand what running the constructor would set: the link to the statics and the class
  // name.
  made->prototype = statics;
  made->className = "point";
  Set(made, "x", Num(3));
  CInstance* a = Create(kManaged);
  Set(a, "p", Obj(made));
  SavedState state = Save();
  // Replaces the variable, so the struct found after the load must have been made from the record.
  Set(a, "p", Num(0));
  ASSERT_TRUE(Load(state));
  QZObjectBase* loaded = Get(a, "p")->obj;
  ASSERT_NE(loaded, nullptr);
  EXPECT_NE(loaded, made);
  // The same statics object, not a copy, so constructed structs of one kind go on sharing it.
  EXPECT_EQ(loaded->prototype, statics);
  EXPECT_STREQ(loaded->className, "point");
  EXPECT_EQ(Get(loaded, "x")->real, 3);
  // norm was never set on the struct itself, so finding 42 shows that the lookup reaches the
  // prototype.
  EXPECT_EQ(loaded->GetSlotRef(Variable_FindMemberSlot("norm"))->real, 42);
  Script_Free();
}

}  // namespace

namespace {

// An instance a load finds off every layer goes back on the layer its layer id
// names, or on a layer of its depth when no layer has that id.
TEST_F(StateStreamTest, LoadPutsInstancesOffEveryLayerBackOnOne) {
  CInstance* a = Create(kManaged);
  CInstance* b = Create(kManaged);
  CInstance* keeper = Create(kPlain);  // keeps the dynamic layer from going when it empties
  // Remembered before the removal, as the expected place for a.
  const int32_t layer = a->layerId;
  ASSERT_NE(layer, -1);
  ASSERT_EQ(keeper->layerId, layer);
  ASSERT_NE(a->instFlags & kInstFlagOnLayer, 0u);
  SavedState state = Save();
  for (CInstance* i : {a, b}) room.RemoveInstanceFromLayer(i);
  // The layer ids are written after the removal, so they are what the load finds: a names a layer
  // that exists, b names 987, which does not.
  a->layerId = layer;
  b->layerId = 987;  // names no layer of the room
  // Confirms that a really is off its layer; otherwise the checks after the load would prove
  // nothing.
  ASSERT_EQ(Layer_GetInstanceLayerId(&room, a->id), -1);
  ASSERT_TRUE(Load(state));
  EXPECT_NE(a->instFlags & kInstFlagOnLayer, 0u);
  EXPECT_EQ(Layer_GetInstanceLayerId(&room, a->id), layer);
  EXPECT_NE(b->instFlags & kInstFlagOnLayer, 0u);
  EXPECT_NE(Layer_GetInstanceLayerId(&room, b->id), -1);
  // b's own layer id has to be updated from 987 to the layer it was given, or a later lookup
  // through it would fail.
  EXPECT_EQ(Layer_GetInstanceLayerId(&room, b->id), b->layerId);
}

}  // namespace
