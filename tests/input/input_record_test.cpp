// Input recording and playback: a recorded session played back gives the same
// frame copies and random draws; frame sizes per flag; the refusals; damaged
// and cut recordings; the raw record's layout and the raw file's run.
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/console.h"
#include "core/memory_manager.h"
#include "core/runner_state.h"
#include "corelib/buffer_table.h"
#include "corelib/random.h"
#include "input/input_record.h"
#include "input/io_state.h"
#include "platform/window/window.h"
#include "support/capture_console.h"

namespace {

using RawImage = std::array<uint8_t, kInputRawRecordSize>;

// The save area and program folder: one map of names to bytes.
std::map<std::string, std::vector<uint8_t>> g_files;

// Hands out a fresh MEM_ALLOC block, so the reader never holds a pointer into g_files. at() throws
// for an unknown name, so saveFileExists has to be asked first.
uint8_t* ReadFake(const char* name, int64_t* size) {
  const std::vector<uint8_t>& bytes = g_files.at(name);
  // The extra byte keeps the request above zero for an empty file.
  auto* block = static_cast<uint8_t*>(MEM_ALLOC(bytes.size() + 1, true));
  if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
  *size = int64_t(bytes.size());
  return block;
}

// Replaces the debug console and the file hooks with an in-memory log and g_files, and puts the
// previous ones back afterwards. The tests then drive everything through IO_StartFrame.
class InputRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = g_pDebugConsole;
    g_pDebugConsole = &log;
    Window_SetMain(nullptr);
    IoHooks hooks;
    // This hook ties the recorder to IO_StartFrame: each started frame is recorded or played
    // without the tests calling the recorder themselves.
    hooks.recorderFrame = InputRecorder_Frame;
    IO_SetHooks(hooks);
    IO_Init();
    InputRecorder_Reset();
    g_files.clear();
    BufferFileHooks files;
    files.writeSaveFile = [](const char* name, const void* data, int64_t length) {
      // The bytes are copied, so the stored file does not depend on how long the caller's buffer
      // lives.
      const auto* p = static_cast<const uint8_t*>(data);
      g_files[name].assign(p, p + length);
      return true;
    };
    files.saveFileExists = [](const char* name) { return g_files.count(name) != 0; };
    files.readSaveFile = ReadFake;
    savedFiles = Buffer_FileHooks();
    Buffer_SetFileHooks(files);
  }
  void TearDown() override {
    InputRecorder_Reset();
    Buffer_SetFileHooks(savedFiles);
    IO_SetHooks(IoHooks{});
    IO_Init();
    g_pDebugConsole = saved;
  }

  // Takes the current input state as one raw record, so that comparing two images compares text,
  // keys, buttons, pointers and wheel at once. The array starts uninitialised, so equality relies
  // on the encoder filling every byte.
  static RawImage Frame() {
    RawImage image;
    InputRaw_Encode(image.data());
    return image;
  }

  CaptureConsole log;
  tagIConsole* saved = nullptr;
  BufferFileHooks savedFiles;
};

// Input of a short session, frame by frame: typing (with a deletion), keys,
// clicks of two pointers, the wheel.
void FeedFrame(int frame) {
  // The text goes "hi", then "h" after the backspace, then "h" with U+1F600, then "h", U+1F600 and
  // "!". Frame 6 falls to the default and gives an idle last frame.
  switch (frame) {
    case 0: IO_OnMouseMove(10, 20); IO_OnChar('h'); IO_OnChar('i'); break;
    case 1: IO_OnKeyDown(kVkShift, false); IO_OnMouseDown(1, 10, 20); break;
    case 2: IO_OnChar(kVkBackspace); IO_OnKeyUp(kVkShift); IO_OnPointerDown(9, 40, 41); break;
    case 3: IO_OnMouseUp(1, 12, 22); IO_OnMouseWheel(120); IO_OnChar(0x1F600); break;
    case 4: IO_OnPointerUpdate(9, 45, 46); IO_OnChar('!'); break;
    case 5: IO_OnPointerUp(9, 45, 46); break;
    default: break;
  }
}

