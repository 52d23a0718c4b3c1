// The debugger's state dumps: the state block by flags, instances by id, and
// structs and arrays followed only through addresses the link handed out.
#include "debug/debug_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/byte_reader.h"
#include "core/array.h"
#include "core/code.h"
#include "core/gc.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/interpreter.h"
#include "core/object.h"
#include "core/script.h"
#include "core/variable_names.h"
#include "core/vm_buffer.h"
#include "core/vm_fixture.h"
#include "debug/code_listing.h"
#include "debug/debug_game_data.h"
#include "debug/debug_link.h"
#include "debug/debug_render_state.h"
#include "debug/debug_views.h"
#include "debug/debug_writer.h"
#include "drawing/draw_state.h"
#include "gfx/render_state.h"
#include "gfx/texture_table.h"
#include "uilayers/flex_registry.h"

namespace {

// Builds request packets.
DebugWriter Request(uint32_t command) {
  // The third word is the packet's size. It stays 0 here because the payload is added afterwards,
  // starting at offset 16. Send fills it in; a test that calls ProcessDebugPacket itself has to
  // patch offset 8 first.
  DebugWriter p;
  for (uint32_t w : {kDebugMagic, kDebugSecondWord, 0u, command}) p.U32(w);
  return p;
}

// Runs a request; the reader is placed after the reply's 12-byte header.
ByteReader Send(DebugWriter& request, DebugWriter& reply) {
  // Patching on each call lets one request be extended or sent again and still be framed
  // correctly: command 11 with its flags word comes to 16 + 4 = 20 bytes.
  request.PatchU32(8, static_cast<uint32_t>(request.Pos()));
  EXPECT_TRUE(ProcessDebugPacket(request.Data().data(), request.Data().size(), reply));
  // The reader points into the reply's own buffer, so it is good only until the next request runs
  // with the same writer. The tests finish reading one reply before they send the next.
  ByteReader r(reply.Data().data(), reply.Data().size());
  EXPECT_EQ(r.U32(), kDebugMagic);
  EXPECT_EQ(r.U32(), reply.Data().size());
  r.U32();
  return r;
}

// Reads a string stored as a length word, the characters and a NUL that the length counts: "ab"
// has length 3 and an empty string length 1. A length of 0 or one past the remaining bytes yields
// "<bad>", which no expected value equals, and leaves the reader just behind the length word.
std::string Text(ByteReader& r) {
  const uint32_t n = r.U32();
  if (n == 0 || n > r.Left()) return "<bad>";
  std::string s(reinterpret_cast<const char*>(r.Here()), n - 1);
  r.Skip(n);
  return s;
}

// The globals list as "id=number" or "name=number" entries (numbers only).
std::vector<std::string> Globals(ByteReader& r) {
  std::vector<std::string> out;
  const uint32_t n = r.U32();
  for (uint32_t i = 0; i < n && r.Ok(); ++i) {
    const int32_t id = r.S32();
    // An id of -1 means that the name itself follows; otherwise the id stands alone and is used as
    // the key.
    std::string key = id == -1 ? Text(r) : std::to_string(id);
    const uint32_t kind = r.U32();
    if (kind == kValueNumber) {
      out.push_back(key + "=" + std::to_string(static_cast<int>(r.F64())));
    } else if (kind == kValueStruct) {
      // A struct's value is its address and one more word, 12 bytes; an array's is the address
      // alone. Both must be consumed or the next entry would be read from the wrong place.
      r.U64();
      r.S32();
      out.push_back(key + "=struct");
    } else if (kind == kValueArray) {
      r.U64();
      out.push_back(key + "=array");
    } else {
      out.push_back(key + "=?");
      // The payload size of another kind is not known here, so the rest of the list cannot be
      // found. The "=?" entry makes the comparison fail visibly.
      break;
    }
  }
  return out;
}

// stop_here and outer each store a number in a local of their own, 3 in t and 1 in u, before the
// point where the test looks at them. The two frames of a stop can thus be told apart by name and
// by value.
constexpr char kProgram[] = R"(
.script set_globals 0 0
  push.e 7
  conv.e.v
  pop.v.v global.crates
  ret.e
.script stop_here 0 1
  push.e 3
  conv.e.v
  pop.v.v local.t
  push.v local.t
  ret.v
.script outer 0 1
  push.e 1
  conv.e.v
  pop.v.v local.u
  call stop_here 0
  ret.v
)";

