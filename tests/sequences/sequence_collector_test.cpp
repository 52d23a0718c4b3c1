// What the sequence classes keep alive through the collector, and what leaves
// the tables when they are freed. Runs with the collector thread on and off.
#include "core/gc.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/object_table.h"
#include "sequence_fixture.h"
#include "sequences/anim_curve.h"
#include "sequences/sequence.h"

namespace {

class SequenceCollector : public SequenceTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    SequenceTest::SetUp();
    GC_SetMultithreaded(GetParam());
    if (GetParam()) GC_StartThread();
    // Each class makes its view prototype (a root for the run) on first use:
    // make one of each before anything is counted.
    for (int32_t k = 0; k <= static_cast<int32_t>(KeyClass::kText); ++k) TrackKey_New(static_cast<KeyClass>(k));
    for (int32_t type = 0; type < 20; ++type) Track_Create(type);
    new CSequence();
    new CSequenceInstance();
    new Keyframe();
    new CAnimCurve();
    new CAnimCurveChannel();
    new CCurvePoint();
    Collect();
  }
  void TearDown() override {
    Collect();
    GC_StopThread();
    GC_SetMultithreaded(false);
  }
  static void Collect() {
    GC_Collect();
    GC_FlushThreadResults();
  }
};

CAnimCurve* CurveWithPoint() {
  CAnimCurve* c = new CAnimCurve();
  CAnimCurveChannel* ch = new CAnimCurveChannel();
  ch->AddPoint(new CCurvePoint());
  c->AddChannel(ch);
  return c;
}

TEST_P(SequenceCollector, ASequenceKeepsItsWholeTreeAndFreedTracksLeaveTheirTables) {
  const int32_t tracksBefore = SequenceTrackTable::Count();
  const int32_t baseline = g_GCObjectTable.Count();
  CSequence* s = SequenceManager::CreateSequence();
  // Tracks: a real track with an own curve and a key with an embedded curve,
  // a sub-track, a later sibling, and a linked track that is in no list.
  CSequenceBaseTrack* real = Track_Create(kTrackReal);
  CAnimCurve* own = CurveWithPoint();
  AnimCurveManager::Register(own);
  real->AddOwnCurve(own);
  const int32_t ownId = own->id;
  CRealTrackKey* key = new CRealTrackKey();
  key->curveRef.embedded = 1;
  key->curveRef.curve = CurveWithPoint();
  GC_WriteBarrier(key, key->curveRef.curve);
  real->store->AddKeyframe(0, 1, false, false, {{0, key}});
  CSequenceBaseTrack* sub = Track_Create(kTrackGraphic);
  real->AddSubTrack(sub, true);
  CSequenceBaseTrack* target = Track_Create(kTrackGraphic);
  target->store->AddKeyframe(0, 1, false, false, {{0, new CGraphicTrackKey()}});
  CSequenceBaseTrack* sibling = Track_Create(kTrackGraphic);
  sibling->SetTag(std::make_unique<TagLink>(target->id));
  ASSERT_EQ(sibling->GetLinkedKeyframeStore(), target->store);
  s->AddTrack(real, true);
  s->AddTrack(sibling, true);
  CMomentEventKey* moment = new CMomentEventKey();
  s->moments->AddKeyframe(2, 0, false, false, {{0, moment}});
  s->messageEvents->AddKeyframe(3, 0, false, false, {{0, new CMessageEventKey()}});
  // A sequence key names another sequence by id, which keeps it alive.
  CSequence* nested = SequenceManager::CreateSequence();
  const int32_t nestedId = nested->id;
  CSequenceTrackKey* seqKey = new CSequenceTrackKey();
  seqKey->sequenceId = nestedId;
  sub->store->AddKeyframe(0, 1, false, false, {});
  const int32_t made = g_GCObjectTable.Count() - baseline;

  Collect();
  EXPECT_EQ(g_GCObjectTable.Count() - baseline, made - 1);  // only the unstored sequence key went
  EXPECT_EQ(SequenceTrackTable::Count(), tracksBefore + 4);
  EXPECT_EQ(AnimCurveManager::Get(ownId), own);
  EXPECT_EQ(sibling->GetLinkedKeyframeStore()->GetKeyframeCount(), 1);
  EXPECT_EQ(key->curveRef.curve->channels[0]->points.size(), 1u);

  // Dropping the sequence frees the tree: the tracks leave the track table and
  // the own curve its slot; the other sequence stays.
  SequenceManager::DestroySequence(s);
  Collect();
  Collect();
  EXPECT_EQ(SequenceTrackTable::Count(), tracksBefore);
  EXPECT_EQ(AnimCurveManager::Get(ownId), nullptr);
  EXPECT_EQ(SequenceManager::GetSequence(nestedId), nested);
  SequenceManager::DestroySequence(nested);
  Collect();
  EXPECT_EQ(g_GCObjectTable.Count(), baseline);
}

TEST_P(SequenceCollector, AKeyKeepsTheSequenceItNamesAndTheCurveTableItsCurves) {
  const int32_t baseline = g_GCObjectTable.Count();
  CSequence* named = new CSequence();
  SequenceManager::Reset(1);
  SequenceManager::Place(0, named);
  CAnimCurve* curve = AnimCurveManager::CreateCurve();
  const int32_t curveId = curve->id;
  Collect();
  EXPECT_EQ(AnimCurveManager::Get(curveId), curve);
  EXPECT_EQ(SequenceManager::GetSequence(0), named);
  AnimCurveManager::Destroy(curve);
  SequenceManager::Shutdown();
  Collect();
  EXPECT_EQ(g_GCObjectTable.Count(), baseline);
}

TEST_P(SequenceCollector, AnInstanceKeepsTheGameInstancesItsTracksDrive) {
  CSequenceInstance* si = new CSequenceInstance();
  GC_AddRoot(si);
  // Instances no room holds any more: only the instance map names them.
  auto* driven = new CInstance(0, 0, 9001, -1, false);
  auto* dropped = new CInstance(0, 0, 9002, -1, false);
  InstanceMap_Add(driven);
  InstanceMap_Add(dropped);
  const int32_t baseline = g_GCObjectTable.Count();
  SequenceInstanceEntry e;
  e.instanceId = driven->id;
  si->instanceMap.emplace(SequencePath{si}, e);
  e.instanceId = -1;  // an entry whose instance is not made yet
  si->instanceMap.emplace(SequencePath{si, si}, e);
  InstanceMap_Remove(dropped);
  Collect();
  EXPECT_EQ(g_GCObjectTable.Count(), baseline - 1);  // the unnamed one went
  EXPECT_EQ(Instance_FindById(9001), driven);
  EXPECT_EQ(driven->id, 9001);
  // Once the sequence instance goes, so does the instance it drove.
  InstanceMap_Remove(driven);
  GC_RemoveRoot(si);
  Collect();
  Collect();
  EXPECT_EQ(g_GCObjectTable.Count(), baseline - 3);
}

INSTANTIATE_TEST_SUITE_P(Thread, SequenceCollector, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

}  // namespace
