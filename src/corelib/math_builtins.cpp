// Math built-ins and the math epsilon.
#include "corelib/math_builtins.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/arg_getters.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/rvalue.h"
#include "corelib/random.h"

double g_MathEpsilon = kMathEpsilonDefault;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr float kPiF = 3.1415927f;
// The part of a single-precision lengthdir result below which it snaps to its
// integer part: large enough to swallow the float residue of cos 90 or sin 180
// times a room-sized length, small enough to leave real sub-pixel offsets alone.
constexpr float kLengthdirSnap = 0.0001f;

void SetReal(RValue& result, double d) { RValue_SetReal(&result, d); }

double Real(RValue* args, int32_t i) { return Arg_GetReal(args, i); }
float Float(RValue* args, int32_t i) { return Arg_GetFloat(args, i); }

float SnapToInteger(float v) {
  float whole;
  const float fraction = std::modf(v, &whole);
  return std::fabs(fraction) < kLengthdirSnap ? whole : v;
}

// acos or asin of x once x is within [-1 - epsilon, 1 + epsilon], clamped to
// [-1, 1]; false when it is outside (NaN included).
bool ClampUnit(double* x) {
  const double e = g_MathEpsilon;
  if (!(*x >= -1.0 - e && *x <= 1.0 + e)) return false;
  if (*x < -1.0) *x = -1.0;
  if (*x > 1.0) *x = 1.0;
  return true;
}

constexpr const char* kArcsinError = "Error in function arcsin().";
constexpr const char* kArccosError = "Error in function arccos().";

// Sorts ascending by Math_CompareReals. A merge sort, because that ordering is
// not strict-weak once NaNs or equal infinities appear, and a library sort may
// then step outside the range; merging only ever compares the two heads.
void SortReals(std::vector<double>& v) {
  std::vector<double> scratch(v.size());
  for (size_t width = 1; width < v.size(); width *= 2) {
    for (size_t lo = 0; lo < v.size(); lo += 2 * width) {
      const size_t mid = std::min(lo + width, v.size());
      const size_t hi = std::min(lo + 2 * width, v.size());
      size_t a = lo, b = mid, out = lo;
      while (a < mid && b < hi) scratch[out++] = Math_CompareReals(v[a], v[b]) <= 0 ? v[a++] : v[b++];
      while (a < mid) scratch[out++] = v[a++];
      while (b < hi) scratch[out++] = v[b++];
    }
    v.swap(scratch);
  }
}

// min and max: a copy of the winning argument with its own kind; the earliest
// wins ties.
bool IsInteger(const RValue& v) {
  const int32_t kind = RValue_GetKind(&v);
  return kind == kValueInt32 || kind == kValueInt64;
}
int64_t IntegerOf(const RValue& v) { return RValue_GetKind(&v) == kValueInt32 ? v.i32 : v.i64; }

template <typename Better>
void SelectArgument(RValue& result, int32_t argc, RValue* args, Better better) {
  if (argc <= 0) {
    SetReal(result, 0.0);
    return;
  }
  int32_t best = 0;
  double bestValue = Real(args, 0);
  for (int32_t i = 1; i < argc; ++i) {
    const double v = Real(args, i);
    // Two integers are compared as integers: beyond 2^53 distinct int64 values
    // share a double.
    const bool wins = IsInteger(args[i]) && IsInteger(args[best])
                             ? better(IntegerOf(args[i]), IntegerOf(args[best]))
                             : better(v, bestValue);
    if (wins) {
      best = i;
      bestValue = v;
    }
  }
  RValue_Assign(&result, &args[best]);
}

}  // namespace

// ===================================================================== shared

double Math_Abs(double x) { return std::fabs(x); }

double Math_Clamp(double v, double lo, double hi) {
  const double atLeastLo = v < lo ? lo : v;
  return atLeastLo < hi ? atLeastLo : hi;
}

double Math_DegToRad(double x) { return x * kPi / 180.0; }

float Math_WrapPositive(float v, float m) {
  if (m <= 0.0f || (v >= 0.0f && v < m)) return v;
  return std::fmod(std::fmod(v, m) + m, m);
}

