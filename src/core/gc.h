// The garbage collector's entry points that the value layer, arrays and objects
// call on every store: the write barrier, the note that an object lost a
// reference, and the owner-context stack that tells copy routines which container
// they are copying into. The owner-context stack and the dirty-generation note
// are complete here; the generational marking, sweeping and remembered sets that
// the barrier feeds are filled in by the collector proper.
//
// Main thread only. Tests may install a GCObserver to see the calls; production
// leaves it null.
#pragma once

#include <cstdint>

class QZObjectBase;

// `target` was stored into `container` (member, element, ds container, native
// holder). Nothing happens when either is null.
void GC_WriteBarrier(QZObjectBase* container, QZObjectBase* target);

// A value that referred to `object` (an array's holder, a struct or an accessor)
// was overwritten with undefined: the next automatic collection covers at least
// the object's generation. Null is ignored.
void GC_NoteUnreferenced(QZObjectBase* object);

// The highest generation noted by GC_NoteUnreferenced since the last clear; -1
// when none. The per-frame step reads and clears it.
int32_t GC_DirtyGeneration();
void GC_ClearDirtyGeneration();

// Owner-context stack: code that copies values into a container the copy routine
// cannot see pushes the container first; copies pass the top to the barrier.
void GC_PushContext(QZObjectBase* container);
// Removes n entries, never going below empty.
void GC_PopContexts(int n);
// The innermost container, null when the stack is empty.
QZObjectBase* GC_GetContextTop();
int GC_ContextDepth();

// Test observer: sees every call as made (null arguments included); each function
// pointer may be null; `user` is passed back.
struct GCObserver {
  void* user;
  void (*writeBarrier)(void* user, QZObjectBase* container, QZObjectBase* target);
  void (*noteUnreferenced)(void* user, QZObjectBase* object);
};
// Installs the observer (null removes it). Not for production code.
void GC_SetObserver(const GCObserver* observer);
