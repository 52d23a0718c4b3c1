// The buffer table and the synchronous buffer built-ins, called the way the
// call paths call them.
#include "corelib/buffer_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "core/function_table.h"
#include "core/memory_manager.h"
#include "core/ref_kind.h"
#include "corelib/digest.h"
#include "support/capture_console.h"
#include "support/test_values.h"

namespace {

using namespace testvalues;

// The files the hooks serve: the save area and the folder beside the data file.
std::map<std::string, std::string> g_saveArea;
std::map<std::string, std::string> g_bundle;

// Looks a file up by name and hands back a fresh block with a copy of its bytes. An unknown name
// gives null and leaves *size unset, so the size means something only beside a non-null result.
uint8_t* ReadFrom(const std::map<std::string, std::string>& files, const char* name, int64_t* size) {
  auto it = files.find(name);
  if (it == files.end()) return nullptr;
  // The extra byte keeps the request above zero for an empty file, so empty content still comes
  // back as a block and not as a missing file. It is not counted in *size.
  uint8_t* block = static_cast<uint8_t*>(MEM_ALLOC(it->second.size() + 1, true));
  std::memcpy(block, it->second.data(), it->second.size());
  *size = static_cast<int64_t>(it->second.size());
  return block;
}

// Builds hooks that work on the two maps above in place of a disk. The lambdas capture nothing and
// reach the maps as globals, so tests can plant files before a call and inspect them after it.
BufferFileHooks MemoryHooks() {
  BufferFileHooks hooks;
  hooks.writeSaveFile = [](const char* name, const void* data, int64_t length) {
    if (std::strchr(name, '?') != nullptr) return false;  // an unwritable name
    // Assigning by length replaces older content under the same name and keeps zero bytes inside
    // the data.
    g_saveArea[name].assign(static_cast<const char*>(data), static_cast<size_t>(length));
    return true;
  };
  hooks.saveFileExists = [](const char* name) { return g_saveArea.count(name) != 0; };
  hooks.bundleFileExists = [](const char* name) { return g_bundle.count(name) != 0; };
  hooks.readSaveFile = [](const char* name, int64_t* size) { return ReadFrom(g_saveArea, name, size); };
  hooks.readBundleFile = [](const char* name, int64_t* size) { return ReadFrom(g_bundle, name, size); };
  return hooks;
}

// Computes the reference digest straight through the MD5 functions, so a built-in's result can be
// compared with one that used no buffer. The array has one character more than the hex digits, for
// the terminator.
std::string Md5Text(const std::string& text) {
  MD5Context ctx;
  Md5_Init(&ctx);
  Md5_Update(&ctx, text.data(), static_cast<int64_t>(text.size()));
  Md5_Final(&ctx);
  char hex[kMd5HexChars + 1];
  Md5_DigestHex(&ctx, hex);
  return hex;
}

// Gives each test a newly registered function table, no live buffers and empty file maps. The slot
// array of the buffer table survives from test to test, so a test may rely on indices starting at
// 0 but not on the table's length.
class BufferTableTest : public ::testing::Test {
 protected:
  // The function table is emptied before registering, so rows are not added behind those of an
  // earlier test. Old buffers go before the new hooks and maps come in.
  void SetUp() override {
    Function_FreeTable();
    Buffer_RegisterBuiltins();
    Buffer_FreeAll();
    Buffer_SetFileHooks(MemoryHooks());
    g_saveArea.clear();
    g_bundle.clear();
  }
  // Replaces the hooks with empty ones so that nothing run later still reaches the maps. Surface
  // hooks are not reset here: a test that installs them has to clear them itself.
  void TearDown() override {
    Buffer_FreeAll();
    Buffer_SetFileHooks(BufferFileHooks{});
    Function_FreeTable();
  }

