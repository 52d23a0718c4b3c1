// The "Code Error" dialog over the window layer's modal dialog.
#include "runner/error_dialog.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "corelib/misc_builtins.h"
#include "platform/os/os.h"
#include "platform/window/window.h"
#include "runner/error_report.h"
#include "runner/window_messages.h"

namespace {

// Most lines and bytes per line the window layer's dialog shows.
constexpr size_t kShownLines = 40;
constexpr size_t kShownLineBytes = 200;

}  // namespace

std::string ErrorDialog_ShownText(const std::string& text) {
  std::string out;
  size_t lines = 0, start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.size() > kShownLineBytes) {
      size_t cut = kShownLineBytes;
      // Never split a character: back up to the start of the one cut off.
      while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
      line.resize(cut);
    }
    out += line;
    if (end == std::string::npos) break;
    if (++lines == kShownLines) {
      out += "\n...";
      break;
    }
    out += '\n';
    start = end + 1;
  }
  return out;
}

namespace {

// The window layer's modal dialog: the text with the four buttons, shown again
// for as long as Copy or Clear is chosen.
class WindowDialogBackend final : public ErrorDialogBackend {
 public:
  bool CanShow() override { return !Window_IsHeadless(); }
  int32_t WaitForButton(const ErrorDialogView& view) override {
    std::vector<ModalButton> buttons;
    buttons.push_back({kErrorDialogAbort, "Abort", true, !view.ignoreVisible});
    if (view.ignoreVisible) buttons.push_back({kErrorDialogIgnore, "Ignore", false, true});
    buttons.push_back({kErrorDialogCopy, "Copy", false, false});
    buttons.push_back({kErrorDialogClear, "Clear", false, false});
    return Window_RunModalDialog(view.caption, ErrorDialog_ShownText(view.text), buttons);
  }
  void Pause(int32_t milliseconds) override { os::SleepMicros(int64_t(milliseconds) * 1000); }
};

WindowDialogBackend g_windowBackend;
ErrorDialogBackend* g_backend = nullptr;

ErrorDialogBackend& Backend() { return g_backend != nullptr ? *g_backend : g_windowBackend; }

// True while a debugger traces this process (its id in our status file).
bool DebuggerAttached() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return false;
  char line[256];
  bool attached = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      attached = std::atoi(line + 10) != 0;
      break;
    }
  }
  std::fclose(f);
  return attached;
}

bool ShowForReport(ErrorDialogInfo* info) { return ErrorDialog_Run(info) == 1; }

}  // namespace

void ErrorDialog_SetBackend(ErrorDialogBackend* backend) { g_backend = backend; }

void ErrorDialog_Init() { ErrorReport_Hooks().runDialog = ShowForReport; }

int32_t ErrorDialog_Proc(ErrorDialogInfo* info, ErrorDialogView* view, int32_t control, int32_t* ended) {
  switch (control) {
    case kErrorDialogAbort:
      *ended = 1;
      return 1;
    case kErrorDialogIgnore:
      *ended = 0;
      return 1;
    case kErrorDialogCopy:
      if (info->text.empty()) return 0;
      Clipboard_SetText(info->text);
      return 1;
    case kErrorDialogClear:
      info->text.clear();
      view->text = " ";
      return 1;
    default:
      return 0;
  }
}

int32_t ErrorDialog_Run(ErrorDialogInfo* info) {
  // Without a debugger attached, break-on-error has nothing to break into and
  // the dialog follows as usual.
  if (Misc_DebugOptions().breakOnError && DebuggerAttached()) std::raise(SIGTRAP);
  ErrorDialogBackend& backend = Backend();
  if (!backend.CanShow()) return -1;
  for (int i = 0; i < 2; ++i) {
    backend.Pause(kErrorDialogSettleMs);
    Window_ProcessMessages();
  }
  ErrorDialogView view;
  view.caption = kErrorDialogCaption;
  view.text = info->text;
  view.ignoreVisible = info->ignoreVisible;
  for (;;) {
    const int32_t button = backend.WaitForButton(view);
    if (button < 0) return -1;
    // A hidden Ignore cannot be chosen.
    if (button == kErrorDialogIgnore && !view.ignoreVisible) continue;
    int32_t ended = -1;
    ErrorDialog_Proc(info, &view, button, &ended);
    if (ended >= 0) return ended;
  }
}
