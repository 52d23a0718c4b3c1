// Secure save of a ds_map: the map's JSON text (with its terminating NUL)
// base64-encoded, preceded by an 80-character guard. The guard is a keyed
// digest of the base64 payload under this machine's key (two HMAC-SHA1 digests
// in lowercase hexadecimal, one per domain byte), so a file copied to another
// machine, and any edit of the payload, is refused on load.
//
// This module reaches the JSON layer and the file and buffer layers above it
// only through the hooks below, which those layers install at start-up.
// Main thread.
#pragma once

#include <cstdint>
#include <string>

class IBuffer;

// Characters of the guard in front of the payload.
constexpr int kDsGuardChars = 80;

// The guard for a payload: 80 lowercase hexadecimal characters.
std::string Ds_MachineGuard(const char* payload, size_t length);
// True when the first 80 characters of guard equal the payload's guard
// (compared in constant time).
bool Ds_MachineGuardMatches(const char* guard, const char* payload, size_t length);

// The secure bytes for a map (guard and payload); false when the map does not
// exist or the JSON layer is not installed.
bool Ds_SecureEncode(int32_t map, std::string* out);
// A new map from secure bytes; -1 when the guard does not match, the payload
// is not base64 or its JSON is not an object.
int32_t Ds_SecureDecode(const char* bytes, size_t length);

// ---------------------------------------------------------------------------
// Hooks
// ---------------------------------------------------------------------------

// The JSON layer: a map's JSON text (false for a missing map), and a new map
// from a JSON object text (-1 when it is not one).
using DsJsonEncodeHook = bool (*)(int32_t map, std::string* out);
using DsJsonDecodeHook = int32_t (*)(const char* text);
void Ds_SetJsonHooks(DsJsonEncodeHook encode, DsJsonDecodeHook decode);

// The save area: the full path of a file name given by a script. The default
// puts relative names under the save-area root (GetSavePrePend).
using DsSavePathHook = std::string (*)(const char* name);
void Ds_SetSavePathHook(DsSavePathHook hook);

// The buffer table: the live buffer at an index, or null.
using DsBufferLookupHook = IBuffer* (*)(int32_t index);
void Ds_SetBufferLookupHook(DsBufferLookupHook hook);

// Registers ds_map_secure_save, ds_map_secure_load, ds_map_secure_load_buffer
// and ds_map_secure_save_buffer (DsMap_RegisterBuiltins calls it in its place).
void DsSecure_RegisterBuiltins();
