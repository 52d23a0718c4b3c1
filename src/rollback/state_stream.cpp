// The rollback state stream: writer and reader contexts, the instance
// section, whole blobs and single values.
#include "rollback/state_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/array.h"
#include "core/call.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/method.h"
#include "core/object.h"
#include "core/runner_state.h"
#include "core/script.h"
#include "core/variable_names.h"
#include "corelib/array_builtins.h"
#include "corelib/method_builtins.h"
#include "corelib/random.h"
#include "objects/event_dispatch.h"
#include "objects/instance_life.h"
#include "objects/object_class.h"
#include "rollback/state_bytes.h"
#include "rooms/room.h"
#include "runner/frame.h"
#include "sequences/anim_curve.h"

namespace {

using statebytes::Reader;
using statebytes::Writer;

// Flag bits a record does not carry: they describe where the engine keeps the
// instance (its layer element, its collision-tree entry, its list), not game
// state, so a load keeps the instance's own.
constexpr uint32_t kFlagsNotSaved = kInstFlagOnLayer | kInstFlagInCollisionTree;
// The two deactivation flags are written with a record but ignored on load: a live instance keeps
// its own, and the remaining bits come from the record.
constexpr uint32_t kFlagsKeptOnLoad =
    kInstFlagOnLayer | kInstFlagInCollisionTree | kInstFlagDeactivated | kInstFlagInDeactivatedList;

// Bytes of a path-and-timeline record.
constexpr size_t kPathRecordBytes = 13 * 4;
// The fewest bytes a value takes (its kind word): counts read from the stream
// are checked against the bytes left at this rate.
constexpr size_t kMinValueBytes = 4;

// Masks off the bits outside the kind field for comparing. The writer still stores the unmasked
// word, so those extra bits survive a save and load.
int32_t KindOf(const RValue* v) { return static_cast<int32_t>(v->kind & kKindWordMask); }

// Fills in a value without touching a reference count or telling the collector. The reader calls
// Link separately when the value sits in a container.
void SetObjectValue(RValue* v, QZObjectBase* object, uint32_t kindWord) {
  v->obj = object;
  v->flags = 0;
  v->kind = kindWord;
}

// A container that one save or load borrows from the last one: handed over
// empty but with its room, so that the saves and loads of a running game stop
// allocating once its size settles. A borrower that finds it taken (a nested
// save or load; none does that today) gets a container of its own. `Tag`
// keeps the uses of one container type apart.
template <class T, int Tag>
class Scratch {
 public:
  // The pool is a function-local static, so there is one for each pair of type and tag, and two
  // members with the same pair would compete for it. The busy flag is a plain bool, which suits
  // use from a single thread. Clearing happens on borrowing, not on return, so a save that stops
  // half way may leave old entries behind without harm.
  Scratch() {
    static Pool pool;
    if (!pool.busy) {
      m_pool = &pool;
      pool.busy = true;
      pool.value.clear();
      m_value = &pool.value;
    } else {
      m_value = &m_own;
    }
  }
  ~Scratch() {
    // A borrower that fell back to its own container has a null pool pointer and must leave the
    // flag alone, because the first borrower still holds the pool.
    if (m_pool != nullptr) m_pool->busy = false;
  }
  // A copy would clear the busy flag twice and hand the same container to two users.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  T& operator*() const { return *m_value; }
  T* operator->() const { return m_value; }

 private:
  struct Pool {
    T value;
    bool busy = false;
  };
  Pool* m_pool = nullptr;
  T m_own;
  T* m_value;
};

// The constructor behind a struct's prototype: function index of the script
// whose static struct it is, or -1 for a plain struct. Prototypes found once
// are remembered and checked again on each use (a freed prototype's address
// may come back).
int32_t ConstructorIndexOf(QZObjectBase* prototype, std::unordered_set<QZObjectBase*>& misses) {
  // The misses set belongs to one writer, so a prototype that matched no script is searched for
  // again in the next save. Within one save it spares the scan over the scripts for many structs
  // that share such a prototype.
  if (prototype == nullptr || prototype == Struct_GetGenericPrototype() || misses.count(prototype) != 0) return -1;
  static std::unordered_map<QZObjectBase*, int32_t> known;
  auto hit = known.find(prototype);
  if (hit != known.end()) {
    // The remembered index counts only while that script's static struct is still this same
    // object. Otherwise the entry is dropped and the scan below starts afresh.
    if (Script_GetStaticStruct(hit->second) == prototype) return hit->second;
    known.erase(hit);
  }
  for (int32_t i = 0; i < Script_Count(); ++i) {
    if (Script_Get(i) == nullptr) continue;
    if (Script_GetStaticStruct(kFunctionIdScriptBase + i) == prototype) {
      known[prototype] = kFunctionIdScriptBase + i;
      return kFunctionIdScriptBase + i;
    }
  }
  misses.insert(prototype);
  return -1;
}

// ===========================================================================
// Writer
// ===========================================================================

class RollbackStateWriter {
 public:
  explicit RollbackStateWriter(std::vector<uint8_t>& out) : m_w(out) {}

  // Instance ids of the save with their positions, sorted by id; empty for a
  // single value.
  std::vector<std::pair<int32_t, int32_t>>& Positions() { return *m_positions; }

  // These methods return false once an error has been raised. The output then ends in the middle
  // of a record and has to be thrown away, as State_Save does by clearing it.
  bool WriteInstance(CInstance* instance);
  bool WriteValue(CInstance* current, const RValue* value);
  Writer& Bytes() { return m_w; }

 private:
  bool WriteVariables(CInstance* current, QZObjectBase* object);
  bool WriteObject(CInstance* current, QZObjectBase* object);
  // Code and RefID; true when the object was new (its body follows).
  bool WriteReference(CInstance* current, QZObjectBase* object);
  void WriteChannel(CAnimCurveChannel* channel);
  void WritePoint(const CCurvePoint* point);
  bool Refuse(const RValue* value) {
    Error_Raise("Can't serialize RValue with kind=%d (%s).", static_cast<int32_t>(value->kind),
                RValue_KindName(value));
    return false;
  }

  // The position of an instance id in the save, or -1.
  int32_t PositionOf(int32_t id) const {
    // Pairs sort by id first, so searching for the id with the lowest possible position lands on
    // its first entry. With ids 100007 and 100003 saved in that order, the sorted list is (100003,
    // 1), (100007, 0), and looking up 100007 gives position 0.
    auto found = std::lower_bound(m_positions->begin(), m_positions->end(), std::make_pair(id, INT32_MIN));
    return found != m_positions->end() && found->first == id ? found->second : -1;
  }

