// Secure save and load of ds_maps, to files and buffers.
#include "corelib/ds_secure.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/console.h"
#include "core/arg_getters.h"
#include "core/function_table.h"
#include "core/runner_state.h"
#include "core/memory_manager.h"
#include "corelib/buffer.h"
#include "corelib/buffer_table.h"
#include "corelib/ds_tables.h"
#include "platform/os/atomic_file.h"
#include "platform/shell/machine_id.h"

namespace {

DsJsonEncodeHook g_jsonEncode = nullptr;
DsJsonDecodeHook g_jsonDecode = nullptr;
DsSavePathHook g_savePath = nullptr;
DsBufferLookupHook g_bufferLookup = nullptr;

// Domain bytes of the two digests that make up the guard.
constexpr uint8_t kGuardDomainFirst = 1;
constexpr uint8_t kGuardDomainSecond = 2;
// What an unreadable map saves as: an empty object.
constexpr char kEmptyJson[] = "{ }";

void HexInto(const uint8_t* bytes, int n, std::string* out) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < n; ++i) {
    out->push_back(kDigits[bytes[i] >> 4]);
    out->push_back(kDigits[bytes[i] & 15]);
  }
}

void Digest(const shell::MachineKey& key, uint8_t domain, const char* payload, size_t length, uint8_t* out) {
  std::string message;
  message.reserve(length + 1);
  message.push_back(static_cast<char>(domain));
  message.append(payload, length);
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.bytes, shell::kMachineKeyBytes, reinterpret_cast<const uint8_t*>(message.data()),
       message.size(), out, &n);
}

shell::MachineKey KeyWithLog() {
  const shell::MachineKey key = shell::GetMachineKey();
  if (key.fallback) {
    g_pDebugConsole->Output("No machine identifier found: secure saves use the fallback machine key\n");
  }
  return key;
}

std::string DefaultSavePath(const char* name) {
  if (name[0] == '/') return name;
  return GetSavePrePend() + name;
}

