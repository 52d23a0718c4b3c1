// The session listener.
#include "rollback/session_listener.h"

#include <cstring>
#include <string>

#include "core/error.h"
#include "core/instance.h"
#include "core/object.h"
#include "core/runner_state.h"
#include "corelib/random.h"
#include "objects/instance_life.h"
#include "objects/object_class.h"
#include "rollback/rollback_inputs.h"
#include "rollback/rollback_players.h"
#include "rollback/rollback_session.h"
#include "rollback/state_diff.h"
#include "rollback/state_stream.h"
#include "rooms/room.h"
#include "runner/frame.h"

namespace {

// Connects a rollback session to the running game and keeps no data of its own: it works on the
// shared module, player and input state. Saves and loads go through the state stream together with
// the previous input block, and a load sets the module's frame and the runner's frame to the same
// number. For an event, OnEvent first updates module or player state, fills a struct with the
// event's values, then hands code and struct to the rollback script event; running and time sync
// end before that last step. On a late join the server assignment has to come before the running
// event, because GameRunning tests the flag it sets.
constexpr size_t kLogBytesPerLine = 32;

RValue Real(double d) {
  RValue v{};
  RValue_FromReal(&v, d);
  return v;
}

// Uses up `value`: it is freed here once the struct has the member, so callers pass a fresh value
// and must not free it again.
void Put(RValue* st, const char* name, RValue value) {
  st->obj->AddRValue(name, &value);
  RValue_Free(&value);
}

// A NUL-terminated text of the record from byte `offset`, never past its end.
std::string TextAt(const RollbackEvent& event, size_t offset) {
  const auto* base = reinterpret_cast<const char*>(&event);
  // `offset` must not be greater than the record size, or this unsigned subtraction wraps to a
  // huge limit.
  const size_t limit = sizeof(RollbackEvent) - offset;
  return std::string(base + offset, strnlen(base + offset, limit));
}

// Only raises flags, so the event being handled still runs to its end and reaches the script
// event.
void EndGame() {
  Rollback_Module().resetRequested = true;
  Rollback_Module().running = false;
}

void GameRunning() {
  RollbackModule& m = Rollback_Module();
  RollbackPlayersState& players = RollbackPlayers_State();
  DebugConsole_Output("Game is running! You are player %u.\n", static_cast<uint32_t>(m.localPlayer));
  // An entry of -1 means the player is known but has no instance yet; the disconnect case tests
  // for it before destroying anything.
  if (!m.lateJoin) players.instances[m.localPlayer] = -1;
  if (m.type == kRbSessionSyncTest) {
    for (int32_t p = 0; p < m.players; ++p) players.instances[p] = -1;
  }
  // These two session types get no server assignment, which is where the input buffers are set up
  // otherwise.
  if (m.type == kRbSessionSinglePlayer || m.type == kRbSessionSyncTest) RollbackInputs_SetupBuffers(m.players);
  m.running = true;
  Run_SetCurrentFrame(static_cast<int32_t>(m.currentFrame));
  // A late joiner keeps the seed and frame set by ServerAssignment and leaves the room's instances
  // as they are; what follows is for a start from the beginning.
  if (m.lateJoin) return;
  Random_SetSeed(m.seed);
  CRoom* room = Room_CurrentRoom();
  if (room == nullptr) return;
  for (CInstance* i = room->firstActive; i != nullptr; i = i->roomNext) {
    // Only managed instances that are not destroyed, or waiting to be, go back to their first
    // image.
    if ((i->instFlags & kInstFlagManaged) == 0) continue;
    if ((i->instFlags & (kInstFlagDestroyed | kInstFlagDestroyDeferred)) != 0) continue;
    i->image_index = 0.0f;
  }
}

void ServerAssignment(const RollbackEvent& event) {
  RollbackModule& m = Rollback_Module();
  DebugConsole_Output("Server says you are player %d of total %d players.\n", event.first, event.second);
  Random_SetSeed(m.seed);
  int32_t joinFrame = 0;
  // The join frame comes as raw bytes in the event data; copying them avoids any alignment demand
  // on that buffer.
  std::memcpy(&joinFrame, event.data, sizeof(joinFrame));
  m.currentFrame = 0;
  // A negative frame means a normal start at frame 0. Zero or more is a late join, so 0 sets the
  // flag too, and 120 makes the module continue from frame 120.
  if (joinFrame >= 0) {
    m.lateJoin = true;
    m.currentFrame = static_cast<uint64_t>(joinFrame);
  }
  m.localPlayer = event.first;
  m.players = event.second;
  m.connected = true;
  if (m.session) {
    m.session->SetFrameDelay(m.inputFrameDelay);
    m.session->SetExtraNetworkLatency(m.extraLatency);
    const RollbackPlayersState& p = RollbackPlayers_State();
    if (p.usePrefs && p.hasDefaultPrefs) m.session->SetPrefs(p.defaultPrefs.data, static_cast<int32_t>(p.defaultPrefs.length));
  }
  // Has to follow the assignment of m.players above, since the buffers are set up for that count.
  RollbackInputs_SetupBuffers(m.players);
}

}  // namespace

