// Sound assets, buffer sounds and streams.
#include "audio/audio_asset.h"

#include <cstring>

#include "audio/audio_context.h"
#include "audio/audio_group.h"
#include "audio/stream.h"
#include "audio/voice_api.h"

namespace {

// Keeps the tables of sounds in QZAL_State: registered assets, buffer sounds and streams, each
// addressed by an id made of a band base plus a table slot. An asset is registered first, then
// given its data image, then prepared, which decodes it, keeps it compressed or builds a device
// buffer from it. Buffer sounds get their device buffer on creation, while streams only record a
// path and what the file's header tells. Freed sounds and replaced data follow one order: stop the
// voices, then release the device buffer. Slots of freed sounds are used again, so an id is valid
// only until its sound is freed.
AudioResult NullArgument() { return QZAL_Fail(AudioResult_InvalidArgument, "A given parameter was nullptr\n"); }

}  // namespace

// Takes the lowest empty slot, or grows the table by one: {a, null, b} gives 1, {a, b} gives 2.
// The slot is still null on return, so the caller must fill it before the next call or the same
// slot is handed out twice.
int32_t Audio_TakeSoundSlot(std::vector<AudioAsset*>& table) {
  for (size_t i = 0; i < table.size(); ++i)
    if (!table[i]) return int32_t(i);
  // The size limit keeps ids from running into the next band. It is tested after the search, so a
  // table at full size still reuses its holes; -1 means there are none.
  if (table.size() >= kSoundBandSlots) return -1;
  table.push_back(nullptr);
  return int32_t(table.size() - 1);
}

namespace {
int32_t TakeSlot(std::vector<AudioAsset*>& table) { return Audio_TakeSoundSlot(table); }

void ApplyKind(AudioAsset* a, int32_t kind) {
  // Kinds 1 to 100 are streamed and compressed, 102 stays compressed in memory, 103 is decoded by
  // AudioAsset_Prepare, and 104 is left out of the count and id list. Other values, such as 0 or
  // 101, leave the flags as they were.
  if (kind >= 1 && kind <= 100) {
    a->streamed = 1;
    a->compressed = 1;
  } else if (kind == 102) {
    a->compressed = 1;
  } else if (kind == 103) {
    a->decodeAtLoad = 1;
  } else if (kind == 104) {
    a->placeholder = 1;
  }
}

// The bytes of the data image within what the host verified, or null.
const uint8_t* ImageBytes(const AudioAsset* a, uint32_t* size) {
  // The image starts with a 4-byte length, followed by the sound's bytes. With no room for the
  // length the result is null and `size` is not written.
  if (!a->dataImage || a->dataImageBytes < 4) return nullptr;
  const auto* p = static_cast<const uint8_t*>(a->dataImage);
  uint32_t n;
  memcpy(&n, p, 4);
  // The stored length is cut to what is really there: with 10 image bytes and a stored length of
  // 100, the size is 6.
  const uint64_t present = a->dataImageBytes - 4;
  *size = n <= present ? n : uint32_t(present);
  return p + 4;
}

// Gives null for an id below the band, past the table's end or on an empty slot. With base 100000,
// id 100002 reads slot 2.
AudioAsset* InBand(std::vector<AudioAsset*>& table, int32_t id, int32_t base) {
  if (id < base) return nullptr;
  const size_t slot = size_t(id - base);
  return slot < table.size() ? table[slot] : nullptr;
}

}  // namespace

// ---- Internal ---------------------------------------------------------------------------

void Audio_StopVoicesOfSound(int32_t soundId) {
  for (AudioNoise* v : QZAL_State().voices)
    if (v && v->soundId == uint32_t(soundId)) Audio_StopSoundNoise(v, true);
}

void AudioAsset_FreeALBuffer(AudioAsset* a) {
  const uint32_t id = uint32_t(a->deviceBuffer);
  // -1 marks a buffer already released, so a second call deletes nothing. A positive name is
  // checked first because it may no longer exist; 0 means the asset never got one, and OpenAL
  // ignores deletion of that name.
  if (a->deviceBuffer == 0 || (a->deviceBuffer > 0 && IsBuffer(id))) {
    DeleteBuffers(1, &id);
    QZAL_CHECK_AL("Deleting buffer");
  }
  a->deviceBuffer = -1;
}

