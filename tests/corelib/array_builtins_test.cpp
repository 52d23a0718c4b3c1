/*
 * Exercises the array built-ins by name through Call and checks the returned value, the array left
 * behind and the messages raised. MethodOf wraps the native callbacks below as script methods, and
 * they reach the running test through the globals g_subject, g_log and g_compares. SetUp resets
 * the first two before each test, while the sort test resets the third itself. For array_push,
 * array_length and array_copy the quick routine is run beside the ordinary built-in on equally
 * built values, and the two outcomes are compared.
 */
#include "corelib/array_builtins.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/exception.h"
#include "core/gc.h"
#include "corelib/builtin_call.h"
#include "corelib/math_builtins.h"
#include "corelib/object_world.h"
#include "corelib/random.h"
#include "support/test_values.h"

namespace {

using namespace testvalues;
using builtincall::ArrayOf;
using builtincall::Call;
using builtincall::Elements;
using builtincall::MethodOf;
using V = std::vector<std::string>;

// The array argument every callback below works on (set by the test).
RValue* g_subject = nullptr;
// Filled by Times10PlusIndex and Add in call order, so a test can check how many calls were made
// and in which direction the array was walked.
std::vector<std::string> g_log;

std::string FormOf(const RValue& v) { return builtincall::Form(v); }

class ArrayBuiltinsTest : public ObjectWorld {
 protected:
  // The base world is set up first and the array built-ins registered into it; the globals are
  // cleared so that no log entry or pointer to a local of an earlier test carries over.
  void SetUp() override {
    ObjectWorld::SetUp();
    Array_RegisterBuiltins();
    g_log.clear();
    g_subject = nullptr;
  }
  // A rooted array value from numbers.
  RValue Nums(std::vector<double> values) {
    std::vector<RValue> v;
    for (double d : values) v.push_back(Num(d));
    RValue a = ArrayOf(v);
    // The C++ local is no reference the collector can be counted on to see, so the owning object
    // is made a root. A test that wants the array to die must remove this root first.
    GC_AddRoot(reinterpret_cast<QZObjectBase*>(a.arr->owner));
    return a;
  }
  // Gives text forms, so the real 1, the int32 1 and the string "1" all read "1". Tests that care
  // about the kind look at the items directly.
  static V E(const RValue& v) { return Elements(v); }
};

// ---- callbacks

// (element, index) -> element * 10 + index, logging the call.
void Times10PlusIndex(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // Element 40 at index 3 is logged as "40@3"; a call without a second argument logs "-" in place
  // of the index.
  g_log.push_back(FormOf(args[0]) + "@" + (argc > 1 ? FormOf(args[1]) : "-"));
  RValue_SetReal(&result, args[0].real * 10 + (argc > 1 ? args[1].real : 0));
}
// The element is cut to an integer before the parity check, so a fraction counts by its whole
// part.
void IsEven(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_SetBool(&result, static_cast<int64_t>(args[0].real) % 2 == 0);
}
void Add(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  g_log.push_back("add");
  RValue_SetReal(&result, args[0].real + args[1].real);
}
// Grows and shrinks the array it walks on every call.
void Mutator(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue* subject = g_subject;
  const int32_t length = subject->arr->length;
  // Starting from 8 elements, successive calls leave 6, 4 and 2; the next one appends 50 copies of
  // the current argument, giving 52, and the shrinking starts over. A built-in that keeps the
  // length or block it saw at the start would therefore walk outside the array.
  if (length > 2) Array_Resize(subject->arr, length - 2);
  else for (int i = 0; i < 50; ++i) Array_SetElementInPlace(subject, &args[0], nullptr, subject->arr->length);
  // Answering true keeps array_all and array_copy_while from stopping at the first element, so the
  // array goes on changing under them.
  RValue_SetBool(&result, true);
}
// A comparator that also pushes onto the array being sorted and answers
// inconsistently.
int g_compares = 0;
// The answers run 0, 1, -1 and repeat, whatever the arguments, so no consistent order exists. Each
// call also makes the sorted array three elements longer.
void RudeComparator(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  ++g_compares;
  RValue filler{};
  for (int i = 0; i < 3; ++i) Array_SetElementInPlace(g_subject, &filler, nullptr, g_subject->arr->length);
  RValue_SetReal(&result, (g_compares % 3) - 1);
  (void)args;
}
// Leaves by an exception on its first call and never sets a result, which shows what a sort does
// when it is broken off midway.
void ThrowingComparator(RValue&, CInstance*, CInstance*, int32_t, RValue*) {
  RValue thrown{};
  RValue_FromReal(&thrown, 1);
  throw QZVDKException(thrown);
}

// ---------------------------------------------------------------- tests

TEST_F(ArrayBuiltinsTest, RangeRuleInTheFunctionalFamily) {
  RValue a = Nums({10, 20, 30, 40});
  RValue f = MethodOf(Times10PlusIndex);
  // Offset -1 is the last element and length -2 walks two elements backwards: 40 at index 3 gives
  // 403, then 30 at index 2 gives 302. The results stand in visiting order.
  EXPECT_EQ(E(Call("array_map", {a, f, Num(-1), Num(-2)})), (V{"403", "302"}));
  EXPECT_EQ(g_log, (V{"40@3", "30@2"}));
  // Cleared so that the message looked for next can only come from the next call, whose offset 4
  // is one past the last of four elements.
  release.lines.clear();
  EXPECT_TRUE(E(Call("array_map", {a, f, Num(4)})).empty());
  EXPECT_TRUE(release.Has("array_map :: index is not within the array bounds."));
  release.lines.clear();
  // An empty array has no index 0 either, yet this call reports nothing and still returns an
  // array.
  RValue empty = Nums({});
  EXPECT_EQ(Call("array_map", {empty, f, Num(0)}).kind, kValueArray);
  EXPECT_TRUE(release.lines.empty());
  RValue even = MethodOf(IsEven);
  EXPECT_EQ(E(Call("array_filter", {Nums({1, 2, 3, 4}), even})), (V{"2", "4"}));
  EXPECT_EQ(Call("array_find_index", {Nums({1, 3, 4}), even}).real, 2);
  EXPECT_EQ(Call("array_any", {Nums({1, 3}), even}).real, 0);
  EXPECT_EQ(Call("array_all", {Nums({2, 4}), even}).real, 1);
  // Stops at 5, the first element refused, so the 6 behind it is not copied although it is even.
  EXPECT_EQ(E(Call("array_copy_while", {Nums({2, 4, 5, 6}), even})), (V{"2", "4"}));
  RValue b = Nums({1, 2, 3, 4, 6});
  // Works in place: the kept 2, 4 and 6 move to the front and their count is returned. The length
  // stays 5, so the old 4 and 6 remain in the last two slots.
  EXPECT_EQ(Call("array_filter_ext", {b, even}).real, 3);
  EXPECT_EQ(E(b), (V{"2", "4", "6", "4", "6"}));
  // Maps two elements in place, 2 * 10 + 0 = 20 and 4 * 10 + 1 = 41, and returns how many were
  // visited.
  EXPECT_EQ(Call("array_map_ext", {b, f, Num(0), Num(2)}).real, 2);
  EXPECT_EQ(E(b), (V{"20", "41", "6", "4", "6"}));
}

TEST_F(ArrayBuiltinsTest, CallbacksThatResizeTheWalkedArrayStayInBounds) {
  RValue a = Nums({1, 2, 3, 4, 5, 6, 7, 8});
  g_subject = &a;
  RValue m = MethodOf(Mutator);
  // The array is not rebuilt between the built-ins, so each one starts from whatever length the
  // one before it left.
  for (const char* name : {"array_map", "array_foreach", "array_filter", "array_filter_ext", "array_map_ext",
                           "array_all", "array_copy_while"}) {
    Call(name, {a, m});
  }
  Call("array_reduce", {a, m, Num(0)});
  SUCCEED();  // the sanitizer build proves no element outside the array was read
}

TEST_F(ArrayBuiltinsTest, SortOrdersAndSurvivesItsComparator) {
  RValue a = Nums({3, 1, 2});
  Call("array_sort", {a, Bool(1)});
  EXPECT_EQ(E(a), (V{"1", "2", "3"}));
  Call("array_sort", {a, Bool(0)});
  EXPECT_EQ(E(a), (V{"3", "2", "1"}));
  RValue close = Nums({1.000001, 1.0, 0.5});
  Call("array_sort", {close, Bool(1)});
  EXPECT_EQ(close.arr->items[0].real, 0.5);
  EXPECT_EQ(close.arr->items[1].real, 1.000001);  // equal within the epsilon: order kept

  // Since 37 and 101 share no factor, the first 101 values are 0 to 100 once each in scrambled
  // order, and the other 99 repeat values already present. The sort thus meets duplicates as well.
  RValue big = Nums({});
  for (int i = 0; i < 200; ++i) {
    RValue n = Num((i * 37) % 101);
    Array_SetElementInPlace(&big, &n, nullptr, i);
  }
  g_subject = &big;
  g_compares = 0;
  Call("array_sort", {big, MethodOf(RudeComparator)});
  EXPECT_GT(g_compares, 0);
  // Every original element is still there, once.
  std::vector<double> seen;
  // Only the first 200 slots are read, because the comparator's fillers are appended from index
  // 200 on. Both lists are then sorted before comparing: the inconsistent answers promise no
  // order, only that no element is lost or doubled.
  for (int i = 0; i < 200; ++i) seen.push_back(big.arr->items[i].real);
  std::sort(seen.begin(), seen.end());
  std::vector<double> expected;
  for (int i = 0; i < 200; ++i) expected.push_back((i * 37) % 101);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);

