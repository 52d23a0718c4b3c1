// Script vertex buffers through their built-ins: the builder protocol and its
// errors, the unchecked writers, submission ranges and splits, frozen draws
// against copied ones, fills and updates from binary and vertex buffers.
#include "gfx/vertex_buffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "core/function_table.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "corelib/buffer.h"
#include "corelib/buffer_table.h"
#include "gfx/clear.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/present.h"
#include "gfx/readback.h"
#include "gfx/vertex_batch.h"
#include "gfx/vertex_format.h"
#include "runner/release_mode.h"
#include "support/capture_console.h"
#include "support/test_values.h"

using namespace testvalues;

namespace {

// What the batcher handed over since the last reset. Tests assign `{}` between steps, so the
// figures of one step don't run into the next.
struct Observed {
  int batches = 0;
  int64_t vertices = 0;
  std::vector<uint8_t> bytes;
};
// The observer is a plain function without a context argument, so it finds the running test's
// record through this pointer. Null makes Observe return at once.
Observed* g_observed = nullptr;

// Runs for a batch as the batcher hands it on. The stride comes from looking up the format: 40
// vertices of a 12-byte format append 480 bytes. If the format is not found the vertices still
// count but no bytes are kept, so `bytes` can then be shorter than `vertices` suggests.
void Observe(int32_t, uint32_t format, const uint8_t* v, int32_t count) {
  if (!g_observed) return;
  VertexFormat* f = VertexFormat_Find(int32_t(format));
  g_observed->batches++;
  g_observed->vertices += count;
  if (f) g_observed->bytes.insert(g_observed->bytes.end(), v, v + size_t(count) * f->stride);
}

// Gives a test a newly filled function table, captured consoles and a batch observer, and undoes
// all of that afterwards. The state is global, so whatever SetUp replaces, TearDown has to put
// back.
class VertexBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table is emptied first, so lookups by name find just the three groups registered next.
    Function_FreeTable();
    Buffer_RegisterBuiltins();
    VertexFormat_RegisterBuiltins();
    VertexBuffer_RegisterBuiltins();
    // Saved before being replaced: the captures are members and die with the fixture, so leaving
    // their addresses in the globals would leave them dangling.
    savedDebug = g_pDebugConsole;
    savedRelease = g_pReleaseConsole;
    g_pDebugConsole = &debug;
    g_pReleaseConsole = &release;
    g_observed = &observed;
    VertexBuilder_SetObserver(Observe);
  }
  void TearDown() override {
    // Flushed while the observer and its record are still in place, so batches left waiting by
    // this test end here instead of being counted by the next one.
    VertexBuilder_Flush();
    VertexBuilder_SetObserver(nullptr);
    g_observed = nullptr;
    // Covers a test that ends with the mode still on. The mode goes off before its pairs are
    // cleared, because the pairs belong to the switch.
    if (Runner_IsReleaseMode()) Runner_SetReleaseMode(false);
    ReleaseMode_ClearPairs();
    VertexBuffer_DeleteAll();
    Buffer_FreeAll();
    g_pDebugConsole = savedDebug;
    g_pReleaseConsole = savedRelease;
    Function_FreeTable();
  }

  static RValue Call(const char* name, std::vector<RValue> args = {}) {
    // The id stays -1 for an unknown name. The expectation then fails, but the call is skipped
    // rather than indexing the table with -1, and the caller gets an undefined value.
    int32_t id = -1;
    EXPECT_TRUE(Function_Find(name, &id)) << name;
    RValue result{};
    result.kind = kValueUndefined;
    // The routine is called straight from the table, as a script call by name would reach it after
    // lookup. `args` is a copy that lives until the routine returns.
    if (id >= 0) g_BuiltinFunctions[id].routine(result, nullptr, nullptr, int32_t(args.size()), args.data());
    return result;
  }
  // Puts the reference kind in the high 32 bits and the index in the low 32. The uint32_t cast
  // matters for negative indexes: VB(-5) has the low word 0xFFFFFFFB and the kind intact, where
  // plain sign extension would overwrite it. The index need not exist, which the error tests use.
  static RValue VB(int32_t index) { return Kind(kValueRef, int64_t(uint64_t(kRefVertexBuffer) << 32 | uint32_t(index))); }
  static RValue Buf(int32_t index) { return Kind(kValueRef, int64_t(uint64_t(kRefBuffer) << 32 | uint32_t(index))); }

  // A format from the given adders ("position", "colour", "texcoord", ...).
  static RValue Format(std::initializer_list<const char*> adders) {
    // The order of the adders fixes the byte layout. "position" then "colour" puts two floats at
    // byte 0 and the packed colour at byte 8, for a stride of 12.
    Call("vertex_format_begin");
    for (const char* a : adders) Call((std::string("vertex_format_add_") + a).c_str());
    return Call("vertex_format_end");
  }
  // Takes the index from the low word and ignores the kind, so passing a binary buffer reference
  // would look up an unrelated vertex buffer.
  static VertexBuffer* Get(const RValue& ref) { return VertexBuffer_GetByIndex(int32_t(uint32_t(ref.i64))); }

  // A buffer of `n` position + colour vertices, vertex i at (i, 2i) with colour i.
  RValue Filled(const RValue& format, int n) {
    RValue vb = Call("vertex_create_buffer");
    // Runs the builder from begin to end, so the result can be submitted, frozen or copied
    // straight away. With the 12-byte format, Filled(f, 5) holds 60 bytes and vertex 3 starts at
    // byte 36 with x = 3. The format must hold exactly these two elements, or the vertices would
    // not complete.
    Call("vertex_begin", {vb, format});
    for (int i = 0; i < n; i++) {
      Call("vertex_position", {vb, Num(i), Num(2 * i)});
      Call("vertex_argb", {vb, Num(i)});
    }
    Call("vertex_end", {vb});
    return vb;
  }

  CaptureConsole debug, release;
  tagIConsole* savedDebug = nullptr;
  tagIConsole* savedRelease = nullptr;
  Observed observed;
};

}  // namespace

