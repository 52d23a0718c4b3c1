// Value conversions and the number, integer and boolean grammars of script text.
#include "core/value_convert.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/error.h"
#include "core/number_format.h"
#include "core/object.h"
#include "core/x86_math.h"

bool g_StrictNumberParsing = true;
InstanceIdHook g_InstanceIdHook = nullptr;
InstanceFindHook g_InstanceFindForObjectHook = nullptr;

locale_t String_CLocale() {
  // Made on first use and kept for the life of the process; a function-local
  // static is initialised once even when several threads get here together.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return cLocale;
}

// ===========================================================================
// Grammars
// ===========================================================================

namespace {

// White space as the C library's conversions skip it in the C locale.
bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The value of c as a digit of base 2, 10 or 16 (either letter case), or -1.
int DigitValue(char c, int base) {
  int d;
  if (c >= '0' && c <= '9') {
    d = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    d = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    d = c - 'A' + 10;
  } else {
    return -1;
  }
  return d < base ? d : -1;
}

// The digits of one number: a run of digits, then, while the next character is
// '_', every '_' skipped and the digits that follow appended as the next group
// (value x base^(group length) + group).
struct DigitGroups {
  uint64_t value;   // saturates at UINT64_MAX when the digits do not fit
  const char* end;  // first character not read
  bool anyDigit;    // false when no digit was read at all
};

DigitGroups ReadDigitGroups(const char* p, int base) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  DigitGroups result{0, p, false};
  auto readRun = [&](const char* q) {
    for (int d; (d = DigitValue(*q, base)) >= 0; ++q) {
      result.anyDigit = true;
      const uint64_t digit = static_cast<uint64_t>(d);
      const uint64_t b = static_cast<uint64_t>(base);
      result.value = result.value > (kMax - digit) / b ? kMax : result.value * b + digit;
    }
    return q;
  };
  p = readRun(p);
  while (*p == '_') {
    while (*p == '_') ++p;
    p = readRun(p);
  }
  result.end = p;
  return result;
}

// "0b" or "0x" at the very start of the text: the base of the digits after it.
int PrefixBase(const char* text) {
  if (text[0] != '0') return 0;
  if (text[1] == 'b') return 2;
  if (text[1] == 'x') return 16;
  return 0;
}

// A decimal integer as the C library's integer conversion reads it (white space,
// a sign, digits), continued by '_'-separated groups. The sign applies to the
// whole number, so "-1_500" is -1500. Like that conversion, a text whose first
// run has no digit is read from its very start again (white space and sign
// unread), which leaves only '_' groups to read.
struct DecimalInteger {
  uint64_t magnitude;  // saturating
  bool negative;
  const char* end;
  bool anyDigit;
};

DecimalInteger ReadDecimalInteger(const char* text) {
  const char* p = text;
  while (IsCSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (DigitValue(*p, 10) < 0) {
    p = text;
    negative = false;
  }
  DigitGroups groups = ReadDigitGroups(p, 10);
  return {groups.value, negative, groups.end, groups.anyDigit};
}

// The magnitude with its sign, clamped to [min, max] of a signed type whose
// lowest value is -(max + 1).
int64_t ClampSigned(uint64_t magnitude, bool negative, uint64_t max) {
  if (negative) {
    if (magnitude > max) return -static_cast<int64_t>(max) - 1;
    return -static_cast<int64_t>(magnitude);
  }
  return static_cast<int64_t>(magnitude > max ? max : magnitude);
}

// Reads an integer of the integer grammar. bits is 32 or 64; prefixed digits keep
// their low `bits` bits, decimal numbers saturate at the signed range.
bool ParseInteger(const char* text, int bits, bool strict, int64_t* out) {
  if (text == nullptr) text = String_Empty;
  const char* end;
  bool anyDigit;
  if (const int base = PrefixBase(text)) {
    DigitGroups groups = ReadDigitGroups(text + 2, base);
    *out = bits == 32 ? static_cast<int64_t>(static_cast<int32_t>(groups.value)) : static_cast<int64_t>(groups.value);
    end = groups.end;
    anyDigit = groups.anyDigit;
  } else {
    DecimalInteger n = ReadDecimalInteger(text);
    const uint64_t max = bits == 32 ? static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                                    : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    *out = ClampSigned(n.magnitude, n.negative, max);
    end = n.end;
    anyDigit = n.anyDigit;
  }
  if (!anyDigit) return false;
  return !(strict && *end != '\0');
}

bool EqualsIgnoringAsciiCase(const char* text, const char* lowerWord) {
  for (; *lowerWord != '\0'; ++text, ++lowerWord) {
    char c = *text;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != *lowerWord) return false;
  }
  return *text == '\0';
}

}  // namespace

