// Time-source trees, their registry, the per-frame pass and the built-ins.
#include "runner/time_source.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "base/console.h"
#include "core/arg_getters.h"
#include "core/array.h"
#include "core/call.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/method.h"
#include "core/object.h"

namespace {

// The next id; constructing root n sets it to n + 1.
int32_t g_nextId = 0;
// Looks sources up by id but does not own them; each belongs to its parent's children list. The
// call-later root and its timers are not entered here and are found by walking their tree.
std::unordered_map<int32_t, CTimeSource*>* g_registry = nullptr;
CTimeSource* g_global = nullptr;
CStatefulTimeSource* g_game = nullptr;
CTimeSource* g_callLater = nullptr;

// Member names inside a source's keeper struct.
constexpr const char* kKeeperCallback = "callback";
constexpr const char* kKeeperArguments = "arguments";

// The shortest period in seconds.
constexpr double kMinSecondsPeriod = 0.000001;

int64_t StoredPeriod(double period, int32_t units) {
  double value = units == kTimeSourceSeconds ? std::max(period, kMinSecondsPeriod) * 1000000.0
                                             : std::max(period, 1.0);
  // A NaN period reads as the shortest one rather than an undefined conversion.
  if (std::isnan(value)) value = 1.0;
  // The limit is the largest double below 2^63; converting anything above it to int64_t would be
  // undefined.
  if (value > 9223372036854774784.0) return kTimeSourceMaxPeriod;
  return static_cast<int64_t>(value);
}

bool Contains(const std::vector<CTimeSource*>& list, CTimeSource* item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// ================================================================ CTimeSource

CTimeSource::CTimeSource(int32_t sourceId, int32_t sourceKind) : kind(sourceKind), id(sourceId) {}

// A source owns its children, so deleting one deletes its whole subtree. The registry is not
// touched here: registered ids must be taken out first, as TimeSource_Destroy does.
CTimeSource::~CTimeSource() {
  for (CTimeSource* child : children) delete child;
  children.clear();
}

// Two uses: with one of its children, that child is unlinked and deleted; with the source itself,
// all children are deleted. A pointer that is not in the list is ignored.
void CTimeSource::RemoveChild(CTimeSource* child) {
  if (child == this) {
    // The list is emptied before the deletions, so it never holds a deleted child.
    std::vector<CTimeSource*> all;
    all.swap(children);
    for (CTimeSource* c : all) delete c;
    return;
  }
  auto it = std::find(children.begin(), children.end(), child);
  if (it == children.end()) return;
  children.erase(it);
  delete child;
}

// Searches depth first. A plain source has no callback of its own, so only the configurable
// override can report a hit.
CTimeSource* CTimeSource::FindRunningCallback() {
  for (CTimeSource* child : children) {
    if (CTimeSource* running = child->FindRunningCallback()) return running;
  }
  return nullptr;
}

void CTimeSource::MarkForDestruction(bool withChildren) {
  if (!withChildren) return;
  for (CTimeSource* child : children) child->MarkForDestruction(true);
}

CConfigurableTimeSource* CTimeSource::AddConfigurableChild(double period, int32_t units, const RValue* callback,
                                                           const RValue* arguments, int64_t repetitions,
                                                           int32_t expiry) {
  // Checked before the constructor runs, so a refused request takes no id and adds no child.
  if (!CConfigurableTimeSource::Validate(period, units, callback, arguments, repetitions, expiry)) return nullptr;
  auto* child = new CConfigurableTimeSource(this, kTimeSourceConfigurable);
  child->Configure(period, units, callback, arguments, repetitions, expiry);
  children.push_back(child);
  return child;
}

CConfigurableTimeSource* CTimeSource::AddSelfDestructingChild(double period, int32_t units, const RValue* callback,
                                                              bool loop) {
  // -1 repeats forever. A single run marks the timer for destruction when it fires, and the
  // parent's ProcessChildren then deletes it.
  int64_t repetitions = loop ? -1 : 1;
  if (!CConfigurableTimeSource::Validate(period, units, callback, nullptr, repetitions, kTimeSourceExpireAfter)) {
    return nullptr;
  }
  auto* child = new CConfigurableTimeSource(this, kTimeSourceSelfDestructing);
  child->Configure(period, units, callback, nullptr, repetitions, kTimeSourceExpireAfter);
  children.push_back(child);
  return child;
}

// Clearing pending after the hand-out keeps the same time from reaching the children twice.
void CTimeSource::PropagateTime() {
  for (CTimeSource* child : children) child->Advance(pending);
  pending = 0;
}

// Each child fires at most once per pass, however many periods have gone by. A child's own
// children are visited whatever state the child is in, so a paused parent does not hold back an
// active child. A source that a callback adds to this list is not in the copy and gets its first
// turn in the next pass.
void CTimeSource::ProcessChildren() {
  // Callbacks may add and remove children: walk a copy, and only entries that
  // are still live.
  std::vector<CTimeSource*> snapshot = children;
  for (CTimeSource* child : snapshot) {
    // Contains only compares pointers, so it may be asked about a child that has been deleted.
    // This test must come before anything reads the child.
    if (!Contains(children, child)) continue;
    CConfigurableTimeSource* source = child->AsConfigurable();
    if (source == nullptr || !source->markedForDestruction) {
      if (source != nullptr && source->state == kTimeSourceActive && source->IsDue()) source->Fire();
      // Fire runs script code that may have removed this child, so its place in the list is
      // checked again before the child is used; the same holds after its subtree was processed.
      if (!Contains(children, child)) continue;
      child->ProcessChildren();
      if (!Contains(children, child)) continue;
    }
    // Deletion waits until the callbacks of the child and its subtree have returned. This is where
    // a finished call-later timer goes, and also a source that was destroyed during a callback.
    if (source != nullptr && source->markedForDestruction) RemoveChild(child);
  }
}

CTimeSource* CTimeSource::FindById(int32_t wanted) {
  if (id == wanted) return this;
  for (CTimeSource* child : children) {
    if (CTimeSource* found = child->FindById(wanted)) return found;
  }
  return nullptr;
}

// -1 stands for a source without a state, such as the global root.
int32_t CTimeSource::State() const {
  return IsStateful() ? static_cast<const CStatefulTimeSource*>(this)->state : -1;
}

CConfigurableTimeSource* CTimeSource::AsConfigurable() {
  return IsConfigurable() ? static_cast<CConfigurableTimeSource*>(this) : nullptr;
}

// Overwrites the state throughout the subtree, whatever it was before; counters and elapsed times
// are left alone.
void CTimeSource::SetStateTree(int32_t state) {
  if (IsStateful()) static_cast<CStatefulTimeSource*>(this)->state = state;
  for (CTimeSource* child : children) child->SetStateTree(state);
}

// Only active sources change, so one that is stopped or not yet started is not woken by a later
// Resume.
void CTimeSource::Pause() {
  if (IsStateful() && State() == kTimeSourceActive) static_cast<CStatefulTimeSource*>(this)->state = kTimeSourcePaused;
  for (CTimeSource* child : children) child->Pause();
}

// Wakes each paused source in the subtree, including one that was paused by itself before its
// parent was.
void CTimeSource::Resume() {
  if (IsStateful() && State() == kTimeSourcePaused) static_cast<CStatefulTimeSource*>(this)->state = kTimeSourceActive;
  for (CTimeSource* child : children) child->Resume();
}

void CTimeSource::Stop() {
  if (CConfigurableTimeSource* source = AsConfigurable()) {
    // A source that never started stays configured, and one that has used up its repetitions keeps
    // the elapsed time Fire gave it. The children are stopped in either case.
    if (source->state != kTimeSourceConfigured && source->repetitionsRemaining != 0) {
      source->state = kTimeSourceStopped;
      source->elapsed = 0;
    }
  }
  for (CTimeSource* child : children) child->Stop();
}

// The whole subtree goes back to the configured state, but only this source has its counters and
// elapsed time rewound. It needs a Start to run again.
void CTimeSource::Reset() {
  SetStateTree(kTimeSourceConfigured);
  if (CConfigurableTimeSource* source = AsConfigurable()) {
    source->repetitionsRemaining = source->repetitions;
    source->elapsed = 0;
    source->repetitionsCompleted = 0;
  }
}

// ================================================================ configurable

CConfigurableTimeSource::CConfigurableTimeSource(CTimeSource* parent, int32_t sourceKind)
    : CStatefulTimeSource(g_nextId++, sourceKind), m_parent(parent) {
  m_callback.kind = kValueUndefined;
}

CConfigurableTimeSource::~CConfigurableTimeSource() {
  ReleaseCallback();
  // The children go with the base destructor.
}

void CConfigurableTimeSource::ReleaseCallback() {
  if (m_keeper != nullptr) {
    // A reconfiguration from inside the callback: the running call still uses
    // the old callback and arguments, so their keeper stays a root until the
    // call returns.
    if (inCallback) {
      m_retiredKeepers.push_back(m_keeper);
    } else {
      GC_RemoveRoot(m_keeper);
    }
    m_keeper = nullptr;
  }
  // A plain overwrite is enough: Configure puts counted values into the keeper, so m_callback
  // holds nothing that needs releasing.
  m_callback = RValue{};
  m_callback.kind = kValueUndefined;
  // These pointers lead into the keeper's argument array and must not outlive the keeper's use.
  m_argPointers.clear();
}

void CConfigurableTimeSource::RemoveChild(CTimeSource* child) { CTimeSource::RemoveChild(child); }

// A step of 16667 microseconds adds 16667 to a source timed in seconds and 1 to a source timed in
// frames. pending keeps the size of the last step for IsDue. The children get the step even when
// this source is not active.
void CConfigurableTimeSource::Advance(int64_t micros) {
  pending = micros;
  if (state == kTimeSourceActive) elapsed += units == kTimeSourceSeconds ? micros : 1;
  for (CTimeSource* child : children) child->Advance(micros);
}

CTimeSource* CConfigurableTimeSource::FindRunningCallback() {
  if (inCallback) return this;
  return CTimeSource::FindRunningCallback();
}

// Without the children flag the descendants stay unmarked, yet they still go when this source is
// deleted.
void CConfigurableTimeSource::MarkForDestruction(bool withChildren) {
  markedForDestruction = true;
  CTimeSource::MarkForDestruction(withChildren);
}

// A source that has used up its repetitions begins a new run with the full count; a paused or
// stopped one goes on with the repetitions it has left. The whole subtree becomes active.
void CConfigurableTimeSource::Start() {
  if (repetitionsRemaining == 0) {
    repetitionsRemaining = repetitions;
    elapsed = 0;
  }
  SetStateTree(kTimeSourceActive);
}

bool CConfigurableTimeSource::IsDue() const {
  if (elapsed >= period) return true;
  // Fires early when that is closer to the period than waiting another step of the same size. With
  // a period of 100000 and a step of 16000, an elapsed 95000 is 5000 early against 11000 late, so
  // it fires; at 90000 it is 10000 against 6000, so it waits. A tie waits.
  if (expiry == kTimeSourceExpireNearest && units == kTimeSourceSeconds) {
    int64_t remaining = period - elapsed;
    int64_t lastStep = pending;
    return remaining <= lastStep && remaining < lastStep - remaining;
  }
  return false;
}

// Counters, state and elapsed time are settled before the callback runs, so whatever the callback
// does to its own source (stop, restart, reconfigure) is not overwritten afterwards.
void CConfigurableTimeSource::Fire() {
  ++repetitionsCompleted;
  // -1 (forever) is not positive and so never counts down.
  if (repetitionsRemaining > 0) --repetitionsRemaining;
  if (repetitionsRemaining != 0) {
    // The difference to the period carries over. With a period of 100000, firing early at 95000
    // leaves -5000, which lengthens the next wait; firing late at 210000 leaves 10000, and the
    // period missed in between is dropped.
    elapsed = elapsed < period ? elapsed - period : elapsed % period;
  } else if (kind == kTimeSourceSelfDestructing) {
    // Only marked here: the source is still in use until this method returns, and ProcessChildren
    // deletes it afterwards.
    markedForDestruction = true;
  } else {
    state = kTimeSourceStopped;
    // Drops any overshoot, so a finished source stands exactly at its period.
    elapsed = period;
  }
  // The copy takes no reference of its own. What it points to stays alive through the keeper,
  // which ReleaseCallback retires instead of unrooting while inCallback is set.
  RValue callee = m_callback;
  if (m_keeper != nullptr) {
    if (RValue* kept = m_keeper->FindMember(kKeeperCallback)) callee = *kept;
  }
  RValue result{};
  result.kind = kValueUndefined;
  // No instance belongs to a time source, so the global struct fills both instance arguments of
  // the call.
  CInstance* global = reinterpret_cast<CInstance*>(GC_GetGlobalStruct());
  // The pointer table may be rebuilt by a reconfiguration inside the callback;
  // the call works on its own copy of the list.
  std::vector<RValue*> args = m_argPointers;
  inCallback = true;
  // A destructor does the clean-up so that it also happens when the callback throws. If inCallback
  // stayed set, TimeSource_Destroy would keep postponing the deletion and the retired keepers
  // would remain roots. The source must outlive the call, which TimeSource_Destroy ensures by only
  // marking it.
  struct EndCall {
    CConfigurableTimeSource* source;
    ~EndCall() {
      source->inCallback = false;
      for (QZObjectBase* keeper : source->m_retiredKeepers) GC_RemoveRoot(keeper);
      source->m_retiredKeepers.clear();
    }
  } endCall{this};
  Method_Invoke(global, global, result, static_cast<int>(args.size()), callee, args.empty() ? nullptr : args.data());
  RValue_Free(&result);
}

// A period that is too short or not whole only brings a warning, since StoredPeriod adjusts it.
// Wrong units, callback, arguments, repetitions or expiry raise an error and refuse the whole
// configuration.
bool CConfigurableTimeSource::Validate(double period, int32_t units, const RValue* callback, const RValue* arguments,
                                       int64_t repetitions, int32_t expiry) {
  if (units != kTimeSourceSeconds && units != kTimeSourceFrames) {
    Error_Raise("Illegal time source unit type: %d", units);
    return false;
  }
  if (units == kTimeSourceFrames) {
    if (period < 1.0) {
      g_pDebugConsole->Output("Warning: Frame-based time source period was too low and will be clipped (min: 1).\n");
    } else if (period != std::floor(period)) {
      g_pDebugConsole->Output(
          "Warning: Non-integral period for a frame-based time source will be converted to an integer.\n");
    }
  } else if (period < kMinSecondsPeriod) {
    g_pDebugConsole->Output("Warning: Second-based time source period was too low and will be clipped (min: 1e-6).\n");
  }
  if (callback == nullptr || !Method_IsCallable(callback)) {
    Error_Raise("Time source callback must be a method or function");
    return false;
  }
  if (arguments != nullptr) {
    bool isArray = RValue_GetKind(arguments) == kValueArray;
    // An array that has a length but no items would make Configure copy from a null pointer. An
    // array value without any storage passes and counts as empty.
    bool hollow = isArray && arguments->arr != nullptr && arguments->arr->items == nullptr &&
                  arguments->arr->length > 0;
    if (!isArray || hollow) {
      Error_Raise("Time source callback arguments must be an array");
      return false;
    }
  }
  // Accepted are -1 for forever and any positive count.
  if (repetitions == 0 || repetitions < -1) {
    Error_Raise("Illegal time source repetition value: %d", static_cast<int32_t>(repetitions));
    return false;
  }
  if (expiry != kTimeSourceExpireNearest && expiry != kTimeSourceExpireAfter) {
    Error_Raise("Illegal time source expiry type: %d", expiry);
    return false;
  }
  return true;
}

// Validation comes before the first change, so a refused reconfiguration leaves the source running
// as it was. A successful one puts the source and its subtree back to the configured state, and it
// must be started again.
bool CConfigurableTimeSource::Configure(double newPeriod, int32_t newUnits, const RValue* callback,
                                        const RValue* arguments, int64_t newRepetitions, int32_t newExpiry) {
  if (!Validate(newPeriod, newUnits, callback, arguments, newRepetitions, newExpiry)) return false;
  period = StoredPeriod(newPeriod, newUnits);
  units = newUnits;
  repetitions = newRepetitions;
  expiry = newExpiry;

  ReleaseCallback();
  // The keeper is a collector root holding the callback (when it is an object)
  // and the private copy of the arguments, so both live while the source does.
  bool needKeeper = RValue_KindInSet(callback->kind, kKindSetCounted) || arguments != nullptr;
  if (needKeeper) {
    RValue keeper{};
    RValue_NewStruct(&keeper);
    m_keeper = keeper.obj;
    GC_AddRoot(m_keeper);
    m_keeper->AddRValue(kKeeperCallback, callback, kMemberAttrEngine);
    if (arguments != nullptr) {
      RefCountedArray* copy = Array_Create();
      RValue copyValue{};
      copyValue.arr = copy;
      copyValue.kind = kValueArray;
      int32_t count = arguments->arr != nullptr ? arguments->arr->length : 0;
      // Goes from the highest index down, so that the first write already asks for the full length
      // and the later ones fill the slots below it.
      for (int32_t i = count - 1; i >= 0; --i) {
        RValue* slot = Array_GetElementForWrite(&copyValue, i);
        if (slot != nullptr) RValue_Assign(slot, &arguments->arr->items[i]);
      }
      RValue* stored = m_keeper->AddRValue(kKeeperArguments, &copyValue, kMemberAttrEngine);
      RValue_Free(&copyValue);
      // The pointers are taken from the array stored in the keeper, not from the local value,
      // which has just been released.
      if (stored != nullptr && RValue_GetKind(stored) == kValueArray && stored->arr != nullptr) {
        for (int32_t i = 0; i < stored->arr->length; ++i) m_argPointers.push_back(&stored->arr->items[i]);
      }
    }
  } else {
    // A callback that is not counted, without arguments, needs no protection from the collector
    // and is kept directly.
    m_callback = *callback;
  }

  // The new state reaches the descendants too, while the counters below restart for this source
  // alone.
  SetStateTree(kTimeSourceConfigured);
  elapsed = 0;
  repetitionsCompleted = 0;
  repetitionsRemaining = repetitions;
  return true;
}

// ================================================================ registry

void TimeSource_InitBuiltins() {
  // Each object is created only when it is missing, so a repeated call keeps the existing trees
  // and does not turn the id counter back. After the last root the counter stands at
  // kTimeSourceCallLaterId + 1, the first id a script source can get.
  if (g_registry == nullptr) g_registry = new std::unordered_map<int32_t, CTimeSource*>();
  if (g_global == nullptr) {
    g_global = new CTimeSource(kTimeSourceGlobalId, kTimeSourcePlain);
    g_nextId = kTimeSourceGlobalId + 1;
  }
  if (g_game == nullptr) {
    g_game = new CStatefulTimeSource(kTimeSourceGameId, kTimeSourceStateful);
    g_game->state = kTimeSourceActive;
    g_nextId = kTimeSourceGameId + 1;
  }
  // Left out of the registry on purpose of lookup: time_source_* functions cannot reach this root
  // or its timers, and call_cancel searches the tree itself.
  if (g_callLater == nullptr) {
    g_callLater = new CTimeSource(kTimeSourceCallLaterId, kTimeSourcePlain);
    g_nextId = kTimeSourceCallLaterId + 1;
  }
  (*g_registry)[kTimeSourceGlobalId] = g_global;
  (*g_registry)[kTimeSourceGameId] = g_game;
}

// Deleting the three roots deletes each source below them. The cleared pointers turn later lookups
// and frame passes into no-ops until TimeSource_InitBuiltins runs again.
void TimeSource_Shutdown() {
  delete g_global;
  delete g_game;
  delete g_callLater;
  g_global = nullptr;
  g_game = nullptr;
  g_callLater = nullptr;
  delete g_registry;
  g_registry = nullptr;
}

CTimeSource* TimeSource_Find(int32_t id) {
  if (g_registry == nullptr) return nullptr;
  auto it = g_registry->find(id);
  return it == g_registry->end() ? nullptr : it->second;
}

bool TimeSource_Exists(int32_t id) { return TimeSource_Find(id) != nullptr; }

void TimeSource_Register(CTimeSource* source) {
  if (g_registry != nullptr && source != nullptr) (*g_registry)[source->id] = source;
}

namespace {
// Takes a whole subtree out of the registry but leaves the two built-in entries in place, even
// when the walk starts at a root.
void UnregisterTree(CTimeSource* source) {
  for (CTimeSource* child : source->children) UnregisterTree(child);
  if (g_registry != nullptr && source->id != kTimeSourceGlobalId && source->id != kTimeSourceGameId) {
    g_registry->erase(source->id);
  }
}
}  // namespace

void TimeSource_Unregister(int32_t id) {
  CTimeSource* source = TimeSource_Find(id);
  if (source != nullptr) UnregisterTree(source);
}

// The 2 stands for the global and game roots. With both registered, one script source and one
// pending call_later timer, this gives 3 + 1 - 2 = 2.
int32_t TimeSource_Count() {
  int32_t registered = g_registry != nullptr ? static_cast<int32_t>(g_registry->size()) : 0;
  int32_t timers = g_callLater != nullptr ? static_cast<int32_t>(g_callLater->children.size()) : 0;
  return registered + timers - 2;
}

CTimeSource* TimeSource_Global() { return g_global; }
CTimeSource* TimeSource_Game() { return g_game; }
CTimeSource* TimeSource_CallLater() { return g_callLater; }

void TimeSource_Destroy(CTimeSource* source, bool tree) {
  if (source == nullptr) return;
  if (!source->IsConfigurable()) {
    if (!tree) return;
    // A root loses its descendants and stays.
    std::vector<CTimeSource*> kids = source->children;
    // Works on a copy because each call may take its child out of the original list.
    for (CTimeSource* child : kids) TimeSource_Destroy(child, true);
    return;
  }
  // The ids go first, so scripts stop finding the source at once, even when its deletion has to
  // wait for a running callback.
  UnregisterTree(source);
  CConfigurableTimeSource* configurable = source->AsConfigurable();
  // Already waiting for its parent's pass to delete it.
  if (configurable->markedForDestruction) return;
  // A callback running anywhere below means the pass that runs it is walking
  // this subtree: deleting it now would pull the ground from under that pass.
  if (source->FindRunningCallback() != nullptr) {
    // The ProcessChildren call that is running the callback deletes the marked sources once the
    // callback has returned.
    source->MarkForDestruction(tree);
    return;
  }
  // The parent unlinks and deletes the source together with all its descendants, whatever the tree
  // flag says; a caller that wants to keep children must refuse beforehand, as F_TimeSourceDestroy
  // does.
  source->GetParent()->RemoveChild(source);
}

// The game root is left out because it gets its own step in TimeSource_StepPass. The time given to
// the other two roots reaches their children when the step pass calls PropagateTime.
void TimeSource_FrameTick(int64_t micros) {
  if (g_global) g_global->Advance(micros);
  if (g_callLater) g_callLater->Advance(micros);
}

// Time is handed out in all three trees before the first callback runs, so a callback sees each
// tree already moved on by this step. Callbacks then run in the order global, call-later, game.
void TimeSource_StepPass(int64_t deltaMicros) {
  if (g_global) g_global->PropagateTime();
  if (g_callLater) g_callLater->PropagateTime();
  if (g_game) {
    g_game->Advance(deltaMicros);
    g_game->PropagateTime();
  }
  if (g_global) g_global->ProcessChildren();
  if (g_callLater) g_callLater->ProcessChildren();
  if (g_game) g_game->ProcessChildren();
}

// ================================================================ built-ins

namespace {

void SetSourceRef(RValue& result, int32_t id) {
  RValue_Free(&result);
  // The reference type sits in the upper 32 bits and the id in the lower 32. The id is cast to
  // unsigned first: -1 becomes 0xFFFFFFFF, where a sign-extended value would overwrite the type.
  result.i64 = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(kRefTimeSource)) << 32) |
                                    static_cast<uint32_t>(id));
  result.flags = 0;
  result.kind = kValueRef;
}