// Writes one vertex back to front, then reads its raw bytes. The layout must follow the format,
// position at 0, colour at 8, texcoord at 12, whatever the order of the calls.
TEST_F(VertexBufferTest, CheckedWritersPlaceEachElementByTheFormatAndWarnWhenOutOfOrder) {
  RValue f = Format({"position", "colour", "texcoord"});
  RValue vb = Call("vertex_create_buffer");
  Call("vertex_begin", {vb, f});
  // Texcoord first: two earlier elements are missing, two warnings.
  EXPECT_EQ(Call("vertex_texcoord", {vb, Num(0.25), Num(0.5)}).real, 0.0);
  // Colour comes while position is still missing, which gives one more warning. Position has
  // nothing ahead of it, so it completes the vertex silently.
  Call("vertex_colour", {vb, Num(0x102030), Num(0.5)});
  Call("vertex_position", {vb, Num(3), Num(4)});
  EXPECT_EQ(release.lines.size(), 3u);  // two for texcoord, one for colour
  EXPECT_NE(release.lines[0].find("warning - vertex_texcoord - vertex buffer is being filled out of order"),
            std::string::npos);
  EXPECT_NE(release.lines[2].find("vertex_colour"), std::string::npos);
  Call("vertex_end", {vb});
  VertexBuffer* b = Get(vb);
  ASSERT_NE(b, nullptr);
  // The vertex counts once its last missing element arrives: 8 + 4 + 8 = 20 bytes.
  EXPECT_EQ(b->vertexCount, 1);
  EXPECT_EQ(b->length, 20u);
  float xy[2], uv[2];
  uint32_t colour;
  std::memcpy(xy, b->data, 8);
  std::memcpy(&colour, b->data + 8, 4);
  std::memcpy(uv, b->data + 12, 8);
  EXPECT_EQ(xy[0], 3.0f);
  EXPECT_EQ(xy[1], 4.0f);
  EXPECT_EQ(colour, 0x7F102030u);  // 0.5 x 255 = 127.5, truncated
  EXPECT_EQ(uv[1], 0.5f);
  EXPECT_EQ(Call("vertex_get_number", {vb}).real, 1.0);

  // Any-usage writers by type: two float2 elements take float2 writes in turn.
  RValue f2 = Format({"position", "texcoord"});
  // Beginning again on a finished buffer starts its contents over, with a new format if given.
  // That is why the count below is 1 and not 2, and `b` still points at the same record.
  Call("vertex_begin", {vb, f2});
  Call("vertex_float2", {vb, Num(1), Num(2)});
  Call("vertex_float2", {vb, Num(5), Num(6)});
  Call("vertex_end", {vb});
  // Position took the first float2 at byte 0, so the second write lands in the texcoord at byte 8.
  std::memcpy(uv, b->data + 8, 8);
  EXPECT_EQ(uv[0], 5.0f);
  EXPECT_EQ(b->vertexCount, 1);
}

TEST_F(VertexBufferTest, PackedColourTruncatesAndClampsAlpha) {
  // Alpha is multiplied by 255 and cut, not rounded: 0.999 gives 254.745 and so 254. Values
  // outside 0 to 1 are clamped, and NaN becomes 0. The 0xAB in the colour's own top byte must be
  // replaced by the alpha, not merged with it.
  const struct {
    double alpha;
    uint32_t byte;
  } rows[] = {{0.5, 127}, {1.0, 255}, {2.0, 255}, {-0.5, 0}, {0.999, 254}, {std::nan(""), 0}};
  for (const auto& r : rows)
    EXPECT_EQ(VertexBuffer_PackColour(int32_t(0xAB123456), r.alpha), r.byte << 24 | 0x123456u) << r.alpha;
}

TEST_F(VertexBufferTest, BuilderErrorsLeaveTheBufferAsItWas) {
  // Collects the raised messages in order and lets the test go on after a refusal. The expected
  // list therefore follows the failing calls below one by one.
  RaisedCapture raised;
  RValue f = Format({"position", "colour"});
  RValue vb = Call("vertex_create_buffer");
  Call("vertex_position", {vb, Num(1), Num(1)});
  Call("vertex_begin", {vb, f});
  // This write is accepted and leaves the vertex half done, with position present and colour
  // missing. The repeated position, the early end and the submit further down are refused because
  // of it.
  Call("vertex_position", {vb, Num(1), Num(1)});
  Call("vertex_position", {vb, Num(1), Num(1)});
  Call("vertex_normal", {vb, Num(0), Num(0), Num(1)});
  // One coordinate short. The count is refused before anything is stored.
  Call("vertex_position", {vb, Num(1)});
  Call("vertex_end", {vb});
  Call("vertex_position", {VB(99), Num(1), Num(1)});
  // A format id that doesn't exist must not restart the buffer: the mask check at the end still
  // finds the earlier position.
  Call("vertex_begin", {vb, Kind(kValueRef, int64_t(uint64_t(kRefVertexFormat) << 32 | 12345))});
  Call("vertex_submit", {vb, Num(4), Num(-1)});
  const std::vector<std::string> expected = {
      "VERTEX BUILDER: Must use vertex_begin() before writing to buffer",
      "VERTEX BUILDER: element already written, must write the whole vertex first\n\n",
      "VERTEX BUILDER: Vertex format does not contain selected type.\n\n",
      "VERTEX BUILDER: Illegal argument count",
      "Must finish writing vertex before end.",
      "VERTEX BUILDER: Illegal vertex buffer specified.",
      "Illegal vertex format specified",
      "vertex_submit: Must finish with vertex_end() before submitting.",
  };
  EXPECT_EQ(raised.messages, expected);
  // Still building the half-written vertex: finishing it completes it.
  VertexBuffer* b = Get(vb);
  // Bit 0 stands for the format's first element, so 1 means position written and colour still due.
  EXPECT_EQ(b->writtenMask, 1);
  Call("vertex_argb", {vb, Num(1)});
  Call("vertex_end", {vb});
  EXPECT_EQ(b->vertexCount, 1);
}

