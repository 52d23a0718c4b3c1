// The debugger's buffer pages.
#include "debug/debug_views.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/byte_reader.h"
#include "corelib/buffer.h"
#include "corelib/buffer_table.h"
#include "corelib/ds_grid.h"
#include "corelib/ds_list.h"
#include "corelib/ds_map.h"
#include "corelib/ds_stack_queue.h"
#include "corelib/ds_tables.h"
#include "core/rvalue.h"
#include "debug/debug_writer.h"
#include "gfx/surface.h"
#include "gfx/texture_table.h"
#include "support/headless_gpu.h"

namespace {

// Lays out a page request as the reply function reads it: a signed count, then one index word and
// one page word for each pair. An empty list would give just a zero count.
std::vector<uint8_t> Request(std::initializer_list<std::pair<int32_t, uint32_t>> pages) {
  DebugWriter w;
  w.S32(static_cast<int32_t>(pages.size()));
  for (auto [index, page] : pages) {
    w.S32(index);
    w.U32(page);
  }
  return w.Data();
}

// Pages hold 1024 bytes, so 1500 bytes make page 0 with 1024 and page 1 with the remaining 476.
// The reply gives each page's byte offset, not its number.
TEST(DebugBufferPages, PagesOfA1500ByteBuffer) {
  const int32_t index = Buffer_Create(1500, buffer_fixed, 1);
  IBuffer* buffer = Buffer_Get(index);
  ASSERT_NE(buffer, nullptr);
  // The byte pattern lets the test tell the pages apart by their last byte: 1023 * 7 ends in 249
  // and 1499 * 7 in 253 once cut to eight bits.
  for (uint32_t i = 0; i < 1500; ++i) buffer->m_data[i] = static_cast<uint8_t>(i * 7);
  buffer->m_cursor = 12;

  // Page 7 lies past the end and is answered with the last page, which is why the expected offset
  // 1024 and count 476 appear twice. The last pair names an index with no buffer behind it.
  const std::vector<uint8_t> request = Request({{index, 0}, {index, 1}, {index, 7}, {index + 100, 0}});
  ByteReader r(request.data(), request.size());
  DebugWriter out;
  ASSERT_TRUE(Debug_ReplyBuffers(r, out));
  ByteReader reply(out.Data().data(), out.Data().size());
  EXPECT_EQ(reply.U32(), 4u);
  struct Page {
    uint32_t offset, count;
  } pages[] = {{0, 1024}, {1024, 476}, {1024, 476}};
  for (const Page& p : pages) {
    EXPECT_EQ(reply.S32(), index);
    EXPECT_EQ(reply.U32(), 1500u);
    EXPECT_EQ(reply.U32(), static_cast<uint32_t>(buffer_fixed));
    EXPECT_EQ(reply.U32(), 1u);
    EXPECT_EQ(reply.U32(), 12u);
    EXPECT_EQ(reply.U32(), p.offset);
    // This has to stop the test on a mismatch, because the lines below index and skip by the same
    // count.
    ASSERT_EQ(reply.U32(), p.count);
    EXPECT_EQ(reply.Here()[0], static_cast<uint8_t>(p.offset * 7));
    EXPECT_EQ(reply.Here()[p.count - 1], static_cast<uint8_t>((p.offset + p.count - 1) * 7));
    reply.Skip(p.count);
  }
  EXPECT_EQ(reply.S32(), index + 100);
  // For a missing buffer this word stands where the size would be and ends the entry, so nothing
  // may be left to read afterwards.
  EXPECT_EQ(reply.U32(), 0xFFFFFFFFu);
  EXPECT_TRUE(reply.Ok());
  EXPECT_EQ(reply.Left(), 0u);
  Buffer_Free(index);
}

TEST(DebugBufferPages, CountsPastTheRequestAreRefused) {
  // The request holds a single pair of eight bytes. A count of 2 asks for one pair too many, and 1
  // << 30 pairs need 2^33 bytes, a product that wraps to 0 in 32 bits and would then seem to fit.
  for (int32_t n : {-1, 2, 1 << 30}) {
    DebugWriter w;
    w.S32(n);
    w.S32(0);
    w.U32(0);
    ByteReader r(w.Data().data(), w.Data().size());
    DebugWriter out;
    EXPECT_FALSE(Debug_ReplyBuffers(r, out)) << n;
  }
}

}  // namespace