TEST_F(InputRecordTest, PlaybackRepeatsTheFramesAndRandomDraws) {
  constexpr int kFrames = 7;
  // Recording starts from seed 1234, and one number is drawn after each frame. Playback begins
  // under seed 99, so the draws can match only if loading the recording brings the generator's
  // state back.
  Random_SetSeed(1234);
  InputRecorder_StartRecording(kInputRecordAllDevices | kInputRecordKeyboard);
  std::vector<RawImage> recorded;
  std::vector<uint32_t> draws;
  for (int f = 0; f < kFrames; ++f) {
    FeedFrame(f);
    IO_StartFrame();
    recorded.push_back(Frame());
    draws.push_back(Random_Next());
  }
  InputRecorder_Save("session.rec");
  ASSERT_EQ(g_files.count("session.rec"), 1u);
  // Saving ends the recording and gives up its buffer, which is what lets playback start next.
  EXPECT_FALSE(InputRecorder_State().haveRecord);

  // Clears the text and held keys left by the live session, so what the frames show below comes
  // from the recording.
  IO_Init();
  Random_SetSeed(99);
  InputRecorder_Playback("session.rec");
  EXPECT_TRUE(log.Has("Found input playback of 7 frames"));
  for (int f = 0; f < kFrames; ++f) {
    IO_StartFrame();
    EXPECT_TRUE(Frame() == recorded[f]) << "frame " << f;
    EXPECT_EQ(Random_Next(), draws[f]) << "frame " << f;
  }
  // F0 9F 98 80 is U+1F600 in UTF-8. The deleted "i" is absent, so the backspace was replayed as
  // well.
  EXPECT_STREQ(IO_GetKeyboardString(), "h\xF0\x9F\x98\x80!");
  // The eighth start finds no frame left after the seven recorded ones; this is the call that ends
  // playback.
  IO_StartFrame();
  EXPECT_FALSE(InputRecorder_State().playing);
  EXPECT_TRUE(log.Has("Ending playback as we have reached the end of the buffer"));
}

// A mouse frame takes 84 bytes for one device and 840 for ten. A keyboard frame takes 3100 plus 4
// for each new character: "abc" gives 3112, and "ab" with the mouse gives 3100 + 8 + 84 = 3192.
TEST_F(InputRecordTest, FrameSizesFollowTheFlags) {
  struct Case {
    int32_t flags;
    const char* typed;
    size_t bytes;
  } kCases[] = {
      {0, "", 0},
      {kInputRecordMouse, "", 84},
      {kInputRecordMouse | kInputRecordAllDevices, "", 840},
      {kInputRecordKeyboard, "", 3100},
      {kInputRecordKeyboard, "abc", 3112},
      {kInputRecordKeyboard | kInputRecordMouse, "ab", 3192},
  };
  for (const Case& c : kCases) {
    // Without the reset, the next start would be refused because the previous case is still
    // recording.
    InputRecorder_Reset();
    InputRecorder_StartRecording(c.flags);
    const size_t header = InputRecorder_State().record.size();
    // The one byte past the fixed part is the terminator of an empty name.
    EXPECT_EQ(header, size_t(kInputRecordHeaderFixed) + 1);
    for (const char* p = c.typed; *p != '\0'; ++p) IO_OnChar(uint32_t(*p));
    IO_StartFrame();
    EXPECT_EQ(InputRecorder_State().record.size() - header, c.bytes) << c.flags << " " << c.typed;
  }
}

// With no flags a frame occupies no bytes, so the header can count 3 frames while no frame data
// follows. Playback has to stop by itself here, since consuming a frame would never bring it
// nearer to the end of the data.
TEST_F(InputRecordTest, FlagsZeroPlaysNothingAndEndsAtOnce) {
  InputRecorder_StartRecording(0);
  for (int f = 0; f < 3; ++f) IO_StartFrame();
  InputRecorder_Save("empty.rec");
  InputRecorder_Playback("empty.rec");
  EXPECT_TRUE(log.Has("Found input playback of 3 frames"));
  IO_StartFrame();
  EXPECT_FALSE(InputRecorder_State().playing);
  EXPECT_EQ(InputRecorder_State().framesHandled, 0);

  // Bytes after such a header are no frames either: playback still ends.
  std::vector<uint8_t> raw(kInputRecordHeaderFixed + 1 + 64, 0);
  // Only the version is filled in. The flags and the frame count stay zero, and the 64 bytes after
  // the header belong to no frame.
  const int32_t version = kInputRecordVersion;
  std::memcpy(raw.data(), &version, 4);
  uLongf size = compressBound(uLong(raw.size()));
  std::vector<uint8_t> packed(size);
  ASSERT_EQ(compress(packed.data(), &size, raw.data(), uLong(raw.size())), Z_OK);
  // compress has set size to the packed length; the vector itself is still as long as the upper
  // bound.
  ASSERT_TRUE(InputRecorder_LoadBytes(packed.data(), size));
  InputRecorder_StartPlayback();
  IO_StartFrame();
  EXPECT_FALSE(InputRecorder_State().playing);
}

