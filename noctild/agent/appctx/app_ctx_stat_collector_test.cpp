#include "noctild/agent/appctx/app_ctx_stat_collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/data/data_testing.h"
#include "tessel/lang/pack/tag_count_pack.h"
#include "tessel/lang/value/list_value.h"
#include "tessel/lang/value/scalar_value.h"
#include "tessel/util/hash/hash.h"

namespace noctild::appctx {
namespace {

namespace pk = tessel::pack;
namespace vl = tessel::value;
using tessel::hash::HashStr;

class FakeClock final : public logutil::Clock {
 public:
  int64_t Now() const override { return now.load(); }
  int64_t Wall() const override { return now.load(); }
  int64_t Monotonic() const override { return now.load(); }
  std::atomic<int64_t> now{1767776100000};
};

// A collector of its own over a recording sink, a fixed identity and a fake clock.
struct Rig {
  explicit Rig(std::string conf)
      : cfg("noctil.app_context_enabled=true\n" + conf),
        identity(Identity()),
        sender(sink, identity, clock),
        collector(AppCtxEnv{&sender, identity, &clock}) {}

  static data::IdentitySource Identity() {
    auto id = std::make_shared<secure::Identity>();
    id->pcode = 77;
    id->oid = 88;
    id->oname = "web-1";
    id->ip = static_cast<int32_t>(0x0A000001);
    id->public_ip = static_cast<int32_t>(0xC0A80102);
    std::shared_ptr<const secure::Identity> fixed = id;
    return [fixed] { return fixed; };
  }

  std::string Path(std::string_view path) {
    return collector.ContextPath(static_cast<uint32_t>(HashStr(path)), path);
  }
  void End(std::string_view name, int32_t elapsed = 10, int64_t error = 0) {
    tessel::service::TxRecord r;
    r.Elapsed = elapsed;
    r.Error = error;
    collector.EndTx(name, r);
  }
  // The packs sent since the last call.
  std::vector<std::shared_ptr<pk::TagCountPack>> Sent() {
    std::vector<std::shared_ptr<pk::TagCountPack>> out;
    for (data::testing::QueuedPack& q : sink.Take()) {
      if (auto p = std::dynamic_pointer_cast<pk::TagCountPack>(q.pack)) out.push_back(p);
    }
    return out;
  }
  // Process after `ms` more of the clock.
  void Tick(int64_t ms) {
    clock.now += ms;
    collector.Process(clock.now.load());
  }

