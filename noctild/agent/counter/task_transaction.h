// noctild::counter: the transaction counter task, first in the counter loop's list. Once per
// period it takes the service meter's period (bucket, arrivals, caller statistics) and turns it
// into the service, apdex, rate and response-time fields of the counter pack and its caller
// meters, sends the period's hit map and, when enabled, the hit-map alert events.
//
// Threads: `process` runs on the counter thread, or on the run thread of a counter time-out; the
// loop never runs two at once. avg30 is this task's alone.
#pragma once

#include "noctild/agent/counter/avg30.h"
#include "noctild/agent/counter/counter_host.h"
#include "noctild/agent/counter/meter/meter_service.h"
#include "noctild/agent/counter/task.h"

namespace noctild::counter {

class TaskTransaction final : public Task {
 public:
  // All three must outlive the task.
  TaskTransaction(meter::MeterService& meter, CounterHost& host, CounterClock& clock);

  // Reads the pack's header, CollectIntervalMs and the configuration; failures are logged
  // (NC391) and leave the fields set so far.
  void process(tessel::pack::CounterPack1& pack) override;

 private:
  void fill(tessel::pack::CounterPack1& pack);

  meter::MeterService& meter_;
  CounterHost& host_;
  CounterClock& clock_;
  Avg30 avg30_;
};

// Whether an application type gets the period's hit-map pack: 2, 3, 4, 7, 8 and 10.
bool SendsHitMap(int32_t app_type);

}  // namespace noctild::counter
