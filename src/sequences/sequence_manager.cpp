// The sequence-instance table, the instance update, the pending event lists
// and their firing, event functions, pause and play, preparation and clean-up.
#include "sequences/sequence_manager.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>

#include "base/mutex.h"
#include "core/builtin_variables.h"
#include "core/error.h"
#include "core/gc.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/method.h"
#include "core/runner_state.h"
#include "corelib/ds_map.h"
#include "corelib/ds_tables.h"
#include "objects/event_dispatch.h"
#include "objects/instance_life.h"
#include "objects/object_class.h"
#include "rooms/room.h"
#include "sequences/sequence_eval.h"
#include "sequences/sequence_hooks.h"

namespace {

// ------------------------------------------------------------ the tables

struct InstanceTable {
  // Number of occupied slots, not the table size: destroying an instance leaves a null hole in the
  // vector, which CreateInstance fills again.
  int32_t count = 0;
  std::vector<CSequenceInstance*> slots;  // capacity = size
};
InstanceTable g_instances;

// The members of both hook tables may be null, so they are tested before a call; without a hook
// the matching service is skipped or a fallback is used.
SequencePlaybackHooks g_playbackHooks;
SequenceServiceHooks g_serviceHooks;

// The Other event that a broadcast message runs.
constexpr int32_t kOtherBroadcastMessage = 76;
constexpr int32_t kOtherAsyncSystem = 75;
// Instance ids above this in an override name an existing instance; at or
// below it, an object whose instance the sequence makes.
constexpr int32_t kOverrideInstanceIdFloor = 9999;
constexpr int32_t kOverrideAllObjects = -3;

// One crossed keyframe and whom it is for: an element id for messages, the id handed in by the
// caller for sprite messages, the sequence instance for moments.
template <typename Key>
struct Pending {
  Keyframe* keyframe;
  Key target;
};

// Keyframes and instances waiting to be fired stay alive until then: a
// handler may destroy their sequence and run the collector.
class PendingKeeper : public CSequenceBaseClass {
 public:
  // A collector proxy: never a recyclable struct, which the collector would
  // reuse after freeing.
  PendingKeeper() { kind = kObjKindContainer; }
  bool Mark(uint32_t* markBitmap, int32_t bitmapWords) override;
  std::vector<Pending<int32_t>> messages;
  std::vector<Pending<CSequenceInstance*>> moments;
  std::vector<Pending<int32_t>> spriteMessages;
};

// Ids need no marking, so the two message lists keep only their keyframes alive; moments also hold
// a direct pointer to their instance, which has to be marked as well.
bool PendingKeeper::Mark(uint32_t* markBitmap, int32_t bitmapWords) {
  if (!QZObjectBase::Mark(markBitmap, bitmapWords)) return false;
  for (auto& p : messages) p.keyframe->AddToScanList(false);
  for (auto& p : spriteMessages) p.keyframe->AddToScanList(false);
  for (auto& p : moments) {
    p.keyframe->AddToScanList(false);
    p.target->AddToScanList(false);
  }
  return true;
}

// Null until the first keyframe is queued, and null again after ClearInstances. A handler can
// cause that in the middle of a loop, so code that runs handlers tests it again afterwards.
PendingKeeper* g_pending = nullptr;
// The room whose step is firing its messages (the current room otherwise).
CRoom* g_firingRoom = nullptr;

// Creates the keeper on demand, so only the queueing code calls this. Readers test g_pending
// instead and treat null as empty lists.
PendingKeeper& Keeper() {
  if (g_pending == nullptr) g_pending = new PendingKeeper();
  GC_AddRoot(g_pending);
  return *g_pending;
}

// The result is a divisor in Sequence_StepSpeed, so a rate of zero or less is replaced by the
// default rate.
double GameSpeed() {
  const double fps = FrameRateTimer::GetFramesPerSecond();
  return fps > 0 ? fps : FrameRateTimer::kDefaultFramesPerSecond;
}

// Calls a method value held by `member` with the sequence instance as self
// and other; its bound self is cleared first.
void CallSequenceMethod(RValue* member, CSequenceInstance* self) {
  // An event member that is absent or holds no method is passed over silently, so callers can hand
  // over the result of FindMember unchecked.
  if (member == nullptr) return;
  CScriptRef* method = Method_FromValue(member);
  if (method == nullptr) return;
  RValue_Free(&method->boundSelf);
  method->boundSelf.kind = kValueUndefined;
  // The call works on its own copy of the value, which is freed afterwards together with the
  // result.
  RValue copy{};
  RValue_CopyConstruct(&copy, member);
  RValue result{};
  Method_Call(reinterpret_cast<CInstance*>(self), &result, &copy, 0, nullptr);
  RValue_Free(&result);
  RValue_Free(&copy);
}

// Maps an event number pair to the member name looked up on the sequence. Null means that
// sequences have no function for that event, and the callers then do nothing.
const char* EventMemberName(int32_t type, int32_t subtype) {
  if (type == 3 && subtype == 0) return "event_step";
  if (type == 3 && subtype == 1) return "event_step_begin";
  if (type == 3 && subtype == 2) return "event_step_end";
  if (type == 7 && subtype == kOtherAsyncSystem) return "event_async_system";
  if (type == 7 && subtype == kOtherBroadcastMessage) return "event_broadcast_message";
  return nullptr;
}

// Covers the objects registered for the event. Instances flagged as gone are skipped, and so are
// those with a creation stamp above the given one, which keeps instances made by these handlers
// out of the same broadcast.
void BroadcastToObjects(int64_t stamp) {
  for (int32_t index : ObjectLists_Get(kEventOther, kOtherBroadcastMessage)) {
    CObjectClass* c = Object_Lookup(index);
    if (c == nullptr) continue;
    InstanceList_Walk(c->ownInstances, [&](CInstance* i) {
      if ((i->instFlags & kInstFlagsGone) != 0 || i->creationPassStamp > stamp) return;
      Event_Perform(i, i, kEventOther, kOtherBroadcastMessage);
    });
  }
}

// Each message text of each pending pair: one map, the sequences' handler,
// then every instance's Broadcast Message event.
void FireMessages(std::vector<Pending<int32_t>>& list, const char* eventType) {
  // Handlers may queue sprite messages: walk by index over a stable count.
  for (size_t p = 0; p < list.size(); ++p) {
    // Only the first key of the keyframe is read, and a key of another class is skipped, because
    // the cast is valid for message event keys alone.
    const auto* key = static_cast<const CMessageEventKey*>(Keyframe_FirstKey(list[p].keyframe));
    if (key == nullptr || key->keyClass != KeyClass::kMessageEvent) continue;
    const int32_t elementId = list[p].target;
    // Each text gets its own map and its own full round of handlers: a key with the texts "a" and
    // "b" on element 5 makes two maps in turn, both with element_id 5.
    for (size_t m = 0; m < key->events.size(); ++m) {
      // A null entry is sent as an empty message. The local copy also keeps the characters alive
      // while the map is being filled.
      const std::string text = key->events[m] ? *key->events[m] : std::string();
      const DsMapTriple triples[3] = {{"event_type", 0, eventType},
                                      {"element_id", static_cast<double>(elementId), nullptr},
                                      {"message", 0, text.c_str()}};
      const int32_t map = DsMap_CreateWith(3, triples);
      // The slot's generation tells whether a handler destroyed the map (and
      // the slot went to a new one, maybe at the same address).
      uint32_t generation = 0;
      {
        MutexGuard guard(Ds_Mutex());  // workers may grow the table meanwhile
        if (map >= 0 && map < g_DsMaps.count) generation = g_DsMaps.generations[map];
      }
      const int32_t savedAsync = g_AsyncCurrentMaps.asyncMap;
      g_AsyncCurrentMaps.asyncMap = map;
      SequenceManager::PerformEvent(g_firingRoom != nullptr ? g_firingRoom : Room_CurrentRoom(), kEventOther,
                                    kOtherBroadcastMessage);
      // The stamp is taken after the sequences' own handlers have run and before the first
      // instance event, and the hook and the built-in walk get the same one.
      const int64_t stamp = Event_TakeStamp();
      if (g_playbackHooks.broadcast != nullptr) g_playbackHooks.broadcast(stamp); else BroadcastToObjects(stamp);
      {
        MutexGuard guard(Ds_Mutex());
        // A handler may have destroyed the map (and its slot reused).
        if (DsMap_Get(map) != nullptr && g_DsMaps.generations[map] == generation) DestroyDsMap(map, true);
      }
      (void)savedAsync;
      g_AsyncCurrentMaps.asyncMap = -1;
    }
  }
}

// Passes the keyframes the head crossed between from and to on to the callback, in the order of
// the search result. An empty store or a speed of zero adds nothing.
void QueueCrossed(CKeyFrameStore* store, int32_t mode, float speed, float direction, float length, float from,
                  float to, bool wrapped, const std::function<void(Keyframe*)>& add) {
  if (store == nullptr || store->keyframes.empty()) return;
  // The search takes a positive speed plus a direction, so backward motion is moved into the
  // direction: speed -2 with direction 1 becomes speed 2 with direction -1, and 1 / speed is 0.5.
  if (speed < 0) speed = -speed, direction = -direction;
  // Written as a negated comparison so that a speed that is not a number also returns here; it
  // keeps the division below from dividing by zero too.
  if (!(speed > 0)) return;  // the head cannot have moved
  KeyframeRange ranges[2];
  store->FindCrossedKeyframes(mode, 1.0f / speed, length, from, to, direction, true, wrapped, ranges);
  for (const KeyframeRange& r : ranges) {
    if (!r.Found()) continue;
    // A range may run downwards. With first 3 and last 1 the keyframes are added as 3, 2, 1; with
    // first equal to last exactly one is added.
    const int32_t step = r.first > r.last ? -1 : 1;
    for (int32_t i = r.first;; i += step) {
      // Indices outside the store are stepped over rather than ending the walk, since only
      // reaching r.last ends it.
      if (i >= 0 && static_cast<size_t>(i) < store->keyframes.size()) add(store->keyframes[static_cast<size_t>(i)]);
      if (i == r.last) break;
    }
  }
}

// A copy of the room's sequence-element ids for one walk (updates and event
// functions may add or remove elements). Walks nest (an event function can
// start another), so each depth has its own buffer, kept for reuse.
class ElementIdSnapshot {
 public:
  // Takes the buffer for the current depth and adds one only when this depth was never reached
  // before. Copying with assign reuses the memory the buffer already has.
  explicit ElementIdSnapshot(const std::vector<int32_t>& ids) {
    if (s_depth >= s_pool.size()) s_pool.emplace_back();
    m_ids = &s_pool[s_depth++];
    m_ids->assign(ids.begin(), ids.end());
  }
  // Gives the buffer back by depth alone, so snapshots must end in the reverse order of their
  // creation, as local variables do.
  ~ElementIdSnapshot() { --s_depth; }
  // A copy would lower the depth a second time when destroyed, and a later walk would then
  // overwrite a buffer still in use.
  ElementIdSnapshot(const ElementIdSnapshot&) = delete;
  ElementIdSnapshot& operator=(const ElementIdSnapshot&) = delete;
  const std::vector<int32_t>& Ids() const { return *m_ids; }

