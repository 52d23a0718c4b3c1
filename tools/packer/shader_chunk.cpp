// SHDR chunk writer.
#include "packer/shader_chunk.h"

#include <cstring>

namespace packer {

namespace {

// A stage blob: 52-byte header, the tables, names and bytecode, with offsets
// relative to the blob's start.
std::vector<uint8_t> StageBlob(const ShaderStage& s) {
  // The header is reserved as zeros and filled in through put as counts and positions become
  // known. Nothing writes the words at 0 and 16, so they stay zero.
  std::vector<uint8_t> b(52, 0);
  // Overwrites four existing bytes, lowest byte first, so the position must already be inside the
  // blob; add32 appends in the same byte order.
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + size_t(i)] = uint8_t(v >> (8 * i));
  };
  auto add32 = [&](uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
  };
  put(4, uint32_t(s.buffers.size()));
  put(8, uint32_t(s.uniforms.size()));
  put(12, uint32_t(s.samplers.size()));
  put(20, uint32_t(s.inputs.size()));
  put(24, uint32_t(s.bytecode.size()));
  // Names go after the tables; remember where each name word is.
  std::vector<std::pair<size_t, std::string>> names;
  put(28, uint32_t(b.size()));
  for (const auto& c : s.buffers) {
    // The position is taken before the placeholder word is added, so it points at that word. It is
    // an index because growing the vector can move its storage.
    names.emplace_back(b.size(), c.name);
    add32(0);
    add32(uint32_t(c.slot));
    add32(0);
    add32(0);
    add32(uint32_t(c.size));
  }
  // The table starts at the current end of the blob: one 20-byte buffer record puts the uniforms
  // at 52 + 20 = 72. An empty table still gets a position, the same as the next table's.
  put(32, uint32_t(b.size()));
  for (const auto& u : s.uniforms) {
    names.emplace_back(b.size(), u.name);
    add32(0);
    for (int32_t v : {u.buffer, u.offset, u.size, u.cls, u.columns, u.rows, u.elements}) add32(uint32_t(v));
  }
  put(36, uint32_t(b.size()));
  for (const auto& sm : s.samplers) {
    names.emplace_back(b.size(), sm.name);
    add32(0);
    add32(uint32_t(sm.slot));
    add32(0);
  }
  put(40, 0);
  put(44, uint32_t(b.size()));
  for (const auto& in : s.inputs) {
    names.emplace_back(b.size(), in.semantic);
    add32(0);
    add32(uint32_t(in.index));
    add32(0);
    add32(0);
    add32(0);
  }
  // Each name goes to the end with a closing zero, and its start replaces the placeholder word.
  for (auto& [at, name] : names) {
    put(at, uint32_t(b.size()));
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
  }
  while (b.size() % 4) b.push_back(0);
  // The padding above makes the bytecode start at a multiple of four within the blob.
  put(48, uint32_t(b.size()));
  b.insert(b.end(), s.bytecode.begin(), s.bytecode.end());
  return b;
}

}  // namespace

bool AddShaderChunk(DataFile& file, const std::vector<std::optional<ShaderEntry>>& entries) {
  return file.AddCustomChunk("SHDR", [entries](Emitter& e) {
    std::vector<Label> records;
    for (size_t i = 0; i < entries.size(); i++) records.push_back(e.NewLabel());
    e.U32(uint32_t(entries.size()));
    for (size_t i = 0; i < entries.size(); i++) {
      if (entries[i]) e.Offset(records[i]);
      else e.U32(0);
    }
    for (size_t i = 0; i < entries.size(); i++) {
      if (!entries[i]) continue;
      const ShaderEntry& s = *entries[i];
      Label stages[2] = {e.NewLabel(), e.NewLabel()};
      e.Bind(records[i]);
      e.Text(s.name);
      // Clears the top bit and keeps the rest: 0x80000001 is written as 1.
      e.U32(s.kind & 0x7FFFFFFF);
      for (int t = 0; t < 6; t++) e.U32(0);
      // Pointers avoid copying the stages. Index 0 is vertex and 1 is pixel, matching the labels
      // in stages.
      const std::optional<ShaderStage>* st[2] = {&s.vertex, &s.pixel};
      for (int k = 0; k < 2; k++) {
        if (*st[k]) e.Offset(stages[k]);
        else e.U32(0);
      }
      e.I32(int32_t(s.attributes.size()));
      for (const std::string& a : s.attributes) e.Text(a);
      for (int k = 0; k < 2; k++) {
        if (!*st[k]) continue;
        // Attribute names end the fixed part of the record; the stages follow it. Aligning first
        // keeps the blob's inner offsets aligned in the file too.
        e.Align(4);
        e.Bind(stages[k]);
        const ShaderStage& stage = **st[k];
        // An error text takes the blob's place as plain bytes with a closing zero and no header,
        // and the other fields of the stage are not written.
        if (stage.error) {
          e.Bytes(stage.error->data(), stage.error->size());
          e.U8(0);
        } else {
          std::vector<uint8_t> blob = StageBlob(stage);
          e.Bytes(blob.data(), blob.size());
        }
      }
    }
  });
}

}  // namespace packer
