// Track records read by the factory: class, header, tags, own curves, sub-tracks.
#include "packed_chunk.h"
#include "packer/sequence_chunk.h"
#include "sequence_fixture.h"
#include "sequences/anim_curve.h"
#include "sequences/sequence.h"
#include "sequences/sequence_chunk.h"
#include "sequences/track_factory.h"
#include "support/capture_console.h"

namespace {

using namespace packer;
using seqtest::Pack;
using seqtest::Packed;

// Packs track descriptions into an in-memory data file, reads the bytes back through the engine's
// loader and checks the objects that come out. Most tests build a TrackDesc and pass it to Read,
// which handles one record with no sequence around it; the unknown-model test also loads a whole
// SEQN chunk. The fixture points the debug console at its own log, so rejections can be checked by
// message, and teardown shuts down the sequence and curve managers so that nothing registered
// carries over to the next test.
class TrackFactory : public SequenceTest {
 protected:
  void SetUp() override {
    SequenceTest::SetUp();
    previous = g_pDebugConsole;
    g_pDebugConsole = &log;
  }
  void TearDown() override {
    // Restored here because `log` dies with the fixture, and the global would otherwise point at a
    // destroyed console.
    g_pDebugConsole = previous;
    SequenceManager::Shutdown();
    AnimCurveManager::Shutdown();
  }
  // Writes one track record alone and reads it back; `consumed` tells whether
  // the cursor ended exactly after the record.
  CSequenceBaseTrack* Read(const TrackDesc& t, bool* consumed = nullptr) {
    // The description is captured by value, so the writer holds its own copy. The packed file
    // stays in a member, so it outlives this call until the next Read replaces it.
    packed = Pack([&](DataFile& f) { f.AddCustomChunk("SEQN", [=](Emitter& out) { Sequence_WriteTrack(out, t); }); });
    ByteReader r = packed.Chunk("SEQN").Reader();
    CSequenceBaseTrack* track = Track_CreateFromData(r);
    // Leftover bytes and a failed reader both count as not consumed, which catches a field read
    // with the wrong size even when the track looks right.
    if (consumed != nullptr) *consumed = r.Ok() && r.Left() == 0;
    return track;
  }
  Packed packed;
  CaptureConsole log;
  tagIConsole* previous = nullptr;
};

TrackDesc Leaf(const char* model, float frame) {
  TrackDesc t;
  t.model = model;
  KeyframeDesc k;
  k.frame = frame;
  KeyDesc key;
  key.i0 = 3;
  k.keys = {key};
  t.keyframes = {k};
  return t;
}

TEST_F(TrackFactory, SubTracksAreBuiltAfterTheirParentAndListedInReverse) {
  TrackDesc group;
  group.model = "GroupTrack";
  group.name = "stage";
  group.subType = 14;
  group.traits = 1;
  group.creationFlag = 1;
  group.subTracks = {Leaf("GraphicTrack", 2), Leaf("InstanceTrack", 4)};
  bool consumed = false;
  CSequenceBaseTrack* g = Read(group, &consumed);
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(consumed);
  EXPECT_EQ(g->type, kTrackGroup);
  EXPECT_EQ(g->name, std::optional<std::string>("stage"));
  EXPECT_EQ(g->parameterKind, 14);
  EXPECT_EQ(g->traits, 1);
  EXPECT_TRUE(g->creationFlag);
  CSequenceBaseTrack* first = g->firstChild;
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first->next, nullptr);
  CSequenceBaseTrack* second = first->next;
  // Record order A (graphic), B (instance); the list holds B, A.
  EXPECT_EQ(first->type, kTrackInstance);
  EXPECT_EQ(second->type, kTrackGraphic);
  // Ids grow in the order tracks are built: group, graphic, instance. The child list runs the
  // other way, as each new child goes to the front.
  EXPECT_LT(g->id, second->id);
  EXPECT_LT(second->id, first->id);
  EXPECT_EQ(first->parent, g);
  EXPECT_EQ(second->store->GetKeyframeCount(), 1);
}

TEST_F(TrackFactory, TagsOfUnknownKindsCarryNoDataAndLinksReadTheirId) {
  TrackDesc t = Leaf("GraphicTrack", 0);
  // The link comes last, so its 42 arrives intact only if the two tags before it took exactly
  // their own bytes. Three tags are written and two are kept.
  t.tags = {{1, 0}, {7, 0}, {0, 42}};
  bool consumed = false;
  CSequenceBaseTrack* track = Read(t, &consumed);
  ASSERT_NE(track, nullptr);
  EXPECT_TRUE(consumed);
  EXPECT_TRUE(track->HasTag(kTagInvisible));
  EXPECT_FALSE(track->HasTag(kTagDisable));
  ASSERT_TRUE(track->HasTag(kTagLink));
  EXPECT_EQ(static_cast<TagLink*>(track->tags.at(kTagLink).get())->linkedId, 42);
  EXPECT_EQ(track->tags.size(), 2u);
}

