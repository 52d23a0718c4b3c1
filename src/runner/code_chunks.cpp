// VARI, FUNC, CODE framing, GLOB, VDEN and FEAT.
#include "runner/code_chunks.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/console.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/script.h"
#include "core/variable_names.h"
#include "runner/error_report.h"
#include "runner/header_chunk.h"
#include "runner/wad.h"

namespace {

// A function-reference push: the low half of its instruction word.
constexpr uint16_t kFunctionRefPush = 0xFFF5;
constexpr uint32_t kFunctionRefMark = 0x05000000;
// Variable reference words: the slot goes into the low 27 bits, the top 5 stay.
constexpr uint32_t kVarSlotMask = 0x07FFFFFF;
constexpr uint32_t kVarKeepMask = 0xF8000000;
// The chain distance before binding: 28 bits (V >= 15) or 29 bits, signed.
constexpr int kModernChainBits = 28;
constexpr int kLegacyChainBits = 29;
// The compare opcode that six old opcodes become; their old byte - 0x10 is the
// comparison kind.
constexpr uint8_t kCompareOpcode = 0x15;

constexpr uint8_t kOpcodeTable[32] = {
    0x00, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13,
    0x14, 0x15, 0x15, 0x15, 0x15, 0x15, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1F,
};

struct Range {
  uint64_t begin, end;  // image offsets of one record's bytecode
};
std::vector<Range> g_ranges;

// What VARI_Load bound, kept so that the bytecode's variable words can be bound
// again after the compiled module restarted the name tables (the use chains
// are gone once the slots are written): the image and a copy of the chunk
// body, which tell that a later full pass reads the same file, then each
// name's image offset and the image offsets of its uses.
struct KeptVariables {
  const uint8_t* image = nullptr;
  uint32_t imageSize = 0;
  std::vector<uint8_t> body;
  std::vector<uint32_t> nameOffsets;
  std::vector<std::vector<uint32_t>> words;
};
KeptVariables g_kept;
std::vector<int32_t> g_gameEnd;
std::vector<const char*> g_features;
RunnerExitFn g_exit = std::exit;

int32_t SignExtend(uint32_t value, int bits) {
  const uint32_t sign = 1u << (bits - 1);
  value &= (1u << bits) - 1;
  return static_cast<int32_t>((value ^ sign) - sign);
}

// True when the 4 bytes at image offset lie inside one record's bytecode.
bool InsideCode(uint64_t offset) {
  for (const Range& range : g_ranges) {
    if (offset >= range.begin && offset + 4 <= range.end) return true;
  }
  return false;
}

// Walks a use chain without writing: the image offsets of `count` reference
// words starting at `first`, each giving the distance to the next through
// `distanceOf`. False when a word lies outside the code.
template <typename DistanceFn>
bool CollectChain(const ChunkView& chunk, int64_t first, int32_t count, DistanceFn distanceOf,
                  std::vector<uint32_t>* words) {
  words->clear();
  if (count < 0) return false;
  int64_t at = first;
  for (int32_t i = 0; i < count; ++i) {
    if (at < 0 || !InsideCode(static_cast<uint64_t>(at))) return false;
    words->push_back(static_cast<uint32_t>(at));
    at += distanceOf(ReadU32(chunk.image + at));
  }
  return true;
}

void WriteU32(uint8_t* at, uint32_t value) { std::memcpy(at, &value, 4); }

// A load error is shown, never thrown: no script is there to catch it, and the
// exit hook must still end the load.
[[noreturn]] void FailBind(const char* format, const char* name) {
  char message[kErrorTextBytes];
  std::snprintf(message, sizeof message, format, name ? name : "");
  Error_ShowRuntimeErrorText(message, true, true);
  g_exit(1);
  std::abort();  // an exit hook ends the process or throws; it never returns
}

}  // namespace

uint8_t Bytecode_ConvertOpcode(uint8_t oldLowBits) { return kOpcodeTable[oldLowBits & 31]; }

uint32_t Bytecode_ImmediateSize(uint32_t word) {
  if (((word >> 24) & 0x40) == 0) return 0;
  switch ((word >> 16) & 0xF) {
    case 0:
    case 3:
      return 8;
    case 1:
    case 2:
    case 4:
    case 5:
    case 6:
      return 4;
    default:
      return 0;
  }
}

void CodeChunks_SetExit(RunnerExitFn exitFn) { g_exit = exitFn ? exitFn : std::exit; }

void CodeChunks_Reset() {
  g_ranges.clear();
  g_gameEnd.clear();
  g_features.clear();
}

const std::vector<int32_t>& Code_GameEndList() { return g_gameEnd; }
const std::vector<const char*>& Code_FeatureList() { return g_features; }

