// Runner state that the global built-in variables read and write but that other
// subsystems own: the game header's values, the clock and the frame-rate timer,
// the folders, the room table with the current room and its views, the input
// state, the window's mouse positions, the graphics display values, the debug
// overlay's frame rate, the current event, the date switch and the main audio
// bus. Each block is the state its owner documents, with the owner's defaults,
// kept here until that subsystem is built; the owner then takes the block over
// and fills it (the loader the header values, the frame tick the timer, the
// rooms the room table, the input module the input state, and so on). Until
// then tests and the runner set the fields directly.
//
// Behaviour that needs a subsystem not built yet is a hook (null: that
// subsystem is absent): running an event on every instance, resetting the
// input module's last-key state, testing a surface id, reading the wall clock.
//
// Callers: core/global_variables.cpp (the global built-in variables), the
// runner host, and tests. Main thread only, except the frame-rate timer's
// atomics, which other threads may read.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "core/arg_getters.h"

class CInstance;
class QZObjectBase;

// ---------------------------------------------------------------------------
// Game header (the loader fills it while the header chunk is read)
// ---------------------------------------------------------------------------
struct GameHeaderValues {
  int32_t gameId = 0;
  std::string displayName;   // game_display_name and the window caption
  std::string projectName;   // the game name: game_project_name, names the save-area folder
  uint32_t firstWord = 0;    // first 32-bit word of the header chunk; bit 0 clear means a debug build
};
GameHeaderValues& GameHeader_Values();

// ---------------------------------------------------------------------------
// Clock and frame-rate timer (runner host)
// ---------------------------------------------------------------------------

// Starts the runner's clock now (os::NowMicros, so a test's fake clock steers it).
void Timing_Init();
// Microseconds since the clock started; the first call starts it when
// Timing_Init has not run.
int64_t Timing_Time();

// The one game-speed timer. Times are microseconds of Timing_Time.
struct FrameRateTimer {
  // The set rate when fixed and above 0; else 1 000 000 / the last frame's
  // length when that is above 0; else kDefaultFramesPerSecond.
  static double GetFramesPerSecond();
  // rate = fps (0 allowed); accumulated time 0; last tick = now when the rate is
  // above 0, else 0; last frame length 0; not paused. Restarts the frame clock.
  static void SetFramesPerSecond(double fps);
  // SetFramesPerSecond with the current rate.
  static void Reset();

  // What GetFramesPerSecond gives before any rate is set or frame measured.
  static constexpr double kDefaultFramesPerSecond = 30.0;

  static std::atomic<int64_t> accumulatedMicros;  // time counted while not paused
  static std::atomic<int64_t> lastTickMicros;     // when the frame tick last ran
  static std::atomic<int64_t> lastFrameMicros;    // length of the last frame (delta_time)
  static bool paused;
  static bool fixed;                              // pace to the set rate (on at start)
  static double framesPerSecond;                  // the set rate (0 at start)
  static int32_t framesLastSecond;                // frames counted in the last whole second (fps)
};

// ---------------------------------------------------------------------------
// Debug overlay
// ---------------------------------------------------------------------------

// Frame rate measured from the last frame's duration (fps_real), kept by the
// overlay's per-frame step; 0 until it has run.
extern float g_DebugOverlayFrameRate;

// ---------------------------------------------------------------------------
// Folders (runner host and file layer)
// ---------------------------------------------------------------------------
struct FolderState {
  // The data file's folder with its trailing separator; empty until the data
  // file is located.
  std::string workingDirectory;
  // The temporary folder; absent until the file layer has prepared it.
  std::optional<std::string> tempFolder;
  // The cache folder once made (LoadSave_CacheFolder).
  std::optional<std::string> cacheFolder;
  // GetSavePrePend's cached prefix; empty until first computed.
  std::string savePrePend;
};
FolderState& Folder_State();

// The data file's folder from its path (up to and including the last '/' or
// '\'; "./" for a bare file name), written to the debug console between two rules of number signs.
void Runner_SetWorkingDirectory(const char* dataFilePath);
// The save-area root: "$XDG_DATA_HOME/<game>/" (an absolute XDG_DATA_HOME only),
// else "$HOME/.local/share/<game>/"; computed once and cached. Empty while the
// game name is empty or no home folder is known. Path separators in the game
// name become '_' so that the name stays one folder.
const std::string& GetSavePrePend();
// The cache folder "$XDG_CACHE_HOME/<game>/" (absolute only), else
// "$HOME/.cache/<game>/", else "/tmp/<game>/", made (with its parents) on first
// use. Null when it cannot be made; the release console says why.
const std::string* LoadSave_CacheFolder();
// Forgets the cached folders (a relaunch computes them again).
void Folder_ResetCaches();

// ---------------------------------------------------------------------------
// Rooms (rooms subsystem)
// ---------------------------------------------------------------------------
constexpr int kRoomViewCount = 8;

struct RoomViewState {
  bool visible = false;
  float xview = 0.0f, yview = 0.0f, wview = 0.0f, hview = 0.0f;  // rectangle in the room
  int32_t xport = 0, yport = 0, wport = 0, hport = 0;              // rectangle on the screen
  float angle = 0.0f;
  int32_t hborder = 0, vborder = 0;  // borders kept around the followed object
  int32_t hspeed = 0, vspeed = 0;    // most the view moves per step when following
  int32_t object = -1;               // the followed object; -1 none
  int32_t surfaceId = -1;            // target surface; -1 the application surface
  int32_t cameraId = -1;             // -1: no camera assigned
};