// Neither stops voices nor clears the table slot. Callers stop the voices first if the sound may
// be playing, and null the slot afterwards so that no dangling pointer stays in the table.
void AudioAsset_Delete(AudioAsset* a) {
  if (!a) return;
  AudioAsset_FreeALBuffer(a);
  a->queueVoice = nullptr;
  a->gain.Forget();
  delete a;
}

// Returns the new buffer's name, or 0 when decoding or buffering fails; in both failures the
// generated buffer is deleted again.
uint32_t AudioAsset_DecodeMemoryStream(AudioAsset* a) {
  QZAL_Log(kQZALLogInfo, "Decoding %s...\n", a->name.c_str());
  uint32_t id = 0;
  GenBuffers(1, &id);
  QZAL_CHECK_AL("Generating buffer");
  StreamItem* item = DecodeMemoryStreamToItem(a->compressedData, a->compressedSize);
  if (!item) {
    DeleteBuffers(1, &id);
    QZAL_CHECK_AL("Deleting buffer");
    return 0;
  }
  BufferData(id, item->Format(), item->Data(), int32_t(item->Used()), int32_t(item->Frequency()));
  // The check reads the error of this call alone, because the earlier device calls were each
  // followed by their own check.
  const bool failed = QZAL_CHECK_AL("Buffering data") != AL_NO_ERROR;
  if (failed) {
    // The buffer never took the samples: they are ours to free.
    QZAL_Allocator().free(item->Data());
    DeleteBuffers(1, &id);
    QZAL_CHECK_AL("Deleting buffer");
    id = 0;
  }
  // Deleting the item leaves its samples alone. On success the buffer still points at them, as
  // BufferData does not copy, and AudioAsset_Prepare then makes the buffer their owner.
  delete item;
  return id;
}

void AudioAsset_Prepare(AudioAsset* a) {
  // Streamed assets read from their file, so there is nothing to prepare in memory. The same
  // return covers an asset whose data has not been set or was detached.
  if (!a->dataImage || a->streamed) return;
  uint32_t n = 0;
  const uint8_t* data = ImageBytes(a, &n);
  if (!data) return;
  if (a->decodeAtLoad) {
    a->compressedData = data;
    a->compressedSize = n;
    const uint32_t id = AudioAsset_DecodeMemoryStream(a);
    a->deviceBuffer = int32_t(id);
    // Deleting the buffer now frees the decoded samples too. Without the flag they would leak,
    // since nothing else keeps a pointer to them.
    BufferSetOwnsData(id);
    QZAL_CHECK_AL("Flagging buffer");
  } else if (a->compressed) {
    // Only pointers into the image are kept, so the host must keep the image alive while the asset
    // uses it.
    a->compressedData = data;
    a->compressedSize = n;
  } else {
    const uint32_t id = CreateBufferFromWavMemory(data, n);
    // On failure deviceBuffer keeps its earlier value and the error is only logged.
    if (QZAL_CHECK_AL("Creating buffer from image") != AL_NO_ERROR || id == 0)
      QZAL_Log(kQZALLogError, "Error: Failed to create AL buffer from file image\n");
    else a->deviceBuffer = int32_t(id);
  }
}

// Returns 1 for an unknown group. 0 says that the group was found and its assets were walked, not
// that each of them loaded.
int AudioAsset_PrepareGroup(uint32_t groupId) {
  if (!AudioGroupRegistry_Get().Find(groupId)) return 1;
  for (AudioAsset* a : QZAL_State().assets)
    if (a && a->groupId == groupId) AudioAsset_Prepare(a);
  return 0;
}

// ---- Registration and lookups ---------------------------------------------------------------

