// The built-in vertex shaders' transform, called as the software device calls
// them: a row vector (x, y, z, 1) times the world-view-projection matrix of
// the matrix buffer, rows laid out one after another, and the floats a short
// buffer lacks read as 0.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/gpu/gpu_builtin_shaders.h"

namespace {

// Clip position of (2, 3, 4) through the texture shader with the matrix
// buffer cut to `bytes`.
std::vector<float> TransformedWith(size_t bytes) {
  float buffer[48] = {};
  // World-view-projection (floats 32..47): rows scale x by 2, carry y into
  // clip x as well, and the last row translates by (10, 20, 30, 1).
  const float wvp[16] = {2, 0, 0, 0,  //
                         1, 3, 0, 0,  //
                         0, 0, 5, 0,  //
                         10, 20, 30, 1};
  std::memcpy(buffer + 32, wvp, sizeof wvp);
  GpuShaderContext ctx;
  ctx.vsConstants[0] = reinterpret_cast<const uint8_t*>(buffer);
  ctx.vsConstantSize[0] = bytes;
  const float in[3][4] = {{2, 3, 4, 1}, {1, 1, 1, 1}, {0.25f, 0.5f, 0, 0}};
  float position[4] = {}, varyings[kGpuBuiltinVaryings] = {};
  Gpu_BuiltinShader(GpuBuiltinShader::TextureVS).vertex(in, ctx, position, varyings);
  return {position[0], position[1], position[2], position[3]};
}

TEST(GpuBuiltinVertex, TransformsRowVectorsAndReadsZeroPastAShortBuffer) {
  struct Case {
    size_t bytes;
    std::vector<float> clip;
  };
  const Case cases[] = {
      // 2*2 + 3*1 + 10, 3*3 + 20, 4*5 + 30, 1.
      {sizeof(float) * 48, {17, 29, 50, 1}},
      // The translation row is cut after its second float.
      {sizeof(float) * 46, {17, 29, 20, 0}},
      // No world-view-projection at all.
      {sizeof(float) * 32, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(TransformedWith(c.bytes), c.clip);
  }
}

}  // namespace
