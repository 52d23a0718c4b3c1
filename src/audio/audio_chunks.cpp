// SOND, AGRP and AUDO readers, group files and the group bridge functions.
#include "audio/audio_chunks.h"

#include <cstring>

#include "audio/audio_asset.h"
#include "audio/audio_bridge.h"
#include "audio/group_api.h"
#include "audio/voice_api.h"
#include "base/console.h"
#include "core/memory_manager.h"
#include "io/load_save.h"

namespace {

// The fixed part of a SOND entry the runner reads.
constexpr uint64_t kSoundEntryBytes = 40;
// Placeholder for an empty SOND slot.
constexpr int32_t kKindUnused = 104;
// Only entries of this kind have their file text looked up and resolved to a path. For the others
// the descriptor's filePath is left at its default.
constexpr int32_t kKindStreamedFile = 100;
// Room for a resolved path.
constexpr size_t kPathBytes = 1024;

constexpr uint32_t kTagAUDO = Chunk_Tag("AUDO");

// The offsets table of a chunk body: count and count u32 offsets.
bool ReadOffsets(ByteReader& body, std::vector<uint32_t>* offsets) {
  // The 4 is the size in bytes of one table entry.
  const uint32_t count = body.Count(4);
  offsets->resize(count);
  for (uint32_t i = 0; i < count; ++i) (*offsets)[i] = body.U32();
  return body.Ok();
}

// AUDO entries: each offset (counted from the image's start) names a u32
// length followed by that many bytes, all inside the image.
bool ReadDataEntries(ByteReader& body, std::vector<AudioDataEntry>* entries) {
  std::vector<uint32_t> offsets;
  if (!ReadOffsets(body, &offsets)) return false;
  // A zero offset keeps its default entry, null with 0 bytes, so position i in the vector stays
  // slot i of the table. HandOverData uses that position as the index within the group.
  entries->assign(offsets.size(), AudioDataEntry{});
  for (size_t i = 0; i < offsets.size(); ++i) {
    if (offsets[i] == 0) continue;
    // The length can only be trusted to be readable once its own four bytes are known to lie
    // inside the image, so a second view then checks the whole entry. The 64-bit sum cannot wrap:
    // a length of 0xFFFFFFFF gives 4294967299 bytes, which a 32-bit sum would turn into 3.
    ByteReader at = body.At(offsets[i], 4);
    const uint64_t length = at.U32();
    if (!body.Ok() || !at.Ok()) return false;
    ByteReader whole = body.At(offsets[i], 4 + length);
    if (!body.Ok() || !whole.Ok()) return false;
    (*entries)[i] = {whole.Begin(), 4 + length};
  }
  return true;
}

// Empty slots are handed over too, as null with 0 bytes. A refused entry does not stop the ones
// after it.
void HandOverData(int32_t group, const std::vector<AudioDataEntry>& entries) {
  for (size_t i = 0; i < entries.size(); ++i)
    Audio_CheckResult(QZAL_AudioSetData(group, int32_t(i), entries[i].image, entries[i].bytes));
}

// Copying a record copies the pointer, not the file, and there is no destructor to free it. Before
// a record is dropped, its data must have been freed or handed to the library.
struct PendingLoad {
  std::string fileName;
  uint8_t* data = nullptr;  // the file, owned until the library takes it
  int32_t size = 0;
  int32_t group = -1;
};
std::vector<PendingLoad> g_pending;  // newest first

// Hands one read group file to the library; false (data freed) when the file
// is not a group file.
bool FinishLoad(PendingLoad& load) {
  std::vector<AudioDataEntry> entries;
  if (!Audio_ParseGroupFile(load.data, uint64_t(load.size), &entries)) {
    // The tag ends at byte 12 and the size at byte 16, so each is read only from a file long
    // enough to hold it. A 14-byte file prints its real tag and a size of 0.
    const uint32_t tag = load.size >= 12 ? ReadU32(load.data + 8) : 0;
    const uint32_t size = load.size >= 16 ? ReadU32(load.data + 12) : 0;
    g_pReleaseConsole->Output("Format error loading %s, id=%08x, size=%08x\n", load.fileName.c_str(), tag, size);
    MEM_FREE(load.data);
    load.data = nullptr;
    return false;
  }
  // The entries point into load.data, so that memory has to outlive them. This is why the failure
  // path below sets each slot back to null before it frees the file.
  HandOverData(load.group, entries);
  if (Audio_CheckResult(QZAL_GroupLoad(load.group, load.data)) != AudioResult_Ok) {
    // The library did not take the file: nothing refers to it.
    for (size_t i = 0; i < entries.size(); ++i) QZAL_AudioSetData(load.group, int32_t(i), nullptr, 0);
    MEM_FREE(load.data);
    load.data = nullptr;
    return false;
  }
  // The library now owns the file, so the record must forget it; otherwise a later free through
  // the record would release memory in use.
  load.data = nullptr;
  return true;
}

}  // namespace

