// Playing sequences: playback modes, key lookups, the instance update, the
// evaluation tree, instance, nested, particle and audio tracks, and the
// message events and moments fired into a small game.
#include <algorithm>
#include <cmath>
#include <map>
#include <thread>

#include "base/mutex.h"
#include "core/builtin_variables.h"
#include "corelib/ds_tables.h"
#include "corelib/ds_map.h"
#include "drawing/resource_builtins.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "objects/objects_fixture.h"
#include "rooms/layer_pool.h"
#include "sequence_fixture.h"
#include "sequences/sequence_draw.h"
#include "sequences/sequence_eval.h"
#include "sequences/sequence_hooks.h"
#include "sequences/sequence_manager.h"
#include "sequences/sprite_sequence.h"
#include "runner/frame_instances.h"

namespace {

using objtest::Ev;
using objtest::Obj;

// ------------------------------------------------------------ building blocks

CSequence* NewSequence(float length, int32_t mode = 0, float speed = 30, int32_t speedType = 0) {
  // Speed type 0 counts sequence frames per second and type 1 counts them per game step. With the
  // default 30 per second and the fixture's 60 steps per second, one step moves the head 30 / 60 =
  // 0.5 frames.
  CSequence* s = SequenceManager::CreateSequence();
  s->length = length;
  s->playbackMode = mode;
  s->playbackSpeed = speed;
  s->playbackSpeedType = speedType;
  return s;
}

// The parent may be a sequence or another track, told apart by its kind field. Anything that is
// not a sequence is cast to a track, so passing another object type would be undefined behaviour.
CSequenceBaseTrack* AddTrack(QZObjectBase* parent, int32_t type, int32_t kind = 0) {
  CSequenceBaseTrack* t = Track_Create(type);
  t->parameterKind = kind;
  if (parent->kind == kObjKindSequence) static_cast<CSequence*>(parent)->AddTrack(t, true);
  else static_cast<CSequenceBaseTrack*>(parent)->AddSubTrack(t, true);
  return t;
}

// Puts the key on channel 0 and then finds its keyframe by comparing frame numbers exactly, which
// works because the same float was just passed in. With two keyframes at one frame, the first in
// the store is returned; null means none matched.
Keyframe* AddKey(CSequenceBaseTrack* t, float frame, float length, CTrackKeyBase* key, bool stretch = false) {
  t->store->AddKeyframe(frame, length, stretch, false, {{0, key}});
  for (Keyframe* k : t->store->keyframes) {
    if (k->frame == frame) return k;
  }
  return nullptr;
}

CRealTrackKey* Real(float v) {
  auto* k = new CRealTrackKey();
  k->value = v;
  return k;
}

// A two-channel real track from (x0, y0) at `from` to (x1, y1) at `to`, linear.
CSequenceBaseTrack* Vector(CSequenceBaseTrack* parent, int32_t kind, float from, float x0, float y0, float to,
                           float x1, float y1) {
  // Interpolation 1 is what makes the value move linearly between the two keys; channel 0 holds x
  // and channel 1 holds y. Tests with a constant value pass the same pair twice.
  CSequenceBaseTrack* t = AddTrack(parent, kTrackReal, kind);
  static_cast<CSequenceParameterTrack*>(t)->interpolation = 1;
  t->store->AddKeyframe(from, 1, false, false, {{0, Real(x0)}, {1, Real(y0)}});
  t->store->AddKeyframe(to, 1, false, false, {{0, Real(x1)}, {1, Real(y1)}});
  return t;
}

// The list is a function static and so outlives each test; SetUp clears it, or counts from one
// test would leak into the next.
std::vector<CSequenceInstance*>& MethodSelves() {
  static std::vector<CSequenceInstance*> selves;
  return selves;
}
// Methods of a sequence get the sequence instance in the self argument, although the routine
// signature names a CInstance. The pointer must be cast back before it is compared, and must not
// be used as a CInstance.
void RecordSelf(RValue& result, CInstance* self, CInstance*, int, RValue*) {
  result.kind = kValueUndefined;
  MethodSelves().push_back(reinterpret_cast<CSequenceInstance*>(self));
}

// Puts a method value calling `routine` in the object's member `name`.
void SetMethod(QZObjectBase* target, const char* name, BuiltinRoutine routine) {
  auto* ref = new CScriptRef(0, 0);
  ref->builtinRoutine = routine;
  RValue v{};
  RValue_SetObject(&v, ref);
  target->AddRValue(name, &v);
  RValue_Free(&v);
}

// ---------------------------------------------------------------- spies

struct AudioSpy {
  // Sound handles count up from 100 and emitters from 10, so the two cannot be confused in the
  // recorded text: "play 4 on 10" is asset 4 on the first emitter, and "stop 100" stops the first
  // sound started.
  std::vector<std::string> calls;
  std::vector<double> offsets;
  int32_t nextSound = 100;
  int32_t nextEmitter = 10;
  // One entry per bus slot, with -1 marking an empty one.
  int32_t effects[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
};
// The hooks are lambdas without captures, so they reach the spy through this pointer. SetUp aims
// it at the current fixture's member, which must happen before a hook runs.
AudioSpy* g_audio = nullptr;

void InstallAudioSpy() {
  SequenceServiceHooks& h = Sequence_ServiceHooks();
  h.emitterCreate = [] { return g_audio->nextEmitter++; };
  // Emitter ids are handed out from 10 upwards, so the threshold accepts whatever emitterCreate
  // returned. A freed emitter still counts as existing here.
  h.emitterExists = [](int32_t e) { return e >= 10; };
  h.emitterFree = [](int32_t e) { g_audio->calls.push_back("free " + std::to_string(e)); };
  h.soundPlayOnEmitter = [](int32_t emitter, int32_t sound, int32_t, bool loop, double offset) {
    g_audio->calls.push_back("play " + std::to_string(sound) + " on " + std::to_string(emitter) +
                             (loop ? " loop" : ""));
    // Offsets are kept as numbers beside the text, so tests can compare them with a tolerance.
    g_audio->offsets.push_back(offset);
    return g_audio->nextSound++;
  };
  h.soundStop = [](int32_t s) { g_audio->calls.push_back("stop " + std::to_string(s)); };
  h.emitterSetGain = [](int32_t, float gain, float) {
    // The gain is rounded to whole hundredths so that it can be matched as text: 0.25 becomes
    // "gain 25".
    g_audio->calls.push_back("gain " + std::to_string(static_cast<int>(std::lround(gain * 100))));
  };
  h.busCreate = [] { return 7; };
  h.busGetEffect = [](int32_t, int32_t slot) { return g_audio->effects[slot]; };
  h.busSetEffect = [](int32_t, int32_t slot, int32_t effect) { g_audio->effects[slot] = effect; };
  // Adding 500 to the type lets a test read from a bus slot which type of effect sits there: 511
  // is type 11.
  h.effectCreate = [](int32_t type) { return 500 + type; };
}

struct ParticleSpy {
  std::vector<std::string> calls;
  int32_t next = 1;
};
ParticleSpy* g_particles = nullptr;

void InstallParticleSpy() {
  SequenceServiceHooks& h = Sequence_ServiceHooks();
  // "create" records the asset index, while "destroy" and "rewind" record the system id handed out
  // here. In an expected list, "create 3" and "rewind 3" therefore speak of different numbers.
  h.particleCreate = [](int32_t asset) {
    g_particles->calls.push_back("create " + std::to_string(asset));
    return g_particles->next++;
  };
  h.particleDestroy = [](int32_t id) { g_particles->calls.push_back("destroy " + std::to_string(id)); };
  h.particleRewind = [](int32_t id) { g_particles->calls.push_back("rewind " + std::to_string(id)); };
  // Stepping is accepted but not recorded, so the exact call lists in the tests do not depend on
  // how many steps ran.
  h.particleStep = [](int32_t) {};
}

// ---------------------------------------------------------------- fixture

class Playback : public objtest::ObjectsTest {
 protected:
  // The game speed is fixed at 60 steps per second, and the head positions expected in the tests
  // are worked out from it. The layer has to exist before Place can put an element on it.
  void SetUp() override {
    SequenceTests_EnsureWorld();
    ObjectsTest::SetUp();
    Layer_InitPools();
    FrameRateTimer::SetFramesPerSecond(60);
    layer = Layer_CreateLayer(&room, 0, "Sequences", kLayerKindRoom);
    ASSERT_NE(layer, nullptr);
    MethodSelves().clear();
    g_audio = &audio;
    g_particles = &particles;
    // The tests name objects by their place in this list: 0 listens for messages, 1 is a plain
    // actor, 2 handles Animation End and 3 draws. The last number of each event is its routine
    // number, the one passed to objtest::Action and reported by Routines.
    ASSERT_TRUE(LoadObjects({Obj("obj_listener", -1, {Ev(kEventOther, 76, 0)}), Obj("obj_actor", -1, {}),
                             Obj("obj_animated", -1, {Ev(kEventOther, 7, 1)}),
                             Obj("obj_painter", -1, {Ev(kEventDraw, 0, 3)})}));
  }
  // The hooks go back to their defaults before the instances are cleared, so whatever that cleanup
  // calls no longer reaches the spies. The async map is set to -1 for the next test, whatever
  // state a handler left it in.
  void TearDown() override {
    Sequence_ServiceHooks() = SequenceServiceHooks{};
    Sequence_PlaybackHooks() = SequencePlaybackHooks{};
    SequenceManager::ClearInstances();
    SequenceManager::Shutdown();
    g_AsyncCurrentMaps.asyncMap = -1;
    ObjectsTest::TearDown();
  }

