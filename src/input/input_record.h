// Input recording and playback, two independent mechanisms that both run
// inside IO_StartFrame (input/io_state.h):
//
//  - the raw input file of "-record FILE" / "-playback FILE": one fixed-size
//    image of the frame copy per frame, no header (InputRawFile_*);
//  - the input recorder of debug_input_record / debug_input_save /
//    debug_input_playback: a zlib-compressed stream with a versioned header
//    that also carries the random generator's state, and per-frame records
//    whose content the recording's flags choose (InputRecorder_*).
//
// Recordings and raw files are outside input: every read is bounded by the
// bytes present, a frame that does not fit ends playback, and texts read back
// are cut to keyboard_string's capacity with non-characters as U+FFFD.
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Raw input file
// ---------------------------------------------------------------------------

// Bytes of one frame's record: last character, keyboard_string (1025 code
// points), keyboard_lastkey, keyboard_key, three key flag blocks, the ten
// devices' last and current buttons, three button flag blocks, the two wheel
// flag blocks and the mouse position.
constexpr int32_t kInputRawRecordSize = 5138;

// The frame copy as one raw record, and a raw record into the frame copy.
void InputRaw_Encode(uint8_t out[kInputRawRecordSize]);
void InputRaw_Decode(const uint8_t in[kInputRawRecordSize]);

// IO_Init's part: opens the file for playback (when `playback`) or recording.
// A file that cannot be opened leaves the mechanism off (a log line says so).
void InputRawFile_Open(const char* path, bool playback);
void InputRawFile_Close();
// IoHooks::rawPlayback: true while playback owns the frame copy (even after
// the file's end, when the frame keeps the last record's held state).
bool InputRawFile_Playback();
// IoHooks::rawRecord: appends the finished frame copy and flushes.
void InputRawFile_Record();

// ---------------------------------------------------------------------------
// Input recorder
// ---------------------------------------------------------------------------

constexpr int32_t kInputRecordVersion = 20833;
// Flags of a recording.
constexpr int32_t kInputRecordMouse = 0x1;       // pointer device 0
constexpr int32_t kInputRecordAllDevices = 0x2;  // all ten pointer devices (wins over kInputRecordMouse)
constexpr int32_t kInputRecordKeyboard = 0x4;
// Bytes of a recorded frame: per device, and the keyboard part without its
// new characters (4 bytes each).
constexpr int32_t kInputRecordDeviceBytes = 84;
constexpr int32_t kInputRecordKeyboardBytes = 3100;
// A header has this many bytes before its name text.
constexpr int32_t kInputRecordHeaderFixed = 88;

struct InputRecorderState {
  bool recording = false;
  bool playing = false;
  bool haveRecord = false;            // a record buffer exists (recording, or stopped and unsaved)
  std::vector<uint8_t> record;        // the recording being made
  std::vector<uint8_t> play;          // the decompressed recording being played
  size_t playPosition = 0;            // read position in `play`
  int32_t frameCount = 0;             // frames in the recording (made or loaded)
  int32_t flags = 0;
  int32_t framesHandled = 0;
  int32_t stringLength = 0;           // keyboard_string's length at the last recorded frame
  std::string name;
};
const InputRecorderState& InputRecorder_State();
// Back to idle with nothing recorded or loaded (start-up, tests).
void InputRecorder_Reset();

void InputRecorder_StartRecording(int32_t flags);
void InputRecorder_RecordFrame();
void InputRecorder_Save(const char* fileName);
// Reads, inflates and checks a recording; true when it became the play buffer
// (the random generator then holds the recorded state).
bool InputRecorder_Load(const char* fileName);
// The same over bytes already in memory (the compressed file).
bool InputRecorder_LoadBytes(const uint8_t* data, size_t size);
void InputRecorder_StartPlayback();
void InputRecorder_PlayFrame();
// IoHooks::recorderFrame: records when recording, else plays when playing.
void InputRecorder_Frame();
// debug_input_playback: refused while playing or recording; otherwise loads
// the file and, when it loaded, starts playing it.
void InputRecorder_Playback(const char* fileName);
