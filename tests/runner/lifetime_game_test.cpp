// Games whose scripts destroy, replace or free what the engine is still
// using: the instance whose event runs, the one a with-block visits next, the
// room a with-block is in, the surface drawn into, the array a sort or a
// callback walks. Each game runs headless in the real program and must reach
// its last frame and print what the scripts saw; a fault shows as a crash (or
// a sanitizer report in the sanitizer build) and a missing "end".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packer/object_chunk.h"
#include "packer/sprite_chunk.h"
#include "support/one_instance_game.h"
#include "support/packed_game.h"

namespace {

// Small builders of assembler text, so each game reads as the calls it makes.
// An argument is a number ("3", "-1.5"), a text in double quotes, a variable
// ("self.id", "global.list"), "fn:NAME" (a built-in as a method value) or
// "script:NAME" (the function id of one of the game's scripts).
std::string Push(const std::string& arg) {
  if (arg.empty()) return "";
  if (arg.rfind("script:", 0) == 0) return "  push.i $" + arg + "$\n  conv.i.v\n";
  if (arg[0] == '"') return "  push.s " + arg + "\n  conv.s.v\n";
  if (arg.rfind("fn:", 0) == 0) return "  pushfn " + arg.substr(3) + "\n  conv.i.v\n  push.v self.id\n  call method 2\n";
  if (arg[0] == '-' || (arg[0] >= '0' && arg[0] <= '9')) return "  push.d " + arg + "\n  conv.d.v\n";
  return "  push.v " + arg + "\n";
}
// Calls `fn` and leaves its result on the stack (the first argument on top).
std::string Eval(const std::string& fn, const std::vector<std::string>& args) {
  std::string text;
  for (auto it = args.rbegin(); it != args.rend(); ++it) text += Push(*it);
  return text + "  call " + fn + " " + std::to_string(args.size()) + "\n";
}
std::string Do(const std::string& fn, const std::vector<std::string>& args = {}) {
  return Eval(fn, args) + "  popz.v\n";
}
std::string Set(const std::string& var, const std::string& fn, const std::vector<std::string>& args = {}) {
  return Eval(fn, args) + "  pop.v.v " + var + "\n";
}
// Returns the value of `arg` from a script.
std::string Return(const std::string& arg) { return Push(arg) + "  ret.v\n"; }
std::string Say(const std::string& text) { return Do("show_debug_message", {"\"" + text + "\""}); }
// Prints `prefix` followed by the value of `arg`.
std::string SayValue(const std::string& prefix, const std::string& arg) {
  return Push("\"" + prefix + "\"") + Eval("string", {arg}) + "  add.v.v\n  call show_debug_message 1\n  popz.v\n";
}
// A with-block over `target` (an object index, an instance id variable, -3 all).
std::string With(const std::string& target, const std::string& body) {
  static int n = 0;
  const std::string id = std::to_string(++n);
  const bool number = target[0] == '-' || (target[0] >= '0' && target[0] <= '9');
  return (number ? "  push.i " + target + "\n" : Push(target) + "  push.i -9\n") + "  pushenv wend" + id + "\nwbody" + id + ":\n" + body + "wend" + id + ":\n  popenv wbody" +
         id + "\n";
}
// Runs `body` once, on the frame held in global.vdk_frame equal to `frame`.
std::string OnFrame(int frame, const std::string& body) {
  static int n = 0;
  const std::string id = std::to_string(++n);
  return "  push.v global.vdk_frame\n  push.i " + std::to_string(frame) +
         "\n  conv.i.v\n  set.v.v eq\n  bf fskip" + id + "\n" + body + "fskip" + id + ":\n";
}

constexpr int kCreate = 0, kDestroy = 1, kStep = 3, kOther = 7, kDraw = 8, kCleanUp = 12;

struct Event {
  int type, subtype;
  std::string body;
};

// A script of the game's own, called back by the built-ins under attack. Its
// arguments are args.argument0, args.argument1, ...
struct Script {
  std::string name;
  int arguments;
  std::string body;
};

// A game of one room: object 0 is the clock (persistent; counts frames in
// global.vdk_frame, prints "end" and ends the game at `lastFrame`), objects
// from 1 on are the game's own, with their events; `placed` lists the
// objects of the instances in the room after the clock's.
struct LifetimeGame {
  std::vector<std::vector<Event>> objects;
  std::vector<int> placed;
  int lastFrame = 6;
  std::vector<Script> scripts;
  bool view = false;    // view 0 shows the room through a camera of its own
  bool sprite = false;  // the game's objects wear a 16 x 16 box, so neighbours 8 apart overlap
};

PackedGameRun RunGame(const LifetimeGame& g) {
  std::string source;
  int unit = 0;
  OneInstanceGame game;
  game.name = "vdk_lifetime";
  game.header.gameSpeed = 60.0f;
  packer::ObjectDesc clock;
  clock.name = "obj_clock";
  clock.persistent = true;
  clock.visible = false;
  source += ".code clock_step\n"
            "  push.v global.vdk_frame\n  push.i 1\n  conv.i.v\n  add.v.v\n  pop.v.v global.vdk_frame\n" +
            OnFrame(g.lastFrame, Say("end") + Do("game_end", {"0"})) + "  exit\n";
  clock.events = {{3, 0, unit++, false}};
  // A layer of the attackers' own ("attack", depth 10), so that destroying
  // it leaves the clock.
  source += ".code clock_create\n  push.i 0\n  conv.i.v\n  pop.v.v global.vdk_frame\n" +
            Set("global.attack", "layer_create", {"10", "\"attack\""}) + "  exit\n";
  clock.events.push_back({0, 0, unit++, false});
  game.objects.push_back(clock);
  for (size_t o = 0; o < g.objects.size(); ++o) {
    packer::ObjectDesc object;
    object.name = "obj_" + std::to_string(o + 1);
    object.visible = true;
    if (g.sprite) object.sprite = 0;
    for (const Event& e : g.objects[o]) {
      // Every attacker moves to the attack layer before its first step.
      const std::string body = e.type == kStep ? OnFrame(1, "  push.v global.attack\n  pop.v.v self.layer\n") + e.body : e.body;
      source += ".code ev_" + std::to_string(unit) + "\n" + body + "  exit\n";
      object.events.push_back({e.type, e.subtype, unit++, false});
    }
    game.objects.push_back(object);
  }
  // A script is named by its function id (100000 + its index, which the
  // assembler makes its code unit's), so a game can also hand scripts around
  // as numbers, the way method() and call_later take them.
  std::vector<std::pair<std::string, std::string>> ids;
  for (const Script& s : g.scripts) {
    source += ".script " + s.name + " " + std::to_string(s.arguments) + " 0\n" + s.body + "  exit\n";
    ids.emplace_back("$script:" + s.name + "$", std::to_string(100000 + unit++));
  }
  for (const auto& [placeholder, id] : ids) source = OneInstanceGame_Fill(source, placeholder, id);
  game.room.name = "rm_life";
  game.room.width = 64;
  game.room.height = 64;
  game.room.speed = 60;
  if (g.view) {
    game.room.viewsEnabled = true;
    game.room.views[0].visible = true;
    game.room.views[0].wview = game.room.views[0].hview = 64;
    game.room.views[0].wport = game.room.views[0].hport = 64;
  }
  game.instances.clear();
  game.instances.push_back({});
  for (int object : g.placed) {
    packer::RoomInstanceDesc placed;
    placed.object = object;
    placed.x = 8 * int(game.instances.size());
    game.instances.push_back(placed);
  }
  if (g.sprite) {
    auto pages = std::make_shared<packer::SpritePageItems>();
    packer::TexturePageItemDesc item;
    item.width = item.height = item.targetWidth = item.targetHeight = item.boundWidth = item.boundHeight = 16;
    pages->items.push_back(item);
    packer::SpriteDesc box;
    box.name = "spr_box";
    box.width = box.height = 16;
    box.bboxRight = box.bboxBottom = 15;
    box.bboxMode = 2;
    box.collisionKind = 0;  // rectangle
    box.frames = {0};
    game.assets = [pages, box](packer::DataFile& file) {
      return packer::Chunk_AddSprites(file, {box}, pages) && packer::Chunk_AddSpritePageItems(file, pages);
    };
  }
  std::string error;
  const std::vector<uint8_t> image = OneInstanceGame_Pack(source, game, &error);
  EXPECT_FALSE(image.empty()) << error << "\n" << source;
  if (image.empty()) return {};
  return PackedGame_Run(image, "", 60);
}

std::string AllOutput(const PackedGameRun& run) {
  std::string text;
  for (const std::string& line : run.stdoutLines) text += line + "\n";
  return text + run.stderrText;
}

// The lines the scripts printed (the clock's "end" included), in order.
std::vector<std::string> Printed(const PackedGameRun& run) {
  std::vector<std::string> lines;
  for (const std::string& line : run.stdoutLines)
    if (line.rfind("saw ", 0) == 0 || line == "end") lines.push_back(line);
  return lines;
}

struct Case {
  const char* name;
  LifetimeGame game;
  std::vector<std::string> printed;  // the "saw" lines and "end", in order
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  {
    LifetimeGame g;  // each visited instance destroys itself and reads on
    g.objects = {{{kStep, 0, OnFrame(2, With("1", Do("instance_destroy") + SayValue("saw ", "self.id")))}}};
    g.placed = {1, 1, 1};
    cases.push_back({"with-block destroys its instance", g,
                     {"saw ref instance 100004", "saw ref instance 100003", "saw ref instance 100002", "end"}});
  }
  {
    LifetimeGame g;  // the first visit destroys every instance the block has still to visit
    g.objects = {{{kStep, 0, OnFrame(2, With("1", Do("instance_destroy", {"1"}) + SayValue("saw ", "self.id")))}}};
    g.placed = {1, 1, 1};
    cases.push_back({"with-block destroys the ones ahead", g,
                     {"saw ref instance 100004", "saw ref instance 100003", "saw ref instance 100002", "end"}});
  }
  {
    LifetimeGame g;  // Create destroys itself; Destroy and Clean Up destroy and change it again
    g.objects = {{{kCreate, 0, Do("instance_destroy") + Say("saw create")},
                  {kDestroy, 0, Say("saw destroy") + Do("instance_destroy")},
                  {kCleanUp, 0, Say("saw cleanup") + Do("instance_destroy") + Do("instance_change", {"1", "1"})}}};
    g.placed = {1};
    cases.push_back({"destroyed in its own create", g, {"saw destroy", "saw cleanup", "saw create", "end"}});
  }
  {
    LifetimeGame g;  // the first instance's step destroys the layer both stand on
    g.objects = {{{kStep, 0, OnFrame(3, Do("layer_destroy", {"self.layer"}) + Say("saw stepped"))}}};
    g.placed = {1, 1};
    cases.push_back({"step destroys its layer", g, {"saw stepped", "end"}});
  }
  {
    LifetimeGame g;  // the first drawer destroys the layer being drawn, then draws itself
    g.objects = {{{kStep, 0, ""},
                  {kDraw, 0, OnFrame(3, Do("layer_destroy", {"self.layer"}) + Do("draw_self") + Say("saw drawn"))}}};
    g.placed = {1, 1};
    cases.push_back({"draw destroys its layer", g, {"saw drawn", "end"}});
  }
  {
    LifetimeGame g;  // a user event changes and destroys its caller, which reads on
    g.objects = {{{kStep, 0, OnFrame(2, Do("event_user", {"0"}) + SayValue("saw ", "self.id"))},
                  {kOther, 10, Do("instance_change", {"1", "1"}) + Do("instance_destroy")}}};
    g.placed = {1};
    cases.push_back({"user event destroys its caller", g, {"saw ref instance 100002", "end"}});
  }
  return cases;
}

}  // namespace

