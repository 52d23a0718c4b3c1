// Text form of values, the growing text buffer and bounded printing.
#include "core/value_text.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <limits>
#include <vector>

#include <sys/types.h>

#include "core/array.h"
#include "core/code.h"
#include "core/error.h"
#include "core/ref_kind.h"
#include "core/value_convert.h"
#include "core/x86_math.h"
#include "base/console.h"

StructToStringHook g_StructToStringHook = nullptr;
AssetNameHook g_AssetNameHook = nullptr;

// ===========================================================================
// TextBuilder
// ===========================================================================

TextBuilder::~TextBuilder() { Release(); }

void TextBuilder::Release() {
  Code_Free(data);
  data = nullptr;
  capacity = 0;
  length = 0;
}

char* TextBuilder::Reserve(int32_t n) {
  if (n < 0) return nullptr;
  if (static_cast<int64_t>(capacity) - length - 1 >= n) return data + length;

  // Half again what is there (or what is asked for when there is nothing), and
  // half again the total when that is still short; never less than the text, the
  // new bytes and the terminator.
  constexpr int64_t kMaxCapacity = std::numeric_limits<int32_t>::max();
  const int64_t needed = static_cast<int64_t>(length) + n + 1;
  if (needed > kMaxCapacity) return nullptr;
  int64_t grown = (capacity != 0 ? capacity : n) * int64_t{3} / 2;
  if (grown - length - 1 < n) grown = (static_cast<int64_t>(length) + n) * 3 / 2;
  grown = std::clamp(grown, needed, kMaxCapacity);

  char* block = static_cast<char*>(Code_Alloc(static_cast<int32_t>(grown)));
  if (block == nullptr) return nullptr;
  if (data != nullptr) std::memcpy(block, data, static_cast<size_t>(length) + 1);
  else block[0] = '\0';
  Code_Free(data);
  data = block;
  capacity = static_cast<int32_t>(grown);
  return data + length;
}

bool TextBuilder::Append(const char* text, size_t n) {
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return false;
  char* at = Reserve(static_cast<int32_t>(n));
  if (at == nullptr) return false;
  if (n != 0) std::memcpy(at, text, n);
  length += static_cast<int32_t>(n);
  data[length] = '\0';
  return true;
}

bool TextBuilder::Append(const char* text) { return text == nullptr || Append(text, std::strlen(text)); }

bool TextBuilder::AppendInt(int32_t n) {
  // Sign and ten digits of the widest int32.
  char digits[12];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), n);
  return ec == std::errc() && Append(digits, static_cast<size_t>(end - digits));
}

// ===========================================================================
// Text form
// ===========================================================================

namespace {

// Arrays and structs whose text is being produced, sorted by address so that a
// cycle is found by binary search however deep the nesting.
class VisitedSet {
 public:
  bool Contains(const void* p) const { return std::binary_search(m_items.begin(), m_items.end(), Key(p)); }
  void Insert(const void* p) { m_items.insert(std::lower_bound(m_items.begin(), m_items.end(), Key(p)), Key(p)); }
  void Remove(const void* p) {
    auto at = std::lower_bound(m_items.begin(), m_items.end(), Key(p));
    if (at == m_items.end() || *at != Key(p)) {
      g_pDebugConsole->Output("This should not happen\n");
      return;
    }
    m_items.erase(at);
  }

