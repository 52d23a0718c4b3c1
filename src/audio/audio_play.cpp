// Play requests, streams, buffer sounds, play queues and recorders.
#include "audio/audio_play.h"

#include <set>

#include "audio/audio_asset.h"
#include "audio/audio_bridge.h"
#include "audio/audio_input.h"
#include "audio/play_queue.h"
#include "audio/voice_api.h"
#include "base/console.h"
#include "corelib/buffer.h"
#include "corelib/buffer_table.h"
#include "corelib/ds_map.h"
#include "io/load_save.h"

namespace {

// Room for a resolved path.
constexpr size_t kPathBytes = 1024;
// Both limits are allowed values, in Hz, and apply to buffer sounds and play queues alike.
constexpr int32_t kMinRate = 8000;
constexpr int32_t kMaxRate = 48000;
// What recorders deliver: signed 16-bit mono at 16 kHz.
constexpr int32_t kRecorderFormat = buffer_s16;
constexpr int32_t kRecorderRate = 16000;

// Sound ids whose file was found on disk (streams and streamed assets).
std::set<int32_t> g_confirmed;

bool RateOk(int32_t rate) { return rate >= kMinRate && rate <= kMaxRate; }
bool FormatOk(int32_t format) { return format == buffer_u8 || format == buffer_s16; }
// Anything but buffer_u8 counts as two bytes, so callers must have passed the format through
// FormatOk first.
int32_t BytesPerSample(int32_t format) { return format == buffer_u8 ? 1 : 2; }

// Counts one library user of the buffer's memory; Audio_ReleaseBufferUser is the counterpart. The
// lock covers the lookup and the increment together.
void AddBufferUser(int32_t index) {
  Buffer_Lock();
  if (IBuffer* b = Buffer_Get(index)) ++b->m_userCount;
  Buffer_Unlock();
}

// The checks a buffer passes before the library reads a stretch of it; the
// messages carry the caller's prefix. Null (reported) when one fails.
IBuffer* CheckedBuffer(const char* prefix, const char* dataMessage, int32_t index, int32_t offset, int32_t length,
                       int32_t format, bool checkFormatAndRate, int32_t rate, int32_t channels) {
  IBuffer* b = Buffer_Get(index);
  if (!b) {
    Audio_ReportError("%s: invalid buffer id: %d\n", prefix, index);
    return nullptr;
  }
  // The library is handed the raw data pointer, and a buffer that grows may move its memory.
  if (b->m_kind == buffer_grow) {
    Audio_ReportError("%s: unsupported buffer type (buffer_grow)\n", prefix);
    return nullptr;
  }
  if (b->m_usedSize == 0) {
    Audio_ReportError("%s: buffer with index %d is empty\n", prefix, index);
    return nullptr;
  }
  // Queued stretches skip this check, because their format, rate and channels were fixed and
  // checked when the queue was created.
  if (checkFormatAndRate) {
    if (!FormatOk(format)) {
      Audio_ReportError("%s: unsupported format (use buffer_u8 or buffer_s16)\n", prefix);
      return nullptr;
    }
    if (!RateOk(rate)) {
      Audio_ReportError("%s: unsupported sample rate (use a value between 8kHz and 48kHz)\n", prefix);
      return nullptr;
    }
  }
  if (offset < 0) {
    Audio_ReportError("%s: offset cannot be a negative value\n", prefix);
    return nullptr;
  }
  // In 64 bits: a 32-bit sum wraps past the check and the mixer reads outside the buffer.
  if (int64_t(b->m_usedSize) < int64_t(offset) + int64_t(length)) {
    // The caller supplies this format string, so it must take the prefix, the offset and the
    // length, in that order.
    Audio_ReportError(dataMessage, prefix, offset, length);
    return nullptr;
  }
  // The cast turns a negative number into a very large one, so a single comparison limits channels
  // to 0, 1 or 2.
  if (checkFormatAndRate && uint32_t(channels) >= 3) {
    Audio_ReportError("%s: channels should be audio_mono, audio_stereo, or audio_3d\n", prefix);
    return nullptr;
  }
  // A negative length can pass the size check above, since it only makes the sum smaller; it is
  // stopped here.
  if (length <= 0) {
    Audio_ReportError("%s: length must be greater than zero\n", prefix);
    return nullptr;
  }
  return b;
}

}  // namespace

