// Value comparison and hashing.
#include "core/value_compare.h"

#include <cmath>
#include <cstring>

#include "core/array.h"
#include "core/error.h"
#include "core/value_convert.h"
#include "core/x86_math.h"
#include "corelib/digest.h"

namespace {

constexpr uint32_t Bit(uint32_t kind) { return 1u << kind; }

// Kind sets for the comparison's pairings (value kinds are below 16).
// The kinds that have an order: comparing one with unset is an error.
constexpr uint32_t kKindsOrderedAgainstUnset = Bit(kValueNumber) | Bit(kValueArray) | Bit(kValueStruct) |
                                               Bit(kValueInt32) | Bit(kValueInt64) | Bit(kValueBool) |
                                               Bit(kValueRef);
constexpr uint32_t kKindsNumberOrBool = Bit(kValueNumber) | Bit(kValueBool);
constexpr uint32_t kKindsInt32OrRef = Bit(kValueInt32) | Bit(kValueRef);
// What a string is read as when it meets one of these.
constexpr uint32_t kKindsParsedAgainstString = Bit(kValueNumber) | Bit(kValueBool) | Bit(kValueInt32) |
                                               Bit(kValueInt64) | Bit(kValueRef);
constexpr uint32_t kKindsIntegerOrBool = Bit(kValueInt32) | Bit(kValueRef) | Bit(kValueInt64) | Bit(kValueBool);
// Comparing an array with one of these is an error in the script.
constexpr uint32_t kKindsIllegalWithArray = Bit(kValueNumber) | Bit(kValueInt32) | Bit(kValueInt64) |
                                            Bit(kValueBool) | Bit(kValueRef) | Bit(kValueStruct);
// Undefined has no order against these.
constexpr uint32_t kKindsUnorderedWithUndefined = Bit(kValueNumber) | Bit(kValueStruct) | Bit(kValueInt32) |
                                                  Bit(kValueInt64) | Bit(kValueBool) | Bit(kValueRef);

bool KindIn(uint32_t kind, uint32_t set) { return kind <= kValueKindLast && (Bit(kind) & set) != 0; }

int Sign32(int32_t d) { return (d > 0) - (d < 0); }
int Sign64(int64_t d) { return (d > 0) - (d < 0); }

// Within epsilon is equal; otherwise the sign of d; a NaN d gives nanResult.
int EpsilonRule(double d, double epsilon, int nanResult) {
  if (std::fabs(d) <= epsilon) return 0;
  if (d > 0) return 1;
  if (d < 0) return -1;
  return nanResult;
}

// The NaN that inf - inf gives is equality, not disorder.
bool IsInfinityDifference(double a, double b, double d) { return std::isnan(d) && std::isinf(a) && std::isinf(b); }

// An int32 or typed reference as a 32-bit integer (a reference's index).
int32_t Low32(const RValue* value) { return static_cast<int32_t>(value->i64); }

// An integer or bool as a 64-bit integer: int32 and references sign-extended, a
// bool truncated.
int64_t AsInt64(const RValue* value, uint32_t kind) {
  if (kind == kValueInt64) return value->i64;
  if (kind == kValueBool) return Real_ToInt64Trunc(value->real);
  return Low32(value);
}

// As 32-bit integer for the 32-bit pairings: a bool truncated.
int32_t AsInt32(const RValue* value, uint32_t kind) {
  return kind == kValueBool ? Real_ToInt32Trunc(value->real) : Low32(value);
}

const char* TextOf(const RValue* value) { return value->str != nullptr ? value->str->text : nullptr; }

// A string against a number, bool, int32, int64 or reference: the text is read as
// the other side's type.
int CompareStringWithScalar(const RValue* left, const RValue* right, double epsilon, bool report) {
  const bool stringLeft = (left->kind & kKindWordMask) == kValueString;
  const RValue* other = stringLeft ? right : left;
  const uint32_t otherKind = other->kind & kKindWordMask;
  const char* text = TextOf(stringLeft ? left : right);
  if (text == nullptr) text = String_Empty;
  bool failed = false;

  if (otherKind == kValueNumber) {
    const double parsed = String_ParseFloat(text, report, &failed);
    if (failed) return 1;
    const double a = stringLeft ? parsed : other->real;
    const double b = stringLeft ? other->real : parsed;
    const double d = a - b;
    if (IsInfinityDifference(a, b, d)) return 0;
    return EpsilonRule(d, epsilon, 1);
  }
  if (otherKind == kValueBool) {
    const int32_t fromText = String_ParseBool(text, report, &failed) ? 1 : 0;
    if (failed) return 1;
    const int32_t fromValue = Real_ToInt32Trunc(other->real);
    return Sign32(stringLeft ? Int32_WrapSub(fromText, fromValue) : Int32_WrapSub(fromValue, fromText));
  }
  const int64_t parsed = String_ParseInt64(text, report, &failed);
  if (failed) return 1;
  if (otherKind == kValueInt32) {
    const int32_t fromText = static_cast<int32_t>(parsed);
    const int32_t fromValue = Low32(other);
    return Sign32(stringLeft ? Int32_WrapSub(fromText, fromValue) : Int32_WrapSub(fromValue, fromText));
  }
  const int64_t fromValue = AsInt64(other, otherKind);
  return Sign64(stringLeft ? Int64_WrapSub(parsed, fromValue) : Int64_WrapSub(fromValue, parsed));
}

// int32, references, int64 and bools among themselves (two bools are numbers).
// 32-bit pairings compare the wrapped 32-bit difference, anything with an int64
// the wrapped 64-bit one, and two references their whole payloads.
int CompareIntegers(const RValue* left, uint32_t l, const RValue* right, uint32_t r) {
  if (l == kValueRef && r == kValueRef) return Sign64(Int64_WrapSub(left->i64, right->i64));
  if (l == kValueInt64 || r == kValueInt64) return Sign64(Int64_WrapSub(AsInt64(left, l), AsInt64(right, r)));
  return Sign32(Int32_WrapSub(AsInt32(left, l), AsInt32(right, r)));
}

// Two strings byte by byte as unsigned bytes. A string without text equals the
// empty text and is greater than any other, whichever side it is on.
int CompareStrings(const RValue* left, const RValue* right) {
  const char* a = TextOf(left);
  const char* b = TextOf(right);
  if (a == nullptr || b == nullptr) {
    const char* present = a != nullptr ? a : b;
    return present == nullptr || present[0] == '\0' ? 0 : 1;
  }
  const int c = std::strcmp(a, b);
  return (c > 0) - (c < 0);
}

}  // namespace