  // A sequence element on the layer with its instance (create event run).
  LayerSequenceElement* Place(CSequence* s) {
    // The element gets its id and sequence index before it joins the layer and before its instance
    // is made, since creation is given nothing but the element. The returned instance id is stored
    // on the element, which is how Inst finds the instance later.
    auto* e = Layer_Take<LayerSequenceElement>();
    e->id = Layer_NextElementId();
    e->sequenceIndex = s->id;
    room.AddElementToLayer(layer, e);
    room.sequenceElements.push_back(e->id);
    e->instanceId = Sequence_CreateElementInstance(e);
    return e;
  }
  // Looks the instance up by id at each call. A pointer kept by a test is good only until the
  // instance is destroyed.
  CSequenceInstance* Inst(const LayerSequenceElement* e) { return SequenceManager::GetInstance(e->instanceId); }
  void Steps(int n) {
    for (int i = 0; i < n; ++i) SequenceManager::Step(&room);
  }

  CLayer* layer = nullptr;
  AudioSpy audio;
  ParticleSpy particles;
};

// ---------------------------------------------------------------- tables

TEST_F(Playback, PlaybackModesClampWrapAndReflect) {
  // Mode 0 clamps and finishes, mode 1 wraps and mode 2 reflects. A reflected head folds back by
  // its overshoot: with length 10, head 13 becomes 20 - 13 = 7 and the direction turns to -1. A
  // head of -0.8 in a loop becomes 9.2. Standing exactly on the edge it is moving away from
  // neither finishes nor wraps. With length 0 the head is put at 0, and only mode 0 finishes.
  const struct {
    int32_t mode;
    float length, head, direction;
    float outHead, outDirection;
    bool finished, wrapped;
  } cases[] = {
      {0, 10, 10.5f, 1, 10, 1, true, true},     {0, 10, -0.5f, -1, 0, -1, true, true},
      {0, 10, 0, 1, 0, 1, false, false},        {0, 10, 10, -1, 10, -1, false, false},
      {1, 10, 10.5f, 1, 0.5f, 1, false, true},  {1, 10, -0.8f, -1, 9.2f, -1, false, true},
      {2, 10, 10.5f, 1, 9.5f, -1, false, true}, {2, 10, -0.5f, -1, 0.5f, 1, false, true},
      {2, 10, 13, 1, 7, -1, false, true},       {1, 0, 3, 1, 0, 1, false, false},
      {2, 0, -3, -1, 0, -1, false, false},      {0, 0, 3, 1, 0, 1, true, true},
  };
  for (const auto& c : cases) {
    auto* s = new CSequence();  // a collector object: never on the stack
    s->playbackMode = c.mode;
    s->length = c.length;
    // Head and direction are read and written through the pointers, so each case works on its own
    // copies and the table stays constant.
    float head = c.head, dir = c.direction;
    bool finished = false, wrapped = false;
    Sequence_ApplyPlaybackMode(s, &head, &dir, &finished, &wrapped);
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " length " << c.length << " head " << c.head);
    EXPECT_NEAR(head, c.outHead, 1e-5);
    EXPECT_EQ(dir, c.outDirection);
    EXPECT_EQ(finished, c.finished);
    EXPECT_EQ(wrapped, c.wrapped);
  }
}

TEST_F(Playback, KeyLookupAndSpan) {
  // The first keyframe covers frames 0 to 10. The other two are stretched: the one at 10 reaches
  // to the next key at 30, and the one at 30 reaches to the sequence's end at 40, although both
  // have a stored length of 1.
  CSequenceBaseTrack* t = Track_Create(kTrackGraphic);
  AddKey(t, 0, 10, new CGraphicTrackKey());
  AddKey(t, 10, 1, new CGraphicTrackKey(), true);
  AddKey(t, 30, 1, new CGraphicTrackKey(), true);
  const struct {
    float head;
    int32_t index;
  } finds[] = {{25, 1}, {35, 2}, {40, 2}, {9.5f, 0}, {0, 0}, {10, 1}, {-1, -1}};
  // The shared edge at 10 belongs to the later key, 9.5 still to the first, and a head before the
  // first key gives -1. Head 40, the very end, still finds the last key.
  for (const auto& f : finds) EXPECT_EQ(KeyframeStore_FindKeyAt(t->store, f.head, 40), f.index) << f.head;
  // A plain key spans its own length. A stretched one spans one frame less than the distance to
  // what follows: 30 - 10 - 1 = 19 for the second key and 40 - 30 - 1 = 9 for the last. An index
  // beyond the keys gives 0.
  EXPECT_EQ(KeyframeStore_KeySpan(t->store, 0, 40), 10);
  EXPECT_EQ(KeyframeStore_KeySpan(t->store, 1, 40), 19);
  EXPECT_EQ(KeyframeStore_KeySpan(t->store, 2, 40), 9);
  EXPECT_EQ(KeyframeStore_KeySpan(t->store, 3, 40), 0);

  // A keyframe ending exactly at the sequence's end is found at the end.
  CSequenceBaseTrack* last = Track_Create(kTrackGraphic);
  AddKey(last, 30, 10, new CGraphicTrackKey());
  EXPECT_EQ(KeyframeStore_FindKeyAt(last->store, 40, 40), 0);
  EXPECT_EQ(KeyframeStore_FindKeyAt(last->store, 40.5f, 40), -1);
}

TEST_F(Playback, SpriteFramesTrackGivesTheFrameAt) {
  CSequenceBaseTrack* two = Track_Create(kTrackSpriteFrames);
  auto frame = [](int32_t index) {
    auto* k = new CSpriteFramesTrackKey();
    k->imageIndex = index;
    return k;
  };
  // The stretched first key blends towards the next key's image: at 5, halfway from frame 0 to
  // frame 10, the image is halfway from 0 to 4, which is 2.
  AddKey(two, 0, 1, frame(0), true);
  AddKey(two, 10, 1, frame(4));
  CSequenceBaseTrack* one = Track_Create(kTrackSpriteFrames);
  // A key that is not stretched runs through one image over its length: at 4 it is (4 - 3) / 2 =
  // 0.5 into image 6, giving 6.5. Its end at 5 is already outside, and outside the keys the answer
  // is -1.
  AddKey(one, 3, 2, frame(6));
  const struct {
    CSequenceBaseTrack* track;
    float x, frame;
  } cases[] = {{two, 5, 2}, {two, 10, 4}, {two, 0, 0}, {one, 4, 6.5f}, {one, 5, -1}, {one, 2, -1}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(SpriteFramesTrack_GetFrameAt(c.track, c.x), c.frame) << c.x;
}

// ------------------------------------------------------------- the update

TEST_F(Playback, AOneShotFinishesOnTheStepThatReachesItsEnd) {
  CSequence* s = NewSequence(10);  // 30 frames per second at 60 steps per second
  LayerSequenceElement* e = Place(s);
  CSequenceInstance* si = Inst(e);
  // Each step adds 0.5, so 19 steps reach 9.5 and the twentieth lands on 10, where the instance
  // finishes at once and not one step later.
  Steps(19);
  EXPECT_NEAR(si->headPosition, 9.5f, 1e-4);
  EXPECT_FALSE(si->finished);
  Steps(1);
  EXPECT_EQ(si->headPosition, 10);
  EXPECT_TRUE(si->finished);
  si->headPosition = 3;  // a finished instance is left alone without a change
  Steps(1);
  EXPECT_EQ(si->headPosition, 3);

  // Frames per game step ignore the game speed.
  CSequence* perStep = NewSequence(100, 0, 2, 1);
  CSequenceInstance* fast = Inst(Place(perStep));
  Steps(3);
  EXPECT_EQ(fast->headPosition, 6);
}

TEST_F(Playback, APausedInstanceWithAChangedElementIsEvaluatedWithoutMovingOrFiring) {
  CSequence* s = NewSequence(60);
  auto* msg = new CMessageEventKey();
  msg->events = {std::string("hello")};
  s->messageEvents->AddKeyframe(2, 0, false, false, {{0, msg}});
  CSequenceBaseTrack* graphic = AddTrack(s, kTrackGraphic);
  // The position's y runs from 0 to 120 over 60 frames, two units a frame, so an evaluation at
  // head 4 must give 8.
  Vector(graphic, kParamPosition, 0, 0, 0, 60, 60, 120);
  LayerSequenceElement* e = Place(s);
  CSequenceInstance* si = Inst(e);
  // The first step builds the evaluation tree and leaves the head at 0.5, which gives the test a
  // node and an earlier head to compare with.
  Steps(1);
  ASSERT_NE(si->rootNode, nullptr);
  const float lastHead = si->rootNode->lastHead;
  SequenceInstance_Pause(si);
  si->headPosition = 4;  // a script moved the head across the message
  // The changed flag is what gets a paused instance evaluated at all. The update clears it again,
  // so the step after this one leaves the instance alone.
  si->elementChanged = kElementChangedHead;
  Steps(1);
  EXPECT_EQ(si->headPosition, 4);
  EXPECT_EQ(si->rootNode->lastHead, 4);
  // Guards the check above it: had the node already held 4 before the move, finding 4 there would
  // prove nothing.
  EXPECT_NE(lastHead, 4);
  EXPECT_FLOAT_EQ(si->rootNode->posy, 8);
  EXPECT_TRUE(Routines().empty());
  EXPECT_EQ(si->elementChanged, 0u);
  Steps(1);  // nothing changed: paused stays put
  EXPECT_EQ(si->headPosition, 4);
}

// --------------------------------------------------------- evaluation tree

TEST_F(Playback, CreationFlaggedParametersApplyOnceAndLaterTracksWin) {
  CSequence* s = NewSequence(100, 0, 60);
  CSequenceBaseTrack* plain = AddTrack(s, kTrackGraphic);
  // Two tracks drive the same parameter here, one constantly 1 and the other constantly 2, so the
  // result shows which of them was applied last.
  Vector(plain, kParamPosition, 0, 1, 1, 100, 1, 1);
  Vector(plain, kParamPosition, 0, 2, 2, 100, 2, 2);
  CSequenceBaseTrack* flagged = AddTrack(s, kTrackGraphic);
  // This ramp's value equals the head, which makes the moment of evaluation readable from the
  // result: 1 means it ran at head 1. The second flagged track would give 7 if it won.
  CSequenceBaseTrack* first = Vector(flagged, kParamPosition, 0, 0, 0, 100, 100, 100);
  CSequenceBaseTrack* second = Vector(flagged, kParamPosition, 0, 7, 7, 100, 7, 7);
  first->creationFlag = second->creationFlag = true;
  CSequenceInstance* si = Inst(Place(s));
  Steps(1);  // head 1
  TrackEvalNode* n0 = si->rootNode;
  TrackEvalNode* n1 = n0->next;
  ASSERT_NE(n1, nullptr);
  EXPECT_EQ(n0->posx, 2);  // the later plain track wins
  EXPECT_FLOAT_EQ(n1->posx, 1);  // the first flagged track at head 1
  // The head is now at 5, so a second evaluation of the ramp would have changed posx to 5.
  Steps(4);
  EXPECT_FLOAT_EQ(n1->posx, 1);  // kept: not evaluated again
}

TEST_F(Playback, ChildrenInheritColourAndADisabledTrackLeavesNoNode) {
  CSequence* s = NewSequence(100, 0, 60);
  CSequenceBaseTrack* off = AddTrack(s, kTrackGraphic);
  // The disabled track comes first in the sequence, so if it did get a node, that node would be
  // the root checked below.
  off->SetTag(std::make_unique<TrackTag>(kTagDisable));
  CSequenceBaseTrack* parent = AddTrack(s, kTrackGroup);
  auto colour = [](CSequenceBaseTrack* owner, uint32_t c) {
    CSequenceBaseTrack* t = AddTrack(owner, kTrackColour, kParamBlendMultiply);
    auto* k = new CColorTrackKey();
    k->colour = c;
    // The key lasts 200 frames, longer than the sequence, so the colour holds at every head
    // position.
    t->store->AddKeyframe(0, 200, false, false, {{0, k}});
  };
  // The grey parent has 7F, which is 127, in each of its three colour bytes and full alpha. The
  // child has full red and blue and no green. The factors multiply channel by channel: 127/255 x 1
  // for red and blue, 127/255 x 0 for green and 1 for alpha.
  colour(parent, 0xFF7F7F7Fu);
  CSequenceBaseTrack* child = AddTrack(parent, kTrackGraphic);
  colour(child, 0xFFFF00FFu);
  CSequenceInstance* si = Inst(Place(s));
  Steps(1);
  TrackEvalNode* root = si->rootNode;
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->track, parent);  // the disabled track took no node
  ASSERT_NE(root->firstChild, nullptr);
  const float* m = root->firstChild->colourMultiply;
  EXPECT_NEAR(m[0], 127.0f / 255 * 1, 1e-5);
  EXPECT_NEAR(m[1], 0, 1e-6);
  EXPECT_NEAR(m[2], 127.0f / 255, 1e-5);
  EXPECT_NEAR(m[3], 1, 1e-6);
}

// ------------------------------------------------------------ graphic, text

TEST_F(Playback, AGraphicTrackAddsItsSpriteOriginOncePerEvaluation) {
  const int32_t sprite = Sprite_CreateNew("spr_seq_origin");
  // The sprite's origin is 16, 8 and the track's own is 2, 2, so the node must hold their sums, 18
  // and 10.
  Sprite_Get(sprite)->m_xorigin = 16;
  Sprite_Get(sprite)->m_yorigin = 8;
  CSequence* s = NewSequence(60, 0, 60);
  CSequenceBaseTrack* graphic = AddTrack(s, kTrackGraphic);
  auto* key = new CGraphicTrackKey();
  key->spriteIndex = sprite;
  AddKey(graphic, 0, 60, key);
  Vector(graphic, kParamOrigin, 0, 2, 2, 60, 2, 2);
  LayerSequenceElement* e = Place(s);
  CSequenceInstance* si = Inst(e);
  Steps(1);
  TrackEvalNode* n = si->rootNode;
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->spriteIndex, sprite);
  EXPECT_EQ(n->xorigin, 18);
  EXPECT_EQ(n->yorigin, 10);
  SequenceInstance_Pause(si);
  // A second evaluation at the same head must start again from the track's origin. Adding the
  // sprite's origin to the stored sum would give 18 + 16 = 34.
  si->elementChanged = kElementChangedPosition;  // re-run without moving the head
  Steps(1);
  EXPECT_EQ(n->xorigin, 18);
  EXPECT_EQ(n->yorigin, 10);
  // The key is changed in place, so the flagged step below has to read it again. With no sprite
  // found, the node's index becomes -1 and just the track's own origin of 2 is left.
  key->spriteIndex = 99999;  // names no sprite
  si->headPosition = 5;
  si->elementChanged = kElementChangedHead;
  Steps(1);
  EXPECT_EQ(n->spriteIndex, -1);
  EXPECT_EQ(n->xorigin, 2);
}

