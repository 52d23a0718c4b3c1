// Math built-ins: trigonometry in radians and degrees, angles and distances in
// room coordinates (0 degrees to the right, 90 up, with y growing downwards),
// logarithms and powers, rounding, aggregates, interpolation, dot products, and
// the math epsilon. Math_RegisterBuiltins enters them in the built-in function
// table while the header chunk is read, together with the random-number
// built-ins (random.h). Compiled scripts and other subsystems call the shared
// bodies (Math_Abs, Math_Clamp, Math_DegToRad, Math_WrapPositive,
// Math_CompareReals) directly.
//
// The module owns the math epsilon: the one tolerance of every equality and
// ordering comparison of numbers in the interpreter, compiled code and the array
// built-ins (they pass g_MathEpsilon to RValue_Compare). Here it widens the
// domains of arccos, arcsin and sqrt.
//
// Precision: point_direction, point_distance(_3d), lengthdir_x/y,
// angle_difference and the normalised dot products read their arguments as
// single-precision floats and compute in single precision, as drawing code does;
// arcsin reads a float and computes in double; everything else is double.
// Main thread only.
#pragma once

#include <cstdint>

class CInstance;
struct RValue;

// The math epsilon at start: comparisons treat numbers closer than this as equal.
constexpr double kMathEpsilonDefault = 0.00001;
// What math_set_epsilon(0) stores: exact comparison would make every float
// round-off an inequality, so zero asks for the smallest tolerance instead.
constexpr double kMathEpsilonFloor = 1e-11;

extern double g_MathEpsilon;

// Registers the math built-ins and then the random-number built-ins.
void Math_RegisterBuiltins();

// ---------------------------------------------------------------------------
// Shared bodies
// ---------------------------------------------------------------------------

double Math_Abs(double x);
// min(hi, max(v, lo)): when lo > hi the result is hi.
double Math_Clamp(double v, double lo, double hi);
double Math_DegToRad(double x);
// v unchanged when m <= 0 or 0 <= v < m; otherwise fmodf(fmodf(v, m) + m, m).
// Image indexes, layer and sequence positions wrap with it.
float Math_WrapPositive(float v, float m);
// -1 when a - b < 0, 0 when a - b == 0, otherwise 1 (a NaN difference gives 1).
int Math_CompareReals(double a, double b);

// ---------------------------------------------------------------------------
// Built-in routines (result, self, other, argument count, arguments)
// ---------------------------------------------------------------------------

#define MATH_BUILTIN(name) void name(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
MATH_BUILTIN(F_Abs);
MATH_BUILTIN(F_Sign);
MATH_BUILTIN(F_Floor);
MATH_BUILTIN(F_Ceil);
MATH_BUILTIN(F_Frac);
MATH_BUILTIN(F_Round);
MATH_BUILTIN(F_Sqr);
MATH_BUILTIN(F_Sqrt);
MATH_BUILTIN(F_Power);
MATH_BUILTIN(F_Exp);
MATH_BUILTIN(F_Ln);
MATH_BUILTIN(F_Log10);
MATH_BUILTIN(F_Log2);
MATH_BUILTIN(F_Logn);
MATH_BUILTIN(F_Sin);
MATH_BUILTIN(F_Cos);
MATH_BUILTIN(F_Tan);
MATH_BUILTIN(F_Arcsin);
MATH_BUILTIN(F_Arccos);
MATH_BUILTIN(F_Arctan);
MATH_BUILTIN(F_Arctan2);
MATH_BUILTIN(F_Dsin);
MATH_BUILTIN(F_Dcos);
MATH_BUILTIN(F_Dtan);
MATH_BUILTIN(F_Darcsin);
MATH_BUILTIN(F_Darccos);
MATH_BUILTIN(F_Darctan);
MATH_BUILTIN(F_Darctan2);
MATH_BUILTIN(F_Degtorad);
MATH_BUILTIN(F_Radtodeg);
MATH_BUILTIN(F_Lerp);
MATH_BUILTIN(F_Clamp);
MATH_BUILTIN(F_DotProduct);
MATH_BUILTIN(F_DotProduct3d);
MATH_BUILTIN(F_DotProductNormalised);
MATH_BUILTIN(F_DotProduct3dNormalised);
MATH_BUILTIN(F_PointDistance);
MATH_BUILTIN(F_PointDistance3d);
MATH_BUILTIN(F_PointDirection);
MATH_BUILTIN(F_LengthdirX);
MATH_BUILTIN(F_LengthdirY);
MATH_BUILTIN(F_AngleDifference);
MATH_BUILTIN(F_Mean);
MATH_BUILTIN(F_Median);
MATH_BUILTIN(F_Min);
MATH_BUILTIN(F_Max);
MATH_BUILTIN(F_MathGetEpsilon);
MATH_BUILTIN(F_MathSetEpsilon);
#undef MATH_BUILTIN
