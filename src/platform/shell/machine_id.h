// The machine key: a value bound to this machine that secure saves are keyed
// with, so that a save copied to another machine is refused. It is a keyed hash
// of the system's machine identifier ("/etc/machine-id", else the message bus
// copy of it), never the identifier itself, so nothing written by the engine
// reveals the identifier. Without an identifier the key is a fixed fallback,
// the same on every run, and the result says so for the caller to log.
// Any thread; no state besides the test override of the path.
#pragma once

#include <cstdint>
#include <string>

namespace shell {

// Bytes of the machine key (one SHA-1 digest).
constexpr int kMachineKeyBytes = 20;

struct MachineKey {
  uint8_t bytes[kMachineKeyBytes];
  bool fallback;  // no machine identifier was found: the key is the fixed fallback
};

MachineKey GetMachineKey();

// What a game is told as the machine's identifier: a keyed hash (HMAC-SHA256)
// of the machine identifier under the game's id, written like a GUID (36
// characters, 8-4-4-4-12 lower-case hexadecimal digits). Never the identifier
// itself. kMachineIdUnsupported when the machine has no identifier.
constexpr const char* kMachineIdUnsupported = "NOT SUPPORTED";
std::string GetGameMachineIdText(int32_t gameId);

// Tests: read the identifier from this file instead (null restores the system's).
void SetMachineIdPathForTests(const char* path);

}  // namespace shell
