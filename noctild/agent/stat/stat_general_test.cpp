/*
 * Checks the general statistics tables from counted transaction to finished pack. Each test builds
 * a fixture with its own configuration, counts a few transactions, sends the tables by hand for a
 * fixed window time and reads the packs back from a recording sink or the batcher's queue. The
 * cases cover eviction and refusal of keys, column layout and pack types, the choice between
 * batcher and Send, a failing send, the trace-spec column and the handling of negative values.
 */
#include "noctild/agent/stat/stat_general.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/data/data_testing.h"
#include "noctild/agent/data/zip_pack_thread.h"
#include "noctild/util/logutil/log_testing.h"
#include "tessel/lang/pack/stat_general_pack.h"
#include "tessel/util/hash/hash.h"
#include "tessel/util/list/any_list.h"

namespace noctild::stat {
namespace {

namespace pk = tessel::pack;
namespace ls = tessel::list;

constexpr int64_t kWindow = 1767776160000;  // a whole minute

// The seven tables over a recording sink, a batcher without a thread and recorded texts; the cap
// of the 700 rule is 3.
struct GeneralFixture {
  // The default configuration turns stat_zip_enabled off so that packs of the windowed tables also
  // reach the sink that Sent reads, not the batcher's queue.
  explicit GeneralFixture(std::string_view conf = "noctil.stat_zip_enabled=false\n",
                          int64_t cap = 3)
      : cfg(conf),
        sender(sink, data::testing::FixedIdentity(5, 6, "o"), clock),
        zip(data::ZipPackEnv{&sender, &clock, nullptr, false}),
        tables(StatEnv{&sender, &texts, &clock,
                       [this]() -> data::ZipBatcher& {
                         // The flag is read when a table asks for the batcher, so a test can set
                         // it after the fixture is built.
                         if (zip_fails) throw std::runtime_error("no batcher");
                         return zip;
                       }},
               cap) {}

  // Taking the packs empties the sink, so each call sees only what was sent since the one before.
  // Packs of other types are dropped.
  std::vector<std::shared_ptr<pk::StatGeneralPack>> Sent() {
    std::vector<std::shared_ptr<pk::StatGeneralPack>> out;
    for (const data::testing::QueuedPack& q : sink.Take()) {
      if (auto p = std::dynamic_pointer_cast<pk::StatGeneralPack>(q.pack)) out.push_back(p);
    }
    return out;
  }
  // The one pack sent since the last look (null when none or several).
  std::shared_ptr<pk::StatGeneralPack> One() {
    auto sent = Sent();
    return sent.size() == 1 ? sent[0] : nullptr;
  }

