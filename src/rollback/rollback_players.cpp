// Rollback players, player objects and preferences.
#include "rollback/rollback_players.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/instance.h"
#include "core/object.h"
#include "core/value_convert.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "objects/event_dispatch.h"
#include "objects/object_class.h"
#include "rollback/rollback_session.h"
#include "rollback/state_stream.h"
#include "rooms/room.h"

namespace {

// Layer used by RollbackPlayers_FindLayer while no layer name has been defined.
constexpr const char kDefaultLayer[] = "Instances";

RollbackPlayersState& P() { return RollbackPlayers_State(); }

// Takes over the value: it is released here after being added, so callers hand it in and must not
// free it again.
void Put(QZObjectBase* object, const char* name, RValue value) {
  object->AddRValue(name, &value);
  RValue_Free(&value);
}
RValue Text(const std::string& text) {
  RValue v{};
  RValue_CreateString(&v, text.c_str());
  return v;
}
RValue Real(double d) {
  RValue v{};
  RValue_FromReal(&v, d);
  return v;
}

// Gates the settings that have to be fixed before a game is created or joined.
bool AfterCreate() { return Rollback_Module().created; }

// The player_name of a player: the record's name; without a record a local
// name where every player is local, else an error and nothing.
bool PlayerName(int32_t id, std::string* name) {
  // Uses find rather than operator[], so asking for an unknown player does not create a record for
  // it.
  auto it = P().players.find(id);
  if (it != P().players.end()) {
    *name = it->second.name;
    return true;
  }
  const RollbackModule& m = Rollback_Module();
  if (m.players == 1 || m.type == kRbSessionSyncTest) {
    *name = "local player " + std::to_string(id);
    return true;
  }
  Error_Raise("Failed to get user info for player_id %d.", id);
  return false;
}

// The members every player struct and object carry beside the name.
void PutRecordMembers(QZObjectBase* object, int32_t id) {
  auto it = P().players.find(id);
  // Stands in when the player has no record, so the members still exist with default values and
  // scripts can read them.
  const RollbackPlayerInfo empty;
  const RollbackPlayerInfo& info = it != P().players.end() ? it->second : empty;
  Put(object, "player_avatar_url", Text(info.avatarUrl));
  Put(object, "player_avatar_sprite", Real(info.avatarSprite));
  Put(object, "player_type", Text(info.guest ? "Guest" : "User"));
  Put(object, "player_user_id", Text(info.userId));
}

}  // namespace

// One state shared by all the functions here, constructed on first use.
RollbackPlayersState& RollbackPlayers_State() {
  static RollbackPlayersState state;
  return state;
}

// Makes or replaces the player's record. Player 2, for example, is named "player 2" with status
// "JOINED".
void RollbackPlayers_AddLocal(int32_t id, bool guest) {
  RollbackPlayerInfo& info = P().players[id];
  // An id added again still owns its earlier sprite; the record is overwritten next, which would
  // lose the only index to it here.
  if (info.avatarSprite >= 0) Sprite_Delete(info.avatarSprite);
  info = RollbackPlayerInfo{};
  info.name = "player " + std::to_string(id);
  info.status = "JOINED";
  info.guest = guest;
  info.avatarSprite = Sprite_CreateNew(nullptr);
  if (info.avatarSprite >= 0) Sprite_MakePlaceholder(info.avatarSprite);
}

// The result becomes a struct before the id is checked, so an out-of-range id yields an empty
// struct with the error. With 2 players, ids 0 and 1 pass.
void RollbackPlayers_Info(int32_t id, RValue* result) {
  RValue_NewStruct(result);
  Struct_InitGeneric(result);
  const int32_t players = Rollback_Module().players;
  if (id < 0 || id >= players) {
    Error_Raise("Info player_id %d is out of range.", id);
    return;
  }
  std::string name;
  // Without a usable name PlayerName has raised its error and player_name is left out; the other
  // members are still added.
  if (PlayerName(id, &name)) Put(result->obj, "player_name", Text(name));
  PutRecordMembers(result->obj, id);
}

// Looks the layer up in the current room on every call, so the answer follows room changes. Null
// when there is no room.
CLayer* RollbackPlayers_FindLayer() {
  CRoom* room = Room_CurrentRoom();
  if (room == nullptr) return nullptr;
  return Layer_FindLayerByName(room, P().layerName.empty() ? kDefaultLayer : P().layerName.c_str());
}

