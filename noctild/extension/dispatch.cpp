/*
 * Picks what happens to a message from its type number alone, through a 256-entry table built at
 * compile time. Messages for tracing are decoded into a pack that has one owner at a time: Apply
 * feeds it to tracing and closes it, while Park and ParkIfHeld give it to the out-of-order buffer.
 * Control messages are passed on undecoded. The parking switch is read anew for each message, and
 * the dispatcher keeps no state besides its service pointers.
 */
#include "noctild/extension/dispatch.h"

#include <array>
#include <string_view>
#include <utility>

#include "noctild/agent/config/config.h"
#include "noctild/agent/trace/missing_profile_collector.h"
#include "noctild/util/logutil/logutil.h"
#include "tessel/lang/pack/udp/message_format.h"
#include "tessel/lang/pack/udp/udp_pack_table.h"

namespace noctild::extension {
namespace {

namespace udp = tessel::udp;
using trace::MissingLine;

struct RouteRow {
  uint8_t type;
  Route route;
};

// Every message type the intake acts on; any other is ignored.
constexpr RouteRow kRoutes[] = {
    {udp::TX_START, Route::kStart},
    {udp::TX_DB_CONN, Route::kStep},
    {udp::TX_SQL, Route::kStep},
    {udp::TX_HTTPC, Route::kStep},
    {udp::TX_ERROR, Route::kStep},
    {udp::TX_MSG, Route::kStep},
    {udp::TX_METHOD, Route::kStep},
    {udp::TX_SECURE_MSG, Route::kStep},
    {udp::TX_SQL_PARAM, Route::kStep},
    {udp::TX_RESULT_SET, Route::kStep},
    {udp::TX_WEB_SOCKET, Route::kStep},
    {udp::TX_END, Route::kStep},
    {udp::TX_START_END, Route::kStartEnd},
    {udp::TX_PARAM, Route::kControl},
    {udp::ACTIVE_STACK_1, Route::kControl},
    {udp::ACTIVE_STACK, Route::kControl},
    {udp::ACTIVE_STATS, Route::kControl},
    {udp::DBCONN_POOL, Route::kControl},
    {udp::RELAY_PACK, Route::kControl},
};

// Every slot starts as kIgnore and each row then overwrites its own, so a type without a row, such
// as 3, stays ignored while slot 255 becomes kStep. Were a type listed twice, the later row would
// win.
constexpr std::array<Route, 256> MakeRouteIndex() {
  std::array<Route, 256> index{};
  for (Route& r : index) r = Route::kIgnore;
  for (const RouteRow& row : kRoutes) index[row.type] = row.route;
  return index;
}
constexpr std::array<Route, 256> kRouteIndex = MakeRouteIndex();

}  // namespace

Route RouteOf(uint8_t type) {
  // No range check is needed: the table has a slot for each value a uint8_t can take.
  return kRouteIndex[type];
}

MessageDispatcher::MessageDispatcher(IntakeServices services) : services_(services) {}

void MessageDispatcher::Dispatch(const udp::UdpData& m) {
  switch (RouteOf(m.Type)) {
    case Route::kStart: {
      udp::UdpPackPtr pack = udp::ToPack(m.Type, m.Ver, m.Data);
      const int64_t txid = pack->Txid;
      if (!config::GetConfig().ProfileMissingTxidEnabled) return Apply(std::move(pack));
      services_.missing->Hold(txid);
      // Runs after Apply on both the normal and the failing path. Asking the buffer only then also
      // finds a step that another loop parked while the start was going in.
      const auto replay = [&] {
        if (!services_.missing->ContainsTxid(txid)) return;
        MissingLine("NC670", "DEBUG-NC670", "Request Missing Txid=", txid);
        services_.missing->AddTxid(txid);
      };
      try {
        Apply(std::move(pack));
      } catch (...) {
        replay();  // what was parked is not left to the purge because the start failed
        throw;
      }
      replay();
      return;
    }
    case Route::kStep: {
      udp::UdpPackPtr pack = udp::ToPack(m.Type, m.Ver, m.Data);
      const int64_t txid = pack->Txid;
      if (!config::GetConfig().ProfileMissingTxidEnabled) return Apply(std::move(pack));
      pack = ParkIfHeld(txid, m.Type, std::move(pack));
      if (pack == nullptr) return;
      // Reached when the buffer does not hold the txid. A transaction that is not live gets its
      // first parked message here, and that entry is what ParkIfHeld finds for the next ones.
      if (services_.tracing->ContainsTxid(txid)) return Apply(std::move(pack));
      return Park(txid, m.Type, std::move(pack));
    }
    case Route::kStartEnd:
      return Apply(udp::ToPack(m.Type, m.Ver, m.Data));
    case Route::kControl:
      if (services_.control != nullptr) services_.control->Handle(m);
      return;
    case Route::kIgnore:
      return;
  }
}

// There is no live check here: an end whose txid is neither held nor live is applied, where
// Dispatch would park it.
void MessageDispatcher::DispatchEnd(const udp::UdpData& m) {
  udp::UdpPackPtr pack = udp::ToPack(m.Type, m.Ver, m.Data);
  const int64_t txid = pack->Txid;
  if (config::GetConfig().ProfileMissingTxidEnabled) {
    pack = ParkIfHeld(txid, m.Type, std::move(pack));
    if (pack == nullptr) return;
  }
  Apply(std::move(pack));
}

void MessageDispatcher::Apply(udp::UdpPackPtr pack) {
  services_.tracing->TxPut(*pack);
  udp::ClosePack(std::move(pack));
}

void MessageDispatcher::Park(int64_t txid, uint8_t type, udp::UdpPackPtr pack) {
  MissingLine("NC671", "DEBUG-NC671", "Add missing profile Txid=", txid,
              ", type=", static_cast<int>(type));
  services_.missing->Add(txid, std::move(pack));
}

// The txid and type come as separate arguments because the log line is written after the pack was
// given away, when a replay may already have consumed it.
udp::UdpPackPtr MessageDispatcher::ParkIfHeld(int64_t txid, uint8_t type, udp::UdpPackPtr pack) {
  pack = services_.missing->AddIfHeld(txid, std::move(pack));
  if (pack == nullptr) {
    MissingLine("NC671", "DEBUG-NC671", "Add missing profile Txid=", txid,
                ", type=", static_cast<int>(type));
  }
  return pack;
}

}  // namespace noctild::extension
