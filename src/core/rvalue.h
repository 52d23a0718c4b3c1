// RValue: the one dynamic value of the scripting language. Every script variable,
// struct member, array element, built-in argument and result, interpreter stack
// slot and compiled local holds one. This module owns the value layout, the value
// kinds and kind sets, the reference-counted string record behind string values,
// and the rules for creating, copying, assigning and releasing values and for
// writing them to and reading them from binary buffers. Arrays (array.h), objects
// (object.h) and the collector (gc.h) are reached through small seams; text forms
// and conversions live elsewhere.
//
// Ownership: a string value shares its RefCountedString with every copy and the
// record dies with its last reference. An array value shares its RefCountedArray,
// whose holder belongs to the collector; struct, method and accessor values point
// at collected objects and hold no count. A ptr value owns its object only when
// kRValueFlagOwnedPtr is set.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/ref_kind.h"

class QZObjectBase;
class CScriptRef;
class IBuffer;
struct RefCountedArray;

// Value kinds: the low 24 bits of the kind word.
enum RValueKind : uint32_t {
  kValueNumber = 0,     // double
  kValueString = 1,     // RefCountedString* (may be null)
  kValueArray = 2,      // RefCountedArray* (may be null)
  kValuePtr = 3,        // raw pointer
  kValueVec3 = 4,       // kind number only: nothing acts on it
  kValueUndefined = 5,  // payload 0
  kValueStruct = 6,     // QZObjectBase* (may be null); "method" when a CScriptRef
  kValueInt32 = 7,      // int32 in the low 4 bytes
  kValueVec4 = 8,       // kind number only
  kValueVec44 = 9,      // kind number only
  kValueInt64 = 10,     // int64
  kValueAccessor = 11,  // QZObjectBase* of an accessor
  kValueNull = 12,      // payload 0
  kValueBool = 13,      // stored as the double 0.0 or 1.0
  kValueIterator = 14,  // kind number only
  kValueRef = 15,       // typed reference: kind id << 32 | index
  kValueUnset = 0xFFFFFF,
};

// Kind tests mask the kind word with this; the high byte is 0 in ordinary values
// (ds containers mark nested maps and lists in bits 31 and 30).
constexpr uint32_t kKindWordMask = 0xFFFFFF;
// Highest kind number that carries a meaning (and that the binary form accepts).
constexpr uint32_t kValueKindLast = kValueRef;

// Kind sets, tested as (1 << (kind word & 31)) & set.
// Counted kinds (string, array, struct): only these add a reference on copy and
// release on overwrite.
constexpr uint32_t kKindSetCounted = 0x46;
// Array, struct and accessor: overwriting one with undefined tells the collector
// that the object lost a reference.
constexpr uint32_t kKindSetObjectLike = 0x844;
// Number, int32, int64 and bool; meaningful only for kinds up to 13.
constexpr uint32_t kKindSetNumeric = 0x2481;

// Flags word: a kind-3 value owns its object and deletes it on release.
constexpr uint32_t kRValueFlagOwnedPtr = 0x8;

inline bool RValue_KindInSet(uint32_t kindWord, uint32_t set) {
  return ((1u << (kindWord & 31)) & set) != 0;
}

// The record behind a string value. The text is never changed once the record is
// shared: concatenation and repetition build new records.
struct RefCountedString {
  // Bit of `length` that marks static text (program constants or the loaded data
  // file): it is never freed.
  static constexpr uint32_t kStaticBit = 0x80000000u;
  // The byte length without the static bit.
  static constexpr uint32_t kLengthMask = 0x7FFFFFFFu;

  const char* text;                // NUL-terminated UTF-8; may be null
  std::atomic<int32_t> refCount;   // values sharing the record; workers touch it too
  uint32_t length;                 // byte length, kStaticBit set for static text

  // A record holding a heap copy of `count` bytes of `source` (plus a NUL), count 1.
  // A null source gives a record with null text and length 0.
  static RefCountedString* NewCopy(const char* source, size_t count);
  // A record of count 1 whose `count` bytes of text (terminated) follow it in
  // the same block, for the caller to fill; null when memory runs out (the
  // memory manager reports it). Every record with heap text is made here.
  static RefCountedString* NewText(size_t count);
  // A record pointing at NUL-terminated static text (not copied), count 1.
  static RefCountedString* NewStatic(const char* text);