 private:
  static inline std::deque<std::vector<int32_t>> s_pool;  // a deque keeps earlier buffers in place
  static inline size_t s_depth = 0;
  std::vector<int32_t>* m_ids;
};


// Stops every sound of the instance's audio map; buses other than the main one lose their emitters.
void StopSoundsOnFinish(CSequenceInstance* si) {
  SequenceServiceHooks& h = g_serviceHooks;
  for (auto& [path, e] : si->audioMap) {
    if (e.soundId >= 0 && h.soundStop != nullptr) h.soundStop(e.soundId);
    if (h.emitterGetBus != nullptr && h.busClearEmitters != nullptr) {
      const int32_t bus = h.emitterGetBus(e.emitterId);
      // The main bus is spared because its emitters are not the sequence's alone. Without a
      // busMain hook the value is -1, which equals no valid bus, so each valid bus is cleared.
      const int32_t main = h.busMain != nullptr ? h.busMain() : -1;
      if (bus >= 0 && bus != main) h.busClearEmitters(bus);
    }
    // Only the sound is forgotten. The entry and its emitter id stay in the map, unlike in
    // SequenceInstance_StopAudio.
    e.soundId = -1;
  }
}

// Releases the driven instances from sequence control; they stay alive.
void SetTrackInstancesControlled(CSequenceInstance* si, bool controlled) {
  // The entries keep their instance ids after the release, so a later
  // SequenceInstance_ReleaseTrackInstances still finds the owned instances and destroys them.
  for (auto& [path, e] : si->instanceMap) {
    if (e.instanceId < 0) continue;
    CInstance* inst = Instance_FindById(e.instanceId);
    if (inst == nullptr) continue;
    if (controlled) {
      inst->instFlags |= kInstFlagInSequence;
    } else {
      inst->instFlags &= ~kInstFlagInSequence;
      inst->sequenceInstance = nullptr;
    }
  }
}

// The tracks of a list and, depth first, their sub-tracks; a sequence
// track's keys lead into their nested sequences. Each object is pushed on the
// evaluation stack while visited so that paths match the evaluation's.
template <typename Visit>
void WalkKeys(CSequenceBaseTrack* first, int32_t depth, Visit&& visit) {
  // Depth counts nested sequences only; the recursion into sub-tracks below passes it on
  // unchanged.
  if (depth > kSequenceMaxNesting) return;
  for (CSequenceBaseTrack* t = first; t != nullptr; t = t->next) {
    SeqEvalStack_Push(t);
    if (CKeyFrameStore* store = t->GetLinkedKeyframeStore()) {
      for (Keyframe* kf : store->keyframes) {
        for (auto& [channel, key] : kf->channels) {
          if (key == nullptr) continue;
          // The stack at the visit is the key's identity. A key directly on a top track has the
          // path sequence, track, keyframe, key; one level of nesting adds nested sequence, track,
          // keyframe and key, eight entries in all.
          SeqEvalStack_Push(kf);
          SeqEvalStack_Push(key);
          visit(t, key);
          if (t->type == kTrackSequence && key->keyClass == KeyClass::kSequence) {
            CSequence* nested = SequenceManager::GetSequence(static_cast<CSequenceTrackKey*>(key)->sequenceId);
            bool onStack = false;
            // A sequence that is already being walked is not entered again, so one that contains
            // itself, directly or through others, does not recurse. This works for the outermost
            // sequence only if the caller has pushed it.
            for (int32_t i = 0; i < SeqEvalStack_Count(); ++i) onStack = onStack || SeqEvalStack_At(i) == nested;
            if (nested != nullptr && !onStack) {
              SeqEvalStack_Push(nested);
              WalkKeys(nested->firstTrack, depth + 1, visit);
              SeqEvalStack_Pop();
            }
          }
          SeqEvalStack_Pop();
          SeqEvalStack_Pop();
        }
      }
    }
    // Runs while the parent track is still on the stack, so the paths of sub-track keys include
    // the parent.
    WalkKeys(t->firstChild, depth, visit);
    SeqEvalStack_Pop();
  }
}

// A layer id of -1 stands for no layer; the instance is then created at depth 0 instead.
CInstance* MakeInstance(int32_t objectIndex, int32_t layerId, CSequenceInstance* owner) {
  if (layerId == -1) return Instance_CreateDepth(objectIndex, 0, 0, 0, owner, nullptr);
  return Instance_CreateLayer(objectIndex, 0, 0, layerId, owner, nullptr);
}

}  // namespace

