// Time sources: script timers that call a function after a period — once, a
// number of times or forever — counted in seconds or in frames. They form
// trees: a source receives the time its parent receives and is paused,
// resumed, started and stopped with its subtree. Three built-in roots exist
// from early initialisation to shutdown: the global source (id 0, real time),
// the game source (id 1, the frame delta, pausable) and the call-later source
// (id 2, the hidden parent of call_later timers).
//
// Per frame the frame tick feeds real time to sources 0 and 2
// (TimeSource_FrameTick) and the time-source pass (TimeSource_StepPass) hands
// the time on, advances the game source by delta_time and fires the callbacks
// that are due. Callbacks may create, destroy, start or stop any source,
// including the one that is firing: a source whose callback runs (or, for a
// subtree, one in its subtree) is only marked and deleted after its parent has
// processed it. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "core/rvalue.h"

class QZObjectBase;

// Kinds (the class of the source).
enum TimeSourceKind : int32_t {
  kTimeSourcePlain = 0,            // CTimeSource: the global and call-later roots
  kTimeSourceStateful = 1,         // CStatefulTimeSource: the game source
  kTimeSourceConfigurable = 2,     // scripts' sources
  kTimeSourceSelfDestructing = 3,  // call_later timers
};
// States of stateful sources.
enum TimeSourceState : int32_t {
  kTimeSourceConfigured = 0,  // configured, not started
  kTimeSourceActive = 1,
  kTimeSourcePaused = 2,
  kTimeSourceStopped = 3,
};
enum TimeSourceUnits : int32_t { kTimeSourceSeconds = 0, kTimeSourceFrames = 1 };
enum TimeSourceExpiry : int32_t { kTimeSourceExpireNearest = 0, kTimeSourceExpireAfter = 1 };

constexpr int32_t kTimeSourceGlobalId = 0;
constexpr int32_t kTimeSourceGameId = 1;
constexpr int32_t kTimeSourceCallLaterId = 2;

// The longest period: the largest double below 2^63, so that the stored
// integer never overflows.
constexpr int64_t kTimeSourceMaxPeriod = 0x7FFFFFFFFFFFFC00LL;

class CConfigurableTimeSource;

class CTimeSource {
 public:
  CTimeSource(int32_t id, int32_t kind);
  virtual ~CTimeSource();  // deletes the children
  CTimeSource(const CTimeSource&) = delete;
  CTimeSource& operator=(const CTimeSource&) = delete;

  // Removes and deletes the child; given this source itself, deletes every child.
  virtual void RemoveChild(CTimeSource* child);
  // The parent; a root answers itself.
  virtual CTimeSource* GetParent() { return this; }
  // Adds to the pending time.
  virtual void Advance(int64_t micros) { pending += micros; }
  // The first source of the subtree whose callback runs, or null.
  virtual CTimeSource* FindRunningCallback();
  // Marks the children (with their subtrees) when asked.
  virtual void MarkForDestruction(bool withChildren);
  virtual void Start() {}
  virtual void Fire() {}

  // New children, appended. Null when the configuration was refused (the
  // error was raised).
  CConfigurableTimeSource* AddConfigurableChild(double period, int32_t units, const RValue* callback,
                                                const RValue* arguments, int64_t repetitions, int32_t expiry);
  CConfigurableTimeSource* AddSelfDestructingChild(double period, int32_t units, const RValue* callback, bool loop);
  // Advances every child by the pending time, then clears it.
  void PropagateTime();
  // Fires the children that are due (at most once each) and deletes the
  // marked ones, depth first.
  void ProcessChildren();
  // This source when the id matches, else the first match below (depth first).
  CTimeSource* FindById(int32_t id);
  void SetStateTree(int32_t state);
  void Pause();
  void Resume();
  void Stop();
  void Reset();

  // The state of a stateful source, -1 for a plain one.
  int32_t State() const;
  bool IsStateful() const { return kind >= kTimeSourceStateful; }
  bool IsConfigurable() const { return kind >= kTimeSourceConfigurable; }
  CConfigurableTimeSource* AsConfigurable();

