// Dynamic values: string records, construction, assignment, copy, release, kind
// names and the binary form.
#include "core/rvalue.h"

#include <cstring>
#include <new>

#include "base/thread_check.h"
#include "core/array.h"
#include "core/gc.h"
#include "core/memory_manager.h"
#include "core/object.h"
#include "corelib/buffer.h"

const char String_Empty[1] = {'\0'};

// ===================================================================== strings

RefCountedString* RefCountedString::NewText(size_t count) {
  // Record and text in one block: one allocation and one free per string.
  void* block = MEM_ALLOC(sizeof(RefCountedString) + count + 1, false);
  if (block == nullptr) return nullptr;
  auto* record = new (block) RefCountedString();
  record->refCount.store(1, std::memory_order_relaxed);
  record->text = record->InlineText();
  record->length = static_cast<uint32_t>(count) & kLengthMask;
  record->InlineText()[count] = '\0';
  return record;
}

RefCountedString* RefCountedString::NewCopy(const char* source, size_t count) {
  if (source != nullptr) {
    if (RefCountedString* record = NewText(count)) {
      std::memcpy(record->InlineText(), source, count);
      return record;
    }
  }
  // No text, or no memory for it (already reported): a record without text.
  RefCountedString* record = new RefCountedString();
  record->refCount.store(1, std::memory_order_relaxed);
  record->text = nullptr;
  record->length = 0;
  return record;
}

RefCountedString* RefCountedString::NewStatic(const char* text) {
  RefCountedString* record = new RefCountedString();
  record->refCount.store(1, std::memory_order_relaxed);
  record->text = text;
  record->length = text != nullptr ? (static_cast<uint32_t>(std::strlen(text)) & kLengthMask) | kStaticBit : 0;
  return record;
}

RefCountedString::~RefCountedString() {
  if (text != nullptr && !IsStatic() && text != InlineText()) MEM_FREE(const_cast<char*>(text));
  text = nullptr;
  length = 0;
}

void RefCountedString::Free() {
  // Heap text always sits in the record's own block (NewText); a record of
  // static text or none was made by new.
  if (!IsStatic() && text != nullptr && text == InlineText()) {
    this->~RefCountedString();
    MEM_FREE(this);
    return;
  }
  delete this;
}

// ================================================================ construction

void RValue_FromReal(RValue* value, double d) {
  value->real = d;
  value->kind = kValueNumber;
}

void RValue_FromIntAsReal(RValue* value, int32_t i) { RValue_FromReal(value, static_cast<double>(i)); }

void RValue_FromInt32(RValue* value, int32_t i) {
  value->i64 = 0;
  value->i32 = i;
  value->kind = kValueInt32;
}

void RValue_FromInt64(RValue* value, int64_t i) {
  value->i64 = i;
  value->kind = kValueInt64;
}

void RValue_FromBool(RValue* value, bool b) {
  value->real = b ? 1.0 : 0.0;
  value->kind = kValueBool;
}

void RValue_MakeUnset(RValue* value) {
  value->i64 = 0;
  value->kind = kValueUnset;
}

void RValue_FromAssetConstant(RValue* value, int32_t constant) {
  const uint32_t bits = static_cast<uint32_t>(constant);
  const int32_t refKind = RefKind_FromAssetType(static_cast<int32_t>(bits >> 24));
  value->i64 = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(refKind)) << 32) |
                                    (bits & 0xFFFFFFu));
  value->kind = kValueRef;
}

void RValue_NewStruct(RValue* value) {
  value->obj = QZObjectBase::Alloc(static_cast<uint32_t>(g_InstanceVariableCount), kValueUnset, kObjKindStruct);
  value->kind = kValueStruct;
}

namespace {

// The blocks of method objects released on the main thread, kept for the next
// method values as the recycle lists keep structs: a program that binds a
// method to each struct it makes frees and makes them at the same rate, and
// the memory manager's round trip was a large share of making one. Most
// recently freed first, linked through each block's first word.
struct SpareMethodBlock {
  SpareMethodBlock* next;
};
static_assert(sizeof(SpareMethodBlock) <= sizeof(CScriptRef), "a method's block holds the link");
SpareMethodBlock* g_spareMethodBlocks = nullptr;

}  // namespace

void RValue_NewMethodObject(RValue* value) {
  SpareMethodBlock* spare = g_spareMethodBlocks;
  if (spare != nullptr && Thread_IsMain()) {
    g_spareMethodBlocks = spare->next;
    value->obj = new (static_cast<void*>(spare)) CScriptRef(0, kValueUnset);
  } else {
    value->obj = new CScriptRef(0, kValueUnset);
  }
  value->kind = kValueStruct;
}