 private:
  static uintptr_t Key(const void* p) { return reinterpret_cast<uintptr_t>(p); }
  std::vector<uintptr_t> m_items;
};

// How many arrays and structs the text form is inside: strings are quoted when
// it is above 0.
thread_local int32_t t_quoteDepth = 0;
thread_local VisitedSet t_visited;
// Arrays and structs being printed on this thread, outermost included. Past
// kValueMaxNestingDepth a nested container prints as undefined, as the binary
// form writes it, so that a deep chain cannot exhaust the stack.
thread_local int32_t t_containerDepth = 0;
struct ContainerDepthScope {
  ContainerDepthScope() { ++t_containerDepth; }
  ~ContainerDepthScope() { --t_containerDepth; }
  ContainerDepthScope(const ContainerDepthScope&) = delete;
  ContainerDepthScope& operator=(const ContainerDepthScope&) = delete;
  static bool TooDeep() { return t_containerDepth >= kValueMaxNestingDepth; }
};

// Scoped changes of the text-form state, undone even when a raised error or a
// "toString" call unwinds through them.
struct NestingScope {
  NestingScope() { ++t_quoteDepth; }
  ~NestingScope() { --t_quoteDepth; }
};
struct VisitScope {
  explicit VisitScope(const void* p) : object(p) { t_visited.Insert(p); }
  ~VisitScope() { t_visited.Remove(object); }
  const void* object;
};
struct UnquotedScope {
  UnquotedScope() : saved(t_quoteDepth) { t_quoteDepth = 0; }
  ~UnquotedScope() { t_quoteDepth = saved; }
  int32_t saved;
};
// A value released when the scope ends.
struct HeldValue {
  HeldValue() { value.kind = kValueUndefined; }
  ~HeldValue() { RValue_Free(&value); }
  RValue value{};
};

// Digits of a pointer's text: every nibble of a 64-bit address.
constexpr int kPointerDigits = 16;

const char* TextOf(const RValue* value) { return value->str != nullptr ? value->str->text : nullptr; }

template <typename T>
void AppendInteger(TextBuilder* out, T n) {
  char text[32];
  auto result = std::to_chars(text, text + sizeof text, n);
  out->Append(text, static_cast<size_t>(result.ptr - text));
}

void AppendNumber(TextBuilder* out, double d) {
  char text[kValueNumberTextBytes];
  out->Append(text, Value_NumberText(d, text));
}

void FormatPointer(const void* p, char out[kPointerDigits + 1]) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  uint64_t bits = reinterpret_cast<uintptr_t>(p);
  for (int i = kPointerDigits - 1; i >= 0; --i, bits >>= 4) out[i] = kHex[bits & 0xF];
  out[kPointerDigits] = '\0';
}

// Elements are read through the array indexing, so that accessor elements give
// their getter's result. Reading leaves the container value as it is. The copy
// is the caller's to release.
void ReadElementForText(const RValue* container, int32_t index, RValue* out) {
  Array_IndexValue(out, const_cast<RValue*>(container), nullptr, index, false, false);
}

void AppendArray(const RValue* value, TextBuilder* out) {
  if (ContainerDepthScope::TooDeep()) {
    out->Append("undefined");
    return;
  }
  ContainerDepthScope depth;
  NestingScope nesting;
  const RefCountedArray* array = value->arr;
  if (array == nullptr) {
    // A value of kind array without an array behaves as an empty array everywhere
    // else, and prints as one.
    out->Append("[  ]");
    return;
  }
  if (t_visited.Contains(array)) {
    out->Append("\"Warning: recursive array found\"");
    return;
  }
  VisitScope visit(array);
  out->Append("[ ");
  // The length is read again on every step: a "toString" called for an element
  // may change the array.
  for (int32_t i = 0; i < array->length; ++i) {
    if (i > 0) out->Append(",");
    HeldValue element;
    ReadElementForText(value, i, &element.value);
    RValue_AppendText(&element.value, out);
  }
  out->Append(" ]");
}

void AppendStruct(const RValue* value, TextBuilder* out) {
  QZObjectBase* object = value->obj;
  if (object == nullptr) {
    out->Append("null");
    return;
  }
  if (ContainerDepthScope::TooDeep()) {
    out->Append("undefined");
    return;
  }
  ContainerDepthScope depth;
  NestingScope nesting;
  if (t_visited.Contains(object)) {
    out->Append("\"Warning: recursive struct found\"");
    return;
  }
  VisitScope visit(object);
  if (g_StructToStringHook == nullptr) return;
  HeldValue text;
  bool called;
  {
    UnquotedScope unquoted;
    called = g_StructToStringHook(object, &text.value);
  }
  if (!called || (text.value.kind & kKindWordMask) != kValueString) return;
  if (const char* s = TextOf(&text.value)) out->Append(s);
}

