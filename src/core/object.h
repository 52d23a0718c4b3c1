// The object model's base record. Every script-visible object (structs, game
// instances, method values, weak references, array holders, the collector's
// containers and proxies, native classes of other subsystems) is a QZObjectBase:
// a member map from slot to value cell, a prototype, a class name, class routines
// for named properties, the weak references pointing at it and the collector's
// bookkeeping. Values refer to objects with kind 6 (struct/method) or 11
// (accessor). Objects are never freed by their users: the collector owns them.
//
// This module holds the fields, the object kinds and flags, allocation of plain
// structs and the method-value record (CScriptRef). Member storage, prototypes,
// registration in the collector's object table, recycling and the marking and
// freeing routines are added by the object model and the collector.
#pragma once

#include <cstdint>

#include "core/rvalue.h"

class CInstance;
class CScript;
class CWeakRef;
class QZObjectBase;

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

// Bits of QZObjectBase::flags.
constexpr int32_t kObjFlagExtensible = 0x1;        // members may be created
constexpr int32_t kObjFlagDisposed = 0x2;          // dispose method ran; cleared when found alive
constexpr int32_t kObjFlagConstructor = 0x4;       // method value of a constructor
constexpr int32_t kObjFlagClassNameFixed = 0x8;    // class name set once already
constexpr int32_t kObjFlagQueued = 0x10;           // queued for the collector's scan
constexpr int32_t kObjFlagRemembered = 0x20;       // in its own generation's remembered set
constexpr int32_t kObjFlagRememberedYounger = 0x40;  // in younger generations' remembered sets

// Class routines for named properties: read an own member into result; delete a
// member (result a bool value); define a member (1 success, 2 x throw on refusal).
using GetPropertyHook = void (*)(QZObjectBase* object, RValue* result, const char* name);
using DeletePropertyHook = void (*)(QZObjectBase* object, RValue* result, const char* name, bool strict);
using DefinePropertyHook = int (*)(QZObjectBase* object, const char* name, RValue* value, bool throwOnRefusal);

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
  // Extensible, unregistered (gcSlot -1), kind 0, every pointer null.
  QZObjectBase(uint32_t memberHint, uint32_t defaultMemberKind);
  ~QZObjectBase() override;
  QZObjectBase(const QZObjectBase&) = delete;
  QZObjectBase& operator=(const QZObjectBase&) = delete;

  // A new plain object of the given kind (structs 0, property pairs 2, accessors 4),
  // extensible.
  static QZObjectBase* Alloc(uint32_t memberHint, uint32_t defaultMemberKind, int32_t kind);

  void* members = nullptr;             // slot-keyed member map of value cells; null until the first member
  QZObjectBase* recycleNext = nullptr;  // next object in the per-kind recycle list while parked there
  QZObjectBase* outerLink = nullptr;    // previous object in the recycle list, or a locals container's outer context
  QZObjectBase* prototype = nullptr;
  const char* className = nullptr;      // static text
  GetPropertyHook getPropertyHook = nullptr;
  DeletePropertyHook deletePropertyHook = nullptr;
  DefinePropertyHook definePropertyHook = nullptr;
  CWeakRef** weakRefs = nullptr;        // weak references pointing at this object (weakRefCount entries)
  uint32_t weakRefCount = 0;
  uint32_t memberHint = 0;              // expected member count given at allocation
  int32_t flags = kObjFlagExtensible;   // kObjFlag* bits
  uint32_t maxMemberHint = 0;           // largest memberHint across recycling
  uint32_t markStamp = 0;               // collection number of the last marking
  int32_t generation = 0;               // collector generation 0..4
  uint32_t creationStamp = 0;           // collection number current at creation
  int32_t gcSlot = -1;                  // slot in the collector's object table; -1 unregistered
  int32_t kind = kObjKindStruct;        // ObjectKind
  uint32_t defaultMemberKind = kValueUnset;  // kind a newly created member cell starts with
};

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

// A method or function value (object kind 3). Never recycled.
class CScriptRef : public QZObjectBase {
 public:
  CScriptRef(uint32_t memberHint, uint32_t defaultMemberKind);
  ~CScriptRef() override;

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
};
