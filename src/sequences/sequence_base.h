// The base of every sequence object (sequences, instances, tracks, keys,
// keyframes, keyframe stores, curves, channels, points): a collector-owned
// QZObjectBase with a pair of change stamps. A cache computed from an object
// remembers the object's changed stamp and later asks HasChangedSince; a
// container's Refresh pulls its children's stamps up, so asking the root of a
// tree answers for the whole tree.
//
// Stamps come from one program-wide counter. It is 64-bit: scripts that write
// keys every step would run a 32-bit counter over within hours, after which
// every cache would compare wrongly. Main thread only; the collector thread
// only deletes objects that are already unreachable (ThreadFree).
#pragma once

#include <cstdint>

#include "core/object.h"

// The current counter value (starts at 1).
int64_t ChangeCounter_Get();
// The current value; the counter then moves on by one.
int64_t ChangeCounter_Next();

class CSequenceBaseClass : public QZObjectBase {
 public:
  // Registers the object with the collector and takes both stamps from one
  // ChangeCounter_Next.
  CSequenceBaseClass();
  ~CSequenceBaseClass() override = default;

  // Main-thread free: PreFree, members, then the object itself.
  void Free(bool keepMap) override;
  // Collector-thread free of an unreachable object (PreFree already ran).
  void ThreadFree(bool keepMap, GCDeferredRelease* deferred) override;

  // Containers raise their changed stamp to their newest changed child.
  virtual void Refresh() {}
  // Whether the object (or anything below it, after a refresh) changed after `stamp`.
  bool HasChangedSince(int64_t stamp);
  void MarkChanged() { changedStamp = ChangeCounter_Next(); }

  int64_t changedStamp = 0;    // counter value of the last change
  int64_t refreshedStamp = 0;  // counter value at the last refresh from children
};

// Sets up a native view on a sequence object: class name, prototype and rows.
// Each class keeps its prototype in its own holder.
void SequenceView_Setup(QZObjectBase* object, QZObjectBase** holder, const char* className,
                        const char* prototypeName, const NativePropertyRow* rows, int32_t rowCount);
