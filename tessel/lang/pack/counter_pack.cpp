/*
 * Turns the counter pack into one length-prefixed blob behind its header and back. WriteBody and
 * ReadBody walk the same untagged field order, so a field added, moved or retyped in one must
 * change in the other. Optional parts start with a flag, and meter groups with a byte that tells
 * their form, which lets the reader accept older entries without an active count. Most counters
 * travel as Decimals, and the reader cuts those of 32-bit fields down to size. An absent optional
 * part leaves the field of the target pack as it was.
 */
#include "tessel/lang/pack/counter_pack.h"

#include <initializer_list>
#include <type_traits>
#include <utility>

#include "tessel/io/io_error.h"
#include "tessel/lang/keys.h"
#include "tessel/lang/pack/start_time.h"

namespace tessel::pack {
namespace {

// The leading byte of a meter group in its current form; 1 to 8 are Decimal tags of the older
// form's entry count.
constexpr uint8_t kMeterGroupForm = 9;
// The flag byte of TxcallerUnknown when its entry carries the active count.
constexpr uint8_t kUnknownWithActx = 2;

// Keeps the low 32 bits instead of refusing a larger value: 4294967297 becomes 1 and 4294967295
// becomes -1.
int32_t Low32(int64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

void WriteTxMeter(io::DataOutputX& o, const TxMeter& m) {
  o.WriteDecimal(m.Time).WriteDecimal(m.Count).WriteDecimal(m.Error).WriteDecimal(m.Actx);
}

// Time, Count, Error and, in the current form, Actx.
void ReadTxMeter(io::DataInputX& in, TxMeter& m, bool with_actx) {
  m.Time = in.ReadDecimal();
  m.Count = Low32(in.ReadDecimal());
  m.Error = Low32(in.ReadDecimal());
  // Without it Actx keeps the value m came with, which is 0 for the fresh meters passed here.
  if (with_actx) m.Actx = Low32(in.ReadDecimal());
}

// Entries are written to a scratch writer first so that the count always matches them.
template <class Map, class WriteEntry>
void WriteGroup(io::DataOutputX& o, const Map* map, bool form_byte, WriteEntry&& write_entry) {
  // Decimal 0 is the single byte 00, which a reader takes for an absent group whether or not the
  // group uses a form byte.
  if (map == nullptr) {
    o.WriteDecimal(0);
    return;
  }
  io::DataOutputX entries;
  int64_t n = 0;
  for (auto e = map->Entries(); e.HasMoreElements();) {
    const auto entry = e.NextElement();
    if (!entry) break;
    write_entry(entries, entry.GetKey(), entry.GetValue());
    ++n;
  }
  // An empty map still gets the form byte, so it is written as 9 and 0 and comes back as an empty
  // map instead of an absent one. Without the form byte, empty and absent look the same.
  if (form_byte) o.WriteByte(kMeterGroupForm);
  o.WriteDecimal(n);
  o.WriteBytes(entries.View());
}

// The leading byte of a group and its entry count: nothing for 0; the older form for a Decimal
// tag (1 to 8); the current form, with a Decimal count behind it, above 8.
struct GroupHead {
  // False leaves the reader's map field untouched; true with a count of 0 gives an empty map.
  bool present = false;
  bool current = false;
  int64_t count = 0;
};

// The bytes 01 03 mean three entries in the older form, and 09 01 03 mean three in the current
// one. In the older form the byte just read is already the Decimal's tag, so only the digits
// behind it are left to read.
GroupHead ReadGroupHead(io::DataInputX& in) {
  const uint8_t b = in.ReadByte();
  if (b == 0) return {};
  if (b <= 8) return {true, false, in.ReadDecimalLen(b)};
  return {true, true, in.ReadDecimal()};
}

// SqlMeter entries carry FetchCount and FetchTime after the meter, in either form.
template <class Meter>
std::unique_ptr<hmap::IntKeyLinkedMap<Meter>> ReadIdGroup(io::DataInputX& in) {
  const GroupHead h = ReadGroupHead(in);
  if (!h.present) return nullptr;
  auto map = std::make_unique<hmap::IntKeyLinkedMap<Meter>>();
  for (int64_t i = 0; i < h.count; ++i) {
    const int32_t key = in.ReadInt();
    // A new meter for each entry, so that an older-form entry has Actx 0 and not the value of the
    // entry before it.
    Meter m;
    ReadTxMeter(in, m, h.current);
    if constexpr (std::is_same_v<Meter, SqlMeter>) {
      m.FetchCount = in.ReadDecimal();
      m.FetchTime = in.ReadDecimal();
    }
    map->Put(key, std::move(m));
  }
  return map;
}

void WriteIdEntry(io::DataOutputX& o, int32_t key, const TxMeter& m) {
  o.WriteInt(key);
  WriteTxMeter(o, m);
}

// PCode and the second field of a PKIND or POID key; another key raises io::WriteError.
template <class Key>
void WriteKeyEntry(io::DataOutputX& o, const hmap::LinkedKeyPtr& key, const TxMeter& m) {
  // A null key also fails the cast and raises the error.
  const auto* k = dynamic_cast<const Key*>(key.get());
  if (k == nullptr) throw io::WriteError("counter pack: caller meter key of another kind");
  o.WriteDecimal(k->GetPCode()).WriteDecimal(k->GetOid());
  WriteTxMeter(o, m);
}

void WriteFloats(io::DataOutputX& o, std::initializer_list<float> vs) {
  for (float v : vs) o.WriteFloat(v);
}

// A Decimal takes its length from the value and not from the field's type, so 32-bit and 64-bit
// fields can share one list.
void WriteDecimals(io::DataOutputX& o, std::initializer_list<int64_t> vs) {
  for (int64_t v : vs) o.WriteDecimal(v);
}

}  // namespace

// The count is a single byte, hence the limit of 255; a longer array is refused before anything of
// it is written.
void writeShortArray(io::DataOutputX& out, std::span<const int16_t> a) {
  if (a.size() > 255) {
    throw io::WriteError("short array of " + std::to_string(a.size()) + " values exceeds 255");
  }
  out.WriteByte(static_cast<uint8_t>(a.size()));
  for (int16_t v : a) out.WriteShort(v);
}

std::vector<int16_t> readShortArray(io::DataInputX& in) {
  const uint8_t n = in.ReadByte();
  std::vector<int16_t> out;  // grows with the values actually read
  for (uint8_t i = 0; i < n; ++i) out.push_back(in.ReadShort());
  return out;
}

// Returns exactly size values, with zeros behind the ones on the wire: 3 values read with size 5
// leave the last two at 0. The count is checked first, since the loop writes by index into an
// array of that size.
std::vector<int16_t> ReadShortArray(io::DataInputX& in, int size) {
  const uint8_t n = in.ReadByte();
  if (n > size) {
    throw io::ReadError("short array of " + std::to_string(n) + " values exceeds its size " +
                        std::to_string(size));
  }
  std::vector<int16_t> out(static_cast<size_t>(size), 0);
  for (uint8_t i = 0; i < n; ++i) out[i] = in.ReadShort();
  return out;
}

// Moves the stream past a table of Decimal pairs and keeps nothing. A count of 0 or below skips no
// pairs.
void ReadDropMap(io::DataInputX& in) {
  const int64_t n = in.ReadDecimal();
  for (int64_t i = 0; i < n; ++i) {
    in.ReadDecimal();
    in.ReadDecimal();
  }
}

// ActiveStat has one slot for each of the five names in ActiveStatKeys. The names are not part of
// the body, so both ends must agree on the slot order.
CounterPack1::CounterPack1()
    : ActSvcSlice(3, 0),
      Starttime(AgentStartTime()),
      ActiveStatKeys{"method", "sql", "httpc", "dbc", "socket"},
      ActiveStat(5, 0) {}

std::unique_ptr<CounterPack1> NewCounterPack1() {
  return std::make_unique<CounterPack1>();
}

// Active plus idle connections; an absent map counts as 0, so this also works when just one of the
// two is set.
int64_t CounterPack1::dbcCount() const {
  return (DbNumActive ? DbNumActive->valueSum() : 0) + (DbNumIdle ? DbNumIdle->valueSum() : 0);
}

void CounterPack1::Write(io::DataOutputX& out) {
  header.Write(out);
  // Built apart because the blob's length goes before its bytes. The header is already in out at
  // this point, so an error raised by the body leaves the header behind.
  io::DataOutputX body(256);
  WriteBody(body);
  out.WriteBlob(body.View());
}

void CounterPack1::WriteBody(io::DataOutputX& o) const {
  WriteDecimals(
      o, {Duration,  Cputime,    HeapTot,       HeapUse,      HeapPerm,    HeapPendingFinalization,
          GcCount,   GcTime,     ServiceCount,  ServiceError, ServiceTime, SqlCount,
          SqlError,  SqlTime,    SqlFetchCount, SqlFetchTime, HttpcCount,  HttpcError,
          HttpcTime, ActSvcCount});
  writeShortArray(o, ActSvcSlice);
  WriteFloats(o, {Cpu, CpuSys, CpuUsr, CpuWait, CpuSteal, CpuIrq, CpuProc});
  o.WriteDecimal(CpuCores);
  WriteFloats(o, {Mem, Swap, Disk});
  WriteDecimals(o, {ThreadTotalStarted, ThreadCount, ThreadDaemon, ThreadPeakCount});
  // 37: the pool maps, only as a pair.
  if (DbNumActive && DbNumIdle) {
    o.WriteByte(1);
    DbNumActive->ToBytes(o);
    DbNumIdle->ToBytes(o);
  } else {
    // A single map without its partner is not sent.
    o.WriteByte(0);
  }
  // 38: close-wait goes before time-wait.
  if (Netstat) {
    o.WriteByte(1);
    WriteDecimals(o, {Netstat->Est, Netstat->FinW, Netstat->CloW, Netstat->TimW});
  } else {
    o.WriteByte(0);
  }
  o.WriteDecimal(ProcFd);
  o.WriteFloat(Tps);
  o.WriteDecimal(RespTime);
  o.WriteShort(ApType);
  if (Websocket) {
    o.WriteByte(1);
    WriteDecimals(o, {Websocket->Count, Websocket->In, Websocket->Out});
  } else {
    o.WriteByte(0);
  }
  WriteDecimals(o, {Starttime, PackDropped, HostIp, MacHash});
  if (Extra) {
    o.WriteByte(1);
    // WriteValue puts the type code before the content; ReadBody takes that code itself to check
    // it.
    Extra->WriteValue(o);
  } else {
    o.WriteByte(0);
  }
  o.WriteInt(Pid);
  writeShortArray(o, ActiveStat);
  WriteDecimals(o, {ThreadPoolActiveCount, ThreadPoolQueueSize});
  // 53-58: the meter groups.
  WriteGroup(o, TxcallerOidMeter.get(), true, WriteIdEntry);
  // SqlMeter alone names the member here, so the record type needs pack::. The two fetch figures
  // follow the four meter fields, where ReadIdGroup expects them.
  WriteGroup(o, SqlMeter.get(), true, [](io::DataOutputX& e, int32_t key, const pack::SqlMeter& m) {
    WriteIdEntry(e, key, m);
    e.WriteDecimal(m.FetchCount).WriteDecimal(m.FetchTime);
  });
  WriteGroup(o, HttpcMeter.get(), true, WriteIdEntry);
  WriteGroup(o, TxcallerGroupMeter.get(), true, WriteKeyEntry<lang::PKIND>);
  // The zero count must stay, because the reader still takes a group at this position.
  o.WriteDecimal(0);  // the retired caller-by-kind group
  if (TxcallerUnknown) {
    o.WriteByte(kUnknownWithActx);
    WriteTxMeter(o, *TxcallerUnknown);
  } else {
    o.WriteByte(0);
  }
  o.WriteDecimal(ContainerKey);
  WriteFloats(o, {TxDbcTime, TxSqlTime, TxHttpcTime});
  WriteDecimals(o, {ApdexSatisfied, ApdexTolerated});
  o.WriteFloat(ArrivalRate);
  o.WriteDecimal(GcOldgenCount);
  o.WriteByte(Version);
  WriteDecimals(o, {HeapMax, ProcFdMax});
  o.WriteFloat(Metering);
  o.WriteDecimal(ApdexTotal);
  // No form byte: the reader takes a plain Decimal count here and expects Actx in each entry. An
  // empty map therefore reads back as absent.
  WriteGroup(o, TxcallerPOidMeter.get(), false, WriteKeyEntry<lang::POID>);
  WriteDecimals(o, {Resp90, Resp95, TimeSqrSum});
}

void CounterPack1::Read(io::DataInputX& in) {
  header.Read(in);
  // Taking the whole blob first puts the outer stream behind this pack, even if ReadBody leaves
  // bytes at the end of the body unread.
  const io::Bytes body = in.ReadBlob();
  io::DataInputX b(body);
  ReadBody(b);
}

// Fields are set as they are read, so an error partway leaves the pack with a mix of new and
// earlier values.
void CounterPack1::ReadBody(io::DataInputX& in) {
  const auto d64 = [&in] { return in.ReadDecimal(); };
  const auto d32 = [&in] { return Low32(in.ReadDecimal()); };
  Duration = d32();
  Cputime = d64();
  HeapTot = d64();
  HeapUse = d64();
  HeapPerm = d64();
  HeapPendingFinalization = d32();
  GcCount = d32();
  GcTime = d64();
  ServiceCount = d32();
  ServiceError = d32();
  ServiceTime = d64();
  SqlCount = d32();
  SqlError = d32();
  SqlTime = d64();
  SqlFetchCount = d64();
  SqlFetchTime = d64();
  HttpcCount = d32();
  HttpcError = d32();
  HttpcTime = d64();
  ActSvcCount = d32();
  // Takes its length from the wire, so it need not have the three slots of a new pack afterwards.
  ActSvcSlice = readShortArray(in);
  // The order of this list is the wire order and must match the WriteFloats call in WriteBody.
  for (float* f : {&Cpu, &CpuSys, &CpuUsr, &CpuWait, &CpuSteal, &CpuIrq, &CpuProc}) {
    *f = in.ReadFloat();
  }
  CpuCores = d32();
  for (float* f : {&Mem, &Swap, &Disk}) *f = in.ReadFloat();
  ThreadTotalStarted = d64();
  ThreadCount = d32();
  ThreadDaemon = d32();
  ThreadPeakCount = d32();
  if (in.ReadByte() != 0) {
    auto active = std::make_unique<hmap::IntIntMap>();
    active->ToObject(in);
    auto idle = std::make_unique<hmap::IntIntMap>();
    idle->ToObject(in);
    // Stored only after both maps are read, so a failure in the second does not leave a mixed
    // pair.
    DbNumActive = std::move(active);
    DbNumIdle = std::move(idle);
  }
  if (in.ReadByte() != 0) {
    NETSTAT n;
    n.Est = d32();
    n.FinW = d32();
    n.CloW = d32();
    n.TimW = d32();
    Netstat = n;
  }
  ProcFd = d32();
  Tps = in.ReadFloat();
  RespTime = d32();
  ApType = in.ReadShort();
  if (in.ReadByte() != 0) {
    WEBSOCKET w;
    w.Count = d32();
    w.In = d64();
    w.Out = d64();
    Websocket = w;
  }
  Starttime = d64();
  PackDropped = d64();
  HostIp = d32();
  MacHash = d32();
  // Only 1 announces a value; another byte is taken as absent and nothing more is read for it,
  // unlike the flags above, where any nonzero byte counts.
  if (in.ReadByte() == 1) {
    const uint8_t code = in.ReadByte();
    if (code != value::INT_VALUE_MAP) {
      throw io::ReadError("counter pack: extra value of code " + std::to_string(code));
    }
    auto extra = value::NewIntMapValue();
    extra->Read(in);
    Extra = std::move(extra);
  }
  Pid = in.ReadInt();
  ActiveStat = readShortArray(in);
  ThreadPoolActiveCount = d32();
  ThreadPoolQueueSize = d32();
  // A null result means the group was absent, and the test keeps it from clearing the map already
  // held.
  if (auto m = ReadIdGroup<TxMeter>(in)) TxcallerOidMeter = std::move(m);
  if (auto m = ReadIdGroup<pack::SqlMeter>(in)) SqlMeter = std::move(m);
  if (auto m = ReadIdGroup<pack::HttpcMeter>(in)) HttpcMeter = std::move(m);
  if (const GroupHead h = ReadGroupHead(in); h.present) {
    auto map = std::make_unique<TxMeterKeyMap>();
    for (int64_t i = 0; i < h.count; ++i) {
      const int64_t pcode = d64();
      // Older entries carry no kind on the wire, so their keys get 0.
      const int32_t okind = h.current ? d32() : 0;
      TxMeter m;
      ReadTxMeter(in, m, h.current);
      map->Put(lang::NewPKIND(pcode, okind), std::move(m));
    }
    TxcallerGroupMeter = std::move(map);
  }
  {
    // The retired caller-by-kind group: an Int and three Decimals an entry, all dropped.
    const int64_t n = d64();
    for (int64_t i = 0; i < n; ++i) {
      in.ReadInt();
      d64();
      d64();
      d64();
    }
  }
  if (const uint8_t b = in.ReadByte(); b != 0) {
    TxMeter m;
    // Flag 1 is followed by Time, Count and Error; 2, which WriteBody sends, adds Actx.
    ReadTxMeter(in, m, b > 1);
    TxcallerUnknown = std::move(m);
  }
  ContainerKey = d32();
  for (float* f : {&TxDbcTime, &TxSqlTime, &TxHttpcTime}) *f = in.ReadFloat();
  ApdexSatisfied = d32();
  ApdexTolerated = d32();
  ArrivalRate = in.ReadFloat();
  GcOldgenCount = d32();
  // Comes after the id and PKIND groups, too late to choose their layout; their leading bytes do
  // that.
  Version = in.ReadByte();
  HeapMax = d64();
  ProcFdMax = d32();
  Metering = in.ReadFloat();
  ApdexTotal = d32();
  if (const int64_t n = d64(); n != 0) {
    auto map = std::make_unique<TxMeterKeyMap>();
    for (int64_t i = 0; i < n; ++i) {
      const int64_t pcode = d64();
      const int32_t oid = d32();
      TxMeter m;
      // This group has no older form here, so Actx is read for each entry.
      ReadTxMeter(in, m, true);
      map->Put(lang::NewPOID(pcode, oid), std::move(m));
    }
    TxcallerPOidMeter = std::move(map);
  }
  Resp90 = d32();
  Resp95 = d32();
  TimeSqrSum = d64();
}

}  // namespace tessel::pack
