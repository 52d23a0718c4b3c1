// Text and byte hashes shared by every layer: MurmurHash3 (x86, 32-bit), the
// string hash and comparison of the engine's string-keyed maps, and the next
// power of two. The hash tables of the core, the tag store and the extension
// options all hash through here, so one text always lands in the same cell.
#pragma once

#include <cstddef>
#include <cstdint>

// The published MurmurHash3 x86 32-bit algorithm; the last 1 to 3 bytes are
// read as unsigned bytes.
uint32_t Hash_Murmur3(const void* data, size_t length, uint32_t seed);

// Hash_Murmur3 of the text without its terminator, seed 0; null hashes as "".
uint32_t Hash_String(const char* text);

// True when both NUL-terminated texts are equal (two nulls are equal).
bool String_Equal(const char* a, const char* b);

// The smallest power of two not below n in unsigned 32-bit arithmetic: 0 gives
// 0, 1 gives 1, 5 gives 8; above 2^31 the result wraps to 0.
uint32_t Support_NextPow2(uint32_t n);
