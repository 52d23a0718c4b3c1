// The nine-slice struct view: class names, each member's read and write with
// and without an array index, the tilemode array rules (too small, invalid
// modes defaulted with one line each, non-arrays ignored, single elements
// unchecked), which writes rebuild the mesh, and that the view and a sprite
// share one set of settings.
#include <gtest/gtest.h>

#include <memory>

#include "core/array.h"
#include "core/gc.h"
#include "core/method.h"
#include "core/object.h"
#include "core/object_runtime.h"
#include "core/rvalue.h"
#include "core/variable_access.h"
#include "core/variable_names.h"
#include "drawing/graphics_values.h"
#include "drawing/nine_slice.h"
#include "drawing/sprite.h"
#include "support/capture_console.h"
#include "support/test_values.h"

using namespace testvalues;

namespace {

// Fixture that builds a small object runtime for one test: a global object, the native hooks, one
// settings object and a view over it. The view's prototype hangs off runtime state, so TearDown
// makes NineSlice forget it once the collector is reset, and the next SetUp starts afresh.
class NineSliceViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GC_SetMultithreaded(false);
    GC_Reset();
    Variable_InitTables(0, 0, 0);
    // The global object is allocated in the oldest generation because it becomes the collector's
    // root. The allocation generation goes back to 0 straight after, so later objects, the view
    // among them, start young.
    GC_SetAllocGeneration(kGCOldestGeneration);
    global = QZObjectBase::Alloc(0, kValueUnset, kObjKindEngineStruct);
    GC_InitRoots(global);
    GC_SetAllocGeneration(0);
    ObjectRuntime_Forget();
    ObjectRuntime_Install();
    Method_InstallHooks();
    savedDebug = g_pDebugConsole;
    // The capture console is a member of the fixture, so TearDown must put the saved pointer back
    // before the fixture is destroyed.
    g_pDebugConsole = &debug;
    settings = std::make_shared<CNineSliceData>();
    view = Undef();
    NineSlice_MakeView(&view, settings);
    // The fixture's RValue is no reference the collector knows of, so the view is registered as a
    // root to outlive any collection during a test.
    GC_AddRoot(view.obj);
    rows = NineSlice_Properties(&rowCount);
  }
  void TearDown() override {
    g_pDebugConsole = savedDebug;
    GC_Shutdown();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    NineSlice_ForgetPrototype();
    Object_SetRuntimeHooks(ObjectRuntimeHooks{});
    GC_SetMultithreaded(true);
  }
  const NativePropertyRow& Row(const char* name) {
    // An unknown name records a test failure and falls back to the first row, so callers still get
    // a valid reference.
    for (int32_t i = 0; i < rowCount; i++)
      if (std::string(rows[i].name) == name) return rows[i];
    ADD_FAILURE() << name;
    return rows[0];
  }
  RValue Get(const char* name, int64_t index = kArrayWholeValue) {
    RValue r = Undef();
    // The row's getter is called directly, without the variable lookup scripts go through. Leaving
    // the index out passes kArrayWholeValue, which stands for access without an index.
    Row(name).getter(view.obj, &r, index);
    return r;
  }
  void Set(const char* name, RValue v, int64_t index = kArrayWholeValue) { Row(name).setter(view.obj, &v, index); }
  // Clears the dirty flag as a mesh rebuild would.
  void Rebuilt() {
    CSprite frameless;
    // Only the clearing of the flag matters here, so a default sprite and a 4 by 4 size are
    // enough.
    settings->BuildMesh(4, 4, 0, &frameless);
  }

  QZObjectBase* global = nullptr;
  std::shared_ptr<CNineSliceData> settings;
  RValue view{};
  const NativePropertyRow* rows = nullptr;
  int32_t rowCount = 0;
  CaptureConsole debug;
  tagIConsole* savedDebug = nullptr;
};

TEST_F(NineSliceViewTest, IsANineSliceStructWithSixMembers) {
  ASSERT_EQ(rowCount, 6);
  const char* names[] = {"left", "top", "right", "bottom", "enabled", "tilemode"};
  for (int i = 0; i < 6; i++) EXPECT_STREQ(rows[i].name, names[i]);
  EXPECT_STREQ(view.obj->className, "NineSlice");
  ASSERT_NE(view.obj->prototype, nullptr);
  EXPECT_STREQ(view.obj->prototype->className, "NineSlicePrototype");
  // The same shared pointer must come back, not an equal copy, or writes through the view would
  // miss the sprite's settings.
  EXPECT_EQ(NineSlice_FromValue(&view), settings);
  RValue n = Num(3);
  EXPECT_EQ(NineSlice_FromValue(&n), nullptr);
  // As scripts reach members: the prototype's accessors reach the settings.
  const int32_t left = Variable_FindMemberSlot("left"), modes = Variable_FindMemberSlot("tilemode");
  ASSERT_GE(left, 0);
  RValue five = Num(5);
  EXPECT_TRUE(Variable_SetValue(view.obj, left, kArrayWholeValue, &five));
  EXPECT_EQ(settings->left, 5);
  EXPECT_FALSE(view.obj->HasMember("left"));  // no own member was made
  RValue read = Undef();
  ASSERT_TRUE(Variable_GetValue(view.obj, left, kArrayWholeValue, &read, false, false));
  EXPECT_EQ(read.real, 5.0);
  RValue two = Num(2);
  EXPECT_TRUE(Variable_SetValue(view.obj, modes, 3, &two));
  EXPECT_EQ(settings->tileMode[3], 2);
}

