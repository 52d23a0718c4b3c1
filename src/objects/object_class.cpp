// Object classes, the object table and the OBJT reader.
#include "objects/object_class.h"

#include <cstring>

#include "base/console.h"
#include "core/code.h"
#include "core/runner_state.h"

namespace {

// The table by object index; null slots are indices without an object.
std::vector<CObjectClass*> g_table;
// Counts every slot in use, empty ones and the internal object included, so it is one more than
// the count word of the chunk once a load succeeds.
int32_t g_objectCount = 0;
// Reads 0 until a load succeeds, and 0 is also an ordinary object index, so it means something
// only after Object_Load returned true.
int32_t g_internalIndex = 0;
// LoadFromData raises this and only Object_InitTable lowers it, so one managed record is enough
// for the whole table.
bool g_anyManaged = false;

// Record layout.
constexpr uint32_t kRecordFixedBytes = 36;
constexpr int32_t kPhysicsBlockVersion = 6;    // the record carries physics settings from here
constexpr int32_t kPhysicsExtrasVersion = 9;   // friction, awake and kinematic from here
constexpr uint32_t kActionCodeOffset = 32;     // the one word read of an action record
// Default friction of a record that predates the stored one.
constexpr float kDefaultPhysicsFriction = 0.2f;
// Sprite words whose bits 28-30 are clear lose bit 31.
constexpr uint32_t kSpriteKeepTopMask = 0x70000000u;

// Classes can go in index order although their event maps share pointers: the destructor frees
// only the events a class defined and never follows an inherited one.
void DeleteAll() {
  for (CObjectClass*& c : g_table) {
    delete c;
    c = nullptr;
  }
  g_table.clear();
}

}  // namespace

// ===========================================================================
// InstanceList
// ===========================================================================

void InstanceList::Append(CInstance* instance) {
  Node* node = new Node;
  node->instance = instance;
  node->previous = m_last;
  if (m_last != nullptr) m_last->next = node; else m_first = node;
  m_last = node;
  ++m_count;
}

// Leaves m_count and m_deadNodes alone. Remove has already lowered the count, whether the node
// goes now or when the last walk ends.
void InstanceList::Unlink(Node* node) {
  if (node->previous != nullptr) node->previous->next = node->next; else m_first = node->next;
  if (node->next != nullptr) node->next->previous = node->previous; else m_last = node->previous;
  delete node;
}

// The count drops at once even if the node must stay, so Count is right in the middle of a walk.
// Only the first match goes; an instance appended twice stays listed once.
bool InstanceList::Remove(CInstance* instance) {
  for (Node* node = m_first; node != nullptr; node = node->next) {
    if (node->instance != instance) continue;
    --m_count;
    if (m_walks > 0) {
      // A walk may stand on this node: empty it now, unlink it when walks end.
      node->instance = nullptr;
      ++m_deadNodes;
    } else {
      Unlink(node);
    }
    return true;
  }
  return false;
}

bool InstanceList::Contains(const CInstance* instance) const {
  for (Node* node = m_first; node != nullptr; node = node->next) {
    if (node->instance == instance) return true;
  }
  return false;
}

// Walks may nest, so only the outermost one sweeps: with two in progress the first EndWalk brings
// m_walks to 1 and returns, leaving the emptied nodes for the second.
void InstanceList::EndWalk() {
  if (--m_walks > 0 || m_deadNodes == 0) return;
  Node* node = m_first;
  while (node != nullptr) {
    Node* next = node->next;
    if (node->instance == nullptr) Unlink(node);
    node = next;
  }
  m_deadNodes = 0;
}

// Frees the nodes at once whatever m_walks says, so it must not run while a walk is on the list.
void InstanceList::Clear() {
  Node* node = m_first;
  while (node != nullptr) {
    Node* next = node->next;
    delete node;
    node = next;
  }
  m_first = m_last = nullptr;
  m_count = 0;
  m_deadNodes = 0;
}

// ===========================================================================
// CObjectClass
// ===========================================================================

CObjectClass::CObjectClass(int32_t objectIndex) : index(objectIndex) {}

// ownEvents, not the events map, decides what to free: the map also holds ancestors' events, and
// lacks an own event whose key a later record took over.
CObjectClass::~CObjectClass() {
  for (CEvent* e : ownEvents) {
    delete e->code;
    delete e;
  }
}

