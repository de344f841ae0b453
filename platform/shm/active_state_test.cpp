/*
 * Checks the counting rules first on a plain local record and then through a real shared block and
 * mutex. The local tests carry one active_state through a start, recorded calls and an end, as a
 * request would, and compare levels and totals. The block test shows that a refused lock leaves
 * both the record and the caller's state as they were.
 */
#include "platform/shm/active_state.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shm/test_block.h"

namespace platform::shm {
namespace {

using testing::ScopedKey;

// An apdex time of 1200 ms puts the tolerated limit at 4800 ms. Both flags are off, so only the
// elapsed time decides the outcome.
RequestEndFigures End(int64_t elapsed_ms) {
  return RequestEndFigures{elapsed_ms, 1200, false, 0, false};
}

// Gives for example "0 0 1 0 0 cur=1", so one comparison covers the slots and CurrentCount
// together.
std::string Levels(const NoctilShmData& d) {
  std::string s;
  for (int64_t level : d.ActiveStat) s += std::to_string(level) + " ";
  return s + "cur=" + std::to_string(d.CurrentCount);
}

// One request's road through the slots, step by step.
TEST(ActiveState, RequestMovesThroughTheSlotsOfTheCallsItBegins) {
  struct Step {
    int32_t state;
    const char* levels;  // after the step
    int32_t active_state;
  };
  // The rows share one image and one active_state, so each expects what the rows before it left
  // behind; their order matters.
  const Step steps[] = {
      {ACTIVE_STATE_START, "1 0 0 0 0 cur=1", 0},
      {ACTIVE_STATE_SQL, "0 0 1 0 0 cur=1", 2},
      {ACTIVE_STATE_SQL, "0 0 1 0 0 cur=1", 2},  // the caller filters repeats; harmless here
      {ACTIVE_STATE_HTTPC, "0 1 0 0 0 cur=1", 1},
      {ACTIVE_STATE_DBC, "0 0 0 1 0 cur=1", 3},
      {ACTIVE_STATE_SOCKET, "0 0 0 0 1 cur=1", 4},
      {7, "0 0 0 0 1 cur=1", 4},  // no such state
      {-3, "0 0 0 0 1 cur=1", 4},
  };
  NoctilShmData image{};
  int32_t active_state = kNotCounted;
  for (const Step& step : steps) {
    // Null figures are fine here because no row is an end.
    ApplyActiveState(image, active_state, step.state, nullptr);
    EXPECT_EQ(step.levels, Levels(image)) << "state " << step.state;
    EXPECT_EQ(step.active_state, active_state) << "state " << step.state;
  }
  EXPECT_EQ(1u, image.ReqCount);
  const RequestEndFigures end = End(30);
  ApplyActiveState(image, active_state, ACTIVE_STATE_END, &end);
  EXPECT_EQ("0 0 0 0 0 cur=0", Levels(image));
  EXPECT_EQ(ACTIVE_STATE_END, active_state);
  EXPECT_EQ(1u, image.TpsCount);
  EXPECT_EQ(30u, image.RespSum);
  EXPECT_EQ(1u, image.SatisfiedCount);
}

TEST(ActiveState, EndCountsByElapsedAndTheWritersDecision) {
  struct Case {
    RequestEndFigures end;
    uint32_t satisfied, tolerated, ignore, basetime;
    uint64_t resp_sum, ignore_resp_sum;
  };
  // The numbers after the figures follow the field order of Case. 1 << 40 ms is cut to 2147483647,
  // still beyond 4800, so it is neither satisfied nor tolerated. An apdex time of 1 << 62 would
  // overflow when multiplied by 4, yet 10 ms must still count as satisfied.
  const Case cases[] = {
      {End(0), 1, 0, 0, 0, 0, 0},
      {End(1200), 1, 0, 0, 0, 1200, 0},  // exactly the apdex time: satisfied
      {End(1201), 0, 1, 0, 0, 1201, 0},
      {End(4800), 0, 1, 0, 0, 4800, 0},  // exactly four times: tolerated
      {End(4801), 0, 0, 0, 0, 4801, 0},
      {End(-5000), 1, 0, 0, 0, 0, 0},  // the clock stepped back
      {End(int64_t{1} << 40), 0, 0, 0, 0, 2147483647, 0},
      {{12, 1200, true, 12, false}, 1, 0, 1, 0, 12, 12},  // ignored still counts as ended
      {{150, 1200, false, 0, true}, 1, 0, 0, 1, 150, 0},
      {{10, 0, false, 0, false}, 0, 0, 0, 0, 10, 0},  // apdex time 0: only 0 ms satisfies
      {{10, int64_t{1} << 62, false, 0, false}, 1, 0, 0, 0, 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end.elapsed_ms);
    // A new image for each case keeps the totals from adding up across cases.
    NoctilShmData image{};
    int32_t active_state = kNotCounted;
    ApplyActiveState(image, active_state, ACTIVE_STATE_START, nullptr);
    ApplyActiveState(image, active_state, ACTIVE_STATE_END, &c.end);
    EXPECT_EQ(1u, image.TpsCount);
    EXPECT_EQ(c.satisfied, image.SatisfiedCount);
    EXPECT_EQ(c.tolerated, image.ToleratedCount);
    EXPECT_EQ(c.ignore, image.IgnoreCount);
    EXPECT_EQ(c.basetime, image.BasetimeCount);
    EXPECT_EQ(c.resp_sum, image.RespSum);
    EXPECT_EQ(c.ignore_resp_sum, image.IgnoreRespSum);
  }
}

// The agent's reset zeroed the levels while the request ran: its end counts nothing, touches no
// level and still marks the request as ended.
TEST(ActiveState, EndAfterTheSlotWasZeroedCountsNothing) {
  NoctilShmData image{};
  int32_t active_state = kNotCounted;
  ApplyActiveState(image, active_state, ACTIVE_STATE_START, nullptr);
  ApplyActiveState(image, active_state, ACTIVE_STATE_SQL, nullptr);
  // active_state still says slot 2, whose level is now 0, and that mismatch is how the end notices
  // the reset.
  image = NoctilShmData{};  // the reset
  image.ActiveStat[0] = 3;  // other requests, started since
  image.CurrentCount = 3;
  const RequestEndFigures end = End(10);
  ApplyActiveState(image, active_state, ACTIVE_STATE_END, &end);
  EXPECT_EQ("3 0 0 0 0 cur=3", Levels(image));
  EXPECT_EQ(0u, image.TpsCount);
  EXPECT_EQ(0u, image.RespSum);
  EXPECT_EQ(ACTIVE_STATE_END, active_state);

  // Not counted at all (the start was skipped): the end counts nothing either.
  int32_t never = kNotCounted;
  // Starts from -1, which is no slot, so the three other requests keep their levels.
  ApplyActiveState(image, never, ACTIVE_STATE_END, &end);
  EXPECT_EQ(0u, image.TpsCount);
  EXPECT_EQ(ACTIVE_STATE_END, never);
}

// Gives each test a mapped record and its mutex, both named from one ScopedKey.
class ActiveStateBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    bool created = false;
    ObjectStatus status;
    fd_ = OpenOrCreateObject(key_.block_name(), kRecordSize, nullptr, created, status);
    ASSERT_GE(fd_, 0);
    view_ = MapObject(fd_, kRecordSize);
    mutex_ = OpenOrCreateMutex(key_.mutex_name(), nullptr, created, status);
    ASSERT_NE(view_, nullptr);
    ASSERT_NE(mutex_, nullptr);
  }
  void TearDown() override {
    UnmapObject(view_, kRecordSize);
    CloseMutex(mutex_);
    CloseObject(fd_);
  }