  // Runs a built-in by its registered name, as a script call would: it finds the row, makes it the
  // current built-in for the length of the call and passes the argument array. The result starts
  // as undefined, so a routine that sets nothing is seen as returning undefined.
  static RValue Call(const char* name, std::vector<RValue> args) {
    int32_t id = -1;
    EXPECT_TRUE(Function_Find(name, &id)) << name;
    RValue result{};
    result.kind = kValueUndefined;
    // An unknown name has already failed the expectation above. Returning here keeps the table
    // from being indexed with -1.
    if (id < 0) return result;
    // The earlier current built-in is put back after the call, so a call leaves this global as it
    // found it.
    BuiltinFunction* saved = g_pCurrentBuiltin;
    g_pCurrentBuiltin = &g_BuiltinFunctions[id];
    g_BuiltinFunctions[id].routine(result, nullptr, nullptr, static_cast<int32_t>(args.size()), args.data());
    g_pCurrentBuiltin = saved;
    return result;
  }
  static RValue Buf(int32_t index) { return Ref(kRefBuffer, index); }
  // Unpacks a buffer reference: the kind sits in the upper 32 bits, the index in the lower 32. The
  // narrowing cast makes a low word of 0xFFFFFFFF into -1, which is how the failed decodes further
  // down are recognised.
  static int32_t IndexOf(const RValue& ref) {
    EXPECT_EQ(ref.kind, kValueRef);
    EXPECT_EQ(static_cast<int32_t>(ref.i64 >> 32), kRefBuffer);
    return static_cast<int32_t>(ref.i64);
  }
  // Creates through the built-in and not the constructor, so the buffer gets a table slot. The
  // returned index is what Buf and Buffer_Get take.
  static int32_t Create(int32_t size, int32_t kind, int32_t alignment = 1) {
    return IndexOf(Call("buffer_create", {Num(size), Num(kind), Num(alignment)}));
  }
  // Copies the text out and does not free the value, so callers that keep a string result release
  // it with RValue_Free.
  static std::string Text(const RValue& v) { return RValue_GetStringOrEmpty(&v); }
};

// Fills the table one buffer past its length to force a single doubling, then frees slots in a
// mixed order to show that a new buffer takes the lowest empty one.
TEST_F(BufferTableTest, TableDoublesAndReusesTheFirstEmptySlot) {
  // Freeing every buffer keeps the table, so an earlier test may have grown it.
  int32_t highest = 0;
  int32_t length = 0;
  Buffer_CountUsed(nullptr, &length);
  // A length of 0 means that no slots exist yet, in which case the first creation brings the
  // initial number.
  const int32_t full = length == 0 ? kBufferTableInitialSlots : length;
  // The loop runs to full inclusive, so it makes full + 1 buffers and the last does not fit the
  // old length. With 32 slots, for example, index 32 is the one that takes the length to 64.
  for (int i = 0; i <= full; ++i) EXPECT_EQ(Create(4, buffer_fixed), i);
  EXPECT_EQ(Buffer_CountUsed(&highest, &length), full + 1);
  EXPECT_EQ(highest, full);
  EXPECT_EQ(length, 2 * full);
  Call("buffer_delete", {Buf(5)});
  EXPECT_EQ(Buffer_Get(5), nullptr);
  // Slot 5 is taken again although the doubled table has empty slots after the last buffer.
  EXPECT_EQ(Create(4, buffer_grow), 5);
  // Slots freed out of order come back lowest first, then the table's end.
  Buffer_Free(7);
  Call("buffer_delete", {Buf(3)});
  // Slot 7 was freed before slot 3, yet 3 comes back first: position decides, not the order of
  // freeing.
  EXPECT_EQ(Create(4, buffer_fixed), 3);
  EXPECT_EQ(Create(4, buffer_fixed), 7);
  EXPECT_EQ(Create(4, buffer_fixed), full + 1);
  Buffer_FreeAll();
  EXPECT_EQ(Buffer_CountUsed(&highest, nullptr), 0);
  // With no buffer in use the highest index is reported as -1, which keeps it apart from a single
  // buffer in slot 0.
  EXPECT_EQ(highest, -1);
  EXPECT_EQ(Create(4, buffer_fixed), 0);
}

// The failures differ in what they return. An unknown kind still yields a reference, here to slot
// 0, which stays empty; a bad alignment or size yields the plain number -1.
TEST_F(BufferTableTest, CreationErrors) {
  std::vector<std::string> raised = RaisedDuring([] {
    RValue r = Call("buffer_create", {Num(16), Num(7), Num(1)});
    EXPECT_EQ(IndexOf(r), 0);
    EXPECT_EQ(Buffer_Get(0), nullptr);  // nothing made, slot empty again
    r = Call("buffer_create", {Num(16), Num(buffer_grow), Num(0)});
    EXPECT_EQ(r.kind, kValueNumber);
    EXPECT_EQ(r.real, -1);
    r = Call("buffer_create", {Num(-1), Num(buffer_grow), Num(1)});
    EXPECT_EQ(r.real, -1);
  });
  EXPECT_EQ(raised, (std::vector<std::string>{
                        "Unknown buffer type, should be one of buffer_fixed, buffer_grow, buffer_wrap, "
                        "buffer_fast, buffer_vbuffer",
                        "buffer_create: Illegal alignment size 0", "buffer_create: Illegal size -1"}));
}

// Uses buffers of one byte, so the second access is already past the end. Running out of room
// while writing is told only by the result, reading past the end raises an error on the fixed
// buffer, and the fast buffer stays silent.
TEST_F(BufferTableTest, WriteAndReadReportTheirErrors) {
  const int32_t fixed = Create(1, buffer_fixed);
  const int32_t fast = Create(1, buffer_fast);
  std::vector<std::string> raised = RaisedDuring([&] {
    EXPECT_EQ(Call("buffer_write", {Buf(fixed), Num(buffer_u8), Num(7)}).real, 0);
    EXPECT_EQ(Call("buffer_write", {Buf(fixed), Num(buffer_u8), Num(7)}).real, -2);  // full: no error
    Call("buffer_write", {Buf(fixed), Num(buffer_u8), Undef()});
    // The cursor still stands at 1 after the first write, since the refused ones did not move it
    // back, so this read finds nothing. The script gets a number 0 along with the error.
    RValue r = Call("buffer_read", {Buf(fixed), Num(buffer_u8)});
    EXPECT_EQ(r.kind, kValueNumber);
    EXPECT_EQ(r.real, 0);
    // Base 2 with offset 0 puts the cursor at the end, so the next read has no byte left.
    Call("buffer_seek", {Buf(fast), Num(2), Num(0)});
    EXPECT_EQ(Call("buffer_read", {Buf(fast), Num(buffer_u8)}).real, 0);  // no error on a fast buffer
    Call("buffer_tell", {Buf(9)});  // an empty slot inside the table
  });
  // An assertion, because the three lines below index the vector and must not run on a shorter
  // one.
  ASSERT_EQ(raised.size(), 3u);
  EXPECT_EQ(raised[0], "buffer_write: argument 3 incorrect type (undefined) expecting a Number (QZGR)");
  EXPECT_EQ(raised[1], "Attempting to read from outside the buffer, returning 0");
  EXPECT_EQ(raised[2], "Illegal Buffer Index 9");

  // Going back to the start shows that the first 7 survived the refused writes. A successful u8
  // read has the int32 kind, whereas the failed read above gave a real number.
  Call("buffer_seek", {Buf(fixed), Num(0), Num(0)});
  RValue r = Call("buffer_read", {Buf(fixed), Num(buffer_u8)});
  EXPECT_EQ(r.kind, kValueInt32);
  EXPECT_EQ(r.i32, 7);
  // Peeking past the end also depends on the kind of buffer: undefined for the fixed one, 0 for
  // the fast one, and no error is checked for either.
  EXPECT_EQ(Call("buffer_peek", {Buf(fixed), Num(1), Num(buffer_u8)}).kind, kValueUndefined);
  EXPECT_EQ(Call("buffer_peek", {Buf(fast), Num(1), Num(buffer_u8)}).real, 0);
}

// Scripts may ask about indices that name no buffer, so these built-ins answer with 0 or -1 and
// raise nothing. They take a reference or a bare number alike, and undefined counts as no buffer.
TEST_F(BufferTableTest, QueriesAreQuietForEmptySlots) {
  const int32_t b = Create(8, buffer_wrap, 4);
  std::vector<std::string> raised = RaisedDuring([&] {
    EXPECT_EQ(Call("buffer_exists", {Buf(b)}).real, 1);
    EXPECT_EQ(Call("buffer_exists", {Num(b)}).real, 1);
    EXPECT_EQ(Call("buffer_exists", {Num(40)}).real, 0);
    EXPECT_EQ(Call("buffer_exists", {Undef()}).real, 0);
    EXPECT_EQ(Call("buffer_get_type", {Buf(b)}).real, buffer_wrap);
    EXPECT_EQ(Call("buffer_get_type", {Num(-3)}).real, -1);
    EXPECT_EQ(Call("buffer_get_alignment", {Buf(b)}).real, 4);
    // This one takes a value type, not a buffer, and gives its width in bytes.
    EXPECT_EQ(Call("buffer_sizeof", {Num(buffer_f64)}).real, 8);
  });
  EXPECT_TRUE(raised.empty());
}

// A request below the current used size is ignored, one above the storage is cut to it: with 10
// used of 16, asking for 3 leaves 10 and asking for 40 gives 16. A negative size raises an error.
TEST_F(BufferTableTest, UsedSizeNeverShrinks) {
  const int32_t b = Create(16, buffer_fixed);
  // Set directly on the object, so the test starts from a known used size without any writes.
  Buffer_Get(b)->m_usedSize = 10;
  Call("buffer_set_used_size", {Buf(b), Num(3)});
  EXPECT_EQ(Call("buffer_get_used_size", {Buf(b)}).real, 10);
  Call("buffer_set_used_size", {Buf(b), Num(40)});
  EXPECT_EQ(Call("buffer_get_used_size", {Buf(b)}).real, 16);
  std::vector<std::string> raised = RaisedDuring([&] { Call("buffer_set_used_size", {Buf(b), Num(-1)}); });
  EXPECT_EQ(raised, (std::vector<std::string>{"Illegal size passed to buffer_set_used_size -1"}));
}

// The arguments are source, source offset, item size, source stride, count, destination,
// destination offset and destination stride.
TEST_F(BufferTableTest, CopyStridePacksItems) {
  const int32_t src = Create(12, buffer_fixed);
  for (int i = 0; i < 12; ++i) Buffer_Get(src)->m_data[i] = static_cast<uint8_t>(i);
  const int32_t dst = Create(8, buffer_fixed);
  // Three items of two bytes are read at 0, 4 and 8 and written at 0, 2 and 4, which closes the
  // gaps. The last one ends at 4 + 2 = 6, and that becomes the used size.
  Call("buffer_copy_stride", {Buf(src), Num(0), Num(2), Num(4), Num(3), Buf(dst), Num(0), Num(2)});
  IBuffer* d = Buffer_Get(dst);
  EXPECT_EQ(std::vector<uint8_t>(d->m_data, d->m_data + 8), (std::vector<uint8_t>{0, 1, 4, 5, 8, 9, 0, 0}));
  EXPECT_EQ(d->m_usedSize, 6u);

  // A grow destination grows to the end of the furthest item; a fixed one stops at its end.
  const int32_t grow = Create(1, buffer_grow);
  // Offset -2 counts back from the end of the 12 bytes, to 10. Item 0 copies bytes 10 and 11 to 0
  // and 1. Item 1 starts at 11 and goes to 3, so the destination must reach 3 + 2 = 5.
  Call("buffer_copy_stride", {Buf(src), Num(-2), Num(2), Num(1), Num(2), Buf(grow), Num(0), Num(3)});
  EXPECT_EQ(Buffer_Get(grow)->m_size, 5u);
  EXPECT_EQ(Buffer_Get(grow)->m_data[0], 10);
  EXPECT_EQ(Buffer_Get(grow)->m_data[4], 0);  // source byte 12 does not exist: the copy stopped

  // A ring without storage has no size to wrap an offset by, so the first call below must end
  // without dividing by zero. It raises nothing, which is why six calls give five messages.
  const int32_t empty = Create(0, buffer_wrap);
  std::vector<std::string> raised = RaisedDuring([&] {
    Call("buffer_copy_stride", {Buf(src), Num(0), Num(1), Num(1), Num(1), Buf(empty), Num(-1), Num(1)});
    Call("buffer_copy_stride", {Buf(src), Num(0), Num(-1), Num(1), Num(1), Buf(dst), Num(0), Num(1)});
    Call("buffer_copy_stride", {Buf(src), Num(0), Num(1), Num(1), Num(-1), Buf(dst), Num(0), Num(1)});
    Call("buffer_copy", {Buf(src), Num(0), Num(1), Buf(src), Num(0)});
    Call("buffer_copy", {Num(30), Num(0), Num(1), Buf(src), Num(0)});
    Call("buffer_copy", {Buf(src), Num(0), Num(1), Num(30), Num(0)});
  });
  EXPECT_EQ(raised, (std::vector<std::string>{"Size cannot be a negative number", "Count cannot be a negative number",
                                               "Source and Destination buffers can't be the same",
                                               "Illegal Source Buffer Index 30",
                                               "Illegal Destination Buffer Index 30"}));
}

// Rings repeat what huge sizes and counts write: the copies end at once and
// leave what the last writes to each position leave.
TEST_F(BufferTableTest, CopyStrideWithHugeSizesAndCountsOnRingsFinishes) {
  // This value and huge + 1 lie below 2^53, so they pass through a script's double without
  // rounding.
  const int64_t huge = 1000000000000000;  // 1e15
  const int32_t src = Create(3, buffer_wrap);
  std::memcpy(Buffer_Get(src)->m_data, "\x01\x02\x03", 3);
  // Takes the whole storage and not just the used part, so bytes that should have stayed untouched
  // are compared as well.
  auto bytes = [](int32_t b) {
    IBuffer* d = Buffer_Get(b);
    return std::vector<uint8_t>(d->m_data, d->m_data + d->m_size);
  };
  // The source byte at logical position p of the three-byte ring.
  auto at = [](int64_t p) { return static_cast<uint8_t>(p % 3 + 1); };

  // One item of 1e15 bytes into a five-byte ring: position p keeps the last j
  // below the size with j = p (mod 5).
  const int32_t one = Create(5, buffer_wrap);
  Call("buffer_copy_stride", {Buf(src), Num(0), Num(huge), Num(1), Num(1), Buf(one), Num(0), Num(1)});
  std::vector<uint8_t> expected(5);
  // The inner remainder steps back from the last byte to the nearest one that lands on p. For p =
  // 0 that is huge - 5; huge leaves 1 when divided by 3, so huge - 5 leaves 2 and the expected
  // byte is 3.
  for (int64_t p = 0; p < 5; ++p) expected[p] = at(huge - 1 - (huge - 1 - p) % 5);
  EXPECT_EQ(bytes(one), expected);
  EXPECT_EQ(Buffer_Get(one)->m_usedSize, 5u);

  // 1e15 one-byte items stepping through both rings: item k writes position
  // k mod 4 with the source byte k.
  const int32_t many = Create(4, buffer_wrap);
  Call("buffer_copy_stride", {Buf(src), Num(0), Num(1), Num(1), Num(huge), Buf(many), Num(0), Num(1)});
  expected.assign(4, 0);
  // The same step back with a ring of four: position 3 keeps item huge - 1, whose source byte is
  // 1, and position 2 keeps item huge - 2, whose source byte is 3.
  for (int64_t p = 0; p < 4; ++p) expected[p] = at(huge - 1 - (huge - 1 - p) % 4);
  EXPECT_EQ(bytes(many), expected);

  // A fixed destination with stride 0 takes the last item whole.
  const int32_t fixed = Create(2, buffer_fixed);
  // The count is huge + 1, so the last item has number huge and starts there, since the source
  // stride is 1. Its two bytes are 2 and 3.
  Call("buffer_copy_stride", {Buf(src), Num(0), Num(2), Num(1), Num(huge + 1), Buf(fixed), Num(0), Num(0)});
  EXPECT_EQ(bytes(fixed), (std::vector<uint8_t>{at(huge), at(huge + 1)}));

  // Huge strides that leave the int64 range still wrap by the ring's size.
  const int32_t far = Create(4, buffer_wrap);
  Call("buffer_copy_stride",
       {Buf(src), Num(0), Num(1), Num(9.0e18), Num(3), Buf(far), Num(0), Num(9.0e18)});
  const int64_t stride = 9000000000000000000;
  expected.assign(4, 0);
  for (int k = 0; k < 3; ++k) {
    // The product needs 128 bits: for k = 2 it is 1.8e19, above the int64 limit of about 9.22e18.
    // The stride divides evenly by 4 and by 3, so each item lands on position 0 with source byte
    // 1.
    const __int128 sp = static_cast<__int128>(stride) * k;
    expected[static_cast<size_t>(sp % 4)] = static_cast<uint8_t>(sp % 3 + 1);
  }
  EXPECT_EQ(bytes(far), expected);
}

// Pending users copy into the buffer when they complete, within its size then:
// only deleting waits for them.
TEST_F(BufferTableTest, DeleteRespectsTheUserCountAndResizeDoesNotWait) {
  // The count is set by hand to stand for a pending operation that still refers to the buffer.
  const int32_t b = Create(4, buffer_grow);
  Buffer_Get(b)->m_userCount = 1;
  std::vector<std::string> raised = RaisedDuring([&] {
    Call("buffer_resize", {Buf(b), Num(64)});
    Call("buffer_delete", {Buf(b)});
  });
  EXPECT_EQ(raised, (std::vector<std::string>{"Cannot delete buffer, it's in use by 1 others"}));
  // The buffer must still exist after the refused delete; the lines below use it through this
  // lookup.
  ASSERT_NE(Buffer_Get(b), nullptr);
  EXPECT_EQ(Buffer_Get(b)->m_size, 64u);
  // Once the count is back at 0 the same delete succeeds and empties the slot.
  Buffer_Get(b)->m_userCount = 0;
  Call("buffer_delete", {Buf(b)});
  EXPECT_EQ(Buffer_Get(b), nullptr);
}

// Follows data both ways between buffers and the file maps: whole and partial saves, a load into
// an existing buffer, a load that creates one, and the two failures.
TEST_F(BufferTableTest, SaveAndLoadThroughTheFileHooks) {
  const int32_t b = Create(16, buffer_fixed);
  for (int i = 0; i < 8; ++i) Buffer_Get(b)->m_data[i] = static_cast<uint8_t>('a' + i);
  // Storing through m_data does not move the used size, so it is set here. A plain save writes
  // these 8 bytes and not the 16 allocated.
  Buffer_Get(b)->m_usedSize = 8;
  EXPECT_EQ(Call("buffer_save", {Buf(b), Str("all.bin")}).real, 0);
  EXPECT_EQ(g_saveArea["all.bin"], "abcdefgh");
  // Offset 10 lies past the 8 used bytes and is pulled back to 7, which leaves one byte of the
  // five asked for.
  Call("buffer_save_ext", {Buf(b), Str("tail.bin"), Num(10), Num(5)});  // past the end: the last used byte
  EXPECT_EQ(g_saveArea["tail.bin"], "h");
  EXPECT_EQ(Call("buffer_save", {Buf(b), Str("bad?.bin")}).real, -1);  // a failed save is no success

  g_bundle["ten.bin"] = "0123456789";
  const int32_t small = Create(3, buffer_fixed);
  // Reads from file offset 4 to the end (-1) and stores from buffer offset 1. Six bytes are on
  // offer, but only two fit a fixed buffer of three.
  Call("buffer_load_partial", {Buf(small), Str("ten.bin"), Num(4), Num(-1), Num(1)});
  IBuffer* s = Buffer_Get(small);
  // The literal is split because "\045" would be read as one octal escape. The explicit length 3
  // keeps the leading zero byte, which shows that position 0 was not touched, and the cursor does
  // not move either.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s->m_data), 3), std::string("\0" "45", 3));
  EXPECT_EQ(s->m_cursor, 0u);

  // Both maps now hold this name with different content, so the loaded text shows which place is
  // searched first.
  g_saveArea["ten.bin"] = "saved";  // the save area shadows the bundle
  RValue loaded = Call("buffer_load", {Str("ten.bin")});
  IBuffer* l = Buffer_Get(IndexOf(loaded));
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(l->m_data), l->m_size), "saved");
  EXPECT_EQ(l->m_kind, buffer_grow);

  // A file that cannot be opened is reported on the debug console, not raised as an error, so the
  // console is swapped for one that records. It is put back before the checks.
  CaptureConsole console;
  tagIConsole* saved = g_pDebugConsole;
  g_pDebugConsole = &console;
  RValue missing = Call("buffer_load", {Str("https://example.invalid/x")});
  g_pDebugConsole = saved;
  // The failure is a plain number -1 and not a buffer reference, unlike the successful load above.
  EXPECT_EQ(missing.kind, kValueNumber);
  EXPECT_EQ(missing.real, -1);
  EXPECT_TRUE(console.Has("ERROR!!! :: Failed to open file: https://example.invalid/x for buffer_load()"));
}

