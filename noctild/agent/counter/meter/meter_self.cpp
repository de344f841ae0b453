#include "noctild/agent/counter/meter/meter_self.h"

#include <algorithm>
#include <exception>

#include "noctild/agent/config/config.h"
#include "noctild/util/logutil/logutil.h"
#include "tessel/util/dateutil/clock.h"

namespace noctild::meter {
namespace {

// A slot length that cannot cut the clock (0 or below) falls back to the key's default.
constexpr int64_t kDefaultInterval = 300000;

}  // namespace

MeterSelf::MeterSelf(std::function<int64_t()> clock)
    : clock_(clock ? std::move(clock) : std::function<int64_t()>(tessel::dateutil::Now)) {}

void MeterSelf::AddMeterSelfPacket(int64_t bytes) {
  try {
    const config::Config& conf = config::GetConfig();
    int64_t interval = conf.MeterSelfInterval.Get();
    if (interval <= 0) interval = kDefaultInterval;
    const int64_t now = clock_();
    const int64_t slot = now / interval * interval;
    const int64_t keep = conf.MeterSelfBufferMax.Get();
    std::lock_guard<std::mutex> hold(lock_);
    if (packet_last_time_ == 0) packet_last_time_ = slot;
    if (slot == packet_last_time_) {
      packet_max_ = std::max(packet_max_, bytes);
      packet_sum_ += bytes;
      return;
    }
    packet_map_.SetMax(keep);
    packet_max_map_.SetMax(keep);
    packet_map_.Put(slot, packet_sum_ / 1024);
    packet_max_map_.Put(slot, packet_max_ / 1024);
    packet_sum_ = bytes;
    packet_max_ = bytes;
    packet_last_time_ = slot;
  } catch (const std::exception& e) {
    logutil::Println("NC421", "Recover AddMeterSelfPacket ", e.what());
  }
}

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
  static MeterSelf* const meter = new MeterSelf();
  return *meter;
}

}  // namespace noctild::meter
