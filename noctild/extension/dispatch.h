// The dispatch of one framed extension message: decode it into its pooled pack and hand it to
// tracing, park it in the out-of-order buffer, or give it to the control handlers.
//
// Routes by message type (the one table, kRoutes in dispatch.cpp):
//   start (1)           applied at once; when the out-of-order buffer holds its txid, NC670 and
//                       AddTxid schedule the replay of what was parked before it (Hold keeps
//                       it from the purge while the start goes in)
//   steps and end       (2, 4, 7, 10-16, 255) with profile_missing_txid_enabled: parked (NC671)
//                       while the buffer holds the txid, else applied when the transaction is
//                       live, else parked; without the switch applied at once
//   start-and-end (254) applied at once, never parked: it makes its own transaction
//   control (30, 39-42, 244) to the control handler, when there is one
//   anything else       ignored
// Asking the buffer before the live table keeps a transaction's parked messages ahead of its
// later ones: once a start is applied and its replay queued, an end right behind it is parked
// too and the replay applies it after the steps. The buffer's check and its parking are one step
// (AddIfHeld): a replay that drains the txid in between would otherwise leave the message parked
// under a new entry that no start ever replays.
//
// A decoded pack returns to its pool when it leaves: after TxPut, also when TxPut raises; a
// parked pack belongs to the buffer.
#pragma once

#include <cstdint>

#include "noctild/extension/intake_services.h"
#include "tessel/lang/pack/udp/datagram.h"

namespace noctild::extension {

enum class Route : uint8_t {
  kIgnore,
  kStart,     // the transaction start
  kStep,      // a step or the end: may be parked
  kStartEnd,  // start and end in one message
  kControl,   // control and relay messages
};

// The route of a message type.
Route RouteOf(uint8_t type);

// Where the message loops send each framed message.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // A message of the main loop, by its route. May raise; the loop's per-message guard logs it.
  virtual void Dispatch(const tessel::udp::UdpData& message) = 0;
  // A transaction end (type 255) of the overflow loop, the only type that loop decodes.
  virtual void DispatchEnd(const tessel::udp::UdpData& message) = 0;
};

// The dispatch to the intake's services. Safe for concurrent use when the services are (the
// main and the overflow loops call it at once in queue mode).
class MessageDispatcher final : public Dispatcher {
 public:
  // REQUIRES: services.tracing and services.missing are set and outlive the dispatcher.
  explicit MessageDispatcher(IntakeServices services);

  void Dispatch(const tessel::udp::UdpData& message) override;
  // The end is parked while the out-of-order buffer holds its txid, so it cannot overtake the
  // replay of its own steps; otherwise it is applied as it is, live or not.
  void DispatchEnd(const tessel::udp::UdpData& message) override;

 private:
  // TxPut, then the pack back to its pool.
  void Apply(tessel::udp::UdpPackPtr pack);
  // Parks the pack under txid with the NC671 line.
  void Park(int64_t txid, uint8_t type, tessel::udp::UdpPackPtr pack);
  // Parks the pack with the NC671 line when the buffer holds txid (answering null), else hands
  // it back.
  tessel::udp::UdpPackPtr ParkIfHeld(int64_t txid, uint8_t type, tessel::udp::UdpPackPtr pack);

  const IntakeServices services_;
};

}  // namespace noctild::extension
