// Shaders from a packer-built SHDR chunk: lookup, the failure path of shaders
// the device cannot run, uniform packing, the distance-field stand-ins
// drawing through the whole path, and damaged chunks.
#include "gfx/shader.h"

#include <gtest/gtest.h>

#include <cstring>

#include "gfx/clear.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/present.h"
#include "gfx/readback.h"
#include "gfx/render_state.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "packer/data_file.h"
#include "packer/shader_chunk.h"
#include "support/capture_console.h"
#include "support/test_values.h"

namespace {

// Each byte is widened to unsigned before the shift, because a top byte of 0x80 or more shifted as
// int would reach the sign bit. Bytes 10 02 00 00 (hex) give 0x210, or 528.
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

packer::ShaderStage VertexStage() {
  packer::ShaderStage s;
  // Uniforms refer to a buffer by its position in this list, so "Extra" is buffer 1 below although
  // its slot is 2. Its 96 bytes end exactly where the matrix at offset 32 does (32 + 64).
  s.buffers = {{"Matrices", 0, 320}, {"Extra", 2, 96}};
  s.uniforms = {{"vd_Matrices", 0, 0, 320, 5, 4, 4, 5},
                {"_pairs", 1, 0, 24, 1, 2, 1, 2},   // float2[2]: registers 0 and 1, 24 bytes used
                {"_single", 1, 32, 64, 5, 4, 4, 0}};  // one 4x4 matrix
  s.inputs = {{"POSITION", 0}, {"COLOR", 0}, {"TEXCOORD", 0}};
  s.bytecode = {0x44, 0x58, 0x42, 0x43};
  return s;
}

packer::ShaderStage PixelStage() {
  packer::ShaderStage s;
  s.buffers = {{"Sdf", 0, 16}};
  s.uniforms = {{"_vd_SDF_Dist_UV", 0, 0, 8, 1, 2, 1, 0}};
  s.samplers = {{"sampler__vd_BaseTexture", 0}};
  s.bytecode = {0x44, 0x58, 0x42, 0x43};
  return s;
}

// The order of the entries fixes the shader ids the tests use: 0 draws, 1 and 2 fail, 3 is an
// empty slot.
std::vector<uint8_t> BuildFile() {
  packer::DataFile file;
  packer::ShaderEntry sdf{"__qz_sdf_shader", 1, VertexStage(), PixelStage(), {"in_Position"}};
  // Same stages as shader 0, so only the name can explain why one runs on the device and the other
  // does not.
  packer::ShaderEntry other{"sh_waves", 1, VertexStage(), PixelStage(), {}};
  packer::ShaderStage broken;
  broken.error = "error X3000: syntax error";
  packer::ShaderEntry failed{"sh_broken", 1, broken, std::nullopt, {}};
  EXPECT_TRUE(packer::AddShaderChunk(file, {sdf, other, failed, std::nullopt}));
  EXPECT_TRUE(file.AddChunk("STRG"));
  packer::PackResult r = file.Build();
  EXPECT_TRUE(r.Ok()) << r.error;
  return r.image;
}

// Walks the chunks after the 8-byte file header; each is a 4-byte tag, a 4-byte size and the body.
// A 20-byte chunk at 8 puts the next one at 36. Returns the offset of the body, which is at least
// 16, so 0 can mean "not found".
size_t FindChunk(const std::vector<uint8_t>& file, const char* tag, uint32_t* size) {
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

class ShaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The consoles are saved before anything that can fail: a failed ASSERT here skips the test
    // body, but TearDown still runs and restores them.
    savedDebug = g_pDebugConsole;
    savedRelease = g_pReleaseConsole;
    g_pDebugConsole = &debug;
    g_pReleaseConsole = &release;
    GR_D3D_SetPresentSink(&sink);
    GR_D3D_DisplayBlock() = RunnerDisplayBlock{4, 1};
    GR_D3D_SetFrameRateLimit(false, 60);
    ASSERT_TRUE(GR_D3D_Init(nullptr, 4, 1, 0));
    file = BuildFile();
    uint32_t size = 0;
    size_t body = FindChunk(file, "SHDR", &size);
    ASSERT_NE(body, 0u);
    Shader_LoadChunk(file.data(), file.size(), file.data() + body, size);
  }
  void TearDown() override {
    // Shaders and textures are released while the device still exists. The consoles are restored
    // last, so that messages during shutdown still reach the captures and no global is left
    // pointing into a destroyed fixture.
    Shader_Reset();
    GR_Texture_FreeAll();
    GR_D3D_Shutdown();
    GR_D3D_SetPresentSink(nullptr);
    g_pDebugConsole = savedDebug;
    g_pReleaseConsole = savedRelease;
  }
  std::vector<uint8_t> file;
  GpuHeadlessSink sink{""};
  CaptureConsole debug, release;
  tagIConsole* savedDebug = nullptr;
  tagIConsole* savedRelease = nullptr;
};

}  // namespace

