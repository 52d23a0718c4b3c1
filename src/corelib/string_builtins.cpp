// String built-ins, the template formatter, replacement and list trimming.
#include "corelib/string_builtins.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/byte_reader.h"
#include "core/arg_getters.h"
#include "core/array.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/memory_manager.h"
#include "core/method.h"
#include "core/value_text.h"
#include "corelib/builtin_values.h"
#include "corelib/utf8.h"

namespace {

// The text of argument i as a view, which its NUL always follows; missing
// arguments read as the empty text.
std::string_view TextArg(RValue* args, int32_t argc, int32_t i) {
  if (i >= argc) return std::string_view(String_Empty, 0);
  const char* text = Arg_GetString(args, i);
  return std::string_view(text, std::strlen(text));
}

// A text not yet measured: it ends at its first NUL, which lies at or before
// data[bound]; every byte up to and including data[bound] may be read.
struct BoundedText {
  const char* data;
  size_t bound;
};

BoundedText Bounded(std::string_view text) { return {text.data(), text.size()}; }

// The text of argument i, bounded without reading it: a string record's byte
// length counts every byte, NULs inside too, so the text the built-ins see ends
// there at the latest. The built-ins that index by character then read only as
// far as the index they need instead of measuring the whole text first.
// Every built-in that indexes reads its text so, most of them a short text
// many times over: the record's case is inline, the rest apart.
[[gnu::noinline]] BoundedText MeasuredTextArg(RValue* args, int32_t argc, int32_t i) {
  return Bounded(TextArg(args, argc, i));
}

[[gnu::always_inline]] inline BoundedText BoundedTextArg(RValue* args, int32_t argc, int32_t i) {
  if (i >= argc) return {String_Empty, 0};
  const RefCountedString* record = (args[i].kind & kKindWordMask) == kValueString ? args[i].str : nullptr;
  // A record whose text does not end at its length gives no bound: the text is
  // measured as any other.
  if (record != nullptr && record->text != nullptr && record->text[record->Length()] == '\0') {
    return {record->text, record->Length()};
  }
  return MeasuredTextArg(args, argc, i);
}

bool StartsAt(std::string_view text, size_t at, std::string_view what) {
  if (text.size() - at < what.size()) return false;
  // The first byte decides most trials without a call.
  return what.empty() || (text[at] == what[0] && std::memcmp(text.data() + at, what.data(), what.size()) == 0);
}

// Byte length of the character at `at`, never past the end of the view.
size_t CharBytes(std::string_view text, size_t at) {
  const size_t n = static_cast<size_t>(Utf8_CharLength(static_cast<uint8_t>(text[at])));
  return std::min(n, text.size() - at);
}

bool IsContinuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

// A byte of 1 to 0x7F is a whole character and not the end of the text: of the
// signed bytes, exactly those above zero. The mask has a bit for each of the 16
// bytes at p that is not plain.
unsigned NotPlainMask(const char* p) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(bytes, _mm_setzero_si128()))) ^ 0xFFFFu;
}

constexpr uint64_t kEveryByte = 0x0101010101010101u;  // 1 in each byte of a word
constexpr uint64_t kByteTops = kEveryByte * 0x80;    // the top bit of each byte

void StoreWord(char* p, uint64_t word) { std::memcpy(p, &word, sizeof word); }

// Copies n bytes to out and returns the end of the copy. The short pieces that
// built-ins assemble most results from are moved without a call.
char* PutBytes(char* out, const char* in, size_t n) {
  if (n > 16) {
    std::memcpy(out, in, n);
  } else if (n >= 8) {
    // Two words, overlapping for fewer than 16 bytes.
    const uint64_t head = ReadU64(in);
    const uint64_t tail = ReadU64(in + n - 8);
    StoreWord(out, head);
    StoreWord(out + n - 8, tail);
  } else if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, in, 4);
    std::memcpy(&tail, in + n - 4, 4);
    std::memcpy(out, &head, 4);
    std::memcpy(out + n - 4, &tail, 4);
  } else if (n > 0) {
    // One to three bytes: the first, the middle and the last cover them.
    const char first = in[0], middle = in[n / 2], end = in[n - 1];
    out[0] = first;
    out[n / 2] = middle;
    out[n - 1] = end;
  }
  return out + n;
}

// The top bit of each of the eight bytes of x that is not plain, and maybe of
// bytes after the first such (a zero byte borrows through the subtraction):
// so the lowest bit set, if any, marks the first byte that is not plain.
uint64_t NotPlainTops(uint64_t x) { return (x | ((x - kEveryByte) & ~x)) & kByteTops; }

// Whether all 128 bytes at p, which is aligned to 16, are plain: no high bit in
// their union and no zero in their minimum. Aligned, each block is an operand
// of the test itself, two instructions a block.
bool AllPlain128(const char* p) {
  const auto* blocks = reinterpret_cast<const __m128i*>(p);
  __m128i any = _mm_load_si128(blocks);
  __m128i least = any;
#pragma GCC unroll 8
  for (int i = 1; i < 8; ++i) {
    any = _mm_or_si128(any, _mm_load_si128(blocks + i));
    least = _mm_min_epu8(least, _mm_load_si128(blocks + i));
  }
  return _mm_movemask_epi8(_mm_or_si128(any, _mm_cmpeq_epi8(least, _mm_setzero_si128()))) == 0;
}

// How many bytes from p, at most `limit`, come before the first that is not
// plain. Only the `room` bytes from p are loaded by blocks (16 bytes, then 128
// from the next 16-byte boundary, then 16 again, then words of 8); past them
// the bytes are read one by one, never beyond the NUL. A block may reach past
// `limit`.
size_t PlainRun(const char* p, size_t limit, size_t room) {
  size_t n = 0;
  if (limit > 0 && room >= 16) {
    if (const unsigned stop = NotPlainMask(p)) return std::min<size_t>(__builtin_ctz(stop), limit);
    n = 16 - (reinterpret_cast<uintptr_t>(p) & 15);
    while (n < limit && room - n >= 128 && AllPlain128(p + n)) n += 128;
    for (; n < limit && room - n >= 16; n += 16) {
      if (const unsigned stop = NotPlainMask(p + n)) return std::min(n + __builtin_ctz(stop), limit);
    }
  }
  for (; n < limit && room - n >= 8; n += 8) {
    if (const uint64_t stop = NotPlainTops(ReadU64(p + n))) return std::min(n + __builtin_ctzll(stop) / 8, limit);
  }
  while (n < limit && static_cast<int8_t>(p[n]) > 0) ++n;
  return std::min(n, limit);
}

// How many bytes from p come before the NUL: at least 16 are looked at unless
// the NUL comes first. Loads only within the `room` bytes from p; with fewer
// left, the NUL lies among them and is found byte by byte.
size_t NulFreeRun(const char* p, size_t room) {
  if (room >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned nul = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
    return nul != 0 ? static_cast<size_t>(__builtin_ctz(nul)) : 16;
  }
  size_t n = 0;
  while (p[n] != '\0') ++n;
  return n;
}

