// The code-side chunks of the data file that tie the game's code to the
// runner's registries: VARI and FUNC (every variable and function the
// bytecode refers to, with the chain of places that refer to it; the chains
// are resolved by name at load time and the slots and ids written into the
// bytecode in place), the CODE framing (old bytecode is converted to the
// current opcodes), and the small lists GLOB, VDEN and FEAT.
//
// Every place a chain leads to is checked before anything is written: it must
// lie inside the bytecode of a code record of the image. A chain that leaves
// it refuses the file (the reader returns false). An unbound name ends the
// process with status 1 after the load error is raised.
#pragma once

#include <cstdint>
#include <vector>

#include "runner/chunk_registry.h"

// The CODE chunk's bytecode ranges, which every patched word must lie in.
// Computed from the CODE chunk of the image (null: the image has none).
void CodeChunks_SetCodeChunk(const ChunkView* code);

// VARI (first pass).
bool VARI_Load(const ChunkView& chunk);
// After the full pass (a finish hook): binds the variable words that VARI_Load
// wrote again, by name, into the name tables as they are now. The compiled
// module starts the tables afresh during the full pass, so a slot written in
// the first pass may name another variable by then; bytecode units that run
// beside compiled code need the slots of the tables the compiled code uses.
// Does nothing unless the image is the one VARI_Load read (same place, size
// and VARI chunk). The first pass's record is used once.
void CodeChunks_RebindVariables();
// FUNC (full pass).
bool FUNC_Load(const ChunkView& chunk);
// CODE (full pass): converts records older than version 15 in place.
bool Code_ConvertChunk(const ChunkView& chunk);
// GLOB: the global scripts' code list, handed to the scripts module.
bool GLOB_Load(const ChunkView& chunk);
// VDEN: code units run once when the game ends.
bool VDEN_Load(const ChunkView& chunk);
// FEAT: feature names, kept and not consulted.
bool FEAT_Load(const ChunkView& chunk);

const std::vector<int32_t>& Code_GameEndList();
const std::vector<const char*>& Code_FeatureList();
void CodeChunks_Reset();

// The opcode that an old (V < 15) opcode byte's low five bits become.
uint8_t Bytecode_ConvertOpcode(uint8_t oldLowBits);
// Bytes of the immediate argument after an instruction word: 8 for types 0
// and 3, 4 for types 1, 2, 4, 5 and 6, else none; only with bit 0x40 of the
// opcode byte.
uint32_t Bytecode_ImmediateSize(uint32_t word);

// How the loader ends the process on an unbound name (std::exit by default;
// tests may observe).
using RunnerExitFn = void (*)(int status);
void CodeChunks_SetExit(RunnerExitFn exitFn);
