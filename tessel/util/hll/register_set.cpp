/*
 * Packs five-bit registers six to a 32-bit word and reads, replaces, raises and merges them by
 * shift and mask. Set, Get and UpdateIfGreater first ask WordOf for the word, so a bad index
 * throws before anything is read or written, and then work on one slot of it. Merge walks whole
 * words instead and needs equal word counts.
 */
#include "tessel/util/hll/register_set.h"

#include <stdexcept>
#include <string>

namespace tessel::hll {

int32_t getBits(int32_t count) {
  return count / LOG2_BITS_PER_WORD;
}

int32_t getSizeForCount(int32_t count) {
  const int32_t bits = getBits(count);
  // Fewer than six registers still get a word. Otherwise 192 registers give 32, returned as is,
  // while 6 registers give 1 and so 2 words.
  if (bits == 0) return 1;
  if (bits % 32 == 0) return bits;
  return bits + 1;
}

RegisterSet::RegisterSet(int32_t count)
    : count_(count), words_(static_cast<size_t>(getSizeForCount(count)), 0) {}

RegisterSet::RegisterSet(int32_t count, std::vector<uint32_t> words)
    : count_(count), words_(std::move(words)) {}

size_t RegisterSet::WordOf(int32_t index) const {
  // A negative index is turned into the one-past-end word so that the check below rejects it; -1 /
  // 6 truncates to 0 and would otherwise pass as word 0.
  const size_t word = index < 0 ? words_.size() : static_cast<size_t>(index / LOG2_BITS_PER_WORD);
  if (word >= words_.size()) {
    throw std::out_of_range("register index out of range: " + std::to_string(index) +
                            ", words: " + std::to_string(words_.size()));
  }
  return word;
}

void RegisterSet::Set(int32_t index, uint32_t value) {
  const size_t word = WordOf(index);
  const int shift = REGISTER_SIZE * (index % LOG2_BITS_PER_WORD);
  const uint32_t v = value > kRegisterMax ? kRegisterMax : value;
  // The slot is cleared before the OR, or old bits would mix with the new value.
  words_[word] = (words_[word] & ~(kRegisterMax << shift)) | (v << shift);
}

uint32_t RegisterSet::Get(int32_t index) const {
  const size_t word = WordOf(index);
  const int shift = REGISTER_SIZE * (index % LOG2_BITS_PER_WORD);
  return (words_[word] >> shift) & kRegisterMax;
}

bool RegisterSet::UpdateIfGreater(int32_t index, uint32_t value) {
  const size_t word = WordOf(index);
  const int shift = REGISTER_SIZE * (index % LOG2_BITS_PER_WORD);
  const uint32_t v = value > kRegisterMax ? kRegisterMax : value;
  const uint32_t mask = kRegisterMax << shift;
  const uint32_t w = words_[word];
  // Both sides stay at the slot's position, so they compare without shifting down; an equal value
  // writes nothing.
  if ((w & mask) >= (v << shift)) return false;
  words_[word] = (w & ~mask) | (v << shift);
  return true;
}

void RegisterSet::Merge(const RegisterSet& other) {
  if (other.words_.size() != words_.size()) {
    throw std::invalid_argument(
        "register sets of different sizes: " + std::to_string(words_.size()) + " and " +
        std::to_string(other.words_.size()));
  }
  for (size_t i = 0; i < words_.size(); ++i) {
    uint32_t merged = 0;
    for (int slot = 0; slot < LOG2_BITS_PER_WORD; ++slot) {
      const int shift = REGISTER_SIZE * slot;
      const uint32_t a = (words_[i] >> shift) & kRegisterMax;
      const uint32_t b = (other.words_[i] >> shift) & kRegisterMax;
      merged |= (a > b ? a : b) << shift;
    }
    words_[i] = merged;
  }
}

RegisterSet NewRegisterSet(int32_t count) {
  return RegisterSet(count);
}

RegisterSet NewRegisterSetInit(int32_t count, std::vector<uint32_t> words) {
  return RegisterSet(count, std::move(words));
}

}  // namespace tessel::hll