  Writer m_w;
  Scratch<std::vector<std::pair<int32_t, int32_t>>, 0> m_positions;
  // Every object's variables in the making, one after the other: a nested
  // object's entries go after its container's and are dropped when done.
  Scratch<std::vector<std::pair<int32_t, const RValue*>>, 0> m_entries;
  // Arrays and objects draw from this one counter. The reader uses the number as an index into its
  // object list, so it must rise by one for each new body and in stream order.
  int32_t m_nextRefId = 0;
  std::unordered_map<const QZObjectBase*, int32_t> m_refIds;
  std::unordered_set<QZObjectBase*> m_plainPrototypes;
  int m_depth = 0;
};

// Counts nesting through a scope.
struct DepthScope {
  int& depth;
  // Holds a reference to the caller's counter, so the count drops again on every return path, the
  // error returns included.
  explicit DepthScope(int& d) : depth(d) { ++depth; }
  ~DepthScope() { --depth; }
  bool TooDeep() const { return depth > kStateMaxDepth; }
};

bool RollbackStateWriter::WriteInstance(CInstance* i) {
  // Must come before the flags and the box are written, so that the record holds up-to-date bounds
  // and not those of an earlier position.
  if ((i->instFlags & kInstFlagBBoxDirty) != 0) i->ComputeBoundingBox(true);
  // From here on the order and width of the fields is a contract with ReadInstance, as the stream
  // carries no field names. Without alarms, path block and variables a record takes 146 bytes, and
  // each alarm adds 4.
  m_w.U32(i->instFlags & ~kFlagsNotSaved);
  m_w.S32(i->object_index);
  m_w.S32(i->sprite_index);
  for (float f : {i->sequencePos, i->lastSequencePos, i->sequenceDir, i->image_index, i->image_speed,
                  i->image_xscale, i->image_yscale, i->image_angle, i->image_alpha}) {
    m_w.F32(f);
  }
  m_w.U32(i->image_blend);
  m_w.S32(i->mask_index);
  for (float f : {i->depth, i->x, i->y, i->xstart, i->ystart, i->xprevious, i->yprevious, i->direction, i->speed,
                  i->friction, i->gravity_direction, i->gravity, i->hspeed, i->vspeed, i->bbox_left,
                  i->bbox_right, i->bbox_top, i->bbox_bottom}) {
    m_w.F32(f);
  }
  m_w.S32((i->instFlags & kInstFlagPersistent) != 0 ? 1 : 0);
  for (int32_t a : i->alarm) m_w.S32(a);
  // The block is optional: a 1 is followed by the 13 words that kPathRecordBytes counts, a 0 by
  // nothing.
  if (const PathTimelineState* p = i->pathTimeline) {
    m_w.S32(1);
    m_w.S32(p->pathIndex);
    m_w.F32(p->pathPosition);
    m_w.F32(p->pathPositionPrevious);
    m_w.F32(p->pathSpeed);
    m_w.F32(p->pathScale);
    m_w.F32(p->pathOrientation);
    m_w.S32(p->pathEndAction);
    m_w.F32(p->pathXOffset);
    m_w.F32(p->pathYOffset);
    m_w.S32(p->timelineIndex);
    m_w.F32(p->timelinePrevPosition);
    m_w.F32(p->timelinePosition);
    m_w.F32(p->timelineSpeed);
  } else {
    m_w.S32(0);
  }
  m_w.S16(i->mouseOver);
  m_w.F32(i->cachedFrameCount);
  // The instance is passed both as the current one and as the object, so a variable that refers
  // back to its own instance is stored as -1 and not as an id.
  return WriteVariables(i, i);
}

bool RollbackStateWriter::WriteVariables(CInstance* current, QZObjectBase* object) {
  // The number of variables is known only after filtering, so a zero is written here and patched
  // at the end. An object without a member map keeps that zero and is complete.
  const size_t countAt = m_w.Position();
  m_w.S32(0);
  if (object->members == nullptr) return true;
  std::vector<std::pair<int32_t, const RValue*>>& entries = *m_entries;
  const size_t first = entries.size();
  const auto* cells = object->members->Cells();
  for (int32_t c = 0; c < object->members->Size(); ++c) {
    if (!cells[c].IsLive() || cells[c].value == nullptr) continue;
    // Unset members are left out, so an unset variable and a missing one give the same bytes.
    if ((cells[c].value->kind & kKindWordMask) == kValueUnset) continue;
    entries.emplace_back(cells[c].key, cells[c].value);
  }
  const size_t end = entries.size();
  // Slot order makes the bytes independent of where the cells happen to sit in the map. Only this
  // object's part of the shared vector is sorted, because the containers' entries in front of it
  // are still being walked.
  std::sort(entries.begin() + static_cast<std::ptrdiff_t>(first), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // By index: the values' own objects append to the same vector.
  for (size_t k = first; k < end; ++k) {
    m_w.S32(entries[k].first);
    if (!WriteValue(current, entries[k].second)) return false;
  }
  entries.resize(first);
  m_w.PatchS32(countAt, static_cast<int32_t>(end - first));
  return true;
}

bool RollbackStateWriter::WriteValue(CInstance* current, const RValue* v) {
  // Every nested value passes through here, so this one counter bounds the recursion through
  // arrays, struct members and the bound self of methods.
  DepthScope depth(m_depth);
  if (depth.TooDeep()) {
    Error_Raise("Rollback state nests deeper than %d values.", kStateMaxDepth);
    return false;
  }
  // The whole word is stored, not the masked kind. The cases write it themselves because a
  // reference may have to go out as undefined instead.
  const uint32_t word = v->kind;
  switch (KindOf(v)) {
    case kValueNumber:
    case kValueBool:
      m_w.U32(word);
      m_w.F64(v->real);
      return true;
    case kValueString: {
      m_w.U32(word);
      const RefCountedString* s = v->str;
      // A missing string is stored as an empty one, so the two can't be told apart after a load.
      if (s == nullptr || s->text == nullptr) {
        m_w.Text("", 0);
      } else {
        m_w.Text(s->text, s->Length());
      }
      return true;
    }
    case kValueArray: {
      m_w.U32(word);
      RefCountedArray* array = v->arr;
      // An array without storage or holder is written as an unnamed array of length 0. It uses up
      // no RefID, and the reader likewise adds nothing to its object list for it.
      if (array == nullptr || array->owner == nullptr) {
        m_w.U8(kStateRefUnnamed);
        m_w.S32(0);
        return true;
      }
      // Identity goes by the array's holder, which is also what the reader keeps in its object
      // list. Two variables sharing one array therefore share it again after a load.
      auto seen = m_refIds.find(array->owner);
      if (seen != m_refIds.end()) {
        m_w.U8(kStateRefSeen);
        m_w.S32(seen->second);
        return true;
      }
      const int32_t id = m_nextRefId++;
      // The number is registered before the items are written, which is what ends the recursion
      // for an array that contains itself. If such an array gets RefID 0, its item is written as
      // seen, 0.
      m_refIds.emplace(array->owner, id);
      m_w.U8(kStateRefNew);
      m_w.S32(id);
      m_w.S32(array->length);
      for (int32_t k = 0; k < array->length; ++k) {
        if (!WriteValue(current, &array->items[k])) return false;
      }
      return true;
    }
    case kValuePtr:
    case kValueInt64:
      m_w.U32(word);
      m_w.U64(static_cast<uint64_t>(v->i64));
      return true;
    case kValueUndefined:
    case kValueNull:
      m_w.U32(word);
      return true;
    case kValueStruct:
      m_w.U32(word);
      return WriteObject(current, v->obj);
    case kValueInt32:
      m_w.U32(word);
      m_w.S32(v->i32);
      return true;
    case kValueRef: {
      // A reference packs its kind in the upper 32 bits and its index in the lower 32. For example
      // 0x0000000500000007 is kind 5, index 7.
      const int32_t refKind = static_cast<int32_t>(static_cast<uint64_t>(v->i64) >> 32);
      int32_t number = static_cast<int32_t>(v->i64 & 0xFFFFFFFF);
      // Only instances are re-created by a load: their references travel as
      // positions in the save. Everything else (assets, ds containers,
      // buffers) keeps its index.
      if (refKind == kRefInstance && !m_positions->empty()) {
        const int32_t position = PositionOf(number);
        if (position < 0) {
          // An instance that is not part of the save, such as a destroyed or deactivated one, has
          // no position to name. The value is stored as undefined, and the original kind word must
          // not have been written before this point.
          m_w.U32(kValueUndefined);
          return true;
        }
        number = position;
      }
      m_w.U32(word);
      m_w.S32(refKind);
      m_w.S32(number);
      return true;
    }
    default:
      return Refuse(v);
  }
}

bool RollbackStateWriter::WriteObject(CInstance* current, QZObjectBase* object) {
  // The leading word is a null marker, 1 for null, and not a presence flag. ReadObject tests it
  // the same way round.
  m_w.S32(object == nullptr ? 1 : 0);
  if (object == nullptr) return true;
  const int32_t kind = object->kind;
  switch (kind) {
    case kObjKindStruct:
    case kObjKindInstance:
    case kObjKindMethod:
    case kObjKindAnimCurve:
    case kObjKindAnimCurveChannel:
    case kObjKindCurvePoint:
      break;
    default:
      // A load could not make it again; refusing here keeps a blob that
      // cannot be loaded out of the ring.
      Error_Raise("Can't serialize an object of OBJECT_KIND=%d.", kind);
      return false;
  }
  m_w.S32(kind);
  if (kind == kObjKindInstance) {
    auto* instance = static_cast<CInstance*>(object);
    // Just the id is stored, since a saved instance has its own record and its variables must not
    // be nested here. The object index behind it is used by ResolveInstanceRefs to name the object
    // when the id can't be found.
    m_w.S32(instance == current ? -1 : instance->id);
    m_w.S32(instance->object_index);
    return true;
  }
  // False from WriteReference means that the back reference already says everything, not that
  // something failed, so the method reports success.
  if (!WriteReference(current, object)) return true;
  switch (kind) {
    case kObjKindStruct:
      m_w.S32(ConstructorIndexOf(object->prototype, m_plainPrototypes));
      break;
    case kObjKindMethod: {
      auto* method = static_cast<CScriptRef*>(object);
      // The temporary borrows the method just to ask for its function index. It takes no reference
      // and is therefore not freed.
      RValue self{};
      SetObjectValue(&self, method, kValueStruct);
      m_w.S32(Method_GetFunctionIndex(&self));
      // The bound self is optional and goes through WriteValue, so it can be an instance or a
      // struct that is itself shared. ReadObject puts back an unset value when the flag is 0.
      const bool bound = (method->boundSelf.kind & kKindWordMask) != kValueUnset;
      m_w.S32(bound ? 1 : 0);
      if (bound && !WriteValue(current, &method->boundSelf)) return false;
      break;
    }
    case kObjKindAnimCurve: {
      auto* curve = static_cast<CAnimCurve*>(object);
      // A data-file curve stays itself: the load refers to it by its slot.
      const bool asset = curve->asset && AnimCurveManager::Get(curve->id) == curve;
      m_w.S32(asset ? 1 : 0);
      if (asset) {
        m_w.S32(curve->id);
        // Leaves the switch and not the method, so the variables of a data-file curve are still
        // written below.
        break;
      }
      if (curve->name) {
        m_w.Text(curve->name->data(), curve->name->size());
      } else {
        // A missing name and an empty one are stored differently, and the reader sets the name
        // just when one was present.
        m_w.NoText();
      }
      m_w.S32(static_cast<int32_t>(curve->channels.size()));
      for (CAnimCurveChannel* channel : curve->channels) WriteChannel(channel);
      break;
    }
    case kObjKindAnimCurveChannel:
      WriteChannel(static_cast<CAnimCurveChannel*>(object));
      break;
    case kObjKindCurvePoint:
      WritePoint(static_cast<CCurvePoint*>(object));
      break;
    default:
      break;
  }
  return WriteVariables(current, object);
}

bool RollbackStateWriter::WriteReference(CInstance* current, QZObjectBase* object) {
  if (current != nullptr && object == static_cast<QZObjectBase*>(current)) {
    m_w.U8(kStateRefCurrent);
    return false;
  }
  auto seen = m_refIds.find(object);
  if (seen != m_refIds.end()) {
    m_w.U8(kStateRefSeen);
    m_w.S32(seen->second);
    return false;
  }
  const int32_t id = m_nextRefId++;
  m_refIds.emplace(object, id);
  m_w.U8(kStateRefNew);
  m_w.S32(id);
  return true;
}

void RollbackStateWriter::WriteChannel(CAnimCurveChannel* channel) {
  // A null channel takes the shape of an empty one: no name, type 0, no iterations and no points.
  // The record stays in step, and a load makes a real but empty channel in its place.
  if (channel == nullptr) {
    m_w.NoText();
    m_w.S32(0);
    m_w.S32(0);
    m_w.S32(0);
    return;
  }
  if (channel->name) {
    m_w.Text(channel->name->data(), channel->name->size());
  } else {
    m_w.NoText();
  }
  m_w.S32(channel->type);
  m_w.S32(channel->iterations);
  m_w.S32(static_cast<int32_t>(channel->points.size()));
  for (const CCurvePoint* point : channel->points) WritePoint(point);
}

void RollbackStateWriter::WritePoint(const CCurvePoint* p) {
  // Six zeros keep the point at its fixed 24 bytes, the size ReadChannelBody uses to check its
  // point count.
  if (p == nullptr) {
    for (int k = 0; k < 6; ++k) m_w.F32(0.0f);
    return;
  }
  for (float f : {p->posx, p->value, p->inX, p->inY, p->outX, p->outY}) m_w.F32(f);
}

// ===========================================================================
// Reader
// ===========================================================================

class RollbackStateReader {
 public:
  // A detached reader builds copies for inspection: it looks up no live instances, leaves the
  // count of deferred destroys alone and marks nothing as moved.
  RollbackStateReader(const uint8_t* data, size_t size, size_t offset, bool detached)
      : m_r(data, size, offset), m_detached(detached) {}

  // Position -> instance id (the id list of the load); empty otherwise.
  // Points at the load's id list, which outlives the reader.
  const std::vector<int32_t>* mapping = nullptr;

  bool ReadInstance(CInstance* instance, bool create);
  bool ReadValue(CInstance* current, QZObjectBase* container, RValue* out);
  void ResolveInstanceRefs();
  Reader& Bytes() { return m_r; }
  // Fails the read with a malformed-input error.
  bool Malformed(const char* text) {
    // The read is failed as well as reported, so that a caller testing Failed sees a bad value
    // just as it sees missing bytes.
    Error_RaiseText(text);
    m_r.Fail();
    return false;
  }

 private:
  struct DeferredRef {
    RValue* target;
    QZObjectBase* container;
    int32_t id;
    int32_t objectIndex;
  };

  bool ReadVariables(CInstance* current, QZObjectBase* object);
  bool ReadObject(CInstance* current, QZObjectBase* container, uint32_t kindWord, RValue* out);
  bool ReadArray(CInstance* current, QZObjectBase* container, uint32_t kindWord, RValue* out);
  bool ReadCurveBody(CAnimCurve* curve);
  bool ReadChannelBody(CAnimCurveChannel* channel);
  void ReadPointBody(CCurvePoint* point);
  bool Truncated() {
    // Raises the truncation error at most once per reader, however many nested calls notice the
    // failure on the way out.
    if (!m_failedReported) {
      m_failedReported = true;
      Error_Raise("Rollback state is truncated (malformed input?).");
    }
    return false;
  }
  // To be called after a group of reads and before their values steer anything, such as a count, a
  // branch or a lookup. The reads themselves don't report running past the end.
  bool Check() { return m_r.Failed() ? Truncated() : true; }
  void Link(QZObjectBase* container, QZObjectBase* target) {
    // Tells the collector about a new edge from a container to an object. The container is null
    // for a single value read by State_ReadValue, and then there is no edge to report.
    if (container != nullptr && target != nullptr) GC_WriteBarrier(container, target);
  }

  Reader m_r;
  bool m_detached;
  bool m_failedReported = false;
  int m_depth = 0;
  // The object (arrays: their holder) of a RefID, which is its index: the
  // writer numbers objects in the order it writes them.
  QZObjectBase* ObjectOf(int32_t refId) const {
    return refId >= 0 && static_cast<size_t>(refId) < m_objects->size() ? (*m_objects)[static_cast<size_t>(refId)]
                                                                         : nullptr;
  }
  // A new object's RefID must be the next number.
  bool CheckNewRefId(int32_t refId) {
    // Objects are numbered from 0 in stream order, so with three of them read the next new one
    // must carry 3. A negative number becomes huge when cast to size_t, and the second test
    // refuses it explicitly.
    if (static_cast<size_t>(refId) == m_objects->size() && refId >= 0) return true;
    Error_Raise("Rollback state's RefID %d is out of order (malformed input?).", refId);
    m_r.Fail();
    return false;
  }
  Scratch<std::vector<QZObjectBase*>, 0> m_objects;
  // References to instances that don't exist yet when their value is read. The pointers in it must
  // stay valid until ResolveInstanceRefs has run, which is why ReadVariables redirects the ones
  // that point at its local value.
  std::vector<DeferredRef> m_deferred;
};

bool RollbackStateReader::ReadInstance(CInstance* i, bool create) {
  const uint32_t stored = m_r.U32();
  const int32_t objectIndex = m_r.S32();
  if (!Check()) return false;
  // The old flags have to be taken before the next line overwrites them, as the comparison of the
  // destroy flag below needs both.
  const uint32_t own = i->instFlags;
  i->instFlags = (own & kFlagsKeptOnLoad) | (stored & ~kFlagsKeptOnLoad);
  // The count of pending destroys follows the flag: a load revives an
  // instance whose destroy was deferred after the saved frame.
  const bool wasDeferred = (own & kInstFlagDestroyDeferred) != 0;
  const bool isDeferred = (i->instFlags & kInstFlagDestroyDeferred) != 0;
  if (!m_detached && wasDeferred != isDeferred) {
    Instance_SetDeferredDestroyCount(std::max(0, Instance_DeferredDestroyCount() + (isDeferred ? 1 : -1)));
    // A revived instance goes back to -1, the same value State_LoadInstances sets when it cancels
    // a pending destroy.
    if (!isDeferred) i->destroyFrame = -1;
  }
  // A detached instance is built with object 0 and learns its real object here. A live one already
  // has it, since State_LoadInstances either found it in the room or created it from the same
  // record.
  if (create && m_detached) i->object_index = objectIndex;
  i->sprite_index = m_r.S32();
  for (float* f : {&i->sequencePos, &i->lastSequencePos, &i->sequenceDir, &i->image_index, &i->image_speed,
                   &i->image_xscale, &i->image_yscale, &i->image_angle, &i->image_alpha}) {
    *f = m_r.F32();
  }
  i->image_blend = m_r.U32();
  i->mask_index = m_r.S32();
  for (float* f : {&i->depth, &i->x, &i->y, &i->xstart, &i->ystart, &i->xprevious, &i->yprevious, &i->direction,
                   &i->speed, &i->friction, &i->gravity_direction, &i->gravity, &i->hspeed, &i->vspeed,
                   &i->bbox_left, &i->bbox_right, &i->bbox_top, &i->bbox_bottom}) {
    *f = m_r.F32();
  }
  // The persistent bit is also part of the flags word read above, and this separate word decides
  // in the end.
  if (m_r.S32() >= 1) {
    i->instFlags |= kInstFlagPersistent;
  } else {
    i->instFlags &= ~kInstFlagPersistent;
  }
  for (int32_t& a : i->alarm) a = m_r.S32();
  const int32_t hasPath = m_r.S32();
  if (!Check()) return false;
  if (hasPath >= 1) {
    // The 52 bytes are checked in advance, so no path state is allocated for a block that is cut
    // short.
    if (!m_r.Holds(1, kPathRecordBytes)) return Truncated();
    if (i->pathTimeline == nullptr) i->pathTimeline = new PathTimelineState();
    PathTimelineState* p = i->pathTimeline;
    // Path positions are fractions of the path, so 1.25 becomes 1 and -0.5 becomes 0. NaN needs
    // its own test because std::clamp would hand it back unchanged.
    auto unit = [](float f) { return std::isnan(f) ? 0.0f : std::clamp(f, 0.0f, 1.0f); };
    p->pathIndex = m_r.S32();
    p->pathPosition = unit(m_r.F32());
    p->pathPositionPrevious = unit(m_r.F32());
    p->pathSpeed = m_r.F32();
    p->pathScale = m_r.F32();
    p->pathOrientation = m_r.F32();
    p->pathEndAction = m_r.S32();
    p->pathXOffset = m_r.F32();
    p->pathYOffset = m_r.F32();
    p->timelineIndex = m_r.S32();
    p->timelinePrevPosition = m_r.F32();
    p->timelinePosition = m_r.F32();
    p->timelineSpeed = m_r.F32();
  }
  i->mouseOver = m_r.S16();
  i->cachedFrameCount = m_r.F32();
  if (!Check()) return false;
  // Position and box were written straight into the fields, so the move has to be announced here.
  // A detached instance stands in no room and skips this.
  if (!m_detached) i->MarkMoved();
  return ReadVariables(i, i);
}

bool RollbackStateReader::ReadVariables(CInstance* current, QZObjectBase* object) {
  // Bounding the count by the bytes left keeps a corrupt number from driving a long loop: 1000
  // entries need at least 8000 bytes, at 4 for the slot and 4 for the kind word.
  const int32_t count = m_r.S32();
  if (!Check()) return false;
  // Each entry is at least a slot and a kind word.
  if (!m_r.Holds(count, 8)) return Malformed("Rollback state holds an impossible variable count (malformed input?).");
  for (int32_t k = 0; k < count; ++k) {
    const int32_t slot = m_r.S32();
    if (!Check()) return false;
    // A plain number, the commonest variable, goes straight into its cell:
    // it holds no reference, so there is nothing to count, link or defer.
    if (m_r.NextIs(kValueNumber)) {
      // NextIs only peeked, so the kind word still has to be consumed before the number itself.
      m_r.U32();
      const double real = m_r.F64();
      if (!Check()) return false;
      object->AddRealAtSlot(slot, real);
      continue;
    }
    RValue value{};
    RValue_MakeUndefined(&value);
    // Marks where the deferred list stood, so that just the references added by this one value are
    // examined. Those that point at items inside an array already have a lasting target and are
    // passed over by the address test.
    const size_t deferredBefore = m_deferred.size();
    const bool ok = ReadValue(current, object, &value);
    RValue* cell = ok ? object->AddRValueAtSlot(slot, &value) : nullptr;
    // A reference waiting for its instance was aimed at the scratch value:
    // aim it at the member now (or drop it when nothing was stored).
    for (size_t d = deferredBefore; d < m_deferred.size(); ++d) {
      if (m_deferred[d].target != &value) continue;
      m_deferred[d].target = cell;
      m_deferred[d].container = object;
    }
    if (cell == nullptr) {
      // Reached when the read failed or the slot could not take the value. The entries aimed at
      // the local value now have a null target and must go before that local disappears.
      m_deferred.erase(std::remove_if(m_deferred.begin() + static_cast<std::ptrdiff_t>(deferredBefore),
                                      m_deferred.end(), [](const DeferredRef& d) { return d.target == nullptr; }),
                       m_deferred.end());
    }
    // The local keeps no claim once the member has been set, and it is freed on the failure path
    // too, before the error is passed on.
    RValue_Free(&value);
    if (!ok) return false;
  }
  return true;
}

bool RollbackStateReader::ReadValue(CInstance* current, QZObjectBase* container, RValue* out) {
  // The result is made valid before anything can fail, so a caller may free it after any error.
  RValue_MakeUndefined(out);
  DepthScope depth(m_depth);
  if (depth.TooDeep()) return Malformed("Rollback state nests too deep (malformed input?).");
  const uint32_t word = m_r.U32();
  if (!Check()) return false;
  switch (word & kKindWordMask) {
    case kValueNumber:
    case kValueBool:
      out->real = m_r.F64();
      break;
    case kValuePtr:
    case kValueInt64:
      out->i64 = static_cast<int64_t>(m_r.U64());
      break;
    case kValueInt32:
      // Clears all 64 bits first, so that the upper half doesn't keep leftovers behind a 32-bit
      // number.
      out->i64 = 0;
      out->i32 = m_r.S32();
      break;
    case kValueUndefined:
    case kValueNull:
      out->i64 = 0;
      break;
    case kValueString: {
      const uint32_t length = m_r.U32();
      const uint8_t* bytes = m_r.Span(length);
      // The length comes from the stream, and Span gives null when fewer bytes than that are left.
      // The copy is therefore made just from bytes that exist.
      if (bytes == nullptr) return Truncated();
      out->str = RefCountedString::NewCopy(reinterpret_cast<const char*>(bytes), length);
      out->flags = 0;
      out->kind = word;
      return true;
    }
    case kValueArray:
      return ReadArray(current, container, word, out);
    case kValueStruct:
      return ReadObject(current, container, word, out);
    case kValueRef: {
      const int32_t refKind = m_r.S32();
      int32_t number = m_r.S32();
      if (!Check()) return false;
      if (refKind == kRefInstance && mapping != nullptr && !mapping->empty()) {
        if (number < 0 || static_cast<size_t>(number) >= mapping->size()) {
          Error_Raise(
              "Instance mapping is enabled but we tried to deserialise an out of range index. %d is not in [0, %d].",
              number, static_cast<int32_t>(mapping->size()));
          m_r.Fail();
          return false;
        }
        // Turns a position in the save back into an id. With the id list 100001, 100005, 100009
        // the stored number 2 becomes 100009.
        number = (*mapping)[static_cast<size_t>(number)];
      }
      // The casts through uint32_t stop a negative number from spreading its sign into the kind
      // half. Kind 1 with number -1 must give 0x00000001FFFFFFFF, not all ones.
      out->i64 = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(refKind)) << 32) |
                                      static_cast<uint32_t>(number));
      out->flags = 0;
      out->kind = word;
      return true;
    }
    default:
      return Malformed("Invalid RValue in deserialisation.");
  }
  // The plain kinds share this ending. If their payload was cut short the value goes back to
  // undefined and is not left with half-read contents.
  if (!Check()) {
    RValue_MakeUndefined(out);
    return false;
  }
  out->flags = 0;
  out->kind = word;
  return true;
}