// The state reply taken at a stop.
std::vector<uint8_t> g_stateAtStop;

// Stands in for the wait at a breakpoint: it runs while the script is halted, takes the state
// reply and returns at once, so the script goes on without a debugger to resume it. The reply is
// copied to a global because the test can read it only after the run has ended.
void TakeStateAtStop() {
  // The paused flag selects the long form of the state block, the one with the code position and
  // frames; it is cleared again before the script continues.
  Debug_SetPaused(true);
  DebugWriter p = Request(11);
  p.S32(16 | 64);
  p.PatchU32(8, static_cast<uint32_t>(p.Pos()));
  DebugWriter reply;
  EXPECT_TRUE(ProcessDebugPacket(p.Data().data(), p.Data().size(), reply));
  g_stateAtStop = reply.Data();
  Debug_SetPaused(false);
}

// Each test gets the program above loaded and a link with nothing left over from an earlier test:
// no pause, pending error or handed-out address.
class DebugState : public vmtest::VmTest {
 protected:
  void SetUp() override {
    VmTest::SetUp();
    Debug_ResetLink();
    Load(kProgram);
  }
  void TearDown() override {
    // Link, breakpoints and debugger hooks are global, so they are cleared while the VM still
    // exists and before the base class takes it down. Otherwise a breakpoint or hook set by one
    // test would act in the next.
    Debug_ResetLink();
    Breakpoint_ResetAll();
    VM_SetDebuggerHooks(VMDebuggerHooks{});
    VmTest::TearDown();
  }
  // Shared by the requests of a test; each answered request replaces the contents, as the size
  // check in Send demands.
  DebugWriter reply{kDebugReplyLimit};
};

TEST_F(DebugState, FlagsZeroGiveTheShortFormsOfEveryPart) {
  Debug_SetPaused(true);
  Debug_SetPendingError("ERROR in action");
  DebugWriter p = Request(11);
  p.S32(0);
  ByteReader r = Send(p, reply);
  EXPECT_EQ(r.U32(), 1u);  // paused
  r.U32();                 // memory in use
  r.U64();                 // free pool bytes
  // The all-ones address stands alone. At a real stop an offset, the frame's objects and its
  // locals come between the address and the globals count.
  EXPECT_EQ(r.U64(), 0xFFFFFFFFFFFFFFFFull);  // nothing executes
  EXPECT_EQ(r.U32(), 0u);                     // globals
  EXPECT_EQ(Text(r), "");                     // captured output
  for (int i = 0; i < 6; ++i) r.U32();        // container counts
  EXPECT_EQ(r.U32(), 0u);                     // instances
  EXPECT_EQ(r.U32(), 0u);                     // render state
  EXPECT_EQ(r.U32(), 0u);                     // textures
  EXPECT_EQ(r.U32(), 0u);                     // surfaces
  EXPECT_EQ(Text(r), "ERROR in action");
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(r.Left(), 0u);
  // The error text goes once; a running game gets the short block.
  ByteReader again = Send(p, reply);
  // Skips the same fields as read above: paused, memory, pool bytes, code address and globals
  // count, 28 bytes in all. The second skip covers the six container counts and the four empty
  // lists.
  again.Skip(4 + 4 + 8 + 8 + 4);
  Text(again);
  again.Skip(6 * 4 + 4 * 4);
  EXPECT_EQ(Text(again), "");
  Debug_SetPaused(false);
  // Without the pause the memory, pool, code address, output, render, texture, surface and error
  // parts are all left out, so the body is 4 + 4 + 24 + 4 = 36 bytes.
  ByteReader running = Send(p, reply);
  EXPECT_EQ(running.U32(), 0u);
  EXPECT_EQ(running.U32(), 0u);  // globals
  running.Skip(6 * 4);
  EXPECT_EQ(running.U32(), 0u);  // instances
  EXPECT_EQ(running.Left(), 0u);
}

