// The wiring of the modules a running game frames through: the game window and
// its input, the graphics device, drawing, fonts and text, cameras and room
// drawing, rooms and their sequence, and the steps of one frame, of the game's
// end and of the shutdown that these modules fill.
#include <cstdint>

#include "base/chunk_view.h"
#include "core/builtin_variables.h"
#include "core/internal_builtins.h"
#include "debug/overlay/overlay.h"
#include "drawing/draw_builtins.h"
#include "drawing/draw_primitives.h"
#include "drawing/draw_state.h"
#include "drawing/font.h"
#include "drawing/font_builtins.h"
#include "drawing/graphics_builtins.h"
#include "drawing/nine_slice.h"
#include "drawing/surface_builtins.h"
#include "drawing/text_layout.h"
#include "drawing/vector_sprite_cache.h"
#include "drawing/window_builtins.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/game_window.h"
#include "gfx/png_writer.h"
#include "gfx/present.h"
#include "gfx/texture_group.h"
#include "gfx/texture_load_manager.h"
#include "gfx/texture_table.h"
#include "gfx/window_coords.h"
#include "input/io_builtins.h"
#include "input/io_dispatch.h"
#include "input/io_state.h"
#include "input/os_queries.h"
#include "input/pause_cloud.h"
#include "input/platform_builtins.h"
#include "io/async_pump.h"
#include "io/network.h"
#include "objects/collision_events.h"
#include "objects/collision_queries.h"
#include "objects/event_dispatch.h"
#include "objects/game_builtins.h"
#include "objects/instance_builtins.h"
#include "objects/instance_collision.h"
#include "objects/path.h"
#include "platform/window/window.h"
#include "rollback/rollback_session.h"
#include "rooms/background.h"
#include "rooms/camera.h"
#include "rooms/gui_settings.h"
#include "rooms/room.h"
#include "rooms/room_render.h"
#include "runner/builtin_groups.h"
#include "runner/chunk_registry.h"
#include "runner/code_chunks.h"
#include "runner/error_dialog.h"
#include "runner/error_report.h"
#include "runner/extension.h"
#include "runner/extension_loader.h"
#include "runner/frame.h"
#include "runner/game_save.h"
#include "runner/header_chunk.h"
#include "runner/main_loop.h"
#include "runner/module_wiring_debug.h"
#include "runner/module_wiring.h"
#include "runner/module_wiring_dialogs.h"
#include "runner/options.h"
#include "runner/room_sequence.h"
#include "runner/runner.h"
#include "runner/shutdown.h"
#include "runner/texture_pages.h"
#include "runner/time_source.h"
#include "runner/timing.h"
#include "runner/window_messages.h"
#include "io/wallpaper.h"

