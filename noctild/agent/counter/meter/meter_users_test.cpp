/*
 * Checks which users MeterUsers counts, drops or refuses, on a clock that the tests move by hand.
 * Ids go in through UsersFixture, now is advanced, and the serialized sketch is compared with one
 * built directly from the expected ids. Comparing bytes instead of an estimated count also shows
 * which ids went in.
 */
#include "noctild/agent/counter/meter/meter_users.h"

#include <atomic>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "noctild/agent/config/config_testing.h"

namespace noctild::meter {
namespace {

using config::testing::ScopedConfig;
using tessel::hll::HyperLogLog;
using tessel::hll::NewHyperLogLogDefault;

constexpr int64_t kStart = 1767776100000;

// The lambda captures this, so a fixture must stay where it was built. cfg and now are declared
// before users, so they exist first and are destroyed after it.
struct UsersFixture {
  explicit UsersFixture(std::string_view conf = "", int16_t app_type = 4) : cfg(conf, app_type) {}
  ScopedConfig cfg;
  std::atomic<int64_t> now{kStart};
  MeterUsers users{[this] { return now.load(); }};
};

HyperLogLog SketchOf(std::initializer_list<int64_t> ids) {
  HyperLogLog h = NewHyperLogLogDefault();
  for (int64_t id : ids) h.OfferLong(static_cast<uint64_t>(id));
  return h;
}

TEST(MeterUsersTest, ThinkTimeIsStrict) {
  struct Case {
    int64_t ago_ms;
    bool counted;
  };
  // The limit here is 300000 ms: an age of exactly 300000 still counts, and 300001 does not.
  const Case cases[] = {
      {0, true}, {299000, true}, {300000, true}, {300001, false}, {301000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ago_ms);
    UsersFixture f;
    f.users.AddMeterUsers(42);
    f.now += c.ago_ms;
    const HyperLogLog h = f.users.GetRealtimeUsers();
    EXPECT_EQ(h.GetBytes(), (c.counted ? SketchOf({42}) : SketchOf({})).GetBytes());
    EXPECT_EQ(f.users.Size(), c.counted ? 1 : 0);  // a user out of the think time is forgotten
  }
}

TEST(MeterUsersTest, ThinkTimeFromTheConfiguration) {
  UsersFixture f("noctil.realtime_user_thinktime_max=1000\n");
  f.users.AddMeterUsers(1);
  // One millisecond past the configured 1000, so id 1 drops out while id 2, added now, has age 0.
  f.now += 1001;
  f.users.AddMeterUsers(2);
  EXPECT_EQ(f.users.GetRealtimeUsers().GetBytes(), SketchOf({2}).GetBytes());
}

TEST(MeterUsersTest, IdZeroAndSwitchedOff) {
  struct Case {
    std::string conf;
    int16_t app_type;
    int64_t id;
  };
  // Each row has a single reason for refusal: the id, one of two switches, or the app type. Both
  // entry points are called, so an id accepted by either would show in Size.
  const Case cases[] = {
      {"", 4, 0},
      {"noctil.realtime_user_enabled=false\n", 4, 7},
      {"noctil.enabled=false\n", 4, 7},
      {"", 21, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf + std::to_string(c.app_type));
    UsersFixture f(c.conf, c.app_type);
    f.users.AddMeterUsers(c.id);
    f.users.AddActiveMeterUsers(c.id);
    EXPECT_EQ(f.users.Size(), 0);
  }
}

TEST(MeterUsersTest, RunningUserKeepsItsPlaceANewStartMovesItLast) {
  // With the table full, the next new id pushes out whichever id is first in the order.
  for (const bool new_start : {false, true}) {
    SCOPED_TRACE(new_start);
    UsersFixture f;
    for (int64_t id = 1; id <= kMeterUsersMaxUsers; ++id) f.users.AddMeterUsers(id);
    f.now += 10;
    if (new_start) {
      f.users.AddMeterUsers(1);
    } else {
      f.users.AddActiveMeterUsers(1);
    }
    f.users.AddMeterUsers(kMeterUsersMaxUsers + 1);
    EXPECT_EQ(f.users.Size(), kMeterUsersMaxUsers);
    // The seen-again id 1 is still counted only when it moved last; id 2 the other way round.
    f.now += 300000 - 10;  // ids 2..7000 are now exactly at the think time: still counted
    HyperLogLog want = NewHyperLogLogDefault();
    for (int64_t id = new_start ? 1 : 2; id <= kMeterUsersMaxUsers + 1; ++id) {
      // After a new start of id 1, id 2 is first in the order and gives way to id 7001, which
      // leaves 1 and 3 to 7001.
      if (new_start && id == 2) continue;
      want.OfferLong(static_cast<uint64_t>(id));
    }
    EXPECT_EQ(f.users.GetRealtimeUsers().GetBytes(), want.GetBytes());
  }
}

TEST(MeterUsersTest, ARunningUserRefreshesItsTime) {
  UsersFixture f;
  f.users.AddMeterUsers(5);
  f.now += 200000;
  // Without this refresh the age would be 400000 ms, past the 300000 limit, and the sketch would
  // come out empty.
  f.users.AddActiveMeterUsers(5);
  f.now += 200000;  // 400 s after the start, 200 s after the census saw it
  EXPECT_EQ(f.users.GetRealtimeUsers().GetBytes(), SketchOf({5}).GetBytes());
}

TEST(MeterUsersTest, EmptySketchAndClear) {
  UsersFixture f;
  const tessel::io::Bytes empty = f.users.GetRealtimeUsers().GetBytes();
  ASSERT_EQ(empty.size(), 692u);
  // Fixed size and leading bytes catch a change in the serialized form, which comparing two
  // sketches from the same library would miss.
  EXPECT_EQ(tessel::io::Bytes(empty.begin(), empty.begin() + 8),
            (tessel::io::Bytes{0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x00, 0xab}));
  f.users.AddMeterUsers(1);
  f.users.Clear();
  EXPECT_EQ(f.users.Size(), 0);
  EXPECT_EQ(f.users.GetRealtimeUsers().GetBytes(), empty);
}

}  // namespace
}  // namespace noctild::meter
