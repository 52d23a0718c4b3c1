// The object model's base record. Every script-visible object (structs, game
// instances, method values, weak references, array holders, the collector's
// containers and proxies, native classes of other subsystems) is a QZObjectBase:
// a member map from slot id to value cell, a prototype, a class name, class
// routines for named properties, the weak references pointing at it and the
// collector's bookkeeping. Values refer to objects with kind 6 (struct/method) or
// 11 (accessor). Objects are never freed by their users: the collector owns them
// (gc.h) and ends them through Release (main thread) or ThreadFree (collector
// thread).
//
// This module holds the fields, kinds and flags, the ten virtual slots, member
// storage and the member stores, prototype reads, allocation with per-kind
// recycling, release and destruction, the method-value and weak-reference records
// as far as the collector needs them, and the shared prototypes of plain structs.
// The layers above (method values, accessors, the object runtime) plug in through
// ObjectRuntimeHooks. Main thread only, except ThreadFree and what it calls.
#pragma once

#include <cstdint>

#include "core/hash_table.h"
#include "core/rvalue.h"

class CInstance;
class CScript;
class CWeakRef;
class QZObjectBase;
struct GCDeferredRelease;

// The `kind` field; the per-kind recycle lists are indexed by it.
enum ObjectKind : int32_t {
  kObjKindStruct = 0,             // plain struct; scripts' structs have class name "Object"
  kObjKindInstance = 1,           // CInstance
  kObjKindPropertyPair = 2,       // getter/setter pair made by "@@NewProperty@@"
  kObjKindMethod = 3,             // CScriptRef: method and function values
  kObjKindAccessor = 4,           // accessor object, class name "Property"
  kObjKindArrayHolder = 5,        // GCArrayThing
  kObjKindWeakRef = 6,            // CWeakRef, class name "WeakRef"
  kObjKindContainer = 7,          // GCObjectContainer and the collector proxies
  kObjKindSequence = 8,           // CSequence
  kObjKindSequenceInstance = 9,   // CSequenceInstance
  kObjKindSequenceTrack = 10,     // CSequenceBaseTrack and its tracks
  kObjKindAnimCurve = 11,         // CAnimCurve
  kObjKindAnimCurveChannel = 12,  // CAnimCurveChannel
  kObjKindCurvePoint = 13,        // CCurvePoint
  kObjKindKeyFrameStore = 14,     // CKeyFrameStore
  kObjKindKeyframe = 15,          // Keyframe
  kObjKindTrackKey = 16,          // CTrackKeyBase and its keys
  kObjKindTrackEvalNode = 18,     // TrackEvalNode
  kObjKindNineSliceData = 20,     // CNineSliceData
  kObjKindFilterHost = 21,        // FilterHost
  kObjKindEffectInstance = 22,    // EffectInstance
  kObjKindSkeletonSkin = 23,      // CSkeletonSkin
  kObjKindAudioBus = 26,          // AudioBusStruct
  kObjKindAudioEffect = 27,       // AudioEffectStruct and its effect structs
  kObjKindZipFile = 28,           // QZZipFile
  kObjKindEngineStruct = 29,      // prototypes and structs the engine makes for itself
};
// Number of object kinds (recycle-list heads); 17, 19, 24 and 25 are unassigned.
constexpr int kObjectKindCount = 30;

// Structs, property pairs and accessors are recycled: their memory waits in a
// per-kind list for the next allocation of the same kind.
inline bool ObjectKind_IsRecyclable(int32_t kind) {
  return kind == kObjKindStruct || kind == kObjKindPropertyPair || kind == kObjKindAccessor;
}

// Bits of QZObjectBase::flags.
constexpr int32_t kObjFlagExtensible = 0x1;        // members may be created
constexpr int32_t kObjFlagDisposed = 0x2;          // dispose method ran; cleared when found alive
constexpr int32_t kObjFlagConstructor = 0x4;       // method value of a constructor
constexpr int32_t kObjFlagClassNameFixed = 0x8;    // class name set once already
constexpr int32_t kObjFlagQueued = 0x10;           // queued for the collector's scan
constexpr int32_t kObjFlagRemembered = 0x20;       // in its own generation's remembered set
constexpr int32_t kObjFlagRememberedYounger = 0x40;  // in younger generations' remembered sets

