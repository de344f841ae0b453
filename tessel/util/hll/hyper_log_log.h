// HyperLogLog: the distinct-count sketch for real-time users. The counter loop makes a fresh
// sketch with 2^10 registers each cycle, offers it every user id seen within the think time and
// sends the sketch's byte form. The registers themselves travel, not an estimate, so the hash, the
// register index and the rank below are part of the wire contract.
//
// A sketch has no lock and owns its register set; one thread builds, fills and writes it.
// Offering a value allocates nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "tessel/io/data_input.h"
#include "tessel/io/data_output.h"
#include "tessel/util/hll/register_set.h"

namespace tessel::hll {

// Largest p (log2 of the register count) a sketch accepts.
inline constexpr uint32_t kMaxLog2m = 30;

// MurmurHash2 mixing of the two 32-bit halves of v, no seed and no length term.
uint32_t MurmurHashLong(uint64_t v);
// The bias constant times m * m for p, with m = 2^p.
double getAlphaMM(uint32_t p, int32_t m);

class HyperLogLog {
 public:
  // REQUIRES: log2m <= kMaxLog2m (the factories below check it).
  HyperLogLog(uint32_t log2m, RegisterSet registers);

  // Adds a value; true when a register grew. Offer(v) and OfferLong(v) hash the same number the
  // same way.
  bool Offer(uint32_t v) { return offerHashed(MurmurHashLong(v)); }
  bool OfferLong(uint64_t v) { return offerHashed(MurmurHashLong(v)); }
  // Adds a ready 32-bit hash: the top p bits pick the register, the leading zeros of the rest
  // give the rank.
  bool offerHashed(uint32_t h);
  // Adds a ready 64-bit hash the same way on 64 bits. Ranks above 31 are stored as 31.
  bool offerHashedLong(uint64_t h);

  // The estimated number of distinct values offered: linear counting while the raw estimate is
  // at most 2.5 m and some register is 0, else the raw estimate; no large-range correction.
  uint64_t Cardinality() const;

  // Int p, Int Size, then every word as an Int (692 bytes for p = 10).
  io::Bytes GetBytes() const;

  // Makes each register the larger of its own and the other's. Sketches of different byte sizes
  // raise std::invalid_argument "AddAll Cannot merge estimators of different sizes".
  void AddAll(const HyperLogLog& other);
  // A fresh sketch with this sketch's p and m, then AddAll of this and of each other in turn;
  // this sketch is not changed.
  HyperLogLog Merge(std::span<const HyperLogLog* const> others) const;

  // Byte size of the registers: Size * 4.
  int32_t Sizeof() const { return registerSet_.Size() * 4; }
  uint32_t Log2m() const { return log2m_; }
  double AlphaMM() const { return alphaMM_; }
  const RegisterSet& registerSet() const { return registerSet_; }
  RegisterSet& registerSet() { return registerSet_; }

 private:
  RegisterSet registerSet_;
  uint32_t log2m_;
  double alphaMM_;
};

// A sketch over the given registers, or none when p > 30.
std::optional<HyperLogLog> NewHyperLogLog(uint32_t p, RegisterSet registers);
// A sketch with 2^p zeroed registers, or none when p > 30.
std::optional<HyperLogLog> NewHyperLogLogInt(uint32_t p);
// The agent's sketch: p = 10, 1024 registers in 171 words.
HyperLogLog NewHyperLogLogDefault();

// Reads the form GetBytes writes. The word count must be the one p calls for, and words are
// taken as they arrive, so a forged count cannot size an allocation ahead of the data. Raises
// io::ReadError on a bad p, a wrong word count or bytes that run out.
HyperLogLog ReadHyperLogLog(io::DataInputX& in);

}  // namespace tessel::hll
