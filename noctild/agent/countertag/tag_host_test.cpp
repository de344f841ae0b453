// The running agent's tag host over the process's meters: what tracing counted reaches the
// "tx_status" and "tx_gw" packs once, and the next period starts empty.
#include "noctild/agent/countertag/tag_host.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/counter/meter/call_meters.h"
#include "noctild/agent/countertag/tag_tasks.h"
#include "noctild/agent/data/data_testing.h"
#include "noctild/agent/trace/trace_services.h"
#include "tessel/lang/pack/tag_count_pack.h"

namespace noctild::countertag {
namespace {

using Fields = std::vector<std::pair<std::string, int64_t>>;

// A new pack is made per call because process() takes ownership of the one it is given.
std::unique_ptr<tessel::pack::TagCountPack> Given() {
  auto p = tessel::pack::NewTagCountPack();
  p->header.Time = 1700000100000;
  return p;
}

// The pack's fields in order, as numbers.
Fields Of(const tessel::pack::TagCountPack& p) {
  // A vector rather than a map, so the comparison below also checks the order in which the task
  // put its fields.
  Fields out;
  for (auto e = p.Data->Keys(); e.HasMoreElements();) {
    const std::string key = e.NextString();
    out.emplace_back(key, p.Data->GetLong(key));
  }
  return out;
}

TEST(ProcessTagHostTest, TracingsStatusesAndTheGatewayMeterAreTakenOnceThenEmpty) {
  config::testing::ScopedConfig cfg("noctil.tx_gw_meter_enabled=true\n");
  data::testing::RecordingPackSink sink;
  data::testing::ScopedProcessSink scope(sink);
  // The meters belong to the whole process, so counts left by earlier tests would otherwise add to
  // the first period.
  meter::GetMeterStatus().Clear();
  meter::GetMeterGateway().Clear();
  trace::ProcessTxMeters tracing;
  // The two 200s sum to 30 + 20 = 50. The 302 belongs to none of the 2xx, 4xx and 5xx totals and
  // shows up only under its own code.
  for (auto [status, elapsed] : {std::pair{200, 30}, {404, 5}, {200, 20}, {503, 900}, {302, 7}}) {
    tracing.AddStatus(status, elapsed);
  }
  meter::GetMeterGateway().Add(9, 100, 60, 40, 1);

  TagTaskTxStatus status(ProcessTagHost());
  TagTaskTxGateway gateway(ProcessTagHost());
  // Nothing is counted between the two rounds, so the second shows whether the first really
  // emptied the meters.
  for (int period = 0; period < 2; ++period) {
    status.process(Given());
    gateway.process(Given());
  }
  std::vector<std::shared_ptr<tessel::pack::TagCountPack>> sent;
  // Packs of other types in the sink are passed over; two tasks over two periods leave four.
  for (data::testing::QueuedPack& q : sink.Take()) {
    if (auto p = std::dynamic_pointer_cast<tessel::pack::TagCountPack>(q.pack)) sent.push_back(p);
  }
  ASSERT_EQ(sent.size(), 4u);

  // An idle period still sends its totals as zeros, but has no field per status code.
  const Fields idle_status = {{"200_total_count", 0}, {"200_total_time", 0},
                              {"400_total_count", 0}, {"400_total_time", 0},
                              {"500_total_count", 0}, {"500_total_time", 0}};
  const Fields idle_gateway = {
      {"count", 0}, {"error_count", 0}, {"total_time", 0}, {"gw_time", 0}, {"api_time", 0}};
  struct Want {
    const char* category;
    Fields fields;
  };
  const std::vector<Want> want = {
      {"tx_status",
       {{"200_total_count", 2},
        {"200_total_time", 50},
        {"400_total_count", 1},
        {"400_total_time", 5},
        {"500_total_count", 1},
        {"500_total_time", 900},
        {"200_count", 2},
        {"200_time", 50},
        {"404_count", 1},
        {"404_time", 5},
        {"503_count", 1},
        {"503_time", 900},
        {"302_count", 1},
        {"302_time", 7}}},
      {"tx_gw",
       {{"count", 1}, {"error_count", 1}, {"total_time", 100}, {"gw_time", 60}, {"api_time", 40}}},
      {"tx_status", idle_status},
      {"tx_gw", idle_gateway},
  };
  // The packs are compared in sending order: status then gateway for the first period, and the
  // same again for the idle one.
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i]->Category, want[i].category);
    EXPECT_EQ(Of(*sent[i]), want[i].fields);
  }
}

}  // namespace
}  // namespace noctild::countertag
