/*
 * Feeds hand-built values to the getters that built-in functions use to read their arguments, and
 * checks both the result and the exact error text. The tests place the value at index 2, call a
 * getter and compare the messages a RaisedCapture gathered meanwhile. A refused value raises one
 * message and yields a fallback, because the getter returns to its caller even after an error. The
 * fixture controls the global state the getters depend on: the current built-in, whose name starts
 * the messages, and the hooks for instance ids and methods.
 */
#include "core/arg_getters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/object.h"
#include "core/ref_kind.h"
#include "core/value_convert.h"
#include "support/test_values.h"

namespace {

using namespace testvalues;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ------------------------------------------------------------------- helpers

// Collects the texts of raised errors while it lives.
RValue Num(double d) {
  RValue v = Kind(kValueNumber);
  v.real = d;
  return v;
}
// The cast keeps the bit pattern: -7 is handed to Kind as 0xFFFFFFF9 and must read back as -7.
RValue I32(int32_t i) { return Kind(kValueInt32, static_cast<uint32_t>(i)); }
RValue Ptr(void* p) {
  RValue v = Kind(kValuePtr);
  v.ptr = p;
  return v;
}

// A value that owns a string record for the life of the test.
class Str {
 public:
  explicit Str(const char* text) { RValue_CreateString(&value, text); }
  ~Str() { RValue_Free(&value); }
  RValue value{};
};

// Three arguments with the one under test at index 2, so that messages show
// both numbering styles.
struct Args {
  // The two leading zeros are fillers. Index 2 then shows as "argument 3" in messages that count
  // from one and as "argument 2" in those that count from zero.
  explicit Args(const RValue& v) : values{Num(0), Num(0), v} {}
  RValue values[3];
  RValue* data() { return values; }
};

// Ignores the object, so any instance converts to 100007, the number the conversion rows expect.
int32_t FakeInstanceId(QZObjectBase*) { return 100007; }

class ArgGettersTest : public ::testing::Test {
 protected:
  // Other suites install the method layer's hooks and leave them: each test
  // here starts without them, whatever ran before, and puts them back after.
  void SetUp() override {
    // The old values must be saved before the assignments below overwrite them. GoogleTest runs
    // TearDown even after a failed ASSERT in the test body, so a test may change these globals
    // without restoring them itself.
    saved_ = g_pCurrentBuiltin;
    savedInstanceId_ = g_InstanceIdHook;
    savedIsCallable_ = g_MethodIsCallableHook;
    savedFromIndex_ = g_MethodFromIndexHook;
    g_pCurrentBuiltin = &entry_;
    g_InstanceIdHook = FakeInstanceId;
    g_MethodIsCallableHook = nullptr;
    g_MethodFromIndexHook = nullptr;
    // plain_ and instance_ are constructed alike; this kind alone makes the second one an
    // instance, while both travel in values of the struct kind.
    instance_.kind = kObjKindInstance;
  }
  void TearDown() override {
    g_pCurrentBuiltin = saved_;
    g_InstanceIdHook = savedInstanceId_;
    g_MethodIsCallableHook = savedIsCallable_;
    g_MethodFromIndexHook = savedFromIndex_;
  }