  RValue c = Nums({3, 1, 2});
  // The exception must come out through the built-in to the caller, and the array must keep its
  // order from before the call.
  EXPECT_THROW(Call("array_sort", {c, MethodOf(ThrowingComparator)}), QZVDKException);
  EXPECT_EQ(E(c), (V{"3", "1", "2"}));
}

TEST_F(ArrayBuiltinsTest, CopyInsertDeleteCases) {
  RValue dest = Nums({1, 2, 3});
  // Two elements from source index 0 overwrite indices 1 and 2, and the 9 stays behind. The next
  // copy starts at index 5 of a three-element array, which grows it to 5 + 2 = 7.
  Call("array_copy", {dest, Num(1), Nums({7, 8, 9}), Num(0), Num(2)});
  EXPECT_EQ(E(dest), (V{"1", "7", "8"}));
  Call("array_copy", {dest, Num(5), Nums({7, 8}), Num(0), Num(2)});
  EXPECT_EQ(dest.arr->length, 7);
  RValue letters = ArrayOf({Str("a"), Str("b"), Str("c")});
  // Index -1 means the last element, here index 2, so the new values go in before "c" and not
  // after it.
  Call("array_insert", {letters, Num(-1), Str("x"), Str("y")});
  EXPECT_EQ(E(letters), (V{"a", "b", "x", "y", "c"}));
  // A negative count deletes from the index backwards: indices 3 and 2, "y" and "x", go. The
  // five-letter array below loses "d" and "c" in the same way.
  Call("array_delete", {letters, Num(3), Num(-2)});
  EXPECT_EQ(E(letters), (V{"a", "b", "c"}));
  RValue five = ArrayOf({Str("a"), Str("b"), Str("c"), Str("d"), Str("e")});
  Call("array_delete", {five, Num(3), Num(-2)});
  EXPECT_EQ(E(five), (V{"a", "b", "e"}));
  // A count that is no number of elements deletes none, whichever way; an
  // infinite one runs to the end it points at.
  Call("array_delete", {five, Num(1), Num(std::nan(""))});
  Call("array_delete", {five, Num(1), Num(-std::nan(""))});
  EXPECT_EQ(E(five), (V{"a", "b", "e"}));
  // Runs backwards from index 1 to the start, removing "b" and "a".
  Call("array_delete", {five, Num(1), Num(-INFINITY)});
  EXPECT_EQ(E(five), (V{"e"}));
  // A fractional index just below zero counts from the end as any negative
  // one does: it starts at the last element, never one past it.
  RValue three = Nums({1, 2, 3});
  // The count of -10 reaches past the start and ends there, so all three elements go. With a count
  // of 1 from the same index, below, only the last one does.
  Call("array_delete", {three, Num(-0.5), Num(-10)});
  EXPECT_EQ(three.arr->length, 0);
  RValue again = Nums({1, 2, 3});
  Call("array_delete", {again, Num(-0.5), Num(1)});
  EXPECT_EQ(E(again), (V{"1", "2"}));
  RaisedCapture raised;
  Call("array_delete", {five, Num(0)});
  Call("array_insert", {five, Num(0)});
  Call("array_copy", {five});
  EXPECT_EQ(raised.messages, (V{"array_delete :: takes 3 arguments.", "array_insert :: takes at least 3 arguments.",
                                "array_copy :: takes 5 arguments"}));
}