// States 1 to 37 fill the block's 37 words (state 0 has no user); the draw
// colour keeps its alpha byte; the texture list names the slots in use.
TEST_F(DebugState, RenderStateAndTexturesComeFromTheGraphicsLayer) {
  RenderState().Init();
  // Three distinct values at scattered states, so that a block shifted by one word cannot pass by
  // chance.
  RenderState().SetState(RS_ZTESTENABLE, 11);
  RenderState().SetState(RS_ALPHAREF, 77);
  RenderState().SetState(RS_BLENDOPALPHA, 4);
  GR_Draw_Set_Colour(0x00336699u);
  GR_Draw_Set_Alpha(0.5f);
  const int before = GR_Texture_Count();
  const int first = GR_Texture_AllocEntry();
  const int second = GR_Texture_AllocEntry();
  // Freed only after the second allocation, so the second entry cannot take over this slot. The
  // list must then hold one of the two and leave out the other.
  GR_Texture_Free(first);
  // The render and texture parts are filled through these hooks. They are reset at the end, as is
  // the render state, because both outlive the test.
  Debug_SetStateHooks(Debug_GraphicsStateHooks());
  Debug_SetPaused(true);
  DebugWriter p = Request(11);
  p.S32(2 | 4);
  ByteReader r = Send(p, reply);
  r.Skip(4 + 4 + 8 + 8 + 4);
  Text(r);
  r.Skip(6 * 4 + 4);
  // The count covers the 37 state words and the three words after them: 37 + 3 = 40.
  ASSERT_EQ(r.U32(), 40u);
  std::vector<uint32_t> words;
  for (int i = 0; i < 37; ++i) words.push_back(r.U32());
  // State 1 is the first word, so state n is found at index n - 1.
  EXPECT_EQ(words[RS_ZTESTENABLE - 1], 11u);
  EXPECT_EQ(words[RS_ALPHAREF - 1], 77u);
  EXPECT_EQ(words[RS_BLENDOPALPHA - 1], 4u);
  // Half of 255 is 127.5, cut to 127 or 0x7F, which becomes the top byte above the colour
  // 0x336699.
  EXPECT_EQ(r.U32(), 0x7F336699u);  // colour with the alpha byte of 0.5
  EXPECT_EQ(r.U32(), 127u);
  EXPECT_EQ(r.U32(), 0u);
  const uint32_t textures = r.U32();
  // The surface count stands between the texture count and the texture slots, so both counts have
  // to be read before the list.
  EXPECT_EQ(r.U32(), 0u);  // surfaces
  std::vector<int32_t> slots;
  for (uint32_t i = 0; i < textures && r.Ok(); ++i) slots.push_back(r.S32());
  EXPECT_EQ(std::count(slots.begin(), slots.end(), second), 1);
  EXPECT_EQ(std::count(slots.begin(), slots.end(), first), 0);
  // Allocation may reuse a slot below the old count, so the upper bound is the larger of that
  // count and the new slot.
  EXPECT_TRUE(std::all_of(slots.begin(), slots.end(), [&](int32_t s) { return s >= 0 && s <= std::max(before, second); }));
  Text(r);
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(r.Left(), 0u);
  GR_Texture_Free(second);
  Debug_SetStateHooks(DebugStateHooks{});
  RenderState().Init();
}

TEST_F(DebugState, GlobalsGoByNameUntilTheDescriptionNamedThem) {
  ASSERT_TRUE(Run("set_globals"));
  // Member slots are numbered from 100000. Once a description has been sent, the state reply
  // carries the slot minus that base: slot 100005 would appear as 5.
  const int32_t crates = Variable_FindSlot(kMemberScopeKind, "crates");
  ASSERT_GE(crates, 100000);
  DebugWriter p = Request(11);
  p.S32(8);
  ByteReader before = Send(p, reply);
  // The game is not paused, so the globals follow directly after the first word.
  EXPECT_EQ(before.U32(), 0u);
  EXPECT_EQ(Globals(before), std::vector<std::string>{"crates=7"});

  DebugWriter description = Request(2);
  description.PatchU32(8, static_cast<uint32_t>(description.Pos()));
  ASSERT_TRUE(ProcessDebugPacket(description.Data().data(), description.Data().size(), reply));
  // The description fixes an upper bound of the names the debugger knows. A slot below it may go
  // as a number; one at or past it was made later and must still go by name.
  EXPECT_EQ(Debug_NamesKnownBound(), 100000 + Variable_NameCount());
  // A name made at run time, after the description.
  GC_GetGlobalStruct()->AddReal("made_at_run_time", 9.0);
  ByteReader after = Send(p, reply);
  after.U32();
  std::vector<std::string> globals = Globals(after);
  // The test does not rely on the order of the globals. Sorting puts the numeric key first, since
  // digits come before letters.
  std::sort(globals.begin(), globals.end());
  EXPECT_EQ(globals, (std::vector<std::string>{std::to_string(crates - 100000) + "=7", "made_at_run_time=9"}));
}