  BuiltinFunction entry_{"fn", nullptr, 3, 3, nullptr};
  BuiltinFunction* saved_ = nullptr;
  decltype(g_InstanceIdHook) savedInstanceId_ = nullptr;
  decltype(g_MethodIsCallableHook) savedIsCallable_ = nullptr;
  decltype(g_MethodFromIndexHook) savedFromIndex_ = nullptr;
  QZObjectBase plain_{0, kValueUnset};
  QZObjectBase instance_{0, kValueUnset};
};

// =========================================================== kinds and messages

// Which scalar getters accept each kind: R real, F float, I int32, U uint32,
// L int64, B bool, N number-or-pointer, P pointer, S string. Every other getter
// must raise its own message naming argument 3 and the kind, and give its
// fallback.
TEST_F(ArgGettersTest, EachGetterAcceptsItsKindsAndNamesTheOthers) {
  Str letters("abc");
  Str digits("12");
  Str negative("-12");
  // A value of the string kind that was given no string record: the number getters must refuse it,
  // and Arg_GetString must give the empty text for it.
  RValue noRecord = Kind(kValueString);
  RefCountedArray* array = Array_Create();
  RValue arrayValue = Kind(kValueArray);
  arrayValue.arr = array;
  int target = 0;

  struct Row {
    const char* label;
    RValue value;
    const char* accepted;
  };
  const Row rows[] = {
      {"number", Num(2.0), "RFIULBNS"},
      {"bool", Bool(1.0), "RFIULBS"},
      {"digit text", digits.value, "RFIULS"},
      {"minus-digit text", negative.value, "FS"},
      {"letter text", letters.value, "S"},
      {"string without record", noRecord, "S"},
      {"array", arrayValue, "S"},
      {"ptr", Ptr(&target), "BNPS"},
      {"undefined", Kind(kValueUndefined), "BS"},
      {"struct", Obj(&plain_), "BS"},
      {"instance", Obj(&instance_), "FIULBS"},
      {"int32", I32(5), "RFIULBNS"},
      {"int64", I64(5), "RFIULBNS"},
      {"ref", Ref(kRefDsList, 5), "RFIULBNS"},
      {"vec3", Kind(kValueVec3), ""},
      {"accessor", Kind(kValueAccessor), ""},
      {"null", Kind(kValueNull), ""},
      {"iterator", Kind(kValueIterator), ""},
      {"unset", Kind(kValueUnset), ""},
  };

  // Lambdas without captures convert to plain function pointers, which lets getters with different
  // return types share one table.
  struct Getter {
    char letter;
    const char* expecting;
    // Calls the getter; true when it gave its fallback.
    bool (*callGivesFallback)(RValue* args);
  };
  // The fallback is 0 for the numeric getters, false for B, -1 for N, null for P and the empty
  // text for S.
  const Getter getters[] = {
      {'R', "a Number (QZGR)", [](RValue* a) { return Arg_GetReal(a, 2) == 0.0; }},
      {'F', "a Number (QZGF)", [](RValue* a) { return Arg_GetFloat(a, 2) == 0.0f; }},
      {'I', "a Number (QZGI32)", [](RValue* a) { return Arg_GetInt32(a, 2) == 0; }},
      {'U', "a Number (QZGU32)", [](RValue* a) { return Arg_GetUint32(a, 2) == 0u; }},
      {'L', "a Number", [](RValue* a) { return Arg_GetInt64(a, 2) == 0; }},
      {'B', "a Boolean (QZGB)", [](RValue* a) { return !Arg_GetBool(a, 2); }},
      {'N', "a Number or Pointer", [](RValue* a) { return Arg_GetNumberOrPtr(a, 2) == -1; }},
      {'P', "a Pointer", [](RValue* a) { return Arg_GetPtr(a, 2) == nullptr; }},
      {'S', "a String (QZGS)", [](RValue* a) { return std::strcmp(Arg_GetString(a, 2), "") == 0; }},
  };

  // Runs every value through every getter, 19 rows by 9 getters or 171 pairs. Args and the capture
  // are made anew for each pair, so a message from one cannot be counted for the next.
  for (const Row& row : rows) {
    for (const Getter& getter : getters) {
      SCOPED_TRACE(std::string(row.label) + " through " + getter.letter);
      Args args(row.value);
      RaisedCapture capture;
      const bool fallback = getter.callGivesFallback(args.data());
      // For an accepted kind the fallback result is not checked, because a proper result can equal
      // it: undefined read as a bool is false, and a string without a record reads as "".
      if (std::strchr(row.accepted, getter.letter) != nullptr) {
        // GoogleTest evaluates the streamed text only when the expectation fails, so front() is
        // not called on an empty list.
        EXPECT_TRUE(capture.messages.empty()) << capture.messages.front();
      } else {
        // This has to be an ASSERT: it leaves the test when there is no message, before
        // messages[0] is read.
        ASSERT_EQ(capture.messages.size(), 1u);
        EXPECT_EQ(capture.messages[0], std::string("fn argument 3 incorrect type (") + RValue_KindName(&row.value) +
                                           ") expecting " + getter.expecting);
        EXPECT_TRUE(fallback);
      }
    }
  }
  // The array is released by deleting its owner, and only after the last row that reads it.
  delete array->owner;
}

TEST_F(ArgGettersTest, CurrentNameIsUnknownFunctionOutsideABuiltin) {
  g_pCurrentBuiltin = nullptr;
  EXPECT_STREQ(Builtin_CurrentName(), "Unknown Function");
  Args args(Kind(kValueNull));
  RaisedCapture capture;
  Arg_GetPtr(args.data(), 2);
  ASSERT_EQ(capture.messages.size(), 1u);
  EXPECT_EQ(capture.messages[0], "Unknown Function argument 3 incorrect type (null) expecting a Pointer");
}

// ================================================================ conversions

TEST_F(ArgGettersTest, NumbersConvertWithTheMachinesNarrowing) {
  Str twelve("12");
  Str minusTwelve("-12");
  Str hex64("0x100000000");
  Str hexSmall("0x1F");
  Str trailing("12abc");
  Str fraction("2.75");
  RValue* t12 = &twelve.value;

  // Results are widened to double so that one table holds them all. The 64-bit values expected
  // here, such as 2^32 and -2^63, are powers of two or small enough to be exact in a double.
  struct Row {
    const char* label;
    double got;
    double expected;
  };
  Args a12(*t12), aMinus(minusTwelve.value), aHex(hex64.value), aHexSmall(hexSmall.value),
      aFraction(fraction.value);
  // 3000000000 is 0xB2D05E00, which read as int32 is -1294967296. For -3000000000 plain wrapping
  // would give 1294967296 as uint32, but the expected result is 0x80000000, the pattern of the
  // smallest int32. 1e19 lies above the int64 maximum of about 9.22e18 and must give the smallest
  // int64, as NaN does.
  Args aBig(Num(3000000000.0)), aNeg(Num(-1.0)), aNegBig(Num(-3000000000.0)), aNaN(Num(kNaN)),
      aHuge(Num(1e19)), aRefNeg(Ref(kRefDsMap, -1)), aI32(I32(-7)), aInst(Obj(&instance_)), aFrac(Num(-2.9)),
      aI64Big(I64(0x123456789LL));
  const Row rows[] = {
      {"int32 of digit text", double(Arg_GetInt32(a12.data(), 2)), 12},
      {"float of minus-digit text", Arg_GetFloat(aMinus.data(), 2), -12},
      {"int32 keeps the low 32 bits", double(Arg_GetInt32(aBig.data(), 2)), 3000000000.0 - 4294967296.0},
      {"uint32 of -1", double(Arg_GetUint32(aNeg.data(), 2)), 4294967295.0},
      {"uint32 of a negative beyond int32", double(Arg_GetUint32(aNegBig.data(), 2)), 2147483648.0},
      {"uint32 of 3e9", double(Arg_GetUint32(aBig.data(), 2)), 3000000000.0},
      {"int32 of NaN", double(Arg_GetInt32(aNaN.data(), 2)), 0},
      {"int32 truncates toward zero", double(Arg_GetInt32(aFrac.data(), 2)), -2},
      {"int64 of NaN", double(Arg_GetInt64(aNaN.data(), 2)), double(std::numeric_limits<int64_t>::min())},
      {"int64 beyond range", double(Arg_GetInt64(aHuge.data(), 2)), double(std::numeric_limits<int64_t>::min())},
      {"int64 of hex digit text", double(Arg_GetInt64(aHex.data(), 2)), 4294967296.0},
      {"real of hex digit text", Arg_GetReal(aHex.data(), 2), 4294967296.0},
      {"int32 of hex digit text", double(Arg_GetInt32(aHexSmall.data(), 2)), 31},
      {"int64 of fractional digit text", double(Arg_GetInt64(aFraction.data(), 2)), 2},
      {"real of a ref index is signed", Arg_GetReal(aRefNeg.data(), 2), -1},
      {"int64 of a ref sign-extends", double(Arg_GetInt64(aRefNeg.data(), 2)), -1},
      {"number-or-ptr of a ref sign-extends", double(Arg_GetNumberOrPtr(aRefNeg.data(), 2)), -1},
      {"int64 of int32", double(Arg_GetInt64(aI32.data(), 2)), -7},
      {"int32 of int64 keeps the low bits", double(Arg_GetInt32(aI64Big.data(), 2)), 0x23456789},
      {"int32 of an instance", double(Arg_GetInt32(aInst.data(), 2)), 100007},
      {"int64 of an instance", double(Arg_GetInt64(aInst.data(), 2)), 100007},
      {"float of an instance", Arg_GetFloat(aInst.data(), 2), 100007},
  };
  for (const Row& row : rows) EXPECT_EQ(row.got, row.expected) << row.label;

  // A digit text that is not wholly a number reads as NaN.
  Args aTrailing(trailing.value);
  // NaN compares unequal to itself, so this case cannot be a row of the table above.
  EXPECT_TRUE(std::isnan(Arg_GetReal(aTrailing.data(), 2)));
  // A number too large for single precision becomes an infinity, not UB.
  Args aMax(Num(1e300));
  // The largest finite float is about 3.4e38.
  EXPECT_EQ(Arg_GetFloat(aMax.data(), 2), std::numeric_limits<float>::infinity());
}

// Both getters read the same argument. The int32 getter raises and gives 0; the float getter then
// reads -12, and the count staying at 1 shows that it raised nothing.
TEST_F(ArgGettersTest, MinusDigitTextIsANumberOnlyForFloat) {
  Str minusTwelve("-12");
  Args args(minusTwelve.value);
  RaisedCapture capture;
  EXPECT_EQ(Arg_GetInt32(args.data(), 2), 0);
  ASSERT_EQ(capture.messages.size(), 1u);
  EXPECT_EQ(capture.messages[0], "fn argument 3 incorrect type (string) expecting a Number (QZGI32)");
  EXPECT_EQ(Arg_GetFloat(args.data(), 2), -12.0f);
  EXPECT_EQ(capture.messages.size(), 1u);
}

// The instance that converts to 100007 in other tests is refused here, since without the hook
// there is no id to give. The message says "struct" because an instance has the struct value kind.
TEST_F(ArgGettersTest, InstancesAreRefusedUntilTheirIdCanBeRead) {
  g_InstanceIdHook = nullptr;
  Args args(Obj(&instance_));
  RaisedCapture capture;
  EXPECT_EQ(Arg_GetInt32(args.data(), 2), 0);
  ASSERT_EQ(capture.messages.size(), 1u);
  EXPECT_EQ(capture.messages[0], "fn argument 3 incorrect type (struct) expecting a Number (QZGI32)");
}

// The rows fit a test for more than 0.5 on numbers and for non-zero on bools. That is why 0.25 is
// true only as a bool, and why NaN, which is neither above 0.5 nor equal to 0, is false as a
// number and true as a bool. An int32 must be positive, so -5 is false. The int64 2^32 has 32 zero
// low bits and would turn false if it were cut to 32 bits first.
TEST_F(ArgGettersTest, BoolReadsEachKindByItsOwnTest) {
  int target = 0;
  struct Row {
    const char* label;
    RValue value;
    bool expected;
  };
  const Row rows[] = {
      {"0.5 is not enough", Num(0.5), false},
      {"0.6", Num(0.6), true},
      {"NaN number", Num(kNaN), false},
      {"NaN bool", Bool(kNaN), true},
      {"bool 0.25", Bool(0.25), true},
      {"bool 0", Bool(0.0), false},
      {"null ptr", Ptr(nullptr), false},
      {"ptr", Ptr(&target), true},
      {"null struct", Obj(nullptr), false},
      {"struct", Obj(&plain_), true},
      {"int32 -5", I32(-5), false},
      {"int32 1", I32(1), true},
      {"ref index 0", Ref(kRefDsMap, 0), false},
      {"ref index 1", Ref(kRefDsMap, 1), true},
      {"int64 2^32", I64(int64_t{1} << 32), true},
      {"undefined", Kind(kValueUndefined), false},
  };
  // One capture spans all rows, since none of these kinds may raise an error.
  RaisedCapture capture;
  for (const Row& row : rows) {
    Args args(row.value);
    EXPECT_EQ(Arg_GetBool(args.data(), 2), row.expected) << row.label;
  }
  EXPECT_TRUE(capture.messages.empty());
}

TEST_F(ArgGettersTest, StringGivesTextFormsInScratchMemory) {
  Str hello("hello");
  RefCountedArray* array = Array_Create();
  RValue arrayValue = Kind(kValueArray);
  arrayValue.arr = array;
  struct Row {
    RValue value;
    const char* expected;
  };
  const Row rows[] = {
      {Num(1.5), "1.50"},
      {Num(3.0), "3"},
      {Kind(kValueUndefined), "undefined"},
      {I32(7), "7"},
      {I64(-8), "-8"},
      {Bool(1.0), "1"},
      {Ref(kRefDsList, 3), "ref ds_list 3"},
      {arrayValue, "[  ]"},
      {Kind(kValueString), ""},
  };
  // Each text is compared before the next getter call, so the test does not depend on how long
  // scratch text stays valid.
  for (const Row& row : rows) {
    Args args(row.value);
    EXPECT_STREQ(Arg_GetString(args.data(), 2), row.expected);
  }
  // A string's own text is handed out, not copied.
  Args args(hello.value);
  // EXPECT_EQ on two char pointers compares addresses, unlike EXPECT_STREQ, so a copy with equal
  // text would fail here.
  EXPECT_EQ(Arg_GetString(args.data(), 2), hello.value.str->text);
  delete array->owner;
}

// ============================================================ structs, arrays

TEST_F(ArgGettersTest, StructRefusesInstancesAndNonStructs) {
  // This capture lives through the whole test, so the list at the end checks the order of the
  // messages as well as their text.
  RaisedCapture capture;
  Args plain(Obj(&plain_));
  EXPECT_EQ(Arg_GetStruct(plain.data(), 2), &plain_);
  EXPECT_TRUE(capture.messages.empty());

  Args instance(Obj(&instance_));
  EXPECT_EQ(Arg_GetStruct(instance.data(), 2), nullptr);
  Args number(Num(4));
  EXPECT_EQ(Arg_GetStruct(number.data(), 2), nullptr);
  // Flag bits in the kind word's top byte make it something other than a struct.
  RValue marked = Obj(&plain_);
  // The getter must compare the whole kind word, not just its low part. The expected message still
  // names the kind "struct", so the naming disregards this bit.
  marked.kind |= 0x80000000u;
  Args flagged(marked);
  EXPECT_EQ(Arg_GetStruct(flagged.data(), 2), nullptr);
  // A struct value with a null object counts as a wrong type, so a non-null result can be used
  // without a further test.
  Args noObject(Obj(nullptr));
  EXPECT_EQ(Arg_GetStruct(noObject.data(), 2), nullptr);

  const std::vector<std::string> expected = {
      "fn argument 3 cannot be an instance",
      "fn argument 3 incorrect type (number) needs to be a struct",
      "fn argument 3 incorrect type (struct) needs to be a struct",
      "fn argument 3 incorrect type (struct) needs to be a struct",
  };
  EXPECT_EQ(capture.messages, expected);
}

TEST_F(ArgGettersTest, ArrayCountsArgumentsFromZeroAndGuardsImmutables) {
  RefCountedArray* array = Array_Create();
  RValue arrayValue = Kind(kValueArray);
  arrayValue.arr = array;
  Args args(arrayValue);
  RaisedCapture capture;

  EXPECT_EQ(Arg_GetArray(args.data(), 2, true), array);
  // From here the last parameter decides: with false the immutable array is still handed out, with
  // true it is refused and null comes back.
  array->flags |= kArrayFlagImmutable;
  EXPECT_EQ(Arg_GetArray(args.data(), 2, false), array);
  EXPECT_TRUE(capture.messages.empty());
  EXPECT_EQ(Arg_GetArray(args.data(), 2, true), nullptr);

  Args number(Num(1));
  EXPECT_EQ(Arg_GetArray(number.data(), 2, false), nullptr);

  const std::vector<std::string> expected = {
      "fn :: argument 2 cannot be an immutable array",
      "fn :: argument 2 is not an array",
  };
  EXPECT_EQ(capture.messages, expected);
  delete array->owner;
}

// ==================================================================== methods

int32_t g_madeFor = -1;
// Stands in for the method layer's test: a struct is callable only if its object is a method, a
// string never is, and anything else is callable if it converts to 5 or 1. The reference kind is
// not looked at, so a list reference with index 5 passes too.
bool FakeIsCallable(const RValue* v) {
  const uint32_t kind = v->kind & kKindWordMask;
  if (kind == kValueStruct) return v->obj != nullptr && v->obj->kind == kObjKindMethod;
  if (kind == kValueString) return false;
  return RValue_ToInt32(v) == 5 || RValue_ToInt32(v) == 1;
}
// Records the index it was asked for and stores 1000 plus that index, so the caller can match the
// returned value to the request. The result slot must arrive as undefined.
void FakeMethodFromIndex(RValue* result, CInstance*, CInstance*, int32_t functionIndex) {
  g_madeFor = functionIndex;
  EXPECT_EQ(result->kind, kValueUndefined);
  RValue_FromInt64(result, 1000 + functionIndex);  // stands for the method value
}

TEST_F(ArgGettersTest, MethodTurnsFunctionIndicesIntoMethodValues) {
  g_MethodIsCallableHook = FakeIsCallable;
  g_MethodFromIndexHook = FakeMethodFromIndex;
  QZObjectBase method(0, kValueUnset);  // only its kind is looked at
  method.kind = kObjKindMethod;
  RaisedCapture capture;

  Args methodArgs(Obj(&method));
  // A value that already is a method is not copied: the getter returns the address of the argument
  // slot itself.
  EXPECT_EQ(Arg_GetMethod(methodArgs.data(), 2, nullptr, nullptr), &methodArgs.values[2]);

  const RValue indices[] = {Num(5.7), I32(5), I64(5), Bool(1.0), Ref(kRefScript, 5)};
  for (const RValue& index : indices) {
    // Reset in each round so that an index left from the previous one cannot pass: if the hook
    // were not called, g_madeFor would stay -1 and the check for 5 or 1 would fail.
    g_madeFor = -1;
    Args args(index);
    RValue* made = Arg_GetMethod(args.data(), 2, nullptr, nullptr);
    ASSERT_NE(made, nullptr);
    EXPECT_NE(made, &args.values[2]);
    // Num(5.7) is cut to 5 and gives 1005; Bool(1.0) is index 1 and gives 1001.
    EXPECT_EQ(made->i64, 1000 + g_madeFor);
    EXPECT_TRUE(g_madeFor == 5 || g_madeFor == 1) << g_madeFor;
    // The argument itself is left alone.
    EXPECT_EQ(args.values[2].kind, index.kind);
  }
  // A reference of another kind that the callable test accepts is passed through.
  Args listRef(Ref(kRefDsList, 5));
  // FakeIsCallable accepts this reference for its index 5, but since it is not a script reference,
  // no method is made from it.
  EXPECT_EQ(Arg_GetMethod(listRef.data(), 2, nullptr, nullptr), &listRef.values[2]);
  EXPECT_TRUE(capture.messages.empty());

  Str text("f");
  Args textArgs(text.value);
  // Truncated, 6 is neither 5 nor 1, so the callable test says no, just as it does for the text.
  Args wrongIndex(Num(6));
  EXPECT_EQ(Arg_GetMethod(textArgs.data(), 2, nullptr, nullptr), nullptr);
  EXPECT_EQ(Arg_GetMethod(wrongIndex.data(), 2, nullptr, nullptr), nullptr);
  const std::vector<std::string> expected(2, "fn :: argument 2 is neither a method or a function");
  EXPECT_EQ(capture.messages, expected);
}

// SetUp has cleared both method hooks, so the getter must decide alone: it accepts an object of
// the method kind and refuses a plain struct as well as the number 0, which could otherwise be a
// function index.
TEST_F(ArgGettersTest, WithoutTheMethodLayerOnlyMethodValuesAreCallable) {
  QZObjectBase method(0, kValueUnset);  // only its kind is looked at
  method.kind = kObjKindMethod;
  RaisedCapture capture;
  Args methodArgs(Obj(&method));
  EXPECT_EQ(Arg_GetMethod(methodArgs.data(), 2, nullptr, nullptr), &methodArgs.values[2]);
  Args plain(Obj(&plain_));
  Args number(Num(0));
  EXPECT_EQ(Arg_GetMethod(plain.data(), 2, nullptr, nullptr), nullptr);
  EXPECT_EQ(Arg_GetMethod(number.data(), 2, nullptr, nullptr), nullptr);
  EXPECT_EQ(capture.messages.size(), 2u);
}

// ==================================================================== handles

TEST_F(ArgGettersTest, HandleNamesBothReferenceKinds) {
  RaisedCapture capture;
  Args list(Ref(kRefDsList, 4));
  EXPECT_EQ(Arg_GetHandle(list.data(), 2, kRefDsMap, false), -1);
  Args undefined(Kind(kValueUndefined));
  EXPECT_EQ(Arg_GetHandle(undefined.data(), 2, kRefDsMap, false), -1);
  Args strct(Obj(&plain_));
  // 0x7777 has no name among the reference kinds, so the message falls back to "unknown" for what
  // was expected.
  EXPECT_EQ(Arg_GetHandle(strct.data(), 2, 0x7777, false), -1);
  const std::vector<std::string> expected = {
      "fn argument 3 incorrect type (ds_list) expecting a ds_map",
      "fn argument 3 incorrect type (undefined) expecting a ds_map",
      "fn argument 3 incorrect type (struct) expecting a unknown",
  };
  EXPECT_EQ(capture.messages, expected);
  capture.messages.clear();

  Args map(Ref(kRefDsMap, 3));
  Args number(Num(4));
  EXPECT_EQ(Arg_GetHandle(map.data(), 2, kRefDsMap, false), 3);
  // A bare number is taken as the handle itself, without any reference kind to compare.
  EXPECT_EQ(Arg_GetHandle(number.data(), 2, kRefDsMap, false), 4);
  // With the last parameter true the same mismatches still give -1 but raise nothing, so the
  // caller has only the result to go by.
  EXPECT_EQ(Arg_GetHandle(list.data(), 2, kRefDsMap, true), -1);
  EXPECT_EQ(Arg_GetHandle(undefined.data(), 2, kRefDsMap, true), -1);
  EXPECT_TRUE(capture.messages.empty());
}

bool EvenOnly(int32_t index) { return index % 2 == 0; }

// With a limit of 10 the valid indices are 0 to 9, and the slot must be non-null as well. A bad
// index is reported but returned unchanged, so the return value alone does not tell a caller that
// the check failed.
TEST_F(ArgGettersTest, RefIndexChecksRangeAndLiveSlots) {
  int live = 0;
  int* slots[10] = {};
  // Slot 3 is the only live one: index 4 is within range and fails only because its slot is null,
  // while 10 is the first index past the end.
  slots[3] = &live;
  struct Row {
    RValue value;
    int32_t expected;
    const char* message;  // null: none
  };
  const Row rows[] = {
      {Ref(kRefDsMap, 3), 3, nullptr},
      {Num(10), 10, "fn argument 3 invalid reference to (ds_map) - requested 10 max is 10"},
      {Num(-1), -1, "fn argument 3 invalid reference to (ds_map) - requested -1 max is 10"},
      {Num(4), 4, "fn argument 3 invalid reference to (ds_map) - requested 4 max is 10"},
  };
  for (const Row& row : rows) {
    Args args(row.value);
    RaisedCapture capture;
    EXPECT_EQ(Arg_GetRefIndex(args.data(), 2, kRefDsMap, 10, slots, false, false), row.expected);
    if (row.message == nullptr) {
      EXPECT_TRUE(capture.messages.empty());
    } else {
      EXPECT_EQ(capture.messages, std::vector<std::string>{row.message});
    }
    // noCheck reports nothing and still hands the index back.
    capture.messages.clear();
    EXPECT_EQ(Arg_GetRefIndex(args.data(), 2, kRefDsMap, 10, slots, true, false), row.expected);
    EXPECT_TRUE(capture.messages.empty());
  }
  // Without a table only the range counts.
  Args four(Num(4));
  RaisedCapture capture;
  EXPECT_EQ(Arg_GetRefIndex(four.data(), 2, kRefDsMap, 10, nullptr, false, false), 4);
  EXPECT_TRUE(capture.messages.empty());
}

// Of the three calls with 5, only the first may raise: the second turns checking off and the third
// has no validity test to ask. All of them return 5, so the result does not show the failure.
TEST_F(ArgGettersTest, RefCheckedAsksTheValidityTest) {
  RaisedCapture capture;
  Args four(Num(4)), five(Num(5));
  EXPECT_EQ(Arg_GetRefChecked(four.data(), 2, kRefBuffer, EvenOnly, false, false), 4);
  EXPECT_TRUE(capture.messages.empty());
  EXPECT_EQ(Arg_GetRefChecked(five.data(), 2, kRefBuffer, EvenOnly, false, false), 5);
  EXPECT_EQ(Arg_GetRefChecked(five.data(), 2, kRefBuffer, EvenOnly, true, false), 5);
  EXPECT_EQ(Arg_GetRefChecked(five.data(), 2, kRefBuffer, nullptr, false, false), 5);
  EXPECT_EQ(capture.messages, std::vector<std::string>{"fn argument 3 invalid reference to (buffer) - requested 5"});
}

// ================================================================== context

TEST_F(ArgGettersTest, InstanceContextNeedsAnInstanceSelf) {
  RaisedCapture capture;
  // The object behind this pointer is only a QZObjectBase, so the check must read nothing beyond
  // the base fields.
  EXPECT_TRUE(Builtin_CheckInstanceContext(reinterpret_cast<CInstance*>(&instance_)));
  EXPECT_TRUE(capture.messages.empty());
  EXPECT_FALSE(Builtin_CheckInstanceContext(reinterpret_cast<CInstance*>(&plain_)));
  EXPECT_FALSE(Builtin_CheckInstanceContext(nullptr));
  const std::vector<std::string> expected(2, "fn() must be called in an instance context");
  EXPECT_EQ(capture.messages, expected);
}

// The fallbacks hold when errors are suppressed: nothing is reported, the
// pending flag is set, and the built-in goes on with the fallback.
TEST_F(ArgGettersTest, SuppressedErrorsLeaveTheFallback) {
  Args args(Kind(kValueNull));
  RaisedCapture capture;
  // Declared after the capture, so it is destroyed first. The capture is active during the calls
  // below, and its staying empty shows that suppression kept the messages back.
  ErrorSuppressScope suppress;
  EXPECT_EQ(Arg_GetReal(args.data(), 2), 0.0);
  EXPECT_STREQ(Arg_GetString(args.data(), 2), "");
  EXPECT_EQ(Arg_GetNumberOrPtr(args.data(), 2), -1);
  EXPECT_TRUE(suppress.Failed());
  EXPECT_TRUE(capture.messages.empty());
}

}  // namespace
