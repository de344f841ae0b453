/*
 * Estimates how many distinct values were offered by keeping the highest rank seen per register
 * instead of the values. The top p bits of a hash choose the register and the remaining bits give
 * the rank; Cardinality turns all registers into one number. Because offering keeps a maximum,
 * order and repeats do not matter, and merging sketches of the same p matches offering all their
 * values to one. The byte form carries p and the word count ahead of the words, and reading checks
 * both before it builds a sketch.
 */
#include "tessel/util/hll/hyper_log_log.h"

#include <bit>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessel/io/io_error.h"

namespace tessel::hll {
namespace {

constexpr uint32_t kMurmurC = 0x5bd1e995;

uint64_t Round(double x) {
  // x is never negative here: it is a ratio of positive sums or m * ln(m / V) with V <= m.
  return static_cast<uint64_t>(x + 0.5);
}

}  // namespace

uint32_t MurmurHashLong(uint64_t v) {
  uint32_t h = 0;
  uint32_t k = static_cast<uint32_t>(v) * kMurmurC;
  k ^= k >> 24;
  // No multiplication of h is needed before this first half, as h is still 0; the one before the
  // second half makes the order of the halves count.
  h ^= k * kMurmurC;
  k = static_cast<uint32_t>(v >> 32) * kMurmurC;
  k ^= k >> 24;
  h *= kMurmurC;
  h ^= k * kMurmurC;
  h ^= h >> 13;
  h *= kMurmurC;
  h ^= h >> 15;
  return h;
}

double getAlphaMM(uint32_t p, int32_t m) {
  const double mm = static_cast<double>(m);
  switch (p) {
    case 4:
      return 0.673 * mm * mm;
    case 5:
      return 0.697 * mm * mm;
    case 6:
      return 0.709 * mm * mm;
    // Values of p below 4 come here too, not only those from 7 up.
    default:
      return (0.7213 / (1 + 1.079 / mm)) * mm * mm;
  }
}

// The registers must number 2^log2m: alphaMM_ is derived from log2m, while Cardinality takes m
// from the registers.
HyperLogLog::HyperLogLog(uint32_t log2m, RegisterSet registers)
    : registerSet_(std::move(registers)),
      log2m_(log2m),
      alphaMM_(getAlphaMM(log2m, int32_t{1} << log2m)) {}

bool HyperLogLog::offerHashed(uint32_t h) {
  const uint32_t p = log2m_;
  // With p = 0 there is one register and no guard bit; the shifts below would be undefined.
  const uint32_t j = p == 0 ? 0 : h >> (32 - p);
  const uint32_t guard = p == 0 ? 0 : uint32_t{1} << (p - 1);
  // The guard bit ends the run of zeros where the hash bits end. For p = 10 and h = 0, x is 513
  // with 22 leading zeros, so the rank is 23, the highest for that p.
  const uint32_t x = ((h << p) | guard) + 1;
  // Ranks start at 1, which leaves 0 to mean that nothing has landed in the register; Cardinality
  // counts on this.
  const uint32_t r = static_cast<uint32_t>(std::countl_zero(x)) + 1;
  return registerSet_.UpdateIfGreater(static_cast<int32_t>(j), r);
}

bool HyperLogLog::offerHashedLong(uint64_t h) {
  const uint32_t p = log2m_;
  const uint64_t j = p == 0 ? 0 : h >> (64 - p);
  const uint64_t guard = p == 0 ? 0 : uint64_t{1} << (p - 1);
  const uint64_t x = ((h << p) | guard) + 1;
  // The rank can reach 65 - p; UpdateIfGreater stores at most 31.
  const uint32_t r = static_cast<uint32_t>(std::countl_zero(x)) + 1;
  return registerSet_.UpdateIfGreater(static_cast<int32_t>(j), r);
}

uint64_t HyperLogLog::Cardinality() const {
  const int32_t m = registerSet_.Count();
  double sum = 0;
  int32_t zeros = 0;
  for (int32_t i = 0; i < m; ++i) {
    const uint32_t v = registerSet_.Get(i);
    sum += std::ldexp(1.0, -static_cast<int>(v));
    if (v == 0) ++zeros;
  }
  const double md = static_cast<double>(m);
  const double estimate = alphaMM_ / sum;
  // An empty sketch of 1024 registers has a raw estimate near 738, but ln(1024 / 1024) gives the
  // right 0. Requiring a zero register also keeps the division defined.
  if (estimate <= 2.5 * md && zeros > 0) {
    return Round(md * std::log(md / static_cast<double>(zeros)));
  }
  return Round(estimate);
}

io::Bytes HyperLogLog::GetBytes() const {
  io::DataOutputX out(8 + static_cast<size_t>(Sizeof()));
  out.WriteInt(static_cast<int32_t>(log2m_));
  out.WriteInt(registerSet_.Size());
  for (uint32_t w : registerSet_.ReadOnlyBits()) out.WriteInt(static_cast<int32_t>(w));
  return out.Release();
}

void HyperLogLog::AddAll(const HyperLogLog& other) {
  if (Sizeof() != other.Sizeof()) {
    throw std::invalid_argument("AddAll Cannot merge estimators of different sizes");
  }
  registerSet_.Merge(other.registerSet_);
}

HyperLogLog HyperLogLog::Merge(std::span<const HyperLogLog* const> others) const {
  HyperLogLog merged(log2m_, NewRegisterSet(registerSet_.Count()));
  merged.AddAll(*this);
  for (const HyperLogLog* other : others) {
    // Null entries are skipped; a size mismatch throws out of AddAll and the partial result is
    // dropped.
    if (other != nullptr) merged.AddAll(*other);
  }
  return merged;
}

std::optional<HyperLogLog> NewHyperLogLog(uint32_t p, RegisterSet registers) {
  if (p > kMaxLog2m) return std::nullopt;
  return HyperLogLog(p, std::move(registers));
}

std::optional<HyperLogLog> NewHyperLogLogInt(uint32_t p) {
  // The check comes before the shift, since 2^31 does not fit in int32_t.
  if (p > kMaxLog2m) return std::nullopt;
  return NewHyperLogLog(p, NewRegisterSet(int32_t{1} << p));
}

HyperLogLog NewHyperLogLogDefault() {
  return HyperLogLog(10, NewRegisterSet(1024));
}

HyperLogLog ReadHyperLogLog(io::DataInputX& in) {
  const int32_t p = in.ReadInt();
  if (p < 0 || static_cast<uint32_t>(p) > kMaxLog2m) {
    throw io::ReadError("hll log2m out of range: " + std::to_string(p));
  }
  const int32_t m = int32_t{1} << p;
  const int32_t size = in.ReadInt();
  if (size != getSizeForCount(m)) {
    throw io::ReadError("hll word count " + std::to_string(size) + " does not fit log2m " +
                        std::to_string(p));
  }
  std::vector<uint32_t> words;
  for (int32_t i = 0; i < size; ++i) words.push_back(static_cast<uint32_t>(in.ReadInt()));
  // A last word that is only partly there, such as 10 of the 12 bytes p = 4 needs, shows up here
  // as a negative remainder.
  if (in.Available() < 0) throw io::ReadError("hll registers cut short");
  return HyperLogLog(static_cast<uint32_t>(p), NewRegisterSetInit(m, std::move(words)));
}

}  // namespace tessel::hll
