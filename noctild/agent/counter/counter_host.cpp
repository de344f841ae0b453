/*
 * Connects the counter loop to the running agent: one object forwards its calls to the
 * process-wide modules, the other gives it time and waits that a stop request can end. All waits
 * share one mutex and condition variable. A thread that changes what a waiter's done() reads must
 * do so first and call Wake after.
 */
#include "noctild/agent/counter/counter_host.h"

#include <chrono>
#include <utility>

#include "noctild/agent/counter/meter/call_meters.h"
#include "noctild/agent/counter/meter/meter_self.h"
#include "noctild/agent/counter/meter/meter_service.h"
#include "noctild/agent/counter/meter/meter_users.h"
#include "noctild/agent/data/send_modes.h"
#include "noctild/agent/kube/kube_client.h"
#include "noctild/agent/secure/param_security.h"
#include "noctild/agent/secure/process_host.h"
#include "noctild/agent/trace/trace_context_manager.h"
#include "tessel/util/dateutil/clock.h"

namespace noctild::counter {

namespace {

class ProcessHost final : public CounterHost {
 public:
  AgentIds Identity() override {
    // Both ids come from the same snapshot, so a change of identity cannot mix an old code with a
    // new object id.
    const auto id = secure::GetSecurityMaster().Snapshot();
    return AgentIds{id->pcode, id->oid};
  }
  void Send(tessel::pack::PackPtr pack) override { data::Send(std::move(pack)); }
  void SendEvent(std::unique_ptr<tessel::pack::EventPack> pack) override {
    data::SendEvent(std::move(pack));
  }
  void ReloadParamKey() override { secure::GetParamSecurity().Reload(); }
  void UpdatePOID() override { trace::GetTraceContextManager().UpdatePOID(); }
  // The container registration (it starts nothing without a pod name, and only once).
  void StartContainerClient() override { kube::StartClient(); }
  void ClearMeters() override {
    meter::GetMeterConnPool().Clear();
    meter::GetMeterHTTPC().Clear();
    meter::GetInstanceMeterSelf().Clear();
    meter::GetMeterService().Clear();
    meter::GetMeterSQL().Clear();
    meter::GetMeterUsers().Clear();
  }
};

}  // namespace

int64_t SystemClockWaits::Now() {
  return tessel::dateutil::Now();
}

int64_t SystemClockWaits::SystemNow() {
  return tessel::dateutil::SystemNow();
}

bool SystemClockWaits::Sleep(int64_t ms, std::stop_token stop) {
  std::unique_lock<std::mutex> g(mu_);
  // The predicate never holds, so a Wake meant for WaitFor does not cut the sleep short.
  cv_.wait_for(g, stop, std::chrono::milliseconds(ms), [] { return false; });
  return !stop.stop_requested();
}

bool SystemClockWaits::WaitFor(int64_t ms, const std::function<bool()>& done,
                               std::stop_token stop) {
  std::unique_lock<std::mutex> g(mu_);
  // done() runs with mu_ held, so it must not call Wake or wait on this clock.
  return cv_.wait_for(g, stop, std::chrono::milliseconds(ms), done);
}

void SystemClockWaits::Wake() {
  // Taking the mutex keeps the notification from falling between a waiter's check of done() and
  // its wait, where it would be lost.
  std::lock_guard<std::mutex> g(mu_);
  cv_.notify_all();
}

CounterClock& SystemCounterClock() {
  static CounterClock* const clock = new SystemClockWaits();  // leaked: used until exit
  return *clock;
}

CounterHost& ProcessCounterHost() {
  static CounterHost* const host = new ProcessHost();  // leaked: used until exit
  return *host;
}

}  // namespace noctild::counter
