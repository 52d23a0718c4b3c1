/*
 * Checks the random generator against a second implementation, then the script built-ins that draw
 * from it. Most tests give both generators the same seed and take draws in the same order, so one
 * draw too many or too few shifts every later comparison. The generator, the seed lock and the
 * clock sources are global, and the fixture saves or resets them around each test.
 */
#include "corelib/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/function_table.h"
#include "core/rvalue.h"
#include "corelib/math_builtins.h"
#include "platform/os/os.h"
#include "support/test_values.h"

namespace {

using namespace testvalues;

// The generator state before any test ran: captured while this file's statics
// are initialised, before main.
const RandomState g_stateAtStart = [] {
  RandomState s{};
  Random_SaveState(&s);
  return s;
}();

// ---------------------------------------------------------------- reference

// A second, plain WELL512a written from the published description: the seeding
// keeps the upper 16 bits of each step of the rand() congruence, the generator
// is the 16-word form with its tempering mask 0xDA442D24.
class ReferenceWell {
 public:
  // The shifted value, not the full 32-bit one, feeds the next step, so each word stays below
  // 65536. The product is taken in 64 bits and cannot overflow before the modulo.
  explicit ReferenceWell(uint32_t seed) {
    uint64_t x = seed;
    for (uint32_t& word : state_) {
      x = ((x * 214013 + 2531011) % 4294967296ull) / 65536;
      word = static_cast<uint32_t>(x);
    }
  }
  // One step reads the words at offsets 0, 13 and 9 from the index, writes the current word, moves
  // the index back by one and writes the word there, which is also the result.
  uint32_t Next() {
    const uint32_t a0 = state_[index_];
    const uint32_t c0 = state_[(index_ + 13) % 16];
    const uint32_t b = a0 ^ c0 ^ (a0 << 16) ^ (c0 << 15);
    uint32_t c = state_[(index_ + 9) % 16];
    c = c ^ (c >> 11);
    const uint32_t a = b ^ c;
    state_[index_] = a;
    const uint32_t d = a ^ ((a << 5) & 0xDA442D24u);
    // Adding 15 modulo 16 steps back by one without going below zero: 0 becomes 15.
    index_ = (index_ + 15) % 16;
    const uint32_t z = state_[index_];
    state_[index_] = z ^ b ^ d ^ (z << 2) ^ (b << 18) ^ (c << 28);
    return state_[index_];
  }
  // Spends two draws, the low half first, and clears the top bit so that the value fits a
  // non-negative int64.
  uint64_t Next63() {
    const uint64_t lo = Next();
    const uint64_t hi = Next();
    return ((hi << 32) | lo) & 0x7FFFFFFFFFFFFFFFull;
  }
  const uint32_t* Words() const { return state_; }

 private:
  uint32_t state_[16];
  uint32_t index_ = 0;
};

class RandomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the test touches the generator, so that TearDown can hand the same state on.
    Random_SaveState(&saved_);
    Function_FreeTable();
    Math_RegisterBuiltins();
  }
  void TearDown() override {
    Function_FreeTable();
    // These three settings are put back by their own calls. A lock left on would make the next
    // test's random_set_seed raise an error.
    Random_SetSeedLock(false);
    Random_SetElapsedSource(nullptr);
    Random_SetClockStart(0);
    Random_RestoreState(&saved_);
  }

  static RValue Call(const char* name, std::vector<RValue> args) {
    int32_t id = -1;
    EXPECT_TRUE(Function_Find(name, &id)) << name;
    RValue result{};
    result.kind = kValueUndefined;
    // EXPECT_TRUE does not stop the test, so an unknown name returns undefined here instead of
    // indexing the table with -1.
    if (id < 0) return result;
    BuiltinFunction* saved = g_pCurrentBuiltin;
    // Set around the call as the built-in being run, and put back afterwards.
    g_pCurrentBuiltin = &g_BuiltinFunctions[id];
    g_BuiltinFunctions[id].routine(result, nullptr, nullptr, static_cast<int32_t>(args.size()), args.data());
    g_pCurrentBuiltin = saved;
    return result;
  }
  static double CallReal(const char* name, std::vector<RValue> args) {
    const RValue r = Call(name, std::move(args));
    // Checks the kind first, because real only has a meaning for a number.
    EXPECT_EQ(r.kind, kValueNumber) << name;
    return r.real;
  }

  RandomState saved_{};
};

// ============================================================ the generator

