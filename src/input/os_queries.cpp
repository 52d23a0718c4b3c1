// Operating-system queries, the platform variables and url_open.
#include "input/os_queries.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/console.h"
#include "core/arg_getters.h"
#include "core/builtin_variables.h"
#include "core/error.h"
#include "core/ref_kind.h"
#include "core/runner_state.h"
#include "corelib/ds_map.h"
#include "gfx/d3d_device.h"
#include "platform/shell/machine_id.h"
#include "platform/shell/shell.h"
#include "platform/window/window.h"

namespace {

// Answers what scripts ask about the machine they run on, and hands web addresses to the user's
// browser. The script built-ins write their answers into result, largely by wrapping the OS_,
// Display_ and OpenURL functions that other modules can call directly, and the getters near the
// end offer some of the same answers as variables. What this code cannot find out itself comes
// through g_hooks, which OS_SetQueryHooks fills. Each hook is tested for null before its call, so
// the queries also work before the table is set. Locale, kernel release and network interfaces are
// read afresh on every call; nothing is cached here.
OsQueryHooks g_hooks;

// Screens report this many pixels per logical inch when nothing better is known.
constexpr int32_t kDefaultDpi = 96;
// The locale texts keep at most this many bytes.
constexpr size_t kLocaleTextMax = 15;
// The udid text is cut to this many bytes.
constexpr int kUdidMaxBytes = 2047;

bool LiveWallpaper() { return g_hooks.isLiveWallpaper != nullptr && g_hooks.isLiveWallpaper(); }

// Only a is folded to lower case, so b must already be lower case: "HTTPS" matches "https", but
// nothing containing a letter could match "HTTPS" passed as b.
bool EqualsNoCase(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, hence the cast for bytes above 127.
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// The schemes that reach the browser.
bool SchemeAllowed(const std::string& scheme) {
  return EqualsNoCase(scheme, "http") || EqualsNoCase(scheme, "https") || EqualsNoCase(scheme, "mailto");
}

// The locale name the user chose for messages: LC_ALL, LC_MESSAGES, then LANG.
std::string LocaleName() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as unset: with LC_ALL="" and LANG="de_DE.UTF-8" the
    // search goes on and returns the latter.
    if (value != nullptr && *value != '\0') return value;
  }
  return std::string();
}

// Letters only, at most kLocaleTextMax of them: the environment is outside input.
std::string LettersOf(const std::string& text, size_t begin, size_t end) {
  std::string out;
  for (size_t i = begin; i < end && i < text.size() && out.size() < kLocaleTextMax; ++i) {
    // The first byte that is not a letter ends the text instead of being skipped, so "en_US.UTF-8"
    // read from 0 gives "en" and not "enUSUTF".
    if (!std::isalpha(static_cast<unsigned char>(text[i]))) break;
    out.push_back(text[i]);
  }
  return out;
}

// The shared body of the three url_open built-ins. It checks count, type, presence of a scheme and
// then the scheme itself, and only a text that passes all four reaches OpenURL.
void UrlOpenWith(RValue& result, int32_t argc, RValue* args) {
  if (LiveWallpaper()) Error_Raise("Error :: %s invalid in a Live Wallpaper\n", "url_open");
  // Set before the checks, so that every early return leaves a defined number in result.
  RValue_SetReal(&result, 0.0);
  if (argc != 1) {
    Error_Raise("Illegal argument count");
    return;
  }
  if (RValue_GetKind(&args[0]) != kValueString) {
    Error_Raise("Illegal argument type");
    return;
  }
  const std::string text = Arg_GetString(args, 0);
  const size_t colon = text.find(':');
  // No scheme, or a drive letter: a file name. Local files are not handed to
  // the opener, whatever the sandbox holds.
  if (colon == std::string::npos || colon == 1) {
    Error_RaiseText(kUrlMissingProtocolText);
    return;
  }
  if (!SchemeAllowed(text.substr(0, colon))) {
    Error_RaiseText(kUrlProtocolRefusedText);
    return;
  }
  // The scripts' answer is the opener's outcome: 0 when it started, 1 when it did not.
  RValue_SetReal(&result, OpenURL(text.c_str()));
}

// The variants differ from url_open in accepting further arguments, which are ignored. Passing 1
// for any positive count satisfies the exact count check in UrlOpenWith, while 0 still raises its
// error there.
void UrlOpenVariant(const char* name, RValue& result, int32_t argc, RValue* args) {
  if (LiveWallpaper()) Error_Raise("Error :: %s invalid in a Live Wallpaper\n", name);
  UrlOpenWith(result, argc > 0 ? 1 : 0, args);
}

}  // namespace

// Replaces the whole table: a field left null in hooks goes back to its neutral answer, even if an
// earlier call had filled it.
void OS_SetQueryHooks(const OsQueryHooks& hooks) { g_hooks = hooks; }

// ===========================================================================
// url_open
// ===========================================================================

