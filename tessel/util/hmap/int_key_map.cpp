#include "tessel/util/hmap/int_key_map.h"

namespace tessel::hmap {

uint32_t IntKeyMapHash(int32_t key) {
  // >> on a negative int32_t is an arithmetic shift (defined since C++20).
  int32_t k = key;
  int32_t mixed = k ^ (k >> 20) ^ (k >> 12) ^ (k >> 7) ^ (k >> 4);
  return static_cast<uint32_t>(mixed) & 0x7fffffffu;
}

}  // namespace tessel::hmap
