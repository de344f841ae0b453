/*
 * Drives one realtime-users task over a real users meter and a fake host, once for each of four
 * configurations. Each case adds one user, runs a period and checks both the logged code and
 * whether the host received a pack. Where a pack is due, the test compares its time and its sketch
 * bytes, then lets the user expire and expects a second pack.
 */
#include "noctild/agent/counter/task_realtime_user.h"

#include <atomic>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/counter/counter_testing.h"

namespace noctild::counter {
namespace {

using config::testing::ScopedConfig;
using testing::FakeCounterHost;

constexpr int64_t kSlot = 1767776100000;

TEST(TaskRealtimeUserTest, SendsThePeriodsSketch) {
  struct Case {
    std::string conf;
    int16_t app_type;
    bool sent;
    const char* code;  // logged with _counter_log_enabled
  };
  // App type 20 sets no switch of its own and still ends with the code of a disabled
  // realtime_user_enabled.
  const Case cases[] = {
      {"", 4, true, "NC361-03"},
      {"noctil.realtime_user_enabled=false\n", 4, false, "NC361-02"},
      {"noctil._counter_enabled_user=false\n", 4, false, "NC361-01"},
      {"", 20, false, "NC361-02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf + std::to_string(c.app_type));
    // The PHP agent's keys carry "noctil."; those of the other types none.
    const std::string prefix = c.app_type == 4 ? "noctil." : "";
    ScopedConfig cfg(prefix + "_log_interval=0\n" + prefix + "_counter_log_enabled=true\n" + c.conf,
                     c.app_type);
    std::atomic<int64_t> now{kSlot};
    meter::MeterUsers users([&] { return now.load(); });
    FakeCounterHost host;
    std::shared_ptr<TaskRealtimeUser> task = NewTaskRealtimeUser(users, host);
    users.AddMeterUsers(1);
    auto pack = tessel::pack::NewCounterPack1();
    pack->header.Time = kSlot;
    task->process(*pack);
    EXPECT_TRUE(cfg.log().Has(c.code)) << ::testing::PrintToString(cfg.log().Lines());
    const auto sent = host.RealtimeUsers();
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
    if (!c.sent) continue;
    EXPECT_EQ(sent[0]->header.Time, kSlot);
    // Offering the same id to a fresh sketch gives the expected bytes without fixing them in the
    // test.
    tessel::hll::HyperLogLog want = tessel::hll::NewHyperLogLogDefault();
    want.OfferLong(1);
    EXPECT_EQ(sent[0]->Logbits, want.GetBytes());
    // An idle period still sends the empty sketch.
    now += 300001;
    // The clock stands 300001 ms past the moment id 1 was added, which is enough for the meter to
    // forget it.
    task->process(*pack);
    ASSERT_EQ(host.RealtimeUsers().size(), 2u);
    EXPECT_EQ(host.RealtimeUsers()[1]->Logbits, tessel::hll::NewHyperLogLogDefault().GetBytes());
  }
}

}  // namespace
}  // namespace noctild::counter