namespace {

// ---------------------------------------------------------------------------
// Chunk readers
// ---------------------------------------------------------------------------

bool ReadFonts(const ChunkView& chunk) { return Font_LoadChunk(chunk, Header_State().version); }

// Every texture page of the data file becomes a texture of the graphics layer.
int32_t AddTexturePage(const TexturePage& page) {
  TexturePageInfo info;
  // The lowest bit alone decides here: flags of 3 allow scaling, flags of 2 do not.
  info.allowScaling = (page.flags & 1) != 0;
  info.pageNumber = page.txtrIndex;
  info.fileNumber = int32_t(page.value20);
  info.generatedMips = int32_t(page.value4);
  info.width = page.width;
  info.height = page.height;
  return Texture_AddPage(page.blob, page.blobSize, info);
}

bool ReadBackgrounds(const ChunkView& chunk) {
  return Background_LoadChunk(chunk.body, chunk.size, chunk.image, chunk.imageSize);
}

// Before a data file is read: no camera or tile set of an earlier game stays.
void ResetViewTables() {
  Camera_Manager().Clear();
  BackgroundTable_Free();
  GUI_ResetSettings();
  // A scale of 1 is neutral. DrawRoom hands the current port scale on to the window coordinates,
  // so one left by an earlier game would otherwise reach the new game's mouse mapping.
  Room_SetPortScale(1.0f, 1.0f);
}

// After the full pass: the default camera, the cameras of the rooms' views,
// and the options the window and drawing keep a copy of.
void FinishViewTables() {
  // The camera manager was emptied by ResetViewTables, so both kinds of camera are made anew for
  // each data file.
  Camera_CreateDefault();
  Camera_CreateTemplateViewCameras();
  // These values are pushed once per load. InstanceChangeAllowed and CollisionCompat work the
  // other way and ask the options again on each call.
  const OptionsState& o = Options_State();
  GR_Draw_SetStartColour(o.drawColour);
  GR_Draw_SetOffsets(o.drawOffsets);
  Window_ApplyGameOptions();
}

// ---------------------------------------------------------------------------
// Window, graphics device and input
// ---------------------------------------------------------------------------

// The device starts with the header's switches (fullscreen, vertical sync,
// texture interpolation, keep-aspect; "-inawindow" cleared fullscreen).
bool InitGraphics() {
  // The main window is looked up when the stage runs, not when the hook is installed, so the
  // createWindow stage has to come first. A false result goes back to the runner's start-up.
  const HeaderState& header = Header_State();
  return GR_D3D_Init(Window_Main(), int(header.windowWidth), int(header.windowHeight), header.infoFlags);
}

// IO_Init ends with the init hook of IoHooks, where the gesture wiring sets up virtual keys and
// opens the raw input file. Those hooks must therefore be installed before this stage runs.
void InitInput() {
  IO_Init();
  Platform_StartUp();
}

void ApplyDrawColourAndCursor() { GR_Draw_ApplyDefaultColour(); }

// The deltas are stored, not added up: a delta of 1 followed by one of 2 leaves 2.
void WheelDelta(float x, float y) {
  IoWindowState& w = IO_Window();
  w.wheelDeltaX = x;
  w.wheelDeltaY = y;
}

void WindowToRoom(int32_t x, int32_t y, float* roomX, float* roomY) {
  // Seeding the results with the input means a point that the conversion leaves untouched comes
  // back unchanged. The conversion works in whole numbers, so the floats handed out have no
  // fraction.
  int32_t rx = x, ry = y;
  Window_ToRoomCoords(x, y, &rx, &ry, true);
  *roomX = float(rx);
  *roomY = float(ry);
}

// The handler table starts empty and replaces the whole set. The gamepad and gesture wirings read
// the current set and add slot creation, device changes and touch pointers to it, so they have to
// run after this; in the other order their handlers would be lost.
void InstallWindowInput() {
  WindowInputHandlers handlers;
  handlers.keyDown = IO_OnKeyDown;
  handlers.keyUp = IO_OnKeyUp;
  handlers.character = IO_OnChar;
  handlers.mouseMove = IO_OnMouseMove;
  handlers.wheelDelta = WheelDelta;
  handlers.wheelUp = IO_OnWheelUp;
  handlers.wheelDown = IO_OnWheelDown;
  handlers.mouseDown = IO_OnMouseDown;
  handlers.mouseUp = IO_OnMouseUp;
  handlers.clearKeyboard = IO_ClearKeyboard;
  handlers.clearMouseDevice = IO_ClearMouseDevice;
  handlers.pauseRequest = PauseEvent_Request;
  Window_SetInputHandlers(handlers);

  // Unlike the window handlers, these hooks are fetched, changed in two places and written back,
  // so an init, shutdown or poll hook that is already there survives.
  IoHooks io = IO_GetHooks();
  io.windowToRoom = WindowToRoom;
  io.processMessages = Window_ProcessMessages;
  IO_SetHooks(io);
}

// ---------------------------------------------------------------------------
// Drawing, text and rooms
// ---------------------------------------------------------------------------

uint32_t DrawColour() { return GR_Draw_Get_Colour(); }
void DrawColourReset() { GR_Draw_ApplyDefaultColour(); }

void WindowSize(int* width, int* height) {
  // Without a main window the size reported is 0 by 0, so callers that divide by it must allow for
  // zero.
  int32_t w = 0, h = 0;
  if (PlatformWindow* window = Window_Main()) window->GetClientSize(&w, &h);
  *width = w;
  *height = h;
}

void AppSurfaceRect(int* left, int* top, int* right, int* bottom) {
  int32_t l = 0, t = 0, r = 0, b = 0;
  Window_GetAppSurfaceRect(&l, &t, &r, &b);
  *left = l;
  *top = t;
  *right = r;
  *bottom = b;
}

// The same rectangle as AppSurfaceRect, in the float form the room hooks take; the values are
// still whole pixels.
void RoomAppSurfaceRect(float* left, float* top, float* right, float* bottom) {
  int32_t l = 0, t = 0, r = 0, b = 0;
  Window_GetAppSurfaceRect(&l, &t, &r, &b);
  *left = float(l);
  *top = float(t);
  *right = float(r);
  *bottom = float(b);
}

void RegisterViewPort(int slot, float xport, float yport, float wport, float hport, float xview, float yview,
                      float wview, float hview, float angle, int32_t surfaceId, int32_t cameraId) {
  // The port keeps its fractions, but the view's position and size are cut towards zero: an xview
  // of 10.7 is registered as 10, and one of -0.5 as 0.
  ViewPorts_Register(slot, xport, yport, wport, hport, int32_t(xview), int32_t(yview), int32_t(wview),
                     int32_t(hview), angle, surfaceId, cameraId);
}
void UnregisterViewPort(int slot) { ViewPorts_Unregister(slot); }

// A camera whose view changed since its matrices were made is rebuilt first.
CCamera* CurrentCamera(int32_t id) {
  CCamera* camera = Camera_Manager().GetCamera(id);
  if (camera != nullptr && camera->dirty) camera->Rebuild();
  return camera;
}

// On an unknown id the result is false and the output array is left as it was, so the caller must
// test the result before using the matrix. Going through CurrentCamera keeps a changed view from
// being mapped with its old matrix.
bool CameraInverseViewProjection(int32_t id, float out[16]) {
  CCamera* camera = CurrentCamera(id);
  if (camera == nullptr) return false;
  const Matrix4 m = camera->GetInvViewProjMat();
  for (int i = 0; i < 16; ++i) out[i] = m.m[i];
  return true;
}
bool CameraViewProjection(int32_t id, float out[16]) {
  CCamera* camera = CurrentCamera(id);
  if (camera == nullptr) return false;
  // The matrix is held in a local and copied out element by element, so the caller's 16 floats
  // stay valid whatever later happens to the camera.
  const Matrix4 m = camera->GetViewProjMat();
  for (int i = 0; i < 16; ++i) out[i] = m.m[i];
  return true;
}

// The room code refers to cameras by id, so the copy stays with the manager and its id alone is
// returned, or -1 when no copy was made.
int32_t CloneCamera(int32_t id) {
  CCamera* copy = Camera_Manager().CloneCamera(id);
  return copy != nullptr ? copy->GetId() : -1;
}

// The hook's signature passes a room, but the camera manager is called without it.
void CameraRoomStart(CRoom*) { CameraManager_RoomStart(); }
// An id that no longer names a camera is skipped without an error.
void CameraKeep(int32_t id, bool keep) {
  if (CCamera* camera = Camera_Manager().GetCamera(id)) camera->persistentView = keep;
}
void CameraRoomEnd(CRoom*) { Camera_Manager().RoomEnd(); }

void ProcessMessages() { Window_ProcessMessages(); }

// The frame's delta time is read at the moment of the pass, so time sources advance by the time of
// the frame being run.
void TimeSourcePass() { TimeSource_StepPass(Frame_State().deltaTime); }

// Each table below is built from its defaults and then installed whole. A hook added to one of
// them elsewhere would be dropped if this ran later, so new entries belong here. The tables are
// locals, which means they must be complete before their setter is called.
void InstallDrawingHooks() {
  GraphicsHooks graphics;
  graphics.appSurfaceRect = AppSurfaceRect;
  graphics.windowSize = WindowSize;
  graphics.roomToScreenPixel = Graphics_RoomToScreenPixel;
  graphics.drawPath = Path_Draw;
  graphics.overlayWantsKeyboard = DebugOverlay_WantsKeyboard;
  graphics.overlayWantsMouse = DebugOverlay_WantsMouse;
  Graphics_SetHooks(graphics);
  // Textured primitives may take any page a sprite or a font drew from.
  Graphics_SetTpeValidator(Font_IsKnownTPE);

  // Text drawing keeps no colour or alpha of its own through these hooks; it asks the drawing
  // state each time, so a colour set by a script applies to the next text drawn.
  TextDrawStateHooks text;
  text.colour = DrawColour;
  text.alpha = GR_Draw_Get_Alpha;
  text.cornerId = GR_Draw_CornerId;
  text.resetColour = DrawColourReset;
  text.merge = Colour_Merge;
  Text_SetDrawStateHooks(text);

  SurfaceBuiltins_SetPngWriter(write_png_file);
  SurfaceBuiltins_SetDrawAlphaHook(GR_Draw_Get_Alpha);

  RoomWindowHooks window;
  window.appSurfaceRect = RoomAppSurfaceRect;
  window.viewPortRegister = RegisterViewPort;
  window.viewPortUnregister = UnregisterViewPort;
  Room_SetWindowHooks(window);

  // Room drawing gets the bare Run_ProcessPendingChanges, whereas the frame step uses the local
  // ProcessPendingChanges, which also sweeps dead instances. Swapping one for the other would
  // remove instances in the middle of drawing a room.
  RoomRenderHooks render;
  render.processPendingChanges = Run_ProcessPendingChanges;
  Room_SetRenderHooks(render);

  // Both directions are needed: the inverse matrix takes window positions back into the room, the
  // forward one takes room positions to the screen.
  WindowCoordsCameraHooks cameras;
  cameras.inverseViewProjection = CameraInverseViewProjection;
  cameras.viewProjection = CameraViewProjection;
  WindowCoords_SetCameraHooks(cameras);

  // The built-ins read and write the pacing settings through these hooks, so the timing module
  // remains the one holder of their values.
  DisplayPacingHooks pacing;
  pacing.getSleepMargin = Timing_GetSleepMargin;
  pacing.setSleepMargin = Timing_SetSleepMargin;
  pacing.getTimingMethod = Timing_GetMethod;
  pacing.setTimingMethod = Timing_SetMethod;
  pacing.setSleepPacing = Timing_SetPacingEnabled;
  WindowBuiltins_SetPacingHooks(pacing);
}

void InstallRoomHooks() {
  Room_SetCameraCloneHook(CloneCamera);
  Event_SetTimeSourcePass(TimeSourcePass);

  // This table also starts from its defaults and replaces the set. The gamepad wiring's
  // resetGamepads and the gesture wiring's inputRoomEnd are written into the installed table, so
  // both must come after this call.
  RoomSequenceHooks room;
  room.extensionsInitialise = Extension_CallInitFunctions;
  room.processMessages = ProcessMessages;
  room.endGame = Run_EndGame;
  room.clearInput = IO_Clear;
  room.cameraRoomStart = CameraRoomStart;
  room.resizeApplicationSurface = Room_ResizeApplicationSurface;
  room.cameraKeep = CameraKeep;
  room.cameraRoomEnd = CameraRoomEnd;
  Run_SetRoomSequenceHooks(room);
}

// ---------------------------------------------------------------------------
// Frame, game end and shutdown steps
// ---------------------------------------------------------------------------

int32_t ResetCountdown() { return GR_D3D_GetResetCountdown(); }
void SetResetCountdown(int32_t n) { GR_D3D_SetResetCountdown(n); }
void ResetGraphics() { GR_D3D_ResetGraphics(); }
void BeginGpuFrame() { GR_D3D_BeginFrame(); }
void EndGpuFrame(bool present) { GR_D3D_EndFrame(present); }
// Only the vertical-blank timing method measures a present interval worth pacing by.
int64_t PresentInterval() { return GR_D3D_GetTimingMethod() == 3 ? GR_D3D_GetPresentInterval() : 0; }

void RemoveDeadInstances() {
  // Between rooms there may be no current room, and then there is nothing to sweep.
  if (CRoom* room = Room_CurrentRoom()) room->RemoveDeadInstances(false);
}
// After every pass: the deferred world changes, then the dead are swept.
void ProcessPendingChanges() {
  Run_ProcessPendingChanges();
  RemoveDeadInstances();
}

void InputStartFrame() { IO_StartFrame(); }
// The room is drawn, then the window coordinates learn where it landed: the
// application surface's size and the ports' scale that mouse positions go
// back through.
void DrawRoom() {
  // Switching the draw event off skips the rendering alone. The surface size and port scale below
  // are still passed on every frame, so mouse positions keep mapping to the room.
  if (Graphics_DrawEventEnabled()) Room_RenderFrame();
  const AppSurfaceState& surface = AppSurface_State();
  WindowCoords_SetAppSurface(surface.enabledThisFrame, surface.width, surface.height);
  float scaleX = 1.0f, scaleY = 1.0f;
  Room_GetPortScale(&scaleX, &scaleY);
  WindowCoords_SetPortScale(scaleX, scaleY);
}
// A missing window counts as active, so steps that depend on focus are not held back when there is
// no window to ask.
bool GameWindowActive() {
  PlatformWindow* window = Window_Main();
  return window == nullptr || window->HasFocus();
}

void EndRoomForGameEnd() { Run_EndRoom(true); }
void ResetTextDrawing() { GR_Draw_ResetState(); }

void FreeFonts() {
  Font_Shutdown();
  Text_Shutdown();
}
void FreeCarried() {
  Run_FreeCarried();
  Layer_FreePendingLayers();
}
// The cameras are cleared in this step as well, ahead of the background table.
void FreeBackgrounds() {
  Camera_Manager().Clear();
  BackgroundTable_Clear();
}

// Texture groups follow the texture pages: their page numbers become
// texture-table indices once every page is in the table.
void FinishTextureGroups() {
  EmbeddedImage_FindFallback();
  // The map is indexed by the data file's page number and gives the texture-table index: with a
  // map of 7, 9 a group's page 1 becomes texture 9. The remap has to come before the textures are
  // assigned, and must run once per load, since a second pass would treat indices as page numbers.
  const std::vector<int32_t>& pages = TexturePages_Map();
  TextureGroup_RemapTextures(pages.data(), int32_t(pages.size()));
  TextureGroup_AssignTextures();
}

void InstallSteps() {
  // Starting from the current steps keeps those not named below, such as the default layer step;
  // an empty table would switch them off.
  FrameSteps frame = Frame_Steps();
  frame.graphicsResetCountdown = ResetCountdown;
  frame.setGraphicsResetCountdown = SetResetCountdown;
  frame.graphicsResetStep = GR_D3D_ApplyRequestedWindowSize;
  frame.graphicsReset = ResetGraphics;
  frame.gpuBeginFrame = BeginGpuFrame;
  frame.vectorCacheTrim = VectorMeshCache_Trim;
  frame.gpuEndFrame = EndGpuFrame;
  frame.presentInterval = PresentInterval;
  frame.applyRoomChange = Run_ApplyRoomChange;
  frame.processPendingChanges = ProcessPendingChanges;
  frame.removeDeadInstances = RemoveDeadInstances;
  frame.drawRoom = DrawRoom;
  frame.inputStartFrame = InputStartFrame;
  frame.pauseEvents = PauseEvent_Update;
  frame.keyboardEvents = IO_DispatchKeyboardEvents;
  frame.mouseEvents = IO_DispatchMouseEvents;
  frame.gameWindowActive = GameWindowActive;
  frame.networkEvents = Network_Update;
  frame.asyncEvents = Async_Pump;
  frame.wallpaperMode = Extension_IsWallpaperMode;
  frame.textureLoaderFrame = TextureLoadManager::Update;
  frame.collisionPass = Collision_EventPass;
  // A lambda without captures converts to a plain function pointer, and this one drops any result
  // of the call.
  frame.gameLoadApplyPending = [] { GameLoad_ApplyPending(); };
  Frame_SetSteps(frame);

  // The game-end and shutdown tables are references, edited in place with no setter. The layer
  // wiring saves destroyLiveRooms and puts its own wrapper there, so it must run after this;
  // otherwise the assignment below would remove the wrapper and the layer state would not be
  // freed.
  EndGameSteps& end = EndGame_Steps();
  end.endRoom = EndRoomForGameEnd;
  end.destroyLiveRooms = Run_FreeRooms;
  end.resetTextDrawing = ResetTextDrawing;

  ShutdownSteps& shutdown = Shutdown_Steps();
  shutdown.platformBuiltins = Platform_Shutdown;
  shutdown.fonts = FreeFonts;
  shutdown.freeCarried = FreeCarried;
  shutdown.backgrounds = FreeBackgrounds;
  // GameChangeShutdown also runs the input and window steps, outside the full shutdown, when one
  // game hands over to another. They must not rely on the other steps having run.
  shutdown.input = IO_Shutdown;
  shutdown.destroyWindow = Window_Destroy;
}

// The caller borrows the code chunk's own list; it must not free it or keep it past a reload.
const std::vector<int32_t>* GameEndCodes() { return &Code_GameEndList(); }
void CoarseSleep(int64_t micros) { Timing_Sleep(micros, false); }
// The instance built-ins and the collision queries share this function, so both follow the same
// game option.
bool InstanceChangeAllowed() { return Options_State().instanceChangeAllowed; }

void InstallGameControl() {
  GameControlHooks game;
  game.gameEndCodes = GameEndCodes;
  game.sleep = CoarseSleep;
  game.setSchedulerResolution = Timing_SetSchedulerResolution;
  game.getSchedulerResolution = Timing_GetSchedulerResolution;
  game.isLiveWallpaper = Extension_IsWallpaperMode;
  // The debugger's entries must be in place before Game_SetControlHooks takes the table. The
  // gameChange entry is set afterwards, so it holds whatever the debugger filled in.
  ModuleWiring_DebugGameHooks(game);
  game.gameChange = ModuleWiring_GameChange;
  Game_SetControlHooks(game);

  InstanceBuiltinHooks instances;
  instances.instanceChangeAllowed = InstanceChangeAllowed;
  instances.managedLockReason = Rollback_ManagedLockReason;
  InstanceBuiltins_SetHooks(instances);
}

bool CollisionCompat() { return Options_State().collisionCompat; }
bool PreciseMousePoint(CInstance* instance, float x, float y) { return Instance_CollidePoint(instance, x, y, true); }

// The collision tests read the game option live.
void InstallCollisions() {
  Collision_SetCompatSource(CollisionCompat);
  CollisionQueryHooks queries;
  queries.instanceChangeAllowed = InstanceChangeAllowed;
  Collision_SetQueryHooks(queries);
  // Fetching the present hooks first keeps the gesture step, whichever of the two wirings runs
  // first.
  IoDispatchHooks io = IO_GetDispatchHooks();
  io.collidePoint = PreciseMousePoint;
  IO_SetDispatchHooks(io);
}

// The variable registrars have a single platform slot, so the operating system's and the fonts'
// variables share it through this function.
void RegisterModuleVariables() {
  OsVariables_Register();
  Font_RegisterVariables();
}

}  // namespace

