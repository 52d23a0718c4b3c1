#include "corelib/string_builtins.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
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
  // every offset of an ASCII run, so each crosses the eight-byte steps of the
  // count; the reference counts the bytes that are not continuation bytes.
  for (const char* inner : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x80", "\xBF\xC3"}) {
    for (size_t at = 0; at <= 19; ++at) {
      const std::string text = std::string(at, 'a') + inner + std::string(19 - at, 'b');
      int32_t expected = 0;
      for (char c : text) expected += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
      EXPECT_EQ(Utf8_LengthN(text.data(), text.size()), expected) << at << " " << inner;
    }
  }
  EXPECT_EQ(Utf8_LengthN("", 0), 0);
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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(S("string", {Num(c.value)}), c.text) << c.value;
    // The text form inside an array goes the general way: both must agree.
    RValue array = ArrayOf({Num(c.value)});
    EXPECT_EQ(S("string", {array}), std::string("[ ") + c.text + " ]") << c.value;
  }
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

TEST_F(StringBuiltinsTest, CaseMapsTheBasicPlaneOnly) {
  EXPECT_EQ(S("string_upper", {Str("abc \xC3\xA9\xC3\xB1")}), "ABC \xC3\x89\xC3\x91");
  EXPECT_EQ(S("string_lower", {Str("ABC \xC3\x89\xD0\x96")}), "abc \xC3\xA9\xD0\xB6");
  // Deseret capital long I (U+10400) stays as it is.
  EXPECT_EQ(S("string_lower", {Str("\xF0\x90\x90\x80")}), "\xF0\x90\x90\x80");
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