bool RollbackStateReader::ReadArray(CInstance* current, QZObjectBase* container, uint32_t word, RValue* out) {
  const uint8_t code = m_r.U8();
  if (!Check()) return false;
  int32_t refId = -1;
  if (code == kStateRefSeen) {
    refId = m_r.S32();
    if (!Check()) return false;
    QZObjectBase* found = ObjectOf(refId);
    // The list mixes arrays and other objects, so the kind must be checked before the cast to an
    // array holder below.
    if (found == nullptr || found->kind != kObjKindArrayHolder) {
      Error_Raise("RefID %d has no object (malformed input?).", refId);
      m_r.Fail();
      return false;
    }
    // A borrowed view of the array, used as the source for the copy and not freed. The copy's kind
    // word is then replaced by the stored one to bring back its extra bits.
    RValue shared{};
    shared.arr = static_cast<GCArrayThing*>(found)->array;
    shared.kind = kValueArray;
    RValue_CopyConstruct(out, &shared);
    out->kind = word;
    Link(container, found);
    return true;
  }
  if (code != kStateRefNew && code != kStateRefUnnamed) {
    Error_Raise("Invalid ReferenceKind %d (malformed input?).", code);
    m_r.Fail();
    return false;
  }
  if (code == kStateRefNew) {
    refId = m_r.S32();
    if (!Check()) return false;
    if (!CheckNewRefId(refId)) return false;
  }
  const int32_t length = m_r.S32();
  if (!Check()) return false;
  if (!m_r.Holds(length, kMinValueBytes)) return Malformed("Rollback state holds an impossible array length (malformed input?).");
  RefCountedArray* array = Array_Create();
  // The result owns the array before the first item is read, so an error half way leaves a value
  // the caller can free.
  out->arr = array;
  out->flags = 0;
  out->kind = word;
  Link(container, array->owner);
  // Must happen before the items are read: they may refer back to this array, and new objects
  // among them take the following numbers.
  if (code == kStateRefNew) m_objects->push_back(array->owner);
  if (length > 0) {
    // The full length is set once in advance, so the items don't move while they are read.
    // Deferred references may point straight at them.
    Array_Resize(array, length);
    if (array->length != length) return Malformed("Out of memory reading a rollback state.");
  }
  for (int32_t k = 0; k < length; ++k) {
    // The array's holder is the container of its items, not the object that holds the array, so
    // the collector learns of the edge from the right side.
    if (!ReadValue(current, array->owner, &array->items[k])) return false;
  }
  return true;
}

