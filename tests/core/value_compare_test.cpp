/*
 * Pins how two RValues compare and what one hashes to, using tables of inputs with the exact
 * result and error message expected. Each comparison row runs once with reporting on and once with
 * it off: the result must be the same both times, while the message appears only when asked for,
 * except for unset values, which raise either way. The hash tests check the 64-bit and the 32-bit
 * key side by side, because the two can take different parts of the same value. Each test frees
 * its own strings and arrays once the last check has read them.
 */
#include "core/value_compare.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/error.h"
#include "core/object.h"
#include "core/value_text.h"
#include "corelib/digest.h"
#include "support/test_values.h"

namespace {

using namespace testvalues;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Tolerance for rows that give none: 1.000001 and 1 are about 0.000001 apart and count as equal,
// while 1.0001 and 1 are 0.0001 apart and do not.
constexpr double kEpsilon = 0.00001;

// ------------------------------------------------------------------- helpers


RValue ArrayOf(RefCountedArray* array) {
  RValue v = Kind(kValueArray);
  // The pointer is stored as it is and no reference is counted here, so the array has to outlive
  // the value.
  v.arr = array;
  return v;
}

std::string Describe(const RValue& v) {
  TextBuilder out;
  out.Append(RValue_KindName(&v));
  out.Append(" ");
  // An unset value is described by its kind name alone. The mask keeps marks outside the kind word
  // from hiding that it is unset.
  if ((v.kind & kKindWordMask) != kValueUnset) RValue_AppendText(&v, &out);
  return out.Text();
}

// --------------------------------------------------------------- comparison

TEST(RValueCompare, ComparesEveryPairing) {
  RefCountedArray* a1 = Array_Create();
  RefCountedArray* a2 = Array_Create();
  QZObjectBase first(0, kValueUnset), second(0, kValueUnset);
  // The two locals may lie in memory in either order, and the struct rows expect the lower address
  // to compare as the greater, so they are sorted by address before the table is built.
  QZObjectBase* lower = &first < &second ? &first : &second;
  QZObjectBase* higher = &first < &second ? &second : &first;
  struct Case {
    RValue left;
    RValue right;
    int expected;
    const char* message = nullptr;  // raised with report on; null: nothing
    // A row can widen the tolerance: 1.0 and 1.4 are 0.4 apart, so they are equal under 0.5.
    double epsilon = kEpsilon;
  };
  // Here 0 means equal, 1 and -1 mean greater and less, and -2 marks a pair without an order, such
  // as two NaN doubles or undefined with a number. A 1 can also mean merely different: a null
  // string and "a" give 1 whichever comes first, so swapping the sides does not always flip the
  // sign. In the wrapping rows INT32_MIN minus 1 becomes 2147483647, which is positive, hence 1.
  std::vector<Case> cases = {
      // numbers and bools: doubles within epsilon
      {Num(1.000001), Num(1), 0},
      {Num(1.0001), Num(1), 1},
      {Num(1), Num(1.0001), -1},
      {Num(1.0), Num(1.4), 0, nullptr, 0.5},
      {Num(kNaN), Num(kNaN), -2},
      {Num(kNaN), Num(1), -2},
      {Num(1), Num(kNaN), -2},
      {Num(kInf), Num(kInf), 0},
      {Num(-kInf), Num(-kInf), 0},
      {Num(kInf), Num(-kInf), 1},
      {Num(kInf), Num(1e308), 1},
      {Bool(1), Num(1), 0},
      {Bool(1), Bool(0), 1},
      // number with int32 or ref: single precision
      {Num(2), I32(1), 1},
      {Num(16777217), I32(16777216), 0},  // both round to the same float
      {I32(1), Num(1.5), -1},
      {Num(kNaN), I32(1), 1},
      {I32(1), Num(kNaN), 1},
      {Num(1e300), I32(1), 1},
      {Num(-1e300), I32(1), -1},
      {Ref(kRefSprite, 5), Num(5), 0},
      // number with int64: doubles, a NaN difference counts as equal
      {Num(kNaN), I64(5), 0},
      {Num(2.5), I64(2), 1},
      {I64(2), Num(2.5), -1},
      {I64(9007199254740993), Num(9007199254740992.0), 0},
      // strings read as the other side's type
      {Str("10"), Num(10), 0},
      {Num(10), Str("9"), 1},
      {Str("abc"), Num(10), 1, "unable to convert string \"abc\" to float"},
      {Num(10), Str("abc"), 1, "unable to convert string \"abc\" to float"},
      {Str("inf"), Num(kInf), 0},
      {Str("-inf"), Num(kInf), -1},
      {Str("nan"), Num(1), 1},
      {Str("0x10"), I32(16), 0},
      {Str("4294967297"), I32(1), 0},  // compared in 32 bits
      {Str("5"), I64(6), -1},
      {I64(6), Str("5"), 1},
      {Str("abc"), I64(1), 1, "unable to convert string \"abc\" to int64"},
      {Str("7"), Ref(kRefSprite, 7), 0},
      {Bool(1), Str("true"), 0},
      {Str("false"), Bool(1), -1},
      {Str("1"), Bool(0), 1},
      {Str("maybe"), Bool(1), 1, "unable to convert string \"maybe\" to bool"},
      // integers and bools among themselves
      {I32(2), I32(3), -1},
      {I32(std::numeric_limits<int32_t>::min()), I32(1), 1},  // the 32-bit difference wraps
      {Ref(kRefSprite, 5), Ref(kRefRoom, 5), -1},              // whole payloads
      {Ref(kRefSprite, 5), I32(5), 0},
      {I32(-1), I64(-1), 0},
      {I64(std::numeric_limits<int64_t>::min()), I64(1), 1},  // the 64-bit difference wraps
      {I64(1), I32(2), -1},
      {Bool(1), I32(1), 0},
      {Bool(1), I64(2), -1},
      {I32(0), Bool(1), -1},
      {I64(3), Bool(1), 1},
      // strings with strings
      {Str("abc"), Str("abd"), -1},
      {Str("b"), Str("a"), 1},
      {Str("\xC3\xA9"), Str("z"), 1},  // unsigned bytes
      {Str("same"), Str("same"), 0},
      {Str(nullptr), Str(""), 0},
      {Str(""), Str(nullptr), 0},
      {Str(nullptr), Str("a"), 1},
      {Str("a"), Str(nullptr), 1},
      {Kind(kValueString), Str(nullptr), 0},
      // arrays
      {ArrayOf(a1), ArrayOf(a1), 0},
      {ArrayOf(a1), ArrayOf(a2), 1},
      {ArrayOf(nullptr), ArrayOf(nullptr), 1},
      {ArrayOf(a1), Kind(kValueUndefined), 1},
      {ArrayOf(nullptr), Kind(kValueUndefined), 0},
      {Kind(kValueUndefined), ArrayOf(nullptr), 0},
      {ArrayOf(a1), Num(1), 1, "Illegal array use"},
      {I64(1), ArrayOf(a1), 1, "Illegal array use"},
      {ArrayOf(a1), Obj(lower), 1, "Illegal array use"},
      {ArrayOf(a1), Str("x"), 1},
      {ArrayOf(a1), Ptr(8), 1},
      // pointers and structs by address: the lower address is the greater
      {Ptr(0x1000), Ptr(0x1000), 0},
      {Ptr(0x1000), Ptr(0x2000), 1},
      {Ptr(0x2000), Ptr(0x1000), -1},
      {Obj(lower), Obj(higher), 1},
      {Obj(higher), Obj(higher), 0},
      // undefined
      {Kind(kValueUndefined), Num(0), -2},
      {Num(0), Kind(kValueUndefined), -2},
      {Kind(kValueUndefined), Obj(lower), -2},
      {Kind(kValueUndefined), Ref(kRefSprite, 0), -2},
      {Kind(kValueUndefined), Kind(kValueUndefined), 0},
      {Kind(kValueUndefined), Str("x"), 1},
      {Str("x"), Kind(kValueUndefined), 1},
      // unset: an error against anything ordered, whatever report says
      {Unset(), Num(0), 0, "Cannot compare unset variables"},
      {I64(0), Unset(), 0, "Cannot compare unset variables"},
      {Unset(), Unset(), 0, "Cannot compare unset variables"},
      {Unset(), Str("x"), 1},
      {Kind(kValueUndefined), Unset(), 1},
      {Unset(), Ptr(1), 1},
      // everything else
      {Num(1), Ptr(1), -1},
      {Ptr(1), Num(1), 1},
      {Num(1), Kind(kValueNull), -1},
      {Kind(kValueNull), Kind(kValueNull), 1},
      {Num(1), Obj(lower), -1},
      {Obj(lower), Num(1), 1},
      {Obj(lower), Ptr(reinterpret_cast<uintptr_t>(lower)), 1},
  };

  for (Case& c : cases) {
    for (bool report : {true, false}) {
      // No row expects 99, so a result that was never assigned shows up as a mismatch.
      int result = 99;
      const std::vector<std::string> raised =
          RaisedDuring([&] { result = RValue_Compare(&c.left, &c.right, c.epsilon, report); });
      const std::string where = Describe(c.left) + " vs " + Describe(c.right) + (report ? " reporting" : "");
      EXPECT_EQ(result, c.expected) << where;
      // The unset message is expected with reporting off as well, so it is picked out by its text;
      // the other messages must vanish on the second pass.
      const bool alwaysRaised = c.message != nullptr && std::string(c.message) == "Cannot compare unset variables";
      if (c.message != nullptr && (report || alwaysRaised)) {
        // The whole list is compared, so the same call raising a second message fails too.
        EXPECT_EQ(raised, std::vector<std::string>{c.message}) << where;
      } else {
        EXPECT_TRUE(raised.empty()) << where << ": raised " << (raised.empty() ? "" : raised[0]);
      }
    }
  }

  // The values are freed only now because both reporting passes read the same ones.
  for (Case& c : cases) {
    RValue_FreeIfCounted(&c.left);
    RValue_FreeIfCounted(&c.right);
  }
  // The owners go last, after the table's values that point at these arrays have been dealt with.
  delete a1->owner;
  delete a2->owner;
}

TEST(RValueCompare, DsContainerMarksDoNotChangeTheKind) {
  RValue marked = I32(4);
  // This sets the top bit of the kind on one side only. The values are both int32 4, so the
  // comparison must mask the bit off to find them equal.
  marked.kind |= 0x80000000u;
  RValue plain = I32(4);
  EXPECT_EQ(RValue_Compare(&marked, &plain, kEpsilon, true), 0);
}

// -------------------------------------------------------------------- hashes

TEST(RValueHash, KeysByKind) {
  RValue abc = Str("abc");
  RValue noText = Str(nullptr);
  RefCountedArray* array = Array_Create();
  RValue arrayValue = ArrayOf(array);

  // The CRC-32 of "abc" without the final inversion.
  constexpr uint32_t kCrcAbc = 0xCADBBE3Du;
  // An assertion rather than an expectation: the string row below rests on this constant, so there
  // is no point in going on if it is wrong.
  ASSERT_EQ(CRC32_CalcString("abc"), kCrcAbc);

  // The 64-bit key is the raw payload for numbers, while the 32-bit key of a double is its
  // truncated value: 3.9 gives 0x400F333333333333 and 3. A bool holds a double too but is not
  // truncated, so Bool(1) gives the low half of 0x3FF0000000000000, which is 0. Pointers and int64
  // values also keep their low 32 bits.
  struct Case {
    RValue in;
    uint64_t hash;
    uint32_t hash32;
  } cases[] = {
      {abc, kCrcAbc, kCrcAbc},
      {noText, 0, 0},
      {Kind(kValueString), 0, 0},
      {Kind(kValueUndefined, 77), 1, 1},
      {I32(-1), 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFu},
      {Num(1.0), 0x3FF0000000000000ull, 1},
      {Num(3.9), 0x400F333333333333ull, 3},
      {Num(-1), 0xBFF0000000000000ull, 0xFFFFFFFFu},
      {Num(1e10), 0x4202A05F20000000ull, 0x80000000u},  // out of int32 range
      {Bool(1), 0x3FF0000000000000ull, 0},                  // the payload's low bits
      {I64(0x100000002), 0x100000002ull, 2},
      {Ref(kRefSprite, 9), 0x0100000100000009ull, 9},
      {Ptr(0x123456789), 0x123456789ull, 0x23456789u},
      {ArrayOf(nullptr), 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RValue_Hash(&c.in), c.hash) << Describe(c.in);
    EXPECT_EQ(RValue_Hash32(&c.in), c.hash32) << Describe(c.in);
  }

  // An array hashes by its element block for the 32-bit key, by its record for
  // the 64-bit one.
  array->items = reinterpret_cast<RValue*>(0x1234567890);
  EXPECT_EQ(RValue_Hash32(&arrayValue), 0x34567890u);
  EXPECT_EQ(RValue_Hash(&arrayValue), reinterpret_cast<uint64_t>(array));
  // Null elements must hash to 0. The reset also takes the made-up address out of the array before
  // its owner is deleted.
  array->items = nullptr;
  EXPECT_EQ(RValue_Hash32(&arrayValue), 0u);

  RValue unset = Unset();
  // An unset value still yields a key, 0, along with exactly one message.
  std::vector<std::string> raised = RaisedDuring([&] { EXPECT_EQ(RValue_Hash(&unset), 0u); });
  EXPECT_EQ(raised, std::vector<std::string>{"HASH argument is unset"});
  raised = RaisedDuring([&] { EXPECT_EQ(RValue_Hash32(&unset), 0u); });
  EXPECT_EQ(raised, std::vector<std::string>{"HASH argument is unset"});

  // The table was filled from these two values and is not freed itself, so each string is released
  // once, through the variable that made it.
  RValue_Free(&abc);
  RValue_Free(&noText);
  delete array->owner;
}

}  // namespace
