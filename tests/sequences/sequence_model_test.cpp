// The object model: stamps, sequences and instances, tracks and tags, keys and
// keyframe stores.
#include <cmath>
#include <limits>

#include "sequence_fixture.h"
#include "sequences/anim_curve.h"
#include "sequences/sequence.h"

namespace {

using SequenceModel = SequenceTest;

// A new object takes the counter's current value for both of its stamps, and the counter then
// moves on by one. With the counter at 7, the channel holds 7 and the counter reads 8.
// HasChangedSince is a strict comparison, so the object's own stamp counts as unchanged and one
// lower counts as changed. The counter is read again before the curve and the point are created,
// so the + 1 belongs to the channel alone.
TEST_F(SequenceModel, NewObjectIsUnchangedSinceItsOwnStampAndTheCounterMovesOn) {
  const int64_t before = ChangeCounter_Get();
  CAnimCurveChannel* c = new CAnimCurveChannel();
  EXPECT_EQ(c->changedStamp, before);
  EXPECT_EQ(c->refreshedStamp, before);
  EXPECT_EQ(ChangeCounter_Get(), before + 1);
  EXPECT_FALSE(c->HasChangedSince(c->changedStamp));
  EXPECT_TRUE(c->HasChangedSince(c->changedStamp - 1));
  EXPECT_EQ(c->iterations, 16);
  EXPECT_EQ(c->type, 0);
  CAnimCurve* curve = new CAnimCurve();
  EXPECT_EQ(curve->id, -1);
  EXPECT_EQ(curve->kind, kObjKindAnimCurve);
  CCurvePoint* p = new CCurvePoint();
  EXPECT_EQ(p->posx + p->value + p->inX + p->inY + p->outX + p->outY, 0.0f);
}

TEST_F(SequenceModel, StampsPastThirtyTwoBitsStillCompare) {
  // A stamp taken beyond the 32-bit range must still order after older ones.
  CRealTrackKey* key = new CRealTrackKey();
  const int64_t old = key->changedStamp;
  // The low 32 bits of this value are all zero, so a comparison cut to 32 bits would see 0 and
  // order the key before its old stamp.
  key->changedStamp = int64_t{1} << 33;
  EXPECT_TRUE(key->HasChangedSince(old));
  EXPECT_FALSE(key->HasChangedSince(int64_t{1} << 33));
}

TEST_F(SequenceModel, KeyChangeShowsAtItsStoreThroughTheKeyframe) {
  CKeyFrameStore* store = new CKeyFrameStore(KeyClass::kReal);
  CRealTrackKey* key = new CRealTrackKey();
  // The list maps channel numbers to keys. AddKeyframe also writes the number into the key, so
  // channel becomes 3.
  ASSERT_TRUE(store->AddKeyframe(0, 1, false, false, {{3, key}}));
  EXPECT_EQ(key->channel, 3);
  // The stamp is taken after the add, and the assertion below proves that neither the new keyframe
  // nor its key already counts as a later change. What follows can then come from the key alone.
  const int64_t storeStamp = store->changedStamp;
  ASSERT_FALSE(store->HasChangedSince(storeStamp));
  key->MarkChanged();
  EXPECT_TRUE(store->HasChangedSince(storeStamp));
  // A keyframe change alone also shows.
  const int64_t again = store->changedStamp;
  store->keyframes[0]->MarkChanged();
  EXPECT_TRUE(store->HasChangedSince(again));
}

// The frame acts as the store's unique sort key. An add with a new frame goes into sorted place
// whatever the order of the calls, and one with a frame already present returns false and leaves
// the list as it was. The third argument becomes stretch and the fourth becomes disabled.
TEST_F(SequenceModel, AddKeyframeKeepsFrameOrderAndRefusesARepeatedFrame) {
  CKeyFrameStore* store = new CKeyFrameStore(KeyClass::kGraphic);
  const int64_t before = store->changedStamp;
  EXPECT_TRUE(store->AddKeyframe(10, 1, false, false, {}));
  EXPECT_TRUE(store->HasChangedSince(before));
  EXPECT_TRUE(store->AddKeyframe(0, 1, false, true, {}));
  EXPECT_TRUE(store->AddKeyframe(5, 1, true, false, {}));
  // Not-a-number compares false with every number, so a plain less-than search has no place for
  // it. The rule is that it goes behind all the real frames.
  EXPECT_TRUE(store->AddKeyframe(std::numeric_limits<float>::quiet_NaN(), 1, false, false, {}));
  // The second argument differs from the stored keyframe's, yet the add is refused: the frame
  // alone decides. The count below therefore stays at 4.
  EXPECT_FALSE(store->AddKeyframe(5, 2, false, false, {}));
  ASSERT_EQ(store->GetKeyframeCount(), 4);
  EXPECT_EQ(store->keyframes[0]->frame, 0);
  EXPECT_TRUE(store->keyframes[0]->disabled);
  EXPECT_EQ(store->keyframes[1]->frame, 5);
  EXPECT_TRUE(store->keyframes[1]->stretch);
  EXPECT_EQ(store->keyframes[2]->frame, 10);
  EXPECT_TRUE(std::isnan(store->keyframes[3]->frame));
  // A keyframe added after a not-a-number one still goes before it.
  EXPECT_TRUE(store->AddKeyframe(7, 1, false, false, {}));
  EXPECT_TRUE(store->AddKeyframe(12, 1, false, false, {}));
  // The order is now 0, 5, 7, 10, 12, not-a-number.
  ASSERT_EQ(store->GetKeyframeCount(), 6);
  EXPECT_EQ(store->keyframes[2]->frame, 7);
  EXPECT_EQ(store->keyframes[4]->frame, 12);
  EXPECT_TRUE(std::isnan(store->keyframes[5]->frame));
}

// A whole-list write keeps the caller's keyframe objects and, unlike AddKeyframe, accepts equal
// frames. The input NaN, 4, 1, 4 becomes 1, 4, 4, NaN, with b still ahead of d because equal
// frames keep the order in which they were given.
TEST_F(SequenceModel, WholeListWriteSortsStablyAndMarksChanged) {
  CKeyFrameStore* store = new CKeyFrameStore(KeyClass::kGraphic);
  auto make = [](float f) {
    Keyframe* k = new Keyframe();
    k->frame = f;
    return k;
  };
  Keyframe* a = make(std::numeric_limits<float>::quiet_NaN());
  Keyframe* b = make(4);
  Keyframe* c = make(1);
  Keyframe* d = make(4);
  const int64_t before = store->changedStamp;
  store->SetKeyframes({a, b, c, d});
  EXPECT_TRUE(store->HasChangedSince(before));
  ASSERT_EQ(store->GetKeyframeCount(), 4);
  EXPECT_EQ(store->keyframes[0], c);
  EXPECT_EQ(store->keyframes[1], b);
  EXPECT_EQ(store->keyframes[2], d);
  EXPECT_EQ(store->keyframes[3], a);
}

TEST_F(SequenceModel, NewSequenceAndInstanceDefaults) {
  CSequence* s = new CSequence();
  EXPECT_EQ(s->kind, kObjKindSequence);
  EXPECT_EQ(s->playbackSpeed, 30);
  EXPECT_EQ(s->volume, 1);
  EXPECT_EQ(s->playbackSpeedType, 0);
  EXPECT_EQ(s->playbackMode, 0);
  EXPECT_EQ(s->length, 0);
  // Both stores exist from construction, while the track list starts as a null pointer.
  ASSERT_NE(s->messageEvents, nullptr);
  ASSERT_NE(s->moments, nullptr);
  EXPECT_EQ(s->messageEvents->keyClass, KeyClass::kMessageEvent);
  EXPECT_EQ(s->moments->GetKeyframeCount(), 0);
  EXPECT_EQ(s->firstTrack, nullptr);
  // The event members are found by name on the object and start as the number -1 rather than as
  // undefined.
  for (const char* member : kSequenceEventMembers) {
    const RValue* v = s->FindMember(member);
    ASSERT_NE(v, nullptr) << member;
    EXPECT_EQ(v->kind, kValueNumber) << member;
    EXPECT_EQ(v->real, -1.0) << member;
  }
  CSequenceInstance* i = new CSequenceInstance();
  EXPECT_EQ(i->headPosition, 0);
  EXPECT_EQ(i->headDirection, 1);
  EXPECT_EQ(i->speedScale, 1);
  EXPECT_EQ(i->volume, 1);
  EXPECT_EQ(i->sequenceId, -1);
  EXPECT_EQ(i->elementId, -1);
  EXPECT_FALSE(i->paused || i->finished || i->started || i->wrapped);
}

TEST_F(SequenceModel, EvaluationStackGrowsByDoublingAndPopStopsAtEmpty) {
  // A pop on an empty stack must leave the count at 0 and not take it below.
  SeqEvalStack_Pop();
  EXPECT_EQ(SeqEvalStack_Count(), 0);
  // Earlier tests may have grown the stack already: the doubling is checked
  // from wherever it stands (from 0 it gives 1, 2, 4, 4, 8).
  const int32_t base = SeqEvalStack_Capacity();
  std::vector<int32_t> capacities, want;
  int32_t capacity = base;
  // Five pushes more than the current capacity force at least one growth. From a capacity of 8
  // there are 13 pushes, and the ninth takes it to 16.
  const int32_t pushes = base + 5;
  for (int32_t i = 0; i < pushes; ++i) {
    SeqEvalStack_Push(nullptr);
    capacities.push_back(SeqEvalStack_Capacity());
    if (i + 1 > capacity) capacity = capacity == 0 ? 1 : capacity * 2;
    want.push_back(capacity);
  }
  EXPECT_EQ(capacities, want);
  // The loop pops once more than it pushed, so the last call meets an empty stack again. The
  // capacity checked afterwards shows that popping gives no room back.
  for (int32_t i = 0; i <= pushes; ++i) SeqEvalStack_Pop();
  EXPECT_EQ(SeqEvalStack_Count(), 0);
  EXPECT_EQ(SeqEvalStack_Capacity(), capacity);
}

TEST_F(SequenceModel, TracksTakeSerialIdsAndTheirTypesStore) {
  struct Case {
    int32_t type;
    bool hasStore;
    bool parameter;
  };
  const Case cases[] = {{kTrackGraphic, true, false}, {kTrackReal, true, true},     {kTrackColour, true, true},
                        {kTrackAudioEffect, true, true}, {kTrackGroup, false, false}, {kTrackClipMask, false, false},
                        {kTrackText, true, false}};
  for (const Case& c : cases) {
    // NextId is read just before the track is made, so it foretells the id that Track_Create will
    // assign and under which the table will find the track.
    const int32_t id = SequenceTrackTable::NextId();
    CSequenceBaseTrack* t = Track_Create(c.type);
    ASSERT_NE(t, nullptr) << c.type;
    EXPECT_EQ(t->id, id);
    EXPECT_EQ(SequenceTrackTable::Find(id), t);
    EXPECT_EQ(t->GetKeyframeStore() != nullptr, c.hasStore) << c.type;
    if (c.parameter) {
      // The cast is valid only for track types whose class derives from the parameter track, which
      // is what the parameter flag in the table stands for.
      EXPECT_EQ(static_cast<CSequenceParameterTrack*>(t)->interpolation, 0);
    }
  }
  for (int32_t bad : {0, 12, 15, 16, 20, -1}) EXPECT_EQ(Track_Create(bad), nullptr) << bad;
  // A parameter track built directly has no store. Its stamp reads as -1, which lies below any
  // real stamp, so it is unchanged even since 0.
  CSequenceParameterTrack bare;
  EXPECT_EQ(bare.StoreChangedStamp(), -1);
  EXPECT_FALSE(bare.StoreChangedSince(0));
}

TEST_F(SequenceModel, LinkChainsEndInTheLastStoreAndLoopsFallBackToTheTracksOwn) {
  CSequenceBaseTrack* a = Track_Create(kTrackReal);
  CSequenceBaseTrack* b = Track_Create(kTrackReal);
  CSequenceBaseTrack* c = Track_Create(kTrackReal);
  EXPECT_EQ(a->GetLinkedKeyframeStore(), a->store);
  a->SetTag(std::make_unique<TagLink>(b->id));
  b->SetTag(std::make_unique<TagLink>(c->id));
  // GetLinkedTrack takes a single step, from a to b, while GetLinkedKeyframeStore follows the
  // links to the end, from a through b to c.
  EXPECT_EQ(a->GetLinkedTrack(), b);
  EXPECT_EQ(a->GetLinkedKeyframeStore(), c->store);
  // A link to no track leaves the track unlinked.
  CSequenceBaseTrack* d = Track_Create(kTrackReal);
  d->SetTag(std::make_unique<TagLink>(-5));
  EXPECT_EQ(d->GetLinkedTrack(), nullptr);
  EXPECT_EQ(d->GetLinkedKeyframeStore(), d->store);
  // c -> a closes the loop: every track of it uses its own store.
  c->SetTag(std::make_unique<TagLink>(a->id));
  // The walk has to notice that it has come round, or it would never end. A loop has no last
  // track, so the result depends on where the walk began.
  EXPECT_EQ(a->GetLinkedKeyframeStore(), a->store);
  EXPECT_EQ(b->GetLinkedKeyframeStore(), b->store);
  // A self-link too.
  CSequenceBaseTrack* e = Track_Create(kTrackReal);
  e->SetTag(std::make_unique<TagLink>(e->id));
  EXPECT_EQ(e->GetLinkedKeyframeStore(), e->store);
}

TEST_F(SequenceModel, TrackListsInsertAtEitherEndAndMovingATrackDetachesIt) {
  CSequence* s = new CSequence();
  CSequenceBaseTrack* a = Track_Create(kTrackGroup);
  CSequenceBaseTrack* b = Track_Create(kTrackGroup);
  CSequenceBaseTrack* c = Track_Create(kTrackGroup);
  // The flag picks the end: false inserts at the head and true at the tail. The list grows from a
  // to b, a and then to b, a, c.
  s->AddTrack(a, false);
  s->AddTrack(b, false);
  s->AddTrack(c, true);
  auto order = [](CSequenceBaseTrack* first) {
    std::vector<CSequenceBaseTrack*> out;
    for (CSequenceBaseTrack* t = first; t != nullptr; t = t->next) out.push_back(t);
    return out;
  };
  EXPECT_EQ(order(s->firstTrack), (std::vector<CSequenceBaseTrack*>{b, a, c}));
  EXPECT_EQ(s->lastTrack, c);
  EXPECT_EQ(a->parent, s);
  // Moving a into b's sub-tracks takes it out of the sequence.
  b->AddSubTrack(a, true);
  EXPECT_EQ(order(s->firstTrack), (std::vector<CSequenceBaseTrack*>{b, c}));
  EXPECT_EQ(c->prev, b);
  EXPECT_EQ(a->parent, b);
  EXPECT_EQ(b->firstChild, a);
  EXPECT_EQ(a->next, nullptr);
  EXPECT_EQ(a->prev, nullptr);
  // Removing the tail has to move lastTrack back to b, or the next insert at the end would attach
  // to a track no longer in the list.
  s->RemoveTrack(c);
  EXPECT_EQ(s->lastTrack, b);
  EXPECT_EQ(c->parent, nullptr);
}

TEST_F(SequenceModel, KeyDefaultsAndCurveResolution) {
  CColorTrackKey* colour = new CColorTrackKey();
  EXPECT_EQ(colour->colour, 0xFFFFFFFFu);
  EXPECT_EQ(colour->curveRef.Resolve(), nullptr);
  EXPECT_EQ(colour->channel, -1);
  EXPECT_EQ(colour->kind, kObjKindTrackKey);
  EXPECT_EQ((new CSpriteFramesTrackKey())->imageIndex, 0);
  EXPECT_EQ((new CGraphicTrackKey())->spriteIndex, -1);
  EXPECT_EQ((new CTextTrackKey())->fontIndex, -1);
  const RValue* event = (new CMomentEventKey())->FindMember("event");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->real, -1.0);

  CAnimCurve* named = AnimCurveManager::CreateCurve();
  CRealTrackKey* key = new CRealTrackKey();
  key->curveRef.curveId = named->id;
  EXPECT_EQ(key->curveRef.Resolve(), named);
  // The flag alone does not select the embedded curve. While the curve pointer is null, Resolve
  // still goes by the id.
  key->curveRef.embedded = 1;  // embedded flag without an embedded curve
  EXPECT_EQ(key->curveRef.Resolve(), named);
  CAnimCurve* own = new CAnimCurve();
  // With both the flag and the pointer set, the embedded curve wins, although curveId still names
  // the other one.
  key->curveRef.curve = own;
  EXPECT_EQ(key->curveRef.Resolve(), own);
  AnimCurveManager::Destroy(named);
}

}  // namespace
