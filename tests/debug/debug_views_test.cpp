// The debugger's buffer pages.
#include "debug/debug_views.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/byte_reader.h"
#include "corelib/buffer.h"
#include "corelib/buffer_table.h"
#include "debug/debug_writer.h"

namespace {

std::vector<uint8_t> Request(std::initializer_list<std::pair<int32_t, uint32_t>> pages) {
  DebugWriter w;
  w.S32(static_cast<int32_t>(pages.size()));
  for (auto [index, page] : pages) {
    w.S32(index);
    w.U32(page);
  }
  return w.Data();
}

TEST(DebugBufferPages, PagesOfA1500ByteBuffer) {
  const int32_t index = Buffer_Create(1500, buffer_fixed, 1);
  IBuffer* buffer = Buffer_Get(index);
  ASSERT_NE(buffer, nullptr);
  for (uint32_t i = 0; i < 1500; ++i) buffer->m_data[i] = static_cast<uint8_t>(i * 7);
  buffer->m_cursor = 12;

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
    ASSERT_EQ(reply.U32(), p.count);
    EXPECT_EQ(reply.Here()[0], static_cast<uint8_t>(p.offset * 7));
    EXPECT_EQ(reply.Here()[p.count - 1], static_cast<uint8_t>((p.offset + p.count - 1) * 7));
    reply.Skip(p.count);
  }
  EXPECT_EQ(reply.S32(), index + 100);
  EXPECT_EQ(reply.U32(), 0xFFFFFFFFu);
  EXPECT_TRUE(reply.Ok());
  EXPECT_EQ(reply.Left(), 0u);
  Buffer_Free(index);
}

TEST(DebugBufferPages, CountsPastTheRequestAreRefused) {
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