AudioResult QZAL_AudioRegister(const AudioAssetDescriptor* d, int32_t* index) {
  if (!d || !index || !d->name) return NullArgument();
  QZALState& st = QZAL_State();
  // Starts at the append position, which stands if the search finds no empty slot.
  size_t slot = st.assets.size();
  for (size_t i = 0; i < st.assets.size(); ++i)
    if (!st.assets[i]) {
      slot = i;
      break;
    }
  // Names live in a table of their own, which can hold an entry where the asset slot is empty.
  // Such an index is refused before anything is allocated.
  if (slot < st.assetNames.size() && !st.assetNames[slot].empty())
    return QZAL_Fail(AudioResult_Failed, "Audio index already contains asset data\n");
  auto* a = new AudioAsset;
  a->name = d->name;
  if (d->filePath) a->filePath = d->filePath;
  a->gain.SetTarget(d->gain, 0);
  a->indexInGroup = uint32_t(d->indexInGroup);
  a->deviceBuffer = 0;
  a->format.duration = d->duration;
  a->groupId = uint32_t(d->groupId);
  ApplyKind(a, d->kind);
  if (slot == st.assets.size()) st.assets.push_back(a);
  else st.assets[slot] = a;
  // Grows the name table only when it is too short, so it may stay longer than the asset table.
  if (st.assetNames.size() <= slot) st.assetNames.resize(slot + 1);
  st.assetNames[slot] = a->name;
  st.assetIndex.emplace(a->name, int32_t(slot));  // an existing name keeps its first index
  // An asset whose group does not exist yet is still registered. It keeps its group id, by which
  // QZAL_AudioSetData and AudioAsset_PrepareGroup find it.
  if (AudioGroup* g = AudioGroupRegistry_Get().Find(a->groupId)) AudioGroup_AddAsset(g, a);
  *index = int32_t(slot);
  return AudioResult_Ok;
}

AudioResult QZAL_AudioSetData(int32_t groupId, int32_t indexInGroup, const void* image, uint64_t verifiedBytes) {
  QZALState& st = QZAL_State();
  for (size_t i = 0; i < st.assets.size(); ++i) {
    AudioAsset* a = st.assets[i];
    // The asset is matched by group and position within the group, not by its index in the table;
    // the first match wins.
    if (!a || a->groupId != uint32_t(groupId) || a->indexInGroup != uint32_t(indexInGroup)) continue;
    // A voice still playing the old buffer would keep a freed buffer queued.
    Audio_StopVoicesOfSound(int32_t(i));
    AudioAsset_FreeALBuffer(a);
    a->dataImage = image;
    // The image is stored, not copied or decoded, so AudioAsset_Prepare has to follow. A null
    // image detaches the data, and preparing then does nothing.
    a->dataImageBytes = image ? verifiedBytes : 0;
    return AudioResult_Ok;
  }
  return QZAL_Fail(AudioResult_InvalidHandle,
                   "An audio asset from the given audio group with the given index could not be found\n");
}

AudioResult QZAL_AudioFind(const char* name, int32_t* index) {
  if (!index || !name) return NullArgument();
  const auto& map = QZAL_State().assetIndex;
  auto it = map.find(name);
  if (it == map.end()) return QZAL_Fail(AudioResult_InvalidValue, "Name did not map to an existing audio asset\n");
  *index = it->second;
  return AudioResult_Ok;
}

AudioResult QZAL_AudioGetCount(int32_t* count) {
  if (!count) return NullArgument();
  const QZALState& st = QZAL_State();
  int32_t n = 0;
  // Placeholders are skipped here and in QZAL_AudioGetIds. The two must agree, because this count
  // tells the caller how large the id array has to be.
  for (const AudioAsset* a : st.assets) n += a && !a->placeholder;
  for (const auto* table : {&st.bufferSounds, &st.queues, &st.streams})
    for (const AudioAsset* a : *table) n += a != nullptr;
  *count = n;
  return AudioResult_Ok;
}

