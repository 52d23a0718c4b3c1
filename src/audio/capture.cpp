// Capture ring, conversion, device and back-ends.
#include "audio/capture.h"

#include <algorithm>
#include <cstring>

#include "platform/audio_device/sdl_capture.h"

// ---- Ring ------------------------------------------------------------------------

CaptureRing::CaptureRing(uint64_t capacity) : m_capacity(capacity < 2 ? 2 : capacity) {
  // The minimum of 2 keeps the modulo in the position arithmetic from dividing by zero.
  m_data = static_cast<uint8_t*>(QZAL_Allocator().allocate(size_t(m_capacity)));
}

CaptureRing::~CaptureRing() { QZAL_Allocator().free(m_data); }

// Adding the capacity first keeps the unsigned subtraction from going below zero once the writer
// has wrapped. With capacity 10, read 8 and write 2 this gives (10 + 2 - 8) % 10 = 4 used, and
// FreeLocked gives (10 + 8 - 2 - 1) % 10 = 5; the tenth byte tells full from empty, since equal
// positions mean empty.
uint32_t CaptureRing::UsedLocked() const { return uint32_t((m_capacity + uint64_t(m_write) - uint64_t(m_read)) % m_capacity); }
uint32_t CaptureRing::FreeLocked() const {
  return uint32_t((m_capacity + uint64_t(m_read) - uint64_t(m_write) - 1) % m_capacity);
}

uint32_t CaptureRing::Used() {
  QZALLockGuard g(m_lock);
  return UsedLocked();
}

uint32_t CaptureRing::Read(void* destination, uint32_t bytes) {
  QZALLockGuard g(m_lock);
  // Clearing the low bit rounds down to whole samples: a request for 7 bytes reads at most 6.
  const uint32_t n = std::min(UsedLocked(), bytes) & ~1u;
  if (n == 0) return 0;
  auto* dst = static_cast<uint8_t*>(destination);
  // The copy is split at the buffer's end. With capacity 10, read position 8 and n = 4, two bytes
  // come from offset 8 and two from offset 0; without a wrap the second copy has length 0.
  const uint32_t first = std::min<uint32_t>(n, uint32_t(m_capacity - uint64_t(m_read)));
  memcpy(dst, m_data + m_read, first);
  memcpy(dst + first, m_data, n - first);
  m_read = int32_t((uint64_t(m_read) + n) % m_capacity);
  return n;
}

uint32_t CaptureRing::Write(const void* source, uint32_t bytes) {
  QZALLockGuard g(m_lock);
  // Takes what fits and leaves unread data alone. An empty 64000-byte ring has 63999 free bytes,
  // so it accepts 63998, or 31999 samples.
  const uint32_t n = std::min(FreeLocked(), bytes) & ~1u;
  if (n == 0) return 0;
  const auto* src = static_cast<const uint8_t*>(source);
  const uint32_t first = std::min<uint32_t>(n, uint32_t(m_capacity - uint64_t(m_write)));
  memcpy(m_data + m_write, src, first);
  memcpy(m_data, src + first, n - first);
  m_write = int32_t((uint64_t(m_write) + n) % m_capacity);
  return n;
}

// ---- Conversion ---------------------------------------------------------------------

CaptureConverter::CaptureConverter(const CaptureFormat& f) : m_format(f) {
  // 16384 stands for one input frame. 48000 Hz gives 49152, exactly 3 frames per output sample;
  // 44100 Hz gives 45158.4, cut to 45158. A frequency of 0 gives step 0, which Convert refuses
  // because its loop would not advance.
  m_step = uint32_t(double(f.frequency) / double(kCaptureRate) * 16384.0);
}

