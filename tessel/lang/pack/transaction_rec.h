// TransactionRec: the statistics of one service (URL pattern) in one statistics window, as the
// type-2305 pack carries them. Its byte form is versioned: the agent writes version 4, and
// records of versions 2 and 3 are still read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tessel/io/data_input.h"
#include "tessel/io/data_output.h"
#include "tessel/lang/pack/time_count.h"

namespace tessel::pack {

inline constexpr uint8_t TRANSACTION_REC_VERSION = 4;

struct TransactionRec {
  int32_t Hash = 0;
  bool Profiled = false;  // never written
  int32_t Count = 0;
  int32_t Error = 0;
  int64_t TimeSum = 0;
  int32_t TimeMax = 0;
  int32_t SqlCount = 0;
  int64_t SqlTime = 0;
  int32_t SqlFetch = 0;
  int64_t SqlFetchTime = 0;
  int32_t HttpcCount = 0;
  int64_t HttpcTime = 0;
  int64_t MallocSum = 0;
  int64_t CpuSum = 0;
  std::unique_ptr<TimeMap> SqlMap;    // by SQL text hash; absent until needed
  std::unique_ptr<TimeMap> HttpcMap;  // by URL hash
  int32_t ApdexSatisfied = 0;         // from version 3
  int32_t ApdexTolerated = 0;
  int32_t TimeMin = 0;  // from version 4; 0 until the first transaction
  int64_t TimeStd = 0;  // sum of the squared elapsed times

  TransactionRec& SetUrlHash(int32_t hash) {
    Hash = hash;
    return *this;
  }
  // Adds another record of the same service: Profiled (or), the counts and sums, TimeMax (the
  // larger) and the cells of both maps. The Apdex pair, TimeMin and TimeStd stay.
  void Merge(const TransactionRec& other);
  // The counts and sums and TimeMax only.
  void MergeForStat(const TransactionRec& other);
  std::string ToString() const;
};

using TransactionRecPtr = std::shared_ptr<TransactionRec>;

// The record's form for version v: Int Hash, Byte v, twelve Decimals, the two maps, then the
// Apdex pair when v > 2 and TimeMin, TimeStd when v > 3.
void WriteTransactionRec(io::DataOutputX& out, const TransactionRec& rec, uint8_t version);
// A new record; a version byte below 2 raises io::ReadError "not supported for a old version".
// REQUIRES: a reader over a byte buffer (the map counts are checked against the bytes left).
TransactionRecPtr ReadTransactionRec(io::DataInputX& in);

}  // namespace tessel::pack
