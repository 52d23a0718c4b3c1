// The render-state manager, its GPU state stack, and the device state block
// it feeds.
#include <gtest/gtest.h>

#include <cstring>

#include "gfx/device_state.h"
#include "gfx/render_state.h"
#include "support/capture_console.h"

namespace {

// Checks how wanted render states are stored, compared with the values last applied, saved on a
// stack and sent to the device block by Flush. Fixture tests work on their own manager m, whose
// messages go to a capturing console; the blend mode test uses the shared RenderState() instead.
// The DeviceStateBlock tests skip the manager and write the process-wide block directly, so those
// that check its dirty mask clear it first.
class RenderStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = g_pDebugConsole;
    g_pDebugConsole = &console;
    m.Init();
    // Flushing makes the defaults the applied values, so a test starts with no dirty bits left
    // over from Init.
    m.Flush();
  }
  void TearDown() override { g_pDebugConsole = saved; }
  RenderStateManager m;
  CaptureConsole console;
  tagIConsole* saved = nullptr;
};

uint32_t Bits(float f) {
  // States are held as 32-bit words, so a float is compared by its bits; 1.0f is 0x3F800000.
  // memcpy copies them without breaking the aliasing rules.
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

}  // namespace

TEST_F(RenderStateTest, InitWritesTheDefaults) {
  EXPECT_EQ(m.GetState(RS_BLENDOP), 0u);
  EXPECT_EQ(m.GetState(RS_STENCILMASK), 0xFFFFFFFFu);
  EXPECT_EQ(m.GetState(RS_SRCBLEND), 5u);
  EXPECT_EQ(m.GetState(RS_FOGEND), Bits(1.0f));
  for (uint32_t s = 0; s < 8; s++) EXPECT_EQ(m.GetSamplerState(s, SS_MAXMIP), Bits(16.0f));
  // Sampler 8 and state 38 lie one past the last valid index, and reading them gives 0.
  EXPECT_EQ(m.GetSamplerState(8, 0), 0u);
  EXPECT_EQ(m.GetState(38), 0u);
}

TEST_F(RenderStateTest, SettingBackToTheAppliedValueClearsTheDirtyBit) {
  m.SetState(RS_CULLMODE, 2);
  EXPECT_EQ(m.RenderDirtyMask(), 1ull << RS_CULLMODE);
  EXPECT_NE(m.AnyDirty(), 0u);
  // The comparison is with the applied value, not the previous set, so going 0, 2, 0 between
  // flushes leaves nothing to send.
  m.SetState(RS_CULLMODE, 0);
  EXPECT_EQ(m.RenderDirtyMask(), 0u);
  EXPECT_EQ(m.AnyDirty(), 0u);
  // Setting the pending value again changes nothing.
  m.SetState(RS_CULLMODE, 0);
  EXPECT_EQ(m.AnyDirty(), 0u);
}

TEST_F(RenderStateTest, SamplerBitsSpanTwoWords) {
  // A sampler has ten values, so sampler 6 value 3 is bit 6 * 10 + 3 = 63 and value 4 is bit 64,
  // the first of the next word.
  m.SetSamplerState(6, 3, 0);  // bit 63 of word 0
  m.SetSamplerState(6, 4, 0);  // bit 0 of word 1
  EXPECT_EQ(m.SamplerDirtyWord(0), 1ull << 63);
  EXPECT_EQ(m.SamplerDirtyWord(1), 1ull);
  EXPECT_EQ(m.AnyDirty(), 1u);
  m.SetSamplerState(6, 3, 1);
  EXPECT_EQ(m.SamplerDirtyWord(0), 0u);
  EXPECT_EQ(m.SamplerDirtyWord(1), 1ull);
  // Taken as a flat index, sampler 0 value 10 would land on sampler 1's first value, so the value
  // number needs its own range check.
  m.SetSamplerState(0, 10, 7);  // out of range: ignored
  EXPECT_EQ(m.GetSamplerState(0, 9), 2u);
}