TEST_F(VertexBufferTest, CapacityGrowsByHalfPlusAVertexAndIsWhatTheSizeReports) {
  RValue f = Format({"position", "colour"});
  // A request for 10 bytes is raised to the 256-byte minimum.
  RValue vb = Call("vertex_create_buffer_ext", {Num(10)});
  EXPECT_EQ(Call("vertex_get_buffer_size", {vb}).real, 256.0);
  Call("vertex_begin", {vb, f});
  for (int i = 0; i < 22; i++) {  // 21 vertices fill 252 bytes; the 22nd grows
    Call("vertex_position", {vb, Num(i), Num(i)});
    Call("vertex_argb", {vb, Num(i)});
  }
  Call("vertex_end", {vb});
  // Old capacity, plus half of it, plus one stride: 256 + 128 + 12 = 396, though 22 vertices need
  // just 264. The size built-in reports this capacity, not the bytes in use.
  EXPECT_EQ(Call("vertex_get_buffer_size", {vb}).real, 256.0 + 128.0 + 12.0);
  EXPECT_EQ(Call("vertex_get_number", {vb}).real, 22.0);
  // Vertex 21 starts at byte 252 and would cross the old end at 256, so it shows that the write
  // went into the grown block.
  float x;
  std::memcpy(&x, Get(vb)->data + 21 * 12, 4);
  EXPECT_EQ(x, 21.0f);
}

TEST_F(VertexBufferTest, SubmitRangesAndSplitsGoThroughTheBatcher) {
  RaisedCapture raised;
  RValue f = Format({"position", "colour"});
  RValue vb = Filled(f, 50);
  // Arguments after the texture are first vertex and count. Starting at 10 of 50 leaves 40, so the
  // count of 100 is cut to 40.
  Call("vertex_submit_ext", {vb, Num(4), Num(-1), Num(10), Num(100)});
  // Submitted vertices wait in the batcher, and the observer sees them on a flush. Reading
  // `observed` without one would miss them.
  VertexBuilder_Flush();
  EXPECT_EQ(observed.vertices, 40);
  float x;
  std::memcpy(&x, observed.bytes.data(), 4);
  EXPECT_EQ(x, 10.0f);
  // Past the end, or an empty range: nothing.
  observed = {};
  Call("vertex_submit_ext", {vb, Num(4), Num(-1), Num(50), Num(-1)});
  Call("vertex_submit_ext", {vb, Num(4), Num(-1), Num(70), Num(3)});
  // 9.2e18 is close to the int64 limit of about 9.22e18, so adding offset and count would
  // overflow. The next call starts at the last vertex with the same huge count and must be cut to
  // 1, the single vertex expected from these four calls.
  Call("vertex_submit_ext", {vb, Num(4), Num(-1), Num(9.2e18), Num(9.2e18)});
  Call("vertex_submit_ext", {vb, Num(4), Num(-1), Num(49), Num(9.2e18)});
  VertexBuilder_Flush();
  EXPECT_EQ(observed.vertices, 1);
  observed = {};
  // A second flush hands over nothing, so flushed batches are not repeated.
  VertexBuilder_Flush();
  EXPECT_EQ(observed.vertices, 0);
  // Three separate refusals: a negative offset, an unknown primitive type and a texture id that
  // doesn't exist. A count of -1 means the rest of the buffer, but an offset of -1 has no such
  // meaning.
  Call("vertex_submit_ext", {vb, Num(4), Num(-1), Num(-1), Num(3)});
  Call("vertex_submit", {vb, Num(7), Num(-1)});
  Call("vertex_submit", {vb, Num(4), Num(12345)});
  EXPECT_EQ(raised.messages, (std::vector<std::string>{"vertex_submit_ext: offset cannot be a negative number!",
                                                       "vertex_submit: Primitive type error.",
                                                       "vertex_submit: trying to use a texture that does not exist"}));

  // 20000 vertices of 24 bytes go in two pieces of 16383 and 3617, in order.
  RValue f24 = Format({"position_3d", "colour", "texcoord"});
  RValue big = Call("vertex_create_buffer");
  Call("vertex_begin", {big, f24});
  for (int i = 0; i < 20000; i++) {
    Call("vertex_position_3d", {big, Num(i), Num(0), Num(0)});
    Call("vertex_argb", {big, Num(0xFFFFFFFF)});
    Call("vertex_texcoord", {big, Num(0), Num(0)});
  }
  Call("vertex_end", {big});
  observed = {};
  // Empties the batcher before the counter is read, so the difference in allocCalls comes from
  // this submit alone.
  VertexBuilder_Flush();
  int before = VertexBuilder_Stats().allocCalls;
  Call("vertex_submit", {big, Num(PR_TRIANGLELIST), Num(-1)});
  // One allocation per piece. 16383 is 5461 x 3, so the cut falls between two triangles and none
  // is torn apart.
  EXPECT_EQ(VertexBuilder_Stats().allocCalls - before, 2);
  VertexBuilder_Flush();
  ASSERT_EQ(observed.vertices, 20000);
  // Vertex 16383 is the first of the second piece. Its x equals its index, so this catches a gap
  // or an overlap at the joint.
  std::memcpy(&x, observed.bytes.data() + 16383 * 24, 4);
  EXPECT_EQ(x, 16383.0f);
  EXPECT_EQ(std::memcmp(observed.bytes.data(), Get(big)->data, 20000 * 24), 0);
  // A strip cannot be cut: the size message and nothing drawn.
  observed = {};
  // Vertices of a strip also serve the triangles after them, so cutting it would lose the
  // triangles across the joint. It is turned down before any allocation, and the notice goes to
  // the debug console.
  before = VertexBuilder_Stats().allocCalls;
  Call("vertex_submit", {big, Num(PR_TRIANGLESTRIP), Num(-1)});
  VertexBuilder_Flush();
  EXPECT_EQ(VertexBuilder_Stats().allocCalls, before);
  EXPECT_EQ(observed.vertices, 0);
  EXPECT_TRUE(debug.Has("vertex_submit()::size exceeds maximum allowable size\n"));
}

