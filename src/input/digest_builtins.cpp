// Digest and base64 built-ins.
#include "input/digest_builtins.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "base/base64.h"
#include "core/arg_getters.h"
#include "core/memory_manager.h"
#include "corelib/digest.h"
#include "corelib/utf8.h"
#include "io/load_save.h"

namespace {

// Save-area files are read in pieces of this size.
constexpr size_t kFileChunkBytes = 2048;
// Longest resolved path.
constexpr size_t kPathBytes = 2048;

// Feeds a file found in the save area first, the game's files second; false
// when it is in neither or cannot be read.
template <typename Feed>
bool FeedFile(const char* name, Feed&& feed) {
  char path[kPathBytes];
  // A save-area name that cannot be resolved falls through to the game's files, but one that
  // resolves and then does not open fails without trying them.
  if (LoadSave_SaveFileExists(name) && LoadSave_ResolveSavePath(path, sizeof path, name) == 0) {
    FILE* file = LoadSave_fopenUTF8(path, "rb");
    if (file == nullptr) return false;
    std::vector<uint8_t> chunk(kFileChunkBytes);
    // Feeding in pieces avoids holding the whole file: 5000 bytes arrive as 2048, 2048 and 904,
    // and the next read returns 0.
    for (;;) {
      const size_t n = std::fread(chunk.data(), 1, chunk.size(), file);
      if (n == 0) break;
      feed(chunk.data(), static_cast<int64_t>(n));
    }
    std::fclose(file);
    return true;
  }
  if (!LoadSave_BundleFileExists(name)) return false;
  int32_t size = 0;
  // The bundle data arrives whole and is freed here, so feed must not keep the pointer after it
  // returns.
  uint8_t* data = LoadSave_ReadBundleFile(name, &size);
  if (data == nullptr) return false;
  feed(data, size);
  MEM_FREE(data);
  return true;
}

// The context goes through init, update and final before its hex form is taken. kMd5HexChars does
// not count the terminator, hence the extra character.
void Md5Text(RValue& result, const void* bytes, int64_t length) {
  MD5Context ctx;
  Md5_Init(&ctx);
  Md5_Update(&ctx, bytes, length);
  Md5_Final(&ctx);
  char hex[kMd5HexChars + 1];
  Md5_DigestHex(&ctx, hex);
  RValue_SetString(&result, hex);
}

// Takes the same steps as Md5Text, with the SHA-1 context and hex length.
void Sha1Text(RValue& result, const void* bytes, int64_t length) {
  SHA1Context ctx;
  Sha1_Init(&ctx);
  Sha1_Update(&ctx, bytes, length);
  Sha1_Final(&ctx);
  char hex[kSha1HexChars + 1];
  Sha1_DigestHex(&ctx, hex);
  RValue_SetString(&result, hex);
}

}  // namespace

// The result may hold zero bytes, so callers must go by size() and not by strlen. 'A' becomes 41
// 00; U+1F600 gives the units F600 and 0001, stored as 00 F6 01 00.
std::string Digest_UnitBytes(const char* utf8) {
  std::string out;
  const char* p = utf8 != nullptr ? utf8 : "";
  auto put = [&](uint32_t unit) {
    // Writing the low byte first by hand keeps the digest independent of the machine's byte order.
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>((unit >> 8) & 0xFF));
  };
  while (*p != '\0') {
    const uint32_t cp = Utf8_GetChar(&p);
    put(cp & 0xFFFF);
    if (cp > 0xFFFF) put(cp >> 16);
  }
  return out;
}

void F_Base64Encode(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* text = Arg_GetString(args, 0);
  const int64_t n = static_cast<int64_t>(std::strlen(text));
  // Room for whole groups of four and a terminator despite the rounding down: one byte gives 4 / 3
  // + 4 = 5, which is four characters and the zero.
  const int64_t size = (4 * n) / 3 + 4;
  std::vector<char> out(static_cast<size_t>(size) + 1, '\0');
  base64_encode(reinterpret_cast<const uint8_t*>(text), n, out.data(), size);
  RValue_SetString(&result, out.data());
}

void F_Base64Decode(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* text = Arg_GetString(args, 0);
  const int64_t n = static_cast<int64_t>(std::strlen(text));
  // Four characters decode to at most three bytes, and the formula gives 7. The vector's extra
  // byte lies beyond the size passed on, so it stays zero and ends the string.
  const int64_t size = (3 * n) / 4 + 4;
  // Zero-filled: the result ends at the first zero byte, decoded or not.
  std::vector<uint8_t> out(static_cast<size_t>(size) + 1, 0);
  Base64_DecodeTo(text, out.data(), size, false);
  RValue_SetString(&result, reinterpret_cast<const char*>(out.data()));
}

void F_Md5StringUtf8(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* text = Arg_GetString(args, 0);
  Md5Text(result, text, static_cast<int64_t>(std::strlen(text)));
}
void F_Md5StringUnicode(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  // Hashes two bytes for each ASCII character, so "abc" feeds six bytes here but three in
  // F_Md5StringUtf8, and the digests differ.
  const std::string units = Digest_UnitBytes(Arg_GetString(args, 0));
  Md5Text(result, units.data(), static_cast<int64_t>(units.size()));
}
void F_Sha1StringUtf8(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* text = Arg_GetString(args, 0);
  Sha1Text(result, text, static_cast<int64_t>(std::strlen(text)));
}
void F_Sha1StringUnicode(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const std::string units = Digest_UnitBytes(Arg_GetString(args, 0));
  Sha1Text(result, units.data(), static_cast<int64_t>(units.size()));
}

void F_Md5File(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  MD5Context ctx;
  Md5_Init(&ctx);
  // An empty result marks a file that could not be fed; an empty file in the save area still gives
  // the digest of no bytes.
  if (!FeedFile(Arg_GetString(args, 0), [&](const void* b, int64_t n) { Md5_Update(&ctx, b, n); })) {
    RValue_SetString(&result, "");
    return;
  }
  Md5_Final(&ctx);
  char hex[kMd5HexChars + 1];
  Md5_DigestHex(&ctx, hex);
  RValue_SetString(&result, hex);
}

void F_Sha1File(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  SHA1Context ctx;
  Sha1_Init(&ctx);
  // FeedFile may call this once per piece or once for the whole file; updates accumulate in the
  // context, so the digest is the same.
  if (!FeedFile(Arg_GetString(args, 0), [&](const void* b, int64_t n) { Sha1_Update(&ctx, b, n); })) {
    RValue_SetString(&result, "");
    return;
  }
  Sha1_Final(&ctx);
  char hex[kSha1HexChars + 1];
  Sha1_DigestHex(&ctx, hex);
  RValue_SetString(&result, hex);
}
