// Code units: CCode is one runnable piece of script (a script, an object event,
// a room's or UI layer's creation code, or a constant). In compiled mode, the
// mode of this program, a unit takes its native routine from the compiled
// module's function table (compiled_module.h); with compiled mode off it runs
// bytecode read in place from the data file's CODE chunk, held in a VMBuffer.
//
// This module owns the units' global list (every live unit, newest first), the
// code table of creation code that rooms and UI layers register, what the chunk
// walk keeps of the CODE chunk, and the allocation entry points that code and
// extension libraries use. Scripts (script.h) and the object, room and
// time-line loaders make units; the execution paths run them. Main thread only.
#pragma once

#include <cstdint>

#include "core/rvalue.h"

class VMBuffer;
class QZObjectBase;
struct CompiledFuncEntry;

// ---------------------------------------------------------------------------
// Execution mode
// ---------------------------------------------------------------------------

// On in this program: a unit binds to the compiled module's routine of its
// index; a unit the module does not provide (no entry, an entry without a
// routine, or a CODE record of another name that has bytecode of its own) runs
// its CODE record's bytecode through the interpreter instead. Off for
// interpreter runs (and their tests): every unit runs bytecode.
void Code_SetCompiledMode(bool compiled);
bool Code_IsCompiledMode();

// The compiled routine that unit `index` runs, or null when it runs bytecode
// (or nothing); always null with compiled mode off.
CompiledFuncEntry* Code_CompiledEntryFor(int32_t index);
// True when unit `index` runs its CODE record's bytecode.
bool Code_RunsBytecode(int32_t index);
// True when the data file was built with this program's compiled module: it
// has no CODE records, or some record names a function of the module
// (compiled mode, after Code_Load).
bool Code_ChunkMatchesModule();

// ---------------------------------------------------------------------------
// The CODE chunk
// ---------------------------------------------------------------------------

// The first bytecode version whose CODE records carry locals, arguments and an
// entry offset (20-byte records with a relative bytecode position).
constexpr int32_t kCodeRecordVersion = 15;

// Notes the CODE chunk. Body and size are the chunk's body; offsets in it
// count from image (imageSize bytes, alive for the whole run). The record
// table is kept in both modes; a table longer than the body is cut to what the
// body holds (and reported).
void Code_LoadChunk(const uint8_t* body, uint32_t size, const uint8_t* image, uint32_t imageSize,
                    int32_t bytecodeVersion);
// Forgets the chunk (the image is about to go).
void Code_ForgetChunk();
bool Code_ChunkSeen();
// Code indices that name a unit: in compiled mode the larger of the compiled
// module's function count and the CODE chunk's record count, else the record
// count.
int32_t Code_Count();

// One CODE record as the unit reads it. Texts and bytecode point into the image.
struct CodeRecord {
  const char* name;         // null when the record has none
  const uint8_t* bytecode;  // null when length is 0
  int32_t length;           // bytes of bytecode
  uint16_t locals;          // 0 before version 15
  uint16_t argumentWord;    // count in bits 0-12, flags in 13-15; 0 before version 15
  uint32_t entryOffset;     // where execution starts; 0 before version 15
};

// Reads record index of the kept table. False for a gap (offset 0), an index
// outside the table, and a malformed record: one that lies partly outside the
// image, whose bytecode does, or whose entry offset is not an instruction
// boundary inside its bytecode (those are reported). A record that runs another
// record's bytecode carries that record's position and length and its own entry
// offset, so it reads like any other.
bool Code_ReadRecord(int32_t index, CodeRecord* record);

// Where a bytecode unit finds its debug information (the debug side file),
// installed by the runner; any hook may be null.
struct CodeDebugInfo {
  const char* (*sourceText)(int32_t codeIndex);     // the unit's source text, or null
  const uint32_t* (*lineTable)(int32_t codeIndex);  // word count, then the words; or null
};
void Code_SetDebugInfo(const CodeDebugInfo* info);

// ---------------------------------------------------------------------------
// The code unit
// ---------------------------------------------------------------------------

// Call forms of a compiled unit.
constexpr int32_t kCodeEventForm = 0;   // (self, other)
constexpr int32_t kCodeScriptForm = 1;  // (self, other, result, argument count, arguments)

// Bit 31 of a code id marks a constructor; the low 31 bits are the index.
constexpr uint32_t kCodeIdConstructorBit = 0x80000000u;
constexpr uint32_t kCodeIdIndexMask = 0x7FFFFFFFu;

class CCode {
 public:
  // codeId: the unit's index, bit 31 marking a constructor. constructionKind
  // 0..2: kinds 1 and 2 run code, kind 3 yields the constant value. Links the
  // unit at the head of the code list.
  CCode(uint32_t codeId, int32_t constructionKind);
  virtual ~CCode();
  CCode(const CCode&) = delete;
  CCode& operator=(const CCode&) = delete;

  CCode* next = nullptr;          // next unit of the code list (older)
  int32_t kind = 0;               // construction kind + 1
  uint8_t flag = 1;
  const char* source = "";        // source text from the debug information, else empty
  RValue value;                   // what a kind-3 unit yields; unset on construction
  VMBuffer* bytecode = nullptr;   // owned; null for a compiled unit
  VMBuffer* lineTable = nullptr;  // owned; the unit's line information, when present
  const char* debugSource = "";   // the text the debugger shows
  const char* name = nullptr;     // symbol or record name; null when none
  int32_t index = 0;              // the code id without bit 31
  CompiledFuncEntry* compiledEntry = nullptr;  // a compiled unit only
  bool detached = false;          // not in the code list
  // Bytecode mode: byte offset where execution starts. Compiled mode: the call
  // form (kCodeScriptForm or kCodeEventForm).
  int32_t entryOffset = 0;
  int32_t localsCount = 0;
  int32_t argumentCount = 0;
  int32_t flags = 0;              // argument-word bits 13-15, bit 31 for a constructor, and the
                                  // interpreter's locals scan (0x100, 0x200: kCodeFlagLocals* in method.h)
  QZObjectBase* staticStruct = nullptr;  // made on first use by the execution paths
};

// The code list: every live unit, newest first.
CCode* Code_ListHead();
int32_t Code_ListCount();
// Takes a unit out of the code list and marks it detached.
void Code_Detach(CCode* code);

// ---------------------------------------------------------------------------
// The code table (creation code of rooms and UI layers)
// ---------------------------------------------------------------------------

// Appends an entry and returns its table index: a new unit for codeId, or null
// when codeId is -1 or the game has no code (no CODE chunk and not compiled
// mode). -1 when the table cannot grow; callers then have no code.
int32_t Code_Register(int32_t codeId, int32_t constructionKind);
// The unit of a table entry; null outside 0 .. count - 1 and for empty entries.
CCode* Code_Get(int32_t tableIndex);
int32_t Code_TableCount();
int32_t Code_TableCapacity();

// The game-end step: deletes the table's units and the table, and forgets the
// CODE chunk.
void Code_Shutdown();

// ---------------------------------------------------------------------------
// Allocation for code and extension libraries (memory manager)
// ---------------------------------------------------------------------------

// An uncleared block; null for a size below 1.
void* Code_Alloc(int32_t size);
// Resizes without clearing the growth; null allocates, a size below 1 frees.
void* Code_ReAlloc(void* block, int32_t size);
void Code_Free(void* block);
// A heap copy of the text (free with Code_Free); null for null.
char* String_Duplicate(const char* text);
void VM_Free(void* block);
