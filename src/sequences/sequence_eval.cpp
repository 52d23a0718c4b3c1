// The track walk, parameter evaluation and the steps of each track type.
#include "sequences/sequence_eval.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/error.h"
#include "core/gc.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "drawing/text_layout.h"
#include "rooms/room.h"
#include "sequences/parameter_track.h"
#include "sequences/sequence_hooks.h"
#include "sequences/sequence_instance_view.h"
#include "sequences/sequence_manager.h"
#include "sequences/sprite_sequence.h"

namespace {

constexpr float kDegToRad = 0.017453292f;
constexpr float kRadToDeg = 57.295776f;
// Given as the inherited mask to nodes without a parent, so that no bit of their appliedMask is
// dropped on a parent's account.
constexpr uint64_t kAllKinds = ~uint64_t{0};
// The origin kind is never kept from an earlier evaluation: origins are
// rebuilt from zero on every evaluation.
constexpr uint64_t kOriginBit = uint64_t{1} << kParamOrigin;
// Mask slots for the kinds that words hold.
constexpr int32_t kMaxParamKind = 63;
// Audio tracks put their effects on the slots of one bus, from the top down.
constexpr int32_t kBusEffectSlots = 8;

// Tracks of these types get no node of their own. The walk skips them, and
// TrackEvalNode_EvaluateParameters reads them as sub-tracks of the track they belong to.
bool IsParameterType(int32_t type) {
  return type == kTrackReal || type == kTrackColour || type == kTrackBool || type == kTrackString ||
         type == kTrackAudioEffect;
}

// A kind outside 0 to 63 gives an empty mask, because a shift by a negative count or by 64 is
// undefined. Tests against the mask then fail, and the parameter loop skips such a sub-track.
uint64_t Bit(int32_t kind) { return kind >= 0 && kind <= kMaxParamKind ? uint64_t{1} << kind : 0; }

// The covering end of keyframe i (the next start for a stretched one; past
// every head for the last stretched one).
float CoverEnd(const std::vector<Keyframe*>& kfs, size_t i) {
  // The end is exclusive. An unstretched key at frame 10 with length 5 ends at 15 even if the next
  // one starts at 30, which leaves a gap with no key.
  const Keyframe* k = kfs[i];
  if (!k->stretch) return k->frame + k->length;
  return i + 1 < kfs.size() ? kfs[i + 1]->frame : std::numeric_limits<float>::infinity();
}

// Half-open, so a head exactly on the boundary between two adjoining keys belongs to the later
// one.
bool Covers(const std::vector<Keyframe*>& kfs, size_t i, float a) { return a >= kfs[i]->frame && a < CoverEnd(kfs, i); }

// The lowest byte goes to out[0] and the highest, alpha, to out[3]: 0xFF0000FF becomes 1, 0, 0, 1.
void ColourToFloats(uint32_t c, float out[4]) {
  out[0] = static_cast<float>(static_cast<double>(c & 0xFF) / 255.0);
  out[1] = static_cast<float>(static_cast<double>((c >> 8) & 0xFF) / 255.0);
  out[2] = static_cast<float>(static_cast<double>((c >> 16) & 0xFF) / 255.0);
  out[3] = static_cast<float>(static_cast<double>((c >> 24) & 0xFF) / 255.0);
}

// Compares by identity. NestedStep uses it to find out whether a sequence is already being
// evaluated further up.
bool OnEvalStack(const QZObjectBase* object) {
  for (int32_t i = 0; i < SeqEvalStack_Count(); ++i) {
    if (SeqEvalStack_At(i) == object) return true;
  }
  return false;
}

// The path on the evaluation stack, in a buffer reused across lookups.
const SequencePath& CurrentPath() {
  // The next call overwrites the same buffer, so the returned reference holds only until then. The
  // order of the entries, outermost first, is part of the key.
  static SequencePath path;
  path.clear();
  for (int32_t i = 0; i < SeqEvalStack_Count(); ++i) path.push_back(SeqEvalStack_At(i));
  return path;
}

template <typename T>
T* FindEntry(SequencePathMap<T>& map) {
  // Looks up without inserting. The caller must have pushed the whole path first: keyframe and key
  // for instances and sounds, but just the track for particles.
  auto it = map.find(CurrentPath());
  return it == map.end() ? nullptr : &it->second;
}

// The flag caches a comparison of five fields, so it has to be refreshed after a change to scale,
// angle, blend or alpha. InstanceStep does so once it has written them.
void RefreshPlainDraw(CInstance* i) {
  const bool plain = i->image_xscale == 1.0f && i->image_yscale == 1.0f && i->image_angle == 0.0f &&
                     i->image_blend == 0xFFFFFFu && i->image_alpha == 1.0f;
  if (plain) i->instFlags |= kInstFlagPlainDraw; else i->instFlags &= ~kInstFlagPlainDraw;
}

}  // namespace

// ------------------------------------------------------------------- nodes

namespace {
QZObjectBase* g_nodePrototype = nullptr;
}  // namespace

TrackEvalNode::TrackEvalNode() {
  kind = kObjKindTrackEvalNode;
  int32_t rowCount = 0;
  const NativePropertyRow* rows = TrackEvalNode_ViewRows(&rowCount);
  SequenceView_Setup(this, &g_nodePrototype, "SequenceEvalNode", "SequenceEvalNodePrototype", rows, rowCount);
}

bool TrackEvalNode::Mark(uint32_t* markBitmap, int32_t bitmapWords) {
  // When the base class returns false, the references below are not queued.
  if (!QZObjectBase::Mark(markBitmap, bitmapWords)) return false;
  // These are the collected objects the node points to. The siblings and children hang on plain
  // pointers, so the collector reaches the rest of the node tree through next and firstChild.
  if (track != nullptr) track->AddToScanList(false);
  if (sequence != nullptr) sequence->AddToScanList(false);
  if (next != nullptr) next->AddToScanList(false);
  if (parentNode != nullptr) parentNode->AddToScanList(false);
  if (firstChild != nullptr) firstChild->AddToScanList(false);
  return true;
}

// ---------------------------------------------------------------- matrices

