// DataFile: the packer's description of one data file ("data.win") and the
// build that turns it into bytes. Tests fill one in memory to make fixtures;
// the build makes the launcher's data file from it.
//
// A caller fills the model (header, strings, code records, variables,
// functions, scripts, global-initialisation list), then lists the chunks in
// the order they are to appear in the file: AddChunk for a tag that has a
// typed writer (GEN8, STRG, CODE, VARI, FUNC, SCPT, GLOB; GEN7 and GENL take
// the header writer too), AddRawChunk for bytes given as they are, and
// AddCustomChunk for a body written through an Emitter (which may refer to
// texts and to other chunks' labels). Build writes the file:
//
//   "FORM", u32 file size - 8, then each chunk: 4-byte tag, u32 body size, body.
//
// Framing choices:
// - every chunk body is padded with zero bytes to a multiple of 4 and the
//   padding is counted in its body size, so every chunk header and body starts
//   on a 4-byte file boundary; record-filling bodies (V < 15 FUNC and VARI)
//   are multiples of 4 already and get no padding;
// - texts are pooled: each distinct text is stored once in STRG as u32 length,
//   its bytes and a NUL, and referred to by the offset of its first character;
//   STRG lists the records in first-use order (texts added with AddString
//   first, then in the order the chunk writers meet them); STRG's body is
//   written after all other chunks, wherever it sits in the file, and a file
//   whose chunks hold any text (GEN8 always does) must have one;
// - use chains run in file order: for each variable and function, its uses
//   ordered by code index and then by position in the bytecode; every chain
//   word holds the positive distance to the next use, the last one 0.
//
// The model owns copies of everything it is given. Build leaves the model
// unchanged and may be called again.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packer/emitter.h"

namespace packer {

// The current code layout; CODE, VARI and FUNC switch layouts at 15.
constexpr uint8_t kDefaultBytecodeVersion = 17;
constexpr uint8_t kModernBytecodeVersion = 15;

// The game header (GEN8). Every field has a default; fields that only exist
// from some bytecode version on are skipped below it. Header bytes the runner
// does not read are written as zeros.
struct GameHeader {
  uint8_t quiet = 0;                                  // not 0: the runner is quiet
  uint8_t bytecodeVersion = kDefaultBytecodeVersion;  // V
  std::optional<std::string> name = "game";           // +0x04, shown by the debug overlay
  std::optional<std::string> configName = "Default";  // nullopt reads as "Default" too
  int32_t lastInstanceId = 100000;                    // instance ids start above 100000
  int32_t lastTileId = 10000000;                      // tiles are numbered apart from instances
  uint32_t gameId = 0;
  std::array<uint8_t, 16> runnerBytes{};  // +0x18, copied into the runner state unread
  std::optional<std::string> gameName = "game";
  // V >= 8. The defaults are the runner's own for a header without them.
  uint32_t windowWidth = 800;
  uint32_t windowHeight = 480;
  uint32_t infoFlags = 2;  // bit 1: vertical sync
  // V >= 10.
  std::optional<std::string> displayName = "game";
  // V >= 12; older files count every feature as present.
  uint64_t featureMask = ~0ull;
  // Room indices; the first is the first room.
  std::vector<uint32_t> roomOrder;
  // V >= 14, frames per second.
  float gameSpeed = 60.0f;
};

// A use of a variable or function by an instruction of a code record. `at` is
// the byte offset of the instruction word inside the record's bytecode; the
// instruction must carry a 4-byte operand, which is the reference word that
// the chain threads through and the runner later binds.
struct VariableUse {
  uint32_t at = 0;
  int32_t variable = -1;  // index from DataFile::AddVariable
};
struct FunctionUse {
  uint32_t at = 0;
  int32_t function = -1;  // index from DataFile::AddFunction
};

// One CODE record. Bytecode is whole little-endian 32-bit words. For a
// variable use, the operand word's bits above the chain field (bits 28-31 at
// V >= 15, 29-31 below) are kept; the rest of a reference word is replaced.
struct CodeEntry {
  std::string name;
  std::vector<uint8_t> bytecode;
  // V >= 15 only; must be 0 below.
  uint16_t locals = 0;
  uint16_t arguments = 0;  // below 8192 (13 bits)
  uint8_t flags = 0;       // below 8 (bits 13-15 of the argument word)
  // V >= 15: index of another record whose bytecode this one runs, starting
  // at entryOffset (not 0: the non-zero word marks a sharing record). A
  // sharing record has no bytecode or uses of its own. -1: own bytecode.
  int32_t sharesBytecodeOf = -1;
  uint32_t entryOffset = 0;  // V >= 15: where execution starts in the bytecode
  std::vector<VariableUse> variableUses;
  std::vector<FunctionUse> functionUses;
};

struct VariableDecl {
  std::string name;
  int32_t instanceType = -1;  // V >= 15 only
  int32_t variableId = -1;    // V >= 15 only
};

// VARI header counts (V >= 15); nullopt takes the default.
struct VariableCounts {
  std::optional<uint32_t> globals;    // default: variables of instance type -5 (global)
  std::optional<uint32_t> instances;  // default: the others except -7 (local); 0 reads as 2
  std::optional<uint32_t> maxLocals;  // default: the largest CodeEntry::locals
};

struct ScriptEntry {
  std::string name;
  uint32_t codeId = 0;  // bit 31 marks a constructor
};

struct PackResult {
  std::vector<uint8_t> image;  // the file; empty on failure
  std::string error;           // empty on success
  bool Ok() const { return error.empty(); }
};

// Labels that tie one chunk's records to another's, made before any chunk is
// written so that a writer can refer forward as well as back.
struct PackLinks {
  std::vector<Label> variableFirstUse;  // the instruction word of each variable's first use
  std::vector<Label> functionFirstUse;  // likewise for functions
  std::vector<int32_t> variableUseCount;
  std::vector<int32_t> functionUseCount;
};

class DataFile;

// What a chunk writer is given besides its Emitter.
struct ChunkJob {
  const DataFile& file;
  const PackLinks& links;
};

class DataFile {
 public:
  GameHeader& Header() { return m_header; }
  const GameHeader& Header() const { return m_header; }
  uint8_t BytecodeVersion() const { return m_header.bytecodeVersion; }

