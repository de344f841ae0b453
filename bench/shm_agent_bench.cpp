// One cycle of the agent's shared-block loop on an open block: the zero-wait lock, the record
// read into the period totals, the switch words computed from the configuration, the record
// written back word by word, the release.
#include <benchmark/benchmark.h>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/counter/task_active_stat_shm.h"
#include "platform/shm/test_block.h"
#include "tessel/util/dateutil/clock.h"

namespace {

class QuietHost final : public noctild::counter::ShmTaskHost {
 public:
  int32_t ObjectId() override { return 1; }
  void Send(tessel::pack::PackPtr) override {}
  int64_t NowMs() override { return tessel::dateutil::SystemNow(); }
};

void BM_AgentShmCycle(benchmark::State& state) {
  platform::shm::testing::ScopedKey key;
  noctild::config::testing::ScopedConfig cfg("noctil.shm_key=" + std::to_string(key.key()) + "\n");
  QuietHost host;
  noctild::counter::TaskActiveStatShm task(host);
  task.processShm();  // opens or creates the objects
  for (auto _ : state) task.processShm();
  task.Close();
}
BENCHMARK(BM_AgentShmCycle);

void BM_ComputeSwitchWords(benchmark::State& state) {
  noctild::config::testing::ScopedConfig cfg;
  for (auto _ : state) benchmark::DoNotOptimize(noctild::counter::ComputeSwitchWords());
}
BENCHMARK(BM_ComputeSwitchWords);

}  // namespace