void SequenceMatrix_Identity(float out[16]) {
  // Multiples of five are the diagonal cells 0, 5, 10 and 15.
  for (int i = 0; i < 16; ++i) out[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

void SequenceMatrix_Multiply(float out[16], const float a[16], const float b[16]) {
  // The product is built in a local array, so out may be the same array as a or b. With row
  // vectors, a applies first and b after it.
  float r[16];
  for (int row = 0; row < 4; ++row) {
    for (int col = 0; col < 4; ++col) {
      r[row * 4 + col] = a[row * 4 + 0] * b[0 * 4 + col] + a[row * 4 + 1] * b[1 * 4 + col] +
                         a[row * 4 + 2] * b[2 * 4 + col] + a[row * 4 + 3] * b[3 * 4 + col];
    }
  }
  std::copy(r, r + 16, out);
}

// Scale 2, rotation 90, origin (10, 0) and position (100, 50) give a translation of (100, 30). The
// point (10, 0) then lands on (100, 50): the origin ends up at the position.
void SequenceMatrix_Compose(float out[16], float posx, float posy, float scalex, float scaley, float rotation,
                            float xorigin, float yorigin) {
  // With row vectors the product of translate(-o), scale, rotate and
  // translate(p) has this closed form.
  const float c = std::cos(rotation * kDegToRad), s = std::sin(rotation * kDegToRad);
  SequenceMatrix_Identity(out);
  out[0] = scalex * c;
  out[1] = scalex * s;
  out[4] = -scaley * s;
  out[5] = scaley * c;
  // The origin is scaled before it is rotated, in the same order as a point passing through the
  // matrix.
  const float ox = -xorigin * scalex, oy = -yorigin * scaley;
  out[12] = ox * c - oy * s + posx;
  out[13] = ox * s + oy * c + posy;
}

void SequenceMatrix_Decompose(const float m[16], float nodeRotation, float* angle, float* sx, float* sy) {
  // Compose puts the positive sine in m[1], so the negation gives an angle of opposite sign to the
  // node's rotation: 30 comes out as -30.
  float a = -std::atan2(m[1], m[0]) * kRadToDeg;
  float x = std::sqrt(m[0] * m[0] + m[1] * m[1]);
  float y = std::sqrt(m[4] * m[4] + m[5] * m[5]);
  // A negative determinant means one axis is mirrored, which the square roots above have lost.
  if (m[0] * m[5] - m[1] * m[4] < 0) {
    // Mirroring x plus a half turn equals mirroring y, so both branches describe the same matrix.
    // With rotation 0 and scale (-1, 1) the angle comes out as 180, so x is negated and the angle
    // returns to 0. With scale (1, -1) it is already 0, so y is negated.
    if (std::fabs(a - nodeRotation) > 0.0001f) {
      x = -x;
      a -= 180.0f;
    } else {
      y = -y;
    }
  }
  *angle = a;
  *sx = x;
  *sy = y;
}

// ------------------------------------------------------------ key lookups

int32_t KeyframeStore_FindKeyAt(const CKeyFrameStore* store, float a, float length) {
  // Needs keyframes sorted by start frame, since the search below halves the list on that basis. A
  // missing or empty store gives -1, which the callers treat as no key.
  if (store == nullptr || store->keyframes.empty()) return -1;
  const std::vector<Keyframe*>& kfs = store->keyframes;
  const size_t n = kfs.size();
  size_t lo = 0, hi = n, mid = n / 2;
  // Ends when the midpoint falls back onto lo, the one candidate left, which is tested after the
  // loop. With keys covering 0 to 5 and 10 to 15, head 7 moves from key 1 to key 0, fails there
  // too and gives -1.
  while (mid != lo) {
    if (Covers(kfs, mid, a)) return static_cast<int32_t>(mid);
    if (a < kfs[mid]->frame) hi = mid; else lo = mid;
    mid = (lo + hi) / 2;
  }
  if (Covers(kfs, mid, a)) return static_cast<int32_t>(mid);
  // Ends are exclusive, so a head resting at the very end of the sequence would match nothing. A
  // last key that ends exactly there is taken to cover it.
  if (mid == n - 1 && a == length && CoverEnd(kfs, mid) == length) return static_cast<int32_t>(mid);
  return -1;
}

float KeyframeStore_KeySpan(const CKeyFrameStore* store, int32_t index, float length) {
  if (store == nullptr || index < 0 || static_cast<size_t>(index) >= store->keyframes.size()) return 0;
  const Keyframe* k = store->keyframes[static_cast<size_t>(index)];
  if (!k->stretch) return k->length;
  const float end = static_cast<size_t>(index) + 1 < store->keyframes.size()
                        ? store->keyframes[static_cast<size_t>(index) + 1]->frame
                        : length;
  // A stretched key stops one frame short of the next start: a key at 10 followed by one at 20
  // gives 9. The last one is measured to the sequence length instead.
  return end - k->frame - 1;
}

CTrackKeyBase* Keyframe_FirstKey(const Keyframe* keyframe) {
  if (keyframe == nullptr) return nullptr;
  // Null keys are skipped. The result is the base type, so callers check keyClass before they use
  // the fields of a particular key type.
  for (const auto& [channel, key] : keyframe->channels) {
    if (key != nullptr) return key;
  }
  return nullptr;
}

void Sequence_WrapPosition(int32_t mode, float length, float* head, float* direction) {
  float& h = *head;
  // Written as a negated test so that a NaN length also ends up here. A mode other than 0, 1 or 2
  // leaves the head as it is, here and below.
  if (!(length > 0)) {
    // Nothing to play: the head rests at the start (no division by zero).
    if (mode == 0 || mode == 1 || mode == 2) h = 0;
    return;
  }
  if (mode == 0) {
    // Mode 0 clamps to the range from 0 to length, both ends included, and leaves the direction
    // alone.
    h = h <= 0 ? 0 : std::min(h, length);
  } else if (mode == 1) {
    if (h < 0 || h >= length) {
      // Mode 1 wraps around. With length 60, a head of 65 becomes 5 and one of -5 becomes 55,
      // because fmod keeps the sign and the length is added back.
      h = std::fmod(h, length);
      if (h < 0) h += length;
      // Adding the length to a tiny negative remainder can round to the length itself, which lies
      // outside the half-open range.
      if (h >= length) h = 0;
    }
  } else if (mode == 2) {
    if (h < 0 || h >= length) {
      // Mode 2 bounces between the ends, and a negative head is reflected at the start: -10
      // becomes 10.
      const float a = std::fabs(h);
      float r = std::fmod(a, length);
      // Whole passes counted in doubles: a far head must not overflow an integer.
      const double passes = std::trunc(static_cast<double>(a) / length);
      // An odd number of whole passes means the head is on its way back. With length 60, a head of
      // 70 has one pass and becomes 50 with direction -1, while 130 has two and becomes 10 with
      // direction 1. A head inside the range leaves the direction untouched.
      if (std::fmod(passes, 2.0) != 0) {
        r = length - r;
        if (direction != nullptr) *direction = -1;
      } else if (direction != nullptr) {
        *direction = 1;
      }
      h = r;
    }
  }
}

// ------------------------------------------------------------- parameters

namespace {

// Audio-effect kinds 35..45 and the effect types they make.
constexpr int32_t kEffectTypeOfKind[] = {0, 11, 1, 2, 8, 3, 9, 4, 7, 5, 6};

int32_t EnsureBus(CSequenceBaseTrack* audioTrack) {
  SequenceServiceHooks& h = Sequence_ServiceHooks();
  // The bus is made on first need and kept on the audio track, so its effect sub-tracks share it.
  // Without the hook, or if creation fails, the handle stays negative and a later call tries
  // again.
  if (audioTrack->busHandle < 0 && h.busCreate != nullptr) audioTrack->busHandle = h.busCreate();
  return audioTrack->busHandle;
}

void EvaluateAudioEffect(CSequenceParameterTrack* s, float head, float length, TrackEvalNode* node, uint64_t b,
                         bool creation) {
  SequenceServiceHooks& h = Sequence_ServiceHooks();
  const int32_t k = s->parameterKind;
  // The parent is cast to a track below, so its object kind is checked first.
  if (s->parent == nullptr || s->parent->kind != kObjKindSequenceTrack) {
    Error_Raise("Error: eT_AudioEffect_Bus sequence track has NULL parent");
    return;
  }
  auto* parent = static_cast<CSequenceBaseTrack*>(s->parent);
  // A creation-flagged track does not overwrite a kind that is already marked as written in this
  // evaluation.
  const bool keep = creation && (node->setMask & b) != 0;
  // This kind sets parameters of the bus itself and makes no effect.
  if (k == kParamAudioBus) {
    const int32_t bus = EnsureBus(parent);
    if (bus < 0 || keep || h.busParameterCount == nullptr || h.busSetParameter == nullptr) return;
    const int32_t n = h.busParameterCount(bus);
    for (int32_t i = 0; i < n; ++i) {
      float v = 0;
      // A channel that gives no value at this head leaves the bus parameter as it was.
      if (Track_EvaluateLinkedChannel(s, i, head, length, &v)) h.busSetParameter(bus, i, v);
    }
    return;
  }
  // The effect is made once and its handle stays on the track rather than on the node, so later
  // evaluations go straight to the parameters.
  if (s->effectHandle < 0) {
    if (h.effectCreate == nullptr) return;
    // The caller limits the kind to the range from the bus to the last effect, and the bus kind
    // has returned above.
    s->effectHandle = h.effectCreate(kEffectTypeOfKind[k - kParamAudioEffectFirst]);
    if (s->effectHandle < 0) return;
    const int32_t bus = EnsureBus(parent);
    if (bus >= 0 && h.busGetEffect != nullptr && h.busSetEffect != nullptr) {
      // A negative result marks a free slot. With slots 7 and 6 taken the effect goes into 5, and
      // with all eight taken the search ends at -1 and the error is raised.
      int32_t slot = kBusEffectSlots - 1;
      while (slot >= 0 && h.busGetEffect(bus, slot) >= 0) --slot;
      if (slot < 0) {
        Error_Raise("Failed to push effect to bus. Audio tracks cannot hold more than %d audio effect tracks\n",
                    kBusEffectSlots);
      } else {
        h.busSetEffect(bus, slot, s->effectHandle);
      }
    }
  }
  if (keep || h.effectParameterCount == nullptr || h.effectSetParameter == nullptr) return;
  const int32_t n = h.effectParameterCount(s->effectHandle);
  for (int32_t i = 0; i < n; ++i) {
    float v = 0;
    if (Track_EvaluateLinkedChannel(s, i, head, length, &v)) h.effectSetParameter(s->effectHandle, i, v);
  }
}

// The image-speed frames from the start of the parent's current key to the head.
float FramesOnKey(CSequenceBaseTrack* parent, CSequenceParameterTrack* speedTrack, float head, float length) {
  // A result of -1 means there is no frame count: another track type, no key under the head, or an
  // integration that failed.
  if (parent->type != kTrackGraphic && parent->type != kTrackInstance) return -1;
  const CKeyFrameStore* store = parent->GetLinkedKeyframeStore();
  const int32_t k = KeyframeStore_FindKeyAt(store, head, length);
  if (k < 0) return -1;
  CSequenceBaseTrack* end = speedTrack;
  // Follows the links to the last real track, since that one's keys are integrated. The hop limit
  // and the test for a link back to the start end the loop when links form a circle.
  for (int32_t hops = 0; hops < kMaxLinkChain; ++hops) {
    CSequenceBaseTrack* l = end->GetLinkedTrack();
    if (l == nullptr || l == speedTrack || l->type != kTrackReal) break;
    end = l;
  }
  float frames = 0;
  if (!RealTrack_IntegrateChannel(static_cast<CSequenceParameterTrack*>(end), 0,
                                  store->keyframes[static_cast<size_t>(k)]->frame, head, &frames)) {
    return -1;
  }
  return frames;
}

// Writes one parameter sub-track into the node; true when it wrote.
bool WriteParameter(CSequenceBaseTrack* parent, CSequenceBaseTrack* s, float head, float length, TrackEvalNode* n) {
  const int32_t k = s->parameterKind;
  const bool real = s->type == kTrackReal;
  const bool colour = s->type == kTrackColour;
  float c0 = 0, c1 = 0, c2 = 0;
  // Tracks that are not real give false here, so a colour track carrying a numeric kind writes
  // nothing.
  auto ch = [&](int32_t i, float* v) { return real && Track_EvaluateLinkedChannel(s, i, head, length, v); };
  auto both = [&](float* a, float* b) {
    // Both channels are read before either is written, and they are written independently. If x
    // has a value and y has none, y keeps its value and the kind still counts as written.
    const bool wa = ch(0, &c0), wb = ch(1, &c1);
    if (wa) *a = c0;
    if (wb) *b = c1;
    return wa || wb;
  };
  auto colourOf = [&](uint32_t fallback) {
    // The result of the lookup is ignored, so the fallback holds when the lookup writes nothing.
    uint32_t c = fallback;
    Track_EvaluateLinkedColour(s, head, length, &c);
    return c;
  };
  switch (k) {
    case kParamGain: return ch(0, &c0) ? (n->gain = c0, true) : false;
    case kParamPitch: return ch(0, &c0) ? (n->pitch = c0, true) : false;
    case kParamFalloff: {
      bool w = false;
      if (ch(0, &c0)) n->falloffRef = c0, w = true;
      if (ch(1, &c1)) n->falloffMax = c1, w = true;
      if (ch(2, &c2)) n->falloffFactor = c2, w = true;
      return w;
    }
    case kParamRotation: return ch(0, &c0) ? (n->rotation = c0, true) : false;
    case kParamBlendAdd:
      if (!colour) return false;
      // Zero is neutral for an added colour, as opaque white is for a multiplied one below.
      // Without a colour at the head these two kinds are reset to neutral, whereas the other kinds
      // keep their previous value.
      ColourToFloats(colourOf(0), n->colourAdd);
      return true;
    case kParamBlendMultiply:
      if (!colour) return false;
      ColourToFloats(colourOf(0xFFFFFFFFu), n->colourMultiply);
      return true;
    case kParamPosition: return both(&n->posx, &n->posy);
    case kParamScale: return both(&n->scalex, &n->scaley);
    case kParamOrigin: return both(&n->xorigin, &n->yorigin);
    case kParamImageSpeed:
      if (!ch(0, &c0)) return false;
      n->imageSpeed = c0;
      n->overrides |= kNodeOverrideImageSpeed;
      // The cast relies on the test above, which lets real tracks through and no others.
      n->framesOnKey = FramesOnKey(parent, static_cast<CSequenceParameterTrack*>(s), head, length);
      return true;
    case kParamImageIndex:
      if (!ch(0, &c0)) return false;
      n->imageIndex = c0;
      n->overrides |= kNodeOverrideImageIndex;
      return true;
    case kParamFrameSize: return both(&n->frameSizeX, &n->frameSizeY);
    case kParamCharacterSpacing: return ch(0, &c0) ? (n->characterSpacing = c0, true) : false;
    case kParamLineSpacing: return ch(0, &c0) ? (n->lineSpacing = c0, true) : false;
    case kParamParagraphSpacing: return ch(0, &c0) ? (n->paragraphSpacing = c0, true) : false;
    case kParamThickness: return ch(0, &c0) ? (n->textEffects.thickness = c0, true) : false;
    case kParamGlowStart: return ch(0, &c0) ? (n->textEffects.glowStart = c0, true) : false;
    case kParamGlowEnd: return ch(0, &c0) ? (n->textEffects.glowEnd = c0, true) : false;
    case kParamOutlineDist: return ch(0, &c0) ? (n->textEffects.outlineDist = c0, true) : false;
    case kParamShadowSoftness: return ch(0, &c0) ? (n->textEffects.shadowSoftness = c0, true) : false;
    case kParamShadowOffset: return both(&n->textEffects.shadowOffsetX, &n->textEffects.shadowOffsetY);
    case kParamCoreColour:
    case kParamGlowColour:
    case kParamOutlineColour:
    case kParamShadowColour: {
      if (!colour) return false;
      uint32_t c = 0;
      // Without a colour at the head, the old one stays and the kind is not marked as written.
      if (!Track_EvaluateLinkedColour(s, head, length, &c)) return false;
      // The top byte also becomes a fraction: 0x80 gives 128/255, about 0.502. The colour word
      // itself is stored whole, alpha byte included.
      const float alpha = static_cast<float>(static_cast<double>(c >> 24) / 255.0);
      TextEffects& e = n->textEffects;
      if (k == kParamCoreColour) e.coreColour = c, e.coreAlpha = alpha;
      if (k == kParamGlowColour) e.glowColour = c, e.glowAlpha = alpha;
      if (k == kParamOutlineColour) e.outlineColour = c, e.outlineAlpha = alpha;
      if (k == kParamShadowColour) e.shadowColour = c, e.shadowAlpha = alpha;
      return true;
    }
    default: return false;
  }
}

}  // namespace

void TrackEvalNode_EvaluateParameters(CSequenceBaseTrack* track, float head, float length, TrackEvalNode* n,
                                      uint64_t inherited) {
  // GraphicStep, TextStep and NestedStep add their own origins after this call, so without the
  // reset the origin would grow with each evaluation.
  n->xorigin = n->yorigin = 0;
  // From here on, setMask says which kinds this evaluation has written. The walk later adds the
  // parent's bits to it.
  n->setMask = 0;
  n->overrides = 0;
  const uint64_t inheritedNoOrigin = inherited & ~kOriginBit;
  // appliedMask holds the kinds whose creation-flagged value has been used up. Dropping a bit that
  // the parent does not let through makes such a value be written afresh.
  n->appliedMask &= inheritedNoOrigin;
  uint64_t w = n->appliedMask;
  for (CSequenceBaseTrack* s = track->firstChild; s != nullptr; s = s->next) {
    if (!IsParameterType(s->type) || s->HasTag(kTagDisable)) continue;
    const int32_t k = s->parameterKind;
    const uint64_t b = Bit(k);
    if (b == 0) continue;
    if (!s->creationFlag) {
      // A plain track writes at each evaluation, so it clears the used-up mark of its kind. If
      // several plain tracks share a kind, the last one that writes wins.
      w &= ~b;
    } else {
      // A creation-flagged track is applied once: later evaluations stop here, so a value changed
      // on the node since then survives. The same test makes the first of several creation-flagged
      // tracks of one kind win.
      if ((w & b) != 0) continue;
      if ((n->setMask & b) == 0) w |= b;
    }
    if (s->type == kTrackAudioEffect) {
      if (k >= kParamAudioBus && k <= kParamAudioEffectLast) {
        EvaluateAudioEffect(static_cast<CSequenceParameterTrack*>(s), head, length, n, b, s->creationFlag);
      }
      continue;
    }
    // A creation-flagged value already written this evaluation is kept.
    if (s->creationFlag && (n->setMask & b) != 0) continue;
    // The bit is set when a value was really written, because InstanceStep and the merging with
    // the parent act on these bits.
    if (WriteParameter(track, s, head, length, n)) n->setMask |= b;
  }
  n->appliedMask = inheritedNoOrigin & w;
}

// --------------------------------------------------------- type-specific

namespace {

void GraphicStep(SequenceEvalContext& ctx, CSequence* seq, TrackEvalNode* n, CSequenceBaseTrack* t, float head,
                 float previousHead, bool evaluated) {
  // Stays -1 when no key covers the head, the key is not a graphic one or the sprite does not
  // exist.
  n->spriteIndex = -1;
  const CKeyFrameStore* store = t->GetLinkedKeyframeStore();
  const int32_t k = KeyframeStore_FindKeyAt(store, head, seq->length);
  if (k < 0) return;
  const auto* key = static_cast<const CGraphicTrackKey*>(Keyframe_FirstKey(store->keyframes[static_cast<size_t>(k)]));
  if (key == nullptr || key->keyClass != KeyClass::kGraphic) return;
  const CSprite* sprite = Sprite_Get(key->spriteIndex);
  if (sprite == nullptr) return;
  n->spriteIndex = key->spriteIndex;
  // The origin was reset just before if the node was evaluated. Without this test, a step at an
  // unchanged head would add the sprite's origin a second time.
  if (evaluated) {
    if ((n->overrides & kNodeOverrideXOrigin) == 0) n->xorigin += static_cast<float>(sprite->m_xorigin);
    if ((n->overrides & kNodeOverrideYOrigin) == 0) n->yorigin += static_cast<float>(sprite->m_yorigin);
  }
  // Runs whether or not the node was evaluated again, as the events depend on the stretch between
  // the previous head and this one.
  if (sprite->m_sequence != nullptr) {
    const int32_t id = ctx.instance != nullptr ? ctx.instance->id : -1;
    SpriteSequence_QueueGraphicEvents(n, store, seq, key->spriteIndex, id, previousHead, head, ctx.measuredFps);
  }
}

bool WrittenAndNonZero(uint64_t mask, int32_t kind, float v) { return (mask & Bit(kind)) != 0 && v != 0; }

void TextStep(CSequence* seq, TrackEvalNode* n, CSequenceBaseTrack* t, float head, bool evaluated) {
  const CKeyFrameStore* store = t->GetLinkedKeyframeStore();
  const int32_t k = KeyframeStore_FindKeyAt(store, head, seq->length);
  if (k < 0) return;
  const auto* key = static_cast<const CTextTrackKey*>(Keyframe_FirstKey(store->keyframes[static_cast<size_t>(k)]));
  // Origin 0 is the top left corner and adds nothing, so the measuring is skipped for it.
  if (key != nullptr && key->keyClass == KeyClass::kText && key->origin != 0) {
    float w = n->frameSizeX, h = n->frameSizeY;
    // Text that does not wrap has no use for the frame size, so its own measured size takes its
    // place.
    if (!key->wrap) {
      w = h = 0;
      GR_Text_MeasureWithFont(key->text ? key->text->c_str() : "", key->fontIndex, n->characterSpacing,
                              n->lineSpacing, n->paragraphSpacing, &w, &h);
    }
    if (evaluated) {
      // The origin packs a column and a row as column + 3 * row. Origin 5 is column 2 and row 1,
      // which adds the full width and half the height.
      if ((n->overrides & kNodeOverrideXOrigin) == 0) n->xorigin += static_cast<float>(key->origin % 3) * w * 0.5f;
      if ((n->overrides & kNodeOverrideYOrigin) == 0) n->yorigin += static_cast<float>(key->origin / 3) * h * 0.5f;
    }
  }
  TextEffects& e = n->textEffects;
  const uint64_t m = n->setMask;
  e.any = false;
  uint64_t textKinds = 0;
  // Relies on the text kinds being numbered in one run from thickness to shadow colour.
  for (int32_t kind = kParamThickness; kind <= kParamShadowColour; ++kind) textKinds |= Bit(kind);
  // With no text kind written, any is false, while glow, outline and shadow keep whatever they
  // held before.
  if ((m & textKinds) == 0) return;
  const bool thick = WrittenAndNonZero(m, kParamThickness, e.thickness);
  // Opaque white is the neutral core colour, so writing it does not count as an effect.
  const bool core = (m & Bit(kParamCoreColour)) != 0 && ((e.coreColour & 0xFFFFFF) != 0xFFFFFF || e.coreAlpha != 1);
  e.glow = WrittenAndNonZero(m, kParamGlowStart, e.glowStart) || WrittenAndNonZero(m, kParamGlowEnd, e.glowEnd);
  e.outline = WrittenAndNonZero(m, kParamOutlineDist, e.outlineDist);
  e.shadow = WrittenAndNonZero(m, kParamShadowSoftness, e.shadowSoftness) ||
             ((m & Bit(kParamShadowOffset)) != 0 && (e.shadowOffsetX != 0 || e.shadowOffsetY != 0));
  e.any = thick || core || e.glow || e.outline || e.shadow;
}

// The image index the instance's sprite sequence gives after t frames on a
// key; -1 when none. Sprites carry no sequence of their own in this runner,
// so only the image speed is applied.
void InstanceStep(SequenceEvalContext& ctx, CSequence* seq, TrackEvalNode* n, const float m[16],
                  CSequenceBaseTrack* t, float head) {
  // Stays at this value unless the key under the head has a live instance.
  n->instanceID = -4;
  CKeyFrameStore* store = t->GetLinkedKeyframeStore();
  if (store == nullptr) return;
  float angle = 0, sx = 1, sy = 1;
  SequenceMatrix_Decompose(m, n->rotation, &angle, &sx, &sy);
  const int32_t k = KeyframeStore_FindKeyAt(store, head, seq->length);
  // This mask uses the same kind numbers as setMask. The instance is read here without a null
  // check, so this step needs a context that has one.
  const uint64_t changed = ctx.instance->elementChanged;
  const LayerSequenceElement* e = ctx.element;
  const bool layerOffset = e != nullptr && e->layer != nullptr && (e->layer->xoffset != 0 || e->layer->yoffset != 0);
  const uint32_t elementColour = e != nullptr ? (e->blend & 0xFFFFFF) : 0xFFFFFF;
  const float elementAlpha = e != nullptr ? e->alpha : 1.0f;
  // Goes through all the keyframes rather than just the current one, so that instances of the
  // other keys are hidden. With k at -1, that means each of them.
  for (size_t i = 0; i < store->keyframes.size(); ++i) {
    Keyframe* kf = store->keyframes[i];
    for (auto& [channel, key] : kf->channels) {
      if (key == nullptr) continue;
      // The map key is the path down to the keyframe and its key, so the same sequence nested in
      // two places has separate instances. Both entries come off right after the lookup to keep
      // the stack balanced.
      SeqEvalStack_Push(kf);
      SeqEvalStack_Push(key);
      SequenceInstanceEntry* entry = FindEntry(ctx.instance->instanceMap);
      SeqEvalStack_Pop();
      SeqEvalStack_Pop();
      if (entry == nullptr || entry->instanceId < 0) continue;
      CInstance* inst = Instance_FindById(entry->instanceId);
      if (inst == nullptr || (inst->instFlags & kInstFlagDestroyed) != 0) continue;
      inst->instFlags |= kInstFlagInSequence | kInstFlagSequenceOwned;
      inst->sequenceInstance = ctx.instance;
      // The collector has to be told of the new reference from the instance to the sequence
      // instance.
      GC_WriteBarrier(inst, ctx.instance);
      // An instance outside the current key is hidden but not destroyed, and its position and look
      // stay as they were.
      if (static_cast<int32_t>(i) != k) {
        inst->instFlags &= ~kInstFlagVisible;
        continue;
      }
      n->instanceID = inst->id;
      inst->instFlags |= kInstFlagVisible;
      const uint64_t set = n->setMask;
      // The position is written only when something drives it, so an instance that moves itself is
      // otherwise left alone. setMask already includes the parent's kinds, so a moved parent
      // counts too.
      if ((inst->instFlags & kInstFlagCollisionSpace1) != 0 || (set & Bit(kParamPosition)) != 0 ||
          (changed & Bit(kParamPosition)) != 0 || layerOffset) {
        // Cells 12 and 13 are the translation of the world matrix.
        inst->x = m[12];
        inst->y = m[13];
        inst->instFlags |= kInstFlagBBoxDirty;
      }
      // Angle and scale come from the world matrix, so they include what the parent tracks
      // contribute.
      if ((set & Bit(kParamRotation)) != 0 || (changed & Bit(kParamRotation)) != 0) inst->image_angle = angle;
      if ((set & Bit(kParamScale)) != 0 || (changed & Bit(kParamScale)) != 0) {
        inst->image_xscale = sx;
        inst->image_yscale = sy;
        inst->instFlags |= kInstFlagBBoxDirty;
      }
      if ((set & Bit(kParamBlendMultiply)) != 0 || elementColour != 0xFFFFFF || elementAlpha != 1) {
        float r = n->colourMultiply[0], g = n->colourMultiply[1], b = n->colourMultiply[2];
        if (elementColour != 0xFFFFFF) {
          r *= static_cast<float>(elementColour & 0xFF) / 255.0f;
          g *= static_cast<float>((elementColour >> 8) & 0xFF) / 255.0f;
          b *= static_cast<float>((elementColour >> 16) & 0xFF) / 255.0f;
        }
        // Channels are cut to whole bytes, not rounded: 0.5 becomes 127. Red goes into the lowest
        // byte of the packed colour.
        auto byte = [](float v) { return static_cast<uint32_t>(static_cast<int32_t>(v * 255.0f)) & 0xFFu; };
        inst->image_blend = (byte(b) << 16) | (byte(g) << 8) | byte(r);
        inst->image_alpha = elementAlpha * n->colourMultiply[3];
      }
      if ((set & Bit(kParamImageSpeed)) != 0) inst->image_speed = n->imageSpeed;
      if ((set & Bit(kParamImageIndex)) != 0) inst->image_index = n->imageIndex;
      // Comes after the writes above, since the cached flag depends on scale, angle, blend and
      // alpha.
      RefreshPlainDraw(inst);
    }
  }
}

void ParticleStep(SequenceEvalContext& ctx, CSequence* seq, TrackEvalNode* n, const float m[16],
                  CSequenceBaseTrack* t, float head) {
  SequenceServiceHooks& h = Sequence_ServiceHooks();
  n->particleSystemID = -1;
  const CKeyFrameStore* store = t->GetLinkedKeyframeStore();
  // A null store gives -1 here, which keeps the store from being read below.
  const int32_t k = KeyframeStore_FindKeyAt(store, head, seq->length);
  const auto* key =
      k >= 0 ? static_cast<const CParticleTrackKey*>(Keyframe_FirstKey(store->keyframes[static_cast<size_t>(k)]))
             : nullptr;
  if (key != nullptr && key->keyClass != KeyClass::kParticle) key = nullptr;
  // The path ends at the track and not at a key, so a track has one entry, and with it one
  // particle system, per place in the nesting.
  SeqEvalStack_Push(t);
  SequenceParticleEntry* entry = FindEntry(ctx.instance->particleMap);
  // Another key under the head, or none, destroys the running system before a new one is made.
  if (entry != nullptr && entry->systemId != -1 && entry->keyData != key) {
    if (h.particleDestroy != nullptr) h.particleDestroy(entry->systemId);
    entry->systemId = -1;
  }
  if (key != nullptr && key->particleSystemIndex != -1) {
    if (entry == nullptr) entry = &ctx.instance->particleMap[CurrentPath()];
    // If creation gives -1, the entry keeps it and the next step tries again.
    if (entry->systemId == -1 && h.particleCreate != nullptr) entry->systemId = h.particleCreate(key->particleSystemIndex);
    entry->keyData = key;
    if (entry->systemId != -1) {
      n->particleSystemID = entry->systemId;
      // The matrix is set before the step so that the step runs at the current place. The rewind
      // after a wrap also has to come before it.
      if (h.particleSetMatrix != nullptr) h.particleSetMatrix(entry->systemId, m);
      if (ctx.instance->wrapped && h.particleRewind != nullptr) h.particleRewind(entry->systemId);
      if (h.particleStep != nullptr) h.particleStep(entry->systemId);
    }
  }
  SeqEvalStack_Pop();
}

void DetachBus(CSequenceBaseTrack* t) {
  SequenceServiceHooks& h = Sequence_ServiceHooks();
  if (t->busHandle >= 0 && h.busClearEmitters != nullptr) h.busClearEmitters(t->busHandle);
}

void StopEntry(CSequenceBaseTrack* t, SequenceAudioEntry* e) {
  SequenceServiceHooks& h = Sequence_ServiceHooks();
  // A negative id means nothing is playing, so calling this for each key that is not current costs
  // nothing.
  if (e->soundId < 0) return;
  if (h.soundStop != nullptr) h.soundStop(e->soundId);
  e->soundId = -1;
  DetachBus(t);
}

void AudioStep(SequenceEvalContext& ctx, CSequence* seq, TrackEvalNode* n, const float m[16],
               CSequenceBaseTrack* t, float head, float previousHead, float direction) {
  SequenceServiceHooks& h = Sequence_ServiceHooks();
  n->emitterIndex = -1;
  n->soundIndex = -1;
  CKeyFrameStore* store = t->GetLinkedKeyframeStore();
  if (store == nullptr) return;
  CSequenceInstance* si = ctx.instance;
  // Volume and playback speed come from the outermost sequence when the context has one, even for
  // a track in a nested sequence.
  const CSequence* top = ctx.sequence != nullptr ? ctx.sequence : seq;
  // The node's gain already includes its parents'. With 0.5 on the node, 0.8 on the instance and 1
  // on the sequence the result is 0.4.
  const float gain = n->gain * si->volume * top->volume;
  int32_t k = KeyframeStore_FindKeyAt(store, head, seq->length);
  // No index equals -1, so each playing sound of this track is stopped below.
  if (si->finished || si->paused || t->HasTag(kTagInvisible)) k = -1;
  for (size_t i = 0; i < store->keyframes.size(); ++i) {
    Keyframe* kf = store->keyframes[i];
    for (auto& [channel, keyBase] : kf->channels) {
      if (keyBase == nullptr || keyBase->keyClass != KeyClass::kAudio) continue;
      const auto* key = static_cast<const CAudioTrackKey*>(keyBase);
      SeqEvalStack_Push(kf);
      SeqEvalStack_Push(keyBase);
      SequenceAudioEntry* e = FindEntry(si->audioMap);
      SeqEvalStack_Pop();
      SeqEvalStack_Pop();
      // Entries are looked up here and not created, so a key without one plays nothing.
      if (e == nullptr) continue;
      if (static_cast<int32_t>(i) != k) {
        StopEntry(t, e);
        continue;
      }
      // A reversal of the play direction restarts the sound from the other end.
      if (e->soundId >= 0 && (static_cast<float>(e->directionSign) * direction < 0 ||
                              (head - previousHead) * static_cast<float>(e->directionSign) < 0)) {
        StopEntry(t, e);
      }
      if (e->soundId < 0) {
        e->directionSign = static_cast<int32_t>(direction);
        if (t->busHandle >= 0 && h.emitterSetBus != nullptr) h.emitterSetBus(e->emitterId, t->busHandle);
        // Backwards, the offset counts from the key's last frame. For a key at 10 with length 20
        // and the head at 25, it is 15 forwards and 19 + 10 - 25 = 4 backwards, and it does not go
        // below 0.
        double offset = e->directionSign > 0 ? head - kf->frame : std::max(0.0f, kf->length - 1 + kf->frame - head);
        const double rate = static_cast<double>(si->speedScale) * top->playbackSpeed;
        // Turns frames into time: 30 frames at speed scale 1 and playback speed 60 give 0.5. A
        // rate of zero or less leaves the offset undivided.
        if (rate > 0) offset /= rate;
        if (h.emitterSetPosition != nullptr) h.emitterSetPosition(e->emitterId, m[12], m[13], 0);
        e->soundId = h.soundPlayOnEmitter != nullptr
                         ? h.soundPlayOnEmitter(e->emitterId, key->soundIndex, 1, key->playbackMode == 1, offset)
                         : -1;
      }
      // The emitter may be gone while the entry still holds its id, so its existence is checked
      // before the settings are sent.
      if (e->soundId >= 0 && h.emitterExists != nullptr && h.emitterExists(e->emitterId)) {
        if (h.emitterSetGain != nullptr) h.emitterSetGain(e->emitterId, gain, 0);
        if (h.emitterSetPitch != nullptr) h.emitterSetPitch(e->emitterId, n->pitch);
        if (h.emitterSetFalloff != nullptr) h.emitterSetFalloff(e->emitterId, n->falloffRef, n->falloffMax, n->falloffFactor);
        if (h.emitterSetPosition != nullptr) h.emitterSetPosition(e->emitterId, m[12], m[13], 0);
        int32_t slot = kBusEffectSlots - 1;
        for (CSequenceBaseTrack* s = t->firstChild; s != nullptr; s = s->next) {
          if (s->type != kTrackAudioEffect) continue;
          const int32_t effect = static_cast<CSequenceParameterTrack*>(s)->effectHandle;
          if (effect < 0) continue;
          // Reached only for a sub-track that has an effect, so a track without effects gets no
          // bus here.
          const int32_t bus = EnsureBus(t);
          if (slot < 0) {
            Error_Raise("Failed to assign effect to bus. Audio tracks cannot hold more than %d audio effect tracks\n",
                        kBusEffectSlots);
            break;
          }
          // Rewrites a slot only if it holds something else. The first effect track belongs in
          // slot 7, the next in 6 and so on.
          if (bus >= 0 && h.busGetEffect != nullptr && h.busSetEffect != nullptr &&
              h.busGetEffect(bus, slot) != effect) {
            h.busSetEffect(bus, slot, effect);
          }
          --slot;
        }
        if (t->busHandle >= 0) {
          // Empties the slots below the last one used. With two effects in 7 and 6, slots 5 to 0
          // are cleared of effects that no longer belong to the track.
          for (int32_t s = std::max(slot, -1); s >= 0; --s) {
            if (h.busGetEffect != nullptr && h.busSetEffect != nullptr && h.busGetEffect(t->busHandle, s) >= 0) {
              h.busSetEffect(t->busHandle, s, -1);
            }
          }
          // The bus may have been made after the sound was started, so the emitter is moved onto
          // it if needed.
          if (h.emitterGetBus != nullptr && h.emitterSetBus != nullptr &&
              h.emitterGetBus(e->emitterId) != t->busHandle) {
            h.emitterSetBus(e->emitterId, t->busHandle);
          }
        }
      }
      // The emitter is reported even when the sound could not be started, in which case soundIndex
      // is -1.
      n->emitterIndex = e->emitterId;
      n->soundIndex = e->soundId;
    }
  }
}

// Keeps a self-nesting sequence from logging its message at each step.
bool g_nestingLogged = false;

// pass 0: the nested sequence's origin (before the transform); pass 1: the
// nested evaluation.
void NestedStep(SequenceEvalContext& ctx, CSequence* parentSeq, TrackEvalNode* n, float world[16],
                CSequenceBaseTrack* t, float head, float previousHead, float direction, int32_t pass,
                bool evaluated) {
  if (pass == 1) {
    n->sequence = nullptr;
    n->sequenceID = -1;
  }
  CKeyFrameStore* store = t->GetLinkedKeyframeStore();
  if (store == nullptr || parentSeq == nullptr) return;
  float speed = parentSeq->playbackSpeed, dir = direction;
  // A negative speed is folded into the direction, so the key search gets a positive speed: -30
  // with direction 1 becomes 30 with direction -1.
  if (speed < 0) speed = -speed, dir = -dir;
  KeyframeRange ranges[2];
  store->FindCrossedKeyframes(parentSeq->playbackMode, speed, parentSeq->length, previousHead, head, dir, false, false,
                              ranges);
  for (const KeyframeRange& range : ranges) {
    if (!range.Found() || range.first > range.last) continue;
    for (int32_t i = range.first; i <= range.last; ++i) {
      Keyframe* kf = store->keyframes[static_cast<size_t>(i)];
      auto* key = static_cast<CSequenceTrackKey*>(Keyframe_FirstKey(kf));
      if (key == nullptr || key->keyClass != KeyClass::kSequence) continue;
      CSequence* nested = SequenceManager::GetSequence(key->sequenceId);
      if (nested == nullptr) continue;
      // A sequence already on the stack would recurse without end. The depth limit is counted in
      // fours because one level of nesting pushes a track, a keyframe, a key and a sequence.
      if (OnEvalStack(nested) || SeqEvalStack_Count() > kSequenceMaxNesting * 4) {
        if (!g_nestingLogged) {
          g_nestingLogged = true;
          DebugConsole_Output("Sequence \"%s\" nests itself; the inner copy is not played\n",
                              nested->name ? nested->name->c_str() : "");
        }
        continue;
      }
      float span = kf->length;
      if (kf->stretch) {
        const float end = static_cast<size_t>(i) + 1 < store->keyframes.size()
                              ? store->keyframes[static_cast<size_t>(i) + 1]->frame
                              : parentSeq->length;
        span = end - kf->frame;
      }
      const float whole = std::trunc(head);
      // The crossed ranges can include keys the head has already left, so just the key under the
      // head goes on. The fraction is dropped first: a head of 19.6 counts as frame 19.
      if (!(whole >= kf->frame && whole < kf->frame + span)) continue;
      // The pushes come after the last continue, so each pass through here reaches the three pops
      // at the end.
      SeqEvalStack_Push(kf);
      SeqEvalStack_Push(key);
      SeqEvalStack_Push(nested);
      if (pass == 0) {
        // As with sprites, the origin is added only right after the reset, or it would pile up at
        // an unchanged head.
        if (evaluated) {
          if ((n->overrides & kNodeOverrideXOrigin) == 0) n->xorigin += nested->xorigin;
          if ((n->overrides & kNodeOverrideYOrigin) == 0) n->yorigin += nested->yorigin;
        }
      } else {
        n->sequence = nested;
        n->sequenceID = nested->id;
        GC_WriteBarrier(n, nested);
        // Both heads are limited to the key and counted from its start, which is frame 0 of the
        // nested sequence before scaling.
        float nh = std::clamp(head, kf->frame, kf->frame + span) - kf->frame;
        float no = std::clamp(previousHead, kf->frame, kf->frame + span) - kf->frame;
        float f = 1;
        // Converts parent frames into nested ones. With a parent speed of 30 and a nested speed of
        // 60 the factor is 2, so 10 parent frames become 20. A parent speed of 0 would divide by
        // zero and keeps the factor 1.
        if (parentSeq->playbackSpeed != 0) {
          f = nested->playbackSpeed;
          if (parentSeq->playbackSpeedType == 0) f /= parentSeq->playbackSpeed;
        }
        nh *= f;
        no *= f;
        // Taken from how the head moved and not from the direction passed in. A head that stands
        // still counts as forwards.
        float nestedDir = previousHead > head ? -1.0f : 1.0f;
        // Only the current head is wrapped; the previous one is passed on as it was computed.
        Sequence_WrapPosition(nested->playbackMode, nested->length, &nh, &nestedDir);
        n->nestedHead = nh;
        // By pass 1 the world matrix already includes this track's transform, so the nested tracks
        // are placed under it. Their nodes hang below this track's node.
        SequenceEval_EvaluateTracks(ctx, nested, &n->firstChild, n, world, t, nested->firstTrack, nh, no, nestedDir,
                                    evaluated);
      }
      SeqEvalStack_Pop();
      SeqEvalStack_Pop();
      SeqEvalStack_Pop();
    }
  }
}

}  // namespace

void SequenceEval_ResetNestingNotice() { g_nestingLogged = false; }

// ------------------------------------------------------------------- walk

void SequenceEval_EvaluateTracks(SequenceEvalContext& ctx, CSequence* sequence, TrackEvalNode** slot,
                                 TrackEvalNode* parentNode, float world[16], CSequenceBaseTrack* parentTrack,
                                 CSequenceBaseTrack* firstTrack, float head, float previousHead, float direction,
                                 bool force) {
  const float length = sequence != nullptr ? sequence->length : 0;
  // The owner of the current slot, for the collector's write barrier.
  QZObjectBase* owner = parentNode != nullptr ? static_cast<QZObjectBase*>(parentNode) : ctx.instance;
  // The world matrix is changed in place for each track. This copy is the parent's transform, from
  // which each sibling starts.
  float saved[16];
  std::copy(world, world + 16, saved);
  for (CSequenceBaseTrack* t = firstTrack; t != nullptr; t = t->next) {
    // A skipped track does not use up a node slot.
    if (IsParameterType(t->type) || t->HasTag(kTagDisable)) continue;
    SeqEvalStack_Push(t);
    // Nodes are matched to tracks by their place in the list and reused from step to step, which
    // is why the track is assigned again below.
    TrackEvalNode* n = *slot;
    if (n == nullptr) {
      n = new TrackEvalNode();
      SequenceMatrix_Identity(n->matrix);
      n->parentNode = parentNode;
      if (parentNode != nullptr) GC_WriteBarrier(n, parentNode);
      *slot = n;
      if (owner != nullptr) GC_WriteBarrier(owner, n);
    }
    n->track = t;
    GC_WriteBarrier(n, t);
    bool evaluated = false;
    // An unchanged head skips the parameters, but the steps for each track type still run with the
    // values the node holds.
    if (force || head != n->lastHead) {
      // Lets through the kinds that the parent did not write, or wrote from a creation flag. For a
      // kind the parent keeps writing, the child's creation value must be written again, or the
      // merge below would multiply the parent's value into an already merged one.
      const uint64_t inherited = parentNode != nullptr ? (~parentNode->setMask | parentNode->appliedMask) : kAllKinds;
      TrackEvalNode_EvaluateParameters(t, head, length, n, inherited);
      n->lastHead = head;
      evaluated = true;
    }
    // These steps add to the node's origin, so they have to come before the matrix is composed
    // from it.
    if (t->type == kTrackGraphic) GraphicStep(ctx, sequence, n, t, head, previousHead, evaluated);
    if (t->type == kTrackText) TextStep(sequence, n, t, head, evaluated);
    if (t->type == kTrackSequence)
      NestedStep(ctx, sequence, n, world, t, head, previousHead, direction, 0, evaluated);
    if (evaluated) {
      SequenceMatrix_Compose(n->matrix, n->posx, n->posy, n->scalex, n->scaley, n->rotation, n->xorigin, n->yorigin);
      // The parent's matrix has moved its content back by the origin. Adding the origin here
      // cancels that, so a child at (0, 0) sits at the parent's position. Bit 0 of the parent
      // track's traits turns this off.
      if (parentNode != nullptr && parentTrack != nullptr && (parentTrack->traits & 1) == 0 &&
          (parentNode->xorigin != 0 || parentNode->yorigin != 0)) {
        n->matrix[12] += parentNode->xorigin;
        n->matrix[13] += parentNode->yorigin;
      }
      if (parentNode != nullptr) {
        // A kind set by the parent alone is copied, and one set by both is combined: multiplied
        // for most, added for the added colour and the image index. Position, scale and rotation
        // are not merged here, as they reach the child through the matrices.
        const uint64_t pm = parentNode->setMask, own = n->setMask;
        auto parentOnly = [&](int32_t k) { return (pm & Bit(k)) != 0 && (own & Bit(k)) == 0; };
        auto bothSet = [&](int32_t k) { return (pm & Bit(k)) != 0 && (own & Bit(k)) != 0; };
        for (int c = 0; c < 4; ++c) {
          if (parentOnly(kParamBlendMultiply)) n->colourMultiply[c] = parentNode->colourMultiply[c];
          else if (bothSet(kParamBlendMultiply)) n->colourMultiply[c] *= parentNode->colourMultiply[c];
          if (parentOnly(kParamBlendAdd)) n->colourAdd[c] = parentNode->colourAdd[c];
          else if (bothSet(kParamBlendAdd)) n->colourAdd[c] += parentNode->colourAdd[c];
        }
        if (parentOnly(kParamGain)) n->gain = parentNode->gain; else if (bothSet(kParamGain)) n->gain *= parentNode->gain;
        if (parentOnly(kParamPitch)) n->pitch = parentNode->pitch;
        else if (bothSet(kParamPitch)) n->pitch *= parentNode->pitch;
        if (parentOnly(kParamFalloff)) {
          n->falloffRef = parentNode->falloffRef;
          n->falloffMax = parentNode->falloffMax;
          n->falloffFactor = parentNode->falloffFactor;
        } else if (bothSet(kParamFalloff)) {
          n->falloffRef *= parentNode->falloffRef;
          n->falloffMax *= parentNode->falloffMax;
          n->falloffFactor *= parentNode->falloffFactor;
        }
        if (parentOnly(kParamImageSpeed)) n->imageSpeed = parentNode->imageSpeed;
        else if (bothSet(kParamImageSpeed)) n->imageSpeed *= parentNode->imageSpeed;
        if (parentOnly(kParamImageIndex)) n->imageIndex = parentNode->imageIndex;
        else if (bothSet(kParamImageIndex)) n->imageIndex += parentNode->imageIndex;
        // Passing the parent's bits on lets grandchildren inherit as well and shows the type steps
        // below which kinds are driven from above.
        n->setMask = own | pm;
      }
    }
    float local[16];
    // The node's own transform applies first, then the parent's.
    SequenceMatrix_Multiply(local, n->matrix, saved);
    std::copy(local, local + 16, world);
    // These steps send positions and gains to other systems, so they wait for the merged values
    // and the final world matrix.
    switch (t->type) {
      case kTrackAudio: AudioStep(ctx, sequence, n, world, t, head, previousHead, direction); break;
      case kTrackSequence: NestedStep(ctx, sequence, n, world, t, head, previousHead, direction, 1, evaluated); break;
      case kTrackInstance: InstanceStep(ctx, sequence, n, world, t, head); break;
      case kTrackParticle: ParticleStep(ctx, sequence, n, world, t, head); break;
      default: break;
    }
    if (t->firstChild != nullptr) {
      // Children are forced when this node was evaluated, since their merged values depend on it
      // even if their own head is unchanged.
      SequenceEval_EvaluateTracks(ctx, sequence, &n->firstChild, n, world, t, t->firstChild, head, previousHead,
                                  direction, evaluated);
    }
    std::copy(saved, saved + 16, world);
    slot = &n->next;
    // The next slot lies inside this node, so the write barrier for the next sibling has to name
    // it as the owner.
    owner = n;
    SeqEvalStack_Pop();
  }
}
