// Buffer pages for the debugger.
#include "debug/debug_views.h"

#include <cstdint>

#include "base/byte_reader.h"
#include "corelib/buffer.h"
#include "corelib/buffer_table.h"
#include "debug/debug_writer.h"

bool Debug_ReplyBuffers(ByteReader& r, DebugWriter& out) {
  const int32_t n = r.S32();
  if (!r.Ok() || n < 0 || static_cast<uint64_t>(n) > r.Left() / 8) return false;
  out.U32(static_cast<uint32_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const int32_t index = r.S32();
    const uint32_t page = r.U32();
    out.U32(static_cast<uint32_t>(index));
    const IBuffer* buffer = Buffer_Get(index);
    if (buffer == nullptr) {
      out.U32(0xFFFFFFFFu);
      continue;
    }
    const uint64_t size = buffer->m_size;
    uint64_t offset = static_cast<uint64_t>(page) * kDebugBufferPage;
    if (offset >= size) offset = size == 0 ? 0 : (size - 1) / kDebugBufferPage * kDebugBufferPage;
    const uint64_t count = size - offset < kDebugBufferPage ? size - offset : kDebugBufferPage;
    out.U32(static_cast<uint32_t>(size));
    out.U32(static_cast<uint32_t>(buffer->m_kind));
    out.U32(buffer->m_alignment);
    out.U32(buffer->m_cursor);
    out.U32(static_cast<uint32_t>(offset));
    out.U32(static_cast<uint32_t>(count));
    if (count > 0) out.Bytes(buffer->m_data + offset, count);
  }
  return r.Ok();
}