// Member attribute bits in a member cell's flags word.
constexpr uint32_t kMemberEnumerable = 0x1;
constexpr uint32_t kMemberConfigurable = 0x2;
constexpr uint32_t kMemberWritable = 0x4;
// Members made by scripts carry all three; members the engine adds for itself are
// not enumerable.
constexpr uint32_t kMemberAttrOrdinary = 7;
constexpr uint32_t kMemberAttrEngine = 6;
// A member of a reused locals container that no call since its reuse has made:
// it holds unset and reads as absent. Any store or creation of it clears the bit.
constexpr uint32_t kMemberVacant = 0x100;

// Scope kind passed to the variable-name registry for member names (the registry
// ignores it for these lookups).
constexpr int32_t kMemberScopeKind = 0;

// A member cell that a member map of at most this many cells keeps when released
// with keep map (the interpreter's locals containers reuse it).
constexpr int32_t kKeptMemberMapCells = 8;

// Class routines for named properties: read an own member into result; delete a
// member (result a bool value); define a member (1 success, 2 x throw on refusal).
using GetPropertyHook = void (*)(QZObjectBase* object, RValue* result, const char* name);
using DeletePropertyHook = void (*)(QZObjectBase* object, RValue* result, const char* name, bool strict);
using DefinePropertyHook = int (*)(QZObjectBase* object, const char* name, RValue* value, bool throwOnRefusal);

// Accessor routines of native classes: read the member (index 0x80000000 = the
// whole value) into result, or write it.
using PropertyGetter = void (*)(QZObjectBase* self, RValue* result, int64_t index);
using PropertySetter = void (*)(QZObjectBase* self, const RValue* value, int64_t index);
// One row of a native class's accessor table; a null setter makes it read-only.
struct NativePropertyRow {
  const char* name;
  PropertyGetter getter;
  PropertySetter setter;
};

// The member map: slot id -> member cell, in the table's reduced form.
using MemberMap = CHashTable<CHashSlotKey, RValue*, CHashForm::Reduced>;

// The game's instance-variable count: the member hint of new structs and instances.
// Set when the game's variables are bound at load time.
extern int32_t g_InstanceVariableCount;

// Root of the class tree: slot 0 is the deleting destructor. Owned-pointer values
// (kRValueFlagOwnedPtr) release their object through it.
class CInstanceBase {
 public:
  virtual ~CInstanceBase() = default;
};

class QZObjectBase : public CInstanceBase {
 public:
  // Extensible, unregistered (gcSlot -1), kind 0, every pointer null. Derived
  // collector-visible classes register themselves (GC_RegisterObject).
  QZObjectBase(uint32_t memberHint, uint32_t defaultMemberKind);
  // Frees every member and the map, clears the weak references pointing here and
  // leaves the collector's table and remembered sets when still in them.
  ~QZObjectBase() override;
  QZObjectBase(const QZObjectBase&) = delete;
  QZObjectBase& operator=(const QZObjectBase&) = delete;

  // ---- virtual slots 1 to 9 (slot 0 is the destructor) ----
  // 1: the member cell for reading: own map, then the prototype chain; created on
  // this object when nobody has it. An accessor found is read through its getter
  // into a scratch value from the nursery.
  virtual RValue* GetSlotRef(int32_t slot);
  // 2: the object's own cell, created when absent.
  virtual RValue* GetOwnSlotRef(int32_t slot);
  // 3: marks the object in the current collection and queues what it refers to;
  // false when it was not marked now (generation filtered, or marked already).
  // Overrides call this first and queue their own references when it is true.
  virtual bool Mark(uint32_t* markBitmap, int32_t bitmapWords);
  // 4: stamps the object and sets its mark bit, once per collection.
  virtual void MarkSelf();
  // 5: MarkSelf on the prototype and on every member holding an object.
  virtual void MarkChildren();
  // 6: frees on the main thread: PreFree, every member, the map (kept when
  // keepMap and at most 8 cells). Recyclable kinds stay allocated for their
  // recycle list (Alloc clears the rest); every other class drops the prototype link and deletes itself.
  virtual void Free(bool keepMap);
  // 7: the same on the collector thread: string, array and owned-pointer payloads
  // go to the deferred record for the main thread; PreFree has already run.
  virtual void ThreadFree(bool keepMap, GCDeferredRelease* deferred);
  // 8: detaches the object from whatever refers to it natively; here: clears the
  // target of every weak reference pointing at it. Main thread.
  virtual void PreFree();
  // 9: the "@@Dispose@@" member when the game runs and it holds an object, else null.
  virtual RValue* GetDisposeMethod();

