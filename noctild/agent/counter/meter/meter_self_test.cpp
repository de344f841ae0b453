#include "noctild/agent/counter/meter/meter_self.h"

#include <gtest/gtest.h>

#include <atomic>

#include "noctild/agent/config/config_testing.h"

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

  now = 5999;
  m.AddMeterSelfPacket(2048);
  m.AddMeterSelfPacket(4096);
  EXPECT_TRUE(m.PacketSums().empty());

  now = 7250;  // two slots later: filed under the start of the slot of this sample
  m.AddMeterSelfPacket(10);
  EXPECT_EQ(m.PacketSums(), (Series{{7000, (100 + 2048 + 4096) / 1024}}));
  EXPECT_EQ(m.PacketMaxima(), (Series{{7000, 4}}));

  now = 8000;
  m.AddMeterSelfPacket(1);
  EXPECT_EQ(m.PacketSums(), (Series{{7000, 6}, {8000, 0}}));
}

TEST(MeterSelfTest, KeepsTheNewestSlotsUpToTheBufferMaximum) {
  ScopedConfig cfg("noctil.meter_self_interval=1000\nnoctil.meter_self_buffer_max=300\n");
  int64_t now = 1000;
  MeterSelf m([&] { return now; });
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
  EXPECT_EQ(m.PacketSums(), (Series{{1767776100000, 0}}));
}

}  // namespace
}  // namespace noctild::meter
