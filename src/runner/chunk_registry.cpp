// The chunk dispatch table.
#include "runner/chunk_registry.h"

#include <algorithm>
#include <map>
#include <vector>

namespace {

// Function-local statics are built on first use, so a registration made during static
// initialisation already finds its map.
std::map<uint32_t, ChunkReader>& Readers(ChunkPass pass) {
  static std::map<uint32_t, ChunkReader> first;
  static std::map<uint32_t, ChunkReader> full;
  return pass == ChunkPass::kFirst ? first : full;
}

// The full-pass tags whose readers belong to other subsystems.
constexpr uint32_t kRegistrableFullTags[] = {
    Chunk_Tag("BGND"), Chunk_Tag("SOND"), Chunk_Tag("PATH"), Chunk_Tag("EMBI"), Chunk_Tag("PSEM"),
    Chunk_Tag("ROOM"), Chunk_Tag("TGIN"), Chunk_Tag("TMLN"), Chunk_Tag("SEQN"), Chunk_Tag("AUDO"),
    Chunk_Tag("AGRP"), Chunk_Tag("SHDR"), Chunk_Tag("UILR"), Chunk_Tag("FEDS"), Chunk_Tag("PSYS"),
    Chunk_Tag("OBJT"), Chunk_Tag("FONT"), Chunk_Tag("SCPT"), Chunk_Tag("SPRT"), Chunk_Tag("ACRV"),
};

std::vector<ChunkPassHook> g_resetHooks;
std::vector<ChunkPassHook> g_finishHooks;

}  // namespace

void Chunk_TagText(uint32_t tag, char out[5]) {
  // Takes the lowest byte first: 0x4E545845 gives "EXTN".
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((tag >> (8 * i)) & 0xFF);
  out[4] = '\0';
}

bool Chunk_RegisterReader(ChunkPass pass, uint32_t tag, ChunkReader reader) {
  const bool known =
      pass == ChunkPass::kFirst
          ? tag == Chunk_Tag("EXTN")
          : std::find(std::begin(kRegistrableFullTags), std::end(kRegistrableFullTags), tag) !=
                std::end(kRegistrableFullTags);
  // Tested before the null case, so removing an unknown tag also returns false.
  if (!known) return false;
  if (reader == nullptr) {
    // Removing a tag that has no reader changes nothing and still returns true.
    Readers(pass).erase(tag);
  } else {
    Readers(pass)[tag] = reader;
  }
  return true;
}

ChunkReader Chunk_FindReader(ChunkPass pass, uint32_t tag) {
  auto& readers = Readers(pass);
  // Uses find because operator[] would insert a null entry for each tag looked up.
  auto it = readers.find(tag);
  return it == readers.end() ? nullptr : it->second;
}

// Drops the hooks of both kinds too, so owners must add these again along with their readers.
void Chunk_ClearReaders() {
  Readers(ChunkPass::kFirst).clear();
  Readers(ChunkPass::kFull).clear();
  g_resetHooks.clear();
  g_finishHooks.clear();
}

void Chunk_AddResetHook(ChunkPassHook hook) {
  // Duplicates are kept, so a hook added twice runs twice.
  if (hook != nullptr) g_resetHooks.push_back(hook);
}
void Chunk_AddFinishHook(ChunkPassHook hook) {
  if (hook != nullptr) g_finishHooks.push_back(hook);
}
void Chunk_RunResetHooks() {
  // A hook must not add another reset hook while this runs, as growing the vector would invalidate
  // the loop.
  for (ChunkPassHook hook : g_resetHooks) hook();
}
void Chunk_RunFinishHooks() {
  for (ChunkPassHook hook : g_finishHooks) hook();
}