TEST_F(ShaderTest, TableNamesAndLookups) {
  // The empty slot counts towards the total, although Shader_Exists denies it below.
  EXPECT_EQ(Shader_Count(), 4);
  EXPECT_EQ(Shader_FindByName("sh_waves"), 1);
  EXPECT_EQ(Shader_FindByName("SH_WAVES"), -1);
  EXPECT_STREQ(Shader_GetName(3), "<undefined>");
  EXPECT_FALSE(Shader_Exists(3));
  ShaderRecord* sdf = Shader_Get(0);
  ASSERT_NE(sdf, nullptr);
  EXPECT_FALSE(sdf->hasError);
  EXPECT_GE(Shader_GetUniformHandle(sdf, "vd_SDF_Dist_UV"), 0);  // compiled with a leading underscore
  EXPECT_EQ(Shader_GetUniformHandle(sdf, "nothing"), -1);
  EXPECT_EQ(Shader_GetSamplerSlot(sdf, "vd_BaseTexture"), 0);
  EXPECT_EQ(sdf->builtin[BU_Matrices], Shader_GetUniformHandle(sdf, "vd_Matrices"));
  // Neither stage declares a fog uniform, so its entry stays at -1.
  EXPECT_EQ(sdf->builtin[BU_FogStart], -1);
}

TEST_F(ShaderTest, ShadersTheDeviceCannotRunTakeTheFailurePath) {
  ShaderRecord* waves = Shader_Get(1);
  EXPECT_TRUE(waves->hasError);
  EXPECT_EQ(waves->error, "Vertex shader not compatible with this device");
  ShaderRecord* broken = Shader_Get(2);
  EXPECT_EQ(broken->error, "error X3000: syntax error");
  EXPECT_FALSE(broken->errorIsPixel);
  // Capturing starts after the load, so the two messages come from selecting the shaders, one for
  // each call.
  testvalues::RaisedCapture raised;
  Shader_SetByIndex(1);
  Shader_SetByIndex(2);
  ASSERT_EQ(raised.messages.size(), 2u);
  EXPECT_EQ(raised.messages[0], "Vertex shader not compatible with this device");
  EXPECT_EQ(raised.messages[1], "error X3000: syntax error");
  // A failed selection still becomes the current shader, which is why the write below is aimed at
  // shader 2.
  EXPECT_EQ(Shader_GetCurrentIndex(), 2);
  // Uniform writes to a shader without a device shader do nothing.
  double v[4] = {1, 2, 3, 4};
  EXPECT_FALSE(Shader_SetUniformF(0, 4, v));
}

