// SHDR chunk writer: shader entries with their two stage blobs (reflection
// tables and compiled bytecode), or an error text in place of a stage that
// did not build for the target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "packer/data_file.h"

namespace packer {

struct ShaderConstantBuffer {
  std::string name;
  int32_t slot = 0;
  int32_t size = 0;  // bytes
};

struct ShaderUniform {
  std::string name;
  int32_t buffer = 0;  // constant buffer index within the stage
  int32_t offset = 0;  // bytes into that buffer
  int32_t size = 0;    // bytes
  int32_t cls = 0;     // 5 = matrix
  int32_t columns = 1, rows = 1, elements = 0;
};

struct ShaderSampler {
  std::string name;
  int32_t slot = 0;
};

struct ShaderInput {
  std::string semantic;
  int32_t index = 0;
};

struct ShaderStage {
  std::optional<std::string> error;  // set: the stage is this error text
  std::vector<ShaderConstantBuffer> buffers;
  std::vector<ShaderUniform> uniforms;
  std::vector<ShaderSampler> samplers;
  std::vector<ShaderInput> inputs;
  std::vector<uint8_t> bytecode;
};

struct ShaderEntry {
  std::string name;
  uint32_t kind = 1;
  std::optional<ShaderStage> vertex, pixel;  // absent: offset 0
  std::vector<std::string> attributes;
};

// Adds "SHDR"; an absent entry (nullopt) leaves its slot empty (offset 0).
bool AddShaderChunk(DataFile& file, const std::vector<std::optional<ShaderEntry>>& entries);

}  // namespace packer
