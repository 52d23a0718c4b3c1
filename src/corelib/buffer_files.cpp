// Buffer file transfers and digests: the region rules shared by saving, loading
// and hashing, over the file hooks of the buffer table.
#include <algorithm>
#include <cstring>
#include <vector>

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
  if (o + n > used) n = used - o;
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
    const int64_t to = std::max<int64_t>(destinationOffset, 0);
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
