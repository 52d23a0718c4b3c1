// Rollback inputs: the record layout, sampling from the devices, the pressed
// and released flags across frames, refused definitions and mock inputs.
#include <gtest/gtest.h>

#include <cstring>

#include "core/value_convert.h"
#include "input/io_state.h"
#include "rollback/rollback_inputs.h"
#include "rollback_fixture.h"

namespace {

using testvalues::RaisedCapture;

// Drives the inputs module without a session. A test calls Define, then
// RollbackInputs_SetupBuffers for a player count, then sets device fields in IO_Frame, calls Frame
// and reads the result with Decode. Definitions, buffers, mocks, the room mapper and IO_Frame are
// shared by the whole process, so both SetUp and TearDown reset them; otherwise a key held in one
// test would show up in the next.
class RollbackInputsTest : public rbtest::RollbackTest {
 protected:
  void SetUp() override {
    rbtest::RollbackTest::SetUp();
    RollbackInputs_ResetAll();
    std::memset(&IO_Frame(), 0, sizeof(IoFrameState));
    // The two axes map differently, so a swapped axis or an unmapped window coordinate gives a
    // visibly wrong number: x 7 becomes 1014 and x 3 becomes 1006, while y 2 becomes -1.
    RollbackInputs_SetRoomMapper([](int32_t x, int32_t y, int32_t* rx, int32_t* ry) {
      *rx = x * 2 + 1000;
      *ry = y * 2 - 5;
    });
  }
  void TearDown() override {
    RollbackInputs_SetRoomMapper(nullptr);
    RollbackInputs_ResetAll();
    std::memset(&IO_Frame(), 0, sizeof(IoFrameState));
    rbtest::RollbackTest::TearDown();
  }

