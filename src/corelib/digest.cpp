// Digests and CRC-32 over the system libraries: zlib's crc32, OpenSSL's MD5
// and SHA-1.
#include "corelib/digest.h"

// The one-shot digest routines of the library's legacy interface take a plain
// context structure that fits in the caller's value and run the same assembly
// as its higher-level interface, without an allocation or a lookup per call
// (which would cost more than hashing a 64-byte key).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <openssl/sha.h>
#include <zlib.h>


#include <atomic>
#include <cstring>
#include <mutex>

static_assert(sizeof(MD5_CTX) <= kDigestStateBytes);
static_assert(sizeof(SHA_CTX) <= kDigestStateBytes);
static_assert(alignof(MD5_CTX) <= 8 && alignof(SHA_CTX) <= 8);

namespace {

inline uint32_t LoadBE32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void StoreBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

MD5_CTX* Md5State(MD5Context* ctx) { return reinterpret_cast<MD5_CTX*>(ctx->state); }
SHA_CTX* Sha1State(SHA1Context* ctx) { return reinterpret_cast<SHA_CTX*>(ctx->state); }

constexpr char kHexDigits[] = "0123456789abcdef";

// zlib takes lengths of its own width; longer inputs go in pieces.
constexpr uint64_t kZlibChunk = 1u << 30;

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

// Inputs from this size on go to zlib, whose wide folding wins there; below it
// (string hashes, map keys) its set-up costs more than the table loop (measured
// crossover about 512 bytes: 64 bytes take 20 ns here and 110 ns there).
constexpr int64_t kCrcLibraryMinBytes = 512;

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

inline uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Eight bytes at once onto crc (slicing by eight).
inline uint32_t TableStep8(uint32_t crc, const uint8_t* p) {
  const auto& t = g_crcTable;
  const uint32_t lo = LoadLE32(p) ^ crc;
  const uint32_t hi = LoadLE32(p + 4);
  return t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
         t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
}

uint32_t TableCrc(const uint8_t* p, int64_t length) {
  CRC32_InitTable();
  uint32_t crc = 0xFFFFFFFFu;
  const auto& t = g_crcTable;
  int64_t n = length;
  for (; n >= 8; n -= 8, p += 8) crc = TableStep8(crc, p);
  while (n--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

}  // namespace

void CRC32_InitTable() {
  if (g_crcTableBuilt.load(std::memory_order_acquire)) return;
  std::call_once(g_crcTableOnce, CRC32_BuildTable);
}

uint32_t CRC32_Calc(const void* bytes, int64_t length) {
  if (bytes == nullptr || length <= 0) return 0xFFFFFFFFu;
  const auto* p = static_cast<const Bytef*>(bytes);
  if (length < kCrcLibraryMinBytes) return TableCrc(p, length);
  // zlib starts from 0xFFFFFFFF and inverts at the end; the engine's form skips
  // the final inversion, so it is the complement.
  uint64_t n = static_cast<uint64_t>(length);
  uLong crc = crc32(0L, Z_NULL, 0);
  while (n > 0) {
    const uint64_t piece = n < kZlibChunk ? n : kZlibChunk;
    crc = crc32(crc, p, static_cast<uInt>(piece));
    p += piece;
    n -= piece;
  }
  return ~static_cast<uint32_t>(crc);
}

// Eight table reads that do not wait on one another: on the map keys hashed
// on every insert this is quicker than a chain of carry-less multiplications.
uint32_t CRC32_Calc8(const void* bytes) {
  CRC32_InitTable();
  return TableStep8(0xFFFFFFFFu, static_cast<const uint8_t*>(bytes));
}

uint32_t CRC32_CalcString(const char* text) {
  if (text == nullptr) return 0xFFFFFFFFu;
  return CRC32_Calc(text, static_cast<int64_t>(std::strlen(text)));
}

uint32_t CRC32_CalcStringWithin(const char* text, size_t readable) {
  if (text == nullptr) return 0xFFFFFFFFu;
  // Long texts gain more from the library's folding than a pass for their
  // terminator costs.
  if (readable >= static_cast<size_t>(kCrcLibraryMinBytes)) return CRC32_CalcString(text);
  CRC32_InitTable();
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  const auto& t = g_crcTable;
  uint32_t crc = 0xFFFFFFFFu;
  size_t i = 0;
  // Whole words that lie within the readable bytes and hold no terminator
  // fold eight bytes at a time; the word that holds one, and whatever lies
  // past the readable bytes, go a byte at a time up to the terminator.
  constexpr uint64_t kLowBits = 0x0101010101010101ull;
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  for (; i + 8 <= readable; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    if (((word - kLowBits) & ~word & kHighBits) != 0) break;  // a zero byte
    crc = TableStep8(crc, p + i);
  }
  for (; p[i] != 0; ++i) crc = (crc >> 8) ^ t[0][(crc ^ p[i]) & 0xFF];
  return crc;
}

// ===========================================================================
// MD5
// ===========================================================================

void Md5_Init(MD5Context* ctx) {
  ctx->count[0] = ctx->count[1] = 0;
  std::memset(ctx->state, 0, sizeof ctx->state);
  MD5_Init(Md5State(ctx));
  std::memset(ctx->digest, 0, sizeof ctx->digest);
}

void Md5_Update(MD5Context* ctx, const void* bytes, int64_t length) {
  if (bytes == nullptr || length <= 0) return;
  // The bit count wraps modulo 2^64 by design.
  const uint64_t bits = (uint64_t(ctx->count[1]) << 32 | ctx->count[0]) + (uint64_t(length) << 3);
  ctx->count[0] = uint32_t(bits);
  ctx->count[1] = uint32_t(bits >> 32);
  MD5_Update(Md5State(ctx), bytes, static_cast<size_t>(length));
}

void Md5_Final(MD5Context* ctx) { MD5_Final(ctx->digest, Md5State(ctx)); }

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

void Sha1_Init(SHA1Context* ctx) {
  std::memset(ctx->hash, 0, sizeof ctx->hash);
  ctx->lengthLow = ctx->lengthHigh = 0;
  std::memset(ctx->state, 0, sizeof ctx->state);
  SHA1_Init(Sha1State(ctx));
  ctx->computed = false;
  ctx->corrupted = false;
}

void Sha1_Update(SHA1Context* ctx, const void* bytes, int64_t length) {
  if (bytes == nullptr || length <= 0) return;
  if (ctx->computed || ctx->corrupted) {
    ctx->corrupted = true;
    return;
  }
  uint64_t n = uint64_t(length);
  // Bytes that still fit below 2^64 bits; the byte after them wraps the length
  // and is the last one taken before the context is marked corrupted.
  uint64_t bits = uint64_t(ctx->lengthHigh) << 32 | ctx->lengthLow;
  const uint64_t fitting = ~bits >> 3;
  const bool overflow = n > fitting;
  if (overflow) n = fitting + 1;
  bits += n << 3;
  ctx->lengthLow = uint32_t(bits);
  ctx->lengthHigh = uint32_t(bits >> 32);
  SHA1_Update(Sha1State(ctx), bytes, static_cast<size_t>(n));
  if (overflow) ctx->corrupted = true;
}

bool Sha1_Final(SHA1Context* ctx) {
  if (ctx->corrupted) return false;
  if (ctx->computed) return true;
  uint8_t digest[kSha1DigestBytes];
  SHA1_Final(digest, Sha1State(ctx));
  for (int i = 0; i < 5; ++i) ctx->hash[i] = LoadBE32(digest + 4 * i);
  // The message is gone from the context; only the digest words remain.
  std::memset(ctx->state, 0, sizeof ctx->state);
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
