// Compressed and file streams: Ogg Vorbis in memory or in a file, uncompressed
// WAV files, and the stream items they decode into. Decoding tasks (decoding.h)
// fill the items of a voice's buffer queue from a stream; the asset layer
// decodes a whole compressed sound into one item and turns WAV images into
// device buffers. A stream belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <vorbis/vorbisfile.h>

#include "audio/al_types.h"

// A block of interleaved samples the stream layer writes into; the data is
// not owned. Marks tie frames of the item to frames of the stream: one at the
// start of every decode and one after every jump back to the loop start.
class StreamItem {
 public:
  StreamItem(void* data, uint64_t capacity, uint32_t bufferId) : m_data(static_cast<uint8_t*>(data)), m_capacity(capacity), m_bufferId(bufferId) {}

  // Frequency and the device format for the channel count and sample width;
  // an unlisted pair leaves the format -1 and logs.
  void SetFormat(uint32_t frequency, int channels, int bytesPerSample);
  uint64_t FreeBytes() const { return m_capacity - m_used; }
  uint8_t* WritePointer() { return m_data + m_used; }
  void Advance(uint64_t bytes) { m_used += bytes; }
  void AddMark(int64_t offset, int64_t position) { m_marks.push_back({offset, position}); }
  void Reset() {
    m_marks.clear();
    m_used = 0;
  }

  uint8_t* Data() const { return m_data; }
  uint64_t Capacity() const { return m_capacity; }
  uint64_t Used() const { return m_used; }
  uint32_t BufferId() const { return m_bufferId; }
  uint32_t Frequency() const { return m_frequency; }
  int32_t Format() const { return m_format; }
  const std::vector<PositionMark>& Marks() const { return m_marks; }

 private:
  uint8_t* m_data;
  uint64_t m_capacity;
  uint64_t m_used = 0;
  std::vector<PositionMark> m_marks;
  uint32_t m_bufferId;
  uint32_t m_frequency = 0;
  int32_t m_format = -1;
};

struct StreamInfo {
  double duration = -1.0;  // seconds; -1 until known
  int32_t frequency = 0;
  int32_t channels = 0;
};

enum StreamState : int32_t {
  kStreamClosed = 0,
  kStreamOpening = 1,
  kStreamOpen = 2,
  kStreamFinished = 3,  // the end of the data was reached
  kStreamFailed = 4,
};

class CompressedAudioStream {
 public:
  virtual ~CompressedAudioStream() = default;
  virtual void Open() = 0;
  virtual void Close() = 0;
  virtual void Fail(const char* message) = 0;
  virtual void Decode(StreamItem* item) = 0;
  virtual void Seek(double seconds) = 0;

  int32_t State() const { return m_state; }
  bool IsOpen() const { return m_state == kStreamOpen || m_state == kStreamFinished; }
  bool InLoopRegion() const { return m_loopStart <= m_position && m_position < m_loopEnd; }
  void SetLoopStart(double seconds);
  void SetLoopEnd(double seconds);
  void SetLoopFlag(bool loop);
  // A finished stream whose position is back inside the playable range decodes again.
  void Revive();

  const StreamInfo& Info() const { return m_info; }
  const std::string& ErrorText() const { return m_error; }
  int64_t Position() const { return m_position; }
  int64_t TotalFrames() const { return m_totalFrames; }
  int64_t LoopStart() const { return m_loopStart; }
  int64_t LoopEnd() const { return m_loopEnd; }

 protected:
  // Frames from seconds, truncated; NaN is 0 and huge values saturate.
  int64_t FramesAt(double seconds) const;

  int64_t m_sourceSize = 0;
  int64_t m_totalFrames = 0;
  int64_t m_readOffset = 0;
  int64_t m_position = 0;
  int64_t m_loopStart = 0;
  int64_t m_loopEnd = 0;
  uint8_t m_loop = 0;
  StreamInfo m_info;
  int32_t m_state = kStreamClosed;
  std::string m_error;
};

class VorbisStream : public CompressedAudioStream {
 public:
  void Close() override;
  void Fail(const char* message) override;
  void Decode(StreamItem* item) override;
  void Seek(double seconds) override;

 protected:
  // Reads the decoder's figures into the stream; false after failing it.
  bool ReadInfo();
  OggVorbis_File m_file{};
};

class VorbisMemoryStream : public VorbisStream {
 public:
  VorbisMemoryStream(const void* data, uint64_t size) : m_data(static_cast<const uint8_t*>(data)), m_dataSize(int64_t(size)) {
    m_sourceSize = int64_t(size);
  }
  ~VorbisMemoryStream() override { Close(); }
  void Open() override;

 private:
  static size_t Read(void* destination, size_t size, size_t count, void* self);
  static int SeekTo(void* self, ogg_int64_t offset, int origin);
  static int CloseSource(void*) { return 0; }
  static long Tell(void* self);
  const uint8_t* m_data;
  // The callbacks read within this, not within the source size, which holds
  // the decoder's encoded length once the stream is open.
  int64_t m_dataSize;
};

class VorbisFileStream : public VorbisStream {
 public:
  explicit VorbisFileStream(std::string path) : m_path(std::move(path)) {}
  ~VorbisFileStream() override { Close(); }
  void Open() override;

 private:
  static void* Opened(FILE* file, void* self);
  static void* OpenFailed(void* self);
  std::string m_path;
};

// The header of a WAV file and where its samples lie.
struct WavReader {
  uint16_t formatTag = 0;
  uint16_t channels = 0;
  uint32_t sampleRate = 0;
  uint32_t byteRate = 0;
  uint16_t blockAlign = 0;
  uint16_t bitsPerSample = 0;
  uint32_t dataSize = 0;    // whole frames that the file holds
  uint32_t dataOffset = 0;  // file position of the first sample byte
  FILE* file = nullptr;
  std::string error;
};
// Reads the header through the file hooks; an error text on failure.
void WavReadHeader(FILE* file, WavReader* reader);

class WavFileStream : public CompressedAudioStream {
 public:
  explicit WavFileStream(std::string path) : m_path(std::move(path)) {}
  ~WavFileStream() override { Close(); }
  void Open() override;
  void Close() override;
  void Fail(const char* message) override;
  void Decode(StreamItem* item) override;
  void Seek(double seconds) override;

 private:
  static void* Opened(FILE* file, void* self);
  static void* OpenFailed(void* self);
  std::string m_path;
  WavReader m_wav;
};

// The decoder's error text for its result code.
const char* VorbisErrorText(int code);
// Decodes a whole Vorbis image into a new item whose data comes from the
// allocator hook (the caller frees both); null on failure.
StreamItem* DecodeMemoryStreamToItem(const void* data, uint64_t size);
bool VorbisMemoryGetInfo(const void* data, uint64_t size, StreamInfo* info);
bool VorbisFileGetInfo(const char* path, StreamInfo* info);
bool WavFileGetInfo(const char* path, StreamInfo* info);
// A device buffer over the samples of a complete WAV image (not copied), or 0.
uint32_t CreateBufferFromWavMemory(const void* data, uint64_t size);
