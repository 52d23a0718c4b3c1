// Key classes: defaults, views and what each keeps alive.
#include "sequences/track_keys.h"

#include "sequences/anim_curve.h"
#include "sequences/sequence.h"
#include "sequences/sequence_track_view.h"

namespace {

// The two names under which the keys of one class are set up. The rows must stay in the order of
// the KeyClass enumerators, since the constructor indexes them with the enumerator's value:
// kMoment is 7 and so takes the eighth row, "SequenceKeyframeData".
struct KeyViewName {
  const char* view;
  const char* prototype;
};

// Indexed by KeyClass.
const KeyViewName kKeyViews[] = {
    {"SequenceAudioEffectKeyframeData", "SequenceAudioEffectKeyframeDataPrototype"},
    {"SequenceAudioKeyframeData", "SequenceAudioKeyframeDataPrototype"},
    {"SequenceBoolKeyframeData", "SequenceBoolKeyframeDataPrototype"},
    {"SequenceColourKeyframeData", "SequenceColourKeyframeDataPrototype"},
    {"SequenceGraphicKeyframeData", "SequenceGraphicKeyframeDataPrototype"},
    {"SequenceInstanceKeyframeData", "SequenceInstanceKeyframeDataPrototype"},
    {"SequenceMessageEventKeyframeData", "SequenceMessageEventKeyframeDataPrototype"},
    {"SequenceKeyframeData", "SequenceKeyframeDataPrototype"},
    {"SequenceParticleKeyframeData", "SequenceParticleKeyframeDataPrototype"},
    {"SequenceRealKeyframeData", "SequenceRealKeyframeDataPrototype"},
    {"SequenceSequenceKeyframeData", "SequenceSequenceKeyframeDataPrototype"},
    {"SequenceSpriteFramesKeyframeData", "SequenceSpriteFramesKeyframeDataPrototype"},
    {"SequenceStringKeyframeData", "SequenceStringKeyframeDataPrototype"},
    {"SequenceTextKeyframeData", "SequenceTextKeyframeDataPrototype"},
};
// Derived from the table, so the prototype array grows with it. Nothing compares it with KeyClass:
// a new enumerator needs its own row, or the constructor indexes past the end.
constexpr int kKeyClassCount = sizeof kKeyViews / sizeof kKeyViews[0];
// One slot per key class, shared by all keys of that class and passed by address to the view
// setup.
QZObjectBase* g_keyPrototypes[kKeyClassCount] = {};

}  // namespace

// Runs before the members of the derived key exist, so the class comes in as an argument and the
// setup must not touch derived fields. Members that belong to one class alone are added afterwards
// in its own constructor, as CMomentEventKey does.
CTrackKeyBase::CTrackKeyBase(KeyClass k) : keyClass(k) {
  kind = kObjKindTrackKey;
  const int i = static_cast<int>(k);
  int32_t rowCount = 0;
  const NativePropertyRow* rows = TrackKey_ViewRows(k, &rowCount);
  SequenceView_Setup(this, &g_keyPrototypes[i], kKeyViews[i].view, kKeyViews[i].prototype, rows, rowCount);
}

// The flag alone is not enough: with embedded set but no curve present the lookup by id still
// applies. A curve that is present while embedded is 0 is passed over.
CAnimCurve* KeyCurveRef::Resolve() const {
  if (embedded != 0 && curve != nullptr) return curve;
  return AnimCurveManager::Get(curveId);
}

// Queues the table's curve and the embedded one regardless of which Resolve would pick, so
// changing the embedded flag later cannot lead to a curve that was left out of marking.
void KeyCurveRef::Queue() const {
  if (CAnimCurve* named = AnimCurveManager::Get(curveId)) named->AddToScanList(false);
  if (curve != nullptr) curve->AddToScanList(false);
}

CCurveKey::CCurveKey(KeyClass k) : CTrackKeyBase(k) {}

// A false from the base mark ends the work here: nothing is queued and the false is passed on.
bool CCurveKey::Mark(uint32_t* markBitmap, int32_t bitmapWords) {
  if (!QZObjectBase::Mark(markBitmap, bitmapWords)) return false;
  curveRef.Queue();
  return true;
}

// Takes over the curve's stamp instead of making a new one, so the key shows the curve's change
// and the next call compares against that same stamp. A key without a curve is left alone.
void CCurveKey::Refresh() {
  CAnimCurve* c = curveRef.Resolve();
  if (c != nullptr && c->HasChangedSince(changedStamp)) changedStamp = c->changedStamp;
}

// The key holds an id and no pointer, so the sequence is looked up afresh at each marking; an id
// that finds none queues nothing.
bool CSequenceTrackKey::Mark(uint32_t* markBitmap, int32_t bitmapWords) {
  if (!QZObjectBase::Mark(markBitmap, bitmapWords)) return false;
  if (CSequence* s = SequenceManager::GetSequence(sequenceId)) s->AddToScanList(false);
  return true;
}

CMomentEventKey::CMomentEventKey() : CTrackKeyBase(KeyClass::kMoment) { AddReal("event", -1.0); }

// The switch has no default, which lets compilers warn when an enumerator lacks a case. A value
// outside the enumeration falls through to null, so callers that convert numbers to KeyClass must
// check the result.
CTrackKeyBase* TrackKey_New(KeyClass k) {
  switch (k) {
    case KeyClass::kAudioEffect: return new CAudioEffectTrackKey();
    case KeyClass::kAudio: return new CAudioTrackKey();
    case KeyClass::kBool: return new CBoolTrackKey();
    case KeyClass::kColour: return new CColorTrackKey();
    case KeyClass::kGraphic: return new CGraphicTrackKey();
    case KeyClass::kInstance: return new CInstanceTrackKey();
    case KeyClass::kMessageEvent: return new CMessageEventKey();
    case KeyClass::kMoment: return new CMomentEventKey();
    case KeyClass::kParticle: return new CParticleTrackKey();
    case KeyClass::kReal: return new CRealTrackKey();
    case KeyClass::kSequence: return new CSequenceTrackKey();
    case KeyClass::kSpriteFrames: return new CSpriteFramesTrackKey();
    case KeyClass::kString: return new CStringTrackKey();
    case KeyClass::kText: return new CTextTrackKey();
  }
  return nullptr;
}
