// The intake of the extensions' datagrams as one component: the dispatcher, the intake queue
// with its processing threads (UdpManager), the reader threads (UdpReceiver) and the session's
// opener. The road of a datagram: socket -> reader (exact-length copy, peer) -> UdpRecvCh or
// UdpQueue -> processing thread (split into messages) -> dispatcher -> tracing, the out-of-order
// buffer or the control handlers.
//
// Start sets up the processing, starts the readers and the opener and returns without waiting
// for the socket; Stop ends everything at once, in the reverse order, and closes the socket.
#pragma once

#include <memory>

#include "noctild/extension/dispatch.h"
#include "noctild/extension/intake_services.h"
#include "noctild/extension/udp_manager.h"
#include "noctild/extension/udp_receiver.h"
#include "noctild/extension/udp_session.h"
#include "noctild/extension/unix_session.h"

namespace noctild::extension {

class Intake {
 public:
  // Messages go to the services through a MessageDispatcher.
  Intake(IntakeServices services, UdpSession& session,
         ManagerSettings settings = ManagerSettings::FromConfig());
  // Messages go to the given dispatcher, which must outlive the intake.
  Intake(Dispatcher& dispatcher, UdpSession& session,
         ManagerSettings settings = ManagerSettings::FromConfig());
  ~Intake();
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // The processing, the UDP readers and the UDP session's opener.
  void Start();
  // The local transport instead of UDP: the processing, the local receiver and the local
  // session's opener; the UDP readers and opener are not started. The session must outlive the
  // intake.
  void StartLocal(UnixSession& local);
  void Stop();

  UdpSession& session() { return session_; }
  UdpManager& manager() { return manager_; }
  UdpReceiver& receiver() { return receiver_; }

 private:
  std::unique_ptr<MessageDispatcher> own_dispatcher_;
  UdpSession& session_;
  UdpManager manager_;
  UdpReceiver receiver_;
  UnixSession* local_ = nullptr;
  std::unique_ptr<UnixReceiver> local_receiver_;
};

// The process's intake: the first call sets up the processing (mode, queues and threads from the
// configuration) with DefaultIntakeServices(), starts the readers and the opener of
// GetUdpSession(), and returns at once; later calls do nothing. With unix_socket_enabled it starts
// the local transport instead (GetUnixSession()) and waits, looking once a second, until its
// socket is open. Never destroyed.
void StartUdp();
// Ends the process's intake (for an orderly stop); nothing when it was never started.
void StopUdp();

}  // namespace noctild::extension
