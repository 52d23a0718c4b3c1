// Vorbis and WAV streams, stream items, the info readers and the WAV image reader.
#include "audio/stream.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "audio/audio_context.h"
#include "audio/qzal_hooks.h"

namespace {

// Widths of a sample in bytes, by column of the format table.
int WidthColumn(int bytes) {
  switch (bytes) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    case 8: return 3;
    default: return -1;
  }
}

// Picks the buffer format by channel count and sample width, or -1 when the pair has no entry:
// stereo with 2-byte samples gives 0x1103, while 8-byte samples exist for mono and stereo only.
int32_t ItemFormat(int channels, int bytes) {
  static const int32_t kMono[] = {0x1100, 0x1101, 0x10010, 0x10012};
  static const int32_t kStereo[] = {0x1102, 0x1103, 0x10011, 0x10013};
  static const int32_t kQuad[] = {0x1204, 0x1205, 0x1206, -1};
  static const int32_t k51[] = {0x120A, 0x120B, 0x120C, -1};
  static const int32_t k61[] = {0x120D, 0x120E, 0x120F, -1};
  static const int32_t k71[] = {0x1210, 0x1211, 0x1212, -1};
  const int col = WidthColumn(bytes);
  if (col < 0) return -1;
  switch (channels) {
    case 1: return kMono[col];
    case 2: return kStereo[col];
    case 4: return kQuad[col];
    case 6: return k51[col];
    case 7: return k61[col];
    case 8: return k71[col];
    default: return -1;
  }
}

// Each byte is widened before its shift, so a top byte of 0x80 or more does not run into the sign
// bit of an int.
uint32_t ReadLE32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t ReadLE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Adapters from the decoder's callbacks to the filesystem hooks.
size_t HookRead(void* dst, size_t size, size_t count, void* file) {
  return QZAL_Filesystem().read(dst, size, count, static_cast<FILE*>(file));
}
int HookSeek(void* file, ogg_int64_t offset, int origin) {
  // long has 32 bits on some platforms, so an offset it cannot hold is refused instead of being
  // cut to a wrong position.
  if (offset > LONG_MAX || offset < LONG_MIN) return -1;
  return QZAL_Filesystem().seek(static_cast<FILE*>(file), long(offset), origin) == 0 ? 0 : -1;
}
int HookClose(void* file) { return QZAL_Filesystem().close(static_cast<FILE*>(file)); }
long HookTell(void* file) { return QZAL_Filesystem().tell(static_cast<FILE*>(file)); }
// Because a close callback is given, ov_clear also closes the file. After a successful
// ov_open_callbacks the decoder owns the handle, and no other code may close it.
const ov_callbacks kHookCallbacks = {HookRead, HookSeek, HookClose, HookTell};

// Checks the decoder's figures; the failure message, or null with the info,
// encoded length and decoded length filled.
const char* CheckVorbisInfo(OggVorbis_File* vf, StreamInfo* info, int64_t* raw, int64_t* pcm) {
  // Fills the info step by step, so a failure can leave the frequency written and the rest
  // untouched. Callers must not use the info when a message comes back.
  vorbis_info* vi = ov_info(vf, -1);
  if (!vi) return "Failed to retrieve vorbis info\n";
  info->frequency = int32_t(vi->rate);
  if (vi->rate <= 0) return "Sample rate was invalid\n";
  if (vi->channels <= 0) return "Number of channels was invalid\n";
  // Other layouts take formats the device buffers refuse: the voice would
  // wait for data for ever.
  if (vi->channels > 2) return "Number of channels is not supported\n";
  *raw = ov_raw_total(vf, -1);
  // Tested before the sign check, because OV_EINVAL is negative too and would otherwise be
  // reported as an empty stream.
  if (*raw == OV_EINVAL) return "Failed to read the length of the encoded stream\n";
  if (*raw <= 0) return "Encoded stream contained no data\n";
  *pcm = ov_pcm_total(vf, -1);
  if (*pcm == OV_EINVAL) return "Failed to read the length of the decoded stream\n";
  if (*pcm <= 0) return "Decoded stream contained no data\n";
  info->channels = vi->channels;
  // Seconds from frames: 88200 frames at 44100 Hz last 2.0 seconds.
  info->duration = double(*pcm) / double(vi->rate);
  return nullptr;
}

