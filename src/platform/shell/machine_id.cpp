// The machine key over the system's machine identifier.
#include "platform/shell/machine_id.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

namespace shell {

namespace {

// The label the identifier is hashed under: it separates this key from any
// other use of the same identifier.
constexpr char kKeyLabel[] = "vdk machine key for secure saves";
// Hashed instead of an identifier when none can be read.
constexpr char kFallbackId[] = "vdk machine without an identifier";

std::mutex g_pathLock;
std::string g_testPath;

std::string ReadId(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::string();
  // The identifier is one line of hexadecimal digits; white space is not part of it.
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  return line;
}

std::string ReadMachineId() {
  std::lock_guard<std::mutex> guard(g_pathLock);
  if (!g_testPath.empty()) return ReadId(g_testPath.c_str());
  std::string id = ReadId("/etc/machine-id");
  if (id.empty()) id = ReadId("/var/lib/dbus/machine-id");
  return id;
}

}  // namespace

std::string GetGameMachineIdText(int32_t gameId) {
  const std::string id = ReadMachineId();
  if (id.empty()) return kMachineIdUnsupported;
  // The game's id keys the hash: two games see unrelated identifiers, and none
  // of them can be turned back into the machine's.
  char label[64];
  std::snprintf(label, sizeof label, "vdk machine id for game %d", static_cast<int>(gameId));
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), label, static_cast<int>(std::strlen(label)), reinterpret_cast<const uint8_t*>(id.data()),
       id.size(), digest, &length);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0xF]);
  }
  return text;
}

void SetMachineIdPathForTests(const char* path) {
  std::lock_guard<std::mutex> guard(g_pathLock);
  g_testPath = path != nullptr ? path : "";
}

MachineKey GetMachineKey() {
  std::string id = ReadMachineId();
  MachineKey key{};
  key.fallback = id.empty();
  if (key.fallback) id = kFallbackId;
  unsigned int length = 0;
  HMAC(EVP_sha1(), kKeyLabel, static_cast<int>(std::strlen(kKeyLabel)), reinterpret_cast<const uint8_t*>(id.data()),
       id.size(), key.bytes, &length);
  return key;
}

}  // namespace shell