int Math_CompareReals(double a, double b) {
  const double d = a - b;
  if (d < 0.0) return -1;
  if (d == 0.0) return 0;
  return 1;
}

// ================================================================== built-ins

#define MATH_BUILTIN(name)                                                                              \
  void name([[maybe_unused]] RValue& result, [[maybe_unused]] CInstance* self,                         \
            [[maybe_unused]] CInstance* other, [[maybe_unused]] int32_t argc, [[maybe_unused]] RValue* args)

MATH_BUILTIN(F_Abs) { SetReal(result, Math_Abs(Real(args, 0))); }

MATH_BUILTIN(F_Sign) {
  const double x = Real(args, 0);
  SetReal(result, x > 0.0 ? 1.0 : x == 0.0 ? 0.0 : -1.0);
}

MATH_BUILTIN(F_Floor) { SetReal(result, std::floor(Real(args, 0))); }
MATH_BUILTIN(F_Ceil) { SetReal(result, std::ceil(Real(args, 0))); }

MATH_BUILTIN(F_Frac) {
  double whole;
  SetReal(result, std::modf(Real(args, 0), &whole));
}

MATH_BUILTIN(F_Round) {
  // nearbyint follows the current rounding mode (half to even by default).
  // Infinities, NaN and values beyond int64 (integral already) come back as
  // they are; a zero keeps its sign: round(-0.5) is -0.
  SetReal(result, std::nearbyint(Real(args, 0)));
}

MATH_BUILTIN(F_Sqr) {
  const double x = Real(args, 0);
  SetReal(result, x * x);
}

MATH_BUILTIN(F_Sqrt) {
  const double x = Real(args, 0);
  if (!(x >= -g_MathEpsilon)) {
    Error_Raise(std::isnan(x) ? "Cannot apply sqrt to NaN" : "Cannot apply sqrt to negative number.");
    return;
  }
  SetReal(result, std::sqrt(x < 0.0 ? 0.0 : x));
}

MATH_BUILTIN(F_Power) {
  const double x = Real(args, 0);
  SetReal(result, std::pow(x, Real(args, 1)));
}

MATH_BUILTIN(F_Exp) { SetReal(result, std::exp(Real(args, 0))); }
MATH_BUILTIN(F_Ln) { SetReal(result, std::log(Real(args, 0))); }
MATH_BUILTIN(F_Log10) { SetReal(result, std::log10(Real(args, 0))); }
MATH_BUILTIN(F_Log2) { SetReal(result, std::log(Real(args, 0)) / std::log(2.0)); }

MATH_BUILTIN(F_Logn) {
  const double base = Real(args, 0);
  SetReal(result, std::log(Real(args, 1)) / std::log(base));
}

MATH_BUILTIN(F_Sin) { SetReal(result, std::sin(Real(args, 0))); }
MATH_BUILTIN(F_Cos) { SetReal(result, std::cos(Real(args, 0))); }
MATH_BUILTIN(F_Tan) { SetReal(result, std::tan(Real(args, 0))); }

MATH_BUILTIN(F_Arcsin) {
  double x = Float(args, 0);
  if (!ClampUnit(&x)) {
    Error_Raise("%s", kArcsinError);
    return;
  }
  SetReal(result, std::asin(x));
}

MATH_BUILTIN(F_Arccos) {
  double x = Real(args, 0);
  if (!ClampUnit(&x)) {
    Error_Raise("%s", kArccosError);
    return;
  }
  SetReal(result, std::acos(x));
}

MATH_BUILTIN(F_Arctan) { SetReal(result, std::atan(Real(args, 0))); }

MATH_BUILTIN(F_Arctan2) {
  const double y = Real(args, 0);
  SetReal(result, std::atan2(y, Real(args, 1)));
}

MATH_BUILTIN(F_Dsin) { SetReal(result, std::sin(Real(args, 0) * kPi / 180.0)); }
MATH_BUILTIN(F_Dcos) { SetReal(result, std::cos(Real(args, 0) * kPi / 180.0)); }
MATH_BUILTIN(F_Dtan) { SetReal(result, std::tan(Real(args, 0) * kPi / 180.0)); }