// Checks that a ring's region is digested in logical order: starting at 2, "abcd" reads as "cdab",
// the same bytes the fixed buffer holds in a row.
TEST_F(BufferTableTest, DigestsOfRegions) {
  const int32_t ring = Create(4, buffer_wrap);
  std::memcpy(Buffer_Get(ring)->m_data, "abcd", 4);
  const int32_t plain = Create(4, buffer_fixed);
  std::memcpy(Buffer_Get(plain)->m_data, "cdab", 4);
  RValue a = Call("buffer_md5", {Buf(ring), Num(2), Num(4)});
  RValue b = Call("buffer_md5", {Buf(plain), Num(0), Num(4)});
  EXPECT_EQ(Text(a), Text(b));
  EXPECT_EQ(Text(a).size(), 32u);
  // A size of 0 is a valid region and gives the SHA-1 of empty input. That differs from a buffer
  // with no storage, where the digest below is undefined.
  RValue empty = Call("buffer_sha1", {Buf(plain), Num(0), Num(0)});
  EXPECT_EQ(Text(empty), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  std::memcpy(Buffer_Get(plain)->m_data, "abc", 3);
  // The usual CRC-32 of "abc" is 891568578. The value here is 4294967295 minus that, so this
  // checksum comes without the customary final inversion.
  EXPECT_EQ(Call("buffer_crc32", {Buf(plain), Num(0), Num(3)}).real, 3403398717.0);
  const int32_t zero = Create(0, buffer_grow);
  EXPECT_EQ(Call("buffer_md5", {Buf(zero), Num(0), Num(-1)}).kind, kValueUndefined);
  // These results hold digest strings, which the test has to release itself.
  for (RValue* v : {&a, &b, &empty}) RValue_Free(v);
}

// A ring's region goes round as often as the count asks, but never spans more
// than the largest buffer: a count of 1e15 digests 2147483647 bytes.
TEST_F(BufferTableTest, DigestsOfHugeRingRegionsStopAtTheLargestBufferSize) {
  const int32_t ring = Create(1, buffer_wrap);
  Buffer_Get(ring)->m_data[0] = 'z';
  const struct {
    const char* name;
    double count;
    std::string digest;
  } rows[] = {
      {"buffer_md5", 5, Md5Text("zzzzz")},
      {"buffer_md5", 1e15, "d58e90ca2177e79b51c16ec3b4515491"},
      {"buffer_sha1", 1e15, "2f68ca15a3915d4a8f4b6e8719d3a55848eeb2e7"},
  };
  for (const auto& row : rows) {
    // Offset 7 lies outside a ring of one byte and wraps to position 0. With a count of 5 the
    // digest therefore covers "zzzzz".
    RValue digest = Call(row.name, {Buf(ring), Num(7), Num(row.count)});
    EXPECT_EQ(Text(digest), row.digest) << row.name << " " << row.count;
    RValue_Free(&digest);
  }
  // The checksum covers one run up to the end of the storage.
  EXPECT_EQ(Call("buffer_crc32", {Buf(ring), Num(0), Num(1e15)}).real, CRC32_Calc("z", 1));
}

// Job workers create buffers while the main thread looks them up.
TEST_F(BufferTableTest, CreationFromSeveralThreadsKeepsEveryBuffer) {
  // Four threads make 200 buffers each, enough to make the table grow while others are adding to
  // it, unless earlier tests have already enlarged it.
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  // Sized before the threads start, and thread t appends only to made[t], so these lists need no
  // lock.
  std::vector<std::vector<int32_t>> made(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop goes on changing t while the threads
    // run.
    threads.emplace_back([t, &made] {
      for (int i = 0; i < kEach; ++i) {
        uint8_t* memory = static_cast<uint8_t*>(MEM_ALLOC(4, true));
        // The first byte marks which thread made the buffer, so a mixed-up slot shows later as a
        // wrong value.
        memory[0] = static_cast<uint8_t>(t);
        made[t].push_back(Buffer_CreateFromMemory(memory, 4, true, buffer_fixed, 1));
      }
    });
  }
  // The lookups may meet a slot before or after it is filled, so their results are dropped. They
  // are here only to run at the same time as the creations.
  for (int i = 0; i < kThreads * kEach; ++i) (void)Buffer_Get(i % 64);
  for (std::thread& t : threads) t.join();
  // Two threads given the same slot would leave fewer than 800 buffers. The lists are read only
  // after the joins above.
  EXPECT_EQ(Buffer_CountUsed(nullptr, nullptr), kThreads * kEach);
  for (int t = 0; t < kThreads; ++t) {
    for (int32_t index : made[t]) {
      ASSERT_NE(Buffer_Get(index), nullptr);
      EXPECT_EQ(Buffer_Get(index)->m_data[0], t);
      // A buffer made from a block of memory counts its whole length as used from the start.
      EXPECT_EQ(Buffer_Get(index)->m_usedSize, 4u);
    }
  }
}

}  // namespace