bool RValue_ParkMethodObject(CScriptRef* method) {
  if (!Thread_IsMain()) return false;
  method->~CScriptRef();
  auto* spare = new (static_cast<void*>(method)) SpareMethodBlock{g_spareMethodBlocks};
  g_spareMethodBlocks = spare;
  return true;
}

void RValue_FreeSpareMethodBlocks() {
  while (g_spareMethodBlocks != nullptr) {
    SpareMethodBlock* spare = g_spareMethodBlocks;
    g_spareMethodBlocks = spare->next;
    ::operator delete(static_cast<void*>(spare));
  }
}

namespace {

// The reference a copy of src takes (a text's count, an array's copy-on-write
// count, the collector told of a struct), leaving the copy itself alone.
void TakeRef(const RValue* src) {
  switch (src->kind & kKindWordMask) {
    case kValueString:
      if (src->str != nullptr) src->str->AddRef();
      break;
    case kValueArray: {
      RefCountedArray* array = src->arr;
      if (array == nullptr) break;
      if (g_ArrayCopyOnWrite) {
        ++array->refCount;
        if (array->ownerToken == 0) array->ownerToken = g_ArrayOwnerToken;
      }
      GC_WriteBarrier(GC_GetContextTop(), array->owner);
      break;
    }
    case kValueStruct:
      if (src->obj != nullptr) GC_WriteBarrier(GC_GetContextTop(), src->obj);
      break;
    default:
      break;
  }
}

}  // namespace

void RValue_CopyConstruct(RValue* dst, const RValue* src) {
  // The value goes across in one 16-byte move: most copies are read back
  // whole at once (pushed onto the interpreter's stack), and a whole read
  // of a value written in narrower pieces waits for all of them to land.
  std::memmove(dst, src, sizeof(RValue));
  TakeRef(src);
}

void RValue_CreateString(RValue* value, const char* text) {
  value->str = RefCountedString::NewCopy(text, text != nullptr ? std::strlen(text) : 0);
  value->kind = kValueString;
}

void RValue_SetStaticString(RValue* value, const char* text) {
  value->str = RefCountedString::NewStatic(text);
  value->kind = kValueString;
}

// ================================================================== assignment

void RValue_SetReal(RValue* value, double d) {
  RValue_FreeIfCounted(value);
  RValue_FromReal(value, d);
}

void RValue_SetRealFromInt(RValue* value, int32_t i) {
  RValue_FreeIfCounted(value);
  RValue_FromIntAsReal(value, i);
}

void RValue_SetInt64(RValue* value, int64_t i) {
  RValue_FreeIfCounted(value);
  RValue_FromInt64(value, i);
}

void RValue_SetBool(RValue* value, bool b) {
  RValue_FreeIfCounted(value);
  RValue_FromBool(value, b);
}

void RValue_SetObject(RValue* value, QZObjectBase* object) {
  RValue_FreeIfCounted(value);
  value->obj = object;
  value->kind = kValueStruct;
  GC_WriteBarrier(GC_GetContextTop(), object);
}

void RValue_SetString(RValue* value, const char* text) {
  RValue_FreeIfCounted(value);
  value->i64 = 0;
  value->kind = kValueUndefined;
  RValue_CreateString(value, text);
}

void RValue_SetStringRecordCopy(RValue* value, const RefCountedString* record) {
  // Read the source before releasing: it may be the record the value holds.
  RefCountedString* copy = nullptr;
  if (record != nullptr) {
    // The copy is held by this value alone, so it starts with one reference; text
    // that is not static is copied so that the two records never free it twice.
    copy = record->IsStatic() ? RefCountedString::NewStatic(record->text)
                              : RefCountedString::NewCopy(record->text, record->Length());
    if (record->IsStatic()) copy->length = record->length;
  }
  RValue_FreeIfCounted(value);
  value->flags = 0;
  value->kind = kValueString;
  value->str = copy;
}

void RValue_Assign(RValue* dst, const RValue* src) {
  if (dst == src) return;
  // src may live inside what dst releases (an element of dst's own array).
  const RValue saved = *src;
  const uint32_t oldKind = dst->kind;
  if (RValue_KindInSet(oldKind, kKindSetCounted)) RValue_Free(dst);
  const RValue old = *dst;  // payload after the release: arrays and objects keep theirs
  dst->flags = saved.flags;
  dst->kind = saved.kind;
  if (RValue_KindInSet(saved.kind, kKindSetCounted)) {
    RValue_CopyRef(dst, &saved);
    return;
  }
  if ((saved.kind & kKindWordMask) == kValueUndefined) {
    if ((oldKind & kKindWordMask) == kValueArray) {
      if (old.arr != nullptr) GC_NoteUnreferenced(old.arr->owner);
    } else if (RValue_KindInSet(oldKind, kKindSetObjectLike) && old.obj != nullptr) {
      GC_NoteUnreferenced(old.obj);
    }
  }
  dst->i64 = saved.i64;
}

// ============================================================ copy and release