TEST_F(ShaderTest, UniformArraysAndMatricesArePackedIntoRegisters) {
  ASSERT_TRUE(Shader_SetByIndex(0));
  ShaderRecord* sdf = Shader_Current();
  DeviceShader* d = Shader_Device(sdf);
  int32_t pairs = Shader_GetUniformHandle(sdf, "pairs");
  ASSERT_GE(pairs, 0);
  const float five[5] = {1, 2, 3, 4, 5};
  // Four floats fill both float2 elements. Each element starts a 16-byte register, so the second
  // lands at floats 4 and 5, not 2 and 3.
  ASSERT_TRUE(Shader_SetUniformFArray(pairs, 4, five));
  const std::vector<uint8_t>& cpu = d->buffers[size_t(d->uniforms[size_t(pairs)].buffer)].cpu;
  float regs[12];
  std::memcpy(regs, cpu.data(), sizeof regs);
  EXPECT_EQ(regs[0], 1);
  EXPECT_EQ(regs[1], 2);
  EXPECT_EQ(regs[4], 3);  // the second element starts the next register
  EXPECT_EQ(regs[5], 4);
  // One float is too little for a float2 element.
  EXPECT_TRUE(Shader_SetUniformFArray(pairs, 1, five));
  // Too little data is only logged and the call still returns true, while too much, as with five
  // floats for a capacity of four, raises an error and returns false.
  EXPECT_TRUE(release.Has("Trying to set too little data for shader uniform _pairs...\n"));
  testvalues::RaisedCapture raised;
  EXPECT_FALSE(Shader_SetUniformFArray(pairs, 5, five));
  EXPECT_EQ(raised.messages.back(), "shader_set_uniform_f_array: Array too large for shader");

  // A 4x4 matrix reaches a kind-1 shader transposed.
  int32_t single = Shader_GetUniformHandle(sdf, "single");
  float m[16];
  for (int i = 0; i < 16; i++) m[i] = float(i);
  ASSERT_TRUE(Shader_SetUniformMatrices(single, 1, m));
  float t[16];
  // 32 is the offset of _single in the same buffer as _pairs, so the reference taken above serves
  // both checks.
  std::memcpy(t, cpu.data() + 32, 64);
  EXPECT_EQ(t[1], 4.0f);  // row 0 holds column 0: m[0], m[4], m[8], m[12]
  EXPECT_EQ(t[4], 1.0f);
}

TEST_F(ShaderTest, DistanceFieldStandInDrawsTheInsideOfTheEdge) {
  // A 4x1 distance texture: alpha 0.1, 0.4, 0.6, 0.9 across; white glyph colour.
  const uint8_t texels[16] = {255, 255, 255, 26, 255, 255, 255, 102, 255, 255, 255, 153, 255, 255, 255, 230};
  int tex = GR_Texture_CreateFromPixels(4, 1, texels, 16, 6, 0);
  // With filtering off, each of the four pixels takes exactly one texel, so neighbouring distances
  // do not blend.
  RenderState().SetAllTexFilters(false);
  GR_D3D_BeginFrame();
  // The black background makes an uncovered pixel read 0, against 255 for the white glyph.
  GR_D3D_Clear(0xFF000000, 1.0f, 0, 7);
  ASSERT_TRUE(Shader_SetByIndex(0));
  const double dist[2] = {0.05, 0.05};
  ASSERT_TRUE(Shader_SetUniformF(Shader_GetUniformHandle(Shader_Current(), "vd_SDF_Dist_UV"), 2, dist));
  ASSERT_TRUE(GR_Texture_Draw(tex, 0, 0));
  Shader_Reset();
  GR_D3D_EndFrame(false);
  auto block = GR_D3D_ReadScreenPixels(0, 0, 4, 1, nullptr);
  ASSERT_NE(block, nullptr);
  // Distances well inside (0.6, 0.9) are covered, outside (0.1, 0.4) are not.
  EXPECT_EQ(block[0], 0);
  EXPECT_EQ(block[4], 0);
  EXPECT_EQ(block[8], 255);
  EXPECT_EQ(block[12], 255);
}

TEST_F(ShaderTest, DamagedChunksLoadWithoutReadingOutside) {
  uint32_t size = 0;
  size_t body = FindChunk(file, "SHDR", &size);
  // Truncated files: the body offset and size are clamped to what is left, so the arguments
  // themselves stay inside the copy. With a body at 16, a cut of 7 passes an empty chunk at offset
  // 7 and a cut of 21 passes 5 bytes.
  for (size_t cut = 0; cut < file.size(); cut += 7) {
    std::vector<uint8_t> copy(file.begin(), file.begin() + long(cut));
    size_t chunk = std::min(body, copy.size());
    Shader_LoadChunk(copy.data(), copy.size(), copy.data() + chunk, std::min<size_t>(size, copy.size() - chunk));
  }
  // Damages one byte at a time in a fresh copy, from the chunk body to the end of the file. XOR
  // with a nonzero value guarantees that the byte changes.
  for (size_t at = body; at < file.size(); at += 3) {
    std::vector<uint8_t> copy = file;
    copy[at] ^= 0xA5;
    Shader_LoadChunk(copy.data(), copy.size(), copy.data() + body, size);
  }
  // An intact load after all the damaged ones must give exactly four shaders again, so nothing
  // from the earlier loads may add to the table.
  Shader_LoadChunk(file.data(), file.size(), file.data() + body, size);
  EXPECT_EQ(Shader_Count(), 4);
}
