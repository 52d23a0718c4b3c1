// The video decoder: one local media file decoded by the system's media
// libraries into RGBA frames and signed 16-bit PCM. A decoder thread keeps a
// few frames ahead of the player; the player (main thread) takes frames in
// order, takes the audio decoded with them, and asks for seeks, which the
// thread serves by seeking to the key frame before the target and decoding
// forward to it.
//
// Media files are outside input: a file the libraries cannot make sense of is
// refused at open (with a reason), damaged packets are skipped, and frame
// sizes are bounded, so no file makes the decoder crash or take unbounded
// memory. Only the file protocol is ever used, whatever the name says.
//
// Times are in 100-nanosecond units, counted from the start of the media.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace video {

// Frames decoded ahead of the one shown: enough to hide a slow frame, few
// enough that a 1080p clip holds well under 50 MB of them.
constexpr size_t kFramesAhead = 4;
// Largest frame side accepted (bigger frames are refused as damaged data).
constexpr int kMaxFrameSide = 8192;
// What the audio of a video is converted to: rates outside this range are
// resampled into it, and more than two channels are mixed down to stereo.
constexpr int kMinAudioRate = 8000;
constexpr int kMaxAudioRate = 48000;

struct StreamInfo {
  int width = 0, height = 0;   // first frame's size
  int64_t duration = 0;        // 0 when unknown
  bool seekable = false;
  bool hasAudio = false;
  int audioRate = 0;           // output rate of the PCM
  int audioChannels = 0;       // 1 or 2
};

struct Frame {
  std::vector<uint8_t> rgba;  // width * height * 4 bytes, rows without gaps
  int width = 0, height = 0;
  int64_t start = 0;          // presentation time
  int64_t end = 0;            // start + duration
};

struct Media;  // the libraries' state, owned by the decoder thread

class Decoder {
 public:
  // Opens a file; null with *error set when it cannot be played.
  static std::unique_ptr<Decoder> Open(const std::string& path, std::string* error);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  const StreamInfo& Info() const { return m_info; }

  // The next frame in order. Waits while the thread is still decoding it;
  // false at the end of the media (or when the thread gave up on the file).
  bool NextFrame(Frame* out);
  // Gives a taken frame's pixels back for a later frame, so that neither
  // thread pays for fresh pages on every frame.
  void Recycle(std::vector<uint8_t>&& pixels);
  // Moves the PCM decoded so far (interleaved s16) to the end of *out.
  void TakeAudio(std::vector<uint8_t>* out);
  // Drops what was decoded ahead and restarts decoding at the target: frames
  // and audio that end before it are skipped.
  void Seek(int64_t target);

 private:
  Decoder() = default;
  void Run();
  // One step of the thread; false when the media has ended.
  bool DecodeStep(uint64_t generation);

  StreamInfo m_info;
  std::unique_ptr<Media> m_media;

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Frame> m_frames;     // decoded, not taken yet
  std::vector<uint8_t> m_audio;   // decoded PCM, not taken yet
  std::vector<std::vector<uint8_t>> m_spare;  // pixel blocks to reuse
  bool m_ended = false;           // the thread reached the end of the media
  bool m_stop = false;
  bool m_seekPending = false;
  int64_t m_seekTarget = 0;
  uint64_t m_generation = 0;      // moves on with each seek; stale output is dropped
  std::thread m_thread;
};

}  // namespace video