// Zero or negative counts succeed without moving, so a chunk with nothing left to skip needs no
// special case in the caller.
bool SkipBytes(FILE* f, int64_t n) {
  if (n <= 0) return true;
  if (n > LONG_MAX) return false;
  return QZAL_Filesystem().seek(f, long(n), SEEK_CUR) == 0;
}

bool SupportedWavRate(uint32_t rate) {
  for (uint32_t r : {5512u, 11025u, 22050u, 32000u, 44100u, 48000u})
    if (rate == r) return true;
  return false;
}

}  // namespace

// ---- Stream items ------------------------------------------------------------

void StreamItem::SetFormat(uint32_t frequency, int channels, int bytes) {
  m_frequency = frequency;
  // An unsupported pair is logged and leaves the format at -1; the call itself reports nothing
  // back to the decoder.
  m_format = ItemFormat(channels, bytes);
  if (m_format == -1) QZAL_Log(kQZALLogError, "Error: Failed to set buffer format\n");
}

// ---- Shared stream routines ----------------------------------------------------

int64_t CompressedAudioStream::FramesAt(double seconds) const {
  // The result is cut towards zero: 1.5 seconds at 44100 Hz is frame 66150. NaN, which differs
  // from itself, becomes frame 0.
  const double f = double(m_info.frequency) * seconds;
  if (f != f) return 0;
  // Converting a double outside the range of int64_t is undefined, so huge values are pinned to
  // +-9e18 first. The callers' own range checks then deal with them.
  if (f >= 9.0e18) return INT64_C(9000000000000000000);
  if (f <= -9.0e18) return -INT64_C(9000000000000000000);
  return int64_t(f);
}

// Reopens a finished stream when it can deliver frames again, either up to its end or through the
// loop region. Closed and failed streams stay as they are. It runs after each change to the loop
// or the position.
void CompressedAudioStream::Revive() {
  if (m_state != kStreamFinished) return;
  if (m_position < m_totalFrames || (m_loop && InLoopRegion())) m_state = kStreamOpen;
}

void CompressedAudioStream::SetLoopEnd(double seconds) {
  // Frame 0 or anything past the sound means the full length, and a negative value means frame 1.
  int64_t end = FramesAt(seconds);
  if (end == 0 || end > m_totalFrames) end = m_totalFrames;
  else if (end < 0) end = 1;
  // Keeps the end above the start: with the start at 400, asking for 300 in a sound of 1000 frames
  // gives 401.
  if (end <= m_loopStart) end = std::min(m_totalFrames, m_loopStart + 1);
  m_loopEnd = end;
  Revive();
}

// The start is held below the current end, so the order of the two setters matters. Moving a
// region from 0-100 to 200-300 needs the end first; with the start first it is held at 99 and the
// region becomes 99-300.
void CompressedAudioStream::SetLoopStart(double seconds) {
  int64_t start = FramesAt(seconds);
  if (start >= m_totalFrames) start = std::max<int64_t>(m_totalFrames - 1, 0);
  else if (start < 0) start = 0;
  if (start >= m_loopEnd) start = std::max<int64_t>(m_loopEnd - 1, 0);
  m_loopStart = start;
  Revive();
}

// Turning the loop on can bring back a stream that had already finished, hence the call to Revive.
void CompressedAudioStream::SetLoopFlag(bool loop) {
  m_loop = loop ? 1 : 0;
  Revive();
}

// ---- Vorbis ----------------------------------------------------------------------

const char* VorbisErrorText(int code) {
  // The codes are libvorbisfile's negative return values. The texts are string literals, so the
  // returned pointer stays valid.
  switch (code) {
    case -1: return "The call returned a 'false' status.\n";
    case -2: return "Reached end of file.\n";
    case -3:
      return "There was an interruption in the data (one of: garbage between pages, loss of sync followed by "
             "recapture, or a corrupt page)\n";
    case -128: return "A read from media returned an error.\n";
    case -129: return "Internal logic fault; indicates a bug or heap/stack corruption.\n";
    case -130: return "The bitstream makes use of a feature not implemented in this library version.\n";
    case -131: return "Invalid argument value.\n";
    case -132: return "Bitstream/page/packet is not Vorbis data.\n";
    case -133: return "Invalid Vorbis bitstream header.\n";
    case -134: return "Vorbis version mismatch.\n";
    case -135: return "Packet data submitted to vorbis_synthesis is not audio data.\n";
    case -136: return "Invalid packet submitted to vorbis_synthesis.\n";
    case -137:
      return "Invalid stream section supplied to libvorbis/libvorbisfile, or the requested link is corrupt.\n";
    case -138: return "Bitstream is not seekable.\n";
    default: return "Unknown error code.\n";
  }
}