// Where a walk over the characters of a text stopped.
struct CharWalk {
  size_t at;      // offset of the next character, or of the text's NUL
  int64_t chars;  // characters passed: fewer than asked when the text ended
};

// Passes `count` characters (none when count <= 0) from the start of the text,
// stopping at its NUL. A character is as long as its first byte says
// (Utf8_CharLength), whatever the bytes after it, unless the NUL cuts it
// short. Runs of plain ASCII go by blocks; other characters one by one, without
// a block test each, so that text in another script costs no more than a plain
// walk, and their bytes are checked for the NUL 16 at a time ahead of them.
CharWalk WalkChars(BoundedText text, int64_t count) {
  const char* p = text.data;
  const size_t wanted = count > 0 ? static_cast<size_t>(count) : 0;
  size_t at = 0;
  size_t chars = 0;
  size_t clear = 0;  // no byte before it is the NUL
  while (chars < wanted) {
    const size_t plain = PlainRun(p + at, wanted - chars, text.bound - at);
    at += plain;
    chars += plain;
    for (; chars < wanted && static_cast<uint8_t>(p[at]) >= 0x80; ++chars) {
      const size_t k = static_cast<size_t>(Utf8_CharLength(static_cast<uint8_t>(p[at])));
      if (at + k > clear) clear = at + NulFreeRun(p + at, text.bound - at);
      if (at + k > clear) {
        // The NUL cuts the character short: it is the last one.
        at = clear;
        ++chars;
        break;
      }
      at += k;
    }
    if (p[at] == '\0') break;
  }
  return {at, static_cast<int64_t>(chars)};
}

// The byte offset reached after passing `count` characters.
size_t SkipChars(BoundedText text, int64_t count) { return WalkChars(text, count).at; }

// ---------------------------------------------------------------------------
// The plain start of the text last indexed
// ---------------------------------------------------------------------------

// Scripts take one long text apart character by character (tokenizers,
// parsers), and each string_char_at would walk from the start again: the whole
// loop quadratic in the text. So the record last indexed far into is
// remembered with how many of its first bytes are known to be plain (1 to
// 0x7F: each a whole character, and not the end). An index among them is that
// byte; a walk further on starts after them.
//
// The memory holds a reference to the record, so the record cannot be freed,
// nor its address given to another, while it is remembered; and the text of a
// shared record never changes. Only records whose text lies in their own block
// (RefCountedString::NewText's) are taken: a record of static text may be a
// caller's short-lived one on the stack. The text is released when another
// takes its place. Main thread only, as the built-ins are.
struct PlainStartMemo {
  RefCountedString* record = nullptr;  // holds a reference; null when none
  size_t plain = 0;                    // first bytes known plain, at most the record's length
  bool whole = false;                  // the byte at `plain` is not plain: nothing more to learn
};
PlainStartMemo g_plainStart;

// A walk that reaches fewer bytes than this into a text is short enough as it
// is: remembering the text would cost as much as the walk saves.
constexpr size_t kPlainStartFrom = 64;

// The record of argument i when the memory may hold it: a string whose text is
// in its own block and ends at its length (as BoundedTextArg then reads it).
RefCountedString* RememberableRecord(RValue* args, int32_t argc, int32_t i) {
  if (i >= argc || (args[i].kind & kKindWordMask) != kValueString) return nullptr;
  RefCountedString* record = args[i].str;
  if (record == nullptr || record->IsStatic() || record->text != record->InlineText()) return nullptr;
  return record->text[record->Length()] == '\0' ? record : nullptr;
}

// Whether argument i is the remembered record, which is rememberable: the same
// pointer needs no more tests.
bool IsRemembered(RValue* args, int32_t argc, int32_t i) {
  return g_plainStart.record != nullptr && i < argc && (args[i].kind & kKindWordMask) == kValueString &&
         args[i].str == g_plainStart.record;
}

// PlainStart (below) when the memory does not know enough yet. A text looked
// at anew is read no further than `need`, as a walk to that character would
// read it; a remembered one grows its known part by at least doubling it, so
// that indexing a text from its start to its end reads every byte once or
// twice.
[[gnu::noinline]] size_t LearnPlainStart(RValue* args, int32_t argc, int32_t i, BoundedText text, size_t need) {
  PlainStartMemo& memo = g_plainStart;
  if (IsRemembered(args, argc, i)) {
    const size_t limit = std::max(need, 2 * memo.plain) - memo.plain;
    const size_t run = PlainRun(text.data + memo.plain, limit, text.bound - memo.plain);
    memo.plain += run;
    memo.whole = run < limit;
    return memo.plain;
  }
  const size_t run = PlainRun(text.data, need, text.bound);
  if (need < kPlainStartFrom) return run;
  if (RefCountedString* record = RememberableRecord(args, argc, i)) {
    record->AddRef();
    if (memo.record != nullptr) memo.record->Release();
    memo = {record, run, run < need};
  }
  return run;
}

// How many first bytes of argument i's text (`text`, as BoundedTextArg gives
// it) are plain, as far as known: all of them are, and either at least `need`
// are or there are no more.
[[gnu::always_inline]] inline size_t PlainStart(RValue* args, int32_t argc, int32_t i, BoundedText text,
                                                size_t need) {
  const PlainStartMemo& memo = g_plainStart;
  if (IsRemembered(args, argc, i) && (memo.plain >= need || memo.whole)) return memo.plain;
  return LearnPlainStart(args, argc, i, text, need);
}

// WalkChars over a text whose first `plain` bytes are plain: passing them is
// counting them.
[[gnu::always_inline]] inline CharWalk WalkCharsAfterPlain(BoundedText text, size_t plain, int64_t count) {
  if (count <= 0) return {0, 0};
  if (count <= static_cast<int64_t>(plain)) return {static_cast<size_t>(count), count};
  const CharWalk rest = WalkChars({text.data + plain, text.bound - plain}, count - static_cast<int64_t>(plain));
  return {plain + rest.at, static_cast<int64_t>(plain) + rest.chars};
}

// WalkChars(text, count) over argument i's text, through what the memory knows
// of its plain start.
CharWalk WalkArgChars(RValue* args, int32_t argc, int32_t i, BoundedText text, int64_t count) {
  const size_t need = count > 0 ? static_cast<size_t>(count) : 0;
  return WalkCharsAfterPlain(text, PlainStart(args, argc, i, text, need), count);
}

// Byte length of the character at p, cut short by the NUL (0 at the NUL).
size_t CharBytesAt(const char* p) { return static_cast<size_t>(Utf8_Next(p) - p); }

// Byte offsets of every character start, and the end.
std::vector<size_t> CharStarts(std::string_view text) {
  std::vector<size_t> starts;
  for (size_t at = 0; at < text.size(); at += CharBytes(text, at)) starts.push_back(at);
  return starts;
}

void SetReal(RValue& result, double d) { RValue_SetReal(&result, d); }

// The result becomes the string `record` (NewText's, filled).
void SetRecord(RValue& result, RefCountedString* record) {
  RValue_Free(&result);
  result.str = record;
  result.flags = 0;
  result.kind = kValueString;
}

