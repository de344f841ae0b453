// The message loop over one datagram and the dispatch of each message, against recording
// stand-ins of tracing, the out-of-order buffer and the control handlers.
#include "noctild/extension/dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/trace/trace_testing.h"
#include "noctild/extension/intake_testing.h"
#include "noctild/extension/udp_manager.h"
#include "tessel/lang/pack/udp/udp_pack_table.h"
#include "tessel/testutil/udp_message.h"

namespace noctild::extension {
namespace {

namespace udp = tessel::udp;
using testing::Concat;
using testing::Lines;
using testing::Message;
using Bytes = std::vector<uint8_t>;

// A message of the type as the extension writes it (version 10110, empty fields).

// A message with a raw body.
Bytes Raw(uint8_t type, const Bytes& body) {
  return tessel::testutil::UdpMessage(type, 10110, body);
}

// Only a header: type, version 10110 and the given length, whatever follows.
Bytes Header(uint8_t type, int32_t len) {
  Bytes h = Raw(type, {});
  // The length sits in bytes 5 to 8 of the 9-byte header, high byte first: 1000 (0x3E8) becomes 00
  // 00 03 E8, and -1 becomes FF FF FF FF.
  for (int i = 0; i < 4; ++i)
    h[5 + i] = static_cast<uint8_t>(static_cast<uint32_t>(len) >> (24 - 8 * i));
  return h;
}

// Keeps the first n bytes, as if the datagram had been truncated. n must not exceed the size,
// since resize would then append zero bytes instead.
Bytes Cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

// Joins a real UdpManager and MessageDispatcher to the recording services. The manager is not
// started: tests call its message loops directly, so the journal can be read as soon as a call
// returns.
class DispatchTest : public ::testing::Test {
 protected:
  // The extra settings are appended to the base line, so each one passed in has to end with its
  // own newline.
  explicit DispatchTest(std::string conf = "") : cfg_("noctil._log_interval=0\n" + conf) {}

  void Process(const Bytes& datagram) { manager_.ProcessMessages(datagram); }
  std::vector<std::string> Log(std::string_view code) { return cfg_.log().WithCode(code); }