TEST_F(Playback, TextKeysShiftTheOriginAndSetTheEffectsTheirValuesCallFor) {
  const struct {
    int32_t origin;
    // With a frame of 100 by 20, origin 4 is the centre, so the shift is 50 and 10; origin 8 is
    // the far corner, so it is the whole size; origin 0 shifts nothing.
    float dx, dy;
  } origins[] = {{4, 50, 10}, {8, 100, 20}, {0, 0, 0}};
  for (const auto& o : origins) {
    CSequence* s = NewSequence(60, 0, 60);
    CSequenceBaseTrack* text = AddTrack(s, kTrackText);
    auto* key = new CTextTrackKey();
    key->text = std::string("hello");
    // With wrapping on, the size comes from the frame size track instead of the measured text, so
    // the expected shifts do not depend on a font.
    key->wrap = true;  // measured by the frame size
    key->origin = o.origin;
    AddKey(text, 0, 60, key);
    Vector(text, kParamFrameSize, 0, 100, 20, 60, 100, 20);
    CSequenceInstance* si = Inst(Place(s));
    Steps(1);
    ASSERT_NE(si->rootNode, nullptr);
    EXPECT_FLOAT_EQ(si->rootNode->xorigin, o.dx) << o.origin;
    EXPECT_FLOAT_EQ(si->rootNode->yorigin, o.dy) << o.origin;
    EXPECT_FALSE(si->rootNode->textEffects.any);
  }

  const struct {
    // An effect is switched on by a value that differs from the neutral one, not by the mere
    // presence of its track. A zero offset with an opaque white core leaves everything off, an
    // offset of 1 turns on the shadow, and a core with alpha 7F sets the general flag without a
    // shadow.
    float shadowX;
    uint32_t core;
    bool shadow, any;
  } effects[] = {
      {0, 0xFFFFFFFFu, false, false}, {1, 0xFFFFFFFFu, true, true}, {0, 0x7FFFFFFFu, false, true},
  };
  for (const auto& c : effects) {
    CSequence* s = NewSequence(60, 0, 60);
    CSequenceBaseTrack* text = AddTrack(s, kTrackText);
    AddKey(text, 0, 60, new CTextTrackKey());
    Vector(text, kParamShadowOffset, 0, c.shadowX, 0, 60, c.shadowX, 0);
    CSequenceBaseTrack* core = AddTrack(text, kTrackColour, kParamCoreColour);
    auto* ck = new CColorTrackKey();
    ck->colour = c.core;
    core->store->AddKeyframe(0, 60, false, false, {{0, ck}});
    CSequenceInstance* si = Inst(Place(s));
    Steps(1);
    const TextEffects& fx = si->rootNode->textEffects;
    EXPECT_EQ(fx.shadow, c.shadow) << c.shadowX << " " << std::hex << c.core;
    EXPECT_EQ(fx.any, c.any) << c.shadowX << " " << std::hex << c.core;
  }
}