bool RollbackStateReader::ReadObject(CInstance* current, QZObjectBase* container, uint32_t word, RValue* out) {
  const int32_t isNull = m_r.S32();
  if (!Check()) return false;
  if (isNull >= 1) {
    SetObjectValue(out, nullptr, word);
    return true;
  }
  const int32_t kind = m_r.S32();
  if (!Check()) return false;
  if (kind == kObjKindInstance) {
    const int32_t id = m_r.S32();
    const int32_t objectIndex = m_r.S32();
    if (!Check()) return false;
    SetObjectValue(out, nullptr, word);
    // -1 stands for the instance whose record is being read, and it works for detached copies too.
    // Other instances stay null in a detached read, because the live ones are not part of the
    // decoded state.
    if (id == -1) {
      out->obj = current;
    } else if (!m_detached) {
      if (CInstance* found = Instance_FindById(id)) {
        out->obj = found;
      } else {
        // The instance may belong to a later record that has not created it yet. The value holds
        // null until ResolveInstanceRefs fills it in after the last record.
        m_deferred.push_back({out, container, id, objectIndex});
      }
    }
    Link(container, out->obj);
    return true;
  }

  const uint8_t code = m_r.U8();
  if (!Check()) return false;
  QZObjectBase* object = nullptr;
  switch (code) {
    case kStateRefSeen: {
      const int32_t refId = m_r.S32();
      if (!Check()) return false;
      QZObjectBase* found = ObjectOf(refId);
      // A back reference repeats the object's kind, and it must match what was built under that
      // number. Later code casts by kind, so a mismatch can't be let through.
      if (found == nullptr || found->kind != kind) {
        Error_Raise("RefID %d has no object (malformed input?).", refId);
        m_r.Fail();
        return false;
      }
      SetObjectValue(out, found, word);
      Link(container, found);
      return true;
    }
    case kStateRefNew:
    case kStateRefUnnamed:
      break;
    default:
      Error_Raise("Invalid ReferenceKind %d (malformed input?).", code);
      m_r.Fail();
      return false;
  }
  int32_t refId = -1;
  if (code == kStateRefNew) {
    refId = m_r.S32();
    if (!Check()) return false;
    if (!CheckNewRefId(refId)) return false;
  }

  // Make the object and its body.
  switch (kind) {
    case kObjKindStruct: {
      const int32_t constructor = m_r.S32();
      if (!Check()) return false;
      RValue made{};
      RValue_NewStruct(&made);
      Struct_InitGeneric(&made);
      object = made.obj;
      // Plain structs are stored with -1 and keep the generic prototype. For a constructor, its
      // static struct becomes the prototype again, which is also how ConstructorIndexOf recognizes
      // it in the next save.
      if (constructor >= kFunctionIdScriptBase) {
        if (QZObjectBase* statics = Script_GetStaticStruct(constructor)) {
          object->prototype = statics;
          GC_WriteBarrier(object, statics);
          if (statics->className != nullptr) object->className = statics->className;
        }
      }
      break;
    }
    case kObjKindMethod: {
      if (code != kStateRefNew) {
        Error_Raise("No idea how to create OBJECT_KIND=%d.", kind);
        m_r.Fail();
        return false;
      }
      const int32_t function = m_r.S32();
      if (!Check()) return false;
      RValue made{};
      RValue_MakeUndefined(&made);
      Method_FromFunctionIndex(&made, function);
      // If no method object comes back for the function index, an empty one stands in. The bound
      // self and variables that follow in the stream still need an object to go into.
      if ((made.kind & kKindWordMask) != kValueStruct || made.obj == nullptr ||
          made.obj->kind != kObjKindMethod) {
        RValue_Free(&made);
        RValue_NewMethodObject(&made);
      }
      object = made.obj;
      break;
    }
    case kObjKindAnimCurve: {
      const int32_t asset = m_r.S32();
      if (!Check()) return false;
      if (asset >= 1) {
        const int32_t slot = m_r.S32();
        if (!Check()) return false;
        CAnimCurve* curve = AnimCurveManager::Get(slot);
        // The slot must hold a data-file curve. One made at run time could sit under the same
        // number and would be a different curve.
        if (curve == nullptr || !curve->asset) {
          Error_Raise("Rollback state names animation curve %d, which the game does not have.", slot);
          m_r.Fail();
          return false;
        }
        object = curve;
      } else {
        object = new CAnimCurve();
      }
      break;
    }
    case kObjKindAnimCurveChannel:
      object = new CAnimCurveChannel();
      break;
    case kObjKindCurvePoint:
      object = new CCurvePoint();
      break;
    default:
      Error_Raise("No idea how to create OBJECT_KIND=%d.", kind);
      m_r.Fail();
      return false;
  }
  // From here on the object can be reached through the result and its RefID, before its body is
  // read. A struct with a variable that refers to itself finds itself this way, and objects nested
  // in it get higher numbers, as they did in the writer.
  SetObjectValue(out, object, word);
  Link(container, object);
  if (code == kStateRefNew) m_objects->push_back(object);

  switch (kind) {
    case kObjKindMethod: {
      auto* method = static_cast<CScriptRef*>(object);
      const int32_t bound = m_r.S32();
      if (!Check()) return false;
      // Making the method from its function index may have set a bound self already. It is
      // dropped, so the outcome depends on the record alone.
      RValue_Free(&method->boundSelf);
      RValue_MakeUnset(&method->boundSelf);
      method->boundSelf.flags = 0;
      if (bound >= 1) {
        if (!ReadValue(current, method, &method->boundSelf)) return false;
      }
      break;
    }
    case kObjKindAnimCurve: {
      auto* curve = static_cast<CAnimCurve*>(object);
      // Has to agree with the writer's test: a data-file curve has no body in the stream, and
      // reading one would take its variable count for the start of a name.
      if (curve->asset && AnimCurveManager::Get(curve->id) == curve) break;
      if (!ReadCurveBody(curve)) return false;
      break;
    }
    case kObjKindAnimCurveChannel:
      if (!ReadChannelBody(static_cast<CAnimCurveChannel*>(object))) return false;
      break;
    case kObjKindCurvePoint:
      ReadPointBody(static_cast<CCurvePoint*>(object));
      if (!Check()) return false;
      break;
    default:
      break;
  }
  return ReadVariables(current, object);
}