  // The order of these members matters: the configuration comes first, the references need rec_,
  // the dispatcher takes its services from rec_, and the manager refers to the dispatcher.
  config::testing::ScopedConfig cfg_;
  testing::RecordingServices rec_;
  testing::Journal& journal_ = rec_.journal;
  testing::RecordingTracing& tracing_ = rec_.tracing;
  testing::RecordingMissingBuffer& missing_ = rec_.missing;
  MessageDispatcher dispatcher_{rec_.services()};
  UdpManager manager_{dispatcher_, ManagerSettings{}};
};

// One datagram with the journal lines it must produce, in order. When code is set but line is
// empty, one log line with that code is required and its text is left open.
struct LoopCase {
  const char* name;
  Bytes datagram;
  Lines dispatched;
  const char* code;  // the one line expected, or null for none
  std::string line;
};

TEST_F(DispatchTest, MessageLoopFramesDispatchesAndStops) {
  const Bytes start = Message(udp::TX_START, 7);
  const Bytes sql = Message(udp::TX_SQL, 7);
  const Bytes end = Message(udp::TX_END, 7);
  // The upper limit in this text is the number of bytes behind the bad header. Only the end
  // message follows it there, so the limit equals end.size().
  const std::string bad_len = "[NC619] Packet Process Error message length 1000 outside 0.." +
                              std::to_string(end.size()) + "\n(no stack)";
  // The loop needs at least 17 bytes from the current offset: 16 are refused, while a 9-byte
  // header with an 8-byte body passes. A message with an empty body is therefore refused at the
  // end of a datagram although its header is complete. With no bytes left the loop ends without a
  // log line.
  const std::vector<LoopCase> cases = {
      {"16 bytes are not read",
       Bytes(16, 1),
       {},
       "NC612-05",
       "[NC612-05] header size error ofsset=0 packsize=16"},
      {"17 bytes are framed", Raw(udp::ACTIVE_STATS, Bytes(8, 0)), {"Control 41 8"}, nullptr, ""},
      {"an empty datagram", {}, {}, nullptr, ""},
      {"start and step in one datagram, in order",
       Concat({start, sql}),
       {"TxPut 1 7", "TxPut 4 7"},
       nullptr,
       ""},
      {"a length past the end drops the rest",
       Concat({start, Header(udp::TX_SQL, 1000), end}),
       {"TxPut 1 7"},
       "NC619",
       bad_len},
      {"a negative length drops the rest",
       Concat({start, Header(udp::TX_SQL, -1), end}),
       {"TxPut 1 7"},
       "NC619",
       "[NC619] Packet Process Error message length -1 outside 0.." + std::to_string(end.size()) +
           "\n(no stack)"},
      {"the second message cut short",
       Concat({start, Cut(sql, 12)}),
       {"TxPut 1 7"},
       "NC612-05",
       "[NC612-05] header size error ofsset=" + std::to_string(start.size()) +
           " packsize=" + std::to_string(start.size() + 12)},
      {"an empty body as the last 9 bytes",
       Concat({start, Raw(udp::TX_MSG, {})}),
       {"TxPut 1 7"},
       "NC612-05",
       "[NC612-05] header size error ofsset=" + std::to_string(start.size()) +
           " packsize=" + std::to_string(start.size() + 9)},
      {"a body its version cannot read loses only itself",
       Concat({start, Raw(udp::TX_SQL, Bytes(10, 0)), end}),
       {"TxPut 1 7", "TxPut 255 7"},
       "NC619",
       ""},
      {"reserved, unknown and config types are ignored",
       Concat({Raw(0, Bytes(8, 0)), Raw(3, Bytes(8, 0)), Raw(udp::CONFIG_INFO, Bytes(8, 0)),
               Raw(100, Bytes(8, 0))}),
       {},
       nullptr,
       ""},
      {"control and relay types go to their handler",
       Concat({Raw(udp::TX_PARAM, Bytes(8, 0)), Raw(udp::ACTIVE_STACK_1, Bytes(9, 0)),
               Raw(udp::ACTIVE_STACK, Bytes(10, 0)), Raw(udp::DBCONN_POOL, Bytes(11, 0)),
               Raw(udp::RELAY_PACK, Bytes(12, 0))}),
       {"Control 30 8", "Control 39 9", "Control 40 10", "Control 42 11", "Control 244 12"},
       nullptr,
       ""},
      {"every step type of a live transaction is applied",
       Concat({Message(1, 5), Message(2, 5), Message(4, 5), Message(7, 5), Message(10, 5),
               Message(11, 5), Message(12, 5), Message(13, 5), Message(14, 5), Message(15, 5),
               Message(16, 5), Message(255, 5)}),
       {"TxPut 1 5", "TxPut 2 5", "TxPut 4 5", "TxPut 7 5", "TxPut 10 5", "TxPut 11 5",
        "TxPut 12 5", "TxPut 13 5", "TxPut 14 5", "TxPut 15 5", "TxPut 16 5", "TxPut 255 5"},
       nullptr,
       ""},
      {"a step before its start is parked",
       Message(udp::TX_RESULT_SET, 9),
       {"Park 15 9"},
       nullptr,
       ""},
      {"start-and-end is never parked, also while its txid is",
       Concat({Message(4, 8), Message(254, 8)}),
       {"Park 4 8", "TxPut 254 8"},
       nullptr,
       ""},
  };
  // Only the journal and the log are cleared between cases; live and parked transactions carry
  // over. Txids 8 and 9 stay parked once their cases have run, so a case added behind them should
  // use other txids.
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    journal_.Clear();
    cfg_.log().Clear();
    Process(c.datagram);
    EXPECT_EQ(journal_.Lines(), c.dispatched);
    // Both codes are looked up in every case, so a line under the code that was not expected fails
    // the case as well.
    for (const char* code : {"NC612-05", "NC619"}) {
      const std::vector<std::string> lines = Log(code);
      if (c.code == nullptr || std::string(c.code) != code) {
        EXPECT_EQ(lines, std::vector<std::string>{});
      } else {
        // ASSERT rather than EXPECT, because lines[0] below must not be read from an empty vector.
        ASSERT_EQ(lines.size(), 1u);
        if (!c.line.empty()) {
          EXPECT_EQ(lines[0], c.line);
        }
      }
    }
  }
}

// The replay (here the stand-in's) applies what was parked before the start, and an end that
// came right behind the start waits for it instead of ending the transaction first.
TEST_F(DispatchTest, EndRightBehindTheStartIsAppliedAfterTheParkedSteps) {
  // The first step is parked because txid 7 is not live, the second because the buffer already
  // holds 7.
  Process(Concat({Message(udp::TX_SQL, 7), Message(udp::TX_MSG, 7)}));
  Process(Concat({Message(udp::TX_START, 7), Message(udp::TX_END, 7)}));
  // This step comes after the end and while 7 is live, yet it is parked too, since the buffer is
  // asked first. The replay then applies 4, 11 and 7 and keeps the 255 for last.
  Process(Message(udp::TX_HTTPC, 7));
  missing_.Replay(7, tracing_);
  EXPECT_EQ(journal_.Lines(),
            (Lines{"Park 4 7", "Park 11 7", "TxPut 1 7", "AddTxid 7", "Park 255 7", "Park 7 7",
                   "TxPut 4 7", "TxPut 11 7", "TxPut 7 7", "TxPut 255 7"}));
}

// Start 3 meets an empty buffer. Start 5 meets one that holds only txid 4, which shows that the
// replay depends on the start's own txid and not on the buffer having entries.
TEST_F(DispatchTest, StartWithoutParkedMessagesSchedulesNoReplay) {
  Process(Concat({Message(udp::TX_START, 3), Message(udp::TX_SQL, 4)}));
  Process(Message(udp::TX_START, 5));
  EXPECT_EQ(journal_.Lines(), (Lines{"TxPut 1 3", "Park 4 4", "TxPut 1 5"}));
}

TEST_F(DispatchTest, FailingHandlerLosesOnlyItsMessageAndReturnsThePack) {
  // Packs are counted against this baseline, so packs already out of their pools do not disturb
  // the check.
  const int64_t live_before = udp::LivePacks();
  tracing_.FailType(udp::TX_START);
  Process(
      Concat({Message(udp::TX_START, 7), Message(udp::TX_SQL, 7), Message(udp::TX_START_END, 8)}));
  EXPECT_EQ(journal_.Lines(), (Lines{"TxPut 1 7", "Park 4 7", "TxPut 254 8"}));
  EXPECT_EQ(Log("NC619"),
            (std::vector<std::string>{"[NC619] Packet Process Error handler failed\n(no stack)"}));
  EXPECT_EQ(udp::LivePacks(), live_before + 1) << "only the parked step is out of its pool";
}

// The start holds what was parked before it (out of the purge's reach) and still schedules its
// replay when applying the start fails.
TEST_F(DispatchTest, FailingStartStillSchedulesTheReplay) {
  Process(Message(udp::TX_SQL, 7));
  tracing_.FailType(udp::TX_START);
  Process(Message(udp::TX_START, 7));
  // Hold writes no journal line, so it is checked separately here. The AddTxid line after the
  // failed TxPut shows that the replay was still requested.
  EXPECT_TRUE(missing_.WasHeld(7));
  EXPECT_EQ(journal_.Lines(), (Lines{"Park 4 7", "TxPut 1 7", "AddTxid 7"}));
  EXPECT_EQ(Log("NC619").size(), 1u);
}

// The same fixture with parking switched off, where neither loop asks the buffer about a txid.
class DispatchWithoutParkingTest : public DispatchTest {
 protected:
  DispatchWithoutParkingTest() : DispatchTest("noctil.profile_missing_txid_enabled=false\n") {}
};

TEST_F(DispatchWithoutParkingTest, StepsAndEndsOfUnknownTransactionsAreApplied) {
  // Txid 9 has no start yet, and with parking on this step would give "Park 4 9". The end of txid
  // 10 below never gets a start at all and is applied too.
  Process(Message(udp::TX_SQL, 9));
  Process(Concat({Message(udp::TX_START, 9), Message(udp::TX_END, 9)}));
  manager_.ProcessTxEndMessages(Message(udp::TX_END, 10));
  EXPECT_EQ(journal_.Lines(), (Lines{"TxPut 4 9", "TxPut 1 9", "TxPut 255 9", "TxPut 255 10"}));
}

TEST_F(DispatchTest, ParkingLinesFollowTheirSwitches) {
  struct Row {
    const char* conf;
    std::vector<std::string> park, replay;
  };
  // The log switch decides whether the lines appear, and the debug switch only changes their
  // prefix: on its own it yields nothing, as the second row shows.
  const std::vector<Row> rows = {
      {"", {}, {}},
      {"noctil.debug_profile_missing_txid_enabled=true\n", {}, {}},
      {"noctil.profile_missing_txid_log_enabled=true\n",
       {"[NC671] Add missing profile Txid=9, type=4"},
       {"[NC670] Request Missing Txid=9"}},
      {"noctil.profile_missing_txid_log_enabled=true\n"
       "noctil.debug_profile_missing_txid_enabled=true\n",
       {"[DEBUG-NC671] Add missing profile Txid=9, type=4"},
       {"[DEBUG-NC670] Request Missing Txid=9"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.conf);
    cfg_.Write(std::string("noctil._log_interval=0\n") + row.conf);
    cfg_.log().Clear();
    // The step is parked, which gives the NC671 line, and the start behind it finds it in the
    // buffer, which gives the NC670 line.
    Process(Concat({Message(udp::TX_SQL, 9), Message(udp::TX_START, 9)}));
    missing_.Replay(9, tracing_);
    // Ends txid 9 so that the next row starts afresh. If it stayed live, the next row's step would
    // be applied at once and no parking line would appear.
    Process(Message(udp::TX_END, 9));
    // Plain and DEBUG lines go into one list, so a line with the wrong prefix fails the comparison
    // instead of going unnoticed.
    std::vector<std::string> park = Log("NC671"), replay = Log("NC670");
    for (const std::string& l : Log("DEBUG-NC671")) park.push_back(l);
    for (const std::string& l : Log("DEBUG-NC670")) replay.push_back(l);
    EXPECT_EQ(park, row.park);
    EXPECT_EQ(replay, row.replay);
  }
}

// The overflow loop decodes only ends; an end whose txid the buffer holds is parked there too.
TEST_F(DispatchTest, OverflowLoopAppliesOnlyEnds) {
  // Goes through the main loop to make the buffer hold txid 6. Of the five messages given to the
  // overflow loop, the end of 5 is then applied although 5 was never live, and the end of 6 is
  // parked.
  Process(Message(udp::TX_SQL, 6));
  manager_.ProcessTxEndMessages(
      Concat({Message(udp::TX_START, 5), Message(udp::TX_SQL, 5), Message(udp::TX_END, 5),
              Message(udp::TX_END, 6), Raw(udp::ACTIVE_STATS, Bytes(8, 0))}));
  EXPECT_EQ(journal_.Lines(), (Lines{"Park 4 6", "TxPut 255 5", "Park 255 6"}));
}

// This loop has its own codes: a short remainder is logged as NC612-04 with the offset only, and a
// failed message as NC612-05, where the main loop uses NC619.
TEST_F(DispatchTest, OverflowLoopLines) {
  const Bytes end = Message(udp::TX_END, 5);
  manager_.ProcessTxEndMessages(Concat({end, Bytes(16, 0)}));
  EXPECT_EQ(Log("NC612-04"), (std::vector<std::string>{"[NC612-04] header size error ofsset=" +
                                                       std::to_string(end.size())}));
  // The bad length also drops the valid end behind it, so the journal still has only the one end
  // from the first call.
  manager_.ProcessTxEndMessages(Concat({Header(udp::TX_END, 1000), end}));
  manager_.ProcessTxEndMessages(Raw(udp::TX_END, Bytes(12, 0)));
  const std::vector<std::string> failed = Log("NC612-05");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0], "[NC612-05] Packet Process Error message length 1000 outside 0.." +
                           std::to_string(end.size()) + "\n(no stack)");
  // Only the start of the line is compared, because the rest is the decoder's own error text.
  EXPECT_TRUE(failed[1].starts_with("[NC612-05] Packet Process Error ")) << failed[1];
  EXPECT_EQ(journal_.Lines(), (Lines{"TxPut 255 5"}));
}

