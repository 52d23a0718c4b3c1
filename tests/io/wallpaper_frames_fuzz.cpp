// Fuzzes the wallpaper link's reading of what the companion sends. The first
// byte picks the size of the pieces the rest arrives in. Cut into pieces or
// given whole, the stream must give the same messages and the same broken
// state; every message goes through the link's handling, which must never
// raise a run-time error (the companion's input is logged and dropped).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/console.h"
#include "core/error.h"
#include "io/json.h"
#include "io/wallpaper.h"
#include "io/wallpaper_link.h"

namespace {

void SetUpOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  static DummyConsole quiet;
  g_pReleaseConsole = g_pDebugConsole = g_pStartupConsole = &quiet;
  Error_SetObserver([](const char*) { std::abort(); });
  // A stored configuration and subscriptions, so updates have somewhere to go.
  RValue definition{};
  std::string error;
  if (!Json_TextToRValue(&definition, R"([{"name":"a","value":1},{"type":"section","name":"s","children":[]}])",
                         &error)) {
    std::abort();
  }
  RValue result{};
  F_WallpaperSetConfig(result, nullptr, nullptr, 1, &definition);
  RValue_Free(&definition);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetUpOnce();
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 32;
  const uint8_t* stream = data + 1;
  const size_t length = size - 1;

  WallpaperFrameReader whole;
  std::vector<std::string> once;
  const bool wholeOk = whole.Feed(stream, length, &once);

  WallpaperFrameReader cut;
  std::vector<std::string> pieces;
  bool cutOk = true;
  for (size_t at = 0; at < length && cutOk; at += piece) {
    cutOk = cut.Feed(stream + at, std::min(piece, length - at), &pieces);
  }
  if (wholeOk != cutOk || once != pieces) std::abort();
  size_t consumed = 0;
  for (const std::string& m : once) consumed += 4 + m.size();
  if (consumed > length) std::abort();
  if (wholeOk && consumed + whole.Held() != length) std::abort();

  NetworkManager link;  // never connected: whatever it would send goes nowhere
  for (const std::string& m : once) link.HandleMessage(m.c_str());
  return 0;
}
