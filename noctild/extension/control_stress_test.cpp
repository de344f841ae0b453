// Concurrency of the control side (also run under ThreadSanitizer): requests while peers
// register, the active stacks and the loop's pass against tracing, the pool timer against reports.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "noctild/agent/active/active_stack.h"
#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/data/data_testing.h"
#include "noctild/agent/trace/conn_pool.h"
#include "noctild/agent/trace/trace_testing.h"
#include "noctild/extension/intake_testing.h"
#include "noctild/extension/requests.h"
#include "noctild/extension/unix_session.h"

namespace noctild::extension {
namespace {

// One thread adds peers to both sessions while three others keep sending through them. The peer
// lists are thus read and grown at the same time, and the exact sizes at the end show that no
// addition was lost.
TEST(ControlStressTest, RequestsWhilePeersRegister) {
  config::testing::ScopedConfig cfg("noctil.net_udp_port=" + std::to_string(testing::FreePort()) +
                                    "\n");
  UdpSession session(testing::FastOpener());
  ASSERT_TRUE(session.open());
  UnixSessionOptions o;
  o.path = config::GetNoctilHome() + "/stress.sock";
  UnixSession local(o);
  ASSERT_TRUE(local.open());
  std::vector<std::unique_ptr<testing::LoopbackSocket>> peers;
  // The sockets stay open until the test ends, so the 40 addresses are distinct and none is
  // reused.
  for (int i = 0; i < 40; ++i) peers.push_back(std::make_unique<testing::LoopbackSocket>());
  std::atomic<bool> done{false};
  std::thread registrar([&] {
    for (const auto& p : peers) session.clients().Add(p->Address());
    for (int i = 0; i < 200; ++i) {
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      const std::string path = "/nonexistent/peer-" + std::to_string(i);
      path.copy(a.sun_path, path.size());
      // The length covers the path and its terminating zero. copy() writes no terminator; the zero
      // comes from the value-initialized address.
      local.AddPeer(a, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1));
    }
    done = true;
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&] {
      while (!done) {
        SendUdpSession(session, 40, 0);
        SendUnixSession(local, 41, 0);
        // The list is read while it grows, so only its upper bound can be checked here.
        EXPECT_LE(local.Peers()->size(), 200u);
      }
    });
  }
  // The registrar sets `done` as its last step, so joining it first guarantees that the senders'
  // loops end.
  registrar.join();
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(session.clients().Size(), 40u);
  EXPECT_EQ(local.Peers()->size(), 200u);
}

TEST(ControlStressTest, ActiveStacksAgainstTracing) {
  trace::testing::TraceHarness h("noctil.active_stack_enabled=true\n");
  data::testing::RecordingPackSink sink;
  data::testing::ScopedProcessSink scope(sink);
  active::ActiveStacks stacks(*h.manager);
  std::atomic<bool> done{false};
  std::thread tracing([&] {
    for (int64_t txid = 1; txid <= 300; ++txid) {
      h.Put(trace::testing::TraceHarness::Start(txid, "shop", "/cart"));
      // Ends each transaction two steps after its start, so 299 and 300 are never ended. They are
      // why the manager is not empty at the end.
      if (txid > 2) h.Put(trace::testing::TraceHarness::End(txid - 2));
      (void)h.TakeEnded();
    }
    done = true;
  });
  std::thread answers([&] {
    for (int64_t i = 0; !done; ++i) {
      // The ids run through 1 to 300 regardless of the tracing thread's progress, so requests meet
      // transactions that are live, already ended or not yet started.
      stacks.SendActiveStack(i % 300 + 1, "a.php:1\nb.php:2");
      (void)stacks.GetCurrentStackDetail(i % 300 + 1, "a\nb");
    }
  });
  std::atomic<int64_t> asked{0};
  std::thread loop([&] {
    while (!done) {
      stacks.AskForStacks([&](int32_t, int64_t, std::span<const int64_t>) { ++asked; });
      (void)stacks.GetActiveTxList();
    }
  });
  tracing.join();
  answers.join();
  loop.join();
  EXPECT_GT(h.manager->Size(), 0);
}

TEST(ControlStressTest, PoolTimerAgainstReports) {
  config::testing::ScopedConfig cfg;
  data::testing::RecordingPackSink sink;
  data::testing::ScopedProcessSink scope(sink);
  trace::LastCountsConnPoolMeter meter;
  // The meter and the text sink are declared before the reports that refer to them, so they are
  // destroyed after them.
  trace::RecordingHashTextSink texts;
  trace::ConnPoolReports reports(meter, texts, logutil::SystemClock());
  reports.Start();
  std::vector<std::thread> reporters;
  for (int t = 0; t < 3; ++t) {
    reporters.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        reports.AddDBConnPool(t, "pool-" + std::to_string(i % 7), 1, 1);
        // Runs the pass from the reporting threads too, 20 times in each, so it competes with the
        // started timer as well as with new reports.
        if (i % 100 == 0) reports.RunDue();
      }
    });
  }
  for (std::thread& t : reporters) t.join();
  reports.Stop();
  // 3 threads times 2000 reports: one pack for each report, with none added by the passes.
  EXPECT_EQ(sink.Size(), 6000u);
}

}  // namespace
}  // namespace noctild::extension