// A struct and an array stored in globals, the state read, then their members
// asked for by the addresses the reply carried.
TEST_F(DebugState, StructsAndArraysAreFollowedOnlyThroughLiveHandedOutAddresses) {
  QZObjectBase* global = GC_GetGlobalStruct();
  ASSERT_NE(global, nullptr);
  QZObjectBase* made = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  made->AddReal("speed", 4.0);
  global->AddObject("thing", made);
  RValue arrayValue = testvalues::Undef();
  const double numbers[] = {1, 2, 3};
  Array_SetReals(&arrayValue, 3, numbers);
  global->AddRValue("row", &arrayValue);
  // Gives up the test's own hold on the array, leaving the global struct's member to keep it
  // alive. That matters later, when overwriting the member must make it collectable.
  RValue_Free(&arrayValue);
  const RValue* thing = global->FindMember("thing");
  const RValue* row = global->FindMember("row");
  // The addresses are taken from the live objects and not from a reply, which lets the test ask
  // for them before the link has handed them out.
  const uint64_t structAddress = reinterpret_cast<uintptr_t>(thing->obj);
  const uint64_t arrayAddress = reinterpret_cast<uintptr_t>(row->arr);

  DebugWriter structs = Request(8);
  structs.U32(2);
  structs.U64(structAddress);
  structs.U64(arrayAddress);  // not a struct
  DebugWriter arrays = Request(12);
  arrays.U32(1);
  arrays.U64(arrayAddress);
  arrays.S32(0);

  // Before any reply carried them, neither is followed.
  {
    ByteReader r = Send(structs, reply);
    // The reply repeats the count and each address, followed by 0 where nothing is shown. A
    // refused address thus costs one word and does not end the reply.
    EXPECT_EQ(r.U32(), 2u);
    EXPECT_EQ(r.U64(), structAddress);
    EXPECT_EQ(r.U32(), 0u);
    ByteReader a = Send(arrays, reply);
    EXPECT_EQ(a.U32(), 1u);
    EXPECT_EQ(a.U64(), arrayAddress);
    EXPECT_EQ(a.U32(), 0u);
  }
  DebugWriter state = Request(11);
  state.S32(8);
  // This reply is not inspected. Sending it is what matters: it lists the globals with the two
  // addresses, and from then on the link will follow them.
  Send(state, reply);
  {
    ByteReader r = Send(structs, reply);
    EXPECT_EQ(r.U32(), 2u);
    EXPECT_EQ(r.U64(), structAddress);
    ASSERT_EQ(r.U32(), 1u);
    ASSERT_EQ(r.U32(), 1u);  // one member
    EXPECT_EQ(Text(r), "speed");
    EXPECT_EQ(r.U32(), static_cast<uint32_t>(kValueNumber));
    EXPECT_EQ(r.F64(), 4.0);
    // Having been handed out is not enough: the array's address is known by now, but it is still
    // refused when asked for as a struct.
    EXPECT_EQ(r.U64(), arrayAddress);
    EXPECT_EQ(r.U32(), 0u);
    EXPECT_EQ(r.Left(), 0u);
    ByteReader a = Send(arrays, reply);
    EXPECT_EQ(a.U32(), 1u);
    EXPECT_EQ(a.U64(), arrayAddress);
    EXPECT_EQ(a.U32(), 3u);
    EXPECT_EQ(a.U32(), 0u);
    EXPECT_EQ(a.U32(), 3u);
    for (double d : numbers) {
      EXPECT_EQ(a.U32(), static_cast<uint32_t>(kValueNumber));
      EXPECT_EQ(a.F64(), d);
    }
    EXPECT_EQ(a.Left(), 0u);
  }
  // Once collected, the addresses read as absent.
  RValue undefined = testvalues::Undef();
  // Overwriting both members removes the last references, so the collection frees the struct and
  // the array. Their addresses are still on record as handed out, and following one now would read
  // freed memory; the link has to check that the object is alive.
  global->AddRValue("thing", &undefined);
  global->AddRValue("row", &undefined);
  GC_Collect();
  {
    ByteReader r = Send(structs, reply);
    r.U32();
    r.U64();
    EXPECT_EQ(r.U32(), 0u);
    ByteReader a = Send(arrays, reply);
    a.U32();
    a.U64();
    EXPECT_EQ(a.U32(), 0u);
  }
  // A new connection forgets what the last one was given.
  Send(state, reply);
  Debug_SetConnected(true);
  Debug_SetConnected(false);
  ByteReader r = Send(structs, reply);
  r.U32();
  r.U64();
  EXPECT_EQ(r.U32(), 0u);
}

