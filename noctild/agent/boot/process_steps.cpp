// The running agent's boot steps: each one the start of the module that owns it.
//
// Stand-ins, until their modules are in the tree: the profile sender, the UDP intake, the
// remote-command handler, the counter loop (for PHP the shared block's loop starts in its place),
// the tag-counter loop and self-profiling.
#include <memory>
#include <mutex>

#include "noctild/agent/boot/boot.h"
#include "noctild/agent/config/config.h"
#include "noctild/agent/counter/task_active_stat_shm.h"
#include "noctild/agent/data/send_modes.h"
#include "noctild/net/link.h"
#include "noctild/util/logutil/logutil.h"

namespace noctild::boot {

namespace {

class ProcessSteps final : public BootSteps {
 public:
  void StartProfileSender() override {}

  // Returns once the first session is open, or when the link stops (shutdown) before that.
  bool StartNet() override { return net::StartNet(); }

  void StartUdp() override {}

  void SendSecureFlush(tessel::pack::PackPtr pack) override {
    data::SendSecureFlush(std::move(pack), /*flush=*/true);
  }

  void StartControlHandler() override {}

  void StartCounter() override {
    if (config::GetConfig().AppType != 4) return;
    std::call_once(shm_once_, [this] { shm_ = counter::NewTaskActiveStatShm(); });
  }

  void StartTagCounter() override {}
  void StartPprof() override {}

 private:
  std::once_flag shm_once_;
  // Runs until the process ends; never destroyed (ProcessSteps is leaked).
  std::unique_ptr<counter::TaskActiveStatShm> shm_;
};

}  // namespace

BootSteps& ProcessBootSteps() {
  static BootSteps* const steps = new ProcessSteps();  // never destroyed
  return *steps;
}

}  // namespace noctild::boot