SequencePlaybackHooks& Sequence_PlaybackHooks() { return g_playbackHooks; }
SequenceServiceHooks& Sequence_ServiceHooks() { return g_serviceHooks; }

// -------------------------------------------------------------- instances

CSequenceInstance* SequenceManager::GetInstance(int32_t id) {
  // Null covers an id out of range as well as a freed slot, so callers can use it to ask whether
  // an instance still exists.
  if (id < 0 || id >= static_cast<int32_t>(g_instances.slots.size())) return nullptr;
  return g_instances.slots[static_cast<size_t>(id)];
}

// Takes the lowest free slot, so the id of a destroyed instance is given out again. A full table
// doubles first (1, 2, 4, 8 slots). The new instance is a collector root until DestroyInstance or
// ClearInstances removes it.
CSequenceInstance* SequenceManager::CreateInstance() {
  InstanceTable& t = g_instances;
  if (t.count >= static_cast<int32_t>(t.slots.size())) t.slots.resize(t.slots.empty() ? 1 : t.slots.size() * 2);
  for (size_t i = 0; i < t.slots.size(); ++i) {
    if (t.slots[i] != nullptr) continue;
    auto* si = new CSequenceInstance();
    si->id = static_cast<int32_t>(i);
    t.slots[i] = si;
    ++t.count;
    GC_AddRoot(si);
    return si;
  }
  return nullptr;
}

