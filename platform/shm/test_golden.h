// Test fixture (header only): one record with every field at a distinct value and its 136 bytes as
// the other side of the block must see them. The agent's and the extension's tests both check it.
#ifndef PLATFORM_SHM_TEST_GOLDEN_H_
#define PLATFORM_SHM_TEST_GOLDEN_H_

#include <array>
#include <cstdint>

#include "platform/shm/shm_data.h"

namespace platform::shm::testing {

inline NoctilShmData GoldenRecord() {
  NoctilShmData d{};
  for (int i = 0; i < 5; ++i) d.ActiveStat[i] = i + 1;
  d.CurrentTime = 0x0102030405060708ULL;
  d.CurrentCount = 15;
  d.LastTime = 0;
  d.Oid = -2;
  d.Config = 0x107CF7FFFFFEC09FULL;
  d.Config1 = 0xF83E03ULL;
  d.Config2 = 0;
  d.TpsCount = 7;
  d.SatisfiedCount = 5;
  d.ToleratedCount = 1;
  d.ReqCount = 9;
  d.RespSum = 12345;
  d.BasetimeCount = 2;
  d.IgnoreCount = 3;
  d.IgnoreRespSum = 99;
  return d;
}

// clang-format off
inline constexpr std::array<uint8_t, 136> kGoldenBytes = {
    0x01, 0, 0, 0, 0, 0, 0, 0,
    0x02, 0, 0, 0, 0, 0, 0, 0,
    0x03, 0, 0, 0, 0, 0, 0, 0,
    0x04, 0, 0, 0, 0, 0, 0, 0,
    0x05, 0, 0, 0, 0, 0, 0, 0,
    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
    0x0f, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0,
    0xfe, 0xff, 0xff, 0xff, 0, 0, 0, 0,
    0x9f, 0xc0, 0xfe, 0xff, 0xff, 0xf7, 0x7c, 0x10,
    0x03, 0x3e, 0xf8, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0,
    0x07, 0, 0, 0, 0x05, 0, 0, 0,
    0x01, 0, 0, 0, 0x09, 0, 0, 0,
    0x39, 0x30, 0, 0, 0, 0, 0, 0,
    0x02, 0, 0, 0, 0x03, 0, 0, 0,
    0x63, 0, 0, 0, 0, 0, 0, 0,
};
// clang-format on

// The switch words of an agent with every key at its default.
inline constexpr uint64_t kDefaultConfig = 0x107CF7FFFFFEC09FULL;
inline constexpr uint64_t kDefaultConfig1 = 0xF83E03ULL;

}  // namespace platform::shm::testing

#endif  // PLATFORM_SHM_TEST_GOLDEN_H_