// ------------------------------------------------------------ instance tracks

TEST_F(Playback, AnInstanceTrackDrivesItsInstanceAlongThePositionCurve) {
  CSequence* s = NewSequence(60, 0, 60);  // one frame per step
  CSequenceBaseTrack* track = AddTrack(s, kTrackInstance);
  auto* key = new CInstanceTrackKey();
  key->objectIndex = 1;
  AddKey(track, 0, 60, key);
  // At head 10, a quarter of the way to the key at 40, x is 10 + 80 / 4 = 30 plus the element's
  // own x of 5, and y is 20 + 40 / 4 = 30.
  Vector(track, kParamPosition, 0, 10, 20, 40, 90, 60);
  LayerSequenceElement* e = Place(s);
  // The element is moved after its instance was created, and the move still has to show up in the
  // driven instance's position.
  e->x = 5;
  CSequenceInstance* si = Inst(e);
  Steps(10);
  ASSERT_EQ(si->instanceMap.size(), 1u);
  // The map's entries hold instance ids and not pointers, so the instance is looked up, and the
  // result may be null.
  CInstance* i = Instance_FindById(si->instanceMap.begin()->second.instanceId);
  ASSERT_NE(i, nullptr);
  EXPECT_NEAR(i->x, 5 + 10 + 80 * 10.0f / 40, 1e-4);
  EXPECT_NEAR(i->y, 20 + 40 * 10.0f / 40, 1e-4);
  EXPECT_NE(i->instFlags & kInstFlagInSequence, 0u);
  EXPECT_EQ(i->sequenceInstance, si);
  EXPECT_EQ(Sequence_InstanceStructOf(i), si);
  EXPECT_EQ(Sequence_GetObjects(s), std::vector<int32_t>{1});

  // Destroying the sequence instance destroys the instance it made.
  const int32_t id = i->id;
  Sequence_DestroyElementInstance(e->instanceId);
  i = Instance_FindById(id);
  EXPECT_TRUE(i == nullptr || (i->instFlags & kInstFlagDestroyed) != 0);
}

TEST_F(Playback, AnInstanceTrackDrawsItsInstanceAsTheCurrentDrawInstance) {
  CSequence* s = NewSequence(60, 0, 60);
  CSequenceBaseTrack* track = AddTrack(s, kTrackInstance);
  auto* key = new CInstanceTrackKey();
  key->objectIndex = 3;
  AddKey(track, 0, 60, key);
  LayerSequenceElement* e = Place(s);
  Steps(1);
  CSequenceInstance* si = Inst(e);
  ASSERT_EQ(si->instanceMap.size(), 1u);
  const int32_t id = si->instanceMap.begin()->second.instanceId;
  std::vector<CInstance*> seen;
  // The handler runs inside the draw event, so it sees the current draw instance as the game's own
  // draw code would. After the element is drawn, the pointer must be null again.
  objtest::Action(3) = [&](CInstance*, CInstance*) { seen.push_back(Layer_CurrentDrawInstance()); };
  VisibleRect rect{0, 0, 640, 480};
  Layer_DrawSequenceElement(rect, layer, e);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], Instance_FindById(id));
  EXPECT_EQ(Layer_CurrentDrawInstance(), nullptr);
}

TEST_F(Playback, OnlyTheInstanceOfTheKeyUnderTheHeadIsVisible) {
  CSequence* s = NewSequence(30, 0, 60);
  CSequenceBaseTrack* track = AddTrack(s, kTrackInstance);
  // The three keys lie end to end over the 30 frames, and each gets an instance of its own in the
  // map, although they name the same object.
  for (float f : {0.0f, 10.0f, 20.0f}) {
    auto* key = new CInstanceTrackKey();
    key->objectIndex = 1;
    AddKey(track, f, 10, key);
  }
  CSequenceInstance* si = Inst(Place(s));
  // At one frame a step the head is at 12, inside the key from 10 to 20. The instance of the key
  // at 20 exists already, though the head has not reached it, so visibility is what tells the
  // three apart.
  Steps(12);
  int visible = 0, owned = 0;
  for (auto& [path, entry] : si->instanceMap) {
    CInstance* i = Instance_FindById(entry.instanceId);
    ASSERT_NE(i, nullptr);
    visible += (i->instFlags & kInstFlagVisible) != 0;
    owned += i->sequenceInstance == si;
  }
  EXPECT_EQ(visible, 1);
  EXPECT_EQ(owned, 3);
  EXPECT_EQ(si->rootNode->instanceID, Instance_FindById(si->rootNode->instanceID)->id);
}