// The rows in the documented order, the asynchronous ones at their place.
TEST_F(BufferTableTest, RowsAreRegisteredInTheirOrder) {
  // SetUp has already registered the rows without the asynchronous ones, so the table is emptied
  // and built again with a registrar in place.
  Function_FreeTable();
  // The registrar adds five rows that do nothing, since only their names and positions matter
  // here. The registration has to call it between the loading and the copying rows for the ids
  // below to match.
  Buffer_SetAsyncRowsRegistrar([] {
    for (const char* name : {"buffer_save_async", "buffer_load_async", "buffer_async_group_begin",
                             "buffer_async_group_end", "buffer_async_group_option"})
      Function_Add(name, [](RValue&, CInstance*, CInstance*, int32_t, RValue*) {}, 0, 1);
  });
  Buffer_RegisterBuiltins();
  // Cleared again so that the SetUp of a later test does not add these rows.
  Buffer_SetAsyncRowsRegistrar(nullptr);
  const char* const order[] = {
      "buffer_create", "buffer_delete", "buffer_write", "buffer_read", "buffer_poke", "buffer_peek",
      "buffer_seek", "buffer_save", "buffer_save_ext", "buffer_load", "buffer_load_ext", "buffer_load_partial",
      "buffer_save_async", "buffer_load_async", "buffer_async_group_begin", "buffer_async_group_end",
      "buffer_async_group_option", "buffer_copy", "buffer_copy_stride", "buffer_exists", "buffer_get_type",
      "buffer_get_alignment", "buffer_fill", "buffer_get_size", "buffer_tell", "buffer_resize", "buffer_md5",
      "buffer_sha1", "buffer_crc32", "buffer_base64_encode", "buffer_base64_decode", "buffer_base64_decode_ext",
      "buffer_sizeof", "buffer_get_address", "buffer_get_surface", "buffer_get_surface_depth",
      "buffer_set_surface", "buffer_set_surface_depth", "buffer_get_used_size", "buffer_set_used_size",
      "buffer_create_from_vertex_buffer", "buffer_create_from_vertex_buffer_ext",
      "buffer_copy_from_vertex_buffer", "buffer_compress", "buffer_decompress"};
  // Ids are compared relative to the first row, so the run must have no gaps but may start at any
  // id.
  int32_t first = -1;
  ASSERT_TRUE(Function_Find(order[0], &first));
  for (size_t i = 0; i < std::size(order); ++i) {
    int32_t id = -1;
    EXPECT_TRUE(Function_Find(order[i], &id)) << order[i];
    EXPECT_EQ(id, first + static_cast<int32_t>(i)) << order[i];
  }
  // Buffer 0 does not exist here either, yet the vertex buffer is the only thing reported.
  const std::vector<std::string> raised =
      RaisedDuring([] { Call("buffer_copy_from_vertex_buffer", {Num(0), Num(0), Num(1), Buf(0), Num(0)}); });
  EXPECT_EQ(raised, (std::vector<std::string>{"buffer_copy_from_vertex_buffer: Illegal Vertex Buffer Index"}));
}