bool Audio_ParseGroupFile(const uint8_t* data, uint64_t size, std::vector<AudioDataEntry>* entries) {
  entries->clear();
  ByteReader file(data, size);
  // Eight bytes are skipped, then come the tag at 8, the chunk size at 12 and the body at 16. In a
  // 100-byte file 84 bytes remain after the header, so a chunk size of 85 is refused.
  file.Skip(8);
  const uint32_t tag = file.U32();
  const uint32_t chunkSize = file.U32();
  if (!file.Ok() || tag != kTagAUDO || chunkSize == 0 || chunkSize > file.Left()) return false;
  // The table is read from the chunk body, but the entry offsets count from the start of the file,
  // so the reader gets both ranges.
  ByteReader body(data + 16, chunkSize, data, size);
  return ReadDataEntries(body, entries);
}

bool Audio_ReadSoundChunk(const ChunkView& chunk) {
  if (Audio_NoAudio()) return true;
  ByteReader body = chunk.Reader();
  std::vector<uint32_t> offsets;
  if (!ReadOffsets(body, &offsets)) return false;
  struct Entry {
    const char* name = nullptr;
    const char* file = nullptr;
    int32_t kind = kKindUnused;
    float gain = 1.0f;
    int32_t group = -1;
    int32_t index = -1;
    float duration = -1.0f;
    bool unused = true;
  };
  // Two passes: the first only fills this vector and may still refuse the chunk, the second
  // registers. Registering inside the first loop would leave half a table behind when a later
  // entry is damaged.
  std::vector<Entry> entries(offsets.size());
  for (size_t i = 0; i < offsets.size(); ++i) {
    if (offsets[i] == 0) continue;
    // The reads below add up to the 40 bytes asked for: ten fields of four bytes, skipped ones
    // included. Adding or removing a read means changing kSoundEntryBytes as well.
    ByteReader r = body.At(offsets[i], kSoundEntryBytes);
    Entry& e = entries[i];
    e.unused = false;
    e.name = r.Text();
    e.kind = r.S32();
    r.Skip(4);
    const uint32_t fileOffset = r.U32();
    r.Skip(4);
    e.gain = r.F32();
    r.Skip(4);
    e.group = r.S32();
    e.index = r.S32();
    e.duration = r.F32();
    // The file text is looked up only for this kind, so a meaningless offset in an entry of
    // another kind does not refuse the chunk.
    if (e.kind == kKindStreamedFile) e.file = r.TextAt(fileOffset);
    if (!body.Ok() || !r.Ok()) return false;
  }
  char path[kPathBytes];
  for (const Entry& e : entries) {
    AudioAssetDescriptor d;
    // An empty slot is registered as well, so the number and order of registrations match the
    // offsets table.
    if (e.unused) {
      d.name = "unused";
      d.kind = kKindUnused;
      d.groupId = -1;
      d.indexInGroup = -1;
    } else {
      d.name = e.name ? e.name : "";
      d.kind = e.kind;
      d.gain = e.gain;
      d.groupId = e.group;
      d.indexInGroup = e.index;
      d.duration = e.duration;
      if (e.kind == kKindStreamedFile) {
        // The buffer is shared by all entries. Clearing it gives an entry without file text an
        // empty path instead of the previous entry's.
        std::memset(path, 0, sizeof path);
        if (e.file) LoadSave_ResolveBundlePath(path, sizeof path, e.file);
        d.filePath = path;
      }
    }
    int32_t id = -1;
    // A refused registration is not a damaged chunk: the loop goes on and the reader still returns
    // true.
    Audio_CheckResult(QZAL_AudioRegister(&d, &id));
  }
  return true;
}

