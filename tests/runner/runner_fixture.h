// Shared set-up of the runner tests that load data files: the runtime core
// started once per process the way the program starts it, quiet consoles, and
// helpers that build a data file with the packer and run the loader's passes
// over it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/console.h"
#include "core/function_table.h"
#include "io/directory.h"
#include "packer/data_file.h"
#include "runner/builtin_groups.h"
#include "runner/chunk_registry.h"
#include "runner/command_line.h"
#include "runner/error_report.h"
#include "runner/runner.h"
#include "runner/wad.h"
#include "support/capture_console.h"

namespace runnertest {

// A built-in for FUNC records to bind to.
inline void NoOpBuiltin(RValue&, CInstance*, CInstance*, int32_t, RValue*) {}

// The core as the program starts it, once; no module registers built-ins
// during a test's first pass except the ones named here.
inline void StartCoreOnce() {
  static bool started = false;
  if (started) return;
  started = true;
  Runner_ResetSettings();
  Runner_Settings().headless = true;
  ASSERT_TRUE(Runner_EarlyInit());
  // The start made the temporary folder that a game's end would remove.
  std::atexit([] { TempDirectory_Delete(); });
}

// The two built-ins the test games call; put back when another suite emptied
// the function table.
inline void AddTestBuiltins() {
  int32_t id = -1;
  if (!Function_Find("vdk_test_builtin", &id)) Function_Add("vdk_test_builtin", NoOpBuiltin, 0, 0);
  if (!Function_Find("vdk_test_other", &id)) Function_Add("vdk_test_other", NoOpBuiltin, 1, 0);
}

// Consoles that record what the loader logs.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartCoreOnce();
    AddTestBuiltins();
    Builtins_ClearRegistrars();
    m_saved[0] = g_pReleaseConsole;
    m_saved[1] = g_pDebugConsole;
    m_saved[2] = g_pStartupConsole;
    g_pReleaseConsole = &release;
    g_pDebugConsole = &debug;
    g_pStartupConsole = &startup;
    ErrorReport_Reset();
  }
  void TearDown() override {
    Wad_Free();
    // A load leaves errors thrown to scripts instead of shown: later tests
    // start from the state before any load.
    ErrorReport_Reset();
    g_pReleaseConsole = m_saved[0];
    g_pDebugConsole = m_saved[1];
    g_pStartupConsole = m_saved[2];
  }

  // Builds the file; the test fails when the packer refuses it.
  static std::vector<uint8_t> Pack(const packer::DataFile& file) {
    packer::PackResult result = file.Build();
    EXPECT_TRUE(result.Ok()) << result.error;
    return result.image;
  }

  // Holds the image and runs the first pass.
  static bool FirstPass(std::vector<uint8_t> image) {
    Wad_AdoptImage(std::move(image));
    return Code_Load(Wad_Image(), Wad_ImageSize());
  }
  // Both passes.
  static bool BothPasses(std::vector<uint8_t> image) {
    if (!FirstPass(std::move(image))) return false;
    return LoadGameData();
  }

  CaptureConsole release, debug, startup;

 private:
  tagIConsole* m_saved[3] = {};
};

}  // namespace runnertest
