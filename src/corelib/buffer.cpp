// Binary buffers: construction, storage, typed reads and writes, seeking.
#include "corelib/buffer.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <numeric>

#include "core/arg_getters.h"
#include "core/memory_manager.h"
#include "core/value_convert.h"
#include "core/x86_math.h"

namespace {

constexpr int kTypeSizes[14] = {0, 1, 1, 2, 2, 4, 4, 2, 4, 8, 1, 0, 8, 0};

bool IsTextType(int type) { return type == buffer_string || type == buffer_text; }

uint32_t RoundAlignment(uint32_t alignment) {
  uint32_t a = 1;
  while (a < alignment && a < kBufferMaxAlignment) a <<= 1;
  return a;
}

uint8_t* AlignUp(uint8_t* p, uint32_t alignment) {
  const uintptr_t bits = reinterpret_cast<uintptr_t>(p);
  return p + ((alignment - bits % alignment) % alignment);
}

void PutLE(uint8_t* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t GetLE(const uint8_t* in, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(in[i]) << (8 * i);
  return v;
}

uint32_t FloatBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}

float FloatFromBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

double DoubleFromBits(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

uint64_t DoubleBits(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return bits;
}

// Encodes a value of a type by the getters' rules into `local` (8 bytes) or,
// for texts, points `bytes` at the text. fillRules reads types 3 and 5 as
// signed (how fills take them). False for a bad type or a missing text.
bool EncodeValue(int type, const RValue* value, bool fillRules, uint8_t* local, const uint8_t** bytes,
                 uint64_t* length) {
  RValue* arg = const_cast<RValue*>(value);  // the getters never change their argument
  *bytes = local;
  *length = static_cast<uint64_t>(Buffer_TypeSize(type));
  switch (type) {
    case buffer_u8:
    case buffer_s8: PutLE(local, static_cast<uint32_t>(Arg_GetInt32(arg, 0)), 1); break;
    case buffer_s16: PutLE(local, static_cast<uint32_t>(Arg_GetInt32(arg, 0)), 2); break;
    case buffer_s32: PutLE(local, static_cast<uint32_t>(Arg_GetInt32(arg, 0)), 4); break;
    case buffer_u16:
      PutLE(local, fillRules ? static_cast<uint32_t>(Arg_GetInt32(arg, 0)) : Arg_GetUint32(arg, 0), 2);
      break;
    case buffer_u32:
      PutLE(local, fillRules ? static_cast<uint32_t>(Arg_GetInt32(arg, 0)) : Arg_GetUint32(arg, 0), 4);
      break;
    case buffer_f16: PutLE(local, Half_FromNumber(Arg_GetReal(arg, 0)), 2); break;
    case buffer_f32: PutLE(local, FloatBits(Arg_GetFloat(arg, 0)), 4); break;
    case buffer_f64: PutLE(local, DoubleBits(Arg_GetReal(arg, 0)), 8); break;
    case buffer_bool: local[0] = Arg_GetBool(arg, 0) ? 1 : 0; break;
    case buffer_u64: PutLE(local, static_cast<uint64_t>(RValue_ToInt64(value)), 8); break;
    case buffer_string:
    case buffer_text: {
      const char* text = Arg_GetString(arg, 0);
      if (text == nullptr) return false;
      *bytes = reinterpret_cast<const uint8_t*>(text);
      *length = std::strlen(text) + (type == buffer_string ? 1 : 0);
      break;
    }
    default: return false;
  }
  return true;
}

// Decodes a non-text value of `type` from little-endian bytes.
bool DecodeValue(int type, const uint8_t* local, RValue* out) {
  switch (type) {
    case buffer_u8: RValue_FromInt32(out, local[0]); break;
    case buffer_s8: RValue_FromInt32(out, static_cast<int8_t>(local[0])); break;
    case buffer_u16: RValue_FromInt32(out, static_cast<uint16_t>(GetLE(local, 2))); break;
    case buffer_s16: RValue_FromInt32(out, static_cast<int16_t>(GetLE(local, 2))); break;
    case buffer_u32: RValue_FromInt64(out, static_cast<int64_t>(GetLE(local, 4))); break;
    case buffer_s32: RValue_FromInt32(out, static_cast<int32_t>(GetLE(local, 4))); break;
    case buffer_f16: RValue_FromReal(out, Half_ToFloat(static_cast<uint16_t>(GetLE(local, 2)))); break;
    case buffer_f32: RValue_FromReal(out, FloatFromBits(static_cast<uint32_t>(GetLE(local, 4)))); break;
    case buffer_f64: RValue_FromReal(out, DoubleFromBits(GetLE(local, 8))); break;
    case buffer_bool: RValue_FromInt32(out, local[0]); break;
    case buffer_u64: RValue_FromInt64(out, static_cast<int64_t>(GetLE(local, 8))); break;
    default: return false;
  }
  return true;
}

// A text from `start` up to the first zero byte or `room` bytes; sets the
// string into out and gives the text's length.
size_t ReadText(const uint8_t* start, size_t room, RValue* out) {
  const void* nul = room > 0 ? std::memchr(start, 0, room) : nullptr;
  const size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - start) : room;
  out->str = RefCountedString::NewCopy(reinterpret_cast<const char*>(start), length);
  out->kind = kValueString;
  return length;
}

// A count shortened by whole periods of a repeating transfer so that at least
// one full period and `tail` bytes remain: what the dropped laps wrote is
// written again, in the same place, by the laps that are left.
int64_t DropWholePeriods(int64_t count, int64_t period, int64_t tail) {
  if (period <= 0 || static_cast<__int128>(count) <= static_cast<__int128>(period) * 2 + tail) return count;
  return count - (count - period - tail) / period * period;
}

// The least common multiple of two positive lengths; 0 when it does not fit.
int64_t CommonPeriod(int64_t a, int64_t b) {
  const __int128 l = static_cast<__int128>(a / std::gcd(a, b)) * b;
  return l > INT64_MAX / 4 ? 0 : static_cast<int64_t>(l);
}

// p modulo n into [0, n); n > 0.
int64_t PositiveMod(int64_t p, int64_t n) { return ((p % n) + n) % n; }

}  // namespace

