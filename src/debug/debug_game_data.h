// The game description a debugger asks for when it attaches: every code unit
// with its bytecode address, objects with their events, scripts, the names of
// the built-in functions and the named variables, room creation codes and time
// lines. Written in one reply; the name section sets the names-known bound of
// the state dumps.
#pragma once

#include <cstddef>
#include <cstdint>

class DebugWriter;

constexpr uint32_t kDebugGameDataVersion = 22;

// Writes the whole reply (magic, length, command 2 and the sections) into out.
void Debug_WriteGameData(DebugWriter& out);

// The creation-code names of the debug side file's instance table (INST: u32
// count, then count counted texts {u32 length + 1, bytes, NUL}); the side file
// is outside input, so a damaged table gives no names. Null past the end.
class DebugInstanceNames {
 public:
  DebugInstanceNames(const uint8_t* side, size_t size);
  const char* Next();

 private:
  const uint8_t* m_at = nullptr;
  const uint8_t* m_end = nullptr;
  uint32_t m_left = 0;
};