TEST_F(Playback, OverridesBindAnExistingInstanceOrReplaceTheOwnedOne) {
  CSequence* s = NewSequence(30, 0, 60);
  CSequenceBaseTrack* track = AddTrack(s, kTrackInstance);
  auto* key = new CInstanceTrackKey();
  key->objectIndex = 1;
  AddKey(track, 0, 30, key);
  CSequenceInstance* si = Inst(Place(s));
  Steps(1);
  // The id of the instance the sequence made is noted before the override, since its entry in the
  // map will be overwritten.
  const int32_t made = si->instanceMap.begin()->second.instanceId;
  CInstance* existing = Create(0);
  // The override takes effect in the next update, hence the step before the checks. The instance
  // the sequence made is destroyed, and the bound one is entered as not owned.
  SequenceInstance_UpdateTrackInstances(si, s->firstTrack, 1, existing->id, layer->id);
  Steps(1);
  EXPECT_TRUE(Instance_FindById(made) == nullptr || (Instance_FindById(made)->instFlags & kInstFlagDestroyed) != 0);
  EXPECT_EQ(si->instanceMap.begin()->second.instanceId, existing->id);
  EXPECT_FALSE(si->instanceMap.begin()->second.owned);
  EXPECT_EQ(existing->sequenceInstance, si);

  // The value 0 is an object index here and not an instance id, so the update makes a new instance
  // of object 0 and owns it. The instance bound before is let go but stays alive.
  SequenceInstance_UpdateTrackInstances(si, s->firstTrack, -3, 0, layer->id);
  Steps(1);
  const SequenceInstanceEntry& entry = si->instanceMap.begin()->second;
  CInstance* replacement = Instance_FindById(entry.instanceId);
  ASSERT_NE(replacement, nullptr);
  EXPECT_EQ(replacement->object_index, 0);
  EXPECT_TRUE(entry.owned);
  EXPECT_EQ(existing->instFlags & kInstFlagDestroyed, 0u);  // not the sequence's to destroy
}

// The built-in: tracks of the named object only; a value up to 9999 is an
// object whose instance the next update makes, in place of the owned one.
TEST_F(Playback, TheOverrideBuiltinRebindsOnlyTheTracksOfItsObject) {
  CSequence* s = NewSequence(60);
  // One track drives object 1 and the other object 0, so the override of object 1 has a neighbour
  // that it must leave alone.
  for (int32_t object : {1, 0}) {
    CSequenceBaseTrack* track = AddTrack(s, kTrackInstance);
    auto* key = new CInstanceTrackKey();
    key->objectIndex = object;
    AddKey(track, 0, 30, key);
  }
  CSequenceInstance* si = Inst(Place(s));
  Steps(1);
  ASSERT_EQ(si->instanceMap.size(), 2u);
  std::map<int32_t, int32_t> before;  // object -> instance id
  // Recorded by object, so that after the override the test can tell the replaced instance from
  // the one that should have stayed.
  for (auto& [path, entry] : si->instanceMap) before[Instance_FindById(entry.instanceId)->object_index] = entry.instanceId;
  RValue result{};
  RValue args[3];
  RValue_SetObject(&args[0], si);
  // The second argument names the object whose tracks are to change and the third what they get
  // instead.
  RValue_SetReal(&args[1], 1);
  RValue_SetReal(&args[2], 0);
  F_SequenceInstanceOverrideObject(result, nullptr, nullptr, 3, args);
  // The argument holds an object value and has to be released by the caller; the two real
  // arguments need no release.
  RValue_Free(&args[0]);
  Steps(1);
  std::vector<int32_t> objects;
  for (auto& [path, entry] : si->instanceMap) {
    CInstance* i = Instance_FindById(entry.instanceId);
    ASSERT_NE(i, nullptr);
    objects.push_back(i->object_index);
  }
  std::sort(objects.begin(), objects.end());
  EXPECT_EQ(objects, (std::vector<int32_t>{0, 0}));  // the object-1 track now drives a new object-0 instance
  CInstance* old = Instance_FindById(before[1]);
  EXPECT_TRUE(old == nullptr || (old->instFlags & kInstFlagDestroyed) != 0);
  CInstance* kept = Instance_FindById(before[0]);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->instFlags & kInstFlagDestroyed, 0u);  // the other track's instance stays
}

// ------------------------------------------------------------ nesting

TEST_F(Playback, ANestedPingPongSequencePlaysReflected) {
  CSequence* inner = NewSequence(10, 2, 30);
  AddTrack(inner, kTrackGraphic);
  CSequence* outer = NewSequence(40, 0, 30);
  CSequenceBaseTrack* track = AddTrack(outer, kTrackSequence);
  auto* key = new CSequenceTrackKey();
  key->sequenceId = inner->id;
  AddKey(track, 0, 40, key);
  LayerSequenceElement* e = Place(outer);
  CSequenceInstance* si = Inst(e);
  // The step brings the outer head to 13. The speeds are equal, so the inner head would also be
  // 13, and ping-pong over a length of 10 reflects it to 20 - 13 = 7.
  si->headPosition = 12.5f;  // one step at 30 per second and 60 steps adds 0.5
  Steps(1);
  TrackEvalNode* n = si->rootNode;
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->sequence, inner);
  EXPECT_NEAR(n->nestedHead, 7, 1e-5);
  ASSERT_NE(n->firstChild, nullptr);
  // The nested sequence's own tracks must be evaluated at the reflected head, and not at the outer
  // head of 13.
  EXPECT_NEAR(n->firstChild->lastHead, 7, 1e-5);
}

TEST_F(Playback, ASelfNestingSequenceEnds) {
  CSequence* loop = NewSequence(20, 1, 30);
  CSequenceBaseTrack* track = AddTrack(loop, kTrackSequence);
  auto* key = new CSequenceTrackKey();
  // The key names the sequence it lives in, so following nested keys without a check would never
  // end. Both the update and the collecting of objects below have to stop by themselves.
  key->sequenceId = loop->id;
  AddKey(track, 0, 20, key);
  CSequenceBaseTrack* inner = AddTrack(loop, kTrackInstance);
  auto* ik = new CInstanceTrackKey();
  ik->objectIndex = 1;
  AddKey(inner, 0, 20, ik);
  CSequenceInstance* si = Inst(Place(loop));
  Steps(3);
  EXPECT_EQ(si->instanceMap.size(), 1u);  // the inner copy is not prepared again
  EXPECT_EQ(Sequence_GetObjects(loop), std::vector<int32_t>{1});
  EXPECT_TRUE(debug.Has("nests itself"));
}

// ------------------------------------------------------------ particles, audio

TEST_F(Playback, ParticleKeysGetFreshSystemsAndAWrapRewindsThem) {
  InstallParticleSpy();
  // A loop of 20 frames at one frame a step, with one key for each half.
  CSequence* s = NewSequence(20, 1, 60);
  CSequenceBaseTrack* track = AddTrack(s, kTrackParticle);
  for (float f : {0.0f, 10.0f}) {
    auto* k = new CParticleTrackKey();
    k->particleSystemIndex = 3;
    AddKey(track, f, 10, k);
  }
  LayerSequenceElement* e = Place(s);
  // The first key gets system 1. Reaching the second key destroys it and creates system 2, though
  // both keys name asset 3. Twenty-two steps in all bring the head round to 2, where the first key
  // gets system 3, which the wrap also rewinds.
  Steps(12);  // across the second key, then round the loop
  Steps(10);
  EXPECT_EQ(particles.calls,
            (std::vector<std::string>{"create 3", "destroy 1", "create 3", "destroy 2", "create 3", "rewind 3"}));
  Sequence_DestroyElementInstance(e->instanceId);
  EXPECT_EQ(particles.calls.back(), "destroy 3");
}