TEST(LifetimeGame, ScriptsThatDestroyWhatIsInUseLeaveTheGameRunning) {
  for (const Case& c : Cases()) {
    const PackedGameRun run = RunGame(c.game);
    EXPECT_EQ(run.exitCode, 0) << c.name << "\n" << AllOutput(run);
    EXPECT_EQ(Printed(run), c.printed) << c.name << "\n" << AllOutput(run);
  }
}

// A script error raised between events (here by a time source's callback, a
// built-in called without its argument) was titled as a shader compilation
// failure: the event state's "no event" and the report's shader context share
// a value.
TEST(LifetimeGame, AnErrorInATimeSourceCallbackIsNotReportedAsAShaderFailure) {
  LifetimeGame g;
  g.objects = {{{kCreate, 0, Set("global.ts", "call_later", {"1", "1", "fn:time_source_destroy"})}}};
  g.placed = {1};
  const PackedGameRun run = RunGame(g);
  bool reported = false;
  for (const std::string& line : run.stdoutLines) {
    EXPECT_EQ(line.find("Shader"), std::string::npos) << AllOutput(run);
    reported = reported || line.find("ERROR in action number 1") != std::string::npos;
  }
  EXPECT_TRUE(reported) << AllOutput(run);
  EXPECT_EQ(Printed(run), std::vector<std::string>{}) << AllOutput(run);  // the error ended the game
}

