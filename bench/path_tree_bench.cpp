// PathTree searches over 100 patterns of depth 4 (ten first-level names, each with ten
// third-level names, wildcards between): a hit on the last siblings and a miss; and the service
// URL detector over the same patterns, answering a path it has seen (a remembered hit).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "noctild/agent/trace/url_pattern_detector.h"
#include "tessel/util/pathutil/path_tree.h"

namespace {

using tessel::pathutil::PathTree;

std::vector<std::string> PatternTexts() {
  std::vector<std::string> patterns;
  for (int i = 0; i < 10; ++i) {
    for (int j = 0; j < 10; ++j) {
      patterns.push_back("/api" + std::to_string(i) + "/{id}/items" + std::to_string(j) + "/{n}");
    }
  }
  return patterns;
}

const PathTree<std::string>& Patterns() {
  static const PathTree<std::string>* tree = [] {
    auto* t = new PathTree<std::string>();
    for (const std::string& p : PatternTexts()) {
      t->InsertArray(noctild::trace::PatternSegments(p), p);
    }
    return t;
  }();
  return *tree;
}

void BM_PathTreeFindHit(benchmark::State& state) {
  const auto& tree = Patterns();
  // The first inserted names sit last among their siblings.
  const std::string path = "/api0/1234567/items0/42";
  for (auto _ : state) benchmark::DoNotOptimize(tree.Find(path));
}
BENCHMARK(BM_PathTreeFindHit);

void BM_PathTreeFindMiss(benchmark::State& state) {
  const auto& tree = Patterns();
  const std::string path = "/api0/1234567/orders/42";
  for (auto _ : state) benchmark::DoNotOptimize(tree.Find(path));
}
BENCHMARK(BM_PathTreeFindMiss);

void BM_ServiceDetectorHit(benchmark::State& state) {
  std::string urls;
  for (const std::string& p : PatternTexts()) urls += p + ",";
  noctild::trace::ServiceURLPatternDetector d(
      noctild::trace::ServiceUrlSettings{[] { return true; }, [&urls] { return urls; },
                                         [] { return true; }, [] { return int64_t{1}; }});
  const std::string path = "/api0/1234567/items0/42";
  d.Normalize(path);
  for (auto _ : state) benchmark::DoNotOptimize(d.Normalize(path));
}
BENCHMARK(BM_ServiceDetectorHit);

}  // namespace