MATH_BUILTIN(F_Darcsin) {
  double x = Real(args, 0);
  if (!ClampUnit(&x)) {
    Error_Raise("%s", kArcsinError);
    return;
  }
  SetReal(result, std::asin(x) * 180.0 / kPi);
}

MATH_BUILTIN(F_Darccos) {
  double x = Real(args, 0);
  if (!ClampUnit(&x)) {
    Error_Raise("%s", kArccosError);
    return;
  }
  SetReal(result, std::acos(x) * 180.0 / kPi);
}

MATH_BUILTIN(F_Darctan) { SetReal(result, std::atan(Real(args, 0)) * 180.0 / kPi); }

MATH_BUILTIN(F_Darctan2) {
  const double y = Real(args, 0);
  SetReal(result, std::atan2(y, Real(args, 1)) * 180.0 / kPi);
}

MATH_BUILTIN(F_Degtorad) { SetReal(result, Math_DegToRad(Real(args, 0))); }
MATH_BUILTIN(F_Radtodeg) { SetReal(result, Real(args, 0) * 180.0 / kPi); }

MATH_BUILTIN(F_Lerp) {
  const double a = Real(args, 0);
  const double b = Real(args, 1);
  const double t = Real(args, 2);
  SetReal(result, t * (b - a) + a);
}

MATH_BUILTIN(F_Clamp) {
  const double v = Real(args, 0);
  const double lo = Real(args, 1);
  SetReal(result, Math_Clamp(v, lo, Real(args, 2)));
}

MATH_BUILTIN(F_DotProduct) {
  const double x1 = Real(args, 0), y1 = Real(args, 1);
  const double x2 = Real(args, 2), y2 = Real(args, 3);
  SetReal(result, x1 * x2 + y1 * y2);
}

MATH_BUILTIN(F_DotProduct3d) {
  const double x1 = Real(args, 0), y1 = Real(args, 1), z1 = Real(args, 2);
  const double x2 = Real(args, 3), y2 = Real(args, 4), z2 = Real(args, 5);
  SetReal(result, x1 * x2 + y1 * y2 + z1 * z2);
}

MATH_BUILTIN(F_DotProductNormalised) {
  const float x1 = Float(args, 0), y1 = Float(args, 1);
  const float x2 = Float(args, 2), y2 = Float(args, 3);
  const float dot = x1 * x2 + y1 * y2;
  SetReal(result, dot / (std::sqrt(x2 * x2 + y2 * y2) * std::sqrt(x1 * x1 + y1 * y1)));
}

MATH_BUILTIN(F_DotProduct3dNormalised) {
  const float x1 = Float(args, 0), y1 = Float(args, 1), z1 = Float(args, 2);
  const float x2 = Float(args, 3), y2 = Float(args, 4), z2 = Float(args, 5);
  const float dot = x1 * x2 + y1 * y2 + z1 * z2;
  SetReal(result,
          dot / (std::sqrt(x2 * x2 + y2 * y2 + z2 * z2) * std::sqrt(x1 * x1 + y1 * y1 + z1 * z1)));
}

MATH_BUILTIN(F_PointDistance) {
  const float x1 = Float(args, 0), y1 = Float(args, 1);
  const float dx = Float(args, 2) - x1;
  const float dy = Float(args, 3) - y1;
  SetReal(result, std::sqrt(dx * dx + dy * dy));
}

MATH_BUILTIN(F_PointDistance3d) {
  const float x1 = Float(args, 0), y1 = Float(args, 1), z1 = Float(args, 2);
  const float dx = Float(args, 3) - x1;
  const float dy = Float(args, 4) - y1;
  const float dz = Float(args, 5) - z1;
  SetReal(result, std::sqrt(dx * dx + dy * dy + dz * dz));
}

