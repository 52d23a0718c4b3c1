// Operating-system queries and url_open: what a game asks the system about
// itself (os_get_info, os_get_config, the locale, the network, the screen's
// DPI, the runner's clock), the read-only platform variables (os_type ...
// browser_height), window_has_focus, and url_open with its two variants, which
// hand a web address to the user's browser.
//
// url_open accepts only http, https and mailto URLs and hands them to the
// desktop's opener as one argument (platform/shell); file names and every other
// scheme are refused, so a script can neither open local files nor start
// handlers of other schemes.
//
// The machine identifier that scripts see ("udid") is a keyed hash of the
// machine's identifier under the game's id, never the identifier itself.
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "core/rvalue.h"

class CInstance;

#define OS_BUILTIN(name) void name(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)

OS_BUILTIN(F_UrlOpen);
OS_BUILTIN(F_UrlOpenExt);
OS_BUILTIN(F_UrlOpenFull);
OS_BUILTIN(F_GetTimer);
OS_BUILTIN(F_OsGetConfig);
OS_BUILTIN(F_OsGetInfo);
OS_BUILTIN(F_OsGetLanguage);
OS_BUILTIN(F_OsGetRegion);
OS_BUILTIN(F_OsIsNetworkConnected);
OS_BUILTIN(F_DisplayGetDpiX);
OS_BUILTIN(F_DisplayGetDpiY);
OS_BUILTIN(F_WindowHasFocus);

// Error texts that scripts see.
constexpr const char* kUrlMissingProtocolText =
    "Protocol missing from URL. Should start with http, https, mailto etc or reference a saved or included file.";
constexpr const char* kUrlProtocolRefusedText = "Requested URI protocol is not supported.";

// The display adapter as the graphics device recorded it.
struct OsAdapterInfo {
  std::string description;  // UTF-8, at most 128 characters
  uint32_t vendorId = 0, deviceId = 0, subsystemId = 0, revision = 0;
  uint64_t dedicatedVideoMemory = 0, dedicatedSystemMemory = 0, sharedSystemMemory = 0;
  void* device = nullptr;  // the device, its immediate context and swap chain (null without a device)
  void* context = nullptr;
  void* swapChain = nullptr;
};

// What other subsystems answer. Null: the neutral answer noted per field.
struct OsQueryHooks {
  // The configuration name of the data file's header. Null or empty: "Default".
  const char* (*configName)() = nullptr;
  // The adapter. Null: no description, zeros, null pointers.
  void (*adapterInfo)(OsAdapterInfo* out) = nullptr;
  // Pixels per logical inch of the screen. Null or false: 96.
  bool (*displayDpi)(float* x, float* y) = nullptr;
  // Whether the runner runs as a live wallpaper. Null: it does not.
  bool (*isLiveWallpaper)() = nullptr;
};
void OS_SetQueryHooks(const OsQueryHooks& hooks);

// Entry points for other modules.
// True when a network interface other than loopback is up with an address.
bool OS_IsNetworkConnected();
// The machine identifier text given to the game ("NOT SUPPORTED" without one).
std::string OS_GetMachineId();
int32_t Display_GetDpiX();
int32_t Display_GetDpiY();
// 0: the platform number scripts know this runner by.
int32_t OS_GetPlatformType();
// major * 65536 + minor of the kernel's release, -1 when it cannot be read.
double OS_GetVersion();
// Opens an http, https or mailto URL in the user's browser after folding its
// slashes; 0.0 when the opener started, 1.0 when not.
double OpenURL(const char* url);
// The slash folding of OpenURL: backslashes become slashes; a run of slashes
// right after a ':' becomes exactly two, every other run one.
std::string OS_FoldUrlSlashes(const std::string& url);
// The locale's ISO 639 language and ISO 3166 country, at most 15 bytes each.
std::string OS_GetLanguage();
std::string OS_GetRegion();

// Registers os_type, os_device, os_version, os_browser, browser_width and
// browser_height (read-only), in that order.
void OsVariables_Register();