bool Audio_ReadGroupChunk(const ChunkView& chunk) {
  if (Audio_NoAudio()) return true;
  ByteReader body = chunk.Reader();
  std::vector<uint32_t> offsets;
  if (!ReadOffsets(body, &offsets)) return false;
  // Slots with a zero offset keep this placeholder pair and still get a group created, so later
  // groups do not move up in the creation order.
  std::vector<std::pair<const char*, const char*>> groups(offsets.size(), {"unused", "unused.dat"});
  for (size_t i = 0; i < offsets.size(); ++i) {
    if (offsets[i] == 0) continue;
    ByteReader r = body.At(offsets[i], 8);
    const char* name = r.Text();
    const char* file = r.Text();
    if (!body.Ok() || !r.Ok()) return false;
    groups[i] = {name ? name : "", file ? file : ""};
  }
  for (const auto& [name, file] : groups) {
    int32_t id = -1;
    Audio_CheckResult(QZAL_GroupCreate(name, file, &id));
  }
  return true;
}

bool Audio_ReadDataChunk(const ChunkView& chunk) {
  if (Audio_NoAudio()) return true;
  ByteReader body = chunk.Reader();
  std::vector<AudioDataEntry> entries;
  if (!ReadDataEntries(body, &entries)) return false;
  // These images lie in the data file's own image, so nothing is freed here, unlike the separately
  // read group files.
  HandOverData(0, entries);
  return true;
}

void Audio_RunPendingGroupLoads() {
  // FinishLoad either passes the file on or frees it, so clearing the list afterwards loses no
  // memory. The outcomes are dropped, since no caller is waiting for them.
  for (PendingLoad& load : g_pending) FinishLoad(load);
  g_pending.clear();
}

void Audio_ClearPendingGroupLoads() {
  for (PendingLoad& load : g_pending) MEM_FREE(load.data);
  g_pending.clear();
}

// ---- Group bridge functions ---------------------------------------------------------

bool Audio_GroupLoad(int32_t group) {
  if (!Audio_Guard("Audio_GroupLoad")) return false;
  int32_t count = 0;
  Audio_CheckResult(QZAL_GroupGetCount(&count));
  // Group 0 is refused because its data comes from the data file's AUDO chunk. If the count could
  // not be read it is still 0, and every group is refused.
  if (group <= 0 || group >= count) return false;
  int32_t state = -1;
  if (Audio_CheckResult(QZAL_GroupGetState(group, &state)) != AudioResult_Ok) return false;
  // Only state 0 goes on to read the file, so a group that is loading, loaded or unloading never
  // gets a second copy.
  if (state != 0) {
    std::string name;
    QZAL_GroupGetName(group, &name);
    const char* what = state == 1 ? "currently loading"
                       : state == 2 ? "already loaded"
                       : state == 3 ? "currently unloading"
                                    : "in an unknown state";
    g_pReleaseConsole->Output("audio_group_load() -> Group '%s' is %s\n", name.c_str(), what);
    return false;
  }
  PendingLoad load;
  QZAL_GroupGetFileName(group, &load.fileName);
  load.group = group;
  load.data = LoadSave_ReadBundleFile(load.fileName.c_str(), &load.size);
  if (load.data == nullptr) {
    g_pReleaseConsole->Output("Failed to load %s\n", load.fileName.c_str());
    return false;
  }
  // From here the list's copy of the record owns the file; the local one must not free it.
  g_pending.insert(g_pending.begin(), load);
  // The new record is first; finishing it reports this call's own outcome.
  bool ok = true;
  // Loads still waiting from earlier are finished here too, but only the result at index 0 is
  // returned. An older file with a format error does not make this call fail.
  for (size_t i = 0; i < g_pending.size(); ++i) {
    const bool done = FinishLoad(g_pending[i]);
    if (i == 0) ok = done;
  }
  g_pending.clear();
  return ok;
}