// This stores registrars for the built-in groups. The interaction group takes its dialog and
// gesture rows from separate registrars that other wirings set, so those must be set before the
// groups are built.
void ModuleWiring_AddGameRegistrars() {
  Builtins_AddRegistrar(BuiltinGroup::kGraphic, Graphics_RegisterBuiltins);
  Builtins_AddRegistrar(BuiltinGroup::kGraphic, Camera_RegisterBuiltins);
  Builtins_AddRegistrar(BuiltinGroup::kInteraction, Interaction_RegisterBuiltins);
  // The platform table ends with the game's internal built-ins.
  Builtins_AddRegistrar(BuiltinGroup::kPellam, Platform_RegisterBuiltins);
  Builtins_AddRegistrar(BuiltinGroup::kPellam, Win8_RegisterBuiltins);
  BuiltinModuleRegistrars variables;
  variables.platform = RegisterModuleVariables;
  variables.rollback = Rollback_RegisterVariables;
  variables.wallpaper = Wallpaper_RegisterVariables;
  Variable_BuiltIn_SetModuleRegistrars(variables);
}

void ModuleWiring_InstallGameHooks() {
  // Loading has three parts: reset hooks empty the tables, readers fill them by chunk tag, and
  // finish hooks link what the chunks refer to across each other. A new chunk with lasting state
  // needs a reset hook too, or a file without that chunk would keep the previous game's data.
  Chunk_RegisterReader(ChunkPass::kFull, Chunk_Tag("FONT"), ReadFonts);
  Chunk_RegisterReader(ChunkPass::kFull, Chunk_Tag("BGND"), ReadBackgrounds);
  Chunk_RegisterReader(ChunkPass::kFull, Chunk_Tag("TGIN"), TextureGroup_LoadChunk);
  Chunk_RegisterReader(ChunkPass::kFull, Chunk_Tag("EMBI"), EmbeddedImage_LoadChunk);
  TexturePages_SetTextureHook(AddTexturePage);
  Chunk_AddResetHook(Font_Reset);
  Chunk_AddResetHook(ResetViewTables);
  Chunk_AddResetHook(TextureGroup_Reset);
  Chunk_AddResetHook(EmbeddedImage_Reset);
  Chunk_AddFinishHook(SDF_InitShaders);
  Chunk_AddFinishHook(FinishViewTables);
  Chunk_AddFinishHook(FinishTextureGroups);

  ErrorDialog_Init();
  ErrorReport_Hooks().postQuit = Window_PostQuit;
  ErrorReport_Hooks().inputClear = IO_Clear;

  InstallWindowInput();
  InstallDrawingHooks();
  InstallRoomHooks();
  InstallSteps();
  ModuleWiring_Sprites();
  InstallGameControl();
  InstallCollisions();
  Rooms_Install();
  GR_Draw_InitCircleTable();
  // Drawing starts enabled, so DrawRoom renders until a game turns it off.
  Graphics_SetDrawEventEnabled(true);
  ViewPorts_Reset();

  // These stages are only stored here; neither window nor device exists yet. The table is edited
  // in place, so the audio and time line stages set by other wirings are kept.
  RunnerStageHooks& hooks = Runner_Hooks();
  hooks.createWindow = Window_Create;
  hooks.initGraphics = InitGraphics;
  hooks.initInput = InitInput;
  hooks.applyDrawColourAndCursor = ApplyDrawColourAndCursor;
  hooks.runStart = Run_Start;
}