// Gives up what the instance drives and then its slot and root; the object itself is left to the
// collector, so pointers held by pending moments stay valid.
void SequenceManager::DestroyInstance(CSequenceInstance* si) {
  if (si == nullptr) return;
  SequenceInstance_ReleaseTrackInstances(si);
  SequenceServiceHooks& h = g_serviceHooks;
  for (auto& [path, e] : si->audioMap) {
    if (h.emitterExists != nullptr && h.emitterExists(e.emitterId)) {
      if (e.soundId >= 0 && h.soundStop != nullptr) h.soundStop(e.soundId);
      if (h.emitterFree != nullptr) h.emitterFree(e.emitterId);
    }
    // Resetting both ids matters because PreFree later runs SequenceInstance_StopAudio over the
    // same map, and it must not act on the old ids once more.
    e.soundId = e.emitterId = -1;
  }
  SequenceInstance_DestroyParticleSystems(si);
  for (CSequenceInstance*& slot : g_instances.slots) {
    // The count drops only when the slot is really found, so a second call for the same instance
    // does not lower it again.
    if (slot == si) {
      slot = nullptr;
      --g_instances.count;
      break;
    }
  }
  GC_RemoveRoot(si);
}

int32_t SequenceManager::InstanceCount() { return g_instances.count; }
int32_t SequenceManager::InstanceCapacity() { return static_cast<int32_t>(g_instances.slots.size()); }

// Compares by identity over the whole sequence table; null never matches, although empty slots
// return null.
bool SequenceManager::ContainsSequence(const QZObjectBase* object) {
  for (int32_t i = 0; i < Capacity(); ++i) {
    if (GetSequence(i) == object && object != nullptr) return true;
  }
  return false;
}

// Drops the roots without the steps of DestroyInstance: driven instances are not destroyed here,
// and audio is released in PreFree when the collector frees an instance. Setting g_pending to null
// is what stops a firing loop in Step.
void SequenceManager::ClearInstances() {
  for (CSequenceInstance* si : g_instances.slots) {
    if (si != nullptr) GC_RemoveRoot(si);
  }
  g_instances = InstanceTable{};
  if (g_pending != nullptr) {
    g_pending->messages.clear();
    g_pending->moments.clear();
    g_pending->spriteMessages.clear();
    GC_RemoveRoot(g_pending);
    g_pending = nullptr;
  }
}

// ------------------------------------------------------------------ update

float Sequence_StepSpeed(const CSequence* s, double gameSpeed) {
  // Type 0 gives the speed in frames per second, which is divided by the game speed: 30 at 60
  // steps per second moves the head 0.5 per step. Other types are already per step.
  if (s->playbackSpeedType != 0) return s->playbackSpeed;
  return gameSpeed != 0 ? static_cast<float>(static_cast<double>(s->playbackSpeed) / gameSpeed) : 0.0f;
}

// Brings an advanced head back into the sequence. Mode 0 stops at the ends, and only there can
// finished become true; modes 1 and 2 wrap, which may also change the direction.
void Sequence_ApplyPlaybackMode(const CSequence* s, float* head, float* direction, bool* finished, bool* wrapped) {
  *finished = false;
  *wrapped = false;
  const float L = s->length;
  float& h = *head;
  switch (s->playbackMode) {
    case 0:
      if (h <= 0) {
        h = 0;
        // The direction decides, so a head at 0 that is about to play forward is not finished. At
        // the other end, length 60 with head 61 and direction 1 gives head 60, finished and
        // wrapped.
        if (*direction < 0) *finished = *wrapped = true;
      } else if (h >= L) {
        h = std::max(L, 0.0f);
        if (*direction > 0) *finished = *wrapped = true;
      }
      break;
    case 1:
    case 2:
      if (!(L > 0)) {
        h = 0;  // nothing to play; a zero length would divide by zero
        break;
      }
      // The valid range excludes the length itself: with length 60, a head of exactly 60 wraps.
      if (h < 0 || h >= L) {
        *wrapped = true;
        Sequence_WrapPosition(s->playbackMode, L, head, direction);
      }
      break;
    default: break;
  }
}

