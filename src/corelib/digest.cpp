// Digests and CRC-32: the table-driven CRC-32, MD5 and SHA-1.
#include "corelib/digest.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

inline uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint32_t LoadBE32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void StoreBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

// ===========================================================================
// CRC-32
// ===========================================================================

namespace {

// Reflected form of the standard CRC-32 polynomial.
constexpr uint32_t kCrcPolynomial = 0xEDB88320u;

// Table k maps a byte to its contribution k bytes further on, so the loop can
// fold eight bytes per step; table 0 is the classic byte-at-a-time table. The
// result is identical to folding one byte at a time.
constexpr int kCrcSlices = 8;

uint32_t g_crcTable[kCrcSlices][256];
std::atomic<bool> g_crcTableBuilt{false};  // true once g_crcTable is complete
std::once_flag g_crcTableOnce;

void CRC32_BuildTable() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ kCrcPolynomial : c >> 1;
    g_crcTable[0][i] = c;
  }
  for (int k = 1; k < kCrcSlices; ++k) {
    for (int i = 0; i < 256; ++i) {
      uint32_t prev = g_crcTable[k - 1][i];
      g_crcTable[k][i] = (prev >> 8) ^ g_crcTable[0][prev & 0xFF];
    }
  }
  g_crcTableBuilt.store(true, std::memory_order_release);
}

}  // namespace

void CRC32_InitTable() {
  if (g_crcTableBuilt.load(std::memory_order_acquire)) return;
  std::call_once(g_crcTableOnce, CRC32_BuildTable);
}

