// CounterPack1 (type 513): the periodic figure sheet of one agent. The counter loop makes one per
// interval with NewCounterPack1, its tasks fill the fields, and the link writes it.
//
// Byte form: the header, then ONE Blob holding 75 items in a fixed order (see Write). Optional
// groups stand behind a flag byte; the meter groups announce their current form with a leading
// byte 9, which cannot be a Decimal tag (the project-object group has no such byte). The reader
// reads exactly what the writer writes, and still takes the older meter-group form whose entries
// carry no active count.
//
// Ownership: the pack owns its maps and meters; the tasks copy figures into them, so nothing in a
// pack refers back to a live meter. A pack has no lock: one thread fills and writes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessel/lang/pack/counter_meter.h"
#include "tessel/lang/pack/pack.h"
#include "tessel/lang/value/int_map_value.h"
#include "tessel/util/hmap/int_int_map.h"
#include "tessel/util/hmap/int_key_linked_map.h"
#include "tessel/util/hmap/linked_map.h"

namespace tessel::pack {

using TxMeterIdMap = hmap::IntKeyLinkedMap<TxMeter>;
using SqlMeterMap = hmap::IntKeyLinkedMap<pack::SqlMeter>;
using HttpcMeterMap = hmap::IntKeyLinkedMap<pack::HttpcMeter>;
// Keyed by PKIND (project and object kind) or POID (project and object id).
using TxMeterKeyMap = hmap::LinkedMap<TxMeter>;

class CounterPack1 : public HeaderPack {
 public:
  // Starttime from AgentStartTime(), ActSvcSlice three zeros, ActiveStatKeys "method", "sql",
  // "httpc", "dbc", "socket", ActiveStat five zeros; everything else zero or absent.
  CounterPack1();

  int16_t GetPackType() const override { return PACK_COUNTER_1; }
  // Raises io::WriteError for a short array longer than 255 values and for a caller key of the
  // wrong kind in TxcallerGroupMeter (PKIND) or TxcallerPOidMeter (POID).
  void Write(io::DataOutputX& out) override;
  // Raises io::ReadError when the Blob or its content ends early or holds a value it cannot take.
  void Read(io::DataInputX& in) override;

  // The sum of the values of DbNumActive and DbNumIdle; an absent map adds 0.
  int64_t dbcCount() const;

  uint8_t Version = 0;   // form version of the figures; with 0 the heap figures are in KiB
  int32_t Duration = 0;  // interval in whole seconds
  int64_t Cputime = 0;
  int64_t HeapTot = 0;
  int64_t HeapUse = 0;
  int64_t HeapPerm = 0;
  int32_t HeapPendingFinalization = 0;
  int64_t HeapMax = 0;
  int32_t GcCount = 0;
  int64_t GcTime = 0;
  int32_t GcOldgenCount = 0;
  int32_t ServiceCount = 0;
  int32_t ServiceError = 0;
  int64_t ServiceTime = 0;
  float TxDbcTime = 0;
  float TxSqlTime = 0;
  float TxHttpcTime = 0;
  int32_t SqlCount = 0;
  int32_t SqlError = 0;
  int64_t SqlTime = 0;
  int64_t SqlFetchCount = 0;
  int64_t SqlFetchTime = 0;
  int32_t HttpcCount = 0;
  int32_t HttpcError = 0;
  int64_t HttpcTime = 0;
  int32_t ActSvcCount = 0;
  std::vector<int16_t> ActSvcSlice;  // [normal, slow, very slow]
  float Cpu = 0;
  float CpuSys = 0;
  float CpuUsr = 0;
  float CpuWait = 0;
  float CpuSteal = 0;
  float CpuIrq = 0;
  float CpuProc = 0;
  int32_t CpuCores = 0;
  float Mem = 0;
  float Swap = 0;
  float Disk = 0;
  int64_t ThreadTotalStarted = 0;
  int32_t ThreadCount = 0;
  int32_t ThreadDaemon = 0;
  int32_t ThreadPeakCount = 0;
  int64_t Starttime = 0;
  int64_t PackDropped = 0;
  // Connections by pool id; written only with both maps present. A read puts each key at the
  // front of its chain, so two pool ids of one bucket come back in the reverse of their written
  // order: a pack read and written again alternates between two byte forms of the same content.
  std::unique_ptr<hmap::IntIntMap> DbNumActive;
  std::unique_ptr<hmap::IntIntMap> DbNumIdle;
  std::optional<NETSTAT> Netstat;
  int32_t HostIp = 0;  // IPv4 address as a number, or a text hash standing for the host
  int32_t ProcFd = 0;
  int32_t ProcFdMax = 0;
  float Tps = 0;
  int32_t RespTime = 0;
  float ArrivalRate = 0;
  int16_t ApType = 0;
  std::optional<WEBSOCKET> Websocket;
  int32_t MacHash = 0;
  std::shared_ptr<value::IntMapValue> Extra;
  int32_t Pid = 0;
  std::vector<std::string> ActiveStatKeys;  // never written
  std::vector<int16_t> ActiveStat;          // active requests: method, sql, httpc, dbc, socket
  int32_t ThreadPoolActiveCount = 0;
  int32_t ThreadPoolQueueSize = 0;
  std::unique_ptr<TxMeterIdMap> TxcallerOidMeter;     // by calling object id
  std::unique_ptr<TxMeterKeyMap> TxcallerPOidMeter;   // by POID
  std::unique_ptr<TxMeterKeyMap> TxcallerGroupMeter;  // by PKIND
  std::optional<TxMeter> TxcallerUnknown;
  std::unique_ptr<SqlMeterMap> SqlMeter;      // by connection hash
  std::unique_ptr<HttpcMeterMap> HttpcMeter;  // by host hash
  int32_t ContainerKey = 0;
  int32_t ApdexSatisfied = 0;
  int32_t ApdexTolerated = 0;
  int32_t ApdexTotal = 0;
  float Metering = 0;
  int32_t Resp90 = 0;
  int32_t Resp95 = 0;
  int64_t TimeSqrSum = 0;
  int64_t CollectIntervalMs = 0;  // for the counter tasks; never written

 private:
  void WriteBody(io::DataOutputX& o) const;
  void ReadBody(io::DataInputX& in);
};

std::unique_ptr<CounterPack1> NewCounterPack1();

// One unsigned byte n (0 for an empty list), then n Shorts; more than 255 values raise
// io::WriteError.
void writeShortArray(io::DataOutputX& out, std::span<const int16_t> a);
// A list of exactly the n Shorts that follow the count byte.
std::vector<int16_t> readShortArray(io::DataInputX& in);
// One byte n, then n Shorts stored into the first places of a list of `size` zeros; n greater
// than size raises io::ReadError.
std::vector<int16_t> ReadShortArray(io::DataInputX& in, int size);
// A Decimal count n, then 2n Decimals, all dropped.
void ReadDropMap(io::DataInputX& in);

}  // namespace tessel::pack
