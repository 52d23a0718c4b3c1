// The debug side file's writer.
#include "packer/debug_side_file.h"

#include <algorithm>
#include <cstring>

namespace packer {

namespace {

// Builds the whole side file in one growing byte vector: sizes and offsets not yet known go in as
// zeros and are overwritten once the bytes they describe are appended. SetUnit keeps units in a
// map ordered by code index; Build walks it once for line tables and once for source texts, with
// both offset tables sized by the same count.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}
void SetU32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) out[at + static_cast<size_t>(k)] = static_cast<uint8_t>(v >> (8 * k));
}
void Align4(std::vector<uint8_t>& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}

// Opens a chunk; the returned position is where its size goes.
size_t OpenChunk(std::vector<uint8_t>& out, const char* tag) {
  out.insert(out.end(), tag, tag + 4);
  PutU32(out, 0);
  return out.size() - 4;
}
void CloseChunk(std::vector<uint8_t>& out, size_t sizeAt) {
  // Padding has to come before the size is taken, so that it is counted: a 5-byte body is padded
  // to 8 and stored as size 8.
  Align4(out);
  SetU32(out, sizeAt, static_cast<uint32_t>(out.size() - sizeAt - 4));
}

}  // namespace

void DebugSideFile::SetUnit(int32_t codeIndex, std::string source, std::vector<DebugLine> lines) {
  if (codeIndex < 0) return;
  // Stable, so lines that share a bytecode offset keep the order the caller gave them.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const DebugLine& a, const DebugLine& b) { return a.offset < b.offset; });
  m_units[codeIndex] = Unit{std::move(source), std::move(lines)};
}

void DebugSideFile::AddInstanceName(std::string name) { m_instanceNames.push_back(std::move(name)); }

std::vector<uint8_t> DebugSideFile::Build() const {
  // The highest code index plus one, not the number of units: units 0 and 3 give 4, and slots 1
  // and 2 keep offset 0.
  const uint32_t codeCount = m_units.empty() ? 0 : static_cast<uint32_t>(m_units.rbegin()->first) + 1;
  std::vector<uint8_t> out = {'F', 'O', 'R', 'M', 0, 0, 0, 0};

  // DBGI: entry i is i; offsets are patched once the tables are laid out.
  size_t chunk = OpenChunk(out, "DBGI");
  PutU32(out, codeCount);
  for (uint32_t i = 0; i < codeCount; ++i) PutU32(out, i);
  PutU32(out, codeCount);
  const size_t offsets = out.size();
  for (uint32_t i = 0; i < codeCount; ++i) PutU32(out, 0);
  for (const auto& [index, unit] : m_units) {
    if (unit.lines.empty()) continue;
    SetU32(out, offsets + 4u * static_cast<size_t>(index), static_cast<uint32_t>(out.size()));
    // Counts words, not pairs: three lines give 6.
    PutU32(out, static_cast<uint32_t>(2 * unit.lines.size()));
    for (const DebugLine& line : unit.lines) {
      PutU32(out, line.offset);
      PutU32(out, line.position);
    }
  }
  CloseChunk(out, chunk);

  // SCPT: one text offset per code index.
  chunk = OpenChunk(out, "SCPT");
  PutU32(out, codeCount);
  const size_t texts = out.size();
  for (uint32_t i = 0; i < codeCount; ++i) PutU32(out, 0);
  for (const auto& [index, unit] : m_units) {
    PutU32(out, static_cast<uint32_t>(unit.source.size()));
    // Patched after the length word is appended, so the offset lands on the first character.
    SetU32(out, texts + 4u * static_cast<size_t>(index), static_cast<uint32_t>(out.size()));
    out.insert(out.end(), unit.source.begin(), unit.source.end());
    out.push_back(0);
    Align4(out);
  }
  CloseChunk(out, chunk);

  chunk = OpenChunk(out, "INST");
  PutU32(out, static_cast<uint32_t>(m_instanceNames.size()));
  for (const std::string& name : m_instanceNames) {
    // Unlike the SCPT length, this one includes the NUL.
    PutU32(out, static_cast<uint32_t>(name.size() + 1));
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
  }
  CloseChunk(out, chunk);

  SetU32(out, 4, static_cast<uint32_t>(out.size() - 8));
  return out;
}

}  // namespace packer
