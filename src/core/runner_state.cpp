// Runner state kept for subsystems that are not built yet; see runner_state.h.
#include "core/runner_state.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/error.h"
#include "core/global_variables.h"
#include "platform/os/os.h"
#include "base/console.h"
#include "base/game_state.h"

// ===========================================================================
// Game header
// ===========================================================================

GameHeaderValues& GameHeader_Values() {
  // Built on the first call, so it is ready even for callers that run during static
  // initialization. The other state accessors below work the same way, and RunnerState_Reset
  // assigns into these objects, so references to them stay valid.
  static GameHeaderValues values;
  return values;
}

// ===========================================================================
// Clock and frame-rate timer
// ===========================================================================

namespace {
// Marks a clock that has not started yet.
constexpr int64_t kClockNotStarted = INT64_MIN;
// os::NowMicros when the clock started. Worker threads read it (jobs, audio),
// and the first reader may be one of them, so it is atomic.
std::atomic<int64_t> g_clockOrigin{kClockNotStarted};
}  // namespace

void Timing_Init() { g_clockOrigin.store(os::NowMicros()); }

int64_t Timing_Time() {
  int64_t origin = g_clockOrigin.load();
  // A failed exchange writes the stored value into origin. If one thread stores 500 while a racer
  // has read 503, the racer gets 500 back and both measure from the same start.
  if (origin == kClockNotStarted) {
    const int64_t now = os::NowMicros();
    // The first caller starts the clock; a racing one takes its origin.
    origin = g_clockOrigin.compare_exchange_strong(origin, now) ? now : origin;
  }
  // The clock is read again once the origin is settled: a losing racer's earlier reading could lie
  // before the winner's origin and give a negative time.
  return os::NowMicros() - origin;
}

std::atomic<int64_t> FrameRateTimer::accumulatedMicros{0};
std::atomic<int64_t> FrameRateTimer::lastTickMicros{0};
std::atomic<int64_t> FrameRateTimer::lastFrameMicros{0};
bool FrameRateTimer::paused = false;
bool FrameRateTimer::fixed = true;
double FrameRateTimer::framesPerSecond = 0.0;
int32_t FrameRateTimer::framesLastSecond = 0;

double FrameRateTimer::GetFramesPerSecond() {
  if (fixed && framesPerSecond > 0.0) return framesPerSecond;
  // Reached when the timer is not fixed or the set rate is not above 0. The length is loaded once,
  // so the test and the division use the same value even if another thread stores 0 in between. A
  // frame of 20000 microseconds gives 50.
  int64_t frame = lastFrameMicros.load();
  if (frame > 0) return 1000000.0 / static_cast<double>(frame);
  return kDefaultFramesPerSecond;
}

void FrameRateTimer::SetFramesPerSecond(double fps) {
  framesPerSecond = fps;
  accumulatedMicros.store(0);
  // Timing_Time also starts the clock if nothing has yet.
  lastTickMicros.store(fps > 0.0 ? Timing_Time() : 0);
  lastFrameMicros.store(0);
  paused = false;
}

void FrameRateTimer::Reset() { SetFramesPerSecond(framesPerSecond); }

float g_DebugOverlayFrameRate = 0.0f;

// ===========================================================================
// Folders
// ===========================================================================

namespace {

// The rule of number signs around the working-directory line.
constexpr const char* kPwdRule =
    "#########################################################################\n";

// An XDG base folder from the environment: only an absolute path counts.
std::optional<std::string> XdgBase(const char* variable) {
  std::optional<std::string> v = os::GetEnv(variable);
  // HOME goes through this test too, so a relative HOME counts as unset and the callers move on to
  // their next choice.
  if (v && !v->empty() && (*v)[0] == '/') return v;
  return std::nullopt;
}

std::string WithSlash(std::string path) {
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path;
}

// The game name as one folder name: separators and leading dots are replaced,
// so the name can neither climb out of the base folder nor hide in it.
std::string GameFolderName() {
  std::string name = GameHeader_Values().projectName;
  for (char& c : name) {
    if (c == '/' || c == '\\') c = '_';
  }
  // Stops at the first character that is not a dot, so later dots stay: "..a.b" becomes "__a.b".
  // With the separators already replaced, "../x" ends as "___x".
  for (char& c : name) {
    if (c != '.') break;
    c = '_';
  }
  return name;
}

}  // namespace

FolderState& Folder_State() {
  static FolderState state;
  return state;
}

