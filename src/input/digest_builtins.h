// Digest and base64 built-ins of the platform table: base64 of a text, MD5 and
// SHA-1 of a text (its UTF-8 bytes, or its 16-bit units) or of a file found in
// the save area or among the game's files. The coders are the runner's base64
// (base/base64.h) and the core library's digests (corelib/digest.h).
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "core/rvalue.h"

class CInstance;

#define DIGEST_BUILTIN(name) void name(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)

DIGEST_BUILTIN(F_Base64Encode);
DIGEST_BUILTIN(F_Base64Decode);
DIGEST_BUILTIN(F_Md5StringUnicode);
DIGEST_BUILTIN(F_Md5StringUtf8);
DIGEST_BUILTIN(F_Md5File);
DIGEST_BUILTIN(F_Sha1StringUnicode);
DIGEST_BUILTIN(F_Sha1StringUtf8);
DIGEST_BUILTIN(F_Sha1File);

// The 16-bit unit form the unicode digests hash: each code point up to 0xFFFF
// is one little-endian unit; a larger one gives two units, its low 16 bits and
// then the code point shifted right by 16 (not a surrogate pair: digests that
// games stored depend on this form).
std::string Digest_UnitBytes(const char* utf8);
