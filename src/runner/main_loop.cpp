// The main loop.
#include "runner/main_loop.h"

#include <new>

#include "base/thread_check.h"
#include "core/exception.h"
#include "runner/frame.h"
#include "runner/runner.h"
#include "runner/window_messages.h"

namespace {

MainLoopHooks DefaultHooks() {
  MainLoopHooks hooks;
  hooks.waitForMessages = Window_WaitForMessages;
  return hooks;
}

MainLoopHooks g_hooks = DefaultHooks();

}  // namespace

void MainLoop_SetHooks(const MainLoopHooks& hooks) { g_hooks = hooks; }
const MainLoopHooks& MainLoop_Hooks() { return g_hooks; }

void Run_MainLoop() {
  Window_ArmFrameTimer();
  // The frame catches its own; this catches what the message handling runs (a
  // window event's script, an async callback) that no script caught.
  try {
    while (Runner_State().running) {
      if (Frame_State().waitForMessages && g_hooks.waitForMessages != nullptr) {
        g_hooks.waitForMessages(kMessageWaitMillis);
      } else {
        Run_Frame();
      }
      Window_ProcessMessages();
    }
  } catch (const QZVDKException& thrown) {
    Exception_Unhandled(&thrown.value);
  } catch (const std::bad_alloc&) {
    Exception_OutOfMemory();
  }
}

void Runner_PostQuitMessage() { Window_PostQuit(); }