void AppendRef(const RValue* value, TextBuilder* out) {
  const uint64_t payload = static_cast<uint64_t>(value->i64);
  const int32_t id = static_cast<int32_t>(payload >> 32);
  const int32_t index = static_cast<int32_t>(payload);
  out->Append("ref ");
  out->Append(RefKind_GetName(id));
  out->Append(" ");
  // Data-file assets (top byte 0x01 of the kind id) print their name when it has one.
  constexpr uint32_t kAssetGroup = 0x01;
  constexpr uint32_t kAssetTypeMask = 0xFFFFFF;
  if ((static_cast<uint32_t>(id) >> 24) == kAssetGroup && index >= 0 && g_AssetNameHook != nullptr) {
    const char* name = g_AssetNameHook(index, static_cast<int32_t>(static_cast<uint32_t>(id) & kAssetTypeMask));
    if (name != nullptr && std::strcmp(name, "<undefined>") != 0) {
      out->Append(name);
      return;
    }
  }
  AppendInteger(out, index);
}

}  // namespace

size_t Value_NumberText(double d, char (&out)[kValueNumberTextBytes]) {
  auto copy = [&](const char* text) {
    const size_t n = std::strlen(text);
    std::memcpy(out, text, n);
    return n;
  };
  if (d != d) return copy("NaN");
  if (d == std::numeric_limits<double>::infinity() || d == -std::numeric_limits<double>::infinity()) {
    return copy(d > 0 ? "inf" : "-inf");
  }
  const int64_t whole = Real_ToInt64Trunc(d);
  if (static_cast<double>(whole) == d) {
    return static_cast<size_t>(std::to_chars(out, out + kValueNumberTextBytes, whole).ptr - out);
  }
  // Fixed with two decimals, correctly rounded from the exact binary value (the
  // result "%.2f" gives in the C locale).
  return static_cast<size_t>(std::to_chars(out, out + kValueNumberTextBytes, d, std::chars_format::fixed, 2).ptr - out);
}

void RValue_AppendText(const RValue* value, TextBuilder* out) {
  switch (value->kind & kKindWordMask) {
    case kValueNumber:
      AppendNumber(out, value->real);
      break;
    case kValueString:
      if (const char* text = TextOf(value)) {
        if (t_quoteDepth > 0) out->Append("\"");
        out->Append(text);
        if (t_quoteDepth > 0) out->Append("\"");
      }
      break;
    case kValueArray:
      AppendArray(value, out);
      break;
    case kValuePtr:
      if (value->ptr == nullptr) {
        out->Append("null");
      } else {
        char text[kPointerDigits + 1];
        FormatPointer(value->ptr, text);
        out->Append(text);
      }
      break;
    case kValueUndefined:
      out->Append("undefined");
      break;
    case kValueStruct:
      AppendStruct(value, out);
      break;
    case kValueInt32:
      AppendInteger(out, value->i32);
      break;
    case kValueInt64:
      AppendInteger(out, value->i64);
      break;
    case kValueBool:
      // Any non-zero payload, NaN included, is true.
      out->Append(value->real != 0.0 ? "1" : "0");
      break;
    case kValueRef:
      AppendRef(value, out);
      break;
    case kValueUnset:
      Error_Raise("STRING argument is unset");
      break;
    default:
      // vec3, vec4, vec44, accessor, null and iterator have no text.
      break;
  }
}

void TextBuilder_AppendValue(TextBuilder* builder, const RValue* value) { RValue_AppendText(value, builder); }

// ===========================================================================
// Bounded printing
// ===========================================================================

namespace {

// Switches the calling thread to the C locale for its lifetime.
struct CLocaleScope {
  CLocaleScope() : saved(uselocale(String_CLocale())) {}
  ~CLocaleScope() { uselocale(saved); }
  locale_t saved;
};

// Where the formatted text goes: `produced` counts every character the format
// asks for, also those that did not fit.
struct BoundedOutput {
  char* buffer;
  size_t size;
  size_t produced = 0;
  bool failed = false;

  void Put(const char* text, size_t n) {
    if (produced < size - 1) std::memcpy(buffer + produced, text, std::min(n, size - 1 - produced));
    produced += n;
  }