bool RollbackStateReader::ReadCurveBody(CAnimCurve* curve) {
  std::string name;
  bool present = false;
  if (!m_r.Text(name, &present)) return Truncated();
  if (present) curve->name = name;
  const int32_t count = m_r.S32();
  if (!Check()) return false;
  // A channel is at least a name word and three counts.
  if (!m_r.Holds(count, 16)) return Malformed("Rollback state holds an impossible channel count (malformed input?).");
  for (int32_t k = 0; k < count; ++k) {
    auto* channel = new CAnimCurveChannel();
    // Adding the channel before it is filled leaves it in the curve's hands if its body turns out
    // to be malformed.
    curve->AddChannel(channel);
    if (!ReadChannelBody(channel)) return false;
  }
  // Called once after the channels are in place, so whatever the curve derives from them is not
  // based on a partly read set.
  curve->MarkChanged();
  return true;
}

bool RollbackStateReader::ReadChannelBody(CAnimCurveChannel* channel) {
  std::string name;
  bool present = false;
  if (!m_r.Text(name, &present)) return Truncated();
  if (present) channel->name = name;
  channel->type = m_r.S32();
  // A count from the stream is forced into 0 to kCurveMaxIterations, so -3 becomes 0.
  channel->iterations = std::clamp(m_r.S32(), 0, kCurveMaxIterations);
  const int32_t count = m_r.S32();
  if (!Check()) return false;
  if (!m_r.Holds(count, 24)) return Malformed("Rollback state holds an impossible point count (malformed input?).");
  for (int32_t k = 0; k < count; ++k) {
    auto* point = new CCurvePoint();
    ReadPointBody(point);
    channel->AddPoint(point);
  }
  channel->MarkChanged();
  return Check();
}