TEST_F(VertexBufferTest, FixedFunctionNeedsPositionAndColour) {
  RaisedCapture raised;
  // This format lacks a colour. The vertex still builds and ends normally, and the refusal comes
  // at the submit.
  RValue f = Format({"position", "texcoord"});
  RValue vb = Call("vertex_create_buffer");
  Call("vertex_begin", {vb, f});
  Call("vertex_position", {vb, Num(0), Num(0)});
  Call("vertex_texcoord", {vb, Num(0), Num(0)});
  Call("vertex_end", {vb});
  Call("vertex_submit", {vb, Num(1), Num(-1)});
  // An assertion, because the next line indexes the first message.
  ASSERT_EQ(raised.messages.size(), 1u);
  EXPECT_NE(raised.messages[0].find("not supported by fixed function emulation"), std::string::npos);
}

TEST_F(VertexBufferTest, FreezingEndsBuildingAndFrozenBuffersOnlyDraw) {
  RaisedCapture raised;
  RValue f = Format({"position", "colour"});
  RValue vb = Filled(f, 6);
  // Reopens the finished buffer, so the freeze that follows meets an open builder. It returns -1
  // and leaves the builder open, which lets vertex_end succeed.
  Call("vertex_begin", {vb, f});
  EXPECT_EQ(Call("vertex_freeze", {vb}).real, -1.0);  // still building
  Call("vertex_end", {vb});
  vb = Filled(f, 6);
  // Success returns 0. The freeze drops the readable copy in `data` but keeps the vertex count, so
  // code that reads `data` has to check for a frozen buffer first.
  EXPECT_EQ(Call("vertex_freeze", {vb}).real, 0.0);
  EXPECT_EQ(Get(vb)->data, nullptr);
  EXPECT_EQ(Call("vertex_get_number", {vb}).real, 6.0);
  // Four refusals on a frozen buffer: freezing again, beginning, drawing as a fan and updating.
  // The fan is refused for its primitive type, not because frozen buffers can't be drawn.
  Call("vertex_freeze", {vb});
  Call("vertex_begin", {vb, f});
  Call("vertex_submit", {vb, Num(PR_TRIANGLEFAN), Num(-1)});
  Call("vertex_update_buffer_from_vertex", {vb, Num(0), Filled(f, 3)});
  // A buffer never begun freezes empty and cannot be submitted.
  RValue empty = Call("vertex_create_buffer");
  EXPECT_EQ(Call("vertex_freeze", {empty}).real, 0.0);
  Call("vertex_submit", {empty, Num(4), Num(-1)});
  const std::vector<std::string> expected = {
      "vertex_freeze: must end the vertex builder first",
      "vertex_freeze: Illegal vertex buffer specified.",
      "Illegal vertex buffer specified",
      "vertex_submit: Primitive type error.",
      "vertex_update_buffer_from_vertex: destination vertex buffer cannot be frozen",
      "vertex_submit: Must finish with vertex_end() before submitting.",
  };
  EXPECT_EQ(raised.messages, expected);
  // The delete returns -1 even though it worked, as the next line shows. Don't read this value as
  // a failure.
  EXPECT_EQ(Call("vertex_delete_buffer", {vb}).real, -1.0);
  EXPECT_FALSE(Call("vertex_buffer_exists", {vb}).real != 0);
  // The freed slot is taken again first.
  EXPECT_EQ(uint32_t(Call("vertex_create_buffer").i64), uint32_t(vb.i64));
}

// A device buffer's byte size is count x stride in 32 bits: counts whose bytes
// do not fit are refused through the device failure report, never wrapped into
// a small or negative capacity.
TEST_F(VertexBufferTest, DeviceBufferRefusesCountsWhoseBytesOverflow) {
  // No device exists here, so even an accepted size leaves `buffer` null. What is under test is
  // the size check and the capacity it records.
  ASSERT_EQ(GR_D3D_Device, nullptr);
  struct Case {
    uint32_t stride;  // a plain format value is its own stride
    int32_t count;
    bool made;
  };
  // INT32_MAX / 36 is 59652323, and times 36 that is 2147483628, just under the limit of
  // 2147483647. One more vertex makes 2147483664 and no longer fits. A count of 0 is accepted with
  // capacity 0, while -1 is refused.
  const Case cases[] = {
      {36, INT32_MAX / 36, true},        // the largest that fits
      {36, INT32_MAX / 36 + 1, false},   // one vertex more
      {32, 0x8000001, false},            // wraps to exactly 32 bytes
      {16, INT32_MAX, false},
      {24, -1, false},
      {24, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stride << " x " << c.count);
    release.lines.clear();
    VertexBufferM rec;
    // A marker value. A refusal must write 0 over it, so a capacity left untouched would show up
    // as 99.
    rec.capacity = 99;
    EXPECT_EQ(GR_VertexBuffer_Create(&rec, c.stride, c.count, 0), c.made);
    EXPECT_EQ(rec.buffer, nullptr);
    if (c.made) {
      // Multiplied in 64 bits, so the expected value can't wrap the way the tested one might.
      EXPECT_EQ(rec.capacity, int64_t(c.count) * c.stride);
      EXPECT_TRUE(release.lines.empty());
    } else {
      EXPECT_EQ(rec.capacity, 0);
      EXPECT_TRUE(release.Has("Call: GR_D3D_Device->CreateBuffer")) << testing::PrintToString(release.lines);
    }
  }
}

