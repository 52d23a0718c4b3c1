/*
 * Checks that JSON text and script values turn into each other as expected, mostly by calling the
 * json_parse, json_stringify, json_decode and json_encode builtins by name, and in places by
 * calling the reader functions directly. Two forms are covered: structs and arrays on one side,
 * ds_map and ds_list containers on the other. The fixture renews the name tables, the builtins,
 * two test callbacks and the trailing-text switch before each test, because these are
 * process-wide. Failures show up either as raised messages, which the tests collect, or as a
 * wrapped map or a -1 index.
 */
#include "io/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/function_table.h"
#include "core/method.h"
#include "core/object.h"
#include "core/ref_kind.h"
#include "core/variable_names.h"
#include "corelib/ds_list.h"
#include "corelib/ds_map.h"
#include "corelib/ds_tables.h"
#include "corelib/ds_test_calls.h"

namespace {

using namespace testvalues;
using dstest::Call;
using dstest::CallS;
using dstest::Owned;

// Set only while the reviver test runs. It points at that test's local vector, so it has to be
// null again before the vector goes out of scope.
std::vector<std::string>* g_keys = nullptr;

// A reviver that records its keys and passes each value through.
void F_TestReviver(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (g_keys != nullptr && argc > 0) g_keys->push_back(RValue_GetStringOrEmpty(&args[0]));
  // A reviver gets the key in args[0] and the value in args[1], and its result takes the value's
  // place. Returning the value unchanged keeps the parsed tree intact.
  RValue_CopyConstruct(&result, &args[1]);
}

// A filter that turns every number into the text "n".
void F_TestFilter(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  // Only the plain number kind is replaced. Containers pass through as they are, so that the
  // writer still has an array whose elements it can hand to the filter.
  if (args[1].kind == kValueNumber) {
    RValue_CreateString(&result, "n");
  } else {
    RValue_CopyConstruct(&result, &args[1]);
  }
}

// Runs every test on freshly registered builtins and offers short ways to call the two struct-form
// functions.
class JsonTest : public dstest::DsFixture {
 protected:
  void SetUp() override {
    DsFixture::SetUp();
    // A struct's members are written in slot order: every test numbers its
    // names from a fresh table, whatever ran before it.
    Variable_InitTables(0, 0, 0);
    Json_RegisterBuiltins();
    Function_Add("test_reviver", F_TestReviver, 2, 1);
    Function_Add("test_filter", F_TestFilter, 2, 1);
    // ParseErrorsAndTrailingText leaves this switch on, so without the reset the strict checks in
    // a later test would depend on the order of the tests.
    g_JsonAllowTrailingText = false;
  }
  // Looks up a function by its registered name and wraps its index in a method value, the form in
  // which json_parse and json_stringify receive their callbacks. The name must be one that SetUp
  // has added.
  Owned MethodFor(const char* name) {
    int32_t id;
    EXPECT_TRUE(Function_Find(name, &id));
    Owned m;
    Method_FromFunctionIndex(&m.v, id);
    return m;
  }
  std::string Stringify(const RValue& v) { return Call("json_stringify", {v}).Text(); }
  Owned Parse(const char* text) { return CallS("json_parse", {Str(text)}); }
};

// A whole number such as 1 is written as 1.0, a slash is escaped, and the compact form has no
// spaces. 0.1 comes out with 17 significant digits, enough to read back the identical double.
TEST_F(JsonTest, StringifyWritesDoublesAndEscapesLikeTheWriter) {
  RValue s{};
  RValue_NewStruct(&s);
  Struct_InitGeneric(&s);
  s.obj->AddReal("a", 1);
  s.obj->AddString("b", "x/y");
  const std::string text = Stringify(s);
  EXPECT_NE(text.find("\"a\":1.0"), std::string::npos) << text;
  EXPECT_NE(text.find("\"b\":\"x\\/y\""), std::string::npos) << text;
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(Stringify(Num(0.1)), "0.10000000000000001");
  EXPECT_EQ(Stringify(Undef()), "null");
}

// Covers values that plain JSON numbers cannot carry. 2^53 + 1 is the first positive integer a
// double cannot hold, so it is written as a marked string with hexadecimal digits:
// 0x20000000000001. Smaller int64 values stay plain numbers, and of the two tried here only the
// positive one gets a ".0".
TEST_F(JsonTest, MarkedStringsCarryWhatJsonCannotHold) {
  const struct {
    RValue value;
    const char* text;
  } rows[] = {
      {I64(2147483647), "2147483647.0"},
      {I64(-2147483647), "-2147483647"},
      {I64((INT64_C(1) << 53) + 1), "\"@i64@20000000000001$i64$\""},
      {Num(std::nan("")), "\"@@nan$$\""},
      {Num(INFINITY), "\"@@infinity$$\""},
      {Num(-INFINITY), "\"@@-infinity$$\""},
  };
  for (const auto& row : rows) EXPECT_EQ(Stringify(row.value), row.text);
  Owned back = Parse("\"@i64@20000000000001$i64$\"");
  EXPECT_EQ(back.v.kind, kValueInt64);
  EXPECT_EQ(back.v.i64, (INT64_C(1) << 53) + 1);
  EXPECT_TRUE(std::isnan(Parse("\"@@nan$$\"").Real()));
  EXPECT_EQ(Parse("\"@@-infinity$$\"").Real(), -INFINITY);
  // The second argument is the reviver slot, left undefined here. The 1 in the third slot turns
  // the decoding of marked strings off, so the text comes back as it was.
  Owned kept = CallS("json_parse", {Str("\"@@nan$$\""), Undef(), Num(1)});
  EXPECT_EQ(kept.Text(), "@@nan$$");
  // 2^32 is read as an int64, while 2147483647, the largest 32-bit signed value, is still an
  // ordinary number.
  Owned big = Parse("4294967296");
  EXPECT_EQ(big.v.kind, kValueInt64);
  EXPECT_EQ(Parse("2147483647").v.kind, kValueNumber);
}

TEST_F(JsonTest, ReferencesRoundTripWhileTheirTargetLives) {
  Owned map = Call("ds_map_create");
  const std::string text = Stringify(map.v);
  EXPECT_EQ(text, "\"@ref ds_map(0)\"");
  Owned back = Parse(text.c_str());
  EXPECT_EQ(back.v.kind, kValueRef);
  EXPECT_EQ(back.Index(), 0);
  // The same text is parsed again once its map is gone. It now gives a reference with index -1,
  // while text that names no known kind gives undefined.
  Call("ds_map_destroy", {map.v});
  EXPECT_EQ(Parse(text.c_str()).Index(), -1);
  EXPECT_EQ(Parse("\"@ref nothing\"").Kind(), kValueUndefined);
}

// For [1,2,3] the reviver sees elements 2, 1 and 0 and then the root, whose key is the empty
// string. A reviver can therefore count on a container's children being finished before the
// container itself.
TEST_F(JsonTest, ReviverRunsChildrenFirstFromTheLastIndex) {
  std::vector<std::string> keys;
  g_keys = &keys;
  Owned reviver = MethodFor("test_reviver");
  Owned result = CallS("json_parse", {Str("[1,2,3]"), reviver.v});
  g_keys = nullptr;
  const std::vector<std::string> expected{"2", "1", "0", ""};
  EXPECT_EQ(keys, expected);
  ASSERT_EQ(result.Kind(), kValueArray);
  EXPECT_EQ(result.v.arr->length, 3);
  Owned filter = MethodFor("test_filter");
  RValue arr = Arr(Array_Create());
  const RValue one = Num(1);
  Array_SetElement(&arr, &one, nullptr, 0);
  Owned arrOwner(arr);
  // The filter is the third argument, after the 0 for the layout. The array [1] becomes ["n"]
  // because the filter runs on the element as well as on the array.
  EXPECT_EQ(Call("json_stringify", {arr, Num(0), filter.v}).Text(), "[\"n\"]");
}

TEST_F(JsonTest, ParseErrorsAndTrailingText) {
  const struct {
    const char* text;
    const char* error;  // null: parses
  } rows[] = {
      {"[1,2], more", "JSON parse error : extra characters at the end of JSON"},
      {"1]", "JSON parse error : extra characters at the end of JSON"},
      {"{}}", "JSON parse error : extra characters at the end of JSON"},
      {"[1] /* note */ x", "JSON parse error : extra characters at the end of JSON"},
      {"{\"a\":1}  \n", nullptr},
      {"[1 2]", "JSON parse error : "},
      {"{a:1}", "JSON parse error : "},
      {"[1,,2]", "JSON parse error : "},
      {"\"open", "JSON parse error : "},
      {"", "JSON parse error : "},
      {"null", nullptr},
  };
  for (const auto& row : rows) {
    auto raised = RaisedDuring([&] { Parse(row.text); });
    if (row.error == nullptr) {
      EXPECT_TRUE(raised.empty()) << row.text;
    } else {
      ASSERT_EQ(raised.size(), 1u) << row.text;
      // rfind with position 0 can match only at the start, so this is a prefix test. Rows that
      // hold just the common prefix leave the reader's detailed wording open.
      EXPECT_EQ(raised[0].rfind(row.error, 0), 0u) << raised[0];
    }
  }
  g_JsonAllowTrailingText = true;
  EXPECT_TRUE(RaisedDuring([&] { Parse("[1,2], more"); }).empty());
  auto noArg = RaisedDuring([&] { Call("json_parse", {Num(1)}); });
  ASSERT_EQ(noArg.size(), 1u);
  EXPECT_EQ(noArg[0], "json_parse : expects a string argument");
}

// Data files written by hand rely on the reader's leniency.
TEST_F(JsonTest, LenientFormsParseInBothForms) {
  // Combines a block comment, single quotes, trailing commas, a line comment, a bare NaN and the
  // lone byte 0xE9, which is not valid UTF-8 and must pass through unchanged.
  const char* text =
      "/* saved by hand */ {'name': 'Caf\xe9', \"list\": [1, 2,], // trailing commas\n \"odd\": NaN,}";
  Owned parsed = Parse(text);
  ASSERT_EQ(parsed.Kind(), kValueStruct);
  EXPECT_EQ(Stringify(parsed.v), "{\"name\":\"Caf\xe9\",\"list\":[1.0,2.0],\"odd\":\"@@nan$$\"}");
  const int32_t map = Json_DecodeToDsMap(text, -1);
  ASSERT_GE(map, 0);
  EXPECT_EQ(CallS("ds_map_find_value", {Ref(kRefDsMap, map), Str("name")}).Text(), "Caf\xe9");
}

// Integers beyond 64 bits become the nearest double; those within stay exact.
TEST_F(JsonTest, IntegersBeyondSixtyFourBitsBecomeTheNearestDouble) {
  // The first values outside the range are 2^63 and -2^63 - 1; both fall back to doubles, and the
  // second rounds to -2^63. The row with leading zeros shows that the value decides and not the
  // number of digits: it is plain 42.
  const struct {
    const char* text;
    uint32_t kind;
    double real;  // for numbers
    int64_t i64;  // for int64 values
  } rows[] = {
      {"100000000000000000000", kValueNumber, 1e20, 0},
      {"-100000000000000000000", kValueNumber, -1e20, 0},
      {"9223372036854775808", kValueNumber, 9223372036854775808.0, 0},
      {"18446744073709551616", kValueNumber, 18446744073709551616.0, 0},
      {"-9223372036854775809", kValueNumber, -9223372036854775808.0, 0},
      {"9223372036854775807", kValueInt64, 0, INT64_MAX},
      {"-9223372036854775808", kValueInt64, 0, INT64_MIN},
      {"0000000000000000000000042", kValueNumber, 42, 0},
  };
  for (const auto& row : rows) {
    Owned v = Parse(row.text);
    // The kind decides which field holds the value, so a wrong kind ends the test before the other
    // field is read.
    ASSERT_EQ(v.Kind(), row.kind) << row.text;
    if (row.kind == kValueNumber) {
      EXPECT_EQ(v.Real(), row.real) << row.text;
    } else {
      EXPECT_EQ(v.v.i64, row.i64) << row.text;
    }
  }
  // Inside strings and comments the digits are text.
  Owned list = Parse("[\"100000000000000000000\", '200000000000000000000' /* 300000000000000000000 */]");
  EXPECT_EQ(Stringify(list.v), "[\"100000000000000000000\",\"200000000000000000000\"]");
  Owned map = CallS("json_decode", {Str("{\"big\": 123456789012345678901234567890}")});
  EXPECT_EQ(CallS("ds_map_find_value", {map.v, Str("big")}).Real(), 123456789012345678901234567890.0);
}

TEST_F(JsonTest, NestingBeyondTheLimitIsRefused) {
  // nested(2) gives "[[]]". The limit itself is still accepted, and one level more is refused.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(RaisedDuring([&] { Parse(nested(kJsonMaxDepth).c_str()); }).empty());
  EXPECT_EQ(RaisedDuring([&] { Parse(nested(kJsonMaxDepth + 1).c_str()); }).size(), 1u);
  // json_decode answers the same refusal differently: it keeps the whole text under the key
  // "default".
  Owned wrapped = CallS("json_decode", {Str(nested(kJsonMaxDepth + 1).c_str())});
  EXPECT_EQ(CallS("ds_map_find_value", {wrapped.v, Str("default")}).Text(), nested(kJsonMaxDepth + 1));
}

TEST_F(JsonTest, SelfContainingStructWritesNullWhereTheCycleCloses) {
  RValue s{};
  RValue_NewStruct(&s);
  Struct_InitGeneric(&s);
  // The struct now holds itself, so a writer that followed members blindly would never end. The
  // inner occurrence is written as null.
  s.obj->AddRValue("me", &s);
  EXPECT_EQ(Stringify(s), "{\"me\":null}");
}

TEST_F(JsonTest, DecodeBuildsMarkedMapsAndListsThatEncodeBack) {
  Owned map =
      CallS("json_decode", {Str("{\"list\":[1,{\"x\":\"y\"}],\"n\":null,\"t\":true,\"big\":9007199254740993}")});
  ASSERT_GE(map.Index(), 0);
  EXPECT_TRUE(CallS("ds_map_is_list", {map.v, Str("list")}).v.real != 0);
  Owned list = CallS("ds_map_find_value", {map.v, Str("list")});
  EXPECT_EQ(Call("ds_list_size", {list.v}).Real(), 2);
  EXPECT_TRUE(Call("ds_list_is_map", {list.v, Num(1)}).v.real != 0);
  EXPECT_EQ(CallS("ds_map_find_value", {map.v, Str("n")}).Kind(), kValueUndefined);
  EXPECT_EQ(CallS("ds_map_find_value", {map.v, Str("t")}).Real(), 1);
  EXPECT_EQ(CallS("ds_map_find_value", {map.v, Str("big")}).v.kind, kValueInt64);
  // The texts are compared instead of the containers, since the second decode builds new ones with
  // other indices. Encoding, decoding and encoding again must give the same text.
  const std::string text = Call("json_encode", {map.v}).Text();
  Owned again = CallS("json_decode", {Str(text.c_str())});
  EXPECT_EQ(Call("json_encode", {again.v}).Text(), text);
  // A copy keeps the marks, so it writes the same nested containers.
  Owned copy = Call("ds_map_create");
  Call("ds_map_copy", {copy.v, map.v});
  EXPECT_EQ(Call("json_encode", {copy.v}).Text(), text);
  // Destroying the decoded map takes its nested containers with it.
  const int32_t inner = static_cast<int32_t>(list.v.real);
  Call("ds_map_destroy", {map.v});
  EXPECT_EQ(g_DsLists.Get(inner), nullptr);
}

TEST_F(JsonTest, DecodeWrapsWhatIsNotAnObject) {
  Owned text = CallS("json_decode", {Str("not json")});
  EXPECT_EQ(CallS("ds_map_find_value", {text.v, Str("default")}).Text(), "not json");
  // Text after the value is no JSON either: the whole text is kept.
  for (const char* trailing : {"1]", "{}}", "{\"a\":1} x"}) {
    Owned wrapped = CallS("json_decode", {Str(trailing)});
    EXPECT_EQ(CallS("ds_map_find_value", {wrapped.v, Str("default")}).Text(), trailing);
    // The direct function reports -1 where the builtin wraps the text. It does the same for a
    // valid top-level array, as the "[1]" check below shows.
    EXPECT_EQ(Json_DecodeToDsMap(trailing, -1), -1) << trailing;
  }
  Owned list = CallS("json_decode", {Str("[1,2]")});
  EXPECT_TRUE(CallS("ds_map_is_list", {list.v, Str("default")}).v.real != 0);
  Owned number = Call("json_decode", {Num(4)});
  EXPECT_EQ(CallS("ds_map_find_value", {number.v, Str("default")}).Real(), 4);
  EXPECT_EQ(Json_DecodeToDsMap("[1]", -1), -1);
  // Encoding an index that belongs to no map gives empty text.
  EXPECT_EQ(Call("json_encode", {Num(77)}).Text(), "");
}

TEST_F(JsonTest, TextToRValueReportsWithoutRaising) {
  RValue out;
  std::string error;
  EXPECT_FALSE(Json_TextToRValue(&out, "{\"a\":", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(Json_TextToRValue(&out, "1 2", &error));
  // The message comes back without the "JSON parse error : " prefix that json_parse puts before
  // it.
  EXPECT_EQ(error, "extra characters at the end of JSON");
  ASSERT_TRUE(Json_TextToRValue(&out, "{\"a\":[1]}", &error));
  EXPECT_EQ(out.kind, kValueStruct);
}

}  // namespace