TEST_F(InputRecordTest, RefusalsLeaveTheRecorderAsItWas) {
  InputRecorder_StartRecording(kInputRecordMouse);
  InputRecorder_StartRecording(kInputRecordMouse);
  EXPECT_TRUE(log.Has("Input already recording, can't record\n"));
  // No such file exists either, yet the message is about recording: that check comes before the
  // file is looked up.
  InputRecorder_Playback("none.rec");
  EXPECT_TRUE(log.Has("Input already recording, can't playback\n"));
  IO_StartFrame();
  InputRecorder_Save("a.rec");
  // The save to a.rec already used up the buffer, so this one has nothing to write and must not
  // create b.rec.
  InputRecorder_Save("b.rec");
  EXPECT_TRUE(log.Has("Unable to find RecordBuffer, can't save recording\n"));
  EXPECT_EQ(g_files.count("b.rec"), 0u);

  InputRecorder_Playback("missing.rec");
  EXPECT_TRUE(log.Has("Unable to load file unable to playback input missing.rec\n"));
  EXPECT_FALSE(InputRecorder_State().playing);
  InputRecorder_Playback("a.rec");
  ASSERT_TRUE(InputRecorder_State().playing);
  InputRecorder_StartRecording(kInputRecordMouse);
  EXPECT_TRUE(log.Has("Input already playing back, can't record\n"));
  InputRecorder_Playback("a.rec");
  EXPECT_TRUE(log.Has("Input already playing back\n"));
}

// ---- damaged recordings ----

std::vector<uint8_t> Packed(const std::vector<uint8_t>& raw) {
  uLongf size = compressBound(uLong(raw.size()));
  std::vector<uint8_t> out(size);
  // A fatal ASSERT needs a function returning void, so a failure here is reported and the function
  // still returns.
  EXPECT_EQ(compress(out.data(), &size, raw.data(), uLong(raw.size())), Z_OK);
  out.resize(size);
  return out;
}

// Writes the low byte first whatever the host's byte order: 20833 becomes 61 51 00 00 in hex.
void Put32(std::vector<uint8_t>& bytes, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
}

// A header for the flags (frame count 1, the random words all 7).
std::vector<uint8_t> Header(int32_t flags, int32_t version = kInputRecordVersion) {
  // The layout is version, seed, index, sixteen random words, a zero word, frame count and flags.
  // That makes 22 words, or 88 bytes, followed by one zero byte that ends an empty name.
  std::vector<uint8_t> h;
  Put32(h, uint32_t(version));
  Put32(h, 5);   // seed
  Put32(h, 20);  // index, outside 0..15
  for (int i = 0; i < 16; ++i) Put32(h, 7);
  Put32(h, 0);
  Put32(h, 1);
  Put32(h, uint32_t(flags));
  h.push_back(0);
  return h;
}

TEST_F(InputRecordTest, DamagedFilesAreRefusedBeforeTouchingTheGenerator) {
  std::vector<uint8_t> noName = Header(kInputRecordMouse);
  // Overwrites the header's last byte, which was the terminator, so a search for the end of the
  // name runs out of data.
  noName.back() = 'x';  // the name never ends
  const std::vector<uint8_t> kBad[] = {
      {1, 2, 3, 4, 5},                                  // not a zlib stream
      Packed({}),                                       // empty
      Packed(std::vector<uint8_t>(40, 0)),              // short header
      Packed(Header(kInputRecordMouse, 20832)),         // another version
      Packed(noName),
  };
  for (const std::vector<uint8_t>& bytes : kBad) {
    Random_SetSeed(42);
    // Peeks at the next draw by saving the state, drawing and restoring. The draw after the
    // refused load must give the same number, which shows that the load left the generator alone.
    const uint32_t next = [] {
      RandomState s;
      Random_SaveState(&s);
      const uint32_t v = Random_Next();
      Random_RestoreState(&s);
      return v;
    }();
    EXPECT_FALSE(InputRecorder_LoadBytes(bytes.data(), bytes.size()));
    EXPECT_EQ(Random_Next(), next);
    EXPECT_TRUE(InputRecorder_State().play.empty());
  }
  EXPECT_TRUE(log.Has("Version mismatch in input playback 20832 to 20833 \n"));
  std::vector<uint8_t> cut = Packed(Header(0));
  // A zlib stream ends in a four-byte checksum. Dropping three bytes leaves it incomplete although
  // the compressed data before it is intact.
  cut.resize(cut.size() - 3);
  EXPECT_FALSE(InputRecorder_LoadBytes(cut.data(), cut.size()));
}