TEST_F(DebugState, InstancesByIdWithoutPathOrBody) {
  auto* inst = new CInstance(12.0f, 34.0f, 100321, -1, false);
  InstanceMap_Add(inst);
  inst->AddReal("hp", 5.0);
  // Rooted so that a collection cannot take the instance while the test holds a bare pointer. The
  // root and the map entry are removed at the end because both are global.
  GC_AddRoot(inst);
  DebugWriter p = Request(7);
  p.U32(3);
  // Two ids that match no instance surround the real one. Each must answer with its id and 0, and
  // the reader must still be aligned for the entry after it.
  p.S32(-4);
  p.U32(100321);
  p.U32(999999);
  ByteReader r = Send(p, reply);
  EXPECT_EQ(r.U32(), 3u);
  EXPECT_EQ(r.U32(), static_cast<uint32_t>(-4));
  EXPECT_EQ(r.U32(), 0u);
  EXPECT_EQ(r.U32(), 100321u);
  ASSERT_EQ(r.U32(), 1u);
  EXPECT_EQ(r.U32(), 100321u);
  EXPECT_EQ(r.U32(), 0xFFFFFFFFu);  // object_index -1
  EXPECT_EQ(r.F32(), 12.0f);
  EXPECT_EQ(r.F32(), 34.0f);
  // Offsets are counted in words from the instance's id. Four have been read and the alarms start
  // at word 22, so 18 are skipped. The 12 alarms and 7 path words then end at 22 + 12 + 7 = 41,
  // which the next skip starts from.
  r.Skip(4 * (22 - 4));  // to the alarms
  for (int i = 0; i < 12; ++i) EXPECT_EQ(r.U32(), 0xFFFFFFFFu) << "alarm " << i;
  // No path state: -1, 0, 0, 0, 1, 0, 0.
  EXPECT_EQ(r.U32(), 0xFFFFFFFFu);
  EXPECT_EQ(r.F32(), 0.0f);
  EXPECT_EQ(r.F32(), 0.0f);
  EXPECT_EQ(r.U32(), 0u);
  EXPECT_EQ(r.F32(), 1.0f);
  EXPECT_EQ(r.F32(), 0.0f);
  EXPECT_EQ(r.F32(), 0.0f);
  r.Skip(4 * (56 - 41));  // to the physics fields
  for (int i = 0; i < 18; ++i) EXPECT_EQ(r.U32(), 0u) << "physics field " << i;
  EXPECT_EQ(r.U32(), 0xFFFFFFFFu);  // no time line
  EXPECT_EQ(r.U32(), 0u);
  EXPECT_EQ(r.F32(), -1.0f);
  EXPECT_EQ(r.F32(), -1.0f);
  EXPECT_EQ(r.U32(), 0u);
  for (int v = 0; v < 2; ++v) {  // layer, sequence_instance: kind words and payloads
    // The top four bits are masked off before the kind is compared. The payload is 8 bytes for the
    // first group of kinds and 4 for a 32-bit integer; another kind is taken to have none, so the
    // values themselves may vary without upsetting the reader.
    const uint32_t kind = r.U32() & 0x0FFFFFFFu;
    if (kind == kValueNumber || kind == kValueBool || kind == kValueArray || kind == kValueRef ||
        kind == kValueInt64 || kind == kValuePtr) {
      r.Skip(8);
    } else if (kind == kValueInt32) {
      r.Skip(4);
    }
  }
  EXPECT_EQ(r.U32(), 0u);  // collision spaces
  EXPECT_EQ(r.U32(), 0u);
  ASSERT_EQ(r.U32(), 1u);  // variables
  const int32_t id = r.S32();
  // The variable may come by name or by id; either form is accepted as long as it leads to "hp".
  EXPECT_EQ(id == -1 ? Text(r) : Variable_GetName(kMemberScopeKind, id), "hp");
  EXPECT_EQ(r.U32(), static_cast<uint32_t>(kValueNumber));
  EXPECT_EQ(r.F64(), 5.0);
  EXPECT_EQ(r.U32(), 999999u);
  EXPECT_EQ(r.U32(), 0u);
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(r.Left(), 0u);
  InstanceMap_Remove(inst);
  GC_RemoveRoot(inst);
}

