// PathTree searches over 100 patterns of depth 4 (ten first-level names, each with ten
// third-level names, wildcards between): a hit on the last siblings and a miss.
#include <benchmark/benchmark.h>

#include <string>

#include "tessel/util/pathutil/path_tree.h"

namespace {

using tessel::pathutil::PathTree;

const PathTree<std::string>& Patterns() {
  static const PathTree<std::string>* tree = [] {
    auto* t = new PathTree<std::string>();
    for (int i = 0; i < 10; ++i) {
      for (int j = 0; j < 10; ++j) {
        const std::string pattern =
            "/api" + std::to_string(i) + "/*/items" + std::to_string(j) + "/*";
        t->Insert(pattern, pattern);
      }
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

}  // namespace