TEST_F(RandomTest, SeedingFillsSixteenWordsFromTheCongruence) {
  RandomState s{};
  Random_SetSeed(1);
  Random_SaveState(&s);
  // (214013 + 2531011) >> 16
  EXPECT_EQ(s.words[0], 41u);
  // The second step starts from the 41: (41 * 214013 + 2531011) >> 16 = 172.
  EXPECT_EQ(s.words[1], 172u);
  EXPECT_EQ(s.words[3], 1997u);
  EXPECT_EQ(s.index, 0u);
  EXPECT_EQ(s.seed, 1u);
  const ReferenceWell reference(1);
  for (int k = 0; k < kRandomStateWords; ++k) EXPECT_EQ(s.words[k], reference.Words()[k]) << k;
}

TEST_F(RandomTest, StartStateIsSeedZero) {
  RandomState zero{};
  EXPECT_EQ(Random_SetSeed(0), 0u);
  Random_SaveState(&zero);
  for (int k = 0; k < kRandomStateWords; ++k) EXPECT_EQ(g_stateAtStart.words[k], zero.words[k]) << k;
  // With seed 0 the first step leaves only the constant: 2531011 >> 16 = 38.
  EXPECT_EQ(g_stateAtStart.words[0], 38u);
  EXPECT_EQ(g_stateAtStart.index, 0u);
  EXPECT_EQ(g_stateAtStart.seed, 0u);

  // Another seed first, so that the built-in has to bring the zero state back and cannot pass by
  // doing nothing.
  Random_SetSeed(99);
  Call("random_set_seed", {Num(0)});
  RandomState again{};
  Random_SaveState(&again);
  for (int k = 0; k < kRandomStateWords; ++k) EXPECT_EQ(again.words[k], zero.words[k]) << k;
  EXPECT_EQ(CallReal("random_get_seed", {}), 0.0);
}

TEST_F(RandomTest, GoldenSequences) {
  struct Golden {
    uint32_t seed;
    std::vector<uint32_t> values;
  };
  const Golden goldens[] = {
      {1, {2919988226u, 2546849733u, 2232964317u, 3524868171u, 3653090644u, 2168842126u, 4254708313u, 3461507129u}},
      {0, {3473694700u, 3873705934u, 1301109006u, 3997463045u, 2359719656u, 1407885186u, 2011538702u, 2704849725u}},
  };
  for (const Golden& g : goldens) {
    Random_SetSeed(g.seed);
    ReferenceWell reference(g.seed);
    for (size_t k = 0; k < g.values.size(); ++k) {
      // The reference is held to the fixed values too, so a mistake shared by both implementations
      // would still show.
      EXPECT_EQ(reference.Next(), g.values[k]) << "reference, seed " << g.seed << " step " << k;
      EXPECT_EQ(Random_Next(), g.values[k]) << "seed " << g.seed << " step " << k;
    }
  }
  // Long runs, past many wraps of the index, for seeds that exercise every bit.
  for (uint32_t seed : {12345u, 0xFFFFFFFFu, 0x80000000u}) {
    Random_SetSeed(seed);
    ReferenceWell reference(seed);
    // ASSERT stops at the first difference, since the steps after it would differ as well.
    for (int k = 0; k < 2000; ++k) ASSERT_EQ(Random_Next(), reference.Next()) << "seed " << seed << " step " << k;
  }
}

TEST_F(RandomTest, DrawsAreBuiltFromTheNextWords) {
  Random_SetSeed(777);
  ReferenceWell r(777);
  constexpr double k2Pow32 = 4294967296.0;
  // A 32-bit word over 2^32 lies in [0, 1), so the bound itself is never reached.
  EXPECT_EQ(Random_Real(1), r.Next() / k2Pow32);
  EXPECT_EQ(Random_Real(10), r.Next() / k2Pow32 * 10);
  EXPECT_EQ(Random_Int(7), static_cast<int32_t>(r.Next() % 7));
  // Random_Int ignores the sign of its count, while Random_Int64 below carries it into the result:
  // -1000 gives values from -999 to 0.
  EXPECT_EQ(Random_Int(-7), static_cast<int32_t>(r.Next() % 7));
  EXPECT_EQ(Random_Int64(1000), static_cast<int64_t>(r.Next63() % 1000));
  EXPECT_EQ(Random_Int64(-1000), -static_cast<int64_t>(r.Next63() % 1000));
  // The magnitude of the lowest int64 is 2^63, above any 63-bit draw, so the modulo changes
  // nothing and the draw is only negated.
  EXPECT_EQ(Random_Int64(std::numeric_limits<int64_t>::min()), -static_cast<int64_t>(r.Next63()));
  // A zero count would divide by zero: it answers 0 and spends no draw.
  EXPECT_EQ(Random_Int(0), 0);
  EXPECT_EQ(Random_Int64(0), 0);
  // Agreement here shows that the zero counts above took nothing from the sequence.
  EXPECT_EQ(Random_Next(), r.Next());
}

