// noctild::countertag: what the tag counter loop and its tasks take from outside: the identity,
// the two sends, the status and gateway meters' buckets, the process readings, the shell and the
// environment. The running agent uses ProcessTagHost(); tests give a fake (countertag_testing.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "noctild/agent/counter/task_services.h"
#include "noctild/util/sys/process_info.h"
#include "tessel/lang/pack/tag_count_pack.h"
#include "tessel/util/cmdutil/cmdutil.h"

namespace noctild::countertag {

using counter::AgentIdentity;

struct StatusBucket {
  int32_t count = 0;
  int64_t time = 0;
};

// One period of the status meter, taken and reset in one hold of its lock: the 2xx, 4xx and 5xx
// buckets and the buckets per status code in the meter's key order.
struct StatusTake {
  StatusBucket b200, b400, b500;
  std::vector<std::pair<int32_t, StatusBucket>> by_status;
};

struct GatewayBucket {
  int32_t count = 0;
  int32_t error_count = 0;
  int64_t total_time = 0;
  int64_t gw_time = 0;
  int64_t api_time = 0;
};

class TagHost {
 public:
  virtual ~TagHost() = default;
  virtual AgentIdentity Identity() = 0;
  virtual void Send(std::unique_ptr<tessel::pack::TagCountPack> pack) = 0;
  virtual void SendHide(std::unique_ptr<tessel::pack::TagCountPack> pack) = 0;
  // The meters' period: taken and replaced by fresh ones.
  virtual StatusTake TakeStatus() = 0;
  virtual GatewayBucket TakeGateway() = 0;
  // Process readings (noctild::sys).
  virtual sys::PidsResult FindPIDsByName(std::string_view name) = 0;
  virtual sys::ProcessReadings GetProcessInfo(std::string_view name) = 0;
  // Runs a shell command line and waits (timeout 0: none).
  virtual tessel::cmdutil::ShellResult Shell(std::string_view line,
                                             std::chrono::milliseconds timeout) = 0;
  // A variable of the agent's environment, "" when unset.
  virtual std::string Env(std::string_view name) = 0;
};

// The running agent's: the identity, data::Send and data::SendHide, the process's status and
// gateway meters (meter::GetMeterStatus, GetMeterGateway; nothing feeds the gateway meter, so its
// periods are empty), the process readings of /proc, the shell, the guarded environment. Never
// destroyed.
TagHost& ProcessTagHost();

}  // namespace noctild::countertag
