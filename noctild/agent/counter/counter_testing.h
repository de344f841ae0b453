// Test support for the counter loop and its tasks (header-only; no library code uses it).
//
//   counter::testing::FakeCounterClock clock(start);   // server time = start; sleeps advance it
//   counter::testing::FakeCounterHost host;            // identity, sends and calls recorded
//   counter::CounterManager m(tasks, clock, host);
//   m.Turn();                                          // one turn, on the test's thread
//
// FakeCounterClock never waits for real in Sleep: each sleep moves the clock by its length (a
// hook may move it elsewhere). WaitFor waits for real until its done() holds, until the clock
// reaches its deadline (another thread moved it) or until FireTimeout, which moves the clock to
// the deadline of the pending or next WaitFor.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "noctild/agent/counter/counter_host.h"
#include "noctild/agent/counter/task.h"
#include "tessel/lang/pack/counter_pack.h"
#include "tessel/lang/pack/hit_map_pack1.h"
#include "tessel/lang/pack/realtime_user_pack.h"

namespace noctild::counter::testing {

class FakeCounterClock final : public CounterClock {
 public:
  // local: the agent clock; offset: server time minus local time.
  explicit FakeCounterClock(int64_t local = 1767776100000, int64_t offset = 0)
      : local_(local), offset_(offset) {}

  int64_t Now() override {
    std::lock_guard<std::mutex> g(mu_);
    return local_ + offset_;
  }
  int64_t SystemNow() override {
    std::lock_guard<std::mutex> g(mu_);
    return local_;
  }
  bool Sleep(int64_t ms, std::stop_token stop) override {
    std::lock_guard<std::mutex> g(mu_);
    const int64_t before = local_ + offset_;
    const int64_t after = on_sleep_ ? on_sleep_(before, ms) : before + ms;
    local_ += after - before;
    sleeps_.push_back(ms);
    cv_.notify_all();
    return !stop.stop_requested();
  }
  bool WaitFor(int64_t ms, const std::function<bool()>& done, std::stop_token stop) override {
    std::unique_lock<std::mutex> g(mu_);
    waits_.push_back(ms);
    const int64_t deadline = local_ + ms;
    waiting_deadline_ = deadline;
    cv_.wait(g, stop, [&] { return done() || local_ >= deadline || fire_; });
    if (fire_ && !done()) local_ = std::max(local_, deadline);
    fire_ = false;
    waiting_deadline_ = 0;
    return done();
  }
  void Wake() override {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  }

  // The time-out of the pending WaitFor (or of the next one) fires: the clock moves to its
  // deadline.
  void FireTimeout() {
    std::lock_guard<std::mutex> g(mu_);
    fire_ = true;
    cv_.notify_all();
  }
  void Advance(int64_t ms) {
    std::lock_guard<std::mutex> g(mu_);
    local_ += ms;
    cv_.notify_all();
  }
  // Where a sleep that starts at server time `before` and asks for `ms` ends, in server time
  // (default: before + ms).
  void OnSleep(std::function<int64_t(int64_t before, int64_t ms)> hook) {
    std::lock_guard<std::mutex> g(mu_);
    on_sleep_ = std::move(hook);
  }
  std::vector<int64_t> Sleeps() {
    std::lock_guard<std::mutex> g(mu_);
    return sleeps_;
  }
  std::vector<int64_t> Waits() {
    std::lock_guard<std::mutex> g(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t local_;  // guarded by mu_
  const int64_t offset_;
  bool fire_ = false;                                  // guarded by mu_
  int64_t waiting_deadline_ = 0;                       // guarded by mu_
  std::function<int64_t(int64_t, int64_t)> on_sleep_;  // guarded by mu_
  std::vector<int64_t> sleeps_, waits_;                // guarded by mu_
};

class FakeCounterHost final : public CounterHost {
 public:
  AgentIds Identity() override {
    std::lock_guard<std::mutex> g(mu_);
    return ids_;
  }
  void Send(tessel::pack::PackPtr pack) override {
    std::lock_guard<std::mutex> g(mu_);
    sent_.push_back(std::shared_ptr<tessel::pack::Pack>(std::move(pack)));
  }
  void SendEvent(std::unique_ptr<tessel::pack::EventPack> pack) override {
    std::lock_guard<std::mutex> g(mu_);
    events_.push_back(std::shared_ptr<tessel::pack::EventPack>(std::move(pack)));
  }
  void ReloadParamKey() override {
    std::lock_guard<std::mutex> g(mu_);
    ++reloads_;
  }
  void UpdatePOID() override {
    std::lock_guard<std::mutex> g(mu_);
    ++update_poids_;
  }
  void StartContainerClient() override {
    std::lock_guard<std::mutex> g(mu_);
    ++container_clients_;
  }
  void ClearMeters() override {
    std::lock_guard<std::mutex> g(mu_);
    ++clears_;
  }

  void SetIds(int64_t pcode, int32_t oid) {
    std::lock_guard<std::mutex> g(mu_);
    ids_ = AgentIds{pcode, oid};
  }
  // The counter packs sent, in order.
  std::vector<std::shared_ptr<tessel::pack::CounterPack1>> Counters() {
    return Of<tessel::pack::CounterPack1>();
  }
  std::vector<std::shared_ptr<tessel::pack::HitMapPack1>> HitMaps() {
    return Of<tessel::pack::HitMapPack1>();
  }
  std::vector<std::shared_ptr<tessel::pack::RealtimeUserPack>> RealtimeUsers() {
    return Of<tessel::pack::RealtimeUserPack>();
  }
  std::vector<std::shared_ptr<tessel::pack::EventPack>> Events() {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }
  int Reloads() {
    std::lock_guard<std::mutex> g(mu_);
    return reloads_;
  }
  int UpdatePOIDs() {
    std::lock_guard<std::mutex> g(mu_);
    return update_poids_;
  }
  int ContainerClients() {
    std::lock_guard<std::mutex> g(mu_);
    return container_clients_;
  }
  int Clears() {
    std::lock_guard<std::mutex> g(mu_);
    return clears_;
  }

 private:
  template <class P>
  std::vector<std::shared_ptr<P>> Of() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::shared_ptr<P>> out;
    for (const auto& p : sent_) {
      if (auto q = std::dynamic_pointer_cast<P>(p)) out.push_back(q);
    }
    return out;
  }

  std::mutex mu_;
  AgentIds ids_{5, 1234};                                                    // guarded by mu_
  std::vector<std::shared_ptr<tessel::pack::Pack>> sent_;                    // guarded by mu_
  std::vector<std::shared_ptr<tessel::pack::EventPack>> events_;             // guarded by mu_
  int reloads_ = 0, update_poids_ = 0, container_clients_ = 0, clears_ = 0;  // guarded by mu_
};

// A task that runs the given function.
class FunctionTask final : public Task {
 public:
  explicit FunctionTask(std::function<void(tessel::pack::CounterPack1&)> f) : f_(std::move(f)) {}
  void process(tessel::pack::CounterPack1& pack) override { f_(pack); }

 private:
  std::function<void(tessel::pack::CounterPack1&)> f_;
};

}  // namespace noctild::counter::testing
