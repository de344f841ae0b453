// ServiceRec: the per-service record of the type-2304 pack, with more SQL and HTTP-status figures
// than TransactionRec and no version byte.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tessel/io/data_output.h"
#include "tessel/lang/pack/time_count.h"

namespace tessel::pack {

struct ServiceRec {
  int32_t Hash = 0;
  bool Profiled = false;
  int32_t Count = 0;
  int32_t Error = 0;
  int32_t Actived = 0;
  int64_t TimeSum = 0;
  int64_t TimeStd = 0;
  int32_t TimeMin = 0;
  int32_t TimeMax = 0;
  int32_t SqlCount = 0;
  int64_t SqlTime = 0;
  int32_t SqlFetch = 0;
  int64_t SqlFetchTime = 0;
  int32_t SqlUpdateRecord = 0;
  int32_t SqlCommitCount = 0;
  int32_t SqlSelect = 0;
  int32_t SqlUpdate = 0;
  int32_t SqlDelete = 0;
  int32_t SqlInsert = 0;
  int32_t SqlOthers = 0;
  int32_t HttpcCount = 0;
  int64_t HttpcTime = 0;
  int64_t MallocSum = 0;
  int64_t CpuSum = 0;
  int32_t Status200 = 0;
  int32_t Status300 = 0;
  int32_t Status400 = 0;
  int32_t Status500 = 0;
  std::unique_ptr<TimeMap> SqlMap;
  std::unique_ptr<TimeMap> HttpcMap;

  ServiceRec& SetUrlHash(int32_t hash) {
    Hash = hash;
    return *this;
  }
  // Profiled (or), every count and sum added, TimeMin the smaller and TimeMax the larger, the
  // cells of both maps merged.
  void Merge(const ServiceRec& other);
  std::string ToString() const;
};

using ServiceRecPtr = std::shared_ptr<ServiceRec>;

// Int Hash, Bool Profiled, 26 Decimals in field order, then SqlMap and HttpcMap.
void WriteServiceRec(io::DataOutputX& out, const ServiceRec& rec);

}  // namespace tessel::pack
