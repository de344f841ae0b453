#include "noctild/agent/countertag/tag_host.h"

#include "noctild/agent/data/send_modes.h"
#include "platform/env/env.h"

namespace noctild::countertag {

namespace {

class ProcessHost final : public TagHost {
 public:
  AgentIdentity Identity() override { return counter::ProcessTaskServices().Identity(); }
  void Send(std::unique_ptr<tessel::pack::TagCountPack> pack) override {
    data::Send(std::move(pack));
  }
  void SendHide(std::unique_ptr<tessel::pack::TagCountPack> pack) override {
    data::SendHide(std::move(pack));
  }
  // Stand-ins until the status and gateway meters are in the tree: empty periods.
  StatusTake TakeStatus() override { return {}; }
  GatewayBucket TakeGateway() override { return {}; }
  sys::PidsResult FindPIDsByName(std::string_view name) override {
    return sys::SystemProcessProbe().FindPIDsByName(name);
  }
  sys::ProcessReadings GetProcessInfo(std::string_view name) override {
    return sys::SystemProcessProbe().GetProcessInfo(name);
  }
  tessel::cmdutil::ShellResult Shell(std::string_view line,
                                     std::chrono::milliseconds timeout) override {
    return tessel::cmdutil::ExecuteShellCommand(line, timeout);
  }
  std::string Env(std::string_view name) override { return platform::env::Get(name); }
};

}  // namespace

TagHost& ProcessTagHost() {
  static TagHost* const host = new ProcessHost();  // leaked: used until exit
  return *host;
}

}  // namespace noctild::countertag