int32_t SourceArg(RValue* args, int32_t index) {
  return Arg_GetRefChecked(args, index, kRefTimeSource, nullptr, true, false);
}

// The registered source of the argument, or null after the index message.
CTimeSource* FindOrReport(RValue* args, int32_t index) {
  int32_t id = SourceArg(args, index);
  CTimeSource* source = TimeSource_Find(id);
  if (source == nullptr) g_pDebugConsole->Output("Error: Index %d does not correspond to an existing time source\n", id);
  return source;
}

// Reads the optional configuration arguments that follow (period, units,
// callback): [arguments [, repetitions [, expiry]]].
struct ConfigArgs {
  double period;
  int32_t units;
  RValue* callback;
  RValue* arguments = nullptr;
  int64_t repetitions = 1;
  int32_t expiry = kTimeSourceExpireAfter;
};
// Index 0 is the parent or the source itself and is read by the caller. Callers check for at least
// four arguments first, since the period, units and callback are read without a test.
ConfigArgs ReadConfig(int32_t argc, RValue* args) {
  ConfigArgs c;
  c.period = Arg_GetReal(args, 1);
  c.units = Arg_GetInt32(args, 2);
  c.callback = &args[3];
  if (argc >= 5) c.arguments = &args[4];
  if (argc >= 6) c.repetitions = Arg_GetInt64(args, 5);
  if (argc >= 7) c.expiry = Arg_GetInt32(args, 6);
  return c;
}

