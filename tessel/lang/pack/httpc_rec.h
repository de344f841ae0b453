// HttpcRec: the figures of one outgoing HTTP call target in one statistics window (times in ms),
// as the type-2816 pack carries them.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "tessel/io/data_input.h"
#include "tessel/io/data_output.h"
#include "tessel/lang/variable/int_tuple.h"

namespace tessel::pack {

struct HttpcRec {
  int32_t Url = 0;   // text hash of the called URL
  int32_t Host = 0;  // text hash of the called host
  int32_t Port = 0;
  int32_t CountTotal = 0;
  int32_t CountError = 0;
  int64_t TimeSum = 0;
  int64_t TimeStd = 0;  // sum of the squared times
  int32_t TimeMin = std::numeric_limits<int32_t>::max();
  int32_t TimeMax = 0;
  int32_t Service = 0;  // text hash of the service that made the call last

  void SetUrlHostPort(int32_t url, int32_t host, int32_t port) {
    Url = url;
    Host = host;
    Port = port;
  }
  // New keys of the statistics tables: (Host, Port) and (Url, Host, Port).
  std::shared_ptr<variable::I2> KeyHostPort() const { return variable::NewI2(Host, Port); }
  std::shared_ptr<variable::I3> KeyFull() const { return variable::NewI3(Url, Host, Port); }
  // Counts and sums added, TimeMin the smaller, TimeMax the larger; Service taken from other only
  // while it is 0. Url, Host and Port stay.
  void Merge(const HttpcRec& other);
  double GetDeviation() const;

  // Ints Url, Host, Port; Decimals CountTotal, CountError; the marker Decimal -1; Decimals
  // TimeSum, TimeStd, TimeMin, TimeMax, Service.
  void Write(io::DataOutputX& out) const;
  // Reads Service only when the marker, as a 32-bit number, is negative.
  HttpcRec& Read(io::DataInputX& in);
  std::string ToString() const;
};

}  // namespace tessel::pack
