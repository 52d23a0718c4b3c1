// The launcher's compiled module: tables, text constants and endpoints.
#include "launcher/launcher_module.h"

#include <cstdlib>

#include "core/compiled_module.h"
#include "core/runner_state.h"
#include "platform/http/http_transfer.h"
#include "platform/http/trust_file.h"
#include "platform/websocket/websocket.h"
#include "runner/options.h"

// Build-time endpoint defaults (CMake cache variables); hosts under a domain
// that never resolves, so an unconfigured launcher shows itself offline.
#ifndef LAUNCHER_DEFAULT_FILE_HOST
#define LAUNCHER_DEFAULT_FILE_HOST "https://files.morvath.example/morvath/launcher"
#endif
#ifndef LAUNCHER_DEFAULT_RELEASE_URL
#define LAUNCHER_DEFAULT_RELEASE_URL "https://files.morvath.example/morvath/game/releases/download/Latest/latest.zip"
#endif
#ifndef LAUNCHER_DEFAULT_WEB_SITE
#define LAUNCHER_DEFAULT_WEB_SITE "https://www.morvath.example/"
#endif
#ifndef LAUNCHER_DEFAULT_GAME_HOST
// Host name alone, without a scheme: Create hands it to the socket connect with the port as a
// separate value, unlike the three defaults above, which are whole URLs.
#define LAUNCHER_DEFAULT_GAME_HOST "status.morvath.example"
#endif

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

#define LAUNCHER_VARIABLE(id, name, scope) CompiledVarRef lv_##id{name, -1};
// References start at -1 and hold no usable slot until the runner has bound them by name, so code
// that reads variables or calls built-ins through them must run after that.
#define LAUNCHER_PATCH(id, name) CompiledPatchRef lp_##id{name, -1};
#include "launcher/launcher_table.def"
#undef LAUNCHER_VARIABLE
#undef LAUNCHER_PATCH

namespace {

// Each function's own reference: 100000 + its index until bound.
#define LAUNCHER_FUNCTION(id, symbol, routine, form, owner) CompiledVarRef fnref_##id{symbol, 100000 + kFn_##id};
#include "launcher/launcher_table.def"
#undef LAUNCHER_FUNCTION

CompiledVarRef* const kVarRefs[] = {
#define LAUNCHER_VARIABLE(id, name, scope) &lv_##id,
#include "launcher/launcher_table.def"
#undef LAUNCHER_VARIABLE
    nullptr};

CompiledPatchRef* const kPatchRefs[] = {
#define LAUNCHER_PATCH(id, name) &lp_##id,
#include "launcher/launcher_table.def"
#undef LAUNCHER_PATCH
    nullptr};

// The globals in declaration order.
#define LAUNCHER_SCOPE_GLOBAL(name) name,
// Scopes other than GLOBAL expand to nothing, comma included, so one pass over the whole variable
// list leaves just the global names in kGlobalNames.
#define LAUNCHER_SCOPE_INSTANCE(name)
#define LAUNCHER_SCOPE_BUILTIN(name)
#define LAUNCHER_SCOPE_MEMBER(name)
const char* const kGlobalNames[] = {
#define LAUNCHER_VARIABLE(id, name, scope) LAUNCHER_SCOPE_##scope(name)
#include "launcher/launcher_table.def"
#undef LAUNCHER_VARIABLE
    nullptr};

// Expanded from the same list, in the same order, as LauncherTextId, which is why a text id can
// index both this table and g_texts.
const char* const kTexts[] = {
#define LAUNCHER_TEXT(id, text) text,
#include "launcher/launcher_table.def"
#undef LAUNCHER_TEXT
};
RValue g_texts[kLauncherTextCount];
bool g_textsMade = false;

// The table's form column picks one of these by token pasting. Events take no result or arguments,
// so their routines have another signature and go through CompiledFunc_Event to fit the shared
// entry type.
#define LAUNCHER_AS_SCRIPT(routine) routine
#define LAUNCHER_AS_BINDER(routine) routine
#define LAUNCHER_AS_METHOD(routine) routine
#define LAUNCHER_AS_EVENT(routine) CompiledFunc_Event(routine)

}  // namespace

// Entry order matches the kFn_ indices, as both come from one list. The all-null entry ends the
// table.
CompiledFuncEntry g_LauncherFunctions[] = {
#define LAUNCHER_FUNCTION(id, symbol, routine, form, owner) {symbol, LAUNCHER_AS_##form(routine), &fnref_##id},
#include "launcher/launcher_table.def"
#undef LAUNCHER_FUNCTION
    {nullptr, nullptr, nullptr},
};

CallStackEntry* g_LauncherCallStackHead = nullptr;

