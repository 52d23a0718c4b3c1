// The game header chunk (GEN8; the first pass also accepts GEN7 and GENL): the
// game's identity texts, window size and display flags, the bytecode version
// that selects the layouts of other chunks, the room order and the game speed.
//
// The first pass (Header_FirstPass, inside Code_Load) reads what is needed
// before the window exists and ends with the registration of all built-ins;
// the full pass (Header_Load) reads the rest. Both fill Header_State() and the
// header values the global built-in variables read (core/runner_state.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runner/chunk_registry.h"

// Info-flag bits this module reads (the whole word goes to the window and the
// graphics device, which read more).
constexpr uint32_t kInfoFullscreen = 0x1;
constexpr uint32_t kInfoExternalCallsOff = 0x1000;  // external_define/_call/_free not registered
constexpr uint32_t kInfoRoamingSaveArea = 0x2000;
constexpr uint32_t kInfoExtensionVisible = 0x10000;  // handed to extensions

// A window size for headers without one (V < 8).
constexpr uint32_t kDefaultWindowWidth = 800;
constexpr uint32_t kDefaultWindowHeight = 480;
constexpr uint32_t kDefaultInfoFlags = 2;

struct HeaderState {
  const uint8_t* header = nullptr;  // the chunk body in the image
  uint8_t version = 0;              // bytecode version V
  bool quiet = false;               // byte 0 not 0
  uint8_t quietByte = 0;
  std::string configName = "Default";
  std::string gameName;
  std::string displayName;
  int32_t gameId = 0;
  uint8_t runnerBytes[16] = {};
  int32_t lastInstanceId = 0;
  int32_t lastTileId = 0;
  uint32_t windowWidth = kDefaultWindowWidth;  // for window creation
  uint32_t windowHeight = kDefaultWindowHeight;
  uint32_t surfaceWidth = kDefaultWindowWidth;  // for the application surface
  uint32_t surfaceHeight = kDefaultWindowHeight;
  uint32_t infoFlags = kDefaultInfoFlags;
  uint64_t featureMask = ~0ull;
  bool externalCallsOff = false;
  bool extensionVisibleFlag = false;
  bool modernBytecode = false;  // V >= 15
  double gameSpeed = 0.0;       // V >= 14; 0 when the rooms give it
  std::vector<int32_t> roomOrder;
};

HeaderState& Header_State();
void Header_Reset();

// Where the room order starts for a bytecode version.
uint32_t Header_RoomOrderOffset(uint8_t version);

// First pass on GEN7, GEN8 or GENL: the fields for window creation, then
// "InitVDKFunctions\n" and the built-in registration. False when the chunk is
// too short for its version's fields.
bool Header_FirstPass(const ChunkView& chunk);
// Full pass on GEN8 (Header_Load): ids, window fields, room order, game speed.
bool Header_Load(const ChunkView& chunk);