// A record for `total` bytes of the result of built-in `name`, to fill and
// hand to SetRecord. It is made once, through the memory manager: a result too
// large for the machine is its reported allocation failure, never an
// exception that leaves the built-in, and one past a string's length is
// refused with an error. Null (the result then the empty text) when either.
RefCountedString* NewResultText(RValue& result, uint64_t total, const char* name) {
  if (total > RefCountedString::kLengthMask) {
    Error_Raise("%s :: result of %llu bytes is too long", name, static_cast<unsigned long long>(total));
    Result_SetText(result, "", 0);
    return nullptr;
  }
  RefCountedString* record = RefCountedString::NewText(static_cast<size_t>(total));
  if (record == nullptr) Result_SetText(result, "", 0);
  return record;
}

}  // namespace

// ===========================================================================
// Shared routines
// ===========================================================================

std::string String_FormatTemplate(const char* tmpl, const std::string_view* values, int32_t count, bool escapes) {
  if (tmpl == nullptr) tmpl = "";
  if (count <= 0) return tmpl;
  std::string out;
  out.reserve(128);
  const char* literal = tmpl;
  const char* q = tmpl;
  while (*q != '\0') {
    if (*q != '{' && *q != '}') {
      q = Utf8_Next(q);
      continue;
    }
    // A placeholder is "{" the decimal index (no sign, no leading zero) "}".
    if (*q == '{') {
      const char* d = q + 1;
      int64_t index = 0;
      int digits = 0;
      while (*d >= '0' && *d <= '9' && digits < 11) {
        index = index * 10 + (*d - '0');
        ++d;
        ++digits;
      }
      const bool canonical = digits > 0 && !(digits > 1 && q[1] == '0');
      if (canonical && *d == '}' && index < count) {
        out.append(literal, static_cast<size_t>(q - literal));
        out.append(values[index]);
        q = d + 1;
        literal = q;
        continue;
      }
    }
    if (escapes && q[1] == q[0]) {
      out.append(literal, static_cast<size_t>(q - literal));
      out.push_back(*q);
      q += 2;
      literal = q;
      continue;
    }
    ++q;
  }
  out.append(literal, static_cast<size_t>(q - literal));
  return out;
}

std::string String_Replace(std::string_view source, std::string_view what, std::string_view with, bool all) {
  if (what.empty()) return std::string(source);
  std::string out;
  out.reserve(std::max<size_t>(256, source.size()));
  size_t copied = 0;
  size_t at = 0;
  while (at < source.size() && source.size() - at >= what.size()) {
    if (StartsAt(source, at, what)) {
      out.append(source.data() + copied, at - copied);
      out.append(with);
      at += what.size();
      copied = at;
      if (!all) break;
      continue;
    }
    at += CharBytes(source, at);
  }
  out.append(source.data() + copied, source.size() - copied);
  return out;
}

namespace {

// The list's texts, or false when an element is not a string.
bool ListTexts(const RefCountedArray* list, std::vector<std::string_view>* texts) {
  if (list == nullptr) return true;
  for (int32_t i = 0; i < list->length; ++i) {
    const char* text = nullptr;
    size_t length = 0;
    if (!Value_StringView(&list->items[i], &text, &length)) return false;
    texts->emplace_back(text, length);
  }
  return true;
}

}  // namespace

int64_t String_TrimStartList(std::string_view text, const RefCountedArray* list) {
  std::vector<std::string_view> texts;
  if (!ListTexts(list, &texts)) return -1;
  size_t at = 0;
  for (bool matched = true; matched;) {
    matched = false;
    for (std::string_view t : texts) {
      // An empty text would match forever without moving: it never trims.
      if (!t.empty() && StartsAt(text, at, t)) {
        at += t.size();
        matched = true;
        break;
      }
    }
  }
  return static_cast<int64_t>(at);
}

int64_t String_TrimEndList(std::string_view text, const RefCountedArray* list) {
  std::vector<std::string_view> texts;
  if (!ListTexts(list, &texts)) return -1;
  size_t end = text.size();
  for (bool matched = true; matched;) {
    matched = false;
    for (std::string_view t : texts) {
      if (!t.empty() && t.size() <= end && std::memcmp(text.data() + end - t.size(), t.data(), t.size()) == 0) {
        end -= t.size();
        matched = true;
        break;
      }
    }
  }
  return static_cast<int64_t>(end);
}

void String_Build(RValue& result, int32_t argc, RValue* args, bool escapes) {
  if (argc < 1) {
    Result_SetText(result, "undefined", 9);
    return;
  }
  if (args[0].kind == kValueNumber) {
    Result_SetNumberText(result, args[0].real);
    return;
  }
  if (args[0].kind != kValueString) {
    Result_SetText(result, Value_Text(&args[0]));
    return;
  }
  if (argc < 2) {
    RValue_Assign(&result, &args[0]);
    return;
  }
  std::vector<std::string> texts;
  texts.reserve(static_cast<size_t>(argc - 1));
  for (int32_t i = 1; i < argc; ++i) texts.push_back(Value_Text(&args[i]));
  std::vector<std::string_view> views(texts.begin(), texts.end());
  Result_SetText(result, String_FormatTemplate(RValue_GetStringOrEmpty(&args[0]), views.data(), argc - 1, escapes));
}

// ===========================================================================
// Built-ins
// ===========================================================================

void F_String(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  String_Build(result, argc, args, true);
}

namespace {

// The quiet call (BuiltinQuickRoutine) of string and @@string@@ of one value:
// a number's text, or a text, which is its own result (the stack's reference
// becomes the result's). Neither reads the escapes, and neither reports; any
// other value (its text may run scripts or report) and any template take the
// routine.
bool Q_String(int32_t argc, RValue* args) {
  if (argc != 1) return false;
  if (args[0].kind == kValueString) return true;
  if (args[0].kind != kValueNumber) return false;
  RValue made = RValue_Undefined();
  Result_SetNumberText(made, args[0].real);
  args[0] = made;  // a number: nothing to release
  return true;
}

}  // namespace

void F_StringNoEscapes(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  String_Build(result, argc, args, false);
}

void F_StringFormat(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc < 1) return;
  if (args[0].kind == kValueString) {
    RValue_Assign(&result, &args[0]);
    return;
  }
  const double value = Arg_GetReal(args, 0);
  int32_t total = argc > 1 ? Arg_GetInt32(args, 1) : 0;
  int32_t decimals = argc > 2 ? Arg_GetInt32(args, 2) : 0;
  total = std::clamp(total, 0, kStringFormatMaxPlaces);
  decimals = std::clamp(decimals, 0, kStringFormatMaxPlaces);
  const int32_t width = total + decimals + (decimals > 0 ? 1 : 0);
  // Room for the width, the precision and the integer digits of the largest
  // double (309) with sign and point.
  std::vector<char> buffer(static_cast<size_t>(width + decimals) + 320);
  const int n = String_Snprintf(buffer.data(), buffer.size(), "%*.*f", width, decimals, value);
  if (n < 0) {
    Result_SetText(result, "", 0);
    return;
  }
  Result_SetText(result, buffer.data(), static_cast<size_t>(n));
}

