// Reading ACRV, SEQN and keyframe sections written by the packer.
#include <cstring>

#include "packer/data_file.h"
#include "packer/sequence_chunk.h"
#include "packed_chunk.h"
#include "sequence_fixture.h"
#include "sequences/anim_curve.h"
#include "sequences/sequence.h"
#include "sequences/sequence_chunk.h"
#include "support/capture_console.h"

namespace {

using namespace packer;
using seqtest::Pack;
using seqtest::Packed;

// Captures the console for the whole test, so that messages from the loaders can be checked. The
// log is a member and dies with the fixture, so TearDown puts the previous console back first. It
// then empties the global tables that the chunks were loaded into.
class SequenceChunks : public SequenceTest {
 protected:
  void SetUp() override {
    SequenceTest::SetUp();
    previous = g_pDebugConsole;
    g_pDebugConsole = &log;
  }
  void TearDown() override {
    g_pDebugConsole = previous;
    SequenceManager::Shutdown();
    AnimCurveManager::Shutdown();
  }
  CaptureConsole log;
  tagIConsole* previous = nullptr;
};

// The second point runs 1, -1, -2, -3, -4, -5, so all its fields differ and two swapped ones would
// show. The second channel has neither name nor points, to cover the optional parts. A null name
// gives a nameless curve, as used for the curves embedded in keys.
CurveDesc SmallCurve(const char* name) {
  CurveDesc c;
  if (name != nullptr) c.name = name;
  CurveChannelDesc ch;
  ch.name = "x";
  ch.type = 2;
  ch.iterations = 5;
  ch.points = {{0, 1, 2, 3, 4, 5}, {1, -1, -2, -3, -4, -5}};
  c.channels = {ch, CurveChannelDesc{std::nullopt, 1, 7, {}}};
  return c;
}

// Checks a curve built by SmallCurve, wherever it was read from. The ASSERTs leave only this
// helper, not the calling test, so a caller continues after a failure here.
void ExpectSmallCurve(const CAnimCurve* c) {
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->channels.size(), 2u);
  const CAnimCurveChannel* ch = c->channels[0];
  EXPECT_EQ(ch->name, std::optional<std::string>("x"));
  EXPECT_EQ(ch->type, 2);
  EXPECT_EQ(ch->iterations, 5);
  ASSERT_EQ(ch->points.size(), 2u);
  const CCurvePoint* p = ch->points[1];
  EXPECT_EQ(p->posx, 1);
  EXPECT_EQ(p->value, -1);
  EXPECT_EQ(p->inX, -2);
  EXPECT_EQ(p->inY, -3);
  EXPECT_EQ(p->outX, -4);
  EXPECT_EQ(p->outY, -5);
  EXPECT_FALSE(c->channels[1]->name.has_value());
  EXPECT_EQ(c->channels[1]->iterations, 7);
  EXPECT_TRUE(c->channels[1]->points.empty());
}

TEST_F(SequenceChunks, CurveChunkFillsItsSlotsAndLeavesGapsEmpty) {
  // An absent curve still takes up a slot. Slot 1 stays empty, "bounce" keeps index 2, and the
  // capacity is 3, not 2. Other data refers to curves by these indices, so closing the gap would
  // shift them.
  CurveDesc gap;
  gap.present = false;
  Packed p = Pack([&](DataFile& f) { Chunk_AddAnimCurves(f, {SmallCurve("wave"), gap, SmallCurve("bounce")}); });
  ASSERT_TRUE(AnimCurve_LoadChunk(p.Chunk("ACRV")));
  EXPECT_EQ(AnimCurveManager::Capacity(), 3);
  EXPECT_FALSE(AnimCurveManager::Exists(1));
  ExpectSmallCurve(AnimCurveManager::Get(2));
  EXPECT_EQ(AnimCurveManager::Get(2)->id, 2);
  EXPECT_TRUE(AnimCurveManager::Get(2)->asset);
  EXPECT_EQ(AnimCurveManager::FindByName("wave"), 0);
  EXPECT_EQ(AnimCurveManager::FindByName("bounce"), 2);
}