int RValue_Compare(const RValue* left, const RValue* right, double epsilon, bool report) {
  const uint32_t l = left->kind & kKindWordMask;
  const uint32_t r = right->kind & kKindWordMask;

  if (l == kValueUnset || r == kValueUnset) {
    const uint32_t other = l == kValueUnset ? r : l;
    if (other == kValueUnset || KindIn(other, kKindsOrderedAgainstUnset)) {
      Error_Raise("Cannot compare unset variables");
      return 0;
    }
    return 1;
  }

  if (KindIn(l, kKindsNumberOrBool) && KindIn(r, kKindsNumberOrBool)) {
    const double d = left->real - right->real;
    if (std::isnan(d)) {
      if (!IsInfinityDifference(left->real, right->real, d)) return kCompareUnordered;
      return 0;
    }
    return EpsilonRule(d, epsilon, kCompareUnordered);
  }

  if ((l == kValueNumber && KindIn(r, kKindsInt32OrRef)) || (KindIn(l, kKindsInt32OrRef) && r == kValueNumber)) {
    const float a = l == kValueNumber ? Real_ToFloat(left->real) : static_cast<float>(Low32(left));
    const float b = r == kValueNumber ? Real_ToFloat(right->real) : static_cast<float>(Low32(right));
    const float d = a - b;
    return EpsilonRule(static_cast<double>(d), epsilon, 1);
  }

  if ((l == kValueNumber && r == kValueInt64) || (l == kValueInt64 && r == kValueNumber)) {
    const double a = l == kValueNumber ? left->real : static_cast<double>(left->i64);
    const double b = r == kValueNumber ? right->real : static_cast<double>(right->i64);
    return EpsilonRule(a - b, epsilon, 0);
  }

  if ((l == kValueString && KindIn(r, kKindsParsedAgainstString)) ||
      (KindIn(l, kKindsParsedAgainstString) && r == kValueString)) {
    return CompareStringWithScalar(left, right, epsilon, report);
  }

  if (KindIn(l, kKindsIntegerOrBool) && KindIn(r, kKindsIntegerOrBool)) return CompareIntegers(left, l, right, r);

  if (l == kValueString && r == kValueString) return CompareStrings(left, right);

  if (l == kValueArray && r == kValueArray) return left->arr != nullptr && left->arr == right->arr ? 0 : 1;
  if (l == kValueArray && r == kValueUndefined) return left->arr == nullptr ? 0 : 1;
  if (l == kValueUndefined && r == kValueArray) return right->arr == nullptr ? 0 : 1;

  if ((l == kValueArray && KindIn(r, kKindsIllegalWithArray)) || (KindIn(l, kKindsIllegalWithArray) && r == kValueArray)) {
    if (report) Error_Raise("Illegal array use");
    return 1;
  }

  if ((l == kValuePtr && r == kValuePtr) || (l == kValueStruct && r == kValueStruct)) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(left->ptr);
    const uintptr_t b = reinterpret_cast<uintptr_t>(right->ptr);
    if (a == b) return 0;
    return a < b ? 1 : -1;
  }

  if (l == kValueUndefined && r == kValueUndefined) return 0;
  if ((l == kValueUndefined && KindIn(r, kKindsUnorderedWithUndefined)) ||
      (KindIn(l, kKindsUnorderedWithUndefined) && r == kValueUndefined)) {
    return kCompareUnordered;
  }

  return l == kValueNumber ? -1 : 1;
}

uint64_t RValue_Hash(const RValue* value) {
  switch (value->kind & kKindWordMask) {
    case kValueString: {
      const char* text = TextOf(value);
      return text != nullptr ? CRC32_CalcString(text) : 0;
    }
    case kValueUndefined:
      return 1;
    case kValueInt32:
      return static_cast<uint64_t>(static_cast<int64_t>(value->i32));
    case kValueUnset:
      Error_Raise("HASH argument is unset");
      return static_cast<uint64_t>(value->i64);
    default:
      return static_cast<uint64_t>(value->i64);
  }
}

uint32_t RValue_Hash32(const RValue* value) {
  switch (value->kind & kKindWordMask) {
    case kValueNumber:
      return static_cast<uint32_t>(Real_ToInt32Trunc(value->real));
    case kValueString:
      return static_cast<uint32_t>(RValue_Hash(value));
    case kValueArray:
      return value->arr != nullptr ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value->arr->items)) : 0;
    case kValueUndefined:
      return 1;
    case kValueUnset:
      Error_Raise("HASH argument is unset");
      return static_cast<uint32_t>(value->i64);
    default:
      return static_cast<uint32_t>(value->i64);
  }
}