void F_Chr(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const uint32_t cp = argc > 0 ? static_cast<uint32_t>(Arg_GetInt32(args, 0)) : 0;
  char buffer[4];
  const int n = cp == 0 ? 0 : Utf8_Encode(buffer, cp);
  Result_SetText(result, buffer, static_cast<size_t>(n));
}

void F_AnsiChar(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const char byte = static_cast<char>(argc > 0 ? Arg_GetInt32(args, 0) & 0xFF : 0);
  Result_SetText(result, &byte, byte == 0 ? 0 : 1);
}

void F_Ord(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // The empty text decodes as its NUL: 0. A plain byte is its own code point.
  const char* text = BoundedTextArg(args, argc, 0).data;
  const auto first = static_cast<uint8_t>(*text);
  SetReal(result, first < 0x80 ? first : Utf8_Decode(text));
}

void F_StringLength(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const std::string_view text = TextArg(args, argc, 0);
  SetReal(result, Utf8_LengthN(text.data(), text.size()));
}

namespace {

// First match of what at a character start from byte `from`, as a 1-based
// position counted from `firstPosition`; 0 when none.
int64_t FindForward(std::string_view what, std::string_view text, size_t from, int64_t firstPosition) {
  int64_t position = firstPosition;
  for (size_t at = from; at <= text.size() && text.size() - at >= what.size(); ++position) {
    // An empty text may have no storage at all; it matches at once.
    if (StartsAt(text, at, what)) return position;
    if (at == text.size()) break;
    at += CharBytes(text, at);
  }
  return 0;
}

// Last match at a character start at or before 1-based position `start`.
int64_t FindBackward(std::string_view what, std::string_view text, int64_t start) {
  const std::vector<size_t> starts = CharStarts(text);
  const int64_t n = static_cast<int64_t>(starts.size());
  int64_t position = std::min(start, n + 1);
  for (; position >= 1; --position) {
    const size_t at = position - 1 < n ? starts[position - 1] : text.size();
    if (StartsAt(text, at, what)) return position;
  }
  return 0;
}

}  // namespace

void F_StringPos(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const std::string_view what = TextArg(args, argc, 0);
  const std::string_view text = TextArg(args, argc, 1);
  SetReal(result, what.size() > text.size() ? 0 : static_cast<double>(FindForward(what, text, 0, 1)));
}

void F_StringPosExt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const std::string_view what = TextArg(args, argc, 0);
  const std::string_view text = TextArg(args, argc, 1);
  const int32_t start = argc > 2 ? Arg_GetInt32(args, 2) : 0;
  if (start < 0 || what.size() > text.size()) {
    SetReal(result, 0);
    return;
  }
  const size_t from = SkipChars(Bounded(text), start > 1 ? start - 1 : 0);
  SetReal(result, static_cast<double>(FindForward(what, text, from, start == 0 ? 1 : start)));
}

void F_StringLastPos(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const std::string_view what = TextArg(args, argc, 0);
  const std::string_view text = TextArg(args, argc, 1);
  if (what.size() > text.size() || text.empty()) {
    SetReal(result, 0);
    return;
  }
  // From the last character backwards: an empty substring finds the last one.
  const int64_t n = Utf8_LengthN(text.data(), text.size());
  SetReal(result, static_cast<double>(FindBackward(what, text, n)));
}

void F_StringLastPosExt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const std::string_view what = TextArg(args, argc, 0);
  const std::string_view text = TextArg(args, argc, 1);
  const int32_t start = argc > 2 ? Arg_GetInt32(args, 2) : 0;
  if (start <= 0 || what.size() > text.size()) {
    SetReal(result, 0);
    return;
  }
  SetReal(result, static_cast<double>(FindBackward(what, text, start)));
}

void F_StringCopy(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const BoundedText text = BoundedTextArg(args, argc, 0);
  const int32_t index = argc > 1 ? Arg_GetInt32(args, 1) : 0;
  const int32_t count = argc > 2 ? Arg_GetInt32(args, 2) : 0;
  const int64_t skip = index > 1 ? int64_t{index} - 1 : 0;
  const size_t plain = PlainStart(args, argc, 0, text, static_cast<size_t>(skip + std::max(count, 0)));
  const size_t from = WalkCharsAfterPlain(text, plain, skip).at;
  if (text.data[from] == '\0' || count <= 0) {
    Result_SetText(result, "", 0);
    return;
  }
  const size_t plainAfter = plain > from ? plain - from : 0;
  const size_t length = WalkCharsAfterPlain({text.data + from, text.bound - from}, plainAfter, count).at;
  Result_SetText(result, text.data + from, length);
}

void F_StringCharAt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const BoundedText text = BoundedTextArg(args, argc, 0);
  const int32_t index = argc > 1 ? Arg_GetInt32(args, 1) : 0;
  const int64_t skip = index > 1 ? int64_t{index} - 1 : 0;
  const size_t plain = PlainStart(args, argc, 0, text, static_cast<size_t>(skip) + 1);
  if (static_cast<size_t>(skip) < plain) {
    Result_SetText(result, text.data + skip, 1);  // a plain byte is its character
    return;
  }
  const char* at = text.data + WalkCharsAfterPlain(text, plain, skip).at;
  // Past the end `at` is the NUL: the empty text.
  Result_SetText(result, at, CharBytesAt(at));
}

void F_StringOrdAt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const BoundedText text = BoundedTextArg(args, argc, 0);
  const int32_t index = argc > 1 ? Arg_GetInt32(args, 1) : 0;
  const int64_t skip = index > 1 ? int64_t{index} - 1 : 0;
  const CharWalk walk = WalkArgChars(args, argc, 0, text, skip);
  const char* at = text.data + walk.at;
  // The index is measured against the text's length as string_length counts it
  // (the bytes that are not continuation bytes), which differs from the
  // characters walked in text that is not UTF-8. Short of the end, bytes passed
  // one a character were ASCII and count as they are; else they are counted.
  // A character starting where the walk stopped puts that length past the
  // index; only otherwise is the rest counted too.
  const bool ascii = walk.at == static_cast<size_t>(walk.chars) && *at != '\0';
  const int64_t passed = ascii ? walk.chars : Utf8_LengthN(text.data, walk.at);
  int64_t n = passed + (*at != '\0' && !IsContinuation(*at));
  if (n <= skip) n = passed + Utf8_Length(at);
  if (skip > n) {
    SetReal(result, -1);
  } else if (skip == n) {
    SetReal(result, 0);
  } else {
    SetReal(result, Utf8_Decode(at));
  }
}

void F_StringByteLength(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetReal(result, static_cast<double>(TextArg(args, argc, 0).size()));
}