TEST_F(InputRecordTest, FramesCutShortOrOverlongEndPlaybackAndTextStaysBounded) {
  // A keyboard frame claiming 5000 new characters, of which 1030 are present,
  // including a surrogate and a value beyond Unicode.
  auto keyboardFrame = [](int32_t n, int32_t present) {
    // Builds a frame as four words, the characters, then 3084 fixed bytes. n is the count the
    // frame claims and present is how many characters really follow; a negative n asks for a
    // deletion.
    std::vector<uint8_t> f;
    Put32(f, 65);
    Put32(f, 65);
    Put32(f, 'a');
    Put32(f, uint32_t(n));
    for (int32_t i = 0; i < present; ++i) Put32(f, i == 0 ? 0xD800u : i == 1 ? 0x110000u : 'k');
    f.resize(f.size() + 3072 + 12, 0);
    return f;
  };
  std::vector<uint8_t> raw = Header(kInputRecordKeyboard);
  // This frame is consistent: 16 + 1030 * 4 + 3084 = 7220 bytes. Its text is still longer than the
  // keyboard string can hold, so it gets cut.
  const std::vector<uint8_t> whole = keyboardFrame(1030, 1030);
  raw.insert(raw.end(), whole.begin(), whole.end());
  // 5000 characters would need 16 + 20000 + 3084 = 23100 bytes, but only 7220 are there.
  const std::vector<uint8_t> claims = keyboardFrame(5000, 1030);
  raw.insert(raw.end(), claims.begin(), claims.end());
  const std::vector<uint8_t> bytes = Packed(raw);
  ASSERT_TRUE(InputRecorder_LoadBytes(bytes.data(), bytes.size()));
  InputRecorder_StartPlayback();
  IO_StartFrame();
  EXPECT_EQ(IO_StringLength(), kIoStringMax);
  const std::string text = IO_GetKeyboardString();
  // EF BF BD is U+FFFD in UTF-8. The surrogate and the value beyond Unicode each become one, so
  // the seven bytes are two replacements and the first "k".
  EXPECT_EQ(text.substr(0, 7), "\xEF\xBF\xBD\xEF\xBF\xBDk");
  IO_StartFrame();  // the second frame does not fit: playback ends
  EXPECT_FALSE(InputRecorder_State().playing);
  EXPECT_EQ(InputRecorder_State().framesHandled, 1);

  // A deletion larger than the text empties it, no further.
  InputRecorder_Reset();
  raw = Header(kInputRecordKeyboard);
  // Multiplied by the four bytes of a character, this count would not fit in 32 bits, so it must
  // be bounded before any such arithmetic.
  const std::vector<uint8_t> erase = keyboardFrame(-2000000000, 0);
  raw.insert(raw.end(), erase.begin(), erase.end());
  raw.resize(raw.size() + 16, 0);
  const std::vector<uint8_t> erasing = Packed(raw);
  ASSERT_TRUE(InputRecorder_LoadBytes(erasing.data(), erasing.size()));
  InputRecorder_StartPlayback();
  IO_StartFrame();
  EXPECT_EQ(IO_StringLength(), 0);
  EXPECT_STREQ(IO_GetKeyboardString(), "");
}

// ---- raw input file ----

