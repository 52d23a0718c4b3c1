// `AudioBuffer`: the interleaved 32-bit float work buffer that the mixer, the
// buses and the effects exchange frames through. Storage comes from the
// allocator hook and only grows; every Resize clears the current shape.
#pragma once

class AudioBuffer {
 public:
  AudioBuffer() = default;
  virtual ~AudioBuffer();
  AudioBuffer(const AudioBuffer&) = delete;
  AudioBuffer& operator=(const AudioBuffer&) = delete;

  // Shapes to max(channels, 1) x max(frames, 1) and zeroes that many floats;
  // reallocates only when a dimension exceeds the capacity.
  virtual void Resize(int channels, int frames);
  float GetSample(int channel, int frame) const;  // 0 outside the shape
  void SetSample(int channel, int frame, float value);
  float* Data() { return m_data; }
  const float* Data() const { return m_data; }
  int Channels() const { return m_channels; }
  int Frames() const { return m_frames; }
  int CapacityChannels() const { return m_capacityChannels; }
  int CapacityFrames() const { return m_capacityFrames; }

 private:
  float* m_data = nullptr;
  int m_capacityChannels = 0;
  int m_capacityFrames = 0;
  int m_channels = 0;
  int m_frames = 0;
};