void F_StringByteAt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const BoundedText text = BoundedTextArg(args, argc, 0);
  const int32_t position = argc > 1 ? Arg_GetInt32(args, 1) : 0;
  const size_t p = static_cast<size_t>(std::max<int64_t>(int64_t{position} - 1, 0));
  // Only the bytes up to the one asked for are searched for the NUL: without
  // one among them the text reaches that byte. A position past the end gives
  // the last byte, and an empty text 0, as its terminator would read.
  const auto* nul = static_cast<const char*>(std::memchr(text.data, 0, std::min(p, text.bound) + 1));
  const char* byte = nul == nullptr ? text.data + p : nul == text.data ? nul : nul - 1;
  SetReal(result, static_cast<uint8_t>(*byte));
}

void F_StringSetByteAt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  std::string copy(TextArg(args, argc, 0));
  const int64_t p = int64_t{argc > 1 ? Arg_GetInt32(args, 1) : 0} - 1;
  const int32_t byte = argc > 2 ? Arg_GetInt32(args, 2) : 0;
  if (p < 0 || p >= static_cast<int64_t>(copy.size())) {
    Error_Raise("string_set_byte_at : index beyond end of string");
  } else {
    copy[static_cast<size_t>(p)] = static_cast<char>(byte & 0xFF);
  }
  // The result ends at its first NUL, so a byte of 0 cuts it there.
  Result_SetText(result, copy.c_str(), std::strlen(copy.c_str()));
}

void F_StringDelete(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const std::string_view text = TextArg(args, argc, 0);
  const int32_t index = argc > 1 ? Arg_GetInt32(args, 1) : 0;
  const int32_t count = argc > 2 ? Arg_GetInt32(args, 2) : 0;
  const int64_t i = index > 0 ? int64_t{index} - 1 : index;
  // From the end, the whole text is counted; from the start, the text holds
  // character i when a walk past i characters has not reached its end.
  const int64_t n = i < 0 ? WalkChars(Bounded(text), INT64_MAX).chars : 0;
  const size_t atIndex = i >= 0 ? SkipChars(Bounded(text), i) : 0;
  if (i < 0 ? i < -n : atIndex == text.size()) {
    Error_Warn("string_delete :: index is not within the string bounds.\n");
    Result_SetText(result, text.data(), text.size());
    return;
  }
  const int64_t s = i >= 0 ? i : i + n;
  // Characters first .. first + gone - 1 go; a negative count takes them back
  // from s.
  const int64_t gone = count >= 0 ? count : std::min<int64_t>(-int64_t{count}, s + 1);
  const int64_t first = count >= 0 ? s : s - gone + 1;
  const size_t from = i >= 0 && first == i ? atIndex : SkipChars(Bounded(text), first);
  const size_t to = from + SkipChars(Bounded(text.substr(from)), gone);
  std::string out(text.substr(0, from));
  out.append(text.substr(to));
  Result_SetText(result, out);
}

void F_StringInsert(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const std::string_view what = TextArg(args, argc, 0);
  const std::string_view text = TextArg(args, argc, 1);
  const int32_t index = argc > 2 ? Arg_GetInt32(args, 2) : 0;
  const size_t at = SkipChars(Bounded(text), index > 1 ? int64_t{index} - 1 : 0);
  std::string out(text.substr(0, at));
  out.append(what);
  out.append(text.substr(at));
  Result_SetText(result, out);
}

namespace {

// The general case map: every character decoded, mapped and encoded again.
template <typename Map>
void MapCase(RValue& result, std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  const std::string storage(text);  // NUL-terminated for the decoder
  const char* p = storage.c_str();
  while (*p != '\0') {
    const uint32_t cp = Utf8_GetChar(&p);
    char buffer[4];
    out.append(buffer, static_cast<size_t>(Utf8_Encode(buffer, map(cp))));
  }
  Result_SetText(result, out);
}

// Whether the case maps take each ASCII letter to its ASCII partner and leave
// every other ASCII character as it is. So they do under nearly every locale;
// one that maps a letter out of ASCII (or not at all) sends all text through
// the general map.
bool AsciiCaseIsPlain() {
  static const bool plain = [] {
    for (uint32_t c = 1; c < 0x80; ++c) {
      const bool lower = c >= 'a' && c <= 'z';
      const bool upper = c >= 'A' && c <= 'Z';
      if (Utf8_ToUpper(c) != (lower ? c - 0x20 : c) || Utf8_ToLower(c) != (upper ? c + 0x20 : c)) return false;
    }
    return true;
  }();
  return plain;
}

// Whether the n bytes at p are all plain (1 to 0x7F); reads only them.
bool AllPlain(const char* p, size_t n) {
  if (n >= 16) return PlainRun(p, n, n) == n;
  // Two words, overlapping, cover 8 to 15 bytes.
  if (n >= 8) return NotPlainTops(ReadU64(p)) == 0 && NotPlainTops(ReadU64(p + n - 8)) == 0;
  for (size_t i = 0; i < n; ++i) {
    if (static_cast<int8_t>(p[i]) <= 0) return false;
  }
  return true;
}

// Eight plain bytes with the letters from kFirst to kFirst + 25 switched to
// the other case. Every byte is below 0x80, so adding less than 0x80 to it
// carries into no other byte: the top bit of each sum tells whether the byte
// reached the bound.
template <char kFirst>
uint64_t SwitchCaseWord(uint64_t x) {
  const uint64_t fromFirst = x + kEveryByte * (0x80 - kFirst);
  const uint64_t pastLast = x + kEveryByte * (0x80 - kFirst - 26);
  return x ^ ((fromFirst & ~pastLast & kByteTops) >> 2);  // 0x80 >> 2: the case bit
}

// The case map of plain ASCII text into `out` (n bytes), a word at a time; the
// last word overlaps the one before it rather than go byte by byte.
template <char kFirst>
void SwitchAsciiCase(char* out, const char* in, size_t n) {
  if (n < 8) {
    for (size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(in[i]);
      out[i] = static_cast<char>(static_cast<unsigned>(c - kFirst) < 26u ? c ^ 0x20 : c);
    }
    return;
  }
  for (size_t i = 0; i + 8 < n; i += 8) StoreWord(out + i, SwitchCaseWord<kFirst>(ReadU64(in + i)));
  StoreWord(out + n - 8, SwitchCaseWord<kFirst>(ReadU64(in + n - 8)));
}

// The case map of an all-ASCII text (no NUL inside) straight into the result's
// record, as the general map would give it: kFirst is 'a' to raise, 'A' to
// lower. False for any other text, left to the general map; texts of fewer
// than two bytes too, whose results are shared records.
template <char kFirst>
bool MapAsciiCase(RValue& result, BoundedText text, const char* name) {
  if (text.bound < 2 || !AsciiCaseIsPlain() || !AllPlain(text.data, text.bound)) return false;
  RefCountedString* record = NewResultText(result, text.bound, name);
  if (record == nullptr) return true;
  SwitchAsciiCase<kFirst>(record->InlineText(), text.data, text.bound);
  SetRecord(result, record);
  return true;
}

// The text up to its first NUL.
std::string_view Measured(BoundedText text) { return {text.data, strnlen(text.data, text.bound)}; }

template <typename Keep>
void KeepAscii(RValue& result, std::string_view text, Keep keep) {
  std::string out;
  for (size_t at = 0; at < text.size(); at += CharBytes(text, at)) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x80 && keep(c)) out.push_back(static_cast<char>(c));
  }
  Result_SetText(result, out);
}

