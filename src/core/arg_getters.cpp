// Argument getters: kind dispatch, conversions and the shared messages.
#include "core/arg_getters.h"

#include <cstring>

#include "core/array.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/js_number.h"
#include "core/memory_manager.h"
#include "core/object.h"
#include "core/ref_kind.h"
#include "core/value_convert.h"
#include "core/value_text.h"
#include "core/x86_math.h"

// Turns the script values passed to a built-in into C++ numbers, text, objects and handles. The
// numeric Arg_ functions pick args[index] and hand that one value to a Read function, so a number
// parsed from text can go through the same reader again. Dispatch is on the masked kind, and a
// refused value goes to Error_Raise under the name of the running built-in, followed by a fallback
// return for when that call comes back. Text and method values built here live in the frame
// nursery. The two hooks start null, and the code that uses them tests for that.
MethodIsCallableHook g_MethodIsCallableHook = nullptr;
MethodFromIndexHook g_MethodFromIndexHook = nullptr;

namespace {

constexpr const char* kUnknownFunction = "Unknown Function";

// Masking drops flag bits, so a flagged value dispatches like an unflagged one of its kind.
// Arg_GetStruct compares the raw word instead.
uint32_t KindOf(const RValue* v) { return v->kind & kKindWordMask; }

// The low 32 bits of the payload as a signed integer (int32 and reference values).
int32_t Low32(const RValue* v) { return static_cast<int32_t>(static_cast<uint32_t>(v->i64)); }

// The low 32 bits of a 64-bit integer, as the engine's narrowing moves keep them.
int32_t Int64Low32(int64_t i) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(i))); }

