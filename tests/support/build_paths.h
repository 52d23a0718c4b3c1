#pragma once
#include <string>

// Where the build put the programs, libraries and data the tests use. The
// values live in one generated file instead of each test file's command line,
// so a clone in another folder compiles the tests to the same objects and the
// compiler cache serves them.

namespace build_paths {
extern const char* const kSourceDir;        // the source tree's root
extern const char* const kLauncherPath;     // the runner program
extern const char* const kMixedRunnerPath;  // the runner with a compiled module linked in
extern const char* const kPackerPath;       // the packer command
extern const char* const kExtensionPath;    // the shell-launch library
extern const char* const kExtFixtureDir;    // folder of the extension tests' libraries
extern const char* const kLaunchTarget;     // the shell-launch tests' program
extern const char* const kRunnerFixtureDir; // folder of the binding tests' library
}  // namespace build_paths

#define ENGINE_SOURCE_DIR (::build_paths::kSourceDir)
#define VDK_LAUNCHER_PATH (::build_paths::kLauncherPath)
#define VDK_MIXED_RUNNER_PATH (::build_paths::kMixedRunnerPath)
#define VDK_PACKER_PATH (::build_paths::kPackerPath)
#define VDK_EXTENSION_PATH (::build_paths::kExtensionPath)
#define EXT_FIXTURE_DIR (::build_paths::kExtFixtureDir)
#define BRISK_LAUNCH_LIB (::build_paths::kExtensionPath)
#define LAUNCH_TARGET (::build_paths::kLaunchTarget)
#define RUNNER_FIXTURE_DIR (::build_paths::kRunnerFixtureDir)
#define VMASM_README (std::string(ENGINE_SOURCE_DIR) + "/tools/vmasm/README.md")
#define DRAWING_GOLDEN_DIR (std::string(ENGINE_SOURCE_DIR) + "/tests/drawing/golden")
#define GFX_GOLDEN_DIR (std::string(ENGINE_SOURCE_DIR) + "/tests/gfx/golden")
#define RECORDING_XDG_OPEN (std::string(ENGINE_SOURCE_DIR) + "/tests/extensions/fixture/xdg-open")