TEST_F(RandomTest, SaveAndRestoreReplayTheSameNumbers) {
  Random_SetSeed(5);
  for (int k = 0; k < 21; ++k) Random_Next();  // leave the index mid-way
  RandomState state{};
  Random_SaveState(&state);
  std::vector<uint32_t> first;
  for (int k = 0; k < 40; ++k) first.push_back(Random_Next());
  Random_RestoreState(&state);
  for (int k = 0; k < 40; ++k) EXPECT_EQ(Random_Next(), first[k]) << k;

  // A damaged index is taken modulo 16 rather than read past the words.
  RandomState damaged = state;
  // A multiple of 16 leaves the remainder as it was, so the same 40 numbers must follow.
  damaged.index = state.index + 16 * 1000;
  Random_RestoreState(&damaged);
  for (int k = 0; k < 40; ++k) EXPECT_EQ(Random_Next(), first[k]) << k;
}

// ============================================================== built-ins

TEST_F(RandomTest, RangesHoldTheirEnds) {
  Call("random_set_seed", {Num(3)});
  // The sets gather the distinct results, so comparing them shows both that each end is reached
  // and that nothing lies outside. The fixed seed makes the 400 rounds repeatable.
  std::set<double> irandomZero, irandomNegative, irandomRange;
  for (int k = 0; k < 400; ++k) {
    irandomZero.insert(CallReal("irandom", {Num(0)}));
    irandomNegative.insert(CallReal("irandom", {Num(-3)}));
    // The bounds are given high first, and the results still run from 2 to 5 with both ends
    // included. The real-valued forms leave the upper end out.
    irandomRange.insert(CallReal("irandom_range", {Num(5), Num(2)}));
    const double r = CallReal("random_range", {Num(10), Num(5)});
    EXPECT_TRUE(r >= 5 && r < 10) << r;
    const double x = CallReal("random", {Num(2.5)});
    EXPECT_TRUE(x >= 0 && x < 2.5) << x;
  }
  EXPECT_EQ(irandomZero, (std::set<double>{0}));
  EXPECT_EQ(irandomNegative, (std::set<double>{-3, -2, -1, 0}));
  EXPECT_EQ(irandomRange, (std::set<double>{2, 3, 4, 5}));
}

TEST_F(RandomTest, BoundsBeyondInt64AndNaNKeepTheDrawBetweenThem) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  Call("random_set_seed", {Num(5)});
  struct Case {
    const char* name;
    double a, b;
    bool single;  // irandom(a); otherwise irandom_range(a, b)
    double low, high;
  } cases[] = {
      {"irandom(1e30)", 1e30, 0, true, 0, 1e30},
      {"irandom(inf)", kInf, 0, true, 0, kInf},
      {"irandom(-1e30)", -1e30, 0, true, -1e30, 0},
      {"irandom(-inf)", -kInf, 0, true, -kInf, 0},
      {"irandom(NaN)", kNaN, 0, true, 0, 0},
      {"irandom_range(0, 1e30)", 0, 1e30, false, 0, 1e30},
      {"irandom_range(NaN, 5)", kNaN, 5, false, 0, 5},
      {"irandom_range(-inf, inf)", -kInf, kInf, false, -kInf, kInf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int k = 0; k < 200; ++k) {
      const double r = c.single ? CallReal("irandom", {Num(c.a)}) : CallReal("irandom_range", {Num(c.a), Num(c.b)});
      // A NaN result fails as well, since both comparisons are then false.
      ASSERT_TRUE(r >= c.low && r <= c.high) << r;
    }
  }
}

TEST_F(RandomTest, BuiltinsFollowTheirFormulas) {
  Call("random_set_seed", {Num(11)});
  ReferenceWell r(11);
  constexpr double k2Pow32 = 4294967296.0;
  EXPECT_EQ(CallReal("random", {Num(8)}), 8 * (r.Next() / k2Pow32));
  // The bounds are swapped into order first: the low end is 4 and the span 10 - 4 = 6.
  EXPECT_EQ(CallReal("random_range", {Num(10), Num(4)}), 4 + (r.Next() / k2Pow32) * 6);
  // The modulus is 101 because 100 itself can be drawn. The int64 forms spend two words, and for
  // -100 the result is negated.
  EXPECT_EQ(CallReal("irandom", {Num(100)}), double(r.Next63() % 101));
  EXPECT_EQ(CallReal("irandom", {Num(-100)}), -double(r.Next63() % 101));
  EXPECT_EQ(CallReal("irandom_range", {I64(-50), I64(50)}), -50 + double(r.Next63() % 101));
  // The whole int64 range: the span 2^64 takes the full 64-bit draw, so every
  // value from the lowest to the highest int64 can come out.
  const uint64_t lo = r.Next();
  // The low word is taken in a statement of its own, because the order in which the two operands
  // of | are evaluated is not fixed.
  const uint64_t full = (uint64_t{r.Next()} << 32) | lo;
  // Adding 2^63 with wraparound moves the draw to start at the lowest int64: a draw of 0 gives the
  // minimum and a draw of all ones the maximum.
  const int64_t expected = static_cast<int64_t>(full + 0x8000000000000000ull);
  EXPECT_EQ(CallReal("irandom_range",
                     {I64(std::numeric_limits<int64_t>::max()), I64(std::numeric_limits<int64_t>::min())}),
            double(expected));
  EXPECT_EQ(Random_Next(), r.Next());
}

