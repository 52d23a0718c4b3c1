// The machine key over the system's machine identifier.
#include "platform/shell/machine_id.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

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

}  // namespace

void SetMachineIdPathForTests(const char* path) {
  std::lock_guard<std::mutex> guard(g_pathLock);
  g_testPath = path != nullptr ? path : "";
}

MachineKey GetMachineKey() {
  std::string id;
  {
    std::lock_guard<std::mutex> guard(g_pathLock);
    if (!g_testPath.empty()) {
      id = ReadId(g_testPath.c_str());
    } else {
      id = ReadId("/etc/machine-id");
      if (id.empty()) id = ReadId("/var/lib/dbus/machine-id");
    }
  }
  MachineKey key{};
  key.fallback = id.empty();
  if (key.fallback) id = kFallbackId;
  unsigned int length = 0;
  HMAC(EVP_sha1(), kKeyLabel, static_cast<int>(std::strlen(kKeyLabel)), reinterpret_cast<const uint8_t*>(id.data()),
       id.size(), key.bytes, &length);
  return key;
}

}  // namespace shell
