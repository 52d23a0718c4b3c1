// Emitter: how the packer's chunk writers put bytes into a chunk body. A writer
// emits little-endian words, texts and offsets; anything that names a position
// in the finished file (a text, a record of another chunk, a record further on
// in its own chunk) is emitted as a placeholder tied to a label, and the packer
// patches every placeholder once all chunks are laid out. Chunk writers
// (chunk_writers.h) and custom chunk callbacks of DataFile use it.
//
// PackContext owns what one build shares across chunks: the labels, the
// patch-later list, the interned texts (written out by the STRG writer) and the
// first error. Positions handed to an Emitter are relative to the start of its
// chunk body; labels become file offsets only at the end of the build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace packer {

// A position in the finished file, bound to (chunk, body offset) by one writer
// and referred to by any other. A default Label refers to nothing.
struct Label {
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t id = kNone;
  bool Valid() const { return id != kNone; }
};

class PackContext {
 public:
  // The tags of the build's chunks, in file order; writers ask which exist.
  explicit PackContext(std::vector<std::string> chunkTags);

  Label NewLabel();
  // Binds a label once; binding it again is an error of the writer.
  void Bind(Label label, uint32_t chunk, uint32_t bodyOffset);
  // The u32 at (chunk, bodyOffset) receives label's file offset + addend.
  void AddFixup(uint32_t chunk, uint32_t bodyOffset, Label label, uint32_t addend);

  // Texts: one record per distinct text, in first-use order; the index is the
  // text's position in the STRG table. Each record carries a label at its
  // u32 length; the text itself starts 4 bytes later.
  uint32_t InternText(std::string_view text);
  size_t TextCount() const { return m_texts.size(); }
  const std::string& TextAt(size_t index) const { return m_texts[index]; }
  Label TextRecordLabel(size_t index) const { return m_textLabels[index]; }

  bool HasChunk(std::string_view tag) const;

  // Keeps the first error; a build with an error produces no file.
  void Fail(std::string message);
  bool Failed() const { return !m_error.empty(); }
  const std::string& Error() const { return m_error; }

  // Turns labels into file offsets (bodyStarts[chunk] is the file offset of
  // that chunk's body) and patches every fixup into the bodies. Fails on an
  // unbound label or an offset beyond 32 bits.
  bool ResolveFixups(const std::vector<uint64_t>& bodyStarts,
                     std::vector<std::vector<uint8_t>>& bodies);

 private:
  struct LabelPlace {
    uint32_t chunk = UINT32_MAX;  // UINT32_MAX while unbound
    uint32_t bodyOffset = 0;
  };
  struct Fixup {
    uint32_t chunk;
    uint32_t bodyOffset;  // the u32 placeholder
    Label label;
    uint32_t addend;
  };

  std::vector<std::string> m_chunkTags;
  std::vector<LabelPlace> m_labels;
  std::vector<Fixup> m_fixups;
  std::vector<std::string> m_texts;
  std::vector<Label> m_textLabels;
  std::unordered_map<std::string, uint32_t> m_textIndex;  // text -> STRG index
  std::string m_error;
};

class Emitter {
 public:
  Emitter(PackContext& context, uint32_t chunk, std::string tag, std::vector<uint8_t>& body);

  // Body-relative position of the next byte.
  uint32_t Position() const { return static_cast<uint32_t>(m_body.size()); }
  const std::string& Tag() const { return m_tag; }
  PackContext& Context() { return m_context; }

  void U8(uint8_t value);
  void U16(uint16_t value);
  void U32(uint32_t value);
  void I32(int32_t value);
  void U64(uint64_t value);
  void F32(float value);
  void Bytes(const void* data, size_t size);
  void Zeros(size_t count);
  // Pads with zeros to a multiple of alignment, counted from the body start
  // (bodies start on 4-byte file boundaries, so up to 4 it is file alignment).
  void Align(uint32_t alignment);

  // u32 offset of the first character of the interned text.
  void Text(std::string_view text);
  // As Text, or 0 (none) for nullopt.
  void OptionalText(const std::optional<std::string>& text);
  // u32 placeholder receiving label's file offset + addend.
  void Offset(Label label, uint32_t addend = 0);

  Label NewLabel() { return m_context.NewLabel(); }
  void Bind(Label label) { BindAt(label, Position()); }
  void BindAt(Label label, uint32_t bodyOffset);

  // Patch-later fields inside the body itself.
  uint32_t Read32(uint32_t bodyOffset) const;
  void Patch32(uint32_t bodyOffset, uint32_t value);

  // Reports an error of this chunk (the tag is prefixed).
  void Fail(const std::string& message);

 private:
  PackContext& m_context;
  uint32_t m_chunk;  // index of this chunk in the build's chunk list
  std::string m_tag;
  std::vector<uint8_t>& m_body;
};

}  // namespace packer