  // ---- allocation and release ----
  // A plain object of the given kind (structs 0, property pairs 2, accessors 4),
  // taken from the kind's recycle list when possible; registered and extensible.
  static QZObjectBase* Alloc(uint32_t memberHint, uint32_t defaultMemberKind, int32_t kind);
  // Ends the object on the main thread (collector or code that drops a scratch
  // object at once). Method values are deleted; recyclable kinds go to their
  // recycle list; every other kind is deleted through slot 6.
  void Release(bool keepMap);

  // ---- members ----
  RValue* GetOrCreateSlot(int32_t slot);
  // A new member cell for a slot the object is known not to hold (a struct
  // literal's distinct names): GetOrCreateSlot without the lookup. Null when
  // memory is out.
  RValue* CreateAbsentSlot(int32_t slot);
  // Before the first member of an object about to be given `count` members (a
  // struct literal): with two or more, the map starts at the eight cells the
  // second member would move it to, laid out the same, so the members
  // enumerate in the same order; exactly two take two inline cells that the
  // table keeps in that order (and moves out of when it cannot). Nothing once
  // the object has a map.
  void ReserveMembers(int32_t count);
  RValue* FindSlot(int32_t slot) const;
  RValue* GetOrCreateMember(const char* name);
  RValue* FindMember(const char* name) const;
  // The member exists and is not unset.
  bool HasMember(const char* name) const;

  // The stores: null (nothing stored) when the object is not extensible; else the
  // cell, its old counted payload released, the new value and attribute flags written.
  RValue* AddRValueAtSlot(int32_t slot, const RValue* value, uint32_t attributes = kMemberAttrOrdinary);
  RValue* AddIntAtSlot(int32_t slot, int32_t value, uint32_t attributes = kMemberAttrOrdinary);
  RValue* AddRealAtSlot(int32_t slot, double value, uint32_t attributes = kMemberAttrOrdinary);
  RValue* AddObjectAtSlot(int32_t slot, QZObjectBase* object, uint32_t attributes = kMemberAttrOrdinary);
  RValue* AddStringAtSlot(int32_t slot, const char* text, uint32_t attributes = kMemberAttrOrdinary);
  RValue* AddInt64AtSlot(int32_t slot, int64_t value, uint32_t attributes = kMemberAttrOrdinary);
  RValue* AddBoolAtSlot(int32_t slot, bool value, uint32_t attributes = kMemberAttrOrdinary);
  RValue* AddRefAtSlot(int32_t slot, int64_t reference, uint32_t attributes = kMemberAttrOrdinary);
  RValue* AddRValue(const char* name, const RValue* value, uint32_t attributes = kMemberAttrOrdinary);
  RValue* AddInt(const char* name, int32_t value, uint32_t attributes = kMemberAttrOrdinary);
  RValue* AddReal(const char* name, double value, uint32_t attributes = kMemberAttrOrdinary);
  RValue* AddObject(const char* name, QZObjectBase* object, uint32_t attributes = kMemberAttrOrdinary);
  RValue* AddString(const char* name, const char* text, uint32_t attributes = kMemberAttrOrdinary);
  RValue* AddInt64(const char* name, int64_t value, uint32_t attributes = kMemberAttrOrdinary);
  RValue* AddBool(const char* name, bool value, uint32_t attributes = kMemberAttrOrdinary);
  RValue* AddRef(const char* name, int64_t reference, uint32_t attributes = kMemberAttrOrdinary);
  RValue* AddPtr(const char* name, void* pointer, uint32_t attributes = kMemberAttrOrdinary);

  // Enters a weak reference pointing at this object (the list grows by one).
  void AddWeakRef(CWeakRef* weakRef);

