#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "noctild/agent/appctx/app_ctx_stat_collector.h"
#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/data/data_testing.h"
#include "tessel/lang/pack/tag_count_pack.h"
#include "tessel/lang/value/list_value.h"
#include "tessel/lang/value/scalar_value.h"
#include "tessel/util/hash/hash.h"

namespace noctild::appctx {
namespace {

class TickClock final : public logutil::Clock {
 public:
  int64_t Now() const override { return now.fetch_add(1500) + 1500; }
  int64_t Wall() const override { return now.load(); }
  int64_t Monotonic() const override { return now.load(); }
  mutable std::atomic<int64_t> now{1767776100000};
};

// The intake names and ends transactions while the counter thread sends every tick and the reload
// thread replaces the parser (kind and reset number). Every transaction ended under a name of the
// path set is counted in exactly one pack (other names leave the table unsent at each send).
TEST(AppCtxStressTest, ProcessAgainstEndTxContextPathAndRun) {
  config::testing::ScopedConfig cfg(
      "noctil.app_context_enabled=true\nnoctil.app_context_parser=prefix\n"
      "noctil.app_context_path_set=A@/a, B@/b\n");
  TickClock clock;
  data::testing::RecordingPackSink sink;
  data::Sender sender(sink, data::testing::FixedIdentity(1, 2, "x"), clock);
  AppCtxStatCollector collector(
      AppCtxEnv{&sender, data::testing::FixedIdentity(1, 2, "x"), &clock});

  constexpr int kEnds = 20000;
  std::atomic<bool> done{false};
  std::atomic<int64_t> counted{0};
  int64_t named = 0;  // ends under a name of the path set; written by the intake only
  std::thread intake([&] {
    tessel::service::TxRecord r;
    r.Elapsed = 3;
    for (int i = 0; i < kEnds; ++i) {
      const std::string path = i % 2 == 0 ? "/a/" + std::to_string(i % 50) : "/b";
      std::string name =
          collector.ContextPath(static_cast<uint32_t>(tessel::hash::HashStr(path)), path);
      if (name == "A" || name == "B") ++named;
      collector.EndTx(name.empty() ? "/none" : name, r);
    }
    done = true;
  });
  std::thread counter([&] {
    while (!done.load()) collector.Process(1);
  });
  std::thread reload([&] {
    const char* parsers[] = {"prefix", "match", "default"};
    for (int i = 0; !done.load(); ++i) {
      cfg.Set("noctil.app_context_parser", parsers[i % 3]);
      cfg.Set("noctil.app_context_parser_reset", std::to_string(i % 2));
      collector.Run();
    }
  });
  intake.join();
  counter.join();
  reload.join();
  collector.Process(1);
  for (const data::testing::QueuedPack& q : sink.Items()) {
    auto* p = dynamic_cast<const tessel::pack::TagCountPack*>(q.pack.get());
    if (p == nullptr) continue;
    auto list = std::dynamic_pointer_cast<tessel::value::ListValue>(p->Data->Get("tx_count"));
    ASSERT_NE(list, nullptr);
    for (const auto& v : list->table) {
      counted += std::static_pointer_cast<tessel::value::DecimalValue>(v)->Val;
    }
  }
  EXPECT_GT(named, 0);
  EXPECT_EQ(counted.load(), named);
}

}  // namespace
}  // namespace noctild::appctx