std::string OS_FoldUrlSlashes(const std::string& url) {
  std::string out;
  out.reserve(url.size());
  // The loop header does not advance i; the plain-character branch steps by one and the slash
  // branch by the length of the run.
  for (size_t i = 0; i < url.size();) {
    const char c = url[i] == '\\' ? '/' : url[i];
    if (c != '/') {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t run = 0;
    while (i < url.size() && (url[i] == '/' || url[i] == '\\')) {
      ++run;
      ++i;
    }
    const bool afterColon = !out.empty() && out.back() == ':';
    out.append(afterColon && run >= 2 ? 2 : 1, '/');
  }
  return out;
}

// A null url is treated as an empty text. The scheme is checked in UrlOpenWith, not here, so a
// direct caller has to pass one of the accepted schemes.
double OpenURL(const char* url) {
  const std::string folded = OS_FoldUrlSlashes(url != nullptr ? url : "");
  if (!shell::OpenUrl(folded)) {
    g_pReleaseConsole->Output("OpenURL: the browser could not be started\n");
    return 1.0;
  }
  return 0.0;
}

void F_UrlOpen(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) { UrlOpenWith(result, argc, args); }
void F_UrlOpenExt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  UrlOpenVariant("url_open_ext", result, argc, args);
}
void F_UrlOpenFull(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  UrlOpenVariant("url_open_full", result, argc, args);
}

// ===========================================================================
// Queries
// ===========================================================================