TEST_F(ArrayBuiltinsTest, VacatedSlotsKeepTheirDocumentedValues) {
  RValue a = Nums({1, 2, 3});
  // The resizes that follow bring the vacated slot back into view without storing anything there
  // themselves: after a pop it reads undefined, after a shift it reads unset. The two built-ins
  // must keep that difference.
  EXPECT_EQ(Call("array_pop", {a}).real, 3);
  Call("array_resize", {a, Num(3)});
  EXPECT_EQ(a.arr->items[2].kind, kValueUndefined);
  EXPECT_EQ(Call("array_shift", {a}).real, 1);
  Call("array_resize", {a, Num(3)});
  EXPECT_EQ(a.arr->items[2].kind, kValueUnset);
  Call("array_push", {a, Num(8), Num(9)});
  EXPECT_EQ(a.arr->length, 5);
  EXPECT_EQ(a.arr->items[4].real, 9);
  EXPECT_EQ(Call("array_pop", {Nums({})}).kind, kValueUndefined);
  // A negative size is taken as zero.
  Call("array_resize", {a, Num(-4)});
  EXPECT_EQ(a.arr->length, 0);
}

// The interpreter tries a built-in's quiet routine first: whatever it takes
// on must end as the routine ends it, and whatever it declines it must leave
// untouched for the routine.
TEST_F(ArrayBuiltinsTest, QuietPushesAndLengthsEndAsTheRoutinesDo) {
  const BuiltinQuickRoutine quietPush = builtincall::QuietRoutine("array_push");
  const BuiltinQuickRoutine quietLength = builtincall::QuietRoutine("array_length");
  ASSERT_NE(quietPush, nullptr);
  ASSERT_NE(quietLength, nullptr);

  // Runs the quiet push on its own reference to `array` and the values.
  auto quiet = [&](const RValue& array, std::vector<RValue> values) {
    std::vector<RValue> args{array};
    // Gives the arguments a counted reference of their own. When the quiet push takes the call
    // that reference is its to use up, and when it declines the reference is freed here; otherwise
    // the count would stay too high.
    RValue_CopyRef(&args[0], &array);
    args.insert(args.end(), values.begin(), values.end());
    const bool took = quietPush(static_cast<int32_t>(args.size()), args.data());
    if (took) EXPECT_EQ(args.back().kind, kValueUndefined);
    else RValue_Free(&args[0]);
    return took;
  };
  // Three numbers with room for more, not yet marked as pushed to.
  auto roomy = [&] {
    // Making eight elements and cutting back to three leaves spare capacity without any push, so
    // kArrayFlagGrowGeometric is still clear.
    RValue a = Nums({1, 2, 3, 4, 5, 6, 7, 8});
    Call("array_resize", {a, Num(3)});
    return a;
  };
  // The spare room is measured instead of assumed, so the cases at its edge follow the allocator.
  // At least three slots are needed because the case of mixed kinds pushes three values and is
  // expected to fit.
  const int32_t room = [&] {
    RValue probe = roomy();
    EXPECT_EQ(probe.arr->flags & kArrayFlagGrowGeometric, 0);
    return probe.arr->capacity - probe.arr->length;
  }();
  ASSERT_GE(room, 3);
  std::vector<RValue> fill;
  for (int32_t k = 0; k < room; ++k) fill.push_back(Num(10 + k));
  std::vector<RValue> overfill = fill;
  overfill.push_back(Num(99));

  struct Case {
    const char* name;
    std::vector<RValue> values;
    bool quiet;
  };
  const std::vector<Case> cases = {
      {"one number", {Num(7)}, true},
      {"mixed plain kinds", {I32(-2), Kind(kValueBool, 1), Undef()}, true},
      {"the room filled", fill, true},
      {"one past the room", overfill, false},
      {"a string", {Num(1), Str("s")}, false},
      {"nothing to push", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two arrays built the same way: `full` goes through the built-in, `quick` through the quiet
    // routine.
    RValue full = roomy();
    RValue quick = roomy();
    std::vector<RValue> args{full};
    args.insert(args.end(), c.values.begin(), c.values.end());
    Call("array_push", args);
    const V before = E(quick);
    const int32_t flagsBefore = quick.arr->flags;
    ASSERT_EQ(quiet(quick, c.values), c.quiet);
    if (c.quiet) {
      EXPECT_EQ(E(quick), E(full));
      // Flags are compared because the arrays start without the growth mark, so a mark set by only
      // one of the two paths shows up here. The loop below adds kinds, which the text forms hide.
      EXPECT_EQ(quick.arr->flags, full.arr->flags);
      for (int32_t i = 0; i < full.arr->length; ++i) {
        EXPECT_EQ(quick.arr->items[i].kind, full.arr->items[i].kind) << i;
        EXPECT_EQ(quick.arr->items[i].flags, full.arr->items[i].flags) << i;
      }
    } else {
      EXPECT_EQ(E(quick), before);
      EXPECT_EQ(quick.arr->flags, flagsBefore);
    }
  }

  // Arrays it must leave to the routine: immutable, and an array value
  // without a record.
  RValue frozen = Nums({1});
  frozen.arr->flags |= kArrayFlagImmutable;
  EXPECT_FALSE(quiet(frozen, {Num(2)}));
  EXPECT_EQ(frozen.arr->length, 1);
  // A value of array kind whose record pointer is null. The quiet push must decline it, while the
  // quiet length further down must accept it and agree with array_length.
  RValue empty{};
  empty.kind = kValueArray;
  EXPECT_FALSE(quiet(empty, {Num(2)}));
  EXPECT_FALSE(quiet(Num(3), {Num(2)}));

  // Lengths of every kind of value, and what is left in place of the values.
  for (const RValue& v : {Nums({4, 5}), Nums({}), empty, Num(2), Str("abc"), Undef()}) {
    const RValue full = Call("array_length", {v});
    // The quiet length leaves its result in the last argument slot, so a spare second argument is
    // passed and args[1] is read. Unlike the push, it must take values that are no arrays too.
    std::vector<RValue> args{v, Num(0)};
    RValue_CopyRef(&args[0], &v);
    ASSERT_TRUE(quietLength(2, args.data()));
    EXPECT_EQ(args[1].kind, full.kind);
    EXPECT_EQ(args[1].flags, full.flags);
    EXPECT_EQ(args[1].real, full.real);
  }
}

// array_copy's quiet routine moves plain cells in one pass; each copy it
// takes must leave both arrays as the routine leaves them (cells, length,
// capacity, references), from the last visited element back to the first
// (so a copy within one array that reads ahead of its writes sees its own
// new cells), and each it declines must be left untouched for the routine.
TEST_F(ArrayBuiltinsTest, QuietArrayCopiesEndAsTheRoutineDoes) {
  const BuiltinQuickRoutine quietCopy = builtincall::QuietRoutine("array_copy");
  ASSERT_NE(quietCopy, nullptr);
  const RValue text = Str("t");
  const RValue inner = Nums({1});
  // The indices and the length are kept as values, not integers, so that a case can pass a
  // fraction, a bool, a text or undefined. `quiet` says whether the quick routine is expected to
  // take the call.
  struct Case {
    const char* name;
    std::vector<RValue> destination;
    std::vector<RValue> source;  // unused with `self`
    bool self;                   // the destination is the source too
    RValue at, from, count;      // destination index, source index, length
    bool quiet;
  };
  // Going from the last element back, copying 0..2 onto 2..4 of {1, 2, 3, 4, 5} gives {1, 2, 1, 2,
  // 3}, while copying 1..4 onto 0..3 spreads the 5 and gives {5, 5, 5, 5, 5}. A text forces the
  // ordinary routine only when it lies in a range read or written, not beside it. In the last case
  // the second store would need index 2147483648, one more than an int32 holds.
  const std::vector<Case> cases = {
      {"inside", {Num(1), Num(2), Num(3)}, {Num(7), Num(8), Num(9)}, false, Num(1), Num(0), Num(2), true},
      {"past the end, which grows", {Num(1), Num(2), Num(3)}, {Num(7), Num(8)}, false, Num(5), Num(0), Num(2), true},
      {"into an empty array", {}, {Num(7), Num(8), Num(9)}, false, Num(0), Num(0), Num(3), true},
      {"a destination from the end", {Num(1), Num(2), Num(3), Num(4)}, {Num(7), Num(8)}, false, Num(-1), Num(0),
       Num(2), true},
      {"a destination before the start", {Num(1), Num(2)}, {Num(7), Num(8)}, false, Num(-10), Num(0), Num(1), true},
      {"a negative length walks back", {Num(1), Num(2)}, {Num(7), Num(8), Num(9)}, false, Num(0), Num(2), Num(-2),
       true},
      {"a source index outside", {Num(1)}, {Num(7), Num(8), Num(9)}, false, Num(0), Num(3), Num(2), true},
      {"a length of none", {Num(1)}, {Num(7)}, false, Num(0), Num(0), Num(0), true},
      {"fractions and other number kinds", {Num(1), Num(2), Num(3)}, {Num(7), Num(8), Num(9)}, false, I32(1),
       Num(0.9), Bool(2.5), true},
      {"plain cells of other kinds", {Undef(), I64(1)}, {I32(4), I64(5), Bool(1), Undef()}, false, Num(1), Num(0),
       Num(4), true},
      {"one array, writes ahead of the reads", {Num(1), Num(2), Num(3), Num(4), Num(5)}, {}, true, Num(2), Num(0),
       Num(3), true},
      {"one array, reads ahead of the writes", {Num(1), Num(2), Num(3), Num(4), Num(5)}, {}, true, Num(0), Num(1),
       Num(4), true},
      {"one array, walking back", {Num(1), Num(2), Num(3), Num(4), Num(5)}, {}, true, Num(0), Num(4), Num(-3), true},
      {"one array, past its own end", {Num(1), Num(2), Num(3)}, {}, true, Num(2), Num(0), Num(3), true},
      {"a text beside the cells written", {Num(1), Num(2), text}, {Num(7), Num(8)}, false, Num(0), Num(0), Num(2),
       true},
      {"a text among the cells read", {Num(1)}, {Num(7), text, Num(9)}, false, Num(0), Num(0), Num(3), false},
      {"a text beside the cells read", {Num(1)}, {Num(7), text, Num(9)}, false, Num(0), Num(2), Num(1), true},
      {"a text among the cells written", {Num(1), text, Num(3)}, {Num(7), Num(8)}, false, Num(0), Num(0), Num(2),
       false},
      {"an array among the cells read", {Num(1)}, {inner}, false, Num(0), Num(0), Num(1), false},
      {"a text as an index", {Num(1)}, {Num(7)}, false, text, Num(0), Num(1), false},
      {"an undefined length", {Num(1)}, {Num(7)}, false, Num(0), Num(0), Undef(), false},
      {"stores past the integer range", {Num(1)}, {Num(7), Num(8)}, false, Num(2147483647), Num(0), Num(2), false},
  };
  // Called twice per case to get two independent pairs. With `self` both values name one array, so
  // only one root is added.
  auto build = [&](const Case& c, RValue* destination, RValue* source) {
    *destination = ArrayOf(c.destination);
    GC_AddRoot(reinterpret_cast<QZObjectBase*>(destination->arr->owner));
    *source = c.self ? *destination : ArrayOf(c.source);
    if (!c.self) GC_AddRoot(reinterpret_cast<QZObjectBase*>(source->arr->owner));
  };
  // Plain assignment copies the value without being relied on for the reference count;
  // RValue_CopyRef makes the copy a counted one, which the callee or the test can later release.
  auto counted = [](const RValue& v) {
    RValue copy = v;
    RValue_CopyRef(&copy, &v);
    return copy;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RValue fullTo, fullFrom, quickTo, quickFrom;
    build(c, &fullTo, &fullFrom);
    build(c, &quickTo, &quickFrom);
    {
      // Scoped to this call, so a message raised by the ordinary routine is captured here and the
      // capture has ended before the quiet one runs.
      RaisedCapture raised;
      Call("array_copy", {fullTo, c.at, fullFrom, c.from, c.count});
    }
    RValue args[5] = {counted(quickTo), counted(c.at), counted(quickFrom), counted(c.from), counted(c.count)};
    RValue before[5];
    // A byte snapshot, taking no references. It shows whether a declined call changed anything in
    // the five arguments, which a comparison of text forms could miss.
    std::memcpy(static_cast<void*>(before), args, sizeof(args));
    const V cellsBefore = E(quickTo);
    ASSERT_EQ(quietCopy(5, args), c.quiet);
    if (c.quiet) {
      EXPECT_EQ(args[4].kind, kValueUndefined);
    } else {
      EXPECT_EQ(std::memcmp(before, args, sizeof(args)), 0);
      EXPECT_EQ(E(quickTo), cellsBefore);
      // A declined call leaves its arguments' references with the caller. Without releasing them
      // here the reference counts compared below would differ from those of the other pair.
      for (RValue& v : args) RValue_Free(&v);
      RaisedCapture raised;
      Call("array_copy", {quickTo, c.at, quickFrom, c.from, c.count});  // what the interpreter does next
    }
    const RefCountedArray* want = fullTo.arr;
    const RefCountedArray* got = quickTo.arr;
    ASSERT_EQ(got->length, want->length);
    // Capacity is compared as well as length, so a quick copy that grows the array must grow it by
    // the same rule as the ordinary one.
    EXPECT_EQ(got->capacity, want->capacity);
    EXPECT_EQ(got->refCount, want->refCount);
    EXPECT_EQ(quickFrom.arr->refCount, fullFrom.arr->refCount);
    for (int32_t i = 0; i < want->length; ++i) {
      EXPECT_EQ(got->items[i].kind, want->items[i].kind) << i;
      EXPECT_EQ(got->items[i].flags, want->items[i].flags) << i;
      // The stored bits are compared, so two cells that merely print alike do not pass.
      EXPECT_EQ(got->items[i].i64, want->items[i].i64) << i;
    }
  }

  // Arguments it must leave to the routine: a destination that is immutable,
  // has no record or is no array, and a call of another count.
  RValue frozen = Nums({1, 2});
  frozen.arr->flags |= kArrayFlagImmutable;
  RValue noRecord{};
  noRecord.kind = kValueArray;
  const RValue source = Nums({7});
  for (const RValue& destination : {frozen, noRecord, Num(3), text}) {
    // These are uncounted copies, which works because each call is expected to decline and so to
    // release nothing.
    RValue args[5] = {destination, Num(0), source, Num(0), Num(1)};
    EXPECT_FALSE(quietCopy(5, args));
  }
  RValue four[4] = {frozen, Num(0), source, Num(0)};
  // The copy in `four` shares the record, so clearing the flag here makes that array writable too.
  // The argument count is then the only reason left to decline.
  frozen.arr->flags &= ~kArrayFlagImmutable;
  EXPECT_FALSE(quietCopy(4, four));
  EXPECT_EQ(E(frozen), (V{"1", "2"}));
}

TEST_F(ArrayBuiltinsTest, SearchAndCompare) {
  RValue nested1 = ArrayOf({Num(1), ArrayOf({Num(2), Num(3)})});
  RValue nested2 = ArrayOf({Num(1), ArrayOf({Num(2), Num(3)})});
  EXPECT_EQ(Call("array_equals", {nested1, nested2}).real, 1);
  EXPECT_EQ(Call("array_equals", {Nums({1}), Nums({1, 2})}).real, 0);
  // An array that holds itself compares without running away.
  RValue self = Nums({1});
  // Stores the array as its own element 1, so a comparison that simply descended into elements
  // would never end.
  Array_SetElementInPlace(&self, &self, nullptr, 1);
  EXPECT_EQ(Call("array_equals", {self, self}).real, 1);
  EXPECT_EQ(Call("array_contains_ext", {Nums({1, 2, 3}), Nums({1, 3}), Bool(1)}).real, 1);
  // An empty list of wanted values counts as found, even with the last argument false.
  EXPECT_EQ(Call("array_contains_ext", {Nums({5}), Nums({}), Bool(0)}).real, 1);
  EXPECT_EQ(Call("array_contains", {Nums({1, 2}), Num(2.000001)}).real, 1);
  // The search starts at the last element and walks back, so it meets the 4 at index 2 before the
  // one at index 0.
  EXPECT_EQ(Call("array_get_index", {Nums({4, 5, 4}), Num(4), Num(-1), Num(-3)}).real, 2);
}

TEST_F(ArrayBuiltinsTest, SetsByKey) {
  // Kinds count as part of the key: the real 1, the string "1" and the int32 1 are three different
  // elements, though they print alike. The repeated real 1 and real 2 are dropped, and first
  // appearances keep their order.
  RValue mixed = ArrayOf({Num(1), Num(2), Num(1), Str("1"), Num(3), Num(2), I32(1)});
  EXPECT_EQ(E(Call("array_unique", {mixed})), (V{"1", "2", "1", "3", "1"}));
  // The 2 appears twice in the first array but once in the result, which follows the order of the
  // first array.
  EXPECT_EQ(E(Call("array_intersection", {Nums({1, 2, 3, 2}), Nums({2, 3}), Nums({3, 2, 2})})), (V{"2", "3"}));
  EXPECT_EQ(E(Call("array_union", {Nums({1, 2}), Nums({2, 3})})), (V{"1", "2", "3"}));
  EXPECT_EQ(E(Call("array_concat", {Nums({1}), Nums({2, 3})})), (V{"1", "2", "3"}));
  // The unique elements are moved to the front in place and counted; the length stays 5, so the
  // two old 3s remain at the end.
  RValue u = Nums({1, 1, 2, 3, 3});
  EXPECT_EQ(Call("array_unique_ext", {u}).real, 3);
  EXPECT_EQ(E(u), (V{"1", "2", "3", "3", "3"}));
  EXPECT_EQ(E(Call("array_reverse", {Nums({1, 2, 3})})), (V{"3", "2", "1"}));
  RValue r = Nums({1, 2, 3, 4});
  // Reverses from index 1 to the end and returns the three elements covered; the 1 in front stays
  // put.
  EXPECT_EQ(Call("array_reverse_ext", {r, Num(1)}).real, 3);
  EXPECT_EQ(E(r), (V{"1", "4", "3", "2"}));
  RaisedCapture raised;
  Call("array_union", {Nums({1})});
  EXPECT_EQ(raised.messages.at(0), "array_union :: needs at least 2 arguments to operate on");
}

TEST_F(ArrayBuiltinsTest, ReduceCases) {
  RValue add = MethodOf(Add);
  // Without an initial value the first element becomes the running result, so three elements need
  // two calls: 1 + 2, then 3 + 3.
  EXPECT_EQ(Call("array_reduce", {Nums({1, 2, 3}), add}).real, 6);
  EXPECT_EQ(g_log.size(), 2u);
  EXPECT_EQ(Call("array_reduce", {Nums({}), add, Num(0)}).real, 0);
  RaisedCapture raised;
  Call("array_reduce", {Nums({}), add});
  EXPECT_EQ(raised.messages.at(0), "array_reduce :: called with both empty array and no initial value");
  // Offset 5 lies outside a one-element array. The message is looked for in the debug output,
  // whereas array_map's was found in the release output.
  Call("array_reduce", {Nums({1}), add, Num(0), Num(5)});
  EXPECT_TRUE(debug.Has("array_reduce :: index is not within the array bounds."));
}

TEST_F(ArrayBuiltinsTest, ShuffleKeepsTheRangesElements) {
  Random_SetSeed(7);
  // Starts at index 4 and covers three elements backwards, so the result holds 5, 4 and 3 in some
  // order. It is sorted before comparing so that the check does not hang on the random sequence.
  RValue shuffled = Call("array_shuffle", {Nums({1, 2, 3, 4, 5}), Num(4), Num(-3)});
  V got = E(shuffled);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (V{"3", "4", "5"}));
  RValue a = Nums({1, 2, 3, 4, 5});
  Call("array_shuffle_ext", {a, Num(1), Num(3)});
  EXPECT_EQ(E(a)[0], "1");
  EXPECT_EQ(E(a)[4], "5");
}