  // Where NewCopy puts the text: right after the record, in the same block.
  char* InlineText() { return reinterpret_cast<char*>(this + 1); }
  const char* InlineText() const { return reinterpret_cast<const char*>(this + 1); }

  // The byte length of the text (the static bit masked off).
  uint32_t Length() const { return length & kLengthMask; }
  bool IsStatic() const { return (length & kStaticBit) != 0; }

  // A count from this up never changes: the record stays for the rest of the
  // run, and its copies and releases skip the atomic operations. No count of
  // references reaches it. Only interned texts are made so (the interpreter's
  // records of its string tables), each text once: two such records at
  // different addresses hold different texts, which equality tests rely on.
  static constexpr int32_t kImmortalCount = 1 << 30;
  bool IsImmortal() const { return refCount.load(std::memory_order_relaxed) >= kImmortalCount; }
  void MakeImmortal() { refCount.store(kImmortalCount, std::memory_order_relaxed); }

  // Adds a reference; takes no lock.
  void AddRef() {
    if (!IsImmortal()) refCount.fetch_add(1, std::memory_order_relaxed);
  }
  // Drops a reference (one atomic decrement); at zero the text (unless static)
  // and the record are freed.
  void Release() {
    if (IsImmortal()) return;
    // The count is atomic: the release that takes it to zero is the only one
    // left holding the record, so it frees it without a lock (the pools lock
    // for themselves).
    if (refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) Free();
  }

  // An uninitialised record; the factories above make the shared ones, callers
  // may build a short-lived static record on the stack.
  RefCountedString() = default;
  // Frees the text unless static and clears text and length.
  ~RefCountedString();

 private:
  // Frees the record whose last reference went.
  void Free();
};
static_assert(sizeof(RefCountedString) == 16, "record layout: text, count, length");

static_assert(offsetof(RefCountedString, refCount) == 8);
static_assert(offsetof(RefCountedString, length) == 12);

// Whether two records are known to hold different texts without a read of
// either: two interned ones (RefCountedString::kImmortalCount) apart.
inline bool RefCountedString_KnownApart(const RefCountedString* a, const RefCountedString* b) {
  return a != b && a != nullptr && b != nullptr && a->IsImmortal() && b->IsImmortal();
}

// The dynamic value: 16 bytes, copied by value. A zero-filled RValue is the number 0.
struct RValue {
  union {
    double real;              // number, bool
    int32_t i32;              // int32 (low 4 bytes)
    int64_t i64;              // int64, typed reference
    RefCountedString* str;    // string
    RefCountedArray* arr;     // array
    void* ptr;                // ptr
    QZObjectBase* obj;        // struct, method, accessor
  };
  uint32_t flags;  // attribute bits: kRValueFlagOwnedPtr, member attributes, array pointer stamp
  uint32_t kind;   // low 24 bits the value kind; high byte 0 except for ds container marks
};

// Whether releasing the value deletes its object. Only a plain kind-3 word
// counts: a value marked as a container (a mark in the kind word's top byte)
// keeps the mark's generation in its flags, and an element pointer handed out
// for a write keeps a stamp there, either of which may have the owned bit set.
inline bool RValue_OwnsPointer(const RValue* value) {
  return value->kind == kValuePtr && (value->flags & kRValueFlagOwnedPtr) != 0;
}
static_assert(sizeof(RValue) == 16, "values are 16 bytes");
static_assert(offsetof(RValue, flags) == 8);
static_assert(offsetof(RValue, kind) == 12);

// The shared empty text.
extern const char String_Empty[1];

// A new undefined value (payload 0, no flags).
inline RValue RValue_Undefined() {
  RValue v{};
  v.kind = kValueUndefined;
  return v;
}

