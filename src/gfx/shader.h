// Shaders: the SHDR chunk's shader assets, their device shaders (constant
// buffers with CPU copies, uniform, sampler and input tables), uniform lookup
// and writes with the device's packing rules, input layouts for vertex
// formats, and the pending/current shader pair with the upload of the
// built-in uniforms when the bound shader changes.
//
// The software device cannot run compiled shader bytecode. For the three
// signed-distance-font shaders the font drawing asks for by name it runs
// native stand-ins that read the same uniforms; every other data-file shader
// fails to compile ("Vertex shader not compatible with this device") and
// takes the documented failure path. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/gpu/gpu_device.h"

struct RValue;

struct ShaderReflectionBuffer {
  int32_t slot = 0, size = 0;
};
struct ShaderReflectionUniform {
  std::string name;
  int32_t buffer = 0, offset = 0, size = 0, cls = 0, columns = 0, rows = 0, elements = 0;
};
struct ShaderReflectionSampler {
  std::string name;
  int32_t slot = 0;
};
struct ShaderReflection {
  std::vector<ShaderReflectionBuffer> buffers;
  std::vector<ShaderReflectionUniform> uniforms;
  std::vector<ShaderReflectionSampler> samplers;
  std::vector<std::pair<int32_t, int32_t>> inputs;  // semantic kind, index
  std::vector<uint8_t> bytecode;
};

struct DeviceShaderBuffer {
  int32_t slot = 0, size = 0;
  bool pixel = false;
  std::vector<uint8_t> cpu;
  std::shared_ptr<GpuBuffer> buffer;
  bool dirty = true;
};
struct DeviceShaderUniform {
  std::string name;
  int32_t buffer = 0, offset = 0, size = 0, cls = 0, columns = 0, rows = 0, elements = 0;
};
struct DeviceShaderSampler {
  std::string name;
  int32_t slot = 0;
  bool pixel = false;
};

struct DeviceShader {
  const GpuShaderProgram* vsProgram = nullptr;  // the native stand-in
  const GpuShaderProgram* psProgram = nullptr;
  std::shared_ptr<GpuShader> vs, ps;
  ShaderReflection vertex, pixel;
  std::vector<DeviceShaderBuffer> buffers;
  std::vector<DeviceShaderSampler> samplers;
  std::vector<DeviceShaderUniform> uniforms;
  std::vector<std::pair<int32_t, int32_t>> inputs;
  std::vector<std::pair<uint32_t, std::shared_ptr<GpuInputLayout>>> layouts;
  int lastLayout = -1;
  int standIn = -1;  // which stand-in (0 plain, 1 effect, 2 blur)
  std::shared_ptr<GpuBuffer> nativeMatrices, nativePixel;
};

// Built-in uniform handles, in record order after the base-texture slot.
enum BuiltinUniform {
  BU_Matrices, BU_LightsDirection, BU_LightsPosRange, BU_LightsColour, BU_AmbientColour, BU_LightingEnabled,
  BU_VSFogEnabled, BU_PSFogEnabled, BU_FogStart, BU_RcpFogRange, BU_FogColour, BU_AlphaTestEnabled,
  BU_AlphaRefValue, BU_Count
};

struct ShaderRecord {
  int32_t index = 0;
  std::string name;
  int32_t kind = 0;
  std::string error;  // empty while usable
  bool hasError = false;
  bool errorIsPixel = false;
  std::vector<std::string> attributes;
  int32_t deviceShader = -1;
  int32_t baseTextureSlot = -1;
  int32_t builtin[BU_Count];
};

// Reads SHDR. `file` is the whole data file (entry offsets are file offsets).
bool Shader_LoadChunk(const uint8_t* file, size_t fileSize, const uint8_t* chunk, size_t chunkSize);
ShaderRecord* Shader_Get(int32_t id);
bool Shader_Exists(int32_t id);
int32_t Shader_FindByName(const char* name);
const char* Shader_GetName(int32_t id);
int32_t Shader_Count();
DeviceShader* Shader_Device(const ShaderRecord* r);

void Shader_SetPending(ShaderRecord* r);
void Shader_CommitPending();
bool Shader_SetByIndex(int32_t id);
void Shader_Reset();
int32_t Shader_GetCurrentIndex();
ShaderRecord* Shader_Current();
// The pending shader (what shader_current reports) and whether it differs
// from the committed one.
ShaderRecord* Shader_Pending();
bool Shader_PendingChanged();

int32_t Shader_GetUniformHandle(const ShaderRecord* r, const char* name);
int32_t Shader_GetSamplerSlot(const ShaderRecord* r, const char* name);
// How many 32-bit values the current shader's uniform `handle` holds; -1 when
// the handle is not one of its uniforms (commits a pending change first).
int64_t Shader_UniformCapacity(int32_t handle);
bool Shader_SetUniformF(int32_t handle, int count, const double* values);
bool Shader_SetUniformI(int32_t handle, int count, const double* values);
// Entry points for compiled game code, as shader_set_uniform_f / _i: the
// arguments are the handle and 1 to 4 values (more are unused); the batch is
// flushed and a pending shader change committed first.
void Shader_SetUniformFValues(int32_t argc, RValue* args);
void Shader_SetUniformIValues(int32_t argc, RValue* args);
bool Shader_SetUniformFArray(int32_t handle, int count, const float* values);
bool Shader_SetUniformIArray(int32_t handle, int count, const int32_t* values);
bool Shader_SetUniformMatrices(int32_t handle, int count, const float* matrices);
void DeviceShader_WriteUniform(DeviceShader* d, int32_t handle, const void* data, size_t bytes);
void DeviceShader_BindConstantBuffers(DeviceShader* d);
GpuInputLayout* DeviceShader_GetInputLayout(DeviceShader* d, uint32_t format);
void Shader_ReleaseAllDevice();
void Shader_RestoreAllDevice();
// Native programs that stand in for data-file shaders of the given name (the
// engine's own, and test programs). The pixel program reads the shader's own
// constant buffers by slot; the vertex stage is the built-in textured one.
// Registering after a load affects the next load only.
void Shader_RegisterStandIn(const char* name, const GpuShaderProgram* pixel);
void Shader_UnregisterStandIn(const char* name);
// Installs the shader layer's device hooks (device loss and restore).
void Shader_InstallHooks();
