// Animation state: tracks of entries, queued entries with delays, mixing from
// one entry to the next (chains of them), empty animations for fading out, and
// the listener's start/interrupt/end/complete/dispose/event notices.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "platform/skeleton/skeleton.h"

namespace skel {

namespace {
// How a timeline of an entry being mixed out is blended (see ComputeHold).
enum TimelineMode { kSubsequent = 0, kFirst = 1, kHoldSubsequent = 2, kHoldFirst = 3, kHoldMix = 4 };
// Attachment-state values relative to the state's unkeyed counter.
constexpr int kSetup = 1, kCurrent = 2;
// Tracks beyond this are refused: a script asking for track 2^31 must not
// allocate for it.
constexpr int kMaxTracks = 1024;
}  // namespace

void AnimationStateData::SetMix(const Animation* from, const Animation* to, float duration) {
  // Setting the same pair again replaces its duration. The key is ordered, so a mix from walk to
  // run says nothing about run to walk.
  mixes[{from, to}] = duration;
}
bool AnimationStateData::SetMixByName(const std::string& from, const std::string& to, float duration) {
  const Animation* a = data->FindAnimation(from);
  const Animation* b = data->FindAnimation(to);
  if (!a || !b) return false;
  SetMix(a, b, duration);
  return true;
}
float AnimationStateData::GetMix(const Animation* from, const Animation* to) const {
  auto it = mixes.find({from, to});
  return it == mixes.end() ? defaultMix : it->second;
}

// Maps the track's ever-growing time into the animation's own range. Looping over 1 to 3 with
// trackTime 5 gives 5 mod 2 plus 1, which is 2; without looping the result stops at animationEnd.
// The zero-length test keeps fmod from dividing by zero.
float TrackEntry::AnimationTime() const {
  if (loop) {
    float duration = animationEnd - animationStart;
    if (duration == 0) return animationStart;
    return std::fmod(trackTime, duration) + animationStart;
  }
  return std::min(trackTime + animationStart, animationEnd);
}

// The track time at which the current pass ends, used to place queued entries. A 2 second loop at
// trackTime 5 gives 2 * (1 + 2) = 6. An entry that does not loop and is already past its end
// answers its present time.
float TrackEntry::TrackComplete() const {
  float duration = animationEnd - animationStart;
  if (duration != 0) {
    if (loop) return duration * (1 + std::trunc(trackTime / duration));
    if (trackTime < duration) return duration;
  }
  return trackTime;
}

const Animation* AnimationState::EmptyAnimation() {
  static const Animation empty = [] {
    Animation a;
    a.name = "<empty>";
    return a;
  }();
  return &empty;
}

AnimationState::AnimationState(AnimationStateData& d) : data(&d) {}

// Gathers entries from the tracks, their mixing chains and queued successors, plus those waiting
// in the queue for disposal.
AnimationState::~AnimationState() {
  // Entries are freed without notices: the owner is going away.
  std::vector<TrackEntry*> all;
  for (TrackEntry* t : tracks) {
    for (TrackEntry* e = t; e; e = e->mixingFrom) {
      all.push_back(e);
      for (TrackEntry* n = e->next; n; n = n->next) all.push_back(n);
    }
  }
  for (const Queued& q : queue_)
    if (q.type == EventType::Dispose) all.push_back(q.entry);
  // The same entry can be reached by more than one route, so duplicates are removed before
  // deleting.
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  for (TrackEntry* e : all) delete e;
}

TrackEntry* AnimationState::GetCurrent(int track) const {
  if (track < 0 || track >= static_cast<int>(tracks.size())) return nullptr;
  return tracks[track];
}

// Returns the track's present entry, or null after growing the list. The index must not be
// negative; SetAnimation and AddAnimation check that and the upper limit first.
TrackEntry* AnimationState::ExpandToIndex(int index) {
  if (index < static_cast<int>(tracks.size())) return tracks[index];
  tracks.resize(index + 1, nullptr);
  return nullptr;
}

// Only records the notice; listeners run and entries are freed later, in Drain. Start and Dispose
// change which entries are live, so they make the next Apply recompute the timeline modes.
void AnimationState::Post(EventType type, TrackEntry* entry, const Event* event) {
  queue_.push_back({type, entry, event});
  if (type == EventType::Start || type == EventType::Dispose) animationsChanged_ = true;
}

void AnimationState::Drain() {
  if (draining_) return;  // a listener's own calls are drained by the outer loop
  draining_ = true;
  for (size_t i = 0; i < queue_.size(); ++i) {
    // Copied, not referenced: the listener may post more notices, which can reallocate the queue.
    // The loop rereads the size, so those are handled in this same pass.
    Queued q = queue_[i];
    if (listener) listener(*this, q.type, q.entry, q.event);
    // Freed only after the listener has seen the notice, and after earlier notices about the
    // entry, since those hold the same pointer.
    if (q.type == EventType::Dispose) delete q.entry;
  }
  queue_.clear();
  draining_ = false;
}

// Advances time without posing anything; Apply does that afterwards. For each track it works off
// the start delay, then switches to a due successor, ends a finished track or moves the mixing
// chain along. Notices are held until all tracks are done, so listeners do not run in the middle
// of the loop.
void AnimationState::Update(float delta) {
  delta *= timeScale;
  for (size_t i = 0; i < tracks.size(); ++i) {
    TrackEntry* current = tracks[i];
    if (!current) continue;
    // Apply writes the next values and they become the last ones only here, so event windows run
    // from one applied time to the next. Applying twice without an update between reuses the same
    // window start.
    current->animationLast = current->nextAnimationLast;
    current->trackLast = current->nextTrackLast;
    float currentDelta = delta * current->timeScale;
    if (current->delay > 0) {
      current->delay -= currentDelta;
      if (current->delay > 0) continue;
      // Only the time left over after the delay counts: a delay of 0.1 with a step of 0.25 leaves
      // -0.15, so the entry advances by 0.15.
      currentDelta = -current->delay;
      current->delay = 0;
    }
    TrackEntry* next = current->next;
    if (next) {
      // The next entry starts once the current one reaches its delay.
      float nextTime = current->trackLast - next->delay;
      if (nextTime >= 0) {
        next->delay = 0;
        // The overshoot is in the current entry's track time, so dividing by its time scale turns
        // it back into state time. With scale 2, trackLast 1.1 and delay 1, the overshoot of 0.1
        // is 0.05 seconds; this step's delta is added and the sum scaled for the next entry.
        next->trackTime += current->timeScale == 0 ? 0 : (nextTime / current->timeScale + delta) * next->timeScale;
        current->trackTime += currentDelta;
        SetCurrent(static_cast<int>(i), next, true);
        // SetCurrent has just set the new mix time to 0, and the continue below skips
        // UpdateMixingFrom, so this step is added to each mix in the chain here.
        while (next->mixingFrom) {
          next->mixTime += delta;
          next = next->mixingFrom;
        }
        continue;
      }
    } else if (current->trackLast >= current->trackEnd && !current->mixingFrom) {
      // The test uses trackLast, the time last applied, so the end of the track has been posed
      // before the entry goes. Queued successors were ruled out by the branch above.
      tracks[i] = nullptr;
      Post(EventType::End, current);
      DisposeNext(current);
      Post(EventType::Dispose, current);
      continue;
    }
    if (current->mixingFrom && UpdateMixingFrom(current, delta)) {
      // The whole mixing chain is done.
      TrackEntry* from = current->mixingFrom;
      current->mixingFrom = nullptr;
      if (from) from->mixingTo = nullptr;
      while (from) {
        TrackEntry* older = from->mixingFrom;
        Post(EventType::End, from);
        Post(EventType::Dispose, from);
        from = older;
      }
    }
    current->trackTime += currentDelta;
  }
  Drain();
}

// Advances the chain behind one entry, oldest first, and returns true when the mixes in it are
// over. The caller then ends whatever is still linked.
bool AnimationState::UpdateMixingFrom(TrackEntry* to, float delta) {
  TrackEntry* from = to->mixingFrom;
  if (!from) return true;
  bool finished = UpdateMixingFrom(from, delta);
  from->animationLast = from->nextAnimationLast;
  from->trackLast = from->nextTrackLast;
  if (to->mixTime > 0 && to->mixTime >= to->mixDuration) {
    // Drop from once it has no effect left (or the mix had no length).
    if (from->totalAlpha == 0 || to->mixDuration == 0) {
      // Takes the finished entry out of the middle: with C mixing from B mixing from A, dropping B
      // leaves C mixing from A. C takes over B's interruptAlpha, which now scales A.
      to->mixingFrom = from->mixingFrom;
      if (from->mixingFrom) from->mixingFrom->mixingTo = to;
      to->interruptAlpha = from->interruptAlpha;
      Post(EventType::End, from);
      Post(EventType::Dispose, from);
    }
    return finished;
  }
  from->trackTime += delta * from->timeScale;
  to->mixTime += delta;
  return false;
}

// Poses the skeleton from the lowest track up, so later tracks blend over earlier ones. Each
// entry's mixing chain is applied before the entry itself. The skeleton is changed but track times
// are not; true means at least one entry was past its delay.
bool AnimationState::Apply(Skeleton& sk) {
  if (animationsChanged_) AnimationsChanged();
  bool applied = false;
  for (size_t i = 0; i < tracks.size(); ++i) {
    TrackEntry* current = tracks[i];
    if (!current || current->delay > 0) continue;
    applied = true;
    MixBlend blend = i == 0 ? MixBlend::First : current->mixBlend;
    float mix = current->alpha;
    if (current->mixingFrom) mix *= ApplyMixingFrom(current, sk, blend);
    else if (current->trackTime >= current->trackEnd && !current->next) mix = 0;
    float animationLast = current->animationLast, animationTime = current->AnimationTime();
    const auto& timelines = current->animation->timelines;
    size_t n = timelines.size();
    // At full strength on the base track, or when adding, the timeline modes and the stored
    // rotation turns are not needed, so this path skips both.
    if ((i == 0 && mix == 1) || blend == MixBlend::Add) {
      for (size_t ii = 0; ii < n; ++ii) {
        const Timeline& t = *timelines[ii];
        if (t.kind == Timeline::Kind::Attachment)
          ApplyAttachmentTimeline(static_cast<const AttachmentTimeline&>(t), sk, animationTime, blend, true);
        else
          t.Apply(sk, animationLast, animationTime, &events_, mix, blend, MixDirection::In);
      }
    } else {
      // A size mismatch marks an entry whose turns are not yet recorded, or were cleared by
      // SetCurrent. Each timeline has two floats: the total turn and the last difference.
      bool firstFrame = current->timelinesRotation.size() != n * 2;
      if (firstFrame) current->timelinesRotation.assign(n * 2, 0);
      for (size_t ii = 0; ii < n; ++ii) {
        const Timeline& t = *timelines[ii];
        // The first entry to key a property blends from the setup pose; one that finds it already
        // keyed blends over what is there.
        MixBlend tb = current->timelineMode[ii] == kSubsequent ? blend : MixBlend::Setup;
        if (t.kind == Timeline::Kind::Rotate)
          ApplyRotateTimeline(static_cast<const BoneTimeline&>(t), sk, animationTime, mix, tb,
                              current->timelinesRotation, static_cast<int>(ii) * 2, firstFrame);
        else if (t.kind == Timeline::Kind::Attachment)
          ApplyAttachmentTimeline(static_cast<const AttachmentTimeline&>(t), sk, animationTime, blend, true);
        else
          t.Apply(sk, animationLast, animationTime, &events_, mix, tb, MixDirection::In);
      }
    }
    // Must come before the clear, since the gathered events are posted from that shared list and
    // the next entry starts with it empty.
    QueueEvents(current, animationTime);
    events_.clear();
    current->nextAnimationLast = animationTime;
    current->nextTrackLast = current->trackTime;
  }
  // Slots no timeline keyed this frame go back to their setup attachment.
  int setupState = unkeyedState_ + kSetup;
  for (auto& s : sk.slots) {
    if (s->attachmentState == setupState) {
      const std::string& name = s->data->attachmentName;
      s->SetAttachment(name.empty() ? nullptr : sk.GetAttachment(s->data->index, name));
    }
  }
  // A step of 2 makes every mark of this frame stale. From 0 the marks are 1 and 2; the next frame
  // starts at 2, so an old 2 no longer counts as keyed and the new marks are 3 and 4.
  unkeyedState_ += 2;
  Drain();
  return applied;
}

// Applies the entry being left, after those it was itself mixing from, and returns how far the mix
// has come. Apply multiplies the incoming entry's alpha by that. At 0.05 of a 0.2 second mix the
// result is 0.25, and a plain outgoing timeline gets 0.75 of its alpha.
float AnimationState::ApplyMixingFrom(TrackEntry* to, Skeleton& sk, MixBlend blend) {
  TrackEntry* from = to->mixingFrom;
  if (from->mixingFrom) ApplyMixingFrom(from, sk, blend);
  float mix;
  if (to->mixDuration == 0) {
    mix = 1;
    if (blend == MixBlend::First) blend = MixBlend::Setup;
  } else {
    mix = to->mixTime / to->mixDuration;
    if (mix > 1) mix = 1;
    if (blend != MixBlend::First) blend = from->mixBlend;
  }
  bool attachments = mix < from->attachmentThreshold, drawOrder = mix < from->drawOrderThreshold;
  const auto& timelines = from->animation->timelines;
  size_t n = timelines.size();
  // Held timelines keep alphaHold for the whole mix, while the others fade with alphaMix.
  float alphaHold = from->alpha * to->interruptAlpha, alphaMix = alphaHold * (1 - mix);
  float animationLast = from->animationLast, animationTime = from->AnimationTime();
  std::vector<const Event*>* events = mix < from->eventThreshold ? &events_ : nullptr;
  if (blend == MixBlend::Add) {
    for (size_t i = 0; i < n; ++i)
      timelines[i]->Apply(sk, animationLast, animationTime, events, alphaMix, blend, MixDirection::Out);
  } else {
    bool firstFrame = from->timelinesRotation.size() != n * 2;
    if (firstFrame) from->timelinesRotation.assign(n * 2, 0);
    // The sum of the alphas used below is read by UpdateMixingFrom, which unlinks the entry early
    // only when it has reached zero or the mix has no length.
    from->totalAlpha = 0;
    for (size_t i = 0; i < n; ++i) {
      const Timeline& t = *timelines[i];
      MixDirection direction = MixDirection::Out;
      MixBlend tb;
      float alpha;
      switch (from->timelineMode[i]) {
        case kSubsequent:
          if (!drawOrder && t.kind == Timeline::Kind::DrawOrder) continue;
          tb = blend;
          alpha = alphaMix;
          break;
        case kFirst: tb = MixBlend::Setup; alpha = alphaMix; break;
        case kHoldSubsequent: tb = blend; alpha = alphaHold; break;
        case kHoldFirst: tb = MixBlend::Setup; alpha = alphaHold; break;
        default: {
          tb = MixBlend::Setup;
          TrackEntry* holdMix = from->timelineHoldMix[i];
          // The fade follows the later entry that lacks this property. With its mix at 0.1 of 0.4
          // seconds, the held alpha is scaled by 0.75. A zero duration counts as finished.
          float hm = holdMix->mixDuration > 0 ? holdMix->mixTime / holdMix->mixDuration : 1;
          alpha = alphaHold * std::max(0.0f, 1 - hm);
          break;
        }
      }
      from->totalAlpha += alpha;
      if (t.kind == Timeline::Kind::Rotate) {
        ApplyRotateTimeline(static_cast<const BoneTimeline&>(t), sk, animationTime, alpha, tb,
                            from->timelinesRotation, static_cast<int>(i) * 2, firstFrame);
      } else if (t.kind == Timeline::Kind::Attachment) {
        ApplyAttachmentTimeline(static_cast<const AttachmentTimeline&>(t), sk, animationTime, tb, attachments);
      } else {
        if (drawOrder && t.kind == Timeline::Kind::DrawOrder && tb == MixBlend::Setup) direction = MixDirection::In;
        t.Apply(sk, animationLast, animationTime, events, alpha, tb, direction);
      }
    }
  }
  if (to->mixDuration > 0) QueueEvents(from, animationTime);
  events_.clear();
  from->nextAnimationLast = animationTime;
  from->nextTrackLast = from->trackTime;
  return mix;
}

void AnimationState::SetAttachmentFromTimeline(Skeleton& sk, Slot& slot, const std::string* name, bool attachments) {
  slot.SetAttachment(name ? sk.GetAttachment(slot.data->index, *name) : nullptr);
  // Marks the slot as keyed in this frame, which keeps Apply from resetting it. Without the flag
  // the attachment is shown only until that reset, unless another timeline keys the slot.
  if (attachments) slot.attachmentState = unkeyedState_ + kCurrent;
}

// Attachments switch rather than blend. Before the first key only the Setup and First blends touch
// the slot, putting back its setup attachment; after that the last key at or before the time wins.
void AnimationState::ApplyAttachmentTimeline(const AttachmentTimeline& t, Skeleton& sk, float time, MixBlend blend,
                                             bool attachments) {
  Slot& slot = *sk.slots[t.slot];
  if (!slot.bone->active || t.frames.empty()) return;
  if (time < t.frames[0]) {
    if (blend == MixBlend::Setup || blend == MixBlend::First) {
      const std::string& n = slot.data->attachmentName;
      SetAttachmentFromTimeline(sk, slot, n.empty() ? nullptr : &n, attachments);
    }
  } else {
    int i = 0;
    int count = t.FrameCount();
    while (i + 1 < count && t.frames[i + 1] <= time) ++i;
    SetAttachmentFromTimeline(sk, slot, t.hasName[i] ? &t.names[i] : nullptr, attachments);
  }
  // A slot keyed by no current entry this frame returns to setup.
  if (slot.attachmentState <= unkeyedState_) slot.attachmentState = unkeyedState_ + kSetup;
}

// Blends a rotation while remembering its turning direction between frames. rot[i] holds the total
// turn and rot[i + 1] the last wrapped difference, both belonging to the entry being applied.
void AnimationState::ApplyRotateTimeline(const BoneTimeline& t, Skeleton& sk, float time, float alpha,
                                         MixBlend blend, std::vector<float>& rot, int i, bool firstFrame) {
  if (firstFrame) rot[i] = 0;
  // At full alpha the result is the keyed angle, so no direction has to be chosen and the timeline
  // sets it directly.
  if (alpha == 1) {
    t.Apply(sk, 0, time, nullptr, 1, blend, MixDirection::In);
    return;
  }
  Bone& bone = *sk.bones[t.bone];
  if (!bone.active || t.frames.empty()) return;
  float r1, r2;
  if (time < t.frames[0]) {
    switch (blend) {
      case MixBlend::Setup: bone.rotation = bone.data->rotation; return;
      case MixBlend::First: r1 = bone.rotation; r2 = bone.data->rotation; break;
      default: return;
    }
  } else {
    r1 = blend == MixBlend::Setup ? bone.data->rotation : bone.rotation;
    r2 = bone.data->rotation + t.CurveValue(time, 0);
  }
  // Mix by the shortest way round, but keep turning the way the mix began so
  // the bone does not flip when the difference passes 180 degrees. The turns
  // are counted in floating point: keys from a file may lie past any int.
  float total, diff = r2 - r1;
  // Wraps the difference into half a turn either way: 350 becomes -10 and -190 becomes 170.
  diff -= static_cast<float>((16384 - std::floor(16384.499999999996 - diff / 360.0)) * 360);
  if (diff == 0) {
    total = rot[i];
  } else {
    float lastTotal, lastDiff;
    if (firstFrame) {
      lastTotal = 0;
      lastDiff = diff;
    } else {
      lastTotal = rot[i];
      lastDiff = rot[i + 1];
    }
    bool current = diff > 0, dir = lastTotal >= 0;
    auto sign = [](float v) { return v > 0 ? 1.0f : (v < 0 ? -1.0f : 0.0f); };
    // A sign change with a small last difference means the angles crossed at zero, so the
    // direction may follow the new sign. With a large one they passed 180 degrees, and the old
    // direction is kept.
    if (sign(lastDiff) != sign(diff) && std::fabs(lastDiff) <= 90) {
      if (std::fabs(lastTotal) > 180) lastTotal += 360 * sign(lastTotal);
      dir = current;
    }
    // Keeps the whole turns already made and adds the new difference. If the last total was 170
    // and the difference moves on to 190, it arrives wrapped as -170; the direction no longer
    // matches, so 360 is added and the total is 190.
    total = diff + lastTotal - std::fmod(lastTotal, 360.0f);
    if (dir != current) total += 360 * sign(lastTotal);
    rot[i] = total;
  }
  rot[i + 1] = diff;
  bone.rotation = r1 + total * alpha;
}

// Posts the events gathered for one entry, with Complete in its place among them. In a 2 second
// loop going from 1.8 to 2.3, an event at 1.9 comes first, then Complete, then an event at 0.1.
void AnimationState::QueueEvents(TrackEntry* entry, float animationTime) {
  float start = entry->animationStart, end = entry->animationEnd;
  float duration = end - start;
  float trackLastWrapped = duration != 0 ? std::fmod(entry->trackLast, duration) : 0;
  size_t i = 0, n = events_.size();
  // Events before the wrap of a loop come first, then complete, then the rest.
  for (; i < n; ++i) {
    const Event* e = events_[i];
    if (e->time < trackLastWrapped) break;
    if (e->time > end) continue;
    Post(EventType::Event, entry, e);
  }
  // A loop completes when its wrapped time has gone backwards, as from 1.8 to 0.3. Without
  // looping, the animationLast test makes Complete fire on crossing the end, not on each frame
  // spent there.
  bool complete;
  if (entry->loop)
    complete = duration == 0 || trackLastWrapped > std::fmod(entry->trackTime, duration);
  else
    complete = animationTime >= end && entry->animationLast < end;
  if (complete) Post(EventType::Complete, entry);
  for (; i < n; ++i) {
    const Event* e = events_[i];
    if (e->time < start) continue;
    Post(EventType::Event, entry, e);
  }
}

// Allocates an entry that is later freed through a Dispose notice or the destructor. Its track end
// is FLT_MAX, so it stays until replaced or given a nearer end. Without a predecessor there is
// nothing to mix from and the mix time is 0.
TrackEntry* AnimationState::NewEntry(int track, const Animation* animation, bool loop, TrackEntry* last) {
  auto* e = new TrackEntry;
  e->trackIndex = track;
  e->animation = animation;
  e->loop = loop;
  e->animationEnd = animation->duration;
  e->trackEnd = FLT_MAX;
  e->mixDuration = last ? data->GetMix(last->animation, animation) : 0;
  return e;
}

// Drops the queued successors. They get Dispose without End, as they never became current.
void AnimationState::DisposeNext(TrackEntry* entry) {
  TrackEntry* next = entry->next;
  while (next) {
    TrackEntry* after = next->next;
    Post(EventType::Dispose, next);
    next = after;
  }
  entry->next = nullptr;
}

// Makes an entry current and links the old one behind it as the source of the mix. The old entry
// stays alive until that mix ends.
void AnimationState::SetCurrent(int index, TrackEntry* current, bool interrupt) {
  TrackEntry* from = ExpandToIndex(index);
  tracks[index] = current;
  current->previous = nullptr;
  if (from) {
    if (interrupt) Post(EventType::Interrupt, from);
    current->mixingFrom = from;
    from->mixingTo = current;
    current->mixTime = 0;
    // An entry interrupted mid-mix keeps only the share it had reached.
    if (from->mixingFrom && from->mixDuration > 0)
      current->interruptAlpha *= std::min(1.0f, from->mixTime / from->mixDuration);
    // Clearing the turns makes the next application count as a first frame, so the fade-out
    // chooses its direction afresh.
    from->timelinesRotation.clear();
  }
  Post(EventType::Start, current);
}

// Replaces whatever the track plays and drops what was queued on it. Returns null for a track out
// of range or a null animation.
TrackEntry* AnimationState::SetAnimation(int track, const Animation* animation, bool loop) {
  if (track < 0 || track >= kMaxTracks || !animation) return nullptr;
  bool interrupt = true;
  TrackEntry* current = ExpandToIndex(track);
  if (current) {
    if (current->nextTrackLast == -1) {
      // Never applied: replace it outright instead of mixing from it.
      tracks[track] = current->mixingFrom;
      if (current->mixingFrom) current->mixingFrom->mixingTo = nullptr;
      Post(EventType::Interrupt, current);
      Post(EventType::End, current);
      DisposeNext(current);
      Post(EventType::Dispose, current);
      // The new entry mixes from whatever the replaced one was mixing from. The replaced entry has
      // had its Interrupt, so SetCurrent is told not to post another.
      current = current->mixingFrom;
      interrupt = false;
    } else {
      DisposeNext(current);
    }
  }
  TrackEntry* entry = NewEntry(track, animation, loop, current);
  SetCurrent(track, entry, interrupt);
  Drain();
  return entry;
}

TrackEntry* AnimationState::SetAnimationByName(int track, const std::string& name, bool loop) {
  const Animation* a = data->data->FindAnimation(name);
  return a ? SetAnimation(track, a, loop) : nullptr;
}

TrackEntry* AnimationState::AddAnimation(int track, const Animation* animation, bool loop, float delay) {
  if (track < 0 || track >= kMaxTracks || !animation) return nullptr;
  TrackEntry* last = ExpandToIndex(track);
  if (last)
    while (last->next) last = last->next;
  TrackEntry* entry = NewEntry(track, animation, loop, last);
  if (!last) {
    SetCurrent(track, entry, true);
    Drain();
  } else {
    last->next = entry;
    entry->previous = last;
    // A delay of zero or less counts from the predecessor's completion, less the mix time. After a
    // 1 second entry with a 0.2 second mix, 0 becomes 0.8, so the mix ends as the old animation
    // does.
    if (delay <= 0) delay += last->TrackComplete() - entry->mixDuration;
  }
  entry->delay = delay;
  return entry;
}

TrackEntry* AnimationState::SetEmptyAnimation(int track, float mixDuration) {
  TrackEntry* e = SetAnimation(track, EmptyAnimation(), false);
  if (!e) return nullptr;
  e->mixDuration = mixDuration;
  // The track ends when the fade is over, after which Update can remove the empty entry.
  e->trackEnd = mixDuration;
  return e;
}

TrackEntry* AnimationState::AddEmptyAnimation(int track, float mixDuration, float delay) {
  // The placeholder 1 keeps AddAnimation from working out a delay with the table's mix time;
  // below, it is worked out with the mixDuration given here.
  TrackEntry* e = AddAnimation(track, EmptyAnimation(), false, delay <= 0 ? 1 : delay);
  if (!e) return nullptr;
  e->mixDuration = mixDuration;
  e->trackEnd = mixDuration;
  if (delay <= 0 && e->previous) e->delay = e->previous->TrackComplete() - e->mixDuration + delay;
  return e;
}

// Ends the current entry and all it was mixing from at once, with no fade. The pose is left as
// last applied.
void AnimationState::ClearTrack(int track) {
  if (track < 0 || track >= static_cast<int>(tracks.size())) return;
  TrackEntry* current = tracks[track];
  if (!current) return;
  Post(EventType::End, current);
  DisposeNext(current);
  TrackEntry* entry = current;
  for (;;) {
    TrackEntry* from = entry->mixingFrom;
    if (!from) break;
    Post(EventType::End, from);
    entry->mixingFrom = nullptr;
    entry->mixingTo = nullptr;
    Post(EventType::Dispose, from);
    entry = from;
  }
  tracks[track] = nullptr;
  Post(EventType::Dispose, current);
  Drain();
}

void AnimationState::ClearTracks() {
  bool was = draining_;
  // Holds the notices back until every track is empty. Restoring the old value matters when a
  // listener made the call: the outer Drain then delivers them.
  draining_ = true;
  for (size_t i = 0; i < tracks.size(); ++i) ClearTrack(static_cast<int>(i));
  tracks.clear();
  draining_ = was;
  Drain();
}

// Adds the ids to a sorted list without duplicates and returns true when at least one was new. It
// does not stop at the first new id, so later timelines see all of them as taken.
bool AnimationState::AddPropertyIds(const std::vector<uint64_t>& ids) {
  bool added = false;
  for (uint64_t id : ids) {
    auto it = std::lower_bound(propertyIds_.begin(), propertyIds_.end(), id);
    if (it == propertyIds_.end() || *it != id) {
      propertyIds_.insert(it, id);
      added = true;
    }
  }
  return added;
}

// Recomputes the modes from the lowest track up and, within a track, from the oldest mixing entry
// to the newest. That is the order in which Apply poses them, so whoever claims a property first
// here also writes it first there.
void AnimationState::AnimationsChanged() {
  animationsChanged_ = false;
  propertyIds_.clear();
  for (TrackEntry* entry : tracks) {
    if (!entry) continue;
    while (entry->mixingFrom) entry = entry->mixingFrom;
    do {
      if (!entry->mixingTo || entry->mixBlend != MixBlend::Add) ComputeHold(entry);
      entry = entry->mixingTo;
    } while (entry);
  }
}

// Decides for each timeline whether it starts from the setup pose and whether it fades or holds
// while mixed out. Holding avoids a dip when both entries key the same property. With setup 0 and
// both at 40, halfway through a fade would give 20 and then 30; held, the first gives 40 and the
// second keeps it.
void AnimationState::ComputeHold(TrackEntry* entry) {
  TrackEntry* to = entry->mixingTo;
  const auto& timelines = entry->animation->timelines;
  size_t n = timelines.size();
  entry->timelineMode.assign(n, kFirst);
  entry->timelineHoldMix.assign(n, nullptr);
  // The incoming entry asks for the old one to be kept at full strength, so every timeline holds,
  // whether or not the two share properties.
  if (to && to->holdPrevious) {
    for (size_t i = 0; i < n; ++i)
      entry->timelineMode[i] = AddPropertyIds(timelines[i]->propertyIds) ? kHoldFirst : kHoldSubsequent;
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    const Timeline& t = *timelines[i];
    const auto& ids = t.propertyIds;
    if (!AddPropertyIds(ids)) {
      entry->timelineMode[i] = kSubsequent;
    } else if (!to || t.kind == Timeline::Kind::Attachment || t.kind == Timeline::Kind::DrawOrder ||
               t.kind == Timeline::Kind::Event || !to->animation->HasTimeline(ids)) {
      entry->timelineMode[i] = kFirst;
    } else {
      entry->timelineMode[i] = kHoldFirst;
      // Looks past the next entry for the first one that does not key the property. In a chain
      // from A through B to C, where A and B key it and C does not, A has to fade along with C's
      // mix. If all the later ones key it, the plain hold stays.
      for (TrackEntry* next = to->mixingTo; next; next = next->mixingTo) {
        if (next->animation->HasTimeline(ids)) continue;
        if (next->mixDuration > 0) {
          entry->timelineMode[i] = kHoldMix;
          entry->timelineHoldMix[i] = next;
        }
        break;
      }
    }
  }
}

}  // namespace skel