TEST(InputRawRecord, BlocksSitAtTheirOffsets) {
  IO_Init();
  IoFrameState& f = IO_Frame();
  // Nearly every block gets its own slot or value, so a block written at a wrong offset shows up
  // in the checks below.
  f.lastChar = 0x41;
  Input_State().lastKey = 0x1234;
  Input_State().currentKey = 0x55;
  f.keyDown[3] = f.keyReleased[4] = f.keyPressed[5] = 1;
  Input_State().mouseLastButton[9] = 2;
  Input_State().mouseButton[1] = 3;
  f.mouseDown[2][1] = f.mouseReleased[9][4] = f.mousePressed[0][0] = 1;
  f.wheelUp[6] = f.wheelDown[7] = 1;
  f.mouseX = 0x0102;
  f.mouseY = -2;
  RawImage image{};
  InputRaw_Encode(image.data());
  // Copies the bytes out because some fields, such as those at 5130 and 5134, are not aligned to
  // four bytes.
  auto u32 = [&](size_t at) { uint32_t v; std::memcpy(&v, &image[at], 4); return v; };
  EXPECT_EQ(u32(0), 0x41u);
  EXPECT_EQ(u32(4 + 4 * 1024), 0u);  // the string's terminator
  EXPECT_EQ(u32(4104), 0x1234u);
  EXPECT_EQ(u32(4108), 0x55u);
  EXPECT_EQ(image[4112 + 3], 1);
  EXPECT_EQ(image[4368 + 4], 1);
  EXPECT_EQ(image[4624 + 5], 1);
  EXPECT_EQ(u32(4880 + 4 * 9), 2u);
  EXPECT_EQ(u32(4920 + 4 * 1), 3u);
  // Button flags are stored by device, five to each: device 2, button index 1 lands at 4960 + 10 +
  // 1 = 4971. Ten devices fill 50 bytes, which puts the next block at 5010.
  EXPECT_EQ(image[4960 + 2 * 5 + 1], 1);
  EXPECT_EQ(image[5010 + 9 * 5 + 4], 1);
  EXPECT_EQ(image[5060 + 0], 1);
  EXPECT_EQ(image[5110 + 6], 1);
  EXPECT_EQ(image[5120 + 7], 1);
  EXPECT_EQ(u32(5130), 0x0102u);
  EXPECT_EQ(int32_t(u32(5134)), -2);
  IO_Init();
}

TEST(InputRawRecord, AStringWithoutTerminatorIsCutAndCleaned) {
  IO_Init();
  RawImage image{};
  // Fills all 1025 slots, the terminator's included, so nothing in the record ends the string.
  // Offset 8 is character index 1, which gets a lone surrogate.
  for (size_t at = 4; at < 4 + 4 * 1025; at += 4) {
    const uint32_t cp = at == 8 ? 0xDC00u : 'z';
    std::memcpy(&image[at], &cp, 4);
  }
  const uint32_t badChar = 0xFFFFFFFFu;
  std::memcpy(&image[0], &badChar, 4);
  InputRaw_Decode(image.data());
  EXPECT_EQ(IO_StringLength(), kIoStringMax);
  EXPECT_EQ(IO_Frame().keyboardString[kIoStringMax], 0u);
  EXPECT_EQ(IO_Frame().keyboardString[1], 0xFFFDu);
  EXPECT_EQ(IO_GetLastChar(), 0xFFFDu);
  IO_Init();
}

TEST(InputRawFile, RecordedRunPlaysBackAndAShortFileKeepsTheHeldState) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("vdk_raw_" + std::to_string(::getpid()) + ".bin")).string();
  IoHooks hooks;
  // Both hooks are installed for the whole test; the second argument of InputRawFile_Open chooses
  // between recording (false) and playing (true).
  hooks.rawPlayback = InputRawFile_Playback;
  hooks.rawRecord = InputRawFile_Record;
  IO_SetHooks(hooks);
  IO_Init();
  InputRawFile_Open(path.c_str(), false);
  std::vector<RawImage> recorded;
  IO_OnKeyDown('W', false);
  IO_OnMouseMove(7, 8);
  IO_StartFrame();
  recorded.push_back({});
  InputRaw_Encode(recorded.back().data());
  IO_OnChar('q');
  IO_StartFrame();
  recorded.push_back({});
  InputRaw_Encode(recorded.back().data());
  // The file must be closed before its size is checked, or buffered bytes could be missing from
  // it.
  InputRawFile_Close();
  EXPECT_EQ(std::filesystem::file_size(path), 2u * kInputRawRecordSize);
  // A partial third record at the end of the file is no record.
  { std::FILE* f = std::fopen(path.c_str(), "ab"); std::fputs("partial", f); std::fclose(f); }

  IO_Init();
  InputRawFile_Open(path.c_str(), true);
  IO_OnKeyDown('X', false);  // live input does not reach a played frame
  for (const RawImage& want : recorded) {
    IO_StartFrame();
    RawImage got;
    InputRaw_Encode(got.data());
    EXPECT_TRUE(got == want);
  }
  // W went down in the first recorded frame, so by the second it is held but no longer newly
  // pressed.
  EXPECT_EQ(IO_KeyPressed('W'), 0);
  IO_StartFrame();  // past the end: held keys stay, one-frame flags clear
  EXPECT_EQ(IO_KeyDown('W'), 1);
  EXPECT_EQ(IO_KeyDown('X'), 0);
  EXPECT_STREQ(IO_GetKeyboardString(), "q");
  InputRawFile_Close();
  IO_SetHooks(IoHooks{});
  IO_Init();
  std::filesystem::remove(path);
}

}  // namespace