std::string ResolveSavePath(const char* name) {
  if (name == nullptr || name[0] == '\0') return std::string();
  return g_savePath != nullptr ? g_savePath(name) : DefaultSavePath(name);
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// Length of the saved text at bytes: the guard and the base64 run after it,
// which ends at the first character outside the alphabet (a NUL, a line end,
// whatever a file or buffer holds after the save).
size_t SavedTextLength(const char* bytes, size_t length) {
  if (length < static_cast<size_t>(kDsGuardChars)) return length;
  size_t n = kDsGuardChars;
  while (n < length && IsBase64Char(bytes[n])) ++n;
  return n;
}

// Writes the bytes under the save-area rules: through the file layer's
// whole-or-nothing write when it is installed, else to the resolved path in
// the same way. A failed write never cuts the previous save.
bool WriteSave(const char* name, const std::string& bytes) {
  const BufferFileHooks& files = Buffer_FileHooks();
  if (files.writeSaveFile != nullptr) {
    return files.writeSaveFile(name, bytes.data(), static_cast<int64_t>(bytes.size()));
  }
  const std::string path = ResolveSavePath(name);
  if (path.empty()) return false;
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  return os::AtomicFile_WritePath(path.c_str(), bytes.data(), bytes.size());
}

// The whole save file, or false when it cannot be read.
bool ReadSave(const char* name, std::string* bytes) {
  const BufferFileHooks& files = Buffer_FileHooks();
  if (files.readSaveFile != nullptr) {
    int64_t size = 0;
    uint8_t* block = name != nullptr ? files.readSaveFile(name, &size) : nullptr;
    if (block == nullptr) return false;
    bytes->assign(reinterpret_cast<const char*>(block), static_cast<size_t>(size));
    MEM_FREE(block);
    return true;
  }
  const std::string path = ResolveSavePath(name);
  if (path.empty()) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

void Ds_SetJsonHooks(DsJsonEncodeHook encode, DsJsonDecodeHook decode) {
  g_jsonEncode = encode;
  g_jsonDecode = decode;
}
void Ds_SetSavePathHook(DsSavePathHook hook) { g_savePath = hook; }
void Ds_SetBufferLookupHook(DsBufferLookupHook hook) { g_bufferLookup = hook; }

std::string Ds_MachineGuard(const char* payload, size_t length) {
  const shell::MachineKey key = KeyWithLog();
  uint8_t digest[EVP_MAX_MD_SIZE];
  std::string guard;
  guard.reserve(kDsGuardChars);
  Digest(key, kGuardDomainFirst, payload, length, digest);
  HexInto(digest, 20, &guard);
  Digest(key, kGuardDomainSecond, payload, length, digest);
  HexInto(digest, 20, &guard);
  return guard;
}

bool Ds_MachineGuardMatches(const char* guard, const char* payload, size_t length) {
  const std::string expected = Ds_MachineGuard(payload, length);
  return CRYPTO_memcmp(guard, expected.data(), kDsGuardChars) == 0;
}

bool Ds_SecureEncode(int32_t map, std::string* out) {
  if (g_jsonEncode == nullptr) return false;
  std::string json;
  if (!g_jsonEncode(map, &json)) return false;
  if (json.empty()) json = kEmptyJson;
  // The terminating NUL is part of the payload.
  const size_t n = json.size() + 1;
  std::string payload(4 * ((n + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(payload.data()),
                                      reinterpret_cast<const uint8_t*>(json.c_str()), static_cast<int>(n));
  payload.resize(static_cast<size_t>(written));
  *out = Ds_MachineGuard(payload.data(), payload.size());
  *out += payload;
  return true;
}

int32_t Ds_SecureDecode(const char* bytes, size_t length) {
  if (g_jsonDecode == nullptr || length < static_cast<size_t>(kDsGuardChars)) return -1;
  const char* payload = bytes + kDsGuardChars;
  // The payload is the base64 run after the guard; what follows it is not the
  // save's and is neither guarded nor decoded.
  const size_t n = SavedTextLength(bytes, length) - kDsGuardChars;
  if (!Ds_MachineGuardMatches(bytes, payload, n)) return -1;
  if (n == 0 || n % 4 != 0) return -1;
  std::vector<uint8_t> decoded(n / 4 * 3 + 1, 0);
  const int got = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const uint8_t*>(payload), static_cast<int>(n));
  if (got < 0) return -1;
  decoded[static_cast<size_t>(got)] = 0;  // the text ends at its NUL in any case
  return g_jsonDecode(reinterpret_cast<const char*>(decoded.data()));
}

// ============================================================ built-ins

namespace {

void MapRef(RValue& result, int32_t index) { Ds_MakeRef(&result, kRefDsMap, index); }

void F_DsMapSecureSave(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  result.flags = 0;
  RValue_FromReal(&result, 0);
  const int32_t map = Ds_ArgMap(args, 0);
  const char* name = Arg_GetString(args, 1);
  if (map < 0) return;
  std::string bytes;
  const bool ok = name != nullptr && name[0] != '\0' && Ds_SecureEncode(map, &bytes) && WriteSave(name, bytes);
  if (!ok) {
    // A save that did not happen must not look like one that did.
    g_pReleaseConsole->Output("ds_map_secure_save: unable to write \"%s\"\n", name);
    RValue_FromReal(&result, -1);
  }
}

void F_DsMapSecureLoad(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  MapRef(result, -1);
  const char* name = Arg_GetString(args, 0);
  std::string bytes;
  if (name == nullptr || name[0] == '\0' || !ReadSave(name, &bytes)) return;
  MapRef(result, Ds_SecureDecode(bytes.data(), bytes.size()));
}

void F_DsMapSecureSaveBuffer(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  result.flags = 0;
  RValue_FromReal(&result, -1);
  const int32_t map = Ds_ArgMap(args, 0);
  const int32_t bufferIndex = Arg_GetInt32(args, 1);
  if (map < 0) return;
  IBuffer* buffer = g_bufferLookup != nullptr ? g_bufferLookup(bufferIndex) : nullptr;
  std::string bytes;
  if (buffer == nullptr || !Ds_SecureEncode(map, &bytes)) return;
  RValue text{};
  RValue_CreateString(&text, bytes.c_str());
  RValue_FromReal(&result, buffer->Write(buffer_text, &text));
  RValue_Free(&text);
}

void F_DsMapSecureLoadBuffer(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  MapRef(result, -1);
  const int32_t bufferIndex = Arg_GetHandle(args, 0, kRefBuffer, false);
  IBuffer* buffer = g_bufferLookup != nullptr ? g_bufferLookup(bufferIndex) : nullptr;
  if (buffer == nullptr || buffer->m_data == nullptr || buffer->m_cursor >= buffer->m_size) return;
  // Only the bytes from the cursor to the end belong to the save.
  const size_t available = buffer->m_size - buffer->m_cursor;
  const char* start = reinterpret_cast<const char*>(buffer->m_data + buffer->m_cursor);
  // The save ends where its base64 run does; the buffer may hold more after it.
  const size_t length = SavedTextLength(start, available);
  if (length < static_cast<size_t>(kDsGuardChars)) return;
  buffer->m_cursor += static_cast<uint32_t>(length);
  MapRef(result, Ds_SecureDecode(start, length));
}

}  // namespace

void DsSecure_RegisterBuiltins() {
  Function_Add("ds_map_secure_save", F_DsMapSecureSave, 2, 1);
  Function_Add("ds_map_secure_load", F_DsMapSecureLoad, 1, 1);
  Function_Add("ds_map_secure_load_buffer", F_DsMapSecureLoadBuffer, 1, 1);
  Function_Add("ds_map_secure_save_buffer", F_DsMapSecureSaveBuffer, 2, 1);
}
