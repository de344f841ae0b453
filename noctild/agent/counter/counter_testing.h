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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "noctild/agent/counter/counter_host.h"
#include "noctild/agent/counter/task.h"
#include "noctild/agent/counter/task_services.h"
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

// Services whose readings the test sets and whose calls it reads back. Thread-safe.
class FakeTaskServices final : public TaskServices {
 public:
  struct Text {
    uint8_t kind;
    int32_t hash;
    std::string text;
  };

  template <class F>
  auto Locked(F&& f) {
    std::lock_guard<std::mutex> g(mu_);
    return f();
  }
  // With `fail` set, the readings and the calls a task makes into other modules raise.
  void MaybeFail() const {
    if (fail.load()) throw std::runtime_error("reading failed");
  }

  AgentIdentity Identity() override {
    MaybeFail();
    return Locked([&] { return identity; });
  }
  std::optional<SysCpuInfo> GetCPUTimes() override {
    MaybeFail();
    return Locked([&] { return cpu; });
  }
  std::optional<SysMemInfo> GetSysMemInfo() override {
    MaybeFail();
    return Locked([&] { return mem; });
  }
  double GetSysDiskUsedPercent(const std::string& path) override {
    return Locked([&] {
      disk_paths.push_back(path);
      return disk;
    });
  }
  void AddMeterSelfCpu(float percent) override {
    Locked([&] { self_cpu.push_back(percent); });
  }
  void AddMeterSelfMem(int64_t kib) override {
    Locked([&] { self_mem.push_back(kib); });
  }
  void AddActiveMeterUsers(int64_t id) override {
    Locked([&] { users.push_back(id); });
  }
  ContainerState Container() override {
    MaybeFail();
    return Locked([&] { return container; });
  }
  void Send(tessel::pack::PackPtr pack) override {
    Locked([&] { sent.push_back(std::shared_ptr<tessel::pack::Pack>(std::move(pack))); });
  }
  void SendText(uint8_t kind, std::string_view text) override {
    Locked([&] { texts.push_back(Text{kind, 0, std::string(text)}); });
  }
  void AddHashText(uint8_t kind, int32_t hash, std::string_view text) override {
    Locked([&] { hash_texts.push_back(Text{kind, hash, std::string(text)}); });
  }
  std::unique_ptr<tessel::pack::ParamPack> BootInfo() override {
    return Locked([&]() -> std::unique_ptr<tessel::pack::ParamPack> {
      if (!boot) return nullptr;
      auto p = std::make_unique<tessel::pack::ParamPack>();
      p->Id = boot->Id;
      p->header = boot->header;
      return p;
    });
  }
  void GetActiveStackDump() override {
    Locked([&] { ++stack_dumps; });
  }
  void QueryActiveStats() override {
    Locked([&] { ++queries; });
  }
  std::optional<std::vector<int16_t>> TakeActiveStats(int64_t timeout_ms,
                                                      std::stop_token stop) override {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, stop, std::chrono::milliseconds(timeout_ms), [&] { return !answers.empty(); });
    if (answers.empty()) return std::nullopt;
    std::vector<int16_t> a = std::move(answers.front());
    answers.erase(answers.begin());
    return a;
  }
  void Answer(std::vector<int16_t> counts) {
    Locked([&] { answers.push_back(std::move(counts)); });
    cv_.notify_all();
  }
  void AppCtxProcess(int64_t time) override {
    MaybeFail();
    Locked([&] { app_ctx_times.push_back(time); });
  }
  void ForEachLive(const std::function<void(const LiveTransaction&)>& visit) override {
    MaybeFail();
    std::vector<LiveTransaction> copy = Locked([&] {
      ++walks;
      return live;
    });
    walking = true;
    for (const LiveTransaction& t : copy) visit(t);
    walking = false;
  }
  void RemoveLostContext(int64_t txid) override {
    Locked([&] {
      removed.push_back(txid);
      removed_while_walking = removed_while_walking || walking;
    });
  }

  // Set by the test (under Locked when threads run).
  AgentIdentity identity{5, 1234, "web-1", 0x7f000001, 0, ""};
  std::optional<SysCpuInfo> cpu;
  std::optional<SysMemInfo> mem;
  double disk = 0;
  ContainerState container;
  std::unique_ptr<tessel::pack::ParamPack> boot;
  std::vector<LiveTransaction> live;
  std::vector<std::vector<int16_t>> answers;
  std::atomic<bool> fail{false};
  // Recorded.
  std::vector<std::string> disk_paths;
  std::vector<float> self_cpu;
  std::vector<int64_t> self_mem;
  std::vector<int64_t> users;
  std::vector<std::shared_ptr<tessel::pack::Pack>> sent;
  std::vector<Text> texts, hash_texts;
  std::vector<int64_t> app_ctx_times, removed;
  int stack_dumps = 0, queries = 0, walks = 0;
  bool removed_while_walking = false;

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool walking = false;
};

}  // namespace noctild::counter::testing
