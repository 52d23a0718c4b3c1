// The remote debugger link: the command protocol a debugger program speaks
// over its connection, the link's state (connected, paused, stepping), the
// message queue, the frame-rate history and the console capture.
//
// Every request packet gets at most one reply, built in a DebugWriter. A
// packet is outside input: counts, lengths and strings are checked against the
// bytes it holds, and a malformed request is logged and left unanswered.
// Replies stop at kDebugReplyLimit; a batch then leaves its later entries out.
//
// The link is served from the main thread: Debug_Update polls the server once
// per frame (and the interpreter polls it during long scripts); a paused game
// waits in Debug_WaitWhilePaused. What the link needs of the runner comes
// through DebugLinkHooks, installed by the runner's wiring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class DebugWriter;
struct VMExecState;

// Packet header words.
constexpr uint32_t kDebugMagic = 0xBE11C0DEu;
constexpr uint32_t kDebugSecondWord = 44;
constexpr size_t kDebugHeaderBytes = 16;
// The largest reply: a full state of a huge game is cut here rather than
// growing a buffer without bound.
constexpr size_t kDebugReplyLimit = size_t{64} << 20;
// Queued messages beyond this many are dropped until an update sends them.
constexpr int32_t kDebugMessageLimit = 4096;
// Frame-rate samples kept between two updates.
constexpr int32_t kDebugFpsHistory = 128;
// Console output kept between two updates (characters).
constexpr size_t kDebugCaptureLimit = 32766;
// Each queued message is cut to this many bytes.
constexpr size_t kDebugMessageBytes = 511;

// Message categories.
constexpr uint16_t kDebugMessageUser = 1;
constexpr uint16_t kDebugMessageGame = 2;
constexpr uint16_t kDebugMessageGraphics = 4;

// Step modes.
constexpr int32_t kDebugStepNone = -1;
constexpr int32_t kDebugStepInto = 0;
constexpr int32_t kDebugStepOver = 1;
constexpr int32_t kDebugStepOut = 2;

// What the link needs of the runner. Null entries answer neutrally.
struct DebugLinkHooks {
  void (*bringWindowToFront)() = nullptr;  // on resume, unless fullscreen
  void (*requestRestart)() = nullptr;      // the restart command's room change
  void (*setPacing)(bool on) = nullptr;    // frame pacing on or off
  float (*fpsReal)() = nullptr;            // fps_real, sampled per update
  int32_t (*fps)() = nullptr;              // fps
  void (*processMessages)() = nullptr;     // drains window messages while paused
  bool (*quitting)() = nullptr;            // the window was told to quit
  // The debug side file's bytes for the debug information command; null and 0
  // when the game has none.
  const uint8_t* (*sideFile)(size_t* size) = nullptr;
  bool (*quiet)() = nullptr;               // the game header's quiet flag
  // Mouse button 1 held, and the mouse in room coordinates, for the pick.
  bool (*mouseButtonDown)() = nullptr;
  void (*mouseRoomPosition)(float* x, float* y) = nullptr;
};
void Debug_SetLinkHooks(const DebugLinkHooks& hooks);
const DebugLinkHooks& Debug_LinkHooks();

// Runs one request packet; true when `reply` holds a reply to send.
bool ProcessDebugPacket(const uint8_t* packet, size_t length, DebugWriter& reply);

// Link state.
bool Debug_IsConnected();
void Debug_SetConnected(bool connected);  // capture and link state follow
bool Debug_IsPaused();
void Debug_SetPaused(bool paused);
int32_t Debug_StepMode();
// Sets the step mode without recording a start (evaluation keeps and restores it).
void Debug_SetStepMode(int32_t mode);
bool Debug_QuitRequested();
// Everything back to the start (tests, and a new connection's bounds).
void Debug_ResetLink();

// Queues a message for the next update (dropped when kDebugMessageLimit are
// queued, or when the game header is quiet).
void Debug_AddMessage(uint16_t category, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Keeps a frame-rate sample for the next update (up to kDebugFpsHistory).
void Debug_RecordFps(float fps);
// Appends console output while capture is on (a debugger is connected).
void Debug_CaptureOutput(const char* text);
// Takes (and empties) the captured console output.
std::string Debug_TakeCapture();
// u32 memory in use (the link's own buffers left out) and u64 free pool bytes.
void Debug_WriteMemoryFigures(DebugWriter& out);

// On mouse button 1 going down: the first active instance whose precise
// collision holds the mouse's room position becomes the instance under the
// mouse (-1 when none). Called while the game is paused.
void Debug_PickInstanceUnderMouse();
int32_t Debug_InstanceUnderMouse();

// Breakpoints the debugger set: writes every saved word back and forgets them.
void Breakpoint_ClearAll();
// True from a restart request until its room change has run.
bool Debug_PatchingSuspended();
// Clears the restart's suspension and patches the breakpoints again.
void Debug_ResumePatching();

// Starts a step from the given position (the running state, or null when
// nothing executes): the start's line, source, self and depth are recorded,
// the game is no longer paused and the step mode is set.
void Debug_BeginStep(const VMExecState* current, int32_t mode);
// The interpreter's step test before each instruction while a step is pending:
// true when the game must stop there (the step mode is then cleared).
bool Debug_StepStopDue(VMExecState* state);
