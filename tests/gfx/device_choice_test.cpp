// Which device the graphics layer makes: the OpenGL device first (this
// machine has Mesa's software OpenGL), the software device when asked for by
// the environment or the setting, and the log saying which runs and why.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "gfx/d3d_device.h"
#include "support/capture_console.h"

namespace {

class DeviceChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("VDK_TEST_NO_OPENGL") != nullptr) GTEST_SKIP() << "OpenGL tests are off in this run";
    saved = g_pDebugConsole;
    savedRelease = g_pReleaseConsole;
    g_pDebugConsole = &debug;
    g_pReleaseConsole = &release;
    unsetenv(kGpuDeviceEnv);
  }
  void TearDown() override {
    if (saved == nullptr) return;  // skipped
    GR_D3D_ReleaseDevice();
    GR_D3D_SetDeviceChoice(GpuDeviceChoice::Auto);
    unsetenv(kGpuDeviceEnv);
    g_pDebugConsole = saved;
    g_pReleaseConsole = savedRelease;
  }
  // Makes the device and says whether it is the software one.
  bool MadeSoftware() {
    GR_D3D_ReleaseDevice();
    GR_D3D_CreateDevice();
    EXPECT_NE(GR_D3D_Device, nullptr);
    return GR_D3D_Device && GR_D3D_Device->Adapter().software;
  }
  CaptureConsole debug, release;
  tagIConsole* saved = nullptr;
  tagIConsole* savedRelease = nullptr;
};

}  // namespace

TEST_F(DeviceChoiceTest, OpenGLComesFirstAndSoftwareWhenAskedFor) {
  struct Case {
    const char* env;  // null: unset
    GpuDeviceChoice choice;
    bool software;
    const char* logged;
  };
  const Case cases[] = {
      {nullptr, GpuDeviceChoice::Auto, false, "using the hardware device (OpenGL"},
      {"software", GpuDeviceChoice::Auto, true, "using the software device: VDK_GPU=software asks for it"},
      {"opengl", GpuDeviceChoice::Auto, false, "using the hardware device (OpenGL"},
      {"vulkan", GpuDeviceChoice::Auto, false, "VDK_GPU=vulkan is not \"software\" or \"opengl\" - ignored"},
      // The setting (the command line's) wins over the environment.
      {"opengl", GpuDeviceChoice::Software, true, "using the software device: it was asked for"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "unset");
    if (c.env) {
      setenv(kGpuDeviceEnv, c.env, 1);
    } else {
      unsetenv(kGpuDeviceEnv);
    }
    GR_D3D_SetDeviceChoice(c.choice);
    debug.lines.clear();
    EXPECT_EQ(MadeSoftware(), c.software);
    EXPECT_TRUE(debug.Has(c.logged));
  }
}
