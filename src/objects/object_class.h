// Object classes: the templates instances are made from. Each class carries its
// name, parent, default sprite, mask, depth and flags, its physics settings, its
// event table (own events plus, for every key it lacks, the nearest ancestor's)
// and two instance lists: the instances of exactly this class, and those of the
// class and every descendant.
//
// This module owns the object table (index to class), the OBJT chunk reader, the
// parent linking that refuses broken chains, event inheritance and the spreading
// of collision events to descendants. Event dispatch is event_dispatch.h.
// Callers: the data-file loader (Object_InitTable, Object_Load, Object_FreeAll),
// the event passes, instance creation and the collision queries. Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/byte_reader.h"

class CCode;
class CInstance;
class CObjectClass;

// ---------------------------------------------------------------------------
// Object flags (CObjectClass::flags)
// ---------------------------------------------------------------------------
constexpr uint32_t kObjFlagSolid = 0x01;
constexpr uint32_t kObjFlagVisible = 0x02;
constexpr uint32_t kObjFlagPersistent = 0x04;
constexpr uint32_t kObjFlagHasCollision = 0x08;   // has a collision event or is the target of one
constexpr uint32_t kObjFlagQueried = 0x20;        // a collision query named it or an ancestor
constexpr uint32_t kObjFlagCollisionsResolved = 0x40;
constexpr uint32_t kObjFlagManaged = 0x80;        // instances take part in the rollback session

// Parent indices above this are instance ids, never objects.
constexpr int32_t kObjectIndexLimit = 99999;
// The internal object's name starts with this, followed by its index.
constexpr const char kInternalObjectPrefix[] = "__QZInternalObject__";

// ---------------------------------------------------------------------------
// Event keys and events
// ---------------------------------------------------------------------------
constexpr int32_t kEventCreate = 0;
constexpr int32_t kEventDestroy = 1;
constexpr int32_t kEventAlarm = 2;
constexpr int32_t kEventStep = 3;
constexpr int32_t kEventCollision = 4;
constexpr int32_t kEventKeyboard = 5;
constexpr int32_t kEventMouse = 6;
constexpr int32_t kEventOther = 7;
constexpr int32_t kEventDraw = 8;
constexpr int32_t kEventKeyPress = 9;
constexpr int32_t kEventKeyRelease = 10;
constexpr int32_t kEventCleanUp = 12;
constexpr int32_t kEventGesture = 13;
constexpr int32_t kEventPreCreate = 14;

constexpr int32_t kStepNormal = 0;
constexpr int32_t kStepBegin = 1;
constexpr int32_t kStepEnd = 2;

// The type in the high 32 bits, the subtype sign-extended into the low bits
// (a negative subtype therefore fills the high bits too; no event table holds one).
constexpr int64_t Event_Key(int32_t type, int32_t subtype) {
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(type)) << 32) |
                              static_cast<uint64_t>(static_cast<int64_t>(subtype)));
}
constexpr int32_t Event_KeyType(int64_t key) { return static_cast<int32_t>(static_cast<uint64_t>(key) >> 32); }
constexpr int32_t Event_KeySubtype(int64_t key) { return static_cast<int32_t>(key); }

// One event's code as loaded; shared by every class that inherits it.
struct CEvent {
  CCode* code = nullptr;  // owned; null when the event has no code
  uint32_t owner = 0;     // index of the class that defined it
};

// ---------------------------------------------------------------------------
// Instance lists
// ---------------------------------------------------------------------------

// A doubly linked list of instances (not owned). A node removed while a walk
// is on the list keeps its place with a null instance until the last walk ends,
// so a walk never follows a freed node.
class InstanceList {
 public:
  struct Node {
    Node* next = nullptr;
    Node* previous = nullptr;
    CInstance* instance = nullptr;  // null: removed during a walk
  };
  InstanceList() = default;
  ~InstanceList() { Clear(); }
  InstanceList(const InstanceList&) = delete;
  InstanceList& operator=(const InstanceList&) = delete;

  void Append(CInstance* instance);
  // Unlinks the first node holding the instance; false when none does.
  bool Remove(CInstance* instance);
  void Clear();
  int32_t Count() const { return m_count; }
  Node* First() const { return m_first; }
  bool Contains(const CInstance* instance) const;

  // Walks hold the list: removals during them are deferred.
  void BeginWalk() { ++m_walks; }
  void EndWalk();

