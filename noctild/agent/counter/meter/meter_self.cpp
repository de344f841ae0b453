/*
 * Collects samples of packets, CPU and memory into time slots and files a slot once a sample with
 * another slot start arrives. The three add methods share one course: SlotNow works out the slot
 * before the lock is taken, a sample of the current slot only updates the running sum and maximum,
 * and any other sample files the old figures and starts over with itself. No timer closes a slot,
 * so a quiet stretch leaves a gap in the series. The readers copy the finished slots under the
 * same lock and never show the one being filled.
 */
#include "noctild/agent/counter/meter/meter_self.h"

#include <algorithm>
#include <exception>

#include "noctild/agent/config/config.h"
#include "noctild/agent/counter/meter/meter_math.h"
#include "noctild/util/logutil/logutil.h"
#include "tessel/lang/value/list_value.h"
#include "tessel/lang/value/scalar_value.h"
#include "tessel/util/dateutil/clock.h"

namespace noctild::meter {

namespace {

constexpr int64_t kDefaultInterval = 300000;

}  // namespace

// An empty function tests false and is replaced by the default clock, so clock_ can be called
// without a check.
MeterSelf::MeterSelf(std::function<int64_t()> clock)
    : clock_(clock ? std::move(clock) : std::function<int64_t()>(tessel::dateutil::Now)) {}

// Cuts the clock down to the start of its slot: 7250 with an interval of 1000 gives 7000. Interval
// and buffer size are read on each call, so a changed setting applies from the next sample.
MeterSelf::Slot MeterSelf::SlotNow() const {
  const config::Config& conf = config::GetConfig();
  int64_t interval = conf.MeterSelfInterval.Get();
  if (interval <= 0) interval = kDefaultInterval;
  const int64_t now = clock_();
  int64_t r = now % interval;
  // The remainder of a negative number is negative in C++. For -1 and 1000 it becomes 999, so the
  // start is -1000 and not 0.
  if (r < 0) r += interval;
  return Slot{now - r, conf.MeterSelfBufferMax.Get()};
}

// The caller must hold lock_. Filing one kind of sample sets the limit on all six series, so they
// share the same bound.
void MeterSelf::KeepAtMost(int64_t keep) {
  packet_map_.SetMax(keep);
  packet_max_map_.SetMax(keep);
  cpu_map_.SetMax(keep);
  cpu_max_map_.SetMax(keep);
  mem_map_.SetMax(keep);
  mem_max_map_.SetMax(keep);
}

void MeterSelf::AddMeterSelfPacket(int64_t bytes) {
  try {
    const Slot s = SlotNow();
    std::lock_guard<std::mutex> hold(lock_);
    // The first sample adopts its own slot and falls into the branch below, so no empty slot is
    // filed before it.
    if (packet_last_time_ == 0) packet_last_time_ = s.start;
    if (s.start == packet_last_time_) {
      packet_max_ = std::max(packet_max_, bytes);
      SatAdd(packet_sum_, bytes);
      return;
    }
    KeepAtMost(s.keep);
    // Bytes are summed first and divided once here, so small packets are not rounded away one by
    // one: 100 + 2048 + 4096 bytes give 6 KiB.
    packet_map_.Put(s.start, packet_sum_ / 1024);
    packet_max_map_.Put(s.start, packet_max_ / 1024);
    packet_sum_ = bytes;
    packet_max_ = bytes;
    packet_last_time_ = s.start;
  } catch (const std::exception& e) {
    logutil::Println("NC421", "Recover AddMeterSelfPacket ", e.what());
  }
}

void MeterSelf::AddMeterSelfCpu(float percent) {
  try {
    const Slot s = SlotNow();
    std::lock_guard<std::mutex> hold(lock_);
    if (cpu_last_time_ == 0) cpu_last_time_ = s.start;
    if (s.start == cpu_last_time_) {
      cpu_max_ = std::max(cpu_max_, percent);
      cpu_sum_ += percent;
      Inc(cpu_cnt_);
      return;
    }
    KeepAtMost(s.keep);
    // The count can wrap to a value below 1, in which case the mean is filed as 0 rather than
    // divided by it.
    cpu_map_.Put(s.start, cpu_cnt_ > 0 ? cpu_sum_ / static_cast<float>(cpu_cnt_) : 0.0f);
    cpu_max_map_.Put(s.start, cpu_max_);
    cpu_sum_ = percent;
    cpu_max_ = percent;
    cpu_cnt_ = 1;
    cpu_last_time_ = s.start;
  } catch (const std::exception& e) {
    logutil::Println("NC422", "Recover AddMeterSelfCpu ", e.what());
  }
}

void MeterSelf::AddMeterSelfMem(int64_t kib) {
  try {
    const Slot s = SlotNow();
    std::lock_guard<std::mutex> hold(lock_);
    if (mem_last_time_ == 0) mem_last_time_ = s.start;
    if (s.start == mem_last_time_) {
      mem_max_ = std::max(mem_max_, kib);
      SatAdd(mem_sum_, kib);
      Inc(mem_cnt_);
      return;
    }
    KeepAtMost(s.keep);
    // Integer division drops the fraction: samples of 100 and 101 are filed as 100.
    mem_map_.Put(s.start, mem_cnt_ > 0 ? mem_sum_ / mem_cnt_ : 0);
    mem_max_map_.Put(s.start, mem_max_);
    mem_sum_ = kib;
    mem_max_ = kib;
    mem_cnt_ = 1;
    mem_last_time_ = s.start;
  } catch (const std::exception& e) {
    logutil::Println("NC423", "Recover AddMeterSelfMem ", e.what());
  }
}

std::shared_ptr<tessel::value::MapValue> MeterSelf::GetMeterSelfStat() const {
  auto out = tessel::value::NewMapValue();
  try {
    // Held until all lists are built, so the time, value and maximum lists of one kind match index
    // by index.
    std::lock_guard<std::mutex> hold(lock_);
    const auto keys_and_values = [&](const char* time_key, const char* value_key, const auto& map) {
      // Both lists are put into the map before they are filled, which fixes the key order and
      // leaves partly filled lists in the result if something throws.
      auto times = out->NewList(time_key);
      auto values = out->NewList(value_key);
      for (auto e = map.Entries(); e.HasMoreElements();) {
        const auto entry = e.NextElement();
        times->AddLong(entry.GetKey());
        // Chosen at compile time by map type: AddLong would cut a CPU share of 1.75 down to 1.
        if constexpr (std::is_same_v<std::decay_t<decltype(map)>,
                                     tessel::hmap::LongFloatLinkedMap>) {
          values->Add(tessel::value::NewFloatValue(entry.GetValue()));
        } else {
          values->AddLong(entry.GetValue());
        }
      }
    };
    const auto values_only = [&](const char* key, const auto& map) {
      auto values = out->NewList(key);
      for (auto e = map.Values(); e.HasMoreElements();) {
        if constexpr (std::is_same_v<std::decay_t<decltype(map)>,
                                     tessel::hmap::LongFloatLinkedMap>) {
          values->Add(tessel::value::NewFloatValue(e.NextValue()));
        } else {
          values->AddLong(e.NextValue());
        }
      }
    };
    keys_and_values("packetTime", "packet", packet_map_);
    values_only("packetMax", packet_max_map_);
    keys_and_values("cpuTime", "cpu", cpu_map_);
    values_only("cpuMax", cpu_max_map_);
    keys_and_values("memTime", "mem", mem_map_);
    values_only("memMax", mem_max_map_);
  } catch (const std::exception& e) {
    logutil::Println("NC424", "Recover GetMeterSelfStat ", e.what());
  }
  return out;
}

// The running sums, maxima and slot starts stay, so a slot begun before this call is still filed
// by a later sample.
void MeterSelf::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  packet_map_.Clear();
  packet_max_map_.Clear();
  cpu_map_.Clear();
  cpu_max_map_.Clear();
  mem_map_.Clear();
  mem_max_map_.Clear();
}

// Takes no lock itself; the caller must hold lock_ while the map is walked.
MeterSelf::Series MeterSelf::Copy(const tessel::hmap::LongLongLinkedMap& map) {
  Series out;
  for (auto e = map.Entries(); e.HasMoreElements();) {
    const auto entry = e.NextElement();
    out.emplace_back(entry.GetKey(), entry.GetValue());
  }
  return out;
}

MeterSelf::Series MeterSelf::PacketSums() const {
  std::lock_guard<std::mutex> hold(lock_);
  return Copy(packet_map_);
}

MeterSelf::Series MeterSelf::PacketMaxima() const {
  std::lock_guard<std::mutex> hold(lock_);
  return Copy(packet_max_map_);
}

MeterSelf& GetInstanceMeterSelf() {
  // Initialisation of a local static is thread-safe, and since the object is never deleted,
  // threads still running at process exit can go on using it.
  static MeterSelf* const meter = new MeterSelf();  // never destroyed
  return *meter;
}

}  // namespace noctild::meter
