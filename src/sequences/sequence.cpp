// Sequences, sequence instances, the evaluation stack and the sequence table.
#include "sequences/sequence.h"
#include "sequences/sequence_instance_view.h"

#include <cstring>

#include "core/gc.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "sequences/anim_curve.h"
#include "sequences/sequence_eval.h"
#include "sequences/sequence_manager.h"

// Builds sequences and sequence instances, tells the collector what they keep alive, and holds two
// program-wide pieces of state: the evaluation stack and the sequence table. A sequence enters the
// table through CreateSequence, which picks the slot, or through Reset followed by Place, where
// the caller picks it. Both ways make it a collector root, and DestroySequence or Shutdown
// withdraws that root. An instance stores only the table index, so marking it looks the sequence
// up again. Paths of objects, hashed here, are the keys of an instance's maps.
const char* const kSequenceEventMembers[8] = {
    "event_create",     "event_destroy",   "event_clean_up",     "event_step",
    "event_step_begin", "event_step_end",  "event_async_system", "event_broadcast_message",
};

namespace {
QZObjectBase* g_sequencePrototype = nullptr;
QZObjectBase* g_instancePrototype = nullptr;
}  // namespace

// ---------------------------------------------------------------- sequences

CSequence::CSequence() {
  kind = kObjKindSequence;
  int32_t rowCount = 0;
  const NativePropertyRow* rows = Sequence_ViewRows(&rowCount);
  SequenceView_Setup(this, &g_sequencePrototype, "Sequence", "SequencePrototype", rows, rowCount);
  for (const char* member : kSequenceEventMembers) AddReal(member, -1.0);
  // The base constructor has already registered this object with the collector, so each store put
  // into it is reported with a write barrier.
  messageEvents = new CKeyFrameStore(KeyClass::kMessageEvent);
  GC_WriteBarrier(this, messageEvents);
  moments = new CKeyFrameStore(KeyClass::kMoment);
  GC_WriteBarrier(this, moments);
}

bool CSequence::Mark(uint32_t* markBitmap, int32_t bitmapWords) {
  if (!QZObjectBase::Mark(markBitmap, bitmapWords)) return false;
  if (messageEvents != nullptr) messageEvents->AddToScanList(false);
  if (moments != nullptr) moments->AddToScanList(false);
  // The sequence keeps a track alive only through this list; once unlinked, a track needs another
  // holder to survive.
  for (CSequenceBaseTrack* t = firstTrack; t != nullptr; t = t->next) t->AddToScanList(false);
  return true;
}

// The track leaves its old parent before its links are rewritten, so it sits in one list at a
// time. With tracks A and B, adding C at the end gives A, B, C; at the front, C, A, B. On an empty
// list atEnd makes no difference, and a null track is ignored.
void CSequence::AddTrack(CSequenceBaseTrack* track, bool atEnd) {
  if (track == nullptr) return;
  Track_DetachFromParent(track);
  track->parent = this;
  GC_WriteBarrier(track, this);
  if (firstTrack == nullptr) {
    firstTrack = lastTrack = track;
  } else if (atEnd) {
    // lastTrack has to name the old tail until both links and their barriers are done, so it moves
    // on last.
    lastTrack->next = track;
    track->prev = lastTrack;
    GC_WriteBarrier(lastTrack, track);
    GC_WriteBarrier(track, lastTrack);
    lastTrack = track;
  } else {
    firstTrack->prev = track;
    track->next = firstTrack;
    GC_WriteBarrier(firstTrack, track);
    GC_WriteBarrier(track, firstTrack);
    firstTrack = track;
  }
  GC_WriteBarrier(this, track);
}

int32_t CSequence::TrackCount() const {
  int32_t n = 0;
  for (const CSequenceBaseTrack* t = firstTrack; t != nullptr; t = t->next) ++n;
  return n;
}

// ---------------------------------------------------------------- instances

CSequenceInstance::CSequenceInstance() {
  kind = kObjKindSequenceInstance;
  int32_t rowCount = 0;
  const NativePropertyRow* rows = SequenceInstance_ViewRows(&rowCount);
  SequenceView_Setup(this, &g_instancePrototype, "SequenceInstance", "SequenceInstancePrototype", rows, rowCount);
}

bool CSequenceInstance::Mark(uint32_t* markBitmap, int32_t bitmapWords) {
  if (!QZObjectBase::Mark(markBitmap, bitmapWords)) return false;
  if (CSequence* s = SequenceManager::GetSequence(sequenceId)) s->AddToScanList(false);
  if (rootNode != nullptr) rootNode->AddToScanList(false);
  // The driven instances live as long as the sequence instance that drives
  // them. The map holds ids, so an instance freed meanwhile is simply not
  // found; an entry made after this mark is shaded by the write barrier that
  // stores it.
  for (const auto& [path, entry] : instanceMap) {
    if (entry.instanceId < 0) continue;
    if (CInstance* inst = Instance_FindById(entry.instanceId)) inst->AddToScanList(false);
  }
  return true;
}

// Two different objects may share their low 32 address bits and so hash alike; the map still
// separates such paths by comparing the vectors. An empty path hashes to 0.
uint32_t SequencePath_Hash(const SequencePath& path) {
  uint32_t h = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    const auto e = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(path[i]));
    // The shift depends on the position, so order affects the hash. It stays in 0..31, which keeps
    // 31 - s in range too. For a single entry with low bits 0x180, s is 7: the left half gives
    // 0x80000000, the right half 3, and the final mask leaves 3.
    const uint32_t s = static_cast<uint32_t>((i + 7) % 32);
    // 31 - s, not 32 - s: the two halves overlap by one bit (not a rotation).
    h ^= (e << (31 - s)) | (e >> s);
  }
  return h & 0x7FFFFFFFu;
}

