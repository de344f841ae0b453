// The running agent's boot steps: each one the start of the module that owns it.
#include "noctild/agent/boot/boot.h"
#include "noctild/agent/config/config.h"
#include "noctild/agent/control/control.h"
#include "noctild/agent/counter/counter_manager.h"
#include "noctild/agent/countertag/tag_counter_manager.h"
#include "noctild/agent/data/send_modes.h"
#include "noctild/agent/pprof/self_pprof.h"
#include "noctild/agent/stat/timing_sender.h"
#include "noctild/agent/trace/trace_main.h"
#include "noctild/extension/intake.h"
#include "noctild/net/link.h"
#include "noctild/util/logutil/logutil.h"

namespace noctild::boot {

namespace {

class ProcessSteps final : public BootSteps {
 public:
  // The profile worker, then the statistics window sender.
  void StartProfileSender() override {
    trace::StartProfileSender();
    stat::GetInstanceTimingSender().Start();
  }

  // Returns once the first session is open, or when the link stops (shutdown) before that.
  bool StartNet() override { return net::StartNet(); }

  void StartUdp() override { extension::StartUdp(); }

  void SendSecureFlush(tessel::pack::PackPtr pack) override {
    data::SendSecureFlush(std::move(pack), /*flush=*/true);
  }

  void StartControlHandler() override { control::InitControlHandler(); }

  // The counter loop (for PHP it starts the shared block's loop too; in a pod, the container
  // registration).
  void StartCounter() override { counter::StartCounterManager(); }
  void StopCounter() override { counter::StopCounterManager(); }

  void StartTagCounter() override { countertag::StartTagCounterManager(); }
  void StartPprof() override { pprof::GetSlefPProf(); }
};

}  // namespace

BootSteps& ProcessBootSteps() {
  static BootSteps* const steps = new ProcessSteps();  // never destroyed
  return *steps;
}

}  // namespace noctild::boot