TEST_F(NineSliceViewTest, BordersAndEnabledAreNotArrays) {
  // Borders are stored as integers, so 7.9 loses its fraction and reads back as 7, not 8.
  Set("top", Num(7.9));
  EXPECT_EQ(settings->top, 7);
  EXPECT_EQ(Get("top").real, 7.0);
  Set("enabled", Num(1));
  EXPECT_TRUE(settings->enabled);
  EXPECT_EQ(Get("enabled").real, 1.0);
  // Even index 0 is refused, since these members hold a plain value.
  auto raised = RaisedDuring([&] { Get("right", 0); });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "trying to index a property which is not an array");
  EXPECT_EQ(RaisedDuring([&] { Set("enabled", Num(0), 2); }).size(), 1u);
  // The refused write carried 0, so a value still true shows that nothing was stored.
  EXPECT_TRUE(settings->enabled);
}

TEST_F(NineSliceViewTest, TileModeReadsAsFiveNumbersAndRefusesOtherIndices) {
  // Reading without an index gives an array that the caller has to free.
  RValue modes = Get("tilemode");
  ASSERT_EQ(RValue_GetArrayLength(&modes), 5);
  for (int i = 0; i < 5; i++) EXPECT_EQ(modes.arr->items[i].real, 0.0);
  RValue_Free(&modes);
  auto raised = RaisedDuring([&] { Get("tilemode", 5); });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "trying to access index 5 from an array with 5 elements");
  EXPECT_EQ(RaisedDuring([&] { Set("tilemode", Num(1), -1); }).size(), 1u);
  Set("tilemode", Num(7), 2);  // single elements are not range-checked
  EXPECT_EQ(settings->tileMode[2], 7);
  EXPECT_EQ(Get("tilemode", 2).real, 7.0);
}

TEST_F(NineSliceViewTest, TileModeArrayWritesCheckLengthAndDefaultBadModes) {
  RValue a = Undef();
  Array_CreateReals(&a, {1, 2, 9, 0, 4});
  debug.lines.clear();
  Set("tilemode", a);
  // Only the 9 at index 2 is replaced, by 0. Its neighbours keep their values, and the single
  // console line belongs to that one element.
  const int32_t want[5] = {1, 2, 0, 0, 4};
  for (int i = 0; i < 5; i++) EXPECT_EQ(settings->tileMode[i], want[i]);
  ASSERT_EQ(debug.lines.size(), 1u);
  EXPECT_EQ(debug.lines[0], "Invalid mode (9) passed to tilemode property in nineslice, defaulting to stretch mode\n");
  RValue_Free(&a);
  // The length is checked before anything is stored: element 0 stays 1 from the previous write
  // instead of becoming 3.
  Array_CreateReals(&a, {3, 3, 3});
  auto raised = RaisedDuring([&] { Set("tilemode", a); });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "Array passed to tilemode property is too small - should have 5 elements");
  EXPECT_EQ(settings->tileMode[0], 1);
  RValue_Free(&a);
  EXPECT_TRUE(RaisedDuring([&] { Set("tilemode", Str("stretch")); }).empty());
  EXPECT_EQ(settings->tileMode[0], 1);
}

TEST_F(NineSliceViewTest, OnlyShapeChangesRebuildTheMesh) {
  // The flag has to be clear at the start, or the check after the enabled write would prove
  // nothing.
  Rebuilt();
  ASSERT_FALSE(settings->Dirty());
  Set("enabled", Num(1));
  EXPECT_FALSE(settings->Dirty());
  Set("left", Num(4));
  EXPECT_TRUE(settings->Dirty());
  // The write to left set the flag, so it is cleared again. Otherwise the last check would pass
  // whatever the tilemode write did.
  Rebuilt();
  Set("tilemode", Num(1), 4);
  EXPECT_TRUE(settings->Dirty());
}

}  // namespace
