// Vertex formats built through their built-ins: layout, ids, limits, errors.
#include "gfx/vertex_format.h"

#include <gtest/gtest.h>

#include "core/function_table.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "support/test_values.h"

using namespace testvalues;

namespace {

// Runs the vertex format built-ins by name and checks the formats they leave behind. A format is
// made by a begin, some adds and an end, and the end returns a reference whose low 32 bits are the
// id that VertexFormat_Find takes. The begun format is state shared between calls, so every test
// closes what it opened. SetUp empties and refills the function table, because Call finds each
// routine there.
class VertexFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Function_FreeTable();
    VertexFormat_RegisterBuiltins();
  }
  void TearDown() override { Function_FreeTable(); }
  static RValue Call(const char* name, std::vector<RValue> args = {}) {
    int32_t id = -1;
    EXPECT_TRUE(Function_Find(name, &id)) << name;
    RValue result{};
    // Set before the call, so a routine that writes no result yields undefined.
    result.kind = kValueUndefined;
    // A failed lookup leaves id at -1; the guard keeps it from indexing the table after the
    // failure is recorded.
    if (id >= 0) g_BuiltinFunctions[id].routine(result, nullptr, nullptr, int32_t(args.size()), args.data());
    return result;
  }
};

}  // namespace

TEST_F(VertexFormatTest, PositionColourTexcoordLayout) {
  EXPECT_EQ(Call("vertex_format_begin").real, -1.0);
  Call("vertex_format_add_position");
  Call("vertex_format_add_colour");
  Call("vertex_format_add_texcoord");
  RValue ref = Call("vertex_format_end");
  ASSERT_EQ(ref.kind, kValueRef);
  EXPECT_EQ(uint32_t(ref.i64 >> 32), uint32_t(kRefVertexFormat));
  VertexFormat* f = VertexFormat_Find(int32_t(uint32_t(ref.i64)));
  ASSERT_NE(f, nullptr);
  // Position takes 8 bytes, colour 4 and texcoord 8, so the offsets are 0, 8 and 12 and the stride
  // is 20.
  EXPECT_EQ(f->stride, 20u);
  EXPECT_EQ(f->elements[1].offset, 8u);
  EXPECT_EQ(f->elements[2].offset, 12u);
  EXPECT_EQ(f->elementBits, 7u);
  EXPECT_EQ(f->usageMask, 0x16u);
  EXPECT_EQ(f->elementDescs[2].semantic, "TEXCOORD");

  // Ids count up and are never reused; equal layouts compare equal.
  Call("vertex_format_begin");
  Call("vertex_format_add_position");
  Call("vertex_format_add_colour");
  Call("vertex_format_add_texcoord");
  RValue second = Call("vertex_format_end");
  EXPECT_EQ(uint32_t(second.i64), uint32_t(ref.i64) + 1);
  EXPECT_TRUE(VertexFormat_Equals(f, VertexFormat_Find(int32_t(uint32_t(second.i64)))));
  Call("vertex_format_delete", {ref});
  EXPECT_EQ(Call("vertex_format_exists", {ref}).real, 0.0);
}

TEST_F(VertexFormatTest, CustomBlendUsagesBecomeTexcoordsWithRisingIndexes) {
  Call("vertex_format_begin");
  Call("vertex_format_add_custom", {Num(2), Num(5)});
  Call("vertex_format_add_custom", {Num(2), Num(6)});
  RValue ref = Call("vertex_format_end");
  VertexFormat* f = VertexFormat_Find(int32_t(uint32_t(ref.i64)));
  ASSERT_NE(f, nullptr);
  // Usages 5 and 6 are told apart only by semantic index, 0 and then 1.
  EXPECT_EQ(f->elements[0].usage, 4u);
  EXPECT_EQ(f->elementDescs[0].semanticIndex, 0u);
  EXPECT_EQ(f->elementDescs[1].semanticIndex, 1u);
}

TEST_F(VertexFormatTest, LimitsAndErrors) {
  RaisedCapture raised;
  Call("vertex_format_end");
  Call("vertex_format_add_normal");
  Call("vertex_format_begin");
  // The refused begin leaves the first format open, so the adds below still go into it.
  Call("vertex_format_begin");
  for (int i = 0; i < 32; i++) Call("vertex_format_add_normal");
  Call("vertex_format_add_normal");
  // The format is already full here, yet the messages are about type and usage: those are checked
  // before the element limit.
  Call("vertex_format_add_custom", {Num(9), Num(1)});
  Call("vertex_format_add_custom", {Num(1), Num(15)});
  ASSERT_EQ(raised.messages.size(), 6u);
  EXPECT_EQ(raised.messages[0], "vertex_format_end(): Can't end format, you haven't started one yet.");
  EXPECT_EQ(raised.messages[1], "vertex_format_add_normal(): haven't started a new format.");
  EXPECT_EQ(raised.messages[2], "vertex_format_begin(): Can't start a new format, still creating another one.");
  EXPECT_EQ(raised.messages[3], "vertex_format_add_normal(): Too many elements");
  EXPECT_EQ(raised.messages[4], "vertex_format_add_custom(): illegal types");
  EXPECT_EQ(raised.messages[5], "vertex_format_add_custom(): illegal usage");
  RValue ref = Call("vertex_format_end");
  EXPECT_EQ(VertexFormat_Find(int32_t(uint32_t(ref.i64)))->elements.size(), 32u);
}
