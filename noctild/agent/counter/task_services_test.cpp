// The running agent's task services over the real modules: what the application-context
// collector, the extension intake's active-state channel and the active-stack loop give reaches
// the counter tasks through ProcessTaskServices().
#include "noctild/agent/counter/task_services.h"

#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "noctild/agent/active/active_stack.h"
#include "noctild/agent/appctx/app_ctx_stat_collector.h"
#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/counter/counter_testing.h"
#include "noctild/agent/counter/task_active_stats.h"
#include "noctild/agent/counter/task_active_tran_count.h"
#include "noctild/agent/counter/task_agent_info.h"
#include "noctild/agent/data/data_testing.h"
#include "noctild/agent/trace/trace_services.h"
#include "noctild/extension/active_stats_channel.h"
#include "noctild/extension/control_handler.h"
#include "noctild/extension/intake_testing.h"
#include "noctild/extension/udp_session.h"
#include "tessel/io/data_output.h"
#include "tessel/lang/pack/tag_count_pack.h"
#include "tessel/lang/pack/udp/datagram.h"
#include "tessel/lang/pack/udp/message_format.h"
#include "tessel/lang/value/list_value.h"
#include "tessel/lang/value/scalar_value.h"
#include "tessel/util/dateutil/clock.h"
#include "tessel/util/hash/hash.h"

namespace noctild::counter {
namespace {

namespace pk = tessel::pack;
namespace vl = tessel::value;
using config::testing::ScopedConfig;
using testing::FakeCounterClock;

std::unique_ptr<pk::CounterPack1> Period(Task& task, int64_t time = 1700000100000) {
  auto pack = pk::NewCounterPack1();
  pack->header.Time = time;
  task.process(*pack);
  return pack;
}

// Moves the server clock ahead of the local one for the scope (the offset is 0 again after).
class ServerAhead {
 public:
  void Set(int64_t ms) { tessel::dateutil::SetServerTime(tessel::dateutil::SystemNow() + ms, 1.0); }
  ~ServerAhead() { tessel::dateutil::SetServerTime(tessel::dateutil::SystemNow(), 1.0); }
};

std::vector<std::shared_ptr<pk::TagCountPack>> TagPacks(data::testing::RecordingPackSink& sink) {
  std::vector<std::shared_ptr<pk::TagCountPack>> out;
  for (data::testing::QueuedPack& q : sink.Take()) {
    if (auto p = std::dynamic_pointer_cast<pk::TagCountPack>(q.pack)) out.push_back(p);
  }
  return out;
}

template <class V, class Out>
std::vector<Out> Column(const pk::TagCountPack& p, const std::string& name) {
  std::vector<Out> out;
  auto list = std::dynamic_pointer_cast<vl::ListValue>(p.Data->Get(name));
  if (list == nullptr) return out;
  for (const vl::ValuePtr& v : list->table) out.push_back(std::static_pointer_cast<V>(v)->Val);
  return out;
}

// A transaction that tracing ended is counted under its context, and the next counter tick after
// more than a second sends it with the pack's time; the tick after that has nothing to send.
TEST(ProcessTaskServicesTest, AnEndedTransactionsContextLeavesWithTheCounterTick) {
  ScopedConfig cfg("noctil.app_context_enabled=true\n");
  data::testing::RecordingPackSink sink;
  data::testing::ScopedProcessSink scope(sink);
  ServerAhead ahead;
  appctx::GetIntanceAppCtxStatCollector().Clear();
  TaskAppCtxStat task(ProcessTaskServices());
  Period(task);  // the collector's interval starts now
  sink.Take();

  trace::ProcessAppContext tracing;
  const std::string path = "/shop/cart/1";
  const std::string name =
      tracing.GetContextPath(static_cast<int32_t>(tessel::hash::HashStr(path)), path);
  ASSERT_EQ(name, "/shop");
  tessel::service::TxRecord record;
  record.Elapsed = 250;
  tracing.EndTx(name, record);

  ahead.Set(2000);
  Period(task, 1700000105000);
  const auto sent = TagPacks(sink);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->Category, "app_context_stat");
  EXPECT_EQ(sent[0]->header.Time, 1700000105000);
  EXPECT_EQ((Column<vl::TextValue, std::string>(*sent[0], "path")),
            std::vector<std::string>{"/shop"});
  EXPECT_EQ((Column<vl::DecimalValue, int64_t>(*sent[0], "tx_count")), std::vector<int64_t>{1});
  EXPECT_EQ((Column<vl::DecimalValue, int64_t>(*sent[0], "tx_time_sum")),
            std::vector<int64_t>{250});

  ahead.Set(4000);
  Period(task, 1700000110000);
  EXPECT_TRUE(TagPacks(sink).empty()) << "the send emptied the tables";
}

tessel::udp::UdpData ActiveStatsMessage(const std::vector<uint8_t>& body) {
  tessel::udp::UdpData m;
  m.Type = tessel::udp::ACTIVE_STATS;
  m.Ver = 10110;
  m.Len = static_cast<int32_t>(body.size());
  m.Data = body;
  return m;
}

std::vector<uint8_t> Text(const std::string& text) {
  tessel::io::DataOutputX out;
  out.WriteTextShortLength(text);
  return out.Release();
}

// The query leaves for the extension peers of the process's UDP session; their answers, taken by
// the intake's handler, come out of TakeActiveStats into the next period's ActiveStat.
TEST(ProcessTaskServicesTest, ActiveStatsQueryAndAnswersGoThroughTheIntake) {
  ScopedConfig cfg("noctil._log_interval=0\nnoctil.net_udp_port=0\n");
  extension::UdpSession& session = extension::GetUdpSession();
  ASSERT_TRUE(session.open());
  extension::testing::LoopbackSocket peer;
  session.clients().Add(peer.Address());
  extension::ActiveStatsChannel& channel = extension::GetActiveStatsChan();
  while (channel.TryTake()) {
  }

  TaskServices& services = ProcessTaskServices();
  FakeCounterClock clock(1700000000000);
  TaskActiveStatsForPython task(services, clock);  // driven without its threads
  Period(task);
  clock.Advance(4000);
  task.QueryIfDue();
  EXPECT_EQ(peer.Recv(), "40,0,");

  const std::vector<uint8_t> a = Text("1,2,3,4,5"), b = Text("2,0,0,0,1");
  extension::DefaultControlHandler()->Handle(ActiveStatsMessage(a));
  extension::DefaultControlHandler()->Handle(ActiveStatsMessage(b));
  for (int i = 0; i < 2; ++i) {
    const std::optional<std::vector<int16_t>> counts = services.TakeActiveStats(5000, {});
    ASSERT_TRUE(counts.has_value()) << i;
    task.Receive(*counts);
  }
  EXPECT_FALSE(services.TakeActiveStats(0, {}));
  EXPECT_EQ(Period(task)->ActiveStat, (std::vector<int16_t>{3, 2, 3, 4, 6}));

  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(services.TakeActiveStats(600000, stop.get_token())) << "a stop ends the wait";
  session.Close();
}

// For other languages the census task starts the process's active-stack loop through the
// services.
TEST(ProcessTaskServicesTest, TheCensusStartsTheActiveStackLoopForOtherLanguages) {
  ScopedConfig cfg("", 2);
  FakeCounterClock clock;
  active::ActiveStacks& stacks = active::GetActiveStacks();
  ASSERT_FALSE(stacks.LoopRunning());
  TaskActiveTranCount task(ProcessTaskServices(), clock);
  EXPECT_TRUE(stacks.LoopRunning());
  stacks.Stop();
}

}  // namespace
}  // namespace noctild::counter