  // Interns a text and gives its STRG index (texts added here come first).
  uint32_t AddString(std::string_view text);

  // Code records; the result is the code index.
  int32_t AddCode(CodeEntry entry);
  int32_t AddCodeGap();  // an index without a record (offset 0)

  // VARI and FUNC records; the same arguments give the same index again.
  int32_t AddVariable(std::string_view name, int32_t instanceType = -1, int32_t variableId = -1);
  int32_t AddFunction(std::string_view name);
  VariableCounts& Counts() { return m_counts; }

  // SCPT entries; the result is the script index.
  int32_t AddScript(std::string_view name, uint32_t codeId);
  int32_t AddScriptGap();  // an index without a script (offset 0)

  // GLOB: code ids run once at start, in order.
  void AddGlobalInit(uint32_t codeId);

  // The chunk list, in file order. A tag is four printable ASCII characters
  // and appears once. A refused chunk also makes Build fail.
  bool AddChunk(std::string_view tag);
  bool AddRawChunk(std::string_view tag, std::vector<uint8_t> body);
  bool AddCustomChunk(std::string_view tag, std::function<void(Emitter&)> write);

  PackResult Build() const;

  // Read by the chunk writers.
  const std::vector<std::string>& Strings() const { return m_strings; }
  const std::vector<std::optional<CodeEntry>>& Code() const { return m_code; }
  const std::vector<VariableDecl>& Variables() const { return m_variables; }
  const std::vector<std::string>& Functions() const { return m_functions; }
  const std::vector<std::optional<ScriptEntry>>& Scripts() const { return m_scripts; }
  const std::vector<uint32_t>& GlobalInits() const { return m_globalInits; }
  const VariableCounts& Counts() const { return m_counts; }

 private:
  struct ChunkSpec {
    std::string tag;
    void (*writer)(const ChunkJob&, Emitter&) = nullptr;  // typed chunk
    std::vector<uint8_t> raw;                             // raw chunk
    std::function<void(Emitter&)> custom;                 // custom chunk
  };

  bool AcceptTag(std::string_view tag);
  bool MakeLinks(PackLinks& links, std::string& error) const;

  GameHeader m_header;
  std::vector<std::string> m_strings;
  std::map<std::string, uint32_t, std::less<>> m_stringIndex;
  std::vector<std::optional<CodeEntry>> m_code;  // nullopt: gap
  std::vector<VariableDecl> m_variables;
  std::map<std::tuple<std::string, int32_t, int32_t>, int32_t> m_variableIndex;
  std::vector<std::string> m_functions;
  std::map<std::string, int32_t, std::less<>> m_functionIndex;
  VariableCounts m_counts;
  std::vector<std::optional<ScriptEntry>> m_scripts;  // nullopt: gap
  std::vector<uint32_t> m_globalInits;
  std::vector<ChunkSpec> m_chunks;
  std::string m_deferredError;  // first refused AddChunk*, reported by Build
};

}  // namespace packer