int32_t Audio_SoundPlay(const AudioPlayParams& request) {
  if (!Audio_Guard("Audio_SoundPlay")) return -1;
  const char* path = nullptr;
  // A failed lookup is not an error here. It is treated as a sound without a file, and
  // QZAL_AudioPlay decides whether the sound can be played.
  if (Audio_CheckResult(QZAL_AudioGetFilePath(request.sound, &path)) != AudioResult_Ok) path = nullptr;
  // The disk is asked once per sound id, and later plays of it skip the check. Only sounds with a
  // non-empty path are checked.
  if (path && *path && !g_confirmed.count(request.sound)) {
    if (!LoadSave_BundleFileExists(path)) {
      Audio_ReportError("Failed to find streamed sound with path '%s'\n", path);
      return -1;
    }
    g_confirmed.insert(request.sound);
  }
  int32_t voice = -1;
  if (Audio_CheckResult(QZAL_AudioPlay(&request, &voice)) != AudioResult_Ok) return -1;
  return voice;
}

int32_t Audio_StreamCreate(const char* fileName) {
  if (!Audio_Guard("Audio_StreamCreate")) return -1;
  char path[kPathBytes] = {};
  int32_t resolved = -1;
  // The save area is searched first, so a saved file hides a bundled file of the same name.
  if (LoadSave_SaveFileExists(fileName)) {
    resolved = LoadSave_ResolveSavePath(path, sizeof path, fileName);
  } else if (LoadSave_BundleFileExists(fileName)) {
    resolved = LoadSave_ResolveBundlePath(path, sizeof path, fileName);
  }
  // 0 means the path was resolved. The starting value of -1 covers a file found in neither place,
  // so both failures end in the same message.
  if (resolved != 0) {
    Audio_ReportError("audio_create_stream: could not find file '%s'\n", fileName);
    return -1;
  }
  int32_t id = -1;
  if (Audio_CheckResult(QZAL_StreamCreate(path, true, &id)) != AudioResult_Ok) return -1;
  // Needed for files in the save area: Audio_SoundPlay looks for unconfirmed paths in the bundle
  // only and would refuse to play them.
  g_confirmed.insert(id);
  return id;
}

int32_t Audio_StreamFree(int32_t stream) {
  if (!Audio_Guard("Audio_StreamFree")) return -1;
  if (Audio_CheckResult(QZAL_StreamFree(stream)) != AudioResult_Ok) return -1;
  // The id must not stay confirmed, or a later sound given the same id would skip the file check.
  g_confirmed.erase(stream);
  return 1;
}

void Audio_ForgetConfirmedStreams() { g_confirmed.clear(); }

int32_t Audio_BufferSoundCreate(int32_t buffer, int32_t format, int32_t rate, int32_t offset, int32_t length,
                                int32_t channels) {
  if (!Audio_Guard("Audio_BufferSoundCreate")) return -1;
  IBuffer* b = CheckedBuffer("audio_create_buffer_sound",
                             "%s: not enough data in buffer to create sound with offset %d length %d\n", buffer,
                             offset, length, format, true, rate, channels);
  if (!b) return -1;
  int32_t id = -1;
  if (Audio_CheckResult(QZAL_BufferSoundCreate(b->m_data, uint32_t(buffer), BytesPerSample(format), rate, offset,
                                               length, channels, &id)) != AudioResult_Ok ||
      id < 0)
    return -1;
  // Counted only after the library accepted the sound, so a failed creation leaves the user count
  // as it was. Audio_BufferSoundFree gives this use back.
  AddBufferUser(buffer);
  return id;
}

// A buffer that no longer exists is passed over. A count below zero is only logged and does not
// stop the caller.
void Audio_ReleaseBufferUser(int32_t buffer) {
  Buffer_Lock();
  if (IBuffer* b = Buffer_Get(buffer)) {
    if (--b->m_userCount < 0) g_pReleaseConsole->Output("Decrementing buffer ref count to less than zero\n");
  }
  Buffer_Unlock();
}

bool Audio_BufferSoundFree(int32_t sound) {
  if (!Audio_Guard("Audio_BufferSoundFree")) return false;
  // The library reports which buffer the sound was reading, so callers need to keep only the sound
  // id. The starting value converts to -1.
  uint32_t buffer = 0xFFFFFFFFu;
  if (Audio_CheckResult(QZAL_BufferSoundFree(sound, &buffer)) != AudioResult_Ok) return false;
  Audio_ReleaseBufferUser(int32_t(buffer));
  return true;
}

