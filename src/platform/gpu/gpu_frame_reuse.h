// Frame reuse of the software device: a running fingerprint of the commands
// recorded since the last present, the textures they touch, and the decision
// whether executing them would change any texel.
//
// The reasoning: the previous frame ran commands P over starting texels S and
// left P(S) in place. If nothing else wrote a texture since, and this frame's
// commands Q equal P and start from texels equal to S, then Q's result is
// P(S), which is what the textures already hold, so Q need not run. Texels are
// compared through 64-bit content fingerprints, cached per texture version so
// a steady frame costs no hashing of pixels.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class GpuTexture;

// A 64-bit fingerprint of bytes (not cryptographic).
uint64_t Gpu_HashBytes(const void* data, size_t size, uint64_t seed);

class GpuFrameReuse {
 public:
  // Folds a value of the command being recorded into the frame's fingerprint.
  void Add(uint64_t value);
  void AddBytes(const void* data, size_t size);
  // A texture a recorded command reads or writes (kept alive until the
  // decision; the order of first use is part of the frame).
  void Touch(const std::shared_ptr<GpuTexture>& t);

  // Something wrote textures outside the recorded commands: the next frame
  // cannot be compared with the previous one.
  void Forget();

  // At the present: true when the recorded commands would leave every touched
  // texture as it is. Ends the frame's recording either way.
  bool FrameRepeats();

 private:
  struct Start {
    uint64_t serial = 0, version = 0, content = 0;
  };
  uint64_t m_commands = 0;
  std::vector<std::shared_ptr<GpuTexture>> m_touched;
  // The previous frame: its command fingerprint and, once the commands
  // repeated, the content of every texture it touched at its start.
  bool m_havePrevious = false;
  bool m_previousHasContent = false;
  uint64_t m_previousCommands = 0;
  std::vector<Start> m_previousStarts;
};
