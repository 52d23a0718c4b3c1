// Shared by the shader, light and filter tests: a data file whose SHDR chunk
// holds native test programs registered by name (a "tint" program that draws
// its colour uniform, an "invert" program that inverts what it samples), a
// shader the device cannot run, a shader that failed to build and an empty
// slot; a headless device; and readers of uniform values as the shader holds
// them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/present.h"
#include "gfx/shader.h"
#include "gfx/texture_table.h"
#include "packer/data_file.h"
#include "packer/shader_chunk.h"
#include "platform/gpu/gpu_builtin_shaders.h"
#include "support/capture_console.h"

namespace shaderfixture {

// Shader ids in the fixture's chunk.
constexpr int32_t kTint = 0, kInvert = 1, kForeign = 2, kBroken = 3, kEmpty = 4;

inline float PixelFloat(const GpuShaderContext& ctx, int i) {
  const uint8_t* p = ctx.psConstants[0];
  if (!p || size_t(i + 1) * 4 > ctx.psConstantSize[0]) return 0.0f;
  float f;
  std::memcpy(&f, p + 4 * i, 4);
  return f;
}

// Draws the "colour" uniform (pixel buffer 0, floats 0..3).
inline bool TintPixel(const float*, const GpuShaderContext& ctx, float out[4]) {
  for (int i = 0; i < 4; i++) out[i] = PixelFloat(ctx, i);
  return true;
}

// Inverts the colour of stage 0 at the texture coordinate, keeping alpha.
inline bool InvertPixel(const float* var, const GpuShaderContext& ctx, float out[4]) {
  float t[4];
  ctx.Sample(0, var[kGpuVaryingTexcoord], var[kGpuVaryingTexcoord + 1], t);
  for (int i = 0; i < 3; i++) out[i] = t[3] - t[i];  // premultiplied-safe inversion
  out[3] = t[3];
  return true;
}

inline const GpuShaderProgram& Program(GpuPixelFn fn, const char* name) {
  static std::vector<std::unique_ptr<GpuShaderProgram>> keep;
  auto p = std::make_unique<GpuShaderProgram>();
  p->name = name;
  p->pixel = fn;
  p->varyings = kGpuBuiltinVaryings;
  p->lodVarying = kGpuVaryingTexcoord;
  keep.push_back(std::move(p));
  return *keep.back();
}

inline packer::ShaderStage VertexStage() {
  packer::ShaderStage s;
  s.buffers = {{"Matrices", 0, 320}};
  s.uniforms = {{"vd_Matrices", 0, 0, 320, 5, 4, 4, 5}};
  s.inputs = {{"POSITION", 0}, {"COLOR", 0}, {"TEXCOORD", 0}};
  s.bytecode = {0x44, 0x58, 0x42, 0x43};
  return s;
}

// Pixel buffer 0 (slot 0, 256 bytes): colour float4 at 0, level int at 16,
// list float[4] at 32 (one register each), mat float4x4 at 96, and the
// built-in light and fog uniforms after them.
inline packer::ShaderStage PixelStage() {
  packer::ShaderStage s;
  s.buffers = {{"Values", 0, 512}};
  s.uniforms = {{"_colour", 0, 0, 16, 1, 4, 1, 0},
                {"_level", 0, 16, 4, 0, 1, 1, 0},
                {"_list", 0, 32, 52, 0, 1, 1, 4},
                {"_mat", 0, 96, 64, 5, 4, 4, 0},
                {"_vd_AmbientColour", 0, 160, 16, 1, 4, 1, 0},
                {"_vd_LightingEnabled", 0, 176, 4, 0, 1, 1, 0},
                {"_vd_RcpFogRange", 0, 180, 4, 0, 1, 1, 0},
                {"_vd_Lights_Direction", 0, 192, 128, 1, 4, 1, 8},
                {"_vd_Lights_PosRange", 0, 320, 128, 1, 4, 1, 8}};
  s.samplers = {{"sampler__vd_BaseTexture", 0}, {"sampler__extra", 1}};
  s.bytecode = {0x44, 0x58, 0x42, 0x43};
  return s;
}

inline std::vector<uint8_t> BuildFile() {
  packer::DataFile file;
  packer::ShaderEntry tint{"fx_tint_shader", 1, VertexStage(), PixelStage(), {}};
  packer::ShaderEntry invert{"fx_invert_shader", 1, VertexStage(), PixelStage(), {}};
  packer::ShaderEntry foreign{"fx_waves_shader", 1, VertexStage(), PixelStage(), {}};
  packer::ShaderStage broken;
  broken.error = "error X3000: syntax error";
  packer::ShaderEntry failed{"sh_broken", 1, broken, std::nullopt, {}};
  EXPECT_TRUE(packer::AddShaderChunk(file, {tint, invert, foreign, failed, std::nullopt}));
  EXPECT_TRUE(file.AddChunk("STRG"));
  packer::PackResult r = file.Build();
  EXPECT_TRUE(r.Ok()) << r.error;
  return r.image;
}

inline uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline size_t FindChunk(const std::vector<uint8_t>& file, const char* tag, uint32_t* size) {
  size_t at = 8;
  while (at + 8 <= file.size()) {
    uint32_t n = Le32(&file[at + 4]);
    if (std::memcmp(&file[at], tag, 4) == 0) {
      *size = n;
      return at + 8;
    }
    at += 8 + n;
  }
  return 0;
}

// Registers the programs, loads the chunk and starts a w x h headless device.
class ShaderRig {
 public:
  void Start(int w, int h) {
    savedDebug = g_pDebugConsole;
    savedRelease = g_pReleaseConsole;
    g_pDebugConsole = &debug;
    g_pReleaseConsole = &release;
    GR_D3D_SetPresentSink(&sink);
    GR_D3D_DisplayBlock() = RunnerDisplayBlock{w, h};
    GR_D3D_SetFrameRateLimit(false, 60);
    // The test programs are native code: only the software device runs them.
    GR_D3D_SetDeviceChoice(GpuDeviceChoice::Software);
    ASSERT_TRUE(GR_D3D_Init(nullptr, w, h, 0));
    Shader_RegisterStandIn("fx_tint_shader", &Program(TintPixel, "test tint"));
    Shader_RegisterStandIn("fx_invert_shader", &Program(InvertPixel, "test invert"));
    file = BuildFile();
    uint32_t size = 0;
    size_t body = FindChunk(file, "SHDR", &size);
    ASSERT_NE(body, 0u);
    Shader_LoadChunk(file.data(), file.size(), file.data() + body, size);
  }
  void Stop() {
    Shader_Reset();
    Shader_UnregisterStandIn("fx_tint_shader");
    Shader_UnregisterStandIn("fx_invert_shader");
    GR_Texture_FreeAll();
    GR_D3D_Shutdown();
    GR_D3D_SetDeviceChoice(GpuDeviceChoice::Auto);
    GR_D3D_SetPresentSink(nullptr);
    g_pDebugConsole = savedDebug;
    g_pReleaseConsole = savedRelease;
  }
  // n floats (or ints) of uniform `name` of shader id as the CPU copy holds them.
  static std::vector<float> Floats(int32_t id, const char* name, int n) {
    ShaderRecord* r = Shader_Get(id);
    DeviceShader* d = Shader_Device(r);
    int32_t h = Shader_GetUniformHandle(r, name);
    std::vector<float> out(size_t(n), -999.0f);
    if (!d || h < 0) return out;
    const DeviceShaderUniform& u = d->uniforms[size_t(h)];
    std::memcpy(out.data(), d->buffers[size_t(u.buffer)].cpu.data() + u.offset, size_t(n) * 4);
    return out;
  }
  static std::vector<int32_t> Ints(int32_t id, const char* name, int n) {
    std::vector<float> f = Floats(id, name, n);
    std::vector<int32_t> out(f.size());
    std::memcpy(out.data(), f.data(), f.size() * 4);
    return out;
  }

  std::vector<uint8_t> file;
  GpuHeadlessSink sink{""};
  CaptureConsole debug, release;
  tagIConsole* savedDebug = nullptr;
  tagIConsole* savedRelease = nullptr;
};

}  // namespace shaderfixture
