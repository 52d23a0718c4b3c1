// Audio capture: the ring buffer that holds captured 16 kHz mono 16-bit
// samples, the conversion of captured packets to that format, and the
// capture device whose thread drains its back-end (SDL's capture queue, or a
// test's fake) every 10 ms into the ring. The main thread reads the ring.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/qzal_hooks.h"

// Byte ring; one byte always stays empty. Transfers move whole 16-bit
// samples, so a sample is never split by a full or nearly empty ring.
class CaptureRing {
 public:
  explicit CaptureRing(uint64_t capacity);
  ~CaptureRing();
  CaptureRing(const CaptureRing&) = delete;
  CaptureRing& operator=(const CaptureRing&) = delete;
  uint32_t Used();
  uint32_t Read(void* destination, uint32_t bytes);
  uint32_t Write(const void* source, uint32_t bytes);

 private:
  uint32_t UsedLocked() const;
  uint32_t FreeLocked() const;
  QZALMutex m_lock;
  uint8_t* m_data;
  uint64_t m_capacity;
  int32_t m_read = 0;
  int32_t m_write = 0;
};

struct CaptureFormat {
  uint32_t frequency = 16000;
  uint32_t channels = 1;
  uint32_t bits = 16;  // 16: signed integers; 32: floats
};

// The rate every capture is converted to.
constexpr uint32_t kCaptureRate = 16000;
// Raw bytes taken from the back-end per packet.
constexpr uint32_t kCapturePacketBytes = 8192;

// Converts packets of one format to 16 kHz mono signed 16-bit. The resampling
// position carries from packet to packet, so no sample is lost at their seams.
class CaptureConverter {
 public:
  explicit CaptureConverter(const CaptureFormat& format);
  // Appends the samples of `frames` frames (silence when `silent`); a packet
  // beyond the packet buffer is cut to it. False for a format with no conversion.
  bool Convert(const uint8_t* packet, uint32_t frames, bool silent, std::vector<int16_t>* out);
  uint32_t Step() const { return m_step; }

 private:
  int16_t Sample(const uint8_t* packet, uint32_t frame) const;
  CaptureFormat m_format;
  uint32_t m_step;       // input frames per output sample, 14 fraction bits
  uint64_t m_position = 0;  // of the next output sample, from the packet's start
};

// Where captured bytes come from.
class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  virtual CaptureFormat Format() const = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual uint32_t Read(void* destination, uint32_t bytes) = 0;
};

class CaptureDevice {
 public:
  // `threaded`: a thread drains the back-end every 10 ms; otherwise the owner calls Drain.
  CaptureDevice(std::unique_ptr<CaptureBackend> backend, bool threaded);
  ~CaptureDevice();
  CaptureDevice(const CaptureDevice&) = delete;
  CaptureDevice& operator=(const CaptureDevice&) = delete;

  // The ring holds twice `bufferBytes`; the thread starts draining.
  bool OpenCapture(uint32_t bufferBytes);
  void CloseCapture();
  // The back-end delivers from the start of capture on, so the first samples
  // are never turned into silence by a start that comes a moment after the open.
  void StartCapture();
  void StopCapture();
  // Bytes read into `destination` (two per sample).
  uint32_t CaptureSamples(void* destination, uint32_t samples);
  uint32_t AvailableSamples();
  // One pass of the capture thread: every waiting packet into the ring
  // (silence while not capturing).
  void Drain();

 private:
  static int ThreadMain(void* self);
  std::unique_ptr<CaptureBackend> m_backend;
  std::unique_ptr<CaptureRing> m_ring;
  CaptureConverter m_converter;
  bool m_threaded;
  void* m_thread = nullptr;
  std::atomic<uint8_t> m_capturing{0};
  std::vector<uint8_t> m_packet;
  std::vector<int16_t> m_converted;
};

// Device names and back-ends; the default is SDL.
struct CaptureBackendFactory {
  std::vector<std::string> (*list)();
  std::unique_ptr<CaptureBackend> (*open)(const std::string& name, std::string* error);
  bool threaded;
};
void Capture_SetBackendFactory(const CaptureBackendFactory* factory);  // null restores SDL
// The names that fit the 1024-byte device list, in the back-end's order.
std::vector<std::string> CaptureDeviceList();
// A device opened by a name of the last list, or null (logged).
std::unique_ptr<CaptureDevice> CaptureOpenDevice(const std::string& name);