int Buffer_TypeSize(int type) { return type >= 1 && type <= 13 ? kTypeSizes[type] : 0; }

// ================================================================ half floats

float Half_ToFloat(uint16_t half) {
  const uint32_t sign = static_cast<uint32_t>(half & 0x8000) << 16;
  const uint32_t exponent = (half >> 10) & 0x1F;
  const uint32_t mantissa = half & 0x3FF;
  if (exponent == 0) {
    // Zero or subnormal: mantissa x 2^-24, exact in a float.
    const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
    return sign != 0 ? -magnitude : magnitude;
  }
  if (exponent == 31) return FloatFromBits(sign | 0x7F800000u | (mantissa << 13));
  return FloatFromBits(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

uint16_t Half_FromNumber(double number) {
  const uint32_t bits = FloatBits(Real_ToFloat(number));
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000);
  const uint32_t e = (bits >> 23) & 0xFF;
  const uint32_t m = bits & 0x7FFFFF;
  // Rounding increment at bit 13 when bit 12 is set: nearest, ties away from zero.
  const uint32_t mr = m + 2 * (m & 0x1000);
  if (std::isnan(number)) return sign | 0x7E00;
  if (e >= 143) return sign | 0x7C00;
  if (e >= 113) {
    if ((mr & 0x800000) != 0) return sign | static_cast<uint16_t>((e - 111) << 10);
    return sign | static_cast<uint16_t>(((e - 112) << 10) | (mr >> 13));
  }
  if (e >= 103) return sign | static_cast<uint16_t>((0x800000 | mr) >> (126 - e));
  return sign;
}

// ================================================================ construction

IBuffer::IBuffer(uint32_t size, int32_t kind, uint32_t alignment) {
  m_kind = kind;
  m_alignment = RoundAlignment(alignment);
  RValue_FromReal(&m_scratch, 0.0);
  m_scratch.flags = 0;
  const uint64_t total = static_cast<uint64_t>(size) + m_alignment;
  if (total > UINT32_MAX) return;  // cannot be addressed: an empty buffer
  m_raw = static_cast<uint8_t*>(MEM_ALLOC(total, true));
  if (m_raw == nullptr) return;
  m_allocated = static_cast<uint32_t>(total);
  m_data = AlignUp(m_raw, m_alignment);
  m_size = size;
}

IBuffer::IBuffer(void* memory, uint32_t size, int32_t kind, uint32_t alignment, bool owns) {
  m_kind = kind;
  m_alignment = RoundAlignment(alignment);
  RValue_FromReal(&m_scratch, 0.0);
  m_scratch.flags = 0;
  m_raw = static_cast<uint8_t*>(memory);
  m_data = m_raw;
  m_size = memory != nullptr ? size : 0;
  m_allocated = m_size;
  m_ownsStorage = owns;
}

IBuffer::~IBuffer() { Release(); }

void IBuffer::InitEmpty() {
  Release();
  m_kind = buffer_grow;
  m_alignment = 1;
  m_cursor = 0;
  m_wrapPhase = 0;
  m_ownsStorage = true;
}

namespace {
std::atomic<bool> g_wipeOnRelease{false};
}  // namespace

void Buffer_SetWipeOnRelease(bool on) { g_wipeOnRelease.store(on, std::memory_order_relaxed); }

void IBuffer::Release() {
  if (m_ownsStorage && m_raw != nullptr && g_wipeOnRelease.load(std::memory_order_relaxed)) {
    std::memset(m_raw, 0, m_allocated);
  }
  if (m_ownsStorage) MEM_FREE(m_raw);
  m_raw = nullptr;
  m_data = nullptr;
  m_size = 0;
  m_allocated = 0;
  m_usedSize = 0;
  RValue_FreeIfCounted(&m_scratch);
  RValue_FromReal(&m_scratch, 0.0);
}

void IBuffer::Resize(int newSize) {
  if (newSize < 0) return;
  const uint32_t size = static_cast<uint32_t>(newSize);
  const uint64_t total = static_cast<uint64_t>(size) + m_alignment;
  uint8_t* raw = static_cast<uint8_t*>(MEM_ALLOC(total, false));
  if (raw == nullptr) return;
  uint8_t* data = AlignUp(raw, m_alignment);
  const uint32_t kept = size < m_size ? size : m_size;
  if (kept > 0) std::memcpy(data, m_data, kept);
  std::memset(data + kept, 0, size - kept);
  if (m_ownsStorage) MEM_FREE(m_raw);
  m_ownsStorage = true;
  m_raw = raw;
  m_data = data;
  m_allocated = static_cast<uint32_t>(total);
  m_size = size;
  if (m_cursor >= m_size) {
    m_cursor = 0;
    m_wrapPhase = 0;
  }
  const uint32_t used = m_usedSize > m_cursor ? m_usedSize : m_cursor;
  m_usedSize = used < m_size ? used : m_size;
}

// ================================================================== positions

void IBuffer::AlignCursor() {
  if (m_alignment <= 1) return;
  const uint64_t a = m_alignment;
  const uint64_t aligned = (static_cast<uint64_t>(m_cursor) + m_wrapPhase + a - 1) / a * a - m_wrapPhase;
  m_cursor = aligned > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(aligned);
}

void IBuffer::WrapForward() {
  // Each lap past the end moves the phase on by the size, so alignment keeps
  // following the stream position rather than the ring position.
  const uint64_t laps = m_cursor / m_size;
  m_cursor -= static_cast<uint32_t>(laps * m_size);
  m_wrapPhase = static_cast<uint32_t>((m_wrapPhase + laps * m_size) % m_alignment);
}

void IBuffer::NoteWritten(uint64_t endExclusive) {
  if (endExclusive > m_usedSize) m_usedSize = static_cast<uint32_t>(endExclusive);
  if (m_usedSize > m_size) m_usedSize = m_size;
}

bool IBuffer::GrowFor(uint64_t needed) {
  uint64_t size = m_size != 0 ? m_size : 4;
  while (size < needed) size *= 2;
  if (size > kBufferMaxSize) size = kBufferMaxSize;
  Resize(static_cast<int>(size));
  return m_size >= needed;
}

int IBuffer::Seek(int base, int offset) {
  switch (base) {
    case 0:
      m_wrapPhase = 0;
      m_cursor = offset > 0 ? static_cast<uint32_t>(offset) : 0;
      break;
    case 1: {
      int64_t c = static_cast<int64_t>(m_cursor) + offset;
      if (m_kind == buffer_wrap) {
        if (m_size == 0) {
          c = 0;
        } else if (c < 0) {
          const int64_t size = m_size;
          const int64_t a = m_alignment;
          const int64_t laps = (-c + size - 1) / size;
          c += laps * size;
          const int64_t back = (laps % a) * (size % a) % a;
          m_wrapPhase = static_cast<uint32_t>(((static_cast<int64_t>(m_wrapPhase) - back) % a + a) % a);
        } else if (c >= m_size) {
          m_cursor = static_cast<uint32_t>(c);
          WrapForward();
          c = m_cursor;
        }
      } else {
        if (c < 0) c = 0;
        if (c > UINT32_MAX) c = UINT32_MAX;
      }
      m_cursor = static_cast<uint32_t>(c);
      break;
    }
    case 2: {
      m_wrapPhase = 0;
      const uint32_t back = offset > 0 ? static_cast<uint32_t>(offset) : 0;
      m_cursor = m_size - (back < m_size ? back : m_size);
      break;
    }
    default:
      break;
  }
  return static_cast<int>(m_cursor);
}

// ======================================================== typed read and write

int IBuffer::Write(int type, const RValue* value) {
  AlignCursor();
  if (m_cursor >= m_size) {
    if (m_kind == buffer_wrap) {
      if (m_size == 0) return -2;
      WrapForward();
    } else if (m_kind != buffer_grow) {
      return -2;
    }
  }
  if (type < 1 || type > 13 || value == nullptr) return -1;

  uint8_t local[8];
  const uint8_t* bytes = local;
  uint64_t length = 0;
  if (!EncodeValue(type, value, false, local, &bytes, &length)) return -1;

  const uint64_t end = static_cast<uint64_t>(m_cursor) + length;
  if (end > m_size) {
    if (m_kind == buffer_grow) {
      if (end > kBufferMaxSize || !GrowFor(end)) return -1;
    } else if (m_kind == buffer_wrap) {
      // Split across the end of the ring, byte by byte.
      for (uint64_t i = 0; i < length; ++i) {
        m_data[m_cursor] = bytes[i];
        if (++m_cursor >= m_size) WrapForward();
      }
      m_usedSize = m_size;
      return 0;
    } else {
      return -2;  // values are never split
    }
  }
  if (length == 0) return 0;
  std::memcpy(m_data + m_cursor, bytes, length);
  m_cursor = static_cast<uint32_t>(end);
  NoteWritten(end);
  if (m_kind == buffer_wrap && m_cursor >= m_size) WrapForward();
  return 0;
}

int IBuffer::WriteString(const char* text) {
  // A static record on the stack carries the text through the typed write
  // without allocating.
  static constexpr char kMissingText[] = "\x04";
  RefCountedString record;
  record.text = text != nullptr ? text : kMissingText;
  record.refCount.store(1, std::memory_order_relaxed);
  record.length = RefCountedString::kStaticBit;
  RValue_FreeIfCounted(&m_scratch);
  m_scratch.str = &record;
  m_scratch.kind = kValueString;
  const int result = Write(buffer_string, &m_scratch);
  m_scratch.i64 = 0;
  m_scratch.kind = kValueUndefined;
  return result;
}

int IBuffer::Read(int type, RValue* out) {
  RValue_FromReal(out, 0.0);
  AlignCursor();
  if (m_cursor >= m_size) {
    if (m_kind == buffer_wrap && m_size > 0) {
      WrapForward();
    } else {
      out->real = -3.0;
      return -1;
    }
  }

  if (IsTextType(type)) {
    // Texts run to the first zero byte or the end of the storage; they never wrap.
    const size_t length = ReadText(m_data + m_cursor, m_size - m_cursor, out);
    m_cursor += static_cast<uint32_t>(length + 1);
    return 0;
  }

  const int size = Buffer_TypeSize(type);
  const uint64_t end = static_cast<uint64_t>(m_cursor) + size;
  uint8_t local[8] = {};
  if (end > m_size) {
    if (m_kind != buffer_wrap) {
      out->real = -3.0;
      return -1;
    }
    for (int i = 0; i < size; ++i) {
      local[i] = m_data[m_cursor];
      if (++m_cursor >= m_size) WrapForward();
    }
  } else {
    std::memcpy(local, m_data + m_cursor, size);
    m_cursor = static_cast<uint32_t>(end);
    if (m_kind == buffer_wrap && m_cursor >= m_size) WrapForward();
  }

  if (!DecodeValue(type, local, out)) return -1;  // out stays the number 0
  return 0;
}

char* IBuffer::ReadString() {
  RValue_FreeIfCounted(&m_scratch);
  Read(buffer_string, &m_scratch);
  char* copy = nullptr;
  if (RValue_GetKind(&m_scratch) == kValueString) {
    const char* text = RValue_GetStringOrEmpty(&m_scratch);
    const size_t length = std::strlen(text);
    copy = static_cast<char*>(MEM_ALLOC(length + 1, false));
    if (copy != nullptr) std::memcpy(copy, text, length + 1);
  }
  RValue_FreeIfCounted(&m_scratch);
  m_scratch.i64 = 0;
  m_scratch.kind = kValueUndefined;
  return copy;
}

// ================================================================ peek and poke

void IBuffer::Peek(int64_t position, int type, RValue* out) {
  if (position < 0 || m_size == 0) return;
  if (m_kind == buffer_wrap) {
    position %= m_size;
  } else if (position > static_cast<int64_t>(m_size) - Buffer_TypeSize(type) ||
             (IsTextType(type) && position >= m_size)) {
    return;
  }
  if (IsTextType(type)) {
    ReadText(m_data + position, m_size - static_cast<size_t>(position), out);
    return;
  }
  if (type < 1 || type > 13) {
    RValue_FromReal(out, 0.0);
    return;
  }
  uint8_t local[8] = {};
  const int size = Buffer_TypeSize(type);
  for (int i = 0; i < size; ++i) local[i] = m_data[(position + i) % m_size];
  DecodeValue(type, local, out);
}

void IBuffer::Poke(int64_t position, int type, const RValue* value) {
  if (position < 0 || type < 1 || type > 13 || m_size == 0 || value == nullptr) return;
  uint8_t local[8];
  const uint8_t* bytes = local;
  uint64_t length = 0;
  if (!EncodeValue(type, value, false, local, &bytes, &length)) return;
  if (m_kind == buffer_wrap) {
    position %= m_size;
    for (uint64_t i = 0; i < length; ++i) m_data[(position + i) % m_size] = bytes[i];
    NoteWritten(position + length);  // a value that wraps raises the used size to the size
    return;
  }
  if (static_cast<uint64_t>(position) + length > m_size) return;  // never grows
  if (length > 0) std::memcpy(m_data + position, bytes, length);
  NoteWritten(position + length);
}

// ================================================================= raw transfer

int IBuffer::WriteBytes(int type, const void* source, int64_t count) {
  if (type != buffer_u8) return -4;
  if (count <= 0) return 0;
  const uint64_t end = static_cast<uint64_t>(m_cursor) + static_cast<uint64_t>(count);
  if (end > m_size) {
    if (m_kind != buffer_grow) return -2;
    uint64_t target = 2 * static_cast<uint64_t>(m_size);
    if (target < end) target = end;
    if (end > kBufferMaxSize) return -1;
    if (target > kBufferMaxSize) target = kBufferMaxSize;
    Resize(static_cast<int>(target));
    if (m_size < end) return -1;  // the growth failed: touch nothing past the storage
  }
  std::memcpy(m_data + m_cursor, source, static_cast<size_t>(count));
  m_cursor = static_cast<uint32_t>(end);
  NoteWritten(end);
  return 0;
}

int64_t IBuffer::WriteRaw(const void* source, int64_t elementSize, int64_t count) {
  const int64_t total = (elementSize <= 0 || count <= 0) ? 0 : elementSize * count;
  if (total <= 0 || elementSize > INT32_MAX || count > INT32_MAX) {
    NoteWritten(m_cursor);
    return 0;
  }
  const uint8_t* in = static_cast<const uint8_t*>(source);
  if (m_kind == buffer_wrap) {
    if (m_size == 0) return 0;
    uint64_t pos = m_cursor % m_size;
    int64_t left = total;
    while (left > 0) {
      const int64_t piece = std::min<int64_t>(left, m_size - pos);
      std::memcpy(m_data + pos, in, static_cast<size_t>(piece));
      NoteWritten(pos + piece);
      in += piece;
      left -= piece;
      pos = (pos + piece) % m_size;
    }
    m_cursor = static_cast<uint32_t>(pos);
    return total;
  }
  int64_t n = total;
  if (m_kind == buffer_grow) {
    const uint64_t end = static_cast<uint64_t>(m_cursor) + static_cast<uint64_t>(total);
    if (end > kBufferMaxSize) return 0;
    if (end > m_size) Resize(static_cast<int>(end));
    if (end > m_size) return 0;
  } else {
    if (m_size == 0 || m_cursor >= m_size) return 0;
    n = std::min<int64_t>(n, m_size - m_cursor);
  }
  std::memcpy(m_data + m_cursor, in, static_cast<size_t>(n));
  m_cursor += static_cast<uint32_t>(n);
  NoteWritten(m_cursor);
  return n;
}

int64_t IBuffer::ReadRaw(void* destination, int64_t elementSize, int64_t count) {
  if (elementSize <= 0 || count <= 0 || elementSize > INT32_MAX || count > INT32_MAX) return 0;
  const int64_t total = elementSize * count;
  uint8_t* out = static_cast<uint8_t*>(destination);
  if (m_kind == buffer_wrap) {
    if (m_size == 0) return 0;
    // The cursor is unsigned here, so a "negative" cursor cannot arise.
    uint64_t pos = m_cursor % m_size;
    int64_t left = total;
    while (left > 0) {
      const int64_t piece = std::min<int64_t>(left, m_size - pos);
      std::memcpy(out, m_data + pos, static_cast<size_t>(piece));
      out += piece;
      left -= piece;
      pos = (pos + piece) % m_size;
    }
    m_cursor = static_cast<uint32_t>(pos);
    return total;
  }
  if (m_cursor >= m_size) return 0;
  const int64_t n = std::min<int64_t>(total, m_size - m_cursor);
  std::memcpy(out, m_data + m_cursor, static_cast<size_t>(n));
  m_cursor += static_cast<uint32_t>(n);
  return n;
}

// ================================================================ region copies

namespace {

// The shared body of the region copies once the destination size is settled.
// `note` (may be null) gets the end of every piece written.
template <typename Note>
int64_t CopyRegion(uint8_t* dst, int64_t dstLength, const uint8_t* src, int64_t srcLength, int64_t srcOffset,
                   int64_t count, int64_t dstOffset, bool dstWrap, bool srcWrap, Note note) {
  if (dstLength <= 0 || dst == nullptr) return -1;
  if (count < 0) count = srcLength;
  if (srcWrap) {
    srcOffset = PositiveMod(srcOffset, srcLength);
  } else {
    srcOffset = std::clamp<int64_t>(srcOffset, 0, srcLength - 1);
    count = std::min(count, srcLength - srcOffset);
  }
  int64_t dstPos;
  if (dstWrap) {
    dstPos = PositiveMod(dstOffset, dstLength);
  } else {
    dstPos = std::max<int64_t>(dstOffset, 0);
    if (dstPos >= dstLength) return -1;
    count = std::min(count, dstLength - dstPos);
  }
  if (dstWrap && srcWrap) count = DropWholePeriods(count, CommonPeriod(dstLength, srcLength), 0);
  int64_t srcPos = srcOffset;
  while (count > 0) {
    const int64_t piece = std::min({count, dstLength - dstPos, srcLength - srcPos});
    std::memmove(dst + dstPos, src + srcPos, static_cast<size_t>(piece));
    note(dstPos + piece);
    count -= piece;
    dstPos += piece;
    srcPos += piece;
    if (dstPos >= dstLength) {
      if (!dstWrap) break;
      dstPos = 0;
    }
    if (srcPos >= srcLength) {
      if (!srcWrap) break;
      srcPos = 0;
    }
  }
  return dstPos;
}

}  // namespace

int64_t IBuffer::CopyFromMemory(const void* source, int64_t sourceLength, int64_t sourceOffset, int64_t count,
                                int64_t destinationOffset, bool grow, bool destinationWrap, bool sourceWrap) {
  if (source == nullptr || sourceLength <= 0 || sourceOffset >= sourceLength) return -1;
  if (grow && m_kind == buffer_grow) {
    // The bytes that will arrive, by the source rules, decide the new size.
    int64_t n = count < 0 ? sourceLength : count;
    if (!sourceWrap) n = std::min(n, sourceLength - std::clamp<int64_t>(sourceOffset, 0, sourceLength - 1));
    // Checked before adding: an offset near the 64-bit limit would wrap the sum.
    const int64_t to = std::max<int64_t>(destinationOffset, 0);
    if (to > static_cast<int64_t>(kBufferMaxSize) || n > static_cast<int64_t>(kBufferMaxSize) - to) return -1;
    const int64_t end = to + n;
    if (end > m_size) {
      Resize(static_cast<int>(end));
      if (end > m_size) return -1;
    }
  }
  return CopyRegion(m_data, m_size, static_cast<const uint8_t*>(source), sourceLength, sourceOffset, count,
                    destinationOffset, destinationWrap, sourceWrap,
                    [this](int64_t end) { NoteWritten(static_cast<uint64_t>(end)); });
}

int64_t CopyMemoryRegion(void* destination, int64_t destinationLength, const void* source, int64_t sourceLength,
                         int64_t sourceOffset, int64_t count, int64_t destinationOffset, bool destinationWrap,
                         bool sourceWrap) {
  if (source == nullptr || sourceLength <= 0 || sourceOffset >= sourceLength) return -1;
  return CopyRegion(static_cast<uint8_t*>(destination), destinationLength, static_cast<const uint8_t*>(source),
                    sourceLength, sourceOffset, count, destinationOffset, destinationWrap, sourceWrap,
                    [](int64_t) {});
}

void IBuffer::CopyTo(int64_t sourceOffset, int64_t count, IBuffer* destination, int64_t destinationOffset,
                     bool checkUsed) {
  if (destination == nullptr) return;
  if (checkUsed) {
    const int64_t used = m_usedSize;
    const int64_t from = std::min<int64_t>(std::max<int64_t>(sourceOffset, 0), used);
    if (std::min<int64_t>(count < 0 ? used : count, used - from) == 0) return;
  }
  destination->CopyFromMemory(m_data, m_size, sourceOffset, count, destinationOffset,
                              destination->m_kind == buffer_grow || destination->m_size == 0,
                              destination->m_kind == buffer_wrap, m_kind == buffer_wrap);
}

// ================================================================ strided copies

namespace {

// One side of a strided copy. A ring's offset and stride are kept modulo its
// size (only the position in the ring matters, whatever the sums would reach);
// any other buffer keeps its exact offset, and a position outside it stops the
// whole copy.
struct StrideSide {
  int64_t size;
  bool wrap;
  int64_t offset;
  int64_t stride;

  StrideSide(int64_t n, bool ring, int64_t start, int64_t step) : size(n), wrap(ring), offset(start), stride(step) {
    if (wrap) {
      offset = PositiveMod(offset, size);
      stride = PositiveMod(stride, size);
    }
  }
  // Items after which this side's offsets repeat; 0 when they never do.
  int64_t Period() const {
    if (wrap) return size / std::gcd(size, stride);
    return stride == 0 ? 1 : 0;
  }
  // Moves the offset on by `items` strides.
  void Advance(int64_t items) {
    const __int128 next = static_cast<__int128>(stride) * items + offset;
    if (wrap) {
      offset = static_cast<int64_t>(next % size);
    } else {
      offset = next >= 0 && next < size ? static_cast<int64_t>(next) : -1;  // outside: the next item stops
    }
  }
  // Bytes of an item of `length` that lie inside; false when the copy stops
  // inside the item (or at its start).
  bool Room(int64_t* length) const {
    if (wrap) return true;
    if (offset < 0 || offset >= size) {
      *length = 0;
      return false;
    }
    if (size - offset >= *length) return true;
    *length = size - offset;
    return false;
  }
  int64_t At(int64_t j) const { return wrap ? (offset + j % size) % size : offset + j; }
};

}  // namespace

void IBuffer::CopyStrideTo(int64_t sourceOffset, int64_t itemSize, int64_t sourceStride, int64_t count,
                           IBuffer* destination, int64_t destinationOffset, int64_t destinationStride) {
  if (destination == nullptr || destination == this || m_size == 0 || destination->m_size == 0 || itemSize <= 0 ||
      count <= 0) {
    return;
  }
  StrideSide source(m_size, m_kind == buffer_wrap, sourceOffset, sourceStride);
  StrideSide target(destination->m_size, destination->m_kind == buffer_wrap, destinationOffset, destinationStride);
  // Later writes win, and the source never changes under the copy (it is
  // another buffer). So huge sizes and counts on rings are cut to what leaves
  // the same bytes:
  // - between two rings an item's bytes before its last destination-size bytes
  //   are overwritten by the item itself, and an item is overwritten whole by
  //   the next one that starts at the same destination position (or by the
  //   next one at all, when items cover the whole destination), so only the
  //   last destination period of items counts;
  // - otherwise, while no side marches through a plain buffer, the offsets
  //   repeat and whole periods of items repeat what the last period writes.
  int64_t first = 0;
  if (source.wrap && target.wrap) {
    if (itemSize > target.size) first = itemSize - target.size;
    const int64_t keep = itemSize >= target.size ? 1 : target.Period();
    if (count > keep) {
      source.Advance(count - keep);
      target.Advance(count - keep);
      count = keep;
    }
  } else if (source.Period() > 0 && target.Period() > 0) {
    count = DropWholePeriods(count, CommonPeriod(source.Period(), target.Period()), 0);
  }
  for (int64_t item = 0; item < count; ++item) {
    int64_t length = itemSize;
    const bool sourceWhole = source.Room(&length);
    const bool targetWhole = target.Room(&length);
    const bool whole = sourceWhole && targetWhole;
    for (int64_t j = first; j < length; ++j) {
      const int64_t dp = target.At(j);
      destination->m_data[dp] = m_data[source.At(j)];
      destination->NoteWritten(static_cast<uint64_t>(dp) + 1);
    }
    if (!whole) return;
    source.Advance(1);
    target.Advance(1);
  }
}

// ======================================================================== fill

void IBuffer::Fill(int64_t offset, int64_t count, int type, const RValue* value, int64_t stride, bool zeroGaps) {
  if (m_size == 0 || type < 1 || type > 13 || value == nullptr) return;
  uint8_t local[8];
  const uint8_t* bytes = local;
  uint64_t encoded = 0;
  if (!EncodeValue(type, value, true, local, &bytes, &encoded)) return;
  const int64_t size = m_size;
  const bool wrap = m_kind == buffer_wrap;
  if (count < 0) count = size;
  if (wrap) {
    offset = PositiveMod(offset, size);
  } else {
    if (offset < 0 || offset >= size) return;
    count = std::min(count, size - offset);
  }
  int64_t length = static_cast<int64_t>(encoded);
  if (stride > 0) length = std::min(length, stride);
  if (length <= 0) return;  // an empty text covers nothing and would never advance
  const int64_t alignment = m_alignment;
  // Value positions are logical (from 0 past the end in a ring); stored modulo the size.
  auto isValuePos = [&](int64_t p) { return stride > 0 ? (p - offset) % stride == 0 : p % alignment == 0; };
  auto nextValuePos = [&](int64_t p) {
    if (stride > 0) return offset + ((p - offset) / stride + 1) * stride;
    return (p / alignment + 1) * alignment;
  };
  // In a ring a huge count only repeats a pattern whose period is the common
  // multiple of the ring and the value spacing: the repeats are skipped.
  if (wrap) {
    count = DropWholePeriods(count, CommonPeriod(size, stride > 0 ? stride : alignment), length);
    count = std::min(count, INT64_MAX - offset - length);  // keeps every position below the limit
  }
  int64_t pos = offset;
  const int64_t end = offset + count;
  while (end - pos >= length) {
    if (isValuePos(pos)) {
      for (int64_t i = 0; i < length; ++i) m_data[(pos + i) % size] = bytes[i];
      pos += length;
    } else {
      const int64_t gapEnd = std::min(nextValuePos(pos), end);
      if (zeroGaps) {
        for (int64_t p = pos; p < gapEnd; ++p) m_data[p % size] = 0;
      }
      pos = gapEnd;
    }
    NoteWritten(wrap && pos > size ? size : pos);
  }
}

// ================================================================= fast buffers

int Buffer_Fast::Write(int type, const RValue* value) {
  if (type != buffer_u8) return -4;
  if (m_cursor >= m_size) return -2;
  m_data[m_cursor] = static_cast<uint8_t>(Arg_GetInt32(const_cast<RValue*>(value), 0));
  NoteWritten(static_cast<uint64_t>(m_cursor) + 1);
  ++m_cursor;
  return 0;
}

int Buffer_Fast::Read(int type, RValue* out) {
  RValue_FromReal(out, 0.0);
  if (type != buffer_u8) return -4;
  if (m_cursor >= m_size) return -2;
  RValue_FromReal(out, m_data[m_cursor++]);
  return 0;
}

void Buffer_Fast::Peek(int64_t position, int type, RValue* out) {
  if (type != buffer_u8 || position < 0 || position >= m_size) {
    RValue_FromReal(out, 0.0);
    return;
  }
  RValue_FromReal(out, m_data[position]);
}

void Buffer_Fast::Poke(int64_t position, int type, const RValue* value) {
  if (type != buffer_u8 || position < 0 || position >= m_size) return;
  m_data[position] = static_cast<uint8_t>(Arg_GetInt32(const_cast<RValue*>(value), 0));
  NoteWritten(static_cast<uint64_t>(position) + 1);
}