AudioResult QZAL_AudioGetIds(int32_t* ids) {
  if (!ids) return NullArgument();
  const QZALState& st = QZAL_State();
  // Writes neither a length nor an end mark, so the array must hold at least as many entries as
  // QZAL_AudioGetCount reports.
  for (size_t i = 0; i < st.assets.size(); ++i)
    if (st.assets[i] && !st.assets[i]->placeholder) *ids++ = int32_t(i);
  const std::vector<AudioAsset*>* tables[] = {&st.bufferSounds, &st.queues, &st.streams};
  for (int b = 0; b < 3; ++b)
    for (size_t i = 0; i < tables[b]->size(); ++i)
      if ((*tables[b])[i]) *ids++ = int32_t((b + 1) * 100000 + i);
  return AudioResult_Ok;
}

AudioResult QZAL_AudioGetType(int32_t soundId, int32_t* type) {
  if (!type) return NullArgument();
  // Only streaming counts for the type: kind 5 gives 1, while kind 102, compressed but held in
  // memory, gives 0.
  const AudioAsset* a = Audio_FindSound(soundId);
  if (!a) return QZAL_Fail(AudioResult_InvalidHandle, "Index did not map to an existing audio asset\n");
  *type = a->streamed ? 1 : 0;
  return AudioResult_Ok;
}

// The path points into the asset's own string and is valid only as long as the asset is. An asset
// without a path gives null and still reports success.
AudioResult QZAL_AudioGetFilePath(int32_t soundId, const char** path) {
  if (!path) return NullArgument();
  const AudioAsset* a = Audio_FindSound(soundId);
  if (!a) return QZAL_Fail(AudioResult_InvalidHandle, "Index did not map to an existing audio asset\n");
  *path = a->filePath.empty() ? nullptr : a->filePath.c_str();
  return AudioResult_Ok;
}

// ---- Buffer sounds -----------------------------------------------------------------------------

AudioResult QZAL_BufferSoundCreate(const void* pcm, uint32_t callerId, int32_t sampleFormat, int32_t sampleRate,
                                   int32_t byteOffset, int32_t byteLength, int32_t channelKind, int32_t* id) {
  if (!id || !pcm) return NullArgument();
  auto& table = QZAL_State().bufferSounds;
  const int32_t slot = TakeSlot(table);
  if (slot < 0) return QZAL_Fail(AudioResult_Failed, "Failed to generate an audio buffer for a buffer sound\n");
  auto* a = new AudioAsset;
  // Fills the slot at once so that it counts as taken; each later failure has to go through
  // `drop`, which empties it again.
  table[size_t(slot)] = a;
  const int32_t soundId = kBufferSoundBase + slot;
  auto drop = [&](const char* message) {
    AudioAsset_Delete(a);
    table[size_t(slot)] = nullptr;
    return QZAL_Fail(AudioResult_Failed, "%s", message);
  };
  uint32_t buffer = 0;
  GenBuffers(1, &buffer);
  if (QZAL_CHECK_AL("Generating buffer") != AL_NO_ERROR || buffer == 0)
    return drop("Failed to generate an audio buffer for a buffer sound\n");
  // Stored before any further step can fail, so that `drop` also deletes the device buffer.
  a->deviceBuffer = int32_t(buffer);
  // Only the value 1 selects 8-bit or stereo; other values mean 16-bit or mono.
  const bool eight = sampleFormat == 1, stereo = channelKind == 1;
  const int32_t format = stereo ? (eight ? AL_FORMAT_STEREO8 : AL_FORMAT_STEREO16) : (eight ? AL_FORMAT_MONO8 : AL_FORMAT_MONO16);
  // The sound plays from a copy of its samples: the mixer thread reads them
  // while the game may resize or rewrite the buffer they came from, and a
  // resize frees the block that buffer held.
  void* samples = byteLength > 0 ? QZAL_Allocator().allocate(size_t(byteLength)) : nullptr;
  if (byteLength > 0 && !samples) return drop("Failed to buffer the given data\n");
  if (samples) std::memcpy(samples, static_cast<const uint8_t*>(pcm) + byteOffset, size_t(byteLength));
  BufferData(buffer, format, samples ? samples : pcm, byteLength, sampleRate);
  if (QZAL_CHECK_AL("Buffering data") != AL_NO_ERROR) {
    // The buffer did not take the copy, so it is freed here; `drop` then deletes the buffer
    // itself.
    QZAL_Allocator().free(samples);
    return drop("Failed to buffer the given data\n");
  }
  // Set only after the data was accepted. From here on deleting the buffer frees the copy, and
  // freeing it elsewhere as well would be a double free.
  BufferSetOwnsData(buffer);
  const int32_t channels = stereo ? 2 : 1;
  // A frame is one sample for each channel: 176400 bytes of 16-bit stereo are 176400 / 4 = 44100
  // frames, or one second at 44100 Hz.
  const int32_t frames = byteLength / ((eight ? 1 : 2) * channels);
  a->format.channels = channels;
  a->format.duration = double(float(frames) / float(sampleRate));
  a->callerId = callerId;
  a->name = "buffer sound: " + std::to_string(soundId);
  *id = soundId;
  return AudioResult_Ok;
}