// Call it only once the state is open: on bad figures Fail releases the decoder, and it does so
// only for an open stream. On success the loop end starts at the full length.
bool VorbisStream::ReadInfo() {
  int64_t raw = 0, pcm = 0;
  if (const char* message = CheckVorbisInfo(&m_file, &m_info, &raw, &pcm)) {
    Fail(message);
    return false;
  }
  m_sourceSize = raw;
  m_totalFrames = m_loopEnd = pcm;
  return true;
}

void VorbisStream::Close() {
  // The decoder record is set up only while the stream is open, so clearing it must depend on the
  // state and come before the state changes.
  if (IsOpen()) ov_clear(&m_file);
  m_state = kStreamClosed;
}

void VorbisStream::Fail(const char* message) {
  if (IsOpen()) ov_clear(&m_file);
  m_state = kStreamFailed;
  m_error = message;
}

// Appends 16-bit samples until the item has no room for a whole frame, the sound ends or the
// decoder reports an error. The end shows only when a read returns 0, so an item that fills
// exactly at the last frame leaves the stream open until the next call.
void VorbisStream::Decode(StreamItem* item) {
  const int64_t frame = int64_t(m_info.channels) * 2;
  item->SetFormat(uint32_t(m_info.frequency), m_info.channels, 2);
  // A mark ties a frame in the item to a frame in the stream, so a playing position can be traced
  // back. The item may already hold data, so the first mark is not necessarily at frame 0.
  item->AddMark(int64_t(item->Used()) / frame, m_position);
  for (;;) {
    // ov_read takes its length as an int, hence the cap. Only whole frames are asked for: 1003
    // free bytes in stereo make 250 frames, or 1000 bytes.
    int64_t n = int64_t(std::min<uint64_t>(item->FreeBytes(), INT_MAX)) / frame;
    // Capped before the loop region too: a read from before the loop start
    // must not run past the loop end either.
    if (m_loop && m_position < m_loopEnd) n = std::min(n, m_loopEnd - m_position);
    n *= frame;
    if (n <= 0) return;
    int section = 0;
    // Asks for little-endian, signed 16-bit samples. ov_read may return far less than requested,
    // which is why this sits in a loop.
    const long r = ov_read(&m_file, reinterpret_cast<char*>(item->WritePointer()), int(n), 0, 2, 1, &section);
    if (r == 0) {
      m_state = kStreamFinished;
      return;
    }
    if (r < 0) return Fail(VorbisErrorText(int(r)));
    item->Advance(uint64_t(r));
    const int64_t before = m_position;
    m_position = ov_pcm_tell(&m_file);
    // Wraps only when this read crossed the loop end; a stream already past it plays on to its
    // real end. With a loop of 100-200 played from 0, the second mark ties item frame 200 to
    // stream frame 100.
    if (m_loop && before < m_loopEnd && m_position >= m_loopEnd) {
      if (int e = ov_pcm_seek(&m_file, m_loopStart)) return Fail(VorbisErrorText(e));
      m_position = ov_pcm_tell(&m_file);
      item->AddMark(int64_t(item->Used()) / frame, m_position);
    }
  }
}

void VorbisStream::Seek(double seconds) {
  const int64_t target = FramesAt(seconds);
  // Seeking to the current frame does nothing, so a finished stream is not reopened by it.
  if (target == m_position || !IsOpen()) return;
  if (int e = ov_pcm_seek(&m_file, target)) return Fail(VorbisErrorText(e));
  // The position is read back from the decoder, so it states where decoding really resumes. Revive
  // depends on it and must come after.
  m_position = ov_pcm_tell(&m_file);
  Revive();
}