// Locals of a block: slot -> number.
std::vector<std::pair<std::string, double>> Locals(ByteReader& r) {
  std::vector<std::pair<std::string, double>> out;
  const uint32_t n = r.U32();
  for (uint32_t i = 0; i < n && r.Ok(); ++i) {
    const int32_t slot = r.S32();
    // The value is read as a double whatever the kind says, so this helper suits only scripts
    // whose locals are all numbers. Another kind fails here and leaves the reader misaligned.
    EXPECT_EQ(r.U32(), static_cast<uint32_t>(kValueNumber));
    out.emplace_back(Variable_GetName(kMemberScopeKind, slot), r.F64());
  }
  return out;
}

// Checks the two words written in place of an object, not just skips them. Each frame in the stop
// reply has two such pairs in a row.
void SkipNoObject(ByteReader& r) {
  EXPECT_EQ(r.U32(), 0xFFFFFFFFu);
  EXPECT_EQ(r.U32(), 0xFFFFFFu);
}

TEST_F(DebugState, StopShowsThePositionLocalsAndTheCallerRecord) {
  const VMBuffer* inner = Script_Get(Script_LookupName("stop_here"))->GetCode()->bytecode;
  const VMBuffer* outer = Script_Get(Script_LookupName("outer"))->GetCode()->bytecode;
  // A breakpoint on "push.v local.t", after t = 3.
  uint32_t offset = 0;
  // Walks over push.e, conv.e.v and pop.v.v, which take 4 + 4 + 8 bytes, so the breakpoint lands
  // at offset 16, where the local has already been stored.
  for (int i = 0; i < 3; ++i) offset = VM_InstructionEnd(inner->bytecode, offset);
  DebugWriter b = Request(9);
  b.U32(1);
  b.U64(reinterpret_cast<uintptr_t>(inner->bytecode) + offset);
  b.U32(1);
  b.U32(0);
  b.PatchU32(8, static_cast<uint32_t>(b.Pos()));
  // Setting a breakpoint has no reply, so false is the expected result here and does not mean a
  // refusal. That the request worked shows only in the stop it causes.
  EXPECT_FALSE(ProcessDebugPacket(b.Data().data(), b.Data().size(), reply));
  Breakpoint_PatchAll();
  VMDebuggerHooks hooks;
  hooks.serverExists = [] { return true; };
  hooks.gameRunning = [] { return true; };
  hooks.waitWhilePaused = TakeStateAtStop;
  VM_SetDebuggerHooks(hooks);
  g_stateAtStop.clear();
  ASSERT_TRUE(Run("outer"));
  // The result proves that the script resumed at the instruction under the breakpoint and ran it:
  // had it been skipped, the 3 would not have been pushed for ret.v.
  EXPECT_EQ(Result(), "number:3");
  // Stays empty if the breakpoint was never hit, and reading on would then make no sense.
  ASSERT_FALSE(g_stateAtStop.empty());

  ByteReader r(g_stateAtStop.data(), g_stateAtStop.size());
  // The saved bytes are the whole reply, so the 12-byte header that Send would have consumed is
  // skipped by hand.
  r.Skip(12);
  EXPECT_EQ(r.U32(), 1u);
  r.Skip(4 + 8);
  EXPECT_EQ(r.U64(), reinterpret_cast<uintptr_t>(inner->bytecode));
  EXPECT_EQ(r.U32(), offset);
  SkipNoObject(r);
  SkipNoObject(r);
  EXPECT_EQ(Locals(r), (std::vector<std::pair<std::string, double>>{{"t", 3.0}}));
  EXPECT_EQ(r.U32(), 0u);  // no self block asked for
  EXPECT_EQ(r.U32(), 0u);  // the innermost call's arguments
  ASSERT_EQ(r.U32(), 1u);  // one call record: outer, where the call returns
  EXPECT_EQ(r.U64(), reinterpret_cast<uintptr_t>(outer->bytecode));
  const uint32_t pc = r.U32();
  // The exact return offset is left open; it only has to lie after the start of outer and within
  // its code.
  EXPECT_GT(pc, 0u);
  EXPECT_LE(pc, static_cast<uint32_t>(outer->size));
  SkipNoObject(r);
  SkipNoObject(r);
  EXPECT_EQ(r.U32(), 0u);
  EXPECT_EQ(Locals(r), (std::vector<std::pair<std::string, double>>{{"u", 1.0}}));
  EXPECT_EQ(r.U32(), 0u);  // globals not asked for
  EXPECT_TRUE(r.Ok());
}