namespace {

// Runs one container request; the reply after its count.
std::vector<uint8_t> View(uint32_t kind, int32_t index, int32_t start) {
  DebugWriter request;
  request.U32(1);
  request.U32(kind);
  request.S32(index);
  request.S32(start);
  ByteReader r(request.Data().data(), request.Data().size());
  DebugWriter out;
  EXPECT_TRUE(Debug_ReplyContainers(r, out));
  // The bytes are returned whole, count word included. Callers therefore read the leading 1
  // themselves, or skip 16 bytes to pass the count, kind, index and start.
  return out.Data();
}

RValue Number(double d) {
  RValue v{};
  v.real = d;
  v.kind = kValueNumber;
  return v;
}

TEST(DebugContainerViews, ListOf60IsPagedFromItsStart) {
  // The slot only holds a pointer here: the test creates the list, and at the end deletes it and
  // empties the slot so that later tests don't find it.
  const int32_t index = g_DsLists.AllocSlot();
  g_DsLists.slots[index] = new CDS_List();
  for (int i = 0; i < 60; ++i) {
    const RValue v = Number(i);
    g_DsLists.slots[index]->Add(&v);
  }
  // Start -1 yields the total of 60 but no elements, and is sent back as 0. Start 0 fills a page
  // of 50, start 50 gets the last 10, and 70 is echoed with no elements.
  struct Case {
    int32_t start;
    uint32_t sentStart, count;
    double first;
  } cases[] = {{-1, 0, 0, 0}, {0, 0, 50, 0}, {50, 50, 10, 50}, {70, 70, 0, 0}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = View(kDebugDsList, index, c.start);
    ByteReader r(bytes.data(), bytes.size());
    EXPECT_EQ(r.U32(), 1u);
    EXPECT_EQ(r.U32(), kDebugDsList);
    EXPECT_EQ(r.S32(), index);
    EXPECT_EQ(r.U32(), c.sentStart);
    EXPECT_EQ(r.U32(), 60u);
    ASSERT_EQ(r.U32(), c.count) << c.start;
    for (uint32_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(r.U32(), kValueNumber);
      // Each element was stored with its own position as its value, so the page's first value plus
      // i shows both the right start and the right order.
      EXPECT_EQ(r.F64(), c.first + i);
    }
    EXPECT_EQ(r.Left(), 0u);
  }
  delete g_DsLists.slots[index];
  g_DsLists.slots[index] = nullptr;
}

TEST(DebugContainerViews, GridShowsAllColumnsOnlyWhenSmall) {
  // With 20 rows throughout, start -1 sends all 20 columns of the narrower grid but none of the
  // 21. A start of 3 sends that one column, and 21 is just past the last column, so none is sent.
  struct Case {
    int32_t width, start;
    uint32_t columns;
  } cases[] = {{20, -1, 20}, {21, -1, 0}, {21, 3, 1}, {21, 21, 0}};
  for (const Case& c : cases) {
    CDS_Grid grid(c.width, 20);
    const int32_t index = g_DsGrids.AllocSlot();
    g_DsGrids.slots[index] = &grid;
    const std::vector<uint8_t> bytes = View(kDebugDsGrid, index, c.start);
    // The grid is a local of this loop pass, so the slot is emptied before the checks and before
    // the grid is destroyed.
    g_DsGrids.slots[index] = nullptr;
    ByteReader r(bytes.data(), bytes.size());
    r.Skip(16);
    EXPECT_EQ(r.U32(), static_cast<uint32_t>(c.width));
    EXPECT_EQ(r.U32(), 20u);
    EXPECT_EQ(r.U32(), c.columns) << c.width << " " << c.start;
    // A numeric cell takes 12 bytes, a kind word and a double: 20 columns of 20 rows give 4800
    // bytes, one column gives 240.
    EXPECT_EQ(r.Left(), c.columns * 20u * 12u);
  }
}

TEST(DebugContainerViews, StackFromTheTopQueueFromTheHeadAndMissingContainers) {
  CDS_Stack stack;
  CDS_Queue queue;
  for (int i = 1; i <= 3; ++i) {
    const RValue v = Number(i);
    stack.Push(&v);
    queue.Enqueue(&v);
  }
  const int32_t s = g_DsStacks.AllocSlot();
  g_DsStacks.slots[s] = &stack;
  const int32_t q = g_DsQueues.AllocSlot();
  g_DsQueues.slots[q] = &queue;
  // The same values 1, 2, 3 went into both containers, so the first element sent is 3 for the
  // stack and 1 for the queue.
  struct Case {
    uint32_t kind;
    int32_t index;
    double first;
  } cases[] = {{kDebugDsStack, s, 3}, {kDebugDsQueue, q, 1}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = View(c.kind, c.index, 0);
    ByteReader r(bytes.data(), bytes.size());
    r.Skip(16);
    EXPECT_EQ(r.U32(), 3u);
    EXPECT_EQ(r.U32(), 3u);
    r.U32();
    EXPECT_EQ(r.F64(), c.first) << c.kind;
  }
  g_DsStacks.slots[s] = nullptr;
  g_DsQueues.slots[q] = nullptr;
  // Whatever the kind, known or not, an index without a container gives 20 bytes: the four header
  // words and then the all-ones word in place of a total.
  for (uint32_t kind : {0u, 1u, 2u, 3u, 4u, 5u, 9u}) {
    const std::vector<uint8_t> bytes = View(kind, 1 << 20, 0);
    ASSERT_EQ(bytes.size(), 20u) << kind;
    EXPECT_EQ(ReadU32(bytes.data() + 16), 0xFFFFFFFFu);
  }
}

TEST(DebugValues, EachKindWritesItsPayload) {
  RValue undefined{};
  undefined.kind = kValueUndefined;
  RValue nullString{};
  nullString.kind = kValueString;
  RefCountedString* text = RefCountedString::NewCopy("hi", 2);
  RValue string{};
  string.kind = kValueString;
  string.str = text;
  RValue i32{};
  i32.kind = kValueInt32;
  i32.i32 = -5;
  // String lengths count the closing NUL, so "hi" has 3 and the text sent for a null string has 7.
  // Numbers are little-endian: -5 is 0xFFFFFFFB and starts with FB. Undefined has no payload.
  struct Case {
    RValue value;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {undefined, {5, 0, 0, 0}},
      {nullString, {1, 0, 0, 0, 7, 0, 0, 0, '<', 'n', 'u', 'l', 'l', '>', 0}},
      {string, {1, 0, 0, 0, 3, 0, 0, 0, 'h', 'i', 0}},
      {i32, {7, 0, 0, 0, 0xFB, 0xFF, 0xFF, 0xFF}},
      {Number(1.0), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
  };
  for (const Case& c : cases) {
    DebugWriter out;
    Debug_WriteValue(out, c.value);
    EXPECT_EQ(out.Data(), c.bytes) << c.value.kind;
  }
  text->Release();
}

}  // namespace

namespace {

// Runs one set request with a number; the reply word, or -1 when refused.
int64_t SetNumber(uint32_t kind, int32_t index, uint32_t element, uint32_t row, double value) {
  DebugWriter request;
  // The closing 0 is the kind of the new value, a number, whose double follows.
  for (uint32_t w : {kind, static_cast<uint32_t>(index), element, row, 0u}) request.U32(w);
  request.F64(value);
  ByteReader r(request.Data().data(), request.Data().size());
  DebugWriter out;
  // The wide return type keeps -1 apart from all reply words, as even 0xFFFFFFFF would come back
  // positive.
  if (!Debug_SetContainerElement(r, out)) return -1;
  return ReadU32(out.Data().data());
}

TEST(DebugSetElement, ReplacesTheNamedElementOfEachKind) {
  CDS_Stack stack;
  CDS_Queue queue;
  CDS_Map map;
  CDS_Grid grid(3, 2);
  for (int i = 1; i <= 3; ++i) {
    const RValue v = Number(i);
    stack.Push(&v);
    queue.Enqueue(&v);
  }
  const RValue key = Number(7), old = Number(8);
  map.Replace(&key, &old);
  const int32_t s = g_DsStacks.AllocSlot(), q = g_DsQueues.AllocSlot(), m = g_DsMaps.AllocSlot(),
                g = g_DsGrids.AllocSlot();
  g_DsStacks.slots[s] = &stack;
  g_DsQueues.slots[q] = &queue;
  g_DsMaps.slots[m] = &map;
  g_DsGrids.slots[g] = &grid;

  // Element 0 is the end each container serves first: the top 3 becomes 30 and the queue's head 1
  // becomes 10. For the map only the value changes and key 7 stays; for the grid, element is the
  // column.
  EXPECT_EQ(SetNumber(kDebugDsStack, s, 0, 0, 30), 1);
  EXPECT_EQ(stack.Top()->real, 30);
  EXPECT_EQ(SetNumber(kDebugDsQueue, q, 0, 0, 10), 1);
  EXPECT_EQ(queue.Head()->real, 10);
  EXPECT_EQ(SetNumber(kDebugDsMap, m, 0, 0, 80), 1);
  EXPECT_EQ(map.Find(&key)->value.real, 80);
  EXPECT_EQ(map.Find(&key)->key.real, 7);
  EXPECT_EQ(SetNumber(kDebugDsGrid, g, 2, 1, 5), 1);
  EXPECT_EQ(grid.Cell(2, 1)->real, 5);
  // Each miss is well formed but names something absent, mostly one past the end: element 3 of
  // three, column 3 of three, row 2 of two. The reply is then 0, not a refusal.
  struct Miss {
    uint32_t kind;
    int32_t index;
    uint32_t element, row;
  } misses[] = {{kDebugDsStack, s, 3, 0}, {kDebugDsQueue, q, 0xFFFFFFFFu, 0}, {kDebugDsMap, m, 1, 0},
                {kDebugDsGrid, g, 3, 0}, {kDebugDsGrid, g, 0, 2}, {kDebugDsList, 1 << 20, 0, 0},
                {6, 0, 0, 0}};
  for (const Miss& x : misses) EXPECT_EQ(SetNumber(x.kind, x.index, x.element, x.row, 1), 0) << x.kind;

  DebugWriter text;
  for (uint32_t w : {static_cast<uint32_t>(kDebugDsStack), static_cast<uint32_t>(s), 1u, 0u, 1u, 3u}) text.U32(w);
  text.Bytes("ok", 3);
  ByteReader textReader(text.Data().data(), text.Data().size());
  DebugWriter textReply;
  ASSERT_TRUE(Debug_SetContainerElement(textReader, textReply));
  // Element 1 is the middle of three, so it is items[1] whether counted from the top or the
  // bottom.
  EXPECT_STREQ(stack.items[1].str->text, "ok");

  // A string value must end in its NUL inside the request.
  DebugWriter bad;
  for (uint32_t w : {static_cast<uint32_t>(kDebugDsStack), static_cast<uint32_t>(s), 0u, 0u, 1u, 2u}) bad.U32(w);
  // Both bytes the length promises are present, so only the missing NUL can cause the refusal.
  bad.U8('a');
  bad.U8('b');
  ByteReader r(bad.Data().data(), bad.Data().size());
  DebugWriter out;
  EXPECT_FALSE(Debug_SetContainerElement(r, out));

  // The containers are locals, so their slots must be emptied before the function returns.
  g_DsStacks.slots[s] = nullptr;
  g_DsQueues.slots[q] = nullptr;
  g_DsMaps.slots[m] = nullptr;
  g_DsGrids.slots[g] = nullptr;
}

}  // namespace

namespace {

// Texture pages and surfaces read back through the software device.
TEST(DebugImages, PagesAndSurfacesComeBackAsRgbaAndTheRestAsMinusOne) {
  ASSERT_TRUE(HeadlessGpu_Start(nullptr, 64, 64));
  // Sixteen different bytes make a swapped channel or row visible in the comparison below.
  const uint8_t px[2 * 2 * 4] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const int texture = GR_Texture_CreateFromPixels(2, 2, px, sizeof px, 6, 0);
  ASSERT_GE(texture, 0);
  const int32_t surface = GR_Surface_Create(3, 1, -1, 6);
  ASSERT_GE(surface, 0);
  DebugWriter request;
  request.S32(4);
  // Each entry is an id and a flag, 1 for a texture and 0 for a surface. The second and fourth ids
  // don't exist, and each is answered by a lone -1.
  for (uint32_t w : {static_cast<uint32_t>(texture), 1u, 99999u, 1u, static_cast<uint32_t>(surface), 0u, 424242u, 0u}) {
    request.U32(w);
  }
  ByteReader r(request.Data().data(), request.Data().size());
  DebugWriter out;
  ASSERT_TRUE(Debug_ReplyImages(r, out));
  ByteReader reply(out.Data().data(), out.Data().size());
  EXPECT_EQ(reply.U32(), 4u);
  EXPECT_EQ(reply.S32(), texture);
  EXPECT_EQ(reply.S32(), -1);
  EXPECT_EQ(reply.U32(), 2u);
  EXPECT_EQ(reply.U32(), 2u);
  ASSERT_EQ(reply.U32(), 16u);
  EXPECT_EQ(std::vector<uint8_t>(reply.Here(), reply.Here() + 16), std::vector<uint8_t>(px, px + 16));
  reply.Skip(16);
  EXPECT_EQ(reply.S32(), -1);  // no such texture
  EXPECT_EQ(reply.S32(), GR_Surface_GetTexture(surface));
  EXPECT_EQ(reply.S32(), surface);
  EXPECT_EQ(reply.U32(), 3u);
  EXPECT_EQ(reply.U32(), 1u);
  // Three by one pixels at four bytes each. Nothing was drawn to the surface, so its contents are
  // skipped unchecked.
  ASSERT_EQ(reply.U32(), 12u);
  reply.Skip(12);
  EXPECT_EQ(reply.S32(), -1);  // no such surface
  EXPECT_TRUE(reply.Ok());
  EXPECT_EQ(reply.Left(), 0u);
  // A count past the request's bytes is refused.
  DebugWriter bad;
  // Three entries would need 24 bytes, but only 4 follow the count.
  bad.S32(3);
  bad.U32(0);
  ByteReader br(bad.Data().data(), bad.Data().size());
  DebugWriter none;
  EXPECT_FALSE(Debug_ReplyImages(br, none));
  // The device is shut down last, after the surfaces and textures created on it are freed.
  GR_Surface_FreeAll();
  GR_Texture_FreeAll();
  GR_D3D_Shutdown();
}

}  // namespace
