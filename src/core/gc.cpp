// Collector entry points used by every store: barrier, unreferenced note and the
// owner-context stack.
#include "core/gc.h"

#include <algorithm>
#include <vector>

#include "core/object.h"

namespace {

// Highest generation that lost a reference since the last collection step; -1 none.
int32_t g_dirtyGeneration = -1;

// Containers pushed by code that copies into them; the innermost is last.
std::vector<QZObjectBase*> g_contextStack;

const GCObserver* g_observer = nullptr;

}  // namespace

void GC_WriteBarrier(QZObjectBase* container, QZObjectBase* target) {
  if (g_observer != nullptr && g_observer->writeBarrier != nullptr) {
    g_observer->writeBarrier(g_observer->user, container, target);
  }
  if (container == nullptr || target == nullptr) return;
  // Seam: the collector shades the target during an incremental marking and enters
  // it (or the container) in the remembered sets when the target is younger than
  // the container. Until generations are collected there is nothing to remember.
}

void GC_NoteUnreferenced(QZObjectBase* object) {
  if (g_observer != nullptr && g_observer->noteUnreferenced != nullptr) {
    g_observer->noteUnreferenced(g_observer->user, object);
  }
  if (object == nullptr) return;
  g_dirtyGeneration = std::max(g_dirtyGeneration, object->generation);
}

int32_t GC_DirtyGeneration() { return g_dirtyGeneration; }
void GC_ClearDirtyGeneration() { g_dirtyGeneration = -1; }

void GC_PushContext(QZObjectBase* container) { g_contextStack.push_back(container); }

void GC_PopContexts(int n) {
  if (n <= 0) return;
  size_t drop = std::min(static_cast<size_t>(n), g_contextStack.size());
  g_contextStack.resize(g_contextStack.size() - drop);
}

QZObjectBase* GC_GetContextTop() { return g_contextStack.empty() ? nullptr : g_contextStack.back(); }

int GC_ContextDepth() { return static_cast<int>(g_contextStack.size()); }

void GC_SetObserver(const GCObserver* observer) { g_observer = observer; }