TEST_F(Playback, AudioKeysStartAtTheirOffsetAndRestartWhenTheDirectionReverses) {
  InstallAudioSpy();
  CSequence* s = NewSequence(60, 0, 30);
  CSequenceBaseTrack* track = AddTrack(s, kTrackAudio);
  auto* k = new CAudioTrackKey();
  k->soundIndex = 4;
  // Mode 1 on the key makes the sound loop, which the spy shows as "loop" at the end of the play
  // call.
  k->playbackMode = 1;
  AddKey(track, 10, 30, k);
  LayerSequenceElement* e = Place(s);
  CSequenceInstance* si = Inst(e);
  si->headPosition = 12;  // plus 0.5 this step
  Steps(1);
  ASSERT_EQ(audio.offsets.size(), 1u);
  // The head is at 12.5, which is 2.5 frames into the key at 10. Dividing by 30 frames per second
  // turns that into seconds, since a sound's offset is a time.
  EXPECT_NEAR(audio.offsets[0], 2.5 / 30, 1e-6);
  EXPECT_EQ(audio.calls[0], "play 4 on 10 loop");
  EXPECT_EQ(si->rootNode->soundIndex, 100);

  si->headDirection = -1;  // a script reversed it
  Steps(1);
  ASSERT_EQ(audio.offsets.size(), 2u);
  EXPECT_NE(std::find(audio.calls.begin(), audio.calls.end(), "stop 100"), audio.calls.end());
  // Played backwards, the offset is measured from the key's last frame: that is 10 + 30 - 1 = 39,
  // the head has moved back to 12, and 39 - 12 = 27 frames are 0.9 seconds. The old sound is
  // stopped and a new one started, with handle 101.
  EXPECT_NEAR(audio.offsets[1], (30 - 1 + 10 - 12.0) / 30, 1e-5);

  // The key ends at 40, so a head at 60 is clear of it. The sound stops here, but the emitter is
  // kept until the sequence instance is destroyed.
  si->headPosition = 60;  // past the key: the sound stops
  si->headDirection = 1;
  Steps(1);
  EXPECT_EQ(audio.calls.back(), "stop 101");
  Sequence_DestroyElementInstance(e->instanceId);
  EXPECT_EQ(audio.calls.back(), "free 10");
}

TEST_F(Playback, EffectTracksFillBusSlotsFromTheTopAndCloseUpOnRemoval) {
  InstallAudioSpy();
  CSequence* s = NewSequence(60, 1, 30);
  CSequenceBaseTrack* track = AddTrack(s, kTrackAudio);
  auto* k = new CAudioTrackKey();
  k->soundIndex = 1;
  AddKey(track, 0, 60, k);
  CSequenceBaseTrack* fx[3];
  // The parameter kinds 35, 36 and 37 come out as effect types 0, 11 and 1, so a type cannot be
  // had by subtracting 35 from the kind.
  for (int i = 0; i < 3; ++i) fx[i] = AddTrack(track, kTrackAudioEffect, 35 + i);
  CSequenceInstance* si = Inst(Place(s));
  Steps(1);
  // Slots are filled from 7 downwards in the order of the tracks.
  EXPECT_EQ(audio.effects[7], 500);  // bitcrusher
  EXPECT_EQ(audio.effects[6], 511);  // compressor
  EXPECT_EQ(audio.effects[5], 501);  // delay
  // Taking out the middle track moves the last effect from slot 5 up to slot 6, and slot 5 must be
  // reset to -1 so that the effect does not stay on the bus twice.
  track->RemoveSubTrack(fx[1]);
  Steps(1);
  EXPECT_EQ(audio.effects[7], 500);
  EXPECT_EQ(audio.effects[6], 501);
  EXPECT_EQ(audio.effects[5], -1);
  (void)si;
}

TEST_F(Playback, GainMultipliesTheTrackTheInstanceAndTheSequenceVolumes) {
  InstallAudioSpy();
  CSequence* s = NewSequence(60, 0, 30);
  s->volume = 0.5f;
  CSequenceBaseTrack* track = AddTrack(s, kTrackAudio);
  auto* k = new CAudioTrackKey();
  k->soundIndex = 1;
  AddKey(track, 0, 60, k);
  CSequenceBaseTrack* gain = AddTrack(track, kTrackReal, kParamGain);
  gain->store->AddKeyframe(0, 60, false, false, {{0, Real(0.5f)}});
  Place(s);
  Steps(1);
  // The product is 0.5 for the track times 0.5 for the sequence, with the instance's volume left
  // at its default, so 0.25 reaches the emitter.
  EXPECT_NE(std::find(audio.calls.begin(), audio.calls.end(), "gain 25"), audio.calls.end());
}

// ------------------------------------------------------------ firing events

TEST_F(Playback, EachMessageTextIsOneBroadcastWithItsOwnMap) {
  CInstance* listener = Create(0);
  std::vector<std::string> seen;
  std::vector<int32_t> maps;
  objtest::Action(0) = [&](CInstance*, CInstance*) {
    // The map exists only while its message is being broadcast, so the handler notes the id and
    // copies the texts out before it releases the values.
    const int32_t map = g_AsyncCurrentMaps.asyncMap;
    maps.push_back(map);
    RValue v{};
    if (DsMap_FindValue(map, "message", &v)) seen.emplace_back(RValue_GetStringOrEmpty(&v));
    RValue_Free(&v);
    RValue type{};
    if (DsMap_FindValue(map, "event_type", &type)) seen.emplace_back(RValue_GetStringOrEmpty(&type));
    RValue_Free(&type);
  };
  CSequence* s = NewSequence(60);
  auto* key = new CMessageEventKey();
  key->events = {std::string("open"), std::string("close")};
  // The first step moves the head from 0 to 0.5 and so crosses the key at 0.25. One key carries
  // both texts, and they must arrive as two separate broadcasts in their stored order.
  s->messageEvents->AddKeyframe(0.25f, 0, false, false, {{0, key}});
  SetMethod(s, "event_broadcast_message", RecordSelf);
  LayerSequenceElement* e = Place(s);
  Steps(1);
  EXPECT_EQ(seen, (std::vector<std::string>{"open", "sequence event", "close", "sequence event"}));
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_NE(maps[0], -1);
  EXPECT_EQ(DsMap_Get(maps[0]), nullptr);  // destroyed after its pass
  EXPECT_EQ(g_AsyncCurrentMaps.asyncMap, -1);
  // The sequence's own broadcast method runs once per text as well, each time with the sequence
  // instance as self.
  EXPECT_EQ(MethodSelves(), (std::vector<CSequenceInstance*>{Inst(e), Inst(e)}));
  (void)listener;
}

TEST_F(Playback, InstancesMadeByABroadcastHandlerMissThatMessage) {
  Create(0);
  objtest::Action(0) = [&](CInstance*, CInstance*) {
    // The new instance is of the listening object too, so it would run this handler if the
    // broadcast reached it, and the count would then be 2. Creating one on the first call only
    // keeps such a failure from running on without end.
    if (objtest::Calls().size() == 1) Create(0);
  };
  CSequence* s = NewSequence(60);
  auto* key = new CMessageEventKey();
  key->events = {std::string("spawn")};
  s->messageEvents->AddKeyframe(0.25f, 0, false, false, {{0, key}});
  Place(s);
  Steps(1);
  EXPECT_EQ(objtest::Calls().size(), 1u);
}