  template <typename T>
  void PutFormatted(const char* spec, T argument) {
    char* at = produced < size ? buffer + produced : nullptr;
    const size_t room = produced < size ? size - produced : 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = std::snprintf(at, room, spec, argument);
#pragma GCC diagnostic pop
    if (n < 0) {
      failed = true;
      return;
    }
    produced += static_cast<size_t>(n);
  }
};

// Longest single conversion we rebuild: '%', flags, width, precision,
// length and conversion. Longer ones (absurd widths) are refused.
constexpr size_t kSpecBytes = 48;
// Largest width or precision taken from the arguments ('*'): the same bound the
// digits of a literal one reach. Anything larger would only make the C library
// produce gigabytes that the bounded output then throws away.
constexpr int kMaxArgumentField = 1000000;

enum class LengthModifier { None, Char, Short, Long, LongLong, LongDouble, IntMax, Size, PtrDiff };

// Appends the decimal text of n to spec at *used; false when it does not fit.
bool PutSpecNumber(char* spec, size_t* used, int n) {
  char digits[16];
  auto result = std::to_chars(digits, digits + sizeof digits, n);
  const size_t count = static_cast<size_t>(result.ptr - digits);
  if (*used + count >= kSpecBytes - 4) return false;
  std::memcpy(spec + *used, digits, count);
  *used += count;
  return true;
}

// Formats one conversion (f points after the '%'); returns the character after it,
// or null when the conversion is refused.
const char* FormatConversion(const char* f, va_list* args, BoundedOutput* out) {
  char spec[kSpecBytes];
  size_t used = 0;
  spec[used++] = '%';
  bool leftAlign = false;
  int width = -1;

  // Flags.
  while (*f != '\0' && std::strchr("-+ #0'", *f) != nullptr) {
    if (*f == '-') leftAlign = true;
    if (used >= kSpecBytes - 8) return nullptr;
    spec[used++] = *f++;
  }
  // Width.
  if (*f == '*') {
    width = va_arg(*args, int);
    if (width < -kMaxArgumentField || width > kMaxArgumentField) return nullptr;
    if (width < 0) leftAlign = true;
    if (!PutSpecNumber(spec, &used, width)) return nullptr;
    ++f;
  } else if (*f >= '0' && *f <= '9') {
    width = 0;
    for (; *f >= '0' && *f <= '9'; ++f) {
      if (width > 100000) return nullptr;
      width = width * 10 + (*f - '0');
    }
    if (!PutSpecNumber(spec, &used, width)) return nullptr;
  }
  // Precision; a negative one from the arguments counts as none.
  if (*f == '.') {
    ++f;
    int precision = 0;
    if (*f == '*') {
      precision = va_arg(*args, int);
      if (precision > kMaxArgumentField) return nullptr;
      ++f;
    } else {
      for (; *f >= '0' && *f <= '9'; ++f) {
        if (precision > 100000) return nullptr;
        precision = precision * 10 + (*f - '0');
      }
    }
    if (precision >= 0) {
      spec[used++] = '.';
      if (!PutSpecNumber(spec, &used, precision)) return nullptr;
    }
  }
  // Length.
  LengthModifier length = LengthModifier::None;
  const char* lengthStart = f;
  switch (*f) {
    case 'h':
      length = f[1] == 'h' ? LengthModifier::Char : LengthModifier::Short;
      f += f[1] == 'h' ? 2 : 1;
      break;
    case 'l':
      length = f[1] == 'l' ? LengthModifier::LongLong : LengthModifier::Long;
      f += f[1] == 'l' ? 2 : 1;
      break;
    case 'q': length = LengthModifier::LongLong; ++f; break;
    case 'L': length = LengthModifier::LongDouble; ++f; break;
    case 'j': length = LengthModifier::IntMax; ++f; break;
    case 'z': length = LengthModifier::Size; ++f; break;
    case 't': length = LengthModifier::PtrDiff; ++f; break;
    default: break;
  }
  for (const char* l = lengthStart; l < f; ++l) spec[used++] = *l;
  const char conversion = *f;
  if (conversion == '\0') return nullptr;
  spec[used++] = conversion;
  spec[used] = '\0';

  switch (conversion) {
    case 'd':
    case 'i':
      switch (length) {
        case LengthModifier::Long: out->PutFormatted(spec, va_arg(*args, long)); break;
        case LengthModifier::LongLong: out->PutFormatted(spec, va_arg(*args, long long)); break;
        case LengthModifier::IntMax: out->PutFormatted(spec, va_arg(*args, intmax_t)); break;
        case LengthModifier::Size: out->PutFormatted(spec, va_arg(*args, ssize_t)); break;
        case LengthModifier::PtrDiff: out->PutFormatted(spec, va_arg(*args, ptrdiff_t)); break;
        case LengthModifier::LongDouble: return nullptr;
        default: out->PutFormatted(spec, va_arg(*args, int)); break;
      }
      break;
    case 'u':
    case 'o':
    case 'x':
    case 'X':
      switch (length) {
        case LengthModifier::Long: out->PutFormatted(spec, va_arg(*args, unsigned long)); break;
        case LengthModifier::LongLong: out->PutFormatted(spec, va_arg(*args, unsigned long long)); break;
        case LengthModifier::IntMax: out->PutFormatted(spec, va_arg(*args, uintmax_t)); break;
        case LengthModifier::Size: out->PutFormatted(spec, va_arg(*args, size_t)); break;
        case LengthModifier::PtrDiff: out->PutFormatted(spec, va_arg(*args, ptrdiff_t)); break;
        case LengthModifier::LongDouble: return nullptr;
        default: out->PutFormatted(spec, va_arg(*args, unsigned int)); break;
      }
      break;
    case 'c':
      if (length == LengthModifier::Long) out->PutFormatted(spec, va_arg(*args, wint_t));
      else if (length == LengthModifier::None) out->PutFormatted(spec, va_arg(*args, int));
      else return nullptr;
      break;
    case 's':
      if (length == LengthModifier::Long) out->PutFormatted(spec, va_arg(*args, const wchar_t*));
      else if (length == LengthModifier::None) out->PutFormatted(spec, va_arg(*args, const char*));
      else return nullptr;
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (length == LengthModifier::LongDouble) out->PutFormatted(spec, va_arg(*args, long double));
      else if (length == LengthModifier::None || length == LengthModifier::Long) out->PutFormatted(spec, va_arg(*args, double));
      else return nullptr;
      break;
    case 'p': {
      // One pointer form everywhere: every nibble, upper case, no prefix; only
      // the width and the '-' flag apply.
      char text[kPointerDigits + 1];
      FormatPointer(va_arg(*args, const void*), text);
      char padded[kSpecBytes];
      size_t n = 0;
      padded[n++] = '%';
      if (leftAlign) padded[n++] = '-';
      if (width > 0 && !PutSpecNumber(padded, &n, width)) return nullptr;
      padded[n++] = 's';
      padded[n] = '\0';
      out->PutFormatted(padded, static_cast<const char*>(text));
      break;
    }
    default:
      // "%n" (which would write through an argument) and unknown conversions.
      return nullptr;
  }
  return f + 1;
}

}  // namespace

