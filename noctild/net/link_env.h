// What the collector link takes from the rest of the agent. The process's link uses the process's
// identity, session keys, object-name variables and self meter with the system clock; tests give
// their own and shorten the keeper's pauses.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace noctild::secure {
class SecurityMaster;
class SecuritySession;
}  // namespace noctild::secure
namespace noctild::oidutil {
class OidParams;
}
namespace noctild::meter {
class MeterSelf;
}

namespace noctild::net {

// Every pointer must outlive the link that uses it.
struct LinkEnv {
  secure::SecurityMaster* master = nullptr;
  secure::SecuritySession* keys = nullptr;
  oidutil::OidParams* params = nullptr;
  meter::MeterSelf* meter = nullptr;
  // The agent clock without the server offset, ms since the epoch: the time frames, the
  // acceptance window of time replies, the senders' time-sync interval, LastConnectedTime.
  std::function<int64_t()> clock;
  // The host name for an automatic-name prefix that names {hostname}.
  std::function<std::string()> host_name;
  // The connection keeper's pause after a failed opening, and between its looks at an open
  // session (the look ends early when the session closes).
  int64_t keeper_retry_ms = 3000;
  int64_t keeper_check_ms = 5000;
};

// The process's identity, session keys, variables and self meter; the system clock and host name.
LinkEnv ProcessLinkEnv();

}  // namespace noctild::net