// The keys of the instances map decide who gets an object, so players must be entered there
// beforehand.
void RollbackPlayers_CreateAll() {
  DebugConsole_Output("Creating %d player objects in room.\n", static_cast<int32_t>(P().instances.size()));
  CLayer* layer = RollbackPlayers_FindLayer();
  if (layer == nullptr) {
    Error_Raise(
        "Could not get the layer to create players. You should pass layer name to the rollback_define_player "
        "function or create Instances layer.");
    return;
  }
  // The ids are copied first because RollbackPlayers_CreateObject writes to the same map and
  // performs events while it runs; the loop must not depend on the map staying unchanged.
  std::vector<int32_t> ids;
  for (const auto& [id, instance] : P().instances) ids.push_back(id);
  for (int32_t id : ids) RollbackPlayers_CreateObject(layer, id);
}

void RollbackPlayers_CreateObject(CLayer* layer, int32_t id) {
  DebugConsole_Output("Creating player object for player %d.\n", id);
  const int32_t objectIndex = P().objectIndex;
  // -1 means no player object was defined, so creation is left to the game.
  if (objectIndex == -1) {
    DebugConsole_Output(
        "If player objects are created manually, make sure they are managed or multiplayer may not work "
        "correctly.\n");
    return;
  }
  if (!Object_Exists(objectIndex)) {
    DebugConsole_Output("Could not find the provided player object: %d.\n", objectIndex);
    return;
  }
  CRoom* room = Room_CurrentRoom();
  CInstance* instance = room != nullptr ? room->CreateInstanceOnLayer(0.0f, 0.0f, layer, objectIndex) : nullptr;
  if (instance == nullptr) return;
  if ((instance->instFlags & kInstFlagManaged) == 0) {
    Error_Raise("Player objects must be managed when running multiplayer games.");
  }
  // Keeps the instance id, not the pointer, replacing whatever the map held for this player.
  P().instances[id] = instance->id;
  std::string name;
  if (PlayerName(id, &name)) Put(instance, "player_name", Text(name));
  Put(instance, "player_id", Real(id));
  RValue local{};
  RValue_FromBool(&local, id == Rollback_Module().localPlayer);
  Put(instance, "player_local", local);
  PutRecordMembers(instance, id);
  // Stays undefined when no preferences are stored for the player, so player_prefs exists either
  // way.
  RValue prefs{};
  prefs.kind = kValueUndefined;
  auto it = P().prefs.find(id);
  if (it != P().prefs.end()) RollbackPrefs_Decode(it->second, &prefs);
  Put(instance, "player_prefs", prefs);
  // All player members are set by now, so both the pre-create and create events can read them. The
  // instance is marked active between the two.
  Event_Perform(instance, instance, kEventPreCreate, 0);
  instance->instFlags |= kInstFlagActive;
  Event_Perform(instance, instance, kEventCreate, 0);
}

// An unknown id is ignored; no record is made.
void RollbackPlayers_SetStatus(int32_t id, const char* status) {
  auto it = P().players.find(id);
  if (it != P().players.end()) it->second.status = status;
}

// Checks the players that have an entry in instances, not every record, and is true when there are
// none.
bool RollbackPlayers_AvatarsReady() {
  for (const auto& [id, instance] : P().instances) {
    auto it = P().players.find(id);
    if (it == P().players.end()) return false;
    CSprite* sprite = Sprite_Get(it->second.avatarSprite);
    // A sprite of at most 1 by 1 counts as still waiting for its picture; 64 by 1 would already
    // pass.
    if (sprite == nullptr || (sprite->m_width <= 1 && sprite->m_height <= 1)) return false;
  }
  return true;
}

// Sprites go before the records that hold their indices. The object index and layer name are kept,
// so the player definition outlives a reset.
void RollbackPlayers_Reset() {
  for (auto& [id, info] : P().players) {
    if (info.avatarSprite >= 0) Sprite_Delete(info.avatarSprite);
  }
  P().players.clear();
  P().instances.clear();
  P().defaultPrefs = RollbackPrefs{};
  P().hasDefaultPrefs = false;
  P().prefs.clear();
  P().usePrefs = false;
}

// Serialises the value to bytes. On failure the record is untouched, so callers can pass a live
// one such as defaultPrefs.
bool RollbackPrefs_Encode(const RValue* value, RollbackPrefs* record) {
  std::vector<uint8_t> bytes;
  if (!State_WriteValue(bytes, value)) return false;
  if (bytes.size() > static_cast<size_t>(kRbMaxPrefsBytes)) {
    Error_Raise("Player preferences need %d bytes, more than the %d a player can send.",
                static_cast<int32_t>(bytes.size()), kRbMaxPrefsBytes);
    return false;
  }
  *record = RollbackPrefs_FromBytes(bytes.data(), static_cast<int32_t>(bytes.size()));
  return true;
}

// Sets the kind without freeing, so out must not own a value on entry. It stays undefined for an
// invalid record or a failed read.
void RollbackPrefs_Decode(const RollbackPrefs& record, RValue* out) {
  out->kind = kValueUndefined;
  if (!record.valid) return;
  size_t offset = 0;
  RValue value{};
  value.kind = kValueUndefined;
  if (State_ReadValue(record.data, record.length, &offset, &value)) *out = value;
}

