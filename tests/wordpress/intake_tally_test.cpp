#include "bench/intake_tally.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace agent_intake {
namespace {

using namespace std::chrono_literals;
namespace udp = tessel::udp;

// One message: type, version, body length, then the body (the transaction id and `extra` bytes).
std::string Message(uint8_t type, uint64_t txid, size_t extra = 3) {
  std::string m(udp::UDP_PACKET_HEADER_SIZE, '\0');
  m[0] = static_cast<char>(type);
  const uint32_t len = static_cast<uint32_t>(8 + extra);
  for (int i = 0; i < 4; ++i) m[5 + i] = static_cast<char>(len >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) m += static_cast<char>(txid >> (56 - 8 * i));
  m.append(extra, 'x');
  return m;
}

int64_t TxidAt(const std::string& d, size_t pos) {
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | static_cast<uint8_t>(d[pos + 9 + i]);
  return static_cast<int64_t>(id);
}

TEST(IntakeReplay, EveryMessageOfEveryRoundGetsItsOwnTxid) {
  const uint64_t a = 0x1122334455667788ull, b = 0x0102030405060708ull;
  const std::vector<std::string> record = {Message(udp::TX_START, a),
                                           Message(udp::TX_SQL, a, 40) + Message(udp::TX_END, a),
                                           Message(udp::TX_START_END, b)};
  ASSERT_EQ(StartTxids(record), (std::vector<int64_t>{int64_t(a), int64_t(b)}));

  std::set<int64_t> ids;
  for (uint64_t round = 1; round <= 1000; ++round) {
    std::vector<std::string> copy = record;
    for (std::string& d : copy) Resalt(d, SaltOf(round));
    // The second message of a datagram is salted as the first: the transaction stays whole.
    const size_t end_at = record[1].size() - Message(udp::TX_END, a).size();
    EXPECT_EQ(TxidAt(copy[1], end_at), StartTxids({copy[0]})[0]);
    for (int64_t id : StartTxids(copy)) ids.insert(id);
    for (std::string& d : copy) Resalt(d, SaltOf(round));
    EXPECT_EQ(copy, record);  // salting twice restores
  }
  EXPECT_EQ(ids.size(), 2000u);  // no replay repeats a transaction of another
}

TEST(IntakeReplay, ABadLengthEndsTheWalk) {
  std::string d = Message(udp::TX_START, 7);
  d[5] = static_cast<char>(0x80);  // negative length
  d += Message(udp::TX_START, 9);
  EXPECT_EQ(StartTxids({d}), (std::vector<int64_t>{7}));
  std::string past = Message(udp::TX_START, 7, 100).substr(0, 40);  // runs past the end
  EXPECT_EQ(StartTxids({past}), (std::vector<int64_t>{7}));
}

TEST(IntakeTally, CountsEachTransactionOnceAndOnlyForItsOwnRounds) {
  const std::vector<int64_t> txids = {11, 12};
  auto id = [](int64_t recorded, uint64_t round) {
    return static_cast<int64_t>(static_cast<uint64_t>(recorded) ^ SaltOf(round));
  };
  Tally t;
  t.Arrived(id(11, 1));
  t.Arrived(id(11, 1));  // a profile that came twice
  t.Arrived(id(12, 1));
  t.Arrived(id(11, 2));
  EXPECT_EQ(t.Distinct(), 3);
  EXPECT_EQ(t.Missing(txids, 0, 1), 0);
  EXPECT_EQ(t.Missing(txids, 1, 2), 1);
  EXPECT_EQ(t.Missing(txids, 0, 2), 1);
  // Late arrivals of round 1 do not make round 3 look whole.
  t.Arrived(id(11, 1) ^ 1);
  EXPECT_EQ(t.Missing(txids, 2, 3), 2);
}

// A clock that moves only when the wait pauses.
struct FakeTime {
  std::chrono::steady_clock::time_point t{};
  auto Now() const { return t; }
  void Pause() { t += 50ms; }
  std::chrono::milliseconds Elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  }
};

TEST(IntakeSettle, WaitsOutTheAgentsLongestHoldAndNoLonger) {
  struct Case {
    const char* name;
    // Missing transactions after `ms` of waiting.
    int64_t (*missing)(int64_t ms);
    int64_t want_missing;
    std::chrono::milliseconds max_wait;
  };
  const Case cases[] = {
      // All but the last batch arrived; it waits in the agent's write buffer for the next
      // counter pack's flush (5 s) after its own batch wait (1 s).
      {"held batch arrives", [](int64_t ms) -> int64_t { return ms < 6000 ? 40 : 0; }, 0, 6100ms},
      {"lost for good", [](int64_t) -> int64_t { return 40; }, 40, kQuiet + 100ms},
      {"trickle until the limit", [](int64_t ms) -> int64_t { return 1000000 - ms / 1000; }, -1,
       kSettleLimit + 100ms},
      {"nothing missing", [](int64_t) -> int64_t { return 0; }, 0, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTime time;
    const int64_t left = Settle([&] { return c.missing(time.Elapsed().count()); },
                                [&] { return time.Now(); }, [&] { time.Pause(); });
    if (c.want_missing >= 0) {
      EXPECT_EQ(left, c.want_missing);
    }
    EXPECT_LE(time.Elapsed(), c.max_wait);
  }
}

}  // namespace
}  // namespace agent_intake