// Follows the fread contract: the result counts whole elements, not bytes, and 0 means the end of
// the data.
size_t VorbisMemoryStream::Read(void* dst, size_t size, size_t count, void* self) {
  auto* s = static_cast<VorbisMemoryStream*>(self);
  if (size == 0) return 0;
  const uint64_t left = uint64_t(s->m_dataSize - s->m_readOffset);
  // A product too large for 64 bits is pinned to the maximum, and the bytes left then limit the
  // copy.
  const uint64_t want = count > UINT64_MAX / size ? UINT64_MAX : uint64_t(size) * count;
  const uint64_t n = std::min(left, want);
  if (n == 0) return 0;  // also an empty stream, whose data may be null
  memcpy(dst, s->m_data + s->m_readOffset, size_t(n));
  s->m_readOffset += int64_t(n);
  return size_t(n / size);
}

int VorbisMemoryStream::SeekTo(void* self, ogg_int64_t offset, int origin) {
  auto* s = static_cast<VorbisMemoryStream*>(self);
  int64_t base;
  switch (origin) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = s->m_readOffset; break;
    case SEEK_END: base = s->m_dataSize; break;
    default: return -1;
  }
  // Both limits are compared by subtraction, so base + offset is formed only once it is known to
  // fit. With 100 bytes, the offset at 40 and a relative seek of 70, 70 > 60 moves to the end and
  // returns -1. Seeking exactly to the end is allowed.
  if (offset > s->m_dataSize - base) {
    s->m_readOffset = s->m_dataSize;
    return -1;
  }
  if (offset < -base) {
    s->m_readOffset = 0;
    return -1;
  }
  s->m_readOffset = base + offset;
  return 0;
}

long VorbisMemoryStream::Tell(void* self) { return long(static_cast<VorbisMemoryStream*>(self)->m_readOffset); }

void VorbisMemoryStream::Open() {
  m_state = kStreamOpening;
  m_readOffset = 0;
  const ov_callbacks callbacks = {Read, SeekTo, CloseSource, Tell};
  // If this fails the state is still opening, so Fail skips ov_clear on a record the library has
  // already cleared.
  if (int e = ov_open_callbacks(this, &m_file, nullptr, 0, callbacks)) return Fail(VorbisErrorText(e));
  // Must precede ReadInfo, whose failure path releases the decoder only when the stream counts as
  // open.
  m_state = kStreamOpen;
  ReadInfo();
}

void* VorbisFileStream::Opened(FILE* file, void* self) {
  auto* s = static_cast<VorbisFileStream*>(self);
  if (int e = ov_open_callbacks(file, &s->m_file, nullptr, 0, kHookCallbacks)) {
    // A failed ov_open_callbacks leaves the handle with the caller, so it is closed by hand here.
    // Once the open succeeds, ov_clear does it.
    QZAL_Filesystem().close(file);
    s->Fail(VorbisErrorText(e));
    return nullptr;
  }
  s->m_state = kStreamOpen;
  s->ReadInfo();
  return nullptr;
}

void* VorbisFileStream::OpenFailed(void* self) {
  static_cast<VorbisFileStream*>(self)->Fail("Failed to open file stream\n");
  return nullptr;
}

void VorbisFileStream::Open() {
  // The stream stays in the opening state until the hook runs one of the two callbacks, which get
  // this object back as their user pointer.
  m_state = kStreamOpening;
  QZAL_Filesystem().open(m_path.c_str(), this, Opened, OpenFailed);
}

// ---- WAV files ----------------------------------------------------------------------