size_t SequencePathHash::operator()(const SequencePath& path) const { return SequencePath_Hash(path); }

// --------------------------------------------------------- evaluation stack

namespace {
struct EvalStack {
  int32_t count = 0;
  int32_t capacity = 0;
  std::vector<QZObjectBase*> items;
};
EvalStack g_evalStack;
}  // namespace

void SeqEvalStack_Push(QZObjectBase* object) {
  EvalStack& s = g_evalStack;
  // Capacity goes 1, 2, 4, 8, so a fifth push grows the stack from 4 to 8. It does not shrink on
  // pop.
  if (s.count == s.capacity) {
    s.capacity = s.capacity == 0 ? 1 : s.capacity * 2;
    s.items.resize(static_cast<size_t>(s.capacity));
  }
  s.items[static_cast<size_t>(s.count++)] = object;
}
void SeqEvalStack_Pop() {
  // Popping an empty stack does nothing. The old pointer stays in items until overwritten, but
  // SeqEvalStack_At refuses indices at or above count.
  if (g_evalStack.count > 0) --g_evalStack.count;
}
int32_t SeqEvalStack_Count() { return g_evalStack.count; }
int32_t SeqEvalStack_Capacity() { return g_evalStack.capacity; }
QZObjectBase* SeqEvalStack_At(int32_t i) {
  return i >= 0 && i < g_evalStack.count ? g_evalStack.items[static_cast<size_t>(i)] : nullptr;
}

// ----------------------------------------------------------- sequence table

namespace {
struct SequenceTable {
  int32_t count = 0;
  std::vector<CSequence*> slots;  // capacity = size
  int32_t fileCount = 0;
};
SequenceTable g_sequences;
}  // namespace

CSequence* SequenceManager::GetSequence(int32_t index) {
  if (index < 0 || index >= static_cast<int32_t>(g_sequences.slots.size())) return nullptr;
  return g_sequences.slots[static_cast<size_t>(index)];
}

CSequence* SequenceManager::CreateSequence() {
  SequenceTable& t = g_sequences;
  // Growth depends on count, not on the last slot: with 4 slots and 3 in use, the hole is filled;
  // with all 4 in use, the table grows to 8 and the new sequence gets id 4.
  if (t.count >= static_cast<int32_t>(t.slots.size())) t.slots.resize(t.slots.empty() ? 1 : t.slots.size() * 2);
  for (size_t i = 0; i < t.slots.size(); ++i) {
    if (t.slots[i] == nullptr) {
      CSequence* s = new CSequence();
      s->id = static_cast<int32_t>(i);
      t.slots[i] = s;
      ++t.count;
      GC_AddRoot(s);
      return s;
    }
  }
  return nullptr;
}

void SequenceManager::DestroySequence(CSequence* sequence) {
  if (sequence == nullptr) return;
  // Searches by pointer rather than by id, so a sequence that is not in the table changes neither
  // count nor roots.
  for (CSequence*& slot : g_sequences.slots) {
    if (slot == sequence) {
      // The emptied slot can be handed out again, so a later sequence may carry the same id.
      slot = nullptr;
      --g_sequences.count;
      GC_RemoveRoot(sequence);
      return;
    }
  }
}

int32_t SequenceManager::FindSequenceByName(const char* name) { return Sequence_FindByName(name); }
int32_t SequenceManager::Count() { return g_sequences.count; }
int32_t SequenceManager::Capacity() { return static_cast<int32_t>(g_sequences.slots.size()); }
int32_t SequenceManager::FileCount() { return g_sequences.fileCount; }
void SequenceManager::SetFileCount(int32_t n) { g_sequences.fileCount = n; }

void SequenceManager::Reset(int32_t count) {
  Shutdown();
  g_sequences.slots.assign(static_cast<size_t>(count > 0 ? count : 0), nullptr);
  // Counts the slots as taken in advance, because Place does not raise count.
  g_sequences.count = count > 0 ? count : 0;
}

void SequenceManager::Place(int32_t index, CSequence* sequence) {
  if (index < 0 || index >= Capacity()) return;
  g_sequences.slots[static_cast<size_t>(index)] = sequence;
  sequence->id = index;
  GC_AddRoot(sequence);
}

void SequenceManager::Shutdown() {
  for (CSequence* s : g_sequences.slots) {
    if (s != nullptr) GC_RemoveRoot(s);
  }
  // This also sets fileCount back to 0, so SetFileCount has to come after Reset, which calls
  // Shutdown.
  g_sequences = SequenceTable{};
  SequenceEval_ResetNestingNotice();
}

bool Sequence_Exists(int32_t index) { return SequenceManager::GetSequence(index) != nullptr; }

int32_t Sequence_FindByName(const char* name) {
  if (name == nullptr) return -1;
  for (size_t i = 0; i < g_sequences.slots.size(); ++i) {
    const CSequence* s = g_sequences.slots[i];
    // Unnamed sequences are skipped; among equal names the lowest index wins.
    if (s != nullptr && s->name && *s->name == name) return static_cast<int32_t>(i);
  }
  return -1;
}

const char* Sequence_GetName(int32_t index) {
  const CSequence* s = SequenceManager::GetSequence(index);
  return s != nullptr && s->name ? s->name->c_str() : nullptr;
}

void Sequence_ListIndices(std::vector<int32_t>& out) {
  for (int32_t i = 0; i < g_sequences.count && i < SequenceManager::Capacity(); ++i) {
    if (g_sequences.slots[static_cast<size_t>(i)] != nullptr) out.push_back(i);
  }
}

void Sequence_Shutdown() {
  // Instances go first, while the sequence ids they hold can still be looked up.
  SequenceManager::ClearInstances();
  SequenceManager::Shutdown();
  AnimCurveManager::Shutdown();
}