// A refused creation returns a reference with id -1, while a wrong argument count returns the
// plain number -1. The new source is only configured and does not run until it is started.
void F_TimeSourceCreate(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc < 4 || argc > 7) {
    Error_Raise("time_source_create: 4-7 arguments are required");
    RValue_Free(&result);
    RValue_FromReal(&result, -1);
    return;
  }
  CTimeSource* parent = FindOrReport(args, 0);
  if (parent == nullptr) {
    SetSourceRef(result, -1);
    return;
  }
  ConfigArgs c = ReadConfig(argc, args);
  CConfigurableTimeSource* source =
      parent->AddConfigurableChild(c.period, c.units, c.callback, c.arguments, c.repetitions, c.expiry);
  if (source == nullptr) {
    g_pDebugConsole->Output("Error: Failed to create the time source\n");
    SetSourceRef(result, -1);
    return;
  }
  // AddConfigurableChild does not register the child; without this line the returned id could not
  // be looked up.
  TimeSource_Register(source);
  SetSourceRef(result, source->id);
}

void F_TimeSourceDestroy(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  RValue_SetUndefined(&result);
  CTimeSource* source = FindOrReport(args, 0);
  if (source == nullptr) return;
  bool tree = argc > 1 && Arg_GetBool(args, 1);
  // With the tree flag, a built-in root is accepted as well: TimeSource_Destroy removes its
  // descendants and keeps the root.
  if (tree) {
    TimeSource_Destroy(source, true);
    return;
  }
  if (!source->IsConfigurable()) {
    g_pDebugConsole->Output("Error: Cannot destroy a built-in time source\n");
    return;
  }
  // Deleting a source always takes its children along, so without the tree flag a source that
  // still has some is refused.
  if (!source->children.empty()) {
    g_pDebugConsole->Output("Error: Cannot destroy the time source (index %d) until its children have been destroyed\n",
                            source->id);
    return;
  }
  TimeSource_Destroy(source, false);
}