  // A definition struct of (label, codes) pairs; one code is a real, several an array.
  void Define(std::initializer_list<std::pair<const char*, std::vector<double>>> members) {
    RValue v = MakeStruct(members);
    RollbackInputs_Define(&v);
    RValue_Free(&v);
  }
  // The caller owns the returned struct and must free it.
  RValue MakeStruct(std::initializer_list<std::pair<const char*, std::vector<double>>> members) {
    RValue v{};
    RValue_NewStruct(&v);
    Struct_InitGeneric(&v);
    for (const auto& [label, codes] : members) {
      RValue m{};
      if (codes.size() == 1) {
        RValue_FromReal(&m, codes[0]);
      } else {
        m.kind = kValueUndefined;
        Array_SetReals(&m, static_cast<int32_t>(codes.size()), codes.data());
      }
      // Set adds the value to the struct and then frees it, so m must not be freed again here.
      Set(v.obj, label, m);
    }
    return v;
  }
  // One local player's frame: sample, hand the record over as the
  // synchronised block, advance.
  void Frame() {
    // Needs RollbackInputs_SetupBuffers first, because the copy assumes the block is at least as
    // long as the local record. The record lands at the start of the block, which is player 0's
    // part; with two players, player 1's bytes stay as they were.
    const std::vector<uint8_t>& local = RollbackInputs_Sample();
    std::vector<uint8_t>& block = RollbackInputs_CurrentBlock();
    std::copy(local.begin(), local.end(), block.begin());
    RollbackInputs_CopyFrame();
  }
  double Read(const RValue& s, const char* name) {
    const RValue* m = s.obj->FindMember(name);
    EXPECT_NE(m, nullptr) << name;
    // The -99 only avoids reading through null after the failed expectation; no test expects that
    // value.
    return m == nullptr ? -99 : RValue_ToReal(m);
  }
};

TEST_F(RollbackInputsTest, RecordLayoutFollowsTheSortedDefinitions) {
  // The codes arrive as 37, 32, 38 and are sorted to 32, 37, 38, giving bits 0, 1 and 2. A label
  // with two codes takes two entries, and the three bits round up to one byte.
  Define({{"left", {37}}, {"jump", {32, 38}}});
  const auto& defs = RollbackInputs_Definitions();
  ASSERT_EQ(defs.size(), 3u);
  EXPECT_EQ(defs[0].code, 32);
  EXPECT_EQ(defs[0].label, "jump");
  EXPECT_EQ(defs[1].code, 37);
  EXPECT_EQ(defs[2].code, 38);
  EXPECT_EQ(defs[2].label, "jump");
  EXPECT_EQ(RollbackInputs_Length(), 1);
  RollbackInputs_SetupBuffers(1);
  IO_Frame().keyDown[38] = 1;
  EXPECT_EQ(RollbackInputs_Sample()[0], 0x04);  // bit 2: the second jump key
  Frame();
  RValue s{};
  RollbackInputs_Decode(0, false, &s);
  EXPECT_EQ(Read(s, "jump"), 1);  // either key
  EXPECT_EQ(Read(s, "left"), 0);
  RValue_Free(&s);

  // A key and a window coordinate: 14 bits, most significant first, from bit 1.
  Define({{"fire", {70}}, {"mx", {40962}}});
  // One key bit plus 14 coordinate bits is 15 bits, so two bytes.
  EXPECT_EQ(RollbackInputs_Length(), 2);
  RollbackInputs_SetupBuffers(1);
  IO_Frame().keyDown[70] = 1;
  IO_Frame().mouseX = 0x2001;  // bits 13 and 0 of the value
  const std::vector<uint8_t>& r = RollbackInputs_Sample();
  EXPECT_EQ(r[0], 0x03);  // fire at bit 0, the value's top bit at bit 1
  EXPECT_EQ(r[1], 0x40);  // the value's bit 0 at bit 14
  IO_Frame().mouseX = 16384;  // wraps to 0 in 14 bits
  EXPECT_EQ(RollbackInputs_Sample()[1], 0x00);
}

TEST_F(RollbackInputsTest, ValuesReadBackThroughTheirScale) {
  Define({{"key", {65}},
          {"axis", {32785}},
          {"trigger", {32775}},
          {"pad_a", {32769}},
          {"rx", {40960}},
          {"ry", {40961}},
          {"wy", {40963}},
          {"click", {2}},
          {"wheel", {40965}}});
  RollbackInputs_SetupBuffers(2);
  IO_Frame().mouseX = 7;
  IO_Frame().mouseY = 2;  // room y = 2 * 2 - 5 = -1: a negative 32-bit field
  // Index 1 of the button row drives the entry with code 2.
  IO_Frame().mouseDown[0][1] = 1;
  IO_Frame().wheelDown[0] = 1;
  Frame();
  RValue s{};
  RollbackInputs_Decode(0, false, &s);
  // A zero field does not read as 0 for every kind: the axis scale starts at -1, while the trigger
  // and the button start at 0.
  EXPECT_EQ(Read(s, "axis"), -1);  // no gamepad: a zero field
  EXPECT_EQ(Read(s, "trigger"), 0);
  EXPECT_EQ(Read(s, "pad_a"), 0);
  EXPECT_EQ(Read(s, "rx"), 1014);
  EXPECT_EQ(Read(s, "ry"), -1);
  EXPECT_EQ(Read(s, "wy"), 2);
  EXPECT_EQ(Read(s, "click"), 1);
  EXPECT_EQ(Read(s, "wheel"), 1);
  EXPECT_EQ(Read(s, "key"), 0);
  RValue_Free(&s);
  RValue other{};
  RollbackInputs_Decode(1, false, &other);  // nothing was synchronised for player 1
  EXPECT_EQ(Read(other, "click"), 0);
  RValue_Free(&other);
}

TEST_F(RollbackInputsTest, PressedAndReleasedOverThreeFrames) {
  Define({{"fire", {70}}});
  RollbackInputs_SetupBuffers(1);
  struct Step {
    bool down;
    double held, pressed, released;
  };
  // Each row is the key state followed by the expected held, pressed and released values. The
  // first row counts as a press because fresh buffers hold no key down; the second holds without a
  // new press, the third releases, and the fourth shows that the release lasts one frame only.
  const Step steps[] = {{true, 1, 1, 0}, {true, 1, 0, 0}, {false, 0, 0, 1}, {false, 0, 0, 0}};
  int frame = 0;
  for (const Step& step : steps) {
    // Only keyDown is set, so the pressed and released flags have to come from comparing
    // successive records.
    IO_Frame().keyDown[70] = step.down ? 1 : 0;
    Frame();
    RValue s{};
    RollbackInputs_Decode(0, false, &s);
    EXPECT_EQ(Read(s, "fire"), step.held) << frame;
    EXPECT_EQ(Read(s, "fire_pressed"), step.pressed) << frame;
    EXPECT_EQ(Read(s, "fire_released"), step.released) << frame;
    RValue_Free(&s);
    ++frame;
  }
}

TEST_F(RollbackInputsTest, BadDefinitionsAreRefusedAndKeepTheOldList) {
  Define({{"fire", {70}}});
  // Keys 0..239 fill 240 bits (30 bytes): accepted; one more key is refused.
  std::vector<double> coords;
  for (int k = 0; k < 240; ++k) coords.push_back(k);
  {
    RaisedCapture raised;
    RValue v = MakeStruct({{"m", coords}});
    RollbackInputs_Define(&v);
    RValue_Free(&v);
    EXPECT_TRUE(raised.messages.empty());
  }
  EXPECT_EQ(RollbackInputs_Length(), 30);

  struct Case {
    RValue value;
    const char* message;
  };
  RValue text{};
  RValue_FromReal(&text, 1);
  // A plain copy is enough because a real owns no memory, which is also why neither value is freed
  // below.
  RValue notStruct = text;
  RValue emptyStruct{};
  RValue_NewStruct(&emptyStruct);
  Struct_InitGeneric(&emptyStruct);
  // One bit per key makes 240 + 1 = 241 bits, just over the limit.
  RValue tooLong = MakeStruct({{"m", coords}, {"k", {240}}});
  Case cases[] = {{notStruct, "Empty input definition."},
                  {emptyStruct, "Empty input definition."},
                  {tooLong, "Input definition needs 241 bits, more than the 240 bits a player's input can hold."}};
  for (Case& c : cases) {
    RaisedCapture raised;
    RollbackInputs_Define(&c.value);
    ASSERT_EQ(raised.messages.size(), 1u) << c.message;
    EXPECT_EQ(raised.messages[0], c.message);
    // The accepted 30-byte list must survive each refusal, so both its length and its entry count
    // are checked again.
    EXPECT_EQ(RollbackInputs_Length(), 30) << c.message;
    EXPECT_EQ(RollbackInputs_Definitions().size(), 240u) << c.message;
  }
  RValue_Free(&emptyStruct);
  RValue_Free(&tooLong);
  {
    RaisedCapture raised;
    // The labels differ but the code is the same: a code may appear once in the whole definition,
    // whatever its label.
    Define({{"a", {65}}, {"b", {65}}});
    ASSERT_EQ(raised.messages.size(), 1u);
    EXPECT_EQ(raised.messages[0], "Input definition contains constant 65 twice which is not allowed.");
  }
}

TEST_F(RollbackInputsTest, ErrorsOnDecodeAndMockInputsFromLocalDevices) {
  Define({{"fire", {70}}});
  RollbackInputs_SetupBuffers(2);
  {
    RaisedCapture raised;
    RValue s{};
    RollbackInputs_Decode(4, false, &s);
    ASSERT_EQ(raised.messages.size(), 1u);
    EXPECT_EQ(raised.messages[0], "Input player_id 4 is out of range.");
    // Even on an error the result is a struct, only without input members, so the caller can still
    // inspect and free it.
    ASSERT_EQ(s.kind & kKindWordMask, static_cast<uint32_t>(kValueStruct));
    EXPECT_EQ(s.obj->FindMember("fire"), nullptr);
    RValue_Free(&s);
  }
  // The mock binds fire to key 71 while the real definition uses 70, and mx exists only in the
  // mock. Each read below therefore shows which of the two sources answered.
  RValue mock = MakeStruct({{"fire", {71}}, {"mx", {40960}}});
  RollbackInputs_DefineMock(1, &mock);
  RValue_Free(&mock);
  IO_Frame().keyDown[71] = 1;
  IO_Frame().keyPressed[71] = 1;
  IO_Frame().mouseX = 3;
  Frame();
  RValue mocked{};
  RollbackInputs_Decode(1, true, &mocked);
  EXPECT_EQ(Read(mocked, "fire"), 1);
  EXPECT_EQ(mocked.obj->FindMember("fire")->kind & kKindWordMask, static_cast<uint32_t>(kValueBool));
  EXPECT_EQ(Read(mocked, "fire_pressed"), 1);
  EXPECT_EQ(Read(mocked, "fire_released"), 0);
  // Window x 3 through the room mapper: 3 * 2 + 1000.
  EXPECT_EQ(Read(mocked, "mx"), 1006);
  RValue_Free(&mocked);
  RValue plain{};
  RollbackInputs_Decode(1, false, &plain);  // without the mock flag: the record
  EXPECT_EQ(Read(plain, "fire"), 0);
  RValue_Free(&plain);
  RollbackInputs_Free();  // the reset forgets mock inputs and player records
  EXPECT_EQ(RollbackInputs_BufferPlayers(), 0);
  RollbackInputs_SetupBuffers(2);
  RValue after{};
  RollbackInputs_Decode(1, true, &after);
  // Had the mock survived the reset, decoding with the mock flag would still produce mx.
  EXPECT_EQ(after.obj->FindMember("mx"), nullptr);
  RValue_Free(&after);
}

}  // namespace