void WavReadHeader(FILE* f, WavReader* w) {
  // Fills the record from the chunks up to the first data chunk. On success the file stands at the
  // first sample, where decoding begins. The handle is not closed here in either case; that is
  // left to the caller.
  const auto& fs = QZAL_Filesystem();
  uint8_t riff[12];
  if (fs.read(riff, 1, 12, f) != 12) {
    w->error = "Failed to read RIFF header\n";
  } else if (memcmp(riff, "RIFF", 4) != 0) {
    w->error = "File is not of RIFF format\n";
  } else if (ReadLE32(riff + 4) < 4) {
    w->error = "RIFF chunk size is invalid\n";
  } else if (memcmp(riff + 8, "WAVE", 4) != 0) {
    w->error = "File is not of WAV format\n";
  }
  bool haveFormat = false, haveData = false;
  // A short read or a failed skip leaves the loop without a message; the checks after the loop
  // turn that into a missing-subchunk error.
  while (w->error.empty() && !(haveFormat && haveData)) {
    uint8_t head[8];
    if (fs.read(head, 1, 8, f) != 8) break;
    const uint32_t size = ReadLE32(head + 4);
    if (memcmp(head, "fmt", 3) == 0) {
      uint8_t b[16];
      if (fs.read(b, 1, 16, f) != 16) {
        w->error = "Failed to read 'fmt' subchunk\n";
        break;
      }
      w->formatTag = ReadLE16(b);
      w->channels = ReadLE16(b + 2);
      w->sampleRate = ReadLE32(b + 4);
      w->byteRate = ReadLE32(b + 8);
      w->blockAlign = ReadLE16(b + 12);
      w->bitsPerSample = ReadLE16(b + 14);
      // The checks tie the fields together: 44100 Hz, 2 channels and 16 bits need a byte rate of
      // 176400 and a block align of 4. Passing them means blockAlign is at least 1, which the
      // later divisions by it rely on.
      if (w->formatTag != 1) w->error = "Invalid 'fmt' subchunk: Format is not uncompressed PCM\n";
      else if (w->channels == 0 || w->channels > 2) w->error = "Invalid 'fmt' subchunk: Number of channels is not supported\n";
      else if (!SupportedWavRate(w->sampleRate)) w->error = "Invalid 'fmt' subchunk: Sample rate is not supported\n";
      else if (w->bitsPerSample != 8 && w->bitsPerSample != 16) w->error = "Invalid 'fmt' subchunk: Bit depth is not supported\n";
      else if (w->byteRate != w->sampleRate * w->channels * w->bitsPerSample / 8u) w->error = "Invalid 'fmt' subchunk: Byte rate is invalid\n";
      else if (w->blockAlign != w->channels * w->bitsPerSample / 8u) w->error = "Invalid 'fmt' subchunk: Block align is invalid\n";
      if (!w->error.empty()) break;
      haveFormat = true;
      // Skips what the chunk holds beyond the 16 bytes read, plus the pad byte that follows a
      // chunk of odd size.
      if (!SkipBytes(f, int64_t(size) - 16 + (size & 1))) break;
    } else if (memcmp(head, "data", 4) == 0) {
      if (!haveFormat) {
        w->error = "Failed to find 'fmt' subchunk\n";
        break;
      }
      const long at = fs.tell(f);
      if (at < 0) break;
      // The size is clamped to the whole frames the file holds: a header may
      // promise more than was written.
      int64_t present = 0;
      // If the end cannot be reached, present stays 0 and the sound has no frames.
      if (fs.seek(f, 0, SEEK_END) == 0) present = int64_t(fs.tell(f)) - at;
      if (fs.seek(f, at, SEEK_SET) != 0) break;
      const int64_t bytes = std::clamp<int64_t>(present, 0, size);
      // Cuts a trailing partial frame: 1003 bytes with a block align of 4 become 1000.
      w->dataSize = uint32_t(bytes - bytes % w->blockAlign);
      w->dataOffset = uint32_t(at);
      haveData = true;
    } else if (!SkipBytes(f, int64_t(size) + (size & 1))) {
      break;
    }
  }
  if (w->error.empty() && !haveFormat) w->error = "Failed to find 'fmt' subchunk\n";
  else if (w->error.empty() && !haveData) w->error = "Failed to find 'data' subchunk\n";
  // A failed record must not keep a handle that the caller is about to close.
  if (!w->error.empty()) w->file = nullptr;
}

void* WavFileStream::Opened(FILE* file, void* self) {
  auto* s = static_cast<WavFileStream*>(self);
  s->m_wav = WavReader{};
  WavReadHeader(file, &s->m_wav);
  if (!s->m_wav.error.empty()) {
    // Closed directly because the record does not hold the handle yet, so Fail has nothing to
    // close.
    QZAL_Filesystem().close(file);
    const std::string text = s->m_wav.error;
    s->Fail(text.c_str());
    return nullptr;
  }
  const WavReader& w = s->m_wav;
  // From here the record owns the handle, and Close and Fail are what release it.
  s->m_wav.file = file;
  s->m_state = kStreamOpen;
  s->m_info.frequency = int32_t(w.sampleRate);
  s->m_info.channels = w.channels;
  s->m_info.duration = double(w.dataSize) / (double(w.blockAlign) * double(w.sampleRate));
  s->m_totalFrames = s->m_sourceSize = s->m_loopEnd = w.dataSize / w.blockAlign;
  return nullptr;
}

void* WavFileStream::OpenFailed(void* self) {
  static_cast<WavFileStream*>(self)->Fail("Failed to open file stream\n");
  return nullptr;
}