bool String_ParseNumber(const char* text, double* out) {
  if (text == nullptr) text = String_Empty;
  const char* end;
  if (const int base = PrefixBase(text)) {
    DigitGroups groups = ReadDigitGroups(text + 2, base);
    *out = static_cast<double>(groups.value);
    if (!groups.anyDigit) return false;
    end = groups.end;
  } else {
    char* e = nullptr;
    double d = strtod_l(text, &e, String_CLocale());
    if (e == text) {
      // Typed references print as "ref <kind> <index>"; a bare "ref <number>"
      // reads as the number.
      const char* rest = text + 4;
      if (std::strncmp(text, "ref ", 4) != 0 || (d = strtod_l(rest, &e, String_CLocale()), e == rest)) {
        *out = 0.0;
        return false;
      }
    }
    *out = d;
    end = e;
  }
  return !(g_StrictNumberParsing && *end != '\0');
}

bool String_TryParseInt32(const char* text, int32_t* out) {
  int64_t value = 0;
  const bool ok = ParseInteger(text, 32, true, &value);
  *out = static_cast<int32_t>(value);
  return ok;
}

bool String_TryParseInt64(const char* text, int64_t* out) {
  return ParseInteger(text, 64, g_StrictNumberParsing, out);
}

bool String_TryParseBool(const char* text, bool* out) {
  if (text == nullptr) text = String_Empty;
  double d = 0.0;
  if (String_ParseNumber(text, &d)) {
    *out = d > 0.5;
    return true;
  }
  *out = false;
  if (EqualsIgnoringAsciiCase(text, "true")) {
    *out = true;
    return true;
  }
  return EqualsIgnoringAsciiCase(text, "false");
}

bool String_ParseBool(const char* text, bool report, bool* failed) {
  bool value = false;
  const bool ok = String_TryParseBool(text, &value);
  if (failed != nullptr) *failed = !ok;
  if (!ok && report) Error_Raise("unable to convert string \"%s\" to bool", text ? text : String_Empty);
  return value;
}

double String_ParseFloat(const char* text, bool report, bool* failed) {
  double value = 0.0;
  const bool ok = String_ParseNumber(text, &value);
  if (failed != nullptr) *failed = !ok;
  if (!ok && report) Error_Raise("unable to convert string \"%s\" to float", text ? text : String_Empty);
  return value;
}

int64_t String_ParseInt64(const char* text, bool report, bool* failed) {
  int64_t value = 0;
  const bool ok = String_TryParseInt64(text, &value);
  if (failed != nullptr) *failed = !ok;
  if (!ok && report) Error_Raise("unable to convert string \"%s\" to int64", text ? text : String_Empty);
  return value;
}

// ===========================================================================
// Conversions
// ===========================================================================

namespace {

uint32_t KindOf(const RValue* value) { return value->kind & kKindWordMask; }

// The text of a string value, or null when the value has no record or no text.
const char* TextOf(const RValue* value) { return value->str != nullptr ? value->str->text : nullptr; }

// A struct value that holds an instance whose id can be read.
bool IsInstanceStruct(const RValue* value) {
  return g_InstanceIdHook != nullptr && value->obj != nullptr && value->obj->kind == kObjKindInstance;
}

// An int32 or typed reference read as a 32-bit integer: its low 32 bits.
int32_t Low32(const RValue* value) { return static_cast<int32_t>(value->i64); }

}  // namespace

bool RValue_ToBool(const RValue* value) {
  switch (KindOf(value)) {
    case kValueNumber:
    case kValueBool:
      return value->real > 0.5;
    case kValueString: {
      const char* text = TextOf(value);
      if (text == nullptr) return false;
      bool result = false;
      if (!String_TryParseBool(text, &result)) {
        Error_Raise("unable to convert string \"%s\" to bool", text);
        return false;
      }
      return result;
    }
    case kValueUndefined:
      return false;
    case kValueArray:
      Error_Raise("bool argument is array");
      return false;
    case kValuePtr:
    case kValueStruct:
      return value->ptr != nullptr;
    case kValueInt32:
    case kValueRef:
      return Low32(value) > 0;
    case kValueInt64:
      return value->i64 > 0;
    case kValueUnset:
      Error_Raise("bool argument is unset");
      return false;
    default:
      Error_Raise("bool argument incorrect type %d", static_cast<int>(KindOf(value)));
      return false;
  }
}