VDSessionListener* Rollback_Listener() {
  // Built on the first call and kept until the program ends, so the pointer may be stored by
  // callers but never deleted.
  static VDSessionListener listener;
  return &listener;
}

bool VDSessionListener::SaveState(SavedState* out) {
  const std::vector<uint8_t>& previous = RollbackInputs_PreviousBlock();
  RollbackModule& m = Rollback_Module();
  if (!State_Save(static_cast<int64_t>(m.currentFrame), previous.data(), previous.size(), out)) return false;
  // The statistics change only after a successful save; a failed one leaves the figures of the
  // save before it.
  if (m.session) m.session->Stats() = RollbackStats{out->instanceBytes, out->instanceCount};
  return true;
}

bool VDSessionListener::LoadState(const SavedState& state) {
  std::vector<uint8_t>& previous = RollbackInputs_PreviousBlock();
  int64_t frame = 0;
  // The input block is filled in place at its present size, so the buffers must already be set up
  // for the same number of players as when the state was saved.
  if (!State_Load(state.blob.data(), state.blob.size(), &state.ids, previous.data(), previous.size(), &frame)) {
    return false;
  }
  // Both counters are set only after the load succeeded. The module's counter and the runner's
  // must agree, as the next simulated frame starts from them.
  Rollback_Module().currentFrame = static_cast<uint64_t>(frame);
  Run_SetCurrentFrame(static_cast<int32_t>(frame));
  return true;
}

bool VDSessionListener::AdvanceFrame() { return Rollback_AdvanceFrame(); }

bool VDSessionListener::LogState(const char*, const uint8_t* bytes, size_t length) {
  DebugConsole_Output("--------------------------\n");
  Rollback_PrintStateSummary(bytes, length);
  DebugConsole_Output("\n");
  std::string line;
  for (size_t k = 0; k < length; ++k) {
    // Two hex digits, a space and the closing NUL fill the four bytes exactly.
    char hex[4];
    std::snprintf(hex, sizeof(hex), "%02x ", bytes[k]);
    line += hex;
    // A full line is printed and cleared at once. With 70 bytes, lines go out after bytes 32 and
    // 64, and the last 6 are left for the print after the loop.
    if ((k + 1) % kLogBytesPerLine == 0) {
      DebugConsole_Output("%s\n", line.c_str());
      line.clear();
    }
  }
  if (!line.empty()) DebugConsole_Output("%s", line.c_str());
  DebugConsole_Output("\n--------------------------\n");
  return false;
}

bool VDSessionListener::CompareStates(const uint8_t* first, size_t firstLength, const uint8_t* second,
                                      size_t secondLength) {
  // The number of differences Run returns is dropped; the result of the comparison is its console
  // report.
  StateDiff::Run(first, firstLength, second, secondLength);
  return true;
}

bool VDSessionListener::IsReady() { return Rollback_Module().running || RollbackPlayers_AvatarsReady(); }

