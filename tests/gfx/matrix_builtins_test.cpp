// The matrix built-ins as scripts call them: results, the optional result
// array, argument errors and the matrix stack.
#include "gfx/matrix_builtins.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/array.h"
#include "core/function_table.h"
#include "core/rvalue.h"
#include "support/test_values.h"

using namespace testvalues;

namespace {

// Calls the matrix built-ins by name and compares the arrays they return, the arrays they fill and
// the errors they raise. Matrices travel as flat script arrays of 16 numbers in row order: Array16
// builds them and Reals reads them back. The function table is rebuilt for every test, but the
// fixture does not touch the matrix stack, so the stack test expects it empty at the start and
// clears it at the end.
class MatrixBuiltinsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Function_FreeTable();
    Matrix_RegisterBuiltins();
  }
  void TearDown() override { Function_FreeTable(); }

  static RValue Call(const char* name, std::vector<RValue> args) {
    int32_t id = -1;
    EXPECT_TRUE(Function_Find(name, &id)) << name;
    RValue result{};
    result.kind = kValueUndefined;
    // An unknown name has already failed the expectation above; returning undefined avoids
    // indexing the table with -1.
    if (id < 0) return result;
    g_BuiltinFunctions[id].routine(result, nullptr, nullptr, static_cast<int32_t>(args.size()), args.data());
    return result;
  }
  static std::vector<double> Reals(const RValue& v) {
    std::vector<double> out;
    // A result that is not an array becomes an empty vector, so comparisons fail cleanly when a
    // built-in returned undefined or a number.
    if (v.kind != kValueArray || !v.arr) return out;
    for (int i = 0; i < v.arr->length; i++) out.push_back(v.arr->items[i].real);
    return out;
  }
  // The array is as long as the input, not always 16; tests pass three values to get a result
  // array of the wrong size.
  static RValue Array16(std::vector<double> v) {
    RefCountedArray* a = Array_Create();
    RValue r = Arr(a);
    for (size_t i = 0; i < v.size(); i++) {
      RValue n = Num(v[i]);
      Array_SetElement(&r, &n, nullptr, int32_t(i));
    }
    return r;
  }
};

const std::vector<double> kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

}  // namespace

TEST_F(MatrixBuiltinsTest, BuildGivesRowsAndFillsAResultArray) {
  // The arguments are three positions, three angles in degrees and three scales. A 90 degree Z
  // turn puts -1 in element 1 and 1 in element 4, compared with a tolerance because the sine and
  // cosine are rounded.
  RValue m = Call("matrix_build", {Num(0), Num(0), Num(0), Num(0), Num(0), Num(90), Num(1), Num(1), Num(1)});
  std::vector<double> got = Reals(m);
  ASSERT_EQ(got.size(), 16u);
  EXPECT_NEAR(got[1], -1, 1e-6);
  EXPECT_NEAR(got[4], 1, 1e-6);
  // Filled with 9, a value the identity does not contain, so an element the multiply failed to
  // write would show.
  RValue target = Array16(std::vector<double>(16, 9));
  RValue r = Call("matrix_build_identity", {});
  EXPECT_EQ(Reals(r), kIdentity);
  // Copying an RValue into the argument list shares the array behind it, so what the built-in
  // writes is visible through target.
  Call("matrix_multiply", {r, r, target});
  EXPECT_EQ(Reals(target), kIdentity);
  RaisedCapture raised;
  RValue small = Array16({1, 2, 3});
  Call("matrix_multiply", {r, r, small});
  ASSERT_FALSE(raised.messages.empty());
  EXPECT_EQ(raised.messages.back(), "matrix_multiply::Illegal result matrix, expecting an array with 16 elements");
}