// One track's keyframe section, written alone and read into a fresh track.
CSequenceBaseTrack* ReadSection(int32_t type, const TrackDesc& t, bool* ok) {
  Packed p = Pack([&](DataFile& f) {
    // The lambda captures by value, so the writer works on its own copies of the type and the
    // track description.
    f.AddCustomChunk("SEQN", [=](Emitter& out) {
      out.U8(0);  // the section aligns itself
      Sequence_WriteKeyframeSection(out, type, t);
    });
  });
  CSequenceBaseTrack* track = Track_Create(type);
  ChunkView view = p.Chunk("SEQN");
  // The reader starts on the single lead byte, which puts the section at an unaligned position.
  // After skipping it the section must be read to its exact end: bytes left over count as a
  // failure, even if every keyframe was read.
  ByteReader r = view.Reader();
  r.U8();
  *ok = Sequence_ReadKeyframeSection(track, r) && r.Left() == 0;
  return track;
}

// Wraps a key in a keyframe of length 3, at frame 2 unless told otherwise. Stretch and the other
// settings keep their defaults.
KeyframeDesc OneKey(KeyDesc key, float frame = 2) {
  KeyframeDesc k;
  k.frame = frame;
  k.length = 3;
  k.keys = {key};
  return k;
}

TEST_F(SequenceChunks, KeyframeSectionsOfEveryTypeReadBackFieldByField) {
  // Channel 4 is used so that a reader that numbered the channels from 0, instead of reading them,
  // would be noticed.
  KeyDesc base;
  base.channel = 4;
  // Copies the base key and applies one change, so each row below states only the fields that
  // matter to its type.
  auto with = [&](auto change) {
    KeyDesc k = base;
    change(k);
    return k;
  };
  // The check casts to the key class that belongs to the type, so type and check in a row have to
  // be changed together.
  struct Case {
    int32_t type;
    KeyDesc key;
    std::function<void(const CTrackKeyBase*)> check;
  };
  // The two rows of type 5 show that bits above the low byte do not count: 256 is 0x100 with a low
  // byte of 0 and reads as false, while 0x101 has a low byte of 1 and reads as true.
  const Case cases[] = {
      {1, with([](KeyDesc& k) { k.i0 = 12; }),
       [](const CTrackKeyBase* k) { EXPECT_EQ(static_cast<const CGraphicTrackKey*>(k)->spriteIndex, 12); }},
      {2, with([](KeyDesc& k) { k.i0 = 3, k.i1 = 4, k.i2 = 1; }),
       [](const CTrackKeyBase* k) {
         auto* a = static_cast<const CAudioTrackKey*>(k);
         EXPECT_EQ(a->soundIndex, 3);
         EXPECT_EQ(a->emitterIndex, 4);
         EXPECT_EQ(a->playbackMode, 1);
       }},
      {3, with([](KeyDesc& k) { k.value = 2.5f, k.curveIndex = 9; }),
       [](const CTrackKeyBase* k) {
         auto* r = static_cast<const CRealTrackKey*>(k);
         EXPECT_EQ(r->value, 2.5f);
         EXPECT_EQ(r->curveRef.curveId, 9);
         // Without an embedded curve the key keeps only the id. The pointer stays null after
         // reading, even though the id is set.
         EXPECT_EQ(r->curveRef.embedded, 0);
         EXPECT_EQ(r->curveRef.curve, nullptr);
       }},
      {4, with([](KeyDesc& k) { k.colour = 0x80FF2010u, k.curve = SmallCurve(nullptr), k.curveIndex = 2; }),
       [](const CTrackKeyBase* k) {
         auto* c = static_cast<const CColorTrackKey*>(k);
         EXPECT_EQ(c->colour, 0x80FF2010u);
         // This key has both an embedded curve and a curve index, and both must survive the
         // reading.
         EXPECT_EQ(c->curveRef.embedded, 1);
         EXPECT_EQ(c->curveRef.curveId, 2);
         ExpectSmallCurve(c->curveRef.curve);
         EXPECT_EQ(c->curveRef.curve->id, -1);  // embedded curves stay out of the table
       }},
      {5, with([](KeyDesc& k) { k.i0 = 256; }),
       [](const CTrackKeyBase* k) { EXPECT_FALSE(static_cast<const CBoolTrackKey*>(k)->value); }},
      {5, with([](KeyDesc& k) { k.i0 = 0x101; }),
       [](const CTrackKeyBase* k) { EXPECT_TRUE(static_cast<const CBoolTrackKey*>(k)->value); }},
      {6, with([](KeyDesc& k) { k.text = "hello"; }),
       [](const CTrackKeyBase* k) {
         EXPECT_EQ(static_cast<const CStringTrackKey*>(k)->value, std::optional<std::string>("hello"));
       }},
      {7, with([](KeyDesc& k) { k.i0 = 5; }),
       [](const CTrackKeyBase* k) { EXPECT_EQ(static_cast<const CSequenceTrackKey*>(k)->sequenceId, 5); }},
      {13, with([](KeyDesc& k) { k.i0 = 6; }),
       [](const CTrackKeyBase* k) { EXPECT_EQ(static_cast<const CSpriteFramesTrackKey*>(k)->imageIndex, 6); }},
      {14, with([](KeyDesc& k) { k.i0 = 7; }),
       [](const CTrackKeyBase* k) { EXPECT_EQ(static_cast<const CInstanceTrackKey*>(k)->objectIndex, 7); }},
      {17, with([](KeyDesc& k) { k.text = "line", k.wrap = 2, k.alignment = 0x0201, k.fontIndex = 3, k.wrapMode = 1, k.origin = 4; }),
       [](const CTrackKeyBase* k) {
         auto* t = static_cast<const CTextTrackKey*>(k);
         EXPECT_EQ(t->text, std::optional<std::string>("line"));
         EXPECT_FALSE(t->wrap);  // only exactly 1 wraps
         // The two bytes differ, so reading them in the wrong order would give 0x0102.
         EXPECT_EQ(t->alignment, 0x0201);
         EXPECT_EQ(t->fontIndex, 3);
         EXPECT_EQ(t->wrapMode, 1);
         EXPECT_EQ(t->origin, 4);
       }},
      {17, with([](KeyDesc& k) { k.wrap = 1; }),
       [](const CTrackKeyBase* k) {
         EXPECT_TRUE(static_cast<const CTextTrackKey*>(k)->wrap);
         EXPECT_FALSE(static_cast<const CTextTrackKey*>(k)->text.has_value());
       }},
      {18, with([](KeyDesc& k) { k.i0 = 8; }),
       [](const CTrackKeyBase* k) { EXPECT_EQ(static_cast<const CParticleTrackKey*>(k)->particleSystemIndex, 8); }},
      {19, with([](KeyDesc& k) { k.value = -1.5f, k.curve = SmallCurve(nullptr); }),
       [](const CTrackKeyBase* k) {
         auto* a = static_cast<const CAudioEffectTrackKey*>(k);
         // Checked together with an embedded curve, so that the value and the curve behind it are
         // both read at the right place.
         EXPECT_EQ(a->value, -1.5f);
         ExpectSmallCurve(a->curveRef.curve);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    TrackDesc t;
    t.interpolation = 1;
    KeyframeDesc k = OneKey(c.key);
    // Stretch is set while disabled is left off. The two flags then differ, and a reader that
    // mixed them up fails the checks below.
    k.stretch = 1;
    t.keyframes = {k};
    bool ok = false;
    CSequenceBaseTrack* track = ReadSection(c.type, t, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(track->store->GetKeyframeCount(), 1);
    const Keyframe* kf = track->store->keyframes[0];
    EXPECT_EQ(kf->frame, 2);
    EXPECT_EQ(kf->length, 3);
    EXPECT_TRUE(kf->stretch);
    EXPECT_FALSE(kf->disabled);
    ASSERT_EQ(kf->channels.size(), 1u);
    // The key is found under its channel number in the map and also carries that number itself;
    // the two have to agree.
    const CTrackKeyBase* key = kf->channels.at(4);
    EXPECT_EQ(key->channel, 4);
    c.check(key);
    // Only these three types are parameter tracks with an interpolation setting. The cast would be
    // wrong for the other tracks, so the condition must stay in step with the table above.
    if (c.type == 3 || c.type == 4 || c.type == 19) {
      EXPECT_EQ(static_cast<CSequenceParameterTrack*>(track)->interpolation, 1);
    }
  }
}

TEST_F(SequenceChunks, KeyframeSectionEdgeCases) {
  bool ok = false;
  // Interpolation and no keyframes.
  TrackDesc empty;
  // The interpolation value belongs to the track and not to a keyframe, so it has to be read even
  // if no keyframe follows.
  empty.interpolation = 1;
  CSequenceBaseTrack* real = ReadSection(3, empty, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(static_cast<CSequenceParameterTrack*>(real)->interpolation, 1);
  EXPECT_EQ(real->store->GetKeyframeCount(), 0);
  // A repeated channel keeps the later key; a repeated frame keeps the first
  // keyframe; a keyframe without channels is kept with an empty map.
  TrackDesc t;
  KeyDesc a, b;
  // Both keys go on channel 1 of the same keyframe, with 10 written first and 20 second. The map
  // ends up with one entry, and that holds 20.
  a.channel = b.channel = 1;
  a.i0 = 10;
  b.i0 = 20;
  KeyframeDesc first = OneKey(a, 0);
  first.keys.push_back(b);
  KeyDesc c;
  c.i0 = 30;
  // This keyframe sits on frame 0 like the first one, so its key with 30 must not appear. Three
  // keyframes are written and two remain.
  KeyframeDesc again = OneKey(c, 0);
  KeyframeDesc bare;
  bare.frame = 5;
  t.keyframes = {first, again, bare};
  CSequenceBaseTrack* graphic = ReadSection(1, t, &ok);
  EXPECT_TRUE(ok);
  ASSERT_EQ(graphic->store->GetKeyframeCount(), 2);
  ASSERT_EQ(graphic->store->keyframes[0]->channels.size(), 1u);
  EXPECT_EQ(static_cast<const CGraphicTrackKey*>(graphic->store->keyframes[0]->channels.at(1))->spriteIndex, 20);
  EXPECT_TRUE(graphic->store->keyframes[1]->channels.empty());
}

TEST_F(SequenceChunks, LinkedTrackSectionGoesIntoTheTargetsStore) {
  CSequenceBaseTrack* target = Track_Create(1);
  TrackDesc t;
  KeyDesc k;
  t.keyframes = {OneKey(k)};
  Packed p = Pack([&](DataFile& f) { f.AddCustomChunk("SEQN", [=](Emitter& out) { Sequence_WriteKeyframeSection(out, 1, t); }); });
  CSequenceBaseTrack* linked = Track_Create(1);
  // The link names its target by id. The reader has to resolve it and put the keyframes in the
  // target's store, so the linked track's own store stays empty.
  linked->SetTag(std::make_unique<TagLink>(target->id));
  ByteReader r = p.Chunk("SEQN").Reader();
  ASSERT_TRUE(Sequence_ReadKeyframeSection(linked, r));
  EXPECT_EQ(target->store->GetKeyframeCount(), 1);
  EXPECT_EQ(linked->store->GetKeyframeCount(), 0);
}

// A sequence with a distinct value in nearly every field, plus message, event function and moment
// entries picked for their edge cases. It is used both for the field by field test and as the
// undamaged input of the damage test.
SequenceDesc FullSequence() {
  SequenceDesc s;
  s.name = "intro";
  s.playbackMode = 2;
  s.playbackSpeed = 12.5f;
  s.playbackSpeedType = 1;
  s.length = 60;
  s.xorigin = -3;
  s.yorigin = 7;
  s.volume = 0.5f;
  s.width = 320;
  s.height = 200;
  // Length 5 and the disabled flag are given here; only the flag survives loading. The second
  // entry on channel 0 replaces the first. This keyframe is written before the one at 59.9
  // although it is later in time, so the loaded order shows that the store sorts by frame.
  MessageKeyframeDesc m1{59.9999f, 5, 0, 1, {{0, {"go", std::nullopt}}, {0, {"replaced"}}}};
  MessageKeyframeDesc m2{59.9f, 0, 0, 0, {{2, {"a", "b"}}}};
  MessageKeyframeDesc repeat{59.9f, 0, 0, 0, {{1, {"dropped"}}}};
  s.messages = {m1, m2, repeat};
  // Four entries are written, but only the two with a real name count. The name belongs to no
  // known function, so even those two bind nothing.
  s.eventFunctions = {{3, "seq_step"}, {-1, "seq_step"}, {0, ""}, {1, std::nullopt}};
  // The first moment entry has a count of 3 but a single name, and the second has a count of 0 and
  // no name. The second is read correctly only if the reader does not expect three names in the
  // first.
  MomentKeyframeDesc mo{10, 4, 0, 0, {{0, 3, "seq_moment"}, {1, 0, std::nullopt}}};
  s.moments = {mo};
  return s;
}

TEST_F(SequenceChunks, SequenceRecordsReadBackFieldByField) {
  SequenceDesc gap;
  gap.present = false;
  SequenceDesc withTracks;
  withTracks.name = "tracked";
  TrackDesc group;
  group.model = "GroupTrack";
  withTracks.tracks = {group};
  Packed p = Pack([&](DataFile& f) { Chunk_AddSequences(f, {FullSequence(), gap, withTracks}); });
  ASSERT_TRUE(Sequence_LoadChunk(p.Chunk("SEQN")));
  EXPECT_EQ(SequenceManager::Capacity(), 3);
  EXPECT_FALSE(Sequence_Exists(1));
  ASSERT_TRUE(Sequence_Exists(2));
  // The nested track record is reached through the third sequence, after a gap, so its offsets are
  // tested away from the start of the chunk.
  EXPECT_EQ(SequenceManager::GetSequence(2)->TrackCount(), 1);
  std::vector<int32_t> ids;
  Sequence_ListIndices(ids);
  // The listing skips the empty slot and keeps the original indices.
  EXPECT_EQ(ids, (std::vector<int32_t>{0, 2}));
  CSequence* s = SequenceManager::GetSequence(0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->id, 0);
  EXPECT_TRUE(s->asset);
  EXPECT_EQ(s->name, std::optional<std::string>("intro"));
  EXPECT_EQ(s->playbackMode, 2);
  EXPECT_EQ(s->playbackSpeed, 12.5f);
  EXPECT_EQ(s->playbackSpeedType, 1);
  EXPECT_EQ(s->length, 60);
  EXPECT_EQ(s->xorigin, -3);
  EXPECT_EQ(s->yorigin, 7);
  EXPECT_EQ(s->volume, 0.5f);
  EXPECT_EQ(s->width, 320);
  EXPECT_EQ(s->height, 200);
  EXPECT_EQ(Sequence_FindByName("intro"), 0);
  // Names are compared with case, and a name that is not found gives -1.
  EXPECT_EQ(Sequence_FindByName("Intro"), -1);
  // Message lane: 59.9999 snaps to 60, 59.9 stays, the repeated 59.9 is dropped,
  // lengths are forced to 0 and the later of two equal channels wins.
  ASSERT_EQ(s->messageEvents->GetKeyframeCount(), 2);
  const Keyframe* k0 = s->messageEvents->keyframes[0];
  const Keyframe* k1 = s->messageEvents->keyframes[1];
  EXPECT_EQ(k0->frame, 59.9f);
  EXPECT_EQ(k1->frame, 60);
  EXPECT_EQ(k1->length, 0);
  EXPECT_TRUE(k1->disabled);
  // One event and not two: the later entry replaces the earlier one as a whole, and its events are
  // not appended.
  const auto* replaced = static_cast<const CMessageEventKey*>(k1->channels.at(0));
  ASSERT_EQ(replaced->events.size(), 1u);
  EXPECT_EQ(replaced->events[0], std::optional<std::string>("replaced"));
  const auto* two = static_cast<const CMessageEventKey*>(k0->channels.at(2));
  ASSERT_EQ(two->events.size(), 2u);
  EXPECT_EQ(two->events[1], std::optional<std::string>("b"));
  // Event functions: the empty and missing names are not counted; unknown
  // names bind nothing.
  EXPECT_EQ(s->eventFunctionCount, 2);
  // The count is taken from the names and the map from the functions found, so the two may differ,
  // as they do here.
  EXPECT_TRUE(s->eventFunctions.empty());
  // Moments: a count of 3 carries one name and the next channel follows it.
  ASSERT_EQ(s->moments->GetKeyframeCount(), 1);
  const Keyframe* mo = s->moments->keyframes[0];
  EXPECT_EQ(mo->length, 0);
  ASSERT_EQ(mo->channels.size(), 2u);
  EXPECT_EQ(static_cast<const CMomentEventKey*>(mo->channels.at(0))->eventName,
            std::optional<std::string>("seq_moment"));
  EXPECT_FALSE(static_cast<const CMomentEventKey*>(mo->channels.at(1))->eventName.has_value());
  // Preparation frees the names; an unknown one leaves "event" at -1.
  EXPECT_TRUE(Sequence_PrepareAll());
  // The keyframe pointer was taken before the preparation and is used again after it: keys are
  // prepared in place and not rebuilt.
  const auto* moment = static_cast<const CMomentEventKey*>(mo->channels.at(0));
  EXPECT_FALSE(moment->eventName.has_value());
  EXPECT_EQ(moment->FindMember("event")->real, -1.0);
}

// Every word of the chunk body pushed to values that lead outside the image:
// the reader never reads outside it (the address sanitizer watches), and a
// slot it cannot read stays empty.
void DamageEveryWord(Packed& p, const char* tag, bool (*load)(const ChunkView&), std::function<void()> afterEach) {
  ChunkView view = p.Chunk(tag);
  // The values aim at different mistakes. 0xFFFFFFFF is -1 when read as signed, and 0x7FFFFFFF is
  // the largest signed value. imageSize is the first offset past the end, and imageSize - 2 starts
  // inside but leaves only two bytes for a four-byte read. 0x40000000 as a count of four-byte
  // entries wraps to 0 in 32 bits.
  const uint32_t bad[] = {0x7FFFFFFFu, 0xFFFFFFFFu, view.imageSize, view.imageSize - 2, 0x40000000u, 100000u};
  // Walks whole words only; the bound keeps the last write inside the body. The cost is six loads
  // per word, so a larger test chunk makes this loop slower.
  for (uint32_t at = 0; at + 4 <= view.size; at += 4) {
    uint32_t original;
    std::memcpy(&original, view.body + at, 4);
    for (uint32_t v : bad) {
      // Every round starts from the intact image, so exactly one word is damaged at a time.
      std::vector<uint8_t> copy = p.image;
      // Size the copy exactly so that the sanitizer sees every read past its end.
      std::unique_ptr<uint8_t[]> image(new uint8_t[copy.size()]);
      std::memcpy(image.get(), copy.data(), copy.size());
      // The view's pointers lead into the packed image, so the same place in the copy is found
      // through the body's offset.
      std::memcpy(image.get() + view.Offset() + at, &v, 4);
      ChunkView damaged{view.tag, image.get() + view.Offset(), view.size, image.get(), view.imageSize};
      // The return value is ignored, because either outcome may be right: a bad value in a plain
      // field can still load, while one in an offset or a count may be refused.
      load(damaged);
      // Empties the table, so that what one round loaded cannot affect the next.
      afterEach();
    }
  }
}

TEST_F(SequenceChunks, DamagedRecordsAreRefusedWithoutReadingOutsideTheImage) {
  CurveDesc gap;
  gap.present = false;
  Packed curves = Pack([&](DataFile& f) { Chunk_AddAnimCurves(f, {SmallCurve("wave"), gap}); });
  DamageEveryWord(curves, "ACRV", AnimCurve_LoadChunk, [] { AnimCurveManager::Shutdown(); });
  Packed seqs = Pack([&](DataFile& f) { Chunk_AddSequences(f, {FullSequence()}); });
  DamageEveryWord(seqs, "SEQN", Sequence_LoadChunk, [] { SequenceManager::Shutdown(); });

  // A record offset past the image leaves that slot empty with a line; the
  // other slots load.
  Packed two = Pack([&](DataFile& f) { Chunk_AddSequences(f, {FullSequence(), FullSequence()}); });
  ChunkView view = two.Chunk("SEQN");
  // 16 bytes beyond the end, so not even the first byte of the record lies in the image.
  const uint32_t past = view.imageSize + 16;
  // The word at body + 4 is the slot count and the record offsets begin at body + 8, so this
  // overwrites the offset of slot 0. The write goes into the packed image itself and therefore
  // also applies to the second load below.
  std::memcpy(view.body + 8, &past, 4);
  // One damaged record does not fail the chunk: the loader reports success, names the slot on the
  // console and goes on to the next one.
  ASSERT_TRUE(Sequence_LoadChunk(view));
  EXPECT_FALSE(Sequence_Exists(0));
  EXPECT_TRUE(Sequence_Exists(1));
  EXPECT_TRUE(log.Has("Sequence 0 is damaged"));
  // A count past the end of the table itself refuses the chunk.
  const uint32_t huge = 0x10000000u;
  // With four bytes per offset, 0x10000000 slots would need a table of 0x40000000 bytes, far more
  // than the chunk has. No slot can be relied on then, so the load as a whole returns false.
  std::memcpy(view.body + 4, &huge, 4);
  EXPECT_FALSE(Sequence_LoadChunk(view));
}

}  // namespace