TEST_F(DebugState, MalformedDumpRequestsAreNotAnswered) {
  struct Case {
    uint32_t command;
    std::vector<uint32_t> payload;
  } cases[] = {
      {7, {2, 100000}},          // count past the ids
      {8, {1, 0}},               // half an address
      {12, {0x40000000u}},       // count past the bytes
      {11, {}},                  // no flags
  };
  for (const Case& c : cases) {
    DebugWriter p = Request(c.command);
    for (uint32_t w : c.payload) p.U32(w);
    // The size word is made correct for every case, so the framing is sound and it is the payload
    // that gets the request refused.
    p.PatchU32(8, static_cast<uint32_t>(p.Pos()));
    EXPECT_FALSE(ProcessDebugPacket(p.Data().data(), p.Data().size(), reply)) << c.command;
  }
}

}  // namespace

namespace {

// The description's code and script sections name every unit with the
// address its breakpoints are computed from.
TEST_F(DebugState, DescriptionListsScriptsWithTheirBytecodeAddresses) {
  DebugWriter p = Request(2);
  ByteReader r = Send(p, reply);
  EXPECT_EQ(r.U32(), 0x5645525Fu);
  EXPECT_EQ(r.U32(), 22u);
  r.U32();  // platform
  EXPECT_EQ(r.U32(), 0x434F4445u);
  const uint32_t units = r.U32();
  // Sections carry no size to skip by, so every entry of a section has to be read in full for the
  // next section's tag to line up.
  std::vector<std::string> unitNames;
  for (uint32_t i = 0; i < units && r.Ok(); ++i) {
    r.U32();
    unitNames.push_back(Text(r));
  }
  for (const char* name : {"stop_here", "outer", "set_globals"}) {
    EXPECT_NE(std::find(unitNames.begin(), unitNames.end(), name), unitNames.end()) << name;
  }
  ASSERT_EQ(r.U32(), 0x4F424A5Fu);
  const uint32_t objects = r.U32();
  ASSERT_EQ(objects, 0u);  // the fixture has no objects
  ASSERT_EQ(r.U32(), 0x53435254u);
  const uint32_t scripts = r.U32();
  ASSERT_EQ(scripts, static_cast<uint32_t>(Script_Count()));
  for (uint32_t i = 0; i < scripts; ++i) {
    const CCode* code = Script_Get(static_cast<int32_t>(i))->GetCode();
    EXPECT_EQ(r.U32(), static_cast<uint32_t>(code->index));
    EXPECT_EQ(r.U64(), reinterpret_cast<uintptr_t>(code->bytecode->bytecode));
    // Two addresses are sent for each script: the start of the unit's bytecode and the script's
    // own entry in it. They are equal when entryOffset is 0.
    EXPECT_EQ(r.U64(), reinterpret_cast<uintptr_t>(code->bytecode->bytecode) + code->entryOffset);
    EXPECT_EQ(Text(r), Script_Get(static_cast<int32_t>(i))->name);
  }
  ASSERT_EQ(r.U32(), 0x46554E43u);
  EXPECT_TRUE(r.Ok());
}

TEST(DebugInstanceNamesTest, NamesComeInOrderAndADamagedEntryEndsThem) {
  // Builds a file with an empty DBGI chunk ahead of INST, so the reader has to step over a chunk
  // to find the names. The FORM size stays 0, and names are expected all the same.
  auto side = [](std::vector<uint8_t> body) {
    std::vector<uint8_t> file = {'F', 'O', 'R', 'M', 0, 0, 0, 0, 'D', 'B', 'G', 'I', 0, 0, 0, 0,
                                 'I', 'N', 'S', 'T'};
    const uint32_t n = static_cast<uint32_t>(body.size());
    file.insert(file.end(), reinterpret_cast<const uint8_t*>(&n), reinterpret_cast<const uint8_t*>(&n) + 4);
    file.insert(file.end(), body.begin(), body.end());
    return file;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    std::vector<std::string> names;
  } cases[] = {
      {"two names", {2, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 0, 2, 0, 0, 0, 'c', 0}, {"ab", "c"}},
      {"count past the entries", {5, 0, 0, 0, 2, 0, 0, 0, 'x', 0}, {"x"}},
      {"length past the chunk", {1, 0, 0, 0, 9, 0, 0, 0, 'x', 0}, {}},
      {"no NUL", {1, 0, 0, 0, 2, 0, 0, 0, 'x', 'y'}, {}},
      {"zero length", {1, 0, 0, 0, 0, 0, 0, 0}, {}},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> file = side(c.body);
    // Each body starts with a count, then entries of a length that includes the NUL and the
    // characters. Names before a damaged entry are kept, and the first null from Next ends the
    // list.
    DebugInstanceNames names(file.data(), file.size());
    std::vector<std::string> got;
    while (const char* name = names.Next()) got.emplace_back(name);
    EXPECT_EQ(got, c.names) << c.what;
  }
  // A chunk whose size runs past the file gives no names.
  std::vector<uint8_t> cut = side({1, 0, 0, 0, 2, 0, 0, 0, 'x', 0});
  // The chunk still claims its 10 bytes but only 7 are left in the file.
  cut.resize(cut.size() - 3);
  DebugInstanceNames none(cut.data(), cut.size());
  EXPECT_EQ(none.Next(), nullptr);
}

}  // namespace