int32_t RValue_ToInt32(const RValue* value) {
  switch (KindOf(value)) {
    case kValueNumber:
    case kValueBool:
      return Real_ToInt32Trunc(value->real);
    case kValueString: {
      const char* text = TextOf(value);
      if (text == nullptr) return 0;
      int32_t result = 0;
      if (!String_TryParseInt32(text, &result)) {
        Error_Raise("unable to convert string \"%s\" to integer", text);
        return 0;
      }
      return result;
    }
    case kValuePtr:
    case kValueInt32:
    case kValueInt64:
    case kValueRef:
      return Low32(value);
    case kValueStruct:
      if (IsInstanceStruct(value)) return g_InstanceIdHook(value->obj);
      break;
    case kValueArray:
      Error_Raise("I32 argument is array");
      return 0;
    case kValueUndefined:
      Error_Raise("I32 argument is undefined");
      return 0;
    case kValueUnset:
      Error_Raise("I32 argument is unset");
      return 0;
    default:
      break;
  }
  Error_Raise("I32 argument incorrect type %d", static_cast<int>(KindOf(value)));
  return 0;
}

int64_t RValue_ToInt64(const RValue* value) {
  switch (KindOf(value)) {
    case kValueNumber:
    case kValueBool: {
      const double d = value->real;
      if (Number_IsNonFinite(d)) {
        if (d != d) return 0;
        return d > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
      }
      return Real_ToInt64Trunc(d);
    }
    case kValueString: {
      const char* text = TextOf(value);
      if (text == nullptr) return 0;
      int64_t result = 0;
      if (!String_TryParseInt64(text, &result)) {
        Error_Raise("unable to convert string \"%s\" to int64", text);
        return 0;
      }
      return result;
    }
    case kValuePtr:
    case kValueInt64:
      return value->i64;
    case kValueInt32:
    case kValueRef:
      return Low32(value);
    case kValueStruct:
      if (IsInstanceStruct(value)) return g_InstanceIdHook(value->obj);
      break;
    case kValueArray:
      Error_Raise("INT64 argument is array");
      return 0;
    case kValueUndefined:
      Error_Raise("I64 argument is undefined");
      return 0;
    case kValueUnset:
      Error_Raise("I64 argument is unset");
      return 0;
    default:
      break;
  }
  Error_Raise("I64 argument incorrect type %d", static_cast<int>(KindOf(value)));
  return 0;
}

double RValue_ToReal(const RValue* value) {
  switch (KindOf(value)) {
    case kValueNumber:
    case kValueBool:
      return value->real;
    case kValueString: {
      const char* text = TextOf(value);
      if (text == nullptr) return 0.0;
      double result = 0.0;
      if (!String_ParseNumber(text, &result)) {
        Error_Raise("unable to convert string \"%s\" to number", text);
      }
      return result;
    }
    case kValueInt32:
    case kValueRef:
      return static_cast<double>(Low32(value));
    case kValueInt64:
      return static_cast<double>(value->i64);
    case kValueStruct:
      if (IsInstanceStruct(value)) return static_cast<double>(g_InstanceIdHook(value->obj));
      break;
    case kValueUnset:
      Error_Raise("REAL argument is unset");
      return 0.0;
    default:
      break;
  }
  Error_Raise("REAL argument incorrect type %s", RValue_KindName(value));
  return 0.0;
}

void* RValue_ToPtr(const RValue* value) {
  switch (KindOf(value)) {
    case kValueNumber:
    case kValueBool:
      return reinterpret_cast<void*>(static_cast<uintptr_t>(Real_ToInt64Trunc(value->real)));
    case kValueString: {
      const char* text = TextOf(value);
      if (text == nullptr) return nullptr;
      return reinterpret_cast<void*>(static_cast<uintptr_t>(strtoull_l(text, nullptr, 16, String_CLocale())));
    }
    case kValueArray:
    case kValuePtr:
    case kValueStruct:
    case kValueInt64:
      return value->ptr;
    case kValueInt32:
    case kValueRef:
      return reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<int64_t>(Low32(value))));
    case kValueUndefined:
      Error_Raise("PTR argument is undefined");
      return nullptr;
    case kValueUnset:
      Error_Raise("PTR argument is unset");
      return nullptr;
    default:
      Error_Raise("PTR argument incorrect type %d", static_cast<int>(KindOf(value)));
      return nullptr;
  }
}

QZObjectBase* RValue_ToObject(const RValue* value) {
  switch (KindOf(value)) {
    case kValueStruct:
      return value->obj;
    case kValueNumber:
    case kValueInt32:
    case kValueInt64:
    case kValueBool:
      break;
    case kValueRef: {
      const int32_t refKind = static_cast<int32_t>(value->i64 >> 32);
      if (refKind != kRefObject && refKind != kRefInstance) return nullptr;
      break;
    }
    default:
      return nullptr;
  }
  if (g_InstanceFindForObjectHook == nullptr) return nullptr;
  return g_InstanceFindForObjectHook(RValue_ToInt32(value));
}
