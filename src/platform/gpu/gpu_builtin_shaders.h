// The engine's built-in shader programs, run as native code by the device:
// four vertex shaders (model, lit model, colour, texture) and the textured and
// untextured pixel shaders, with the constant-buffer layouts the graphics
// layer fills. Every program passes the same varyings: colour (0-3), texture
// coordinate (4-5) and the fog coordinate (6).
#pragma once

#include "platform/gpu/gpu_device.h"

enum class GpuBuiltinShader {
  ModelVS,
  LitModelVS,
  ColourVS,
  TextureVS,
  TexturedPS,
  UntexturedPS,
};

// The program of one built-in shader (inputs by semantic, varyings, code).
const GpuShaderProgram& Gpu_BuiltinShader(GpuBuiltinShader which);

// Varyings shared by the built-in programs.
constexpr int kGpuVaryingColour = 0;
constexpr int kGpuVaryingTexcoord = 4;
constexpr int kGpuVaryingFog = 6;
constexpr int kGpuBuiltinVaryings = 7;

// Constant-buffer sizes in bytes: vertex slots 0, 1, 2 and pixel slot 0.
constexpr int kGpuMatrixConstantsBytes = 192;
constexpr int kGpuVertexMaterialBytes = 16;
constexpr int kGpuLightingBytes = 528;
constexpr int kGpuPixelMaterialBytes = 32;
