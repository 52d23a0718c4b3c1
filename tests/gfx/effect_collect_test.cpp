// Effects and the collector: an effect that only its layer holds survives
// collections (with the collector thread on and off) and goes once the layer
// lets it go.
#include <gtest/gtest.h>

#include "core/gc.h"
#include "core/object.h"
#include "core/object_table.h"
#include "gfx/effect.h"
#include "platform/os/os.h"
#include "rooms/room.h"

namespace {

class EffectCollectTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    os::SetFakeClock(nullptr);
    GC_SetHeadless(false);
    GC_SetEnabled(true);
    GC_SetMultithreaded(GetParam());
    if (GetParam()) GC_StartThread();
    GC_Shutdown();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    GC_SetAllocGeneration(kGCOldestGeneration);
    global = QZObjectBase::Alloc(0, kValueUnset, kObjKindEngineStruct);
    GC_InitRoots(global);
    GC_SetAllocGeneration(0);
    baseline = g_GCObjectTable.Count();
  }
  void TearDown() override {
    GC_Shutdown();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    GC_SetMultithreaded(false);
    GC_StopThread();
    GC_SetMultithreaded(true);
  }
  int32_t Live() const { return g_GCObjectTable.Count() - baseline; }

  QZObjectBase* global = nullptr;
  int32_t baseline = 0;
};

}  // namespace

TEST_P(EffectCollectTest, AnEffectHeldOnlyByItsLayerLives) {
  auto layer = std::make_unique<CLayer>();
  {
    auto* fx = new EffectInstance();
    QZObjectBase* s = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
    s->AddReal("marker", 42);
    fx->SetStruct(s);
    RValue v{};
    v.kind = kValueStruct;
    v.obj = fx;
    Layer_SetFXStruct(layer.get(), &v);
  }
  const int32_t held = Live();
  ASSERT_GE(held, 3);  // the effect, its struct and the layer's proxy
  for (int i = 0; i < 3; i++) GC_Collect();
  EXPECT_EQ(Live(), held);
  EffectInstance* fx = FX_GetInstance(&layer->fx.value);
  ASSERT_NE(fx, nullptr);
  ASSERT_NE(fx->fxStruct, nullptr);
  EXPECT_EQ(fx->fxStruct->FindMember("marker")->real, 42);

  RValue undefined{};
  undefined.kind = kValueUndefined;
  Layer_SetFXStruct(layer.get(), &undefined);
  for (int i = 0; i < 3; i++) GC_Collect();
  EXPECT_EQ(Live(), held - 2);  // the proxy stays with the layer
  layer.reset();
  for (int i = 0; i < 3; i++) GC_Collect();
  EXPECT_EQ(Live(), 0);
}

INSTANTIATE_TEST_SUITE_P(CollectorThread, EffectCollectTest, ::testing::Bool());
