// Shared set-up of the extension tests: a collector world for values and
// structs, captured consoles, and building an EXTN chunk with the packer and
// reading it back into the package table.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/console.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/method.h"
#include "core/object.h"
#include "core/object_runtime.h"
#include "packer/extension_chunk.h"
#include "runner/error_report.h"
#include "runner/extension.h"
#include "runner/extension_call.h"
#include "runner/extension_interface.h"
#include "runner/extension_loader.h"
#include "support/capture_console.h"

class ExtensionWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    savedDebug_ = g_pDebugConsole;
    savedRelease_ = g_pReleaseConsole;
    g_pDebugConsole = &debug_;
    g_pReleaseConsole = &release_;
    GC_SetHeadless(false);
    GC_SetEnabled(true);
    GC_SetMultithreaded(false);
    GC_Shutdown();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    GC_SetAllocGeneration(kGCOldestGeneration);
    QZObjectBase* global = QZObjectBase::Alloc(0, kValueUnset, kObjKindEngineStruct);
    GC_InitRoots(global);
    GC_SetAllocGeneration(0);
    ObjectRuntime_Install();
    Method_InstallHooks();
    Extension_Clear();
    Extension_ResetBindings();
    DLL_SetLibraryFolder("");
    Extension_SetWallpaperMode(false);
    Extension_SetCallsDisabled(false);
    savedServices_ = ExtensionInterface_Services();
    ExtensionInterface_SetServices(ExtensionServices{});
  }
  void TearDown() override {
    Extension_Clear();
    Extension_ResetBindings();
    DLL_SetLibraryFolder("");
    Extension_SetWallpaperMode(false);
    Extension_SetCallsDisabled(false);
    // Put back the services a suite that wires the whole runner once installed.
    ExtensionInterface_SetServices(savedServices_);
    Method_ForgetPrototype();
    GC_Shutdown();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    ErrorReport_Reset();
    g_pDebugConsole = savedDebug_;
    g_pReleaseConsole = savedRelease_;
  }

  // Builds a data file holding the chunk and loads its EXTN body.
  void Load(const packer::ExtensionChunkDesc& desc) {
    packer::DataFile file;
    file.AddChunk("STRG");
    ASSERT_TRUE(packer::AddExtensionChunk(file, desc));
    packer::PackResult built = file.Build();
    ASSERT_TRUE(built.Ok()) << built.error;
    image_ = built.image;
    size_t at = 8;
    while (at + 8 <= image_.size()) {
      uint32_t size;
      std::memcpy(&size, &image_[at + 4], 4);
      if (std::memcmp(&image_[at], "EXTN", 4) == 0) {
        Extension_LoadChunk(&image_[at + 8], size, image_.data(), image_.size());
        return;
      }
      at += 8 + size;
    }
    FAIL() << "no EXTN chunk";
  }

  CaptureConsole debug_;
  CaptureConsole release_;
  tagIConsole* savedDebug_ = nullptr;
  tagIConsole* savedRelease_ = nullptr;
  ExtensionServices savedServices_;  // the services found at set-up, put back at tear-down
  std::vector<uint8_t> image_;
};
