/*
 * Drives MeterSelf with a clock that the test moves by hand, so slot changes happen at exact
 * milliseconds without waiting. A slot is filed only when a later sample arrives, so each test
 * adds samples, moves the clock and adds one more to make the finished slot visible. Packet
 * results are read through PacketSums and PacketMaxima, CPU and memory through the lists of
 * GetMeterSelfStat, which ListOf turns into plain numbers. ScopedConfig sets the interval and
 * buffer size and has to be in place before the first sample.
 */
#include "noctild/agent/counter/meter/meter_self.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "noctild/agent/config/config_testing.h"
#include "tessel/lang/value/list_value.h"
#include "tessel/lang/value/scalar_value.h"

namespace noctild::meter {
namespace {

using config::testing::ScopedConfig;
using Series = MeterSelf::Series;

TEST(MeterSelfTest, FilesEachFinishedSlotUnderTheNextSlotsStartInKiB) {
  ScopedConfig cfg("noctil.meter_self_interval=1000\n");
  std::atomic<int64_t> now{5000};
  MeterSelf m([&] { return now.load(); });

  m.AddMeterSelfPacket(100);  // the first packet ever starts the slot and files nothing
  EXPECT_TRUE(m.PacketSums().empty());

  // The last millisecond of the slot that began at 5000, so these two packets join the first one.
  now = 5999;
  m.AddMeterSelfPacket(2048);
  m.AddMeterSelfPacket(4096);
  EXPECT_TRUE(m.PacketSums().empty());

  now = 7250;  // two slots later: filed under the start of the slot of this sample
  m.AddMeterSelfPacket(10);
  // 6244 bytes are 6 whole KiB, and the largest packet of 4096 bytes gives 4. The packet of 10
  // bytes that closed the slot is not part of it.
  EXPECT_EQ(m.PacketSums(), (Series{{7000, (100 + 2048 + 4096) / 1024}}));
  EXPECT_EQ(m.PacketMaxima(), (Series{{7000, 4}}));

  now = 8000;
  m.AddMeterSelfPacket(1);
  // The slot held only 10 bytes, which round down to 0 KiB; it is filed all the same.
  EXPECT_EQ(m.PacketSums(), (Series{{7000, 6}, {8000, 0}}));
}

TEST(MeterSelfTest, KeepsTheNewestSlotsUpToTheBufferMaximum) {
  ScopedConfig cfg("noctil.meter_self_interval=1000\nnoctil.meter_self_buffer_max=300\n");
  int64_t now = 1000;
  MeterSelf m([&] { return now; });
  // 302 samples, one per slot from 1000 to 302000. The first files nothing, so 301 slots are
  // filed, under 2000 to 302000, one more than the buffer keeps.
  for (int i = 0; i <= 301; ++i, now += 1000) m.AddMeterSelfPacket(1024);
  const Series sums = m.PacketSums();
  ASSERT_EQ(sums.size(), 300u);
  EXPECT_EQ(sums.front().first, 3000);  // the slot filed first (2000) was dropped
  EXPECT_EQ(sums.back(), (std::pair<int64_t, int64_t>{302000, 1}));
}

TEST(MeterSelfTest, AnIntervalThatCannotCutTheClockUsesTheDefault) {
  ScopedConfig cfg("noctil.meter_self_interval=0\n");
  int64_t now = 1767776099999;  // 300000 ms slots: 1767776100000 starts one
  MeterSelf m([&] { return now; });
  m.AddMeterSelfPacket(1);
  now = 1767776100000;
  m.AddMeterSelfPacket(1);
  // One millisecond apart, yet in two slots: the clock crossed a multiple of 300000, so the first
  // packet is filed, with 1 byte giving 0 KiB.
  EXPECT_EQ(m.PacketSums(), (Series{{1767776100000, 0}}));
}

// A list of the stat as longs (floats for the CPU values).
std::vector<double> ListOf(const tessel::value::MapValue& stat, const std::string& key) {
  std::vector<double> out;
  const auto v = std::dynamic_pointer_cast<tessel::value::ListValue>(stat.Get(key));
  // A missing key and an empty list both come back empty, so a test that cares about the
  // difference has to check the keys itself.
  if (v == nullptr) return out;
  for (size_t i = 0; i < v->Size(); ++i) {
    const tessel::value::Value* x = v->Get(i).get();
    // Floats and whole numbers are both widened to double so that one comparison serves all nine
    // lists; another kind of value fails the test.
    if (const auto* f = dynamic_cast<const tessel::value::FloatValue*>(x)) {
      out.push_back(f->Val);
    } else if (const auto* d = dynamic_cast<const tessel::value::DecimalValue*>(x)) {
      out.push_back(static_cast<double>(d->Val));
    } else {
      ADD_FAILURE() << key << " holds another kind of value";
    }
  }
  return out;
}

TEST(MeterSelfTest, PacketsFileTheFinishedSlotUnderTheNextSlotsStartInKiB) {
  ScopedConfig cfg;                         // 300000-ms slots
  std::atomic<int64_t> now{1700000123456};  // in the slot of 1700000100000
  MeterSelf m([&] { return now.load(); });
  m.AddMeterSelfPacket(2048);  // the first packet ever starts the slot and files nothing
  m.AddMeterSelfPacket(4096);
  EXPECT_TRUE(m.PacketSums().empty());
  // Five milliseconds into the next slot: the entry must carry the slot start, not the time of the
  // sample.
  now = 1700000400000 + 5;
  m.AddMeterSelfPacket(10);
  EXPECT_EQ(m.PacketSums(), (Series{{1700000400000, 6}}));
  EXPECT_EQ(m.PacketMaxima(), (Series{{1700000400000, 4}}));
  now = 1700001000000;  // two slots on: filed under the start of this sample's slot
  m.AddMeterSelfPacket(1);
  // The slot of 1700000700000 had no sample and gets no entry, not even a zero.
  EXPECT_EQ(m.PacketSums(), (Series{{1700000400000, 6}, {1700001000000, 0}}));
}

TEST(MeterSelfTest, CpuMeansAndMemoryIntegerMeans) {
  ScopedConfig cfg("noctil.meter_self_interval=1000\n");
  std::atomic<int64_t> now{10000};
  MeterSelf m([&] { return now.load(); });
  m.AddMeterSelfCpu(1.5f);
  m.AddMeterSelfCpu(2.0f);
  m.AddMeterSelfMem(100);
  m.AddMeterSelfMem(101);
  m.AddMeterSelfPacket(4096);
  now = 11000;
  // CPU, memory and packets keep separate slot starts, so each needs a sample of its own after the
  // clock moves before its slot is filed.
  m.AddMeterSelfCpu(9.0f);
  m.AddMeterSelfMem(7);
  m.AddMeterSelfPacket(1);
  const auto stat = m.GetMeterSelfStat();
  // Nine lists, in order.
  std::vector<std::string> keys;
  for (auto k = stat->Keys(); k.HasMoreElements();) keys.push_back(k.NextString());
  EXPECT_EQ(keys, (std::vector<std::string>{"packetTime", "packet", "packetMax", "cpuTime", "cpu",
                                            "cpuMax", "memTime", "mem", "memMax"}));
  EXPECT_EQ(ListOf(*stat, "cpuTime"), (std::vector<double>{11000}));
  // (1.5 + 2.0) / 2. These values are exact in binary, so comparing for equality works; the 9.0
  // belongs to the new slot and must not show.
  EXPECT_EQ(ListOf(*stat, "cpu"), (std::vector<double>{1.75}));
  EXPECT_EQ(ListOf(*stat, "cpuMax"), (std::vector<double>{2.0}));
  EXPECT_EQ(ListOf(*stat, "memTime"), (std::vector<double>{11000}));
  EXPECT_EQ(ListOf(*stat, "mem"), (std::vector<double>{100}));  // (100 + 101) / 2 in integers
  EXPECT_EQ(ListOf(*stat, "memMax"), (std::vector<double>{101}));
  EXPECT_EQ(ListOf(*stat, "packetTime"), (std::vector<double>{11000}));
  EXPECT_EQ(ListOf(*stat, "packet"), (std::vector<double>{4}));
  EXPECT_EQ(ListOf(*stat, "packetMax"), (std::vector<double>{4}));
  // The CPU values travel as floats, the rest as longs.
  const auto cpu = std::dynamic_pointer_cast<tessel::value::ListValue>(stat->Get("cpu"));
  // ListOf accepts both kinds of number and would hide a wrong type, so the type is checked here
  // directly.
  EXPECT_NE(dynamic_cast<const tessel::value::FloatValue*>(cpu->Get(0).get()), nullptr);

  // The samples taken at 11000 sit in slots still being filled, so after this call the lists are
  // empty although the meter holds data.
  m.Clear();
  const auto empty = m.GetMeterSelfStat();
  EXPECT_TRUE(ListOf(*empty, "cpu").empty());
  EXPECT_TRUE(ListOf(*empty, "packetTime").empty());
}

TEST(MeterSelfTest, EverySeriesKeepsTheNewestSlots) {
  ScopedConfig cfg("noctil.meter_self_interval=1000\nnoctil.meter_self_buffer_max=300\n");
  std::atomic<int64_t> now{1000};
  MeterSelf m([&] { return now.load(); });
  // All three kinds get one sample per slot, so their series fill in step and each must drop its
  // oldest entry.
  for (int i = 0; i <= 301; ++i, now += 1000) {
    m.AddMeterSelfPacket(1024);
    m.AddMeterSelfCpu(1);
    m.AddMeterSelfMem(1);
  }
  const Series sums = m.PacketSums();
  ASSERT_EQ(sums.size(), 300u);  // 301 finished slots: the oldest went
  EXPECT_EQ(sums.front().first, 3000);
  EXPECT_EQ(sums.back(), (std::pair<int64_t, int64_t>{302000, 1}));
  const auto stat = m.GetMeterSelfStat();
  // Reads one list from the CPU group and one from the memory group, since the limit has to hold
  // for means and maxima alike.
  EXPECT_EQ(ListOf(*stat, "cpuTime").size(), 300u);
  EXPECT_EQ(ListOf(*stat, "memMax").size(), 300u);
}

TEST(MeterSelfTest, EverySeriesTakes300000ForAnIntervalOfZeroOrBelow) {
  // A zero interval would be a division by zero in the slot calculation, and a negative one is no
  // usable slot length; both must act as 300000.
  for (const char* interval : {"0", "-5"}) {
    SCOPED_TRACE(interval);
    ScopedConfig cfg(std::string("noctil.meter_self_interval=") + interval + "\n");
    std::atomic<int64_t> now{1767776099999};  // 1767776100000 starts a 300000-ms slot
    MeterSelf m([&] { return now.load(); });
    m.AddMeterSelfPacket(1);
    m.AddMeterSelfCpu(1);
    m.AddMeterSelfMem(1);
    // One millisecond later, on the slot border, so the second round of samples files the first.
    now = 1767776100000;
    m.AddMeterSelfPacket(1);
    m.AddMeterSelfCpu(1);
    m.AddMeterSelfMem(1);
    EXPECT_EQ(m.PacketSums(), (Series{{1767776100000, 0}}));
    EXPECT_EQ(ListOf(*m.GetMeterSelfStat(), "memTime"), (std::vector<double>{1767776100000}));
  }
}

}  // namespace
}  // namespace noctild::meter