bool IsAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

void F_StringLower(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const BoundedText text = BoundedTextArg(args, argc, 0);
  if (!MapAsciiCase<'A'>(result, text, "string_lower")) MapCase(result, Measured(text), Utf8_ToLower);
}

void F_StringUpper(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const BoundedText text = BoundedTextArg(args, argc, 0);
  if (!MapAsciiCase<'a'>(result, text, "string_upper")) MapCase(result, Measured(text), Utf8_ToUpper);
}

// Results up to this long are filled byte by byte from the copy before: for
// the short pieces and counts of most calls, fewer steps than a memcpy call
// per copy.
constexpr size_t kRepeatByBytes = 64;

void F_StringRepeat(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const std::string_view text = TextArg(args, argc, 0);
  const int32_t count = argc > 1 ? Arg_GetInt32(args, 1) : 0;
  if (count <= 0 || text.empty()) {
    Result_SetText(result, "", 0);
    return;
  }
  const uint64_t total = static_cast<uint64_t>(text.size()) * static_cast<uint64_t>(count);
  RefCountedString* record = NewResultText(result, total, "string_repeat");
  if (record == nullptr) return;
  char* out = record->InlineText();
  const size_t n = static_cast<size_t>(total);
  std::memcpy(out, text.data(), text.size());
  if (n <= kRepeatByBytes) {
    for (size_t i = text.size(); i < n; ++i) out[i] = out[i - text.size()];
  } else {
    // The filled part doubles until it is all there.
    for (size_t filled = text.size(); filled < n;) {
      const size_t chunk = std::min(filled, n - filled);
      std::memcpy(out + filled, out, chunk);
      filled += chunk;
    }
  }
  SetRecord(result, record);
}

void F_StringLetters(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  KeepAscii(result, TextArg(args, argc, 0), IsAsciiLetter);
}

void F_StringDigits(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  KeepAscii(result, TextArg(args, argc, 0), IsAsciiDigit);
}

void F_StringLettersDigits(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  KeepAscii(result, TextArg(args, argc, 0), [](unsigned char c) { return IsAsciiLetter(c) || IsAsciiDigit(c); });
}

namespace {

// string_replace and string_replace_all: String_Replace's result, written once
// into its own record. The matches are found first (the same walk), so the
// result's length is known before any byte is copied.
void ReplaceText(RValue& result, int32_t argc, RValue* args, bool all, const char* name) {
  // Read from the last to the first, as they always have been: of several
  // arguments without a text form, the last raises its type error first.
  const std::string_view with = TextArg(args, argc, 2);
  const std::string_view what = TextArg(args, argc, 1);
  const std::string_view source = TextArg(args, argc, 0);
  // Where the matches start: the first ones here, any more in `more`.
  constexpr size_t kHeldMatches = 32;
  size_t held[kHeldMatches];
  std::vector<size_t> more;
  size_t matches = 0;
  // The character starts that leave room for a match: those up to `last`. A
  // step past the end of the source also passes `last`.
  const size_t last = source.size() - what.size();
  for (size_t at = 0; !what.empty() && what.size() <= source.size() && at <= last;) {
    if (source[at] != what[0] ||
        (what.size() > 1 && std::memcmp(source.data() + at + 1, what.data() + 1, what.size() - 1) != 0)) {
      at += static_cast<size_t>(Utf8_CharLength(static_cast<uint8_t>(source[at])));
      continue;
    }
    if (matches < kHeldMatches) {
      held[matches] = at;
    } else {
      more.push_back(at);
    }
    ++matches;
    at += what.size();
    if (!all) break;
  }
  // Matches never overlap, so they cover at most the whole source.
  const uint64_t total = source.size() - uint64_t{matches} * what.size() + uint64_t{matches} * with.size();
  if (total <= 1) {
    // The empty text and one character are shared records: the general way.
    Result_SetText(result, String_Replace(source, what, with, all));
    return;
  }
  RefCountedString* record = NewResultText(result, total, name);
  if (record == nullptr) return;
  char* out = record->InlineText();
  size_t copied = 0;
  for (size_t k = 0; k < matches; ++k) {
    const size_t at = k < kHeldMatches ? held[k] : more[k - kHeldMatches];
    out = PutBytes(out, source.data() + copied, at - copied);
    out = PutBytes(out, with.data(), with.size());
    copied = at + what.size();
  }
  PutBytes(out, source.data() + copied, source.size() - copied);
  SetRecord(result, record);
}

}  // namespace

void F_StringReplace(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  ReplaceText(result, argc, args, false, "string_replace");
}

void F_StringReplaceAll(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  ReplaceText(result, argc, args, true, "string_replace_all");
}

void F_StringCount(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const std::string_view what = TextArg(args, argc, 0);
  const std::string_view text = TextArg(args, argc, 1);
  int64_t count = 0;
  for (size_t at = 0; at < text.size(); at += CharBytes(text, at)) count += StartsAt(text, at, what);
  SetReal(result, static_cast<double>(count));
}

void F_StringHashToNewline(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const std::string_view text = TextArg(args, argc, 0);
  std::string out;
  out.reserve(text.size());
  bool backslash = false;
  for (size_t at = 0; at < text.size();) {
    const size_t n = CharBytes(text, at);
    const char c = text[at];
    if (c == '#') {
      if (backslash) out.back() = '#';
      else out.append("\r\n");
      backslash = false;
    } else {
      out.append(text.data() + at, n);
      backslash = c == '\\';
    }
    at += n;
  }
  Result_SetText(result, out);
}

void F_StringExt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc < 1 || args[0].kind != kValueString) {
    Error_Raise("string_ext :: argument 0 is not a string");
    return;
  }
  RefCountedArray* array = argc > 1 ? Value_Array(&args[1]) : nullptr;
  if (argc < 2 || (args[1].kind & kKindWordMask) != kValueArray) {
    Error_Raise("string_ext :: argument 1 is not an array");
    return;
  }
  std::vector<std::string> texts;
  const int32_t n = array != nullptr ? array->length : 0;
  for (int32_t i = 0; i < n; ++i) texts.push_back(Value_Text(&array->items[i]));
  std::vector<std::string_view> views(texts.begin(), texts.end());
  Result_SetText(result, String_FormatTemplate(RValue_GetStringOrEmpty(&args[0]), views.data(), n, true));
}