struct RoomState {
  int32_t index = -1;
  int32_t width = 0, height = 0;
  std::string caption;
  bool persistent = false;
  bool viewsEnabled = false;
  int32_t instanceCount = 0;           // instances in the room
  CInstance* firstActive = nullptr;    // active instance list, linked by CInstance::roomNext
  RoomViewState views[kRoomViewCount];
};

struct RoomTableState {
  std::vector<RoomState*> rooms;   // room table by index; null slots are empty (not owned)
  std::vector<int32_t> order;      // the room order; its first entry is the first room
  RoomState* current = nullptr;    // the room that runs; null when none
  int32_t viewCurrent = 0;         // the view being drawn
};
RoomTableState& Room_Table();

// The current room, or null.
inline RoomState* Room_Current() { return Room_Table().current; }
// True when the room table holds a room at that index.
bool Room_Exists(int32_t index);
// First and last room of the room order; -1 when the order is empty.
int32_t Room_First();
int32_t Room_Last();
// Requests a change to another room: while the game ends (pending -100 or -400)
// "Unable to change room when exiting the game\n" goes to the debug console and
// nothing changes; otherwise the transition kind becomes 0 and the change is
// requested; an index that names no room raises "Unexisting room number: %d"
// and requests the game end (-400).
void Room_Goto(int32_t index);

// ---------------------------------------------------------------------------
// Input (input module)
// ---------------------------------------------------------------------------
constexpr int kInputMouseDevices = 10;
// The typed text keeps at most this many characters.
constexpr int kInputTypedTextMax = 1024;

struct InputState {
  int32_t currentKey = 0;
  int32_t lastKey = 0;
  uint32_t lastChar = 0;                            // code point of the last character typed
  std::string typedText;                            // UTF-8, at most kInputTypedTextMax characters
  int32_t mouseButton[kInputMouseDevices] = {};     // button held per device
  int32_t mouseLastButton[kInputMouseDevices] = {};
  // Resets the input module's state that goes with the last key; called after
  // keyboard_lastkey is written. Null until the input module is built.
  void (*resetLastKeyState)() = nullptr;
};
InputState& Input_State();

// ---------------------------------------------------------------------------
// Window and graphics (graphics device layer)
// ---------------------------------------------------------------------------
struct WindowMouseState {
  float roomX[kInputMouseDevices] = {};  // mouse position in room coordinates, per device
  float roomY[kInputMouseDevices] = {};
  float rawX = 0.0f, rawY = 0.0f;        // raw window position of device 0
  // The UI space's 2D affine transform (x' = a x + c y + tx, y' = b x + d y + ty).
  float uiA = 1.0f, uiB = 0.0f, uiC = 0.0f, uiD = 1.0f, uiTx = 0.0f, uiTy = 0.0f;
};
WindowMouseState& Window_MouseState();
// Window_ViewsMouseGetX/Y: device position in room coordinates; 0 for a device
// outside 0..9.
float Window_ViewsMouseGetX(int32_t device);
float Window_ViewsMouseGetY(int32_t device);
// Raw device-0 position through the UI transform.
float Window_UIMouseGetX();
float Window_UIMouseGetY();

// The application surface's id while it does not exist.
constexpr int32_t kAppSurfaceNone = static_cast<int32_t>(0xFEEEDEADu);
// Texture page side fonts are cached on until a script changes it.
constexpr int64_t kFontTexturePageSizeDefault = 1024;

struct GraphicsDisplayValues {
  int32_t aaLevels = 0;                           // bitmask of anti-aliasing levels the display supports
  int32_t applicationSurfaceId = kAppSurfaceNone;
  int64_t fontTexturePageSize = kFontTexturePageSizeDefault;
  // GR_Surface_Exists; null accepts every surface id.
  RefValidityTest surfaceExists = nullptr;
};
GraphicsDisplayValues& GR_DisplayValues();

// ---------------------------------------------------------------------------
// Events (objects subsystem)
// ---------------------------------------------------------------------------
struct EventState {
  int32_t type = -1;         // type of the event that runs; -1 none
  int32_t subtype = -1;
  int32_t objectIndex = -1;  // object whose event runs
  // Event_PerformAll: runs (type, subtype) on every active instance of the
  // current room. Null until the objects subsystem is built.
  void (*performAll)(int32_t type, int32_t subtype) = nullptr;
};
EventState& Event_Current();
// Runs the event through the hook; nothing while a room change is pending.
void Event_PerformAll(int32_t type, int32_t subtype);

// ---------------------------------------------------------------------------
// Dates (date built-ins)
// ---------------------------------------------------------------------------

// The time-zone switch: local time at start, UTC once set.
extern bool g_DateUseUTC;
// Seconds since 1970 UTC; null reads the system clock. Tests install a fake.
using WallClockFn = int64_t (*)();
void Date_SetWallClock(WallClockFn fn);
// Seconds since 1970 UTC now: the installed wall clock, else the system clock.
int64_t Date_WallClockSeconds();
// The calendar fields of the current moment under the time-zone switch.
std::tm Date_CurrentTime();

// ---------------------------------------------------------------------------
// Audio
// ---------------------------------------------------------------------------

// The main audio bus struct; null until the audio system has made it.
extern QZObjectBase* g_AudioBusMain;
inline QZObjectBase* AudioBus_GetMain() { return g_AudioBusMain; }

// Puts every block above back to its start state, for tests. The hooks are
// kept.
void RunnerState_Reset();