MATH_BUILTIN(F_PointDirection) {
  const float x1 = Float(args, 0), y1 = Float(args, 1);
  const float dx = Float(args, 2) - x1;
  const float dy = Float(args, 3) - y1;
  float direction;
  if (dx == 0.0f) {
    // Straight up or down; atan2 is not consulted so the result is exact.
    direction = dy > 0.0f ? 270.0f : dy < 0.0f ? 90.0f : 0.0f;
  } else {
    // Screen y grows downwards, so the mathematical angle is negated.
    const float a = std::atan2(dy, dx) * 180.0f / kPiF;
    direction = a <= 0.0f ? -a : 360.0f - a;
  }
  SetReal(result, direction);
}

MATH_BUILTIN(F_LengthdirX) {
  const float dir = Float(args, 1);
  const float len = Float(args, 0);
  SetReal(result, SnapToInteger(len * std::cos(dir * kPiF / 180.0f)));
}

MATH_BUILTIN(F_LengthdirY) {
  const float dir = Float(args, 1);
  const float len = Float(args, 0);
  SetReal(result, SnapToInteger(-(len * std::sin(dir * kPiF / 180.0f))));
}

MATH_BUILTIN(F_AngleDifference) {
  const float a = Float(args, 0);
  const float b = Float(args, 1);
  SetReal(result, std::fmod(std::fmod(a - b, 360.0f) + 540.0f, 360.0f) - 180.0f);
}

MATH_BUILTIN(F_Mean) {
  if (argc <= 0) {
    SetReal(result, 0.0);
    return;
  }
  double sum = 0.0;
  for (int32_t i = 0; i < argc; ++i) sum += Real(args, i);
  SetReal(result, sum / argc);
}

MATH_BUILTIN(F_Median) {
  if (argc <= 0) {
    SetReal(result, 0.0);
    return;
  }
  std::vector<double> values(static_cast<size_t>(argc));
  for (int32_t i = 0; i < argc; ++i) values[static_cast<size_t>(i)] = Real(args, i);
  SortReals(values);
  SetReal(result, values[static_cast<size_t>(argc / 2)]);
}

MATH_BUILTIN(F_Min) {
  SelectArgument(result, argc, args, [](auto v, auto best) { return v < best; });
}

MATH_BUILTIN(F_Max) {
  SelectArgument(result, argc, args, [](auto v, auto best) { return v > best; });
}

MATH_BUILTIN(F_MathGetEpsilon) { SetReal(result, g_MathEpsilon); }

MATH_BUILTIN(F_MathSetEpsilon) {
  const double e = Real(args, 0);
  if (!(e >= 0.0 && e < 1.0)) return;
  g_MathEpsilon = e == 0.0 ? kMathEpsilonFloor : e;
}

#undef MATH_BUILTIN

// ================================================================ quiet calls

namespace {

// The quiet calls (BuiltinQuickRoutine) of min, max and clamp take numbers
// alone, whose reads cannot report and whose comparison is the double's
// own; every other kind (integers compare as integers, digit texts convert,
// the rest report) takes the routine. The kinds are tested together first,
// so that the comparisons run without a way out.
inline bool AllNumbers(int32_t argc, const RValue* args) {
  uint32_t kinds = 0;
  for (int32_t i = 0; i < argc; ++i) kinds |= args[i].kind;
  return (kinds & kKindWordMask) == kValueNumber;
}

// min and max: the winning argument itself, as the routine copies it, in
// place of the deepest. A fixed count (the common pair) unrolls the loops.
template <int32_t kCount, typename Better>
bool QuietSelect(int32_t count, RValue* args, Better better) {
  const int32_t argc = kCount > 0 ? kCount : count;
  if (!AllNumbers(argc, args)) return false;
  int32_t best = 0;
  for (int32_t i = 1; i < argc; ++i) {
    if (better(args[i].real, args[best].real)) best = i;
  }
  args[argc - 1] = args[best];  // numbers: nothing to release
  return true;
}

bool Q_Min(int32_t argc, RValue* args) {
  const auto less = [](double v, double best) { return v < best; };
  return argc == 2 ? QuietSelect<2>(2, args, less) : QuietSelect<0>(argc, args, less);
}

bool Q_Max(int32_t argc, RValue* args) {
  const auto more = [](double v, double best) { return v > best; };
  return argc == 2 ? QuietSelect<2>(2, args, more) : QuietSelect<0>(argc, args, more);
}

bool Q_Clamp(int32_t argc, RValue* args) {
  if (argc == 3 ? !AllNumbers(3, args) : !AllNumbers(argc, args)) return false;
  RValue clamped{};
  clamped.real = Math_Clamp(args[0].real, args[1].real, args[2].real);
  clamped.kind = kValueNumber;
  args[argc - 1] = clamped;
  return true;
}

}  // namespace