// Encodes several regions, decodes into a new buffer and then into an existing ring, and checks
// what unusable text gives.
TEST_F(BufferTableTest, Base64RoundTripsThroughRegionsAndRings) {
  const int32_t b = Create(16, buffer_fixed);
  // Only 16 of the 19 characters are copied, so the stored text is "any carnal pleas" without a
  // terminator.
  std::memcpy(Buffer_Get(b)->m_data, "any carnal pleasure", 16);
  Buffer_Get(b)->m_usedSize = 16;
  const struct {
    double offset, size;
    const char* text;
  } cases[] = {{0, 3, "YW55"}, {0, 16, "YW55IGNhcm5hbCBwbGVhcw=="}, {4, 2, "Y2E="}, {40, 9, "cw=="}, {0, 0, ""}};
  // Region limits follow the used size: the case at offset 40 is pulled back to the last byte,
  // "s", and encodes as "cw==". A size of 0 gives an empty text and not an error.
  for (const auto& c : cases) {
    RValue text = Call("buffer_base64_encode", {Buf(b), Num(c.offset), Num(c.size)});
    EXPECT_EQ(Text(text), c.text) << c.offset << " " << c.size;
    RValue_Free(&text);
  }
  RValue made = Call("buffer_base64_decode", {Str("YW55IGNhcm5hbA==")});
  IBuffer* d = Buffer_Get(IndexOf(made));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d->m_data), d->m_usedSize), "any carnal");
  EXPECT_EQ(d->m_kind, buffer_grow);
  // Text that yields no bytes still returns a reference of the buffer kind, but with index -1.
  // IndexOf checks that kind as well.
  EXPECT_EQ(IndexOf(Call("buffer_base64_decode", {Str("")})), -1);
  EXPECT_EQ(IndexOf(Call("buffer_base64_decode", {Str("!!!!")})), -1);

  // A ring takes the decoded bytes round from its end to its start.
  const int32_t ring = Create(4, buffer_wrap);
  Call("buffer_base64_decode_ext", {Buf(ring), Str("YWJjZA=="), Num(2)});  // "abcd"
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Buffer_Get(ring)->m_data), 4), "cdab");
}