// Start, pause and resume: the game source and script sources.
template <void (CTimeSource::*Op)()>
void StateChange(RValue& result, RValue* args) {
  RValue_SetUndefined(&result);
  CTimeSource* source = FindOrReport(args, 0);
  if (source == nullptr) return;
  // This turns away the global root, which has no state to change.
  if (source->kind != kTimeSourceStateful && source->kind != kTimeSourceConfigurable) {
    g_pDebugConsole->Output("Error: Cannot change the state of a stateless built-in time source\n");
    return;
  }
  (source->*Op)();
}
void F_TimeSourceStart(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  StateChange<&CTimeSource::Start>(result, args);  // virtual: each kind starts its own way
}
void F_TimeSourcePause(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  StateChange<&CTimeSource::Pause>(result, args);
}
void F_TimeSourceResume(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  StateChange<&CTimeSource::Resume>(result, args);
}

// A script source (kinds 2 and 3) or null after the given message.
CConfigurableTimeSource* ScriptSource(RValue* args, const char* refusal) {
  // FindOrReport prints its message for an unknown id even when refusal is null; a null refusal
  // only silences the case of a built-in root.
  CTimeSource* source = FindOrReport(args, 0);
  if (source == nullptr) return nullptr;
  if (!source->IsConfigurable()) {
    if (refusal != nullptr) g_pDebugConsole->Output("%s", refusal);
    return nullptr;
  }
  return source->AsConfigurable();
}