// Relies on Convert having checked the format: `v` has room for two channels, and bits other than
// 16 are read as floats. memcpy avoids any alignment demand on the packet.
int16_t CaptureConverter::Sample(const uint8_t* p, uint32_t frame) const {
  const uint32_t ch = m_format.channels;
  if (m_format.bits == 16) {
    int16_t v[2];
    memcpy(v, p + size_t(frame) * ch * 2, ch * 2);
    // Summed in 32 bits, since two loud samples such as 30000 and 30000 exceed the 16-bit range
    // before halving.
    return ch == 1 ? v[0] : int16_t((int32_t(v[0]) + int32_t(v[1])) / 2);
  }
  float v[2];
  memcpy(v, p + size_t(frame) * ch * 4, ch * 4);
  // Clamped first: a float beyond 1 (or NaN) would convert out of range.
  for (uint32_t c = 0; c < ch; ++c) v[c] = v[c] >= -1.0f ? (v[c] <= 1.0f ? v[c] : 1.0f) : (v[c] == v[c] ? -1.0f : 0.0f);
  return ch == 1 ? int16_t(v[0] * 32767.0f) : int16_t((v[0] * 32767.0f + v[1] * 32767.0f) * 0.5f);
}

bool CaptureConverter::Convert(const uint8_t* packet, uint32_t frames, bool silent, std::vector<int16_t>* out) {
  const CaptureFormat& f = m_format;
  if ((f.channels != 1 && f.channels != 2) || (f.bits != 16 && f.bits != 32) || m_step == 0) {
    QZAL_Log(kQZALLogError, "Unhandled input format : %d channels, %d bits per sample\n", int(f.channels),
             int(f.bits));
    return false;
  }
  frames = std::min(frames, kCapturePacketBytes / (f.channels * f.bits / 8));
  const uint64_t end = uint64_t(frames) << 14;
  // Picks the frame at or before each position, without interpolation. With step 49152 and 4
  // frames, `end` is 65536: positions 0 and 49152 take frames 0 and 3, then 98304 - 65536 leaves
  // 32768, frame 2 of the next packet. Silence advances the position in the same way, so timing is
  // kept.
  for (; m_position < end; m_position += m_step)
    out->push_back(silent ? int16_t(0) : Sample(packet, uint32_t(m_position >> 14)));
  m_position -= end;
  return true;
}

// ---- Device ----------------------------------------------------------------------------

CaptureDevice::CaptureDevice(std::unique_ptr<CaptureBackend> backend, bool threaded)
    : m_backend(std::move(backend)), m_converter(m_backend->Format()), m_threaded(threaded), m_packet(kCapturePacketBytes) {}

CaptureDevice::~CaptureDevice() { CloseCapture(); }

bool CaptureDevice::OpenCapture(uint32_t bufferBytes) {
  // Has to exist before the thread starts, because Drain does nothing without a ring.
  m_ring = std::make_unique<CaptureRing>(uint64_t(bufferBytes) * 2);
  if (m_threaded) QZAL_Threads().create(&m_thread, ThreadMain, this);
  return true;
}

void CaptureDevice::StartCapture() {
  m_capturing.store(1);
  m_backend->Start();
}

void CaptureDevice::StopCapture() {
  // The reverse of the start order: the flag stays set while the back-end stops, so packets
  // drained in that time keep their sound.
  m_backend->Stop();
  m_capturing.store(0);
}

// Also run by the destructor, where the join must finish before the members the thread uses are
// destroyed. A repeated call does nothing, as the flag and the thread pointer are cleared.
void CaptureDevice::CloseCapture() {
  if (m_capturing.load()) StopCapture();
  if (m_thread) QZAL_Threads().join(m_thread);
  m_thread = nullptr;
}

int CaptureDevice::ThreadMain(void* self) {
  auto* d = static_cast<CaptureDevice*>(self);
  while (!QZAL_Threads().stopRequested(d->m_thread)) {
    d->Drain();
    QZAL_Threads().sleep(10);
  }
  return 0;
}