TEST_F(BufferTableTest, CompressedRegionsInflateBackAndDamagedStreamsFail) {
  // Alignment 4 is chosen to differ from the default of 1, so the check below can tell that the
  // packed buffer took it from its source.
  const int32_t source = Create(0, buffer_grow, 4);
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "room " + std::to_string(i % 37) + ";";
  Buffer_AppendBytes(source, text.data(), static_cast<int32_t>(text.size()));
  // A size of -1 takes the rest of the used bytes. The text repeats every 37 items, which is why
  // it can be expected to shrink to less than a quarter.
  const int32_t packed = IndexOf(Call("buffer_compress", {Buf(source), Num(0), Num(-1)}));
  IBuffer* p = Buffer_Get(packed);
  ASSERT_NE(p, nullptr);
  EXPECT_LT(p->m_usedSize, text.size() / 4);
  EXPECT_EQ(p->m_kind, buffer_grow);
  EXPECT_EQ(p->m_alignment, 4u);
  EXPECT_EQ(p->m_data[0], 0x78);  // a zlib stream
  const int32_t unpacked = IndexOf(Call("buffer_decompress", {Buf(packed)}));
  IBuffer* u = Buffer_Get(unpacked);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(u->m_data), u->m_usedSize), text);

  // A tiny region compresses too (the classic size bound is too small for it).
  const int32_t one = IndexOf(Call("buffer_compress", {Buf(source), Num(0), Num(1)}));
  const int32_t back = IndexOf(Call("buffer_decompress", {Buf(one)}));
  ASSERT_NE(Buffer_Get(back), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Buffer_Get(back)->m_data), Buffer_Get(back)->m_usedSize), "r");

  // Streams that will not inflate are reported on the debug console, while a bad buffer index is
  // raised as a script error. Both are captured here, and the console is restored before the
  // checks.
  CaptureConsole console;
  tagIConsole* saved = g_pDebugConsole;
  g_pDebugConsole = &console;
  const int32_t junk = Create(8, buffer_fixed);
  std::memcpy(Buffer_Get(junk)->m_data, "notzlib!", 8);
  Buffer_Get(junk)->m_usedSize = 8;
  const int32_t cut = Create(0, buffer_grow);
  // The first half of a valid stream has a correct header and then simply ends, so it fails
  // differently from junk: zlib's -5, out of input, and not -3, bad data.
  Buffer_AppendBytes(cut, p->m_data, static_cast<int32_t>(p->m_usedSize / 2));
  const int32_t empty = Create(0, buffer_grow);
  const int32_t fromJunk = IndexOf(Call("buffer_decompress", {Buf(junk)}));
  const int32_t fromCut = IndexOf(Call("buffer_decompress", {Buf(cut)}));
  const int32_t fromEmpty = IndexOf(Call("buffer_decompress", {Buf(empty)}));
  const std::vector<std::string> raised = RaisedDuring([] { Call("buffer_compress", {Num(999), Num(0), Num(-1)}); });
  g_pDebugConsole = saved;
  EXPECT_EQ(fromJunk, -1);
  EXPECT_EQ(fromCut, -1);
  EXPECT_EQ(fromEmpty, -1);
  EXPECT_TRUE(console.Has("inflate failed with error:-3 incorrect header check"));
  EXPECT_TRUE(console.Has("inflate failed with error:-5"));
  EXPECT_EQ(raised, (std::vector<std::string>{"Error in buffer_compress(): Illegal Buffer Index"}));
}

