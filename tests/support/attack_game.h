// The game the built-in fuzz targets call into: one room with one instance of
// an object with an 8 x 8 sprite, run headless on the software device from a
// scratch folder that stands in for the user's folders.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/thread_check.h"
#include "core/instance_map.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/image_decode.h"
#include "gfx/present.h"
#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "packer/room_chunk.h"
#include "packer/sprite_chunk.h"
#include "runner/command_line.h"
#include "runner/error_report.h"
#include "runner/header_chunk.h"
#include "runner/runner.h"
#include "support/one_instance_game.h"

namespace attackgame {

inline std::vector<uint8_t> Build(const char* name) {
  OneInstanceGame game;
  game.name = name;
  game.header.gameSpeed = 60.0f;
  auto pages = std::make_shared<packer::SpritePageItems>();
  packer::TexturePageItemDesc item;
  item.width = item.height = item.targetWidth = item.targetHeight = item.boundWidth = item.boundHeight = 8;
  pages->items.push_back(item);
  packer::SpriteDesc sprite;
  sprite.name = "spr_attack";
  sprite.width = sprite.height = 8;
  sprite.bboxRight = sprite.bboxBottom = 7;
  sprite.frames = {0};
  packer::ObjectDesc object;
  object.name = "obj_attack";
  object.sprite = 0;
  game.objects = {object};
  game.room.name = "rm_attack";
  game.room.width = game.room.height = 64;
  game.assets = [&](packer::DataFile& file) {
    return packer::Chunk_AddSprites(file, {sprite}, pages) && packer::Chunk_AddSpritePageItems(file, pages);
  };
  packer::DataFile file;
  for (const char* tag : {"GEN8", "CODE", "VARI", "FUNC", "SCPT", "GLOB", "STRG"}) file.AddChunk(tag);
  std::string error;
  std::vector<uint8_t> image = OneInstanceGame_Finish(file, game, &error);
  if (image.empty()) std::fprintf(stderr, "%s: the game did not pack: %s\n", name, error.c_str());
  return image;
}

inline bool SoftwareDevice() {
  Image_RegisterDecoders();
  GR_D3D_SetFrameRateLimit(false, 60);
  GR_D3D_SetDeviceChoice(GpuDeviceChoice::Software);
  const HeaderState& header = Header_State();
  return GR_D3D_Init(nullptr, int(header.windowWidth), int(header.windowHeight), 0);
}

// Makes the scratch folder (its path from the mkdtemp pattern `folder`), points
// the user's folders into it, makes dialogs answer Cancel from an empty script
// instead of starting the desktop's dialog helper, and starts the game named
// `name` there with its instance. Aborts when any of it fails; the scratch
// folder's path.
inline std::string Start(char* folder, const char* name) {
  static DummyConsole quiet;
  g_pReleaseConsole = g_pDebugConsole = g_pStartupConsole = &quiet;
  if (mkdtemp(folder) == nullptr) std::abort();
  const std::string scratch = folder;
  for (const char* sub : {"/data", "/cache", "/tmp", "/home"}) mkdir((scratch + sub).c_str(), 0700);
  setenv("XDG_DATA_HOME", (scratch + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (scratch + "/cache").c_str(), 1);
  setenv("TMPDIR", (scratch + "/tmp").c_str(), 1);
  setenv("HOME", (scratch + "/home").c_str(), 1);
  const std::string dialogs = scratch + "/dialogs.txt";
  if (FILE* script = std::fopen(dialogs.c_str(), "w")) std::fclose(script);
  setenv("VDK_DIALOG_SCRIPT", dialogs.c_str(), 1);
  if (chdir(folder) != 0) std::abort();

  const std::vector<uint8_t> image = Build(name);
  if (image.empty()) std::abort();
  const std::string gameFile = scratch + "/game.win";
  FILE* out = std::fopen(gameFile.c_str(), "wb");
  if (out == nullptr || std::fwrite(image.data(), 1, image.size(), out) != image.size()) std::abort();
  std::fclose(out);

  Thread_MarkMain();
  ErrorReport_Install();
  Runner_WireModules();
  Runner_Settings().headless = true;
  Runner_Settings().gameFile = gameFile;
  if (!Runner_EarlyInit()) std::abort();
  Runner_Hooks().initGraphics = SoftwareDevice;
  Runner_Hooks().setSchedulerResolution = nullptr;
  if (Runner_Startup() != 0 || Instance_FindById(kOneInstanceId) == nullptr) {
    std::fprintf(stderr, "%s: the game did not start\n", name);
    std::abort();
  }
  return scratch;
}

}  // namespace attackgame
