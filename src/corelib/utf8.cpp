// UTF-8 walking, coding, measuring, comparison and case mapping.
#include "corelib/utf8.h"

#include <emmintrin.h>
#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cstring>
#include <cwctype>

#include "base/byte_reader.h"
#include "core/memory_manager.h"

const char* Utf8_Next(const char* p) {
  if (*p == '\0') return p;
  const int n = Utf8_CharLength(static_cast<uint8_t>(*p));
  ++p;
  for (int i = 1; i < n && *p != '\0'; ++i) ++p;
  return p;
}

uint32_t Utf8_GetChar(const char** p) {
  const char* s = *p;
  const uint8_t b = static_cast<uint8_t>(*s);
  if (b == 0) return 0;
  const int n = Utf8_CharLength(b);
  ++s;
  uint32_t cp;
  if (n == 1) {
    cp = b;
  } else {
    cp = n == 4 ? (b & 0x07u) : n == 3 ? (b & 0x0Fu) : (b & 0x1Fu);
    for (int i = 1; i < n; ++i) {
      uint32_t bits = 0;
      if (*s != '\0') bits = static_cast<uint8_t>(*s++) & 0x3Fu;
      cp = (cp << 6) | bits;
    }
  }
  *p = s;
  return cp;
}

uint32_t Utf8_Decode(const char* p) { return Utf8_GetChar(&p); }

