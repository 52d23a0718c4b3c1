// The managed reference check: which references of persistent managed
// instances are warned about, and under which variable name.
#include <gtest/gtest.h>

#include <algorithm>

#include "rollback/reference_check.h"
#include "rollback_fixture.h"

namespace {

using namespace rbtest;
using testvalues::Obj;
using testvalues::Ref;

class ReferenceCheckTest : public RollbackTest {
 protected:
  // The variable names the warnings named, sorted.
  std::vector<std::string> Warned() {
    debug.lines.clear();
    const int32_t count = State_CheckManagedReferences();
    std::vector<std::string> names;
    for (const std::string& line : debug.lines) {
      const size_t open = line.find('\'');
      const size_t close = line.find('\'', open + 1);
      EXPECT_EQ(line.substr(close + 1),
                " does not exist in the current room. Likely caused by creating the object in a different room. "
                "This reference will be replaced with 'undefined' in Rollback state.\n");
      names.push_back(line.substr(open + 1, close - open - 1));
    }
    EXPECT_EQ(count, static_cast<int32_t>(names.size()));
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ReferenceCheckTest, WarnsAboutInstancesAStateCannotHoldOnceEach) {
  static int64_t frame = 1;
  InstanceRollbackHooks hooks;
  hooks.rollbackActive = [] { return true; };
  hooks.currentFrame = [] { return frame; };
  Instance_SetRollbackHooks(hooks);

  CInstance* keeper = Create(kManaged);
  keeper->instFlags |= kInstFlagPersistent;
  CInstance* buddy = Create(kManagedToo);
  CInstance* crate = Create(kPlain);
  CInstance* leaving = Create(kManagedToo);
  Instance_Destroy(nullptr, nullptr, leaving->id, true, false);
  ASSERT_NE(leaving->instFlags & kInstFlagDestroyDeferred, 0u);

  Set(keeper, "buddy", Ref(kRefInstance, buddy->id));
  Set(keeper, "crate", Ref(kRefInstance, crate->id));
  Set(keeper, "leaving", Ref(kRefInstance, leaving->id));
  Set(keeper, "far", Ref(kRefInstance, 987654));
  Set(keeper, "sprite", Ref(kRefSprite, 987654));  // not an instance: kept by index, no warning
  Set(keeper, "held", Obj(crate));                  // an instance value is not followed
  // Nested arrays name the variable holding the outermost one; the array
  // holds itself, so it is walked once.
  RValue outer = Numbers({0, 0});
  RValue inner = Numbers({0});
  inner.arr->items[0] = Ref(kRefInstance, crate->id);
  outer.arr->items[0] = inner;
  outer.arr->items[1] = Share(outer);
  Set(keeper, "deep", outer);
  // A struct reached twice is walked once; its member names the warning.
  QZObjectBase* box = NewStruct();
  Set(box, "inside", Ref(kRefInstance, crate->id));
  Set(box, "self", Obj(box));
  Set(keeper, "boxA", Obj(box));
  Set(keeper, "boxB", Obj(box));
  // Non-persistent instances are not walked.
  Set(buddy, "crate", Ref(kRefInstance, crate->id));

  EXPECT_EQ(Warned(), (std::vector<std::string>{"crate", "deep", "far", "inside", "leaving"}));
  Instance_SetRollbackHooks({});
}

}  // namespace
