// The launcher's compiled module: the binding tables made from the one list in
// launcher_table.def (compiled functions, variable and patch references, text
// constants), the routines of the launcher object and its scripts and of the
// text kit, and the endpoints the launcher talks to.
//
// The program calls Launcher_RegisterModule once at start, before the data file
// loads; the runner binds the tables by name after the chunks are read. Main
// thread only.
#pragma once

#include <cstdint>
#include <string>

#include "core/compiled_module.h"
#include "core/rvalue.h"

class CInstance;
class IniSource;

// ---------------------------------------------------------------------------
// The tables
// ---------------------------------------------------------------------------

// Table indices of the compiled functions.
enum LauncherFunctionIndex : int32_t {
#define LAUNCHER_FUNCTION(id, symbol, routine, form, owner) kFn_##id,
#include "launcher/launcher_table.def"
#undef LAUNCHER_FUNCTION
  kLauncherFunctionCount
};

// Variable references (lv_<name>) and patch references (lp_<name>).
#define LAUNCHER_VARIABLE(id, name, scope) extern CompiledVarRef lv_##id;
#define LAUNCHER_PATCH(id, name) extern CompiledPatchRef lp_##id;
#include "launcher/launcher_table.def"
#undef LAUNCHER_VARIABLE
#undef LAUNCHER_PATCH

// Text constants.
enum LauncherTextId : int32_t {
#define LAUNCHER_TEXT(id, text) kText_##id,
#include "launcher/launcher_table.def"
#undef LAUNCHER_TEXT
  kLauncherTextCount
};
// The static string value of a text constant (made by Launcher_RegisterModule).
const RValue& Launcher_Text(LauncherTextId id);

// The module's tables and call-stack head.
extern CompiledFuncEntry g_LauncherFunctions[];
extern CallStackEntry* g_LauncherCallStackHead;
extern const CompiledModuleSource g_LauncherModule;

// Makes the text constants and registers the module with the engine.
void Launcher_RegisterModule();
// Unregisters the module and releases the text constants.
void Launcher_UnregisterModule();

// Assets of the data file the code addresses by index.
constexpr int32_t kSprProgress = 2;  // 0 bar background, 1 bar fill
constexpr int32_t kSprButton = 3;    // one frame per button state 0, 1, 2
constexpr int32_t kSprWebsite = 4;
constexpr int32_t kSprStatus = 5;    // 0 online, 1 offline, 2 querying
constexpr int32_t kSprFrame = 6;     // 0 window background, 1 news panel
constexpr int32_t kFntMain = 0;

// ---------------------------------------------------------------------------
// Routines (each declared in the form its table entry calls it)
// ---------------------------------------------------------------------------
#define LAUNCHER_FORM_SCRIPT(routine) \
  RValue& routine(CInstance* self, CInstance* other, RValue& result, int argc, RValue** args);
#define LAUNCHER_FORM_BINDER(routine) LAUNCHER_FORM_SCRIPT(routine)
#define LAUNCHER_FORM_METHOD(routine) LAUNCHER_FORM_SCRIPT(routine)
#define LAUNCHER_FORM_EVENT(routine) void routine(CInstance* self, CInstance* other);
#define LAUNCHER_FUNCTION(id, symbol, routine, form, owner) LAUNCHER_FORM_##form(routine)
#include "launcher/launcher_table.def"
#undef LAUNCHER_FUNCTION
#undef LAUNCHER_FORM_SCRIPT
#undef LAUNCHER_FORM_BINDER
#undef LAUNCHER_FORM_METHOD
#undef LAUNCHER_FORM_EVENT

// ---------------------------------------------------------------------------
// Endpoints
// ---------------------------------------------------------------------------

struct LauncherEndpoints {
  std::string fileHost;    // base URL of the three text files (".../main" follows)
  std::string releaseURL;  // the game archive
  std::string webSite;
  std::string gameHost;    // status endpoint host name
  int32_t gamePort = 443;
  std::string trustCA;     // PEM file of extra authorities, or ""
};

// The endpoints in force: the build's defaults until options.ini changes them.
LauncherEndpoints& Launcher_Endpoints();
// Restores the build's defaults.
void Launcher_ResetEndpoints();
// Reads the [Launcher] section of options.ini (FileHost, ReleaseURL, WebSite,
// GameHost, GamePort, TrustCA); keys that are absent keep their values. A
// relative TrustCA is taken beside the data file (dataFolder). The trust file
// is handed to the HTTP and WebSocket layers.
void Launcher_ReadOptions(const IniSource* ini, const std::string& dataFolder);
// The reader the runner calls with the run's options.ini.
void Launcher_OptionsIniReader(const IniSource* ini);

// The three text files' URLs and the others, from the endpoints.
std::string Launcher_VersionURL();
std::string Launcher_LauncherVersionURL();
std::string Launcher_NewsURL();
