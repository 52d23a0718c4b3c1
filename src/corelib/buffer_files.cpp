// Buffer file transfers, digests, encodings and surface transfers: the region
// rules shared by saving, loading, hashing, base64 and zlib, over the file and
// surface hooks of the buffer table.
#include <algorithm>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "base/base64.h"
#include "base/console.h"
#include "core/memory_manager.h"
#include "corelib/buffer.h"
#include "corelib/buffer_table.h"
#include "corelib/digest.h"

namespace {

// The used bytes an (offset, count) pair selects: an offset at or past the end
// selects the last used byte; an empty buffer selects nothing.
void UsedRegion(uint32_t used, int64_t offset, int64_t count, int64_t* from, int64_t* length) {
  *from = 0;
  *length = 0;
  if (used == 0) return;
  int64_t o = std::max<int64_t>(offset, 0);
  if (o >= used) o = used - 1;
  int64_t n = count < 0 ? used : count;
  if (n > used - o) n = used - o;  // never o + n: a count near the range's end would wrap
  *from = o;
  *length = n;
}

// A ring's laps are fed through a block of whole laps about this large, so
// that a small ring does not cost one call per lap.
constexpr int64_t kLapBlockBytes = 64 * 1024;

// Feeds the storage region of (position, count) to `feed` in pieces; a ring
// continues from 0 as often as the count requires, up to kBufferMaxSize bytes
// in all: no region of a buffer spans more.
template <typename Feed>
void StorageRegion(const IBuffer& b, int64_t position, int64_t count, Feed feed) {
  const int64_t size = b.m_size;
  if (count < 0) count = size;
  if (b.m_kind == buffer_wrap) {
    count = std::min<int64_t>(count, kBufferMaxSize);
    const int64_t pos = ((position % size) + size) % size;
    const int64_t head = std::min(count, size - pos);
    feed(b.m_data + pos, head);
    count -= head;
    if (count <= 0) return;
    std::vector<uint8_t> laps;
    const uint8_t* block = b.m_data;
    int64_t blockBytes = size;
    if (size < kLapBlockBytes && count > size) {
      const int64_t lapCount = std::min(kLapBlockBytes / size, count / size);
      laps.resize(static_cast<size_t>(lapCount * size));
      for (int64_t i = 0; i < lapCount; ++i) std::memcpy(laps.data() + i * size, b.m_data, static_cast<size_t>(size));
      block = laps.data();
      blockBytes = lapCount * size;
    }
    while (count > 0) {
      const int64_t piece = std::min(count, blockBytes);
      feed(block, piece);
      count -= piece;
    }
    return;
  }
  position = std::clamp<int64_t>(position, 0, size - 1);
  feed(b.m_data + position, std::min(count, size - position));
}

bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

}  // namespace

bool IBuffer::SaveToFile(const char* name, int64_t offset, int64_t count) {
  const BufferFileHooks& hooks = Buffer_FileHooks();
  if (name == nullptr || hooks.writeSaveFile == nullptr) return false;
  int64_t from = 0;
  int64_t length = 0;
  UsedRegion(m_usedSize, offset, count, &from, &length);
  return hooks.writeSaveFile(name, m_data + from, length);
}

bool IBuffer::LoadFromFile(const char* name, int64_t sourceOffset, int64_t sourceCount, int64_t destinationOffset) {
  if (name == nullptr || StartsWith(name, "http://") || StartsWith(name, "https://")) return false;
  const BufferFileHooks& hooks = Buffer_FileHooks();
  int64_t length = 0;
  uint8_t* data = nullptr;
  if (hooks.saveFileExists != nullptr && hooks.saveFileExists(name) && hooks.readSaveFile != nullptr) {
    data = hooks.readSaveFile(name, &length);
  } else if (hooks.bundleFileExists != nullptr && hooks.bundleFileExists(name) && hooks.readBundleFile != nullptr) {
    data = hooks.readBundleFile(name, &length);
  }
  if (data == nullptr) return false;
  if (length > 0 && sourceOffset < length) {
    const int64_t from = std::clamp<int64_t>(sourceOffset, 0, length - 1);
    int64_t count = sourceCount < 0 ? length : sourceCount;
    count = std::min(count, length - from);
    // An offset past the largest buffer cannot be reached; kept there, the
    // sum below cannot leave the 64-bit range.
    const int64_t to = std::clamp<int64_t>(destinationOffset, 0, kBufferMaxSize);
    if (m_kind == buffer_grow && to + count > m_size && to + count <= kBufferMaxSize) {
      Resize(static_cast<int>(to + count));
    }
    if (m_kind == buffer_grow && to + count > m_size) {
      count = 0;  // the growth overflowed or failed: copy nothing
    }
    if (count > 0 && m_size > 0) {
      CopyFromMemory(data + from, count, 0, count, m_kind == buffer_wrap ? destinationOffset : to, false,
                     m_kind == buffer_wrap, false);
    }
  }
  MEM_FREE(data);
  return true;
}