  // Gives a native-backed object the extensible bit, its class name and the
  // native property hooks; on the first call for an empty holder builds the
  // shared prototype (kind 29, one accessor member per row, a root) and keeps it
  // there; then the holder's prototype becomes this object's prototype. A null
  // holder installs only the hooks and the class name.
  void SetupNativePrototype(QZObjectBase** prototypeHolder, const char* className, const char* prototypeClassName,
                            const NativePropertyRow* rows, int32_t rowCount);

  // ---- collector helpers ----
  // Queues the object for the current marking (gc.cpp): nothing when already
  // queued or marked, or (unless a root) when its generation is filtered out.
  void AddToScanList(bool root);
  // Frees every member: with no deferred record on the main thread (payload
  // released, cell to the pool's main-thread list), with one as the collector
  // thread does. The map stays, emptied, when keepMap and it has at most 8 cells.
  void ThreadFreeMembers(GCDeferredRelease* deferred, bool keepMap);

  // What the collector's walks read of every object (the sweep's tests, the
  // promotion walk, freeing the members) comes first, so that it shares the
  // object's first cache line.
  MemberMap* members = nullptr;         // slot -> member cell; null until the first member
  int32_t gcSlot = -1;                  // slot in the collector's object table; -1 unregistered
  int32_t generation = 0;               // collector generation 0..4
  uint32_t creationStamp = 0;           // collection number current at creation
  uint32_t markStamp = 0;               // collection number of the last marking
  int32_t flags = kObjFlagExtensible;   // kObjFlag* bits
  int32_t kind = kObjKindStruct;        // ObjectKind
  uint32_t weakRefCount = 0;
  uint32_t memberHint = 0;              // expected member count given at allocation
  CWeakRef** weakRefs = nullptr;        // weak references pointing at this object (weakRefCount entries)
  // Also in the first line: parking a freed struct on its recycle list then
  // writes no other line of it.
  QZObjectBase* recycleNext = nullptr;  // next object in the per-kind recycle list while parked there
  QZObjectBase* prototype = nullptr;
  QZObjectBase* outerLink = nullptr;    // a locals container's outer context
  const char* className = nullptr;      // static text
  GetPropertyHook getPropertyHook = nullptr;
  DeletePropertyHook deletePropertyHook = nullptr;
  DefinePropertyHook definePropertyHook = nullptr;
  uint32_t maxMemberHint = 0;           // largest memberHint across recycling
  uint32_t defaultMemberKind = kValueUnset;  // kind a newly created member cell starts with

 protected:
  // Stores after the extensible test: the cell with its old counted payload released.
  RValue* PrepareStore(int32_t slot);
};

// An instance is an object before anything else (QZObjectBase is its first
// base), so the two pointers convert with no offset, also where the
// instance's class is not in view.
inline CInstance* AsInstance(QZObjectBase* object) { return reinterpret_cast<CInstance*>(object); }
inline QZObjectBase* AsObject(CInstance* instance) { return reinterpret_cast<QZObjectBase*>(instance); }
inline const QZObjectBase* AsObject(const CInstance* instance) {
  return reinterpret_cast<const QZObjectBase*>(instance);
}