void RValue_CopyRef(RValue* dst, const RValue* src) {
  switch (src->kind & kKindWordMask) {
    case kValueString:
    case kValueArray:
    case kValueStruct:
      dst->i64 = src->i64;
      TakeRef(src);
      break;
    default:
      break;
  }
}

void RValue_Free(RValue* value) {
  switch (value->kind & kKindWordMask) {
    case kValueString:
      if (value->str != nullptr) value->str->Release();
      value->str = nullptr;
      break;
    case kValueArray:
      // The array belongs to its holder; a value only steers copy-on-write.
      if (g_ArrayCopyOnWrite && value->arr != nullptr) {
        --value->arr->refCount;
        if (value->arr->ownerToken == 0) value->arr->ownerToken = g_ArrayOwnerToken;
      }
      break;
    case kValuePtr:
      if (RValue_OwnsPointer(value) && value->ptr != nullptr) {
        delete static_cast<CInstanceBase*>(value->ptr);
        value->ptr = nullptr;
      }
      break;
    default:
      break;
  }
}

void RValue_SetUndefined(RValue* value) {
  RValue_Free(value);
  *value = RValue_Undefined();
}

// ========================================================== names and lookups

const char* RValue_KindName(const RValue* value) {
  switch (value->kind & kKindWordMask) {
    case kValueNumber: return "number";
    case kValueString: return "string";
    case kValueArray: return "array";
    case kValuePtr: return "ptr";
    case kValueVec3: return "vec3";
    case kValueUndefined: return "undefined";
    case kValueStruct:
      return value->obj != nullptr && value->obj->kind == kObjKindMethod ? "method" : "struct";
    case kValueInt32: return "int32";
    case kValueVec4: return "vec4";
    case kValueVec44: return "vec44";
    case kValueInt64: return "int64";
    case kValueAccessor: return "accessor";
    case kValueNull: return "null";
    case kValueBool: return "bool";
    case kValueIterator: return "iterator";
    case kValueRef: return "ref";
    default: return "unknown";
  }
}

const char* RValue_GetStringOrEmpty(const RValue* value) {
  if ((value->kind & kKindWordMask) == kValueString && value->str != nullptr && value->str->text != nullptr) {
    return value->str->text;
  }
  return String_Empty;
}

// ================================================================= binary form

namespace {

// Text written for a string value without text, so that the reader makes a string.
constexpr char kMissingText[] = "\x04";
// Each value takes at least its 4-byte kind word.
constexpr uint32_t kMinValueBytes = 4;

bool WriteU64(IBuffer* buffer, int64_t bits) {
  RValue v{};
  RValue_FromInt64(&v, bits);
  return buffer->Write(buffer_u64, &v) == 0;
}

bool WriteValue(const RValue* value, IBuffer* buffer, int depth) {
  uint32_t kindWord = value->kind;
  const uint32_t kind = kindWord & kKindWordMask;
  const bool tooDeep = kind == kValueArray && depth >= kValueMaxNestingDepth;
  // A kind word the reader refuses would make a stream that never loads: it is
  // written as undefined and the write fails.
  const bool unreadable = kindWord > kValueKindLast && kindWord != kValueUnset;
  if (tooDeep || unreadable) kindWord = kValueUndefined;

  RValue word{};
  RValue_FromInt64(&word, kindWord);
  bool ok = buffer->Write(buffer_u32, &word) == 0;
  if (tooDeep || unreadable) return false;

  switch (kind) {
    case kValueNumber:
    case kValueBool: {
      RValue number{};
      RValue_FromReal(&number, value->real);
      ok &= buffer->Write(buffer_f64, &number) == 0;
      break;
    }
    case kValueString: {
      const char* text = value->str != nullptr ? value->str->text : nullptr;
      ok &= buffer->WriteString(text != nullptr ? text : kMissingText) == 0;
      break;
    }
    case kValueArray: {
      const RefCountedArray* array = value->arr;
      const int32_t count = array != nullptr ? array->length : 0;
      RValue n{};
      RValue_FromInt32(&n, count);
      ok &= buffer->Write(buffer_s32, &n) == 0;
      for (int32_t i = 0; i < count; ++i) ok &= WriteValue(&array->items[i], buffer, depth + 1);
      break;
    }
    case kValuePtr:
    case kValueInt64:
    case kValueRef:
      ok &= WriteU64(buffer, value->i64);
      break;
    case kValueInt32: {
      RValue n{};
      RValue_FromInt32(&n, value->i32);
      ok &= buffer->Write(buffer_s32, &n) == 0;
      break;
    }
    default:
      break;
  }
  return ok;
}

// One reading pass. With build false nothing is kept: the pass only proves that
// the input is well formed, so that the building pass cannot fail half way and
// leave half-built arrays behind.
class ValueReader {
 public:
  ValueReader(IBuffer* buffer, bool build) : m_buffer(buffer), m_build(build) {
    // In a ring every read succeeds, so the input is bounded by what one lap holds.
    const uint32_t bytes = buffer->m_kind == buffer_wrap ? buffer->m_size
                           : buffer->m_cursor < buffer->m_size ? buffer->m_size - buffer->m_cursor
                                                               : 0;
    m_valueBudget = bytes / kMinValueBytes;
  }

