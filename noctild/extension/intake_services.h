// What the intake hands its decoded messages to: tracing (the live transactions), the
// out-of-order buffer, and the handlers of the control and relay messages. The intake sees each
// of them only through these small interfaces, so a test drives the intake and records what
// leaves it.
//
// Locks: the dispatcher calls them one after the other and never while holding any of their
// locks, so the out-of-order buffer's lock and tracing's ctxLock are never nested by the intake.
#pragma once

#include <cstdint>

#include "tessel/lang/pack/udp/datagram.h"
#include "tessel/lang/pack/udp/udp_pack.h"

namespace noctild::trace {
class MissingProfileCollector;
class TraceContextManager;
}  // namespace noctild::trace

namespace noctild::extension {

// The live transactions as the dispatcher uses them.
class Tracing {
 public:
  virtual ~Tracing() = default;
  // Applies one message to its transaction. The message stays the caller's, who closes it after
  // the call; the call keeps no reference to it. May raise (a handler's failure).
  virtual void TxPut(const tessel::udp::UdpPack& message) = 0;
  // Whether the transaction is live.
  virtual bool ContainsTxid(int64_t txid) = 0;
};

// Tracing of a trace context manager (its TxPut and ContainsTxid, each under its ctxLock).
class ManagerTracing final : public Tracing {
 public:
  // The manager must outlive the adapter.
  explicit ManagerTracing(trace::TraceContextManager& manager) : manager_(manager) {}
  void TxPut(const tessel::udp::UdpPack& message) override;
  bool ContainsTxid(int64_t txid) override;

 private:
  trace::TraceContextManager& manager_;
};

// The out-of-order buffer as the dispatcher uses it. Messages of a transaction the buffer holds
// are parked there, so the replay applies them in arrival order, the end last.
class MissingBuffer {
 public:
  virtual ~MissingBuffer() = default;
  // Whether the buffer holds txid: messages parked under it, queued for replay or being
  // replayed. Asked after every start, so an empty buffer must answer with one atomic load and
  // no lock.
  virtual bool ContainsTxid(int64_t txid) = 0;
  // Parks the message under txid; from now on it belongs to the buffer.
  virtual void Add(int64_t txid, tessel::udp::UdpPackPtr message) = 0;
  // Parks the message when the buffer holds txid (answering null: it belongs to the buffer);
  // otherwise hands it back. The check and the parking are one step, so a replay that drains
  // the txid meanwhile never leaves the message behind. Asked before every step and end: an
  // empty buffer answers with one atomic load and no lock.
  virtual tessel::udp::UdpPackPtr AddIfHeld(int64_t txid, tessel::udp::UdpPackPtr message) = 0;
  // The start of txid is about to be applied: what is parked under it stays until AddTxid.
  virtual void Hold(int64_t txid) = 0;
  // The start of txid has been applied: schedules the replay of its parked messages.
  virtual void AddTxid(int64_t txid) = 0;
};

// The out-of-order buffer of tracing (trace::MissingProfileCollector) as the dispatcher's.
class CollectorMissingBuffer final : public MissingBuffer {
 public:
  // The collector must outlive the adapter.
  explicit CollectorMissingBuffer(trace::MissingProfileCollector& collector)
      : collector_(collector) {}
  bool ContainsTxid(int64_t txid) override;
  void Add(int64_t txid, tessel::udp::UdpPackPtr message) override;
  tessel::udp::UdpPackPtr AddIfHeld(int64_t txid, tessel::udp::UdpPackPtr message) override;
  void Hold(int64_t txid) override;
  void AddTxid(int64_t txid) override;

 private:
  trace::MissingProfileCollector& collector_;
};

// The control and relay messages (types 30, 39 to 42 and 244), handled outside tracing.
class ControlHandler {
 public:
  virtual ~ControlHandler() = default;
  // One message with its header; message.Data is a view into the datagram, valid during the call
  // only. May raise; the per-message guard logs it and the loop goes on.
  virtual void Handle(const tessel::udp::UdpData& message) = 0;
};

// The services of one intake. tracing and missing are required; without control the control
// and relay messages are framed and ignored.
struct IntakeServices {
  Tracing* tracing = nullptr;
  MissingBuffer* missing = nullptr;
  ControlHandler* control = nullptr;
};

// The process's services, used by StartUdp: tracing is the process's live transactions
// (ManagerTracing over GetTraceContextManager()), the out-of-order buffer the process's
// (trace::GetMissingProfileCollector(), whose replay thread StartUdp starts), control
// DefaultControlHandler(). Made on first use and never destroyed.
IntakeServices DefaultIntakeServices();

}  // namespace noctild::extension