TEST_F(VertexBufferTest, UncheckedWritersAppendInCallOrderAndIgnoreBadBuffers) {
  RaisedCapture raised;
  // The pairs must be registered before the mode is switched on, since they are what the switch
  // exchanges.
  VertexBuffer_AddReleaseModePairs();
  RValue f = Format({"position", "colour"});
  RValue vb = Call("vertex_create_buffer_ext", {Num(1)});
  // The frozen and idle buffers are prepared while the checked built-ins are still active. After
  // the switch the same names lead to the unchecked writers.
  RValue frozen = Filled(f, 3);
  Call("vertex_freeze", {frozen});
  RValue idle = Filled(f, 2);
  Runner_SetReleaseMode(true);
  Call("vertex_begin", {vb, f});
  // Colour first lands first: no format search in this mode.
  Call("vertex_argb", {vb, Num(0xAABBCCDD)});
  Call("vertex_position", {vb, Num(7), Num(8)});
  // Together with the vertices before and after, this makes 102 x 12 = 1224 bytes. A buffer asked
  // for with 1 byte has to grow on the way, so the unchecked writers must still make room.
  for (int i = 0; i < 100; i++) {
    Call("vertex_position", {vb, Num(i), Num(i)});
    Call("vertex_colour", {vb, Num(0xFF), Num(1)});
  }
  // The direct functions take a bare index instead of script values, and append to the same buffer
  // as the built-ins did.
  VertexBuffer_Float2Direct(int32_t(vb.i64), 1, 2);
  VertexBuffer_ColourDirect(int32_t(vb.i64), 0xFF, 0.5f);
  VertexBuffer_EndDirect(int32_t(vb.i64));
  VertexBuffer* b = Get(vb);
  EXPECT_EQ(b->vertexCount, 102);
  EXPECT_EQ(b->length, 102u * 12);
  uint32_t word;
  std::memcpy(&word, b->data, 4);
  EXPECT_EQ(word, 0xAABBCCDDu);
  // The last vertex starts at 101 x 12 = 1212 and its colour lies 8 bytes in. Alpha 0.5 is cut to
  // 0x7F here too.
  std::memcpy(&word, b->data + 101 * 12 + 8, 4);
  EXPECT_EQ(word, 0x7F0000FFu);

  // Missing, deleted, frozen and idle buffers take nothing, and a float4 into a
  // format narrower than it stays inside the block.
  RValue gone = Filled(f, 1);
  Call("vertex_delete_buffer", {gone});
  // An index below the table, one above it, a deleted slot, a frozen buffer and one whose builder
  // has ended. The last three have indexes inside the table and are passed over without a message.
  for (const RValue& bad : {VB(-5), VB(4096), gone, frozen, idle}) {
    Call("vertex_float4", {bad, Num(1), Num(2), Num(3), Num(4)});
    VertexBuffer_ArgbDirect(int32_t(bad.i64), 1);
    VertexBuffer_Float3Direct(int32_t(bad.i64), 1, 2, 3);
    Call("vertex_submit", {bad, Num(PR_TRIANGLEFAN), Num(-1)});
  }
  // The idle buffer keeps its 2 vertices and 24 bytes, so a write after the end changes nothing.
  EXPECT_EQ(Get(idle)->vertexCount, 2);
  EXPECT_EQ(Get(idle)->length, 24u);
  RValue one = Format({"colour"});
  RValue narrow = Call("vertex_create_buffer_ext", {Num(1)});
  VertexBuffer_BeginDirect(int32_t(narrow.i64), int32_t(uint32_t(one.i64)));
  Call("vertex_float4", {narrow, Num(1), Num(2), Num(3), Num(4)});
  // The format's stride is 4 bytes but a float4 writes 16. Making room for just one stride would
  // not be enough, so the capacity has to cover the write itself.
  EXPECT_EQ(Get(narrow)->length, 16u);
  EXPECT_GE(Get(narrow)->capacity, 16u);

  // Only the two indexes outside the table were told of, by the submit.
  EXPECT_EQ(raised.messages, std::vector<std::string>(2, "Vertex Submit being passed an invalid buffer index"));
  // The switch back restores the checks.
  Runner_SetReleaseMode(false);
  // Cleared so the count below belongs to the checked writer alone. The same index 4096 was passed
  // over by the unchecked one.
  raised.messages.clear();
  Call("vertex_position", {VB(4096), Num(1), Num(1)});
  EXPECT_EQ(raised.messages.size(), 1u);
}