namespace {

// Flex panels answer only inside a batch, each by its node's description.
TEST_F(DebugState, FlexPanelsAnswerInsideABatchWithTheirDescription) {
  flex::Node* node = FlexNode_Create(nullptr);
  FlexNode_SetName(node, "menu");
  const int32_t index = FlexNode_GetIndex(node);
  // The batch holds one request, number 22, with its own count and ids behind it. The reply has
  // the same nesting: batch count, request number, id count, then the entries.
  DebugWriter p = Request(19);
  p.S32(1);
  p.S32(22);
  p.U32(2);
  p.U64(static_cast<uint64_t>(index));
  // The low 32 bits of this id are 0, so cutting it down to 32 bits would turn it into index 0,
  // which can be a real node.
  p.U64(0x100000000ull);  // no such node
  ByteReader r = Send(p, reply);
  EXPECT_EQ(r.U32(), 1u);
  EXPECT_EQ(r.U32(), 22u);
  EXPECT_EQ(r.U32(), 2u);
  EXPECT_EQ(r.U64(), static_cast<uint64_t>(index));
  ASSERT_EQ(r.U32(), 1u);
  const uint32_t members = r.U32();
  bool named = false;
  // The order and number of the description's members are left open: each value is stepped over by
  // the size of its kind, and only the pair "name" and "menu" has to turn up.
  for (uint32_t i = 0; i < members && r.Ok(); ++i) {
    const std::string key = Text(r);
    const uint32_t kind = r.U32() & 0x0FFFFFFFu;
    if (kind == kValueString) {
      const std::string value = Text(r);
      named = named || (key == "name" && value == "menu");
    } else if (kind == kValueNumber || kind == kValueBool || kind == kValueArray || kind == kValueInt64 ||
               kind == kValueRef || kind == kValuePtr) {
      r.Skip(8);
    } else if (kind == kValueStruct) {
      r.Skip(12);
    } else if (kind == kValueInt32) {
      r.Skip(4);
    }
  }
  EXPECT_TRUE(named);
  EXPECT_EQ(r.U64(), 0x100000000ull);
  EXPECT_EQ(r.U32(), 0u);
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(r.Left(), 0u);
  FlexNode_Free(node, true);
}

}  // namespace
