// The chunk dispatch table of the data-file loader: which reader each chunk tag
// goes to in the first pass (Code_Load) and in the full pass (Wad_LoadChunks).
//
// The runner's own readers (header, code and variables, options, language and
// tags, texture pages) are fixed in the loader. The readers of other
// subsystems (sprites, rooms, objects, sounds, ...) register here at start-up,
// one function per tag; a tag the full pass knows but whose owner has not
// registered yet is skipped, as the tags that no runner reads are.
#pragma once

#include <cstdint>

#include "base/byte_reader.h"
#include "base/chunk_view.h"

// One chunk as a reader sees it: its body and the whole image that offsets in
// the body refer to. Readers take a ByteReader over it and never read outside.

// A chunk reader: false when the chunk is damaged (an offset or count that
// leads outside the image); the pass then refuses the file.
using ChunkReader = bool (*)(const ChunkView& chunk);

// The tag's text (four characters and a NUL) in `out`.
void Chunk_TagText(uint32_t tag, char out[5]);

enum class ChunkPass { kFirst, kFull };

// Registers (or with null removes) the reader of a tag for a pass. Registering
// a tag twice replaces the earlier reader. Only tags the pass knows may be
// registered: a full-pass tag from the loader's table, "EXTN" in the first pass.
// False for any other tag.
bool Chunk_RegisterReader(ChunkPass pass, uint32_t tag, ChunkReader reader);
// The registered reader, or null.
ChunkReader Chunk_FindReader(ChunkPass pass, uint32_t tag);
// Forgets every registration (tests).
void Chunk_ClearReaders();

// Start and end of a full pass, for owners of asset tables: each reset runs
// before the walk (in registration order, after the runner's own), each finish
// after it (the fallback texture group, the font table's set-up).
using ChunkPassHook = void (*)();
void Chunk_AddResetHook(ChunkPassHook hook);
void Chunk_AddFinishHook(ChunkPassHook hook);
void Chunk_RunResetHooks();
void Chunk_RunFinishHooks();