// A 3 x 2 surface of 4-byte pixels and a 2 x 1 depth texture, in memory.
struct FakeSurface {
  // Static, so the hooks can reach the pixels without capturing anything. Tests must size both
  // vectors before an upload, because the write hook copies as many bytes as the vector already
  // holds.
  static inline std::vector<uint8_t> colour;
  static inline std::vector<uint8_t> depth;
  static BufferSurfaceHooks Hooks() {
    BufferSurfaceHooks hooks;
    // Only surface 7 exists. The three outputs are width, height and bytes per pixel, so the
    // colour surface takes 3 * 2 * 4 = 24 bytes and the depth texture 2 * 1 * 4 = 8.
    hooks.describe = [](int32_t id, bool isDepth, int* w, int* h, int* p) {
      if (id != 7) return false;
      *w = isDepth ? 2 : 3;
      *h = isDepth ? 1 : 2;
      *p = 4;
      return true;
    };
    hooks.read = [](int32_t, bool isDepth, std::vector<uint8_t>* out) {
      *out = isDepth ? depth : colour;
      return true;
    };
    hooks.write = [](int32_t, bool isDepth, const uint8_t* bytes) {
      std::vector<uint8_t>& into = isDepth ? depth : colour;
      std::memcpy(into.data(), bytes, into.size());
      return true;
    };
    return hooks;
  }
};

