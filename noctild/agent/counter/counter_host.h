// noctild::counter: what the counter loop and its tasks take from outside: time and waits
// (CounterClock), the agent's identity, the send operations and the few calls into other modules
// (CounterHost). The running agent uses SystemCounterClock and ProcessCounterHost; tests give
// fakes, so that no test sleeps to reach a slot boundary or a time-out.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "tessel/lang/pack/event_pack.h"
#include "tessel/lang/pack/pack.h"

namespace noctild::counter {

class CounterClock {
 public:
  virtual ~CounterClock() = default;
  // Server time: the agent clock plus the server-time offset, ms since 1970. Slots run on it.
  virtual int64_t Now() = 0;
  // The agent's local clock, ms since 1970 (the hit-map checks).
  virtual int64_t SystemNow() = 0;
  // Waits ms; ends at once, answering false, when stop is requested.
  virtual bool Sleep(int64_t ms, std::stop_token stop) = 0;
  // Waits until done() holds, ms have passed or stop is requested; done() is checked first and
  // again after every Wake. Answers done().
  virtual bool WaitFor(int64_t ms, const std::function<bool()>& done, std::stop_token stop) = 0;
  // Makes every WaitFor check its done() again.
  virtual void Wake() = 0;
};

// dateutil::Now and SystemNow; waits on a steady clock.
class SystemClockWaits final : public CounterClock {
 public:
  int64_t Now() override;
  int64_t SystemNow() override;
  bool Sleep(int64_t ms, std::stop_token stop) override;
  bool WaitFor(int64_t ms, const std::function<bool()>& done, std::stop_token stop) override;
  void Wake() override;

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
};

// The process's clock; never destroyed.
CounterClock& SystemCounterClock();

struct AgentIds {
  int64_t pcode = 0;
  int32_t oid = 0;
};

class CounterHost {
 public:
  virtual ~CounterHost() = default;
  // The project code and object id of one identity snapshot (0 until known).
  virtual AgentIds Identity() = 0;
  // The normal send; the pack belongs to the link from the call on.
  virtual void Send(tessel::pack::PackPtr pack) = 0;
  // The event send.
  virtual void SendEvent(std::unique_ptr<tessel::pack::EventPack> pack) = 0;
  // Re-reads the parameter-encryption key (after every counter pack).
  virtual void ReloadParamKey() = 0;
  // Asks tracing to rebuild its caller text (after the caller meters were taken).
  virtual void UpdatePOID() = 0;
  // Starts the link to the cluster's master agent (container mode).
  virtual void StartContainerClient() = 0;
  // Clears the meters at counter shutdown: connection pool, HTTP calls, self, service, SQL and
  // the real-time users.
  virtual void ClearMeters() = 0;
};

// The running agent's: the identity's snapshot, the send operations (data::Send, SendEvent), the
// parameter key's Reload, tracing's UpdatePOID, the process's meters and the container
// registration's client (kube::StartClient).
CounterHost& ProcessCounterHost();

}  // namespace noctild::counter
