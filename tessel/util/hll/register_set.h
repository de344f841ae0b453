// RegisterSet: the packed registers of a HyperLogLog sketch. Each register is five bits wide and
// six registers share one 32-bit word: register i lives in word i / 6 at bits 5 * (i % 6) to
// 5 * (i % 6) + 4. Bits 30 and 31 of every word hold no register and stay 0.
//
// A set has no lock; it belongs to the one sketch that owns it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tessel::hll {

inline constexpr int REGISTER_SIZE = 5;
// The number of registers per word (the name is historical; the value is the slot count).
inline constexpr int LOG2_BITS_PER_WORD = 6;
// Largest value a register holds.
inline constexpr uint32_t kRegisterMax = 31;

// m / 6, the number of whole words that m registers fill.
int32_t getBits(int32_t count);
// Words needed for `count` registers: 1 when getBits is 0, getBits when it is a multiple of 32,
// getBits + 1 otherwise. 171 for 1024 registers.
int32_t getSizeForCount(int32_t count);

class RegisterSet {
 public:
  // `count` registers, all 0, over getSizeForCount(count) words.
  explicit RegisterSet(int32_t count);
  // `count` registers over the given words (Size is their number).
  RegisterSet(int32_t count, std::vector<uint32_t> words);

  int32_t Count() const { return count_; }
  int32_t Size() const { return static_cast<int32_t>(words_.size()); }

  // Index failures (std::out_of_range) when the register's word lies beyond the word list.
  // Values above 31 are stored as 31, so a value never spills into the next register.
  void Set(int32_t index, uint32_t value);
  uint32_t Get(int32_t index) const;
  // Writes the value only when it is larger than the register's; true when it did.
  bool UpdateIfGreater(int32_t index, uint32_t value);
  // Each register becomes the larger of its own and the other set's; both must have the same word
  // count (std::invalid_argument otherwise). Words are rebuilt from their six slots.
  void Merge(const RegisterSet& other);

  std::vector<uint32_t>& Bits() { return words_; }
  std::span<const uint32_t> ReadOnlyBits() const { return words_; }

 private:
  size_t WordOf(int32_t index) const;

  int32_t count_;
  std::vector<uint32_t> words_;
};

RegisterSet NewRegisterSet(int32_t count);
RegisterSet NewRegisterSetInit(int32_t count, std::vector<uint32_t> words);

}  // namespace tessel::hll