namespace {

std::vector<Case> CallbackCases() {
  std::vector<Case> cases;
  {
    LifetimeGame g;  // the view camera's begin script destroys the camera about to be applied
    g.view = true;
    g.objects = {{{kCreate, 0,
                   Set("global.cam", "view_get_camera", {"0"}) +
                       Do("camera_set_begin_script", {"global.cam", "script:cam_begin"})}}};
    g.placed = {1};
    g.scripts = {{"cam_begin", 0, Do("camera_destroy", {"global.cam"}) + Say("saw begin")}};
    cases.push_back({"camera begin script destroys its camera", g, {"saw begin", "end"}});
  }
  {
    LifetimeGame g;  // the view camera's update script destroys the camera being updated
    g.view = true;
    g.objects = {{{kCreate, 0,
                   Set("global.cam", "view_get_camera", {"0"}) +
                       Do("camera_set_update_script", {"global.cam", "script:cam_update"}) +
                       Do("camera_set_view_pos", {"global.cam", "4", "4"})}}};
    g.placed = {1};
    g.scripts = {{"cam_update", 0, Do("camera_destroy", {"global.cam"}) + Say("saw update")}};
    cases.push_back({"camera update script destroys its camera", g, {"saw update", "end"}});
  }
  {
    LifetimeGame g;  // each cell's callback replaces both grids with ones of the same size
    g.objects = {{{kCreate, 0,
                   Set("global.ds", "ds_grid_create", {"2", "2"}) +
                       Set("global.mp", "mp_grid_create", {"0", "0", "2", "2", "8", "8"}) +
                       Do("ds_grid_to_mp_grid", {"global.ds", "global.mp", "script:cell"}) + Say("saw filled")}}};
    g.placed = {1};
    g.scripts = {{"cell", 3,
                  Do("mp_grid_destroy", {"global.mp"}) +
                      Set("global.mp", "mp_grid_create", {"0", "0", "2", "2", "8", "8"}) +
                      Do("ds_grid_destroy", {"global.ds"}) + Set("global.ds", "ds_grid_create", {"2", "2"}) +
                      SayValue("saw cell ", "args.argument1")}};
    cases.push_back({"motion grid replaced while filled", g,
                     {"saw cell 0", "saw cell 1", "saw cell 0", "saw cell 1", "saw filled", "end"}});
  }
  {
    LifetimeGame g;  // array walks whose callbacks shrink, drop or regrow the array walked
    g.objects = {{{kCreate, 0,
                   Set("global.a", "json_parse", {"\"[1,2,3]\""}) + Do("array_foreach", {"global.a", "script:each"}) +
                       SayValue("saw a ", "global.a") +
                       Set("global.b", "json_parse", {"\"[4,5,6]\""}) +
                       Set("global.m", "array_map", {"global.b", "script:map"}) + SayValue("saw m ", "global.m") +
                       Set("global.c", "json_parse", {"\"[3,1,2]\""}) + "  push.v global.c\n  pop.v.v global.c2\n" +
                       Do("array_sort", {"global.c", "script:cmp"}) + SayValue("saw c ", "global.c2") +
                       Set("global.d", "json_parse", {"\"[7,8,9]\""}) +
                       Set("global.r", "array_reduce", {"global.d", "script:red"}) + SayValue("saw r ", "global.r") +
                       Set("global.e", "json_parse", {"\"[1,2,3,4]\""}) +
                       Set("global.f", "array_filter_ext", {"global.e", "script:keep"}) +
                       SayValue("saw f ", "global.f") + SayValue("saw e ", "global.e")}}};
    g.placed = {1};
    g.scripts = {{"each", 2, SayValue("saw each ", "args.argument0") + Do("array_resize", {"global.a", "0"})},
                 {"map", 2, "  push.d 0\n  conv.d.v\n  pop.v.v global.b\n" + Return("args.argument1")},
                 {"cmp", 2, Do("array_resize", {"global.c2", "0"}) + "  push.d 0\n  conv.d.v\n  pop.v.v global.c\n" +
                                Return("1")},
                 {"red", 3, Do("array_resize", {"global.d", "1"}) + Return("args.argument1")},
                 {"keep", 2, Do("array_resize", {"global.e", "1"}) + Return("1")}};
    // The count is fixed before the walk and each visit reads the element as
    // it is then; a sort writes back only as far as the array still reaches.
    cases.push_back({"array callbacks change the array walked", g,
                     {"saw each 1", "saw each undefined", "saw each undefined", "saw a [  ]", "saw m [ 0,1,2 ]",
                      "saw c [  ]", "saw r undefined", "saw f 4", "saw e [ 1,0,0,undefined ]", "end"}});
  }
  {
    LifetimeGame g;  // a struct walk whose callback removes the members ahead and drops the struct
    g.objects = {{{kCreate, 0,
                   Set("global.s", "json_parse", {"\"{}\""}) + Do("variable_struct_set", {"global.s", "\"a\"", "1"}) +
                       Do("variable_struct_set", {"global.s", "\"b\"", "2"}) +
                       Do("variable_struct_set", {"global.s", "\"c\"", "3"}) +
                       Do("struct_foreach", {"global.s", "script:strip"}) + Say("saw walked")}}};
    g.placed = {1};
    g.scripts = {{"strip", 2,
                  SayValue("saw member ", "args.argument0") + Do("variable_struct_remove", {"global.s", "\"a\""}) +
                      Do("variable_struct_remove", {"global.s", "\"b\""}) +
                      Do("variable_struct_remove", {"global.s", "\"c\""}) +
                      "  push.d 0\n  conv.d.v\n  pop.v.v global.s\n"}};
    cases.push_back({"struct walk removes members", g, {"saw member a", "saw walked", "end"}});
  }
  {
    LifetimeGame g;  // a source's callback destroys its parent's tree; a timer cancels itself and the game's tree
    g.objects = {{{kCreate, 0,
                   Set("global.none", "json_parse", {"\"[]\""}) +
                       Set("global.p", "time_source_create", {"1", "100", "1", "script:noop"}) +
                       Set("global.ts", "time_source_create", {"global.p", "1", "1", "script:kill", "global.none", "-1"}) +
                       Do("time_source_start", {"global.ts"}) +
                       Set("global.cl", "call_later", {"2", "1", "script:later", "1"})}}};
    g.placed = {1};
    g.scripts = {{"noop", 0, ""},
                 {"kill", 0, Say("saw ts") + Do("time_source_destroy", {"global.p", "1"})},
                 {"later", 0, Say("saw later") + Do("call_cancel", {"global.cl"}) + Do("time_source_destroy", {"1", "1"}) +
                                  Set("global.cl", "call_later", {"1", "1", "script:noop"})}};
    cases.push_back({"time sources destroyed from their callbacks", g, {"saw ts", "saw later", "end"}});
  }
  {
    LifetimeGame g;  // each collision destroys the other instance and itself, and makes a new one in the same place
    g.sprite = true;
    g.objects = {{{kStep, 0, ""},
                  {4, 1, SayValue("saw hit ", "self.id") + Do("instance_destroy", {"other.id"}) + Do("instance_destroy") +
                             Do("instance_create_depth", {"self.x", "self.y", "0", "1"})}}};
    g.placed = {1, 1, 1};
    g.lastFrame = 3;
    // A pair's second event still runs after the first destroyed its
    // instance; the instances made meanwhile meet their neighbours next frame.
    cases.push_back({"collisions destroy both", g,
                     {"saw hit ref instance 100004", "saw hit ref instance 100003", "saw hit ref instance 100006",
                      "saw hit ref instance 100002", "end"}});
  }
  {
    LifetimeGame g;  // callbacks of a walk, a timer and a camera load a save and change rooms under it
    g.view = true;
    g.objects = {{{kStep, 0,
                   OnFrame(2, Set("global.cam", "view_get_camera", {"0"}) + Set("global.a", "json_parse", {"\"[1,2]\""}) +
                                  "  push.v global.a\n  pop.v.v global.cl\n" +
                                  Do("game_save", {"\"life.sav\""}) +  // the globals are all there: it loads
                                  Do("camera_set_begin_script", {"global.cam", "script:cam_load"}) +
                                  Do("array_foreach", {"global.a", "script:load"}) +
                                  Set("global.cl", "call_later", {"1", "1", "script:load"}) + Say("saw step"))}}};
    g.placed = {1};
    g.scripts = {{"load", 0, Do("game_load", {"\"life.sav\""}) + Do("room_restart") + Say("saw load")},
                 {"cam_load", 0, Do("game_load", {"\"life.sav\""}) + Do("room_goto", {"0"})}};
    // The first load is queued, the second refused while it waits; the
    // timer's load applies at the end of its own frame.
    cases.push_back({"callbacks load a save", g, {"saw load", "saw load", "saw step", "saw load", "end"}});
  }
  {
    LifetimeGame g;  // a layer's begin script destroys the layer; the view camera's end script its camera
    g.view = true;
    g.objects = {{{kCreate, 0,
                   Set("global.cam", "view_get_camera", {"0"}) +
                       Do("camera_set_end_script", {"global.cam", "script:cam_end"}) +
                       Do("layer_script_begin", {"global.attack", "script:lay_begin"}) +
                       Do("layer_script_end", {"global.attack", "script:lay_end"})},
                  {kStep, 0, ""}}};
    g.placed = {1};
    g.lastFrame = 3;
    g.scripts = {{"lay_begin", 0, Do("layer_destroy", {"global.attack"}) + Say("saw layer begin")},
                 {"lay_end", 0, Say("saw layer end")},
                 {"cam_end", 0, Do("camera_destroy", {"global.cam"}) + Say("saw camera end")}};
    cases.push_back({"layer and camera scripts destroy their owners", g,
                     {"saw layer begin", "saw layer end", "saw camera end", "end"}});
  }
  {
    LifetimeGame g;  // save and load events destroy their map and their buffer; the load's event ends the game
    g.lastFrame = 1000000;
    g.objects = {{{kCreate, 0,
                   Set("global.b", "buffer_create", {"8", "1", "1"}) + Set("global.l", "buffer_create", {"8", "1", "1"}) +
                       Set("global.step", "buffer_save_async", {"global.b", "\"life.bin\"", "0", "8"})},
                  {kOther, 72,
                   Do("ds_map_destroy", {"builtin.async_load"}) + Say("saw async") +
                       "  push.v global.step\n  push.i 0\n  conv.i.v\n  set.v.v lt\n  bt loaded\n" +
                       Do("buffer_delete", {"global.b"}) +
                       Set("global.step", "buffer_load_async", {"global.l", "\"life.bin\"", "0", "8"}) +
                       "  push.i -1\n  conv.i.v\n  pop.v.v global.step\n  b done\nloaded:\n" +
                       Do("buffer_delete", {"global.l"}) + Say("end") + Do("game_end", {"0"}) + "done:\n"}}};
    g.placed = {1};
    cases.push_back({"async events destroy their map and buffer", g, {"saw async", "saw async", "end"}});
  }
  return cases;
}

}  // namespace