CEvent* CObjectClass::GetEvent(int32_t type, int32_t subtype) const {
  auto it = events.find(Event_Key(type, subtype));
  return it == events.end() ? nullptr : it->second;
}

// Reads the words strictly in record order. On false the class is left half filled, and
// Object_Load then drops the whole table.
bool CObjectClass::LoadFromData(ByteReader r, int32_t version) {
  r.Skip(4);  // the name, read by the table
  uint32_t sprite = r.U32();
  // For example 0x80000005 becomes 5, while 0xFFFFFFFF has bits 28-30 set and stays -1, meaning no
  // sprite.
  if ((sprite & kSpriteKeepTopMask) == 0) sprite &= 0x7FFFFFFFu;
  spriteIndex = static_cast<int32_t>(sprite);
  // Clears as well as sets, because flags starts out with the visible bit on.
  auto setFlag = [this](uint32_t flag, bool on) { flags = on ? (flags | flag) : (flags & ~flag); };
  setFlag(kObjFlagVisible, r.U32() != 0);
  const bool managed = r.U32() != 0;
  setFlag(kObjFlagManaged, managed);
  if (managed) g_anyManaged = true;
  setFlag(kObjFlagSolid, r.U32() != 0);
  depth = r.S32();
  setFlag(kObjFlagPersistent, r.U32() != 0);
  parentIndex = r.S32();
  maskIndex = r.S32();

  if (version >= kPhysicsBlockVersion) {
    hasPhysicsBlock = true;
    usesPhysics = r.U32() != 0;
    sensor = r.U32() != 0;
    collisionShape = r.S32();
    density = r.F32();
    restitution = r.F32();
    collisionGroup = r.S32();
    linearDamping = r.F32();
    angularDamping = r.F32();
    // The point count comes before the extras but the points themselves come after them, so it is
    // kept until the version branch is done.
    const uint32_t points = r.U32();
    if (version >= kPhysicsExtrasVersion) {
      physicsFriction = r.F32();
      awake = r.U32() != 0;
      kinematic = r.U32() != 0;
    } else {
      physicsFriction = kDefaultPhysicsFriction;
      awake = true;
      kinematic = false;
    }
    // A point is two 4-byte floats, so 80 bytes left allow at most 10 points. Checking before the
    // resize keeps a damaged count from asking for a huge allocation.
    if (!r.Ok() || points > r.Left() / 8) return false;
    shapePoints.resize(static_cast<size_t>(points) * 2);
    for (float& f : shapePoints) f = r.F32();
  }

  // Event list: per type a sub-list of event records.
  const uint32_t types = r.Count(4);
  if (!r.Ok()) return false;
  // Without code the events are still created, with a null code, so HasEvent and inheritance work
  // the same.
  const bool codeAvailable = Code_ChunkSeen() || Code_IsCompiledMode();
  // The position in the outer list is the event type: sub-list 4 holds the collision events, whose
  // subtype is the other object's index.
  for (uint32_t t = 0; t < types; ++t) {
    ByteReader sub = r.At(r.U32());
    const uint32_t count = sub.Count(4);
    for (uint32_t m = 0; m < count && sub.Ok(); ++m) {
      ByteReader rec = sub.At(sub.U32());
      const int32_t subtype = rec.S32();
      const uint32_t actions = rec.Count(4);
      int32_t codeIndex = -1;
      // Only the first action is looked at; an event with no actions, or with a zero offset, keeps
      // -1 and gets no code.
      if (actions > 0) {
        const uint32_t actionOffset = rec.U32();
        if (actionOffset != 0) {
          ByteReader action = rec.At(actionOffset, kActionCodeOffset + 4);
          action.Skip(kActionCodeOffset);
          codeIndex = action.S32();
          if (!action.Ok()) return false;
        }
      }
      if (!rec.Ok()) return false;
      CEvent* event = new CEvent;
      event->owner = static_cast<uint32_t>(index);
      if (codeIndex != -1 && codeAvailable) event->code = new CCode(static_cast<uint32_t>(codeIndex), 0);
      // Recorded as owned before anything else can fail, so the destructor frees it even if a
      // later record is damaged.
      ownEvents.push_back(event);
      // A second record with the same key replaces the first.
      events[Event_Key(static_cast<int32_t>(t), subtype)] = event;
    }
    if (!sub.Ok()) return false;
  }
  return r.Ok();
}