bool VDSessionListener::OnEvent(const RollbackEvent& event) {
  RollbackModule& m = Rollback_Module();
  RollbackPlayersState& players = RollbackPlayers_State();
  RValue param{};
  RValue_NewStruct(&param);
  Struct_InitGeneric(&param);
  switch (event.code) {
    case kRbEventConnected:
      DebugConsole_Output("Connected to player %d.\n", event.first);
      players.instances[event.first] = -1;
      Put(&param, "player_id", Real(event.first));
      break;
    case kRbEventSynchronizing: {
      int32_t total = 0;
      std::memcpy(&total, event.data, sizeof(total));
      // Progress is printed for the first step only, and the zero test guards the division: with a
      // total of 5 the line says 20%.
      if (event.second == 1 && total != 0) {
        DebugConsole_Output("Synchronizing with player %d, progress: %d%%\n", event.first, 100 / total);
      }
      Put(&param, "player_id", Real(event.first));
      Put(&param, "count", Real(event.second));
      Put(&param, "total", Real(total));
      break;
    }
    case kRbEventSynchronized:
      DebugConsole_Output("Synchronized with player %d.\n", event.first);
      Put(&param, "player_id", Real(event.first));
      break;
    case kRbEventRunning:
      // No script event follows for this code, so the struct made above is released here instead
      // of being passed on.
      RValue_Free(&param);
      GameRunning();
      return true;
    case kRbEventDisconnected: {
      DebugConsole_Output("Disconnected from player %u.\n", static_cast<uint32_t>(event.first));
      auto it = players.instances.find(event.first);
      // A player without an entry, such as one already disconnected, has nothing to destroy or
      // erase, but the status and the script event still follow.
      if (it != players.instances.end()) {
        if (it->second != -1) Instance_Destroy(nullptr, nullptr, it->second, true, false);
        players.instances.erase(it);
      }
      RollbackPlayers_SetStatus(event.first, "DISCONNECTED");
      Put(&param, "player_id", Real(event.first));
      break;
    }
    case kRbEventTimeSync: {
      RValue_Free(&param);
      // No rate, no wait: a frame count cannot be turned into time.
      const double fps = FrameRateTimer::GetFramesPerSecond();
      // event.first is a number of frames to wait, turned into microseconds: 3 frames at 60 frames
      // per second give 3 * 1000000 / 60 = 50000 added to the present time.
      if (fps > 0) m.waitUntil = Timing_Time() + static_cast<int64_t>(event.first * 1000000.0 / fps);
      return true;
    }
    case kRbEventInterrupted:
      DebugConsole_Output("Connection to player %u interrupted, timeout: %d\n", static_cast<uint32_t>(event.first),
                          event.second);
      RollbackPlayers_SetStatus(event.first, "INTERRUPTED");
      Put(&param, "player_id", Real(event.first));
      Put(&param, "timeout", Real(event.second));
      break;
    case kRbEventResumed:
      DebugConsole_Output("Connection to player %u resumed.\n", static_cast<uint32_t>(event.first));
      RollbackPlayers_SetStatus(event.first, "RESUMED");
      Put(&param, "player_id", Real(event.first));
      break;
    case kRbEventGameFull:
      DebugConsole_Output("Game is full!\n");
      EndGame();
      break;
    case kRbEventServerAssign:
      ServerAssignment(event);
      Put(&param, "player_id", Real(event.first));
      Put(&param, "num_players", Real(event.second));
      break;
    case kRbEventVersion:
      DebugConsole_Output("Client version unsupported\n");
      EndGame();
      break;
    case kRbEventProtocol: {
      const std::string text = TextAt(event, 5);
      DebugConsole_Output("Unsupported protocol version. Error: %s\n", text.c_str());
      // The text goes in as an argument and not as the format, so a percent sign in it is printed
      // as it stands.
      Rollback_EventHook("%s", text.c_str());
      EndGame();
      break;
    }
    case kRbEventGameEnded: {
      const std::string text = TextAt(event, 4);
      DebugConsole_Output("The game has ended. Error: %s\n", text.c_str());
      Rollback_EventHook("%s", text.c_str());
      Rollback_SetRunning(false);
      EndGame();
      break;
    }
    case kRbEventChat: {
      const std::string text = TextAt(event, 12);
      char line[256];
      // A receiver of -1 stands for everyone.
      if (event.second == -1) {
        // The console line is cut to 255 characters by snprintf, while the script event below gets
        // the whole text.
        std::snprintf(line, sizeof(line), "Received chat message from player %d to everyone: \"%s\".", event.first,
                      text.c_str());
      } else {
        std::snprintf(line, sizeof(line), "Received chat message from player %d to %d: \"%s\".", event.first,
                      event.second, text.c_str());
      }
      DebugConsole_Output("%s\n", line);
      if (m.displayEvents) Rollback_EventHook("%s", line);
      RValue message{};
      RValue_CreateString(&message, text.c_str());
      Put(&param, "message", message);
      Put(&param, "from", Real(event.first));
      Put(&param, "to", Real(event.second));
      break;
    }
    case kRbEventPrefs: {
      DebugConsole_Output("Preferences set for player %d.\n", event.first);
      // For this event `second` is the byte length of the preferences in the data, not a player
      // number.
      const RollbackPrefs record = RollbackPrefs_FromBytes(event.data, event.second);
      // The raw record is kept per player, replacing an earlier one; the script event gets the
      // decoded value.
      players.prefs[event.first] = record;
      RValue value{};
      RollbackPrefs_Decode(record, &value);
      Put(&param, "preferences", value);
      Put(&param, "player_id", Real(event.first));
      break;
    }
    case kRbEventLatency:
      DebugConsole_Output("Latency too high, not allowed to join game.\n");
      EndGame();
      break;
    case kRbEventPlayerJoined: {
      DebugConsole_Output("Player %d joined the game.\n", event.first);
      // Finding no layer raises an error rather than leaving the player silently without an
      // object.
      CLayer* layer = RollbackPlayers_FindLayer();
      if (layer != nullptr) {
        RollbackPlayers_CreateObject(layer, event.first);
      } else {
        Error_Raise(
            "Could not get the layer to create players. You should pass layer name to the rollback_define_player "
            "function or create Instances layer.");
      }
      break;
    }
    default:
      break;
  }
  // Every case that breaks out of the switch ends here, including codes it does not know, which
  // arrive with an empty struct.
  Rollback_PerformEvent(event.code, &param, kRbEventSubtype);
  return true;
}