TEST(LifetimeGame, CallbacksThatDestroyWhatCalledThemLeaveTheGameRunning) {
  for (const Case& c : CallbackCases()) {
    const PackedGameRun run = RunGame(c.game);
    EXPECT_EQ(run.exitCode, 0) << c.name << "\n" << AllOutput(run);
    EXPECT_EQ(Printed(run), c.printed) << c.name << "\n" << AllOutput(run);
  }
}

namespace {

// Games that delete or replace a resource (a sprite, a font, a particle
// system, a physics particle group or body, a sound, a sequence element)
// while something still draws, emits, touches, plays or fires it.
std::vector<Case> ResourceCases() {
  std::vector<Case> cases;
  {
    LifetimeGame g;  // a drawer deletes its own sprite and draws it; a neighbour wearing it draws by default
    g.sprite = true;
    g.objects = {{{kCreate, 0, Set("global.spr", "sprite_duplicate", {"0"}) + "  push.v global.spr\n  pop.v.v self.sprite_index\n"},
                  {kStep, 0, ""},
                  {kDraw, 0,
                   OnFrame(3, Do("sprite_delete", {"self.sprite_index"}) + Do("draw_self") + Say("saw drawn"))}},
                 {{kCreate, 0, "  push.v global.spr\n  pop.v.v self.sprite_index\n"}, {kStep, 0, ""}}};
    g.placed = {1, 2};
    cases.push_back({"sprite deleted while drawn", g, {"saw drawn", "end"}});
  }
  {
    LifetimeGame g;  // the current font is deleted, then text is drawn with it every frame
    g.sprite = true;
    g.objects = {{{kCreate, 0, Set("global.fnt", "font_add_sprite", {"0", "32", "1", "1"}) + Do("draw_set_font", {"global.fnt"})},
                  {kStep, 0, ""},
                  {kDraw, 0,
                   OnFrame(3, Do("font_delete", {"global.fnt"}) + Say("saw deleted")) + Do("draw_text", {"0", "0", "\"ab\""}) +
                       Do("draw_text_transformed", {"0", "0", "\"ab\"", "2", "2", "30"})}}};
    g.placed = {1};
    cases.push_back({"font deleted while current", g, {"saw deleted", "end"}});
  }
  {
    LifetimeGame g;  // a sprite worn, drawn and emitted is assigned over, replaced from a missing file, then deleted
    g.sprite = true;
    g.objects = {{{kCreate, 0,
                   Set("global.spr", "sprite_duplicate", {"0"}) + "  push.v global.spr\n  pop.v.v self.sprite_index\n" +
                       Set("global.ps", "part_system_create_layer", {"global.attack", "0"}) +
                       Set("global.pt", "part_type_create") + Do("part_type_sprite", {"global.pt", "global.spr", "1", "0", "0"}) +
                       Do("part_type_life", {"global.pt", "100", "100"}) +
                       Do("part_particles_create", {"global.ps", "8", "8", "global.pt", "4"})},
                  {kStep, 0,
                   OnFrame(2, Do("sprite_assign", {"global.spr", "0"}) + Say("saw assigned")) +
                       OnFrame(3, Do("sprite_replace", {"global.spr", "\"missing.png\"", "1", "0", "0", "0", "0"}) + Say("saw replaced")) +
                       OnFrame(4, Do("sprite_delete", {"global.spr"}) + Say("saw deleted"))},
                  {kDraw, 0, Do("draw_self")}}};
    g.placed = {1};
    cases.push_back({"sprite replaced while worn and emitted", g, {"saw assigned", "saw replaced", "saw deleted", "end"}});
  }
  {
    LifetimeGame g;  // an instance drawn on the system's layer destroys the type, the emitter, then the system
    g.sprite = true;
    g.lastFrame = 8;
    g.objects = {{{kCreate, 0,
                   Set("global.ps", "part_system_create_layer", {"global.attack", "0"}) +
                       Set("global.pt", "part_type_create") + Do("part_type_life", {"global.pt", "100", "100"}) +
                       Set("global.em", "part_emitter_create", {"global.ps"}) +
                       Do("part_emitter_region", {"global.ps", "global.em", "0", "32", "0", "32", "0", "0"}) +
                       Do("part_emitter_stream", {"global.ps", "global.em", "global.pt", "3"})},
                  {kStep, 0, ""},
                  {kDraw, 0,
                   OnFrame(3, Do("part_type_destroy", {"global.pt"}) + Say("saw type")) +
                       OnFrame(4, Do("part_emitter_destroy", {"global.ps", "global.em"}) + Say("saw emitter")) +
                       OnFrame(5, Do("part_system_destroy", {"global.ps"}) + Say("saw system")) +
                       OnFrame(6, Set("global.ps", "part_system_create") + Set("global.pt", "part_type_create") +
                                      Set("global.em", "part_emitter_create", {"global.ps"}) +
                                      Do("part_system_clear", {"global.ps"}) +
                                      Do("part_particles_create", {"global.ps", "4", "4", "global.pt", "5"}) + Say("saw burst"))}}};
    g.placed = {1};
    cases.push_back({"particle system destroyed while drawn", g, {"saw type", "saw emitter", "saw system", "saw burst", "end"}});
  }
  {
    LifetimeGame g;  // a physics particle group deleted by a step and inside the draw between two draws
    g.lastFrame = 5;
    g.sprite = true;
    g.objects = {{{kCreate, 0,
                   Do("physics_world_create", {"0.1"}) +
                       Do("physics_particle_group_begin", {"0", "0", "32", "32", "0", "0", "0", "0", "16777215", "1", "1", "0"}) +
                       Do("physics_particle_group_circle", {"8"}) + Set("global.grp", "physics_particle_group_end") +
                       Do("physics_particle_group_begin", {"0", "0", "16", "16", "0", "0", "0", "0", "16777215", "1", "1", "0"}) +
                       Do("physics_particle_group_circle", {"4"}) + Set("global.grp2", "physics_particle_group_end")},
                  {kStep, 0, OnFrame(2, Do("physics_particle_group_delete", {"global.grp"}) + Say("saw deleted"))},
                  {kDraw, 0,
                   Do("physics_particle_draw", {"0", "0", "0", "0"}) +
                       OnFrame(3, Do("physics_particle_group_delete", {"global.grp2"}) + Say("saw drawn")) +
                       Do("physics_particle_draw", {"0", "0", "0", "0"})}}};
    g.placed = {1};
    cases.push_back({"physics particles deleted while drawn", g, {"saw deleted", "saw drawn", "end"}});
  }
  {
    LifetimeGame g;  // physics contacts destroy the other body, remove their own fixture and make a new world
    g.sprite = true;
    g.lastFrame = 30;
    g.objects = {{{kCreate, 0,
                   Do("physics_world_create", {"0.1"}) + Set("global.fix", "physics_fixture_create") +
                       Do("physics_fixture_set_box_shape", {"global.fix", "8", "8"}) +
                       Do("physics_fixture_set_density", {"global.fix", "1"}) +
                       Set("self.fx", "physics_fixture_bind", {"global.fix", "self.id"})},
                  {kStep, 0, ""},
                  {4, 1,
                   Say("saw hit") + Do("instance_destroy", {"other.id"}) + Do("physics_remove_fixture", {"self.id", "self.fx"}) +
                       Do("physics_fixture_delete", {"global.fix"}) + Do("physics_world_create", {"0.1"})}}};
    g.placed = {1, 1};
    cases.push_back({"physics contacts destroy their bodies", g, {"saw hit", "end"}});
  }
  {
    LifetimeGame g;  // an emitter freed while it plays; the first playback end stops and frees the sound and its buffer
    g.lastFrame = 1000000;
    g.objects = {{{kCreate, 0,
                   "  push.i 0\n  conv.i.v\n  pop.v.v global.ends\n" +
                       Set("global.buf", "buffer_create", {"4000", "0", "1"}) + Do("buffer_fill", {"global.buf", "0", "4", "0", "4000"}) +
                       Set("global.snd", "audio_create_buffer_sound", {"global.buf", "4", "8000", "0", "4000", "0"}) +
                       Do("audio_play_sound", {"global.snd", "1", "0"}) + Set("global.em", "audio_emitter_create") +
                       Do("audio_play_sound_on", {"global.em", "global.snd", "1", "1"}) +
                       Do("audio_emitter_free", {"global.em"}) + Say("saw freed")},
                  {kOther, 80,
                   Say("saw ended") + "  push.v global.ends\n  push.i 1\n  conv.i.v\n  add.v.v\n  pop.v.v global.ends\n" +
                       "  push.v global.ends\n  push.i 1\n  conv.i.v\n  set.v.v eq\n  bf second\n" +
                       Do("audio_stop_sound", {"global.snd"}) + Do("audio_free_buffer_sound", {"global.snd"}) +
                       Do("buffer_delete", {"global.buf"}) + "  b done\nsecond:\n" + Say("end") + Do("game_end", {"0"}) +
                       "done:\n"}}};
    g.placed = {1};
    cases.push_back({"sounds freed at the end of their playback", g, {"saw freed", "saw ended", "saw ended", "end"}});
  }
  {
    LifetimeGame g;  // the moment of two sequences playing on one layer destroys both elements and the layer
    g.objects = {{{kCreate, 0,
                   Set("global.seq", "sequence_create") + Do("variable_struct_set", {"global.seq", "\"length\"", "30"}) +
                       Set("global.kd", "sequence_keyframedata_new", {"16"}) +
                       Set("global.m", "method", {"-1", "script:moment"}) +
                       Do("variable_struct_set", {"global.kd", "\"event\"", "global.m"}) +
                       Set("global.kf", "sequence_keyframe_new", {"16"}) +
                       Do("variable_struct_set", {"global.kf", "\"frame\"", "1"}) +
                       Do("variable_struct_set", {"global.kf", "\"length\"", "1"}) +
                       Set("global.ch", "array_create", {"1", "global.kd"}) +
                       Do("variable_struct_set", {"global.kf", "\"channels\"", "global.ch"}) +
                       Set("global.ks", "array_create", {"1", "global.kf"}) +
                       Do("variable_struct_set", {"global.seq", "\"momentKeyframes\"", "global.ks"}) +
                       Set("global.el1", "layer_sequence_create", {"global.attack", "0", "0", "global.seq"}) +
                       Set("global.el2", "layer_sequence_create", {"global.attack", "0", "0", "global.seq"})}}};
    g.placed = {1};
    g.scripts = {{"moment", 0,
                  Say("saw moment") + Do("layer_sequence_destroy", {"global.el1"}) +
                      Do("layer_sequence_destroy", {"global.el2"}) + Do("layer_destroy", {"global.attack"}) +
                      Do("gc_collect")}};
    // The moments gathered for the frame still fire, as a collision pair's
    // second event does after the first destroyed its instance.
    cases.push_back({"sequence moment destroys its elements", g, {"saw moment", "saw moment", "end"}});
  }
  return cases;
}

}  // namespace

