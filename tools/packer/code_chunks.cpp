// Writers of the code-side chunks: STRG (the string table), CODE (records and
// bytecode, with the variable and function use chains threaded through it),
// VARI, FUNC, SCPT and GLOB.
#include <algorithm>
#include <string>
#include <vector>

#include "packer/chunk_writers.h"

namespace packer {

namespace {

// Chain fields of a reference word before binding: the bits that hold the
// signed distance to the next use. Bits above the field belong to the operand
// and are kept.
constexpr uint32_t kFunctionChainMask = 0xFFFFFFFFu;        // the whole word
constexpr uint32_t kVariableChainMaskModern = 0x0FFFFFFFu;  // 28 bits (V >= 15)
constexpr uint32_t kVariableChainMaskLegacy = 0x1FFFFFFFu;  // 29 bits (V < 15)

// The argument word of a V >= 15 record: count in bits 0-12, flags in 13-15.
constexpr uint32_t kArgumentCountLimit = 1u << 13;
constexpr uint32_t kFlagLimit = 1u << 3;

// Bit 30 of an instruction word: an operand word (or two) follows.
constexpr uint32_t kOperandBit = 0x40000000u;

bool IsModern(const ChunkJob& job) { return job.file.BytecodeVersion() >= kModernBytecodeVersion; }

uint32_t ReadWord(const std::vector<uint8_t>& bytes, uint32_t at) {
  return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
         static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// The bytecode a record runs: its own, or the one it shares.
const CodeEntry& BytecodeOwner(const ChunkJob& job, const CodeEntry& entry) {
  return entry.sharesBytecodeOf >= 0 ? *job.file.Code()[entry.sharesBytecodeOf] : entry;
}

// The byte offsets where instructions start, walking the stream from its
// first word and stepping over every operand. False when the last
// instruction's operand runs past the end of the bytecode.
bool InstructionStarts(const CodeEntry& entry, bool modern, std::vector<uint32_t>& starts) {
  const size_t size = entry.bytecode.size();
  size_t at = 0;
  while (at + 4 <= size) {
    starts.push_back(static_cast<uint32_t>(at));
    at += 4 + Bytecode_OperandSize(ReadWord(entry.bytecode, static_cast<uint32_t>(at)), modern);
  }
  return at == size;
}

bool CheckUse(Emitter& out, const CodeEntry& entry, uint32_t at, bool modern,
              const std::vector<uint32_t>& starts, std::vector<uint32_t>& taken) {
  const std::string where = "record " + entry.name + " at " + std::to_string(at) + ": ";
  const size_t size = entry.bytecode.size();
  if (at % 4 != 0 || static_cast<size_t>(at) + 8 > size) {
    out.Fail(where + "a use must name a whole instruction word followed by its operand");
    return false;
  }
  if (!std::binary_search(starts.begin(), starts.end(), at)) {
    out.Fail(where + "a use must name an instruction, not an operand word");
    return false;
  }
  const uint32_t word = ReadWord(entry.bytecode, at);
  if (Bytecode_OperandSize(word, modern) != 4) {
    out.Fail(where + "the instruction has no 4-byte operand to hold a reference");
    return false;
  }
  if (std::find(taken.begin(), taken.end(), at) != taken.end()) {
    out.Fail(where + "two uses name the same instruction");
    return false;
  }
  taken.push_back(at);
  return true;
}

bool CheckEntry(const ChunkJob& job, Emitter& out, size_t index, bool modern) {
  const CodeEntry& entry = *job.file.Code()[index];
  const std::string where = "record " + entry.name + ": ";
  if (entry.bytecode.size() % 4 != 0) {
    out.Fail(where + "bytecode is not made of whole 32-bit words");
    return false;
  }
  if (entry.bytecode.size() > INT32_MAX) {
    out.Fail(where + "bytecode is too long");
    return false;
  }
  if (!modern) {
    if (entry.locals != 0 || entry.arguments != 0 || entry.flags != 0 || entry.entryOffset != 0 ||
        entry.sharesBytecodeOf != -1) {
      out.Fail(where +
               "locals, arguments, flags, entry offset and shared bytecode need "
               "bytecode version 15 or later");
      return false;
    }
  } else if (entry.arguments >= kArgumentCountLimit || entry.flags >= kFlagLimit) {
    out.Fail(where + "argument count or flags do not fit the argument word");
    return false;
  }

  if (entry.sharesBytecodeOf != -1) {
    const auto& code = job.file.Code();
    const int32_t owner = entry.sharesBytecodeOf;
    if (owner < 0 || static_cast<size_t>(owner) >= code.size() ||
        static_cast<size_t>(owner) == index || !code[owner] ||
        code[owner]->sharesBytecodeOf != -1) {
      out.Fail(where + "shares the bytecode of a record that has none of its own");
      return false;
    }
    if (!entry.bytecode.empty() || !entry.variableUses.empty() || !entry.functionUses.empty()) {
      out.Fail(where + "a record that shares bytecode has no bytecode or uses of its own");
      return false;
    }
    // The non-zero entry word is what marks a sharing record.
    if (entry.entryOffset == 0 || entry.entryOffset % 4 != 0 ||
        entry.entryOffset >= code[owner]->bytecode.size()) {
      out.Fail(where +
               "a sharing record needs an entry offset on an instruction inside "
               "the shared bytecode, not 0");
      return false;
    }
    return true;
  }
  if (entry.entryOffset % 4 != 0 ||
      (entry.entryOffset != 0 && entry.entryOffset >= entry.bytecode.size())) {
    out.Fail(where + "entry offset is not an instruction of the bytecode");
    return false;
  }

  std::vector<uint32_t> starts;
  if (!InstructionStarts(entry, modern, starts)) {
    out.Fail(where + "the last instruction's operand runs past the end of the bytecode");
    return false;
  }
  std::vector<uint32_t> taken;
  for (const VariableUse& use : entry.variableUses) {
    if (!CheckUse(out, entry, use.at, modern, starts, taken)) return false;
  }
  for (const FunctionUse& use : entry.functionUses) {
    if (!CheckUse(out, entry, use.at, modern, starts, taken)) return false;
  }
  return true;
}

// Writes the distance chain of one name through its reference words (body
// positions, ascending) and binds the name's first-use label to the first
// use's instruction word.
void ThreadChain(Emitter& out, const std::vector<uint32_t>& refs, uint32_t mask, Label firstUse,
                 const std::string& name) {
  const uint32_t longest = mask >> 1;  // the largest positive value of the signed field
  for (size_t k = 0; k < refs.size(); ++k) {
    const uint32_t distance = k + 1 < refs.size() ? refs[k + 1] - refs[k] : 0;
    if (distance > longest) {
      out.Fail("the uses of " + name + " lie too far apart for the chain field");
      return;
    }
    const uint32_t word = out.Read32(refs[k]);
    out.Patch32(refs[k], (word & ~mask) | (distance & mask));
  }
  if (!refs.empty()) out.BindAt(firstUse, refs[0] - 4);
}

// The offset field of a VARI or FUNC record: its first use (plus addend), or 0.
void FirstUseField(Emitter& out, int32_t useCount, Label firstUse, uint32_t addend,
                   const std::string& name) {
  if (useCount == 0) {
    out.U32(0);
    return;
  }
  if (!out.Context().HasChunk("CODE"))
    out.Fail(name + " is used by code but the file has no CODE chunk");
  out.Offset(firstUse, addend);
}

}  // namespace

uint32_t Bytecode_OperandSize(uint32_t word, bool modern) {
  if ((word & kOperandBit) == 0) return 0;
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
    case 7:
      return modern ? 4 : 0;
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------
// STRG: u32 count, count x u32 record offsets, then the records
// (u32 length, bytes, NUL).
// ---------------------------------------------------------------------------

void Chunk_WriteStrings(const ChunkJob&, Emitter& out) {
  PackContext& context = out.Context();
  const size_t count = context.TextCount();
  out.U32(static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; ++i) out.Offset(context.TextRecordLabel(i));
  for (size_t i = 0; i < count; ++i) {
    const std::string& text = context.TextAt(i);
    if (text.size() >= UINT32_MAX) {
      out.Fail("a text is too long");
      return;
    }
    out.Bind(context.TextRecordLabel(i));
    out.U32(static_cast<uint32_t>(text.size()));
    out.Bytes(text.data(), text.size());
    out.U8(0);
  }
}

// ---------------------------------------------------------------------------
// CODE: u32 count, count x u32 record offsets (0 for a gap), then
//   V >= 15: all records (20 bytes each), then the bytecode of each record
//            that has its own, in code order;
//   V <  15: each record (name, length) directly followed by its bytecode.
// ---------------------------------------------------------------------------

void Chunk_WriteCode(const ChunkJob& job, Emitter& out) {
  const auto& code = job.file.Code();
  const bool modern = IsModern(job);
  for (size_t i = 0; i < code.size(); ++i) {
    if (code[i] && !CheckEntry(job, out, i, modern)) return;
  }

  out.U32(static_cast<uint32_t>(code.size()));
  std::vector<Label> records(code.size());
  for (size_t i = 0; i < code.size(); ++i) {
    if (code[i]) {
      records[i] = out.NewLabel();
      out.Offset(records[i]);
    } else {
      out.U32(0);
    }
  }

  std::vector<uint32_t> bytecodeAt(code.size(), 0);
  if (modern) {
    std::vector<uint32_t> distanceAt(code.size(), 0);
    for (size_t i = 0; i < code.size(); ++i) {
      if (!code[i]) continue;
      const CodeEntry& entry = *code[i];
      out.Bind(records[i]);
      out.Text(entry.name);
      out.U32(static_cast<uint32_t>(BytecodeOwner(job, entry).bytecode.size()));
      out.U16(entry.locals);
      out.U16(static_cast<uint16_t>(entry.arguments | entry.flags << 13));
      distanceAt[i] = out.Position();
      out.I32(0);  // patched once the bytecode is placed
      out.U32(entry.entryOffset);
    }
    for (size_t i = 0; i < code.size(); ++i) {
      if (!code[i] || code[i]->sharesBytecodeOf != -1) continue;
      bytecodeAt[i] = out.Position();
      out.Bytes(code[i]->bytecode.data(), code[i]->bytecode.size());
    }
    for (size_t i = 0; i < code.size(); ++i) {
      if (!code[i]) continue;
      const int32_t owner = code[i]->sharesBytecodeOf;
      const uint32_t target = bytecodeAt[owner >= 0 ? static_cast<size_t>(owner) : i];
      // Relative to the distance field itself (record + 12).
      out.Patch32(distanceAt[i], target - distanceAt[i]);
    }
  } else {
    for (size_t i = 0; i < code.size(); ++i) {
      if (!code[i]) continue;
      out.Bind(records[i]);
      out.Text(code[i]->name);
      out.U32(static_cast<uint32_t>(code[i]->bytecode.size()));
      bytecodeAt[i] = out.Position();
      out.Bytes(code[i]->bytecode.data(), code[i]->bytecode.size());
    }
  }

  // Reference words of every name in file order: records are placed in code
  // order in both layouts, so code order then bytecode order is file order.
  std::vector<std::vector<uint32_t>> variableRefs(job.file.Variables().size());
  std::vector<std::vector<uint32_t>> functionRefs(job.file.Functions().size());
  for (size_t i = 0; i < code.size(); ++i) {
    if (!code[i]) continue;
    std::vector<VariableUse> variableUses = code[i]->variableUses;
    std::sort(variableUses.begin(), variableUses.end(),
              [](const VariableUse& a, const VariableUse& b) { return a.at < b.at; });
    for (const VariableUse& use : variableUses)
      variableRefs[use.variable].push_back(bytecodeAt[i] + use.at + 4);
    std::vector<FunctionUse> functionUses = code[i]->functionUses;
    std::sort(functionUses.begin(), functionUses.end(),
              [](const FunctionUse& a, const FunctionUse& b) { return a.at < b.at; });
    for (const FunctionUse& use : functionUses)
      functionRefs[use.function].push_back(bytecodeAt[i] + use.at + 4);
  }
  const uint32_t variableMask = modern ? kVariableChainMaskModern : kVariableChainMaskLegacy;
  for (size_t v = 0; v < variableRefs.size(); ++v) {
    ThreadChain(out, variableRefs[v], variableMask, job.links.variableFirstUse[v],
                "variable " + job.file.Variables()[v].name);
  }
  for (size_t f = 0; f < functionRefs.size(); ++f) {
    ThreadChain(out, functionRefs[f], kFunctionChainMask, job.links.functionFirstUse[f],
                "function " + job.file.Functions()[f]);
  }
}

// ---------------------------------------------------------------------------
// VARI
//   V >= 15: u32 globals, u32 instances, u32 largest locals, then 20-byte
//            records {name, instance type, variable id, use count, first use};
//   V <  15: 12-byte records {name, use count, first use}.
// The first use is the file offset of its instruction word (0 with no use).
// ---------------------------------------------------------------------------

void Chunk_WriteVariables(const ChunkJob& job, Emitter& out) {
  const auto& variables = job.file.Variables();
  const bool modern = IsModern(job);
  if (modern) {
    // Instance types the default counts sort by.
    constexpr int32_t kGlobalType = -5;
    constexpr int32_t kLocalType = -7;
    uint32_t globals = 0, instances = 0, maxLocals = 0;
    for (const VariableDecl& v : variables) {
      if (v.instanceType == kGlobalType)
        ++globals;
      else if (v.instanceType != kLocalType)
        ++instances;
    }
    for (const auto& entry : job.file.Code()) {
      if (entry) maxLocals = std::max<uint32_t>(maxLocals, entry->locals);
    }
    const VariableCounts& counts = job.file.Counts();
    out.U32(counts.globals.value_or(globals));
    out.U32(counts.instances.value_or(instances));
    out.U32(counts.maxLocals.value_or(maxLocals));
  }
  for (size_t i = 0; i < variables.size(); ++i) {
    const VariableDecl& v = variables[i];
    out.Text(v.name);
    if (modern) {
      out.I32(v.instanceType);
      out.I32(v.variableId);
    }
    out.I32(job.links.variableUseCount[i]);
    FirstUseField(out, job.links.variableUseCount[i], job.links.variableFirstUse[i], 0,
                  "variable " + v.name);
  }
}

// ---------------------------------------------------------------------------
// FUNC
//   V >= 15: u32 count, then 12-byte records {name, use count, first use},
//            where the first use is the offset of the reference word itself;
//   V <  15: 12-byte records filling the chunk, the first use being the
//            offset of the instruction word (the reference follows it).
// ---------------------------------------------------------------------------

void Chunk_WriteFunctions(const ChunkJob& job, Emitter& out) {
  const auto& functions = job.file.Functions();
  const bool modern = IsModern(job);
  if (modern) out.U32(static_cast<uint32_t>(functions.size()));
  for (size_t i = 0; i < functions.size(); ++i) {
    out.Text(functions[i]);
    out.I32(job.links.functionUseCount[i]);
    FirstUseField(out, job.links.functionUseCount[i], job.links.functionFirstUse[i], modern ? 4 : 0,
                  "function " + functions[i]);
  }
}

// ---------------------------------------------------------------------------
// SCPT: u32 count, count x u32 record offsets (0 for a gap), then the records
// {name, code id}.
// ---------------------------------------------------------------------------

void Chunk_WriteScripts(const ChunkJob& job, Emitter& out) {
  const auto& scripts = job.file.Scripts();
  out.U32(static_cast<uint32_t>(scripts.size()));
  std::vector<Label> records(scripts.size());
  for (size_t i = 0; i < scripts.size(); ++i) {
    if (scripts[i]) {
      records[i] = out.NewLabel();
      out.Offset(records[i]);
    } else {
      out.U32(0);
    }
  }
  for (size_t i = 0; i < scripts.size(); ++i) {
    if (!scripts[i]) continue;
    out.Bind(records[i]);
    out.Text(scripts[i]->name);
    out.U32(scripts[i]->codeId);
  }
}

// ---------------------------------------------------------------------------
// GLOB: u32 count, count x u32 code ids.
// ---------------------------------------------------------------------------

void Chunk_WriteGlobalInits(const ChunkJob& job, Emitter& out) {
  const auto& ids = job.file.GlobalInits();
  out.U32(static_cast<uint32_t>(ids.size()));
  for (uint32_t id : ids) out.U32(id);
}

}  // namespace packer