void Rollback_PrintStateSummary(const uint8_t* bytes, size_t length) {
  const std::vector<uint8_t> copy(bytes, bytes + length);
  uint64_t frame = 0;
  int32_t room = 0;
  // A block too short for the header prints frame 0 and room 0 instead of reading past its end.
  if (length >= kStateFirstRecordOffset) {
    std::memcpy(&frame, copy.data() + kStateFrameOffset, sizeof(frame));
    std::memcpy(&room, copy.data() + kStateRoomOffset, sizeof(room));
  }
  DebugConsole_Output("** state summary **\n");
  DebugConsole_Output("current frame: %d, current room: %d\n", static_cast<int32_t>(frame), room);
  DebugConsole_Output("size: %d bytes\n\n", static_cast<int32_t>(length));
  std::vector<CInstance*> instances;
  // The reader moves `offset` past the instances it decodes, so afterwards it stands at the input
  // block.
  size_t offset = kStateCountOffset;
  if (length < kStateCountOffset ||
      !State_ReadDetachedInstances(copy.data(), copy.size(), &offset, instances)) {
    State_FreeDetached(instances);
    return;
  }
  DebugConsole_Output("number of instances: %d\n", static_cast<int32_t>(instances.size()));
  for (CInstance* i : instances) {
    DebugConsole_Output("- %s, x: %4f, y: %4f\n", Object_Lookup(i->object_index) != nullptr ? Object_GetName(i->object_index) : "<undefined>",
                        static_cast<double>(i->x), static_cast<double>(i->y));
  }
  DebugConsole_Output("\n");
  State_FreeDetached(instances);
  // The input block's length is not read from the state but taken from the present buffers, so the
  // summary fits only states saved with the same input layout.
  const size_t inputBytes = RollbackInputs_PreviousBlock().size();
  // When the input block and random state do not both fit in what is left, the summary ends after
  // the instance list.
  if (offset + inputBytes + kStateRandomBytes > length) return;
  std::string line;
  for (size_t k = 0; k < inputBytes; ++k) {
    char hex[4];
    std::snprintf(hex, sizeof(hex), "%02x ", copy[offset + k]);
    line += hex;
  }
  DebugConsole_Output("\ninput data:\n%s\n", line.c_str());
  offset += inputBytes;
  // The random state follows directly after the input block, hence the step over inputBytes first.
  RandomState random{};
  std::memcpy(&random, copy.data() + offset, sizeof(random));
  DebugConsole_Output("random state:\n");
  DebugConsole_Output("seed: %d\n", static_cast<int32_t>(random.seed));
  DebugConsole_Output("index: %d\n", static_cast<int32_t>(random.index));
  line.clear();
  for (uint32_t word : random.words) {
    char hex[16];
    std::snprintf(hex, sizeof(hex), "%04x ", word);
    line += hex;
  }
  DebugConsole_Output("state: %s\n", line.c_str());
}