void IBuffer::MD5(RValue* out, int64_t position, int64_t count) {
  if (m_size == 0) return;
  MD5Context ctx;
  Md5_Init(&ctx);
  StorageRegion(*this, position, count, [&](const uint8_t* p, int64_t n) { Md5_Update(&ctx, p, n); });
  Md5_Final(&ctx);
  char hex[kMd5HexChars + 1];
  Md5_DigestHex(&ctx, hex);
  hex[kMd5HexChars] = '\0';
  RValue_CreateString(out, hex);
}

void IBuffer::SHA1(RValue* out, int64_t position, int64_t count) {
  if (m_size == 0) return;
  SHA1Context ctx;
  Sha1_Init(&ctx);
  StorageRegion(*this, position, count, [&](const uint8_t* p, int64_t n) { Sha1_Update(&ctx, p, n); });
  Sha1_Final(&ctx);
  char hex[kSha1HexChars + 1];
  Sha1_DigestHex(&ctx, hex);
  hex[kSha1HexChars] = '\0';
  RValue_CreateString(out, hex);
}

void IBuffer::CRC32(RValue* out, int64_t position, int64_t count) {
  if (m_size == 0) return;
  // A ring's region stops at the end of the storage: the checksum covers one
  // contiguous run (the digests above continue from 0).
  const int64_t size = m_size;
  if (count < 0) count = size;
  if (m_kind == buffer_wrap) {
    position = ((position % size) + size) % size;
  } else {
    position = std::clamp<int64_t>(position, 0, size - 1);
  }
  count = std::min(count, size - position);
  RValue_FromReal(out, CRC32_Calc(m_data + position, count));
}

void IBuffer::Base64Encode(RValue* out, int64_t offset, int64_t count) {
  int64_t from = 0;
  int64_t length = 0;
  UsedRegion(m_usedSize, offset, count, &from, &length);
  if (length <= 0) {
    RValue_CreateString(out, "");
    return;
  }
  const int64_t size = Base64_EncodedBufferSize(length);
  char* text = static_cast<char*>(MEM_ALLOC(static_cast<size_t>(size), false));
  if (text == nullptr || !base64_encode(m_data + from, length, text, size)) {
    if (text != nullptr) MEM_FREE(text);
    RValue_CreateString(out, "");
    return;
  }
  RValue_CreateString(out, text);
  MEM_FREE(text);
}

bool IBuffer::Base64Decode(const char* text, int64_t destinationOffset, int64_t count) {
  if (text == nullptr) return false;
  const int64_t size = Base64_DecodedSize(text);
  if (size <= 0) return false;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  const int64_t decoded = Base64_DecodeTo(text, bytes.data(), size, false);
  if (decoded <= 0) return false;
  CopyFromMemory(bytes.data(), decoded, 0, count, destinationOffset, m_kind == buffer_grow || m_size == 0,
                 m_kind == buffer_wrap, false);
  return true;
}

uint8_t* IBuffer::Compress(int64_t offset, int64_t count, int64_t* length) {
  int64_t from = 0;
  int64_t n = 0;
  UsedRegion(m_usedSize, offset, count, &from, &n);
  if (n <= 0) return nullptr;
  // zlib's own bound, never below the classic count / 100 + count + 12.
  uLongf capacity = std::max<uLongf>(compressBound(static_cast<uLong>(n)), static_cast<uLongf>(n / 100 + n + 12));
  auto* block = static_cast<uint8_t*>(MEM_ALLOC(capacity, false));
  if (block == nullptr) return nullptr;
  if (compress2(block, &capacity, m_data + from, static_cast<uLong>(n), Z_DEFAULT_COMPRESSION) != Z_OK) {
    MEM_FREE(block);
    return nullptr;
  }
  if (void* shrunk = MEM_REALLOC(block, capacity, false)) block = static_cast<uint8_t*>(shrunk);
  *length = static_cast<int64_t>(capacity);
  return block;
}

