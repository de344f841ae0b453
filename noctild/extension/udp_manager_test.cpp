// The intake queue in both modes and its processing cycles, driven on the test's thread or by the
// manager's own threads, against recording stand-ins.
#include "noctild/extension/udp_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "noctild/agent/config/config_testing.h"
#include "noctild/extension/bounded_channel.h"
#include "noctild/extension/intake_testing.h"
#include "noctild/extension/udp_receiver.h"
#include "tessel/lang/pack/udp/udp_pack_table.h"
#include "tessel/testutil/udp_message.h"

namespace noctild::extension {
namespace {

namespace udp = tessel::udp;
using testing::Lines;
using testing::Message;
using namespace std::chrono_literals;

// Start, step and end of one transaction in one datagram.
std::vector<uint8_t> Request(int64_t txid) {
  // The journal shows these three messages as types 1, 4 and 255, in that order, so one whole
  // request with txid 7 leaves "TxPut 1 7", "TxPut 4 7", "TxPut 255 7", while an overflow cycle
  // leaves just the last.
  return testing::Concat(
      {Message(udp::TX_START, txid), Message(udp::TX_SQL, txid), Message(udp::TX_END, txid)});
}

// Member order carries the set-up: members are built in declaration order and destroyed in
// reverse. No thread runs until a test calls Start, so tests that don't can drive single cycles
// with exact queue sizes.
struct Harness {
  explicit Harness(const std::string& conf)
      : cfg("noctil._log_interval=0\n" + conf),
        manager(dispatcher, ManagerSettings::FromConfig()) {}