 private:
  void Unlink(Node* node);

  Node* m_first = nullptr;
  Node* m_last = nullptr;
  int32_t m_count = 0;        // instances listed (removed nodes not counted)
  int32_t m_walks = 0;        // walks in progress
  int32_t m_deadNodes = 0;    // nodes emptied during a walk, unlinked when it ends
};

// Visits each instance of a list from first to last, holding the list so that
// removals during the visit are safe; a node appended during the walk is visited
// too (callers skip it by its creation stamp).
template <typename Visit>
void InstanceList_Walk(InstanceList& list, Visit&& visit) {
  list.BeginWalk();
  for (InstanceList::Node* node = list.First(); node != nullptr; node = node->next) {
    if (node->instance != nullptr) visit(node->instance);
  }
  list.EndWalk();
}

// ---------------------------------------------------------------------------
// The class
// ---------------------------------------------------------------------------
class CObjectClass {
 public:
  explicit CObjectClass(int32_t objectIndex);
  ~CObjectClass();
  CObjectClass(const CObjectClass&) = delete;
  CObjectClass& operator=(const CObjectClass&) = delete;

  // Reads one OBJT record (the reader is over the whole image at the record).
  // False when the record leads outside the image.
  bool LoadFromData(ByteReader record, int32_t bytecodeVersion);

  CEvent* GetEvent(int32_t type, int32_t subtype) const;
  bool HasEvent(int32_t type, int32_t subtype) const { return GetEvent(type, subtype) != nullptr; }

  void AddInstance(CInstance* instance);
  void RemoveInstance(CInstance* instance);
  // True when `ancestorIndex` is a strict ancestor of the class.
  bool HasAncestor(int32_t ancestorIndex) const;
  void MarkQueried();

  void InheritEvents();
  void ResolveCollisionEvents();

  std::string name;                       // empty: none
  bool hasName = false;
  CObjectClass* parent = nullptr;
  std::map<int32_t, CObjectClass*> children;   // direct children by index
  std::map<int64_t, CEvent*> events;           // own and inherited, by event key
  std::vector<CEvent*> ownEvents;              // the events this class defined (owned)

  // Physics settings (kept for the physics world).
  bool usesPhysics = false, sensor = false, awake = true, kinematic = false;
  int32_t collisionShape = 0;  // 0 circle, 1 box, 2 polygon
  int32_t collisionGroup = 0;
  float density = 0.0f, restitution = 0.0f, linearDamping = 0.0f, angularDamping = 0.0f;
  float physicsFriction = 0.2f;
  std::vector<float> shapePoints;  // x, y pairs
  bool hasPhysicsBlock = false;

  InstanceList ownInstances;  // instances whose object is exactly this class
  InstanceList allInstances;  // this class's and every descendant's

  uint32_t flags = kObjFlagVisible;
  int32_t spriteIndex = -1;
  int32_t depth = 0;
  int32_t parentIndex = -1;
  int32_t maskIndex = -1;
  int32_t index;
};

// ---------------------------------------------------------------------------
// The object table
// ---------------------------------------------------------------------------

void Object_InitTable();
// OBJT reader. False when the chunk is damaged: a record outside the image, or
// a parent chain that loops (it would never end while inheriting).
bool Object_Load(const uint8_t* body, uint32_t size, const uint8_t* image, uint32_t imageSize,
                 int32_t bytecodeVersion);
bool Object_Prepare();
void Object_FreeAll();

CObjectClass* Object_Lookup(int32_t index);
bool Object_Exists(int32_t index);
// The name; "<undefined>" for an unknown index; null for a class without one.
const char* Object_GetName(int32_t index);
int32_t Object_FindByName(const char* name);
void Object_CollectIndices(std::vector<int32_t>& out);
// Indices in use, the internal object included.
int32_t Object_Count();
int32_t Object_InternalIndex();
// True once some record's managed word was set.
bool Object_AnyManaged();
// Walks every class in table order.
template <typename Visit>
void Object_ForEach(Visit&& visit);

// ---- internal: the table itself, for Object_ForEach ----
const std::vector<CObjectClass*>& Object_Table();

template <typename Visit>
void Object_ForEach(Visit&& visit) {
  for (CObjectClass* c : Object_Table()) {
    if (c != nullptr) visit(c);
  }
}
