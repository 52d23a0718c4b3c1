#include <gtest/gtest.h>

#include "core/gc.h"
#include "core/object.h"
#include "corelib/ds_list.h"
#include "corelib/ds_map.h"
#include "corelib/ds_test_calls.h"

namespace {

using namespace testvalues;
using dstest::Call;
using dstest::Owned;

// A collector world with a global struct and its root container, so that full
// collections run; containers' proxies are the only roots of what they hold.
class DsGcTest : public dstest::DsFixture {
 protected:
  void SetUp() override {
    DsFixture::SetUp();
    GC_SetHeadless(false);
    GC_SetEnabled(true);
    GC_SetMultithreaded(false);
    GC_Shutdown();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    GC_SetAllocGeneration(kGCOldestGeneration);
    global_ = QZObjectBase::Alloc(0, kValueUnset, kObjKindEngineStruct);
    GC_InitRoots(global_);
    GC_SetAllocGeneration(0);
  }
  void TearDown() override {
    DsFixture::TearDown();
    GC_Shutdown();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    GC_SetMultithreaded(true);
  }
  // A weak reference (kept alive as a root) to a new struct.
  CWeakRef* Watch(RValue* structValue) {
    RValue_NewStruct(structValue);
    CWeakRef* weak = new CWeakRef();
    weak->SetTarget(structValue->obj);
    structValue->obj->AddWeakRef(weak);
    GC_AddRoot(weak);
    return weak;
  }
  void CollectAll() { GC_Update(kGCOldestGeneration); }

  QZObjectBase* global_ = nullptr;
};

TEST_F(DsGcTest, ContainersKeepTheirObjectsAliveUntilCleared) {
  Owned list = Call("ds_list_create");
  Owned map = Call("ds_map_create");
  RValue inList, inMap;
  CWeakRef* listed = Watch(&inList);
  CWeakRef* mapped = Watch(&inMap);
  Call("ds_list_add", {list.v, inList});
  Call("ds_map_add", {map.v, Num(1), inMap});
  CollectAll();
  EXPECT_NE(listed->target, nullptr);
  EXPECT_NE(mapped->target, nullptr);
  Call("ds_list_clear", {list.v});
  Call("ds_map_destroy", {map.v});
  CollectAll();
  EXPECT_EQ(listed->target, nullptr);
  EXPECT_EQ(mapped->target, nullptr);
}

}  // namespace