TEST_F(ArrayBuiltinsTest, ElementAccessForCompiledCode) {
  RValue a = Nums({1, 2});
  EXPECT_EQ(Call("array_get", {a, Num(1)}).real, 2);
  EXPECT_EQ(Call("@@array_get@@", {Array_VariableRef(&a), Num(0)}).real, 1);
  // Returns the value from before the store, 1, while array_set_pre below returns the new one, 6.
  // That second store, at index 3, also grows the array from two elements to four.
  EXPECT_EQ(Call("array_set_post", {a, Num(0), Num(5)}).real, 1);
  EXPECT_EQ(Call("array_set_pre", {a, Num(3), Num(6)}).real, 6);
  EXPECT_EQ(a.arr->length, 4);
  // Element 1 held the number 2 and is replaced by an array; storing at its index 2 makes that
  // array three long.
  Call("array_set_2D", {a, Num(1), Num(2), Num(9)});
  EXPECT_EQ(Call("@@array_get_2D@@", {a, Num(1), Num(2)}).real, 9);
  EXPECT_EQ(Call("array_length_2d", {a, Num(1)}).real, 3);
  RaisedCapture raised;
  Call("array_get", {a, Num(10)});
  Call("array_get", {Num(3), Num(0)});
  Call("@@array_get_2D@@", {a, Num(0), Num(0)});
  EXPECT_EQ(raised.messages, (V{"array_get :: Index [10] out of range [4]", "array_get :: argument 0 is not an array 0(00000000)",
                                "array_get_2D :: first referenced entry is not an array"}));
}

