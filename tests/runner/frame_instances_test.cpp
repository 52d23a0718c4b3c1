// The per-instance step before the event passes: previous positions, the time
// line notes, and the animation step with its wrap and Animation End event.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "base/game_state.h"
#include "core/code.h"
#include "core/compiled_module.h"
#include "core/gc.h"
#include "core/instance.h"
#include "core/runner_state.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "objects/event_dispatch.h"
#include "objects/instance_life.h"
#include "objects/object_class.h"
#include "packer/object_chunk.h"
#include "rooms/room.h"
#include "runner/frame_instances.h"
#include "runner/runner_fixture.h"

namespace {

std::vector<int32_t> g_animationEnds;  // ids of the instances that ran Animation End

void AnimationEnd(CInstance* self, CInstance*) { g_animationEnds.push_back(self->id); }

CompiledFuncEntry g_functions[] = {
    {"vdk_Object_obj_anim_Other_7", CompiledFunc_Event(AnimationEnd), nullptr},
    {nullptr, nullptr, nullptr},
};
CompiledVarRef* const g_noRefs[] = {nullptr};
CompiledPatchRef* const g_noPatches[] = {nullptr};
CallStackEntry* g_head = nullptr;
const CompiledModuleSource kModule{nullptr, 0, g_noRefs, g_noPatches, g_functions, &g_head, nullptr, 0};

class FrameInstances : public runnertest::LoaderTest {
 protected:
  void SetUp() override {
    LoaderTest::SetUp();
    g_animationEnds.clear();
    g_PendingRoomChange = kRoomChangeNone;  // a pending change holds the events back
    Code_SetCompiledMode(true);  // the events are the compiled module's functions
    CompiledModule_Register(&kModule);
    ASSERT_TRUE(CompiledModule_Init(&m_desc));
    room.width = 640;
    room.height = 480;
    Room_Table().current = &room;

    packer::DataFile file;
    file.AddChunk("GEN8");
    packer::ObjectDesc animated;
    animated.name = "obj_anim";
    animated.events = {{kEventOther, kOtherAnimationEnd, 0, false}};
    ASSERT_TRUE(packer::Chunk_AddObjects(file, {animated}));
    file.AddChunk("STRG");
    image = Pack(file);
    ChunkView objects{};
    ASSERT_TRUE(Wad_FindChunk(image.data(), static_cast<uint32_t>(image.size()), Chunk_Tag("OBJT"), &objects));
    ASSERT_TRUE(Object_Load(objects.body, objects.size, image.data(), static_cast<uint32_t>(image.size()), 17));
    ObjectLists_Build();

    sprite = Sprite_CreateNew("vdk_spr_anim");
    ASSERT_GE(sprite, 0);
    Sprite_Get(sprite)->m_numFrames = 4;
    FrameRateTimer::SetFramesPerSecond(60);
  }
  void TearDown() override {
    Objects_ProcessPendingChanges();
    Instance_DeleteAll();
    room.firstActive = nullptr;
    Room_Table().current = nullptr;
    ObjectLists_Free();
    Object_FreeAll();
    Sprite_Delete(sprite);
    CompiledModule_Forget();
    CompiledModule_Register(nullptr);
    FrameRateTimer::SetFramesPerSecond(0);
    LoaderTest::TearDown();
  }

  CInstance* Create() { return Instance_CreateDepth(0, 0, 0, 0, nullptr, nullptr); }

  CRoom room;
  std::vector<uint8_t> image;
  int32_t sprite = -1;

 private:
  CompiledModuleDesc m_desc{};
};

TEST_F(FrameInstances, AnimationStepsAtTheSpritesSpeedAndWrapsOnceWithAnimationEnd) {
  struct Case {
    bool withSprite;
    int32_t speedType;     // 1 per game frame, 0 per second
    float playbackSpeed;
    float imageSpeed;
    float start;
    float end;
    float wrapped;         // the wrapped-frames counter afterwards
    size_t events;
  };
  const Case cases[] = {
      {true, 1, 1.0f, 1.0f, 3.5f, 0.5f, 4.0f, 1},      // past the last frame: wraps forward once
      {true, 1, 1.0f, -1.0f, 0.25f, 3.25f, -4.0f, 1},  // below 0: wraps backward
      {true, 1, 2.0f, 0.5f, 1.0f, 2.0f, 0.0f, 0},      // speed per game frame times image_speed
      {true, 0, 30.0f, 1.0f, 1.0f, 1.5f, 0.0f, 0},     // 30 frames a second at 60 steps a second
      {true, 1, 1.0f, 9.0f, 0.0f, 5.0f, 4.0f, 1},      // a far overshoot is wrapped once only
      {false, 1, 1.0f, 0.5f, 10.0f, 10.5f, 0.0f, 0},   // no sprite: no frame count, no wrap
  };
  for (const Case& c : cases) {
    CSprite* s = Sprite_Get(sprite);
    s->m_playbackSpeedType = c.speedType;
    s->m_playbackSpeed = c.playbackSpeed;
    CInstance* i = Create();
    ASSERT_NE(i, nullptr);
    i->sprite_index = c.withSprite ? sprite : -1;
    i->image_speed = c.imageSpeed;
    i->image_index = c.start;
    i->pendingFrameStep = 0.0f;
    g_animationEnds.clear();
    Instance_AdvanceAnimation(i);
    EXPECT_FLOAT_EQ(i->image_index, c.end) << c.start << " speed " << c.imageSpeed;
    EXPECT_FLOAT_EQ(i->pendingFrameStep, c.wrapped) << c.start;
    EXPECT_EQ(g_animationEnds.size(), c.events) << c.start;
  }
}

TEST_F(FrameInstances, StepKeepsPreviousPositionsAndNotesTimeLines) {
  CInstance* a = Create();
  CInstance* b = Create();
  ASSERT_NE(b, nullptr);
  a->x = 10;
  a->y = 20;
  b->x = 30;
  b->y = 40;
  a->image_speed = b->image_speed = 0.0f;
  InstanceStepNotes notes = Frame_InstanceStep();
  EXPECT_FLOAT_EQ(a->xprevious, 10);
  EXPECT_FLOAT_EQ(a->yprevious, 20);
  EXPECT_FLOAT_EQ(b->xprevious, 30);
  EXPECT_FLOAT_EQ(b->yprevious, 40);
  EXPECT_FALSE(notes.anyTimelineRunning);
  EXPECT_FALSE(notes.anyPathAssigned);

  b->pathTimeline = new PathTimelineState();
  b->pathTimeline->timelineIndex = 2;
  b->pathTimeline->timelinePosition = 7.0f;
  b->instFlags |= kInstFlagTimelineRunning;
  // A deactivated instance is not stepped.
  a->instFlags |= kInstFlagDeactivated;
  a->x = 99;
  notes = Frame_InstanceStep();
  EXPECT_TRUE(notes.anyTimelineRunning);
  EXPECT_FALSE(notes.anyPathAssigned);  // a time line is not a path
  EXPECT_FLOAT_EQ(b->pathTimeline->timelinePrevPosition, 7.0f);
  EXPECT_FLOAT_EQ(a->xprevious, 10);
  a->instFlags &= ~kInstFlagDeactivated;
  b->pathTimeline->pathIndex = 0;
  EXPECT_TRUE(Frame_InstanceStep().anyPathAssigned);
}

}  // namespace