// Needs the parent links in place: an instance of a grandchild enters one ownInstances list and
// three allInstances lists.
void CObjectClass::AddInstance(CInstance* instance) {
  ownInstances.Append(instance);
  for (CObjectClass* c = this; c != nullptr; c = c->parent) c->allInstances.Append(instance);
}

// Must run while the class still has the parents it had in AddInstance, or an ancestor would keep
// the instance listed.
void CObjectClass::RemoveInstance(CInstance* instance) {
  ownInstances.Remove(instance);
  for (CObjectClass* c = this; c != nullptr; c = c->parent) c->allInstances.Remove(instance);
}

// Climbs by parentIndex through the table, not by the parent pointers. It starts at the parent, so
// a class is not its own ancestor.
bool CObjectClass::HasAncestor(int32_t ancestorIndex) const {
  for (const CObjectClass* c = Object_Lookup(parentIndex); c != nullptr; c = Object_Lookup(c->parentIndex)) {
    if (c->index == ancestorIndex) return true;
  }
  return false;
}

// Marks this class whatever its flags, then goes down, stopping at a child that already has either
// flag.
void CObjectClass::MarkQueried() {
  flags |= kObjFlagQueried;
  for (auto& [childIndex, child] : children) {
    if ((child->flags & (kObjFlagHasCollision | kObjFlagQueried)) == 0) child->MarkQueried();
  }
}

// Climbs from the nearest ancestor and emplace never overwrites, so the nearest definition wins:
// if A and its child B both define a step event, a child of B gets B's.
void CObjectClass::InheritEvents() {
  for (const CObjectClass* a = parent; a != nullptr; a = a->parent) {
    for (const auto& [key, event] : a->events) events.emplace(key, event);  // keeps own entries
  }
}

namespace {

// With a handler for object 3 whose children are 7 and 8, and another handler for 8, key 7 gets
// the event of 3 while 8 and its descendants are left alone.
void AddCollisionEventToDescendants(CObjectClass* self, CEvent* event, CObjectClass* target) {
  for (auto& [childIndex, child] : target->children) {
    const int64_t key = Event_Key(kEventCollision, childIndex);
    if (self->events.count(key) != 0) continue;  // its own handler covers that subtree
    self->events[key] = event;
    AddCollisionEventToDescendants(self, event, child);
  }
}

}  // namespace

void CObjectClass::ResolveCollisionEvents() {
  if ((flags & kObjFlagCollisionsResolved) != 0) return;
  // Set first: a resolved parent is the only recursion, and chains are acyclic.
  flags |= kObjFlagCollisionsResolved;
  // The parent must be finished first, since its spread entries are copied at the end of this
  // method.
  if (parent != nullptr) parent->ResolveCollisionEvents();
  // Collected before spreading, because keys inserted during the loop over the map could be
  // visited by that same loop.
  std::vector<std::pair<CEvent*, CObjectClass*>> pairs;
  for (const auto& [key, event] : events) {
    if (Event_KeyType(key) != kEventCollision) continue;
    CObjectClass* target = Object_Lookup(Event_KeySubtype(key));
    if (target != nullptr && !target->children.empty()) pairs.emplace_back(event, target);
  }
  for (auto& [event, target] : pairs) AddCollisionEventToDescendants(this, event, target);
  // Picks up the handlers the parent gained by spreading, which did not exist when InheritEvents
  // ran; entries already present stay.
  if (parent != nullptr) {
    for (const auto& [key, event] : parent->events) {
      if (Event_KeyType(key) == kEventCollision && Object_Exists(Event_KeySubtype(key))) events.emplace(key, event);
    }
  }
}

// ===========================================================================
// The table
// ===========================================================================

void Object_InitTable() {
  DeleteAll();
  g_objectCount = 0;
  g_internalIndex = 0;
  g_anyManaged = false;
}

const std::vector<CObjectClass*>& Object_Table() { return g_table; }

// Accepts any number: negative, past the end and empty slots all give null, so a parentIndex of -1
// can be passed straight in.
CObjectClass* Object_Lookup(int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= g_table.size()) return nullptr;
  return g_table[static_cast<size_t>(index)];
}

bool Object_Exists(int32_t index) { return Object_Lookup(index) != nullptr; }

const char* Object_GetName(int32_t index) {
  const CObjectClass* c = Object_Lookup(index);
  if (c == nullptr) return "<undefined>";
  return c->hasName ? c->name.c_str() : nullptr;
}