  config::testing::ScopedConfig cfg;
  FakeClock clock;
  data::testing::RecordingPackSink sink;
  data::IdentitySource identity;
  data::Sender sender;
  AppCtxStatCollector collector;
};

std::vector<std::string> Texts(const pk::TagCountPack& p, const std::string& column) {
  std::vector<std::string> out;
  auto list = std::dynamic_pointer_cast<vl::ListValue>(p.Data->Get(column));
  if (list == nullptr) return out;
  for (const vl::ValuePtr& v : list->table) {
    out.push_back(std::static_pointer_cast<vl::TextValue>(v)->Val);
  }
  return out;
}

std::vector<int64_t> Numbers(const pk::TagCountPack& p, const std::string& column) {
  std::vector<int64_t> out;
  auto list = std::dynamic_pointer_cast<vl::ListValue>(p.Data->Get(column));
  if (list == nullptr) return out;
  for (const vl::ValuePtr& v : list->table) {
    out.push_back(std::static_pointer_cast<vl::DecimalValue>(v)->Val);
  }
  return out;
}

std::vector<float> Floats(const pk::TagCountPack& p, const std::string& column) {
  std::vector<float> out;
  auto list = std::dynamic_pointer_cast<vl::ListValue>(p.Data->Get(column));
  if (list == nullptr) return out;
  for (const vl::ValuePtr& v : list->table) {
    out.push_back(std::static_pointer_cast<vl::FloatValue>(v)->Val);
  }
  return out;
}

// The context name of a path by parser, depth and path set.
TEST(AppCtxTest, ContextNamesByParserDepthAndPathSet) {
  struct Case {
    const char* conf;
    std::vector<std::pair<std::string, std::string>> paths;  // path -> context ("" none)
  };
  const std::vector<Case> cases = {
      {"",
       {{"/shop/cart/1", "/shop"},
        {"/shop/", "/shop"},
        {"/", "/"},
        {"/index.php", "/index.php"},
        {"", ""},
        {"//x", "//x"}}},
      {"noctil.app_context_path_depth=2\n",
       {{"/a/b", "/a/b"}, {"/a//c", "/a//c"}, {"/a/", "/a"}, {"/shop/cart/1", "/shop/cart"}}},
      {"noctil.app_context_path_set= Shop @ /shop , ,/blog\n",
       {{"/shop/x", "Shop"}, {"/blog/y", "/blog"}, {"/news/z", ""}, {"/shop", "Shop"}}},
      {"noctil.app_context_parser=match\nnoctil.app_context_path_set=Shop@/shop, /blog, @/x\n",
       {{"/shop", "Shop"}, {"/shop/x", ""}, {"/blog", "/blog"}, {"/x", ""}}},
      {"noctil.app_context_parser=prefix\nnoctil.app_context_path_set=A@/api/orders, B@/api\n",
       {{"/api/orders/7", "A"}, {"/api/users", "B"}, {"/other", ""}}},
      {"noctil.app_context_parser=prefix\nnoctil.app_context_path_set=B@/api, A@/api/orders\n",
       {{"/api/orders/7", "B"}, {"/api/users", "B"}}},
      {"noctil.app_context_parser= prefix \nnoctil.app_context_path_set=/api\n",
       {{"/api/x", "/api"}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.conf);
    Rig rig(tc.conf);
    for (const auto& [path, want] : tc.paths) EXPECT_EQ(rig.Path(path), want) << path;
  }
}

// The prefix parser answers from its caches by path hash until the path set changes.
TEST(AppCtxTest, PrefixCachesByHashUntilTheSetChanges) {
  Rig rig("noctil.app_context_parser=prefix\nnoctil.app_context_path_set=B@/api\n");
  EXPECT_EQ(rig.collector.ContextPath(5, "/api/x"), "B");
  EXPECT_EQ(rig.collector.ContextPath(5, "/zzz"), "B");  // same hash, same answer
  EXPECT_EQ(rig.collector.ContextPath(6, "/zzz"), "");
  EXPECT_EQ(rig.collector.ContextPath(6, "/api/x"), "");
  std::shared_ptr<IAppCtx> before = rig.collector.Parser();
  rig.cfg.Set("noctil.app_context_path_set", "C@/zzz");
  rig.collector.Run();
  EXPECT_EQ(rig.collector.Parser(), before);  // rebuilt in place
  EXPECT_EQ(rig.collector.ContextPath(5, "/zzz"), "C");
  EXPECT_EQ(rig.collector.ContextPath(6, "/api/x"), "");
  // A new reset number makes a new parser of the same kind.
  rig.cfg.Set("noctil.app_context_parser_reset", "1");
  rig.collector.Run();
  EXPECT_NE(rig.collector.Parser(), before);
  EXPECT_EQ(rig.collector.Parser()->Name(), "prefix");
}

// One pack per tick with the tags and the twelve columns in order, names in the path set's order.
TEST(AppCtxTest, ProcessSendsOneRowPerContext) {
  Rig rig("noctil.app_context_path_set=Shop@/shop, /blog, @/x, A@@B\n");
  rig.End("/blog", 30);
  rig.End("Shop", 10);
  rig.End("Shop", 5000, 0x100000001);
  rig.End("A", 7);
  rig.End("  ");
  rig.collector.ActiveTx("/blog", 1);
  rig.collector.ActiveTx("/blog", 2);
  rig.collector.ActiveTx("/blog", 0);
  rig.collector.ActiveTx("/blog", 9);
  rig.Tick(2000);
  auto sent = rig.Sent();
  ASSERT_EQ(sent.size(), 1u);
  const pk::TagCountPack& p = *sent[0];
  EXPECT_EQ(p.header.Pcode, 77);
  EXPECT_EQ(p.header.Oid, 88);
  EXPECT_EQ(p.header.Time, rig.clock.now.load());
  EXPECT_EQ(p.Category, "app_context_stat");
  EXPECT_EQ(p.GetTag("oname"), "web-1");
  EXPECT_EQ(p.GetTag("ip"), "10.0.0.1");
  EXPECT_EQ(p.GetTag("public_ip"), "192.168.1.2");
  EXPECT_EQ(p.Tags->GetLong("oid"), 88);
  EXPECT_EQ(p.GetTag("parser"), "default");
  EXPECT_EQ(p.Tags->GetLong("!rectype"), 2);
  std::vector<std::string> columns;
  for (const auto& [k, v] : p.Data->table.Snapshot()) columns.push_back(k);
  EXPECT_EQ(columns,
            (std::vector<std::string>{"@id", "path", "active_tx_count", "active_tx_0",
                                      "active_tx_3", "active_tx_8", "tps", "tx_count", "tx_error",
                                      "tx_time_sum", "tx_tolerated", "tx_satisfied"}));
  EXPECT_EQ(Texts(p, "path"), (std::vector<std::string>{"Shop", "/blog", "A"}));
  EXPECT_EQ(Numbers(p, "@id"),
            (std::vector<int64_t>{HashStr("Shop"), HashStr("/blog"), HashStr("A")}));
  EXPECT_EQ(Numbers(p, "active_tx_count"), (std::vector<int64_t>{0, 4, 0}));
  EXPECT_EQ(Numbers(p, "active_tx_0"), (std::vector<int64_t>{0, 2, 0}));
  EXPECT_EQ(Numbers(p, "active_tx_3"), (std::vector<int64_t>{0, 1, 0}));
  EXPECT_EQ(Numbers(p, "active_tx_8"), (std::vector<int64_t>{0, 1, 0}));
  EXPECT_EQ(Floats(p, "tps"), (std::vector<float>{1.0f, 0.5f, 0.5f}));
  EXPECT_EQ(Numbers(p, "tx_count"), (std::vector<int64_t>{2, 1, 1}));
  EXPECT_EQ(Numbers(p, "tx_error"), (std::vector<int64_t>{1, 0, 0}));
  EXPECT_EQ(Numbers(p, "tx_time_sum"), (std::vector<int64_t>{5010, 30, 7}));
  EXPECT_EQ(Numbers(p, "tx_satisfied"), (std::vector<int64_t>{1, 1, 1}));
  EXPECT_EQ(Numbers(p, "tx_tolerated"), (std::vector<int64_t>{0, 0, 0}));
  // The tables were emptied: the next tick sends nothing.
  rig.Tick(2000);
  EXPECT_TRUE(rig.Sent().empty());
}

// Without a path set: appCtxTable's names in arrival order, then active-only names.
TEST(AppCtxTest, WithoutPathSetNamesFollowArrival) {
  Rig rig("");
  rig.End("/b");
  rig.End("/a");
  rig.collector.ActiveTx("/c", 1);
  rig.collector.ActiveTx("/a", 1);
  rig.Tick(1500);
  auto sent = rig.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Texts(*sent[0], "path"), (std::vector<std::string>{"/b", "/a", "/c"}));
  // A path set that names none of the contexts sends nothing and keeps the tables.
  rig.End("/d");
  rig.cfg.Set("noctil.app_context_path_set", "/zzz");
  rig.Tick(1500);
  EXPECT_TRUE(rig.Sent().empty());
  rig.cfg.Set("noctil.app_context_path_set", "");
  rig.Tick(1500);
  ASSERT_EQ(rig.Sent().size(), 1u);
}

// Apdex classes with apdex_time 1000; an error counts in Cnt and Err only.
TEST(AppCtxTest, ApdexClassesAndErrors) {
  struct Case {
    int32_t elapsed;
    int64_t error;
    int64_t err, satisfied, tolerated;
  };
  const std::vector<Case> cases = {
      {1000, 0, 0, 1, 0}, {1001, 0, 0, 0, 1}, {4000, 0, 0, 0, 1},
      {4001, 0, 0, 0, 0}, {5, 7, 1, 0, 0},    {-3, 0, 0, 1, 0},
  };
  for (const auto& [apdex, scale] :
       std::vector<std::pair<const char*, int32_t>>{{"1000", 1}, {"0", 1200}}) {
    Rig rig(std::string("noctil.apdex_time=") + apdex + "\n");
    for (const Case& tc : cases) {
      SCOPED_TRACE(std::to_string(tc.elapsed) + " apdex " + apdex);
      const int32_t elapsed =
          scale == 1 ? tc.elapsed : tc.elapsed / 1000 * 1200 + tc.elapsed % 1000;
      rig.End("/x", elapsed, tc.error);
      rig.Tick(2000);
      auto sent = rig.Sent();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(Numbers(*sent[0], "tx_count"), (std::vector<int64_t>{1}));
      EXPECT_EQ(Numbers(*sent[0], "tx_error"), (std::vector<int64_t>{tc.err}));
      EXPECT_EQ(Numbers(*sent[0], "tx_satisfied"), (std::vector<int64_t>{tc.satisfied}));
      EXPECT_EQ(Numbers(*sent[0], "tx_tolerated"), (std::vector<int64_t>{tc.tolerated}));
    }
  }
}

// Two calls 0.5 s apart: the second only moves lastTime; the next call's rate is over the time
// since the second.
TEST(AppCtxTest, RateOverTheTimeSinceTheLastCall) {
  Rig rig("");
  rig.End("/a");
  rig.Tick(2000);
  ASSERT_EQ(rig.Sent().size(), 1u);
  for (int i = 0; i < 3; ++i) rig.End("/a");
  rig.Tick(500);
  EXPECT_TRUE(rig.Sent().empty());
  rig.Tick(1500);
  auto sent = rig.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Floats(*sent[0], "tps"), (std::vector<float>{2.0f}));
  // Exactly one second sends nothing either; a clock that went back neither.
  rig.End("/a");
  rig.Tick(1000);
  rig.Tick(-5000);
  EXPECT_TRUE(rig.Sent().empty());
}

// Switching the collector off keeps its parser; the tables keep what they hold until a send.
TEST(AppCtxTest, SwitchingOffKeepsTheParserAndTheCounts) {
  Rig rig("noctil.app_context_parser=prefix\nnoctil.app_context_path_set=B@/api\n");
  std::shared_ptr<IAppCtx> before = rig.collector.Parser();
  rig.End("B");
  rig.cfg.Write("noctil.app_context_enabled=false\nnoctil.app_context_parser=match\n");
  rig.collector.Run();
  EXPECT_EQ(rig.collector.Parser(), before);
  EXPECT_EQ(rig.collector.Parser()->Name(), "prefix");
  rig.Tick(2000);
  auto sent = rig.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->GetTag("parser"), "prefix");
}