// Advances the head, evaluates the tracks and queues crossed keyframes for one element. With draw
// set, the head does not advance and nothing is queued; the call only evaluates a change that is
// still waiting.
void SequenceManager::UpdateInstance(LayerSequenceElement* element, bool draw) {
  if (element == nullptr) return;
  CSequenceInstance* si = GetInstance(element->instanceId);
  if (si == nullptr) return;
  // A change on the element overrides all these reasons to skip. A paused instance that has not
  // started is let through once, so that its driven instances and emitters get made.
  if (si->elementChanged == 0 && (draw || si->finished || (si->paused && si->started))) return;
  const double gameSpeed = GameSpeed();
  si->wrapped = false;
  CLayer* layer = element->layer;
  if (!si->started) {
    if (CSequence* s = GetSequence(si->sequenceId)) {
      // The sequence must be the bottom stack entry before the tracks are walked, because the
      // paths built there are the map keys that evaluation has to match.
      SeqEvalStack_Push(s);
      SequenceInstance_UpdateTrackInstances(si, s->firstTrack, -1, -1, layer != nullptr ? layer->id : -1);
      SequenceInstance_PrepareAudioEmitters(si, s->firstTrack);
      SeqEvalStack_Pop();
    }
    si->started = true;
  }
  CSequence* s = GetSequence(si->sequenceId);
  // Returns before elementChanged is cleared, so a waiting change is kept until the sequence
  // exists.
  if (s == nullptr) return;
  if (si->overridesPending) {
    // Objects named by overrides get their instances now.
    si->overridesPending = false;
    SeqEvalStack_Push(s);
    SequenceInstance_UpdateTrackInstances(si, s->firstTrack, -1, -1, layer != nullptr ? layer->id : -1);
    SeqEvalStack_Pop();
  }
  SeqEvalStack_Push(s);
  const bool moving = !draw && !si->paused && !si->finished;
  // Stored on each evaluation, moving or not, so an update that does not move leaves no interval
  // behind for the evaluation to see as crossed.
  si->previousHeadPosition = si->headPosition;
  // For example, head 10 with scale 2, direction -1 and step speed 0.5 goes to 9. A negative scale
  // reverses the motion without touching the direction.
  if (moving) si->headPosition += si->speedScale * si->headDirection * Sequence_StepSpeed(s, gameSpeed);
  bool finished = false, wrapped = false;
  Sequence_ApplyPlaybackMode(s, &si->headPosition, &si->headDirection, &finished, &wrapped);
  si->wrapped = wrapped;

  float world[16];
  SequenceMatrix_Identity(world);
  const float lx = layer != nullptr ? layer->xoffset : 0, ly = layer != nullptr ? layer->yoffset : 0;
  // The identity matrix is kept when nothing would change it. Otherwise layer offset and element
  // position add up: offset 16 and x 100 place the sequence at 116.
  if (s->xorigin != 0 || s->yorigin != 0 || element->x != 0 || element->y != 0 || element->angle != 0 ||
      element->xScale != 1 || element->yScale != 1 || lx != 0 || ly != 0) {
    SequenceMatrix_Compose(world, lx + element->x, ly + element->y, element->xScale, element->yScale, element->angle,
                           s->xorigin, s->yorigin);
  }
  SequenceEvalContext ctx;
  ctx.instance = si;
  ctx.element = element;
  ctx.sequence = s;
  ctx.gameSpeed = static_cast<float>(gameSpeed);
  ctx.measuredFps = g_playbackHooks.measuredFps != nullptr ? g_playbackHooks.measuredFps() : ctx.gameSpeed;
  SequenceEval_EvaluateTracks(ctx, s, &si->rootNode, nullptr, world, nullptr, s->firstTrack, si->headPosition,
                              si->previousHeadPosition, si->headDirection, false);
  // Queued only when the head moved by playing, so drawing or evaluating a paused instance does
  // not repeat events. Step fires them after all elements are updated.
  if (moving) {
    SequenceInstance_QueueMessageEvents(si, s, element->id, ctx.gameSpeed);
    SequenceInstance_QueueMoments(si, s, ctx.gameSpeed);
  }
  if (finished) {
    SetTrackInstancesControlled(si, false);
    StopSoundsOnFinish(si);
  }
  // Recomputed each time, so finishing can be undone: with length 60, a finished instance whose
  // marked head is set to 10 is evaluated without moving, becomes unfinished here and plays on in
  // the next step.
  si->finished = finished;
  si->elementChanged = 0;
  SeqEvalStack_Pop();
}

// Relies on the head, previous head, direction and wrapped flag that UpdateInstance has just
// stored, so it has to run after the playback mode was applied and before the next update.
void SequenceInstance_QueueMessageEvents(CSequenceInstance* si, CSequence* s, int32_t elementId, float gameSpeed) {
  float speed = Sequence_StepSpeed(s, gameSpeed);
  if (si->speedScale != 0) speed *= si->speedScale;
  QueueCrossed(s->messageEvents, s->playbackMode, speed, si->headDirection, s->length, si->previousHeadPosition,
               si->headPosition, si->wrapped, [&](Keyframe* k) { Keeper().messages.push_back({k, elementId}); });
}

// Queues the instance rather than the element id, because a moment's method runs with the instance
// as self.
void SequenceInstance_QueueMoments(CSequenceInstance* si, CSequence* s, float gameSpeed) {
  float speed = Sequence_StepSpeed(s, gameSpeed);
  if (si->speedScale != 0) speed *= si->speedScale;
  QueueCrossed(s->moments, s->playbackMode, speed, si->headDirection, s->length, si->previousHeadPosition,
               si->headPosition, si->wrapped, [&](Keyframe* k) { Keeper().moments.push_back({k, si}); });
}

// The caller supplies both heads and no wrap is reported. These entries are not cleared by Step;
// they stay until Sequence_ClearSpriteMessages.
void SpriteSequence_QueueMessageEvents(CSequence* s, int32_t id, float gameSpeed, float speedScale, float direction,
                                       float previousHead, float head) {
  if (s == nullptr) return;
  float speed = Sequence_StepSpeed(s, gameSpeed);
  if (speedScale != 0) speed *= speedScale;
  QueueCrossed(s->messageEvents, s->playbackMode, speed, direction, s->length, previousHead, head, false,
               [&](Keyframe* k) { Keeper().spriteMessages.push_back({k, id}); });
}

// ------------------------------------------------------------------ firing

void Sequence_FireSequenceMessages() {
  // Firing leaves the list filled. Step empties it before the next round of updates, so until then
  // the pending counts still show the last step.
  if (g_pending == nullptr) return;
  FireMessages(g_pending->messages, "sequence event");
}

void Sequence_FireSpriteMessages() {
  // Does not empty the list either: a second call without Sequence_ClearSpriteMessages in between
  // would send the same messages again.
  if (g_pending == nullptr) return;
  FireMessages(g_pending->spriteMessages, "sprite event");
}

void Sequence_ClearSpriteMessages() {
  if (g_pending != nullptr) g_pending->spriteMessages.clear();
}

