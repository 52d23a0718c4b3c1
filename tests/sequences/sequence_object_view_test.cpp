// The script views of tracks, keyframe stores, keyframes, keys, sequence
// instances and evaluation nodes: what each property stores, the exact error
// texts, array writes checked before any change, clamps and mask bits.
#include <cmath>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/exception.h"
#include "core/gc.h"
#include "core/method.h"
#include "core/object_runtime.h"
#include "core/ref_kind.h"
#include "sequence_fixture.h"
#include "sequences/anim_curve.h"
#include "sequences/sequence.h"
#include "sequences/sequence_eval.h"
#include "sequences/sequence_instance_view.h"
#include "sequences/sequence_manager.h"
#include "sequences/sequence_track_view.h"
#include "support/capture_console.h"

namespace {

// Passed as the index, this value addresses a property as a whole. Other indexes used below
// address one element of an array property.
constexpr int64_t kWhole = kArrayWholeValue;
// The second line of the messages for an index past the append position. Each test puts its own
// first line, with the index and the property name, in front of it.
constexpr char kAppend[] =
    "You can only overwrite an existing entry or add a new one just following the existing entries";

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
// The tests release the resulting array with RValue_Free when they are done with it.
RValue Array(std::vector<double> reals) {
  RValue v{};
  Array_SetReals(&v, static_cast<int32_t>(reals.size()), reals.data());
  return v;
}
// Elements keep the order of the vector. Tests that need a bad entry build a good array here and
// then overwrite one element through Array_ElementAt.
RValue Objects(std::vector<QZObjectBase*> objects) {
  RValue v{};
  SequenceView_MakeObjectArray(&v, static_cast<int32_t>(objects.size()), objects.data());
  return v;
}

// The text is a member of the object that the exception carries. When it is absent the result is
// "?" and not an empty string, since Set and Get return an empty string for success.
std::string Message(const QZVDKException& e) {
  const RValue* m = e.value.obj != nullptr ? e.value.obj->FindMember("message") : nullptr;
  return m != nullptr ? RValue_GetStringOrEmpty(m) : "?";
}

// The view row of an object by property name: looked up on the object's own
// prototype rows.
struct View {
  const NativePropertyRow* rows;
  int32_t count;
  // Names are compared exactly, including case. An unknown name records a test failure and yields
  // the first row, so that the reference stays valid, and the caller then goes on to run that row.
  const NativePropertyRow& Row(const char* name) const {
    for (int32_t i = 0; i < count; ++i) {
      if (std::string(rows[i].name) == name) return rows[i];
    }
    ADD_FAILURE() << "no property " << name;
    return rows[0];
  }
  // Calls the setter directly and turns a thrown error into its text, so one comparison covers
  // both outcomes: an empty string means that the write raised nothing.
  std::string Set(QZObjectBase* self, const char* name, const RValue& v, int64_t index = kWhole) const {
    try {
      // The scope is declared inside the try block, so unwinding ends it before the handler reads
      // the message.
      JSTryScope scope(nullptr, nullptr);
      Row(name).setter(self, &v, index);
    } catch (const QZVDKException& e) {
      return Message(e);
    }
    return "";
  }
  // The counterpart of Set for reads. The value arrives in out, and the returned string carries
  // the error, if there was one.
  std::string Get(QZObjectBase* self, const char* name, RValue* out, int64_t index = kWhole) const {
    try {
      JSTryScope scope(nullptr, nullptr);
      Row(name).getter(self, out, index);
    } catch (const QZVDKException& e) {
      return Message(e);
    }
    return "";
  }
  // Reads the real field without converting, so it suits getters that store a real. A getter that
  // yields an integer, such as alignmentH, has to be read through Get. The number is copied out
  // before the value is freed.
  double Real(QZObjectBase* self, const char* name, int64_t index = kWhole) const {
    RValue out{};
    EXPECT_EQ(Get(self, name, &out, index), "") << name;
    const double d = out.real;
    RValue_Free(&out);
    return d;
  }
};

// The rows depend on the track type, so a test must ask for the view that matches the track it has
// created. The call also fills in the row count.
View TrackView(int32_t type) {
  View v{};
  v.rows = Track_ViewRows(type, &v.count);
  return v;
}
View KeyView(KeyClass k) {
  View v{};
  v.rows = TrackKey_ViewRows(k, &v.count);
  return v;
}
View KeyframeView() {
  View v{};
  v.rows = Keyframe_ViewRows(&v.count);
  return v;
}
View InstanceView() {
  View v{};
  v.rows = SequenceInstance_ViewRows(&v.count);
  return v;
}
// One table serves nodes of every track type. Text properties therefore exist on a graphic node
// too, and their accessors have to check the track.
View NodeView() {
  View v{};
  v.rows = TrackEvalNode_ViewRows(&v.count);
  return v;
}

// The kind is masked before the comparison because its word can carry other bits. A value that is
// not an array gives an empty list, which then fails the comparison against expected items. The
// pointers are borrowed from the array.
std::vector<QZObjectBase*> Items(const RValue& array) {
  std::vector<QZObjectBase*> out;
  if ((array.kind & kKindWordMask) != kValueArray) return out;
  for (int32_t i = 0; i < array.arr->length; ++i) out.push_back(array.arr->items[i].obj);
  return out;
}

class SequenceObjectView : public SequenceTest {
 protected:
  // The global console is swapped for the capturing one after the base set-up, and the old pointer
  // is kept for TearDown.
  void SetUp() override {
    SequenceTest::SetUp();
    previous = g_pDebugConsole;
    g_pDebugConsole = &log;
  }
  void TearDown() override {
    // The log is a member of the fixture and dies with it, so the global pointer must go back
    // before that happens.
    g_pDebugConsole = previous;
    SequenceManager::ClearInstances();
    SequenceManager::Shutdown();
  }
  CaptureConsole log;
  tagIConsole* previous = nullptr;
};

// ---------------------------------------------------------------------------
// Tracks
// ---------------------------------------------------------------------------

TEST_F(SequenceObjectView, TrackScalarsTagsAndInterpolation) {
  const View v = TrackView(kTrackReal);
  CSequenceBaseTrack* t = Track_Create(kTrackReal);
  RValue out{};
  ASSERT_EQ(v.Get(t, "name", &out), "");
  EXPECT_STREQ(RValue_GetStringOrEmpty(&out), "");
  RValue name{};
  RValue_SetString(&name, "Image_Speed");
  EXPECT_EQ(v.Set(t, "name", name), "");
  // The subtype is not set on its own but recomputed on each name write. A name with no match
  // gives 0, as the next write shows.
  EXPECT_EQ(v.Real(t, "subType"), 17);  // derived from the new name, without case
  RValue_SetString(&name, "nothing");
  v.Set(t, "name", name);
  EXPECT_EQ(v.Real(t, "subType"), 0);
  RValue_Free(&name);
  EXPECT_EQ(v.Real(t, "type"), kTrackReal);

  // visible/enabled: the tag map only changes when the state does.
  EXPECT_EQ(v.Set(t, "visible", Number(1)), "");
  EXPECT_TRUE(t->tags.empty());
  EXPECT_EQ(v.Set(t, "visible", Number(0)), "");
  EXPECT_TRUE(t->HasTag(kTagInvisible));
  EXPECT_EQ(v.Real(t, "visible"), 0);
  EXPECT_EQ(v.Set(t, "enabled", Number(0)), "");
  EXPECT_TRUE(t->HasTag(kTagDisable));
  v.Set(t, "visible", Number(1));
  EXPECT_FALSE(t->HasTag(kTagInvisible));

  struct Case {
    double value;
    int32_t stored;
    bool logged;
  };
  // The value is cut to an integer before the range check, so 1.7 passes as 1 without a message.
  // Out-of-range values are not clamped to the nearer end: -1 is stored as 1, just like 2, and
  // both are logged.
  const Case cases[] = {{1.7, 1, false}, {2, 1, true}, {-1, 1, true}, {0, 0, false}};
  for (const Case& c : cases) {
    // Lines from the previous case would otherwise satisfy the check on a case that should log
    // nothing.
    log.lines.clear();
    EXPECT_EQ(v.Set(t, "interpolation", Number(c.value)), "");
    EXPECT_EQ(static_cast<CSequenceParameterTrack*>(t)->interpolation, c.stored) << c.value;
    EXPECT_EQ(log.Has("Trying to set interpolation property of track to out-of-bounds value"), c.logged) << c.value;
  }
  EXPECT_EQ(v.Set(t, "traits", Number(3), 0), "trying to index a property which is not an array");
  RValue_Free(&out);
}

// Child tracks form a linked list that scripts see as an array. Writes have to keep the parent,
// sibling and end pointers in step, and a refused write must leave the tree exactly as it was.
TEST_F(SequenceObjectView, ChildTracksReplaceInPlaceAndArraysAreCheckedFirst) {
  const View v = TrackView(kTrackGroup);
  CSequenceBaseTrack* g = Track_Create(kTrackGroup);
  CSequenceBaseTrack* a = Track_Create(kTrackGraphic);
  CSequenceBaseTrack* b = Track_Create(kTrackGraphic);
  CSequenceBaseTrack* c = Track_Create(kTrackGraphic);
  RValue list = Objects({a, b, c});
  EXPECT_EQ(v.Set(g, "tracks", list), "");
  RValue out{};
  v.Get(g, "tracks", &out);
  EXPECT_EQ(Items(out), (std::vector<QZObjectBase*>{a, b, c}));
  // Writing a track over its own predecessor: it takes that place, the rest follows.
  EXPECT_EQ(v.Set(g, "tracks", Obj(b), 0), "");
  v.Get(g, "tracks", &out);
  EXPECT_EQ(Items(out), (std::vector<QZObjectBase*>{b, c}));
  EXPECT_EQ(a->parent, nullptr);
  EXPECT_EQ(g->lastChild, c);
  // A track that would hold its own parent is refused.
  EXPECT_EQ(v.Set(b, "tracks", Obj(g), 0), "Parameter passed to tracks property is not a track");
  // The list has two entries, so index 2 would append but 3 would leave a gap.
  EXPECT_EQ(v.Set(g, "tracks", Obj(a), 3), std::string("Array index 3 passed to tracks property is invalid\n") + kAppend);
  RValue mixed = Objects({a, b});
  // Entry 0 is still a valid track. The error on entry 1 must come before anything is moved, so
  // the list read below is still b, c and a has not been added.
  RValue_SetReal(Array_ElementAt(&mixed, 1), 4);
  EXPECT_EQ(v.Set(g, "tracks", mixed), "Entry 1 in array passed to tracks property is not a track");
  v.Get(g, "tracks", &out);
  EXPECT_EQ(Items(out), (std::vector<QZObjectBase*>{b, c}));
  EXPECT_EQ(v.Get(g, "tracks", &out, 2), "trying to access index 2 from an array with 2 elements");

  // Clip masks: mask and subject by child type, replaced in place.
  const View cm = TrackView(kTrackClipMask);
  CSequenceBaseTrack* clip = Track_Create(kTrackClipMask);
  CSequenceBaseTrack* mask = Track_Create(kTrackClipMaskMask);
  CSequenceBaseTrack* mask2 = Track_Create(kTrackClipMaskMask);
  CSequenceBaseTrack* subject = Track_Create(kTrackClipMaskSubject);
  // Mask and subject are ordinary children told apart by their track type, so a subject track is
  // refused as a mask even though it could be a child.
  EXPECT_EQ(cm.Set(clip, "mask", Obj(subject)), "Attempting to set mask track to an invalid value");
  EXPECT_EQ(cm.Set(clip, "subject", Obj(subject)), "");
  EXPECT_EQ(cm.Set(clip, "mask", Obj(mask)), "");
  EXPECT_EQ(clip->firstChild, mask);  // inserted at the head
  // The new mask takes over the old one's position ahead of the subject, and the old one loses its
  // parent.
  EXPECT_EQ(cm.Set(clip, "mask", Obj(mask2)), "");
  EXPECT_EQ(clip->firstChild, mask2);
  EXPECT_EQ(mask2->next, subject);
  EXPECT_EQ(mask->parent, nullptr);
  // A mask track holding the clip mask cannot become its mask: the tree would loop.
  mask->AddSubTrack(clip, true);
  EXPECT_EQ(cm.Set(clip, "mask", Obj(mask)), "Attempting to set mask track to an invalid value");
  EXPECT_EQ(clip->firstChild, mask2);
  EXPECT_EQ(clip->parent, mask);
  RValue sub{};
  cm.Get(clip, "subject", &sub);
  EXPECT_EQ(sub.obj, subject);
  RValue_Free(&sub);
  RValue_Free(&out);
  RValue_Free(&list);
  RValue_Free(&mixed);
}

// The keyframes property works on the store at the end of the link chain, for reads and writes
// alike. A linked track can thus change another track's keyframes while its own store stays empty.
TEST_F(SequenceObjectView, TrackKeyframesFollowTheLinkAndStayInFrameOrder) {
  const View v = TrackView(kTrackGraphic);
  CSequenceBaseTrack* own = Track_Create(kTrackGraphic);
  CSequenceBaseTrack* linked = Track_Create(kTrackGraphic);
  linked->SetTag(std::make_unique<TagLink>(own->id));
  auto make = [](float f) {
    Keyframe* k = new Keyframe();
    k->frame = f;
    return k;
  };
  Keyframe* k4 = make(4);
  Keyframe* k9 = make(9);
  EXPECT_EQ(v.Set(linked, "keyframes", Obj(k4), 0), "");  // appends at the count
  EXPECT_EQ(own->store->GetKeyframeCount(), 1);           // into the linked-to store
  EXPECT_EQ(linked->store->GetKeyframeCount(), 0);
  // One keyframe is stored, so index 1 would append and index 2 is refused.
  EXPECT_EQ(v.Set(linked, "keyframes", Obj(k9), 2),
            std::string("Array index 2 passed to keyframes property is invalid\n") + kAppend);
  EXPECT_EQ(v.Set(linked, "keyframes", Number(3), 0), "Parameter passed to keyframes property is not a keyframe");
  // This write goes through the owning track, and the read below goes through the link. Both see
  // the same two entries.
  EXPECT_EQ(v.Set(own, "keyframes", Obj(k9), 1), "");
  RValue out{};
  EXPECT_EQ(v.Get(linked, "keyframes", &out, 2), "trying to access index 2 from an array with 2 elements");
  // Moving a keyframe's frame re-sorts its store.
  EXPECT_EQ(KeyframeView().Set(k9, "frame", Number(1)), "");
  EXPECT_EQ(own->store->keyframes[0], k9);
  // The store's own member, read as scripts read it (the runtime's whole-value index).
  CKeyFrameStore* store = own->store;
  RValue member{};
  RValue* cell = store->FindMember("keyframes");
  ASSERT_NE(cell, nullptr);
  // The member cell holds an accessor, not the array itself, so the list is obtained by running it
  // with the store as the object.
  RValue_GetThroughAccessor(&member, cell, store, static_cast<int32_t>(kWhole));
  EXPECT_EQ(Items(member), (std::vector<QZObjectBase*>{k9, k4}));
  RValue bad = Objects({k4});
  RValue_SetReal(Array_ElementAt(&bad, 0), 1);
  // This message does not name the entry. The count of 2 below shows that the old list was kept,
  // since even a replacement by the one entry passed in would have changed it.
  EXPECT_EQ(v.Set(own, "keyframes", bad), "Invalid value found in keyframe array passed to keyframes property");
  EXPECT_EQ(store->GetKeyframeCount(), 2);
  // A group track has no store.
  CSequenceBaseTrack* group = Track_Create(kTrackGroup);
  // Without a store, a write raises an error, while a read quietly yields -1.
  EXPECT_EQ(v.Set(group, "keyframes", Obj(k4), 0), "Track data is corrupted");
  EXPECT_EQ(v.Real(group, "keyframes"), -1);
  RValue_Free(&out);
  RValue_Free(&member);
  RValue_Free(&bad);
}

// ---------------------------------------------------------------------------
// Keyframes and keys
// ---------------------------------------------------------------------------

TEST_F(SequenceObjectView, KeyframeChannelsAreKeyedByChannelNumber) {
  const View kv = KeyframeView();
  Keyframe* k = new Keyframe();
  CTrackKeyBase* c2 = TrackKey_New(KeyClass::kReal);
  CTrackKeyBase* c0 = TrackKey_New(KeyClass::kReal);
  CTrackKeyBase* c1 = TrackKey_New(KeyClass::kReal);
  // The index is a channel number and not a position, so 2 can be written into an empty keyframe.
  // The track and keyframe arrays would refuse that as a gap. The setter also copies the number
  // into the key.
  EXPECT_EQ(kv.Set(k, "channels", Obj(c2), 2), "");
  EXPECT_EQ(kv.Set(k, "channels", Obj(c0), 0), "");
  EXPECT_EQ(kv.Set(k, "channels", Obj(c1), 1), "");
  EXPECT_EQ(c2->channel, 2);
  RValue out{};
  kv.Get(k, "channels", &out);
  // The whole read lists the keys by ascending channel number, not in the order in which they were
  // written: 2, 0, 1 comes back as 0, 1, 2.
  EXPECT_EQ(Items(out), (std::vector<QZObjectBase*>{c0, c1, c2}));
  EXPECT_EQ(kv.Get(k, "channels", &out, 3), "Channel with index 3 not found in keyframe");
  EXPECT_EQ(kv.Set(k, "channels", Number(1), 0), "Parameter passed to channels property is not a keyframe channel");
  // A key's channel write leaves the keyframe's map alone.
  EXPECT_EQ(KeyView(KeyClass::kReal).Set(c1, "channel", Number(7)), "");
  EXPECT_EQ(k->channels.at(1), c1);
  RValue bad = Objects({c0, c1});
  RValue_SetReal(Array_ElementAt(&bad, 1), 0);
  // Entry 0 is valid, yet the map keeps all three channels because the whole array is checked
  // before the first change.
  EXPECT_EQ(kv.Set(k, "channels", bad), "Entry 1 in array passed to channels property is not an keyframe channel");
  EXPECT_EQ(k->channels.size(), 3u);
  RValue_Free(&out);
  RValue_Free(&bad);
}

// Scripts give a colour as alpha, red, green, blue in the range 0 to 1, while the key stores one
// word with alpha in the top byte, then blue, green, and red in the lowest.
TEST_F(SequenceObjectView, ColourKeysPackBytesAndDropTheirCurve) {
  const View v = KeyView(KeyClass::kColour);
  auto* key = static_cast<CColorTrackKey*>(TrackKey_New(KeyClass::kColour));
  CAnimCurve* curve = AnimCurveManager::CreateCurve();
  key->curveRef.curveId = curve->id;
  RValue arr = Array({1, 1, 0, 0});
  EXPECT_EQ(v.Set(key, "colour", arr), "");
  // Alpha 1 and red 1 fill the top and bottom bytes with FF, and green and blue stay 0. The write
  // also drops the curve, so its id is back at -1.
  EXPECT_EQ(key->colour, 0xFF0000FFu);
  EXPECT_EQ(key->curveRef.curveId, -1);
  EXPECT_EQ(v.Real(key, "color", 1), 1);
  struct Case {
    int64_t index;
    RValue value;
    uint32_t want;
  };
  // Components clamp into a byte: 300 and -1 do not wrap.
  const Case cases[] = {
      {2, Number(0.5), 0xFF007FFFu},
      {2, Number(2), 0xFF00FFFFu},
      {2, Number(-1), 0xFF0000FFu},
      {0, Number(0), 0x000000FFu},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(v.Set(key, "colour", c.value, c.index), "");
    EXPECT_EQ(key->colour, c.want) << c.index;
  }
  EXPECT_EQ(v.Set(key, "colour", Number(1), 4),
            "Specified array index 4 out of range trying to set colour track key value");
  RValue three = Array({1, 1, 1});
  EXPECT_EQ(v.Set(key, "colour", three), "Invalid array passed to color property");
  // A plain number is taken as the packed word as it stands, with no swapping of bytes.
  EXPECT_EQ(v.Set(key, "colour", Number(0x11223344)), "");
  EXPECT_EQ(key->colour, 0x11223344u);
  RValue_Free(&arr);
  RValue_Free(&three);
}

// Shows for several kinds of key which values are accepted and in what form they are kept.
// References to curves and sequences can be written as an object or as an id, and a refused write
// leaves the earlier value in place.
TEST_F(SequenceObjectView, KeyDataWritesCheckTheirValues) {
  auto* real = static_cast<CRealTrackKey*>(TrackKey_New(KeyClass::kReal));
  const View rv = KeyView(KeyClass::kReal);
  CAnimCurve* named = AnimCurveManager::CreateCurve();
  CAnimCurve* embedded = new CAnimCurve();
  EXPECT_EQ(rv.Set(real, "curve", Obj(embedded)), "");
  EXPECT_EQ(real->curveRef.embedded, 1);
  // Writing an id also clears the embedded pointer. Resolve prefers an embedded curve, so a
  // pointer left behind could hide the one just chosen.
  EXPECT_EQ(rv.Set(real, "curve", Number(named->id)), "");
  EXPECT_EQ(real->curveRef.curveId, named->id);
  EXPECT_EQ(real->curveRef.curve, nullptr);
  EXPECT_EQ(rv.Set(real, "curve", Number(99)), "Invalid curve passed to curve property of keyframe channel");
  EXPECT_EQ(real->curveRef.curveId, named->id);
  // A fixed value replaces the curve, so the curve then reads as -1.
  EXPECT_EQ(rv.Set(real, "value", Number(2.5)), "");
  EXPECT_EQ(rv.Real(real, "curve"), -1);
  EXPECT_EQ(real->value, 2.5f);

  auto* text = static_cast<CTextTrackKey*>(TrackKey_New(KeyClass::kText));
  const View tv = KeyView(KeyClass::kText);
  // Both alignments share one word, the horizontal one in the low byte and the vertical one above
  // it. Setting the vertical part to 2 has to keep the 1: 2 * 256 + 1 is 0x201.
  text->alignment = 1;
  tv.Set(text, "alignmentV", Number(2));
  EXPECT_EQ(text->alignment, 0x201);
  RValue h{};
  tv.Get(text, "alignmentH", &h);
  EXPECT_EQ(h.kind, kValueInt32);
  EXPECT_EQ(h.i32, 1);
  // wrapMode is kept as a two-way choice, so 2 reads back as 1.
  tv.Set(text, "wrapMode", Number(2));
  EXPECT_EQ(tv.Real(text, "wrapMode"), 1);

  auto* message = static_cast<CMessageEventKey*>(TrackKey_New(KeyClass::kMessageEvent));
  const View mv = KeyView(KeyClass::kMessageEvent);
  RValue s{};
  RValue_SetString(&s, "hello");
  EXPECT_EQ(mv.Set(message, "events", s, 0), "");
  EXPECT_EQ(mv.Set(message, "events", s, 2), std::string("Array index 2 passed to events property is invalid\n") + kAppend);
  // A number is refused and not turned into text. Index 1 itself would have been a valid append,
  // so the type is what fails here.
  EXPECT_EQ(mv.Set(message, "events", Number(1), 1), "Parameter passed to events property is not a string");
  RValue out{};
  EXPECT_EQ(mv.Get(message, "events", &out, 1), "Trying to access entry 1 in an array with 1 elements");
  ASSERT_EQ(message->events.size(), 1u);
  EXPECT_EQ(*message->events[0], "hello");

  auto* seqKey = static_cast<CSequenceTrackKey*>(TrackKey_New(KeyClass::kSequence));
  // No sequence has this id, and a key raises an error for it. The same write on a sequence
  // instance is merely logged.
  EXPECT_EQ(KeyView(KeyClass::kSequence).Set(seqKey, "sequence", Number(9999)),
            "Invalid sequence passed to sequence property of keyframe channel");
  CSequence* seq = SequenceManager::CreateSequence();
  // An object is reduced to its id, so the key holds a number and not a pointer to the sequence.
  EXPECT_EQ(KeyView(KeyClass::kSequence).Set(seqKey, "sequence", Obj(seq)), "");
  EXPECT_EQ(seqKey->sequenceId, seq->id);
  RValue_Free(&s);
  RValue_Free(&out);
}

// ---------------------------------------------------------------------------
// Instances and evaluation nodes
// ---------------------------------------------------------------------------

TEST_F(SequenceObjectView, InstanceWritesClampAndLogRefusals) {
  const View v = InstanceView();
  CSequence* s = SequenceManager::CreateSequence();
  // The length of the sequence is the upper bound for the head position, so the instance needs its
  // sequence before the clamps below can work.
  s->length = 60;
  CSequenceInstance* si = SequenceManager::CreateInstance();
  si->sequenceId = s->id;
  struct Case {
    const char* property;
    double value;
    // A pointer to member lets one table check different float fields of the instance.
    float CSequenceInstance::*field;
    float want;
  };
  si->headDirection = 1;
  // Head positions are held between 0 and the length of 60. Not-a-number compares false with both
  // bounds and would slip through a plain clamp, so it has to be turned into 0. A direction keeps
  // only its sign: -0.1 becomes -1. The row with 0 runs while the direction is already -1, so the
  // order of these two rows matters.
  const Case cases[] = {
      {"headPosition", -5, &CSequenceInstance::headPosition, 0},
      {"headPosition", 100, &CSequenceInstance::headPosition, 60},
      {"headPosition", NAN, &CSequenceInstance::headPosition, 0},
      {"headDirection", -0.1, &CSequenceInstance::headDirection, -1},
      {"headDirection", 0, &CSequenceInstance::headDirection, -1},
      {"volume", -1, &CSequenceInstance::volume, 0},
      {"speedScale", 2.5, &CSequenceInstance::speedScale, 2.5f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(v.Set(si, c.property, Number(c.value)), "");
    EXPECT_EQ(si->*c.field, c.want) << c.property << " " << c.value;
  }
  // The previous position is moved together with the current one, so both read 12 after the write.
  v.Set(si, "headPosition", Number(12));
  EXPECT_EQ(si->previousHeadPosition, 12);
  EXPECT_NE(si->elementChanged & kElementChangedHeadPosition, 0u);  // a paused instance shows it
  // A refused sequence is reported on the console and not raised, which is why Set returns an
  // empty string. The instance keeps the sequence it had.
  EXPECT_EQ(v.Set(si, "sequence", Number(9999)), "");
  EXPECT_TRUE(log.Has("sequence property - specified sequence does not exist\n"));
  EXPECT_EQ(si->sequenceId, s->id);
  // The curve is a real object but of another kind, so it gets a message of its own.
  CAnimCurve* curve = AnimCurveManager::CreateCurve();
  EXPECT_EQ(v.Set(si, "sequence", Obj(curve)), "");
  EXPECT_TRUE(log.Has("sequence property - specified object is not a sequence\n"));
  // An accepted write logs a line as well. The log is not cleared in between, so each check looks
  // for its own text.
  CSequence* other = SequenceManager::CreateSequence();
  EXPECT_EQ(v.Set(si, "sequence", Obj(other)), "");
  EXPECT_EQ(si->sequenceId, other->id);
  EXPECT_TRUE(log.Has("setting sequence ID " + std::to_string(other->id) + "!!!\n"));
  EXPECT_EQ(v.Real(si, "elementID"), -1);  // no room
}

// A node write stores the value and sets that property's bit in setMask. Transform properties also
// rebuild the matrix, and some properties are recorded in overrides too.
TEST_F(SequenceObjectView, NodeWritesStoreMarkAndRebuildTheMatrix) {
  const View v = NodeView();
  // The count pins the size of the table, so adding or removing a property means changing this
  // number.
  EXPECT_EQ(v.count, 53);
  TrackEvalNode* n = new TrackEvalNode();
  n->track = Track_Create(kTrackGraphic);
  struct Case {
    const char* property;
    double value;
    int32_t bit;
  };
  const Case marks[] = {
      {"posx", 10, 14}, {"rotation", 90, 8}, {"scaley", 2, 15}, {"xorigin", 3, 16}, {"gain", 0.5, 5},
      {"falloffMax", 9, 7}, {"imageindex", 2, 18}, {"imagespeed", 0.5, 17},
  };
  for (const Case& c : marks) {
    // Clearing the mask first proves that a write sets exactly its own bit. The stored values and
    // the overrides are left to build up across the rows, because the checks after the loop use
    // them.
    n->setMask = 0;
    EXPECT_EQ(v.Set(n, c.property, Number(c.value)), "");
    EXPECT_EQ(n->setMask, uint64_t{1} << c.bit) << c.property;
    EXPECT_FLOAT_EQ(v.Real(n, c.property), c.value) << c.property;
  }
  // Of the eight properties written, only xorigin, imageindex and imagespeed leave a mark here.
  EXPECT_EQ(n->overrides, kNodeOverrideXOrigin | kNodeOverrideImageIndex | kNodeOverrideImageSpeed);
  // The matrix is the element transform of the stored values, exactly.
  float want[16];
  // The arguments are the values the loop left behind: x 10, y scale 2, rotation 90 and x origin
  // 3. The others are the defaults, 0 for y and the y origin and 1 for the x scale.
  SequenceMatrix_Compose(want, 10, 0, 1, 2, 90, 3, 0);
  for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(n->matrix[i], want[i]) << i;

  // Colours: a word decodes to alpha, red, green, blue; an element write does not mark.
  n->setMask = 0;
  v.Set(n, "colormultiply", Number(static_cast<double>(0xFF00FF00u)));
  EXPECT_EQ(n->setMask, uint64_t{1} << 10);
  // Alpha comes first for scripts but last in storage. In 0xFF00FF00 the bytes from the top are
  // alpha FF, red 00, green FF and blue 00, so slots 3 and 1 become 1. The write to script index 0
  // further down lands in slot 3 for the same reason.
  EXPECT_FLOAT_EQ(n->colourMultiply[3], 1);
  EXPECT_FLOAT_EQ(n->colourMultiply[0], 0);
  EXPECT_FLOAT_EQ(n->colourMultiply[1], 1);
  EXPECT_FLOAT_EQ(n->colourMultiply[2], 0);
  n->setMask = 0;
  v.Set(n, "colormultiply", Number(0.5), 0);
  EXPECT_FLOAT_EQ(n->colourMultiply[3], 0.5f);
  EXPECT_EQ(n->setMask, 0u);
  // A matrix needs sixteen elements, so fifteen are refused rather than padded.
  RValue bad = Array(std::vector<double>(15, 1.0));
  EXPECT_EQ(v.Set(n, "matrix", bad), "Invalid array passed to matrix property");
  RValue three = Array({1, 1, 1});
  EXPECT_EQ(v.Set(n, "coloradd", three), "Invalid array passed to colorAdd property");
  EXPECT_EQ(v.Set(n, "colourmultiply", Number(1), 4), "Trying to access index 4 from an array with 4 elements");
  EXPECT_EQ(v.Set(n, "matrix", Number(1), 16), "Trying to access index 16 from an array with 16 elements");

  // Text-only values on a graphic node: writes do nothing, reads give the defaults.
  EXPECT_EQ(v.Set(n, "frameSizeX", Number(10)), "");
  EXPECT_EQ(v.Real(n, "frameSizeX"), -1);
  EXPECT_EQ(v.Real(n, "glowEnd"), 0);
  RValue id{};
  v.Get(n, "instanceID", &id);
  EXPECT_EQ(id.kind, kValueRef);
  // The reference packs the id into the low 32 bits and its kind into the high ones. The low half
  // is masked out and narrowed to a signed integer, which restores the negative -4 of a node
  // without an instance.
  EXPECT_EQ(static_cast<int32_t>(id.i64 & 0xFFFFFFFF), -4);
  EXPECT_EQ(static_cast<int32_t>(id.i64 >> 32), kRefInstance);

  TrackEvalNode* t = new TrackEvalNode();
  t->track = Track_Create(kTrackText);
  // The same kind of write that a graphic node ignores is stored on a text node, and it marks the
  // node as well. glowStart is left at 0.
  EXPECT_EQ(v.Set(t, "glowEnd", Number(5)), "");
  EXPECT_EQ(t->textEffects.glowEnd, 5);
  EXPECT_EQ(t->textEffects.glowStart, 0);
  EXPECT_EQ(t->setMask, uint64_t{1} << 27);
  // The alpha goes into a float of its own, and the top byte of the packed colour stays 0. Red 1
  // gives the low FF, and blue 2 is held at FF instead of spilling into the next byte.
  RValue glow = Array({0.5, 1, 0, 2});  // alpha, red, green, blue (blue held at a byte)
  EXPECT_EQ(v.Set(t, "glowColour", glow), "");
  EXPECT_EQ(t->textEffects.glowColour, 0x00FF00FFu);
  EXPECT_EQ(t->textEffects.glowAlpha, 0.5f);
  // A number is read from the top as alpha, red, green, blue and stored with red lowest, so
  // 0x112233 turns into 0x332211. The top byte 0x80 becomes the separate alpha, 128 / 255.
  v.Set(t, "shadowColor", Number(static_cast<double>(0x80112233u)));
  EXPECT_EQ(t->textEffects.shadowColour, 0x00332211u);
  EXPECT_NEAR(t->textEffects.shadowAlpha, 128.0 / 255.0, 1e-6);
  RValue_Free(&bad);
  RValue_Free(&three);
  RValue_Free(&glow);
}

}  // namespace
