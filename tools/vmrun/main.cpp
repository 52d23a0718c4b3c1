// vmrun: assembles a vmasm file (or loads a data file with --data), runs one
// of its scripts with compiled mode off, and shows what the game would show:
// what show_debug_message prints on standard output, the error report
// on standard error. Exit status 0, or 1 when a run-time error ended the run.
#include <cstdarg>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/console.h"
#include "core/error.h"
#include "core/exception.h"
#include "core/interpreter.h"
#include "core/rvalue.h"
#include "runner/error_report.h"
#include "vmasm/vm_runtime.h"

namespace {

// A console over a C stream: the tool's consoles are the terminal.
class StreamConsole : public tagIConsole {
 public:
  explicit StreamConsole(FILE* stream) : m_stream(stream) {}
  void Output(const char* format, ...) override {
    va_list args;
    va_start(args, format);
    std::vfprintf(m_stream, format, args);
    va_end(args);
  }

 private:
  FILE* m_stream;
};

// The release console carries both what scripts print and the error report's
// "ERROR!!! :: " lines; the tool sends the prints to standard output and the
// report to standard error.
class ReleaseConsole : public tagIConsole {
 public:
  void Output(const char* format, ...) override {
    char line[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fputs(line, std::strncmp(line, "ERROR!!! :: ", 12) == 0 ? stderr : stdout);
  }
};

StreamConsole g_out(stdout);
StreamConsole g_err(stderr);
ReleaseConsole g_release;

void ExitOnFatal(const char*) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

int Usage() {
  std::fprintf(stderr,
               "usage: vmrun FILE.vasm [--script NAME] [--arg VALUE]... [--trace] [--time]\n"
               "       vmrun --data data.win [--script NAME] [--arg VALUE]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path, script = "main";
  bool data = false;
  bool trace = false;
  bool timed = false;  // report the script's processor time on standard error
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--script" && i + 1 < argc) {
      script = argv[++i];
    } else if (arg == "--arg" && i + 1 < argc) {
      arguments.emplace_back(argv[++i]);
    } else if (arg == "--data" && i + 1 < argc) {
      data = true;
      path = argv[++i];
    } else if (arg == "--trace") {
      trace = true;
    } else if (arg == "--time") {
      timed = true;
    } else if (!arg.empty() && arg[0] != '-') {
      path = arg;
    } else {
      return Usage();
    }
  }
  if (path.empty()) return Usage();

  g_pDebugConsole = &g_err;
  g_pReleaseConsole = &g_release;
  g_pStartupConsole = &g_err;
  VmRuntime_Start();
  VM_SetFatalHook(ExitOnFatal);
  VM_SetTrace(trace);

  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "vmrun: cannot read %s\n", path.c_str());
    return 2;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string error;
  const bool loaded = data ? VmRuntime_LoadImage(std::vector<uint8_t>(bytes.begin(), bytes.end()), &error)
                           : VmRuntime_LoadSource(bytes, &error);
  if (!loaded) {
    std::fprintf(stderr, "vmrun: %s: %s\n", path.c_str(), error.c_str());
    return 1;
  }

  std::vector<RValue> values;
  for (const std::string& text : arguments) {
    RValue v{};
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    if (end != nullptr && *end == '\0' && !text.empty()) {
      RValue_FromReal(&v, d);
    } else {
      RValue_CreateString(&v, text.c_str());
    }
    values.push_back(v);
  }
  RValue result{};
  result.kind = kValueUndefined;
  int status = 0;
  const std::clock_t start = std::clock();
  try {
    if (!VmRuntime_Call(script.c_str(), &result, values)) {
      std::fprintf(stderr, "vmrun: no script named %s\n", script.c_str());
      status = 1;
    }
  } catch (const QZVDKException& thrown) {
    TErrStreamConsole report;
    Exception_ComposeReport(&thrown.value, &report);
    std::fputs(report.GetText(), stderr);
    status = 1;
  }
  if (timed) std::fprintf(stderr, "seconds=%.6f\n", static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
  if (ErrorReport_ErrorOccurred()) status = 1;
  for (RValue& v : values) RValue_Free(&v);
  RValue_Free(&result);
  std::fflush(stdout);
  return status;
}