const CompiledModuleSource g_LauncherModule{
    nullptr,  // the data file is read from disk
    0,
    kVarRefs,
    kPatchRefs,
    g_LauncherFunctions,
    &g_LauncherCallStackHead,
    kGlobalNames,
    0,
    "MorvathLauncher",  // the recipe's game name
};

// The index is not checked, and the value is set between Launcher_RegisterModule and
// Launcher_UnregisterModule; outside that span no text is there to read.
const RValue& Launcher_Text(LauncherTextId id) { return g_texts[id]; }

void Launcher_RegisterModule() {
  // The flag lets registration be repeated without making the texts twice. They are made before
  // the module is handed over, so compiled code finds them ready.
  if (!g_textsMade) {
    for (int32_t i = 0; i < kLauncherTextCount; ++i) RValue_SetStaticString(&g_texts[i], kTexts[i]);
    g_textsMade = true;
  }
  CompiledModule_Register(&g_LauncherModule);
}

void Launcher_UnregisterModule() {
  // The module is withdrawn before its texts are released. Clearing the flag afterwards lets a
  // later registration build them again.
  CompiledModule_Register(nullptr);
  if (g_textsMade) {
    for (RValue& text : g_texts) RValue_Free(&text);
    g_textsMade = false;
  }
}

// ---------------------------------------------------------------------------
// Endpoints
// ---------------------------------------------------------------------------

namespace {

LauncherEndpoints Defaults() {
  LauncherEndpoints e;
  e.fileHost = LAUNCHER_DEFAULT_FILE_HOST;
  e.releaseURL = LAUNCHER_DEFAULT_RELEASE_URL;
  e.webSite = LAUNCHER_DEFAULT_WEB_SITE;
  e.gameHost = LAUNCHER_DEFAULT_GAME_HOST;
  e.gamePort = 443;
  return e;
}

// The port of a GamePort text: 1 to 65535, else the standard 443.
int32_t ParsePort(const std::string& text) {
  // The whole text must be a number: "8443" gives 8443, while "", "80x" and "70000" give 443. A
  // number too large for long is clamped by strtol and then fails the range test.
  char* end = nullptr;
  const long port = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || port < 1 || port > 65535) return 443;
  return static_cast<int32_t>(port);
}

}  // namespace

LauncherEndpoints& Launcher_Endpoints() {
  // Built on the first call and shared by reference, so a change made through it is seen by later
  // callers.
  static LauncherEndpoints endpoints = Defaults();
  return endpoints;
}

void Launcher_ResetEndpoints() { Launcher_Endpoints() = Defaults(); }

void Launcher_ReadOptions(const IniSource* ini, const std::string& dataFolder) {
  if (ini == nullptr) return;
  LauncherEndpoints& e = Launcher_Endpoints();
  const auto read = [&](const char* key, std::string* out) {
    if (auto value = ini->GetKeyValue("Launcher", key)) *out = *value;
  };
  read("FileHost", &e.fileHost);
  read("ReleaseURL", &e.releaseURL);
  read("WebSite", &e.webSite);
  read("GameHost", &e.gameHost);
  // A GamePort that is present but unusable sets 443; it does not keep the port that was in force.
  if (auto port = ini->GetKeyValue("Launcher", "GamePort")) e.gamePort = ParsePort(*port);
  if (auto trust = ini->GetKeyValue("Launcher", "TrustCA")) {
    e.trustCA = *trust;
    // "ca.pem" with the folder "/opt/app" becomes "/opt/app/ca.pem"; a path starting with a slash
    // stays as written.
    if (!e.trustCA.empty() && e.trustCA[0] != '/' && !dataFolder.empty()) e.trustCA = dataFolder + "/" + e.trustCA;
    // Anything else adds no authority; the system's still verify.
    if (!e.trustCA.empty() && !TrustFile_IsCandidate(e.trustCA)) e.trustCA.clear();
    // Extra authorities are added to the system's; verification stays on.
    HttpTransfer_SetTrustFile(e.trustCA);
    WebSocket_SetTrustFile(e.trustCA);
  }
}

void Launcher_OptionsIniReader(const IniSource* ini) {
  // The runner sets the working folder to the data file's folder before it
  // reads options.ini, so that is where the file and its trust file sit.
  std::string folder = Folder_State().workingDirectory;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  Launcher_ReadOptions(ini, folder.empty() ? std::string(".") : folder);
}

namespace {
std::string FileHostPath(const char* file) {
  std::string base = Launcher_Endpoints().fileHost;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/main/" + file;
}
}  // namespace

// Each URL is built from the endpoints at the time of the call, so options must be read before the
// Create event sends its requests.
std::string Launcher_VersionURL() { return FileHostPath("version.txt"); }
std::string Launcher_LauncherVersionURL() { return FileHostPath("launcherversion.txt"); }
std::string Launcher_NewsURL() { return FileHostPath("news.txt"); }