// A pointer a script made (ptr(9), the address of some value) is not an array
// to the element built-ins, nor is an element reference whose block has moved
// since: following either would write through an address nobody vouches for.
TEST_F(ArrayBuiltinsTest, ElementBuiltinsFollowOnlyLiveReferences) {
  RValue a = Nums({1, 2});
  RValue forged{};
  forged.kind = kValuePtr;
  forged.ptr = &a;  // the right address, but not made as a reference
  RValue wild{};
  wild.kind = kValuePtr;
  wild.ptr = reinterpret_cast<void*>(9);
  RValue nested = Nums({0});
  Call("array_set_2D", {nested, Num(0), Num(0), Num(5)});  // element 0 becomes an array
  // With 1 as the third argument the built-in hands back a reference to the element instead of its
  // value.
  RValue stale = Call("@@array_get@@", {nested, Num(0), Num(1)});
  ASSERT_EQ(stale.kind, kValuePtr);
  Call("array_resize", {nested, Num(100)});  // moves the block the reference points into
  for (const RValue& p : {forged, wild, stale}) {
    RaisedCapture raised;
    Call("array_set", {p, Num(0), Num(7)});
    Call("array_set_pre", {p, Num(0), Num(7)});
    Call("array_set_post", {p, Num(0), Num(7)});
    Call("@@array_get@@", {p, Num(0)});
    Call("@@array_get_2D@@", {p, Num(0), Num(0)});
    Call("array_set_2D", {p, Num(0), Num(0), Num(7)});
    EXPECT_EQ(raised.messages,
              (V{"array_set :: argument 0 is not an array", "array_set_pre :: argument 0 is not an array",
                 "array_set_post :: argument 0 is not an array", "array_get :: argument 0 is not an array 3(00000003)",
                 "array_get_2D :: argument 0 is not an array", "array_set_2d :: argument 0 is not an array"}));
  }
  // `forged` held the address of `a`, so any store that followed it would have shown up here.
  EXPECT_EQ(E(a), (V{"1", "2"}));
  // A live element reference is followed.
  RValue live = Call("@@array_get@@", {nested, Num(0), Num(1)});
  Call("array_set", {live, Num(1), Num(8)});
  EXPECT_EQ(E(nested.arr->items[0]), (V{"5", "8"}));
}