bool Audio_GroupUnload(int32_t group) {
  if (!Audio_Guard("Audio_GroupUnload")) return false;
  return Audio_CheckResult(QZAL_GroupUnload(group)) == AudioResult_Ok;
}

bool Audio_GroupIsLoaded(int32_t group) {
  if (!Audio_Guard("Audio_GroupIsLoaded")) return false;
  int32_t state = -1;
  return Audio_CheckResult(QZAL_GroupGetState(group, &state)) == AudioResult_Ok && state == 2;
}

double Audio_GroupGetLoadProgress(int32_t group) {
  if (!Audio_Guard("Audio_GroupGetLoadProgress")) return 0.0;
  double percent = 0.0;
  return Audio_CheckResult(QZAL_GroupGetLoadProgress(group, &percent)) == AudioResult_Ok ? percent : 0.0;
}

std::string Audio_GroupGetName(int32_t group) {
  if (!Audio_Guard("Audio_GroupGetName")) return "<undefined>";
  std::string name;
  if (Audio_CheckResult(QZAL_GroupGetName(group, &name)) != AudioResult_Ok) return "<undefined>";
  return name;
}

void Audio_GroupStopAll(int32_t group) {
  if (!Audio_Guard("Audio_GroupStopAll")) return;
  Audio_CheckResult(QZAL_GroupStopAll(group));
}

void Audio_GroupSetGain(int32_t group, float gain, int32_t milliseconds) {
  if (!Audio_Guard("Audio_GroupSetGain")) return;
  Audio_CheckResult(QZAL_GroupSetGain(group, gain, milliseconds));
}

float Audio_GroupGetGain(int32_t group) {
  if (!Audio_Guard("Audio_GroupGetGain")) return 0.0f;
  float gain = 0.0f;
  return Audio_CheckResult(QZAL_GroupGetGain(group, &gain)) == AudioResult_Ok ? gain : 0.0f;
}

std::vector<int32_t> Audio_GroupGetAssetIds(int32_t group) {
  if (!Audio_Guard("Audio_GroupGetAssetIds")) return {};
  std::vector<int32_t> ids;
  if (Audio_CheckResult(QZAL_GroupGetAssetIds(group, &ids)) != AudioResult_Ok) return {};
  return ids;
}

int32_t Audio_SoundGetGroupId(int32_t sound) {
  if (!Audio_Guard("Audio_SoundGetGroupId")) return -1;
  uint32_t group = 0;
  if (Audio_CheckResult(QZAL_AudioGetGroupId(sound, &group)) != AudioResult_Ok) return -1;
  return int32_t(group);
}

int32_t Audio_Find(const char* name) {
  if (!Audio_Guard("Audio_Find")) return -1;
  int32_t index = -1;
  // The result is not passed to Audio_CheckResult, unlike in the neighbouring functions: a name
  // that is not found simply gives -1.
  return QZAL_AudioFind(name, &index) == AudioResult_Ok ? index : -1;
}

void Audio_SoundList(std::vector<int32_t>* ids) {
  ids->clear();
  if (!Audio_Guard("Audio_SoundList")) return;
  int32_t count = 0;
  if (Audio_CheckResult(QZAL_AudioGetCount(&count)) != AudioResult_Ok || count <= 0) return;
  // The library gets a bare pointer with no length, so the vector must have its full size before
  // the call.
  ids->assign(size_t(count), 0);
  Audio_CheckResult(QZAL_AudioGetIds(ids->data()));
}

bool Audio_SoundExists(int32_t sound) {
  return Audio_Bridged<int32_t>("Audio_SoundExists", 0, [&](int32_t* out) { return QZAL_AudioExists(sound, out); }) != 0;
}

const char* Audio_SoundGetName(int32_t sound) {
  return Audio_Bridged<const char*>("Audio_SoundGetName", nullptr,
                                    [&](const char** out) { return QZAL_AudioGetName(sound, out); });
}