// Context names are client input: at most 5000 per table between two sends, the rest logged once.
TEST(AppCtxTest, TableHoldsAtMostFiveThousandNamesPerTick) {
  Rig rig("");
  for (int i = 0; i < 5000; ++i) rig.End("/c" + std::to_string(i));
  rig.End("/c0");      // a known name still counts
  rig.End("/late-1");  // not counted
  rig.End("/late-2");
  for (int i = 0; i < 5001; ++i) rig.collector.ActiveTx("/a" + std::to_string(i), 0);
  int full_lines = 0;
  for (const std::string& line : rig.cfg.log().Lines()) {
    full_lines += line.find("NC221-03") != std::string::npos;
  }
  EXPECT_EQ(full_lines, 1);
  rig.Tick(2000);
  auto sent = rig.Sent();
  ASSERT_EQ(sent.size(), 1u);
  const std::vector<std::string> paths = Texts(*sent[0], "path");
  EXPECT_EQ(paths.size(), 5000u + 5000u);
  EXPECT_EQ(Numbers(*sent[0], "tx_count").front(), 2);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/late-1"), 0);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/a5000"), 0);
  // A new interval counts new names again.
  rig.End("/late-1");
  rig.Tick(2000);
  sent = rig.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Texts(*sent[0], "path"), (std::vector<std::string>{"/late-1"}));
}