void Runner_SetWorkingDirectory(const char* dataFilePath) {
  std::string path = dataFilePath ? dataFilePath : "";
  // Both separators count, whatever the platform: "games/a/data.bin" gives "games/a/". A null path
  // was turned into an empty one above and so ends as "./".
  size_t cut = path.find_last_of("/\\");
  // A data file named without a folder lies in the current one.
  Folder_State().workingDirectory = cut == std::string::npos ? std::string("./") : path.substr(0, cut + 1);
  g_pDebugConsole->Output("%s", kPwdRule);
  g_pDebugConsole->Output("####!!!!$$$$$$ pwd - %s\n", Folder_State().workingDirectory.c_str());
  g_pDebugConsole->Output("%s", kPwdRule);
}

const std::string& GetSavePrePend() {
  FolderState& folders = Folder_State();
  // An empty string means not computed yet. The early returns below store nothing, so a call made
  // before the game name is set does not stop a later one from succeeding. Once cached, a changed
  // game name has no effect until the cache is cleared.
  if (!folders.savePrePend.empty()) return folders.savePrePend;
  std::string game = GameFolderName();
  if (game.empty()) return folders.savePrePend;
  std::string base;
  if (std::optional<std::string> data = XdgBase("XDG_DATA_HOME")) {
    base = WithSlash(*data);
  } else if (std::optional<std::string> home = XdgBase("HOME")) {
    base = WithSlash(*home) + ".local/share/";
  } else {
    return folders.savePrePend;
  }
  // With XDG_DATA_HOME "/data" and a game named "Demo" this gives "/data/Demo/". Only the string
  // is built; the folder is not created here.
  folders.savePrePend = base + game + "/";
  g_pStartupConsole->Output("SavePrePend = %s\n", folders.savePrePend.c_str());
  return folders.savePrePend;
}

const std::string* LoadSave_CacheFolder() {
  std::optional<std::string>& made = Folder_State().cacheFolder;
  // The pointer leads into the cached optional, so it must not be kept across Folder_ResetCaches
  // or RunnerState_Reset.
  if (made) return &made.value();
  std::string base;
  if (std::optional<std::string> cache = XdgBase("XDG_CACHE_HOME")) {
    base = WithSlash(*cache);
  } else if (std::optional<std::string> home = XdgBase("HOME")) {
    base = WithSlash(*home) + ".cache/";
  } else {
    base = "/tmp/";
  }
  std::string game = GameFolderName();
  // Without a game name the base folder itself is used, where GetSavePrePend would give up.
  std::string folder = game.empty() ? base : base + game + "/";
  std::error_code error;
  // The error_code overloads report failure through error instead of throwing. A folder that
  // already exists is not an error.
  std::filesystem::create_directories(folder, error);
  if (error || !std::filesystem::is_directory(folder, error)) {
    g_pReleaseConsole->Output("Unable to create cache directory %s (%u)\n", folder.c_str(),
                              static_cast<unsigned>(error.value()));
    // The failure is not cached, so the next call tries again.
    return nullptr;
  }
  made = std::move(folder);
  return &made.value();
}

// Clears only the two computed folders; the working and temporary folders stay, as does anything
// on disk.
void Folder_ResetCaches() {
  Folder_State().savePrePend.clear();
  Folder_State().cacheFolder.reset();
}

// ===========================================================================
// Rooms
// ===========================================================================

RoomTableState& Room_Table() {
  static RoomTableState table;
  return table;
}

bool Room_Exists(int32_t index) {
  const std::vector<RoomState*>& rooms = Room_Table().rooms;
  // The range tests must come before the subscript. An index inside the table can still name an
  // empty slot.
  return index >= 0 && static_cast<size_t>(index) < rooms.size() && rooms[index] != nullptr;
}

int32_t Room_First() {
  const std::vector<int32_t>& order = Room_Table().order;
  return order.empty() ? -1 : order.front();
}

int32_t Room_Last() {
  const std::vector<int32_t>& order = Room_Table().order;
  return order.empty() ? -1 : order.back();
}

void Room_Goto(int32_t index) {
  // Loaded once so that both comparisons judge the same value.
  int32_t pending = g_PendingRoomChange.load();
  if (pending == kRoomChangeEndGame || pending == kRoomChangeAbort) {
    g_pDebugConsole->Output("Unable to change room when exiting the game\n");
    return;
  }
  // Cleared even when the index turns out to be invalid, but left alone when the game is already
  // ending.
  GlobalVariables_State().transitionKind = 0;
  if (!Room_Exists(index)) {
    // The game end is requested first: a script catching the error must not
    // go on running a room it asked to leave.
    g_PendingRoomChange.store(kRoomChangeAbort);
    Error_Raise("Unexisting room number: %d", index);
    // Needed if Error_Raise comes back: going on would overwrite the requested game end with the
    // bad index.
    return;
  }
  // Only records the request; the current room in the room table is not touched here.
  g_PendingRoomChange.store(index);
}

