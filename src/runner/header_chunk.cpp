// The game header chunk.
#include "runner/header_chunk.h"

#include <cstdint>
#include <cstring>

#include "base/console.h"
#include "core/runner_state.h"
#include "core/variable_names.h"
#include "runner/builtin_groups.h"
#include "runner/command_line.h"

namespace {

// Reads the game header chunk in two passes into one shared record. Header_FirstPass resets the
// record, reads what start-up needs early and ends with the built-in registration. Header_Load
// then reads ids, room order and speed on top without a reset, so the names and the feature mask
// stay as the first pass left them. The version byte decides which fields exist and where the room
// order starts. Both passes publish the shared values only once the reader reports no error.
HeaderState g_header;

// Byte offsets from the start of the chunk body, where byte 0 is the quiet byte and byte 1 the
// version. Some hold their field only from a certain version on, so reading them needs the
// matching version check.
constexpr uint32_t kOffConfigName = 0x08;
constexpr uint32_t kOffLastInstanceId = 0x0C;
constexpr uint32_t kOffLastTileId = 0x10;
constexpr uint32_t kOffGameId = 0x14;
constexpr uint32_t kOffRunnerBytes = 0x18;
constexpr uint32_t kOffGameName = 0x28;
constexpr uint32_t kOffWindowWidth = 0x3C;
constexpr uint32_t kOffWindowHeight = 0x40;
constexpr uint32_t kOffInfoFlags = 0x44;
constexpr uint32_t kOffDisplayName = 0x64;
constexpr uint32_t kOffFeatureMask = 0x70;
// The game speed lies 40 bytes behind the room order's entries.
constexpr uint32_t kGameSpeedGap = 40;

// A failed seek gives 0, which callers can't tell from a stored zero.
uint32_t U32At(ByteReader& r, uint32_t offset) {
  return r.Seek(offset) ? r.U32() : 0;
}

std::string TextAt(ByteReader& r, uint32_t offset) {
  const char* text = r.Seek(offset) ? r.Text() : nullptr;
  return text ? text : "";
}

// A window side that the window and device layers, which take sides as int,
// would read as negative: damage, so that side keeps its default.
uint32_t WindowSide(ByteReader& r, uint32_t offset, uint32_t fallback) {
  const uint32_t side = U32At(r, offset);
  // 2147483647 is the largest side kept; 2147483648 would turn negative as an int and gives the
  // fallback. Zero passes unchanged.
  if (side <= uint32_t(INT32_MAX)) return side;
  g_pDebugConsole->Output("Window size %u in the game header is out of range\n", side);
  return fallback;
}

void ReadWindowFields(ByteReader& r) {
  g_header.windowWidth = g_header.surfaceWidth = WindowSide(r, kOffWindowWidth, kDefaultWindowWidth);
  g_header.windowHeight = g_header.surfaceHeight = WindowSide(r, kOffWindowHeight, kDefaultWindowHeight);
  g_header.infoFlags = U32At(r, kOffInfoFlags);
  // Each pass reads the word afresh, so the bit has to be cleared here both times.
  if (Runner_Settings().inAWindow) g_header.infoFlags &= ~kInfoFullscreen;
}

// The values the global built-in variables read.
void PublishValues() {
  GameHeaderValues& values = GameHeader_Values();
  values.gameId = g_header.gameId;
  values.projectName = g_header.gameName;
  values.displayName = g_header.displayName;
  values.firstWord = g_header.header ? ReadU32(g_header.header) : 0;
}

}  // namespace

HeaderState& Header_State() { return g_header; }
void Header_Reset() { g_header = HeaderState{}; }

// Versions 8 and 9 start the room order at 0x64, where version 10 and later keep the display name.
// Version 12 starts it at 0x78, right behind the 8-byte feature mask at 0x70.
uint32_t Header_RoomOrderOffset(uint8_t version) {
  if (version < 8) return 0x2C;
  if (version < 10) return 0x64;
  if (version == 10) return 0x68;
  if (version == 11) return 0x70;
  if (version == 12) return 0x78;
  if (version == 13) return 0x7C;
  return 0x80;
}

bool Header_FirstPass(const ChunkView& chunk) {
  // A new data file (or a restart with another) starts from the defaults.
  g_header = HeaderState{};
  ByteReader r = chunk.Reader();
  g_header.header = chunk.body;
  g_header.quietByte = r.U8();
  g_header.quiet = g_header.quietByte != 0;
  g_header.version = r.U8();
  const uint8_t v = g_header.version;
  Variable_SetBytecodeVersion(v);

  g_header.configName = TextAt(r, kOffConfigName);
  // The default name needs a zero word as well; a non-zero word that yields no text leaves the
  // name empty.
  if (g_header.configName.empty() && U32At(r, kOffConfigName) == 0) g_header.configName = "Default";
  g_header.gameName = TextAt(r, kOffGameName);
  g_header.gameId = static_cast<int32_t>(U32At(r, kOffGameId));

  if (v >= 8) {
    const uint32_t flags = U32At(r, kOffInfoFlags);
    g_header.externalCallsOff = (flags & kInfoExternalCallsOff) != 0;
    g_header.extensionVisibleFlag = (flags & kInfoExtensionVisible) != 0;
  }
  if (v >= 10) g_header.displayName = TextAt(r, kOffDisplayName);
  if (v >= 12) {
    g_header.featureMask = r.Seek(kOffFeatureMask) ? r.U64() : 0;
  } else {
    g_header.featureMask = ~0ull;
  }
  if (v >= 8) ReadWindowFields(r);
  g_header.modernBytecode = v >= 15;
  // The room order must lie inside the chunk even though this pass skips it.
  if (!r.Seek(Header_RoomOrderOffset(v))) return false;
  if (!r.Ok()) return false;
  // Values and flags must be set before the registration below, as the external-call flag decides
  // whether some built-ins are registered.
  PublishValues();

  g_pStartupConsole->Output("InitVDKFunctions\n");
  InitVDKFunctions();
  return true;
}

bool Header_Load(const ChunkView& chunk) {
  ByteReader r = chunk.Reader();
  g_header.header = chunk.body;
  g_header.version = r.Seek(1) ? r.U8() : 0;
  const uint8_t v = g_header.version;
  g_header.gameId = static_cast<int32_t>(U32At(r, kOffGameId));
  if (const uint8_t* bytes = r.Seek(kOffRunnerBytes) ? r.Bytes(16) : nullptr) {
    std::memcpy(g_header.runnerBytes, bytes, 16);
  }
  g_header.lastInstanceId = static_cast<int32_t>(U32At(r, kOffLastInstanceId));
  g_header.lastTileId = static_cast<int32_t>(U32At(r, kOffLastTileId));
  if (v >= 8) ReadWindowFields(r);

  // The room order: a count that must fit in the chunk, then the indices.
  g_header.roomOrder.clear();
  if (r.Seek(Header_RoomOrderOffset(v))) {
    const uint32_t count = r.Count(4);
    g_header.roomOrder.reserve(count);
    for (uint32_t i = 0; i < count; ++i) g_header.roomOrder.push_back(r.S32());
    // With version 14 and 3 rooms, the count is at 0x80, the entries end at 0x90 and the speed is
    // at 0xB8.
    if (v >= 14 && r.Skip(kGameSpeedGap)) g_header.gameSpeed = r.F32();
  }
  // A failure leaves the room table and the frame timer untouched, though the header record
  // already holds the new fields.
  if (!r.Ok()) return false;
  Room_Table().order = g_header.roomOrder;
  if (v >= 14) FrameRateTimer::SetFramesPerSecond(g_header.gameSpeed);
  PublishValues();
  return true;
}