  // Must stay ahead of `manager`, whose constructor argument FromConfig() reads the configuration
  // this puts in force.
  config::testing::ScopedConfig cfg;
  testing::RecordingServices rec;
  testing::Journal& journal = rec.journal;
  // Declared before `manager`, which holds a reference to it and so has to be destroyed first.
  MessageDispatcher dispatcher{rec.services()};
  UdpManager manager;
};

TEST(UdpManagerTest, SettingsBelowOneReadAsTheirDefaults) {
  struct Row {
    std::string conf;
    ManagerSettings want;
    int32_t readers;
  };
  // The second row gives each setting a different valid number (5, 6, 2, 4), so two fields read
  // from each other's key would show up. The last two rows take both sides of "below 1": zero and
  // negatives.
  const std::vector<Row> rows = {
      {"", {false, 2048, 4096, 1}, 3},
      {"noctil.queue_udp_enabled=true\nnoctil.queue_udp_size=5\n"
       "noctil.queue_udp_overflowed_size=6\nnoctil.queue_udp_process_thread_count=2\n"
       "noctil.queue_udp_read_thread_count=4\n",
       {true, 5, 6, 2},
       4},
      {"noctil.queue_udp_size=0\nnoctil.queue_udp_overflowed_size=0\n"
       "noctil.queue_udp_process_thread_count=0\nnoctil.queue_udp_read_thread_count=0\n",
       {false, 2048, 4096, 1},
       3},
      {"noctil.queue_udp_size=-1\nnoctil.queue_udp_overflowed_size=-7\n"
       "noctil.queue_udp_process_thread_count=-2\nnoctil.queue_udp_read_thread_count=-3\n",
       {false, 2048, 4096, 1},
       3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.conf);
    // Lives for one pass of the loop, so a row's settings are gone before the next row's are put
    // in force.
    config::testing::ScopedConfig cfg(row.conf);
    const ManagerSettings s = ManagerSettings::FromConfig();
    EXPECT_EQ(s.queue_mode, row.want.queue_mode);
    EXPECT_EQ(s.size, row.want.size);
    EXPECT_EQ(s.overflowed_size, row.want.overflowed_size);
    EXPECT_EQ(s.process_threads, row.want.process_threads);
    EXPECT_EQ(UdpReceiver::ReadThreadCount(), row.readers);
  }
}

// A burst into a queue of one: every datagram but the last is evicted into the overflow queue,
// whose cycles apply only the ends; the main cycle applies the last datagram whole.
TEST(UdpManagerTest, QueueModeBurstYieldsOnlyTheEndsOfEvictedDatagrams) {
  Harness h(
      "noctil.queue_udp_enabled=true\nnoctil.queue_udp_size=1\nnoctil.queue_log_enabled=true\n");
  // Traced with room for one: 1 is queued, 2 pushes 1 out, 3 pushes 2 out, 4 pushes 3 out. That
  // leaves 4 in the main queue and 1, 2, 3 in the overflow queue.
  for (int64_t txid = 1; txid <= 4; ++txid) ASSERT_TRUE(h.manager.Put(Request(txid)));
  EXPECT_EQ(h.manager.Size(), 1);
  EXPECT_EQ(h.manager.OverflowSize(), 3);
  // The sizes run 0, 1, 2 rather than 1, 2, 3: the line gives the overflow queue's size before the
  // evicted datagram is added.
  EXPECT_EQ(h.cfg.log().WithCode("NC610-03"),
            (std::vector<std::string>{"[NC610-03] Udp Queue Overflowed size=0",
                                      "[NC610-03] Udp Queue Overflowed size=1",
                                      "[NC610-03] Udp Queue Overflowed size=2"}));
  // Exactly one cycle per evicted datagram. Running these before the main cycle fixes the journal
  // order compared below, in which the ends of 1 to 3 precede all of 4.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.manager.processTxEnd());
  ASSERT_TRUE(h.manager.process());
  EXPECT_EQ(h.journal.Lines(), (Lines{"TxPut 255 1", "TxPut 255 2", "TxPut 255 3", "TxPut 1 4",
                                      "TxPut 4 4", "TxPut 255 4"}));
  // Size 1 of 1 shows that the full check of the main cycle comes before its take.
  EXPECT_EQ(h.cfg.log().WithCode("NC612-04"),
            (std::vector<std::string>{"[NC612-04]  Udp Queue Full size=1, cap=1"}));
}

// Both queues hold one datagram. Put 2 moves 1 to the overflow queue; put 3 moves 2 there, which
// pushes 1 out for good. One loss gives one NC610-02 line, and the end of 2 is what the overflow
// cycle still finds.
TEST(UdpManagerTest, FullOverflowQueueLosesItsOldest) {
  Harness h(
      "noctil.queue_udp_enabled=true\nnoctil.queue_udp_size=1\n"
      "noctil.queue_udp_overflowed_size=1\nnoctil.queue_log_enabled=true\n");
  for (int64_t txid = 1; txid <= 3; ++txid) ASSERT_TRUE(h.manager.Put(Request(txid)));
  EXPECT_EQ(h.cfg.log().WithCode("NC610-02"),
            (std::vector<std::string>{"[NC610-02] UdpQueue1 Overflowed"}));
  ASSERT_TRUE(h.manager.processTxEnd());
  EXPECT_EQ(h.cfg.log().WithCode("NC612-07"),
            (std::vector<std::string>{"[NC612-07]  UdpQueue1 Full size=1, cap=1"}));
  EXPECT_EQ(h.journal.Lines(), (Lines{"TxPut 255 2"}));
}

// With transaction_enabled off the main cycles take and drop whole datagrams, control messages
// too; the overflow cycles still apply ends.
TEST(UdpManagerTest, TransactionsDisabledDropsTheMainQueueOnly) {
  Harness h(
      "noctil.enabled=true\nnoctil.transaction_enabled=false\nnoctil.queue_udp_enabled=true\n"
      "noctil.queue_udp_size=1\n");
  // The control message travels behind a complete request in the same datagram, so an empty
  // journal for it shows that the datagram was dropped as a whole, not filtered by message type.
  const std::vector<uint8_t> with_control =
      testing::Concat({Request(2), tessel::testutil::UdpMessage(udp::ACTIVE_STATS, 10110,
                                                                std::vector<uint8_t>(8, 0))});
  ASSERT_TRUE(h.manager.Put(Request(1)));
  // Evicts request 1 into the overflow queue, so each of the two cycles below has one datagram to
  // take.
  ASSERT_TRUE(h.manager.Put(with_control));
  ASSERT_TRUE(h.manager.process());
  ASSERT_TRUE(h.manager.processTxEnd());
  EXPECT_EQ(h.journal.Lines(), (Lines{"TxPut 255 1"}));
  // The datagram was taken and discarded; had it stayed queued, a disabled agent would fill its
  // main queue.
  EXPECT_EQ(h.manager.Size(), 0);
}

TEST(UdpManagerTest, ChannelModeLines) {
  // The configured 0 reads as 2048, and the expected line prints both: the size in use and the raw
  // setting.
  Harness h("noctil.queue_udp_size=0\nnoctil.queue_log_enabled=true\n");
  h.manager.Start();
  h.manager.Stop();
  EXPECT_EQ(h.cfg.log().WithCode("NC610-00"),
            (std::vector<std::string>{
                "[NC610-00] Udp Channel size=2048,conf.QueuUdpSize=0,thread_count=1"}));

  // This manager is never started, so no processing thread can take the datagram between the put
  // and the IsFull check.
  Harness full("noctil.queue_udp_size=1\nnoctil.queue_log_enabled=true\n");
  ASSERT_TRUE(full.manager.Put(Request(1)));
  EXPECT_TRUE(full.manager.IsFull());
  ASSERT_TRUE(full.manager.process());
  // Both lines report the length before the take, hence 1 and not 0.
  EXPECT_EQ(full.cfg.log().WithCode("NC612-01"),
            (std::vector<std::string>{"[NC612-01] Udp channel len=1"}));
  EXPECT_EQ(full.cfg.log().WithCode("NC612-02"),
            (std::vector<std::string>{"[NC612-02] Udp Channel Full size=1,cap=1"}));
}

TEST(UdpManagerTest, QueueModeLine) {
  // The sizes are left unset and appear as their defaults, 2048 and 4096.
  Harness h(
      "noctil.queue_udp_enabled=true\nnoctil.queue_udp_process_thread_count=2\n"
      "noctil.queue_log_enabled=true\n");
  h.manager.Start();
  h.manager.Stop();
  EXPECT_EQ(h.cfg.log().WithCode("NC610-04"),
            (std::vector<std::string>{"[NC610-04] Udp Queue size=2048,4096,process_thread=2"}));
}

// The processing threads dispatch in arrival order and end at once on Stop, also while waiting.
TEST(UdpManagerTest, ThreadsDispatchInOrderAndStopAtOnce) {
  // Fifty datagrams stay far below the default size of 2048, so queue mode evicts nothing and both
  // modes must give the same journal.
  for (const char* mode : {"", "noctil.queue_udp_enabled=true\n"}) {
    SCOPED_TRACE(mode);
    Harness h(std::string(mode) + "noctil.queue_udp_process_thread_count=3\n");
    h.manager.Start();
    for (int64_t txid = 1; txid <= 50; ++txid) ASSERT_TRUE(h.manager.Put(Request(txid)));
    // 50 datagrams of three messages make 150 lines. Waiting for them before Stop matters, since
    // Stop may end the threads with datagrams still queued.
    ASSERT_TRUE(h.journal.WaitForLines(150));
    Lines want;
    for (int64_t txid = 1; txid <= 50; ++txid) {
      for (int type : {1, 4, 255})
        want.push_back("TxPut " + std::to_string(type) + " " + std::to_string(txid));
    }
    // Three threads still give one fixed order, because each holds the manager lock from before
    // its take until its datagram is dispatched.
    EXPECT_EQ(h.journal.Lines(), want);
    h.manager.Stop();
    EXPECT_FALSE(h.manager.Put(Request(51)));
    EXPECT_FALSE(h.manager.process());
  }
}

// Three stages: a put blocked by a full channel, a take that may wait on an empty one, and Close
// with items still inside.
TEST(BoundedChannelTest, PutWaitsForRoomAndCloseEndsEveryWait) {
  BoundedChannel<int> ch(2);
  ASSERT_TRUE(ch.Put(1));
  ASSERT_TRUE(ch.Put(2));
  EXPECT_TRUE(ch.IsFull());
  auto blocked = std::async(std::launch::async, [&] { return ch.Put(3); });
  // Still not finished after 50 ms: the third put is waiting for room instead of failing or
  // overwriting.
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(ch.Take(), 1);
  // Waits until 3 is really queued, so the two takes after it can't run ahead of the put.
  EXPECT_TRUE(blocked.get());
  EXPECT_EQ(ch.Take(), 2);
  EXPECT_EQ(ch.Take(), 3);

  // The taker may begin waiting before or after the put; either way it must get 4.
  auto taker = std::async(std::launch::async, [&] { return ch.Take(); });
  ASSERT_TRUE(ch.Put(4));
  EXPECT_EQ(taker.get(), 4);

  ASSERT_TRUE(ch.Put(5));
  ASSERT_TRUE(ch.Put(6));
  // Whether this put is already waiting when Close runs or starts after it, the result is false
  // and 7 is not stored, so the drain finds just 5 and 6.
  auto putter = std::async(std::launch::async, [&] { return ch.Put(7); });
  ch.Close();
  EXPECT_FALSE(putter.get());
  EXPECT_EQ(ch.Take(), 5) << "a closed channel is drained";
  EXPECT_EQ(ch.Take(), 6);
  EXPECT_EQ(ch.Take(), std::nullopt);
  // A take that starts after closing and draining must return at once with nothing; a wait here
  // would hang the test.
  auto late = std::async(std::launch::async, [&] { return ch.Take(); });
  EXPECT_EQ(late.get(), std::nullopt);
}

}  // namespace
}  // namespace noctild::extension
