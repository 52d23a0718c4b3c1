// Typed fields over a buffer, for the formats the runner saves and loads
// (game saves, their globals and cameras): a writer that remembers whether
// every write succeeded, and a reader that fails once the bytes run out and
// holds each count against the bytes left before anything is sized by it.
// A failed reader reads zeros, empty texts and undefined from then on.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/memory_manager.h"
#include "core/rvalue.h"
#include "corelib/buffer.h"

class BufferFieldWriter {
 public:
  explicit BufferFieldWriter(IBuffer* b) : m_b(b) {}
  void S32(int32_t v) {
    RValue r{};
    RValue_FromInt32(&r, v);
    Put(buffer_s32, r);
  }
  void U32(uint32_t v) {
    RValue r{};
    RValue_FromReal(&r, double(v));
    Put(buffer_u32, r);
  }
  void S16(int16_t v) {
    RValue r{};
    RValue_FromInt32(&r, v);
    Put(buffer_s16, r);
  }
  void F32(float v) {
    RValue r{};
    RValue_FromReal(&r, double(v));
    Put(buffer_f32, r);
  }
  void F64(double v) {
    RValue r{};
    RValue_FromReal(&r, v);
    Put(buffer_f64, r);
  }
  void Str(const std::string& s) { m_ok = m_ok && m_b->WriteString(s.c_str()) == 0; }
  void Value(const RValue* v) { m_ok = m_ok && RValue_WriteToBuffer(v, m_b); }
  bool Ok() const { return m_ok; }

 private:
  void Put(int type, const RValue& r) { m_ok = m_ok && m_b->Write(type, &r) == 0; }
  IBuffer* m_b;
  bool m_ok = true;
};

class BufferFieldReader {
 public:
  explicit BufferFieldReader(IBuffer* b) : m_b(b) {}
  bool Ok() const { return m_ok; }
  void Fail() { m_ok = false; }
  // What the rest of the input can hold at most: a ring holds one lap.
  uint32_t Left() const {
    if (m_b->m_kind == buffer_wrap) return m_b->m_size;
    return m_b->m_cursor < m_b->m_size ? m_b->m_size - m_b->m_cursor : 0;
  }
  uint32_t Position() const { return m_b->m_cursor; }

  int32_t S32() { return int32_t(Number(buffer_s32, 4)); }
  uint32_t U32() { return uint32_t(Number(buffer_u32, 4)); }
  int16_t S16() { return int16_t(Number(buffer_s16, 2)); }
  float F32() { return float(Number(buffer_f32, 4)); }
  double F64() { return Number(buffer_f64, 8); }
  bool Flag() { return S32() != 0; }
  std::string Str() {
    if (!m_ok) return {};
    // The text must end inside the buffer.
    const uint8_t* at = m_b->m_data + m_b->m_cursor;
    const uint32_t contiguous = m_b->m_cursor < m_b->m_size ? m_b->m_size - m_b->m_cursor : 0;
    if (contiguous == 0 || std::memchr(at, 0, contiguous) == nullptr) {
      m_ok = false;
      return {};
    }
    char* text = m_b->ReadString();
    if (text == nullptr) {
      m_ok = false;
      return {};
    }
    std::string s = text;
    MEM_FREE(text);
    return s;
  }
  // A count whose records of at least `minBytes` each fit in what is left.
  int32_t Count(uint32_t minBytes) {
    const int32_t n = S32();
    if (!m_ok || n < 0 || uint64_t(n) * std::max<uint32_t>(minBytes, 1) > Left()) {
      m_ok = false;
      return 0;
    }
    return n;
  }
  // A value in RValue_WriteToBuffer form; pointers come back undefined.
  void Value(RValue* out) {
    out->kind = kValueUndefined;
    if (!m_ok) return;
    if (!RValue_ReadFromBuffer(out, m_b)) {
      m_ok = false;
      RValue_FreeIfCounted(out);
      out->kind = kValueUndefined;
      return;
    }
    if (RValue_GetKind(out) == kValuePtr) {
      out->kind = kValueUndefined;
      out->i64 = 0;
    }
  }
  void Skip(uint32_t bytes) {
    if (!m_ok || bytes > Left()) {
      m_ok = false;
      return;
    }
    m_b->Seek(1, int(bytes));
  }

 private:
  double Number(int type, uint32_t bytes) {
    if (!m_ok || Left() < bytes) {
      m_ok = false;
      return 0;
    }
    RValue r{};
    if (m_b->Read(type, &r) != 0) {
      m_ok = false;
      return 0;
    }
    return RValue_GetKind(&r) == kValueInt32 ? double(r.i32) : RValue_GetKind(&r) == kValueInt64 ? double(r.i64) : r.real;
  }
  IBuffer* m_b;
  bool m_ok = true;
};