void F_TimeSourceStop(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_SetUndefined(&result);
  if (CConfigurableTimeSource* s = ScriptSource(args, "Error: Cannot stop a built-in time source\n")) s->Stop();
}

void F_TimeSourceReset(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_SetUndefined(&result);
  if (CConfigurableTimeSource* s = ScriptSource(args, "Error: Cannot reset a built-in time source\n")) s->Reset();
}

// May be called from the source's own callback: the old callback and arguments then stay rooted
// until that call returns. If the new values are refused, the old configuration remains.
void F_TimeSourceReconfigure(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  RValue_SetUndefined(&result);
  if (argc < 4 || argc > 7) {
    Error_Raise("time_source_reconfigure: 4-7 arguments are required");
    return;
  }
  CConfigurableTimeSource* s = ScriptSource(args, "Error: Cannot reset a built-in time source\n");
  if (s == nullptr) return;
  ConfigArgs c = ReadConfig(argc, args);
  s->Configure(c.period, c.units, c.callback, c.arguments, c.repetitions, c.expiry);
}

// Queries of script sources: undefined for a missing source or a root.
template <typename F>
void Query(RValue& result, RValue* args, F value) {
  // The result is undefined from the start, and a reader that returns false leaves it so.
  RValue_SetUndefined(&result);
  CConfigurableTimeSource* s = ScriptSource(args, nullptr);
  if (s == nullptr) return;
  double v;
  if (value(s, &v)) RValue_FromReal(&result, v);
}