int32_t Audio_QueueCreate(int32_t format, int32_t rate, int32_t channels, bool events) {
  if (!Audio_Guard("Audio_QueueCreate")) return -1;
  if (uint32_t(channels) >= 3) {
    Audio_ReportError("audio_create_play_queue: channels should be audio_mono, audio_stereo, or audio_3d\n");
    return -1;
  }
  if (!RateOk(rate)) {
    Audio_ReportError("audio_create_play_queue: unsupported sample rate (use a value between 8kHz and 48kHz)\n");
    return -1;
  }
  // Has to come before BytesPerSample, which would take an unknown format for 16-bit.
  if (!FormatOk(format)) {
    Audio_ReportError("audio_create_play_queue: unsupported format (use buffer_u8 or buffer_s16)\n");
    return -1;
  }
  int32_t id = -1;
  if (Audio_CheckResult(QZAL_QueueCreate(BytesPerSample(format), rate, channels, events, &id)) != AudioResult_Ok)
    return -1;
  return id;
}

int32_t Audio_QueueBuffer(int32_t queue, int32_t buffer, int32_t offset, int32_t length) {
  if (!Audio_Guard("Audio_QueueBuffer")) return -1;
  IBuffer* b = CheckedBuffer("audio_queue_sound",
                             "%s: not enough data in buffer to queue sound with offset %d and length %d\n", buffer,
                             offset, length, 0, false, 0, 0);
  if (!b) return -1;
  int32_t voice = -1;
  if (Audio_CheckResult(QZAL_QueueBuffer(queue, b->m_data, uint32_t(buffer), offset, length, &voice)) !=
          AudioResult_Ok ||
      voice < 0)
    return -1;
  // One user is added for each queued stretch: queueing two parts of the same buffer adds two
  // users, and each needs its own release.
  AddBufferUser(buffer);
  return voice;
}

bool Audio_QueueFree(int32_t queue) {
  if (!Audio_Guard("Audio_QueueFree")) return false;
  if (Audio_CheckResult(QZAL_QueueFree(queue)) != AudioResult_Ok) return false;
  // Runs only after the library accepted the free, so a refused call generates no events here.
  Audio_GenerateQueueEvents();
  return true;
}

int32_t Audio_QueueGetNumBuffers(int32_t queue) {
  return Audio_Bridged<int32_t>("Audio_QueueGetNumBuffers", 0,
                                [&](int32_t* out) { return QZAL_QueueGetNumBuffers(queue, out); });
}

int32_t Audio_QueueGetHeldBuffers(int32_t queue) {
  return Audio_Bridged<int32_t>("Audio_QueueGetHeldBuffers", 0,
                                [&](int32_t* out) { return QZAL_QueueGetHeldBuffers(queue, out); });
}

int32_t Audio_InputGetCount() {
  return Audio_Bridged<int32_t>("Audio_InputGetCount", 0, [](int32_t* out) { return QZAL_InputGetCount(out); });
}

int32_t Audio_InputGetInfo(int32_t index) {
  const char* name = Audio_Bridged<const char*>("Audio_InputGetInfo", nullptr,
                                                [&](const char** out) { return QZAL_InputGetName(index, out); });
  // A refused call or a bad index leaves no name, and then no map is created.
  if (!name) return -1;
  // An entry with a text pointer carries a string, the others a number. Format, rate and channels
  // are the same for every device, because recorders deliver only one format.
  const DsMapTriple triples[] = {{"name", 0, name},
                                 {"index", double(index), nullptr},
                                 {"data_format", double(kRecorderFormat), nullptr},
                                 {"sample_rate", double(kRecorderRate), nullptr},
                                 {"channels", 0, nullptr}};
  // The count must match the number of entries in the array above.
  return DsMap_CreateWith(5, triples);
}

int32_t Audio_InputStart(int32_t index) {
  return Audio_Bridged<int32_t>("Audio_InputStart", -1, [&](int32_t* out) { return QZAL_InputStart(index, out); });
}

int32_t Audio_InputStop(int32_t handle) {
  if (!Audio_Guard("Audio_InputStop")) return -1;
  // Success is 0 here, unlike Audio_StreamFree, which returns 1; failure is -1 in both.
  return Audio_CheckResult(QZAL_InputStop(handle)) == AudioResult_Ok ? 0 : -1;
}