void RollbackStateReader::ReadPointBody(CCurvePoint* p) {
  p->posx = m_r.F32();
  p->value = m_r.F32();
  p->inX = m_r.F32();
  p->inY = m_r.F32();
  p->outX = m_r.F32();
  p->outY = m_r.F32();
}

// Runs once the records are all read, as an instance referred to by the first may be created by
// the last. One that is still missing is reported and its value stays null, and the loop goes on
// with the next.
void RollbackStateReader::ResolveInstanceRefs() {
  for (const DeferredRef& d : m_deferred) {
    if (d.target == nullptr) continue;
    if (CInstance* found = Instance_FindById(d.id)) {
      d.target->obj = found;
      Link(d.container, found);
      continue;
    }
    const char* name = Object_Lookup(d.objectIndex) != nullptr ? Object_GetName(d.objectIndex) : "<undefined>";
    Error_Raise("Couldn't find instance %d of object %d (%s) referenced in rollback data.", d.id, d.objectIndex,
                name);
  }
  m_deferred.clear();
}

// The active instances of the room that a save keeps.
bool Saved(const CInstance* i) {
  // Instances waiting for a deferred destroy are left out, although they still stand in the room's
  // list. A load of the state treats them as not belonging to it.
  return (i->instFlags & kInstFlagManaged) != 0 &&
         (i->instFlags & (kInstFlagDestroyed | kInstFlagDestroyDeferred | kInstFlagDeactivated)) == 0;
}

