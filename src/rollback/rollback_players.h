// Rollback players and preferences: the player records (name, avatar, kind),
// the player-to-instance map and the managed player objects the session
// creates from the object a game names, and the preference values players
// exchange before the game starts (one script value in the state stream's
// single-value encoding, at most kRbMaxPrefsBytes bytes).
//
// Callers: the session built-ins, the frame routine and the session listener.
// Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/rvalue.h"
#include "rollback/rollback_backend.h"

class CLayer;

struct RollbackPlayerInfo {
  std::string name;
  std::string avatarUrl;
  int32_t avatarSprite = -1;
  std::string status;
  bool guest = false;
  std::string userId;
};

struct RollbackPrefs {
  uint32_t length = 0;
  bool valid = false;
  uint8_t data[kRbMaxPrefsBytes] = {};
};

struct RollbackPlayersState {
  std::map<int32_t, RollbackPlayerInfo> players;
  std::map<int32_t, int32_t> instances;  // player id -> instance id (-1: none yet)
  int32_t objectIndex = -1;              // kept across the reset
  std::string layerName;                 // kept across the reset; empty: "Instances"
  RollbackPrefs defaultPrefs;
  bool hasDefaultPrefs = false;
  std::map<int32_t, RollbackPrefs> prefs;
  bool usePrefs = false;
};
RollbackPlayersState& RollbackPlayers_State();

// Creates or replaces the record of a local player, with a placeholder avatar.
void RollbackPlayers_AddLocal(int32_t id, bool guest);
// The info struct of rollback_get_info into *result.
void RollbackPlayers_Info(int32_t id, RValue* result);
// The player layer of the current room, or null.
CLayer* RollbackPlayers_FindLayer();
// A player object for every player of the map, in ascending id order.
void RollbackPlayers_CreateAll();
void RollbackPlayers_CreateObject(CLayer* layer, int32_t id);
void RollbackPlayers_SetStatus(int32_t id, const char* status);
// Sprites with width and height above 1 for every mapped player.
bool RollbackPlayers_AvatarsReady();
// The reset: records (and the avatar sprites they made), map and preferences.
void RollbackPlayers_Reset();

// Encodes a value; false (with the error raised) when it cannot be encoded or
// needs more than kRbMaxPrefsBytes bytes, the record then left as it was.
bool RollbackPrefs_Encode(const RValue* value, RollbackPrefs* record);
// Decodes a record into *out (undefined when the record is not valid or does
// not decode).
void RollbackPrefs_Decode(const RollbackPrefs& record, RValue* out);
// A record from bytes a backend handed back (clamped to the record's size).
RollbackPrefs RollbackPrefs_FromBytes(const uint8_t* bytes, int32_t length);

void F_RollbackDefinePlayer(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_RollbackGetInfo(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_RollbackUsePlayerPrefs(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_RollbackSetPlayerPrefs(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_RollbackGetPlayerPrefs(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