// The packet buffer, converter and converted samples have no lock, so one thread at a time may
// drain; only the ring is shared with the reader.
void CaptureDevice::Drain() {
  if (!m_ring) return;
  const CaptureFormat f = m_backend->Format();
  const uint32_t frameBytes = f.channels * f.bits / 8;
  if (frameBytes == 0) return;
  // Whole frames only, so a packet does not end inside a frame: stereo floats take 8 bytes each,
  // giving 1024 frames.
  const uint32_t want = kCapturePacketBytes / frameBytes * frameBytes;
  // Bounded, so a back-end that never runs dry cannot hold the thread.
  for (int packets = 0; packets < 64; ++packets) {
    const uint32_t got = m_backend->Read(m_packet.data(), want);
    if (got < frameBytes) break;
    m_converted.clear();
    if (m_converter.Convert(m_packet.data(), got / frameBytes, m_capturing.load() == 0, &m_converted))
      m_ring->Write(m_converted.data(), uint32_t(m_converted.size() * 2));  // what does not fit is dropped
  }
}

uint32_t CaptureDevice::CaptureSamples(void* destination, uint32_t samples) {
  if (!m_ring) return 0;
  // Doubled in 64 bits, since 2147483648 samples would wrap to 0 bytes in 32. The limit is the
  // largest even 32-bit value.
  const uint64_t bytes = std::min<uint64_t>(uint64_t(samples) * 2, UINT32_MAX - 1);
  return m_ring->Read(destination, uint32_t(bytes));
}

uint32_t CaptureDevice::AvailableSamples() { return m_ring ? m_ring->Used() / 2 : 0; }

// ---- Back-ends ----------------------------------------------------------------------------

namespace {

class SdlBackend : public CaptureBackend {
 public:
  // Already the target format, so the converter's step is exactly one frame and samples pass
  // through unchanged.
  CaptureFormat Format() const override { return {kCaptureRate, 1, 16}; }
  void Start() override { stream.Start(); }
  void Stop() override { stream.Stop(); }
  uint32_t Read(void* destination, uint32_t bytes) override { return stream.Read(destination, bytes); }
  SdlCaptureStream stream;
};

std::unique_ptr<CaptureBackend> OpenSdl(const std::string& name, std::string* error) {
  auto b = std::make_unique<SdlBackend>();
  if (!b->stream.Open(name, kCaptureRate, error)) return nullptr;
  return b;
}

const CaptureBackendFactory kSdlFactory = {SdlCapture_DeviceNames, OpenSdl, true};
const CaptureBackendFactory* g_factory = &kSdlFactory;
std::vector<std::string> g_lastList;

// The device list is a 1024-byte run of names, each with its zero byte, ended by an empty name.
constexpr size_t kDeviceListBytes = 1024;

}  // namespace

// Keeps the pointer, not a copy, so the factory must outlive its use here.
void Capture_SetBackendFactory(const CaptureBackendFactory* factory) { g_factory = factory ? factory : &kSdlFactory; }

std::vector<std::string> CaptureDeviceList() {
  std::vector<std::string> names = g_factory->list();
  size_t used = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    // One byte is for the name's own zero, the other for the empty name ending the list: a lone
    // name of 1022 characters just fits. The first name that does not fit ends the list, even if a
    // later one is shorter.
    if (used + names[i].size() + 1 + 1 > kDeviceListBytes) {
      QZAL_Log(kQZALLogError, "out of space for device string %d\n", int(i));
      names.resize(i);
      break;
    }
    used += names[i].size() + 1;
  }
  // Saved after the cut, so a name dropped for space cannot be opened either.
  g_lastList = names;
  return names;
}

std::unique_ptr<CaptureDevice> CaptureOpenDevice(const std::string& name) {
  // Until CaptureDeviceList has run, the saved list is empty and every name is refused.
  if (std::find(g_lastList.begin(), g_lastList.end(), name) == g_lastList.end()) {
    QZAL_Log(kQZALLogError, "could not find device %s\n", name.c_str());
    return nullptr;
  }
  std::string error;
  std::unique_ptr<CaptureBackend> backend = g_factory->open(name, &error);
  if (!backend) {
    QZAL_Log(kQZALLogError, "Unable to open capture device: %s\n", error.c_str());
    return nullptr;
  }
  auto device = std::make_unique<CaptureDevice>(std::move(backend), g_factory->threaded);
  // 16 kHz mono 16-bit: 32000 bytes are one second, the ring two.
  device->OpenCapture(32000);
  return device;
}
