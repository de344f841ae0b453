/*
 * Runs a whole Link against a loopback port where nothing listens and checks that both ways of
 * ending it release the blocked StartNet and finish the threads before Stop is called.
 */
#include "noctild/net/link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "noctild/net/link_testing.h"
#include "tessel/lang/pack/param_pack.h"

namespace noctild::net {
namespace {

using testing::LinkFixture;
using testing::WaitUntil;

TEST(LinkTest, ShutdownEndsEveryThreadWithItsLineWhileTheServerIsDown) {
  struct Case {
    const char* name;
    bool with_key;
    bool by_config;  // the configuration's shutdown, else a stop request
  };
  for (const Case& c : {Case{"server down, shutdown key", true, true},
                        Case{"no access key, stop request", false, false}}) {
    SCOPED_TRACE(c.name);
    LinkFixture f("noctil.server.host=127.0.0.1\nnoctil.server.port=" +
                      std::to_string(testing::ClosedPort()) + "\n",
                  c.with_key);
    Link link(f.Env());
    // -1 until StartNet returns, then 1 or 0, so a call still waiting differs from one that
    // failed.
    std::atomic<int> started{-1};
    std::thread boot([&] { started = link.StartNet() ? 1 : 0; });
    // Succeeds with no session open, since a put needs only room in the queue; it also makes sure
    // the senders run.
    EXPECT_TRUE(link.Send(NET_SECURE_HIDE, std::make_unique<tessel::pack::ParamPack>(), false));
    if (c.with_key) {
      EXPECT_TRUE(WaitUntil([&] { return f.cfg.log().Has("NC173"); }));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the keeper tries quietly
      EXPECT_FALSE(f.cfg.log().Has("NC173"));
    }
    EXPECT_EQ(started, -1);  // StartNet waits for a first connection

    // Timed from just before the stop, so the limit below covers StartNet's return and the
    // threads' last lines together.
    const auto at = std::chrono::steady_clock::now();
    if (c.by_config) {
      f.cfg.Set("noctil.shutdown", "true");
    } else {
      link.RequestStop();
    }
    boot.join();
    EXPECT_EQ(started, 0);
    // Every thread ends on its own, each with its line.
    EXPECT_TRUE(WaitUntil([&] {
      // Checked before Stop, which requests a stop itself and would hide a thread that had missed
      // the first signal.
      return f.cfg.log().Count("NC211-16") == 2 && f.cfg.log().Has("NC211-15") &&
             f.cfg.log().Has("NC211-17");
    }));
    EXPECT_LT(std::chrono::steady_clock::now() - at, std::chrono::seconds(3));
    EXPECT_TRUE(f.cfg.log().Has("NC211-17-03"));
    EXPECT_EQ(link.GetTcpQueue().Size(), 0);  // the senders cleared the queues
    // The queue is empty here, so the refusal comes from the stopped link and not from a full
    // level.
    EXPECT_FALSE(link.Send(NET_SECURE_HIDE, std::make_unique<tessel::pack::ParamPack>(), false));
    link.Stop();
  }
}

}  // namespace
}  // namespace noctild::net