AudioResult QZAL_BufferSoundFree(int32_t id, uint32_t* callerId) {
  if (!callerId) return NullArgument();
  auto& table = QZAL_State().bufferSounds;
  // Ids of the queue band and above are turned away before the table is looked at.
  AudioAsset* a = id < kQueueBase ? InBand(table, id, kBufferSoundBase) : nullptr;
  // A queued stretch belongs to its queue, which hands out the voice id, not this one.
  if (!a || a->queuedStretch)
    return QZAL_Fail(AudioResult_InvalidHandle, "Index did not map to an existing buffer sound\n");
  *callerId = AudioAsset_FreeBufferSound(id);
  return AudioResult_Ok;
}

// Returns the caller's own id for the sound, or 0 if there is no such sound. Unlike
// QZAL_BufferSoundFree it does not refuse queued stretches.
uint32_t AudioAsset_FreeBufferSound(int32_t id) {
  auto& table = QZAL_State().bufferSounds;
  AudioAsset* a = InBand(table, id, kBufferSoundBase);
  if (!a) return 0;
  Audio_StopVoicesOfSound(id);
  // Read before the delete, since the asset is gone afterwards.
  const uint32_t caller = a->callerId;
  AudioAsset_Delete(a);
  table[size_t(id - kBufferSoundBase)] = nullptr;
  return caller;
}

// ---- Streams -------------------------------------------------------------------------------------

AudioResult QZAL_StreamCreate(const char* path, bool vorbis, int32_t* id) {
  if (!path || !id) return NullArgument();
  auto& table = QZAL_State().streams;
  const int32_t slot = TakeSlot(table);
  if (slot < 0) return QZAL_Fail(AudioResult_Failed, "Failed to create an audio stream\n");
  auto* a = new AudioAsset;
  a->streamed = 1;
  a->compressed = vorbis ? 1 : 0;
  a->deviceBuffer = 0;
  a->format.channels = 1;
  a->name = a->filePath = path;
  table[size_t(slot)] = a;
  StreamInfo info;
  // The flag picks the reader, not the file's content. If the header cannot be read the stream is
  // still created, with one channel and no duration taken from the file.
  if (vorbis ? VorbisFileGetInfo(path, &info) : WavFileGetInfo(path, &info)) {
    a->format.duration = info.duration;
    a->format.sampleRate = uint32_t(info.frequency);
    a->format.channels = info.channels;
  }
  *id = kStreamBase + slot;
  return AudioResult_Ok;
}

AudioResult QZAL_StreamFree(int32_t id) {
  auto& table = QZAL_State().streams;
  AudioAsset* a = id < kVoiceIdBase ? InBand(table, id, kStreamBase) : nullptr;
  if (!a) return QZAL_Fail(AudioResult_InvalidHandle, "Index did not map to an existing audio stream\n");
  // Voices are stopped while the asset still exists, and the slot is cleared last. The next stream
  // may then get this same id.
  Audio_StopVoicesOfSound(id);
  AudioAsset_Delete(a);
  table[size_t(id - kStreamBase)] = nullptr;
  return AudioResult_Ok;
}