TEST_F(RenderStateTest, StackOverflowAndUnderflowReportAndKeepTheirBounds) {
  m.PopState(false);
  EXPECT_TRUE(console.Has("Attempting to drop below bottom of GPU state stack\n"));
  EXPECT_EQ(m.Depth(), 0);
  // The saved values are 0 to 30, one per push, so the value read after the overflow tells which
  // snapshot was kept.
  for (int i = 0; i < 31; i++) {
    m.SetState(RS_ALPHAREF, uint32_t(i));
    m.PushState();
  }
  EXPECT_EQ(m.Depth(), 31);
  EXPECT_FALSE(console.Has("GPU state stack has run out of space\n"));
  m.SetState(RS_ALPHAREF, 99);
  // This push finds the stack full: it reports and the depth stays 31, so 99 is never saved and
  // the pop below brings back 30.
  m.PushState();
  EXPECT_TRUE(console.Has("GPU state stack has run out of space\n"));
  EXPECT_EQ(m.Depth(), 31);
  m.PopState(false);
  EXPECT_EQ(m.GetState(RS_ALPHAREF), 30u);  // the 31st push's snapshot
}

TEST_F(RenderStateTest, PeekReadsWhatTheNextPopRestores) {
  EXPECT_EQ(m.PeekPrevState(RS_ZFUNC), 0u);
  EXPECT_TRUE(console.Has("RenderStateManager::PeekPrevState() - state stack is empty so nothing to read\n"));
  // The two snapshots hold 2 and then 7 while the live value is 3, so a peek that read the live
  // value or the lower entry would not give 7.
  m.SetState(RS_ZFUNC, 2);
  m.PushState();
  m.SetState(RS_ZFUNC, 7);
  m.PushState();
  m.SetState(RS_ZFUNC, 3);
  EXPECT_EQ(m.PeekPrevState(RS_ZFUNC), 7u);
  m.PopState(false);
  EXPECT_EQ(m.GetState(RS_ZFUNC), 7u);
}

TEST_F(RenderStateTest, SnapshotWritesStatesOneToThirtySeven) {
  // 37 states of 4 bytes fill 148 bytes; the 4 extra bytes keep their 0xEE unless the writer runs
  // past the end.
  uint8_t out[148 + 4];
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(m.WriteStateSnapshot(out), 37);
  EXPECT_EQ(out[0], 0);  // state 1 (ztestenable 0)
  // State n starts at byte 4 * (n - 1), because state 0 is left out of the snapshot.
  EXPECT_EQ(out[4 * (RS_SRCBLEND - 1)], 5);
  EXPECT_EQ(out[148], 0xEE);
}

TEST_F(RenderStateTest, FlushSendsOnlyChangedStatesToTheDeviceBlock) {
  DeviceState().dirty = 0;
  m.SetState(RS_ZFUNC, 2);
  m.SetState(RS_FOGENABLE, 1);
  m.Flush();
  EXPECT_EQ(DeviceState().values.depthFunc, 2);
  // The depth function marks the depth group and fog enable marks both constant groups. Exact
  // equality also proves that unchanged states marked nothing.
  EXPECT_EQ(DeviceState().dirty, kDirtyDepthStencil | kDirtyPixelConstants | kDirtyVertexConstants);
  EXPECT_EQ(m.AnyDirty(), 0u);
}

TEST_F(RenderStateTest, BlendModesSetBothColourAndAlphaFactors) {
  struct Case {
    int mode;
    uint32_t src, dest;
  };
  // Mode 7 expects the same factors as mode 0, the fallback for a mode without its own pair.
  const Case cases[] = {{0, 5, 6}, {1, 5, 2}, {2, 5, 4}, {3, 1, 4}, {7, 5, 6}};
  // GR_SetBlendMode writes to the shared manager, so the fixture's m would not show its effect.
  RenderStateManager& global = RenderState();
  global.Init();
  for (const Case& c : cases) {
    GR_SetBlendMode(c.mode);
    EXPECT_EQ(global.GetState(RS_SRCBLEND), c.src) << c.mode;
    EXPECT_EQ(global.GetState(RS_SRCBLENDALPHA), c.src) << c.mode;
    EXPECT_EQ(global.GetState(RS_DESTBLEND), c.dest) << c.mode;
    EXPECT_EQ(global.GetState(RS_DESTBLENDALPHA), c.dest) << c.mode;
  }
}

