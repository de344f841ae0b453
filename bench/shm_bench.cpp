// The shared block's count update as a PHP worker makes it at request start, request end and the
// start of every recorded call: a zero-wait try-lock of the robust mutex, the 136-byte record
// loaded and stored word by word, and the release. Against a real mapping of a real named object.
#include <atomic>
#include <cstdint>

#include <benchmark/benchmark.h>

#include "platform/shm/active_state.h"
#include "platform/shm/named_mutex.h"
#include "platform/shm/named_object.h"
#include "platform/shm/test_block.h"

namespace {

namespace shm = platform::shm;

// One block and mutex for the whole run, made as the agent makes them.
struct Block {
  Block() {
    bool created = false;
    shm::ObjectStatus status;
    fd = shm::OpenOrCreateObject(key.block_name(), shm::kRecordSize, nullptr, created, status);
    view = shm::MapObject(fd, shm::kRecordSize);
    mutex = shm::OpenOrCreateMutex(key.mutex_name(), nullptr, created, status);
  }
  ~Block() {
    shm::UnmapObject(view, shm::kRecordSize);
    shm::CloseMutex(mutex);
    shm::CloseObject(fd);
  }
  shm::testing::ScopedKey key;
  int fd = -1;
  void* view = nullptr;
  shm::SharedMutex* mutex = nullptr;
};

// Removed at exit, when no benchmark thread runs any more.
Block& TheBlock() {
  static Block block;
  return block;
}

// A request's road: start, an SQL call, a curl call, the end; one update per iteration.
constexpr int32_t kRoad[] = {shm::ACTIVE_STATE_START, shm::ACTIVE_STATE_SQL,
                             shm::ACTIVE_STATE_HTTPC, shm::ACTIVE_STATE_END};

void BM_ActiveStateUpdate(benchmark::State& state) {
  Block& block = TheBlock();
  const shm::RequestEndFigures end{25, 1200, false, 0, false};
  int32_t active_state = shm::kNotCounted;
  int64_t updated = 0, skipped = 0;
  size_t step = 0;
  for (auto _ : state) {
    const int32_t s = kRoad[step];
    step = (step + 1) % std::size(kRoad);
    const bool ok = shm::UpdateActiveState(block.view, block.mutex, active_state, s,
                                           s == shm::ACTIVE_STATE_END ? &end : nullptr);
    if (!ok && s == shm::ACTIVE_STATE_START) active_state = shm::kNotCounted;
    ++(ok ? updated : skipped);
  }
  state.counters["updates/s"] =
      benchmark::Counter(static_cast<double>(updated), benchmark::Counter::kIsRate);
  state.counters["skip%"] = benchmark::Counter(
      100.0 * static_cast<double>(skipped) / static_cast<double>(updated + skipped),
      benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_ActiveStateUpdate)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