TEST(LifetimeGame, ResourcesDeletedWhileInUseLeaveTheGameRunning) {
  for (const Case& c : ResourceCases()) {
    const PackedGameRun run = RunGame(c.game);
    EXPECT_EQ(run.exitCode, 0) << c.name << "\n" << AllOutput(run);
    EXPECT_EQ(Printed(run), c.printed) << c.name << "\n" << AllOutput(run);
  }
}

// An error raised inside a callback ends the game as one raised in an event
// does, whichever engine path called the script back.
TEST(LifetimeGame, AnErrorInsideAnyCallbackEndsTheGame) {
  const std::string fail = Do("instance_create_depth", {"0", "0", "0", "999"});  // no such object
  std::vector<std::pair<const char*, LifetimeGame>> games;
  {
    LifetimeGame g;
    g.objects = {{{kCreate, 0, Set("global.a", "json_parse", {"\"[1]\""}) + Do("array_foreach", {"global.a", "script:cb"})}}};
    g.scripts = {{"cb", 2, fail}};
    games.emplace_back("array walk", g);
  }
  {
    LifetimeGame g;
    g.view = true;
    g.objects = {{{kCreate, 0, Set("global.cam", "view_get_camera", {"0"}) + Do("camera_set_begin_script", {"global.cam", "script:cb"})}}};
    g.scripts = {{"cb", 0, fail}};
    games.emplace_back("camera script", g);
  }
  {
    LifetimeGame g;
    g.objects = {{{kCreate, 0, Do("layer_script_begin", {"global.attack", "script:cb"})}, {kStep, 0, ""}}};
    g.scripts = {{"cb", 0, fail}};
    games.emplace_back("layer script", g);
  }
  {
    LifetimeGame g;
    g.objects = {{{kCreate, 0, Set("global.ts", "time_source_create", {"1", "1", "1", "script:cb"}) + Do("time_source_start", {"global.ts"})}}};
    g.scripts = {{"cb", 0, fail}};
    games.emplace_back("time source", g);
  }
  {
    LifetimeGame g;
    g.sprite = true;
    g.objects = {{{kStep, 0, ""}, {4, 1, fail}}};
    g.placed = {1};
    games.emplace_back("collision event", g);
  }
  for (auto& [name, g] : games) {
    g.placed.push_back(1);
    const PackedGameRun run = RunGame(g);
    EXPECT_NE(AllOutput(run).find("Creating instance for non-existing object: 999"), std::string::npos) << name << "\n" << AllOutput(run);
    EXPECT_EQ(Printed(run), std::vector<std::string>{}) << name << "\n" << AllOutput(run);
  }
}