TEST_F(VertexBufferTest, FillsAndUpdatesFromBinaryBuffers) {
  RaisedCapture raised;
  RValue f = Format({"position", "colour"});  // stride 12
  // The buffer is 64 bytes long but just 36 get written, with byte i holding i. A copied byte thus
  // tells which source offset it came from.
  int32_t bin = Buffer_Create(64, buffer_grow, 1);
  IBuffer* b = Buffer_Get(bin);
  for (int i = 0; i < 36; i++) {
    RValue v = Num(i);
    b->Write(buffer_u8, &v);
  }
  RValue whole = Call("vertex_create_buffer_from_buffer", {Buf(bin), f});
  // 36 used bytes / 12 = 3 vertices. Going by the full 64 bytes would have given 5.
  EXPECT_EQ(Call("vertex_get_number", {whole}).real, 3.0);
  EXPECT_EQ(Get(whole)->data[35], 35);
  // The source offset is in bytes and the count in vertices: 2 vertices from byte 12 take bytes 12
  // to 35.
  RValue part = Call("vertex_create_buffer_from_buffer_ext", {Buf(bin), f, Num(12), Num(2)});
  EXPECT_EQ(Call("vertex_get_number", {part}).real, 2.0);
  EXPECT_EQ(Get(part)->data[0], 12);
  // A negative count with an offset copies nothing.
  RValue none = Call("vertex_create_buffer_from_buffer_ext", {Buf(bin), f, Num(4), Num(-3)});
  EXPECT_EQ(Call("vertex_get_number", {none}).real, 0.0);
  // A count whose size passes any buffer is refused, not wrapped.
  RValue huge = Call("vertex_create_buffer_from_buffer_ext", {Buf(bin), f, Num(0), Num(1.6e18)});
  // 1.6e18 x 12 is 1.92e19, more than 64 bits can hold. The refusal returns a reference whose
  // index is -1.
  EXPECT_EQ(int32_t(uint32_t(huge.i64)), -1);
  ASSERT_EQ(raised.messages.size(), 1u);
  EXPECT_EQ(raised.messages[0], "vertex_create_buffer_from_buffer_ext: could not create vertex buffer");
  raised.messages.clear();

  // Destination offsets must fall on a whole component of an element.
  Call("vertex_update_buffer_from_buffer", {part, Num(2), Buf(bin)});
  // Offset 12 is fine, being the start of vertex 1. The 6 bytes would stop halfway through its y,
  // so here the size is refused.
  Call("vertex_update_buffer_from_buffer", {part, Num(12), Buf(bin), Num(0), Num(6)});
  Call("vertex_update_buffer_from_buffer", {part, Num(-1), Buf(bin)});
  Call("vertex_update_buffer_from_buffer", {part, Num(0), Buf(bin), Num(-1)});
  EXPECT_EQ(raised.messages,
            (std::vector<std::string>{
                "vertex_update_buffer_from_buffer: destination offset must be aligned to a vertex element",
                "vertex_update_buffer_from_buffer: destination size must be aligned to a vertex element",
                "vertex_update_buffer_from_buffer: destination offset must be a positive number",
                "vertex_update_buffer_from_buffer: source offset must be a positive number"}));
  // 12 bytes at vertex 3 grow the buffer to four vertices; a source offset
  // past the used bytes copies nothing.
  Call("vertex_update_buffer_from_buffer", {part, Num(36), Buf(bin), Num(24), Num(12)});
  // The update ends at byte 36 + 12 = 48, which is 4 vertices of 12 bytes. Bytes 24 to 35 lie
  // between the old end and the new data and must read as zero.
  EXPECT_EQ(Call("vertex_get_number", {part}).real, 4.0);
  EXPECT_EQ(Get(part)->data[36], 24);
  EXPECT_EQ(Get(part)->data[24], 0);
  // Only 36 source bytes are in use, so offset 500 has nothing to give. That is no error: the
  // first byte stays 12 and no fifth message appears.
  Call("vertex_update_buffer_from_buffer", {part, Num(0), Buf(bin), Num(500)});
  EXPECT_EQ(Get(part)->data[0], 12);
  EXPECT_EQ(raised.messages.size(), 4u);
}

TEST_F(VertexBufferTest, UpdatesFromAnotherVertexBuffer) {
  RaisedCapture raised;
  RValue f = Format({"position", "colour"});
  RValue other = Format({"position", "texcoord"});
  RValue source = Filled(f, 5);
  RValue dest = Call("vertex_create_buffer");
  // Offsets count vertices here, not bytes as in the binary buffer version. The source has 5
  // vertices, so starting at 3 leaves 2 of the 10 asked for.
  Call("vertex_update_buffer_from_vertex", {dest, Num(2), source, Num(3), Num(10)});
  VertexBuffer* d = Get(dest);
  // The destination was never begun and had no format of its own, so it takes over the source's.
  EXPECT_EQ(d->contentFormatId, uint32_t(f.i64));
  EXPECT_EQ(d->vertexCount, 4);  // vertices 3 and 4 at 2 and 3
  float x;
  // Source vertex 4 went to destination vertex 3, and its x is its source index.
  std::memcpy(&x, d->data + 3 * 12, 4);
  EXPECT_EQ(x, 4.0f);
  // Beyond the source's vertices: nothing.
  Call("vertex_update_buffer_from_vertex", {dest, Num(0), source, Num(9)});
  EXPECT_EQ(d->vertexCount, 4);
  RValue mismatch = Call("vertex_create_buffer");
  // Beginning and filling it gives this buffer a format of its own, which is what the update then
  // compares with the source's.
  Call("vertex_begin", {mismatch, other});
  Call("vertex_position", {mismatch, Num(0), Num(0)});
  Call("vertex_texcoord", {mismatch, Num(0), Num(0)});
  Call("vertex_end", {mismatch});
  Call("vertex_update_buffer_from_vertex", {mismatch, Num(0), source});
  Call("vertex_update_buffer_from_vertex", {source, Num(0), source});
  EXPECT_EQ(raised.messages,
            (std::vector<std::string>{
                "vertex_update_buffer_from_vertex: source and destination vertex buffers must use the same vertex "
                "format",
                "vertex_update_buffer_from_vertex: source and destination cannot be the same vertex buffer"}));
}

// ---------------------------------------------------------------------------
// Drawing on the software device
// ---------------------------------------------------------------------------