  ScopedKey key_;
  int fd_ = -1;
  void* view_ = nullptr;
  SharedMutex* mutex_ = nullptr;
};

TEST_F(ActiveStateBlock, HeldMutexSkipsTheUpdateAndChangesNothing) {
  // Stands for a word that request counting does not touch. As the whole record is written back,
  // it must come through the update unchanged.
  StoreWord(view_, kWordConfig, 0x9f);
  int32_t active_state = kNotCounted;
  ASSERT_TRUE(UpdateActiveState(view_, mutex_, active_state, ACTIVE_STATE_START, nullptr));
  const NoctilShmData before = LoadRecord(view_);

  bool skipped = false;
  // The thread that holds the mutex also tries the update, so the lock must refuse even its owner.
  // If the ASSERT fails it leaves only this lambda; skipped then stays false and the check after
  // the join fails.
  std::thread holder([&] {
    int error_number = 0;
    ASSERT_EQ(LockResult::kObtained, TryLock(mutex_, error_number));
    skipped = !UpdateActiveState(view_, mutex_, active_state, ACTIVE_STATE_SQL, nullptr);
    Unlock(mutex_);
  });
  holder.join();
  EXPECT_TRUE(skipped);
  EXPECT_EQ(0, active_state);
  const NoctilShmData after = LoadRecord(view_);
  EXPECT_EQ(0, std::memcmp(&before, &after, kRecordSize));

  // The same call works once the mutex is free, so the refusal left nothing locked.
  EXPECT_TRUE(UpdateActiveState(view_, mutex_, active_state, ACTIVE_STATE_SQL, nullptr));
  EXPECT_EQ(1, LoadRecord(view_).ActiveStat[2]);
  EXPECT_EQ(0x9fu, LoadWord(view_, kWordConfig)) << "the agent's words survive the write-back";
  // A missing view or mutex is reported like a lock that was not obtained.
  EXPECT_FALSE(UpdateActiveState(nullptr, mutex_, active_state, ACTIVE_STATE_SQL, nullptr));
  EXPECT_FALSE(UpdateActiveState(view_, nullptr, active_state, ACTIVE_STATE_SQL, nullptr));
}

}  // namespace
}  // namespace platform::shm
