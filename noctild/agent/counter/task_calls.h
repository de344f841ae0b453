// noctild::counter: the counter tasks of the call meters. Once per period TaskSql and TaskHttpc
// take their meter's bucket (and per-key table, when its switch is on) and fill the SQL and
// HTTP-call fields of the counter pack, with at most the first 100 keys of the table;
// TaskDbPoolForPython (application type 3) fills the connection-pool maps, and keeps the
// extensions' pool reports coming.
//
// Threads: `process` runs on the counter thread (or the run thread of a counter time-out; the loop
// never runs two at once). TaskDbPoolForPython owns one thread of its own that asks for pool
// reports every 5 s; it starts in the constructor and ends in the destructor (or Stop).
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <thread>

#include "noctild/agent/counter/counter_host.h"
#include "noctild/agent/counter/meter/call_meters.h"
#include "noctild/agent/counter/task.h"

namespace noctild::counter {

// The most keys of a per-key table that reach the pack.
inline constexpr int kMaxMeterKeys = 100;

class TaskSql final : public Task {
 public:
  explicit TaskSql(meter::MeterSQL& meter) : meter_(meter) {}
  void process(tessel::pack::CounterPack1& pack) override;

 private:
  void fill(tessel::pack::CounterPack1& pack);
  meter::MeterSQL& meter_;
};

class TaskHttpc final : public Task {
 public:
  explicit TaskHttpc(meter::MeterHTTPC& meter) : meter_(meter) {}
  void process(tessel::pack::CounterPack1& pack) override;

 private:
  void fill(tessel::pack::CounterPack1& pack);
  meter::MeterHTTPC& meter_;
};

class TaskDbPoolForPython final : public Task {
 public:
  // query: asks the extensions for their pool reports (their answers reach AddDBConnPool). The
  // thread checks every 100 ms of `clock` whether 5 s of it passed since the last query.
  TaskDbPoolForPython(meter::MeterConnPool& meter, CounterClock& clock,
                      std::function<void()> query);
  ~TaskDbPoolForPython() override;
  void process(tessel::pack::CounterPack1& pack) override;
  // Ends the query thread (also done by the destructor).
  void Stop();

 private:
  void Loop(std::stop_token stop);

  meter::MeterConnPool& meter_;
  CounterClock& clock_;
  const std::function<void()> query_;
  std::jthread thread_;
};

}  // namespace noctild::counter