namespace {

// The framed report of an error that no script caught: the long message
// between two lines of 92 number signs.
bool HasFramedReport(const PackedGameRun& run) {
  const std::string frame(92, '#');
  const std::string all = AllOutput(run);
  const size_t first = all.find(frame);
  return first != std::string::npos && all.find(frame, first + frame.size()) != std::string::npos;
}

struct FatalCase {
  const char* name;
  std::string fail;               // the failing code, run by the create event
  std::vector<Script> scripts;
  const char* reported;           // a text the report holds
};

}  // namespace

// Once the game is loaded, a fatal error ends the run at once, whatever raised
// it: the code after it never runs, the game's other events never run again,
// the report is framed and the status is 1.
TEST(LifetimeGame, AFatalErrorEndsTheRunWithTheFramedReportAndStatusOne) {
  const std::string throwIt = "  call @@throw@@ 1\n  popz.v\n";
  const std::vector<FatalCase> cases = {
      {"built-in error", Do("instance_create_depth", {"0", "0", "0", "999"}), {},
       "Creating instance for non-existing object: 999"},
      {"thrown string", Push("\"vdk_thrown_text\"") + throwIt, {}, "vdk_thrown_text"},
      {"thrown struct", Eval("json_parse", {"\"{\\\"vdk_member\\\":1}\""}) + throwIt, {}, "vdk_member"},
      {"unset variable", SayValue("saw value ", "self.vdk_never_set"), {}, "vdk_never_set"},
      {"error in an array walk's callback",
       Set("global.a", "json_parse", {"\"[1]\""}) + Do("array_foreach", {"global.a", "script:cb"}),
       {{"cb", 2, Do("instance_create_depth", {"0", "0", "0", "999"}) + Say("saw callback after")}},
       "Creating instance for non-existing object: 999"},
  };
  for (const FatalCase& c : cases) {
    LifetimeGame g;
    // A second object steps every frame: it must not step once the error ended the run.
    g.objects = {{{kCreate, 0, c.fail + Say("saw after")}}, {{kStep, 0, Say("saw step")}}};
    g.placed = {2, 1};
    g.scripts = c.scripts;
    const PackedGameRun run = RunGame(g);
    const std::string all = AllOutput(run);
    EXPECT_EQ(run.exitCode, 1) << c.name << "\n" << all;
    EXPECT_TRUE(HasFramedReport(run)) << c.name << "\n" << all;
    EXPECT_NE(all.find(c.reported), std::string::npos) << c.name << "\n" << all;
    EXPECT_EQ(Printed(run), std::vector<std::string>{}) << c.name << "\n" << all;
  }
}

