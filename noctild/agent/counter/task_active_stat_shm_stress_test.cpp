// Eight threads count requests in a real mapping as PHP workers do, while the agent's loop runs
// its cycles on its own thread and the counter task takes the totals on another. Every request
// that ended is either counted (and reaches the agent's totals exactly once) or skipped, and the
// level left in the record is what the counted changes add up to.
//
// The workers share one mapping of the block and of the mutex, so that ThreadSanitizer sees how
// they order each other; the agent maps its own, at other addresses, as another process would,
// and there the exact totals are the check.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/counter/task_active_stat_shm.h"
#include "platform/shm/active_state.h"
#include "platform/shm/named_mutex.h"
#include "platform/shm/named_object.h"
#include "platform/shm/test_block.h"
#include "tessel/lang/pack/tag_count_pack.h"
#include "tessel/util/dateutil/clock.h"

namespace noctild::counter {
namespace {

namespace shm = platform::shm;

class SumHost final : public ShmTaskHost {
 public:
  int32_t ObjectId() override { return 7; }
  void Send(tessel::pack::PackPtr pack) override {
    auto* tag = dynamic_cast<tessel::pack::TagCountPack*>(pack.get());
    if (tag == nullptr) return;
    tps += tag->GetLong("tps_count");
    req += tag->GetLong("req_count");
  }
  int64_t NowMs() override { return tessel::dateutil::SystemNow(); }
  std::atomic<int64_t> tps{0}, req{0};
};

bool InSlot(int32_t state) {
  return state >= shm::ACTIVE_STATE_PHP && state <= shm::ACTIVE_STATE_SOCKET;
}

struct WorkerCounts {
  int64_t ended = 0, counted = 0, skipped = 0, started = 0, level = 0;
};

TEST(TaskActiveStatShmStress, EveryEndedRequestIsCountedOnceOrSkipped) {
  shm::testing::ScopedKey key;
  config::testing::ScopedConfig cfg("noctil.shm_key=" + std::to_string(key.key()) +
                                    "\nnoctil.ext.active_stack_shm_time_interval=1"
                                    "\nnoctil.shm_send_metrics_enabled=true"
                                    "\nnoctil.active_stat_reset_interval=0"
                                    "\nnoctil.active_stat_reset_interval_atc=0\n");
  SumHost host;
  TaskActiveStatShm task(host);
  task.processShm();  // the objects exist before the workers look for them
  task.Start();

  constexpr int kWorkers = 8;
  constexpr int kRequests = 20000;
  std::vector<WorkerCounts> counts(kWorkers);
  std::atomic<bool> workers_done{false};
  std::thread counter([&] {
    while (!workers_done.load()) {
      auto pack = tessel::pack::NewCounterPack1();
      task.process(*pack);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  shm::ObjectStatus status;
  int worker_fd = shm::OpenObject(key.block_name(), shm::kRecordSize, status);
  void* view = shm::MapObject(worker_fd, shm::kRecordSize);
  shm::SharedMutex* mutex = shm::OpenMutex(key.mutex_name(), status);
  ASSERT_NE(view, nullptr);
  ASSERT_NE(mutex, nullptr);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      WorkerCounts& c = counts[w];
      const shm::RequestEndFigures end{3, 1200, false, 0, false};
      auto update = [&](int32_t& active_state, int32_t state) {
        const int32_t before = active_state;
        const bool ok = shm::UpdateActiveState(view, mutex, active_state, state,
                                               state == shm::ACTIVE_STATE_END ? &end : nullptr);
        if (ok) c.level += (InSlot(active_state) ? 1 : 0) - (InSlot(before) ? 1 : 0);
        return std::make_pair(ok, before);
      };
      for (int r = 0; r < kRequests; ++r) {
        int32_t active_state = shm::kNotCounted;
        if (update(active_state, shm::ACTIVE_STATE_START).first) ++c.started;
        update(active_state, shm::ACTIVE_STATE_SQL);
        const auto [ok, before] = update(active_state, shm::ACTIVE_STATE_END);
        ++c.ended;
        ++(ok && InSlot(before) ? c.counted : c.skipped);
      }
    });
  }
  for (std::thread& t : workers) t.join();
  workers_done = true;
  counter.join();
  task.Close();

  // What the last cycles left in the record, and what they took since the last period.
  const NoctilShmData left = shm::LoadRecord(view);
  auto pack = tessel::pack::NewCounterPack1();
  task.process(*pack);

  WorkerCounts all;
  for (const WorkerCounts& c : counts) {
    all.ended += c.ended;
    all.counted += c.counted;
    all.skipped += c.skipped;
    all.started += c.started;
    all.level += c.level;
  }
  ::testing::Test::RecordProperty("counted", std::to_string(all.counted));
  ::testing::Test::RecordProperty("skipped", std::to_string(all.skipped));
  EXPECT_EQ(kWorkers * kRequests, all.ended);
  EXPECT_EQ(all.ended, all.counted + all.skipped);
  EXPECT_EQ(all.counted, host.tps.load() + left.TpsCount);
  EXPECT_EQ(all.started, host.req.load() + left.ReqCount);
  EXPECT_EQ(all.level, static_cast<int64_t>(left.CurrentCount));
  int64_t levels = 0;
  for (int64_t level : left.ActiveStat) levels += level;
  EXPECT_EQ(all.level, levels);
  shm::CloseMutex(mutex);
  shm::UnmapObject(view, shm::kRecordSize);
  shm::CloseObject(worker_fd);
}

}  // namespace
}  // namespace noctild::counter