void WavFileStream::Open() {
  m_state = kStreamOpening;
  QZAL_Filesystem().open(m_path.c_str(), this, Opened, OpenFailed);
}

void WavFileStream::Close() {
  if (m_wav.file) QZAL_Filesystem().close(m_wav.file);
  // Resetting the record drops the handle, so a second Close does not close it again.
  m_wav = WavReader{};
  m_state = kStreamClosed;
}

void WavFileStream::Fail(const char* message) {
  const std::string text = message;  // may point into the record cleared here
  if (m_wav.file) QZAL_Filesystem().close(m_wav.file);
  m_wav = WavReader{};
  m_state = kStreamFailed;
  m_error = text;
}

// Copies samples straight from the file until the item is full or the sound ends. As with Vorbis,
// the end is noticed only when there is room for another frame, so an exactly filled item leaves
// the stream open for one more call.
void WavFileStream::Decode(StreamItem* item) {
  if (!m_wav.file) return;
  const auto& fs = QZAL_Filesystem();
  const int64_t frame = m_wav.blockAlign;
  item->SetFormat(m_wav.sampleRate, m_wav.channels, m_wav.bitsPerSample / 8);
  item->AddMark(int64_t(item->Used()) / frame, m_position);
  for (;;) {
    int64_t n = int64_t(item->FreeBytes() / uint64_t(frame));
    if (n < 1) return;
    // Reads are limited by the frames of the data chunk, so chunks stored after it are not played
    // as sound.
    const int64_t left = m_totalFrames - m_position;
    if (left <= 0) {
      m_state = kStreamFinished;
      return;
    }
    n = std::min(n, left);
    // Capped before the loop region too: a read from before the loop start
    // must not run past the loop end either.
    if (m_loop && m_position < m_loopEnd) n = std::min(n, m_loopEnd - m_position);
    const size_t got = fs.read(item->WritePointer(), 1, size_t(n * frame), m_wav.file);
    const int64_t frames = int64_t(got) / frame;
    if (frames < 1) {
      m_state = kStreamFinished;  // the file shrank under us
      return;
    }
    // Only whole frames are counted; bytes of a cut frame are overwritten by the next read.
    item->Advance(uint64_t(frames * frame));
    const int64_t before = m_position;
    m_position += frames;
    bool reposition = int64_t(got) % frame != 0;  // a cut frame: read it whole next time
    const bool wrapped = m_loop && before < m_loopEnd && m_position >= m_loopEnd;
    if (wrapped) {
      m_position = m_loopStart;
      reposition = true;
    }
    // The file position must match m_position again after a wrap or a cut frame. With data at byte
    // 44, loop start 100 and 4-byte frames, the target is byte 444.
    if (reposition && fs.seek(m_wav.file, long(m_wav.dataOffset + m_position * frame), SEEK_SET) != 0)
      return Fail("Failed to seek in file stream\n");
    if (wrapped) item->AddMark(int64_t(item->Used()) / frame, m_position);
  }
}

void WavFileStream::Seek(double seconds) {
  if (!m_wav.file) return;
  // Clamped to the sound, so a time past the end lands on the last position and the next Decode
  // finds the stream finished.
  const int64_t target = std::clamp<int64_t>(FramesAt(seconds), 0, m_totalFrames);
  if (target == m_position) return;
  if (QZAL_Filesystem().seek(m_wav.file, long(target * m_wav.blockAlign + m_wav.dataOffset), SEEK_SET) != 0)
    return Fail("Failed to seek in file stream\n");
  m_position = target;
  Revive();
}

// ---- One-shot routines --------------------------------------------------------------------

