// AudioBuffer storage through the library allocator.
#include "audio/audio_buffer.h"

#include <cstring>

#include "audio/qzal_hooks.h"

// Keeps interleaved samples in one block from the library allocator, taken by Resize and given
// back here, and checks sample access against the current shape.
AudioBuffer::~AudioBuffer() {
  if (m_data) QZAL_Allocator().free(m_data);
}

void AudioBuffer::Resize(int channels, int frames) {
  int c = channels > 1 ? channels : 1;
  int f = frames > 1 ? frames : 1;
  // Capacity is kept per dimension: going from 2 x 512 to 1 x 1024 reallocates, though both need
  // 1024 floats.
  if (m_capacityChannels < c || m_capacityFrames < f) {
    if (m_data) QZAL_Allocator().free(m_data);
    m_data = static_cast<float*>(QZAL_Allocator().allocate(sizeof(float) * size_t(c) * size_t(f)));
    m_capacityChannels = c;
    m_capacityFrames = f;
  }
  m_channels = c;
  m_frames = f;
  memset(m_data, 0, sizeof(float) * size_t(c) * size_t(f));
}

float AudioBuffer::GetSample(int channel, int frame) const {
  if (channel < 0 || frame < 0 || channel >= m_channels || frame >= m_frames) return 0.0f;
  // Stereo channel 1 of frame 3 is at 1 + 3 * 2 = 7.
  return m_data[channel + frame * m_channels];
}

void AudioBuffer::SetSample(int channel, int frame, float value) {
  if (channel < 0 || frame < 0 || channel >= m_channels || frame >= m_frames) return;
  m_data[channel + frame * m_channels] = value;
}