// =============================================================== registration

namespace {

struct MathBuiltinRow {
  const char* name;
  BuiltinRoutine routine;
  int32_t argumentCount;  // -1: any number
};

constexpr MathBuiltinRow kMathBuiltins[] = {
    {"abs", F_Abs, 1},
    {"sign", F_Sign, 1},
    {"floor", F_Floor, 1},
    {"ceil", F_Ceil, 1},
    {"frac", F_Frac, 1},
    {"round", F_Round, 1},
    {"sqr", F_Sqr, 1},
    {"sqrt", F_Sqrt, 1},
    {"power", F_Power, 2},
    {"exp", F_Exp, 1},
    {"ln", F_Ln, 1},
    {"log10", F_Log10, 1},
    {"log2", F_Log2, 1},
    {"logn", F_Logn, 2},
    {"sin", F_Sin, 1},
    {"cos", F_Cos, 1},
    {"tan", F_Tan, 1},
    {"arcsin", F_Arcsin, 1},
    {"arccos", F_Arccos, 1},
    {"arctan", F_Arctan, 1},
    {"arctan2", F_Arctan2, 2},
    {"dsin", F_Dsin, 1},
    {"dcos", F_Dcos, 1},
    {"dtan", F_Dtan, 1},
    {"darcsin", F_Darcsin, 1},
    {"darccos", F_Darccos, 1},
    {"darctan", F_Darctan, 1},
    {"darctan2", F_Darctan2, 2},
    {"degtorad", F_Degtorad, 1},
    {"radtodeg", F_Radtodeg, 1},
    {"lerp", F_Lerp, 3},
    {"clamp", F_Clamp, 3},
    {"dot_product", F_DotProduct, 4},
    {"dot_product_3d", F_DotProduct3d, 6},
    {"dot_product_normalised", F_DotProductNormalised, 4},
    {"dot_product_normalized", F_DotProductNormalised, 4},
    {"dot_product_3d_normalised", F_DotProduct3dNormalised, 6},
    {"dot_product_3d_normalized", F_DotProduct3dNormalised, 6},
    {"point_distance", F_PointDistance, 4},
    {"point_distance_3d", F_PointDistance3d, 6},
    {"point_direction", F_PointDirection, 4},
    {"lengthdir_x", F_LengthdirX, 2},
    {"lengthdir_y", F_LengthdirY, 2},
    {"angle_difference", F_AngleDifference, 2},
    {"mean", F_Mean, -1},
    {"median", F_Median, -1},
    {"min", F_Min, -1},
    {"max", F_Max, -1},
    {"math_get_epsilon", F_MathGetEpsilon, 0},
    {"math_set_epsilon", F_MathSetEpsilon, 1},
};

}  // namespace

void Math_RegisterBuiltins() {
  for (const MathBuiltinRow& row : kMathBuiltins) Function_Add(row.name, row.routine, row.argumentCount, 0);
  // These read their arguments by the count they are given alone.
  for (const char* name : {"mean", "median"}) Function_SetLeadingReads(name, 0);
  // A quiet call leaves its result in place of an argument: the calls of
  // none run padded, and the routine reads only the count it is told.
  for (const char* name : {"max", "min"}) Function_SetLeadingReads(name, 1);
  Function_SetQuick("min", Q_Min);
  Function_SetQuick("max", Q_Max);
  Function_SetQuick("clamp", Q_Clamp);
  Random_RegisterBuiltins();
}
