// The string half of JS_ToNumber.
#include "core/js_number.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/number_format.h"
#include "core/value_convert.h"

namespace {

// Stands for a byte that does not start a well-formed UTF-8 sequence. Its
// category (So) is not white space, so a stray byte ends the white space.
constexpr uint32_t kReplacementCodePoint = 0xFFFD;

// Decodes one code point at *p and advances past it. A malformed sequence
// consumes its first byte only and reads as kReplacementCodePoint.
uint32_t NextCodePoint(const unsigned char*& p) {
  const unsigned char lead = *p;
  int extra;
  uint32_t cp;
  if (lead < 0x80) {
    ++p;
    return lead;
  } else if (lead >= 0xC2 && lead < 0xE0) {
    extra = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    extra = 2;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead < 0xF5) {
    extra = 3;
    cp = lead & 0x07;
  } else {
    ++p;
    return kReplacementCodePoint;
  }
  for (int i = 1; i <= extra; ++i) {
    // The NUL terminator is not a continuation byte, so this never reads past it.
    if ((p[i] & 0xC0) != 0x80) {
      ++p;
      return kReplacementCodePoint;
    }
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Overlong three- and four-byte forms name a code point a shorter form has.
  if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
    ++p;
    return kReplacementCodePoint;
  }
  p += extra + 1;
  return cp;
}

// Skips white space; returns the first character that is not (or the NUL).
const unsigned char* SkipSpace(const unsigned char* p) {
  while (*p != 0) {
    const unsigned char* next = p;
    if (!Char_IsNumberSpace(NextCodePoint(next))) break;
    p = next;
  }
  return p;
}

void SetNumber(RValue* result, double d) {
  result->real = d;
  result->kind = kValueNumber;
}

void SetNaN(RValue* result) { SetNumber(result, std::bit_cast<double>(kJSNumberNaNBits)); }

bool StartsWith(const unsigned char* p, const char* prefix) {
  return std::strncmp(reinterpret_cast<const char*>(p), prefix, std::strlen(prefix)) == 0;
}

}  // namespace

void JS_StringToNumber(RValue* result, const char* text, bool int64Wanted) {
  if (text == nullptr) {
    SetNumber(result, 0.0);
    return;
  }
  const unsigned char* p = SkipSpace(reinterpret_cast<const unsigned char*>(text));
  if (*p == 0) {
    SetNumber(result, 0.0);
    return;
  }

  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
    if (!Char_IsHexDigit(*p, 16)) {
      SetNaN(result);
      return;
    }
    uint64_t bits = 0;
    for (; Char_IsHexDigit(*p, 16); ++p) {
      const int c = *p;
      const uint32_t digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
      bits = (bits << 4) | digit;
    }
    if (*SkipSpace(p) != 0) {
      SetNaN(result);
      return;
    }
    const int64_t value = static_cast<int64_t>(bits);
    if (int64Wanted || value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
      result->i64 = value;
      result->kind = kValueInt64;
    } else {
      SetNumber(result, static_cast<double>(value));
    }
    return;
  }

  double d;
  if (StartsWith(p, "Infinity") || StartsWith(p, "+Infinity")) {
    d = std::numeric_limits<double>::infinity();
    p += p[0] == '+' ? 9 : 8;
  } else if (StartsWith(p, "-Infinity")) {
    d = -std::numeric_limits<double>::infinity();
    p += 9;
  } else if (*p == '+' || *p == '-' || *p == '.' || (*p >= '0' && *p <= '9')) {
    char* end = nullptr;
    d = strtod_l(reinterpret_cast<const char*>(p), &end, String_CLocale());
    // Nothing read leaves p on the sign or point, which the test below rejects.
    p = reinterpret_cast<const unsigned char*>(end);
  } else {
    SetNaN(result);
    return;
  }
  if (*SkipSpace(p) != 0) {
    SetNaN(result);
    return;
  }
  SetNumber(result, d);
}
