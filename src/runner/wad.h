// The data file ("wad"): finding and reading it, its two passes and its debug
// side file. RunnerLoadGame reads the whole file into memory once; the image
// stays at one address until Wad_Free, and chunk readers keep pointers into it
// (texts included). Code_Load, the first pass, reads what is needed before the
// window exists (strings, code framing, variables, the header — which
// registers every built-in — and the extensions); LoadGameData, the full pass,
// resets the asset tables, hands every chunk to its reader in file order and
// binds the compiled game to the runner by name.
//
// Framing: "FORM", u32 file size - 8, then chunks back to back (4-byte tag,
// u32 body size, body). Every chunk header and body must lie inside the file;
// a file that breaks this is refused, never read out of bounds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runner/chunk_registry.h"

class IniSource;
struct CompiledModuleDesc;

// Finds, reads and registers the data file. 0 on success, else the exit
// status the program ends with (1: no data file, unreadable file, headless
// without one).
int RunnerLoadGame();

// The first pass. False when the size does not match the FORM size (the
// run-time error "Error attempting to load wad file with unexpected size %d
// szFORM %d\n" is raised), or when a chunk is damaged.
bool Code_Load(uint8_t* image, uint32_t size);
// "LoadGameData()\n", then the full pass over the held image.
bool LoadGameData();
// The full pass. False for no image, a size mismatch, a damaged chunk or an
// unknown tag (the walk goes on past unknown tags).
bool Wad_LoadChunks(uint8_t* image, uint32_t size);

// Takes `bytes` as the held image (the loader's own read, and tests).
void Wad_AdoptImage(std::vector<uint8_t> bytes);
uint8_t* Wad_Image();
uint32_t Wad_ImageSize();
// True when image base <= pointer <= image end.
bool Wad_ContainsPointer(const void* pointer);
// The first chunk with the tag, or false.
bool Wad_FindChunk(uint8_t* image, uint32_t size, uint32_t tag, ChunkView* out);

// The string table of the first pass (count, then offsets).
const uint8_t* Wad_StringTable();

// The debug side file: the data file's path with everything from its last '.'
// replaced by ".qzdebug"; empty when the path has no '.'.
std::string Wad_DebugSidePath(const std::string& gamePath);
// Reads a side-file image and names its chunks. False when its FORM size
// does not match or a chunk runs past its end.
bool Wad_LoadDebugSide(std::vector<uint8_t> bytes);

// The "options.ini" of the run (null when there is none).
const IniSource* Wad_OptionsIni();
// Readers of "options.ini" keys that run before the runner's own (the input
// layer's, then the file sandbox's), in the order added.
using IniKeyReader = void (*)(const IniSource* ini);
void Wad_AddIniKeyReader(IniKeyReader reader);

// The game file path of the first successful load of the process, kept for a
// relaunch; empty until then.
const std::string& Wad_FirstGamePath();

// The compiled game's descriptor of this load, or null when the program has
// no compiled module.
CompiledModuleDesc* Wad_CompiledModule();
// Drops the program's compiled module for this run (a data file built without
// it runs from its own bytecode).
void Wad_ForgetCompiledModule();

// Forgets the image, the descriptor, the side file and the options file.
void Wad_Free();