// The caller must have checked for a string kind first, because the payload is read as a string
// record without a test. A missing record and a record without text both come back as null.
const char* StringText(const RValue* v) {
  return v->str != nullptr && v->str->text != nullptr ? v->str->text : nullptr;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A string value whose text begins with a decimal digit.
bool IsDigitText(const RValue* v) {
  // Empty text is refused because its first character is the terminator. "-5", ".5" and " 5" are
  // refused as well, since only the first character counts.
  const char* text = StringText(v);
  return text != nullptr && IsDigit(text[0]);
}

// The text as JS_StringToNumber reads it.
RValue TextToNumber(const RValue* v, bool int64Wanted) {
  RValue n{};
  JS_StringToNumber(&n, StringText(v), int64Wanted);
  return n;
}

// A struct value whose object is an instance, with the id lookup installed.
bool IsInstance(const RValue* v) {
  // The kind is tested before the payload is followed as an object. The hook test is part of the
  // condition so that callers can call g_InstanceIdHook without testing it again.
  return KindOf(v) == kValueStruct && v->obj != nullptr && v->obj->kind == kObjKindInstance &&
         g_InstanceIdHook != nullptr;
}

// This can return, so each reader follows it with its fallback. Index 0 is printed as argument 1.
void RaiseType(const RValue* v, int32_t index, const char* expecting) {
  Error_Raise("%s argument %d incorrect type (%s) expecting a %s", Builtin_CurrentName(), index + 1,
              RValue_KindName(v), expecting);
}

// ---- the scalar readers, on one value; `index` only names it in messages ----

double ReadReal(const RValue* v, int32_t index) {
  switch (KindOf(v)) {
    case kValueNumber:
    // A bool keeps its payload as a double, which is why it shares the number case.
    case kValueBool: return v->real;
    case kValueString:
      if (IsDigitText(v)) {
        const RValue n = TextToNumber(v, false);
        return ReadReal(&n, index);
      }
      break;
    case kValueInt32:
    // A reference carries its kind id in the upper half of the payload, and only the lower half is
    // the index: 0x0000000300000007 reads as 7.0.
    case kValueRef: return Low32(v);
    // Beyond 2^53 a double cannot hold every integer, so 9007199254740993 reads as
    // 9007199254740992.
    case kValueInt64: return static_cast<double>(v->i64);
    default: break;
  }
  RaiseType(v, index, "Number (QZGR)");
  return 0.0;
}

float ReadFloat(const RValue* v, int32_t index) {
  switch (KindOf(v)) {
    case kValueNumber:
    case kValueBool: return Real_ToFloat(v->real);
    case kValueString: {
      const char* text = StringText(v);
      // text[1] is read only after text[0] proved to be '-', so at worst it is the terminator.
      // "-5" passes here although ReadReal refuses it; "-" and "-.5" are refused.
      if (text != nullptr && (IsDigit(text[0]) || (text[0] == '-' && IsDigit(text[1])))) {
        const RValue n = TextToNumber(v, false);
        return ReadFloat(&n, index);
      }
      break;
    }
    case kValueStruct:
      if (IsInstance(v)) return static_cast<float>(g_InstanceIdHook(v->obj));
      break;
    case kValueInt32:
    // Single precision is exact for integers only up to 2^24: 16777217 becomes 16777216.
    case kValueRef: return static_cast<float>(Low32(v));
    case kValueInt64: return static_cast<float>(v->i64);
    default: break;
  }
  RaiseType(v, index, "Number (QZGF)");
  return 0.0f;
}

// The kinds Arg_GetInt32 and Arg_GetUint32 share; false when the value is none
// of them. Numbers are left to the caller.
bool ReadInt32Common(const RValue* v, int32_t* out) {
  switch (KindOf(v)) {
    case kValueStruct:
      // *out stays unwritten when this returns false, so callers may read it only after true.
      if (!IsInstance(v)) return false;
      *out = g_InstanceIdHook(v->obj);
      return true;
    case kValueInt32:
    case kValueInt64:
    case kValueRef: *out = Low32(v); return true;
    default: return false;
  }
}

int32_t ReadInt32(const RValue* v, int32_t index) {
  const uint32_t kind = KindOf(v);
  // Going through 64 bits makes large numbers wrap rather than saturate: 4294967297.0 gives 1 and
  // 3000000000.0 gives -1294967296. The fraction goes first, so -1.9 gives -1.
  if (kind == kValueNumber || kind == kValueBool) return Int64Low32(Real_ToInt64Trunc(v->real));
  if (kind == kValueString && IsDigitText(v)) {
    const RValue n = TextToNumber(v, false);
    return ReadInt32(&n, index);
  }
  int32_t out;
  if (ReadInt32Common(v, &out)) return out;
  RaiseType(v, index, "Number (QZGI32)");
  return 0;
}

uint32_t ReadUint32(const RValue* v, int32_t index) {
  const uint32_t kind = KindOf(v);
  if (kind == kValueNumber || kind == kValueBool) {
    const double d = v->real;
    // The sign picks the conversion. 3000000000.0 goes through 64 bits and comes back whole as
    // unsigned, and -1.5 becomes -1, read as 4294967295. -4294967297.0 is outside int32 and gives
    // 2147483648, where ReadInt32 would give -1. NaN is not below 0, so it takes the 64-bit route
    // and ends as 0.
    const int32_t bits = d < 0.0 ? Real_ToInt32Trunc(d) : Int64Low32(Real_ToInt64Trunc(d));
    return static_cast<uint32_t>(bits);
  }
  if (kind == kValueString && IsDigitText(v)) {
    const RValue n = TextToNumber(v, false);
    return ReadUint32(&n, index);
  }
  int32_t out;
  if (ReadInt32Common(v, &out)) return static_cast<uint32_t>(out);
  RaiseType(v, index, "Number (QZGU32)");
  return 0;
}

int64_t ReadInt64(const RValue* v, int32_t index) {
  switch (KindOf(v)) {
    case kValueNumber:
    case kValueBool: return Real_ToInt64Trunc(v->real);
    case kValueString:
      if (IsDigitText(v)) {
        // This is the one reader that asks for an int64, so that a value parsed as one reaches the
        // int64 case below without passing through a double.
        const RValue n = TextToNumber(v, true);
        return ReadInt64(&n, index);
      }
      break;
    case kValueStruct:
      if (IsInstance(v)) return g_InstanceIdHook(v->obj);
      break;
    case kValueInt32:
    case kValueRef: return Low32(v);
    case kValueInt64: return v->i64;
    default: break;
  }
  RaiseType(v, index, "Number");
  return 0;
}

// Copies text into the nursery; the empty text when the nursery is exhausted.
const char* NurseryCopy(const char* text, size_t length) {
  // The size passed on is length + 1 in 32 bits; a length of UINT32_MAX would wrap it to 0.
  if (length >= UINT32_MAX) return String_Empty;
  auto* copy = static_cast<char*>(Nursery_Alloc(static_cast<uint32_t>(length + 1)));
  if (copy == nullptr) return String_Empty;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// The reference kind id in a typed reference's payload.
int32_t RefKindOf(const RValue* v) { return static_cast<int32_t>(static_cast<uint64_t>(v->i64) >> 32); }

}  // namespace

// A missing record and a record without a name both give the placeholder, so the messages never
// pass null to %s.
const char* Builtin_CurrentName() {
  const BuiltinFunction* current = g_pCurrentBuiltin;
  return current != nullptr && current->name != nullptr ? current->name : kUnknownFunction;
}

bool Builtin_CheckInstanceContext(CInstance* self) {
  // An instance is an object-model object whose only base is QZObjectBase, so
  // the two pointers are the same address.
  const auto* object = reinterpret_cast<const QZObjectBase*>(self);
  // A null self is reported like any other non-instance. The caller has to stop on false, since
  // the report may return.
  if (object != nullptr && object->kind == kObjKindInstance) return true;
  Error_Raise("%s() must be called in an instance context", Builtin_CurrentName());
  return false;
}

double Arg_GetReal(RValue* args, int32_t index) { return ReadReal(&args[index], index); }
float Arg_GetFloat(RValue* args, int32_t index) { return ReadFloat(&args[index], index); }
int32_t Arg_GetInt32(RValue* args, int32_t index) { return ReadInt32(&args[index], index); }
uint32_t Arg_GetUint32(RValue* args, int32_t index) { return ReadUint32(&args[index], index); }
int64_t Arg_GetInt64(RValue* args, int32_t index) { return ReadInt64(&args[index], index); }

bool Arg_GetBool(RValue* args, int32_t index) {
  const RValue* v = &args[index];
  switch (KindOf(v)) {
    // The threshold makes 0.5 and every negative number false, and NaN too, as it fails the
    // comparison. Strings have no case here and are reported.
    case kValueNumber: return v->real > 0.5;
    // NaN compares unequal to 0, so it counts as true.
    case kValueBool: return v->real != 0.0;
    case kValuePtr: return v->ptr != nullptr;
    case kValueStruct: return v->obj != nullptr;
    case kValueInt32:
    case kValueRef: return Low32(v) > 0;
    case kValueInt64: return v->i64 > 0;
    case kValueUndefined: return false;
    default: break;
  }
  RaiseType(v, index, "Boolean (QZGB)");
  return false;
}

int64_t Arg_GetNumberOrPtr(RValue* args, int32_t index) {
  const RValue* v = &args[index];
  switch (KindOf(v)) {
    case kValueNumber: return Real_ToInt64Trunc(v->real);
    case kValuePtr:
    // A pointer's bits are read through the integer member of the same payload.
    case kValueInt64: return v->i64;
    case kValueInt32:
    case kValueRef: return Low32(v);
    default: break;
  }
  RaiseType(v, index, "Number or Pointer");
  // A number argument of -1 gives the same result, so the caller cannot tell the fallback from a
  // real value.
  return -1;
}

void* Arg_GetPtr(RValue* args, int32_t index) {
  const RValue* v = &args[index];
  if (KindOf(v) == kValuePtr) return v->ptr;
  RaiseType(v, index, "Pointer");
  return nullptr;
}

namespace {

// Arg_GetString of any value but a string: its text made in the nursery, or
// the type error. Apart, so that the common case builds no frame for the text.
[[gnu::noinline]] const char* StringOfOther(const RValue* v, int32_t index) {
  switch (KindOf(v)) {
    case kValueNumber:
    case kValueArray:
    case kValuePtr:
    case kValueUndefined:
    case kValueStruct:
    case kValueInt32:
    case kValueInt64:
    case kValueBool:
    case kValueRef: {
      // The builder is local to this block, so its text has to be copied out before the block
      // ends.
      TextBuilder text;
      RValue_AppendText(v, &text);
      return NurseryCopy(text.Text(), static_cast<size_t>(text.length));
    }
    default: break;
  }
  RaiseType(v, index, "String (QZGS)");
  return String_Empty;
}

}  // namespace

const char* Arg_GetString(RValue* args, int32_t index) {
  const RValue* v = &args[index];
  if (KindOf(v) == kValueString) [[likely]] {
    // No copy is made: the pointer leads into the argument's own string record and must not be
    // written through or kept.
    const char* text = StringText(v);
    return text != nullptr ? text : String_Empty;
  }
  return StringOfOther(v, index);
}

QZObjectBase* Arg_GetStruct(RValue* args, int32_t index) {
  const RValue* v = &args[index];
  // The unmasked comparison means a struct value with flag bits set fails here and gets the second
  // message.
  if (v->kind == kValueStruct && v->obj != nullptr) {
    if (v->obj->kind != kObjKindInstance) return v->obj;
    Error_Raise("%s argument %d cannot be an instance", Builtin_CurrentName(), index + 1);
    return nullptr;
  }
  Error_Raise("%s argument %d incorrect type (%s) needs to be a struct", Builtin_CurrentName(), index + 1,
              RValue_KindName(v));
  return nullptr;
}

RefCountedArray* Arg_GetArray(RValue* args, int32_t index, bool writable) {
  const RValue* v = &args[index];
  if (KindOf(v) != kValueArray) {
    Error_Raise("%s :: argument %d is not an array", Builtin_CurrentName(), index);
    return nullptr;
  }
  // A value without a record passes this test and returns null with no report, so null alone does
  // not prove that an error was raised.
  if (writable && v->arr != nullptr && (v->arr->flags & kArrayFlagImmutable) != 0) {
    Error_Raise("%s :: argument %d cannot be an immutable array", Builtin_CurrentName(), index);
    return nullptr;
  }
  return v->arr;
}

RValue* Arg_GetMethod(RValue* args, int32_t index, CInstance* self, CInstance* other) {
  RValue* v = &args[index];
  const uint32_t kind = KindOf(v);
  const bool callable = g_MethodIsCallableHook != nullptr
                            ? g_MethodIsCallableHook(v)
                            : kind == kValueStruct && v->obj != nullptr && v->obj->kind == kObjKindMethod;
  if (!callable) {
    Error_Raise("%s :: argument %d is neither a method or a function", Builtin_CurrentName(), index);
    return nullptr;
  }
  // While g_MethodIsCallableHook is null only method objects get this far, so this is false and
  // the argument is returned as it is.
  const bool functionIndex = kind == kValueNumber || kind == kValueInt32 || kind == kValueInt64 ||
                             kind == kValueBool || (kind == kValueRef && RefKindOf(v) == kRefScript);
  if (!functionIndex || g_MethodFromIndexHook == nullptr) return v;

  auto* method = static_cast<RValue*>(Nursery_Alloc(sizeof(RValue)));
  // With the nursery exhausted the caller gets the plain index, just as when no conversion hook is
  // installed.
  if (method == nullptr) return v;
  // The cell is made a complete undefined value before the hook sees it, because the hook expects
  // one in *result.
  method->i64 = 0;
  method->flags = 0;
  method->kind = kValueUndefined;
  g_MethodFromIndexHook(method, self, other, RValue_ToInt32(v));
  return method;
}

namespace {

// Arg_GetHandle of any value but a reference of the wanted kind.
[[gnu::noinline]] int32_t HandleOfOther(RValue* args, int32_t index, int32_t refKind, bool quiet) {
  const RValue* v = &args[index];
  switch (KindOf(v)) {
    case kValueUndefined:
    case kValueStruct:
      if (!quiet) RaiseType(v, index, RefKind_GetName(refKind));
      return -1;
    case kValueRef: {
      const int32_t given = RefKindOf(v);
      if (!quiet) {
        Error_Raise("%s argument %d incorrect type (%s) expecting a %s", Builtin_CurrentName(), index + 1,
                    RefKind_GetName(given), RefKind_GetName(refKind));
      }
      return -1;
    }
    // The number 3 or the text "3" gives index 3. A kind that Arg_GetInt32 refuses gives that
    // getter's fallback 0, not -1.
    default: return Arg_GetInt32(args, index);
  }
}

}  // namespace

int32_t Arg_GetHandle(RValue* args, int32_t index, int32_t refKind, bool quiet) {
  const RValue* v = &args[index];
  // Both halves of the payload are used: with refKind 2, 0x0000000200000005 matches and gives 5.
  if (KindOf(v) == kValueRef && RefKindOf(v) == refKind) [[likely]] return Low32(v);
  return HandleOfOther(args, index, refKind, quiet);
}

int32_t Arg_GetRefIndex(RValue* args, int32_t index, int32_t refKind, int32_t maximum, void* const* liveSlots,
                        bool noCheck, bool quiet) {
  const int32_t slot = Arg_GetHandle(args, index, refKind, quiet);
  // The range tests come before the table lookup, so liveSlots is never read outside 0 to maximum
  // - 1. With maximum 10, slot 10 is reported. The -1 of a refused handle is reported here too,
  // even with quiet set, unless noCheck is given.
  if (!noCheck && (slot < 0 || slot >= maximum || (liveSlots != nullptr && liveSlots[slot] == nullptr))) {
    Error_Raise("%s argument %d invalid reference to (%s) - requested %d max is %d", Builtin_CurrentName(), index + 1,
                RefKind_GetName(refKind), slot, maximum);
  }
  return slot;
}

int32_t Arg_GetRefChecked(RValue* args, int32_t index, int32_t refKind, RefValidityTest isValid, bool noCheck,
                          bool quiet) {
  const int32_t slot = Arg_GetHandle(args, index, refKind, quiet);
  // isValid is handed the index unfiltered, including -1 from a refused handle, so the test must
  // cope with negative numbers. Without a test no index is refused.
  if (!noCheck && isValid != nullptr && !isValid(slot)) {
    Error_Raise("%s argument %d invalid reference to (%s) - requested %d", Builtin_CurrentName(), index + 1,
                RefKind_GetName(refKind), slot);
  }
  return slot;
}