// An element reference a script kept after its array died points into a freed
// block (the address sanitizer reports the write when it is followed): the
// collector's sweep moves the stamp on, so it is refused.
TEST_F(ArrayBuiltinsTest, AnElementReferenceOutlivingItsArrayIsRefused) {
  RValue nested = Nums({0});
  Call("array_set_2D", {nested, Num(0), Num(0), Num(5)});
  const RValue ref = Call("@@array_get@@", {nested, Num(0), Num(1)});
  ASSERT_EQ(ref.kind, kValuePtr);
  // The root and the counted reference both have to go before the collection; with either left,
  // the array could survive and the reference would still be live.
  GC_RemoveRoot(reinterpret_cast<QZObjectBase*>(nested.arr->owner));
  RValue_Free(&nested);
  GC_Collect();
  RaisedCapture raised;
  Call("array_set", {ref, Num(0), Num(7)});
  EXPECT_EQ(raised.messages, (V{"array_set :: argument 0 is not an array"}));
}

// Every array built-in given something that is not an array where the array
// goes reports or returns its default, and changes nothing.
TEST_F(ArrayBuiltinsTest, NonArrayFirstArgumentsAreRefused) {
  RValue wild{};
  wild.kind = kValuePtr;
  wild.ptr = reinterpret_cast<void*>(9);
  RValue undefined{};
  undefined.kind = kValueUndefined;
  const RValue structure = ObjValue(NewStruct());
  const RValue firsts[] = {wild, undefined, Num(3), Num(std::nan("")), Str("abc"), structure,
                           MethodOf(Times10PlusIndex)};
  // A real array handed over as the third argument, so that a built-in which skips the bad first
  // argument and works on a later one is noticed at the end.
  RValue other = Nums({1, 2, 3});
  std::vector<std::string> names;
  for (int32_t i = 0; i < g_BuiltinFunctionCount; ++i) {
    const std::string name = g_BuiltinFunctions[i].name;
    // The names come from the registered table, so a newly added array built-in is covered without
    // touching this list.
    if (name.find("array_") != std::string::npos && name != "@@array_set_owner@@") names.push_back(name);
  }
  // Guards against a nearly empty table, with which the loops below would pass without checking
  // much.
  ASSERT_GT(names.size(), 40u);
  for (const std::string& name : names) {
    for (const RValue& first : firsts) {
      for (size_t argc = 1; argc <= 5; ++argc) {
        // A fresh capture per call takes up whatever is raised. The messages are not compared,
        // since some built-ins return a default instead of reporting.
        RaisedCapture raised;
        std::vector<RValue> args = {first, MethodOf(Times10PlusIndex), other, Num(1), Num(-1)};
        args.resize(argc);
        if (name.find("2D") != std::string::npos || name == "array_set" || name == "array_get") args[1] = Num(0);
        RValue result = Call(name.c_str(), args);
        RValue_Free(&result);
      }
    }
  }
  EXPECT_EQ(E(other), (V{"1", "2", "3"}));
}

TEST_F(ArrayBuiltinsTest, CreateForms) {
  EXPECT_EQ(E(Call("array_create", {Num(3)})), (V{"0", "0", "0"}));
  EXPECT_EQ(E(Call("array_create", {Num(2), Str("x")})), (V{"x", "x"}));
  EXPECT_TRUE(E(Call("array_create", {Num(-1)})).empty());
  // The callback gets the index as its first argument, so indices 0, 1 and 2 give 0, 10 and 20
  // with nothing added.
  EXPECT_EQ(E(Call("array_create_ext", {Num(3), MethodOf(Times10PlusIndex)})), (V{"0", "10", "20"}));
}

}  // namespace