// With the live transactions in place of the stand-in: a message step that overtook its start is
// in the profile, although the end came right behind the start.
TEST(DispatchToLiveTransactionsTest, OvertakingStepReachesTheProfileOfItsTransaction) {
  // Tracing is the real transaction manager here and writes no journal lines, so the journal shows
  // only what reaches the buffer.
  trace::testing::TraceHarness h;
  ManagerTracing tracing(*h.manager);
  testing::Journal journal;
  testing::RecordingMissingBuffer missing(journal);
  MessageDispatcher dispatcher({&tracing, &missing, nullptr});
  UdpManager manager(dispatcher, ManagerSettings{});
  manager.ProcessMessages(Message(udp::TX_MSG, 7));
  manager.ProcessMessages(Concat({Message(udp::TX_START, 7), Message(udp::TX_END, 7)}));
  EXPECT_TRUE(h.manager->ContainsTxid(7)) << "the end waits for the replay";
  // Applies the parked message step and then the end, which is what finally takes txid 7 out of
  // the live transactions.
  missing.Replay(7, tracing);
  EXPECT_FALSE(h.manager->ContainsTxid(7));
  trace::ContextPtr ended = h.TakeEnded();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->Txid, 7);
  EXPECT_EQ(ended->Profile->GetSteps().size(), 1u);
  EXPECT_EQ(journal.Lines(), (Lines{"Park 11 7", "AddTxid 7", "Park 255 7"}));
}

}  // namespace
}  // namespace noctild::extension
