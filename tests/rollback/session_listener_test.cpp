// The session listener: each session event's printed line, the module flags
// it sets, the parameter struct scripts read and whether the rollback event
// fires; the state log; and the player records, player objects and
// preferences the listener and the built-ins keep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/function_table.h"
#include "core/value_convert.h"
#include "objects/event_dispatch.h"
#include "rollback/rollback_inputs.h"
#include "rollback/rollback_players.h"
#include "rollback/rollback_session.h"
#include "rollback/session_listener.h"
#include "rollback_fixture.h"
#include "runner/frame.h"

namespace {

using testvalues::Num;
using testvalues::Str;

// The rollback module, the player maps and the input buffers are global, so this fixture empties
// them before and after each test; entries left by one test would change what the next one sees.
class SessionListenerTest : public rbtest::RollbackTest {
 protected:
  // The base SetUp has to run first, because the layer is added to its room. The captured lines
  // and raised errors are cleared last, so anything the setup itself reported does not count
  // against a test.
  void SetUp() override {
    rbtest::RollbackTest::SetUp();
    EnsureBuiltins();
    m_savedSteps = Frame_Steps();
    // The frame steps are global as well: they are saved above, replaced here by a default set,
    // and put back by TearDown.
    Frame_SetSteps(FrameSteps{});
    Layer_CreateLayer(&room, 0, "Instances", kLayerKindRoom);
    RollbackInputs_ResetAll();
    Rollback_ResetAll();
    debug.lines.clear();
    Raised().clear();
  }
  // Undoes SetUp in the opposite order, so rollback and input state are gone before the base
  // fixture is taken down.
  void TearDown() override {
    Rollback_ResetAll();
    RollbackInputs_ResetAll();
    Frame_SetSteps(m_savedSteps);
    rbtest::RollbackTest::TearDown();
  }

  // Runs a built-in by its script name, with self as the calling instance. The arguments are
  // consumed: each is freed after the call, so a caller that keeps a value passes Share() of it.
  // The result belongs to the caller, who frees it if it holds a reference. Without a routine the
  // result stays undefined.
  RValue Call(const char* name, std::vector<RValue> args = {}, CInstance* self = nullptr) {
    int32_t id = -1;
    EXPECT_TRUE(Function_Find(name, &id)) << name;
    BuiltinRoutine routine = nullptr;
    Function_GetInfo(id, nullptr, &routine, nullptr);
    RValue result{};
    result.kind = kValueUndefined;
    if (routine != nullptr) routine(result, self, nullptr, static_cast<int32_t>(args.size()), args.data());
    for (RValue& a : args) RValue_Free(&a);
    return result;
  }
  // FindMember gives null for a missing member; turning that into a text no test expects makes the
  // comparison fail readably instead of crashing. Number does the same with -12345.
  static std::string Text(const RValue* v) { return v != nullptr ? RValue_GetStringOrEmpty(v) : "<missing>"; }
  static double Number(const RValue* v) { return v != nullptr ? RValue_ToReal(v) : -12345; }

