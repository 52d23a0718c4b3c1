// The process-wide random generator and the random built-ins.
#include "corelib/random.h"

#include <cmath>
#include <cstdint>

#include "core/arg_getters.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/rvalue.h"
#include "core/x86_math.h"
#include "platform/os/os.h"

namespace {

// The seeding step: the multiplier and increment of the widely published C
// library rand(). Each word keeps only the upper 16 bits of its step.
constexpr uint32_t kSeedMultiplier = 214013;
constexpr uint32_t kSeedIncrement = 2531011;
// WELL512a's tempering mask.
constexpr uint32_t kWellMask = 0xDA442D24u;
// 2^-32: scales a 32-bit draw into [0, 1).
constexpr double kTwoPowMinus32 = 1.0 / 4294967296.0;
// Bit 63: Random_Int64 clears it so that the draw is a non-negative int64.
constexpr uint64_t kBit63 = 0x8000000000000000ull;
// Spans up to this size are reduced from the 63-bit draw, as Random_Int64 does.
constexpr uint64_t kSpan63 = kBit63;

constexpr RandomState SeededState(uint32_t seed) {
  RandomState s{};
  uint32_t x = seed;
  for (uint32_t& word : s.words) {
    x = (x * kSeedMultiplier + kSeedIncrement) >> 16;
    word = x;
  }
  s.index = 0;
  s.seed = seed;
  return s;
}

// The state before any code runs is the one seed 0 gives.
constinit RandomState g_random = SeededState(0);
bool g_seedLocked = false;

RandomElapsedSource g_elapsedSource = nullptr;
int64_t g_clockStart = 0;

// A value in [0, span), span 0 standing for 2^64. Two steps make the 64-bit draw
// (low word first). Spans up to 2^63 reduce the draw with bit 63 cleared, which
// is Random_Int64 exactly; larger spans (only irandom_range over more than half
// the int64 range, and irandom of the lowest int64) reduce the full 64-bit draw,
// so that the whole span stays reachable.
uint64_t DrawBelow(uint64_t span) {
  const uint64_t lo = Random_Next();
  const uint64_t hi = Random_Next();
  const uint64_t full = (hi << 32) | lo;
  if (span != 0 && span <= kSpan63) return (full & ~kBit63) % span;
  return span == 0 ? full : full % span;
}

// The magnitude of n as unsigned (|INT64_MIN| = 2^63 fits).
uint64_t Magnitude(int64_t n) {
  const uint64_t u = static_cast<uint64_t>(n);
  return n < 0 ? 0 - u : u;
}

int64_t Negated(uint64_t magnitude) { return static_cast<int64_t>(0 - magnitude); }

void CheckSeedLock() {
  if (g_seedLocked) Error_Raise("The random number seed is set to be read-only");
}

}  // namespace

uint32_t Random_SetSeed(uint32_t seed) {
  g_random = SeededState(seed);
  return seed;
}

uint32_t Random_GetSeed() { return g_random.seed; }

uint32_t Random_Next() {
  uint32_t* s = g_random.words;
  uint32_t i = g_random.index & 15;
  uint32_t a = s[i];
  uint32_t c = s[(i + 13) & 15];
  const uint32_t b = a ^ c ^ (a << 16) ^ (c << 15);
  c = s[(i + 9) & 15];
  c ^= c >> 11;
  a = b ^ c;
  s[i] = a;
  const uint32_t d = a ^ ((a << 5) & kWellMask);
  i = (i + 15) & 15;
  a = s[i];
  s[i] = a ^ b ^ d ^ (a << 2) ^ (b << 18) ^ (c << 28);
  g_random.index = i;
  return s[i];
}

double Random_Real(double x) {
  const double unit = static_cast<double>(Random_Next()) * kTwoPowMinus32;
  return x == 1.0 ? unit : unit * x;
}

int32_t Random_Int(int32_t n) {
  // A zero count has no valid answer; 0 without a draw beats a division fault.
  if (n == 0) return 0;
  const uint32_t magnitude = n < 0 ? 0u - static_cast<uint32_t>(n) : static_cast<uint32_t>(n);
  return static_cast<int32_t>(Random_Next() % magnitude);
}

int64_t Random_Int64(int64_t n) {
  if (n == 0) return 0;
  const uint64_t r = DrawBelow(Magnitude(n));
  return n < 0 ? Negated(r) : static_cast<int64_t>(r);
}

void Random_SaveState(RandomState* out) { *out = g_random; }

void Random_RestoreState(const RandomState* in) {
  g_random = *in;
  g_random.index &= 15;
}

