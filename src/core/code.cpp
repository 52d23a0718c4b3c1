// Code units, the code list and table, the CODE chunk records and the code
// module's allocation entry points.
#include "core/code.h"

#include <cstring>

#include "core/compiled_module.h"
#include "core/error.h"
#include "core/memory_manager.h"
#include "core/vm_buffer.h"

namespace {

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------

bool g_compiledMode = true;

// What the chunk walk keeps of the CODE chunk.
struct CodeChunk {
  const uint8_t* image = nullptr;
  uint32_t imageSize = 0;
  const uint8_t* offsets = nullptr;  // recordCount u32 record offsets, inside the image
  int32_t recordCount = 0;
  bool version15 = false;
  bool seen = false;
  // Read while compiled mode was on: only then do its records stand in for
  // the units the compiled module lacks.
  bool fallback = false;
};
CodeChunk g_chunk;

const CodeDebugInfo* g_debugInfo = nullptr;

CCode* g_listHead = nullptr;
int32_t g_listCount = 0;

CCode** g_table = nullptr;
int32_t g_tableCount = 0;
int32_t g_tableCapacity = 0;

// CODE record layout from version 15: name, length, locals, argument word,
// bytecode position relative to +12, entry offset.
constexpr uint32_t kRecordBytes = 20;
constexpr uint32_t kRecordPositionField = 12;
// Before version 15: name and length, the bytecode directly behind.
constexpr uint32_t kLegacyRecordBytes = 8;

constexpr int32_t kArgumentCountMask = 0x1FFF;  // bits 0-12 of the argument word
constexpr int32_t kArgumentFlagShift = 13;

uint32_t ReadU32(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

uint16_t ReadU16(const uint8_t* at) {
  uint16_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// A NUL-terminated text at a file offset, or null when the offset is 0, lies
// outside the image, or the text runs to its end without a terminator.
const char* TextAt(uint32_t offset) {
  if (offset == 0 || offset >= g_chunk.imageSize) return nullptr;
  const uint8_t* text = g_chunk.image + offset;
  if (std::memchr(text, 0, g_chunk.imageSize - offset) == nullptr) return nullptr;
  return reinterpret_cast<const char*>(text);
}

CompiledFuncEntry* CompiledEntry(int32_t index) {
  const CompiledModuleDesc* module = CompiledModule_Current();
  if (module == nullptr || module->functions == nullptr || index < 0 ||
      static_cast<uint32_t>(index) >= module->functionCount) {
    return nullptr;
  }
  return &module->functions[index];
}

void Unlink(CCode* code) {
  for (CCode** link = &g_listHead; *link != nullptr; link = &(*link)->next) {
    if (*link == code) {
      *link = code->next;
      code->next = nullptr;
      --g_listCount;
      return;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Mode and chunk
// ---------------------------------------------------------------------------

void Code_SetCompiledMode(bool compiled) { g_compiledMode = compiled; }
bool Code_IsCompiledMode() { return g_compiledMode; }

void Code_LoadChunk(const uint8_t* body, uint32_t size, const uint8_t* image, uint32_t imageSize,
                    int32_t bytecodeVersion) {
  g_chunk = CodeChunk{};
  g_chunk.seen = true;
  g_chunk.image = image;
  g_chunk.imageSize = imageSize;
  g_chunk.version15 = bytecodeVersion >= kCodeRecordVersion;
  g_chunk.fallback = g_compiledMode;
  // Kept in compiled mode too: a unit the compiled module does not provide
  // runs its record's bytecode.
  if (body == nullptr || size < 4) return;

  uint32_t count = ReadU32(body);
  const uint32_t fits = (size - 4) / 4;
  if (count > fits) {
    Error_Raise("CODE chunk lists %u records but holds %u\n", count, fits);
    count = fits;
  }
  g_chunk.offsets = body + 4;
  g_chunk.recordCount = static_cast<int32_t>(count);
}

void Code_ForgetChunk() { g_chunk = CodeChunk{}; }

bool Code_ChunkSeen() { return g_chunk.seen; }

int32_t Code_Count() {
  if (g_compiledMode) {
    const CompiledModuleDesc* module = CompiledModule_Current();
    const int32_t compiled = module != nullptr ? static_cast<int32_t>(module->functionCount) : 0;
    return compiled > g_chunk.recordCount ? compiled : g_chunk.recordCount;
  }
  return g_chunk.recordCount;
}

namespace {

// What a CODE record says about itself before it is read in full: its name
// and whether it has bytecode. Quiet (no report) for records that cannot be
// read; Code_ReadRecord reports them when the unit is made from them.
struct RecordSummary {
  const char* name = nullptr;
  bool hasBytecode = false;
};

RecordSummary SummariseRecord(int32_t index) {
  RecordSummary summary;
  if (index < 0 || index >= g_chunk.recordCount) return summary;
  if (g_compiledMode && !g_chunk.fallback) return summary;
  const uint32_t at = ReadU32(g_chunk.offsets + static_cast<size_t>(index) * 4);
  const uint32_t recordBytes = g_chunk.version15 ? kRecordBytes : kLegacyRecordBytes;
  if (at == 0 || static_cast<uint64_t>(at) + recordBytes > g_chunk.imageSize) return summary;
  summary.name = TextAt(ReadU32(g_chunk.image + at));
  summary.hasBytecode = ReadU32(g_chunk.image + at + 4) != 0;
  return summary;
}

}  // namespace

CompiledFuncEntry* Code_CompiledEntryFor(int32_t index) {
  if (!g_compiledMode) return nullptr;
  CompiledFuncEntry* entry = CompiledEntry(index);
  if (entry == nullptr || entry->function == nullptr) return nullptr;
  // A record of another name with bytecode of its own is a different unit
  // (a data file that was not built with this program's module).
  const RecordSummary record = SummariseRecord(index);
  if (record.hasBytecode && record.name != nullptr && entry->name != nullptr &&
      std::strcmp(record.name, entry->name) != 0) {
    return nullptr;
  }
  return entry;
}

bool Code_ChunkMatchesModule() {
  const CompiledModuleDesc* module = CompiledModule_Current();
  if (module == nullptr || module->functions == nullptr) return false;
  // A game compiled whole carries no records to contradict the module.
  if (g_chunk.recordCount == 0) return true;
  for (int32_t i = 0; i < g_chunk.recordCount; ++i) {
    const char* name = SummariseRecord(i).name;
    if (name == nullptr) continue;
    for (uint32_t f = 0; f < module->functionCount; ++f) {
      const char* own = module->functions[f].name;
      if (own != nullptr && std::strcmp(own, name) == 0) return true;
    }
  }
  return false;
}

bool Code_RunsBytecode(int32_t index) {
  if (g_compiledMode && Code_CompiledEntryFor(index) != nullptr) return false;
  return SummariseRecord(index).hasBytecode;
}

namespace {

// True when an instruction starts at `offset` (< the bytecode's length): the
// instructions are walked from the start, each word followed by its operand,
// as the interpreter's offset map lays them out.
bool StartsInstruction(const uint8_t* bytecode, uint32_t offset) {
  uint64_t at = 0;
  while (at < offset) at += 4 + VM_OperandSize(ReadU32(bytecode + at));
  return at == offset;
}

}  // namespace

bool Code_ReadRecord(int32_t index, CodeRecord* record) {
  *record = CodeRecord{};
  if (index < 0 || index >= g_chunk.recordCount) return false;
  const uint32_t at = ReadU32(g_chunk.offsets + static_cast<size_t>(index) * 4);
  if (at == 0) return false;

  const uint64_t imageSize = g_chunk.imageSize;
  const uint32_t recordBytes = g_chunk.version15 ? kRecordBytes : kLegacyRecordBytes;
  if (static_cast<uint64_t>(at) + recordBytes > imageSize) {
    Error_Raise("CODE record %d lies outside the data file\n", index);
    return false;
  }
  const uint8_t* base = g_chunk.image + at;
  const uint32_t length = ReadU32(base + 4);
  int64_t start = static_cast<int64_t>(at) + kLegacyRecordBytes;
  if (g_chunk.version15) {
    const int32_t relative = static_cast<int32_t>(ReadU32(base + kRecordPositionField));
    start = static_cast<int64_t>(at) + kRecordPositionField + relative;
    record->locals = ReadU16(base + 8);
    record->argumentWord = ReadU16(base + 10);
    record->entryOffset = ReadU32(base + 16);
  }
  if (length > static_cast<uint32_t>(INT32_MAX) || start < 0 || static_cast<uint64_t>(start) + length > imageSize) {
    Error_Raise("CODE record %d: its bytecode lies outside the data file\n", index);
    *record = CodeRecord{};
    return false;
  }
  // Execution must start on an instruction word of the bytecode (or at its very
  // end: a unit that runs nothing), never on an operand.
  if (record->entryOffset % 4 != 0 || record->entryOffset > length ||
      (record->entryOffset < length && !StartsInstruction(g_chunk.image + start, record->entryOffset))) {
    Error_Raise("CODE record %d: entry offset %u is outside its bytecode\n", index, record->entryOffset);
    *record = CodeRecord{};
    return false;
  }
  record->name = TextAt(ReadU32(base));
  record->length = static_cast<int32_t>(length);
  record->bytecode = length > 0 ? g_chunk.image + start : nullptr;
  return true;
}

void Code_SetDebugInfo(const CodeDebugInfo* info) { g_debugInfo = info; }

// ---------------------------------------------------------------------------
// The code unit
// ---------------------------------------------------------------------------

CCode::CCode(uint32_t codeId, int32_t constructionKind) {
  index = static_cast<int32_t>(codeId & kCodeIdIndexMask);
  RValue_MakeUnset(&value);
  value.flags = 0;

  CodeRecord record;
  CompiledFuncEntry* compiled = Code_CompiledEntryFor(index);
  if (compiled != nullptr) {
    compiledEntry = compiled;
    name = compiled->name;
    entryOffset = CompiledFunc_IsScriptForm(name) ? kCodeScriptForm : kCodeEventForm;
  } else if (g_compiledMode && !Code_RunsBytecode(index)) {
    // Neither the module nor the data file has code for it: an empty unit,
    // named when the module names it.
    if (CompiledFuncEntry* entry = CompiledEntry(index)) {
      name = entry->name;
      entryOffset = CompiledFunc_IsScriptForm(name) ? kCodeScriptForm : kCodeEventForm;
    }
  } else if (Code_ReadRecord(index, &record)) {
    VMBuffer* buffer = new VMBuffer();
    buffer->bytecode = record.bytecode;
    buffer->size = record.length;
    buffer->localsCount = record.locals;
    buffer->argumentWord = record.argumentWord;
    bytecode = buffer;
    name = record.name;
    localsCount = record.locals;
    argumentCount = record.argumentWord & kArgumentCountMask;
    entryOffset = static_cast<int32_t>(record.entryOffset);
    // Before version 15 the record has no argument word, so no flags either.
    flags = record.argumentWord >> kArgumentFlagShift;

    if (g_debugInfo != nullptr && g_debugInfo->sourceText != nullptr) {
      const char* text = g_debugInfo->sourceText(index);
      if (text != nullptr) source = debugSource = text;
    }
    const uint32_t* lines =
        g_debugInfo != nullptr && g_debugInfo->lineTable != nullptr ? g_debugInfo->lineTable(index) : nullptr;
    if (lines != nullptr && lines[0] <= static_cast<uint32_t>(INT32_MAX / 4)) {
      lineTable = new VMBuffer();
      lineTable->bytecode = reinterpret_cast<const uint8_t*>(lines + 1);
      lineTable->size = static_cast<int32_t>(lines[0] * 4);
    }
  }
  flags |= static_cast<int32_t>(codeId & kCodeIdConstructorBit);

  kind = constructionKind + 1;
  flag = 1;
  next = g_listHead;
  g_listHead = this;
  ++g_listCount;
}

CCode::~CCode() {
  if (!detached) Unlink(this);
  delete bytecode;
  delete lineTable;
  RValue_FreeIfCounted(&value);
}

CCode* Code_ListHead() { return g_listHead; }
int32_t Code_ListCount() { return g_listCount; }

void Code_Detach(CCode* code) {
  if (code == nullptr || code->detached) return;
  Unlink(code);
  code->detached = true;
}

// ---------------------------------------------------------------------------
// The code table
// ---------------------------------------------------------------------------

int32_t Code_Register(int32_t codeId, int32_t constructionKind) {
  if (g_tableCount >= g_tableCapacity) {
    int32_t capacity = static_cast<int32_t>((static_cast<int64_t>(g_tableCapacity) * 3 + 1) / 2);
    if (capacity == 0) capacity = Code_Count();
    if (capacity <= g_tableCount) return -1;
    void* grown = MEM_REALLOC(g_table, sizeof(CCode*) * static_cast<size_t>(capacity), false);
    if (grown == nullptr) return -1;
    g_table = static_cast<CCode**>(grown);
    g_tableCapacity = capacity;
  }
  CCode* code = nullptr;
  if (codeId != -1 && (g_chunk.seen || g_compiledMode)) {
    code = new CCode(static_cast<uint32_t>(codeId), constructionKind);
  }
  g_table[g_tableCount] = code;
  return g_tableCount++;
}

CCode* Code_Get(int32_t tableIndex) {
  if (tableIndex < 0 || tableIndex >= g_tableCount) return nullptr;
  return g_table[tableIndex];
}

int32_t Code_TableCount() { return g_tableCount; }
int32_t Code_TableCapacity() { return g_tableCapacity; }

void Code_Shutdown() {
  for (int32_t i = 0; i < g_tableCount; ++i) delete g_table[i];
  MEM_FREE(g_table);
  g_table = nullptr;
  g_tableCount = 0;
  g_tableCapacity = 0;
  Code_ForgetChunk();
}

// ---------------------------------------------------------------------------
// Allocation
// ---------------------------------------------------------------------------

void* Code_Alloc(int32_t size) {
  if (size < 1) return nullptr;
  return MEM_ALLOC(static_cast<size_t>(size), false);
}

void* Code_ReAlloc(void* block, int32_t size) {
  return MEM_REALLOC(block, size < 1 ? 0 : static_cast<size_t>(size), false);
}

void Code_Free(void* block) { MEM_FREE(block); }

char* String_Duplicate(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t length = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(MEM_ALLOC(length, false));
  if (copy != nullptr) std::memcpy(copy, text, length);
  return copy;
}

void VM_Free(void* block) { MEM_FREE(block); }
