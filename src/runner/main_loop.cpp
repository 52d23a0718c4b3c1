// The main loop and the window-message drain.
#include "runner/main_loop.h"

#include "base/thread_check.h"
#include "platform/window/window.h"
#include "runner/frame.h"
#include "runner/runner.h"

namespace {

MainLoopHooks g_hooks;

void QuitReceived() {
  RunnerState& state = Runner_State();
  state.running = false;
  state.quitReceived = true;
}

}  // namespace

void MainLoop_SetHooks(const MainLoopHooks& hooks) { g_hooks = hooks; }
const MainLoopHooks& MainLoop_Hooks() { return g_hooks; }

void Window_ProcessMessages() {
  if (!Thread_IsMain()) return;
  PlatformWindow* window = Window_Main();
  if (window == nullptr) return;
  WindowMessage message;
  while (window->PollMessage(&message)) {
    if (g_hooks.dialogMessage != nullptr && g_hooks.dialogMessage(message)) continue;
    if (message.message == kWmQuit) {
      QuitReceived();
      return;
    }
    if (g_hooks.handleMessage != nullptr) g_hooks.handleMessage(message.message, message.wParam, message.lParam);
  }
}

void Run_MainLoop() {
  while (Runner_State().running) {
    if (g_hooks.copyWindowInput != nullptr) g_hooks.copyWindowInput();
    if (Frame_State().waitForMessages && g_hooks.waitForMessages != nullptr) {
      g_hooks.waitForMessages(kMessageWaitMillis);
    } else {
      Run_Frame();
    }
    Window_ProcessMessages();
  }
}

void Runner_PostQuitMessage() {
  PlatformWindow* window = Window_Main();
  if (window == nullptr) {
    QuitReceived();
    return;
  }
  WindowMessage quit;
  quit.message = kWmQuit;
  window->Inject(quit);
}
