// Base64 encoding and decoding into caller buffers (standard alphabet, '='
// padding). The base64 built-ins, buffers, ds_* read and write built-ins and
// extension options all encode and decode through here.
//
// Encoding into a buffer that is too small is a run-time error of the caller's
// script; the base layer cannot raise one itself, so it reports through the
// error hook that the runner installs at start-up (to the engine's one error
// path) and writes nothing past the buffer.
#pragma once

#include <cstdint>

// Bytes a buffer needs for `count` input bytes: 4 x ceil(count / 3) + 1 for the
// terminating NUL.
int64_t Base64_EncodedBufferSize(int64_t count);

// Encodes `count` bytes into `buffer` (NUL-terminated). When bufferSize is
// below the encoded length plus its NUL the error hook gets "base64_encode::
// error too small a buffer passed in to base64_encode, encoded size %d, buffer
// size %d\n", nothing is written and the result is false.
bool base64_encode(const uint8_t* bytes, int64_t count, char* buffer, int64_t bufferSize);

// Bytes the text decodes to: 0 for an empty text; otherwise, with L the text
// length rounded up to a multiple of 4, 3 x (L / 4 - 1) plus the base64
// characters of the last group after its first one.
int64_t Base64_DecodedSize(const char* text);

// Decodes the leading run of base64 characters (stopping at the end, a '=' or
// any other character). Groups of 4 give 3 bytes; a final group of k (1 to 3)
// characters gives k - 1. Writes at most bufferSize bytes, or bufferSize - 1
// and a NUL with terminate. Returns the number of bytes written (NUL excluded).
int64_t Base64_DecodeTo(const char* text, uint8_t* buffer, int64_t bufferSize, bool terminate);

// Where base64_encode reports a buffer that is too small; null: only the
// result says so.
using Base64ErrorHook = void (*)(const char* text);
void Base64_SetErrorHook(Base64ErrorHook hook);