int32_t Sequence_PendingMessageCount() {
  return g_pending != nullptr ? static_cast<int32_t>(g_pending->messages.size()) : 0;
}
int32_t Sequence_PendingMomentCount() {
  return g_pending != nullptr ? static_cast<int32_t>(g_pending->moments.size()) : 0;
}

// Runs in fixed phases: drop the previous step's entries, update the elements, fire messages, then
// call moments. Handlers therefore see all sequences at their new heads.
void SequenceManager::Step(CRoom* room) {
  if (room == nullptr) return;
  if (g_pending != nullptr) {
    g_pending->messages.clear();
    g_pending->moments.clear();
  }
  const ElementIdSnapshot ids(room->sequenceElements);
  for (int32_t id : ids.Ids()) {
    // Each id is looked up afresh because an earlier update may have removed the element; ids that
    // are gone are skipped.
    LayerElementBase* e = Layer_FindElement(room, id);
    if (e != nullptr && e->Kind() == LayerElementKind::kSequence) {
      UpdateInstance(static_cast<LayerSequenceElement*>(e), false);
    }
  }
  // Makes FireMessages address the sequences of the room being stepped, even if that is not the
  // current one; outside this call it falls back to the current room.
  g_firingRoom = room;
  Sequence_FireSequenceMessages();
  g_firingRoom = nullptr;
  if (g_pending == nullptr) return;
  for (size_t i = 0; i < g_pending->moments.size(); ++i) {
    // Copied out of the list, as the handler may clear or grow the vector that holds the entry.
    const Pending<CSequenceInstance*> p = g_pending->moments[i];
    CTrackKeyBase* key = Keyframe_FirstKey(p.keyframe);
    if (key == nullptr) continue;
    CallSequenceMethod(key->FindMember("event"), p.target);
    if (g_pending == nullptr) return;  // the game ended in the handler
  }
}

// Calls the event function on the room's sequences that are playing; paused and finished ones are
// left out. Async and broadcast events come through here as well.
void SequenceManager::PerformEvent(CRoom* room, int32_t type, int32_t subtype) {
  const char* name = EventMemberName(type, subtype);
  if (name == nullptr || room == nullptr) return;
  const ElementIdSnapshot ids(room->sequenceElements);
  for (int32_t id : ids.Ids()) {
    LayerElementBase* e = Layer_FindElement(room, id);
    if (e == nullptr || e->Kind() != LayerElementKind::kSequence) continue;
    CSequenceInstance* si = GetInstance(static_cast<LayerSequenceElement*>(e)->instanceId);
    if (si == nullptr || si->paused || si->finished) continue;
    CSequence* s = GetSequence(si->sequenceId);
    if (s == nullptr) continue;
    CallSequenceMethod(s->FindMember(name), si);
  }
}

// Runs the function whether or not the instance is paused or finished, unlike PerformEvent, since
// creation and clean-up must be reported in any state.
void SequenceManager::CallInstanceEvent(CSequenceInstance* si, int32_t event, int32_t subtype) {
  if (si == nullptr) return;
  const char* name = nullptr;
  if (event == 0) name = "event_create";
  else if (event == 1) name = "event_destroy";
  else if (event == 12) name = "event_clean_up";
  else if (event == 3) name = EventMemberName(3, subtype);
  if (name == nullptr) return;
  CSequence* s = GetSequence(si->sequenceId);
  if (s != nullptr) CallSequenceMethod(s->FindMember(name), si);
}

// ------------------------------------------------------------ pause, play

void SequenceInstance_Pause(CSequenceInstance* si) {
  if (si == nullptr || si->paused) return;
  si->paused = true;
  SequenceServiceHooks& h = g_serviceHooks;
  for (auto& [path, e] : si->audioMap) {
    if (e.soundId < 0 || h.soundPause == nullptr) continue;
    // A sound that is already paused is not paused again. Without the query hook the pause is sent
    // regardless.
    if (h.soundIsPaused == nullptr || !h.soundIsPaused(e.soundId)) h.soundPause(e.soundId);
  }
  SequenceInstance_BindInstances(si, false);
}

void SequenceInstance_Play(CSequenceInstance* si) {
  // Returns unless the instance is paused, so playing a running or finished one neither resumes
  // sounds nor clears finished.
  if (si == nullptr || !si->paused) return;
  si->paused = false;
  SequenceServiceHooks& h = g_serviceHooks;
  for (auto& [path, e] : si->audioMap) {
    if (e.soundId < 0 || h.soundResume == nullptr) continue;
    if (h.soundIsPaused == nullptr || h.soundIsPaused(e.soundId)) h.soundResume(e.soundId);
  }
  // Pausing let the driven instances go; playing takes them back.
  SequenceInstance_BindInstances(si, true);
}

// The entries keep their ids when unbound, which lets Play bind the same instances again. The
// write barrier tells the collector about the new reference; removing one needs none.
void SequenceInstance_BindInstances(CSequenceInstance* si, bool bind) {
  for (auto& [path, e] : si->instanceMap) {
    if (e.instanceId < 0) continue;
    CInstance* inst = Instance_FindById(e.instanceId);
    if (inst == nullptr) continue;
    if (bind) {
      inst->instFlags |= kInstFlagInSequence;
      inst->sequenceInstance = si;
      GC_WriteBarrier(inst, si);
    } else {
      inst->instFlags &= ~kInstFlagInSequence;
      inst->sequenceInstance = nullptr;
    }
  }
}

// ------------------------------------------------------ preparation, clean-up

