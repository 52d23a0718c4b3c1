// The packer's typed chunk writers and the table that maps a chunk tag to its
// writer. DataFile::Build looks tags up here; adding a chunk kind means adding
// its model to DataFile, one writer function and one table line.
//
// Each writer reads the model through its ChunkJob and emits the chunk body;
// it reports malformed input through Emitter::Fail and may leave the body
// incomplete then (the build produces no file).
#pragma once

#include <string_view>

#include "packer/data_file.h"
#include "packer/emitter.h"

namespace packer {

using ChunkWriteFn = void (*)(const ChunkJob& job, Emitter& out);

struct ChunkWriterEntry {
  const char* tag;
  ChunkWriteFn write;
};

// The writer of a tag, or null when the tag has no typed writer.
ChunkWriteFn ChunkWriters_Find(std::string_view tag);

// The string table. Written last, after every other chunk has interned its
// texts; it receives no job fields beyond the build's texts.
void Chunk_WriteStrings(const ChunkJob& job, Emitter& out);

// header_chunk.cpp
void Chunk_WriteHeader(const ChunkJob& job, Emitter& out);

// code_chunks.cpp
void Chunk_WriteCode(const ChunkJob& job, Emitter& out);
void Chunk_WriteVariables(const ChunkJob& job, Emitter& out);
void Chunk_WriteFunctions(const ChunkJob& job, Emitter& out);
void Chunk_WriteScripts(const ChunkJob& job, Emitter& out);
void Chunk_WriteGlobalInits(const ChunkJob& job, Emitter& out);

// Size of the operand that follows an instruction word, from its type field
// (bits 16-19); 0 when the word has no operand bit. The two layouts differ in
// type 7 only (4 bytes from version 15 on, none before).
uint32_t Bytecode_OperandSize(uint32_t word, bool modern);

}  // namespace packer
