// Reads of the configuration record, the message-coded log and one pass of apply.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/config/pass.h"
#include "noctild/agent/config/registry.h"
#include "noctild/util/logutil/log_testing.h"
#include "noctild/util/logutil/logutil.h"
#include "tessel/util/hash/hash.h"

namespace {

using noctild::config::Config;
using noctild::config::testing::ScopedConfig;

// Ten paths, none of them the /api/orders that the lookups below ask for, so those lookups time a
// miss. The closing newline lets a caller append a further setting, as BM_IsIgnoreTrace does.
constexpr char kUrls[] =
    "noctil.trace_ignore_url_set=/health,/ping,/status,/metrics,/favicon.ico,/robots.txt,"
    "/a,/b,/c,/d\n";

void BM_ConfigScalarRead(benchmark::State& state) {
  ScopedConfig cfg("noctil.net_udp_port=7001\n");
  // The reference is taken once, outside the loop, so only the field's read is timed. The next
  // benchmark calls GetConfig in each iteration, and the difference between the two is the cost of
  // that call.
  const Config& c = noctild::config::GetConfig();
  for (auto _ : state) {
    int32_t port = c.NetUdpPort;
    benchmark::DoNotOptimize(port);
  }
}
BENCHMARK(BM_ConfigScalarRead);

void BM_ConfigGetConfigScalarRead(benchmark::State& state) {
  ScopedConfig cfg("noctil.net_udp_port=7001\n");
  for (auto _ : state) {
    int32_t port = noctild::config::GetConfig().NetUdpPort;
    benchmark::DoNotOptimize(port);
  }
}
BENCHMARK(BM_ConfigGetConfigScalarRead);

void BM_ConfigSetContains(benchmark::State& state) {
  ScopedConfig cfg(kUrls);
  const Config& c = noctild::config::GetConfig();
  // Hashed before the loop: the set is asked by hash, and the figure holds the lookup without the
  // hashing.
  const int32_t h = tessel::hash::HashStr("/api/orders");
  for (auto _ : state) benchmark::DoNotOptimize(c.TraceIgnoreUrlSet.Contains(h));
}
BENCHMARK(BM_ConfigSetContains);

void BM_IsIgnoreTrace(benchmark::State& state) {
  ScopedConfig cfg(std::string(kUrls) + "noctil.trace_ignore_url_prefix=/static/\n");
  // This URL is neither in the set nor under /static/, so neither setting gives a reason to ignore
  // it.
  const std::string url = "/api/orders";
  const int32_t h = tessel::hash::HashStr(url);
  for (auto _ : state) benchmark::DoNotOptimize(noctild::config::IsIgnoreTrace(h, url));
}
BENCHMARK(BM_IsIgnoreTrace);

// Eight readers while a writer replaces the set every millisecond.
std::unique_ptr<ScopedConfig> g_swapped;
// Thread 0 sets up these globals before its timed loop and takes them down after it. The other
// threads touch g_swapped only inside the loop, which the library starts and ends for all threads
// together, so they find it alive.
std::atomic<bool> g_stop{false};
std::thread g_writer;

void BM_ConfigSetContainsWhileSwapped(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_swapped = std::make_unique<ScopedConfig>(kUrls);
    g_stop = false;
    g_writer = std::thread([] {
      // Both property sets are parsed once, before the writer's loop, so each round costs an apply
      // and a sleep but no parsing.
      auto a = noctild::config::Properties::Load(kUrls);
      auto b = noctild::config::Properties::Load("noctil.trace_ignore_url_set=/x,/y\n");
      for (int i = 0; !g_stop; ++i) {
        // Round 0 applies b with its two paths, round 1 applies a with its ten, and so on in turn.
        // The path the readers ask for is in neither set.
        noctild::config::RunApply(g_swapped->config(), i % 2 ? &*a : &*b);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  const int32_t h = tessel::hash::HashStr("/api/orders");
  for (auto _ : state) {
    benchmark::DoNotOptimize(g_swapped->config().TraceIgnoreUrlSet.Contains(h));
  }
  if (state.thread_index() == 0) {
    // The writer applies to g_swapped's config, so it has to be stopped and joined before the
    // reset frees that config.
    g_stop = true;
    g_writer.join();
    g_swapped.reset();
  }
}
BENCHMARK(BM_ConfigSetContainsWhileSwapped)->Threads(8)->UseRealTime();

// The process logger for the scope, writing under a temporary home, capturing nothing.
class BenchLogger {
 public:
  // Members are built in the order of their declaration, so dir_ has to stay above logger_, which
  // takes its path. They are destroyed in reverse, the logger before its directory.
  BenchLogger() : logger_(noctild::logutil::LoggerOptions{dir_.path(), nullptr, true}) {
    previous_ = noctild::logutil::internal::Install(&logger_);
  }
  // Puts the earlier logger back before logger_ is destroyed, so the process is not left with a
  // pointer to a dead one.
  ~BenchLogger() { noctild::logutil::internal::Install(previous_); }

 private:
  tessel::testutil::TempDir dir_;
  noctild::logutil::Logger logger_;
  noctild::logutil::Logger* previous_;
};

void BM_LogSuppressedPrintln(benchmark::State& state) {
  BenchLogger log;
  // One call with this code before the loop, so that each timed call repeats a code already used.
  noctild::logutil::Println("NC999", "first");
  int64_t i = 0;
  for (auto _ : state) noctild::logutil::Println("NC999", "value ", ++i, " of ", 3.5);
}
BENCHMARK(BM_LogSuppressedPrintln);

void BM_LogInfoln(benchmark::State& state) {
  BenchLogger log;
  int64_t i = 0;
  for (auto _ : state) noctild::logutil::Infoln("NC998", "a line of the log ", ++i);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogInfoln);

// A file of 500 lines, 50 of them with references.
std::string FiveHundredLines() {
  std::string text;
  int n = 0;
  for (const auto& row : noctild::config::KeyRows()) {
    if (row.type != "Int" || row.read != "Std") continue;
    text += "noctil." + std::string(row.key) + "=";
    // For n = 0, 10, 20 and so on the value is a reference to another key, otherwise a number: n =
    // 7 gives 107. With 140 keys found that makes 14 references.
    text += n % 10 == 0 ? "${noctil.net_udp_port}" : std::to_string(100 + n);
    text += "\n";
    if (++n == 140) break;
  }
  // Goes on from the n reached above, so the text has 500 lines however few keys matched.
  for (; n < 500; ++n)
    text += "noctil.extra_" + std::to_string(n) + "=value " + std::to_string(n) + "\n";
  return text;
}

void BM_PropertiesLoad500(benchmark::State& state) {
  const std::string text = FiveHundredLines();
  for (auto _ : state) benchmark::DoNotOptimize(noctild::config::Properties::Load(text));
}
BENCHMARK(BM_PropertiesLoad500);

void BM_ApplyPass500(benchmark::State& state) {
  const std::string text = FiveHundredLines();
  ScopedConfig cfg(text);
  auto prop = noctild::config::Properties::Load(text);
  // The text is parsed once above, so the loop times the apply alone, each pass with the same
  // values as the one before.
  for (auto _ : state) noctild::config::RunApply(cfg.config(), &*prop);
}
BENCHMARK(BM_ApplyPass500)->Unit(benchmark::kMicrosecond);

}  // namespace