namespace {

// Adds a 16 x 16 software device, so results can be compared as pixels.
class VertexBufferDrawTest : public VertexBufferTest {
 protected:
  static constexpr int kW = 16, kH = 16;
  void SetUp() override {
    // The base comes first, so the built-ins and captured consoles are in place when the device
    // starts.
    VertexBufferTest::SetUp();
    GR_D3D_SetPresentSink(&sink);
    GR_D3D_DisplayBlock() = RunnerDisplayBlock{kW, kH};
    GR_D3D_SetResetCountdown(0);
    GR_D3D_SetFrameRateLimit(false, 60);
    // A failed assertion in SetUp keeps the test body from running without a device.
    ASSERT_TRUE(GR_D3D_Init(nullptr, kW, kH, 0));
  }
  void TearDown() override {
    // Buffers are deleted while the device still exists, since a frozen one was made for drawing
    // on it. The base TearDown deletes again and finds none left.
    VertexBuffer_DeleteAll();
    GR_D3D_Shutdown();
    GR_D3D_SetPresentSink(nullptr);
    VertexBufferTest::TearDown();
  }
  // Draws the buffer as a triangle list in a fresh frame and reads it back.
  std::vector<uint8_t> Frame(const RValue& vb, int offset, int count) {
    EXPECT_TRUE(GR_D3D_BeginFrame());
    // Clears to opaque black, so pixels outside the triangles have a colour of 0.
    GR_D3D_Clear(0xFF000000, 1.0f, 0, 7);
    Call("vertex_submit_ext", {vb, Num(PR_TRIANGLELIST), Num(-1), Num(offset), Num(count)});
    EXPECT_TRUE(GR_D3D_EndFrame(true));
    // Read after the frame has ended, when the submitted vertices have been drawn. A missing block
    // becomes an empty vector, which the caller's size check catches.
    auto block = GR_D3D_ReadScreenPixels(0, 0, kW, kH, nullptr);
    return block ? std::vector<uint8_t>(block.get(), block.get() + kW * kH * 4) : std::vector<uint8_t>{};
  }
  // The device is given this address in SetUp and told to forget it in TearDown, so the sink has
  // to live as long as the fixture.
  GpuHeadlessSink sink{""};
};

}  // namespace

TEST_F(VertexBufferDrawTest, FrozenAndCopiedDrawsGiveTheSamePixels) {
  RValue f = Format({"position", "colour"});
  RValue vb = Call("vertex_create_buffer");
  Call("vertex_begin", {vb, f});
  // Two triangles: red on the left half, green over the bottom right.
  const float tri[6][2] = {{0, 0}, {8, 0}, {0, 16}, {16, 16}, {8, 16}, {16, 8}};
  const double colours[2] = {0x0000FF, 0x00FF00};
  for (int i = 0; i < 6; i++) {
    Call("vertex_position", {vb, Num(tri[i][0]), Num(tri[i][1])});
    Call("vertex_colour", {vb, Num(colours[i / 3]), Num(1)});
  }
  Call("vertex_end", {vb});
  // Both reference pictures are taken before the freeze, because it can't be undone and drops the
  // data the copied path reads.
  std::vector<uint8_t> copied = Frame(vb, 0, -1);
  std::vector<uint8_t> secondOnly = Frame(vb, 3, 3);
  Call("vertex_freeze", {vb});
  EXPECT_EQ(Frame(vb, 0, -1), copied);
  EXPECT_EQ(Frame(vb, 3, 3), secondOnly);
  // Two empty read-backs would compare equal above, so this check is what proves there were
  // pixels. It also guards the indexing in `px`.
  ASSERT_EQ(copied.size(), size_t(kW * kH * 4));
  // Joins the first three bytes with the lowest first, so red reads as 0x0000FF like the colours
  // written above. The fourth byte is left out.
  auto px = [&](const std::vector<uint8_t>& b, int x, int y) {
    const uint8_t* p = &b[size_t(y * kW + x) * 4];
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
  };
  EXPECT_EQ(px(copied, 1, 1), 0x0000FFu);
  EXPECT_EQ(px(copied, 15, 15), 0x00FF00u);
  // (14, 2) lies in neither triangle and keeps the clear colour.
  EXPECT_EQ(px(copied, 14, 2), 0u);
  // Starting at vertex 3 skips the red triangle, so the offset counts vertices.
  EXPECT_EQ(px(secondOnly, 1, 1), 0u);
  EXPECT_EQ(px(secondOnly, 15, 15), 0x00FF00u);
}

// ---------------------------------------------------------------------------
// Vertex buffers into binary buffers
// ---------------------------------------------------------------------------

