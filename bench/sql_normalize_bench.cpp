// SQL normalisation over the statements of one WordPress front page, per byte: the hash code that
// every call pays, the literal scan (fresh and with reused buffers), and a cache hit (the hash
// code, one or two lookups and a comparison of the text).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "noctild/agent/trace/escape_literal.h"
#include "noctild/agent/trace/testdata/page_statements.h"
#include "noctild/util/sqlutil/escape_literal_sql.h"
#include "tessel/lang/constants.h"
#include "tessel/util/stringutil/stringutil.h"

namespace {

const std::vector<std::string>& Page() {
  static const std::vector<std::string> page = noctild::testdata::WordPressFrontPage();
  return page;
}

int64_t PageBytes() {
  int64_t n = 0;
  for (const auto& s : Page()) n += static_cast<int64_t>(s.size());
  return n;
}

void BM_PageHashCode(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& s : Page()) benchmark::DoNotOptimize(tessel::stringutil::HashCode(s));
  }
  state.SetBytesProcessed(state.iterations() * PageBytes());
}
BENCHMARK(BM_PageHashCode);

// One scanner per statement, as the scan of a cache miss makes it: two output allocations each.
void BM_PageScan(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& s : Page()) {
      auto scanner = noctild::sqlutil::NewEscapeLiteralSQL(s, tessel::lang::APP_TYPE_PHP);
      scanner.SetIncludeComment(false).Process();
      benchmark::DoNotOptimize(scanner.GetParsedSql().data());
    }
  }
  state.SetBytesProcessed(state.iterations() * PageBytes());
}
BENCHMARK(BM_PageScan);

// One scanner reset onto each statement: no allocation once the buffers have grown.
void BM_PageScanReused(benchmark::State& state) {
  auto scanner = noctild::sqlutil::NewEscapeLiteralSQL("", tessel::lang::APP_TYPE_PHP);
  scanner.SetIncludeComment(false);
  for (auto _ : state) {
    for (const auto& s : Page()) {
      scanner.Reset(s).Process();
      benchmark::DoNotOptimize(scanner.GetParsedSql().data());
    }
  }
  state.SetBytesProcessed(state.iterations() * PageBytes());
}
BENCHMARK(BM_PageScanReused);

void BM_PageEscapeLiteralHit(benchmark::State& state) {
  noctild::trace::RecordingHashTextSink sink;
  noctild::trace::SqlNormalizer normalizer(sink);
  for (const auto& s : Page()) normalizer.EscapeLiteral(s, tessel::lang::APP_TYPE_PHP, false);
  for (auto _ : state) {
    for (const auto& s : Page()) {
      benchmark::DoNotOptimize(normalizer.EscapeLiteral(s, tessel::lang::APP_TYPE_PHP, false));
    }
  }
  state.SetBytesProcessed(state.iterations() * PageBytes());
  state.counters["statements"] = static_cast<double>(Page().size());
}
BENCHMARK(BM_PageEscapeLiteralHit);

// One cached statement of the given length: the slope between lengths is the cost per byte, the
// rest the cost of the lookups.
void BM_EscapeLiteralHit(benchmark::State& state) {
  std::string sql = "SELECT option_value FROM wp_options WHERE option_name = 'x' AND note = '";
  sql.resize(static_cast<size_t>(state.range(0)) - 1, 'v');
  sql += "'";
  noctild::trace::RecordingHashTextSink sink;
  noctild::trace::SqlNormalizer normalizer(sink);
  normalizer.EscapeLiteral(sql, tessel::lang::APP_TYPE_PHP, false);
  for (auto _ : state) {
    benchmark::DoNotOptimize(normalizer.EscapeLiteral(sql, tessel::lang::APP_TYPE_PHP, false));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EscapeLiteralHit)->Arg(200)->Arg(4096)->Arg(32768);

}  // namespace