void SequenceInstance_UpdateTrackInstances(CSequenceInstance* si, CSequenceBaseTrack* tracks, int32_t filter,
                                           int32_t override, int32_t layerId) {
  // With filter -1 this fills in missing instances and makes those that overrides asked for; with
  // an object index or -3 it replaces the matching entries. It can be repeated, as keys already in
  // the map are not made twice.
  if (si == nullptr) return;
  // Paths start at the sequence: a call from outside an update puts it first.
  CSequence* top = SeqEvalStack_Count() == 0 ? SequenceManager::GetSequence(si->sequenceId) : nullptr;
  if (top != nullptr) SeqEvalStack_Push(top);
  WalkKeys(tracks, 0, [&](CSequenceBaseTrack* t, CTrackKeyBase* keyBase) {
    if (t->type != kTrackInstance || keyBase->keyClass != KeyClass::kInstance) return;
    const int32_t object = static_cast<CInstanceTrackKey*>(keyBase)->objectIndex;
    if (object == -1) return;
    // The whole stack becomes the map key, so the same object on two keys, or in two uses of a
    // nested sequence, gets separate instances.
    SequencePath path(SeqEvalStack_Count());
    for (int32_t i = 0; i < SeqEvalStack_Count(); ++i) path[static_cast<size_t>(i)] = SeqEvalStack_At(i);
    auto it = si->instanceMap.find(path);
    // The filter is compared with the object stored in the key, not with an earlier override, so a
    // replaced object can be overridden again by its original index.
    if (filter == kOverrideAllObjects || (filter >= 0 && filter == object)) {
      if (it != si->instanceMap.end()) {
        if (it->second.owned) {
          if (CInstance* old = Instance_FindById(it->second.instanceId)) Instance_DestroyOne(old);
        }
        si->instanceMap.erase(it);
      }
      SequenceInstanceEntry e;
      // Override 100123 names an existing instance, which is not owned and so not destroyed on
      // release. Override 7 only records object 7; the instance is made in the next update, where
      // the layer is known.
      if (override > kOverrideInstanceIdFloor) {
        e.instanceId = override;
      } else {
        e.overrideObject = override;
        e.owned = true;
      }
      si->instanceMap.emplace(std::move(path), e);
      si->overridesPending = si->overridesPending || e.overrideObject >= 0;
      return;
    }
    if (it != si->instanceMap.end()) {
      // Makes the instance for a recorded override once; after that its id is set and later calls
      // leave the entry alone.
      if (it->second.overrideObject >= 0 && it->second.instanceId < 0) {
        if (CInstance* made = MakeInstance(it->second.overrideObject, layerId, si)) {
          it->second.instanceId = made->id;
          GC_WriteBarrier(si, made);
        }
      }
      return;
    }
    CInstance* made = MakeInstance(object, layerId, si);
    SequenceInstanceEntry e;
    // A failed creation is still entered, with id -1, and the loops over this map skip ids below
    // 0.
    e.instanceId = made != nullptr ? made->id : -1;
    e.owned = true;
    if (made != nullptr) GC_WriteBarrier(si, made);
    si->instanceMap.emplace(std::move(path), e);
  });
  if (top != nullptr) SeqEvalStack_Pop();
}

// Does not push the sequence itself, so the caller must have it on the stack, as UpdateInstance
// does. Keys that already have an emitter keep it.
void SequenceInstance_PrepareAudioEmitters(CSequenceInstance* si, CSequenceBaseTrack* tracks) {
  if (si == nullptr) return;
  WalkKeys(tracks, 0, [&](CSequenceBaseTrack* t, CTrackKeyBase* keyBase) {
    if (t->type != kTrackAudio || keyBase->keyClass != KeyClass::kAudio) return;
    if (static_cast<CAudioTrackKey*>(keyBase)->soundIndex == -1) return;
    SequencePath path(SeqEvalStack_Count());
    for (int32_t i = 0; i < SeqEvalStack_Count(); ++i) path[static_cast<size_t>(i)] = SeqEvalStack_At(i);
    if (si->audioMap.count(path) != 0) return;
    const int32_t emitter = g_serviceHooks.emitterCreate != nullptr ? g_serviceHooks.emitterCreate() : -1;
    // No entry is stored on failure, so a later call tries this key again.
    if (emitter < 0) return;
    SequenceAudioEntry e;
    e.emitterId = emitter;
    si->audioMap.emplace(std::move(path), e);
  });
}

// Stops the sounds, frees the emitters and empties the map; the instance then has no emitters
// until SequenceInstance_PrepareAudioEmitters runs again.
void SequenceInstance_StopAudio(CSequenceInstance* si) {
  SequenceServiceHooks& h = g_serviceHooks;
  for (auto& [path, e] : si->audioMap) {
    if (e.soundId >= 0 && h.soundStop != nullptr) h.soundStop(e.soundId);
    if (h.emitterExists != nullptr && h.emitterExists(e.emitterId) && h.emitterFree != nullptr) {
      h.emitterFree(e.emitterId);
    }
  }
  si->audioMap.clear();
}

void SequenceInstance_ReleaseTrackInstances(CSequenceInstance* si) {
  for (auto& [path, e] : si->instanceMap) {
    if (e.instanceId < 0) continue;
    CInstance* inst = Instance_FindById(e.instanceId);
    if (inst != nullptr) {
      // Control is taken away before the destruction, so the instance is already free of the
      // sequence when it is destroyed. Instances that are not owned are only let go.
      inst->instFlags &= ~(kInstFlagInSequence | kInstFlagSequenceOwned);
      inst->sequenceInstance = nullptr;
      if (e.owned) Instance_DestroyOne(inst);
    }
    // Prevents a second release from acting on the same id.
    e.instanceId = -1;
  }
}