void CodeChunks_SetCodeChunk(const ChunkView* code) {
  g_ranges.clear();
  if (code == nullptr) return;
  ByteReader r = code->Reader();
  const uint32_t count = r.Count(4);
  const bool modern = Header_State().version >= 15;
  ByteReader image(code->image, code->imageSize);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t offset = r.U32();
    if (offset == 0) continue;
    ByteReader record = image.At(offset);  // a bad record leaves `image` failed, not `r`
    record.U32();                          // name
    const int32_t length = record.S32();
    int64_t start = static_cast<int64_t>(offset) + 8;
    if (modern) {
      record.Seek(0x0C);
      start = static_cast<int64_t>(offset) + 0x0C + record.S32();
    }
    if (!record.Ok() || length <= 0 || start < 0) continue;
    if (static_cast<uint64_t>(start) + static_cast<uint64_t>(length) <= code->imageSize) {
      g_ranges.push_back({static_cast<uint64_t>(start), static_cast<uint64_t>(start) + static_cast<uint64_t>(length)});
    }
  }
}

bool VARI_Load(const ChunkView& chunk) {
  const bool modern = Header_State().version >= 15;
  ByteReader r = chunk.Reader();
  std::vector<const char*> names;
  std::vector<std::pair<int32_t, int32_t>> chains;  // (count, first offset)
  int32_t globals = 0;
  int32_t maxLocals = 0;
  if (modern) {
    // Three counts and one 20-byte record: a smaller chunk holds no variables.
    if (chunk.size < 32) {
      Variable_InitTables(0, 0, 0);
      ErrorReport_SetVariableTablesLoaded(true);
      return true;
    }
    globals = r.S32();
    r.S32();  // instance count: the slots are bound by name
    maxLocals = r.S32();
    while (r.Ok() && r.Has(20)) {
      const char* name = r.Text();
      if (name == nullptr) break;
      r.S32();  // instance type
      r.S32();  // variable id
      const int32_t count = r.S32();
      const int32_t first = r.S32();
      names.push_back(name);
      chains.emplace_back(count, first);
    }
  } else {
    while (r.Ok() && r.Has(12)) {
      names.push_back(r.Text());
      const int32_t count = r.S32();
      const int32_t first = r.S32();
      chains.emplace_back(count, first);
    }
  }
  if (!r.Ok()) return false;

  // Check every chain before binding or writing anything.
  const int bits = modern ? kModernChainBits : kLegacyChainBits;
  std::vector<std::vector<uint32_t>> words(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    auto distance = [bits](uint32_t word) { return SignExtend(word, bits); };
    if (!CollectChain(chunk, static_cast<int64_t>(chains[i].second) + 4, chains[i].first, distance, &words[i])) {
      g_pDebugConsole->Output("VARI: the uses of %s lead outside the code\n", names[i] ? names[i] : "");
      return false;
    }
  }

  g_kept = KeptVariables{};
  g_kept.image = chunk.image;
  g_kept.imageSize = chunk.imageSize;
  g_kept.body.assign(chunk.body, chunk.body + chunk.size);
  for (size_t i = 0; i < names.size(); ++i) {
    g_kept.nameOffsets.push_back(
        names[i] != nullptr ? static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(names[i]) - chunk.image) : 0);
  }
  g_kept.words = words;

  std::vector<int32_t> slots(names.size(), -1);
  Variable_BindChunk(globals, chunk.size, maxLocals, names.data(), static_cast<int32_t>(names.size()), slots.data());
  for (size_t i = 0; i < names.size(); ++i) {
    if (slots[i] < 0) FailBind("Error on load\nUnable to find variable %s\n", names[i]);
    for (uint32_t at : words[i]) {
      const uint32_t word = ReadU32(chunk.image + at);
      WriteU32(chunk.image + at, (word & kVarKeepMask) | (static_cast<uint32_t>(slots[i]) & kVarSlotMask));
    }
  }
  ErrorReport_SetVariableTablesLoaded(true);
  return true;
}

