#include "tessel/util/dateutil/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tessel/util/dateutil/dateutil.h"

namespace tessel::dateutil {
namespace {

using internal::InitSyncTimeMode;
using internal::SystemClockMillis;

// Leaves the process clock as a test found it: system clock, no offset.
class ClockTest : public ::testing::Test {
 protected:
  void TearDown() override {
    InitSyncTimeMode(nullptr);
    internal::delta.store(0);
  }
};

// Tolerance for comparing two reads of the clock on a loaded, sanitised test host.
constexpr int64_t kSlackMs = 1000;

TEST_F(ClockTest, ModeFromEnvironmentValue) {
  struct Case {
    const char* mode;
    bool cached;
  };
  const std::vector<Case> cases = {
      {nullptr, false}, {"", false},        {"default", false}, {"Default", true},
      {"1", true},      {" default", true}, {"cached", true},   {"default ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode ? std::string("\"") + c.mode + "\"" : "unset");
    InitSyncTimeMode(c.mode);
    EXPECT_EQ(IsSyncTime(), c.cached);
    EXPECT_EQ(internal::sync_time_millis.load() != 0, c.cached);
    const int64_t t = SystemNow();
    EXPECT_LE(std::llabs(t - SystemClockMillis()), kSlackMs);
  }
}

TEST_F(ClockTest, CachedClockAdvancesAndStops) {
  InitSyncTimeMode("on");
  InitSyncTimeMode("on");  // a second start leaves the one clock running
  ASSERT_TRUE(IsSyncTime());
  const int64_t first = SystemNow();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const int64_t later = SystemNow();
  EXPECT_GT(later, first);
  EXPECT_LE(std::llabs(later - SystemClockMillis()), kSlackMs);

  InitSyncTimeMode("default");
  EXPECT_FALSE(IsSyncTime());
  EXPECT_EQ(internal::sync_time_millis.load(), 0);
  // Stopped for good: nothing writes the cached clock any more.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(internal::sync_time_millis.load(), 0);

  StartSyncTime();  // and it starts again
  EXPECT_TRUE(IsSyncTime());
}

// SetServerTime reads SystemNow itself; a case counts only when the clock did not move across
// the call, so that the difference it saw is exactly the one intended.
int64_t SetServerTimeAhead(int64_t ahead, double rate) {
  for (int attempt = 0; attempt < 100000; ++attempt) {
    const int64_t before = SystemNow();
    const int64_t delta = SetServerTime(before + ahead, rate);
    if (SystemNow() == before) return delta;
  }
  ADD_FAILURE() << "the clock never held still for one call";
  return 0;
}

TEST_F(ClockTest, ServerTimeOffset) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t ahead;
    double rate;
    int64_t delta;
  };
  const std::vector<Case> cases = {
      {1500, 1.0, 1500}, {1500, 0.5, 750},   {-3, 0.5, -1},  // toward zero, not down to -2
      {3, 0.5, 1},       {-3, 1.0, -3},      {0, 1.0, 0},         {0, nan, 0},       {1000, nan, 0},
      {7, -0.5, -3},     {1000, 1e300, max}, {1000, -1e300, min}, {-1000, inf, min}, {1000, 0.0, 0},
  };
  for (const char* mode : {"default", "on"}) {
    InitSyncTimeMode(mode);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(mode) + " ahead=" + std::to_string(c.ahead) +
                   " rate=" + std::to_string(c.rate));
      EXPECT_EQ(SetServerTimeAhead(c.ahead, c.rate), c.delta);
      EXPECT_EQ(Delta(), c.delta);
    }
  }
}

TEST_F(ClockTest, NowAddsTheOffset) {
  for (const char* mode : {"default", "on"}) {
    InitSyncTimeMode(mode);
    SetServerTimeAhead(-86400000, 1.0);
    for (int attempt = 0; attempt < 100000; ++attempt) {
      const int64_t local = SystemNow();
      const int64_t server = Now();
      if (SystemNow() != local) continue;
      EXPECT_EQ(server, local - 86400000) << mode;
      break;
    }
  }
}

TEST_F(ClockTest, ServerTimeNearTheLimitsSaturates) {
  EXPECT_EQ(SetServerTime(std::numeric_limits<int64_t>::min(), 1.0),
            std::numeric_limits<int64_t>::min());
  // Far ahead: the difference itself fits, its double is rounded to the 1024 steps near 2^63.
  const int64_t far = SetServerTime(std::numeric_limits<int64_t>::max(), 1.0);
  EXPECT_GT(far, std::numeric_limits<int64_t>::max() - SystemNow() - 4096);
  // Now wraps instead of overflowing whatever the offset.
  EXPECT_NO_THROW(Now());
}

TEST_F(ClockTest, NowTextsFollowTheServerClock) {
  // The server says 2000-02-29 at noon.
  SetServerTimeAhead(951782400000 + 12 * MILLIS_PER_HOUR - SystemNow(), 1.0);
  EXPECT_EQ(TimeStampNow().substr(0, 8), "20000229");
  EXPECT_EQ(GetDateUnitNow(), 59);
}

}  // namespace
}  // namespace tessel::dateutil