// ---- Construction: payload and kind only; flags unchanged, nothing released ----
void RValue_FromReal(RValue* value, double d);
void RValue_FromIntAsReal(RValue* value, int32_t i);
void RValue_FromInt32(RValue* value, int32_t i);
void RValue_FromInt64(RValue* value, int64_t i);
void RValue_FromBool(RValue* value, bool b);
void RValue_MakeUnset(RValue* value);
// Undefined (payload 0, no flags), for storage that holds nothing yet.
inline void RValue_MakeUndefined(RValue* value) { *value = RValue_Undefined(); }
// A typed reference from a compiled asset constant (type in the top byte, index in
// the low 24 bits).
void RValue_FromAssetConstant(RValue* value, int32_t constant);
// A new empty struct (kind 0 object) / a new empty method object.
void RValue_NewStruct(RValue* value);
void RValue_NewMethodObject(RValue* value);
// Destroys a released method object, keeping its block for the next method
// value; false (nothing done) off the main thread.
bool RValue_ParkMethodObject(CScriptRef* method);
// Frees the kept blocks.
void RValue_FreeSpareMethodBlocks();
// Copies flags, kind word and payload and adds a reference as RValue_CopyRef does.
void RValue_CopyConstruct(RValue* dst, const RValue* src);
// A new record with a heap copy of the text, count 1 (null text gives null text).
void RValue_CreateString(RValue* value, const char* text);
// A new record pointing at static text without copying; its text is never freed.
void RValue_SetStaticString(RValue* value, const char* text);

// ---- Assignment: the old counted payload is released first ----
void RValue_SetUndefined(RValue* value);
void RValue_SetReal(RValue* value, double d);
void RValue_SetRealFromInt(RValue* value, int32_t i);
void RValue_SetInt64(RValue* value, int64_t i);
void RValue_SetBool(RValue* value, bool b);
// Kind 6, then the write barrier with the owner-context top as container.
void RValue_SetObject(RValue* value, QZObjectBase* object);
void RValue_SetString(RValue* value, const char* text);
// Flags 0, kind 1, a new record copied from `record` (built-in variables whose
// text is static). The copy holds one reference of its own.
void RValue_SetStringRecordCopy(RValue* value, const RefCountedString* record);
// The general assignment: releases what dst held, adds a reference to what src
// holds, tells the collector about objects overwritten by undefined.
void RValue_Assign(RValue* dst, const RValue* src);
inline void RValue_AssignCopy(RValue* dst, const RValue* src) { RValue_Assign(dst, src); }

// ---- Copy and release ----
// Copies the payload of a counted value into dst and adds its reference; other
// kinds copy nothing (their callers copy the payload themselves).
void RValue_CopyRef(RValue* dst, const RValue* src);
// The entries compiled code, the interpreter and the wallpaper link call.
inline void RValue_CopyRefCompiled(RValue* dst, const RValue* src) { RValue_CopyRef(dst, src); }
inline void RValue_CopyRefVM(RValue* dst, const RValue* src) { RValue_CopyRef(dst, src); }
inline void RValue_CopyRefPayload(RValue* dst, const RValue* src) { RValue_CopyRef(dst, src); }
// Releases what the value holds; the kind word is left to the caller.
void RValue_Free(RValue* value);
// Mostly the value is a number, tested here rather than in a call.
inline void RValue_FreeIfCounted(RValue* value) {
  if (RValue_KindInSet(value->kind, kKindSetCounted)) [[unlikely]] RValue_Free(value);
}

// ---- Names and lookups ----
// The value kind: the kind word AND 0xFFFFFF.
inline int32_t RValue_GetKind(const RValue* value) { return static_cast<int32_t>(value->kind & kKindWordMask); }
// "number", "string", ... "method" for a struct holding a method object; "unknown"
// for the unset kind and any kind word outside the table.
const char* RValue_KindName(const RValue* value);
// The text of a string value with text, else String_Empty.
const char* RValue_GetStringOrEmpty(const RValue* value);

// ---- Binary form ----
// Deepest array nesting the binary form writes or reads; deeper input is refused
// so that self-containing arrays and hostile saves cannot exhaust the stack.
constexpr int kValueMaxNestingDepth = 64;
// Writes the kind word and payload through the buffer's typed writes. False when a
// write failed, or for an array nested beyond kValueMaxNestingDepth or a kind word
// the reader refuses (either written as undefined).
bool RValue_WriteToBuffer(const RValue* value, IBuffer* buffer);
// Reads one value into `value` (its old payload is not released). On malformed
// input (truncated, a string without its terminator, kind word outside 0..15
// other than unset, array count larger
// than the remaining bytes, nesting too deep) the value becomes undefined, nothing
// is allocated, and the result is false.
bool RValue_ReadFromBuffer(RValue* value, IBuffer* buffer);
