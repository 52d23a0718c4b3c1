// The layer_sequence_* built-ins on a running room: placement setters, head,
// direction, pause and play, create and destroy, and what a paused instance
// shows after a script moves its head.
#include <cmath>
#include <string>
#include <vector>

#include "core/object_runtime.h"
#include "objects/objects_fixture.h"
#include "rooms/layer_builtins.h"
#include "rooms/layer_pool.h"
#include "rooms/layer_sequence_builtins.h"
#include "sequence_fixture.h"
#include "sequences/sequence_eval.h"
#include "sequences/sequence_manager.h"

namespace {

using Routine = void (*)(RValue&, CInstance*, CInstance*, int32_t, RValue*);

// Calls the layer_sequence_* built-ins with argument arrays, as a script would, and checks the
// element on the layer and the sequence instance behind it. The fixture makes a layer and a
// sequence of 60 frames whose x position equals the frame number, and registers hooks through
// which the layer code creates and destroys instances, so they must be set before Create is
// called. Create returns an element id; Element finds the element by it, and Instance follows the
// element's instanceId to the manager. Setters act at once, but the head advances and the nodes
// are evaluated only in SequenceManager::Step.
RValue Number(double d) {
  RValue v{};
  RValue_SetReal(&v, d);
  return v;
}

// The event routine that records here is a lambda without captures, so the list needs static
// storage. SetUp empties it for each test.
std::vector<std::string>& DestroyCalls() {
  static std::vector<std::string> calls;
  return calls;
}

class LayerSequence : public objtest::ObjectsTest {
 protected:
  void SetUp() override {
    SequenceTests_EnsureWorld();
    ObjectsTest::SetUp();
    Layer_InitPools();
    // With the sequence's playbackSpeed also 60, one Step moves the head by one frame.
    FrameRateTimer::SetFramesPerSecond(60);
    layer = Layer_CreateLayer(&room, 0, "Sequences", kLayerKindRoom);
    ASSERT_NE(layer, nullptr);
    sequence = SequenceManager::CreateSequence();
    sequence->length = 60;
    sequence->playbackSpeed = 60;
    // A graphic track moved by a position track, so evaluation has a node.
    CSequenceBaseTrack* g = Track_Create(kTrackGraphic);
    sequence->AddTrack(g, true);
    CSequenceBaseTrack* x = Track_Create(kTrackReal);
    x->parameterKind = kParamPosition;
    g->AddSubTrack(x, true);
    // Channel 0 holds the frame number as its value, so posx can be compared directly with the
    // head; channel 1 keeps its default.
    for (float f : {0.0f, 60.0f}) {
      auto* k = new CRealTrackKey();
      k->value = f;
      auto* k2 = new CRealTrackKey();
      x->store->AddKeyframe(f, 1, false, false, {{0, k}, {1, k2}});
    }
    // Keys exist only at 0 and 60, and this setting blends between them: at frame 10 the value is
    // 10 rather than the first key's 0.
    static_cast<CSequenceParameterTrack*>(x)->interpolation = 1;
    DestroyCalls().clear();
    LayerRuntimeHooks hooks;
    hooks.createSequenceInstance = Sequence_CreateElementInstance;
    hooks.destroySequenceInstance = Sequence_DestroyElementInstance;
    Layer_SetRuntimeHooks(hooks);
  }
  void TearDown() override {
    // The default hooks go in first, so the sequence functions are no longer registered when
    // ObjectsTest::TearDown runs after the manager has shut down.
    Layer_SetRuntimeHooks(LayerRuntimeHooks{});
    Layer_ClearPendingRemovals();
    SequenceManager::ClearInstances();
    SequenceManager::Shutdown();
    ObjectsTest::TearDown();
  }

  double Call(Routine routine, std::vector<RValue> args) {
    RValue result{};
    routine(result, nullptr, nullptr, static_cast<int32_t>(args.size()), args.data());
    // The number is copied out before the result is freed. The arguments are plain numbers, so
    // they need no freeing, unlike the sequence reference in Create.
    const double d = result.real;
    RValue_Free(&result);
    return d;
  }
  int32_t Create() {
    RValue args[4];
    // Uses the fixture's current layer, so a test can create elsewhere by swapping that member.
    RValue_SetReal(&args[0], layer->id);
    RValue_SetReal(&args[1], 0);
    RValue_SetReal(&args[2], 0);
    RValue_SetObject(&args[3], sequence);
    RValue result{};
    F_LayerSequenceCreate(result, nullptr, nullptr, 4, args);
    for (RValue& a : args) RValue_Free(&a);
    return static_cast<int32_t>(result.real);
  }
  // Searches the fixture's room only and returns null when the id is not there. The cast is
  // unchecked, so the id must belong to a sequence element.
  LayerSequenceElement* Element(int32_t id) {
    return static_cast<LayerSequenceElement*>(Layer_FindElement(&room, id));
  }
  // The element must exist, as its pointer is used without a null check.
  CSequenceInstance* Instance(int32_t id) { return SequenceManager::GetInstance(Element(id)->instanceId); }

