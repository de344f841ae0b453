// noctild::boot: the order in which the running agent starts its workers, and the boot
// information pack that tells the collection server what the agent runs on.
//
// BootWindowsService runs once, on the thread the service run starts: the profile sender, the
// link (waiting for its first key exchange; without an access key for ever), the UDP intake, the
// boot information, the remote-command handler, the counter and tag-counter loops and
// self-profiling; then it waits for the stop and ends the counter loop. No datagram is read before
// the first key exchange.
// A failure of a step is logged NC001 and the later steps do not run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/host/host_info.h"
#include "tessel/lang/pack/param_pack.h"

namespace noctild::boot {

// The version texts of the build; set by the program entry before anything else runs.
void SetVersion(std::string_view version, std::string_view buildno);
std::string AgentVersion();  // "1.0.0" unless set
std::string BuildNo();       // "1575015397" unless set

inline constexpr int32_t AGENT_BOOT_ENV = 2;

// What the boot information is made of, besides the agent's environment variables (read through
// the guarded environment).
struct AgentInfoSource {
  int16_t app_type = 0;
  std::string home;
  int64_t pcode = 0;
  int32_t oid = 0;
  int32_t okind = 0;
  int32_t onode = 0;
  std::string oname;
  int64_t pid = 0;
  // The agent clock plus the server offset.
  std::function<int64_t()> now;
  platform::host::HostInfo* host = nullptr;
  // The .NET runtime version (types 7 and 22 only).
  std::function<std::string()> runtime_version;
  // Whether the host runs in the cloud platform "kic".
  std::function<bool()> is_kic;
};

// The workers the boot starts, owned by other modules. Each Start returns once its component
// runs (StartNet once connected).
class BootSteps {
 public:
  virtual ~BootSteps() = default;
  virtual void StartProfileSender() = 0;
  // Starts the link and waits for its first connection with key exchange; false when the link
  // was stopped first.
  virtual bool StartNet() = 0;
  virtual void StartUdp() = 0;
  // The secure send with the flush flag on; the pack belongs to the link from the call on.
  virtual void SendSecureFlush(tessel::pack::PackPtr pack) = 0;
  virtual void StartControlHandler() = 0;
  virtual void StartCounter() = 0;
  // At the stop, after the boot's wait: ends the counter loop and what it started.
  virtual void StopCounter() {}
  virtual void StartTagCounter() = 0;
  virtual void StartPprof() = 0;
  // What the boot information is made of (the running agent's by default).
  virtual AgentInfoSource AgentInfo();
};

// The running agent's steps (process_steps.cpp).
BootSteps& ProcessBootSteps();

// The boot order; returns when stop is requested, after StopCounter (or after a failed step, at
// once).
void BootWindowsService(std::stop_token stop, BootSteps& steps = ProcessBootSteps());

// The running agent's: configuration, identity, clock, host, "dotnet --info", the metadata
// service.
AgentInfoSource ProcessAgentInfoSource();

// The pack of the boot information (the cloud check not yet made). Sets the variable
// noctil.starttime of the environment, which the pack then reads back.
std::unique_ptr<tessel::pack::ParamPack> BuildAgentInfo(const AgentInfoSource& source);

// Builds the pack, logs it (NC002), adds CLOUD_PLATFORM when the cloud check holds (setting the
// variable of that name too), sends a copy with the secure send and keeps the pack as the counter
// module's boot information.
void sendAgentInfo(BootSteps& steps, const AgentInfoSource& source);

}  // namespace noctild::boot
