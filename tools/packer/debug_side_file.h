// DebugSideFile: the debug side file (".qzdebug") written beside a data file,
// giving the debugger and the runtime error report source lines for bytecode.
// It is framed like the data file ("FORM", u32 size - 8, chunks) with three
// chunks:
//
//   DBGI  u32 A; A x u32 entry (entry i belongs to code index i);
//         u32 B; B x u32 offset (file offset of a line table, 0 = none).
//         A line table: u32 word count, then {u32 bytecode offset,
//         u32 character position in the unit's source} pairs, sorted by offset.
//   SCPT  u32 count; count x u32 file offset of code index i's source text
//         (its first character; a u32 byte length precedes it and a NUL ends
//         it), 0 = none.
//   INST  u32 count; count x {u32 length + 1, bytes, NUL}: the creation-code
//         names of the room instances, in room and instance order.
//
// Character positions count UTF-8 code points. Tables and texts start on
// 4-byte boundaries.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace packer {

struct DebugLine {
  uint32_t offset = 0;    // bytecode offset of the line's first instruction
  uint32_t position = 0;  // character position of the line in the unit's source
};

class DebugSideFile {
 public:
  // Sets code index's source text and line table (replacing an earlier one).
  void SetUnit(int32_t codeIndex, std::string source, std::vector<DebugLine> lines);
  void AddInstanceName(std::string name);
  bool Empty() const { return m_units.empty() && m_instanceNames.empty(); }

  std::vector<uint8_t> Build() const;

 private:
  struct Unit {
    std::string source;
    std::vector<DebugLine> lines;
  };
  std::map<int32_t, Unit> m_units;
  std::vector<std::string> m_instanceNames;
};

}  // namespace packer
