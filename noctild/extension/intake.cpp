/*
 * Wires the session, readers, manager and dispatcher into one intake and sets the order in which
 * they start and stop. Processing starts before the readers and the readers before the socket
 * opener, so a datagram finds its consumer ready. StartUdp and StopUdp manage one instance for the
 * process under a lock.
 */
#include "noctild/extension/intake.h"

#include <mutex>

#include "noctild/agent/config/config.h"
#include "noctild/agent/trace/missing_profile_collector.h"

namespace noctild::extension {

// The manager keeps using the dispatcher built here, so own_dispatcher_ must stay declared ahead
// of manager_: members are initialized in declaration order.
Intake::Intake(IntakeServices services, UdpSession& session, ManagerSettings settings)
    : own_dispatcher_(std::make_unique<MessageDispatcher>(services)),
      session_(session),
      manager_(*own_dispatcher_, settings),
      receiver_(session, manager_) {}

Intake::Intake(Dispatcher& dispatcher, UdpSession& session, ManagerSettings settings)
    : session_(session), manager_(dispatcher, settings), receiver_(session, manager_) {}

Intake::~Intake() {
  Stop();
}

void Intake::Start() {
  manager_.Start();
  receiver_.Start();
  session_.Start();
}

void Intake::StartLocal(UnixSession& local) {
  manager_.Start();
  local_ = &local;
  local_receiver_ = std::make_unique<UnixReceiver>(local, manager_);
  local_receiver_->Start();
  local.Start();
}

void Intake::Stop() {
  if (local_receiver_) {
    local_receiver_->RequestStop();
    local_->Stop();
    local_->Close();
  }
  receiver_.RequestStop();
  session_.Stop();
  session_.Close();  // wakes a reader blocked on the socket
  manager_.Stop();   // wakes a reader blocked on a full channel
  // Joined only after the socket and the manager are stopped; a reader still blocked on either
  // would make Join wait forever.
  receiver_.Join();
  if (local_receiver_) local_receiver_->Join();
}

namespace {

std::mutex& ProcessIntakeLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
Intake* process_intake = nullptr;  // GUARDED_BY(ProcessIntakeLock()); leaked

}  // namespace

void StartUdp() {
  const bool local = config::GetConfig().UnixSocketEnabled;
  {
    std::lock_guard lk(ProcessIntakeLock());
    if (process_intake != nullptr) return;
    process_intake = new Intake(DefaultIntakeServices(), GetUdpSession());
    trace::GetMissingProfileCollector().Start();
    if (!local) {
      process_intake->Start();
      return;
    }
    process_intake->StartLocal(GetUnixSession());
  }
  // Waits outside the lock, so StopUdp can get in while the socket is not open yet.
  GetUnixSession().WaitForConnection();
}

void StopUdp() {
  std::lock_guard lk(ProcessIntakeLock());
  if (process_intake != nullptr) process_intake->Stop();
}

}  // namespace noctild::extension
