// The meter records that the counter pack carries: per-caller, per-connection and per-host
// transaction meters, TCP connection counts and websocket figures. Plain records; the counter
// tasks copy their live meters into new ones for each pack.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessel::pack {

struct TxMeter {
  int64_t Time = 0;  // summed elapsed ms
  int32_t Count = 0;
  int32_t Error = 0;
  int32_t Actx = 0;           // active count
  std::vector<int16_t> Acts;  // never written

  // "[time= t , count= c , error= e , actx= a ]" and a line end.
  std::string ToString() const;
};

struct SqlMeter : TxMeter {
  int64_t FetchCount = 0;
  int64_t FetchTime = 0;

  // "SqlMeter [fetch_count= f , fetch_time= t ]", then the TxMeter line.
  std::string ToString() const;
};

struct HttpcMeter : TxMeter {
  // "HttpcMeter ", then the TxMeter line.
  std::string ToString() const;
};

// Counts of TCP connections by state.
struct NETSTAT {
  int32_t Est = 0;
  int32_t FinW = 0;
  int32_t TimW = 0;
  int32_t CloW = 0;
};

struct WEBSOCKET {
  int32_t Count = 0;
  int64_t In = 0;
  int64_t Out = 0;
};

}  // namespace tessel::pack