int Utf8_Encode(char* buffer, uint32_t cp) {
  auto* out = reinterpret_cast<uint8_t*>(buffer);
  if (cp < 0x80) {
    out[0] = static_cast<uint8_t>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<uint8_t>(0xC0 | ((cp >> 6) & 0x1F));
    out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<uint8_t>(0xE0 | ((cp >> 12) & 0x0F));
    out[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<uint8_t>(0xF0 | ((cp >> 18) & 0x07));
  out[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  return 4;
}

void Utf8_PutChar(char** p, uint32_t cp) { *p += Utf8_Encode(*p, cp); }

int32_t Utf8_LengthN(const char* text, size_t n) {
  if (text == nullptr) return 0;
  // Every byte but a continuation byte (10xxxxxx) starts a character, and as
  // signed bytes the continuation bytes are exactly those below -64. Sixteen
  // bytes at a time, each lane counting its matches in one byte: 255 blocks
  // fit before a lane could wrap, then the lanes are summed.
  constexpr size_t kBlocksPerSum = 255;
  const __m128i belowContinuation = _mm_set1_epi8(-64);
  int64_t continuation = 0;
  size_t i = 0;
  while (n - i >= 16) {
    const size_t blocks = std::min((n - i) / 16, kBlocksPerSum);
    __m128i lanes = _mm_setzero_si128();
    for (size_t b = 0; b < blocks; ++b, i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
      lanes = _mm_sub_epi8(lanes, _mm_cmpgt_epi8(belowContinuation, bytes));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    continuation += _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
  }
  // The rest, fewer than 16 bytes, by words of 8: a continuation byte has its
  // top bit set and the next one clear, so its top bit survives x & ~(x << 1).
  // Summing the bytes of the marks (each 0 or 1) counts them.
  constexpr uint64_t kEveryByte = 0x0101010101010101u;
  auto continuationIn = [](uint64_t x) {
    const uint64_t marks = (x & ~(x << 1)) & (kEveryByte * 0x80);
    return static_cast<int64_t>(((marks >> 7) * kEveryByte) >> 56);
  };
  if (n - i >= 8) {
    continuation += continuationIn(ReadU64(text + i));
    i += 8;
  }
  if (i < n && n >= 8) {
    // The last 8 bytes of the text, less the ones already counted: those are
    // the word's low bytes, shifted out.
    const uint64_t tail = ReadU64(text + n - 8) >> (8 * (8 - (n - i)));
    continuation += continuationIn(tail);
    i = n;
  }
  for (; i < n; ++i) continuation += (static_cast<uint8_t>(text[i]) & 0xC0) == 0x80;
  return static_cast<int32_t>(static_cast<int64_t>(n) - continuation);
}

int32_t Utf8_Length(const char* text) { return text == nullptr ? 0 : Utf8_LengthN(text, std::strlen(text)); }

size_t Utf8_OffsetOfChar(const char* text, int64_t index) {
  const char* p = text;
  for (int64_t i = 0; i < index && *p != '\0'; ++i) p = Utf8_Next(p);
  return static_cast<size_t>(p - text);
}

int32_t Utf8_CompareN(const char* a, const char* b, int32_t n) {
  if (n < 1) n = 1;
  for (int32_t i = 0; i < n; ++i) {
    const uint32_t ca = Utf8_GetChar(&a);
    const uint32_t cb = Utf8_GetChar(&b);
    if (ca != cb) return static_cast<int32_t>(ca) - static_cast<int32_t>(cb);
    if (ca == 0) break;
  }
  return 0;
}

int32_t Utf8_CompareNoCase(const char* a, const char* b) {
  for (;;) {
    const uint32_t ca = Utf8_GetChar(&a);
    const uint32_t cb = Utf8_GetChar(&b);
    if (ca == 0 || Utf8_ToLower(ca) != Utf8_ToLower(cb)) {
      return static_cast<int32_t>(ca) - static_cast<int32_t>(cb);
    }
  }
}

const char* Utf8_FindLastOfEither(const char* text, char x, char y) {
  if (text == nullptr) return nullptr;
  for (const char* p = text + std::strlen(text); p > text;) {
    --p;
    if (*p == x || *p == y) return p;
  }
  return nullptr;
}

bool Utf8_IsWhitespaceCodePoint(uint32_t cp) {
  if (cp >= 0x09 && cp <= 0x0D) return true;
  if (cp >= 0x2000 && cp <= 0x200D) return true;
  switch (cp) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x180E:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x2060:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return false;
  }
}

bool Utf8_IsWhitespace(const char* p) { return Utf8_IsWhitespaceCodePoint(Utf8_Decode(p)); }

namespace {

// The character-type locale of the case maps: the user's when its text is
// UTF-8, else C.UTF-8, so that the wide tables cover more than ASCII.
locale_t CaseLocale() {
  static locale_t locale = [] {
    locale_t user = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (user != static_cast<locale_t>(0)) {
      const char* codeset = nl_langinfo_l(CODESET, user);
      if (codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0)) {
        return user;
      }
      freelocale(user);
    }
    locale_t fallback = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return fallback != static_cast<locale_t>(0) ? fallback : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return locale;
}

// Simple mappings stay within the basic multilingual plane here.
constexpr uint32_t kCaseMapLimit = 0xFFFF;

}  // namespace

uint32_t Utf8_ToLower(uint32_t cp) {
  if (cp > kCaseMapLimit) return cp;
  const locale_t loc = CaseLocale();
  const wint_t c = static_cast<wint_t>(cp);
  if (!iswupper_l(c, loc)) return cp;
  return static_cast<uint32_t>(towlower_l(c, loc));
}

uint32_t Utf8_ToUpper(uint32_t cp) {
  if (cp > kCaseMapLimit) return cp;
  const locale_t loc = CaseLocale();
  const wint_t c = static_cast<wint_t>(cp);
  if (!iswlower_l(c, loc)) return cp;
  return static_cast<uint32_t>(towupper_l(c, loc));
}

char* Common_NarrowWide(const char16_t* wide) {
  if (wide == nullptr) return nullptr;
  size_t units = 0;
  while (wide[units] != 0) ++units;
  // Every unit becomes at most three bytes (a pair of two units at most four).
  char* out = static_cast<char*>(MEM_ALLOC(units * 3 + 1, true));
  if (out == nullptr) return nullptr;
  char* w = out;
  for (size_t i = 0; i < units; ++i) {
    uint32_t cp = wide[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(wide[i + 1]) - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    Utf8_PutChar(&w, cp);
  }
  *w = '\0';
  return out;
}