TEST_F(Playback, AHandlerDestroyingAsyncLoadLeavesTheSlotToItsNewOwner) {
  Create(0);
  int32_t reused = -1;
  objtest::Action(0) = [&](CInstance*, CInstance*) {
    DestroyDsMap(g_AsyncCurrentMaps.asyncMap, true);
    reused = DsMap_Create();  // takes the freed slot
  };
  CSequence* s = NewSequence(60);
  auto* key = new CMessageEventKey();
  key->events = {std::string("x")};
  s->messageEvents->AddKeyframe(0.25f, 0, false, false, {{0, key}});
  Place(s);
  Steps(1);
  ASSERT_NE(reused, -1);
  // The cleanup after a broadcast must not destroy whatever map now has the old id. Here that id
  // belongs to the handler's new map, which has to survive.
  EXPECT_NE(DsMap_Get(reused), nullptr);
  DestroyDsMap(reused, true);
}

TEST_F(Playback, MessagesFireWhileAWorkerThreadMakesMaps) {
  Create(0);
  int32_t received = 0;
  objtest::Action(0) = [&](CInstance*, CInstance*) {
    RValue v{};
    if (DsMap_FindValue(g_AsyncCurrentMaps.asyncMap, "message", &v)) ++received;
    RValue_Free(&v);
  };
  CSequence* s = NewSequence(60, 1, 60);  // a loop, one frame per step
  // Thirty keys lie at the even frames 0 to 58, so two laps of 60 steps give 60 messages.
  for (int32_t f = 0; f < 60; f += 2) {
    auto* key = new CMessageEventKey();
    key->events = {std::string("tick")};
    s->messageEvents->AddKeyframe(static_cast<float>(f), 0, false, false, {{0, key}});
  }
  Place(s);
  std::thread worker([] {
    for (int32_t i = 0; i < 2000; ++i) {
      // The lock is held from creation to destruction, so the worker's map is gone before another
      // thread that takes the same lock can create one.
      MutexGuard guard(Ds_Mutex());
      const int32_t map = DsMap_Create();
      DsMap_AddReal(map, "n", i);
      DestroyDsMap(map, true);
    }
  });
  Steps(120);  // twice round: each key once per lap
  // The worker has to be joined before the test returns, even though the count is touched by the
  // main thread alone: destroying a thread that can still be joined ends the program.
  worker.join();
  EXPECT_EQ(received, 60);
}

TEST_F(Playback, PausedAndFinishedInstancesGetNoEventCalls) {
  // One frame at half a frame a step finishes on the second step, so the three steps further down
  // are enough.
  CSequence* s = NewSequence(1);
  for (const char* name : {"event_step", "event_step_begin", "event_step_end", "event_async_system"}) {
    SetMethod(s, name, RecordSelf);
  }
  LayerSequenceElement* e = Place(s);
  CSequenceInstance* si = Inst(e);
  // Of these six calls the first four have a matching method: step, begin step, end step and the
  // system event. Step 5 and event 60 have none on this sequence and must add nothing to the
  // count.
  SequenceManager::PerformEvent(&room, 3, 0);
  SequenceManager::PerformEvent(&room, 3, 1);
  SequenceManager::PerformEvent(&room, 3, 2);
  SequenceManager::PerformEvent(&room, 7, 75);
  SequenceManager::PerformEvent(&room, 3, 5);
  SequenceManager::PerformEvent(&room, 7, 60);
  EXPECT_EQ(MethodSelves().size(), 4u);
  SequenceInstance_Pause(si);
  SequenceManager::PerformEvent(&room, 3, 0);
  SequenceInstance_Play(si);
  Steps(3);  // finishes
  ASSERT_TRUE(si->finished);
  SequenceManager::PerformEvent(&room, 3, 0);
  // Still four: neither the call during the pause nor the one after the finish ran a method.
  EXPECT_EQ(MethodSelves().size(), 4u);
}

TEST_F(Playback, AMomentMayDestroyItsSequenceAndCollect) {
  CSequence* s = NewSequence(60);
  // The moment's routine is a plain function pointer and cannot capture anything, so it reaches
  // the test's objects through statics.
  static CSequence* doomed = nullptr;
  static LayerSequenceElement* element = nullptr;
  static CRoom* where = nullptr;
  // A static's initializer runs once per process, so the pointers are assigned separately on each
  // run of the test.
  doomed = s;
  where = &room;
  // Both moments lie within the first half frame, so one step crosses them both, and the second is
  // still due when the first has destroyed everything.
  for (float frame : {0.25f, 0.4f}) {
    auto* key = new CMomentEventKey();
    SetMethod(key, "event", [](RValue& result, CInstance* self, CInstance*, int, RValue*) {
      result.kind = kValueUndefined;
      MethodSelves().push_back(reinterpret_cast<CSequenceInstance*>(self));
      if (MethodSelves().size() == 1) {
        // The element leaves the room's list before its instance is destroyed, so later steps over
        // the room do not come across an element without an instance.
        std::erase(where->sequenceElements, element->id);
        Sequence_DestroyElementInstance(element->instanceId);
        SequenceManager::DestroySequence(doomed);
        // Collecting here, in the middle of firing, would free the sequence, its keys and the
        // instance if the update did not keep them alive until it has finished with them.
        GC_Collect();
      }
    });
    s->moments->AddKeyframe(frame, 0, false, false, {{0, key}});
  }
  // The element is set after the keys were built, but before the step in which the routine reads
  // it.
  element = Place(s);
  Steps(1);
  EXPECT_EQ(MethodSelves().size(), 2u);  // the second moment still fires, on a live instance
  Steps(1);
  EXPECT_EQ(MethodSelves().size(), 2u);
}

// ------------------------------------------------- sprites with their own sequence

// A sprite of 4 frames driven by its own sequence: keys at 0, 2, 4 and 6, two
// frames long, showing frames 0..3 (so the frame is half the head), one
// sequence frame per game step; a message "blink" at frame 2.5.
class SpriteSequencePlayback : public Playback {
 protected:
  // The base fixture comes first, as it prepares the world that the sprite and its sequence need.
  void SetUp() override {
    Playback::SetUp();
    Frame_SetSequenceSpriteStep(SpriteSequence_StepInstance);
    sprite = Sprite_CreateNew("spr_walker");
    CSprite* sp = Sprite_Get(sprite);
    sp->m_numFrames = 4;
    sp->m_hasSequence = true;
    sp->m_playbackSpeed = 1;
    sp->m_playbackSpeedType = 1;
    // This sequence is made directly and not through the manager, so it is registered as a root to
    // keep it through a collection.
    own = new CSequence();
    GC_AddRoot(own);
    own->length = 8;
    own->playbackMode = 1;
    own->playbackSpeed = 1;
    own->playbackSpeedType = 1;
    CSequenceBaseTrack* frames = AddTrack(own, kTrackSpriteFrames);
    for (int32_t i = 0; i < 4; ++i) {
      auto* k = new CSpriteFramesTrackKey();
      k->imageIndex = i;
      // The keys meet end to end and fill the length of 8, so every head position in the loop
      // falls on one of them.
      AddKey(frames, 2.0f * i, 2, k);
    }
    auto* blink = new CMessageEventKey();
    blink->events = {std::string("blink")};
    own->messageEvents->AddKeyframe(2.5f, 0, false, false, {{0, blink}});
    sp->m_sequence = own;
  }
  // The step hook is removed and the sprite sequences are released while the sprites still exist;
  // the base fixture takes down the rest last.
  void TearDown() override {
    Frame_SetSequenceSpriteStep(nullptr);
    SpriteSequence_ReleaseAll();
    Sprite_FreeAll();
    Playback::TearDown();
  }
  int32_t sprite = -1;
  CSequence* own = nullptr;
};