namespace {

enum TrimEnds { kTrimStart = 1, kTrimEnd = 2 };

void Trim(RValue& result, int32_t argc, RValue* args, int ends, const char* countError, const char* listError) {
  if (argc != 1 && argc != 2) {
    Error_RaiseText(countError);
    return;
  }
  const std::string_view text = TextArg(args, argc, 0);
  size_t from = 0;
  size_t to = text.size();
  if (argc == 1) {
    if (ends & kTrimStart) {
      // The argument's text is NUL-terminated, so decoding stops at its end.
      while (from < to && Utf8_IsWhitespace(text.data() + from)) {
        from += CharBytes(text, from);
      }
    }
    if (ends & kTrimEnd) {
      // The end of the last character that is not whitespace.
      size_t lastEnd = from;
      for (size_t at = from; at < to;) {
        const size_t n = CharBytes(text, at);
        if (!Utf8_IsWhitespace(text.data() + at)) lastEnd = at + n;
        at += n;
      }
      to = lastEnd;
    }
  } else {
    RefCountedArray* list = Arg_GetArray(args, 1, false);
    if (list == nullptr && (args[1].kind & kKindWordMask) != kValueArray) return;
    if (ends & kTrimStart) {
      const int64_t start = String_TrimStartList(text, list);
      if (start < 0) {
        Error_RaiseText(listError);
        return;
      }
      from = static_cast<size_t>(start);
    }
    if (ends & kTrimEnd) {
      const int64_t end = String_TrimEndList(text.substr(from), list);
      if (end < 0) {
        Error_RaiseText(listError);
        return;
      }
      to = from + static_cast<size_t>(end);
    }
  }
  Result_SetText(result, text.data() + from, to - from);
}

}  // namespace

void F_StringTrimStart(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  Trim(result, argc, args, kTrimStart, "string_trim_start:: function expects either 1 or 2 arguments",
       "string_trim_start :: argument1 should be an array of strings");
}

void F_StringTrimEnd(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  Trim(result, argc, args, kTrimEnd, "string_trim_end :: function expects either 1 or 2 arguments",
       "string_trim_end :: argument1 should be an array of strings");
}

void F_StringTrim(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  Trim(result, argc, args, kTrimStart | kTrimEnd, "string_trim :: function expects either 1 or 2 arguments",
       "string_trim :: argument1 should be an array of strings");
}

void F_StringStartsWith(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const std::string_view text = TextArg(args, argc, 0);
  const std::string_view prefix = TextArg(args, argc, 1);
  RValue_SetBool(&result, prefix.size() <= text.size() && text.substr(0, prefix.size()) == prefix);
}

void F_StringEndsWith(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const std::string_view text = TextArg(args, argc, 0);
  const std::string_view suffix = TextArg(args, argc, 1);
  RValue_SetBool(&result, suffix.size() <= text.size() && text.substr(text.size() - suffix.size()) == suffix);
}

namespace {

// Stores the pieces in a new array, last first, so it is sized once.
void StorePieces(RValue& result, const std::vector<std::string_view>& pieces) {
  RefCountedArray* array = Result_NewArray(result, static_cast<int32_t>(pieces.size()));
  if (array->items == nullptr) return;
  for (size_t i = pieces.size(); i-- > 0;) {
    RValue* item = &array->items[i];
    item->str = RefCountedString::NewCopy(pieces[i].data(), pieces[i].size());
    item->flags = 0;
    item->kind = kValueString;
  }
}

void OneElementOfFirst(RValue& result, RValue* args) {
  RefCountedArray* array = Result_NewArray(result, 1);
  if (array->items != nullptr) {
    GCContextScope context(reinterpret_cast<QZObjectBase*>(array->owner));
    RValue_Assign(&array->items[0], &args[0]);
  }
}

// Splits at the first delimiter of the list that matches at each character
// start (not the longest).
void Split(RValue& result, std::string_view text, const std::vector<std::string_view>& delimiters, bool removeEmpty,
           int64_t maximum) {
  size_t shortest = SIZE_MAX;
  for (std::string_view d : delimiters) {
    if (!d.empty()) shortest = std::min(shortest, d.size());
  }
  std::vector<std::string_view> pieces;
  size_t pieceStart = 0;
  int64_t splits = 0;
  for (size_t at = 0; shortest != SIZE_MAX && at < text.size() && text.size() - at >= shortest && splits < maximum;) {
    size_t matched = 0;
    for (std::string_view d : delimiters) {
      if (!d.empty() && StartsAt(text, at, d)) {
        matched = d.size();
        break;
      }
    }
    if (matched == 0) {
      at += CharBytes(text, at);
      continue;
    }
    if (!(removeEmpty && at == pieceStart)) pieces.push_back(text.substr(pieceStart, at - pieceStart));
    at += matched;
    pieceStart = at;
    ++splits;
  }
  if (!(removeEmpty && pieceStart == text.size())) pieces.push_back(text.substr(pieceStart));
  StorePieces(result, pieces);
}

}  // namespace

void F_StringSplit(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc < 1) {
    Result_NewArray(result, 0);
    return;
  }
  const bool removeEmpty = argc > 2 && Arg_GetBool(args, 2);
  const int64_t maximum = argc > 3 ? Arg_GetInt32(args, 3) : INT32_MAX;
  const std::string_view delimiter = TextArg(args, argc, 1);
  if ((argc > 3 && maximum <= 0) || delimiter.empty()) {
    OneElementOfFirst(result, args);
    return;
  }
  Split(result, TextArg(args, argc, 0), {delimiter}, removeEmpty, maximum);
}

void F_StringSplitExt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc < 2 || (args[1].kind & kKindWordMask) != kValueArray) {
    Result_NewArray(result, 0);
    Error_Raise("string_split_ext :: argument 1 is not an array");
    return;
  }
  const bool removeEmpty = argc > 2 && Arg_GetBool(args, 2);
  const int64_t maximum = argc > 3 ? Arg_GetInt32(args, 3) : INT32_MAX;
  if (argc > 3 && maximum <= 0) {
    OneElementOfFirst(result, args);
    return;
  }
  const std::string_view text = TextArg(args, argc, 0);
  // The delimiters' texts are read once; texts of non-strings live in these.
  const RefCountedArray* list = Value_Array(&args[1]);
  std::vector<std::string> texts;
  const int32_t n = list != nullptr ? list->length : 0;
  for (int32_t i = 0; i < n; ++i) texts.push_back(Value_Text(&list->items[i]));
  std::vector<std::string_view> delimiters(texts.begin(), texts.end());
  Split(result, text, delimiters, removeEmpty, maximum);
}

void F_StringJoin(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc < 2) {
    Result_SetText(result, "", 0);
    return;
  }
  const std::string delimiter(TextArg(args, argc, 0));
  std::string out;
  for (int32_t i = 1; i < argc; ++i) {
    if (i > 1) out.append(delimiter);
    out.append(Value_Text(&args[i]));
  }
  Result_SetText(result, out);
}

void F_StringConcat(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc < 1) {
    Error_Raise("string_concat :: needs at least 1 argument to operate on");
    return;
  }
  if (argc == 1 && args[0].kind == kValueString) {
    RValue_Assign(&result, &args[0]);
    return;
  }
  // Each piece's text (a string's own, else made once), then the result.
  std::vector<std::string> made;
  made.reserve(static_cast<size_t>(argc));  // the views below never move
  std::vector<std::string_view> pieces(static_cast<size_t>(argc));
  uint64_t total = 0;
  for (int32_t i = 0; i < argc; ++i) {
    if ((args[i].kind & kKindWordMask) == kValueString) {
      pieces[i] = TextArg(args, argc, i);
    } else {
      made.push_back(Value_Text(&args[i]));
      pieces[i] = made.back();
    }
    total += pieces[i].size();
  }
  RefCountedString* record = NewResultText(result, total, "string_concat");
  if (record == nullptr) return;
  char* out = record->InlineText();
  for (const std::string_view piece : pieces) {
    std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  }
  SetRecord(result, record);
}

