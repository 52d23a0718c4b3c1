// The with-statement of compiled code. A compiled `with (target) { ... }`
// becomes:
//
//   WithLoop loop;
//   if (WithLoop_Begin(&loop, &self, &other, target) > 0) {
//     try { do { body } while (WithLoop_Next(&loop, &self)); }
//     catch (...) { WithLoop_Cleanup(&loop); throw; }  // or a WithLoopGuard
//   }
//   WithLoop_End(&loop, &self, &other);
//
// Begin resolves the target (self, other, all instances, an object index, an
// instance id, a struct) into the instances to visit, sets self and other for
// the first visit and gives the number of visits; Next moves self on; End
// restores self and other. The instances of the room and of objects come from
// the objects subsystem through WithLoopSources; the with-list of the instance
// module keeps an instance that qualifies twice from being visited twice. An
// instance is visited only when it is active and neither destroyed, nor
// deactivated, nor waiting to be destroyed.
//
// Owns each loop's instance list (memory manager) and the sources seam. Main
// thread only.
#pragma once

#include <cstdint>

#include "core/rvalue.h"

class CInstance;

// The state of one with-statement.
struct WithLoop {
  CInstance* savedSelf = nullptr;
  CInstance* savedOther = nullptr;
  CInstance** list = nullptr;    // null sentinel, then the instances; null when not iterating a list
  CInstance** cursor = nullptr;  // the entry last put into self
};

// Starts the loop; returns the number of visits (below 1: none). Reports
// "invalid with reference" for a target of any other kind.
int32_t WithLoop_Begin(WithLoop* loop, CInstance** self, CInstance** other, const RValue* target);
// The next instance into self: true, or false when the visits are over.
bool WithLoop_Next(WithLoop* loop, CInstance** self);
// Frees the list and restores self and other.
void WithLoop_End(WithLoop* loop, CInstance** self, CInstance** other);
// Frees the list when an exception leaves the statement.
void WithLoop_Cleanup(WithLoop* loop);

// Frees a loop's list when the statement is left by an exception; End after a
// normal exit makes it do nothing.
class WithLoopGuard {
 public:
  explicit WithLoopGuard(WithLoop* loop) : m_loop(loop) {}
  ~WithLoopGuard() { WithLoop_Cleanup(m_loop); }
  WithLoopGuard(const WithLoopGuard&) = delete;
  WithLoopGuard& operator=(const WithLoopGuard&) = delete;

 private:
  WithLoop* m_loop;
};

// ---------------------------------------------------------------------------
// Where the instances come from (installed by the objects subsystem)
// ---------------------------------------------------------------------------

using WithInstanceVisitor = void (*)(CInstance* instance, void* context);

// Each walk visits its instances in its own order; any hook may be null and
// then visits nothing.
struct WithLoopSources {
  // The current room's active instance list, in list order.
  void (*forEachRoomInstance)(WithInstanceVisitor visit, void* context) = nullptr;
  // The instance list of an object (its own and its descendants' instances).
  void (*forEachObjectInstance)(int32_t objectIndex, WithInstanceVisitor visit, void* context) = nullptr;
  // The instances whose object changed since the pending changes were applied.
  void (*forEachChangedObjectInstance)(WithInstanceVisitor visit, void* context) = nullptr;
  // The instances whose activation changed since then, in the set's order.
  void (*forEachActivationChangedInstance)(WithInstanceVisitor visit, void* context) = nullptr;
  // True when the instance belongs to the object or to one of its descendants.
  bool (*instanceIsOfObject)(CInstance* instance, int32_t objectIndex) = nullptr;
};
void WithLoop_SetSources(const WithLoopSources& sources);
