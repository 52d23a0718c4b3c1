// Emitter and PackContext: chunk body bytes, labels, texts and patch-later fields.
#include "packer/emitter.h"

#include <cstring>

namespace packer {

namespace {

// Builds chunk bodies as little-endian bytes and puts off each value that depends on the final
// file layout. Emitter appends to one chunk's body; its Offset writes a zero word and records a
// fixup in the shared PackContext, while Bind ties a label to a chunk and body offset.
// ResolveFixups has to run after the bodies are complete and their file starts are known, since
// only then can a label become a file offset. Errors from both classes collect in the context.
void PutU32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
  at[2] = static_cast<uint8_t>(value >> 16);
  at[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t GetU32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

}  // namespace

// ---------------------------------------------------------------------------
// PackContext
// ---------------------------------------------------------------------------

PackContext::PackContext(std::vector<std::string> chunkTags) : m_chunkTags(std::move(chunkTags)) {}

Label PackContext::NewLabel() {
  m_labels.push_back(LabelPlace{});
  return Label{static_cast<uint32_t>(m_labels.size() - 1)};
}

void PackContext::Bind(Label label, uint32_t chunk, uint32_t bodyOffset) {
  if (!label.Valid() || label.id >= m_labels.size()) {
    Fail("binding a label that was never made");
    return;
  }
  LabelPlace& place = m_labels[label.id];
  // UINT32_MAX marks an unbound label. References are resolved at the end, so a second bind would
  // silently redirect the earlier ones too.
  if (place.chunk != UINT32_MAX) {
    Fail("a label was bound twice");
    return;
  }
  place.chunk = chunk;
  place.bodyOffset = bodyOffset;
}

// The label may still be unbound here, since forward references are normal; ResolveFixups tests it
// later.
void PackContext::AddFixup(uint32_t chunk, uint32_t bodyOffset, Label label, uint32_t addend) {
  m_fixups.push_back(Fixup{chunk, bodyOffset, label, addend});
}

uint32_t PackContext::InternText(std::string_view text) {
  auto found = m_textIndex.find(std::string(text));
  if (found != m_textIndex.end()) return found->second;
  const uint32_t index = static_cast<uint32_t>(m_texts.size());
  m_texts.emplace_back(text);
  // The label starts unbound. It must be bound at the text's record before ResolveFixups, or every
  // reference to the text fails there.
  m_textLabels.push_back(NewLabel());
  m_textIndex.emplace(std::string(text), index);
  return index;
}

bool PackContext::HasChunk(std::string_view tag) const {
  for (const std::string& t : m_chunkTags) {
    if (t == tag) return true;
  }
  return false;
}

void PackContext::Fail(std::string message) {
  if (m_error.empty()) m_error = std::move(message);
}

bool PackContext::ResolveFixups(const std::vector<uint64_t>& bodyStarts,
                                std::vector<std::vector<uint8_t>>& bodies) {
  for (const Fixup& fixup : m_fixups) {
    if (!fixup.label.Valid() || fixup.label.id >= m_labels.size() ||
        m_labels[fixup.label.id].chunk == UINT32_MAX) {
      Fail("chunk " + m_chunkTags[fixup.chunk] + " refers to a position that no chunk wrote");
      return false;
    }
    const LabelPlace& place = m_labels[fixup.label.id];
    // Summed in 64 bits so that a too large offset shows up in the test below instead of wrapping.
    // A body start of 1000, a place of 20 and an addend of 4 store 1024.
    const uint64_t target = bodyStarts[place.chunk] + place.bodyOffset + fixup.addend;
    if (target > UINT32_MAX) {
      Fail("an offset lies beyond 4 GiB");
      return false;
    }
    PutU32(bodies[fixup.chunk].data() + fixup.bodyOffset, static_cast<uint32_t>(target));
  }
  return true;
}

// ---------------------------------------------------------------------------
// Emitter
// ---------------------------------------------------------------------------

Emitter::Emitter(PackContext& context, uint32_t chunk, std::string tag, std::vector<uint8_t>& body)
    : m_context(context), m_chunk(chunk), m_tag(std::move(tag)), m_body(body) {}

void Emitter::U8(uint8_t value) { m_body.push_back(value); }

void Emitter::U16(uint16_t value) {
  m_body.push_back(static_cast<uint8_t>(value));
  m_body.push_back(static_cast<uint8_t>(value >> 8));
}

void Emitter::U32(uint32_t value) {
  const size_t at = m_body.size();
  m_body.resize(at + 4);
  PutU32(m_body.data() + at, value);
}

void Emitter::I32(int32_t value) { U32(static_cast<uint32_t>(value)); }

void Emitter::U64(uint64_t value) {
  // Low word first keeps the whole value little-endian: 0x0000000100000002 becomes 02 00 00 00 01
  // 00 00 00.
  U32(static_cast<uint32_t>(value));
  U32(static_cast<uint32_t>(value >> 32));
}

void Emitter::F32(float value) {
  uint32_t bits;
  // Copies the bit pattern without breaking aliasing rules.
  std::memcpy(&bits, &value, sizeof bits);
  U32(bits);
}

void Emitter::Bytes(const void* data, size_t size) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  m_body.insert(m_body.end(), bytes, bytes + size);
}

void Emitter::Zeros(size_t count) { m_body.resize(m_body.size() + count, 0); }

void Emitter::Align(uint32_t alignment) {
  // Zero would divide by zero in the loop test. With alignment 4, a 6-byte body gains 2 bytes.
  if (alignment == 0) return;
  while (m_body.size() % alignment != 0) m_body.push_back(0);
}

void Emitter::Text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    // The runner reads texts up to their NUL; an inner NUL would cut the text.
    Fail("a text holds a NUL character");
    // Keeps the field's four bytes, so later positions in the record do not shift.
    U32(0);
    return;
  }
  const uint32_t index = m_context.InternText(text);
  Offset(m_context.TextRecordLabel(index), 4);
}

void Emitter::OptionalText(const std::optional<std::string>& text) {
  if (text)
    Text(*text);
  else
    U32(0);
}

void Emitter::Offset(Label label, uint32_t addend) {
  // Position must be taken before U32 appends the placeholder, because the fixup names its first
  // byte.
  m_context.AddFixup(m_chunk, Position(), label, addend);
  U32(0);
}

void Emitter::BindAt(Label label, uint32_t bodyOffset) {
  m_context.Bind(label, m_chunk, bodyOffset);
}

uint32_t Emitter::Read32(uint32_t bodyOffset) const {
  // Past the end this yields 0 without an error, unlike Patch32. A field written by Offset also
  // reads as 0 until its fixup is resolved.
  if (static_cast<size_t>(bodyOffset) + 4 > m_body.size()) return 0;
  return GetU32(m_body.data() + bodyOffset);
}

void Emitter::Patch32(uint32_t bodyOffset, uint32_t value) {
  if (static_cast<size_t>(bodyOffset) + 4 > m_body.size()) {
    Fail("a patch lies outside the chunk body");
    return;
  }
  // Not for fields written by Offset: ResolveFixups would overwrite the value.
  PutU32(m_body.data() + bodyOffset, value);
}

void Emitter::Fail(const std::string& message) { m_context.Fail(m_tag + ": " + message); }

}  // namespace packer
