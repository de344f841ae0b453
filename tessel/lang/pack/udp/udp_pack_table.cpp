/*
 * Maps each message type number to a pack type and its pool, and runs packs through their cycle.
 * CreatePack takes one from the pool and sets Ver, ReadPack then fills it and derives its fields,
 * and UdpPackCloser clears it and gives it back when the handle is released. The registry behind
 * these steps is built on first use and shared by all threads; a null slot in it marks a type that
 * has no pack.
 */
#include "tessel/lang/pack/udp/udp_pack_table.h"

#include <array>
#include <string>

#include "tessel/io/io_error.h"
#include "tessel/lang/pack/udp/control_packs.h"
#include "tessel/lang/pack/udp/step_packs.h"
#include "tessel/lang/pack/udp/tx_packs.h"

namespace tessel::udp {
namespace {

// Idle packs a pool keeps. The processing thread holds one pack at a time; packs parked for
// out-of-order replay come back in bursts, and what exceeds this is freed.
constexpr size_t kMaxIdlePacks = 64;

// Gives each pack type a plain function with the same signature, so that the table can hold it as
// a pool's factory.
template <typename T>
UdpPack* Make() {
  return new T();
}

struct UdpPackRow {
  uint8_t type;
  const char* name;
  const char* pool;
  PackPool::Factory make;
};

// One row per message type that the agent decodes into a pack.
constexpr UdpPackRow kUdpPackTable[] = {
    {TX_START, "UdpTxStartPack", "udpStartPool", &Make<UdpTxStartPack>},
    {TX_END, "UdpTxEndPack", "udpEndPool", &Make<UdpTxEndPack>},
    {TX_START_END, "UdpTxStartEndPack", "udpStartEndPool", &Make<UdpTxStartEndPack>},
    {TX_DB_CONN, "UdpTxDbcPack", "udpDbcPool", &Make<UdpTxDbcPack>},
    {TX_SQL, "UdpTxSqlPack", "udpSqlPool", &Make<UdpTxSqlPack>},
    {TX_SQL_PARAM, "UdpTxSqlParamPack", "udpSqlParamPool", &Make<UdpTxSqlParamPack>},
    {TX_RESULT_SET, "UdpTxResultSetPack", "udpResultSetPool", &Make<UdpTxResultSetPack>},
    {TX_HTTPC, "UdpTxHttpcPack", "udpHttpcPool", &Make<UdpTxHttpcPack>},
    {TX_ERROR, "UdpTxErrorPack", "udpErrorPool", &Make<UdpTxErrorPack>},
    {TX_MSG, "UdpTxMessagePack", "udpMessagePool", &Make<UdpTxMessagePack>},
    {TX_METHOD, "UdpTxMethodPack", "udpMethodPool", &Make<UdpTxMethodPack>},
    {TX_SECURE_MSG, "UdpTxSecureMessagePack", "udpSecureMessagePool",
     &Make<UdpTxSecureMessagePack>},
    {TX_WEB_SOCKET, "UdpTxWebSocketPack", "udpWebSocketPool", &Make<UdpTxWebSocketPack>},
    {TX_PARAM, "UdpTxParamPack", "udpTxParamPool", &Make<UdpTxParamPack>},
    {ACTIVE_STACK_1, "UdpActiveStackPack1", "udpActiveStack1Pool", &Make<UdpActiveStackPack1>},
    {ACTIVE_STACK, "UdpActiveStackPack", "udpActiveStackPool", &Make<UdpActiveStackPack>},
    {ACTIVE_STATS, "UdpActiveStatsPack", "udpActiveStatsPool", &Make<UdpActiveStatsPack>},
    {DBCONN_POOL, "UdpDBConPoolPack", "udpDBConPool", &Make<UdpDBConPoolPack>},
    {CONFIG_INFO, "UdpConfigPack", "udpConfigPool", &Make<UdpConfigPack>},
    {RELAY_PACK, "UdpRelayPack", "udpRelayPool", &Make<UdpRelayPack>},
};

// Indexed directly by the type number. With 256 slots every uint8_t value is a valid index, so
// lookups need a null check but no range check.
struct Registry {
  std::array<const UdpPackRow*, 256> rows{};
  std::array<PackPool*, 256> pools{};
};

// Built once, never freed.
const Registry& GetRegistry() {
  // Initialization of a local static is thread-safe, so threads that arrive together on first use
  // still build a single registry.
  static const Registry* registry = [] {
    auto* r = new Registry();
    for (const UdpPackRow& row : kUdpPackTable) {
      // The row's address stays valid because the table has static storage.
      r->rows[row.type] = &row;
      r->pools[row.type] = new PackPool(row.make, kMaxIdlePacks);
    }
    return r;
  }();
  return *registry;
}

}  // namespace

void UdpPackCloser::operator()(UdpPack* pack) const noexcept {
  if (pack == nullptr) return;
  PackPool* pool = GetRegistry().pools[pack->GetPackType()];
  if (pool == nullptr) {
    // A type without a row has no pool to take the pack back, so it is freed.
    delete pack;
    return;
  }
  // Clearing must come before Return: once the pool has the pack, another thread may take it. The
  // operator is noexcept, so an exception from either call would end the process.
  pack->Clear();
  pool->Return(pack);
}

UdpPackPtr CreatePack(uint8_t type, int32_t ver) {
  PackPool* pool = GetRegistry().pools[type];
  if (pool == nullptr) return nullptr;
  // The handle owns the pack from here on, so any later exception returns it to the pool.
  UdpPackPtr pack(pool->Take());
  pack->SetVersion(ver);
  return pack;
}

UdpPackPtr ReadPack(uint8_t type, int32_t ver, io::DataInputX& in) {
  UdpPackPtr pack = CreatePack(type, ver);
  if (!pack) throw io::ReadError("unknown intake message type " + std::to_string(type));
  // Process works on the fields that Read has filled, so the order matters. If either throws,
  // unwinding destroys the handle, and the closer clears the half-filled pack.
  pack->Read(in);
  pack->Process();
  return pack;
}

UdpPackPtr ToPack(uint8_t type, int32_t ver, std::span<const uint8_t> body) {
  io::DataInputX in(body);
  return ReadPack(type, ver, in);
}

void ClosePack(UdpPackPtr pack) {
  // The parameter is taken by value, so the caller has already given up ownership. An empty handle
  // does nothing here.
  pack.reset();
}

const char* GetPackTypeName(uint8_t type) {
  const UdpPackRow* row = GetRegistry().rows[type];
  return row == nullptr ? nullptr : row->name;
}

const char* GetPoolName(uint8_t type) {
  const UdpPackRow* row = GetRegistry().rows[type];
  return row == nullptr ? nullptr : row->pool;
}

PoolStats GetPoolStats(uint8_t type) {
  PackPool* pool = GetRegistry().pools[type];
  return pool == nullptr ? PoolStats{} : pool->Stats();
}

int64_t LivePacks() {
  int64_t live = 0;
  // Pools are asked one after another, so while other threads take or close packs the sum may mix
  // different moments. It is exact once they have stopped.
  for (const UdpPackRow& row : kUdpPackTable) live += GetPoolStats(row.type).live;
  return live;
}

}  // namespace tessel::udp
