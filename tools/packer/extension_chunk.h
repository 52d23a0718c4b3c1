// The EXTN chunk writer: extension packages with their library and script
// files, the functions each file declares (names, record ids, argument and
// result types) and the package options. Tests make extension fixtures with
// it; the launcher's data file lists the shell-launch library through it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "packer/data_file.h"

namespace packer {

struct ExtensionFunctionDesc {
  std::string name;                // the name in the game
  std::string externalName;        // the export in the library
  int32_t id = 0;                  // record id; scripts call 500000 + id
  int32_t kind = 11;               // 12 hints the plain-name calling kind
  int32_t returnType = 2;          // 1 text, 2 number
  std::vector<int32_t> argTypes;   // 1 text, 2 number; every type is written
  std::optional<int32_t> argCount; // default: argTypes.size()
};

struct ExtensionFileDesc {
  std::string fileName;  // library or script file name
  int32_t kind = 1;      // 5: its functions are never called
  std::string initName;  // empty: none
  std::string finalName;
  std::vector<ExtensionFunctionDesc> functions;
};

struct ExtensionOptionDesc {
  std::string name;
  std::string value;  // plain text; written as base64
  int32_t type = 2;   // 0 bool, 1 number, 2 text
};

struct ExtensionPackageDesc {
  std::string tag = "pkg";
  std::string name;
  std::string version = "1.0.0";
  std::string fourth;
  std::vector<ExtensionFileDesc> files;
  std::vector<ExtensionOptionDesc> options;
};

struct ExtensionChunkDesc {
  // nullopt: an empty package slot (offset 0).
  std::vector<std::optional<ExtensionPackageDesc>> packages;
};

// Adds the EXTN chunk; false when the chunk was refused (see DataFile).
bool AddExtensionChunk(DataFile& file, const ExtensionChunkDesc& desc);

// Standard base64 with padding.
std::string Base64Encode(const std::string& bytes);

}  // namespace packer