  int64_t pending = 0;  // roots: time received, not yet handed on; configurable: the last step
  std::vector<CTimeSource*> children;  // owned, in creation order
  int32_t kind;
  int32_t id;
};

class CStatefulTimeSource : public CTimeSource {
 public:
  CStatefulTimeSource(int32_t id, int32_t kind) : CTimeSource(id, kind) {}
  void Start() override { SetStateTree(kTimeSourceActive); }
  int32_t state = kTimeSourceConfigured;
};

class CConfigurableTimeSource : public CStatefulTimeSource {
 public:
  CConfigurableTimeSource(CTimeSource* parent, int32_t kind);
  ~CConfigurableTimeSource() override;

  CTimeSource* GetParent() override { return m_parent; }
  void Advance(int64_t micros) override;
  CTimeSource* FindRunningCallback() override;
  void MarkForDestruction(bool withChildren) override;
  void Start() override;
  void Fire() override;
  void RemoveChild(CTimeSource* child) override;

  // Validates (raising the errors) and stores a configuration; the source and
  // its subtree return to state 0. False when refused: nothing changed.
  bool Configure(double period, int32_t units, const RValue* callback, const RValue* arguments,
                 int64_t repetitions, int32_t expiry);
  // Whether the configuration would be accepted (raises the errors and writes
  // the warnings exactly as Configure does).
  static bool Validate(double period, int32_t units, const RValue* callback, const RValue* arguments,
                       int64_t repetitions, int32_t expiry);
  // Due this frame: elapsed reached the period, or (nearest expiry, seconds)
  // the remaining time is closer than the overshoot of the next step.
  bool IsDue() const;
  // Time left in the period (never below 0), in microseconds or frames.
  int64_t Remaining() const { return period - elapsed > 0 ? period - elapsed : 0; }

  int64_t elapsed = 0;  // µs or frames in this period; negative after an early firing
  int64_t period = 0;   // µs or frames
  bool markedForDestruction = false;
  int32_t units = kTimeSourceSeconds;
  int64_t repetitions = 1;          // -1 forever
  int64_t repetitionsRemaining = 1; // stays -1 for forever
  int64_t repetitionsCompleted = 0;
  int32_t expiry = kTimeSourceExpireAfter;
  bool inCallback = false;

 private:
  void ReleaseCallback();

  CTimeSource* m_parent;             // not owned
  QZObjectBase* m_keeper = nullptr;  // collector root holding the callback and the argument copy
  RValue m_callback{};               // the callback value (a reference held through the keeper)
  std::vector<RValue*> m_argPointers;  // elements of the argument copy
  std::vector<QZObjectBase*> m_retiredKeepers;  // replaced while the callback ran
};

// ---------------------------------------------------------------------------
// Registry and engine entry points
// ---------------------------------------------------------------------------

// Creates the missing built-in roots and the registry (early initialisation).
void TimeSource_InitBuiltins();
// Deletes the roots with their subtrees and the registry (shutdown).
void TimeSource_Shutdown();
CTimeSource* TimeSource_Find(int32_t id);
bool TimeSource_Exists(int32_t id);
// Enters a source (and not its subtree) in the registry.
void TimeSource_Register(CTimeSource* source);
// Unregisters a subtree, children first; ids 0 and 1 stay.
void TimeSource_Unregister(int32_t id);
// Script time sources: registry size plus call-later timers, minus 2.
int32_t TimeSource_Count();
CTimeSource* TimeSource_Global();
CTimeSource* TimeSource_Game();
CTimeSource* TimeSource_CallLater();

// Destroys a source (its subtree when tree is set) now, or marks it when a
// callback runs in it; a root given with tree loses its descendants and stays.
void TimeSource_Destroy(CTimeSource* source, bool tree);

// The frame tick's share: real time since the previous tick to sources 0 and 2.
void TimeSource_FrameTick(int64_t micros);
// The time-source pass of the frame's Update; deltaMicros is delta_time.
void TimeSource_StepPass(int64_t deltaMicros);

// ---------------------------------------------------------------------------
// Built-ins
// ---------------------------------------------------------------------------

// Registers the time-source built-ins (module "Time").
void Time_RegisterBuiltins();