// Searches in index order, so the lowest index wins among equal names; the internal object can be
// found too.
int32_t Object_FindByName(const char* name) {
  if (name == nullptr) return -1;
  for (CObjectClass* c : g_table) {
    if (c != nullptr && c->hasName && c->name == name) return c->index;
  }
  return -1;
}

void Object_CollectIndices(std::vector<int32_t>& out) {
  const size_t prefix = std::strlen(kInternalObjectPrefix);
  for (CObjectClass* c : g_table) {
    if (c == nullptr || !c->hasName) continue;
    if (c->name.compare(0, prefix, kInternalObjectPrefix) == 0) continue;
    out.push_back(c->index);
  }
}

int32_t Object_Count() { return g_objectCount; }
int32_t Object_InternalIndex() { return g_internalIndex; }
bool Object_AnyManaged() { return g_anyManaged; }
bool Object_Prepare() { return true; }

namespace {

// Links parents; false when some chain loops back on itself.
bool LinkParents() {
  for (CObjectClass* c : g_table) {
    if (c == nullptr) continue;
    // Skips -1 and values in the instance id range.
    if (c->parentIndex < 0 || c->parentIndex > kObjectIndexLimit) continue;
    CObjectClass* p = Object_Lookup(c->parentIndex);
    if (p == nullptr) continue;
    c->parent = p;
    p->children[c->index] = c;
  }
  // A loop would make every walk up the chain endless: refuse the file.
  for (CObjectClass* c : g_table) {
    if (c == nullptr) continue;
    size_t steps = 0;
    for (CObjectClass* a = c->parent; a != nullptr; a = a->parent) {
      // The step limit catches a class that leads into a loop without being part of it: in 1 to 3
      // to 4 to 3, the walk from 1 never meets 1 again.
      if (a == c || ++steps > g_table.size()) {
        g_pReleaseConsole->Output("Object %d has a parent chain that loops\n", c->index);
        return false;
      }
    }
  }
  const int64_t start = Timing_Time();
  // Every class inherits before any spreads, so inherited collision handlers are spread as well.
  for (CObjectClass* c : g_table) if (c != nullptr) c->InheritEvents();
  for (CObjectClass* c : g_table) if (c != nullptr) c->ResolveCollisionEvents();
  g_pReleaseConsole->Output("Collision Event time(microsecs)=%ld\n", static_cast<long>(Timing_Time() - start));
  return true;
}

}  // namespace

bool Object_Load(const uint8_t* body, uint32_t size, const uint8_t* image, uint32_t imageSize,
                 int32_t bytecodeVersion) {
  Object_InitTable();
  ByteReader r(body, size, image, imageSize);
  const uint32_t n = r.Count(4);
  // The limit keeps object indexes out of the range of instance ids.
  if (!r.Ok() || n > kObjectIndexLimit) {
    g_pReleaseConsole->Output("OBJT chunk is damaged\n");
    return false;
  }
  g_objectCount = static_cast<int32_t>(n);
  // The extra last slot is for the internal object; it stays null during linking, so no class can
  // become its child.
  g_table.assign(static_cast<size_t>(n) + 1, nullptr);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t offset = r.U32();
    // A zero offset is an index without an object: the slot stays null and later objects keep
    // their indexes.
    if (offset == 0) continue;
    ByteReader record = r.At(offset);
    auto* c = new CObjectClass(static_cast<int32_t>(i));
    // In the table before it is read, so Object_InitTable frees it if the record proves damaged.
    g_table[i] = c;
    const char* name = record.Has(4) ? record.TextAt(ReadU32(record.Here())) : nullptr;
    if (!record.Ok() || !record.Has(kRecordFixedBytes) || !c->LoadFromData(record, bytecodeVersion)) {
      g_pReleaseConsole->Output("OBJT record %u is damaged\n", i);
      Object_InitTable();
      return false;
    }
    if (name != nullptr && name[0] != '\0') {
      c->name = name;
      c->hasName = true;
    }
  }
  if (!LinkParents()) {
    Object_InitTable();
    return false;
  }
  // With 10 records, objects take 0 to 9, the internal object takes index 10 and the count becomes
  // 11.
  auto* internal = new CObjectClass(static_cast<int32_t>(n));
  internal->name = std::string(kInternalObjectPrefix) + std::to_string(n);
  internal->hasName = true;
  g_table[n] = internal;
  g_internalIndex = static_cast<int32_t>(n);
  g_objectCount = static_cast<int32_t>(n) + 1;
  return true;
}

void Object_FreeAll() {
  Object_InitTable();
}