TEST_F(RandomTest, ChooseCopiesOneArgument) {
  RValue a{};
  RValue_CreateString(&a, "a");
  RValue r = Call("choose", {a});
  ASSERT_EQ(r.kind, kValueString);
  EXPECT_STREQ(r.str->text, "a");
  // The result is freed here and the argument at the end, each holding its own reference to the
  // text.
  RValue_Free(&r);

  // No arguments: 0, and no draw is spent.
  Random_SetSeed(21);
  ReferenceWell ref(21);
  EXPECT_EQ(CallReal("choose", {}), 0.0);
  // One 32-bit word modulo the argument count picks the position, and the arguments 10, 11 and 12
  // turn that position into the value.
  const uint32_t pick = ref.Next() % 3;
  EXPECT_EQ(CallReal("choose", {Num(10), Num(11), Num(12)}), 10.0 + pick);
  EXPECT_EQ(Math_Choose(0, nullptr), nullptr);
  RValue_Free(&a);
}

TEST_F(RandomTest, SameSeedSameGame) {
  auto play = [] {
    std::vector<double> out;
    Call("random_set_seed", {Num(42)});
    // Draws of different kinds are mixed because they spend different numbers of words, and the
    // replay has to match in all of them.
    for (int k = 0; k < 50; ++k) {
      out.push_back(CallReal("random", {Num(1)}));
      out.push_back(CallReal("irandom_range", {Num(-9), Num(9)}));
      out.push_back(CallReal("choose", {Num(1), Num(2), Num(3)}));
    }
    return out;
  };
  const std::vector<double> first = play();
  // Moves the generator elsewhere between the two runs, so equal results can only come from the
  // seed set inside play.
  Call("randomize", {});
  EXPECT_EQ(play(), first);
}

TEST_F(RandomTest, SeedLockReportsAndStillReseeds) {
  Random_SetSeedLock(true);
  RaisedCapture capture;
  Call("random_set_seed", {Num(7)});
  // The lock raises an error but does not hold the seed: 7 is in force afterwards. The two
  // spellings of randomize report as well, which makes three messages.
  EXPECT_EQ(CallReal("random_get_seed", {}), 7.0);
  Call("randomise", {});
  Call("randomize", {});
  const std::vector<std::string> expected(3, "The random number seed is set to be read-only");
  EXPECT_EQ(capture.messages, expected);

  Random_SetSeedLock(false);
  capture.messages.clear();
  Call("random_set_seed", {Num(8)});
  EXPECT_TRUE(capture.messages.empty());
}

// Wider than 32 bits on purpose, so that the high word takes part in the seed.
int64_t FakeElapsed() { return 0x123456789; }
int64_t FakeClock() { return 0x1000; }

TEST_F(RandomTest, RandomizeFoldsTheClockIntoTheSeed) {
  // The clock start is added to the elapsed time: 0x123456789 + 0x10 = 0x123456799. The seed is
  // the high word plus the low word, XORed with the low word shifted right by 16 and again with it
  // shifted left by 16.
  Random_SetElapsedSource(FakeElapsed);
  Random_SetClockStart(0x10);
  // t = 0x1_2345_6799: (1 + 0x23456799) ^ 0x2345 ^ 0x67990000
  EXPECT_EQ(CallReal("randomize", {}), double(0x44DC44DFu));
  // The value returned by randomize is the seed in force, and the draw below shows that the state
  // was rebuilt from it.
  EXPECT_EQ(Random_GetSeed(), 0x44DC44DFu);
  ReferenceWell r(0x44DC44DFu);
  EXPECT_EQ(Random_Next(), r.Next());

  // By default the elapsed time is the OS clock.
  Random_SetElapsedSource(nullptr);
  Random_SetClockStart(0);
  os::SetFakeClock(FakeClock);
  // t = 0x1000: (0 + 0x1000) ^ 0 ^ 0x10000000
  EXPECT_EQ(CallReal("randomise", {}), double(0x10001000u));
  // The fixture's TearDown does not touch the OS clock, so the fake one has to be removed here.
  os::SetFakeClock(nullptr);
}

}  // namespace