// Puts an instance that a load left off every layer back on the layer its
// layer id names, or by its depth when no layer has that id.
void CheckLayer(CRoom* room, CInstance* i) {
  // The on-layer flag is one of those a load keeps from the live instance, so it tells whether the
  // instance is on a layer now. A layer id of -1 means there is none to return to.
  if (i->layerId == -1 || (i->instFlags & kInstFlagOnLayer) != 0) return;
  Layer_AddInstanceByDepth(room, i);
}

int64_t CurrentFrame() { return Run_GetCurrentFrame(); }

}  // namespace

// ===========================================================================
// Public routines
// ===========================================================================

bool State_SaveInstances(std::vector<uint8_t>& out, std::vector<int32_t>& ids) {
  ids.clear();
  // The instances are collected before anything is written, because the first record may refer to
  // the last instance and needs its position. The room's order decides the order of the records,
  // and ids[k] names the instance of record k.
  Scratch<std::vector<CInstance*>, 0> kept;
  if (CRoom* room = Room_CurrentRoom()) {
    for (CInstance* i = room->firstActive; i != nullptr; i = i->roomNext) {
      if (Saved(i)) kept->push_back(i);
    }
  }
  RollbackStateWriter writer(out);
  auto& positions = writer.Positions();
  for (size_t k = 0; k < kept->size(); ++k) {
    ids.push_back((*kept)[k]->id);
    positions.emplace_back((*kept)[k]->id, static_cast<int32_t>(k));
  }
  // PositionOf searches by id, so the pairs are sorted here, while the position inside each pair
  // still gives the record's place.
  std::sort(positions.begin(), positions.end());
  writer.Bytes().S32(static_cast<int32_t>(kept->size()));
  for (CInstance* i : *kept) {
    if (!writer.WriteInstance(i)) return false;
  }
  return true;
}

bool State_LoadInstances(const uint8_t* data, size_t size, size_t* offset, const std::vector<int32_t>* ids) {
  CRoom* room = Room_CurrentRoom();
  if (room == nullptr) return false;
  static const std::vector<int32_t> empty;
  const std::vector<int32_t>& list = ids != nullptr ? *ids : empty;
  // The list's ids sorted, each with its position, and the room's instance for
  // each position (null: the record makes a new one).
  Scratch<std::vector<std::pair<int32_t, int32_t>>, 1> wanted;
  Scratch<std::vector<CInstance*>, 1> targets;
  for (size_t k = 0; k < list.size(); ++k) wanted->emplace_back(list[k], static_cast<int32_t>(k));
  std::sort(wanted->begin(), wanted->end());
  targets->resize(list.size(), nullptr);

  // Managed instances the state does not hold go now, Clean Up only; one whose
  // destroy was deferred at or before this frame stays pending.
  Scratch<std::vector<int32_t>, 0> doomed;
  const int64_t frame = CurrentFrame();
  for (CInstance* i = room->firstActive; i != nullptr; i = i->roomNext) {
    if ((i->instFlags & kInstFlagManaged) == 0 || (i->instFlags & kInstFlagDeactivated) != 0) continue;
    if ((i->instFlags & kInstFlagDestroyed) != 0) continue;
    auto found = std::lower_bound(wanted->begin(), wanted->end(), std::make_pair(i->id, INT32_MIN));
    if (found != wanted->end() && found->first == i->id) {
      // An id listed twice has neighbouring entries after sorting, and both positions get the same
      // instance.
      for (; found != wanted->end() && found->first == i->id; ++found) {
        (*targets)[static_cast<size_t>(found->second)] = i;
      }
    } else {
      // With the current frame at 100, a destroy deferred in frame 98 had already been asked for
      // and stays pending. One deferred in frame 103 belongs to the discarded future, and its
      // instance is removed below. State_Load sets the frame before calling this.
      if ((i->instFlags & kInstFlagDestroyDeferred) != 0 && i->destroyFrame <= frame) continue;
      doomed->push_back(i->id);
    }
  }
  // Destroying is kept out of the walk above because it changes the list being walked. Each id is
  // looked up again, since the Clean Up of one instance may have destroyed another.
  for (int32_t id : *doomed) {
    CInstance* i = Instance_FindById(id);
    if (i == nullptr || (i->instFlags & kInstFlagDestroyed) != 0) continue;
    if ((i->instFlags & kInstFlagDestroyDeferred) != 0) {
      i->instFlags &= ~kInstFlagDestroyDeferred;
      i->destroyFrame = -1;
      // The pending destroy is taken out of the count before the instance is destroyed directly,
      // or the count would stay one too high.
      Instance_SetDeferredDestroyCount(std::max(0, Instance_DeferredDestroyCount() - 1));
    }
    Instance_Destroy(nullptr, nullptr, id, false, true);
  }

  RollbackStateReader reader(data, size, *offset, false);
  reader.mapping = &list;
  const int32_t n = reader.Bytes().S32();
  if (reader.Bytes().Failed()) {
    Error_Raise("Rollback state is truncated (malformed input?).");
    return false;
  }
  // With an id list the counts must be equal, because record k is matched to entry k and indexes
  // the targets without a further check.
  if (n < 0 || (ids != nullptr && static_cast<size_t>(n) != list.size())) {
    return reader.Malformed("Rollback state's instance count does not match its id list (malformed input?).");
  }
  for (int32_t k = 0; k < n; ++k) {
    CInstance* target = nullptr;
    bool create = true;
    if (ids != nullptr && (*targets)[static_cast<size_t>(k)] != nullptr) {
      target = (*targets)[static_cast<size_t>(k)];
      create = false;
    }
    if (create) {
      // The record's object index follows its flags word.
      const size_t at = reader.Bytes().Position();
      int32_t objectIndex = -1;
      if (at + 8 > size) return reader.Malformed("Rollback state is truncated (malformed input?).");
      std::memcpy(&objectIndex, data + at + 4, sizeof(objectIndex));
      if (Object_Lookup(objectIndex) == nullptr) {
        Error_Raise("Rollback state names object %d, which the game does not have.", objectIndex);
        return false;
      }
      target = room->CreateInstance(0.0f, 0.0f, objectIndex);
      if (target == nullptr) return false;
    }
    if (!reader.ReadInstance(target, create)) return false;
    // For reused instances only, and after the record, because the flags must be final before the
    // layer test.
    if (!create) CheckLayer(room, target);
  }
  reader.ResolveInstanceRefs();
  *offset = reader.Bytes().Position();
  return true;
}