uint32_t CRC32_Calc(const void* bytes, int64_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  if (bytes == nullptr || length <= 0) return crc;
  // A caller that runs before start-up (a static initialiser hashing a text)
  // must not read an empty table.
  CRC32_InitTable();

  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  uint64_t n = uint64_t(length);
  const auto& t = g_crcTable;
  while (n >= 8) {
    uint32_t lo = LoadLE32(p) ^ crc;
    uint32_t hi = LoadLE32(p + 4);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

uint32_t CRC32_CalcString(const char* text) {
  if (text == nullptr) return 0xFFFFFFFFu;
  return CRC32_Calc(text, int64_t(std::strlen(text)));
}

// ===========================================================================
// MD5
// ===========================================================================

namespace {

// The 64 additive constants: the integer part of 2^32 * |sin(i)|, i = 1..64.
constexpr uint32_t kMd5Sine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left-rotation amounts: four per round, repeating within the round.
constexpr int kMd5Shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Which message word step i of each round reads: rounds walk the block with
// strides 1, 5, 3 and 7 from starting words 0, 1, 5 and 0.
constexpr int Md5WordIndex(int i) {
  switch (i / 16) {
    case 0: return i;
    case 1: return (1 + 5 * i) % 16;
    case 2: return (5 + 3 * i) % 16;
    default: return (7 * i) % 16;
  }
}

void Md5_Transform(uint32_t state[4], const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLE32(block + 4 * i);

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  // Fully unrolled, every index, shift and round choice below is a constant
  // and the rotation of the four words costs nothing.
#pragma GCC unroll 64
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    switch (i / 16) {
      case 0: f = d ^ (b & (c ^ d)); break;  // F: b ? c : d
      case 1: f = c ^ (d & (b ^ c)); break;  // G: d ? b : c
      case 2: f = b ^ c ^ d; break;          // H
      default: f = c ^ (b | ~d); break;      // I
    }
    uint32_t sum = a + f + kMd5Sine[i] + x[Md5WordIndex(i)];
    a = d;
    d = c;
    c = b;
    b = b + RotateLeft(sum, kMd5Shift[i / 16][i % 4]);
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

void Md5_Init(MD5Context* ctx) {
  ctx->count[0] = ctx->count[1] = 0;
  ctx->state[0] = 0x67452301u;
  ctx->state[1] = 0xefcdab89u;
  ctx->state[2] = 0x98badcfeu;
  ctx->state[3] = 0x10325476u;
  std::memset(ctx->buffer, 0, sizeof ctx->buffer);
  std::memset(ctx->digest, 0, sizeof ctx->digest);
}

void Md5_Update(MD5Context* ctx, const void* bytes, int64_t length) {
  if (bytes == nullptr || length <= 0) return;
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  uint64_t n = uint64_t(length);

  uint32_t index = (ctx->count[0] >> 3) & 63;
  // The bit count wraps modulo 2^64 by design.
  uint64_t bits = (uint64_t(ctx->count[1]) << 32 | ctx->count[0]) + (n << 3);
  ctx->count[0] = uint32_t(bits);
  ctx->count[1] = uint32_t(bits >> 32);

  if (index != 0) {
    uint32_t room = 64 - index;
    if (n < room) {
      std::memcpy(ctx->buffer + index, in, n);
      return;
    }
    std::memcpy(ctx->buffer + index, in, room);
    Md5_Transform(ctx->state, ctx->buffer);
    in += room;
    n -= room;
  }
  for (; n >= 64; in += 64, n -= 64) Md5_Transform(ctx->state, in);
  std::memcpy(ctx->buffer, in, n);
}

void Md5_Final(MD5Context* ctx) {
  uint8_t lengthBytes[8];
  for (int i = 0; i < 4; ++i) {
    lengthBytes[i] = uint8_t(ctx->count[0] >> (8 * i));
    lengthBytes[4 + i] = uint8_t(ctx->count[1] >> (8 * i));
  }
  // 0x80, then zeros up to 56 bytes modulo 64, leaving room for the length.
  static const uint8_t kPadding[64] = {0x80};
  uint32_t index = (ctx->count[0] >> 3) & 63;
  uint32_t padLength = index < 56 ? 56 - index : 120 - index;
  Md5_Update(ctx, kPadding, padLength);
  Md5_Update(ctx, lengthBytes, 8);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) ctx->digest[4 * i + j] = uint8_t(ctx->state[i] >> (8 * j));
  }
}

void Md5_DigestHex(const MD5Context* ctx, char* out) {
  for (int i = 0; i < kMd5DigestBytes; ++i) {
    out[2 * i] = kHexDigits[ctx->digest[i] >> 4];
    out[2 * i + 1] = kHexDigits[ctx->digest[i] & 0xF];
  }
  out[kMd5HexChars] = '\0';
}

// ===========================================================================
// SHA-1
// ===========================================================================

namespace {

void Sha1_ProcessBlock(uint32_t hash[5], const uint8_t* block) {
  // Only the last 16 schedule words are live at any step.
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = LoadBE32(block + 4 * i);

  uint32_t a = hash[0], b = hash[1], c = hash[2], d = hash[3], e = hash[4];
#pragma GCC unroll 80
  for (int i = 0; i < 80; ++i) {
    if (i >= 16) {
      w[i & 15] = RotateLeft(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
    }
    uint32_t f, k;
    if (i < 20) {
      f = d ^ (b & (c ^ d));  // choose
      k = 0x5A827999u;
    } else if (i < 40) {
      f = b ^ c ^ d;  // parity
      k = 0x6ED9EBA1u;
    } else if (i < 60) {
      f = (b & c) | (d & (b | c));  // majority
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    uint32_t t = RotateLeft(a, 5) + f + e + k + w[i & 15];
    e = d;
    d = c;
    c = RotateLeft(b, 30);
    b = a;
    a = t;
  }
  hash[0] += a;
  hash[1] += b;
  hash[2] += c;
  hash[3] += d;
  hash[4] += e;
}

}  // namespace

void Sha1_Init(SHA1Context* ctx) {
  ctx->hash[0] = 0x67452301u;
  ctx->hash[1] = 0xEFCDAB89u;
  ctx->hash[2] = 0x98BADCFEu;
  ctx->hash[3] = 0x10325476u;
  ctx->hash[4] = 0xC3D2E1F0u;
  ctx->lengthLow = ctx->lengthHigh = 0;
  std::memset(ctx->block, 0, sizeof ctx->block);
  ctx->blockIndex = 0;
  ctx->computed = false;
  ctx->corrupted = false;
}

void Sha1_Update(SHA1Context* ctx, const void* bytes, int64_t length) {
  if (bytes == nullptr || length <= 0) return;
  if (ctx->computed || ctx->corrupted) {
    ctx->corrupted = true;
    return;
  }
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  uint64_t n = uint64_t(length);

  // Bytes that still fit below 2^64 bits; the byte after them wraps the length
  // and is the last one taken before the context is marked corrupted.
  uint64_t bits = uint64_t(ctx->lengthHigh) << 32 | ctx->lengthLow;
  uint64_t fitting = ~bits >> 3;
  bool overflow = n > fitting;
  if (overflow) n = fitting + 1;
  bits += n << 3;
  ctx->lengthLow = uint32_t(bits);
  ctx->lengthHigh = uint32_t(bits >> 32);

  uint32_t index = uint32_t(ctx->blockIndex);
  if (index != 0) {
    uint32_t room = 64 - index;
    if (n < room) {
      std::memcpy(ctx->block + index, in, n);
      ctx->blockIndex = int32_t(index + n);
      n = 0;
    } else {
      std::memcpy(ctx->block + index, in, room);
      Sha1_ProcessBlock(ctx->hash, ctx->block);
      ctx->blockIndex = 0;
      in += room;
      n -= room;
    }
  }
  if (ctx->blockIndex == 0) {
    for (; n >= 64; in += 64, n -= 64) Sha1_ProcessBlock(ctx->hash, in);
    std::memcpy(ctx->block, in, n);
    ctx->blockIndex = int32_t(n);
  }
  if (overflow) ctx->corrupted = true;
}

bool Sha1_Final(SHA1Context* ctx) {
  if (ctx->corrupted) return false;
  if (ctx->computed) return true;

  int index = ctx->blockIndex;
  ctx->block[index++] = 0x80;
  // No room left for the 8 length bytes: finish this block with zeros first.
  if (index > 56) {
    std::memset(ctx->block + index, 0, 64 - index);
    Sha1_ProcessBlock(ctx->hash, ctx->block);
    index = 0;
  }
  std::memset(ctx->block + index, 0, 56 - index);
  StoreBE32(ctx->block + 56, ctx->lengthHigh);
  StoreBE32(ctx->block + 60, ctx->lengthLow);
  Sha1_ProcessBlock(ctx->hash, ctx->block);

  // The message is gone from the context; only the digest words remain.
  std::memset(ctx->block, 0, sizeof ctx->block);
  ctx->blockIndex = 0;
  ctx->lengthLow = ctx->lengthHigh = 0;
  ctx->computed = true;
  return true;
}

void Sha1_DigestBytes(const SHA1Context* ctx, uint8_t* out) {
  for (int i = 0; i < 5; ++i) StoreBE32(out + 4 * i, ctx->hash[i]);
}

void Sha1_DigestHex(const SHA1Context* ctx, char* out) {
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 8; ++j) out[8 * i + j] = kHexDigits[(ctx->hash[i] >> (28 - 4 * j)) & 0xF];
  }
  out[kSha1HexChars] = '\0';
}
