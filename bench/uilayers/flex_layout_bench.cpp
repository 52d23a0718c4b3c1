// Laying out 1,000 flex nodes (a wrapping row of measured leaves, as a menu
// of text buttons is) against a plain depth-first walk over the same nodes
// that reads every style value the layout reads, timed in the same run; the
// ratio is reported (aim 10).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "platform/flex/flex_layout.h"

namespace {

using Clock = std::chrono::steady_clock;

flex::Size MeasureLabel(flex::Node* node, float, flex::MeasureMode, float, flex::MeasureMode) {
  // Widths vary like labels of different lengths.
  const auto i = reinterpret_cast<uintptr_t>(node->context);
  return {static_cast<float>(20 + i % 40), 18};
}

struct Tree {
  flex::Config config;
  std::vector<std::unique_ptr<flex::Node>> nodes;
  flex::Node* root = nullptr;
  explicit Tree(int32_t leaves) {
    nodes.push_back(std::make_unique<flex::Node>(&config));
    root = nodes.back().get();
    root->style.flexDirection = flex::kRow;
    root->style.flexWrap = flex::kWrap;
    root->style.gap[flex::kGutterAll] = 4;
    root->style.padding[flex::kEdgeAll] = flex::Points(8);
    for (int32_t i = 1; i < leaves; ++i) {
      nodes.push_back(std::make_unique<flex::Node>(&config));
      flex::Node* n = nodes.back().get();
      n->context = reinterpret_cast<void*>(static_cast<uintptr_t>(i));
      n->style.margin[flex::kEdgeHorizontal] = flex::Points(2);
      n->style.padding[flex::kEdgeAll] = flex::Points(3);
      if (i % 5 == 0) n->style.flexGrow = 1;
      n->SetMeasureFunc(MeasureLabel);
      root->InsertChild(n, root->ChildCount());
    }
  }
  ~Tree() {
    while (nodes.size() > 1) nodes.pop_back();
  }
};

float ValueSum(const flex::Value& v) { return v.unit == flex::kUnitUndefined ? 0.0f : v.value + float(v.unit); }

// Reads what the layout reads of each node's style, depth first.
float WalkStyles(const flex::Node* root) {
  float sum = 0;
  std::vector<const flex::Node*> stack{root};
  while (!stack.empty()) {
    const flex::Node* n = stack.back();
    stack.pop_back();
    const flex::Style& s = n->style;
    sum += float(s.direction + s.flexDirection + s.justifyContent + s.alignContent + s.alignItems + s.alignSelf +
                 s.positionType + s.flexWrap + s.display);
    sum += n->ResolvedFlexGrow() + n->ResolvedFlexShrink() + ValueSum(s.flexBasis);
    for (int e = 0; e < flex::kEdgeCount; ++e) {
      sum += ValueSum(s.margin[e]) + ValueSum(s.position[e]) + ValueSum(s.padding[e]);
      if (flex::IsDefined(s.border[e])) sum += s.border[e];
    }
    for (int d = 0; d < 2; ++d) sum += ValueSum(s.size[d]) + ValueSum(s.minSize[d]) + ValueSum(s.maxSize[d]);
    for (const flex::Node* c : n->Children()) stack.push_back(c);
  }
  return sum;
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void BM_LayoutVsStyleWalk(benchmark::State& state) {
  Tree tree(static_cast<int32_t>(state.range(0)));
  double layout = 0, walk = 0;
  for (auto _ : state) {
    const auto a = Clock::now();
    flex::CalculateLayout(tree.root, 1000, flex::kUndefined, flex::kLTR);
    const auto b = Clock::now();
    benchmark::DoNotOptimize(WalkStyles(tree.root));
    const auto c = Clock::now();
    layout += Seconds(a, b);
    walk += Seconds(b, c);
  }
  state.counters["ratio"] = layout / walk;
}
BENCHMARK(BM_LayoutVsStyleWalk)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
