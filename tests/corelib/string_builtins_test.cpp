#include "corelib/string_builtins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/console.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/memory_manager.h"
#include "core/value_text.h"
#include "corelib/builtin_call.h"
#include "corelib/utf8.h"
#include "support/capture_console.h"
#include "support/test_values.h"

namespace {

using namespace testvalues;
using builtincall::ArrayOf;
using builtincall::Call;
using builtincall::Elements;
using builtincall::MethodOf;
using builtincall::Text;

class StringBuiltinsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Function_FreeTable();
    String_RegisterConversionBuiltins();
    String_RegisterBuiltins();
  }
  void TearDown() override { Function_FreeTable(); }

  // A built-in whose result is text, with every argument a string or number.
  static std::string S(const char* name, std::vector<RValue> args) {
    RValue result = Call(name, args);
    std::string text = Text(result);
    RValue_Free(&result);
    for (RValue& a : args) RValue_Free(&a);
    return text;
  }
  static double N(const char* name, std::vector<RValue> args) {
    RValue result = Call(name, args);
    EXPECT_TRUE(result.kind == kValueNumber || result.kind == kValueBool) << name;
    const double d = result.real;
    for (RValue& a : args) RValue_Free(&a);
    return d;
  }
  static std::vector<std::string> A(const char* name, std::vector<RValue> args) {
    RValue result = Call(name, args);
    std::vector<std::string> elements = Elements(result);
    RValue_Free(&result);
    for (RValue& a : args) RValue_Free(&a);
    return elements;
  }
};

// ================================================================ UTF-8

TEST(Utf8, WalkNeverPassesTheTerminatorOfACutSequence) {
  // Each text is a lead byte whose sequence the NUL cuts short.
  const char* cut[] = {"\xF0", "\xF0\x9F", "\xE2\x82", "\xC3"};
  for (const char* text : cut) {
    const char* p = text;
    Utf8_GetChar(&p);
    EXPECT_EQ(*p, '\0');
    EXPECT_LE(p, text + std::strlen(text));
    EXPECT_EQ(Utf8_Next(p), p);
  }
  EXPECT_EQ(Utf8_Length("a\xE2\x82\xAC" "b"), 3);
}

TEST(Utf8, LengthCountsEveryCharacterStartWhereverItFallsInAWord) {
  // A two-, three- and four-byte character, and a stray continuation byte, at
  // every offset of an ASCII run, so each crosses the 16-byte blocks of the
  // count; the reference counts the bytes that are not continuation bytes.
  auto reference = [](const std::string& text) {
    int32_t n = 0;
    for (char c : text) n += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
    return n;
  };
  for (const char* inner : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x80", "\xBF\xC3"}) {
    for (size_t at = 0; at <= 35; ++at) {
      const std::string text = std::string(at, 'a') + inner + std::string(35 - at, 'b');
      EXPECT_EQ(Utf8_LengthN(text.data(), text.size()), reference(text)) << at << " " << inner;
    }
  }
  // Four-byte characters only: three byte lanes in four meet a continuation
  // byte in every 16 bytes, more than 256 times over this text, so a count
  // kept in one byte a lane would wrap.
  std::string wide;
  for (int i = 0; i < 1100; ++i) wide += "\xF0\x9F\x98\x80";
  for (size_t n : {wide.size(), wide.size() - 1, size_t{4097}, size_t{4096}, size_t{4095}, size_t{4081}}) {
    EXPECT_EQ(Utf8_LengthN(wide.data(), n), reference(wide.substr(0, n))) << n;
  }
  EXPECT_EQ(Utf8_LengthN("", 0), 0);
  // Every span of up to 40 bytes from each start in a block: the last bytes of
  // a count go by words, overlapping the ones before them.
  const std::string mixed = "a\xC3\xA9" "b\xE2\x82\xAC\x80\xBF" "cd\xF0\x9F\x98\x80" "efghij\xC3\xA9" "klmnop"
                            "\xE2\x82\xAC" "qrstuvwxyz\xC3\xA9\xC3\xA9";
  for (size_t from = 0; from < 16; ++from) {
    for (size_t n = 0; n <= 40 && from + n <= mixed.size(); ++n) {
      EXPECT_EQ(Utf8_LengthN(mixed.data() + from, n), reference(mixed.substr(from, n))) << from << "+" << n;
    }
  }
}

TEST(Utf8, EncodeDecodeRoundTrip) {
  for (uint32_t cp : {0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0x20ACu, 0xFFFFu, 0x10000u, 0x1F600u, 0x10FFFFu}) {
    char buffer[5] = {};
    const int n = Utf8_Encode(buffer, cp);
    EXPECT_EQ(n, cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4);
    EXPECT_EQ(Utf8_Decode(buffer), cp);
  }
}

TEST(Utf8, ComparisonsAndSearch) {
  EXPECT_EQ(Utf8_CompareN("abc", "abd", 2), 0);
  EXPECT_LT(Utf8_CompareN("abc", "abd", 3), 0);
  EXPECT_EQ(Utf8_CompareN("ab", "ab", 10), 0);
  EXPECT_EQ(Utf8_CompareNoCase("\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"), 0);  // ÉTÉ / été
  EXPECT_NE(Utf8_CompareNoCase("abc", "abd"), 0);
  const char* path = "dir/sub\\file.txt";
  EXPECT_EQ(Utf8_FindLastOfEither(path, '/', '\\'), path + 7);
  EXPECT_EQ(Utf8_FindLastOfEither("name", '/', '\\'), nullptr);
}

TEST(Utf8, NarrowWideTranscodesEveryUnit) {
  const char16_t wide[] = {u'a', 0x00E9, 0x4E2D, 0xD83D, 0xDE00, 0xD800, u'z', 0};
  char* narrow = Common_NarrowWide(wide);
  ASSERT_NE(narrow, nullptr);
  EXPECT_STREQ(narrow, "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xEF\xBF\xBDz");
  MEM_FREE(narrow);
}

TEST(Utf8, AppendIntWritesSignedDecimal) {
  TextBuilder builder;
  builder.Append("n=");
  builder.AppendInt(-2147483647 - 1);
  builder.AppendInt(0);
  builder.AppendInt(42);
  EXPECT_STREQ(builder.Text(), "n=-2147483648042");
}

// ================================================================ string

TEST_F(StringBuiltinsTest, StringOfOneStringIsTheSameValue) {
  RValue s = Str("same");
  RValue result = Call("string", {s});
  EXPECT_EQ(result.str, s.str);
  EXPECT_EQ(s.str->refCount.load(), 2);
  RValue_Free(&result);
  RValue_Free(&s);
}

