// Base64 encoding and decoding.
#include "base/base64.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

Base64ErrorHook g_errorHook = nullptr;

// The 6-bit value of each character, -1 for anything that is not base64
// ('=' and NUL included), so the decoder looks each character up once.
struct DecodeTable {
  int8_t v[256];
  constexpr DecodeTable() : v() {
    // Every entry starts as -1, so the second loop only fills in the 64 valid characters; its
    // bound of 64 leaves out the NUL that ends the alphabet literal.
    for (int i = 0; i < 256; ++i) v[i] = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
};
constexpr DecodeTable kTable;

// The parameter is unsigned because a byte of 0x80 or more held in a signed char would index
// before the table.
int DecodeChar(unsigned char c) { return kTable.v[c]; }

}  // namespace

void Base64_SetErrorHook(Base64ErrorHook hook) { g_errorHook = hook; }

int64_t Base64_EncodedBufferSize(int64_t count) {
  if (count <= 0) return 1;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 = 2 groups, so 8 characters and
  // the NUL, 9 in all.
  return (count + 2) / 3 * 4 + 1;
}

bool base64_encode(const uint8_t* bytes, int64_t count, char* buffer, int64_t bufferSize) {
  if (count < 0) count = 0;
  const int64_t encoded = Base64_EncodedBufferSize(count) - 1;
  if (buffer == nullptr || bufferSize < encoded + 1) {
    if (g_errorHook != nullptr) {
      char text[256];
      std::snprintf(text, sizeof text,
                    "base64_encode:: error too small a buffer passed in to base64_encode, encoded size %d, "
                    "buffer size %d\n",
                    static_cast<int>(encoded), static_cast<int>(bufferSize));
      g_errorHook(text);
    }
    return false;
  }
  char* out = buffer;
  int64_t i = 0;
  for (; i + 3 <= count; i += 3) {
    // Packs three bytes into 24 bits and cuts them into four 6-bit indexes, highest first: "Man"
    // is 0x4D616E, giving 19, 22, 5, 46, or "TWFu".
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = kAlphabet[v & 63];
  }
  const int64_t rest = count - i;
  if (rest > 0) {
    // Missing bytes count as zero bits and '=' fills the group: "M" becomes "TQ==", "Ma" becomes
    // "TWE=".
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *out++ = '=';
  }
  *out = '\0';
  return true;
}

int64_t Base64_DecodedSize(const char* text) {
  if (text == nullptr || text[0] == '\0') return 0;
  const int64_t length = static_cast<int64_t>(std::strlen(text));
  const int64_t rounded = (length + 3) / 4 * 4;
  const int64_t lastGroup = rounded - 4;
  int64_t tail = 0;
  // Characters of the last group after its first one, up to the first that is
  // not base64.
  for (int64_t k = lastGroup + 1; k < rounded && k < length; ++k) {
    if (DecodeChar(static_cast<unsigned char>(text[k])) < 0) break;
    ++tail;
  }
  // Only the last group is inspected, so this is an upper bound when decoding stops earlier.
  // "TWFuTQ" rounds to 8 characters, and 'Q' is the only one counted: 3 + 1 = 4 bytes.
  return 3 * (rounded / 4 - 1) + tail;
}

int64_t Base64_DecodeTo(const char* text, uint8_t* buffer, int64_t bufferSize, bool terminate) {
  if (buffer == nullptr || bufferSize <= 0) return 0;
  const int64_t limit = terminate ? bufferSize - 1 : bufferSize;
  int64_t written = 0;
  auto put = [&](uint8_t b) {
    // Bytes past the limit are dropped silently, so a short buffer receives a truncated result.
    if (written < limit) buffer[written++] = b;
  };
  const auto* p = reinterpret_cast<const unsigned char*>(text ? text : "");
  // Whole groups while the buffer has room for their 3 bytes; each character
  // is checked before the next is read, so the walk never passes the NUL.
  while (written + 3 <= limit) {
    const int a = kTable.v[p[0]];
    // Leaving here keeps p at the start of the group, so the loop below rereads its valid
    // characters.
    if (a < 0) break;
    const int b = kTable.v[p[1]];
    if (b < 0) break;
    const int c = kTable.v[p[2]];
    if (c < 0) break;
    const int d = kTable.v[p[3]];
    if (d < 0) break;
    const uint32_t v = static_cast<uint32_t>(a << 18 | b << 12 | c << 6 | d);
    buffer[written] = static_cast<uint8_t>(v >> 16);
    buffer[written + 1] = static_cast<uint8_t>(v >> 8);
    buffer[written + 2] = static_cast<uint8_t>(v);
    written += 3;
    p += 4;
  }
  uint32_t group = 0;
  int have = 0;
  // Handles what the fast loop left: a partial group, or whole groups when fewer than 3 bytes of
  // room remain.
  for (; *p != '\0'; ++p) {
    const int v = DecodeChar(*p);
    if (v < 0) break;
    group = (group << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      put(static_cast<uint8_t>(group >> 16));
      put(static_cast<uint8_t>(group >> 8));
      put(static_cast<uint8_t>(group));
      group = 0;
      have = 0;
    }
  }
  if (have > 0) {
    // For "TQ" the 12 bits 0x4D0 shift to 0x4D0000 and one byte, 'M', is written; a lone character
    // holds only 6 bits and yields nothing.
    group <<= 6 * (4 - have);  // complete the group with zero bits
    const uint8_t bytes[3] = {static_cast<uint8_t>(group >> 16), static_cast<uint8_t>(group >> 8),
                              static_cast<uint8_t>(group)};
    for (int k = 0; k < have - 1; ++k) put(bytes[k]);
  }
  // In bounds because written never exceeds bufferSize - 1 when terminate is set.
  if (terminate) buffer[written] = 0;
  return written;
}
