// Change counter and the sequence object base.
#include "sequences/sequence_base.h"

#include "core/gc.h"

namespace {
// Hands out change stamps from one counter and uses them to refresh an object from its children
// only when some stamp was taken since its last refresh.
int64_t g_changeCounter = 1;
}  // namespace

int64_t ChangeCounter_Get() { return g_changeCounter; }
int64_t ChangeCounter_Next() { return g_changeCounter++; }

CSequenceBaseClass::CSequenceBaseClass() : QZObjectBase(0, 0xFFFFFF) {
  GC_RegisterObject(this);
  changedStamp = refreshedStamp = ChangeCounter_Next();
  kind = kObjKindStruct;
}

void CSequenceBaseClass::Free(bool) {
  PreFree();
  ThreadFreeMembers(nullptr, false);
  delete this;
}

void CSequenceBaseClass::ThreadFree(bool, GCDeferredRelease* deferred) {
  ThreadFreeMembers(deferred, false);
  delete this;
}

// On a fresh counter a new object gets stamp 1 and the counter moves to 2. Asking with 1 refreshes
// and answers false; after MarkChanged stores 2, it answers true.
bool CSequenceBaseClass::HasChangedSince(int64_t stamp) {
  if (refreshedStamp < ChangeCounter_Get()) {
    Refresh();
    refreshedStamp = ChangeCounter_Get();
  }
  return stamp < changedStamp;
}

void SequenceView_Setup(QZObjectBase* object, QZObjectBase** holder, const char* className,
                        const char* prototypeName, const NativePropertyRow* rows, int32_t rowCount) {
  object->SetupNativePrototype(holder, className, prototypeName, rows, rowCount);
}