StreamItem* DecodeMemoryStreamToItem(const void* data, uint64_t size) {
  VorbisMemoryStream stream(data, size);
  stream.Open();
  if (!stream.IsOpen()) {
    QZAL_Log(kQZALLogError, "%s", stream.ErrorText().c_str());
    return nullptr;
  }
  // Sized in 64 bits: frames x channels x 2 can pass 32 bits on a hostile header.
  const uint64_t bytes = uint64_t(stream.TotalFrames()) * uint64_t(stream.Info().channels) * 2u;
  // Sounds of 2 GiB or more are refused: for 16-bit stereo at 44100 Hz that is a little over 12173
  // seconds.
  if (bytes >= (uint64_t(1) << 31)) {
    QZAL_Log(kQZALLogError, "Error: Decoded stream is too large (%llu bytes)\n", static_cast<unsigned long long>(bytes));
    return nullptr;
  }
  // The claimed length comes from the last page alone, so it only caps the
  // block: the block starts small and doubles as samples really arrive, and
  // a few pages claiming a long sound cost what they decode to.
  constexpr uint64_t kFirstBlock = 256 * 1024;
  auto allocate = [](uint64_t n) {
    void* p = QZAL_Allocator().allocate(size_t(n));
    if (!p) QZAL_Log(kQZALLogError, "Error: Failed to allocate %llu bytes for a decoded stream\n", static_cast<unsigned long long>(n));
    return p;
  };
  // For a claimed 1000000 bytes the block grows 262144, 524288, 1000000.
  uint64_t capacity = std::min(bytes, kFirstBlock);
  void* pcm = allocate(capacity);
  if (!pcm) return nullptr;
  // Deleting the item does not release its sample block, so each failure path below frees both. On
  // success the caller receives the two together.
  auto* item = new StreamItem(pcm, capacity, uint32_t(-1));
  for (;;) {
    stream.Decode(item);
    // Growth goes on only while the stream is open and the block is full but still below the
    // claimed length. A full block of the claimed length ends the loop even though the stream has
    // not yet noticed its end.
    if (stream.State() != kStreamOpen || item->FreeBytes() > 0 || capacity == bytes) break;
    capacity = std::min(bytes, capacity * 2);
    void* grown = allocate(capacity);
    if (!grown) {
      QZAL_Allocator().free(pcm);
      delete item;
      return nullptr;
    }
    std::memcpy(grown, pcm, size_t(item->Used()));
    QZAL_Allocator().free(pcm);
    pcm = grown;
    // The bigger block needs a new item, so the used size and the marks are carried over. The
    // format is not copied; the Decode call at the top of the loop sets it again.
    auto* bigger = new StreamItem(pcm, capacity, uint32_t(-1));
    bigger->Advance(item->Used());
    for (const PositionMark& m : item->Marks()) bigger->AddMark(m.bufferFrame, m.streamFrame);
    delete item;
    item = bigger;
  }
  if (stream.State() == kStreamFailed) {
    QZAL_Log(kQZALLogError, "%s", stream.ErrorText().c_str());
    QZAL_Allocator().free(pcm);
    delete item;
    return nullptr;
  }
  // A length mismatch is only logged, and the caller still gets the samples that were decoded.
  if (item->Used() != bytes || stream.Position() != stream.TotalFrames())
    QZAL_Log(kQZALLogWarning, "Warning: Memory stream did not finish where expected\n");
  stream.Close();
  return item;
}

bool VorbisMemoryGetInfo(const void* data, uint64_t size, StreamInfo* info) {
  VorbisMemoryStream stream(data, size);
  stream.Open();
  if (!stream.IsOpen()) {
    QZAL_Log(kQZALLogError, "%s", stream.ErrorText().c_str());
    return false;
  }
  *info = stream.Info();
  stream.Close();
  return true;
}

namespace {
// Carries the target and the result through the open hook's single user pointer; ok stays false
// unless a reader succeeds.
struct InfoRequest {
  StreamInfo* info;
  bool vorbis;
  bool ok = false;
};

void* InfoOpened(FILE* file, void* user) {
  auto* r = static_cast<InfoRequest*>(user);
  const auto& fs = QZAL_Filesystem();
  if (r->vorbis) {
    OggVorbis_File vf;
    if (int e = ov_open_callbacks(file, &vf, nullptr, 0, kHookCallbacks)) {
      fs.close(file);
      QZAL_Log(kQZALLogError, "Error: Failed to open file stream: %s\n", VorbisErrorText(e));
      return nullptr;
    }
    // Filled locally, so the caller's info is left untouched when a check fails halfway.
    StreamInfo info;
    int64_t raw = 0, pcm = 0;
    if (const char* message = CheckVorbisInfo(&vf, &info, &raw, &pcm)) {
      QZAL_Log(kQZALLogError, "%s", message);
    } else {
      *r->info = info;
      r->ok = true;
    }
    ov_clear(&vf);  // closes the file
    return nullptr;
  }
  WavReader w;
  WavReadHeader(file, &w);
  // The header values are already in the record, so the file can be closed before the result is
  // examined.
  fs.close(file);
  if (!w.error.empty()) {
    QZAL_Log(kQZALLogError, "Error: Failed to open file stream: %s\n", w.error.c_str());
    return nullptr;
  }
  r->info->duration = double(w.dataSize) / (double(w.blockAlign) * double(w.sampleRate));
  r->info->frequency = int32_t(w.sampleRate);
  r->info->channels = w.channels;
  r->ok = true;
  return nullptr;
}

void* InfoFailed(void*) {
  QZAL_Log(kQZALLogError, "Error: Failed to open file stream\n");
  return nullptr;
}

bool FileInfo(const char* path, StreamInfo* info, bool vorbis) {
  // The request lives on this stack and ok is read right after the open, so the hook has to run
  // its callback before it returns.
  InfoRequest r{info, vorbis};
  QZAL_Filesystem().open(path, &r, InfoOpened, InfoFailed);
  return r.ok;
}
}  // namespace