namespace {

// The range part of string_join_ext and string_concat_ext: `first` is the
// array argument's index.
void JoinRange(RValue& result, int32_t argc, RValue* args, int32_t first, const std::string* delimiter,
               const char* notArray, const char* bounds) {
  if (argc <= first || (args[first].kind & kKindWordMask) != kValueArray) {
    Error_RaiseText(notArray);
    return;
  }
  const RefCountedArray* array = Value_Array(&args[first]);
  const int64_t n = array != nullptr ? array->length : 0;
  const double offset = argc > first + 1 ? Arg_GetReal(args, first + 1) : 0;
  const double length = argc > first + 2 ? Arg_GetReal(args, first + 2) : static_cast<double>(n);
  OffsetRange range;
  if (!OffsetRange_Resolve(n, offset, length, &range)) {
    Error_Warn("%s", bounds);
    return;
  }
  std::string out;
  for (int64_t k = 0; k < range.count; ++k) {
    const int64_t i = range.start + k * range.direction;
    // A callback cannot run here, but a text form may call toString: re-check.
    if (array == nullptr || i < 0 || i >= array->length) break;
    if (delimiter != nullptr && k > 0) out.append(*delimiter);
    out.append(Value_Text(&array->items[i]));
  }
  Result_SetText(result, out);
}

}  // namespace

void F_StringJoinExt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc < 2) {
    Result_SetText(result, "", 0);
    return;
  }
  const std::string delimiter(TextArg(args, argc, 0));
  JoinRange(result, argc, args, 1, &delimiter, "string_join_ext :: argument 1 is not an array",
            "string_join_ext :: index is not within the array bounds.\n");
}

void F_StringConcatExt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  JoinRange(result, argc, args, 0, nullptr, "string_concat_ext :: argument 0 is not an array",
            "string_concat_ext :: index is not within the array bounds.\n");
}

void F_StringForeach(RValue&, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  if (argc < 2) return;
  RValue* method = Arg_GetMethod(args, 1, self, other);
  if (method == nullptr) return;
  // The text is copied: the callback may change the variable it came from.
  const std::string text(TextArg(args, argc, 0));
  const std::vector<size_t> starts = CharStarts(text);
  const int64_t n = static_cast<int64_t>(starts.size());
  double position = argc > 2 ? Arg_GetReal(args, 2) : 1;
  const double length = argc > 3 ? Arg_GetReal(args, 3) : static_cast<double>(n);
  const double p = position > 0 ? position - 1 : position;
  OffsetRange range;
  if (n == 0 || !OffsetRange_Resolve(n, p, length, &range) || (p != 0 && (p < -n || p >= n))) {
    Error_Warn("string_foreach :: index is not within the string bounds.\n");
    return;
  }
  // Held while the calls run: the callback may overwrite the argument.
  ScopedValue callee;
  RValue_CopyConstruct(&callee.v, method);
  for (int64_t k = 0; k < range.count; ++k) {
    const int64_t i = range.start + k * range.direction;
    const size_t at = starts[static_cast<size_t>(i)];
    const size_t next = i + 1 < n ? starts[static_cast<size_t>(i + 1)] : text.size();
    ScopedValue callArgs[2];
    Result_SetText(callArgs[0].v, text.data() + at, next - at);
    RValue_SetReal(&callArgs[1].v, static_cast<double>(i + 1));
    RValue pair[2] = {callArgs[0].v, callArgs[1].v};
    ScopedValue ignored;
    if (Method_CallWithOther(self, other, &ignored.v, &callee.v, 2, pair) == kMethodCallThrew) break;
  }
}

// ===========================================================================
// Registration
// ===========================================================================

namespace {

struct StringBuiltinRow {
  const char* name;
  BuiltinRoutine routine;
  int32_t argumentCount;
};

constexpr StringBuiltinRow kConversionBuiltins[] = {
    {"string", F_String, -1},
    {"@@string@@", F_StringNoEscapes, -1},
};

constexpr StringBuiltinRow kStringBuiltins[] = {
    {"string_format", F_StringFormat, 3},
    {"chr", F_Chr, 1},
    {"ansi_char", F_AnsiChar, 1},
    {"ord", F_Ord, 1},
    {"string_length", F_StringLength, 1},
    {"string_pos", F_StringPos, 2},
    {"string_pos_ext", F_StringPosExt, 3},
    {"string_last_pos", F_StringLastPos, 2},
    {"string_last_pos_ext", F_StringLastPosExt, 3},
    {"string_copy", F_StringCopy, 3},
    {"string_char_at", F_StringCharAt, 2},
    {"string_ord_at", F_StringOrdAt, 2},
    {"string_byte_length", F_StringByteLength, 1},
    {"string_byte_at", F_StringByteAt, 2},
    {"string_set_byte_at", F_StringSetByteAt, 3},
    {"string_delete", F_StringDelete, 3},
    {"string_insert", F_StringInsert, 3},
    {"string_lower", F_StringLower, 1},
    {"string_upper", F_StringUpper, 1},
    {"string_repeat", F_StringRepeat, 2},
    {"string_letters", F_StringLetters, 1},
    {"string_digits", F_StringDigits, 1},
    {"string_lettersdigits", F_StringLettersDigits, 1},
    {"string_replace", F_StringReplace, 3},
    {"string_replace_all", F_StringReplaceAll, 3},
    {"string_count", F_StringCount, 2},
    {"string_hash_to_newline", F_StringHashToNewline, 1},
    {"string_ext", F_StringExt, 2},
    {"string_trim_start", F_StringTrimStart, 1},
    {"string_trim_end", F_StringTrimEnd, 1},
    {"string_trim", F_StringTrim, 1},
    {"string_starts_with", F_StringStartsWith, 2},
    {"string_ends_with", F_StringEndsWith, 2},
    {"string_split", F_StringSplit, -1},
    {"string_split_ext", F_StringSplitExt, -1},
    {"string_join", F_StringJoin, -1},
    {"string_join_ext", F_StringJoinExt, -1},
    {"string_concat", F_StringConcat, -1},
    {"string_concat_ext", F_StringConcatExt, -1},
    {"string_foreach", F_StringForeach, -1},
};

}  // namespace

void String_RegisterConversionBuiltins() {
  for (const StringBuiltinRow& row : kConversionBuiltins) {
    Function_Add(row.name, row.routine, row.argumentCount, 0);
    // The body reads its values by the count it is told; the one-value call
    // then runs on the caller's value, quietly where it can.
    Function_SetLeadingReads(row.name, 1);
    Function_SetQuick(row.name, Q_String);
  }
}

void String_RegisterBuiltins() {
  for (const StringBuiltinRow& row : kStringBuiltins) Function_Add(row.name, row.routine, row.argumentCount, 0);
  Function_SetLeadingReads("string_concat", 0);  // reads the values it is given
}