TEST_F(TrackFactory, RealKeysNameTheirCurveByOwnCurveEntry) {
  TrackDesc t;
  t.model = "RealTrack";
  CurveDesc curve;
  curve.channels = {CurveChannelDesc{std::nullopt, 0, 16, {{0, 0}, {1, 5}}}};
  // Only the third entry yields a curve, so the track owns one curve although the record has three
  // entries. Keys still count by entry: index 2 means the third entry, not a position in
  // ownCurves.
  t.ownCurves = {OwnCurveDesc{std::nullopt, std::nullopt}, OwnCurveDesc{std::nullopt, "NotACurve"},
                 OwnCurveDesc{curve, std::nullopt}};
  KeyframeDesc k;
  KeyDesc key;
  key.curveIndex = 2;
  k.keys = {key};
  KeyframeDesc k2;
  k2.frame = 5;
  KeyDesc plain;
  plain.curveIndex = 1;  // an entry without a curve: the index stays as read
  k2.keys = {plain};
  t.keyframes = {k, k2};
  bool consumed = false;
  CSequenceBaseTrack* track = Read(t, &consumed);
  ASSERT_NE(track, nullptr);
  EXPECT_TRUE(consumed);
  ASSERT_EQ(track->ownCurves.size(), 1u);
  const int32_t id = track->ownCurves[0]->id;
  EXPECT_GE(id, 0);
  EXPECT_EQ(AnimCurveManager::Get(id), track->ownCurves[0]);
  auto* first = static_cast<CRealTrackKey*>(track->store->keyframes[0]->channels.at(0));
  auto* second = static_cast<CRealTrackKey*>(track->store->keyframes[1]->channels.at(0));
  // Index 2 was replaced by the id the curve was registered under, while index 1 had no curve to
  // resolve to and stays 1.
  EXPECT_EQ(first->curveRef.curveId, id);
  EXPECT_EQ(second->curveRef.curveId, 1);
}

TEST_F(TrackFactory, AnUnknownModelRejectsTheSequenceAndNamesTheModel) {
  TrackDesc bad;
  bad.model = "HoloTrack";
  EXPECT_EQ(Read(bad), nullptr);
  EXPECT_TRUE(log.Has("\"VDHoloTrack\" names no track class"));

  SequenceDesc s;
  s.name = "broken";
  TrackDesc group;
  group.model = "GroupTrack";
  // The bad track sits one level down, so its failure has to pass up through the group to reject
  // the sequence.
  group.subTracks = {bad};
  s.tracks = {group};
  Packed p = Pack([&](DataFile& f) { Chunk_AddSequences(f, {s}); });
  // The chunk itself still loads; only the sequence holding the bad track is missing afterwards.
  ASSERT_TRUE(Sequence_LoadChunk(p.Chunk("SEQN")));
  EXPECT_FALSE(Sequence_Exists(0));
}

TEST_F(TrackFactory, NestingPastTheCapStopsWithoutExhaustingTheStack) {
  TrackDesc deep;
  deep.model = "GroupTrack";
  // Each pass wraps the chain in one more group, giving kTrackMaxNesting + 3 groups in all, which
  // is past the cap.
  for (int32_t i = 0; i < kTrackMaxNesting + 2; ++i) {
    TrackDesc outer;
    outer.model = "GroupTrack";
    outer.subTracks = {deep};
    deep = outer;
  }
  EXPECT_EQ(Read(deep), nullptr);
  EXPECT_TRUE(log.Has("nested more than"));
}

TEST_F(TrackFactory, TrackNamesSelectParameterKinds) {
  const struct {
    const char* name;
    int32_t kind;
  } cases[] = {
      {"Image_Blend", 10}, {"image_angle", 8}, {"ROTATION", 8}, {"position", 14}, {"frame_size", 20},
      {"frameSize", 20},   {"texteffect_glowEnd", 27},          {"audioEffect_tremolo", 45},
      {"audioeffect_bus", 34}, {"positions", 0}, {"", 0},       {nullptr, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Track_ParameterKindFromName(c.name), c.kind) << (c.name ? c.name : "(null)");
  }
}

}  // namespace