// Clamps the length to 0..kRbMaxPrefsBytes: -3 becomes 0, and anything longer is cut. A zero
// length still gives a valid record and never touches bytes, which may then be null.
RollbackPrefs RollbackPrefs_FromBytes(const uint8_t* bytes, int32_t length) {
  RollbackPrefs record;
  const int32_t n = length < 0 ? 0 : (length > kRbMaxPrefsBytes ? kRbMaxPrefsBytes : length);
  if (n > 0) std::memcpy(record.data, bytes, static_cast<size_t>(n));
  record.length = static_cast<uint32_t>(n);
  record.valid = true;
  return record;
}

// ---------------------------------------------------------------------------
// Built-ins
// ---------------------------------------------------------------------------

void F_RollbackDefinePlayer(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // No argument gives -1, which RollbackPlayers_CreateObject takes as manual creation.
  const int32_t objectIndex = argc > 0 ? Rollback_ValueToInt(&args[0]) : -1;
  // Repeating the same object index after creation raises nothing.
  if (AfterCreate() && objectIndex != P().objectIndex) {
    Error_Raise("rollback_define_player must be called before rollback_create_game and rollback_join_game.");
  }
  // Without a string here, an earlier layer name stays in force.
  if (argc > 1 && RValue_GetKind(&args[1]) == kValueString) P().layerName = RValue_GetStringOrEmpty(&args[1]);
  P().objectIndex = objectIndex;
}

void F_RollbackGetInfo(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args) {
  if (!Rollback_Module().running) {
    Error_Raise("Do not read player info before the game has started. Call to rollback_get_info().");
  }
  int32_t id = 0;
  if (argc > 0) {
    id = Rollback_ValueToInt(&args[0]);
  } else {
    // With no argument the id comes from the calling instance; RollbackPlayers_CreateObject puts
    // player_id on player objects.
    const RValue* member = self != nullptr ? self->FindMember("player_id") : nullptr;
    if (member == nullptr || RValue_GetKind(member) == kValueUnset) {
      Error_Raise("Could not find player_id on this instance, you need to pass it in to rollback_get_info().");
    } else {
      id = Rollback_ValueToInt(member);
    }
  }
  RollbackPlayers_Info(id, &result);
}

void F_RollbackUsePlayerPrefs(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (AfterCreate()) {
    Error_Raise("rollback_use_player_prefs must be called before rollback_create_game and rollback_join_game.");
    return;
  }
  // Preferences are switched on even with no argument or one that fails to encode; only a
  // successful encoding counts as a default.
  P().usePrefs = true;
  if (argc > 0 && RollbackPrefs_Encode(&args[0], &P().defaultPrefs)) P().hasDefaultPrefs = true;
}

void F_RollbackSetPlayerPrefs(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (!P().usePrefs) Error_Raise("rollback_use_player_prefs must be called before rollback_set_player_prefs.");
  RollbackModule& m = Rollback_Module();
  if (m.running) {
    Error_Raise("rollback_set_player_prefs has to be called before rollback_start_game.");
    return;
  }
  RollbackPrefs record;
  // Calling with no argument encodes undefined as the preferences.
  RValue undefined{};
  undefined.kind = kValueUndefined;
  if (!RollbackPrefs_Encode(argc > 0 ? &args[0] : &undefined, &record)) return;
  // With no session, or an online one not yet connected, there is nowhere to send the record, so
  // it is held as the default. Otherwise it goes to the session.
  if (!m.session || (m.type == kRbSessionOnline && !m.connected)) {
    P().defaultPrefs = record;
    P().hasDefaultPrefs = true;
    return;
  }
  if (m.session->SetPrefs(record.data, static_cast<int32_t>(record.length)) != kRbOk) {
    Error_Raise("rollback_set_player_prefs failed to set the preferences.");
  }
}

void F_RollbackGetPlayerPrefs(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (!P().usePrefs) Error_Raise("rollback_use_player_prefs must be called before rollback_get_player_prefs.");
  const RollbackModule& m = Rollback_Module();
  // Defaults to the local player.
  const int32_t id = argc > 0 ? Rollback_ValueToInt(&args[0]) : m.localPlayer;
  result.kind = kValueUndefined;
  // Until an online session connects, the local player's own preferences are read from the held
  // default, matching where rollback_set_player_prefs put them.
  if (m.type == kRbSessionOnline && !m.connected && id == m.localPlayer && P().hasDefaultPrefs) {
    RollbackPrefs_Decode(P().defaultPrefs, &result);
    return;
  }
  // A player without stored preferences reads as undefined, with no error.
  auto it = P().prefs.find(id);
  if (it != P().prefs.end()) RollbackPrefs_Decode(it->second, &result);
}