// ===========================================================================
// Input, window and graphics
// ===========================================================================

InputState& Input_State() {
  static InputState state;
  return state;
}

WindowMouseState& Window_MouseState() {
  static WindowMouseState state;
  return state;
}

float Window_ViewsMouseGetX(int32_t device) {
  if (device < 0 || device >= kInputMouseDevices) return 0.0f;
  return Window_MouseState().roomX[device];
}

float Window_ViewsMouseGetY(int32_t device) {
  if (device < 0 || device >= kInputMouseDevices) return 0.0f;
  return Window_MouseState().roomY[device];
}

float Window_UIMouseGetX() {
  const WindowMouseState& m = Window_MouseState();
  // With uiA 2, uiC 0 and uiTx 10, a rawX of 5 gives 20. The default transform is the identity and
  // returns the raw position.
  return m.uiA * m.rawX + m.uiC * m.rawY + m.uiTx;
}

float Window_UIMouseGetY() {
  const WindowMouseState& m = Window_MouseState();
  return m.uiB * m.rawX + m.uiD * m.rawY + m.uiTy;
}

GraphicsDisplayValues& GR_DisplayValues() {
  static GraphicsDisplayValues values;
  return values;
}

// ===========================================================================
// Events
// ===========================================================================

EventState& Event_Current() {
  static EventState state;
  return state;
}

void Event_PerformAll(int32_t type, int32_t subtype) {
  // A requested game end is held in the same variable, so it stops events just as a room change
  // does.
  if (g_PendingRoomChange.load() != kRoomChangeNone) return;
  if (auto performAll = Event_Current().performAll) performAll(type, subtype);
}

// ===========================================================================
// Dates and audio
// ===========================================================================

bool g_DateUseUTC = false;

namespace {
WallClockFn g_wallClock = nullptr;
}  // namespace

void Date_SetWallClock(WallClockFn fn) { g_wallClock = fn; }

int64_t Date_WallClockSeconds() {
  return g_wallClock ? g_wallClock() : static_cast<int64_t>(std::time(nullptr));
}

std::tm Date_CurrentTime() {
  std::time_t now = static_cast<std::time_t>(Date_WallClockSeconds());
  std::tm fields{};
  if (g_DateUseUTC) {
    // The _r forms fill the caller's struct instead of a shared static buffer.
    gmtime_r(&now, &fields);
  } else {
    localtime_r(&now, &fields);
  }
  return fields;
}

QZObjectBase* g_AudioBusMain = nullptr;

// ===========================================================================
// Reset
// ===========================================================================

void RunnerState_Reset() {
  GameHeader_Values() = GameHeaderValues();
  FrameRateTimer::fixed = true;
  FrameRateTimer::framesPerSecond = 0.0;
  FrameRateTimer::framesLastSecond = 0;
  // Must follow the assignment of framesPerSecond, because Reset applies the rate it finds there.
  // With 0 it clears the tick, the accumulated time and the last frame length, and lifts the
  // pause.
  FrameRateTimer::Reset();
  g_DebugOverlayFrameRate = 0.0f;
  Folder_State() = FolderState();

  RoomTableState& rooms = Room_Table();
  // The table does not own its rooms, so clearing it deletes no RoomState; whoever made them still
  // has to free them.
  rooms.rooms.clear();
  rooms.order.clear();
  rooms.current = nullptr;
  rooms.viewCurrent = 0;

  InputState& input = Input_State();
  // The hook is saved because the assignment below puts every field back to its default, null for
  // the hook. The surface test and performAll are kept the same way. A new plain field is reset
  // without further code, but a new hook needs its own save and restore.
  auto resetLastKey = input.resetLastKeyState;
  input = InputState();
  input.resetLastKeyState = resetLastKey;
  Window_MouseState() = WindowMouseState();

  GraphicsDisplayValues& gr = GR_DisplayValues();
  RefValidityTest surfaceExists = gr.surfaceExists;
  gr = GraphicsDisplayValues();
  gr.surfaceExists = surfaceExists;

  EventState& event = Event_Current();
  auto performAll = event.performAll;
  event = EventState();
  event.performAll = performAll;

  // The installed wall clock and the origin used by Timing_Time are not touched by this reset.
  g_DateUseUTC = false;
  // Only the pointer is dropped; the bus object is not released here.
  g_AudioBusMain = nullptr;
}