TEST_F(SpriteSequencePlayback, TheInstanceFrameFollowsTheHeadAndAWrapEndsTheAnimation) {
  CInstance* inst = Create(2);
  inst->sprite_index = sprite;
  std::vector<float> frames;
  // The head runs from 1 to 7 and then wraps to 0, and half the head is the frame: 0.5 at head 1,
  // 3.5 at head 7. The last position stays at 7, the head before the wrap.
  for (int i = 0; i < 8; ++i) {
    Instance_AdvanceAnimation(inst);
    frames.push_back(inst->image_index);
  }
  EXPECT_EQ(frames, (std::vector<float>{0.5f, 1, 1.5f, 2, 2.5f, 3, 3.5f, 0}));
  EXPECT_FLOAT_EQ(inst->sequencePos, 0);
  EXPECT_FLOAT_EQ(inst->lastSequencePos, 7);
  EXPECT_EQ(Routines(), (std::vector<int32_t>{1}));  // Animation End once, on the wrap
}

TEST_F(SpriteSequencePlayback, AFrameSetByTheGameMovesTheHeadFirst) {
  CInstance* inst = Create(2);
  inst->sprite_index = sprite;
  Instance_AdvanceAnimation(inst);  // head 1, frame 0.5
  inst->image_index = 3;            // three quarters of the frames: the fourth key, at 6
  // Because the frame no longer matches what the track gave, the head is first moved to the key at
  // 6 and then advances by 1 to 7, where the frame is 3.5.
  Instance_AdvanceAnimation(inst);
  EXPECT_FLOAT_EQ(inst->sequencePos, 7);
  EXPECT_FLOAT_EQ(inst->image_index, 3.5f);
  // Within the epsilon the frame counts as the track's own: the head just advances.
  inst->image_index += 1e-6f;
  Instance_AdvanceAnimation(inst);
  EXPECT_FLOAT_EQ(inst->sequencePos, 0);
  // A ping-pong sequence turns the head at its end instead of wrapping.
  own->playbackMode = 2;
  // The image speed multiplies the advance, so each step now moves the head 3 frames. The third
  // step would reach 9, and 16 - 9 = 7.
  inst->image_speed = 3;
  Instance_AdvanceAnimation(inst);
  Instance_AdvanceAnimation(inst);
  Instance_AdvanceAnimation(inst);
  EXPECT_FLOAT_EQ(inst->sequencePos, 7);  // 0, 3, 6, 9 reflected to 7
  EXPECT_EQ(inst->sequenceDir, -1);
}

TEST_F(SpriteSequencePlayback, CrossedMessagesBroadcastAsSpriteEvents) {
  Create(0);
  CInstance* inst = Create(2);
  inst->sprite_index = sprite;
  std::vector<std::string> seen;
  objtest::Action(0) = [&](CInstance*, CInstance*) {
    RValue v{};
    if (DsMap_FindValue(g_AsyncCurrentMaps.asyncMap, "message", &v)) seen.emplace_back(RValue_GetStringOrEmpty(&v));
    RValue_Free(&v);
    if (DsMap_FindValue(g_AsyncCurrentMaps.asyncMap, "event_type", &v)) seen.emplace_back(RValue_GetStringOrEmpty(&v));
    RValue_Free(&v);
  };
  for (int i = 0; i < 3; ++i) {
    // Advancing only notes the messages the head has crossed; the calls below broadcast them and
    // then empty the list, so a message is not sent again on the next step.
    Instance_AdvanceAnimation(inst);
    Sequence_FireSpriteMessages();
    Sequence_ClearSpriteMessages();
    EXPECT_EQ(seen.empty(), i < 2) << "step " << i;  // heads 1 and 2 are before the message, 3 is past it
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"blink", "sprite event"}));
}

TEST_F(SpriteSequencePlayback, LayerElementsWrapTheirFrameIntoTheKeysAndAdvanceAlongThem) {
  float frame = 0, head = 0;
  ASSERT_TRUE(SpriteSequence_FrameToHead(sprite, 7.5f, &frame, &head));
  EXPECT_FLOAT_EQ(frame, 3.5f);  // 7.5 wrapped into 4 keys
  EXPECT_FLOAT_EQ(head, 7);      // the fourth key at 6, half of its 2 frames on
  ASSERT_TRUE(SpriteSequence_FrameToHead(sprite, -0.5f, &frame, &head));
  EXPECT_FLOAT_EQ(frame, 3.5f);
  // A frame that is not a number cannot be wrapped into the keys, and a sprite without a sequence
  // has none, so both calls refuse.
  EXPECT_FALSE(SpriteSequence_FrameToHead(sprite, std::nanf(""), &frame, &head));
  EXPECT_FALSE(SpriteSequence_FrameToHead(Sprite_CreateNew("spr_plain"), 1, &frame, &head));

  LayerSpriteElement element;
  element.spriteIndex = sprite;
  element.seqHeadPos = 6.5f;
  // The head moves from 6.5 to 7.5, and the image is half of that, 3.75, since each key shows one
  // image over two frames.
  ASSERT_TRUE(SpriteSequence_AdvanceElement(&element, 60));
  EXPECT_FLOAT_EQ(element.seqHeadPos, 7.5f);
  EXPECT_FLOAT_EQ(element.imageIndex, 3.75f);
  own->playbackMode = 2;
  ASSERT_TRUE(SpriteSequence_AdvanceElement(&element, 60));
  EXPECT_FLOAT_EQ(element.seqHeadPos, 7.5f);  // 8.5 reflected
  EXPECT_EQ(element.seqHeadDir, -1);
  // Per-second sprites advance by the game speed; none holds the head.
  Sprite_Get(sprite)->m_playbackSpeedType = 0;
  // The speed is changed on the sprite alone, while its sequence still says 1 per step. The step
  // of 30 / 60 = 0.5 therefore comes from the sprite, and the reflected direction takes the head
  // from 7.5 back to 7.
  Sprite_Get(sprite)->m_playbackSpeed = 30;
  ASSERT_TRUE(SpriteSequence_AdvanceElement(&element, 60));
  EXPECT_FLOAT_EQ(element.seqHeadPos, 7);
  // A game speed of 0 must not be used as a divisor; the call still succeeds, but the head stays
  // where it is.
  ASSERT_TRUE(SpriteSequence_AdvanceElement(&element, 0));
  EXPECT_FLOAT_EQ(element.seqHeadPos, 7);

  float start = -1;
  EXPECT_TRUE(SpriteSequence_Start(sprite, &start));
  EXPECT_EQ(start, 0);
}

TEST_F(SpriteSequencePlayback, GraphicTracksTakeTheFrameFromTheSpritesSequence) {
  CSequence* parent = NewSequence(60, 0, 30, 0);
  own->playbackSpeedType = 0;
  own->playbackSpeed = 15;
  // Both speeds are per second, so the factor is their ratio, 15 / 30. A per-step speed is first
  // turned into one per second by the game speed of 60.
  EXPECT_FLOAT_EQ(SpriteSequence_SpeedFactor(own, parent), 0.5f);
  own->playbackSpeedType = 1;
  EXPECT_FLOAT_EQ(SpriteSequence_SpeedFactor(own, parent), 30.0f);  // 15 x (60 / 30)
  parent->playbackSpeed = 0;
  // With a parent speed of 0 there is nothing to divide by, and the sprite's own speed comes back
  // undivided.
  EXPECT_FLOAT_EQ(SpriteSequence_SpeedFactor(own, parent), 15.0f);

  const struct {
    int32_t mode;
    float p, frame;
  } cases[] = {{1, 5, 2}, {1, 9, 0}, {1, -1, 3}, {0, 9, 3}, {2, 9, 3}};  // the key's own frame, not blended
  for (const auto& c : cases) {
    own->playbackMode = c.mode;
    EXPECT_FLOAT_EQ(SpriteSequence_GraphicFrame(own, c.p, 1), c.frame) << "mode " << c.mode << " at " << c.p;
  }
  // A sequence whose first track shows no frames gives frame 0.
  CSequence* bare = NewSequence(8);
  EXPECT_EQ(SpriteSequence_GraphicFrame(bare, 3, 1), 0);
}

}  // namespace
