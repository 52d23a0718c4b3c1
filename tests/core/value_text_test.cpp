#include "core/value_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/error.h"
#include "core/memory_manager.h"
#include "core/object.h"
#include "support/test_values.h"

namespace {

using namespace testvalues;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ------------------------------------------------------------------- helpers



// An array value holding copies of the elements; the caller deletes its holder.
RValue Array(std::initializer_list<RValue> elements) {
  RefCountedArray* array = Array_Create();
  const int32_t n = static_cast<int32_t>(elements.size());
  if (n > 0) array->items = static_cast<RValue*>(MEM_ALLOC(n * sizeof(RValue), true));
  array->length = array->capacity = n;
  int32_t i = 0;
  for (const RValue& e : elements) RValue_CopyConstruct(&array->items[i++], &e);
  RValue v = Kind(kValueArray);
  v.arr = array;
  return v;
}

std::string Text(const RValue& v) {
  TextBuilder out;
  RValue_AppendText(&v, &out);
  return out.Text();
}

// Restores the hooks after each test.
class ValueText : public testing::Test {
 protected:
  void TearDown() override {
    g_StructToStringHook = nullptr;
    g_AssetNameHook = nullptr;
  }
};

// ---------------------------------------------------------------- text form

TEST_F(ValueText, NumbersPrintWholeOrWithTwoDecimals) {
  struct Case {
    double in;
    const char* text;
  } cases[] = {
      {3, "3"},
      {3.14159, "3.14"},
      {0.005, "0.01"},  // the nearest double is just above 0.005
      {0.125, "0.12"},  // an exact tie rounds to even
      {2.675, "2.67"},  // the nearest double is just below 2.675
      {-5.5, "-5.50"},
      {1e20, "100000000000000000000.00"},
      {-0.0, "0"},
      {1e-10, "0.00"},
      {-1e-10, "-0.00"},
      {-9223372036854775808.0, "-9223372036854775808"},
      {9223372036854775808.0, "9223372036854775808.00"},
      {kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(Num(c.in)), c.text) << c.in;
}

TEST_F(ValueText, ScalarKindsPrintTheirForms) {
  RValue text = Str("a");
  RValue noText = Str(nullptr);
  struct Case {
    RValue in;
    const char* text;
  } cases[] = {
      {text, "a"},  // not quoted at the top level
      {noText, ""},
      {Kind(kValueString), ""},
      {Kind(kValueInt32, -5), "-5"},  // the payload's low half is the int32
      {Kind(kValueInt64, -5), "-5"},
      {Kind(kValueInt64, std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Bool(1), "1"},
      {Bool(0), "0"},
      {Bool(kNaN), "1"},
      {Kind(kValueUndefined), "undefined"},
      {Kind(kValuePtr, 0), "null"},
      {Kind(kValuePtr, 0x7F12345678AB), "00007F12345678AB"},
      {Obj(nullptr), "null"},
      {Ref(kRefSprite, 5), "ref sprite 5"},
      {Ref(kRefInstance, 100001), "ref instance 100001"},
      {Ref(kRefDsMap, 0), "ref ds_map 0"},
      {Ref(0x7000000, 3), "ref unknown 3"},
      {Kind(kValueNull), ""},
      {Kind(kValueVec3), ""},
      {Kind(kValueAccessor), ""},
      {Kind(kValueIterator), ""},
      {Kind(0x40000000u | kValueInt32, 9), "9"},  // ds container marks do not change the kind
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.in), c.text) << RValue_KindName(&c.in);
  RValue_Free(&text);
  RValue_Free(&noText);
}

TEST_F(ValueText, UnsetRaisesAndAddsNothing) {
  RValue unset{};
  RValue_MakeUnset(&unset);
  std::string text = "x";
  const std::vector<std::string> raised = RaisedDuring([&] { text = Text(unset); });
  EXPECT_EQ(text, "");
  EXPECT_EQ(raised, std::vector<std::string>{"STRING argument is unset"});
}

// Asset names the fake asset table knows: sprite 2 is "spr_player", sprite 3 was
// deleted ("<undefined>"), sprite 4 has no name.
std::vector<std::pair<int32_t, int32_t>> g_assetLookups;
const char* FakeAssetName(int32_t index, int32_t assetKind) {
  g_assetLookups.push_back({index, assetKind});
  if (assetKind == 1 && index == 2) return "spr_player";
  if (assetKind == 1 && index == 3) return "<undefined>";
  return nullptr;
}

TEST_F(ValueText, AssetReferencesPrintTheirNames) {
  g_AssetNameHook = FakeAssetName;
  g_assetLookups.clear();
  EXPECT_EQ(Text(Ref(kRefSprite, 2)), "ref sprite spr_player");
  EXPECT_EQ(Text(Ref(kRefSprite, 3)), "ref sprite 3");
  EXPECT_EQ(Text(Ref(kRefSprite, 4)), "ref sprite 4");
  EXPECT_EQ(g_assetLookups, (std::vector<std::pair<int32_t, int32_t>>{{2, 1}, {3, 1}, {4, 1}}));
  // Only assets with a non-negative index are looked up.
  g_assetLookups.clear();
  EXPECT_EQ(Text(Ref(kRefSprite, -1)), "ref sprite -1");
  EXPECT_EQ(Text(Ref(kRefInstance, 2)), "ref instance 2");
  EXPECT_EQ(Text(Ref(kRefBuffer, 2)), "ref buffer 2");
  EXPECT_TRUE(g_assetLookups.empty());
  EXPECT_EQ(Text(Ref(kRefTileset, 0)), "ref tileset 0");
  EXPECT_EQ(g_assetLookups, (std::vector<std::pair<int32_t, int32_t>>{{0, 13}}));
}

TEST_F(ValueText, ArraysQuoteStringsAndNest) {
  RValue a = Str("a");
  RValue inner = Array({Num(2)});
  RValue outer = Array({a, Num(1), inner});
  EXPECT_EQ(Text(outer), "[ \"a\",1,[ 2 ] ]");
  // After the array the quoting depth is back to 0.
  EXPECT_EQ(Text(a), "a");

  RValue empty = Array({});
  EXPECT_EQ(Text(empty), "[  ]");
  EXPECT_EQ(Text(Kind(kValueArray)), "[  ]");  // no array behind the value

  // The same array twice side by side is not a cycle.
  RValue twice = Array({inner, inner});
  EXPECT_EQ(Text(twice), "[ [ 2 ],[ 2 ] ]");

  RValue noText = Str(nullptr);
  RValue mixed = Array({Kind(kValueUndefined), Bool(1), Num(0.5), Ref(kRefRoom, 1), noText});
  EXPECT_EQ(Text(mixed), "[ undefined,1,0.50,ref room 1, ]");
  RValue_Free(&noText);

  for (RValue* v : {&outer, &empty, &twice, &mixed}) delete v->arr->owner;
  delete inner.arr->owner;
  RValue_Free(&a);
}

TEST_F(ValueText, DeepNestingPrintsUndefinedPastTheLimit) {
  // A chain 100,000 arrays deep: printing it must not run off the stack.
  constexpr int kDepth = 100000;
  RValue chain = Array({Num(7)});
  for (int i = 1; i < kDepth; ++i) {
    RValue outer = Array({chain});
    RValue_Free(&chain);
    chain = outer;
  }
  const std::string text = Text(chain);
  std::string expected;
  for (int i = 0; i < kValueMaxNestingDepth; ++i) expected += "[ ";
  expected += "undefined";
  for (int i = 0; i < kValueMaxNestingDepth; ++i) expected += " ]";
  EXPECT_EQ(text, expected);

  // Exactly at the limit everything prints.
  RValue shallow = Array({Num(7)});
  for (int i = 1; i < kValueMaxNestingDepth; ++i) {
    RValue outer = Array({shallow});
    RValue_Free(&shallow);
    shallow = outer;
  }
  EXPECT_NE(Text(shallow).find("7"), std::string::npos);
  RValue_Free(&shallow);
  RValue_Free(&chain);
}

TEST_F(ValueText, ArrayThatContainsItselfPrintsTheWarning) {
  RValue self = Array({Num(1), Num(0)});
  RValue_Assign(&self.arr->items[1], &self);
  EXPECT_EQ(Text(self), "[ 1,\"Warning: recursive array found\" ]");

  // A cycle two levels down.
  RValue outer = Array({Num(0)});
  RValue inner = Array({outer});
  RValue_Assign(&outer.arr->items[0], &inner);
  EXPECT_EQ(Text(outer), "[ [ \"Warning: recursive array found\" ] ]");
  // The set is empty again afterwards: the inner array alone prints one level more.
  EXPECT_EQ(Text(inner), "[ [ \"Warning: recursive array found\" ] ]");

  delete self.arr->owner;
  // Break the two-array cycle so that neither holder releases a freed array.
  inner.arr->items[0] = Num(0);
  delete outer.arr->owner;
  delete inner.arr->owner;
}

// Fake "toString" routines of the object runtime, chosen by the object's class name.
bool FakeToString(QZObjectBase* object, RValue* outText) {
  const std::string name = object->className != nullptr ? object->className : "";
  if (name == "Plain") {
    RValue_CreateString(outText, "S");
    return true;
  }
  if (name == "Quoting") {
    // The call runs at depth 0: a string it prints has no quotes.
    RValue s = Str("q");
    TextBuilder inside;
    RValue_AppendText(&s, &inside);
    RValue_CreateString(outText, inside.Text());
    RValue_Free(&s);
    return true;
  }
  if (name == "Self") {
    // Prints itself inside: the cycle is caught.
    RValue self = Obj(object);
    TextBuilder inside;
    inside.Append("<");
    RValue_AppendText(&self, &inside);
    inside.Append(">");
    RValue_CreateString(outText, inside.Text());
    return true;
  }
  if (name == "Number") {
    RValue_FromReal(outText, 5);
    return true;
  }
  if (name == "Throws") throw std::runtime_error("toString threw");
  return false;
}

TEST_F(ValueText, StructsPrintTheirToString) {
  QZObjectBase plain(0, kValueUnset), quoting(0, kValueUnset), self(0, kValueUnset), number(0, kValueUnset),
      none(0, kValueUnset);
  plain.className = "Plain";
  quoting.className = "Quoting";
  self.className = "Self";
  number.className = "Number";
  none.className = "None";

  // Without the object runtime a struct adds nothing.
  EXPECT_EQ(Text(Obj(&plain)), "");

  g_StructToStringHook = FakeToString;
  EXPECT_EQ(Text(Obj(&plain)), "S");
  EXPECT_EQ(Text(Obj(&quoting)), "q");
  EXPECT_EQ(Text(Obj(&self)), "<\"Warning: recursive struct found\">");
  EXPECT_EQ(Text(Obj(&number)), "");  // only a string result is appended
  EXPECT_EQ(Text(Obj(&none)), "");    // no callable toString

  // Inside an array the toString text is appended unquoted, and the quoting of
  // the array's strings resumes after it.
  RValue b = Str("b");
  RValue array = Array({Obj(&plain), Obj(&quoting), b});
  EXPECT_EQ(Text(array), "[ S,q,\"b\" ]");
  delete array.arr->owner;
  RValue_Free(&b);
}

TEST_F(ValueText, StateIsRestoredWhenToStringThrows) {
  QZObjectBase throws(0, kValueUnset), plain(0, kValueUnset);
  throws.className = "Throws";
  plain.className = "Plain";
  g_StructToStringHook = FakeToString;

  RValue array = Array({Obj(&throws)});
  TextBuilder out;
  EXPECT_THROW(RValue_AppendText(&array, &out), std::runtime_error);

  // Neither the array nor the struct is left in the visited set, and strings at
  // the top level are unquoted again.
  RValue a = Str("a");
  EXPECT_EQ(Text(a), "a");
  RValue plainArray = array;  // same array, its element replaced
  plainArray.arr->items[0] = Obj(&plain);
  EXPECT_EQ(Text(plainArray), "[ S ]");
  EXPECT_EQ(Text(Obj(&plain)), "S");
  delete array.arr->owner;
  RValue_Free(&a);
}

// ------------------------------------------------------------- text builder

TEST(TextBuilder, GrowsByHalfAndKeepsTheText) {
  TextBuilder b;
  EXPECT_STREQ(b.Text(), "");
  ASSERT_NE(b.Reserve(10), nullptr);
  EXPECT_EQ(b.capacity, 15);
  ASSERT_TRUE(b.Append("0123456789"));
  ASSERT_TRUE(b.Append("abcdefghij"));
  EXPECT_EQ(b.capacity, 22);  // 15 x 3 / 2 holds 21 bytes and the terminator
  EXPECT_EQ(b.length, 20);
  EXPECT_STREQ(b.Text(), "0123456789abcdefghij");
  ASSERT_TRUE(b.Append(std::string(100, 'x').c_str()));
  EXPECT_EQ(b.capacity, 180);  // 33 is too small: (20 + 100) x 3 / 2
  EXPECT_EQ(b.length, 120);
  b.Release();
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.capacity, 0);
  EXPECT_EQ(b.length, 0);
}

TEST(TextBuilder, AlwaysLeavesRoomForTheTerminator) {
  // One byte into nothing: one and a half of 1 rounds down to 1, which would leave
  // no room for the terminator.
  TextBuilder b;
  ASSERT_TRUE(b.Append("x"));
  EXPECT_GE(b.capacity, 2);
  EXPECT_STREQ(b.Text(), "x");
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(b.Append("y", 1));
  EXPECT_EQ(b.length, 51);
  EXPECT_EQ(std::strlen(b.Text()), 51u);
  EXPECT_LT(b.length, b.capacity);
}

TEST(TextBuilder, RefusesSizesBeyondInt32) {
  TextBuilder b;
  ASSERT_TRUE(b.Append("abc"));
  EXPECT_EQ(b.Reserve(-1), nullptr);
  EXPECT_EQ(b.Reserve(std::numeric_limits<int32_t>::max()), nullptr);
  EXPECT_FALSE(b.Append("z", static_cast<size_t>(1) << 32));
  EXPECT_STREQ(b.Text(), "abc");
}

TEST(TextBuilder, AppendValueMatchesAppendText) {
  TextBuilder b;
  b.Append("lhs=");
  RValue v = Num(1.5);
  TextBuilder_AppendValue(&b, &v);
  EXPECT_STREQ(b.Text(), "lhs=1.50");
}

// ---------------------------------------------------------- text support

TEST(StringSnprintf, FormatsInTheCLocaleWithOnePointerForm) {
  char buffer[128];
  struct Case {
    int result;
    std::string text;
  };
  auto run = [&](int n) { return Case{n, buffer}; };
  auto expect = [](const Case& got, int n, const char* text) {
    EXPECT_EQ(got.result, n) << text;
    EXPECT_EQ(got.text, text);
  };
  const void* p = reinterpret_cast<const void*>(0x7F12345678AB);
  expect(run(String_Snprintf(buffer, sizeof buffer, "%d|%s|%c", 5, "ab", 'z')), 6, "5|ab|z");
  expect(run(String_Snprintf(buffer, sizeof buffer, "%p", p)), 16, "00007F12345678AB");
  expect(run(String_Snprintf(buffer, sizeof buffer, "[%20p]", p)), 22, "[    00007F12345678AB]");
  expect(run(String_Snprintf(buffer, sizeof buffer, "[%-18p]", p)), 20, "[00007F12345678AB  ]");
  expect(run(String_Snprintf(buffer, sizeof buffer, "%p", static_cast<const void*>(nullptr))), 16,
         "0000000000000000");
  expect(run(String_Snprintf(buffer, sizeof buffer, "%.2f %5.1f %e", 3.14159, 3.14159, 1.5)), 23,
         "3.14   3.1 1.500000e+00");
  expect(run(String_Snprintf(buffer, sizeof buffer, "%lld %llx %zu", std::numeric_limits<long long>::min(),
                             0xABCull, static_cast<size_t>(7))),
         26, "-9223372036854775808 abc 7");
  expect(run(String_Snprintf(buffer, sizeof buffer, "%*d|%-*d|", 4, 7, 3, 8)), 9, "   7|8  |");
  expect(run(String_Snprintf(buffer, sizeof buffer, "%*d|", -3, 7)), 4, "7  |");
  expect(run(String_Snprintf(buffer, sizeof buffer, "%.*f", -1, 1.5)), 8, "1.500000");
  expect(run(String_Snprintf(buffer, sizeof buffer, "%.*s", 2, "abcdef")), 2, "ab");
  expect(run(String_Snprintf(buffer, sizeof buffer, "%hhd %hu", 257, 65537)), 3, "1 1");
  expect(run(String_Snprintf(buffer, sizeof buffer, "%+05d %#x %%", 42, 255)), 12, "+0042 0xff %");
  expect(run(String_Snprintf(buffer, sizeof buffer, "%Lf", 2.5L)), 8, "2.500000");
  expect(run(String_Snprintf(buffer, sizeof buffer, "plain")), 5, "plain");
}

TEST(StringSnprintf, FailuresGiveMinusOne) {
  char buffer[8];
  // Too long: as much as fits, terminated.
  EXPECT_EQ(String_Snprintf(buffer, 4, "abcdef"), -1);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(String_Snprintf(buffer, 4, "%d", 123456), -1);
  EXPECT_STREQ(buffer, "123");
  // Exactly fits.
  EXPECT_EQ(String_Snprintf(buffer, 7, "abcdef"), 6);
  EXPECT_EQ(String_Snprintf(buffer, 7, "%s", "abcdefg"), -1);
  EXPECT_EQ(String_Snprintf(buffer, 0, "x"), -1);
  EXPECT_EQ(String_Snprintf(nullptr, 8, "x"), -1);
  // "%n" would write through an argument; unknown conversions are not guessed at.
  int written = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
  EXPECT_EQ(String_Snprintf(buffer, sizeof buffer, "ab%n", &written), -1);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(String_Snprintf(buffer, sizeof buffer, "%y", 1), -1);
  // Widths and precisions from the arguments are bounded like literal ones.
  EXPECT_EQ(String_Snprintf(buffer, sizeof buffer, "%.*f", 2000000000, 1.0), -1);
  EXPECT_EQ(String_Snprintf(buffer, sizeof buffer, "%*d", 2000000000, 1), -1);
  EXPECT_EQ(String_Snprintf(buffer, sizeof buffer, "%*d", -2000000000, 1), -1);
  EXPECT_EQ(String_Snprintf(buffer, sizeof buffer, "%.*f", 2, 1.0), 4);
  EXPECT_STREQ(buffer, "1.00");
  EXPECT_EQ(String_Snprintf(buffer, sizeof buffer, "abc%"), -1);
#pragma GCC diagnostic pop
}

TEST(StringSnprintf, IgnoresTheProcessLocale) {
  const char* commaLocales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE", "fr_FR"};
  const char* chosen = nullptr;
  for (const char* name : commaLocales) {
    if (std::setlocale(LC_ALL, name) != nullptr) {
      chosen = name;
      break;
    }
  }
  if (chosen == nullptr) GTEST_SKIP() << "no locale with a decimal comma is installed";
  char buffer[32];
  const int n = String_Snprintf(buffer, sizeof buffer, "%.2f", 3.14159);
  const std::string text = Text(Num(3.14159));
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(n, 4);
  EXPECT_STREQ(buffer, "3.14");
  EXPECT_EQ(text, "3.14");
}

TEST(StringFromInt, WritesDigitsInTheRadix) {
  struct Case {
    int64_t value;
    int radix;
    const char* text;
  } cases[] = {
      {255, 16, "ff"},
      {-255, 10, "-255"},
      {-1, 16, "ffffffffffffffff"},
      {std::numeric_limits<int64_t>::min(), 10, "-9223372036854775808"},
      {5, 2, "101"},
      {35, 36, "z"},
      {0, 10, "0"},
      {5, 1, ""},
      {5, 37, ""},
  };
  for (const Case& c : cases) {
    char buffer[kStringFromIntBytes];
    EXPECT_STREQ(String_FromInt(c.value, buffer, c.radix), c.text) << c.value << " radix " << c.radix;
  }
  char buffer[kStringFromIntBytes];
  EXPECT_EQ(String_FromInt(std::numeric_limits<int64_t>::min(), buffer, 2), "1" + std::string(63, '0'));
}

TEST(TextBoundedLength, StopsAtTheNulOrTheBound) {
  const char bytes[4] = {'a', 'b', 'c', 'd'};  // no terminator
  EXPECT_EQ(Text_BoundedLength("abc", 10), 3u);
  EXPECT_EQ(Text_BoundedLength("abc", 2), 2u);
  EXPECT_EQ(Text_BoundedLength("", 4), 0u);
  EXPECT_EQ(Text_BoundedLength(bytes, 4), 4u);
  EXPECT_EQ(Text_BoundedLength(nullptr, 5), 0u);
}

}  // namespace