TEST_F(StringBuiltinsTest, NumberTextCases) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"}, {-0.0, "0"}, {42, "42"}, {-7, "-7"}, {1.5, "1.50"}, {-2.25, "-2.25"}, {0.125, "0.12"},
      {0.375, "0.38"}, {1e20, "100000000000000000000.00"}, {HUGE_VAL, "inf"}, {-HUGE_VAL, "-inf"},
      {9007199254740993.0, "9007199254740992"}, {std::nan(""), "NaN"},
      // Small whole numbers share their texts: the first call makes each, the
      // second takes it again.
      {7, "7"}, {999, "999"}, {1023, "1023"}, {1024, "1024"}, {1023.5, "1023.50"}, {-1, "-1"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      EXPECT_EQ(S("string", {Num(c.value)}), c.text) << c.value;
      // The text form inside an array goes the general way: both must agree.
      RValue array = ArrayOf({Num(c.value)});
      EXPECT_EQ(S("string", {array}), std::string("[ ") + c.text + " ]") << c.value;
    }
  }
}

// The interpreter tries string's quiet routine first: the call of one number
// must make the routine's text, and the call of one text must leave that very
// value as its result with its count as the routine leaves it; every other
// call (another kind, whose text may run a script, or a template) must be
// left to the routine untouched.
TEST_F(StringBuiltinsTest, QuietStringOfOneValueEndsAsTheRoutineDoes) {
  const double numbers[] = {0,    -0.0, 42,       -7,       1.5,      0.125,    -1e-7,
                            1e20, 9.995, HUGE_VAL, -HUGE_VAL, std::nan(""), 9007199254740993.0, -9.2233720368547758e18};
  RValue text = Str("same");
  for (const char* name : {"string", "@@string@@"}) {
    SCOPED_TRACE(name);
    int32_t id = -1;
    ASSERT_TRUE(Function_Find(name, &id));
    const BuiltinQuickRoutine quiet = g_BuiltinFunctions[id].quick;
    ASSERT_NE(quiet, nullptr);
    EXPECT_LE(g_BuiltinFunctions[id].paddedCount, 1);  // a call of one value reaches it
    for (double d : numbers) {
      RValue want = Call(name, {Num(d)});
      RValue args[1] = {Num(d)};
      ASSERT_TRUE(quiet(1, args)) << d;
      EXPECT_EQ(args[0].kind, want.kind);
      EXPECT_EQ(args[0].flags, want.flags);
      EXPECT_EQ(Text(args[0]), Text(want)) << d;
      RValue_Free(&args[0]);
      RValue_Free(&want);
    }
    RValue counted = text;
    RValue_CopyRef(&counted, &text);  // the stack's own reference
    RValue args[1] = {counted};
    ASSERT_TRUE(quiet(1, args));
    EXPECT_EQ(std::memcmp(&args[0], &counted, sizeof(RValue)), 0);
    RValue_Free(&args[0]);
    EXPECT_EQ(text.str->refCount.load(), 1);

    RValue array = ArrayOf({Num(1)});
    const std::vector<std::vector<RValue>> declined = {
        {I32(5)}, {I64(5)}, {Bool(1)}, {Undef()}, {array}, {Num(5), Num(6)}, {text, Num(6)},
    };
    for (const std::vector<RValue>& values : declined) {
      std::vector<RValue> given = values;
      EXPECT_FALSE(quiet(static_cast<int32_t>(given.size()), given.data())) << builtincall::Form(values[0]);
      EXPECT_EQ(std::memcmp(given.data(), values.data(), values.size() * sizeof(RValue)), 0);
    }
    RValue_Free(&array);
  }
  RValue_Free(&text);
}

TEST_F(StringBuiltinsTest, TemplateCases) {
  struct Case {
    const char* name;
    const char* tmpl;
    std::vector<double> values;
    const char* expected;
  };
  const Case cases[] = {
      {"string", "{1}-{0}-{1}", {1, 2}, "2-1-2"},
      {"string", "{2} {0}", {7, 8}, "{2} 7"},
      {"string", "{{0}}", {5}, "{0}"},
      {"@@string@@", "{{0}}", {5}, "{5}"},
      {"string", "{00} {01}", {5, 6}, "{00} {01}"},
      {"string", "a}}b{{", {1}, "a}b{"},
      {"string", "\xE2\x82\xAC{0}", {3}, "\xE2\x82\xAC" "3"},
  };
  for (const Case& c : cases) {
    std::vector<RValue> args{Str(c.tmpl)};
    for (double d : c.values) args.push_back(Num(d));
    EXPECT_EQ(S(c.name, args), c.expected) << c.tmpl;
  }
  // A value's own braces are not expanded again.
  EXPECT_EQ(S("string", {Str("{0}{1}"), Str("{1}"), Num(9)}), "{1}9");
  EXPECT_EQ(S("string", {Num(3.5)}), "3.50");
}

TEST_F(StringBuiltinsTest, FormatIsFixedPointAndBounded) {
  EXPECT_EQ(S("string_format", {Num(5), Num(3), Num(0)}), "  5");
  EXPECT_EQ(S("string_format", {Num(3.14159), Num(1), Num(2)}), "3.14");
  EXPECT_EQ(S("string_format", {Num(-2.5), Num(-4), Num(1)}), "-2.5");
  EXPECT_EQ(S("string_format", {Str("keep"), Num(9), Num(9)}), "keep");
  // Widths far past any buffer are clamped instead of overflowing.
  const std::string huge = S("string_format", {Num(1e308), Num(2000000000), Num(2000000000)});
  EXPECT_EQ(huge.size(), size_t(2 * kStringFormatMaxPlaces + 1));
}