  bool Read(RValue* out, int depth) {
    out->i64 = 0;
    if (m_valueBudget == 0) return Fail(out);
    --m_valueBudget;

    RValue word{};
    if (m_buffer->Read(buffer_s32, &word) != 0) return Fail(out);
    const uint32_t kindWord = static_cast<uint32_t>(word.i32);
    if (kindWord > kValueKindLast && kindWord != kValueUnset) return Fail(out);
    out->kind = kindWord;

    switch (kindWord) {
      case kValueNumber:
      case kValueBool: {
        RValue number{};
        if (m_buffer->Read(buffer_f64, &number) != 0) return Fail(out);
        out->real = number.real;
        return true;
      }
      case kValueString: {
        RValue text{};
        // A text runs to its terminator or the end of the bytes; one that ran to
        // the end was cut short, and the stream is refused.
        if (m_buffer->Read(buffer_string, &text) != 0 || m_buffer->m_cursor > m_buffer->m_size) {
          RValue_FreeIfCounted(&text);
          return Fail(out);
        }
        if (m_build) {
          out->str = text.str;
        } else {
          RValue_Free(&text);
        }
        return true;
      }
      case kValueArray:
        return ReadArray(out, depth);
      case kValuePtr:
      case kValueInt64:
      case kValueRef: {
        RValue bits{};
        if (m_buffer->Read(buffer_u64, &bits) != 0) return Fail(out);
        out->i64 = bits.i64;
        return true;
      }
      case kValueInt32: {
        RValue n{};
        if (m_buffer->Read(buffer_s32, &n) != 0) return Fail(out);
        out->i32 = n.i32;
        return true;
      }
      default:
        // No payload: undefined, struct (comes back with a null object), vectors,
        // accessor, null, iterator and unset.
        return true;
    }
  }

 private:
  bool Fail(RValue* out) {
    out->i64 = 0;
    out->kind = kValueUndefined;
    return false;
  }

  bool ReadArray(RValue* out, int depth) {
    if (depth >= kValueMaxNestingDepth) return Fail(out);
    RValue n{};
    if (m_buffer->Read(buffer_s32, &n) != 0) return Fail(out);
    const int32_t count = n.i32;
    if (count < 0 || static_cast<uint32_t>(count) > m_valueBudget) return Fail(out);
    if (m_buffer->m_kind != buffer_wrap) {
      const uint32_t left = m_buffer->m_cursor < m_buffer->m_size ? m_buffer->m_size - m_buffer->m_cursor : 0;
      if (static_cast<uint64_t>(count) * kMinValueBytes > left) return Fail(out);
    }

    RefCountedArray* array = nullptr;
    if (m_build) {
      array = Array_Create();
      if (count > 0) {
        array->items = static_cast<RValue*>(MEM_ALLOC(static_cast<size_t>(count) * sizeof(RValue), true));
        if (array->items != nullptr) array->length = array->capacity = count;
      }
      out->arr = array;
    }
    for (int32_t i = 0; i < count; ++i) {
      RValue element{};
      const bool ok = Read(&element, depth + 1);
      if (m_build && array->items != nullptr) {
        array->items[i] = element;
      } else {
        RValue_FreeIfCounted(&element);
      }
      if (!ok) {
        if (!m_build) return Fail(out);
        // The proving pass accepted this input, so only running out of memory gets
        // here: drop the array (its holder is the collector's) and fail.
        RValue_Free(out);
        return Fail(out);
      }
    }
    if (m_build && count > 0 && array->items == nullptr) {
      RValue_Free(out);
      return Fail(out);
    }
    return true;
  }

  IBuffer* m_buffer;
  bool m_build;
  uint32_t m_valueBudget;  // values the rest of the input can still hold
};

}  // namespace

bool RValue_WriteToBuffer(const RValue* value, IBuffer* buffer) { return WriteValue(value, buffer, 0); }

bool RValue_ReadFromBuffer(RValue* value, IBuffer* buffer) {
  const uint32_t cursor = buffer->m_cursor;
  const uint32_t phase = buffer->m_wrapPhase;
  RValue probe{};
  if (!ValueReader(buffer, false).Read(&probe, 0)) {
    value->i64 = 0;
    value->kind = kValueUndefined;
    return false;
  }
  buffer->m_cursor = cursor;
  buffer->m_wrapPhase = phase;
  return ValueReader(buffer, true).Read(value, 0);
}