bool State_ReadDetachedInstances(const uint8_t* data, size_t size, size_t* offset, std::vector<CInstance*>& out) {
  RollbackStateReader reader(data, size, *offset, true);
  const int32_t n = reader.Bytes().S32();
  if (reader.Bytes().Failed()) {
    Error_Raise("Rollback state is truncated (malformed input?).");
    return false;
  }
  // A record is well over 100 bytes; 64 is a safe floor for the check.
  if (!reader.Bytes().Holds(n, 64)) {
    return reader.Malformed("Rollback state holds an impossible instance count (malformed input?).");
  }
  for (int32_t k = 0; k < n; ++k) {
    // Built with object 0 and id -1 and outside the room's lists. ReadInstance fills in the object
    // index, while the id stays -1.
    auto* instance = new CInstance(0.0f, 0.0f, 0, -1, false);
    // Kept alive as a root while the caller holds it; the clean-up at deletion
    // drops the root.
    if (GC_GetRootContainer() != nullptr) GC_AddRoot(instance);
    // Handed to the caller before it is read, so that an instance with a malformed record is also
    // released by State_FreeDetached.
    out.push_back(instance);
    if (!reader.ReadInstance(instance, true)) return false;
  }
  *offset = reader.Bytes().Position();
  return true;
}

void State_FreeDetached(std::vector<CInstance*>& instances) {
  // The instances belong to the caller's list, and nothing may refer to them after this call.
  for (CInstance* i : instances) delete i;
  instances.clear();
}

bool State_Save(int64_t frame, const uint8_t* inputBlock, size_t inputBytes, SavedState* out) {
  out->Clear();
  {
    // The header is the frame in 8 bytes and the room index in 4, with -1 when there is no room.
    // The instance section starts right behind it, at byte 12.
    Writer w(out->blob);
    w.U64(static_cast<uint64_t>(frame));
    const RoomState* room = Room_Current();
    w.S32(room != nullptr ? room->index : -1);
  }
  const size_t start = out->blob.size();
  if (!State_SaveInstances(out->blob, out->ids)) {
    out->Clear();
    return false;
  }
  // Counts the whole section including its leading instance count, but neither the header nor the
  // input block and random state behind it.
  out->instanceBytes = static_cast<int32_t>(out->blob.size() - start);
  out->instanceCount = static_cast<int32_t>(out->ids.size());
  Writer tail(out->blob);
  // These two blocks have fixed sizes, and State_Load finds them by counting back from the end of
  // the blob. Their order and position at the end must therefore stay as they are.
  tail.Raw(inputBlock, inputBytes);
  RandomState random{};
  Random_SaveState(&random);
  static_assert(sizeof(RandomState) == kStateRandomBytes);
  tail.Raw(&random, sizeof(random));
  return true;
}

bool State_Load(const uint8_t* blob, size_t size, const std::vector<int32_t>* ids, uint8_t* inputBlock,
                size_t inputBytes, int64_t* frame) {
  // Also guards the subtraction for sectionEnd below, which is unsigned and would wrap around for
  // a blob that is too short.
  if (blob == nullptr || size < kStateFirstRecordOffset + inputBytes + kStateRandomBytes) {
    Error_Raise("Rollback state is truncated (malformed input?).");
    return false;
  }
  uint64_t storedFrame = 0;
  int32_t roomIndex = -1;
  std::memcpy(&storedFrame, blob + kStateFrameOffset, sizeof(storedFrame));
  std::memcpy(&roomIndex, blob + kStateRoomOffset, sizeof(roomIndex));
  if (frame != nullptr) *frame = static_cast<int64_t>(storedFrame);
  // Must come before State_LoadInstances, which compares the frames of deferred destroys with the
  // current frame.
  Run_SetCurrentFrame(static_cast<int32_t>(storedFrame));
  // Without an id list the records can't be matched to live instances. The saved room is entered
  // at once, its managed instances are removed, and each record then creates a new one.
  if (ids == nullptr) {
    const RoomState* current = Room_Current();
    if (current == nullptr || current->index != roomIndex) {
      Room_Goto(roomIndex);
      Run_ApplyPendingRoomChange();
    }
    if (CRoom* room = Room_CurrentRoom()) room->RemoveManagedInstances();
  }
  const size_t sectionEnd = size - inputBytes - kStateRandomBytes;
  size_t offset = kStateCountOffset;
  // The end of the section is passed as the size, so a damaged record fails there and can't read
  // on into the input block.
  if (!State_LoadInstances(blob, sectionEnd, &offset, ids)) return false;
  // The records must use up the section exactly. Leftover bytes show that the counts and the
  // contents disagree, even though each read succeeded.
  if (offset != sectionEnd) {
    Error_Raise("Rollback state has %d stray bytes after its instances (malformed input?).",
                static_cast<int32_t>(sectionEnd - offset));
    return false;
  }
  // The caller's input block is written only after the instances have loaded, so a failed load
  // leaves it untouched.
  if (inputBytes > 0 && inputBlock != nullptr) std::memcpy(inputBlock, blob + sectionEnd, inputBytes);
  RandomState random{};
  std::memcpy(&random, blob + size - kStateRandomBytes, sizeof(random));
  // The generator is restored last, so random numbers drawn while instances were destroyed or
  // created above don't shift the loaded sequence.
  Random_RestoreState(&random);
  return true;
}

bool State_WriteValue(std::vector<uint8_t>& out, const RValue* value) {
  // A fresh writer has no positions, so instance references keep their ids here, and the RefIDs
  // start at 0 again for each value.
  RollbackStateWriter writer(out);
  return writer.WriteValue(nullptr, value);
}

bool State_ReadValue(const uint8_t* data, size_t size, size_t* offset, RValue* out) {
  RollbackStateReader reader(data, size, *offset, true);
  if (!reader.ReadValue(nullptr, nullptr, out)) {
    // A failed read can leave a partly filled array or struct in the result. It is released, and
    // the caller gets undefined and an unchanged offset.
    RValue_Free(out);
    RValue_MakeUndefined(out);
    return false;
  }
  *offset = reader.Bytes().Position();
  return true;
}
