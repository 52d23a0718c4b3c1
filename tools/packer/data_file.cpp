// DataFile: the model's add functions, the chunk table and the build (chunk
// bodies, layout, patching, framing).
#include "packer/data_file.h"

#include <algorithm>
#include <utility>

#include "packer/chunk_writers.h"

namespace packer {

namespace {

// Chunk bodies are padded to this many bytes so that every header and body
// starts on a word boundary (the readers take u32 fields straight from the image).
constexpr uint32_t kChunkAlignment = 4;

// Tag -> typed writer. The header layout is shared by the three header tags.
const ChunkWriterEntry kChunkWriters[] = {
    {"GEN8", Chunk_WriteHeader},    {"GEN7", Chunk_WriteHeader},  {"GENL", Chunk_WriteHeader},
    {"STRG", Chunk_WriteStrings},   {"CODE", Chunk_WriteCode},    {"VARI", Chunk_WriteVariables},
    {"FUNC", Chunk_WriteFunctions}, {"SCPT", Chunk_WriteScripts}, {"GLOB", Chunk_WriteGlobalInits},
};

// A chunk header has room for exactly four tag bytes, and Build counts on that when it reserves 8
// bytes per header. Bytes from 0x80 up fail whether char is signed or not.
bool IsValidTag(std::string_view tag) {
  if (tag.size() != 4) return false;
  for (char c : tag) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// Writes the lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void PutU32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

ChunkWriteFn ChunkWriters_Find(std::string_view tag) {
  for (const ChunkWriterEntry& entry : kChunkWriters) {
    if (tag == entry.tag) return entry.write;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Model
// ---------------------------------------------------------------------------

uint32_t DataFile::AddString(std::string_view text) {
  // A repeated text gets its earlier index back. The index is the position in m_strings, which
  // Build interns in that same order.
  auto found = m_stringIndex.find(text);
  if (found != m_stringIndex.end()) return found->second;
  const uint32_t index = static_cast<uint32_t>(m_strings.size());
  m_strings.emplace_back(text);
  m_stringIndex.emplace(std::string(text), index);
  return index;
}

// Records are not merged: each call takes a new slot, and the returned index is what
// sharesBytecodeOf in another record refers to.
int32_t DataFile::AddCode(CodeEntry entry) {
  m_code.emplace_back(std::move(entry));
  return static_cast<int32_t>(m_code.size() - 1);
}

// A gap uses up an index like a record does, so later records keep their numbers. The CODE writer
// gives it offset 0.
int32_t DataFile::AddCodeGap() {
  m_code.emplace_back(std::nullopt);
  return static_cast<int32_t>(m_code.size() - 1);
}

int32_t DataFile::AddVariable(std::string_view name, int32_t instanceType, int32_t variableId) {
  // Name, instance type and id together identify a variable, so the same name with another type or
  // id becomes a separate declaration.
  auto key = std::make_tuple(std::string(name), instanceType, variableId);
  auto found = m_variableIndex.find(key);
  if (found != m_variableIndex.end()) return found->second;
  const int32_t index = static_cast<int32_t>(m_variables.size());
  m_variables.push_back(VariableDecl{std::string(name), instanceType, variableId});
  m_variableIndex.emplace(std::move(key), index);
  return index;
}

int32_t DataFile::AddFunction(std::string_view name) {
  auto found = m_functionIndex.find(name);
  if (found != m_functionIndex.end()) return found->second;
  const int32_t index = static_cast<int32_t>(m_functions.size());
  m_functions.emplace_back(name);
  m_functionIndex.emplace(std::string(name), index);
  return index;
}

int32_t DataFile::AddScript(std::string_view name, uint32_t codeId) {
  m_scripts.emplace_back(ScriptEntry{std::string(name), codeId});
  return static_cast<int32_t>(m_scripts.size() - 1);
}

int32_t DataFile::AddScriptGap() {
  m_scripts.emplace_back(std::nullopt);
  return static_cast<int32_t>(m_scripts.size() - 1);
}

void DataFile::AddGlobalInit(uint32_t codeId) { m_globalInits.push_back(codeId); }

// ---------------------------------------------------------------------------
// Chunk list
// ---------------------------------------------------------------------------

bool DataFile::AcceptTag(std::string_view tag) {
  std::string problem;
  if (!IsValidTag(tag)) {
    problem = "chunk tag \"" + std::string(tag) + "\" is not four printable characters";
  } else {
    for (const ChunkSpec& chunk : m_chunks) {
      if (chunk.tag == tag) problem = "chunk " + std::string(tag) + " added twice";
    }
  }
  if (problem.empty()) return true;
  // Only the first problem is kept. Build returns it before doing any work, so a caller that
  // ignores the false result still gets no file.
  if (m_deferredError.empty()) m_deferredError = problem;
  return false;
}

bool DataFile::AddChunk(std::string_view tag) {
  // The writer is looked up before the tag is checked, so a malformed tag such as "ABC" is
  // reported as having no writer.
  ChunkWriteFn writer = ChunkWriters_Find(tag);
  if (writer == nullptr) {
    if (m_deferredError.empty()) {
      m_deferredError = "chunk " + std::string(tag) + " has no writer; add it raw or custom";
    }
    return false;
  }
  if (!AcceptTag(tag)) return false;
  m_chunks.push_back(ChunkSpec{std::string(tag), writer, {}, {}});
  return true;
}

bool DataFile::AddRawChunk(std::string_view tag, std::vector<uint8_t> body) {
  if (!AcceptTag(tag)) return false;
  // With neither a writer nor a callback set, Build copies the body as it stands.
  m_chunks.push_back(ChunkSpec{std::string(tag), nullptr, std::move(body), {}});
  return true;
}

bool DataFile::AddCustomChunk(std::string_view tag, std::function<void(Emitter&)> write) {
  // An empty callback is refused here because Build would take such a chunk for a raw one and
  // write an empty body.
  if (!write) {
    if (m_deferredError.empty()) m_deferredError = "chunk " + std::string(tag) + " has no callback";
    return false;
  }
  if (!AcceptTag(tag)) return false;
  m_chunks.push_back(ChunkSpec{std::string(tag), nullptr, {}, std::move(write)});
  return true;
}

// ---------------------------------------------------------------------------
// Build
// ---------------------------------------------------------------------------

bool DataFile::MakeLinks(PackLinks& links, std::string& error) const {
  // Counts how often each variable and function is used over all records. The range check comes
  // before each increment because the use's index goes straight into the count vector.
  links.variableUseCount.assign(m_variables.size(), 0);
  links.functionUseCount.assign(m_functions.size(), 0);
  for (size_t i = 0; i < m_code.size(); ++i) {
    if (!m_code[i]) continue;
    const CodeEntry& code = *m_code[i];
    for (const VariableUse& use : code.variableUses) {
      if (use.variable < 0 || static_cast<size_t>(use.variable) >= m_variables.size()) {
        error = "CODE: record " + code.name + " uses variable " + std::to_string(use.variable) +
                ", which was never added";
        return false;
      }
      ++links.variableUseCount[use.variable];
    }
    for (const FunctionUse& use : code.functionUses) {
      if (use.function < 0 || static_cast<size_t>(use.function) >= m_functions.size()) {
        error = "CODE: record " + code.name + " uses function " + std::to_string(use.function) +
                ", which was never added";
        return false;
      }
      ++links.functionUseCount[use.function];
    }
  }
  return true;
}

PackResult DataFile::Build() const {
  PackResult result;
  if (!m_deferredError.empty()) {
    result.error = m_deferredError;
    return result;
  }

  std::vector<std::string> tags;
  for (const ChunkSpec& chunk : m_chunks) tags.push_back(chunk.tag);
  PackContext context(tags);
  PackLinks links;
  if (!MakeLinks(links, result.error)) return result;
  // Uses are bound through their VARI and FUNC records; without them the
  // reference words would keep their chain distances at run time.
  auto hasChunk = [&tags](const char* tag) { return std::find(tags.begin(), tags.end(), tag) != tags.end(); };
  // Only names with at least one use need the chunk; declared but unused variables do not stop the
  // build.
  for (int32_t count : links.variableUseCount) {
    if (count > 0 && !hasChunk("VARI")) {
      result.error = "CODE: variables are used but the file has no VARI chunk to bind them";
      return result;
    }
  }
  for (int32_t count : links.functionUseCount) {
    if (count > 0 && !hasChunk("FUNC")) {
      result.error = "CODE: functions are used but the file has no FUNC chunk to bind them";
      return result;
    }
  }
  // Labels exist before any chunk is written because VARI or FUNC may come before CODE in the
  // file: they refer to a label that CODE binds to the first use.
  for (size_t i = 0; i < m_variables.size(); ++i)
    links.variableFirstUse.push_back(context.NewLabel());
  for (size_t i = 0; i < m_functions.size(); ++i)
    links.functionFirstUse.push_back(context.NewLabel());
  // Texts the caller asked for keep the first STRG indices.
  for (const std::string& text : m_strings) context.InternText(text);

  const ChunkJob job{*this, links};
  // Bodies are indexed like m_chunks, so STRG can be written last and still keep its place in the
  // file.
  std::vector<std::vector<uint8_t>> bodies(m_chunks.size());
  auto writeChunk = [&](size_t index) {
    const ChunkSpec& spec = m_chunks[index];
    Emitter out(context, static_cast<uint32_t>(index), spec.tag, bodies[index]);
    if (spec.writer != nullptr)
      spec.writer(job, out);
    else if (spec.custom)
      spec.custom(out);
    else
      out.Bytes(spec.raw.data(), spec.raw.size());
  };
  // STRG goes last: its records are only known once every other chunk has
  // interned its texts.
  size_t stringChunk = m_chunks.size();
  for (size_t i = 0; i < m_chunks.size(); ++i) {
    // A raw or custom STRG is written in its turn like other chunks. It does not count as the
    // string table, so any interned text then fails the build below.
    if (m_chunks[i].tag == "STRG" && m_chunks[i].writer != nullptr)
      stringChunk = i;
    else
      writeChunk(i);
  }
  if (stringChunk != m_chunks.size())
    writeChunk(stringChunk);
  else if (context.TextCount() != 0 && !context.Failed())
    context.Fail("texts are used but the file has no STRG chunk to hold them");
  if (context.Failed()) {
    result.error = context.Error();
    return result;
  }

  // Layout: FORM header, then each chunk's header and padded body.
  std::vector<uint64_t> bodyStarts(m_chunks.size());
  // Starts after the FORM tag and size. Bodies of 5 and 12 bytes are padded to 8 and 12, start at
  // 16 and 32, and end the file at 44.
  uint64_t position = 8;
  for (size_t i = 0; i < m_chunks.size(); ++i) {
    while (bodies[i].size() % kChunkAlignment != 0) bodies[i].push_back(0);
    bodyStarts[i] = position + 8;
    position += 8 + bodies[i].size();
  }
  // The sum is 64-bit, so it can pass the limit without wrapping. Below the limit, the casts to 32
  // bits lose nothing.
  if (position > UINT32_MAX) {
    result.error = "the file would be larger than 4 GiB";
    return result;
  }
  // File offsets need the final body starts, so this follows the layout, and it must come before
  // the bodies are copied into the image.
  if (!context.ResolveFixups(bodyStarts, bodies)) {
    result.error = context.Error();
    return result;
  }

  std::vector<uint8_t>& image = result.image;
  image.reserve(position);
  image.insert(image.end(), {'F', 'O', 'R', 'M'});
  // The container size leaves out its own 8-byte header: 36 for the 44-byte example.
  PutU32(image, static_cast<uint32_t>(position - 8));
  for (size_t i = 0; i < m_chunks.size(); ++i) {
    image.insert(image.end(), m_chunks[i].tag.begin(), m_chunks[i].tag.end());
    // This size includes the padding, so a reader that skips by it lands on the next header.
    PutU32(image, static_cast<uint32_t>(bodies[i].size()));
    image.insert(image.end(), bodies[i].begin(), bodies[i].end());
  }
  return result;
}

}  // namespace packer