// Turns stored amounts back into script units: 500000 microseconds read as 0.5 seconds, while
// frames are returned as they are.
double InUnits(const CConfigurableTimeSource* s, int64_t amount) {
  return s->units == kTimeSourceSeconds ? static_cast<double>(amount) / 1000000.0 : static_cast<double>(amount);
}

void F_TimeSourceGetPeriod(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  Query(result, args, [](CConfigurableTimeSource* s, double* v) {
    *v = InUnits(s, s->period);
    return true;
  });
}
void F_TimeSourceGetRepsCompleted(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  Query(result, args, [](CConfigurableTimeSource* s, double* v) {
    *v = static_cast<double>(s->repetitionsCompleted);
    return true;
  });
}
void F_TimeSourceGetRepsRemaining(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  Query(result, args, [](CConfigurableTimeSource* s, double* v) {
    *v = static_cast<double>(s->repetitionsRemaining);
    return s->repetitionsRemaining != -1;  // forever reads as undefined
  });
}
void F_TimeSourceGetUnits(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  Query(result, args, [](CConfigurableTimeSource* s, double* v) {
    *v = s->units;
    return true;
  });
}
void F_TimeSourceGetTimeRemaining(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  Query(result, args, [](CConfigurableTimeSource* s, double* v) {
    *v = InUnits(s, s->Remaining());
    return true;
  });
}
void F_TimeSourceGetParent(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  Query(result, args, [](CConfigurableTimeSource* s, double* v) {
    *v = s->GetParent()->id;
    return true;
  });
}