namespace {

using VertexToBufferTest = VertexBufferTest;

// The bytes of a binary buffer reference.
std::vector<uint8_t> Bytes(const RValue& ref) {
  // Goes by m_size, the allocated size, not the bytes in use. A grow buffer can therefore return
  // more than was copied into it.
  const IBuffer* b = Buffer_Get(int32_t(uint32_t(ref.i64)));
  if (b == nullptr) return {};
  return std::vector<uint8_t>(b->m_data, b->m_data + b->m_size);
}

TEST_F(VertexToBufferTest, VerticesCopyOutWholeOrByRange) {
  RValue f = Format({"position", "colour"});
  RValue vb = Filled(f, 5);
  const VertexBuffer* v = Get(vb);
  // A copy of the source bytes, which the results below are cut from: vertex i covers bytes 12i to
  // 12i + 11.
  const std::vector<uint8_t> all(v->data, v->data + v->length);
  ASSERT_EQ(all.size(), 60u);  // 5 vertices of 12 bytes

  RValue whole = Call("buffer_create_from_vertex_buffer", {vb, Num(buffer_fixed), Num(4)});
  EXPECT_EQ(Bytes(whole), all);
  // Start 2, count 100: cut to the 3 vertices there are.
  RValue tail = Call("buffer_create_from_vertex_buffer_ext", {vb, Num(buffer_grow), Num(1), Num(2), Num(100)});
  EXPECT_EQ(Bytes(tail), std::vector<uint8_t>(all.begin() + 24, all.end()));
  EXPECT_EQ(Buffer_Get(int32_t(uint32_t(tail.i64)))->m_kind, buffer_grow);

  // A grow destination grows to take the vertices at its offset; a fixed one
  // keeps its size and takes what fits.
  RValue grow = Call("buffer_create", {Num(4), Num(buffer_grow), Num(1)});
  // Vertices 1 and 2 are source bytes 12 to 35, and they go to offset 4. The 4-byte destination
  // must reach at least 4 + 24 = 28 bytes, and its first 4 stay zero.
  Call("buffer_copy_from_vertex_buffer", {vb, Num(1), Num(2), grow, Num(4)});
  std::vector<uint8_t> expected(4, 0);
  expected.insert(expected.end(), all.begin() + 12, all.begin() + 36);
  const std::vector<uint8_t> grown = Bytes(grow);
  // Growth may leave spare room, so just the first 28 bytes are compared. The assertion keeps that
  // range inside the vector.
  ASSERT_GE(grown.size(), 28u);
  EXPECT_EQ(std::vector<uint8_t>(grown.begin(), grown.begin() + 28), expected);
  RValue fixed = Call("buffer_create", {Num(16), Num(buffer_fixed), Num(1)});
  // 60 bytes are asked for and 16 fit, one vertex and the first 4 bytes of the next. The cut is
  // made by bytes, not whole vertices.
  Call("buffer_copy_from_vertex_buffer", {vb, Num(0), Num(5), fixed, Num(0)});
  EXPECT_EQ(Bytes(fixed), std::vector<uint8_t>(all.begin(), all.begin() + 16));
}

TEST_F(VertexToBufferTest, EachRefusalRaisesItsTextAndMakesNoBuffer) {
  RValue f = Format({"position", "colour"});
  RValue vb = Filled(f, 5);
  RValue frozen = Filled(f, 2);
  // Sets the flag by hand and leaves the data in place, so the refusal has to come from the flag
  // and not from a missing block.
  Get(frozen)->frozen = true;
  RValue empty = Call("vertex_create_buffer");
  RValue dest = Call("buffer_create", {Num(16), Num(buffer_grow), Num(1)});
  const std::string c = "buffer_create_from_vertex_buffer: ", x = "buffer_create_from_vertex_buffer_ext: ",
                    p = "buffer_copy_from_vertex_buffer: ";
  struct Case {
    const char* name;
    std::vector<RValue> args;
    std::string error;
  };
  // The limits worth noting: alignments 0 and 2048 are refused, and start vertex 5 of 5 is one
  // past the last. A count of 100 was cut in the test above, but 0 and negative counts are errors.
  const Case cases[] = {
      {"buffer_create_from_vertex_buffer", {VB(77), Num(0), Num(1)}, c + "Specified vertex buffer doesn't exist."},
      {"buffer_create_from_vertex_buffer", {frozen, Num(0), Num(1)}, c + "Can't create buffer from frozen vertex buffer."},
      {"buffer_create_from_vertex_buffer", {empty, Num(0), Num(1)}, c + "Can't create buffer from empty vertex buffer."},
      {"buffer_create_from_vertex_buffer", {vb, Num(0), Num(0)}, c + "Illegal alignment size"},
      {"buffer_create_from_vertex_buffer", {vb, Num(0), Num(2048)}, c + "Illegal alignment size"},
      {"buffer_create_from_vertex_buffer_ext", {frozen, Num(0), Num(1), Num(0), Num(1)},
       x + "Can't create buffer from frozen vertex buffer."},
      {"buffer_create_from_vertex_buffer_ext", {vb, Num(0), Num(1), Num(0), Num(0)}, x + "Specified number of verts invalid."},
      {"buffer_create_from_vertex_buffer_ext", {vb, Num(0), Num(1), Num(5), Num(1)}, x + "Specified start vertex out of range."},
      {"buffer_create_from_vertex_buffer_ext", {vb, Num(0), Num(1), Num(-1), Num(1)}, x + "Specified start vertex out of range."},
      {"buffer_copy_from_vertex_buffer", {VB(77), Num(0), Num(1), dest, Num(0)}, p + "Illegal Vertex Buffer Index"},
      {"buffer_copy_from_vertex_buffer", {empty, Num(0), Num(1), dest, Num(0)}, p + "Can't copy from empty vertex buffer."},
      {"buffer_copy_from_vertex_buffer", {vb, Num(0), Num(-3), dest, Num(0)}, p + "Specified number of verts invalid."},
      {"buffer_copy_from_vertex_buffer", {vb, Num(0), Num(1), Buf(55), Num(0)}, p + "Illegal Destination Buffer Index"},
  };
  int32_t highest = -1;
  // Counted after `dest` is made, so an equal count at the end means no refused call left a buffer
  // behind.
  const int32_t before = Buffer_CountUsed(&highest, nullptr);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.error);
    RValue result{};
    auto raised = RaisedDuring([&] { result = Call(k.name, k.args); });
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0], k.error);
    // A refused create returns index -1. The copy built-in makes no buffer, so its result is not
    // looked at.
    if (std::string(k.name) != "buffer_copy_from_vertex_buffer") { EXPECT_EQ(int32_t(uint32_t(result.i64)), -1); }
  }
  EXPECT_EQ(Buffer_CountUsed(&highest, nullptr), before);
  // The refused copies must not have touched the destination, which still holds its 16 zero bytes.
  EXPECT_EQ(Bytes(dest), std::vector<uint8_t>(16, 0));
}

}  // namespace
