// The string built-ins over 1 MB texts against the same work done with
// std::string: string_replace_all, string_split and concatenation in a loop.
// Each engine benchmark also times its std::string twin over the same input
// and reports "x_std" (engine time / std::string time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "core/function_table.h"
#include "core/memory_manager.h"
#include "core/rvalue.h"
#include "corelib/string_builtins.h"

namespace {

constexpr size_t kTextBytes = 1 << 20;
// Piece appended per step of the concatenation loop: 256 steps reach 1 MB.
constexpr size_t kPieceBytes = 4096;

// Words of 1 to 8 letters separated by single commas, with some multi-byte
// characters mixed in, so walks step over every byte length.
std::string Input() {
  std::mt19937 rng(7);
  std::string text;
  text.reserve(kTextBytes + 16);
  while (text.size() < kTextBytes) {
    const int letters = 1 + int(rng() % 8);
    for (int i = 0; i < letters; ++i) text.push_back(char('a' + rng() % 26));
    if (rng() % 16 == 0) text.append("\xC3\xA9");
    text.push_back(',');
  }
  return text;
}

RValue Str(const std::string& s) {
  RValue v{};
  v.str = RefCountedString::NewCopy(s.data(), s.size());
  v.kind = kValueString;
  return v;
}

void Register() {
  static bool done = [] {
    // The pools serve the string records, as in the running game.
    MemoryManager::Init();
    String_RegisterConversionBuiltins();
    String_RegisterBuiltins();
    return true;
  }();
  (void)done;
}

RValue Run(BuiltinRoutine routine, std::vector<RValue>& args) {
  RValue result{};
  result.kind = kValueUndefined;
  routine(result, nullptr, nullptr, int32_t(args.size()), args.data());
  return result;
}

// Seconds per call of f, over a few calls.
template <typename F>
double TimeOf(F f) {
  constexpr int kCalls = 5;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kCalls;
}

// ---------------------------------------------------------------- replace

std::string StdReplaceAll(const std::string& text, const std::string& what, const std::string& with) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t at; (at = text.find(what, from)) != std::string::npos; from = at + what.size()) {
    out.append(text, from, at - from);
    out.append(with);
  }
  out.append(text, from, std::string::npos);
  return out;
}

void BM_ReplaceAll_Engine(benchmark::State& state) {
  Register();
  const std::string text = Input();
  std::vector<RValue> args{Str(text), Str(","), Str(";;")};
  auto once = [&] {
    RValue r = Run(F_StringReplaceAll, args);
    benchmark::DoNotOptimize(r.str);
    RValue_Free(&r);
  };
  for (auto _ : state) once();
  const double engine = TimeOf(once);
  const double baseline = TimeOf([&] { benchmark::DoNotOptimize(StdReplaceAll(text, ",", ";;")); });
  state.counters["x_std"] = engine / baseline;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  for (RValue& a : args) RValue_Free(&a);
}
BENCHMARK(BM_ReplaceAll_Engine)->Unit(benchmark::kMillisecond);

void BM_ReplaceAll_Std(benchmark::State& state) {
  const std::string text = Input();
  for (auto _ : state) benchmark::DoNotOptimize(StdReplaceAll(text, ",", ";;"));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ReplaceAll_Std)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- split

std::vector<std::string> StdSplit(const std::string& text, char delimiter) {
  std::vector<std::string> pieces;
  size_t from = 0;
  for (size_t at; (at = text.find(delimiter, from)) != std::string::npos; from = at + 1) {
    pieces.emplace_back(text, from, at - from);
  }
  pieces.emplace_back(text, from, std::string::npos);
  return pieces;
}

void BM_Split_Engine(benchmark::State& state) {
  Register();
  const std::string text = Input();
  std::vector<RValue> args{Str(text), Str(",")};
  auto once = [&] {
    RValue r = Run(F_StringSplit, args);
    benchmark::DoNotOptimize(r.arr);
    RValue_Free(&r);
  };
  for (auto _ : state) once();
  const double engine = TimeOf(once);
  const double baseline = TimeOf([&] { benchmark::DoNotOptimize(StdSplit(text, ',')); });
  state.counters["x_std"] = engine / baseline;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  for (RValue& a : args) RValue_Free(&a);
}
BENCHMARK(BM_Split_Engine)->Unit(benchmark::kMillisecond);

void BM_Split_Std(benchmark::State& state) {
  const std::string text = Input();
  for (auto _ : state) benchmark::DoNotOptimize(StdSplit(text, ','));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Split_Std)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- concatenation

// Script text is immutable: every step makes a new string of the whole text,
// as `s = string_concat(s, piece)` does in a script loop.
void BM_ConcatLoop_Engine(benchmark::State& state) {
  Register();
  const std::string piece = Input().substr(0, kPieceBytes);
  RValue pieceValue = Str(piece);
  auto once = [&] {
    RValue acc = Str("");
    for (size_t n = 0; n < kTextBytes; n += kPieceBytes) {
      std::vector<RValue> args{acc, pieceValue};
      RValue next = Run(F_StringConcat, args);
      RValue_Free(&acc);
      acc = next;
    }
    benchmark::DoNotOptimize(acc.str);
    RValue_Free(&acc);
  };
  for (auto _ : state) once();
  const double engine = TimeOf(once);
  const double baseline = TimeOf([&] {
    std::string acc;
    for (size_t n = 0; n < kTextBytes; n += kPieceBytes) acc += piece;
    benchmark::DoNotOptimize(acc);
  });
  state.counters["x_std"] = engine / baseline;
  RValue_Free(&pieceValue);
}
BENCHMARK(BM_ConcatLoop_Engine)->Unit(benchmark::kMillisecond);

void BM_ConcatLoop_Std(benchmark::State& state) {
  const std::string piece = Input().substr(0, kPieceBytes);
  for (auto _ : state) {
    std::string acc;
    for (size_t n = 0; n < kTextBytes; n += kPieceBytes) acc += piece;
    benchmark::DoNotOptimize(acc);
  }
}
BENCHMARK(BM_ConcatLoop_Std)->Unit(benchmark::kMillisecond);

}  // namespace