// The game's unhandled-exception handler gets the error and its result is the
// exit status; no report is shown for it.
TEST(LifetimeGame, TheUnhandledExceptionHandlerChoosesTheExitStatus) {
  LifetimeGame g;
  g.objects = {{{kCreate, 0,
                 Do("exception_unhandled_handler", {"script:handler"}) +
                     Do("instance_create_depth", {"0", "0", "0", "999"}) + Say("saw after")}}};
  g.placed = {1};
  g.scripts = {{"handler", 1,
                Push("\"saw handler \"") + Eval("variable_struct_get", {"args.argument0", "\"message\""}) +
                    "  add.v.v\n  call show_debug_message 1\n  popz.v\n" + Return("3")}};
  const PackedGameRun run = RunGame(g);
  EXPECT_EQ(run.exitCode, 3) << AllOutput(run);
  EXPECT_EQ(Printed(run), std::vector<std::string>{"saw handler Creating instance for non-existing object: 999"})
      << AllOutput(run);
  EXPECT_FALSE(HasFramedReport(run)) << AllOutput(run);
}

// Errors raised where the engine runs scripts from its own clean-up (a
// destroy event, a Clean Up event while the game ends, an async event) end
// the run the same way, and the end sequence still finishes: no crash, no
// abort, status 1.
TEST(LifetimeGame, AnErrorInCleanUpDestroyOrAsyncCodeEndsTheRunCleanly) {
  const std::string fail = Do("instance_create_depth", {"0", "0", "0", "999"}) + Say("saw after");
  std::vector<std::pair<const char*, LifetimeGame>> games;
  {
    LifetimeGame g;
    g.objects = {{{kCreate, 0, Do("instance_destroy")}, {kDestroy, 0, fail}}};
    games.emplace_back("destroy event", g);
  }
  {
    LifetimeGame g;  // the clock ends the game; the Clean Up event fails during the end
    g.lastFrame = 2;
    g.objects = {{{kStep, 0, ""}, {kCleanUp, 0, fail}}};
    games.emplace_back("clean up at the game's end", g);
  }
  {
    LifetimeGame g;
    g.objects = {{{kCreate, 0, Set("global.b", "buffer_create", {"8", "1", "1"}) +
                                   Set("global.id", "buffer_save_async", {"global.b", "\"err.bin\"", "0", "8"})},
                  {kOther, 72, fail}}};
    games.emplace_back("async event", g);
  }
  for (auto& [name, g] : games) {
    g.placed = {1};
    const PackedGameRun run = RunGame(g);
    const std::string all = AllOutput(run);
    EXPECT_EQ(run.exitCode, 1) << name << "\n" << all;
    EXPECT_TRUE(HasFramedReport(run)) << name << "\n" << all;
    EXPECT_NE(all.find("Creating instance for non-existing object: 999"), std::string::npos) << name << "\n" << all;
    EXPECT_EQ(PackedGame_LinesWith(run, {"saw after"}), std::vector<std::string>{}) << name << "\n" << all;
  }
}