// Built-in routine: (result, self, other, argument count, arguments).
using BuiltinRoutine = void (*)(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
// Compiled script function: (self, other, result, argument count, argument pointers),
// returns the result.
using CompiledScriptFunction = RValue& (*)(CInstance* self, CInstance* other, RValue& result, int argc,
                                            RValue** args);
// Answers the instanceof test for a function object: 1 yes, 0 no, 2 no prototype.
using InstanceOfHook = int (*)(QZObjectBase* function, const RValue* value);
// Construction through "@@new@@": (result, method, other, argument count, arguments).
using ConstructHook = void (*)(RValue& result, QZObjectBase* method, CInstance* other, int argc, RValue* args);

// A method or function value (object kind 3). Never recycled: Release deletes it.
// Marking queues its context, bound self and static struct. Calling, binding and
// callability live in the method layer (method.h).
class CScriptRef : public QZObjectBase {
 public:
  // Registered, kind 3, both values unset, the shared "[[Method]]" prototype
  // (Method_GetPrototype).
  CScriptRef(uint32_t memberHint, uint32_t defaultMemberKind);
  ~CScriptRef() override;

  bool Mark(uint32_t* markBitmap, int32_t bitmapWords) override;
  void Free(bool keepMap) override;
  void ThreadFree(bool keepMap, GCDeferredRelease* deferred) override;

  CScript* script = nullptr;                   // script whose code unit the method runs
  BuiltinRoutine builtinRoutine = nullptr;
  CompiledScriptFunction compiledFunction = nullptr;
  RValue context;                              // captured context (unset initially)
  RValue boundSelf;                            // bound self; bound when it holds an object
  QZObjectBase* staticStruct = nullptr;        // prototype of objects that "new" makes with it
  InstanceOfHook instanceOfHook = nullptr;
  ConstructHook constructHook = nullptr;
  const char* name = nullptr;                  // script or extension function name
  int32_t extensionId = -1;                    // extension function called; -1 none
  int32_t builtinArgumentCount = -1;           // builtinRoutine's registered count; -1 any
};

// A weak reference (object kind 6): refers to its target without keeping it
// alive. The target lists it in its weakRefs and clears `target` when it is freed.
class CWeakRef : public QZObjectBase {
 public:
  CWeakRef();
  ~CWeakRef() override;

  // Leaves the old target's list (when another), then points at the new object.
  // Entering the new target's list is the caller's step (AddWeakRef).
  void SetTarget(QZObjectBase* object);

  void Free(bool keepMap) override;
  void ThreadFree(bool keepMap, GCDeferredRelease* deferred) override;
  void PreFree() override;

  QZObjectBase* target = nullptr;  // null once the target is gone
};

// Turns a newly made object value into a script struct: extensible, class name
// "Object", the ordinary property hooks and the shared "___struct___" prototype.
void Struct_InitGeneric(RValue* objectValue);
// A new prototype struct (class "[[Method]]", prototype the root "struct"
// prototype), kept alive as a root.
QZObjectBase* Struct_NewPrototype();
// The shared "___struct___" prototype, made on first use.
QZObjectBase* Struct_GetGenericPrototype();
// Forgets the shared prototypes this module made (collector shutdown: they die
// with the root container).
void Struct_ForgetSharedPrototypes();

// Deletes every object parked in the recycle lists. Shutdown.
void QZObjectBase_FreeRecycleLists();
// The head of a kind's recycle list (null when empty or the kind is out of range).
QZObjectBase* QZObjectBase_RecycleHead(int32_t kind);
// Puts a chain [head .. tail] (linked by recycleNext) in front of a kind's list.
void QZObjectBase_SpliceRecycleList(int32_t kind, QZObjectBase* head, QZObjectBase* tail);

// Wiring points for the layers above the object model. Each may be null; the
// model then goes without (noted per hook). Installed once at start-up.
struct ObjectRuntimeHooks {
  // The class routines of ordinary structs and native classes (the object
  // runtime's own-property read, delete and define).
  GetPropertyHook getProperty = nullptr;
  DeletePropertyHook deleteProperty = nullptr;
  DefinePropertyHook defineProperty = nullptr;
  // The root "struct" prototype, made on first use; without it new prototypes
  // have no prototype.
  QZObjectBase* (*rootPrototype)() = nullptr;
  // Makes `out` the native "toString" function object of the "___struct___"
  // prototype; without it the prototype has no "toString".
  void (*makeStructToString)(RValue* out) = nullptr;
  // Makes an accessor object (kind 4, class "Property"); without it native
  // prototypes get no accessor members.
  QZObjectBase* (*propertyCreate)(void* owner, PropertyGetter getter, PropertySetter setter) = nullptr;
  // Reads an accessor as a whole value into result; without it a prototype read
  // of an accessor gives undefined.
  void (*readAccessor)(QZObjectBase* self, QZObjectBase* accessor, RValue* result) = nullptr;
  // Gives a new weak reference its script face (the read-only "ref" member).
  void (*initWeakRef)(CWeakRef* weakRef) = nullptr;
};
void Object_SetRuntimeHooks(const ObjectRuntimeHooks& hooks);
const ObjectRuntimeHooks& Object_GetRuntimeHooks();