 private:
  FrameSteps m_savedSteps;
};

// Builds an event by hand. The third number goes into the first four bytes of data. The text is
// copied last, with its NUL, at an offset counted from the start of the event and not of data, so
// it replaces any number it overlaps. Chat text uses offset 12; the error texts of 1011 and 1012
// sit at 5 and 4.
RollbackEvent Event(int32_t code, int32_t first = 0, int32_t second = 0, int32_t third = 0,
                    const char* text = nullptr, size_t textAt = 12) {
  RollbackEvent e;
  e.code = code;
  e.first = first;
  e.second = second;
  std::memcpy(e.data, &third, sizeof(third));
  if (text != nullptr) std::memcpy(reinterpret_cast<char*>(&e) + textAt, text, std::strlen(text) + 1);
  return e;
}

// Sends each event to a freshly reset listener and checks its four effects separately: the printed
// line, the script event, the flags that end the game and the parameter struct.
TEST_F(SessionListenerTest, EventsPrintSetFlagsAndReachScripts) {
  struct Case {
    const char* name;
    RollbackEvent event;
    // A case with a line expects exactly that one line.
    const char* line;  // null: nothing printed
    bool scriptEvent;
    bool endsGame;
    // Lists just the members worth checking; further members in the struct are not a failure.
    std::map<std::string, double> numbers;  // parameter members
  };
  // Synchronizing prints on the first step alone: count 1 of total 4 gives 1 * 100 / 4 = 25%,
  // while count 2 prints nothing. A total of 0 has no percentage, so nothing is printed, yet the
  // script event still fires with total 0.
  const Case cases[] = {
      {"connected", Event(1000, 2), "Connected to player 2.\n", true, false, {{"player_id", 2}}},
      {"synchronizing, first step", Event(1001, 1, 1, 4), "Synchronizing with player 1, progress: 25%\n", true,
       false, {{"player_id", 1}, {"count", 1}, {"total", 4}}},
      {"synchronizing, later step", Event(1001, 1, 2, 4), nullptr, true, false, {{"count", 2}}},
      {"synchronizing, no total", Event(1001, 1, 1, 0), nullptr, true, false, {{"total", 0}}},
      {"synchronized", Event(1002, 3), "Synchronized with player 3.\n", true, false, {{"player_id", 3}}},
      {"interrupted", Event(1006, 1, 500), "Connection to player 1 interrupted, timeout: 500\n", true, false,
       {{"timeout", 500}}},
      {"resumed", Event(1007, 1), "Connection to player 1 resumed.\n", true, false, {}},
      {"game full", Event(1008), "Game is full!\n", true, true, {}},
      {"version", Event(1010), "Client version unsupported\n", true, true, {}},
      {"protocol", Event(1011, 0, 0, 0, "old", 5), "Unsupported protocol version. Error: old\n", true, true, {}},
      {"ended", Event(1012, 0, 0, 0, "bye", 4), "The game has ended. Error: bye\n", true, true, {}},
      {"latency", Event(1015), "Latency too high, not allowed to join game.\n", true, true, {}},
      {"time sync", Event(1005, 3), nullptr, false, false, {}},
      {"unknown code", Event(1099), nullptr, true, false, {}},
  };
  for (const Case& c : cases) {
    Rollback_ResetAll();
    // Running is kept in two places, the session-wide flag and the module's own. Both are set so
    // that the checks below can tell which of them an event clears.
    Rollback_SetRunning(true);
    Rollback_Module().running = true;
    // No case uses -7 as its code, so finding it afterwards proves that the script event did not
    // fire.
    Rollback_Module().eventId = -7;
    debug.lines.clear();
    EXPECT_TRUE(Rollback_Listener()->OnEvent(c.event)) << c.name;
    if (c.line != nullptr) {
      // Must be an ASSERT, since the next line reads the first element.
      ASSERT_EQ(debug.lines.size(), 1u) << c.name;
      EXPECT_EQ(debug.lines[0], c.line) << c.name;
    } else {
      EXPECT_TRUE(debug.lines.empty()) << c.name << ": " << debug.lines[0];
    }
    EXPECT_EQ(Rollback_Module().eventId, c.scriptEvent ? c.event.code : -7) << c.name;
    EXPECT_EQ(Rollback_Module().resetRequested, c.endsGame) << c.name;
    EXPECT_EQ(Rollback_Module().running, !c.endsGame) << c.name;
    // Events that end the game clear the module's flag, but of the codes tried here only 1012 also
    // clears the session-wide one.
    EXPECT_EQ(Rollback_IsRunning(), c.event.code != 1012) << c.name;
    for (const auto& [member, value] : c.numbers) {
      // Checked before the member lookup, because obj is meaningful only when the parameter is a
      // struct.
      ASSERT_EQ(RValue_GetKind(&Rollback_Module().eventParam), kValueStruct) << c.name;
      EXPECT_EQ(Number(Rollback_Module().eventParam.obj->FindMember(member.c_str())), value) << c.name << member;
    }
  }
}

// The wait is the frame lead turned into microseconds: 3 frames at 60 per second are 3 * 1000000 /
// 60 = 50000. The listener reads the clock somewhere between before and after, so the deadline is
// checked against both bounds.
TEST_F(SessionListenerTest, TimeSyncWaitsFramesAtTheGameSpeed) {
  FrameRateTimer::SetFramesPerSecond(60);
  const int64_t before = Timing_Time();
  Rollback_Listener()->OnEvent(Event(1005, 3));
  const int64_t after = Timing_Time();
  EXPECT_GE(Rollback_Module().waitUntil, before + 50000);
  EXPECT_LE(Rollback_Module().waitUntil, after + 50000);
  // A large lead stays positive: the product is not 32-bit.
  Rollback_Listener()->OnEvent(Event(1005, 100000));
  // 100000 * 1000000 is 100000000000, far past 32 bits, although the quotient 1666666666 would
  // fit. The earlier clock reading still serves as a lower bound.
  EXPECT_GE(Rollback_Module().waitUntil, before + 100000LL * 1000000 / 60);
}

// Covers the events that change more than flags: chat, a player leaving, and the server telling
// this client which player it is.
TEST_F(SessionListenerTest, ChatDisconnectAndServerAssignment) {
  // The second number is the receiver. -1 means everyone, while 0 is a real player, as the second
  // message shows.
  Rollback_Listener()->OnEvent(Event(1013, 1, -1, 0, "hello"));
  EXPECT_EQ(debug.lines.back(), "Received chat message from player 1 to everyone: \"hello\".\n");
  EXPECT_EQ(Text(Rollback_Module().eventParam.obj->FindMember("message")), "hello");
  Rollback_Listener()->OnEvent(Event(1013, 1, 0, 0, "psst"));
  EXPECT_EQ(debug.lines.back(), "Received chat message from player 1 to 0: \"psst\".\n");

  // A disconnected player's object is destroyed and its entry erased; an
  // entry without an object only goes.
  CInstance* body = Create(rbtest::kPlain);
  // Player 1 needs a record as well as an object, because the event updates the record's status
  // and removes the object's map entry.
  RollbackPlayers_AddLocal(1, true);
  RollbackPlayers_State().instances[1] = body->id;
  // -1 marks a player without an object; the event for player 2 must cope with it and still erase
  // the entry.
  RollbackPlayers_State().instances[2] = -1;
  Rollback_Listener()->OnEvent(Event(1004, 1));
  EXPECT_NE(body->instFlags & kInstFlagDestroyed, 0u);
  EXPECT_EQ(RollbackPlayers_State().players[1].status, "DISCONNECTED");
  Rollback_Listener()->OnEvent(Event(1004, 2));
  EXPECT_TRUE(RollbackPlayers_State().instances.empty());

  // The seed is set before the assignment so that the last check can show the event handing it to
  // the random generator.
  Rollback_Module().seed = 7;
  // The three numbers are the local player, the player count and the frame to join at. The count
  // also resizes the input buffers, to 3 here.
  Rollback_Listener()->OnEvent(Event(1009, 2, 3, 40));
  EXPECT_EQ(debug.lines.back(), "Server says you are player 2 of total 3 players.\n");
  EXPECT_TRUE(Rollback_Module().lateJoin);
  EXPECT_EQ(Rollback_Module().currentFrame, 40u);
  EXPECT_EQ(Rollback_Module().localPlayer, 2);
  EXPECT_EQ(Rollback_Module().players, 3);
  EXPECT_TRUE(Rollback_Module().connected);
  EXPECT_EQ(RollbackInputs_BufferPlayers(), 3);
  EXPECT_EQ(Random_GetSeed(), 7u);
}

// 40 bytes make one full row of 32 and a rest of 8, which covers both a complete and a partial
// row.
TEST_F(SessionListenerTest, LogStatePrintsThirtyTwoBytesALine) {
  std::vector<uint8_t> block(40);
  for (size_t k = 0; k < block.size(); ++k) block[k] = static_cast<uint8_t>(k);
  EXPECT_FALSE(Rollback_Listener()->LogState("x", block.data(), block.size()));
  std::vector<std::string> hex;
  for (const std::string& line : debug.lines) {
    // Picks out the rows by their first two bytes, 0x00 0x01 and 0x20 0x21, so other lines of the
    // log do not disturb the count.
    if (line.rfind("00 01 ", 0) == 0 || line.rfind("20 21 ", 0) == 0) hex.push_back(line);
  }
  ASSERT_EQ(hex.size(), 2u);
  // Each byte takes two digits and a space, 96 characters, plus one that closes a full row. The
  // partial row has no such end, which is why the closing rule starts with a line break.
  EXPECT_EQ(hex[0].size(), 32u * 3 + 1);
  EXPECT_EQ(hex[1], "20 21 22 23 24 25 26 27 ");
  EXPECT_EQ(debug.lines.back(), "\n--------------------------\n");
}

TEST_F(SessionListenerTest, PlayerInfoAndObjects) {
  // The object each player gets is managed; an unmanaged one still becomes
  // the player's object, after the report.
  for (int32_t object : {rbtest::kManaged, rbtest::kPlain}) {
    // The second pass must not inherit the first pass's player map or game.
    Rollback_ResetAll();
    Raised().clear();
    Call("rollback_define_player", {Num(object)});
    Call("rollback_create_game", {Num(2)});
    Rollback_Module().session->Poll();  // the game runs: both players mapped
    ASSERT_TRUE(Rollback_Module().running);
    RollbackPlayers_CreateAll();
    const auto& map = RollbackPlayers_State().instances;
    ASSERT_EQ(map.size(), 2u);
    for (const auto& [player, id] : map) {
      CInstance* i = Instance_FindById(id);
      ASSERT_NE(i, nullptr) << player;
      EXPECT_EQ(Number(i->FindMember("player_id")), player);
      // In this two-player game player 0 is the local one; this also decides between "User" and
      // "Guest" below.
      EXPECT_EQ(RValue_ToBool(i->FindMember("player_local")), player == 0);
      EXPECT_EQ(Text(i->FindMember("player_name")), "player " + std::to_string(player));
      EXPECT_EQ(Text(i->FindMember("player_type")), player == 0 ? "User" : "Guest");
      EXPECT_EQ(RValue_GetKind(i->FindMember("player_prefs")), kValueUndefined);
    }
    if (object == rbtest::kPlain) {
      // One report for each of the two players, although both objects were made.
      EXPECT_EQ(std::count(Raised().begin(), Raised().end(),
                           "Player objects must be managed when running multiplayer games."),
                2);
    } else {
      EXPECT_TRUE(Raised().empty()) << Raised()[0];
    }
  }
  struct InfoCase {
    double id;
    const char* name;
    const char* type;
  };
  // Runs against the game left by the last pass of the loop above, which is still set up.
  for (const InfoCase& c : {InfoCase{0, "player 0", "User"}, InfoCase{1, "player 1", "Guest"}}) {
    RValue info = Call("rollback_get_info", {Num(c.id)});
    EXPECT_EQ(Text(info.obj->FindMember("player_name")), c.name);
    EXPECT_EQ(Text(info.obj->FindMember("player_type")), c.type);
    EXPECT_GE(Number(info.obj->FindMember("player_avatar_sprite")), 0);
    RValue_Free(&info);
  }
  // The unmanaged pass left two reports behind; they must go before the single new one is counted.
  Raised().clear();
  RValue outside = Call("rollback_get_info", {Num(2)});
  // An id out of range still returns a struct, just without the player members, so a script can
  // read the result.
  EXPECT_EQ(outside.obj->FindMember("player_name"), nullptr);
  RValue_Free(&outside);
  ASSERT_EQ(Raised().size(), 1u);
  EXPECT_EQ(Raised()[0], "Info player_id 2 is out of range.");
  // Without an argument the caller's player_id names the player.
  CInstance* caller = Create(rbtest::kManaged);
  Set(caller, "player_id", Num(1));
  RValue own = Call("rollback_get_info", {}, caller);
  EXPECT_EQ(Text(own.obj->FindMember("player_name")), "player 1");
  RValue_Free(&own);
}

// A join event during a running game makes the player's object by itself, without a call to
// RollbackPlayers_CreateAll.
TEST_F(SessionListenerTest, AJoiningPlayerGetsItsObjectOnThePlayerLayer) {
  Call("rollback_define_player", {Num(rbtest::kManaged)});
  Call("rollback_create_game", {Num(2)});
  Rollback_Module().session->Poll();
  ASSERT_TRUE(Rollback_Module().running);
  debug.lines.clear();
  EXPECT_TRUE(Rollback_Listener()->OnEvent(Event(1016, 1)));
  EXPECT_TRUE(debug.Has("Player 1 joined the game.\n"));
  EXPECT_EQ(Rollback_Module().eventId, 1016);
  const auto& map = RollbackPlayers_State().instances;
  // Checked first because at() throws for a missing player.
  ASSERT_EQ(map.count(1), 1u);
  CInstance* joined = Instance_FindById(map.at(1));
  ASSERT_NE(joined, nullptr);
  EXPECT_EQ(joined->object_index, rbtest::kManaged);
  EXPECT_EQ(Number(joined->FindMember("player_id")), 1);
  EXPECT_TRUE(Raised().empty());

  // A layer the room does not have: reported, nothing made, the event still runs.
  RollbackPlayers_State().layerName = "Nowhere";
  RollbackPlayers_State().instances.clear();
  // Cleared so that the 1016 found at the end must come from this second event and not from the
  // first.
  Rollback_Module().eventId = 0;
  EXPECT_TRUE(Rollback_Listener()->OnEvent(Event(1016, 0)));
  ASSERT_EQ(Raised().size(), 1u);
  EXPECT_EQ(Raised()[0],
            "Could not get the layer to create players. You should pass layer name to the rollback_define_player "
            "function or create Instances layer.");
  EXPECT_TRUE(RollbackPlayers_State().instances.empty());
  EXPECT_EQ(Rollback_Module().eventId, 1016);
}

// Follows preferences from the stored defaults, through game creation and each player's entry, to
// the player_prefs variable of the player object.
TEST_F(SessionListenerTest, PreferencesTravelThroughTheBackend) {
  // Stored before the game, sent to every player of a sync test at create.
  RValue defaults{};
  RValue_NewStruct(&defaults);
  Struct_InitGeneric(&defaults);
  Set(defaults.obj, "colour", Str("red"));
  Set(defaults.obj, "speed", Num(3.5));
  // Call frees its arguments, so the struct is shared here and the local reference is released
  // separately.
  Call("rollback_use_player_prefs", {Share(defaults)});
  RValue_Free(&defaults);
  Call("rollback_define_player", {Num(rbtest::kManaged)});
  Call("rollback_create_game", {Num(2)});
  EXPECT_TRUE(Raised().empty()) << Raised()[0];
  // The last script event during creation is the one for received preferences.
  EXPECT_EQ(Rollback_Module().eventId, 1014);
  for (double player : {0.0, 1.0}) {
    RValue prefs = Call("rollback_get_player_prefs", {Num(player)});
    ASSERT_EQ(RValue_GetKind(&prefs), kValueStruct);
    EXPECT_EQ(Text(prefs.obj->FindMember("colour")), "red");
    EXPECT_EQ(Number(prefs.obj->FindMember("speed")), 3.5);
    RValue_Free(&prefs);
  }
  RValue none = Call("rollback_get_player_prefs", {Num(3)});
  EXPECT_EQ(RValue_GetKind(&none), kValueUndefined);

  // Preferences hold the game back until it is started.
  Rollback_FrameCallback(Run_GetFrameState());
  EXPECT_FALSE(Rollback_Module().running);
  // Still allowed, as the game has not started; it replaces the defaults for the local player,
  // which the call without an argument then reads.
  Call("rollback_set_player_prefs", {Num(12)});
  RValue local = Call("rollback_get_player_prefs");
  EXPECT_EQ(Number(&local), 12);
  Call("rollback_start_game");
  Rollback_FrameCallback(Run_GetFrameState());
  ASSERT_TRUE(Rollback_Module().running);
  CInstance* player0 = Instance_FindById(RollbackPlayers_State().instances[0]);
  ASSERT_NE(player0, nullptr);
  EXPECT_EQ(Number(player0->FindMember("player_prefs")), 12);
  Raised().clear();
  // After the start the same call is refused with an error.
  Call("rollback_set_player_prefs", {Num(13)});
  ASSERT_EQ(Raised().size(), 1u);
  EXPECT_EQ(Raised()[0], "rollback_set_player_prefs has to be called before rollback_start_game.");
}

// A value too large for the preference record must raise one error and leave both the player table
// and the stored defaults alone.
TEST_F(SessionListenerTest, OversizedPreferencesAreRefusedBeforeStoring) {
  Call("rollback_use_player_prefs", {Num(1)});
  ASSERT_TRUE(RollbackPlayers_State().hasDefaultPrefs);
  const std::string big(900, 'p');
  Raised().clear();
  Call("rollback_set_player_prefs", {Str(big.c_str())});
  ASSERT_EQ(Raised().size(), 1u);
  RValue kept = Call("rollback_get_player_prefs", {Num(0)});
  EXPECT_EQ(RValue_GetKind(&kept), kValueUndefined);  // no table entry yet
  // The defaults stored before are still the encoded 1.
  RollbackPrefs record;
  RValue one = Num(1);
  ASSERT_TRUE(RollbackPrefs_Encode(&one, &record));
  // Comparing encoded bytes avoids decoding: if the 900 characters had overwritten the defaults,
  // even partly, the record would no longer match that of the number 1.
  EXPECT_EQ(std::memcmp(record.data, RollbackPlayers_State().defaultPrefs.data, record.length), 0);
}

}  // namespace
