// Comparison and hashing of dynamic values. RValue_Compare is the one comparison
// behind the compiled game's ==, !=, <, <=, > and >=, the ds containers' lookups
// and array sorting: it orders numbers with a tolerance (the math epsilon the
// caller passes), reads strings as the other side's type when a string meets a
// number, compares integers in their own width and objects by identity, and calls
// pairs that have no order "unordered" (-2), so that neither equality nor any
// ordering holds for them. RValue_Hash and RValue_Hash32 give the keys that the
// array set built-ins and extensions use. No state.
#pragma once

#include <cstdint>

#include "core/rvalue.h"

// Results of RValue_Compare besides -1, 0 and 1.
constexpr int kCompareUnordered = -2;

// 0 equal, -1 left less, 1 left greater, -2 unordered (a NaN, or undefined against
// a number or object). With report set, strings that do not read as the other
// side's type and arrays compared with numbers or structs raise their messages;
// comparing an unset value with a value that has an order always raises
// "Cannot compare unset variables" and gives 0.
int RValue_Compare(const RValue* left, const RValue* right, double epsilon, bool report);

// 64-bit key: a string's CRC-32 (0 without text), 1 for undefined, an int32
// sign-extended, otherwise the payload's bits. Unset raises
// "HASH argument is unset" and gives the payload.
uint64_t RValue_Hash(const RValue* value);
// 32-bit key: a number truncated to int32, a string as RValue_Hash, an array the
// low 32 bits of its element block's address (0 without an array), 1 for
// undefined, otherwise the low 32 bits of the payload. Unset raises
// "HASH argument is unset" and gives the payload's low bits.
uint32_t RValue_Hash32(const RValue* value);
