// The "Sequence" view's properties and the value resolvers.
#include "core/array.h"
#include "core/exception.h"
#include "core/object_runtime.h"
#include "core/gc.h"
#include "sequence_fixture.h"
#include "sequences/anim_curve.h"
#include "sequences/sequence.h"
#include "support/capture_console.h"

namespace {

// Passed as the index, this asks for the property as a whole. Any other index, including 0, is
// treated as an access to one entry, which a scalar property refuses with an error.
constexpr int64_t kWhole = kArrayWholeValue;  // what the runtime passes for a plain access

// Scans the rows by name. A name that is not found records a test failure and still returns the
// first row, because a reference must be returned, so the calling test carries on against the
// wrong property.
const NativePropertyRow& Row(const char* name) {
  int32_t n = 0;
  const NativePropertyRow* rows = nullptr;
  rows = Sequence_ViewRows(&n);
  for (int32_t i = 0; i < n; ++i) {
    if (std::string(rows[i].name) == name) return rows[i];
  }
  ADD_FAILURE() << name;
  return rows[0];
}

RValue Number(double d) {
  RValue v{};
  RValue_SetReal(&v, d);
  return v;
}
RValue Obj(QZObjectBase* o) {
  RValue v{};
  RValue_SetObject(&v, o);
  return v;
}

// Gives "?" when the exception carries no object or no "message" member, so a malformed exception
// can't be mistaken for the "" that the callers return for no error.
std::string Message(const QZVDKException& e) {
  const RValue* m = e.value.obj != nullptr ? e.value.obj->FindMember("message") : nullptr;
  return m != nullptr ? RValue_GetStringOrEmpty(m) : "?";
}

// Runs a setter and gives the error text it raised ("" for none).
std::string SetAndCatch(const char* property, CSequence* s, const RValue& v, int64_t index = kWhole) {
  try {
    // Declared inside the try block, so the scope is already destroyed when the handler below
    // reads the exception.
    JSTryScope scope(nullptr, nullptr);
    Row(property).setter(s, &v, index);
  } catch (const QZVDKException& e) {
    return Message(e);
  }
  return "";
}
// The getter's counterpart of SetAndCatch: the value goes to out and the return is only the error
// text. A caller that ignores the return has to check out itself.
std::string GetAndCatch(const char* property, CSequence* s, RValue* out, int64_t index = kWhole) {
  try {
    JSTryScope scope(nullptr, nullptr);
    Row(property).getter(s, out, index);
  } catch (const QZVDKException& e) {
    return Message(e);
  }
  return "";
}

// Swaps the global debug console for a capturing one, so tests can check writes that are refused
// with a console line instead of an exception.
class SequenceView : public SequenceTest {
 protected:
  void SetUp() override {
    SequenceTest::SetUp();
    previous = g_pDebugConsole;
    g_pDebugConsole = &log;
  }
  void TearDown() override {
    // The global pointer is put back here, before the log member it points to is destroyed with
    // the fixture.
    g_pDebugConsole = previous;
    SequenceManager::Shutdown();
  }
  CaptureConsole log;
  tagIConsole* previous = nullptr;
};

TEST_F(SequenceView, ScalarWritesFollowTheirRules) {
  CSequence* s = new CSequence();
  struct Case {
    const char* property;
    double value;
    // A pointer to member lets one loop check different float fields. The wanted values, such as
    // 0.25 and 4.5, are exact in binary, so they can be compared with EXPECT_EQ.
    float CSequence::*field;
    float want;
  };
  const Case floats[] = {
      {"length", -5, &CSequence::length, 0},           {"length", 12, &CSequence::length, 12},
      {"volume", -1, &CSequence::volume, 0},           {"volume", 0, &CSequence::volume, 0},
      {"volume", 0.25, &CSequence::volume, 0.25f},     {"playbackSpeed", -30, &CSequence::playbackSpeed, -30},
      {"xorigin", 4.5, &CSequence::xorigin, 4.5f},
  };
  for (const Case& c : floats) {
    EXPECT_EQ(SetAndCatch(c.property, s, Number(c.value)), "") << c.property;
    EXPECT_EQ(s->*c.field, c.want) << c.property << " " << c.value;
  }
  EXPECT_EQ(SetAndCatch("loopmode", s, Number(2)), "");
  EXPECT_EQ(s->playbackMode, 2);
  // Both values lie just outside the accepted modes. The write raises no error and the mode stays
  // at the 2 set above; the only sign of the refusal is the console line.
  for (double bad : {3.0, -1.0}) {
    EXPECT_EQ(SetAndCatch("loopmode", s, Number(bad)), "");
    EXPECT_EQ(s->playbackMode, 2);
  }
  EXPECT_TRUE(log.Has("Trying to set loopmode property of sequence to out-of-bounds value 3.000000\n"));
  EXPECT_TRUE(log.Has("Trying to set loopmode property of sequence to out-of-bounds value -1.000000\n"));
  EXPECT_EQ(SetAndCatch("playbackSpeedType", s, Number(2)), "");
  EXPECT_EQ(s->playbackSpeedType, 0);
  EXPECT_TRUE(log.Has("Trying to set playbackSpeedType property of sequence to out-of-bounds value 2.000000\n"));
  // The value is fine here but the index is 0 instead of kWhole, and that alone raises the error.
  EXPECT_EQ(SetAndCatch("volume", s, Number(1), 0), "trying to index a property which is not an array");
}

TEST_F(SequenceView, TrackListReadsWritesAndReplaces) {
  CSequence* s = new CSequence();
  RValue out{};
  // Reading past the end raises an error, and the message gives the current count, which is 0 for
  // a new sequence.
  EXPECT_EQ(GetAndCatch("tracks", s, &out, 0), "trying to access index 0 from an array with 0 elements");
  CSequenceBaseTrack* a = Track_Create(kTrackGroup);
  CSequenceBaseTrack* b = Track_Create(kTrackGroup);
  CSequenceBaseTrack* c = Track_Create(kTrackGroup);
  QZObjectBase* list[] = {a, b, c};
  RValue arr{};
  SequenceView_MakeObjectArray(&arr, 3, list);
  EXPECT_EQ(SetAndCatch("tracks", s, arr), "");
  GetAndCatch("tracks", s, &out);
  ASSERT_EQ(out.kind & kKindWordMask, kValueArray);
  ASSERT_EQ(out.arr->length, 3);
  EXPECT_EQ(out.arr->items[0].obj, a);
  EXPECT_EQ(out.arr->items[2].obj, c);
  // Replacing entry 1 with a track of another sequence moves it here.
  CSequence* other = new CSequence();
  CSequenceBaseTrack* d = Track_Create(kTrackGroup);
  other->AddTrack(d, true);
  // The list a, b, c becomes a, d, c: b is released with no parent, and d is first taken out of
  // the other sequence, which is left empty.
  EXPECT_EQ(SetAndCatch("tracks", s, Obj(d), 1), "");
  EXPECT_EQ(a->next, d);
  EXPECT_EQ(d->next, c);
  EXPECT_EQ(c->prev, d);
  EXPECT_EQ(d->parent, s);
  EXPECT_EQ(b->parent, nullptr);
  EXPECT_EQ(other->firstTrack, nullptr);
  // The same track at its own index changes nothing.
  EXPECT_EQ(SetAndCatch("tracks", s, Obj(d), 1), "");
  EXPECT_EQ(s->TrackCount(), 3);
  // Index 3 equals the count, so this appends the b released earlier and gives a, d, c, b. A
  // larger index would leave a gap and is refused, as the write at 9 shows.
  EXPECT_EQ(SetAndCatch("tracks", s, Obj(b), 3), "");
  EXPECT_EQ(s->lastTrack, b);
  EXPECT_EQ(SetAndCatch("tracks", s, Obj(b), 9),
            "Array index 9 passed to tracks property is invalid\nYou can only overwrite an existing entry or add a new "
            "one just following the existing entries");
  EXPECT_EQ(SetAndCatch("tracks", s, Number(1), 0), "Parameter passed to tracks property is not a track");
  // A whole-list write detaches the tracks it drops.
  QZObjectBase* one[] = {c};
  // From a, d, c, b only c is kept. Its old links have to be cleared as well as those of the
  // dropped tracks, or c would still lead on to b.
  SequenceView_MakeObjectArray(&arr, 1, one);
  EXPECT_EQ(SetAndCatch("tracks", s, arr), "");
  EXPECT_EQ(s->firstTrack, c);
  EXPECT_EQ(c->next, nullptr);
  EXPECT_EQ(a->parent, nullptr);
  EXPECT_EQ(a->next, nullptr);
  RValue_Free(&arr);
  RValue_Free(&out);
}

TEST_F(SequenceView, ATrackWrittenOverItsPredecessorKeepsTheTracksAfterIt) {
  CSequence* s = new CSequence();
  CSequenceBaseTrack* a = Track_Create(kTrackGroup);
  CSequenceBaseTrack* b = Track_Create(kTrackGroup);
  CSequenceBaseTrack* c = Track_Create(kTrackGroup);
  for (CSequenceBaseTrack* t : {a, b, c}) s->AddTrack(t, true);
  // b is both the new entry and the one right after the entry it replaces. Writing it over a in a,
  // b, c must give b, c; taking the next link from the wrong moment would lose c or link b to
  // itself.
  EXPECT_EQ(SetAndCatch("tracks", s, Obj(b), 0), "");
  EXPECT_EQ(s->firstTrack, b);
  EXPECT_EQ(b->next, c);
  EXPECT_EQ(c->prev, b);
  EXPECT_EQ(s->lastTrack, c);
  EXPECT_EQ(a->parent, nullptr);
}

TEST_F(SequenceView, KeyframeListsStaySortedAndCheckEntries) {
  CSequence* s = new CSequence();
  auto make = [](float f) {
    Keyframe* k = new Keyframe();
    k->frame = f;
    return k;
  };
  Keyframe* k5 = make(5);
  Keyframe* k1 = make(1);
  EXPECT_EQ(SetAndCatch("messageEventKeyframes", s, Obj(k5), 0), "");
  // Taken after the first write, so the check below can only be satisfied by the second one.
  const int64_t stamp = s->messageEvents->changedStamp;
  EXPECT_EQ(SetAndCatch("messageEventKeyframes", s, Obj(k1), 1), "");  // appended, then sorted
  EXPECT_TRUE(s->messageEvents->HasChangedSince(stamp));
  ASSERT_EQ(s->messageEvents->GetKeyframeCount(), 2);
  // k1 was written at index 1 but has frame 1 against frame 5 for k5, so sorting moves it to the
  // front. An index used for a write need not be where the keyframe ends up.
  EXPECT_EQ(s->messageEvents->keyframes[0], k1);
  EXPECT_EQ(SetAndCatch("messageEventKeyframes", s, Obj(k1), 3),
            "Array index 3 passed to messageEventKeyframes property is invalid\nYou can only overwrite an existing "
            "entry or add a new one just following the existing entries");
  EXPECT_EQ(SetAndCatch("momentKeyframes", s, Number(0), 0),
            "Parameter passed to momentKeyframes property is not a keyframe");
  RValue arr{};
  // The null only reserves a slot; the number 7 is put there next, giving an array whose first
  // entry is valid and whose second is not a keyframe.
  QZObjectBase* entries[] = {k5, nullptr};
  SequenceView_MakeObjectArray(&arr, 2, entries);
  RValue_SetReal(Array_ElementAt(&arr, 1), 7);
  EXPECT_EQ(SetAndCatch("messageEventKeyframes", s, arr),
            "Invalid value found in keyframe array passed to messageEventKeyframes property");
  // The refused array has not emptied the list: the two earlier keyframes are still counted.
  EXPECT_EQ(s->messageEvents->GetKeyframeCount(), 2);
  RValue out{};
  EXPECT_EQ(GetAndCatch("messageEventKeyframes", s, &out, 2), "trying to access index 2 from an array with 2 elements");
  RValue_Free(&arr);
}

TEST_F(SequenceView, ResolversAcceptStructsNamesAndIndexes) {
  CSequence* s = SequenceManager::CreateSequence();
  s->name = "walk";
  CAnimCurve* curve = AnimCurveManager::CreateCurve();
  RValue v = Obj(s);
  EXPECT_EQ(Sequence_FromValue(&v), s);
  // Both kinds are objects, so the resolvers must check the type of the object and give null for
  // the wrong one.
  v = Obj(curve);
  EXPECT_EQ(Sequence_FromValue(&v), nullptr);
  EXPECT_EQ(AnimCurve_FromValue(&v), curve);
  v = Obj(s);
  EXPECT_EQ(AnimCurve_FromValue(&v), nullptr);
  RValue_SetString(&v, "walk");
  EXPECT_EQ(Sequence_FromValue(&v), s);
  RValue_SetString(&v, "run");
  EXPECT_EQ(Sequence_FromValue(&v), nullptr);
  // The same resolver takes a number as an id, so a sequence can be found by struct, name or id.
  RValue_SetReal(&v, s->id);
  EXPECT_EQ(Sequence_FromValue(&v), s);
  RValue_SetReal(&v, curve->id);
  EXPECT_EQ(AnimCurve_FromValue(&v), curve);
  RValue_Free(&v);
  // Destroyed by hand because the fixture's TearDown only shuts down the sequence manager.
  AnimCurveManager::Destroy(curve);
}

}  // namespace