// A failing send is logged under NC221-01 and the lock is free afterwards.
TEST(AppCtxTest, FailingProcessIsLoggedAndReleasesTheLock) {
  Rig rig("");
  struct ThrowingSink final : data::PackSink {
    bool Put(int, uint8_t, tessel::pack::PackPtr, bool) override {
      throw std::runtime_error("link gone");
    }
  } throwing;
  rig.sender.SetSink(throwing);
  rig.End("/a");
  rig.Tick(2000);
  int lines = 0;
  for (const std::string& line : rig.cfg.log().Lines()) {
    lines += line.find("NC221-01") != std::string::npos &&
             line.find("AppCtxStatCollector.process Error") != std::string::npos;
  }
  EXPECT_EQ(lines, 1);
  rig.End("/b");  // would deadlock if the lock were still held
  rig.sender.SetSink(rig.sink);
  rig.Tick(2000);
  EXPECT_EQ(rig.Sent().size(), 1u);
}

// Plug-ins: an empty path or a missing file gives none, an existing file the default parser.
TEST(AppCtxTest, ParserLoader) {
  config::testing::ScopedConfig cfg("");
  AppCtxParserLoader loader;
  EXPECT_EQ(loader.Load("", "X"), nullptr);
  EXPECT_EQ(loader.Load(cfg.home() + "/missing.so", "X"), nullptr);
  const std::string file = cfg.home() + "/ctx.so";
  std::ofstream(file) << "x";
  std::shared_ptr<IAppCtx> p = loader.Load(file, "MyCtx");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Name(), "default");
  int lines = 0;
  for (const std::string& line : cfg.log().Lines()) {
    lines += line.find("NC221-02") != std::string::npos &&
             line.find("IAppCtx load fail:") != std::string::npos &&
             line.find("MyCtx") != std::string::npos &&
             line.find("plugin: not implemented") != std::string::npos;
  }
  EXPECT_EQ(lines, 1);
}

}  // namespace
}  // namespace noctild::appctx
