// The launcher's data file recipe: everything "data.win" holds for the
// launcher game, put together with the packer at build time. The header (an
// 800 x 500 window, the one room), the options with the file sandbox off (the
// launcher keeps its files in its working folder), the sprites drawn here as
// one texture page, the room with the launcher object, the object's six events
// naming compiled functions, the scripts and start-up binders numbered from the
// module's one list, and the extension entry of brisk_launch_ext.so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "packer/data_file.h"
#include "packer/object_chunk.h"

// The window the launcher's fixed positions need (they reach 794 x 493).
// The face fnt_main is rendered from at build time (fonts-dejavu-core).
constexpr const char* kLauncherFontFace = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr int32_t kLauncherWindowWidth = 800;
constexpr int32_t kLauncherWindowHeight = 500;

// The launcher object's events: (type, subtype) and the compiled function.
std::vector<packer::ObjectEventDesc> LauncherData_Events();

// Fills `file` with the launcher's data file. False with a message when a
// chunk was refused.
bool LauncherData_Build(packer::DataFile* file, std::string* error);

// An RGBA image as PNG bytes (8 bits a channel, no interlace).
std::vector<uint8_t> LauncherData_EncodePng(const std::vector<uint32_t>& rgba, int32_t width, int32_t height);
