// Binary buffers: construction, storage, typed reads and writes, seeking.
#include "corelib/buffer.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "core/memory_manager.h"

// ============================================================ argument stand-in

namespace {

// Stand-in for the argument getters of the built-in call path: converts the
// numeric kinds (number, bool, int32, int64, and ref as its index) the way the
// getters do and gives the getters' fallback (0, false, no text) for every other
// kind without reporting. The getters replace it once they exist.
namespace BufferArg {

// Truncation toward zero with the processor's answer for NaN and values out of
// range: the lowest integer of the width.
int64_t TruncToInt64(double d) {
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return INT64_MIN;
  return static_cast<int64_t>(d);
}

int32_t TruncToInt32(double d) {
  if (!(d >= -2147483648.0 && d < 2147483648.0)) return INT32_MIN;
  return static_cast<int32_t>(d);
}

int32_t LowWord(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// Rounds to the nearest float as the processor does, infinities beyond the range.
float NarrowToFloat(double d) {
  // Halfway between FLT_MAX and 2^128: from here on the nearest float is infinity.
  constexpr double kFloatOverflow = 340282356779733661637539395458142568448.0;
  if (d >= kFloatOverflow) return INFINITY;
  if (d <= -kFloatOverflow) return -INFINITY;
  if (d > FLT_MAX) return FLT_MAX;
  if (d < -FLT_MAX) return -FLT_MAX;
  return static_cast<float>(d);
}

uint32_t Kind(const RValue* v) { return v->kind & kKindWordMask; }

int32_t Int32(const RValue* v) {
  switch (Kind(v)) {
    case kValueNumber:
    case kValueBool: return LowWord(TruncToInt64(v->real));
    case kValueInt32: return v->i32;
    case kValueInt64:
    case kValueRef: return LowWord(v->i64);
    default: return 0;
  }
}

uint32_t Uint32(const RValue* v) {
  switch (Kind(v)) {
    case kValueNumber:
    case kValueBool:
      if (v->real < 0) return static_cast<uint32_t>(TruncToInt32(v->real));
      return static_cast<uint32_t>(TruncToInt64(v->real));
    case kValueInt32: return static_cast<uint32_t>(v->i32);
    case kValueInt64:
    case kValueRef: return static_cast<uint32_t>(v->i64);
    default: return 0;
  }
}

double Real(const RValue* v) {
  switch (Kind(v)) {
    case kValueNumber:
    case kValueBool: return v->real;
    case kValueInt32:
    case kValueRef: return static_cast<double>(LowWord(v->i64));
    case kValueInt64: return static_cast<double>(v->i64);
    default: return 0.0;
  }
}

float Float(const RValue* v) {
  switch (Kind(v)) {
    case kValueNumber:
    case kValueBool: return NarrowToFloat(v->real);
    case kValueInt32:
    case kValueRef: return static_cast<float>(LowWord(v->i64));
    case kValueInt64: return static_cast<float>(v->i64);
    default: return 0.0f;
  }
}

bool Bool(const RValue* v) {
  switch (Kind(v)) {
    case kValueNumber: return v->real > 0.5;
    case kValueBool: return v->real != 0.0;  // NaN counts as true
    case kValueInt32:
    case kValueRef: return LowWord(v->i64) > 0;
    case kValueInt64: return v->i64 > 0;
    default: return false;
  }
}

int64_t Int64(const RValue* v) {
  switch (Kind(v)) {
    case kValueNumber:
    case kValueBool:
      if (std::isnan(v->real)) return 0;
      if (std::isinf(v->real)) return v->real > 0 ? INT64_MAX : INT64_MIN;
      return TruncToInt64(v->real);
    case kValueInt32:
    case kValueRef: return LowWord(v->i64);
    case kValueInt64:
    case kValuePtr: return v->i64;
    default: return 0;
  }
}

// The text of a string value (empty when it has none); null for other kinds.
const char* Text(const RValue* v) {
  if (Kind(v) != kValueString) return nullptr;
  return RValue_GetStringOrEmpty(v);
}

}  // namespace BufferArg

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
  const uint32_t bits = FloatBits(BufferArg::NarrowToFloat(number));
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

void IBuffer::Release() {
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
  uint64_t length = static_cast<uint64_t>(Buffer_TypeSize(type));
  switch (type) {
    case buffer_u8:
    case buffer_s8: PutLE(local, static_cast<uint32_t>(BufferArg::Int32(value)), 1); break;
    case buffer_u16: PutLE(local, BufferArg::Uint32(value), 2); break;
    case buffer_s16: PutLE(local, static_cast<uint32_t>(BufferArg::Int32(value)), 2); break;
    case buffer_u32: PutLE(local, BufferArg::Uint32(value), 4); break;
    case buffer_s32: PutLE(local, static_cast<uint32_t>(BufferArg::Int32(value)), 4); break;
    case buffer_f16: PutLE(local, Half_FromNumber(BufferArg::Real(value)), 2); break;
    case buffer_f32: PutLE(local, FloatBits(BufferArg::Float(value)), 4); break;
    case buffer_f64: PutLE(local, DoubleBits(BufferArg::Real(value)), 8); break;
    case buffer_bool: local[0] = BufferArg::Bool(value) ? 1 : 0; break;
    case buffer_u64: PutLE(local, static_cast<uint64_t>(BufferArg::Int64(value)), 8); break;
    case buffer_string:
    case buffer_text: {
      const char* text = BufferArg::Text(value);
      if (text == nullptr) return -1;
      bytes = reinterpret_cast<const uint8_t*>(text);
      length = std::strlen(text) + (type == buffer_string ? 1 : 0);
      break;
    }
    default: return -1;
  }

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
    const uint8_t* start = m_data + m_cursor;
    const size_t room = m_size - m_cursor;
    const void* nul = std::memchr(start, 0, room);
    const size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - start) : room;
    out->str = RefCountedString::NewCopy(reinterpret_cast<const char*>(start), length);
    out->kind = kValueString;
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
    default: return -1;  // out stays the number 0
  }
  return 0;
}