void SequenceInstance_DestroyParticleSystems(CSequenceInstance* si) {
  for (auto& [path, e] : si->particleMap) {
    if (e.systemId != -1 && g_serviceHooks.particleDestroy != nullptr) g_serviceHooks.particleDestroy(e.systemId);
  }
  si->particleMap.clear();
}

// Covers instances that were dropped without DestroyInstance, whose sounds and emitters would
// otherwise outlive them.
void CSequenceInstance::PreFree() {
  SequenceInstance_StopAudio(this);
  CSequenceBaseClass::PreFree();
}

// ------------------------------------------------------------- queries

float SpriteFramesTrack_GetFrameAt(CSequenceBaseTrack* track, float x) {
  // Returns the image index at position x, interpolated between keyframes, or -1 when no keyframe
  // covers x or no sprite key is found. Keyframes must be sorted by frame for the search to work.
  if (track == nullptr) return -1;
  const CKeyFrameStore* store = track->GetLinkedKeyframeStore();
  if (store == nullptr || store->keyframes.empty()) return -1;
  const std::vector<Keyframe*>& kfs = store->keyframes;
  const size_t n = kfs.size();
  auto end = [&](size_t i) {
    // A keyframe that does not stretch ends after its own length, which can leave a gap before the
    // next one. A stretched one reaches to the next keyframe, and the last of them has no
    // practical end.
    if (!kfs[i]->stretch) return kfs[i]->frame + kfs[i]->length;
    return i + 1 < n ? kfs[i + 1]->frame : 3.4028235e38f;
  };
  auto covers = [&](size_t i) { return x >= kfs[i]->frame && x < end(i); };
  size_t lo = 0, hi = n, mid = n / 2;
  // Halves the range until mid can move no further. With four keyframes and x in the first, mid
  // goes 2, 1, 0. It may also stop at a keyframe that does not cover x, hence the test afterwards.
  while (lo != mid) {
    if (covers(mid)) break;
    if (x < kfs[mid]->frame) hi = mid; else lo = mid;
    mid = (lo + hi) / 2;
  }
  if (!covers(mid)) return -1;
  const Keyframe* r = kfs[mid];
  const Keyframe* q = mid + 1 < n ? kfs[mid + 1] : nullptr;
  auto indexOf = [](const Keyframe* k, float* out) {
    const CTrackKeyBase* key = Keyframe_FirstKey(k);
    if (key == nullptr || key->keyClass != KeyClass::kSpriteFrames) return false;
    *out = static_cast<float>(static_cast<const CSpriteFramesTrackKey*>(key)->imageIndex);
    return true;
  };
  float ri = 0, qi = 0;
  const bool hasR = indexOf(r, &ri);
  const bool hasQ = q != nullptr && indexOf(q, &qi);
  // For example, image 0 at frame 0 and image 5 at frame 10 give 4 / 10 * 5 = 2 for x = 4.
  if (hasR && hasQ) return (x - r->frame) / (q->frame - r->frame) * (qi - ri) + ri;
  if (hasR) {
    const float b = r->frame;
    float c = r->frame + r->length;
    // A zero length counts as one frame to avoid dividing by zero. With image 3 at frame 10 and
    // length 5, x = 12 gives 3 + 2 / 5 = 3.4.
    if (c == b) c = b + 1;
    return ri + (x - b) / (c - b);
  }
  if (hasQ) return qi;
  return -1;
}

// Lists each object once, in order of first appearance, including those in sub-tracks and nested
// sequences.
std::vector<int32_t> Sequence_GetObjects(CSequence* s) {
  std::vector<int32_t> out;
  if (s == nullptr) return out;
  // Without this, WalkKeys would not recognise the sequence when a nested one leads back to it.
  SeqEvalStack_Push(s);
  WalkKeys(s->firstTrack, 0, [&](CSequenceBaseTrack* t, CTrackKeyBase* key) {
    if (t->type != kTrackInstance || key->keyClass != KeyClass::kInstance) return;
    const int32_t object = static_cast<CInstanceTrackKey*>(key)->objectIndex;
    if (object != -1 && std::find(out.begin(), out.end(), object) == out.end()) out.push_back(object);
  });
  SeqEvalStack_Pop();
  return out;
}

// ------------------------------------------------------------ runtime entries

int32_t Sequence_CreateElementInstance(LayerSequenceElement* element) {
  if (element == nullptr) return -1;
  CSequenceInstance* si = SequenceManager::CreateInstance();
  if (si == nullptr) return -1;
  // The fields are filled before the create event, because CallInstanceEvent finds the sequence
  // through sequenceId and the handler may read the head and speed.
  si->sequenceId = element->sequenceIndex;
  si->elementId = element->id;
  si->headPosition = si->previousHeadPosition = element->headPosition;
  si->speedScale = element->speedScale;
  SequenceManager::CallInstanceEvent(si, 0, 0);
  return si->id;
}

void Sequence_DestroyElementInstance(int32_t id) {
  CSequenceInstance* si = SequenceManager::GetInstance(id);
  if (si == nullptr) return;
  // Runs first, while driven instances, sounds and particle systems still exist for the handler to
  // use.
  SequenceManager::CallInstanceEvent(si, 12, 0);
  // The clean-up event may have destroyed it already.
  if (SequenceManager::GetInstance(id) == si) SequenceManager::DestroyInstance(si);
}

// Only the async system and broadcast message subtypes have a member name; PerformEvent ignores
// others.
void Sequence_AsyncEvent(int32_t subtype) {
  SequenceManager::PerformEvent(Room_CurrentRoom(), kEventOther, subtype);
}

QZObjectBase* Sequence_InstanceStructOf(CInstance* instance) {
  return instance != nullptr ? instance->sequenceInstance : nullptr;
}
