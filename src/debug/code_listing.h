// Bytecode as readable text, and bytecode positions as source lines.
//
// The listing writes one console line per instruction (address, offset, bytes,
// mnemonic, type suffixes, decoded immediate). The line services map a unit's
// line-table entry (from the debug side file) to a line of its source text,
// where "#line" directives mark text that came from another file; they serve
// the step logic, the debugger's step command and the runtime error report.
// Main thread only (the line-map cache is not locked).
#pragma once

#include <cstdint>
#include <string>

struct tagIConsole;
class VMBuffer;

// ---------------------------------------------------------------------------
// Instruction tables
// ---------------------------------------------------------------------------

// ".d", ".f", ... by type nibble; "" for a nibble without a suffix.
const char* VM_TypeSuffix(uint32_t type);
// The mnemonic of an opcode byte; 0xFF is named by the low 16 bits of the word.
const char* VM_OpcodeName(uint8_t opcode, uint32_t word);
// The offset after the instruction at `offset` (its word plus its immediate).
uint32_t VM_InstructionEnd(const uint8_t* code, uint32_t offset);
// True when `offset` starts an instruction of the code and a whole word lies
// there (walked from offset 0).
bool VM_IsInstructionBoundary(const uint8_t* code, uint32_t size, uint32_t offset);

// Texts that immediates of types 6 (the data file's strings) and 7 (the
// debugger expression's strings) name. Null tables or entries list as "".
struct ListingStrings {
  const char* const* fileStrings = nullptr;
  int32_t fileStringCount = 0;
  const char* const* debugStrings = nullptr;
  int32_t debugStringCount = 0;
};

// Lists the instruction at `offset` of `code` (size bytes) on the console and
// gives the offset of the next. An instruction whose immediate would run past
// `size` is listed without it, and the result is `size`.
uint32_t VM_ListInstruction(const uint8_t* code, uint32_t size, uint32_t offset, tagIConsole* console,
                            const ListingStrings& strings = {});
// Lists every instruction of the code.
void VM_ListCode(const uint8_t* code, uint32_t size, tagIConsole* console, const ListingStrings& strings = {});

// ---------------------------------------------------------------------------
// Source lines
// ---------------------------------------------------------------------------

// One entry of a unit's line table (8 bytes on file).
struct LineEntry {
  int32_t offset;    // bytecode offset
  int32_t position;  // character (code point) position in the unit's source text
};

// The last entry whose offset is at most `offset`; null without a table or
// when the first entry lies beyond. The table is the unit's VMBuffer of
// entries, sorted by offset.
const LineEntry* Debug_FindLineEntry(const VMBuffer* table, int32_t offset);
// The mapped line number of the entry's position in `text` and, when asked, the
// file name of the "#line" directive in force ("" when none); -1 without entry
// or text.
int32_t Debug_MapSourceLine(const LineEntry* entry, const char* text, std::string* file = nullptr);
// The source line holding the entry's position (at most 255 bytes, never a
// partial character); "<unknown source line>" without entry.
std::string Debug_GetSourceLineText(const LineEntry* entry, const char* text);
// Forgets every cached line map (a text's address may be reused afterwards).
void Debug_ClearLineMaps();
