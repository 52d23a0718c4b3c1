// Input recording and playback: the raw input file and the input recorder.
#include "input/input_record.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/console.h"
#include "core/memory_manager.h"
#include "core/runner_state.h"
#include "corelib/buffer.h"
#include "corelib/buffer_table.h"
#include "corelib/random.h"
#include "corelib/utf8.h"
#include "input/io_state.h"
#include "io/async_request.h"

namespace {

// ===========================================================================
// Shared pieces
// ===========================================================================

// A code point a script may see in keyboard_string: anything that is not a
// Unicode scalar value (or is the terminator itself) reads as U+FFFD.
uint32_t CleanChar(uint32_t cp) {
  // Zero has to be replaced because SetKeyboardString passes the text on as a zero-terminated
  // string, which it would cut short.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  return cp;
}

// keyboard_string from code points (both copies, and its length).
void SetKeyboardString(const uint32_t* points, int32_t count) {
  std::string text;
  // Four bytes hold the longest UTF-8 form, and CleanChar lets through no code point that would
  // need more.
  char bytes[4];
  for (int32_t i = 0; i < count; ++i) text.append(bytes, size_t(Utf8_Encode(bytes, CleanChar(points[i]))));
  IO_SetKeyboardString(text.c_str());
}

// keyboard_lastchar as a frame value: the core's block and both copies.
void SetLastChar(uint32_t cp) {
  // Both copies are written together so that code reading either one sees the same character.
  IO_Frame().lastChar = cp;
  Input_State().lastChar = cp;
}

// Appends the value low byte first by shifting, so a recording does not depend on the machine's
// byte order.
void PutLE(std::vector<uint8_t>& out, uint32_t v) {
  const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  out.insert(out.end(), b, b + 4);
}
// Overwrites four bytes in place; the caller guarantees that they exist.
void PutLEAt(uint8_t* at, uint32_t v) {
  at[0] = uint8_t(v);
  at[1] = uint8_t(v >> 8);
  at[2] = uint8_t(v >> 16);
  at[3] = uint8_t(v >> 24);
}
uint32_t GetLE(const uint8_t* at) {
  // Each byte is widened to uint32_t before its shift, as a top byte of 0x80 or more would not fit
  // a signed int after shifting by 24.
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// ===========================================================================
// Raw input file
// ===========================================================================

// The byte offsets of the raw record's blocks.
constexpr size_t kRawLastChar = 0;
// Each offset is the previous one plus that block's size, so a block can be inserted or resized
// without renumbering the rest. The text has one word more than its capacity, for the closing
// zero.
constexpr size_t kRawString = 4;
constexpr size_t kRawLastKey = kRawString + 4 * (kIoStringMax + 1);
constexpr size_t kRawKey = kRawLastKey + 4;
constexpr size_t kRawKeyDown = kRawKey + 4;
// Key, mouse button and wheel flags take one byte each, while key codes, button codes and
// positions take four.
constexpr size_t kRawKeyReleased = kRawKeyDown + kIoKeyCount;
constexpr size_t kRawKeyPressed = kRawKeyReleased + kIoKeyCount;
constexpr size_t kRawLastButton = kRawKeyPressed + kIoKeyCount;
constexpr size_t kRawButton = kRawLastButton + 4 * kIoDeviceCount;
constexpr size_t kRawMouseDown = kRawButton + 4 * kIoDeviceCount;
constexpr size_t kRawMouseReleased = kRawMouseDown + kIoDeviceCount * kIoButtonCount;
constexpr size_t kRawMousePressed = kRawMouseReleased + kIoDeviceCount * kIoButtonCount;
constexpr size_t kRawWheelUp = kRawMousePressed + kIoDeviceCount * kIoButtonCount;
constexpr size_t kRawWheelDown = kRawWheelUp + kIoDeviceCount;
constexpr size_t kRawMouseX = kRawWheelDown + kIoDeviceCount;
constexpr size_t kRawMouseY = kRawMouseX + 4;
// A changed key, device, button or text count changes the layout and stops the build here, rather
// than silently making existing files unreadable.
static_assert(kRawMouseY + 4 == size_t(kInputRawRecordSize), "the raw record's blocks fill it exactly");

// Null when neither recording nor playback of a raw file is active; g_rawPlayback tells which of
// the two an open file serves.
std::FILE* g_rawFile = nullptr;
bool g_rawPlayback = false;
bool g_rawEnded = false;  // playback read the whole file

// Flag blocks are 0 or 1 whatever the file holds.
void CopyFlags(uint8_t* to, const uint8_t* from, size_t count) {
  // Values are normalised because they come from a file: a byte of 7 is stored as 1.
  for (size_t i = 0; i < count; ++i) to[i] = from[i] != 0;
}

// ===========================================================================
// Input recorder
// ===========================================================================

InputRecorderState g_rec;

// Offsets inside a recording's header.
constexpr size_t kHeaderFrameCount = 80;
constexpr size_t kHeaderFlags = 84;
// Playback ends when fewer bytes than this are left.
constexpr size_t kPlayTail = 16;

// Devices a recording's flags cover.
int32_t RecordedDevices(int32_t flags) {
  // The all-devices flag wins over the mouse flag. With neither set the count is 0 and frames
  // carry no device part.
  if ((flags & kInputRecordAllDevices) != 0) return kIoDeviceCount;
  return (flags & kInputRecordMouse) != 0 ? 1 : 0;
}

// A bounded reader over the play buffer.
struct PlayReader {
  // U32 and I32 do not check bounds themselves; the caller must have asked Has for the full amount
  // beforehand.
  const uint8_t* data;
  size_t size;
  size_t pos;
  // Compares with what is left instead of adding to pos, which could overflow; testing pos <= size
  // first keeps the subtraction from wrapping. With size 100 and pos 90, Has(10) is true and
  // Has(11) false.
  bool Has(size_t n) const { return pos <= size && size - pos >= n; }
  uint32_t U32() {
    const uint32_t v = GetLE(data + pos);
    pos += 4;
    return v;
  }
  int32_t I32() { return int32_t(U32()); }
};

void EndPlayback() {
  // Logged before the buffer is cleared, while its size is still known.
  g_pDebugConsole->Output("Ending playback as we have reached the end of the buffer %d\n", int32_t(g_rec.play.size()));
  g_rec.playing = false;
  g_rec.play.clear();
  // clear() alone would keep the memory, so the capacity is given back as well. A new recording
  // must be loaded before frames can play again.
  g_rec.play.shrink_to_fit();
  g_rec.playPosition = 0;
  AsyncMapPair pair;
  pair.key = "event_type";
  pair.isText = true;
  pair.text = "debug_input_playback_stopped";
  const int32_t map = AsyncMap_Create(&pair, 1);
  // A negative index means that no map was made, so there is nothing to post.
  if (map >= 0) Async_PostEvent(map, kAsyncEventSystem);
}

// The whole file: beside the program first, then the save area; empty when
// neither has it.
bool ReadWholeFile(const char* name, std::vector<uint8_t>* out) {
  // The hooks are optional function pointers, so each is tested before it is called.
  const BufferFileHooks& hooks = Buffer_FileHooks();
  int64_t length = 0;
  uint8_t* data = nullptr;
  if (hooks.bundleFileExists != nullptr && hooks.bundleFileExists(name) && hooks.readBundleFile != nullptr) {
    data = hooks.readBundleFile(name, &length);
  }
  // Also reached when the file beside the program exists but its read returned nothing.
  if (data == nullptr && hooks.saveFileExists != nullptr && hooks.saveFileExists(name) &&
      hooks.readSaveFile != nullptr) {
    data = hooks.readSaveFile(name, &length);
  }
  if (data == nullptr) return false;
  // A negative length counts as zero, which gives an empty result instead of an invalid range.
  out->assign(data, data + std::max<int64_t>(length, 0));
  // The hook's block has been copied and is released here, so the caller owns only the vector.
  MEM_FREE(data);
  return true;
}

}  // namespace

// ===========================================================================
// Raw input file
// ===========================================================================

void InputRaw_Encode(uint8_t out[kInputRawRecordSize]) {
  // Fills the whole record, so the caller's array needs no clearing first. InputRaw_Decode reads
  // the same blocks back, and the two must change together.
  const IoFrameState& f = IO_Frame();
  const InputState& core = Input_State();
  PutLEAt(out + kRawLastChar, f.lastChar);
  // The bound is inclusive so that the word after the last possible character is written too.
  for (int32_t i = 0; i <= kIoStringMax; ++i) PutLEAt(out + kRawString + 4 * size_t(i), f.keyboardString[i]);
  PutLEAt(out + kRawLastKey, uint32_t(core.lastKey));
  PutLEAt(out + kRawKey, uint32_t(core.currentKey));
  std::memcpy(out + kRawKeyDown, f.keyDown, kIoKeyCount);
  std::memcpy(out + kRawKeyReleased, f.keyReleased, kIoKeyCount);
  std::memcpy(out + kRawKeyPressed, f.keyPressed, kIoKeyCount);
  for (int32_t d = 0; d < kIoDeviceCount; ++d) {
    PutLEAt(out + kRawLastButton + 4 * size_t(d), uint32_t(core.mouseLastButton[d]));
    PutLEAt(out + kRawButton + 4 * size_t(d), uint32_t(core.mouseButton[d]));
  }
  std::memcpy(out + kRawMouseDown, f.mouseDown, sizeof(f.mouseDown));
  std::memcpy(out + kRawMouseReleased, f.mouseReleased, sizeof(f.mouseReleased));
  std::memcpy(out + kRawMousePressed, f.mousePressed, sizeof(f.mousePressed));
  std::memcpy(out + kRawWheelUp, f.wheelUp, kIoDeviceCount);
  std::memcpy(out + kRawWheelDown, f.wheelDown, kIoDeviceCount);
  PutLEAt(out + kRawMouseX, uint32_t(f.mouseX));
  PutLEAt(out + kRawMouseY, uint32_t(f.mouseY));
}

void InputRaw_Decode(const uint8_t in[kInputRawRecordSize]) {
  IoFrameState& f = IO_Frame();
  InputState& core = Input_State();
  // The text ends at its first zero or at the capacity, whatever follows.
  uint32_t points[kIoStringMax];
  int32_t length = 0;
  while (length < kIoStringMax) {
    const uint32_t cp = GetLE(in + kRawString + 4 * size_t(length));
    if (cp == 0) break;
    points[length++] = cp;
  }
  SetKeyboardString(points, length);
  const uint32_t lastChar = GetLE(in + kRawLastChar);
  // Zero stands for "no character" and must stay zero; CleanChar would turn it into U+FFFD.
  SetLastChar(lastChar == 0 ? 0 : CleanChar(lastChar));
  core.lastKey = int32_t(GetLE(in + kRawLastKey));
  const int32_t key = int32_t(GetLE(in + kRawKey));
  // A key code outside the key table, which a damaged file could hold, becomes 0.
  core.currentKey = key >= 0 && key < kIoKeyCount ? key : 0;
  CopyFlags(f.keyDown, in + kRawKeyDown, kIoKeyCount);
  CopyFlags(f.keyReleased, in + kRawKeyReleased, kIoKeyCount);
  CopyFlags(f.keyPressed, in + kRawKeyPressed, kIoKeyCount);
  for (int32_t d = 0; d < kIoDeviceCount; ++d) {
    core.mouseLastButton[d] = int32_t(GetLE(in + kRawLastButton + 4 * size_t(d)));
    core.mouseButton[d] = int32_t(GetLE(in + kRawButton + 4 * size_t(d)));
  }
  // The two-dimensional arrays are contiguous, so each is copied as one run of bytes, device after
  // device.
  CopyFlags(&f.mouseDown[0][0], in + kRawMouseDown, sizeof(f.mouseDown));
  CopyFlags(&f.mouseReleased[0][0], in + kRawMouseReleased, sizeof(f.mouseReleased));
  CopyFlags(&f.mousePressed[0][0], in + kRawMousePressed, sizeof(f.mousePressed));
  CopyFlags(f.wheelUp, in + kRawWheelUp, kIoDeviceCount);
  CopyFlags(f.wheelDown, in + kRawWheelDown, kIoDeviceCount);
  // The record has one position only, so it goes to the mouse and to device 0; the positions of
  // other devices are left as they are.
  f.mouseX = f.deviceX[0] = int32_t(GetLE(in + kRawMouseX));
  f.mouseY = f.deviceY[0] = int32_t(GetLE(in + kRawMouseY));
}

void InputRawFile_Open(const char* path, bool playback) {
  // Closing first means that one file at most is open and that the flags start clean. A null or
  // empty path therefore just ends whatever was running.
  InputRawFile_Close();
  if (path == nullptr || path[0] == '\0') return;
  // Recording opens with "wb", which empties an existing file of that name.
  g_rawFile = std::fopen(path, playback ? "rb" : "wb");
  if (g_rawFile == nullptr) {
    g_pReleaseConsole->Output("Unable to open input %s file %s\n", playback ? "playback" : "record", path);
    return;
  }
  g_rawPlayback = playback;
  g_rawEnded = false;
}

void InputRawFile_Close() {
  if (g_rawFile != nullptr) std::fclose(g_rawFile);
  g_rawFile = nullptr;
  // Both flags are cleared with the handle, so nothing of the old file affects the next one.
  g_rawPlayback = g_rawEnded = false;
}

bool InputRawFile_Playback() {
  // The result tells whether a playback file is open, not whether a new record was applied: it
  // stays true after the last record.
  if (g_rawFile == nullptr || !g_rawPlayback) return false;
  if (g_rawEnded) return true;  // the frame keeps the last record's held state
  uint8_t record[kInputRawRecordSize];
  // A record cut short at the end of the file is no record.
  if (std::fread(record, 1, sizeof record, g_rawFile) != sizeof record) {
    // Remembered so that later frames do not read the file again.
    g_rawEnded = true;
    return true;
  }
  InputRaw_Decode(record);
  return true;
}

void InputRawFile_Record() {
  // Does nothing during playback, so both functions can be called without asking which mode is
  // active.
  if (g_rawFile == nullptr || g_rawPlayback) return;
  uint8_t record[kInputRawRecordSize];
  InputRaw_Encode(record);
  // Flushing after each record keeps finished frames from waiting in the stdio buffer, where an
  // abrupt end of the program would lose them.
  if (std::fwrite(record, 1, sizeof record, g_rawFile) != sizeof record || std::fflush(g_rawFile) != 0) {
    g_pReleaseConsole->Output("Unable to write the input record file; recording stops\n");
    // Closing clears the handle, so later frames return at once and the message is not repeated.
    InputRawFile_Close();
  }
}

// ===========================================================================
// Input recorder
// ===========================================================================

const InputRecorderState& InputRecorder_State() { return g_rec; }

// Drops a recording and a loaded playback alike, without posting the event that EndPlayback sends.
void InputRecorder_Reset() { g_rec = InputRecorderState{}; }

void InputRecorder_StartRecording(int32_t flags) {
  if (g_rec.playing) {
    g_pDebugConsole->Output("Input already playing back, can't record\n");
    return;
  }
  if (g_rec.recording) {
    g_pDebugConsole->Output("Input already recording, can't record\n");
    return;
  }
  // A stopped recording that has not been saved still counts: it must be saved successfully or
  // reset before another can start.
  if (g_rec.haveRecord) {
    g_pDebugConsole->Output("Record buffer already set, can't record\n");
    return;
  }
  g_rec.record.clear();
  g_rec.record.reserve(1024);
  g_rec.haveRecord = true;
  g_rec.recording = true;
  g_rec.flags = flags;
  g_rec.frameCount = 0;
  g_rec.framesHandled = 0;
  g_rec.name.clear();

  // The generator's state goes into the header so that playback can begin with the same random
  // sequence.
  RandomState random;
  Random_SaveState(&random);
  std::vector<uint8_t>& out = g_rec.record;
  // This order is the one InputRecorder_LoadBytes reads, and kHeaderFrameCount depends on it: a
  // field added before the frame count would move it.
  PutLE(out, uint32_t(kInputRecordVersion));
  PutLE(out, random.seed);
  PutLE(out, random.index);
  for (uint32_t w : random.words) PutLE(out, w);
  PutLE(out, 0);  // reserved
  PutLE(out, 0);  // frame count, filled in on saving
  PutLE(out, uint32_t(flags));
  // This single zero is the whole name. It lies at byte 88, after the flags at 84, so the first
  // frame starts at byte 89.
  out.push_back(0);  // the name, empty
  // The baseline for the first frame: text typed before the recording began is not part of it.
  g_rec.stringLength = IO_StringLength();
}

void InputRecorder_RecordFrame() {
  if (!g_rec.recording) {
    g_pDebugConsole->Output("Not recording, can't record frame\n");
    return;
  }
  if (!g_rec.haveRecord) {
    g_pDebugConsole->Output("Unable to find RecordBuffer, can't record frame\n");
    return;
  }
  // Counted here and written into the header by InputRecorder_Save.
  ++g_rec.frameCount;
  std::vector<uint8_t>& out = g_rec.record;
  const IoFrameState& f = IO_Frame();
  const InputState& core = Input_State();
  const int32_t devices = RecordedDevices(g_rec.flags);
  // Devices come first, then the keyboard part; InputRecorder_PlayFrame reads them in the same
  // order. Flags take a full 32-bit word here, unlike the single bytes of the raw file.
  for (int32_t d = 0; d < devices; ++d) {
    PutLE(out, uint32_t(IO_GetDeviceX(d)));
    PutLE(out, uint32_t(IO_GetDeviceY(d)));
    PutLE(out, uint32_t(core.mouseLastButton[d]));
    PutLE(out, uint32_t(core.mouseButton[d]));
    for (int32_t b = 0; b < kIoButtonCount; ++b) {
      PutLE(out, f.mouseDown[d][b] != 0);
      PutLE(out, f.mouseReleased[d][b] != 0);
      PutLE(out, f.mousePressed[d][b] != 0);
    }
    PutLE(out, f.wheelUp[d] != 0);
    PutLE(out, f.wheelDown[d] != 0);
  }
  const int32_t length = IO_StringLength();
  if ((g_rec.flags & kInputRecordKeyboard) != 0) {
    PutLE(out, uint32_t(core.lastKey));
    PutLE(out, uint32_t(core.currentKey));
    PutLE(out, f.lastChar);
    // Only the change in length is stored. Growing from 5 to 7 characters gives n = 2, followed by
    // characters 5 and 6; shrinking from 7 to 6 gives n = -1 and the loop below adds nothing.
    const int32_t n = length - g_rec.stringLength;
    PutLE(out, uint32_t(n));
    for (int32_t i = g_rec.stringLength; i < length; ++i) PutLE(out, f.keyboardString[i]);
    for (int32_t k = 0; k < kIoKeyCount; ++k) {
      PutLE(out, f.keyDown[k] != 0);
      PutLE(out, f.keyReleased[k] != 0);
      PutLE(out, f.keyPressed[k] != 0);
    }
    PutLE(out, f.anyKeyPressed != 0);
    PutLE(out, f.anyKeyReleased != 0);
    PutLE(out, f.anyKeyHeld != 0);
  }
  // The next frame is compared with this length, so it must be updated after the new characters
  // are written.
  g_rec.stringLength = length;
}

void InputRecorder_Save(const char* fileName) {
  // Recording stops even when the save fails; the data then stays in the buffer for another
  // attempt.
  g_rec.recording = false;
  if (!g_rec.haveRecord) {
    g_pDebugConsole->Output("Unable to find RecordBuffer, can't save recording\n");
    return;
  }
  // Fills the placeholder written at the start, as the number of frames is known only now.
  PutLEAt(g_rec.record.data() + kHeaderFrameCount, uint32_t(g_rec.frameCount));

  // The bytes are copied into a buffer object because the compression works on one.
  Buffer_Standard whole(uint32_t(g_rec.record.size()), buffer_grow, 1);
  int64_t packedLength = 0;
  uint8_t* packed = nullptr;
  // If the buffer has the wrong size or the write fails, packed stays null and the error path
  // below handles it.
  if (whole.m_size == g_rec.record.size() &&
      whole.WriteBytes(buffer_u8, g_rec.record.data(), int64_t(g_rec.record.size())) == 0) {
    packed = whole.Compress(0, -1, &packedLength);
  }
  if (packed == nullptr || packedLength <= 0) {
    // A block can come back with no usable length, and it still has to be freed.
    if (packed != nullptr) MEM_FREE(packed);
    g_pDebugConsole->Output("Unable to Compress buffer\n");
    return;
  }
  const BufferFileHooks& hooks = Buffer_FileHooks();
  const bool written =
      fileName != nullptr && hooks.writeSaveFile != nullptr && hooks.writeSaveFile(fileName, packed, packedLength);
  // Freed before the result is examined, so both outcomes release it.
  MEM_FREE(packed);
  if (!written) {
    // The recording stays, so a save under another name can still keep it.
    g_pDebugConsole->Output("Unable to save input recording %s\n", fileName != nullptr ? fileName : "");
    return;
  }
  // Reached only after a successful write. Clearing haveRecord lets a new recording start.
  g_rec.record.clear();
  g_rec.record.shrink_to_fit();
  g_rec.haveRecord = false;
}

bool InputRecorder_LoadBytes(const uint8_t* data, size_t size) {
  // The size is limited before it is narrowed to uint32_t for the buffer.
  if (data == nullptr || size == 0 || size > kBufferMaxSize) return false;
  Buffer_Standard packed(uint32_t(size), buffer_grow, 1);
  if (packed.m_size != size || packed.WriteBytes(buffer_u8, data, int64_t(size)) != 0) return false;
  int64_t length = 0;
  uint8_t* inflated = packed.Decompress(&length);  // bounded by the largest buffer; logs a damaged stream
  if (inflated == nullptr) return false;
  std::vector<uint8_t> play(inflated, inflated + length);
  MEM_FREE(inflated);

  // Parsing works on local variables until every check has passed, so a rejected file leaves the
  // recorder and the random generator as they were.
  PlayReader r{play.data(), play.size(), 0};
  // This one check covers the unchecked reads of all fixed fields below.
  if (!r.Has(kInputRecordHeaderFixed)) {
    g_pDebugConsole->Output("Input playback is too short for its header\n");
    return false;
  }
  const int32_t version = r.I32();
  if (version != kInputRecordVersion) {
    g_pDebugConsole->Output("Version mismatch in input playback %d to %d \n", version, kInputRecordVersion);
    return false;
  }
  RandomState random;
  random.seed = r.U32();
  random.index = r.U32();
  for (uint32_t& w : random.words) w = r.U32();
  r.U32();  // reserved
  const int32_t frames = r.I32();
  const int32_t flags = r.I32();
  // The name runs to its zero; a name without one is no header.
  const uint8_t* end = static_cast<const uint8_t*>(std::memchr(play.data() + r.pos, 0, play.size() - r.pos));
  if (end == nullptr) {
    g_pDebugConsole->Output("Input playback is too short for its header\n");
    return false;
  }
  std::string name(reinterpret_cast<const char*>(play.data() + r.pos), size_t(end - (play.data() + r.pos)));

  // The generator is set on loading, not when playback starts, so random numbers drawn in between
  // would shift the sequence.
  Random_RestoreState(&random);
  g_rec.play = std::move(play);
  // Moving the vector hands over its storage, so end still points into the same bytes. The added 1
  // steps over the name's zero to the first frame.
  g_rec.playPosition = size_t(end - g_rec.play.data()) + 1;
  g_rec.frameCount = frames;
  g_rec.flags = flags;
  g_rec.name = std::move(name);
  g_rec.framesHandled = 0;
  g_pDebugConsole->Output("Found input playback of %d frames \n", frames);
  return true;
}

bool InputRecorder_Load(const char* fileName) {
  std::vector<uint8_t> bytes;
  if (fileName == nullptr || !ReadWholeFile(fileName, &bytes)) {
    g_pDebugConsole->Output("Unable to load file unable to playback input %s\n", fileName != nullptr ? fileName : "");
    return false;
  }
  return InputRecorder_LoadBytes(bytes.data(), bytes.size());
}

void InputRecorder_StartPlayback() {
  if (g_rec.playing) {
    g_pDebugConsole->Output("Input already playing back\n");
    return;
  }
  if (g_rec.recording) {
    g_pDebugConsole->Output("Input already recording, can't playback\n");
    return;
  }
  // Sets the flag only. Without loaded data, InputRecorder_PlayFrame logs a message and changes no
  // input.
  g_rec.playing = true;
}

void InputRecorder_PlayFrame() {
  if (g_rec.recording) {
    g_pDebugConsole->Output("Recording, can't playback frame\n");
    return;
  }
  if (g_rec.play.empty()) {
    g_pDebugConsole->Output("Unable to find PlayBuffer, can't playback frame\n");
    return;
  }
  // The reader works on a copy of the position, which is stored back only after the whole frame
  // has been applied.
  PlayReader r{g_rec.play.data(), g_rec.play.size(), g_rec.playPosition};
  // At least 17 bytes must remain; with 16 or fewer, playback ends.
  if (!r.Has(kPlayTail + 1)) {
    EndPlayback();
    return;
  }
  // The whole frame must be present before any of it is applied: a frame cut
  // short ends playback as the end of the data does.
  const int32_t devices = RecordedDevices(g_rec.flags);
  const bool keyboard = (g_rec.flags & kInputRecordKeyboard) != 0;
  const size_t deviceBytes = size_t(devices) * kInputRecordDeviceBytes;
  int32_t n = 0;
  // Frames of no bytes (flags that select nothing) would never reach the end
  // of data that carries anything after its header.
  if ((deviceBytes == 0 && !keyboard) ||
      !r.Has(deviceBytes + (keyboard ? size_t(kInputRecordKeyboardBytes) : 0))) {
    EndPlayback();
    return;
  }
  if (keyboard) {
    // Looks ahead without moving the reader: n is the fourth word of the keyboard part, after last
    // key, current key and last character, hence 12 bytes in. The check above already covers it.
    n = int32_t(GetLE(r.data + r.pos + deviceBytes + 12));
    // Only a positive n is followed by characters; a negative one is a deletion and needs no
    // further bytes.
    if (n > 0 && !r.Has(deviceBytes + size_t(kInputRecordKeyboardBytes) + 4 * size_t(n))) {
      EndPlayback();
      return;
    }
  }

  // From here on the frame is known to be complete, so the reads below need no checks of their
  // own.
  ++g_rec.framesHandled;
  IoFrameState& f = IO_Frame();
  InputState& core = Input_State();
  for (int32_t d = 0; d < devices; ++d) {
    f.deviceX[d] = r.I32();
    f.deviceY[d] = r.I32();
    // Device 0 is also the mouse, so both positions are kept equal.
    if (d == 0) {
      f.mouseX = f.deviceX[0];
      f.mouseY = f.deviceY[0];
    }
    core.mouseLastButton[d] = r.I32();
    core.mouseButton[d] = r.I32();
    for (int32_t b = 0; b < kIoButtonCount; ++b) {
      f.mouseDown[d][b] = r.U32() != 0;
      f.mouseReleased[d][b] = r.U32() != 0;
      f.mousePressed[d][b] = r.U32() != 0;
    }
    f.wheelUp[d] = r.U32() != 0;
    f.wheelDown[d] = r.U32() != 0;
  }
  if (keyboard) {
    core.lastKey = r.I32();
    const int32_t key = r.I32();
    core.currentKey = key >= 0 && key < kIoKeyCount ? key : 0;
    const uint32_t lastChar = r.U32();
    SetLastChar(lastChar == 0 ? 0 : CleanChar(lastChar));
    // The word still has to be consumed, or each later read would be one word off.
    r.U32();  // n, read above
    // keyboard_string: the new characters after the current text, or the text
    // shortened by a deletion; never beyond its capacity nor below empty.
    uint32_t points[kIoStringMax];
    // Playback changes the text that is there now, so the result matches the recording only if
    // both began with the same text.
    const int32_t length = std::min<int32_t>(IO_StringLength(), kIoStringMax);
    std::memcpy(points, f.keyboardString, sizeof(uint32_t) * size_t(length));
    int32_t newLength = length;
    if (n > 0) {
      for (int32_t i = 0; i < n; ++i) {
        // Read even when the text is full, as the key flags after it would otherwise be taken from
        // the wrong place.
        const uint32_t cp = r.U32();
        if (newLength < kIoStringMax) points[newLength++] = cp;
      }
    } else {
      // Added in 64 bits so that a very negative n cannot overflow. Length 3 with n = -1 gives 2,
      // with n = -5 gives 0, and n = 0 keeps the text.
      newLength = std::max<int64_t>(int64_t(length) + n, 0);
    }
    SetKeyboardString(points, newLength);
    for (int32_t k = 0; k < kIoKeyCount; ++k) {
      f.keyDown[k] = r.U32() != 0;
      f.keyReleased[k] = r.U32() != 0;
      f.keyPressed[k] = r.U32() != 0;
    }
    f.anyKeyPressed = r.U32() != 0;
    f.anyKeyReleased = r.U32() != 0;
    f.anyKeyHeld = r.U32() != 0;
  }
  // Commits the position, so the next call starts at the following frame.
  g_rec.playPosition = r.pos;
}

void InputRecorder_Frame() {
  // Each call records or plays one frame, so it has to run once per frame for playback to keep the
  // recorded pace. With neither mode active it does nothing.
  if (g_rec.recording) {
    InputRecorder_RecordFrame();
  } else if (g_rec.playing) {
    InputRecorder_PlayFrame();
  }
}

void InputRecorder_Playback(const char* fileName) {
  if (g_rec.playing) {
    g_pDebugConsole->Output("Input already playing back\n");
    return;
  }
  // Both checks come before loading because a load replaces the flags, the frame count and the
  // random state that a running recording depends on.
  if (g_rec.recording) {
    g_pDebugConsole->Output("Input already recording, can't playback\n");
    return;
  }
  if (InputRecorder_Load(fileName)) InputRecorder_StartPlayback();
}