void F_TimeSourceGetState(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_SetUndefined(&result);
  CTimeSource* source = FindOrReport(args, 0);
  // Sources without a state that scripts can control read as undefined.
  if (source == nullptr || source->kind == kTimeSourcePlain || source->kind == kTimeSourceSelfDestructing) return;
  RValue_FromReal(&result, source->State());
}

void F_TimeSourceGetChildren(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_SetUndefined(&result);
  CTimeSource* source = FindOrReport(args, 0);
  if (source == nullptr) return;
  RValue array{};
  array.arr = Array_Create();
  array.kind = kValueArray;
  int32_t n = static_cast<int32_t>(source->children.size());
  // Filled from the last index down, like the argument copy in Configure. The entries are plain id
  // numbers, not references.
  for (int32_t i = n - 1; i >= 0; --i) {
    if (RValue* slot = Array_GetElementForWrite(&array, i)) RValue_SetReal(slot, source->children[size_t(i)]->id);
  }
  // Hands the array over without a further reference. The result was set to undefined above, so
  // the assignment loses nothing.
  result = array;
}

void F_TimeSourceExists(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_Free(&result);
  RValue_FromBool(&result, TimeSource_Exists(SourceArg(args, 0)));
}

// Serves both directions, because 60 / x undoes itself: 0.5 seconds give 120 beats per minute, and
// 120 gives 0.5 again. Zero, negative and NaN input give infinity.
double PerMinute(double x) { return x > 0 ? 60.0 / x : std::numeric_limits<double>::infinity(); }

