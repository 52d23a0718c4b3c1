// Clips for the video tests, made at test time by the ffmpeg command: frames
// of one flat colour each, the colour telling the frame's index, and a sine
// tone for the sound.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace videotest {

constexpr int kFps = 10;

struct Rgb {
  int r, g, b;
};
// The colour of frame i; each channel stays well inside the video range, so
// the encoders keep it within a few steps.
inline Rgb FrameColour(int i) {
  const int k = i % 10;
  return Rgb{20 + k * 22, 220 - k * 18, 40 + k * 19};
}

// Runs a program with an argument vector; its exit code (-1 when it did not run).
inline int Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A folder of clips that goes with the object.
class Clips {
 public:
  Clips() {
    char pattern[] = "/tmp/vdk_video_test.XXXXXX";
    root = mkdtemp(pattern);
  }
  ~Clips() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  Clips(const Clips&) = delete;
  Clips& operator=(const Clips&) = delete;

  // Raw RGB frames first..first+count-1 of the size.
  std::string RawFrames(int width, int height, int first, int count) {
    const std::string path = root + "/raw_" + std::to_string(width) + "_" + std::to_string(first) + ".rgb";
    std::ofstream out(path, std::ios::binary);
    for (int i = first; i < first + count; ++i) {
      const Rgb c = FrameColour(i);
      for (int p = 0; p < width * height; ++p) {
        out.put(static_cast<char>(c.r)).put(static_cast<char>(c.g)).put(static_cast<char>(c.b));
      }
    }
    return path;
  }

  // A clip of `frames` frames at 10 per second. videoCodec/audioCodec are
  // ffmpeg encoder names; audio "" makes a clip without sound. The tone is a
  // sine of toneHz at audioRate with `channels` channels.
  std::string Make(const std::string& name, const std::string& videoCodec, const std::string& audioCodec,
                   int frames = 10, int width = 64, int height = 48, int audioRate = 44100, int channels = 1,
                   int toneHz = 440) {
    const std::string out = root + "/" + name;
    std::vector<std::string> args = {"ffmpeg", "-y", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgb24",
                                     "-s", std::to_string(width) + "x" + std::to_string(height), "-r",
                                     std::to_string(kFps), "-i", RawFrames(width, height, 0, frames)};
    if (!audioCodec.empty()) {
      args.insert(args.end(), {"-f", "lavfi", "-i",
                               "sine=frequency=" + std::to_string(toneHz) + ":sample_rate=" +
                                   std::to_string(audioRate) + ":duration=" + std::to_string(frames / kFps)});
    }
    args.insert(args.end(), {"-c:v", videoCodec, "-pix_fmt", "yuv420p", "-g", "5"});
    if (videoCodec == "libvpx" || videoCodec == "libtheora") args.insert(args.end(), {"-b:v", "2M"});
    if (!audioCodec.empty()) {
      args.insert(args.end(), {"-c:a", audioCodec, "-ac", std::to_string(channels), "-ar", std::to_string(audioRate)});
    }
    if (name.ends_with(".mp4")) args.insert(args.end(), {"-movflags", "+faststart"});
    args.push_back(out);
    return Run(args) == 0 ? out : "";
  }

  std::string root;
};

}  // namespace videotest