  CLayer* layer = nullptr;
  CSequence* sequence = nullptr;
};

TEST_F(LayerSequence, HeadDirectionAndPlayFollowTheirRules) {
  const int32_t id = Create();
  ASSERT_GE(id, 0);
  CSequenceInstance* si = Instance(id);
  ASSERT_NE(si, nullptr);
  struct Case {
    Routine routine;
    double value;  // NAN: no second argument
    bool finished;
    float direction;
    float wantHead;
    float wantDirection;
  };
  // Head positions are clamped to 0 and the length, so 75 becomes 60. A direction is reduced to
  // its sign, 0.5 giving 1, and 0 leaves the old direction in place.
  const Case cases[] = {
      {F_LayerSequenceHeadpos, -5, false, 1, 0, 1},
      {F_LayerSequenceHeadpos, 75, false, 1, 60, 1},
      {F_LayerSequenceHeaddir, 0, false, -1, 0, -1},
      {F_LayerSequenceHeaddir, 0.5, false, -1, 0, 1},
      {F_LayerSequencePlay, NAN, true, 1, 0, 1},    // finished forward: back to the start
      {F_LayerSequencePlay, NAN, true, -1, 59, -1},  // finished backward: length - 1
  };
  for (const Case& c : cases) {
    // Each case starts from 30, a position no case expects, so a head that failed to move would
    // show.
    si->headPosition = si->previousHeadPosition = 30;
    si->finished = c.finished;
    si->headDirection = c.direction;
    std::vector<RValue> args{Number(id)};
    if (!std::isnan(c.value)) args.push_back(Number(c.value));
    Call(c.routine, args);
    // Direction calls do not move the head, so their wantHead is only a filler and is not
    // compared.
    const bool headCall = c.routine != F_LayerSequenceHeaddir;
    if (headCall) {
      EXPECT_EQ(si->headPosition, c.wantHead) << c.value;
      // A jump moves the previous position too, leaving no span between the two.
      EXPECT_EQ(si->previousHeadPosition, c.wantHead) << c.value;
    }
    EXPECT_EQ(si->headDirection, c.wantDirection) << c.value;
    EXPECT_FALSE(si->finished);
  }
  // The same head twice: the second write changes nothing, not even the mask.
  Call(F_LayerSequenceHeadpos, {Number(id), Number(12)});
  // The masks are cleared after the first write to 12, so a bit found below could only come from
  // the second.
  Element(id)->overrides = 0;
  si->elementChanged = 0;
  Call(F_LayerSequenceHeadpos, {Number(id), Number(12)});
  EXPECT_EQ(Element(id)->overrides, 0u);
  EXPECT_EQ(si->elementChanged, 0u);
  // Getters: a missing element gives the defaults.
  EXPECT_EQ(Call(F_LayerSequenceGetState<1>, {Number(9999)}), 1);
  EXPECT_EQ(Call(F_LayerSequenceGetState<0>, {Number(9999)}), -1);
  EXPECT_EQ(Call(F_LayerSequenceGetState<5>, {Number(id)}), 60);
  EXPECT_EQ(Call(F_LayerSequenceGetState<0>, {Number(id)}), 12);
}

TEST_F(LayerSequence, APausedInstanceHoldsItsFrameUntilAScriptMovesTheHead) {
  const int32_t id = Create();
  CSequenceInstance* si = Instance(id);
  for (int i = 0; i < 10; ++i) SequenceManager::Step(&room);
  ASSERT_NE(si->rootNode, nullptr);
  const float at10 = si->rootNode->posx;
  EXPECT_NEAR(at10, 10, 1e-4);
  Call(F_LayerSequencePause, {Number(id)});
  EXPECT_EQ(Call(F_LayerSequenceGetState<4>, {Number(id)}), 1);
  for (int i = 0; i < 5; ++i) SequenceManager::Step(&room);
  EXPECT_EQ(si->headPosition, 10);
  EXPECT_EQ(si->rootNode->posx, at10);
  Call(F_LayerSequenceHeadpos, {Number(id), Number(40)});
  // Moving the head does not evaluate anything by itself; the node follows at this step.
  SequenceManager::Step(&room);
  EXPECT_EQ(si->headPosition, 40);
  EXPECT_NEAR(si->rootNode->posx, 40, 1e-4);  // evaluated at the new head though paused
  Call(F_LayerSequencePlay, {Number(id)});
  SequenceManager::Step(&room);
  // Play resumes from the head the script set, 40, and not from frame 10 where the pause began.
  EXPECT_EQ(si->headPosition, 41);
}

TEST_F(LayerSequence, PlacementSettersMarkTheElementAndRefuseOtherKinds) {
  const int32_t id = Create();
  Call(F_LayerSequencePlace<0>, {Number(id), Number(25)});
  Call(F_LayerSequencePlace<1>, {Number(id), Number(90)});
  EXPECT_EQ(Element(id)->x, 25);
  EXPECT_EQ(Element(id)->angle, 90);
  // The element's mask must hold exactly these two bits. The instance's mask is filtered below,
  // since it may carry other changes as well.
  EXPECT_EQ(Element(id)->overrides, (uint64_t{1} << 14) | (uint64_t{1} << 8));
  EXPECT_EQ(Instance(id)->elementChanged & ((uint64_t{1} << 14) | (uint64_t{1} << 8)),
            (uint64_t{1} << 14) | (uint64_t{1} << 8));
  // Setter and getter indices differ: the angle is written with Place<1> and read with
  // GetPlace<4>.
  EXPECT_EQ(Call(F_LayerSequenceGetPlace<4>, {Number(id)}), 90);
  // A scale set while paused shows without the head moving.
  Call(F_LayerSequencePause, {Number(id)});
  // Cleared so that bit 15 can come only from the scale call.
  Instance(id)->elementChanged = 0;
  Call(F_LayerSequencePlace<3>, {Number(id), Number(2)});
  EXPECT_EQ(Element(id)->xScale, 2);
  EXPECT_NE(Instance(id)->elementChanged & (uint64_t{1} << 15), 0u);

  auto* sprite = Layer_Take<LayerSpriteElement>();
  const int32_t spriteId = Layer_AddElement(&room, layer, sprite);
  Call(F_LayerSequencePlace<0>, {Number(spriteId), Number(5)});
  EXPECT_EQ(sprite->x, 0);
  // The message may reach either log, and one is enough.
  EXPECT_TRUE(release.Has("invalid sequence element specified") || debug.Has("invalid sequence element specified"));
  // The sprite element is on this very layer, so the 0 comes from its kind and not from a failed
  // lookup.
  EXPECT_EQ(Call(F_LayerSequenceExists, {Number(layer->id), Number(spriteId)}), 0);
  EXPECT_EQ(Call(F_LayerSequenceExists, {Number(layer->id), Number(id)}), 1);
}

TEST_F(LayerSequence, DestroyRunsTheEventNowAndRemovesAtThePendingStep) {
  const int32_t id = Create();
  RValue method{};
  auto* ref = new CScriptRef(0, 0);
  ref->builtinRoutine = [](RValue& result, CInstance*, CInstance*, int, RValue*) {
    result.kind = kValueUndefined;
    DestroyCalls().push_back("destroy");
  };
  RValue_SetObject(&method, ref);
  // The event is added after the instance was created and still runs, so it is looked up on the
  // sequence at destroy time.
  sequence->AddRValue("event_destroy", &method);
  RValue_Free(&method);
  Call(F_LayerSequenceDestroy, {Number(id)});
  EXPECT_EQ(DestroyCalls(), std::vector<std::string>{"destroy"});
  // The element stays findable after its destroy event until the pending removals are processed.
  EXPECT_NE(Layer_FindElement(&room, id), nullptr);
  Layer_ProcessPendingRemovals();
  EXPECT_EQ(Layer_FindElement(&room, id), nullptr);
  EXPECT_EQ(Call(F_LayerSequenceGetInstance, {Number(id)}), -1);
}

TEST_F(LayerSequence, ARoomNotRunningGetsTheElementWithoutAnInstance) {
  const int32_t index = Room_Add();
  CRoom* other = Room_Get(index);
  ASSERT_NE(other, nullptr);
  CLayer* l = Layer_CreateLayer(other, 0, "Elsewhere", kLayerKindRoom);
  CLayer* running = layer;
  // Create passes this layer's id, and the target room index makes the built-ins search the other
  // room for it. Both are put back before the final checks, which look at the running room.
  layer = l;
  Layer_SetTargetRoomIndex(index);
  const int32_t id = Create();
  EXPECT_GE(id, 0);
  EXPECT_EQ(Call(F_LayerSequenceGetInstance, {Number(id)}), -1);
  Layer_SetTargetRoomIndex(-1);
  layer = running;
  EXPECT_EQ(SequenceManager::InstanceCount(), 0);
  EXPECT_EQ(Layer_FindElement(&room, id), nullptr);
}

}  // namespace