TEST(DeviceStateBlock, RenderStatesMarkTheirGroups) {
  struct Case {
    uint32_t index;
    uint32_t group;
  };
  // State 13 marks two groups at once, 11 and 33 mark none, and 40 is beyond the last state and
  // must be ignored.
  const Case cases[] = {{6, kDirtyBlend},       {37, kDirtyBlend},         {1, kDirtyDepthStencil},
                        {32, kDirtyDepthStencil}, {8, kDirtyRasterizer},   {5, kDirtyPixelConstants},
                        {21, kDirtyVertexConstants}, {13, 0x3000},          {11, 0},
                        {33, 0},                {40, 0}};
  for (const Case& c : cases) {
    DeviceState().dirty = 0;
    DeviceState_SetRender(c.index, 1);
    EXPECT_EQ(DeviceState().dirty, c.group) << c.index;
  }
}

TEST(DeviceStateBlock, RestoreBringsBackTheSavedValuesAndMarksGroups) {
  DeviceState_SetRender(12, 1);
  DeviceState_SetRender(8, 2);
  DeviceState_Save();
  DeviceState_SetRender(12, 0);
  DeviceState_SetRender(8, 0);
  // Cleared after the changes, so the bits seen below come from the restore itself.
  DeviceState().dirty = 0;
  DeviceState_Restore();
  EXPECT_EQ(DeviceState().values.blendEnable, 1);
  EXPECT_EQ(DeviceState().values.cullMode, 2);
  // Bits 1 to 13 must all be set, since a restore may change any group; the mask leaves bit 0 and
  // the higher bits unchecked.
  EXPECT_EQ(DeviceState().dirty & 0x3ffe, 0x3ffeu);
}

TEST(DeviceStateBlock, MappingTables) {
  // Out-of-range inputs take a fixed fallback: zero for blend factors, add for blend operations,
  // keep for stencil operations. Values such as colour factor 9 and comparison 7 pass through
  // unchanged.
  EXPECT_EQ(DeviceState_ColourBlendFactor(1), kGpuBlendZero);
  EXPECT_EQ(DeviceState_ColourBlendFactor(12), kGpuBlendZero);
  EXPECT_EQ(DeviceState_ColourBlendFactor(9), 9u);
  EXPECT_EQ(DeviceState_AlphaBlendFactor(3), kGpuBlendSrcAlpha);
  EXPECT_EQ(DeviceState_AlphaBlendFactor(10), kGpuBlendInvDestAlpha);
  EXPECT_EQ(DeviceState_AlphaBlendFactor(12), kGpuBlendZero);
  EXPECT_EQ(DeviceState_BlendOp(1), kGpuBlendOpRevSubtract);
  EXPECT_EQ(DeviceState_BlendOp(2), kGpuBlendOpSubtract);
  EXPECT_EQ(DeviceState_BlendOp(9), kGpuBlendOpAdd);
  EXPECT_EQ(DeviceState_Comparison(0), kGpuAlways);
  EXPECT_EQ(DeviceState_Comparison(7), 7u);
  EXPECT_EQ(DeviceState_StencilOp(1), kGpuStencilKeep);
  EXPECT_EQ(DeviceState_StencilOp(9), kGpuStencilKeep);
  EXPECT_EQ(DeviceState_StencilOp(3), kGpuStencilReplace);
}

TEST(DeviceStateBlock, SamplerWithoutABoundTextureStoresWithoutMarking) {
  DeviceState().dirty = 0;
  // With no texture on stage 3 there is no sampler to update yet, so the value is kept but no
  // group is marked.
  DeviceState_SetSampler(3, 0, 0);
  EXPECT_EQ(DeviceState().values.magFilter[3], 0);
  EXPECT_EQ(DeviceState().dirty, 0u);
  DeviceState_SetSampler(3, 9, 1);  // mip enable is not a device sampler value
  EXPECT_EQ(DeviceState().dirty, 0u);
}
