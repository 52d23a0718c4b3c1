// The sequence and animation-curve built-ins: argument-count texts,
// unsupported types, refusal of data-file assets, destroyed objects still
// readable but gone from their tables, channel lookups, the object list.
#include <string>
#include <vector>

#include "core/array.h"
#include "core/exception.h"
#include "core/object_runtime.h"
#include "core/ref_kind.h"
#include "drawing/resource_builtins.h"
#include "sequence_fixture.h"
#include "sequences/anim_curve.h"
#include "sequences/sequence.h"
#include "sequences/sequence_manager.h"

namespace {

using Routine = void (*)(RValue&, CInstance*, CInstance*, int, RValue*);

// Values from these three builders are normally passed straight to Invoke, which frees them after
// the call. A value that is needed again has to be copied first.
RValue Number(double d) {
  RValue v{};
  RValue_SetReal(&v, d);
  return v;
}
RValue Text(const char* s) {
  RValue v{};
  RValue_SetString(&v, s);
  return v;
}
RValue Obj(QZObjectBase* o) {
  RValue v{};
  RValue_SetObject(&v, o);
  return v;
}

// What one built-in call left behind. The destructor frees the result, so anything read through it
// has to be checked while the Call is in scope. A fresh Call is needed for each invocation,
// because Invoke neither frees an earlier result nor clears an earlier error.
struct Call {
  RValue result{};
  std::string error;
  ~Call() { RValue_Free(&result); }
};

// Runs a routine on the arguments; the error it raised, if any, is kept.
void Invoke(Call& c, Routine routine, std::vector<RValue> args) {
  try {
    // The scope lives inside the try block, so it is already unwound when the handler below runs.
    JSTryScope scope(nullptr, nullptr);
    routine(c.result, nullptr, nullptr, static_cast<int>(args.size()), args.data());
  } catch (const QZVDKException& e) {
    // The error text is the "message" member of the thrown object. If there is none, "?" is kept,
    // so an error without a message cannot pass for a call that raised nothing.
    const RValue* m = e.value.obj != nullptr ? e.value.obj->FindMember("message") : nullptr;
    c.error = m != nullptr ? RValue_GetStringOrEmpty(m) : "?";
  }
  // Reached with and without an error, since the handler does not rethrow. Callers must not use an
  // argument value again after passing it in.
  for (RValue& a : args) RValue_Free(&a);
}

// The tests create sequences and curves in tables that are global to the process. TearDown empties
// them so that names and ids from one test cannot be found by the next, and it clears the running
// instances before the sequences.
class SequenceBuiltins : public SequenceTest {
 protected:
  void TearDown() override {
    SequenceManager::ClearInstances();
    SequenceManager::Shutdown();
    AnimCurveManager::Shutdown();
  }
};

TEST_F(SequenceBuiltins, WrongArgumentCountsNameTheBuiltin) {
  struct Case {
    Routine routine;
    int argc;
    const char* error;
  };
  const Case cases[] = {
      {F_AnimcurveDestroy, 0, "animcurve_destroy() - requires a curve ID or object"},
      {F_AnimcurveExists, 2, "animcurve_exists() - requires an animcurve ID or struct"},
      {F_AnimcurveGet, 0, "animcurve_get() - requires a curve ID"},
      {F_AnimcurveGetChannel, 1, "animcurve_get_channel() - wrong number of arguments"},
      {F_AnimcurveGetChannelIndex, 3, "animcurve_get_channel_index() - wrong number of arguments"},
      {F_AnimcurveChannelEvaluate, 1, "animcurve_channel_evaluate() - wrong number of arguments"},
      {F_SequenceDestroy, 0, "sequence_destroy() - requires a sequence ID or object"},
      {F_SequenceExists, 0, "sequence_exists() - requires a sequence ID or struct"},
      {F_SequenceGet, 2, "sequence_get() - requires a sequence ID"},
      {F_SequenceGetObjects, 0, "sequence_get_objects() - wrong number of arguments"},
      {F_SequenceInstanceOverrideObject, 2, "sequence_instance_override_object() - wrong number of arguments"},
      {F_SequenceTrackNew, 0, "sequencetrack_new() - requires a type parameter"},
      {F_SequenceKeyframeNew, 2, "sequencekeyframe_new() - requires a type parameter"},
      {F_SequenceKeyframedataNew, 0, "sequencekeyframedata_new() - requires a type parameter"},
  };
  for (const Case& c : cases) {
    Call call;
    // Every argument is the number 0, and the count is checked before the values: the error is
    // about the count even where 0 would be no valid object.
    Invoke(call, c.routine, std::vector<RValue>(static_cast<size_t>(c.argc), Number(0)));
    EXPECT_EQ(call.error, c.error);
    // A built-in sets its default result before it raises the error, so the default can be seen
    // afterwards. Call starts its result at zero, so a -1 here must have been written by the
    // routine. The two existence queries and the channel evaluation use 0 as their default.
    const bool startsAtZero =
        c.routine == F_AnimcurveExists || c.routine == F_SequenceExists || c.routine == F_AnimcurveChannelEvaluate;
    EXPECT_EQ(call.result.real, startsAtZero ? 0 : -1) << c.error;
  }
}

TEST_F(SequenceBuiltins, ConstructorsMakeTheirClassesOrRefuseTheType) {
  struct Case {
    Routine routine;
    int32_t type;
    const char* error;  // "" when made
  };
  // Each constructor accepts its own set of types. Type 16 makes a keyframe but no track, 19 makes
  // a track but no keyframe, and 15 makes keyframe data but no track.
  const Case cases[] = {
      {F_SequenceTrackNew, 19, ""},
      {F_SequenceTrackNew, 12, "Unsupported track type"},
      {F_SequenceTrackNew, 15, "Unsupported track type"},
      {F_SequenceTrackNew, 16, "Unsupported track type"},
      {F_SequenceKeyframeNew, 16, ""},
      {F_SequenceKeyframeNew, 19, "Unsupported keyframe type"},
      {F_SequenceKeyframeNew, 8, "Unsupported keyframe type"},
      {F_SequenceKeyframedataNew, 15, ""},
      {F_SequenceKeyframedataNew, 11, "Unsupported keyframe type"},
  };
  for (const Case& c : cases) {
    Call call;
    Invoke(call, c.routine, {Number(c.type)});
    EXPECT_EQ(call.error, c.error) << c.type;
    // The result must be a struct exactly when no error is expected, so a refused type may not
    // leave a half-made object behind in the result.
    EXPECT_EQ(call.result.kind == kValueStruct, *c.error == '\0') << c.type;
  }
  Call track;
  Invoke(track, F_SequenceTrackNew, {Number(kTrackColour)});
  // The type number also selects the class: the script sees a colour track by its class name, and
  // keyframe data of type 15 is a message event key.
  EXPECT_STREQ(track.result.obj->className, "SequenceColourTrack");
  Call key;
  Invoke(key, F_SequenceKeyframedataNew, {Number(15)});
  EXPECT_EQ(static_cast<CTrackKeyBase*>(key.result.obj)->keyClass, KeyClass::kMessageEvent);
}

TEST_F(SequenceBuiltins, DestroyedObjectsLeaveTheirTablesAndAssetsStay) {
  Call made;
  // The result in made holds the struct until the end of the test. This is what allows s to be
  // read after the sequence has been destroyed.
  Invoke(made, F_SequenceCreate, {});
  ASSERT_EQ(made.result.kind, kValueStruct);
  auto* s = static_cast<CSequence*>(made.result.obj);
  // The name is set directly on the object after it was created, so the lookup below has to work
  // from the current name and not from one noted at creation.
  s->name = "dance";
  Call byName;
  Invoke(byName, F_SequenceGet, {Text("dance")});
  EXPECT_EQ(byName.result.obj, s);
  Call gone;
  Invoke(gone, F_SequenceDestroy, {Obj(s)});
  EXPECT_EQ(gone.error, "");
  // The struct a script holds stays readable; the table no longer has it.
  EXPECT_EQ(*s->name, "dance");
  Call exists;
  // Asking about a destroyed sequence is an ordinary question with the answer 0, whereas
  // destroying it a second time is an error.
  Invoke(exists, F_SequenceExists, {Obj(s)});
  EXPECT_EQ(exists.result.real, 0);
  Call again;
  Invoke(again, F_SequenceDestroy, {Obj(s)});
  EXPECT_EQ(again.error, "sequence_destroy() - specified sequence not valid");

  CSequence* asset = SequenceManager::CreateSequence();
  // The asset flag alone marks a sequence as coming from the data file; this one was created like
  // the others. The refusal must also leave it in the table, which the lookup by id confirms.
  asset->asset = true;
  Call refused;
  Invoke(refused, F_SequenceDestroy, {Number(asset->id)});
  EXPECT_EQ(refused.error, "sequence_destroy() - can't delete a sequence created in the IDE");
  EXPECT_EQ(SequenceManager::GetSequence(asset->id), asset);

  CAnimCurve* curve = AnimCurveManager::CreateCurve();
  // The same rule for curves, this time with the object passed instead of the id, so both ways of
  // naming a target are refused.
  curve->asset = true;
  Call curveRefused;
  Invoke(curveRefused, F_AnimcurveDestroy, {Obj(curve)});
  EXPECT_EQ(curveRefused.error, "animcurve_destroy() - can't delete a curve created in the IDE");
  struct Exists {
    Routine routine;
    RValue value;
    double want;
  };
  const Exists checks[] = {
      {F_AnimcurveExists, Obj(asset), 0},       // a sequence is no curve
      {F_AnimcurveExists, Obj(curve), 1},
      {F_SequenceExists, Number(100000), 0},    // past the table: no error
      {F_SequenceExists, Number(asset->id), 1},
  };
  for (const Exists& e : checks) {
    Call c;
    // Invoke frees its arguments, so the routine is given a copy and the table entry keeps its own
    // value.
    RValue copy{};
    RValue_CopyConstruct(&copy, &e.value);
    Invoke(c, e.routine, {copy});
    EXPECT_EQ(c.error, "");
    EXPECT_EQ(c.result.real, e.want);
  }
  Call curveByName;
  Invoke(curveByName, F_AnimcurveGet, {Text("x")});
  // Curves are not looked up by name: the text is read as an index.
  EXPECT_NE(curveByName.error.find("argument 1 incorrect type (string) expecting a Number (QZGI32)"),
            std::string::npos)
      << curveByName.error;
}

// Covers the lookups on a curve with channel x at index 0 and y at index 1, and then evaluates x.
TEST_F(SequenceBuiltins, ChannelsAreFoundByIndexOrName) {
  CAnimCurve* curve = AnimCurveManager::CreateCurve();
  CAnimCurveChannel* x = new CAnimCurveChannel();
  CAnimCurveChannel* y = new CAnimCurveChannel();
  x->name = "x";
  y->name = "y";
  curve->AddChannel(x);
  curve->AddChannel(y);
  struct Case {
    RValue channel;
    QZObjectBase* want;
    const char* error;
  };
  // The two kinds of lookup fail differently. An index outside 0 to 1 raises an error, but an
  // unknown name such as "z" just gives -1, so a script can probe for a name.
  const Case cases[] = {
      {Number(1), y, ""},
      {Number(2), nullptr, "animcurve_get_channel() - specified channel index out of range"},
      {Number(-1), nullptr, "animcurve_get_channel() - specified channel index out of range"},
      {Text("y"), y, ""},
      {Text("z"), nullptr, ""},
  };
  for (const Case& c : cases) {
    Call call;
    RValue copy{};
    RValue_CopyConstruct(&copy, &c.channel);
    // The curve value is built anew for every call because Invoke frees it.
    Invoke(call, F_AnimcurveGetChannel, {Obj(curve), copy});
    EXPECT_EQ(call.error, c.error);
    // A null want stands for both failures, the raised error and the quiet one: each leaves -1 as
    // the result.
    if (c.want != nullptr) { EXPECT_EQ(call.result.obj, c.want); }
    else EXPECT_EQ(call.result.real, -1);
  }
  Call index;
  // The curve is given by id here and by object above; both forms are accepted.
  Invoke(index, F_AnimcurveGetChannelIndex, {Number(curve->id), Text("y")});
  EXPECT_EQ(index.result.real, 1);
  Call badName;
  Invoke(badName, F_AnimcurveGetChannelIndex, {Number(curve->id), Number(0)});
  EXPECT_EQ(badName.error, "animcurve_get_channel_index() - channel name should be a string");
  Call wrongObject;
  // A channel is a script object too, but not a curve, so the class is checked and not just the
  // value's kind.
  Invoke(wrongObject, F_AnimcurveGetChannel, {Obj(x), Number(0)});
  EXPECT_EQ(wrongObject.error,
            "animcurve_get_channel() - invalid object specified as curve object (either null or wrong type)");

  // A linear channel from (0, 2) to (1, 6) at 0.25 gives 3.
  CCurvePoint* a = new CCurvePoint();
  CCurvePoint* b = new CCurvePoint();
  // The first point keeps its default position of 0. At 0.25 the value is 2 + (6 - 2) * 0.25 = 3.
  a->value = 2;
  b->posx = 1;
  b->value = 6;
  x->AddPoint(a);
  x->AddPoint(b);
  Call value;
  Invoke(value, F_AnimcurveChannelEvaluate, {Obj(x), Number(0.25)});
  EXPECT_NEAR(value.result.real, 3, 1e-6);
  Call notChannel;
  // The reverse mix-up: a curve where a channel is wanted.
  Invoke(notChannel, F_AnimcurveChannelEvaluate, {Obj(curve), Number(0)});
  EXPECT_EQ(notChannel.error, "animcurve_channel_evaluate() - first parameter is not valid animation curve channel");
}

TEST_F(SequenceBuiltins, ObjectsAreListedOnceInOrderOfDiscovery) {
  // Builds a track with one instance key per object, on frames 0, 1, 2 and so on, so that no two
  // keys share a frame.
  auto instanceTrack = [](std::vector<int32_t> objects) {
    CSequenceBaseTrack* t = Track_Create(kTrackInstance);
    float frame = 0;
    for (int32_t o : objects) {
      auto* key = static_cast<CInstanceTrackKey*>(TrackKey_New(KeyClass::kInstance));
      key->objectIndex = o;
      t->store->AddKeyframe(frame++, 1, false, false, KeyChannelMap{{0, key}});
    }
    return t;
  };
  // The outer sequence names object 3 in two tracks, has one key with -1, and reaches object 7
  // only through the nested sequence. The expected list is 3, 7: the repeat and the -1 are left
  // out, and the nested sequence is searched when its track is reached, after the tracks before
  // it.
  CSequence* inner = SequenceManager::CreateSequence();
  inner->AddTrack(instanceTrack({7}), true);
  CSequence* outer = SequenceManager::CreateSequence();
  outer->AddTrack(instanceTrack({3, -1}), true);
  outer->AddTrack(instanceTrack({3}), true);
  CSequenceBaseTrack* nest = Track_Create(kTrackSequence);
  auto* key = static_cast<CSequenceTrackKey*>(TrackKey_New(KeyClass::kSequence));
  // The nested sequence is referred to by id, so inner has to be in the manager's table when the
  // objects are listed.
  key->sequenceId = inner->id;
  nest->store->AddKeyframe(0, 10, false, false, KeyChannelMap{{0, key}});
  outer->AddTrack(nest, true);
  Call list;
  Invoke(list, F_SequenceGetObjects, {Obj(outer)});
  // Both checks are ASSERTs because the lines below read the array's items directly.
  ASSERT_EQ(list.result.kind, kValueArray);
  ASSERT_EQ(list.result.arr->length, 2);
  const RValue* items = list.result.arr->items;
  EXPECT_EQ(items[0].kind, kValueRef);
  // An object reference packs its kind into the upper 32 bits and the object index into the lower
  // 32.
  EXPECT_EQ(items[0].i64, (int64_t{kRefObject} << 32) | 3);
  EXPECT_EQ(items[1].i64, (int64_t{kRefObject} << 32) | 7);
  Call none;
  // A number that names no sequence gives -1.
  Invoke(none, F_SequenceGetObjects, {Number(9999)});
  EXPECT_EQ(none.result.real, -1);
  Call notInstance;
  // The first argument is a sequence, not a running instance of one, and is refused for that
  // reason.
  Invoke(notInstance, F_SequenceInstanceOverrideObject, {Obj(outer), Number(3), Number(5)});
  EXPECT_EQ(notInstance.error, "sequence_instance_override_object() - specified sequence instance is not valid");
}

}  // namespace
