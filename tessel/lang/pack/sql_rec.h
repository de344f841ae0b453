// SqlRec: the figures of one SQL text on one database connection in one statistics window
// (times in ms), as the type-2560 pack carries them.
#pragma once

#include <cstdint>
#include <limits>

#include "tessel/io/data_input.h"
#include "tessel/io/data_output.h"

namespace tessel::pack {

struct SqlRec {
  int32_t Dbc = 0;      // text hash of the connection string
  int32_t Sql = 0;      // text hash of the normalised SQL text
  uint8_t SqlCrud = 0;  // kind of statement; left 0 by the statistics tables
  int32_t CountTotal = 0;
  int32_t CountError = 0;
  int64_t TimeSum = 0;
  int64_t TimeStd = 0;  // sum of the squared times
  int32_t TimeMin = std::numeric_limits<int32_t>::max();
  int32_t TimeMax = 0;
  int64_t FetchCount = 0;
  int64_t FetchTime = 0;
  int64_t UpdateCount = 0;
  int32_t Service = 0;  // text hash of the service that ran it last

  // Dbc in the high half, Sql as an unsigned number in the low half.
  int64_t Key() const {
    return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(Dbc)) << 32) |
                                static_cast<uint32_t>(Sql));
  }
  SqlRec& SetDbcSql(int32_t dbc, int32_t sql) {
    Dbc = dbc;
    Sql = sql;
    return *this;
  }
  // Counts and sums added, TimeMin the smaller, TimeMax the larger; Service taken from other only
  // while it is 0. Dbc, Sql and SqlCrud stay.
  void Merge(const SqlRec& other);
  // The standard deviation of the times (StatDeviation of CountTotal, TimeSum, TimeStd).
  double GetDeviation() const;

  // Int Dbc, Int Sql, Byte SqlCrud, Decimals CountTotal, CountError, the marker Decimal -1, then
  // Decimals TimeSum, TimeStd, TimeMin, TimeMax, FetchCount, FetchTime, UpdateCount, Service.
  void Write(io::DataOutputX& out) const;
  // Reads Service only when the marker, as a 32-bit number, is negative (older records end after
  // UpdateCount).
  SqlRec& Read(io::DataInputX& in);
};

}  // namespace tessel::pack
