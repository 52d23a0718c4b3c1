// Checksums shared by the whole engine: the CRC-32 that hashes string values and
// ds_map keys and backs buffer_crc32 and network packets, and the streaming MD5
// and SHA-1 hashers behind buffer_md5/buffer_sha1, the md5_* and sha1_*
// built-ins, the WebSocket handshake and the secure-save key. The arithmetic is
// the system libraries' (zlib's crc32, OpenSSL's digests), which use the CPU's
// carry-less multiply and SHA instructions; this module keeps the engine's own
// forms around them (no final CRC inversion, the SHA-1 corruption rules, the hex
// forms). Hash contexts are plain values owned by their caller; nothing is
// allocated.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// CRC-32
// ---------------------------------------------------------------------------

// Builds the CRC-32 table (reflected polynomial 0xEDB88320) that short inputs
// use, the first time; later calls, from any thread, return at once.
void CRC32_InitTable();

// CRC-32 of `length` bytes, starting from 0xFFFFFFFF and without the usual final
// inversion, so the result is the complement of the common CRC-32. Every call
// starts afresh: two calls over two halves do not chain. A length of 0 or less,
// or null bytes, gives 0xFFFFFFFF.
uint32_t CRC32_Calc(const void* bytes, int64_t length);
// CRC32_Calc of exactly eight bytes (a number key), in one table step.
uint32_t CRC32_Calc8(const void* bytes);

// CRC32_Calc over a zero-terminated text, terminator excluded; null and the
// empty text both give 0xFFFFFFFF.
uint32_t CRC32_CalcString(const char* text);
// CRC32_CalcString of a text whose first `readable` bytes may all be read (a
// string record's length, which may count bytes past a NUL inside the text or
// fall short of its terminator): the same value, without a separate pass to
// find the terminator.
uint32_t CRC32_CalcStringWithin(const char* text, size_t readable);

// ---------------------------------------------------------------------------
// MD5
// ---------------------------------------------------------------------------

constexpr int kMd5DigestBytes = 16;
// Hex form length, terminator excluded: two digits per digest byte.
constexpr int kMd5HexChars = 2 * kMd5DigestBytes;

// Room for the library's running MD5 or SHA-1 state (its context structure).
constexpr int kDigestStateBytes = 104;

struct MD5Context {
  uint32_t count[2];   // bits of input so far, modulo 2^64; low word first
  alignas(8) uint8_t state[kDigestStateBytes];  // the library's running state
  uint8_t digest[kMd5DigestBytes];  // the result, filled by Md5_Final
};

void Md5_Init(MD5Context* ctx);
// Feeds any number of bytes; null bytes or a length of 0 or less feed nothing.
void Md5_Update(MD5Context* ctx, const void* bytes, int64_t length);
// Pads, processes the last block and leaves the 16 digest bytes in ctx->digest.
void Md5_Final(MD5Context* ctx);

// Writes the digest as 32 lowercase hex digits, two per byte in order, then a
// terminator: `out` holds at least kMd5HexChars + 1 characters.
void Md5_DigestHex(const MD5Context* ctx, char* out);

// ---------------------------------------------------------------------------
// SHA-1
// ---------------------------------------------------------------------------

constexpr int kSha1DigestBytes = 20;
// Hex form length, terminator excluded: eight digits per hash word.
constexpr int kSha1HexChars = 2 * kSha1DigestBytes;

struct SHA1Context {
  uint32_t hash[5];     // H0..H4 once computed (zero before)
  uint32_t lengthLow;   // bits of input so far, low word
  uint32_t lengthHigh;  // bits of input so far, high word
  alignas(8) uint8_t state[kDigestStateBytes];  // the library's running state
  bool computed;        // Sha1_Final has run; further input corrupts
  bool corrupted;       // input after the result or beyond 2^64 bits; no digest
};

void Sha1_Init(SHA1Context* ctx);
// Feeds bytes. Null bytes or a length of 0 or less do nothing. Input to a
// computed or corrupted context only marks it corrupted; input that takes the
// bit length past 2^64 corrupts the context and the rest is ignored.
void Sha1_Update(SHA1Context* ctx, const void* bytes, int64_t length);
// Pads and finishes; false for a corrupted context, true at once when already
// computed. Afterwards ctx->hash holds the digest.
bool Sha1_Final(SHA1Context* ctx);

// The 20 digest bytes: the five hash words, each most significant byte first.
void Sha1_DigestBytes(const SHA1Context* ctx, uint8_t* out);
// Writes the five hash words as eight lowercase hex digits each, most significant
// first, then a terminator: `out` holds at least kSha1HexChars + 1 characters.
void Sha1_DigestHex(const SHA1Context* ctx, char* out);