void F_TimeSecondsToBpm(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_Free(&result);
  RValue_FromReal(&result, PerMinute(Arg_GetReal(args, 0)));
}
void F_TimeBpmToSeconds(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_Free(&result);
  RValue_FromReal(&result, PerMinute(Arg_GetReal(args, 0)));
}

// The arguments are period, units, callback and an optional loop flag. The timer is not
// registered, so its id works with call_cancel but is unknown to the time_source_* functions.
void F_CallLater(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  double period = Arg_GetReal(args, 0);
  int32_t units = Arg_GetInt32(args, 1);
  bool loop = argc > 3 && Arg_GetBool(args, 3);
  if (g_callLater == nullptr) {
    g_pDebugConsole->Output("Error: Failed to find the self-destructing time source parent\n");
    SetSourceRef(result, -1);
    return;
  }
  CConfigurableTimeSource* timer = g_callLater->AddSelfDestructingChild(period, units, &args[2], loop);
  if (timer == nullptr) {
    g_pDebugConsole->Output("Error: Failed to create the time source\n");
    SetSourceRef(result, -1);
    return;
  }
  // Configure leaves a source waiting for a start, and a timer has no script call to start it, so
  // it is set active here.
  timer->state = kTimeSourceActive;
  SetSourceRef(result, timer->id);
}

void F_CallCancel(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_SetUndefined(&result);
  if (g_callLater == nullptr) {
    g_pDebugConsole->Output("Error: Failed to find the self-destructing time source parent\n");
    return;
  }
  int32_t id = SourceArg(args, 0);
  // Timers are missing from the registry, so the id is searched in the call-later tree.
  CTimeSource* timer = g_callLater->FindById(id);
  if (timer == nullptr) {
    g_pDebugConsole->Output("Error: Index %d does not correspond to an existing time source\n", id);
    return;
  }
  // FindById also matches the root it starts from, and that root must stay.
  if (!timer->IsConfigurable()) {
    g_pDebugConsole->Output("Error: Cannot destroy a built-in time source\n");
    return;
  }
  // A timer may cancel itself from its own callback: it is then only marked, and the running pass
  // deletes it after the callback.
  TimeSource_Destroy(timer, false);
}

}  // namespace

// The functions entered with -1 are the ones with optional arguments, and they look at argc
// themselves; the others take exactly one argument.
void Time_RegisterBuiltins() {
  Function_Add("time_source_create", F_TimeSourceCreate, -1, 1);
  Function_Add("time_source_destroy", F_TimeSourceDestroy, -1, 1);
  Function_Add("time_source_start", F_TimeSourceStart, 1, 1);
  Function_Add("time_source_stop", F_TimeSourceStop, 1, 1);
  Function_Add("time_source_pause", F_TimeSourcePause, 1, 1);
  Function_Add("time_source_resume", F_TimeSourceResume, 1, 1);
  Function_Add("time_source_reset", F_TimeSourceReset, 1, 1);
  Function_Add("time_source_reconfigure", F_TimeSourceReconfigure, -1, 1);
  Function_Add("time_source_get_period", F_TimeSourceGetPeriod, 1, 1);
  Function_Add("time_source_get_reps_completed", F_TimeSourceGetRepsCompleted, 1, 1);
  Function_Add("time_source_get_reps_remaining", F_TimeSourceGetRepsRemaining, 1, 1);
  Function_Add("time_source_get_units", F_TimeSourceGetUnits, 1, 1);
  Function_Add("time_source_get_time_remaining", F_TimeSourceGetTimeRemaining, 1, 1);
  Function_Add("time_source_get_state", F_TimeSourceGetState, 1, 1);
  Function_Add("time_source_get_parent", F_TimeSourceGetParent, 1, 1);
  Function_Add("time_source_get_children", F_TimeSourceGetChildren, 1, 1);
  Function_Add("time_source_exists", F_TimeSourceExists, 1, 1);
  Function_Add("time_seconds_to_bpm", F_TimeSecondsToBpm, 1, 1);
  Function_Add("time_bpm_to_seconds", F_TimeBpmToSeconds, 1, 1);
  Function_Add("call_later", F_CallLater, -1, 1);
  Function_Add("call_cancel", F_CallCancel, 1, 1);
}