TEST_F(MatrixBuiltinsTest, ArgumentErrors) {
  struct Case {
    const char* name;
    std::vector<RValue> args;
    const char* message;
  };
  // 9007199254740993.0 rounds to 2 to the power 53, whose low 32 bits are all zero; cut down to 32
  // bits it would pass for type 0. NaN has no integer value at all, so it must be refused before
  // any conversion.
  const Case cases[] = {
      {"matrix_build", {Num(1)}, "matrix_build::Illegal argument count expected 9 or 10 got 1"},
      {"matrix_get", {Num(5)}, "Illegal matrix type"},
      // Types past the integer range are refused, not converted out of range.
      {"matrix_get", {Num(1e300)}, "Illegal matrix type"},
      {"matrix_set", {Num(9007199254740993.0), Num(0)}, "Illegal matrix type"},
      {"matrix_set", {Num(std::nan("")), Num(0)}, "Illegal matrix type"},
      {"matrix_build_projection_perspective", {Num(0), Num(480), Num(1), Num(100)},
       "matrix_build_projection_perspective() - can't have width or height of zero"},
      {"matrix_multiply", {Num(1), Num(2)}, "Illegal argument type expected array"},
      {"matrix_inverse", {Num(1), Num(2), Num(3)}, "matrix_inverse: Illegal argument count expected 1 got 3"},
  };
  for (const Case& c : cases) {
    RaisedCapture raised;
    Call(c.name, c.args);
    // Asserting the count first keeps the index below from reading an empty list.
    ASSERT_EQ(raised.messages.size(), 1u) << c.name;
    EXPECT_EQ(raised.messages[0], c.message);
  }
}

TEST_F(MatrixBuiltinsTest, SingularInverseIsUndefinedAndLeavesTheResultArray) {
  // An all-zero matrix has determinant 0 and so no inverse. The 7s in target show whether anything
  // was written before the failure was noticed.
  RValue zero = Array16(std::vector<double>(16, 0));
  RValue target = Array16(std::vector<double>(16, 7));
  RValue r = Call("matrix_inverse", {zero, target});
  EXPECT_EQ(r.kind, kValueUndefined);
  EXPECT_EQ(Reals(target), std::vector<double>(16, 7));
}

TEST_F(MatrixBuiltinsTest, TransformVertexReturnsThreeOrFourValues) {
  // Scale applies before translation: 1 * 2 + 10 = 12, and likewise 22 and 32. A fourth coordinate
  // of 0 cancels the translation and leaves 2, 2, 2.
  RValue t = Call("matrix_build", {Num(10), Num(20), Num(30), Num(0), Num(0), Num(0), Num(2), Num(2), Num(2)});
  EXPECT_EQ(Reals(Call("matrix_transform_vertex", {t, Num(1), Num(1), Num(1)})), (std::vector<double>{12, 22, 32}));
  EXPECT_EQ(Reals(Call("matrix_transform_vertex", {t, Num(1), Num(1), Num(1), Num(0)})),
            (std::vector<double>{2, 2, 2, 0}));
  RaisedCapture raised;
  RValue three = Array16({0, 0, 0});
  // Undef holds the place of the optional w so that the result array can be the sixth argument.
  // Even then the array must have 4 elements.
  Call("matrix_transform_vertex", {t, Num(1), Num(1), Num(1), Undef(), three});
  EXPECT_EQ(raised.messages.back(), "matrix_transform_vertex::Illegal result matrix, expecting an array with 4 elements");
}

TEST_F(MatrixBuiltinsTest, StackPushesMultipliesPopsAndFills) {
  EXPECT_EQ(Call("matrix_stack_is_empty", {}).real, 1.0);
  RValue t = Call("matrix_build", {Num(5), Num(0), Num(0), Num(0), Num(0), Num(0), Num(1), Num(1), Num(1)});
  Call("matrix_stack_push", {t});
  // A push multiplies its matrix with the current top, so two shifts of 5 give 10 in element 12,
  // the x translation.
  Call("matrix_stack_push", {t});
  std::vector<double> top = Reals(Call("matrix_stack_top", {}));
  EXPECT_EQ(top[12], 10);  // translations compose
  Call("matrix_stack_pop", {});
  Call("matrix_stack_pop", {});
  Call("matrix_stack_pop", {});  // at the base: entry 0 becomes the identity
  EXPECT_EQ(Reals(Call("matrix_stack_top", {})), kIdentity);
  RaisedCapture raised;
  // The stack is back at its base here, so fifty pushes fit above entry 0 and the next one must be
  // refused.
  for (int i = 0; i < 50; i++) Call("matrix_stack_push", {});
  EXPECT_TRUE(raised.messages.empty());
  Call("matrix_stack_push", {});
  ASSERT_EQ(raised.messages.size(), 1u);
  EXPECT_EQ(raised.messages[0], "matrix_stack_push() - stack is full");
  Call("matrix_stack_clear", {});
  EXPECT_EQ(Call("matrix_stack_is_empty", {}).real, 1.0);
}