bool VorbisFileGetInfo(const char* path, StreamInfo* info) { return FileInfo(path, info, true); }
bool WavFileGetInfo(const char* path, StreamInfo* info) { return FileInfo(path, info, false); }

// ---- WAV images ----------------------------------------------------------------------------

uint32_t CreateBufferFromWavMemory(const void* image, uint64_t size) {
  // Walks the chunks of an image in memory and returns a new buffer id, or 0 on any failure. The
  // format chunk has to come before the data chunk.
  const auto* p = static_cast<const uint8_t*>(image);
  if (!p || size < 12 || memcmp(p, "RIFF", 4) != 0 || memcmp(p + 8, "WAVE", 4) != 0) return 0;
  uint64_t at = 12;
  bool haveFormat = false;
  uint16_t tag = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  // at stays at or below size, so the unsigned subtraction cannot wrap. The chunk and padding
  // checks further down keep it so.
  while (size - at >= 8) {
    const uint8_t* head = p + at;
    const uint64_t chunk = ReadLE32(head + 4);
    at += 8;
    if (memcmp(head, "data", 4) == 0) {
      if (!haveFormat || tag != 1) return 0;
      int32_t format = 0;
      if (channels == 1 && bits == 8) format = AL_FORMAT_MONO8;
      else if (channels == 1 && bits == 16) format = AL_FORMAT_MONO16;
      else if (channels == 2 && bits == 8) format = AL_FORMAT_STEREO8;
      else if (channels == 2 && bits == 16) format = AL_FORMAT_STEREO16;
      else return 0;
      // Never past the bytes the image holds, and in whole frames.
      const uint64_t frameBytes = uint64_t(channels) * bits / 8;
      uint64_t bytes = std::min(chunk, size - at);
      bytes -= bytes % frameBytes;
      // BufferData takes its size as a signed 32-bit value, and an empty sound gets no buffer.
      if (bytes == 0 || bytes > uint64_t(INT32_MAX)) return 0;
      // Clears any older error, so the checks below see only what these calls raise.
      AL_GetError();
      uint32_t id = 0;
      GenBuffers(1, &id);
      if (AL_GetError() != AL_NO_ERROR || id == 0) return 0;
      BufferData(id, format, p + at, int32_t(bytes), int32_t(rate));
      if (AL_GetError() != AL_NO_ERROR) {
        // The half-made buffer is dropped, and the error read after it keeps this failure out of
        // the caller's next check.
        DeleteBuffers(1, &id);
        AL_GetError();
        return 0;
      }
      return id;
    }
    // Checked only after the data case, because a data chunk may be cut short while any other
    // chunk has to fit in full.
    if (chunk > size - at) return 0;
    if (memcmp(head, "fmt ", 4) == 0) {
      // The fields read below reach up to byte 16 of the chunk.
      if (chunk < 16) return 0;
      tag = ReadLE16(p + at);
      channels = ReadLE16(p + at + 2);
      rate = ReadLE32(p + at + 4);
      bits = ReadLE16(p + at + 14);
      if (tag != 1) return 0;
      haveFormat = true;
    }
    at += chunk;
    // Odd chunks are followed by a pad byte: a 5-byte chunk starting at 20 puts the next header at
    // 26.
    if (chunk & 1) {
      if (at >= size) return 0;
      ++at;
    }
  }
  return 0;
}