int String_VSnprintf(char* buffer, size_t size, const char* format, va_list args) {
  if (buffer == nullptr || size == 0) return -1;
  buffer[0] = '\0';
  if (format == nullptr) return -1;

  CLocaleScope cLocale;
  BoundedOutput out{buffer, size};
  va_list ap;
  va_copy(ap, args);
  for (const char* f = format; *f != '\0';) {
    if (*f != '%') {
      const char* literal = f;
      while (*f != '\0' && *f != '%') ++f;
      out.Put(literal, static_cast<size_t>(f - literal));
      continue;
    }
    ++f;
    if (*f == '%') {
      out.Put("%", 1);
      ++f;
      continue;
    }
    f = FormatConversion(f, &ap, &out);
    if (f == nullptr || out.failed) {
      out.failed = true;
      break;
    }
  }
  va_end(ap);

  buffer[std::min(out.produced, size - 1)] = '\0';
  if (out.failed || out.produced >= size) return -1;
  return static_cast<int>(out.produced);
}

int String_Snprintf(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = String_VSnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}

char* String_FromInt(int64_t value, char* buffer, int radix) {
  buffer[0] = '\0';
  if (radix < 2 || radix > 36) return buffer;
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  const bool negative = radix == 10 && value < 0;
  // The magnitude of INT64_MIN does not fit int64; unsigned negation gives it.
  uint64_t n = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char reversed[kStringFromIntBytes];
  size_t count = 0;
  do {
    reversed[count++] = kDigits[n % static_cast<uint64_t>(radix)];
    n /= static_cast<uint64_t>(radix);
  } while (n != 0);
  size_t at = 0;
  if (negative) buffer[at++] = '-';
  while (count > 0) buffer[at++] = reversed[--count];
  buffer[at] = '\0';
  return buffer;
}

size_t Text_BoundedLength(const char* text, size_t n) {
  if (text == nullptr) return 0;
  const void* nul = std::memchr(text, '\0', n);
  return nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - text) : n;
}
