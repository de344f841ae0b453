// noctil_intake_host: the agent's intake as a process of its own, for end-to-end tests until the
// agent runs in the foreground. The home is NOCTIL_HOME (its noctil.conf is read, application
// type from NOCTIL_APP_TYPE); tracing, the out-of-order buffer and the control handlers are
// recording stand-ins that print every call on the standard output, one line each ("TxPut 1
// <txid>", "Park 4 <txid>", "AddTxid <txid>", "Control 41 <len>"). Once the socket is open the
// host prints "[host] port=<bound port>" and "[host] ready" in one write. It runs until SIGTERM or
// SIGINT, then stops the intake and exits 0; a port in use ends it with status 1 (NC634).
#include <signal.h>
#include <unistd.h>

#include <string>

#include "noctild/agent/config/config.h"
#include "noctild/extension/intake.h"
#include "noctild/extension/intake_testing.h"

namespace {

void WriteLine(const std::string& line) {
  const std::string out = line + "\n";
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

int main() {
  namespace ext = noctild::extension;
  // Every thread started from here on inherits the mask; the main thread takes the signal.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  noctild::config::GetConfig();
  ext::testing::RecordingServices rec(WriteLine);
  ext::UdpSession& session = ext::GetUdpSession();
  ext::Intake intake(rec.services(), session);
  intake.Start();
  if (session.WaitForConnection()) {
    WriteLine("[host] port=" + std::to_string(session.LocalPort()) + "\n[host] ready");
  }
  int signal = 0;
  sigwait(&stop_signals, &signal);
  intake.Stop();
  return 0;
}