bool FUNC_Load(const ChunkView& chunk) {
  const bool modern = Header_State().version >= 15;
  ByteReader r = chunk.Reader();
  uint32_t count = UINT32_MAX;
  if (modern) count = r.Count(12);
  struct Record {
    const char* name;
    std::vector<uint32_t> words;
  };
  std::vector<Record> records;
  for (uint32_t i = 0; i < count && r.Has(12); ++i) {
    Record record;
    record.name = r.Text();
    const int32_t uses = r.S32();
    const int32_t first = r.S32();
    if (!r.Ok()) break;
    // V >= 15 names the reference word itself; older files its instruction.
    const int64_t start = modern ? first : static_cast<int64_t>(first) + 4;
    auto distance = [](uint32_t word) { return static_cast<int32_t>(word); };
    if (!CollectChain(chunk, start, uses, distance, &record.words)) {
      g_pDebugConsole->Output("FUNC: the uses of %s lead outside the code\n", record.name ? record.name : "");
      return false;
    }
    records.push_back(std::move(record));
  }
  if (!r.Ok()) return false;

  for (const Record& record : records) {
    int32_t id = -1;
    if (!Function_Find(record.name, &id) || id < 0) FailBind("Error on load\nUnable to find function %s\n", record.name);
    for (uint32_t at : record.words) {
      uint32_t value = static_cast<uint32_t>(id);
      // The instruction word before a V >= 15 reference says its kind; a
      // reference at the very start of a record has no instruction before it.
      if (modern && at >= 4 && InsideCode(at - 4) && ReadU16(chunk.image + at - 4) == kFunctionRefPush) {
        value |= kFunctionRefMark;
      }
      WriteU32(chunk.image + at, value);
    }
  }
  return true;
}

bool Code_ConvertChunk(const ChunkView& chunk) {
  if (Header_State().version >= 15) return true;  // already the current form
  ByteReader r = chunk.Reader();
  const uint32_t count = r.Count(4);
  for (uint32_t i = 0; i < count && r.Ok(); ++i) {
    const uint32_t offset = r.U32();
    if (offset == 0) continue;
    ByteReader record = r.At(offset);
    record.U32();
    const int32_t length = record.S32();
    if (!record.Ok() || length < 0 || !record.Has(static_cast<uint64_t>(length))) return false;
    uint8_t* code = chunk.image + offset + 8;
    uint64_t at = 0;
    while (at + 4 <= static_cast<uint64_t>(length)) {
      uint32_t word = ReadU32(code + at);
      const uint8_t oldOpcode = static_cast<uint8_t>(word >> 24);
      const uint8_t converted = static_cast<uint8_t>((oldOpcode & 0xE0) | Bytecode_ConvertOpcode(oldOpcode & 31));
      word = (word & 0x00FFFFFFu) | static_cast<uint32_t>(converted) << 24;
      if ((converted & 31) == kCompareOpcode) {
        word = (word & 0xFFFF00FFu) | static_cast<uint32_t>(static_cast<uint8_t>(oldOpcode - 0x10)) << 8;
      }
      WriteU32(code + at, word);
      at += 4 + Bytecode_ImmediateSize(word);
    }
  }
  return r.Ok();
}

bool GLOB_Load(const ChunkView& chunk) {
  ByteReader r = chunk.Reader();
  r.Count(4);
  if (!r.Ok()) return false;
  Script_LoadGlobalInits(chunk.body, chunk.size);
  return true;
}

bool VDEN_Load(const ChunkView& chunk) {
  ByteReader r = chunk.Reader();
  const uint32_t count = r.Count(4);
  std::vector<int32_t> list;
  for (uint32_t i = 0; i < count; ++i) list.push_back(r.S32());
  if (!r.Ok()) return false;
  g_gameEnd = std::move(list);
  return true;
}

bool FEAT_Load(const ChunkView& chunk) {
  ByteReader r = chunk.Reader();
  const uint32_t count = r.Count(4);
  std::vector<const char*> list;
  for (uint32_t i = 0; i < count; ++i) list.push_back(r.Text());
  if (!r.Ok()) return false;
  g_features = std::move(list);
  return true;
}

void CodeChunks_RebindVariables() {
  KeptVariables kept = std::move(g_kept);
  g_kept = KeptVariables{};
  uint8_t* image = Wad_Image();
  const uint32_t size = Wad_ImageSize();
  if (kept.words.empty() || image == nullptr || image != kept.image || size != kept.imageSize) return;
  ChunkView vari{};
  if (!Wad_FindChunk(image, size, Chunk_Tag("VARI"), &vari) || vari.size != kept.body.size() ||
      std::memcmp(vari.body, kept.body.data(), kept.body.size()) != 0) {
    return;
  }
  for (size_t i = 0; i < kept.words.size(); ++i) {
    const char* name = kept.nameOffsets[i] != 0 ? reinterpret_cast<const char*>(image + kept.nameOffsets[i]) : nullptr;
    const int32_t slot = Variable_NewFormat() ? Variable_BindName(name) : Variable_BindNameLegacy(name);
    if (slot < 0) FailBind("Error on load\nUnable to find variable %s\n", name);
    for (uint32_t at : kept.words[i]) {
      const uint32_t word = ReadU32(image + at);
      WriteU32(image + at, (word & kVarKeepMask) | (static_cast<uint32_t>(slot) & kVarSlotMask));
    }
  }
}
