/*
 * Pins down the byte layout of the shared record and the meaning of the switch table. The first
 * test stores and loads the golden record and compares both directions with fixed bytes. The other
 * two walk kShmSwitches, one to check which bits it uses, the other to rebuild the two default
 * words from its entries.
 */
#include "platform/shm/shm_data.h"

#include <cstring>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/shm/test_golden.h"

namespace platform::shm {
namespace {

using testing::GoldenRecord;
using testing::kGoldenBytes;

TEST(ShmRecord, GoldenRecordStoresAsItsBytesAndLoadsBack) {
  alignas(8) uint8_t view[kRecordSize] = {};
  StoreRecord(view, GoldenRecord());
  EXPECT_EQ(0, std::memcmp(view, kGoldenBytes.data(), kRecordSize));

  alignas(8) uint8_t golden[kRecordSize];
  std::memcpy(golden, kGoldenBytes.data(), kRecordSize);
  const NoctilShmData back = LoadRecord(golden);
  EXPECT_EQ(0, std::memcmp(&back, kGoldenBytes.data(), kRecordSize));
  EXPECT_EQ(-2, LoadOid(golden));
  EXPECT_EQ(testing::kDefaultConfig, LoadWord(golden, kWordConfig));
  EXPECT_EQ(testing::kDefaultConfig1, LoadWord(golden, kWordConfig1));
}

TEST(ShmSwitchTable, CoversTheMappedBitsOfBothWordsOnce) {
  std::set<std::pair<int, int>> seen;
  std::set<std::string> settings;
  int config = 0, config1 = 0, agent_only = 0;
  for (const ShmSwitch& s : kShmSwitches) {
    EXPECT_TRUE(seen.insert({s.word, s.bit}).second) << "bit " << int(s.bit) << " twice";
    EXPECT_GE(s.bit, 1);
    EXPECT_LE(s.bit, 63);
    ASSERT_NE(s.agent_key, nullptr);
    if (s.setting == nullptr) {
      ++agent_only;
      continue;
    }
    EXPECT_TRUE(settings.insert(s.setting).second) << s.setting << " twice";
    if (s.word == CONFIG) {
      ++config;
      EXPECT_TRUE(s.bit <= 47 || (s.bit >= 50 && s.bit <= 60)) << int(s.bit);
    } else {
      ++config1;
      EXPECT_LE(s.bit, 21);
    }
  }
  // Since no bit occurs twice, the counts prove full coverage: CONFIG allows bits 1 to 47 and 50
  // to 60, which is 47 + 11 = 58 places, and CONFIG1 allows 1 to 21. Ranges and counts have to
  // change together.
  EXPECT_EQ(58, config);
  EXPECT_EQ(21, config1);
  EXPECT_EQ(2, agent_only);
}

TEST(ShmSwitchTable, AgentDefaultsGiveTheDefaultWords) {
  // Table bits start at 1, so bit 0 of both expected words has to come from kValidMark.
  uint64_t words[2] = {kValidMark, kValidMark};
  for (const ShmSwitch& s : kShmSwitches) {
    if (s.agent_default) words[s.word] |= uint64_t{1} << s.bit;
  }
  EXPECT_EQ(testing::kDefaultConfig, words[CONFIG]);
  EXPECT_EQ(testing::kDefaultConfig1, words[CONFIG1]);
}

}  // namespace
}  // namespace platform::shm