  // Members are built in this order. The configuration must come first because the evicting tables
  // read their limit when created, and the tables come last because their environment points at
  // the sender, texts and clock.
  config::testing::ScopedConfig cfg;
  logutil::testing::FakeClock clock;
  data::testing::RecordingPackSink sink;
  data::Sender sender;
  data::ZipPackThread zip;
  trace::RecordingHashTextSink texts;
  bool zip_fails = false;
  OwnedGeneralTables tables;
};

// GetLong widens 32-bit columns, so columns of both widths compare against the same vector type.
std::vector<int64_t> Column(pk::StatGeneralPack& p, const std::string& name) {
  ls::AnyListPtr list = p.Get(name);
  std::vector<int64_t> out;
  for (int64_t i = 0; i < list->Size(); ++i) out.push_back(list->GetLong(i));
  return out;
}

void CountIpUrl(StatRemoteIPURL& t, int32_t ip, int32_t service) {
  t.GetService(ip, service, [](TimeCount* r) {
    // Null means the configured limit refused the key; the transaction is then not counted.
    if (r != nullptr) CountTransaction(*r, false, 10);
  });
}

// Until its first non-empty send a table of the 700 rule evicts its oldest record at the cap;
// after it the configured limit alone applies and refuses new keys.
TEST(GeneralStatTest, CapUntilTheFirstSendThenTheLimit) {
  // The limit of 5 lies above the fixture's cap of 3, so the sizes below show which of the two
  // bounds was at work.
  GeneralFixture f(
      "noctil.stat_zip_enabled=false\nnoctil.stat_ipurl_max_count=5\n"
      "noctil.stat_txstatus_max_count=5\n");
  StatRemoteIPURL& ip = f.tables.ip_url;
  StatTranxStatus& status = f.tables.status;
  ip.Send(kWindow);
  status.Send(kWindow);
  EXPECT_TRUE(f.Sent().empty()) << "an empty table sends nothing and keeps its cap";
  // With the cap of 3 the fourth key evicts the first, which leaves 2, 3 and 4.
  for (int32_t i = 1; i <= 4; ++i) {
    CountIpUrl(ip, i, 100);
    status.Add(200 + i, 100, 5, 0);
  }
  EXPECT_EQ(ip.Size(), 3);
  EXPECT_EQ(status.Size(), 3);
  ip.Send(kWindow);
  status.Send(kWindow);
  auto sent = f.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Column(*sent[0], "ip"), (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(Column(*sent[1], "status"), (std::vector<int64_t>{202, 203, 204}));
  // The non-empty send removed the cap. Keys 1 to 5 fill the table to its limit, then 6 and 7 are
  // refused, so this time the oldest keys stay and the newest are missing.
  for (int32_t i = 1; i <= 7; ++i) {
    CountIpUrl(ip, i, 100);
    status.Add(200 + i, 100, 5, 0);
  }
  EXPECT_EQ(ip.Size(), 5) << "past the cap up to the limit, then refused";
  EXPECT_EQ(status.Size(), 5);
  ip.Send(kWindow);
  sent = f.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Column(*sent[0], "ip"), (std::vector<int64_t>{1, 2, 3, 4, 5}));
}

TEST(GeneralStatTest, EvictingTablesDropTheOldestAtTheirLimit) {
  GeneralFixture f("noctil.stat_domain_max_count=2\n");
  PairStat& dom = *f.tables.domain;
  // Hosts 11 and 12 fill the table and 13 evicts 11. The second 12 finds its record, raises the
  // count to 2 and keeps its place ahead of 13.
  for (int32_t host : {11, 12, 13, 12}) {
    dom.GetService(host, 100, [](TimeCount* r) { CountTransaction(*r, false, 1); });
  }
  dom.Send(kWindow);
  auto p = f.One();
  ASSERT_TRUE(p);
  EXPECT_EQ(Column(*p, "domain"), (std::vector<int64_t>{12, 13}));
  EXPECT_EQ(Column(*p, "count"), (std::vector<int64_t>{2, 1}));
}

// Every table's Id, its columns in order with their kinds, and the pack's type with and without
// one-minute windows.
TEST(GeneralStatTest, PacksColumnsAndTypes) {
  const int32_t I = ls::ANYLIST_INT, L = ls::ANYLIST_LONG;
  struct Expect {
    const char* id;
    std::vector<std::pair<std::string, int32_t>> columns;
    bool windowed;  // 2321 with stat_1m_enabled
  };
  // The entries stand in the order of the Send calls below, because sent[i] is compared with
  // expected[i].
  const std::vector<Expect> expected = {
      {"ip-url", {{"ip", I}, {"url", I}, {"count", I}, {"error", I}, {"time", L}}, true},
      {"dom", {{"domain", I}, {"url", I}, {"count", I}, {"error", I}, {"time", L}}, false},
      {"login", {{"login", I}, {"url", I}, {"count", I}, {"error", I}, {"time", L}}, false},
      {"referer", {{"referer", I}, {"url", I}, {"count", I}, {"error", I}, {"time", L}}, false},
      {"mt",
       {{"caller_pcode", L},
        {"caller_okind", L},
        {"caller_spec", I},
        {"caller_url", I},
        {"spec", I},
        {"url", I},
        {"count", I},
        {"error", I},
        {"time", L}},
       false},
      {"url-status", {{"url", I}, {"status", I}, {"count", I}, {"error", I}, {"time", L}}, true},
      {"gw",
       {{"url", I},
        {"status", I},
        {"count", I},
        {"error", I},
        {"time", L},
        {"gw_time_sum", L},
        {"api_time_sum", L}},
       true},
  };
  for (bool one_minute : {false, true}) {
    SCOPED_TRACE(one_minute ? "stat_1m_enabled" : "five-minute windows");
    GeneralFixture f(one_minute ? "noctil.stat_zip_enabled=false\nnoctil.stat_1m_enabled=true\n"
                                : "noctil.stat_zip_enabled=false\n");
    GeneralTables t = f.tables.View();
    // Every table gets one failed transaction of 7 ms, so the same count, error and time checks
    // serve all seven. Null needs no test here, as a single key stays under the bounds.
    const auto count = [](TimeCount* r) { CountTransaction(*r, true, 7); };
    t.ip_url->GetService(1, 2, count);
    t.domain->GetService(1, 2, count);
    t.login->GetService(1, 2, count);
    t.referer->GetService(1, 2, count);
    t.mt->GetService(MtraceKEY(1, 2, 3, 4, 5), count);
    t.status->Add(200, 2, 7, 1);
    // Gateway takes the URL before the status, the reverse of the status table's Add in the line
    // above.
    t.gateway->Add(2, 200, 7, 3, 4, 1);
    t.ip_url->Send(kWindow);
    t.domain->Send(kWindow);
    t.login->Send(kWindow);
    t.referer->Send(kWindow);
    t.mt->Send(kWindow);
    t.status->Send(kWindow);
    t.gateway->Send(kWindow);
    auto sent = f.Sent();
    ASSERT_EQ(sent.size(), expected.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      pk::StatGeneralPack& p = *sent[i];
      SCOPED_TRACE(expected[i].id);
      EXPECT_EQ(p.Id, expected[i].id);
      EXPECT_EQ(p.GetTime(), kWindow);
      // Type 2321 needs both the setting and a windowed table. DataStartTime is then
      // 1767776100000, one minute before the pack's time; otherwise it stays 0.
      const bool v1 = one_minute && expected[i].windowed;
      EXPECT_EQ(p.GetPackType(), v1 ? pk::PACK_STAT_GENERAL_1 : pk::PACK_STAT_GENERAL);
      EXPECT_EQ(p.DataStartTime, v1 ? kWindow - 60000 : 0);
      std::vector<std::pair<std::string, int32_t>> columns;
      // The names and kinds are collected in table order and compared as a vector, so a swapped
      // pair of columns fails as well as a missing one.
      for (auto e = p.GetDataTable().Entries(); e.HasMoreElements();) {
        auto entry = e.NextElement();
        columns.emplace_back(entry.GetKey(), entry.GetValue()->GetType());
      }
      EXPECT_EQ(columns, expected[i].columns);
      EXPECT_EQ(Column(p, "count"), (std::vector<int64_t>{1}));
      EXPECT_EQ(Column(p, "error"), (std::vector<int64_t>{1}));
      EXPECT_EQ(Column(p, "time"), (std::vector<int64_t>{7}));
    }
    EXPECT_EQ(Column(*sent[4], "caller_pcode"), (std::vector<int64_t>{1}));
    // The "url" column carries the key's last field, this transaction's service 5; the caller's
    // URL, 4, has its own column.
    EXPECT_EQ(Column(*sent[4], "url"), (std::vector<int64_t>{5}));
    EXPECT_EQ(Column(*sent[6], "gw_time_sum"), (std::vector<int64_t>{3}));
  }
}

TEST(GeneralStatTest, WindowedTablesGoToTheBatcherWithStatZip) {
  GeneralFixture f("");  // stat_zip_enabled by default
  f.tables.status.Add(200, 2, 7, 0);
  f.tables.domain->GetService(1, 2, [](TimeCount* r) { CountTransaction(*r, false, 1); });
  f.tables.status.Send(kWindow);
  f.tables.domain->Send(kWindow);
  // The batcher has no thread here, so the pack stays in its queue and the sink receives only the
  // one from "dom".
  EXPECT_EQ(f.zip.QueueSize(), 1) << "url-status is batched";
  auto sent = f.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->Id, "dom") << "dom always goes with Send";
}

// A table whose send fails logs under its own code and loses only its records.
TEST(GeneralStatTest, SendFailureIsLoggedUnderTheTablesCode) {
  GeneralFixture f("");
  f.zip_fails = true;
  f.tables.status.Add(200, 2, 7, 0);
  // The batcher getter throws inside this call, and the exception must not reach the caller.
  f.tables.status.Send(kWindow);
  EXPECT_EQ(f.cfg.log().Count("NC545"), 1u);
  EXPECT_TRUE(f.cfg.log().Contains(" Recover")) << "the guard's text";
  // The rows had already left the table when the hand-over failed, so they are not kept for the
  // next window.
  EXPECT_EQ(f.tables.status.Size(), 0);
}

TEST(GeneralStatTest, OwnSpecColumnAndItsAnnouncement) {
  struct Case {
    const char* conf;
    int32_t spec;
    size_t announced;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"noctil.mtrace_spec=shop-v2\n", tessel::hash::HashStr("shop-v2"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    GeneralFixture f(c.conf);
    // Two services under the same caller make two rows. The spec hash is repeated in each row,
    // while its text is expected just once for the whole pack.
    for (int32_t url : {5, 6}) {
      f.tables.mt.GetService(MtraceKEY(1, 2, 3, 4, url),
                             [](TimeCount* r) { CountTransaction(*r, false, 1); });
    }
    f.tables.mt.Send(kWindow);
    auto p = f.One();
    ASSERT_TRUE(p);
    EXPECT_EQ(Column(*p, "spec"), (std::vector<int64_t>{c.spec, c.spec}));
    size_t announced = 0;
    for (const trace::HashText& t : f.texts.Records()) {
      if (t.kind == kTextMtraceSpec && t.hash == c.spec && t.text == "shop-v2") ++announced;
    }
    EXPECT_EQ(announced, c.announced);
  }
}

TEST(GeneralStatTest, GatewayAndStatusRecords) {
  GeneralFixture f;
  f.tables.gateway.Add(9, 502, 10, 4, 5, -1);  // a negative error is no error here
  f.tables.gateway.Add(9, 502, 20, 4, 5, 1);
  // The low 32 bits of this value are zero, so narrowing it to 32 bits before the comparison with
  // 0 would lose the error.
  f.tables.status.Add(500, 9, 10, int64_t{-5} << 32);  // negative error values count
  // The key is status << 32 | service. If -9 were sign-extended into the upper half, it would
  // overwrite the status 500, so the status column below checks that both halves survive.
  f.tables.status.Add(500, -9, 10, 0);                 // a negative service hash stays apart
  f.tables.gateway.Send(kWindow);
  f.tables.status.Send(kWindow);
  auto sent = f.Sent();
  ASSERT_EQ(sent.size(), 2u);
  // Both gateway calls share one key: only the error value 1 counts, the times add up to 10 + 20 =
  // 30 and the API times to 5 + 5 = 10.
  EXPECT_EQ(Column(*sent[0], "count"), (std::vector<int64_t>{2}));
  EXPECT_EQ(Column(*sent[0], "error"), (std::vector<int64_t>{1}));
  EXPECT_EQ(Column(*sent[0], "time"), (std::vector<int64_t>{30}));
  EXPECT_EQ(Column(*sent[0], "api_time_sum"), (std::vector<int64_t>{10}));
  EXPECT_EQ(Column(*sent[1], "url"), (std::vector<int64_t>{9, -9}));
  EXPECT_EQ(Column(*sent[1], "status"), (std::vector<int64_t>{500, 500}));
  EXPECT_EQ(Column(*sent[1], "error"), (std::vector<int64_t>{1, 0}));
}

}  // namespace
}  // namespace noctild::stat
