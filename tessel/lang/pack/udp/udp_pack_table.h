// The intake pack factory: the one table from message type to pack type and pool
// (udp_pack_table.cpp), and the entry points that decode a message into a pooled pack.
//
// Pools are process-wide, created on first use and never destroyed (no static destructor runs
// under threads that still close packs at exit).
#pragma once

#include <cstdint>
#include <span>

#include "tessel/io/data_input.h"
#include "tessel/lang/pack/udp/pack_pool.h"
#include "tessel/lang/pack/udp/udp_pack.h"

namespace tessel::udp {

// A pack of the type from its pool with Ver set to ver (a pooled pack is cleared, a new one has
// its defaults); null for a type the table does not have. Touches no pool then.
UdpPackPtr CreatePack(uint8_t type, int32_t ver);

// CreatePack, Read, Process. A type the table does not have raises io::ReadError naming it,
// before anything is read. When Read or Process fails, the failure passes to the caller and the
// pack goes back to its pool.
UdpPackPtr ReadPack(uint8_t type, int32_t ver, io::DataInputX& in);

// ReadPack over the body bytes, read in place: the pack copies the texts it keeps, so it may
// outlive the bytes.
UdpPackPtr ToPack(uint8_t type, int32_t ver, std::span<const uint8_t> body);

// Clears the pack and returns it to its type's pool (the same as releasing the handle).
void ClosePack(UdpPackPtr pack);

// The pack type's name ("UdpTxStartPack") and pool's name ("udpStartPool"); null for a type the
// table does not have.
const char* GetPackTypeName(uint8_t type);
const char* GetPoolName(uint8_t type);

// The figures of a type's pool (all 0 for a type the table does not have), and the packs handed
// out by every pool and not yet closed.
PoolStats GetPoolStats(uint8_t type);
int64_t LivePacks();

}  // namespace tessel::udp