TEST_F(StringBuiltinsTest, SearchCases) {
  struct Case {
    const char* name;
    const char* what;
    const char* text;
    int start;  // -1000: no start argument
    double expected;
  };
  const Case cases[] = {
      {"string_pos", "", "abc", -1000, 1},
      {"string_pos", "", "", -1000, 1},
      {"string_pos", "c", "abc", -1000, 3},
      {"string_pos", "abcd", "abc", -1000, 0},
      {"string_pos", "\xC3\xA9", "a\xC3\xA9z", -1000, 2},
      {"string_last_pos", "", "abc", -1000, 3},
      {"string_last_pos", "a", "banana", -1000, 6},
      {"string_last_pos", "a", "", -1000, 0},
      {"string_count", "", "abc", -1000, 3},
      {"string_count", "aa", "aaa", -1000, 2},
      {"string_pos_ext", "a", "banana", 3, 4},
      {"string_pos_ext", "a", "banana", -1, 0},
      {"string_pos_ext", "b", "banana", 0, 1},
      {"string_last_pos_ext", "a", "banana", 3, 2},
      {"string_last_pos_ext", "a", "banana", 100, 6},
      {"string_last_pos_ext", "b", "banana", 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<RValue> args{Str(c.what), Str(c.text)};
    if (c.start != -1000) args.push_back(Num(c.start));
    EXPECT_EQ(N(c.name, args), c.expected) << c.name << " " << c.what << " in " << c.text;
  }
  // Called with the substring only (a method value may be): the missing text
  // is empty and has no storage at all, which the search must not touch.
  EXPECT_EQ(N("string_pos", {Str("")}), 1);
  EXPECT_EQ(N("string_pos_ext", {Str("")}), 1);
  EXPECT_TRUE(N("string_starts_with", {Str("abc"), Str("")}));
  EXPECT_FALSE(N("string_starts_with", {Str("ab"), Str("abc")}));
  EXPECT_TRUE(N("string_ends_with", {Str("abc"), Str("bc")}));
}

TEST_F(StringBuiltinsTest, CutAndSpliceCases) {
  EXPECT_EQ(S("string_copy", {Str("hello"), Num(0), Num(2)}), "he");
  EXPECT_EQ(S("string_copy", {Str("hello"), Num(6), Num(1)}), "");
  EXPECT_EQ(S("string_copy", {Str("hello"), Num(2), Num(-1)}), "");
  EXPECT_EQ(S("string_copy", {Str("h\xC3\xA9llo"), Num(2), Num(2)}), "\xC3\xA9l");
  EXPECT_EQ(S("string_char_at", {Str("abc"), Num(4)}), "");
  EXPECT_EQ(S("string_char_at", {Str("a\xE2\x82\xAC"), Num(2)}), "\xE2\x82\xAC");
  EXPECT_EQ(N("string_ord_at", {Str("abc"), Num(4)}), 0);
  EXPECT_EQ(N("string_ord_at", {Str("abc"), Num(5)}), -1);
  EXPECT_EQ(N("string_byte_at", {Str("abc"), Num(0)}), 97);
  EXPECT_EQ(N("string_byte_at", {Str("abc"), Num(9)}), 99);
  EXPECT_EQ(N("string_byte_at", {Str(""), Num(1)}), 0);
  EXPECT_EQ(S("string_insert", {Str("X"), Str("abc"), Num(10)}), "abcX");
  EXPECT_EQ(S("string_insert", {Str("X"), Str("abc"), Num(0)}), "Xabc");
  EXPECT_EQ(S("string_delete", {Str("abcdef"), Num(2), Num(2)}), "adef");
  EXPECT_EQ(S("string_delete", {Str("abcdef"), Num(3), Num(-2)}), "adef");
  EXPECT_EQ(S("string_delete", {Str("abcdef"), Num(-1), Num(1)}), "abcde");
  EXPECT_EQ(S("string_set_byte_at", {Str("abc"), Num(2), Num(0x5A)}), "aZc");
  EXPECT_EQ(S("string_set_byte_at", {Str("abc"), Num(2), Num(0)}), "a");
  EXPECT_EQ(N("string_length", {Num(123)}), 3);
  EXPECT_EQ(S("chr", {Num(0)}), "");
  EXPECT_EQ(S("chr", {Num(0x20AC)}), "\xE2\x82\xAC");
  EXPECT_EQ(S("ansi_char", {Num(200)}), "\xC8");
  EXPECT_EQ(N("ord", {Str("\xE2\x82\xAC")}), 0x20AC);
  EXPECT_EQ(N("ord", {Str("")}), 0);
}

TEST_F(StringBuiltinsTest, CharAtFindsEveryCharacterPastLongAsciiRuns) {
  // Characters of one to four bytes after ASCII runs of every length up to 17
  // and of 31 to 33 and 70 (the skip takes runs by 32 and by 8 bytes): each
  // string_char_at must land on the character a walk from the start finds.
  const std::string text = std::string("abcdefghijklmnopq") + "\xC3\xA9" + "rstuvwxyz0123456" + "\xE2\x82\xAC" +
                           "ABCDEFGH" + "\xF0\x9F\x98\x80" + "12345678" + "\xC3\xA9" + std::string(31, 'k') +
                           "\xC3\xA9" + std::string(32, 'm') + "\xE2\x82\xAC" + std::string(33, 'n') + "\xC3\xA9" +
                           std::string(70, 'p') + "\xF0\x9F\x98\x80" + "z";
  std::vector<std::string> chars;
  for (const char* p = text.c_str(); *p != '\0';) {
    const char* next = Utf8_Next(p);
    chars.emplace_back(p, next);
    p = next;
  }
  for (size_t i = 0; i < chars.size(); ++i) {
    EXPECT_EQ(S("string_char_at", {Str(text.c_str()), Num(static_cast<double>(i + 1))}), chars[i]) << i;
  }
  EXPECT_EQ(S("string_char_at", {Str(text.c_str()), Num(static_cast<double>(chars.size() + 1))}), "");
  EXPECT_EQ(S("string_copy", {Str(text.c_str()), Num(17), Num(3)}), "q\xC3\xA9r");
  EXPECT_EQ(N("string_length", {Str(text.c_str())}), static_cast<double>(chars.size()));
}

// ================================================================ indexing by character

// The slow model of what the indexing built-ins see: the bytes before the
// first NUL, cut into characters one at a time, each as long as its first byte
// says (one below 0x80, four for 11110xxx, else three with bit 0x20 set and two
// without) and cut short by the end.
struct PlainText {
  std::string text;
  std::vector<size_t> starts;

  explicit PlainText(const std::string& bytes) : text(bytes.substr(0, bytes.find('\0'))) {
    for (size_t at = 0; at < text.size();) {
      starts.push_back(at);
      const auto b = static_cast<uint8_t>(text[at]);
      const size_t n = b < 0x80 ? 1 : (b & 0xF8) == 0xF0 ? 4 : (b & 0x20) != 0 ? 3 : 2;
      at = std::min(at + n, text.size());
    }
    for (char c : text) leads += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
  }
  int64_t Count() const { return static_cast<int64_t>(starts.size()); }
  // Byte offset of (0-based) character i; the end from the count on.
  size_t Offset(int64_t i) const { return i < Count() ? starts[static_cast<size_t>(i)] : text.size(); }
  std::string Span(int64_t first, int64_t count) const {
    const int64_t last = count > Count() ? Count() : first + count;
    return text.substr(Offset(first), Offset(last) - Offset(first));
  }
  // What string_length counts: the bytes that are not continuation bytes.
  int64_t Leads() const { return leads; }
  int64_t leads = 0;

  std::string CharAt(int64_t index) const { return Span(std::max<int64_t>(index - 1, 0), 1); }
  double OrdAt(int64_t index) const {
    const int64_t skip = std::max<int64_t>(index - 1, 0);
    if (skip > Leads()) return -1;
    if (skip == Leads()) return 0;
    return Utf8_Decode(text.c_str() + Offset(skip));
  }
  std::string Copy(int64_t index, int64_t count) const {
    const int64_t from = std::max<int64_t>(index - 1, 0);
    return from >= Count() || count <= 0 ? "" : Span(from, count);
  }
  // The text after string_delete; none when the index is out of range.
  std::optional<std::string> Delete(int64_t index, int64_t count) const {
    const int64_t i = index > 0 ? index - 1 : index;
    if (i < -Count() || i >= Count()) return std::nullopt;
    const int64_t s = i >= 0 ? i : i + Count();
    const int64_t gone = count >= 0 ? std::min(count, Count() - s) : std::min(-count, s + 1);
    const int64_t first = count >= 0 ? s : s - gone + 1;
    return text.substr(0, Offset(first)) + text.substr(Offset(first + gone));
  }
  std::string Insert(const std::string& what, int64_t index) const {
    const size_t at = Offset(std::max<int64_t>(index - 1, 0));
    return text.substr(0, at) + what + text.substr(at);
  }
  double ByteAt(int64_t position) const {
    if (text.empty()) return 0;
    const size_t p = static_cast<size_t>(std::max<int64_t>(position - 1, 0));
    return static_cast<uint8_t>(text[std::min(p, text.size() - 1)]);
  }
  double PosExt(const std::string& what, int64_t start) const {
    if (start < 0 || what.size() > text.size()) return 0;
    const int64_t from = std::min(std::max<int64_t>(start - 1, 0), Count());
    for (int64_t c = from; c <= Count(); ++c) {
      const size_t at = Offset(c);
      if (text.size() - at >= what.size() && text.compare(at, what.size(), what) == 0) {
        return static_cast<double>((start == 0 ? 1 : start) + c - from);
      }
    }
    return 0;
  }
};

// Texts whose characters sit across the 16- and 128-byte blocks the walk takes
// plain ASCII by: each piece follows ASCII runs of every length around a block
// edge. Then texts that a NUL ends early: inside ASCII, at a block edge, and
// inside a character it cuts short.
std::vector<std::string> IndexingTexts() {
  std::vector<std::string> texts = {
      "", "a", std::string("\0", 1), std::string("\0\0ab", 4), std::string(15, 'q'), std::string(16, 'q'),
      std::string(300, 'q'), "\xE2", "ab\xF0\x9F\x98", "\xE2\x82\xAC\xE2\x82\xAC" "abc\xC3",
  };
  const size_t runs[] = {0, 1, 14, 15, 16, 17, 31, 32, 33, 127, 128, 129, 143, 144};
  // Two- to four-byte characters; a stray continuation byte (a two-byte lead
  // to the walk); 0xFF (three bytes); a lead byte followed by ASCII.
  const char* pieces[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x80", "\xFF", "\xE2" "ab"};
  for (const char* piece : pieces) {
    std::string text;
    for (size_t run : runs) text += std::string(run, static_cast<char>('a' + run % 26)) + piece;
    texts.push_back(text + "z");
  }
  std::string cyrillic;
  for (int i = 0; i < 150; ++i) cyrillic += i % 9 == 8 ? " " : "\xD0\x96";
  texts.push_back(cyrillic);
  const std::string nulEnds[] = {std::string("\0", 1), std::string("\xE2\x82\0", 3), std::string("\xF0\0", 2)};
  for (const std::string& end : nulEnds) {
    for (size_t run : {size_t{0}, size_t{3}, size_t{15}, size_t{16}, size_t{17}, size_t{127}, size_t{128},
                       size_t{144}, size_t{160}}) {
      texts.push_back(std::string(run, 'n') + end + "after\xC3\xA9" + std::string(150, 'x'));
    }
  }
  // A NUL among the last bytes of short texts, which go by words of 8.
  for (size_t length : {8, 9, 12, 15, 16, 17, 23, 24, 31}) {
    for (size_t at : {size_t{0}, size_t{1}, length / 2, length - 2, length - 1}) {
      std::string text(length, 'w');
      text[at] = '\0';
      texts.push_back(text);
    }
  }
  return texts;
}

// A string value over the bytes, held as the built-ins meet text: a heap
// record whose length counts every byte (NULs too), a record of static text
// measured up to its first NUL, and static text with its whole length at
// each of the 16 offsets from an alignment, in a block no larger than the
// text, so that a sanitizer sees any read past it.
class HeldTexts {
 public:
  explicit HeldTexts(const std::string& bytes) : bytes_(bytes) {
    for (size_t shift = 0; shift < 16; ++shift) {
      const size_t size = shift + bytes.size() + 1;
      auto block = std::make_unique<char[]>(size);
      std::memcpy(block.get() + shift, bytes.data(), bytes.size());
      block[size - 1] = '\0';
      shifted_.push_back(std::move(block));
    }
  }
  static constexpr int kHeap = 16;
  static constexpr int kStatic = 17;
  // Kinds 0 to 15 are the shifted static texts.
  RValue Value(int kind) const {
    RValue v{};
    v.kind = kValueString;
    if (kind == kHeap) {
      v.str = RefCountedString::NewCopy(bytes_.data(), bytes_.size());
    } else if (kind == kStatic) {
      v.str = RefCountedString::NewStatic(bytes_.c_str());
    } else {
      v.str = RefCountedString::NewStatic(shifted_[static_cast<size_t>(kind)].get() + kind);
      v.str->length = static_cast<uint32_t>(bytes_.size()) | RefCountedString::kStaticBit;
    }
    return v;
  }

 private:
  std::string bytes_;
  std::vector<std::unique_ptr<char[]>> shifted_;
};

std::string Printable(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    if (b >= 0x20 && b < 0x7F) {
      out.push_back(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
  }
  return out;
}

TEST_F(StringBuiltinsTest, IndexingBuiltinsAgreeWithAPlainWalk) {
  CaptureConsole console;
  tagIConsole* saved = g_pReleaseConsole;
  g_pReleaseConsole = &console;
  const int64_t counts[] = {INT32_MIN, -3, 0, 1, 3, INT32_MAX};
  for (const std::string& bytes : IndexingTexts()) {
    const PlainText plain(bytes);
    const HeldTexts held(bytes);
    std::vector<int64_t> indexes = {INT32_MIN, -4, -1, INT32_MAX};
    for (int64_t i = 0; i <= plain.Count() + 2; ++i) indexes.push_back(i);
    for (int64_t i : {plain.text.size(), plain.text.size() + 1, bytes.size(), bytes.size() + 1}) {
      indexes.push_back(static_cast<int64_t>(i));
    }
    for (int64_t index : indexes) {
      SCOPED_TRACE(Printable(bytes) + " at " + std::to_string(index));
      const RValue at = Num(static_cast<double>(index));
      // The walk at every alignment of the text.
      for (int kind = 0; kind <= HeldTexts::kStatic; ++kind) {
        EXPECT_EQ(S("string_char_at", {held.Value(kind), at}), plain.CharAt(index)) << kind;
      }
      for (int kind : {HeldTexts::kHeap, HeldTexts::kStatic}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(N("string_ord_at", {held.Value(kind), at}), plain.OrdAt(index));
        EXPECT_EQ(N("string_byte_at", {held.Value(kind), at}), plain.ByteAt(index));
        EXPECT_EQ(S("string_insert", {Str("<>"), held.Value(kind), at}), plain.Insert("<>", index));
        const std::string what = plain.Span(std::max<int64_t>(index, 0) + 2, 1);
        RValue whatValue{};
        whatValue.str = RefCountedString::NewCopy(what.data(), what.size());
        whatValue.kind = kValueString;
        EXPECT_EQ(N("string_pos_ext", {whatValue, held.Value(kind), at}), plain.PosExt(what, index));
        for (int64_t count : counts) {
          SCOPED_TRACE(count);
          EXPECT_EQ(S("string_copy", {held.Value(kind), at, Num(static_cast<double>(count))}),
                    plain.Copy(index, count));
          const size_t warnings = console.lines.size();
          const std::string deleted = S("string_delete", {held.Value(kind), at, Num(static_cast<double>(count))});
          const std::optional<std::string> expected = plain.Delete(index, count);
          EXPECT_EQ(deleted, expected.value_or(plain.text));
          EXPECT_EQ(console.lines.size() - warnings, expected ? 0u : 1u);
        }
      }
    }
    for (int kind = 0; kind <= HeldTexts::kStatic; ++kind) {
      EXPECT_EQ(N("string_length", {held.Value(kind)}), static_cast<double>(plain.Leads())) << Printable(bytes);
      EXPECT_EQ(N("ord", {held.Value(kind)}), Utf8_Decode(plain.text.c_str())) << Printable(bytes);
    }
  }
  g_pReleaseConsole = saved;
}

// Long texts indexed over and over through one record, as a tokenizer takes a
// text apart: forwards, backwards and in jumps, with another long text indexed
// now and then, so that the answers drawn from what is remembered of a text's
// plain start meet the plain walk everywhere. The plain start ends at and
// around every length the remembering starts at or doubles to; a character of
// several bytes, bytes that are not UTF-8, a NUL or a NUL cutting a character
// short follow it.
std::vector<std::string> LongIndexingTexts() {
  std::vector<std::string> texts;
  const std::string ends[] = {"",
                              "\xC3\xA9z",
                              "\xF0\x9F\x98\x80z\xE2\x82\xAC",
                              "\xFF\x80z",
                              std::string("\0after", 6),
                              std::string("\xE2\x82\0after", 8),
                              "\xE2"};
  for (size_t plain : {0, 1, 63, 64, 65, 127, 128, 129, 255, 256, 257, 1000}) {
    std::string run;
    for (size_t k = 0; k < plain; ++k) run.push_back(static_cast<char>(1 + k % 127));  // every plain byte
    for (const std::string& end : ends) texts.push_back(run + end + std::string(end.empty() ? 0 : 70, 'y'));
  }
  return texts;
}

TEST_F(StringBuiltinsTest, IndexingOneRecordOverAndOverAgreesWithAPlainWalk) {
  const std::vector<std::string> texts = LongIndexingTexts();
  RValue other{};
  other.kind = kValueString;
  other.str = RefCountedString::NewCopy(texts.back().data(), texts.back().size());
  const PlainText otherPlain(texts.back());
  auto shared = [](const RValue& v) {
    RValue copy;
    RValue_CopyConstruct(&copy, &v);
    return copy;
  };
  for (const std::string& bytes : texts) {
    const PlainText plain(bytes);
    RValue held{};
    held.kind = kValueString;
    held.str = RefCountedString::NewCopy(bytes.data(), bytes.size());
    const int64_t n = plain.Count();
    std::vector<double> indexes;
    for (int64_t i = -1; i <= n + 2; ++i) indexes.push_back(static_cast<double>(i));
    for (int64_t i = n + 2; i >= -1; --i) indexes.push_back(static_cast<double>(i));
    uint32_t seed = 12345;
    for (int k = 0; k < 200; ++k) {
      seed = seed * 1103515245u + 12345u;
      indexes.push_back(static_cast<double>(seed % static_cast<uint32_t>(n + 3)));
    }
    // Fractions go toward zero.
    for (double d : {INT32_MIN * 1.0, INT32_MAX * 1.0, -0.5, 1.5, 2.999, 70.25, n + 0.5}) indexes.push_back(d);
    for (size_t k = 0; k < indexes.size(); ++k) {
      const double d = indexes[k];
      const auto index = static_cast<int64_t>(d);
      SCOPED_TRACE(Printable(bytes) + " at " + std::to_string(d));
      EXPECT_EQ(S("string_char_at", {shared(held), Num(d)}), plain.CharAt(index));
      EXPECT_EQ(N("string_ord_at", {shared(held), Num(d)}), plain.OrdAt(index));
      for (int64_t count : {int64_t{1}, int64_t{4}, int64_t{100}, int64_t{INT32_MAX}}) {
        EXPECT_EQ(S("string_copy", {shared(held), Num(d), Num(static_cast<double>(count))}), plain.Copy(index, count))
            << count;
      }
      if (k % 7 == 0) {
        // Another text takes the memory's place for a while.
        const int64_t far = static_cast<int64_t>(k) % (otherPlain.Count() + 2);
        EXPECT_EQ(S("string_char_at", {shared(other), Num(static_cast<double>(far))}), otherPlain.CharAt(far));
      }
    }
    RValue_Free(&held);
  }
  // Whatever held the last texts let them go once another took their place.
  RValue last = Str(std::string(300, 'L').c_str());
  EXPECT_EQ(S("string_char_at", {shared(last), Num(299)}), "L");
  EXPECT_EQ(other.str->refCount.load(), 1);
  RValue_Free(&other);
  RValue_Free(&last);
}

// The text behind a record may only be taken for known while the record
// lives: once it is freed its block may carry another text. Indexing a record
// far in, letting it go and indexing a new record of other text and the same
// size (which the allocator likes to give the same block) must read the new
// text.
TEST_F(StringBuiltinsTest, IndexingANewRecordReadsItsOwnText) {
  const std::string plain(300, 'a');
  std::string accented;
  for (int i = 0; i < 150; ++i) accented += "\xC3\xA9";
  for (int round = 0; round < 3; ++round) {
    RValue first = Str(plain.c_str());
    EXPECT_EQ(S("string_char_at", {first, Num(200)}), "a");  // the call releases `first`
    RValue second = Str(accented.c_str());
    EXPECT_EQ(S("string_char_at", {second, Num(100)}), "\xC3\xA9");
    RValue third = Str(plain.c_str());
    EXPECT_EQ(S("string_copy", {third, Num(100), Num(3)}), "aaa");
  }
}

// A record built on the stack for one call (static text) must be read afresh
// each time: the next one, over other text, may stand at the same address.
[[gnu::noinline]] std::string CharAtOfStackRecord(const std::string& bytes, int index) {
  RefCountedString record;
  record.text = bytes.c_str();
  record.refCount.store(1000, std::memory_order_relaxed);  // the call releases its argument
  record.length = static_cast<uint32_t>(bytes.size()) | RefCountedString::kStaticBit;
  RValue v = Kind(kValueString);
  v.str = &record;
  RValue result = Call("string_char_at", {v, Num(index)});
  std::string text = Text(result);
  RValue_Free(&result);
  return text;
}

TEST_F(StringBuiltinsTest, IndexingAStackRecordReadsItsOwnText) {
  std::string accented;
  for (int i = 0; i < 150; ++i) accented += "\xC3\xA9";
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(CharAtOfStackRecord(std::string(300, 'a'), 200), "a");
    EXPECT_EQ(CharAtOfStackRecord(accented, 100), "\xC3\xA9");
  }
}

TEST_F(StringBuiltinsTest, RecordShorterThanItsTextIsMeasuredInstead) {
  // A record made on the stack for one call may leave its length 0 over a text
  // of any length; the built-ins then see the text up to its NUL, never the
  // bytes after it, however far the index points.
  const char bytes[] = "abc\0WXYZWXYZWXYZ";
  RefCountedString record;
  record.text = bytes;
  record.refCount.store(1000, std::memory_order_relaxed);  // the calls release their arguments
  record.length = RefCountedString::kStaticBit;
  RValue v = Kind(kValueString);
  v.str = &record;
  for (int position : {3, 4, 10, 16}) EXPECT_EQ(N("string_byte_at", {v, Num(position)}), 'c') << position;
  EXPECT_EQ(N("string_ord_at", {v, Num(4)}), 0);
  EXPECT_EQ(N("string_ord_at", {v, Num(5)}), -1);
  EXPECT_EQ(S("string_char_at", {v, Num(3)}), "c");
  EXPECT_EQ(S("string_char_at", {v, Num(5)}), "");
  EXPECT_EQ(S("string_copy", {v, Num(2), Num(10)}), "bc");
  EXPECT_EQ(N("string_length", {v}), 3);
}

TEST_F(StringBuiltinsTest, OneCharacterResultsOutliveEveryReleaseAndStayUnchanged) {
  // One-character and empty results are handed out by the million: releasing
  // them must never free what later results still show, and text built from
  // them must not write into them.
  for (int round = 0; round < 3; ++round) {
    std::vector<RValue> held;
    for (int i = 0; i < 1000; ++i) held.push_back(Call("string_char_at", {Str("xa"), Num(2)}));
    for (RValue& v : held) RValue_Free(&v);
  }
  RValue a = Call("string_char_at", {Str("xa"), Num(2)});
  RValue empty = Call("string_char_at", {Str("xa"), Num(9)});
  RValue both = Call("string_concat", {a, a, empty});
  EXPECT_EQ(Text(both), "aa");
  EXPECT_EQ(Text(a), "a");
  EXPECT_EQ(a.str->Length(), 1u);
  EXPECT_EQ(Text(empty), "");
  EXPECT_EQ(empty.str->Length(), 0u);
  EXPECT_EQ(S("chr", {Num(0x7F)}), "\x7F");
  EXPECT_EQ(S("string_upper", {Str("q")}), "Q");
  for (RValue* v : {&a, &empty, &both}) RValue_Free(v);
}

TEST_F(StringBuiltinsTest, OutOfRangeWarnsOrRaises) {
  CaptureConsole console;
  tagIConsole* saved = g_pReleaseConsole;
  g_pReleaseConsole = &console;
  EXPECT_EQ(S("string_delete", {Str("abc"), Num(4), Num(1)}), "abc");
  EXPECT_EQ(S("string_delete", {Str(""), Num(0), Num(1)}), "");
  g_pReleaseConsole = saved;
  EXPECT_EQ(console.lines.size(), 2u);
  EXPECT_TRUE(console.Has("string_delete :: index is not within the string bounds."));

  RaisedCapture raised;
  EXPECT_EQ(S("string_set_byte_at", {Str("abc"), Num(4), Num(65)}), "abc");
  ASSERT_EQ(raised.messages.size(), 1u);
  EXPECT_EQ(raised.messages[0], "string_set_byte_at : index beyond end of string");
}

TEST_F(StringBuiltinsTest, ReplaceRepeatAndClassCases) {
  EXPECT_EQ(S("string_replace", {Str("aXbXc"), Str("X"), Str("--")}), "a--bXc");
  EXPECT_EQ(S("string_replace_all", {Str("aXbXc"), Str("X"), Str("--")}), "a--b--c");
  EXPECT_EQ(S("string_replace_all", {Str("aaaa"), Str("aa"), Str("a")}), "aa");
  EXPECT_EQ(S("string_replace_all", {Str("abc"), Str(""), Str("x")}), "abc");
  EXPECT_EQ(S("string_replace_all", {Str("xx"), Str("x"), Str("xx")}), "xxxx");
  EXPECT_EQ(S("string_repeat", {Str("ab"), Num(3)}), "ababab");
  EXPECT_EQ(S("string_repeat", {Str("ab"), Num(-1)}), "");
  EXPECT_EQ(S("string_letters", {Str("a1\xC3\xA9" "B2")}), "aB");
  EXPECT_EQ(S("string_digits", {Str("a1\xC3\xA9" "B2")}), "12");
  EXPECT_EQ(S("string_lettersdigits", {Str("a1-\xC3\xA9" "B2")}), "a1B2");
  EXPECT_EQ(S("string_hash_to_newline", {Str("a#b")}), "a\r\nb");
  EXPECT_EQ(S("string_hash_to_newline", {Str("a\\#b")}), "a#b");
}

TEST_F(StringBuiltinsTest, RepeatRefusesResultsPastTheLengthField) {
  RaisedCapture raised;
  EXPECT_EQ(S("string_repeat", {Str("abcdefgh"), Num(1000000000)}), "");
  ASSERT_EQ(raised.messages.size(), 1u);
}

TEST_F(StringBuiltinsTest, ConcatRefusesResultsPastTheLengthField) {
  // 33 pieces of 64 MiB: one byte more than a string's length can say.
  RValue piece = Str(std::string(std::size_t{1} << 26, 'x').c_str());
  auto copies = [&piece](int n) {
    std::vector<RValue> args(static_cast<size_t>(n));
    for (RValue& a : args) RValue_CopyConstruct(&a, &piece);
    return args;
  };
  RaisedCapture raised;
  EXPECT_EQ(S("string_concat", copies(33)), "");
  ASSERT_EQ(raised.messages.size(), 1u);
  std::vector<RValue> mixed = copies(1);
  mixed.push_back(Num(1));
  mixed.push_back(Str("y"));
  EXPECT_EQ(S("string_concat", mixed), std::string(std::size_t{1} << 26, 'x') + "1y");
  EXPECT_EQ(piece.str->refCount.load(), 1);
  RValue_Free(&piece);
}

TEST_F(StringBuiltinsTest, CaseMapsTheBasicPlaneOnly) {
  EXPECT_EQ(S("string_upper", {Str("abc \xC3\xA9\xC3\xB1")}), "ABC \xC3\x89\xC3\x91");
  EXPECT_EQ(S("string_lower", {Str("ABC \xC3\x89\xD0\x96")}), "abc \xC3\xA9\xD0\xB6");
  // Deseret capital long I (U+10400) stays as it is.
  EXPECT_EQ(S("string_lower", {Str("\xF0\x90\x90\x80")}), "\xF0\x90\x90\x80");
}

// The case maps of a text as the general map makes them: the characters
// before the first NUL decoded one at a time, mapped and encoded again.
std::string CaseMapped(const std::string& bytes, uint32_t (*map)(uint32_t)) {
  const std::string text = bytes.substr(0, bytes.find('\0'));
  std::string out;
  for (const char* p = text.c_str(); *p != '\0';) {
    char buffer[4];
    out.append(buffer, static_cast<size_t>(Utf8_Encode(buffer, map(Utf8_GetChar(&p)))));
  }
  return out;
}

// All-ASCII text is mapped a word at a time, anything else character by
// character: both must give the general map's answer. Every ASCII byte stands
// at every place in a word, and the bytes that bound the letters ('@', '[',
// '`', '{') at both ends of texts of every length around the word size; texts
// with a NUL inside or a byte that is not ASCII anywhere must take the general
// map.
TEST_F(StringBuiltinsTest, CaseMapsOfAsciiAgreeWithTheGeneralMap) {
  std::vector<std::string> texts = {"", "a", "Z", "\x7F", "@[`{", "aZ", "Za", std::string("a\0", 2),
                                    std::string("ab\0cd", 5)};
  std::string every;
  for (int c = 1; c < 0x80; ++c) every.push_back(static_cast<char>(c));
  const std::string bounds = "@AZ[`az{";
  for (size_t length = 2; length <= 40; ++length) {
    for (size_t shift = 0; shift < 16; ++shift) {
      std::string text;
      for (size_t k = 0; k < length; ++k) {
        text.push_back(k % 3 == 0 ? bounds[(k + shift) % bounds.size()] : every[(k * 7 + shift * 13) % every.size()]);
      }
      texts.push_back(text);
    }
    for (const std::string& piece : {std::string("\xC3\xA9"), std::string("\xC3\x89"), std::string("\xFF"),
                                     std::string("\x80"), std::string("\0", 1)}) {
      for (size_t at : {size_t{0}, length / 2, length}) {
        std::string text(length, 'q');
        text.insert(at, piece);
        texts.push_back(text);
      }
    }
  }
  // Each ASCII byte at each place in a word.
  for (size_t shift = 0; shift < 8; ++shift) texts.push_back(every.substr(shift) + every.substr(0, shift));
  texts.push_back(every + every + every + every + "\xD0\x96");
  std::string longText;
  for (int k = 0; k < 1000; ++k) longText.push_back(every[(k * 31) % every.size()]);
  texts.push_back(longText);
  for (const std::string& bytes : texts) {
    const HeldTexts held(bytes);
    for (int kind = 0; kind <= HeldTexts::kStatic; ++kind) {
      SCOPED_TRACE(Printable(bytes) + " as " + std::to_string(kind));
      EXPECT_EQ(S("string_upper", {held.Value(kind)}), CaseMapped(bytes, Utf8_ToUpper));
      EXPECT_EQ(S("string_lower", {held.Value(kind)}), CaseMapped(bytes, Utf8_ToLower));
    }
  }
  // Another value maps its text form.
  EXPECT_EQ(S("string_upper", {Num(1.5)}), "1.50");
  EXPECT_EQ(S("string_lower", {Num(-7)}), "-7");
}

// string_replace and string_replace_all write their result straight into its
// record: it must be what the shared replacement gives, with no match, with
// more matches than are held without a list, with matches in text that is
// not UTF-8 (a match inside a character's bytes does not count), with results
// of no byte and one byte, and with a NUL inside the source.
TEST_F(StringBuiltinsTest, ReplaceBuiltinsAgreeWithTheSharedReplace) {
  struct Case {
    std::string source, what, with;
  };
  const std::string xs(100, 'x');
  const std::vector<Case> cases = {
      {"aXbXc", "X", "--"},
      {"aXbXc", "Y", "--"},
      {"aXbXc", "", "--"},
      {"ab", "abc", "-"},
      {"", "a", "b"},
      {"", "", ""},
      {xs, "x", "yz"},
      {xs, "xx", "x"},
      {xs, "x", ""},
      {xs + "!", "x", ""},
      {"x" + xs + "y", "xx", ""},
      {"aaaa", "aa", "a"},
      {"xx", "x", "xx"},
      {"\xC3\xA9\xC3\xA9" "a\xC3\xA9", "\xC3\xA9", "e"},
      {"\xC3\xA9", "\xA9", "!"},
      {"\xE2-a-b", "-", "+"},
      {"-\xE2", "\xE2", "<lead>"},
      {"ab-cd-ef-gh-ij-kl-mn-op-qr-st-uv-wx-yz", "-", "_x"},
      {std::string(40, '-'), "-", "0123456789abcdefghij"},
      {std::string("ab\0ab", 5), "b", "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Printable(c.source) + " / " + Printable(c.what) + " / " + Printable(c.with));
    const PlainText source(c.source);  // the text up to its NUL
    const HeldTexts held(c.source);
    for (bool all : {false, true}) {
      const std::string expected = String_Replace(source.text, c.what, c.with, all);
      for (int kind : {HeldTexts::kHeap, HeldTexts::kStatic, 0, 7}) {
        const char* name = all ? "string_replace_all" : "string_replace";
        EXPECT_EQ(S(name, {held.Value(kind), Str(c.what.c_str()), Str(c.with.c_str())}), expected) << all << kind;
      }
    }
  }
  // The arguments are read from the last: of several without a text form, the
  // last one's type error comes first.
  RaisedCapture raised;
  Call("string_replace_all", {Unset(), Unset(), Unset()});
  ASSERT_EQ(raised.messages.size(), 3u);
  EXPECT_NE(raised.messages[0].find("argument 3"), std::string::npos) << raised.messages[0];
  EXPECT_NE(raised.messages[2].find("argument 1"), std::string::npos) << raised.messages[2];
}

TEST_F(StringBuiltinsTest, RepeatFillsEveryCopy) {
  for (const std::string& piece : {std::string("a"), std::string("ab"), std::string("abc"), std::string("\xC3\xA9"),
                                   std::string("0123456"), std::string("01234567"), std::string("012345678"),
                                   std::string(33, 'p') + "q", std::string("ab\0cd", 5)}) {
    const PlainText text(piece);  // the text up to its NUL
    const HeldTexts held(piece);
    for (int count : {1, 2, 3, 7, 8, 9, 21, 22, 63, 64, 65, 100}) {
      std::string expected;
      for (int i = 0; i < count; ++i) expected += text.text;
      EXPECT_EQ(S("string_repeat", {held.Value(HeldTexts::kHeap), Num(count)}), expected)
          << Printable(piece) << " x " << count;
    }
  }
}

TEST_F(StringBuiltinsTest, TrimCases) {
  EXPECT_EQ(S("string_trim", {Str("  x  ")}), "x");
  EXPECT_EQ(S("string_trim_start", {Str("\xE3\x80\x80\t x ")}), "x ");
  EXPECT_EQ(S("string_trim_end", {Str(" x \xC2\xA0\n")}), " x");
  EXPECT_EQ(S("string_trim", {Str(" \n ")}), "");
  RValue list = ArrayOf({Str("-")});
  RValue r = Call("string_trim", {Str("--x--"), list});
  EXPECT_EQ(Text(r), "x");
  RValue_Free(&r);
  r = Call("string_trim", {Str(" x "), list});
  EXPECT_EQ(Text(r), " x ");
  RValue_Free(&r);
  RValue twoList = ArrayOf({Str("ab"), Str("a")});
  r = Call("string_trim_end", {Str("xaab"), twoList});
  EXPECT_EQ(Text(r), "x");
  RValue_Free(&r);

  RaisedCapture raised;
  RValue bad = ArrayOf({Num(1)});
  Call("string_trim_start", {Str("x"), bad});
  Call("string_trim", {Str("x"), list, list});
  ASSERT_EQ(raised.messages.size(), 2u);
  EXPECT_EQ(raised.messages[0], "string_trim_start :: argument1 should be an array of strings");
  EXPECT_EQ(raised.messages[1], "string_trim :: function expects either 1 or 2 arguments");
}

TEST_F(StringBuiltinsTest, SplitCases) {
  using V = std::vector<std::string>;
  EXPECT_EQ(A("string_split", {Str("a,,b"), Str(",")}), (V{"a", "", "b"}));
  EXPECT_EQ(A("string_split", {Str("a,,b"), Str(","), Bool(1)}), (V{"a", "b"}));
  EXPECT_EQ(A("string_split", {Str("a,b,c"), Str(","), Bool(0), Num(1)}), (V{"a", "b,c"}));
  EXPECT_EQ(A("string_split", {Str(""), Str(",")}), (V{""}));
  EXPECT_EQ(A("string_split", {Str(""), Str(","), Bool(1)}), V{});
  EXPECT_EQ(A("string_split", {Str("a::b"), Str("::")}), (V{"a", "b"}));
  RValue asPassed = Call("string_split", {Num(12), Str(","), Bool(0), Num(0)});
  ASSERT_EQ(asPassed.arr->length, 1);
  EXPECT_EQ(asPassed.arr->items[0].kind, kValueNumber);
  RValue_Free(&asPassed);

  RValue delimiters = ArrayOf({Str("-"), Str("_")});
  RValue r = Call("string_split_ext", {Str("a-b_c"), delimiters});
  EXPECT_EQ(Elements(r), (V{"a", "b", "c"}));
  RValue_Free(&r);
  RaisedCapture raised;
  r = Call("string_split_ext", {Str("a-b"), Str("-")});
  EXPECT_EQ(r.kind, kValueArray);
  EXPECT_EQ(r.arr->length, 0);
  EXPECT_EQ(raised.messages.at(0), "string_split_ext :: argument 1 is not an array");
}

TEST_F(StringBuiltinsTest, JoinAndConcatCases) {
  EXPECT_EQ(S("string_join", {Str(",")}), "");
  EXPECT_EQ(S("string_join", {Str(", "), Num(1), Str("b")}), "1, b");
  EXPECT_EQ(S("string_concat", {Num(1), Num(2)}), "12");
  RValue numbers = ArrayOf({Num(1), Num(2), Num(3)});
  RValue r = Call("string_concat_ext", {numbers, Num(-1), Num(-2)});
  EXPECT_EQ(Text(r), "32");
  RValue_Free(&r);
  r = Call("string_join_ext", {Str("+"), numbers, Num(1)});
  EXPECT_EQ(Text(r), "2+3");
  RValue_Free(&r);

  CaptureConsole console;
  tagIConsole* saved = g_pReleaseConsole;
  g_pReleaseConsole = &console;
  r = Call("string_concat_ext", {numbers, Num(3)});
  g_pReleaseConsole = saved;
  EXPECT_EQ(r.kind, kValueUndefined);
  EXPECT_TRUE(console.Has("string_concat_ext :: index is not within the array bounds."));

  RaisedCapture raised;
  Call("string_concat", {});
  Call("string_ext", {Str("{0}"), Num(1)});
  ASSERT_EQ(raised.messages.size(), 2u);
  EXPECT_EQ(raised.messages[0], "string_concat :: needs at least 1 argument to operate on");
  EXPECT_EQ(raised.messages[1], "string_ext :: argument 1 is not an array");
  r = Call("string_ext", {Str("{1}{0}"), numbers});
  EXPECT_EQ(Text(r), "21");
  RValue_Free(&r);
}

std::vector<std::string> g_visits;
void RecordVisit(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  ASSERT_EQ(argc, 2);
  g_visits.push_back(Text(args[0]) + ":" + std::to_string(static_cast<int>(args[1].real)));
}

TEST_F(StringBuiltinsTest, ForeachVisitsTheRangeInOrder) {
  RValue method = MethodOf(RecordVisit);
  g_visits.clear();
  Call("string_foreach", {Str("abc"), method, Num(-1), Num(-3)});
  EXPECT_EQ(g_visits, (std::vector<std::string>{"c:3", "b:2", "a:1"}));
  g_visits.clear();
  Call("string_foreach", {Str("x\xE2\x82\xAC")}, nullptr, nullptr);  // no method: nothing
  Call("string_foreach", {Str("x\xE2\x82\xAC"), method});
  EXPECT_EQ(g_visits, (std::vector<std::string>{"x:1", "\xE2\x82\xAC:2"}));

  CaptureConsole console;
  tagIConsole* saved = g_pReleaseConsole;
  g_pReleaseConsole = &console;
  g_visits.clear();
  Call("string_foreach", {Str(""), method});
  g_pReleaseConsole = saved;
  EXPECT_TRUE(g_visits.empty());
  EXPECT_TRUE(console.Has("string_foreach :: index is not within the string bounds."));
}

}  // namespace