// Downloads and uploads treat a short buffer differently: a download stores the whole rows that
// fit, an upload does nothing unless the buffer holds the full surface.
TEST_F(BufferTableTest, SurfaceRowsMoveWholeRowsAndRefuseShortBuffers) {
  FakeSurface::colour.resize(24);
  for (size_t i = 0; i < 24; ++i) FakeSurface::colour[i] = static_cast<uint8_t>(i);
  FakeSurface::depth.assign(8, 0);
  Buffer_SetSurfaceHooks(FakeSurface::Hooks());
  const int32_t grow = Create(0, buffer_grow);
  // The offset of 4 comes before the 24 pixel bytes, so the empty grow buffer ends with 28 used.
  Call("buffer_get_surface", {Buf(grow), Ref(kRefSurface, 7), Num(4)});
  IBuffer* g = Buffer_Get(grow);
  EXPECT_EQ(g->m_usedSize, 28u);
  EXPECT_EQ(std::vector<uint8_t>(g->m_data + 4, g->m_data + 28), FakeSurface::colour);
  // A fixed buffer takes the rows that fit: one row of 12 bytes of 20.
  const int32_t fixed = Create(20, buffer_fixed);
  Call("buffer_get_surface", {Buf(fixed), Num(7), Num(0)});
  EXPECT_EQ(Buffer_Get(fixed)->m_usedSize, 12u);

  // Uploads need every pixel after the offset.
  const int32_t up = Create(30, buffer_fixed);
  std::memset(Buffer_Get(up)->m_data, 0xAB, 30);
  // From offset 7 only 23 of the 30 bytes remain, one too few, so the first colour byte keeps its
  // 0. Offset 6 below leaves exactly 24 and goes through.
  Call("buffer_set_surface", {Buf(up), Num(7), Num(7)});
  EXPECT_EQ(FakeSurface::colour[0], 0);
  Call("buffer_set_surface", {Buf(up), Num(7), Num(6)});
  EXPECT_EQ(FakeSurface::colour, std::vector<uint8_t>(24, 0xAB));

  const float values[2] = {0.25f, 1.0f};
  const int32_t d = Create(8, buffer_fixed);
  std::memcpy(Buffer_Get(d)->m_data, values, 8);
  // Two floats fill the depth texture exactly. One byte further on, only 7 of the 8 needed bytes
  // are left and the call returns false.
  EXPECT_TRUE(Call("buffer_set_surface_depth", {Buf(d), Num(7), Num(0)}).real != 0);
  EXPECT_FALSE(Call("buffer_set_surface_depth", {Buf(d), Num(7), Num(1)}).real != 0);
  // An offset at the top of the 64-bit range is past the end, not a wrapped sum.
  EXPECT_FALSE(Call("buffer_set_surface_depth", {Buf(d), Num(7), I64(INT64_MAX)}).real != 0);
  EXPECT_FALSE(Call("buffer_set_surface_depth", {Buf(d), Num(7), I64(INT64_MAX - 4)}).real != 0);
  const int32_t depthOut = Create(0, buffer_grow);
  EXPECT_TRUE(Call("buffer_get_surface_depth", {Buf(depthOut), Num(7), Num(0)}).real != 0);
  EXPECT_EQ(std::memcmp(Buffer_Get(depthOut)->m_data, values, 8), 0);

  // The describe hook returns false for 8, and that is what raises the error.
  const std::vector<std::string> raised = RaisedDuring([&] { Call("buffer_get_surface", {Buf(grow), Num(8), Num(0)}); });
  EXPECT_EQ(raised, (std::vector<std::string>{"surface does not exist 8"}));
  // TearDown resets only the file hooks, so these are cleared here.
  Buffer_SetSurfaceHooks(BufferSurfaceHooks{});
}

// The largest whole number below 2^63 that a script's number holds: this
// offset plus any count of 1024 or more passes the 64-bit range.
constexpr double kFarOffset = 9223372036854774784.0;

// Runs the region built-ins with offsets and counts whose sum does not fit 64 bits. The offset
// 1024 plus kFarOffset is exactly 2^63, one more than the largest int64.
TEST_F(BufferTableTest, RegionsReachingPastTheIntegerRangeStopAtTheBufferEnd) {
  const int32_t b = Create(2048, buffer_fixed);
  for (int i = 0; i < 2048; ++i) Buffer_Get(b)->m_data[i] = static_cast<uint8_t>(i * 7);
  Buffer_Get(b)->m_usedSize = 2048;
  const std::string tail(reinterpret_cast<char*>(Buffer_Get(b)->m_data) + 1024, 1024);
  // Holds the same 1024 tail bytes as a buffer of its own, so encoding it whole gives the text
  // expected from the far region.
  const int32_t copy = Create(1024, buffer_fixed);
  std::memcpy(Buffer_Get(copy)->m_data, tail.data(), tail.size());
  Buffer_Get(copy)->m_usedSize = 1024;

  // A source region from 1024 with a count that runs past the range.
  Call("buffer_save_ext", {Buf(b), Str("far.bin"), Num(1024), Num(kFarOffset)});
  EXPECT_EQ(g_saveArea["far.bin"], tail);
  RValue far = Call("buffer_base64_encode", {Buf(b), Num(1024), Num(kFarOffset)});
  RValue near = Call("buffer_base64_encode", {Buf(copy), Num(0), Num(-1)});
  EXPECT_EQ(Text(far), Text(near));
  RValue_Free(&far);
  RValue_Free(&near);
  RValue packed = Call("buffer_compress", {Buf(b), Num(1024), Num(kFarOffset)});
  // Confirms that a reference came back before it is passed on: a failed call would leave nothing
  // to decompress.
  ASSERT_EQ(packed.kind, kValueRef);
  RValue unpacked = Call("buffer_decompress", {packed});
  ASSERT_EQ(unpacked.kind, kValueRef);
  IBuffer* u = Buffer_Get(IndexOf(unpacked));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(u->m_data), u->m_usedSize), tail);

  // A destination that far away receives nothing and grows nothing.
  g_bundle["big.bin"] = tail;
  const int32_t grow = Create(4, buffer_grow);
  Call("buffer_load_partial", {Buf(grow), Str("big.bin"), Num(0), Num(-1), Num(kFarOffset)});
  Call("buffer_copy", {Buf(b), Num(0), Num(-1), Buf(grow), Num(kFarOffset)});
  Call("buffer_base64_decode_ext", {Buf(grow), Str("YW55IGNhcm5hbA=="), Num(kFarOffset)});
  // Still the original 4 bytes: none of the three calls tried to grow the buffer towards the far
  // offset.
  EXPECT_EQ(Buffer_Get(grow)->m_size, 4u);
}