void Random_SetSeedLock(bool locked) { g_seedLocked = locked; }
bool Random_IsSeedLocked() { return g_seedLocked; }

const RValue* Math_Choose(int32_t count, const RValue* args) {
  if (count <= 0) return nullptr;
  int32_t pick = Random_Int(count);
  if (pick > count - 1) pick = count - 1;
  return &args[pick];
}

void Random_SetElapsedSource(RandomElapsedSource source) { g_elapsedSource = source; }
void Random_SetClockStart(int64_t rawMicros) { g_clockStart = rawMicros; }

// ================================================================== built-ins

void F_Random(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const double x = Arg_GetReal(args, 0);
  RValue_SetReal(&result, x * Random_Real(1.0));
}

void F_RandomRange(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const double a = Arg_GetReal(args, 0);
  const double b = Arg_GetReal(args, 1);
  const double low = b < a ? b : a;
  RValue_SetReal(&result, low + Random_Real(1.0) * std::fabs(b - a));
}

// A bound of irandom and irandom_range read as int64. A real beyond the int64
// range saturates at its end and NaN reads as 0, so that the draw stays between
// the bounds the script gave (the plain conversion would make 1e30 the lowest
// int64 and put the result on the wrong side of 0).
namespace {

int64_t BoundArgument(RValue* args, int32_t index) {
  const int32_t kind = RValue_GetKind(&args[index]);
  if (kind != kValueNumber && kind != kValueBool) return Arg_GetInt64(args, index);
  const double x = Arg_GetReal(args, index);
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775808.0) return INT64_MAX;
  if (x <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(x);
}

}  // namespace

void F_Irandom(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const int64_t n = BoundArgument(args, 0);
  // 0..n inclusive: a span of |n| + 1, which for the lowest int64 is 2^63 + 1.
  const uint64_t r = DrawBelow(Magnitude(n) + 1);
  RValue_SetReal(&result, static_cast<double>(n < 0 ? Negated(r) : static_cast<int64_t>(r)));
}

void F_IrandomRange(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const int64_t a = BoundArgument(args, 0);
  const int64_t b = BoundArgument(args, 1);
  const int64_t low = b < a ? b : a;
  const int64_t high = b < a ? a : b;
  // Both ends inclusive. The span is exact in unsigned arithmetic; the full
  // int64 range wraps to 0, which DrawBelow reads as 2^64.
  const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low) + 1;
  const uint64_t r = DrawBelow(span);
  RValue_SetReal(&result, static_cast<double>(static_cast<int64_t>(static_cast<uint64_t>(low) + r)));
}

void F_Choose(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const RValue* chosen = Math_Choose(argc, args);
  if (chosen == nullptr) {
    RValue_SetReal(&result, 0.0);
    return;
  }
  RValue_Assign(&result, chosen);
}

void F_RandomSetSeed(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  CheckSeedLock();
  const uint32_t seed = Arg_GetUint32(args, 0);
  Random_SetSeed(seed);
  RValue_SetReal(&result, 0.0);
}

void F_RandomGetSeed(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  RValue_SetReal(&result, static_cast<double>(g_random.seed));
}

void F_Randomize(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  CheckSeedLock();
  const int64_t elapsed = g_elapsedSource != nullptr ? g_elapsedSource() : os::NowMicros();
  const uint64_t t = static_cast<uint64_t>(Int64_WrapAdd(elapsed, g_clockStart));
  // Folds the 64-bit time into 32 bits so that both the slowly and the quickly
  // changing bits move the seed.
  const uint32_t seed = (static_cast<uint32_t>(t >> 32) + static_cast<uint32_t>(t)) ^
                        static_cast<uint32_t>((t >> 16) & 0xFFFF) ^ static_cast<uint32_t>(t << 16);
  RValue_SetReal(&result, static_cast<double>(Random_SetSeed(seed)));
}

// =============================================================== registration

void Random_RegisterBuiltins() {
  Function_Add("random", F_Random, 1, 0);
  Function_Add("random_range", F_RandomRange, 2, 0);
  Function_Add("irandom", F_Irandom, 1, 0);
  Function_Add("irandom_range", F_IrandomRange, 2, 0);
  Function_Add("choose", F_Choose, -1, 0);
  Function_SetLeadingReads("choose", 0);  // picks among the values it is given
  Function_Add("random_set_seed", F_RandomSetSeed, 1, 0);
  Function_Add("random_get_seed", F_RandomGetSeed, 0, 0);
  Function_Add("randomize", F_Randomize, 0, 0);
  Function_Add("randomise", F_Randomize, 0, 0);
}