bool OS_IsNetworkConnected() {
  // Judges by the state of the local interfaces and sends nothing, so true does not prove that any
  // remote host can be reached. The list belongs to this function once getifaddrs succeeds, and
  // the loop ends through its condition, not a return, so that freeifaddrs is reached.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool connected = false;
  for (ifaddrs* a = list; a != nullptr && !connected; a = a->ifa_next) {
    // getifaddrs may list an interface without an address, and reading its family would then
    // dereference null.
    if (a->ifa_addr == nullptr) continue;
    const int family = a->ifa_addr->sa_family;
    // Link-layer entries can be listed for interfaces that have no IP address; they must not count
    // as a connection.
    if (family != AF_INET && family != AF_INET6) continue;
    const unsigned flags = a->ifa_flags;
    // One entry must satisfy all three tests: enabled, running, and not loopback, which is
    // normally up even on a machine without a network.
    connected = (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0 && (flags & IFF_LOOPBACK) == 0;
  }
  freeifaddrs(list);
  return connected;
}

std::string OS_GetMachineId() { return shell::GetGameMachineIdText(GameHeader_Values().gameId); }

namespace {
bool Dpi(float* x, float* y) { return g_hooks.displayDpi != nullptr && g_hooks.displayDpi(x, y); }
}  // namespace

int32_t Display_GetDpiX() {
  float x = 0.0f, y = 0.0f;
  // The cast drops the fraction, so 120.9 reads as 120. Without a hook, or when it returns false,
  // x is ignored and the default is used.
  return Dpi(&x, &y) ? static_cast<int32_t>(x) : kDefaultDpi;
}
int32_t Display_GetDpiY() {
  float x = 0.0f, y = 0.0f;
  return Dpi(&x, &y) ? static_cast<int32_t>(y) : kDefaultDpi;
}

int32_t OS_GetPlatformType() { return 0; }

double OS_GetVersion() {
  utsname name{};
  if (uname(&name) != 0) return -1.0;
  unsigned major = 0, minor = 0;
  // Both numbers are required, and whatever follows them is ignored: "6.8.0-45-generic" gives 6
  // and 8, and so 6 * 65536 + 8 = 393224.
  if (std::sscanf(name.release, "%u.%u", &major, &minor) != 2) return -1.0;
  return static_cast<double>(major) * 65536.0 + static_cast<double>(minor);
}

std::string OS_GetLanguage() {
  const std::string name = LocaleName();
  // The C locale has no language of its own; it reads as English.
  if (name.empty() || name == "C" || name == "POSIX" || name.rfind("C.", 0) == 0) return "en";
  return LettersOf(name, 0, name.size());
}

std::string OS_GetRegion() {
  const std::string name = LocaleName();
  // The same names that OS_GetLanguage answers with "en" get "US" here, so the two stay a matching
  // pair.
  if (name.empty() || name == "C" || name == "POSIX" || name.rfind("C.", 0) == 0) return "US";
  const size_t underscore = name.find('_');
  // A name without a country, such as "de", gives an empty text and not the default. For
  // "pt_BR.UTF-8" the underscore is at 2, so reading starts at 3 and stops at the dot with "BR".
  if (underscore == std::string::npos) return std::string();
  return LettersOf(name, underscore + 1, name.size());
}

void F_GetTimer(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  RValue_SetReal(&result, static_cast<double>(Timing_Time()));
}

void F_OsGetConfig(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  const char* name = g_hooks.configName != nullptr ? g_hooks.configName() : nullptr;
  RValue_SetString(&result, name != nullptr && *name != '\0' ? name : "Default");
}

void F_OsGetLanguage(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  RValue_SetString(&result, OS_GetLanguage().c_str());
}

void F_OsGetRegion(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  RValue_SetString(&result, OS_GetRegion().c_str());
}

void F_OsIsNetworkConnected(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // The argument is optional and only its range, 0 to 3, matters: an accepted value does not
  // change how the connection is tested.
  const int32_t attempt = argc >= 1 ? Arg_GetInt32(args, 0) : 1;
  if (attempt < 0 || attempt > 3) {
    Error_Raise("os_is_network_connected called with unsupported attempt_connection parameter (%d)\n", attempt);
    RValue_SetBool(&result, false);
    return;
  }
  RValue_SetBool(&result, OS_IsNetworkConnected());
}

void F_DisplayGetDpiX(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  RValue_SetReal(&result, Display_GetDpiX());
}
void F_DisplayGetDpiY(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  RValue_SetReal(&result, Display_GetDpiY());
}

void F_WindowHasFocus(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  PlatformWindow* window = Window_Main();
  // Without a main window the answer is 0.
  RValue_SetReal(&result, window != nullptr && window->HasFocus() ? 1.0 : 0.0);
}

// Every call creates a new map and gives the script a reference to it; nothing here destroys the
// map later.
void F_OsGetInfo(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  OsAdapterInfo adapter;
  // Without the hook the adapter keeps its defaults, so the keys below are still present, with
  // empty text, zeros and null pointers.
  if (g_hooks.adapterInfo != nullptr) g_hooks.adapterInfo(&adapter);
  const int32_t map = DsMap_Create();
  DsMap_AddString(map, "video_adapter_description", adapter.description.c_str());
  DsMap_AddReal(map, "video_adapter_vendorid", adapter.vendorId);
  DsMap_AddReal(map, "video_adapter_deviceid", adapter.deviceId);
  DsMap_AddReal(map, "video_adapter_subsysid", adapter.subsystemId);
  DsMap_AddReal(map, "video_adapter_revision", adapter.revision);
  DsMap_AddReal(map, "video_adapter_dedicatedvideomemory", static_cast<double>(adapter.dedicatedVideoMemory));
  DsMap_AddReal(map, "video_adapter_dedicatedsystemmemory", static_cast<double>(adapter.dedicatedSystemMemory));
  DsMap_AddReal(map, "video_adapter_sharedsystemmemory", static_cast<double>(adapter.sharedSystemMemory));
  // The pointers are stored as pointer values rather than numbers, which takes a hand-built RValue
  // for each.
  for (auto [key, pointer] : {std::pair<const char*, void*>{"video_d3d11_device", adapter.device},
                              {"video_d3d11_context", adapter.context},
                              {"video_d3d11_swapchain", adapter.swapChain}}) {
    RValue value{};
    value.ptr = pointer;
    value.kind = kValuePtr;
    DsMap_AddNamed(map, key, &value);
  }
  const std::string udid = OS_GetMachineId();
  DsMap_AddString(map, "udid", udid.substr(0, kUdidMaxBytes).c_str());
  DsMap_AddReal(map, "is64bit", 1.0);
  // Releases whatever result held before the map reference overwrites it.
  RValue_Free(&result);
  BuiltinVar_SetRef(&result, kRefDsMap, map);
}

// ===========================================================================
// Platform variables
// ===========================================================================

namespace {

bool GetOsType(CInstance*, int32_t, RValue* out) {
  BuiltinVar_SetNumber(out, OS_GetPlatformType());
  return true;
}
// Serves both os_device and os_browser, which have no other value on this platform.
bool GetMinusOne(CInstance*, int32_t, RValue* out) {
  BuiltinVar_SetNumber(out, -1.0);
  return true;
}
bool GetOsVersion(CInstance*, int32_t, RValue* out) {
  BuiltinVar_SetNumber(out, OS_GetVersion());
  return true;
}
bool GetBrowserWidth(CInstance*, int32_t, RValue* out) {
  int w = 0, h = 0;
  // The browser size is the size of the swap chain; w and h start at 0 in case the call leaves
  // them unset.
  GR_D3D_SwapChainSize(&w, &h);
  BuiltinVar_SetNumber(out, w);
  return true;
}
bool GetBrowserHeight(CInstance*, int32_t, RValue* out) {
  int w = 0, h = 0;
  GR_D3D_SwapChainSize(&w, &h);
  BuiltinVar_SetNumber(out, h);
  return true;
}

}  // namespace

void OsVariables_Register() {
  Variable_BuiltIn_Add("os_type", GetOsType, nullptr, 0);
  Variable_BuiltIn_Add("os_device", GetMinusOne, nullptr, 0);
  Variable_BuiltIn_Add("os_version", GetOsVersion, nullptr, 0);
  Variable_BuiltIn_Add("os_browser", GetMinusOne, nullptr, 0);
  Variable_BuiltIn_Add("browser_width", GetBrowserWidth, nullptr, 0);
  Variable_BuiltIn_Add("browser_height", GetBrowserHeight, nullptr, 0);
}