namespace {

// Here which selects the table: 0 has the curve's "channels", 1 a channel's "points", "type" and
// "iterations", and 2 a point's "value". The caller must pass a self of the matching kind.
const NativePropertyRow& CurveRow(int32_t which, const char* name) {
  int32_t n = 0;
  const NativePropertyRow* rows = AnimCurve_ViewRows(which, &n);
  for (int32_t i = 0; i < n; ++i) {
    if (std::string(rows[i].name) == name) return rows[i];
  }
  ADD_FAILURE() << name;
  return rows[0];
}

std::string CurveSet(int32_t which, const char* name, QZObjectBase* self, const RValue& v, int64_t index = kWhole) {
  try {
    JSTryScope scope(nullptr, nullptr);
    CurveRow(which, name).setter(self, &v, index);
  } catch (const QZVDKException& e) {
    return Message(e);
  }
  return "";
}

using CurveView = SequenceView;

TEST_F(CurveView, WritesRebuildTheCacheAndCheckTheirEntries) {
  CAnimCurveChannel* ch = new CAnimCurveChannel();
  ch->type = 2;
  ch->iterations = 2;
  CCurvePoint* a = new CCurvePoint();
  CCurvePoint* b = new CCurvePoint();
  b->posx = 1;
  b->value = 10;
  ch->AddPoint(a);
  ch->AddPoint(b);
  // The samples are built by evaluating, so each size check follows an Evaluate call. With these
  // two points, type 2 gives 5 samples at 2 iterations and 7 at 3, while type 0 gives just the 2
  // points.
  ch->Evaluate(0.5f);
  EXPECT_EQ(ch->samples.size(), 5u);
  EXPECT_EQ(CurveSet(1, "iterations", ch, Number(3)), "");
  ch->Evaluate(0.5f);
  EXPECT_EQ(ch->samples.size(), 7u);
  EXPECT_EQ(CurveSet(1, "type", ch, Number(0)), "");
  ch->Evaluate(0.5f);
  EXPECT_EQ(ch->samples.size(), 2u);
  // An indexed point write with a point older than the channel still shows.
  CCurvePoint* older = new CCurvePoint();
  older->posx = 1;
  older->value = 20;
  // Pushes the channel's stamp past that of the new point. Comparing stamps alone would then miss
  // the replacement, so the indexed write itself has to make the cache stale.
  ch->MarkChanged();
  ASSERT_LT(older->changedStamp, ch->changedStamp);
  EXPECT_EQ(CurveSet(1, "points", ch, Obj(older), 1), "");
  // Halfway between 0 and the new end value 20. A cache kept from the old end value 10 would give
  // 5.
  EXPECT_NEAR(ch->Evaluate(0.5f), 10, 1e-6);
  // Point writes mark the point changed, which the channel notices.
  EXPECT_EQ(CurveSet(2, "value", older, Number(40)), "");
  EXPECT_NEAR(ch->Evaluate(0.5f), 20, 1e-6);
  struct Case {
    int32_t which;
    const char* property;
    QZObjectBase* self;
    RValue value;
    int64_t index;
    const char* error;
  };
  CAnimCurve* curve = new CAnimCurve();
  const Case cases[] = {
      {1, "points", ch, Number(1), 0, "Parameter passed to points property is not a point"},
      {1, "points", ch, Obj(a), 5,
       "Array index 5 passed to points property is invalid\nYou can only overwrite an existing entry or add a new one "
       "just following the existing entries"},
      {0, "channels", curve, Obj(a), 0, "Parameter passed to channels property is not an animation curve channel"},
      {1, "type", ch, Number(1), 0, "trying to index a property which is not an array"},
  };
  for (const Case& c : cases) EXPECT_EQ(CurveSet(c.which, c.property, c.self, c.value, c.index), c.error);
  // None of the refused writes above added or removed a point.
  EXPECT_EQ(ch->points.size(), 2u);
  EXPECT_EQ(CurveSet(0, "channels", curve, Obj(ch), 0), "");
  EXPECT_EQ(curve->channels.size(), 1u);
  RValue bad{};
  // A channel followed by a point: the first entry is acceptable, so the error has to name entry
  // 1, counted from zero.
  QZObjectBase* entries[] = {ch, a};
  SequenceView_MakeObjectArray(&bad, 2, entries);
  EXPECT_EQ(CurveSet(0, "channels", curve, bad), "Entry 1 in array passed to channels property is not an animation curve channel");
  RValue_Free(&bad);
}

}  // namespace
