// noctild::control: the collection server's commands. The link's receiver fills its received-pack
// buffer; one handler thread takes the packs one at a time, carries out each parameter pack's
// command and sends the same pack back as the reply.
//
// The commands read and rewrite the configuration and can reach the shell (the restart commands
// of the log collector and the bill of materials), so nothing from the server may change what
// runs or which file is written: the protected keys (protected_keys.h) are left out of every
// merge, a merge or file replacement that would still alter one is refused, and the files a
// command touches are named by local settings only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>

#include "tessel/lang/pack/pack.h"
#include "tessel/lang/pack/param_pack.h"
#include "tessel/lang/value/map_value.h"

namespace noctild::extension {
class UdpSession;
}
namespace noctild::active {
class ActiveStacks;
}
namespace noctild::meter {
class MeterSelf;
}

namespace noctild::control {

// Command identifiers.
inline constexpr int32_t CONFIGURE_GET = 4;
inline constexpr int32_t GET_ENV = 12;
inline constexpr int32_t SET_CONFIG = 14;
inline constexpr int32_t AGENT_LOG_LIST = 22;
inline constexpr int32_t AGENT_LOG_READ = 23;
inline constexpr int32_t GET_ACTIVE_TRANSACTION_LIST = 25;
inline constexpr int32_t GET_ACTIVE_TRANSACTION_DETAIL = 26;
inline constexpr int32_t GET_TOPOLOGY = 27;
inline constexpr int32_t AGENT_STAT = 35;
inline constexpr int32_t MODULE_DEPENDENCY = 101;

// The most a log read returns, and the most any file read of a command returns (one frame).
inline constexpr int64_t kMaxLogRead = 8000;
inline constexpr int64_t kMaxFileRead = 8 << 20;

// What the commands reach outside this module; ProcessServices() binds the running agent's.
struct ControlServices {
  // Starts the link's receiver (filling the buffer Take reads).
  std::function<void()> start_receiver;
  // The next received pack, waiting at most timeout_ms; nothing on the time-out or a stop.
  std::function<std::optional<tessel::pack::PackPtr>(int64_t timeout_ms, std::stop_token)> take;
  // The reply: a pending request turned into its response, sent enciphered with flush.
  std::function<void(std::unique_ptr<tessel::pack::ParamPack>)> send_response;
  // A request relayed to the extensions: the command as its code, the server's request number as
  // its argument, then its numbers (none, or the thread id and profile of one transaction).
  std::function<void(int32_t, int64_t, std::span<const int64_t>)> send_udp_session;
  // The live transactions' lists ("active").
  std::function<std::shared_ptr<tessel::value::MapValue>()> active_transactions;
  // The agent's self-statistics, its nine series ("stat").
  std::function<std::shared_ptr<tessel::value::MapValue>()> agent_stat;
  // The boot information's pack (a copy); null before the boot sent it.
  std::function<std::unique_ptr<tessel::pack::ParamPack>()> boot_info;
  std::function<std::map<std::string, std::string>()> php_info;
  std::function<std::map<std::string, std::string>()> php_modules;
  std::function<std::string()> framework_version;
  std::function<std::string()> iis_version;
  std::function<std::map<std::string, std::string>(std::stop_token)> dotnet_modules;
  // The topology node's byte form.
  std::function<tessel::io::Bytes()> topology;
};

// The modules the running agent's bindings reach; a null one is the process's, looked up at each
// command.
struct ProcessModules {
  // The relay's UDP session (the process's: ExistingUdpSession, so a request made before the
  // intake made its session sends nothing). The relay is UDP even with unix_socket_enabled.
  extension::UdpSession* session = nullptr;
  // The live transactions (GetActiveStacks).
  active::ActiveStacks* stacks = nullptr;
  // The self meter (GetInstanceMeterSelf).
  meter::MeterSelf* self = nullptr;
};

ControlServices ProcessServices(ProcessModules modules = {});

// Carries out one command on the pack; true when the pack is to be sent back as the reply. A
// failure propagates (the handler's guard logs it and sends nothing).
bool ProcessCommand(tessel::pack::ParamPack& pack, const ControlServices& services,
                    std::stop_token stop = {});

class ControlHandler {
 public:
  explicit ControlHandler(ControlServices services);
  ~ControlHandler();
  ControlHandler(const ControlHandler&) = delete;
  ControlHandler& operator=(const ControlHandler&) = delete;

  // Starts the thread once; nothing when `shutdown` is on or it was started.
  void Start();
  // The configuration observer's step: cancels the thread when `shutdown` is on.
  void Run();
  // Cancels the thread and waits for it.
  void Stop();
  bool Started() const;

  // One pack as the thread handles it: a parameter pack's command under the guard, the reply
  // sent; any other pack dropped.
  void Handle(tessel::pack::PackPtr pack, std::stop_token stop = {});

 private:
  void Loop(std::stop_token stop);

  const ControlServices services_;
  mutable std::mutex mu_;
  bool started_ = false;  // guarded by mu_
  std::jthread thread_;   // guarded by mu_
};

// The process's handler (cHandler): made on first use, never destroyed; started by the boot.
ControlHandler& GetControlHandler();
// Starts it and registers it as the configuration observer "ControlHandler".
void InitControlHandler();

}  // namespace noctild::control