uint8_t* IBuffer::Decompress(int64_t* length) {
  *length = 0;
  if (m_data == nullptr || m_usedSize == 0) return nullptr;
  z_stream zs{};
  const int init = inflateInit(&zs);
  if (init != Z_OK) {
    g_pDebugConsole->Output("inflateInit failed with error:%d\n", init);
    return nullptr;
  }
  const auto fail = [&](int code, const char* message, uint8_t* block) -> uint8_t* {
    g_pDebugConsole->Output("inflate failed with error:%d %s\n", code, message != nullptr ? message : "");
    inflateEnd(&zs);
    if (block != nullptr) MEM_FREE(block);
    return nullptr;
  };
  // The block grows at least by its first size and at least doubles, so a
  // stream that inflates far costs few copies; it never passes the largest
  // buffer, so a tiny stream cannot claim gigabytes beyond that.
  const int64_t step = std::max<int64_t>(2 * static_cast<int64_t>(m_usedSize), 8192);
  int64_t capacity = std::min<int64_t>(step, kBufferMaxSize);
  auto* block = static_cast<uint8_t*>(MEM_ALLOC(static_cast<size_t>(capacity), false));
  if (block == nullptr) return fail(Z_MEM_ERROR, "out of memory", nullptr);
  zs.next_in = m_data;
  zs.avail_in = m_usedSize;
  int64_t produced = 0;
  for (;;) {
    if (produced == capacity) {
      if (capacity >= kBufferMaxSize) return fail(Z_BUF_ERROR, "larger than the largest buffer", block);
      const int64_t grown = std::min<int64_t>(capacity + std::max(step, capacity), kBufferMaxSize);
      void* bigger = MEM_REALLOC(block, static_cast<size_t>(grown), false);
      if (bigger == nullptr) return fail(Z_MEM_ERROR, "out of memory", block);
      block = static_cast<uint8_t*>(bigger);
      capacity = grown;
    }
    zs.next_out = block + produced;
    zs.avail_out = static_cast<uInt>(capacity - produced);
    const int result = inflate(&zs, Z_NO_FLUSH);
    produced = capacity - zs.avail_out;
    if (result == Z_STREAM_END) break;
    if (result != Z_OK) return fail(result, zs.msg, block);
  }
  inflateEnd(&zs);
  *length = produced;
  return block;
}

void IBuffer::GetSurface(int32_t surface) {
  const BufferSurfaceHooks& hooks = Buffer_SurfaceHooks();
  int w = 0, h = 0, p = 0;
  std::vector<uint8_t> bytes;
  if (hooks.describe == nullptr || hooks.read == nullptr || !hooks.describe(surface, false, &w, &h, &p)) return;
  if (!hooks.read(surface, false, &bytes)) return;
  const int64_t row = int64_t(w) * p;
  for (int y = 0; y < h && (y + 1) * row <= static_cast<int64_t>(bytes.size()); ++y)
    WriteBytes(buffer_u8, bytes.data() + y * row, row);
}

bool IBuffer::GetSurfaceDepth(int32_t surface) {
  const BufferSurfaceHooks& hooks = Buffer_SurfaceHooks();
  int w = 0, h = 0, p = 0;
  std::vector<uint8_t> bytes;
  if (hooks.describe == nullptr || hooks.read == nullptr || !hooks.describe(surface, true, &w, &h, &p)) return false;
  if (!hooks.read(surface, true, &bytes) || bytes.empty()) return false;
  const int64_t row = int64_t(w) * p;
  for (int y = 0; y < h && (y + 1) * row <= static_cast<int64_t>(bytes.size()); ++y)
    WriteBytes(buffer_u8, bytes.data() + y * row, row);
  return true;
}

namespace {

// Uploads a surface texture from the buffer's bytes at `offset` when the
// buffer holds all w x h pixels there.
bool UploadSurface(const IBuffer& b, int32_t surface, bool depth, int64_t offset) {
  const BufferSurfaceHooks& hooks = Buffer_SurfaceHooks();
  int w = 0, h = 0, p = 0;
  if (hooks.describe == nullptr || hooks.write == nullptr || !hooks.describe(surface, depth, &w, &h, &p)) return false;
  const int64_t need = int64_t(w) * int64_t(h) * p;
  // Compared without the sum: a script's offset may be the largest int64.
  if (offset < 0 || need > static_cast<int64_t>(b.m_size) || offset > static_cast<int64_t>(b.m_size) - need) return false;
  return hooks.write(surface, depth, b.m_data + offset);
}

}  // namespace

void IBuffer::SetSurface(int32_t surface, int64_t offset) { UploadSurface(*this, surface, false, offset); }

bool IBuffer::SetSurfaceDepth(int32_t surface, int64_t offset) { return UploadSurface(*this, surface, true, offset); }
